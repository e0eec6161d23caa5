"""A callbacks module of plain Python: records every call, and at render_finished writes the
record, with the interpreter that ran it, to calls.json in ORVEND_OUTPUT_DIR."""
import ctypes
import json
import os
import sys

_calls = []


def _text(value):
    # Names as the driver's bytes, in hex: whatever they are, they survive JSON.
    return value.encode("utf-8", "surrogateescape").hex() if isinstance(value, str) else value


def render_setup(*args):
    _calls.append({"name": "render_setup", "args": [_text(a) for a in args],
                   "types": [type(a).__name__ for a in args]})


def receive_bucket(*args):
    index, x, y, width, height, channels, kind, address = args
    data = ctypes.string_at(address, width * height * channels) if width * height else b""
    _calls.append({"name": "receive_bucket", "args": list(args[:7]),
                   "types": [type(a).__name__ for a in args], "bytes": len(data)})


def render_finished(*args):
    _calls.append({"name": "render_finished", "args": list(args)})
    record = {"version": list(sys.version_info[:3]), "prefix": sys.prefix,
              "executable": sys.executable, "calls": _calls}
    with open(os.path.join(os.environ.get("ORVEND_OUTPUT_DIR", "."), "calls.json"), "w") as f:
        json.dump(record, f)
    _calls.clear()
