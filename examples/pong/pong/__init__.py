"""Cube Pong: a ball that travels from cube to cube."""
