class Starter:
    """Replace with your app."""

    def __init__(self, cubes):
        self.cubes = list(cubes)
