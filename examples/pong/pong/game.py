from pong.physics.ball import Ball


class PongGame:
    """Entry class of the app; the runtime creates one per session."""

    def __init__(self, cubes):
        self.cubes = list(cubes)
        self.ball = Ball(speed=2)
        self.score = 0

    def tick(self):
        if self.ball.step():
            self.score += 1
        return self.score
