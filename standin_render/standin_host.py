"""What standin-render runs in its embedded interpreter, beside the driver's own calls.

standin-render loads this file from its own folder (it is copied beside the program at build
time) as the module ``standin_host``. Each function prints any traceback itself and returns None
when it fails, so that the program can say why in its own words.

The kit's folder (``fallback``) goes last on sys.path only while the set-up helper is imported
and runs: the helper imports the renderer's ``arnold`` package, which stays imported, but a
callbacks module missing from the module folders must not be found there.
"""

from __future__ import annotations

import importlib
import importlib.util
import sys
import traceback
from typing import List, Optional, Sequence


class FallbackLast:
    """Puts `folder` at the end of sys.path for the life of the block, unless it is there."""

    def __init__(self, folder: str) -> None:
        self.folder = folder
        self.added = False

    def __enter__(self) -> "FallbackLast":
        self.added = self.folder not in sys.path
        if self.added:
            sys.path.append(self.folder)
        return self

    def __exit__(self, *exc: object) -> None:
        if self.added and self.folder in sys.path:
            sys.path.remove(self.folder)


def preimport(module: str) -> Optional[str]:
    """Imports `module`; its file ("" when it has none), or None after printing why not."""
    try:
        return getattr(importlib.import_module(module), "__file__", "") or ""
    except BaseException:
        traceback.print_exc()
        return None


def module_file(module: str) -> str:
    """The file `import module` would load, without running it; "" when none would."""
    try:
        found = importlib.util.find_spec(module)
    except (ImportError, ValueError):
        return ""
    if found is None or not found.has_location or not found.origin:
        return ""
    return found.origin


def declare_user_values(nodes: Sequence[str], alpha_mode: int, min_depth: float,
                        max_depth: float, bg_color: Sequence[float],
                        fallback: str) -> Optional[str]:
    """orvend_setup.declare_user_values on each node; the helper's file, or None after printing
    why it failed."""
    try:
        with FallbackLast(fallback):
            import orvend_setup
            for node in nodes:
                orvend_setup.declare_user_values(node, alpha_mode=alpha_mode, min_depth=min_depth,
                                                 max_depth=max_depth, bg_color=tuple(bg_color))
            return getattr(orvend_setup, "__file__", "") or ""
    except BaseException:
        traceback.print_exc()
        return None


def check_installation(fallback: str) -> Optional[bool]:
    """orvend_setup.check_installation(), with the helper and the renderer's `arnold` package
    imported as declare_user_values imports them and the fallback off the path again while the
    check runs; whether it passed, or None after printing why it could not run."""
    try:
        with FallbackLast(fallback):
            import orvend_setup
            try:
                import arnold  # noqa: F401  (the check reports it when missing)
            except Exception:
                pass
    except BaseException:
        traceback.print_exc()
        return None
    try:
        passed = bool(orvend_setup.check_installation())
    except BaseException:
        traceback.print_exc()
        return None
    sys.stdout.flush()
    return passed


def saved_files(module: str) -> Optional[List[str]]:
    """The paths the imported callbacks module's last save wrote (its `last_saved`), or None when
    the module is not imported or keeps no such list."""
    saved = getattr(sys.modules.get(module), "last_saved", None)
    if not isinstance(saved, (list, tuple)):
        return None
    return [path for path in saved if isinstance(path, str)]
