"""The driver's output kinds: the number each bucket carries, the driver output it comes from,
and the pass it is saved as. The one table of them in the package; everything else imports it."""

from __future__ import annotations

from typing import Dict, NamedTuple, Tuple


class Kind(NamedTuple):
    kind: int  # the number receive_bucket is given
    output: str  # the driver output it comes from
    pass_name: str  # the pass it is saved as, the {pass} of the output pattern


KINDS: Tuple[Kind, ...] = (
    Kind(1, "RGBA", "beauty"),
    Kind(2, "N", "normals"),
    Kind(3, "Z", "depth"),
)

BY_NUMBER: Dict[int, Kind] = {entry.kind: entry for entry in KINDS}
NUMBERS: Tuple[int, ...] = tuple(BY_NUMBER)
PASS_NAMES: Tuple[str, ...] = tuple(entry.pass_name for entry in KINDS)
BEAUTY, NORMALS, DEPTH = NUMBERS

# The {pass} of a node's settings file, saved beside the passes.
SETTINGS_PASS = "settings"


def described() -> str:
    """The kinds as an error names them: "1 beauty, 2 normals or 3 depth"."""
    names = ["%d %s" % (entry.kind, entry.pass_name) for entry in KINDS]
    return ", ".join(names[:-1]) + " or " + names[-1]
