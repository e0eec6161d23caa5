"""Notes on the host's stderr: one write per note, and names shown so that they cannot forge a
line of their own."""

from __future__ import annotations

import sys
import threading

PREFIX = "orvend_mtoa_callbacks: "

_lock = threading.Lock()


def shown(name: str) -> str:
    """`name` for a note: printable characters as they are; backslashes, control characters
    (a newline, say) and the escapes of bytes that are not UTF-8 as backslash escapes."""
    if name.isprintable() and "\\" not in name:
        return name
    out = []
    for ch in name:
        if ch == "\\":
            out.append("\\\\")
        elif ch.isprintable():
            out.append(ch)
        else:
            out.append(ch.encode("unicode_escape", "backslashreplace").decode("ascii"))
    return "".join(out)


def note(message: str) -> None:
    """Writes one line to sys.stderr, whole even with writers on other threads. A host without a
    console (sys.stderr is None) or whose stream fails loses the note, never the save."""
    with _lock:
        stream = sys.stderr
        if stream is None:
            return
        try:
            stream.write(PREFIX + message + "\n")
            stream.flush()
        except Exception:  # a closed or broken stream: the work goes on
            pass
