"""The one kind of failure the tools report: a line naming the file (and the key) at fault."""


class ToolError(Exception):
    """A failure a user can act on; its message names the file and, where there is one, the key."""
