// Host stand-in for the board support package: filled in by the platform core.
