class Ball:
    """A ball moving along one axis; it bounces at both ends of a cube."""

    WIDTH = 128

    def __init__(self, speed):
        self.position = 0
        self.speed = speed

    def step(self):
        """Moves the ball; answers True when it bounced."""
        self.position += self.speed
        if self.position <= 0 or self.position >= self.WIDTH:
            self.speed = -self.speed
            return True
        return False
