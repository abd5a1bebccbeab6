"""The entry scripts' common frame: a tool's failures become one line on standard error and an exit status."""

from __future__ import annotations

import importlib
import sys

from .errors import ToolError

EXIT_FAILED = 1
EXIT_INTERRUPTED = 130


def run(tool: str, module: str, argv: list[str] | None = None) -> int:
    """Imports dendrite_tools.<module> and runs its main; no traceback reaches the user."""
    try:
        main = importlib.import_module(f"dendrite_tools.{module}").main
        return main(argv)
    except ModuleNotFoundError as missing:
        print(f"{tool}: the Python package {missing.name} is missing; tools/install-deps installs it", file=sys.stderr)
    except ToolError as e:
        for line in str(e).splitlines():
            print(f"{tool}: {line}", file=sys.stderr)
    except KeyboardInterrupt:
        print(f"{tool}: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    return EXIT_FAILED
