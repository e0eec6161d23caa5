"""Which render each call belongs to.

The driver's calls do not say which render they belong to: buckets carry no node, the bucket
index is shared by every driver node of the process, and a render stopped by the user sends no
close. A `Render` here is one render of the renderer: the nodes set up one after another before
its first bucket (one per output, or one for all), each with the shape it announced; nodes of
one shape share a `Canvas`, the images their buckets are placed in.

States of a render, and what each event does to it. The table is `Tracker._RULES`, written out
by `rules_table()` (a test holds the two the same); an event a state does not list cannot
happen to a render in that state:

  state                 event                                  next state
  --------------------  -------------------------------------  --------------------
  set up and joinable   render_setup joins it                  set up and joinable
  set up and joinable   a bucket it fits                       receiving
  receiving             a bucket it fits                       receiving
  waiting for closes    a bucket it fits                       receiving
  set up and joinable   a close counted for it                 waiting for closes
  receiving             a close counted for it                 waiting for closes
  waiting for closes    a close counted for it                 waiting for closes
  waiting for closes    its closes number its nodes            complete
  waiting for closes    another call after its close           complete
  waiting for closes    the interpreter exits                  complete
  set up and joinable   render_setup of one of its nodes       abandoned
  receiving             render_setup of one of its nodes       abandoned
  receiving             a newer render took its place          abandoned
  set up and joinable   the interpreter exits                  abandoned
  receiving             the interpreter exits                  abandoned

Complete renders are saved; complete and abandoned renders are forgotten at once, images and
all. The rules that are not transitions, each a name below:

- `Tracker.route` (where a bucket goes): to the newest open render it fits, and in it to the
  canvas whose node was set up last. The set-ups of a render come after those of a render
  stopped before its first bucket, so a stale set-up of another shape never takes the buckets
  of the render that follows it.
- `Tracker.close_owner` (where a close is counted): for the render that had the latest bucket,
  where a bucket that fits several open renders counts for each of them; of several, for the
  newest that has had as many buckets as it announced, else for the newest; for the oldest
  when none had a bucket.
- `Tracker._close_short` (which nodes closed): a render whose closes stop short of its nodes
  is taken for its latest set-up nodes, one per close; the earlier ones were a render stopped
  before its first bucket, and nothing is saved under them.
- `Overlap.extra_closes`: a render taken for abandoned whose buckets still come is an
  overlapping render, and its closes are owed to the render its buckets landed in.
- `ENDED_RENDERS_KEPT`: the shapes of only the last 4 renders that ended while another was open
  are kept, to tell a bucket that comes for one of them.
- `Overlap.untold` (buckets that cannot be told): a bucket that fits the newest render and also
  an older one still open that lacks it goes to the newest. When the older one shows it was
  still rendering (a bucket only it fits, or a close counted for it), which render those buckets
  belong to cannot be told: this is said, naming both, and the call that saves either of them
  raises MixedRendersError after saving it.

Overlapping renders (two renders open at once in one process) cannot be told apart by their
buckets. They are said, once per render, when a render goes on receiving after a newer one was
set up, when a bucket arrives twice, or when a render receives more buckets than it announced.
"""

from __future__ import annotations

import collections
import ctypes
import dataclasses
import enum
import itertools
from typing import Deque, Dict, List, NamedTuple, Optional, Set, Tuple

from .assembling import Images
from .messages import note, shown

Rect = Tuple[int, int, int, int]  # a bucket: x, y, width, height

# How many renders that ended while another was open are remembered (ENDED_RENDERS_KEPT).
ENDED_RENDERS_KEPT = 4


class Shape(NamedTuple):
    """The shape a node announces at render_setup: the camera, the resolution, the buffers'
    layout (channels), whether it is a region, its bucket count and its data window (inclusive
    bounds)."""

    camera: str
    xres: int
    yres: int
    channels: int
    region: bool
    bucket_count: int
    min_x: int
    min_y: int
    max_x: int
    max_y: int

    @property
    def window(self) -> Tuple[int, int, int, int]:
        return self.min_x, self.min_y, self.max_x, self.max_y

    def same_buffers_and_window(self, other: "Shape") -> bool:
        """Whether every bucket of one would fit the other the same way: the same channels,
        region, bucket count and data window, whatever the camera and the resolution."""
        return (self.channels, self.region, self.bucket_count, self.window) == (
            other.channels, other.region, other.bucket_count, other.window)

    def fits(self, x: int, y: int, width: int, height: int, channels: int) -> bool:
        return self.misfit(x, y, width, height, channels) is None

    def misfit(self, x: int, y: int, width: int, height: int, channels: int) -> Optional[str]:
        """Why this bucket does not belong to this shape, or None when it fits."""
        if channels != self.channels:
            return "has %d channels but render_setup announced %d" % (channels, self.channels)
        if width > 0 and height > 0 and (
                x < self.min_x or y < self.min_y or x + width - 1 > self.max_x
                or y + height - 1 > self.max_y):
            return ("(x %d..%d, y %d..%d) does not fit the data window (x %d..%d, y %d..%d)"
                    % (x, x + width - 1, y, y + height - 1,
                       self.min_x, self.max_x, self.min_y, self.max_y))
        return None


class State(enum.Enum):
    JOINABLE = "set up and joinable"
    RECEIVING = "receiving"
    CLOSING = "waiting for closes"
    COMPLETE = "complete"
    ABANDONED = "abandoned"


class Event(enum.Enum):
    JOIN = "render_setup joins it"
    BUCKET = "a bucket it fits"
    CLOSE = "a close counted for it"
    ALL_CLOSED = "its closes number its nodes"
    OTHER_CALL = "another call after its close"
    EXIT = "the interpreter exits"
    SET_UP_AGAIN = "render_setup of one of its nodes"
    SUPERSEDED = "a newer render took its place"


_J, _R, _C = State.JOINABLE, State.RECEIVING, State.CLOSING
_COMPLETE, _ABANDONED = State.COMPLETE, State.ABANDONED


class Canvas:
    """The nodes of one render that announced one shape, and their images."""

    def __init__(self, shape: Shape) -> None:
        self.shape = shape
        self.camera, self.xres, self.yres = shape.camera, shape.xres, shape.yres
        self.channels, self.region, self.bucket_count = \
            shape.channels, shape.region, shape.bucket_count
        self.window = shape.window
        self.min_x, self.min_y, self.max_x, self.max_y = self.window
        self.width = self.max_x - self.min_x + 1
        self.height = self.max_y - self.min_y + 1
        self.nodes: List[str] = []
        self.latest_setup = 0  # the tracker's set-up serial at its latest node
        self.bucket_size = (0, 0)  # the largest bucket width and height that came
        self.frames: Dict[str, object] = {}
        self.settings: Dict[str, dict] = {}
        self.images = Images(self.width, self.height, self.channels)
        self.rects: Set[Rect] = set()

    def misfit(self, x: int, y: int, width: int, height: int, channels: int) -> Optional[str]:
        """Why this bucket does not belong here, or None when it fits."""
        return self.shape.misfit(x, y, width, height, channels)

    def could_take(self, rect: Rect, kind: int, channels: int) -> bool:
        """Whether this bucket could be one of this canvas's: it fits, it has not arrived,
        and it lies on the grid of the buckets that came (a bucket at a multiple of their size
        from the window's corner, as large or cut by the window's edge)."""
        x, y, width, height = rect
        left, top = x - self.min_x, y - self.min_y
        if (width == 0 or height == 0 or not self.shape.fits(x, y, width, height, channels)
                or self.images.has(kind, (left, top, width, height))):
            return False
        size_x, size_y = self.bucket_size
        if width > size_x or height > size_y:  # larger than any that came: who knows
            return True
        return (left % size_x == 0 and top % size_y == 0
                and (width == size_x or x + width - 1 == self.max_x)
                and (height == size_y or y + height - 1 == self.max_y))


@dataclasses.dataclass
class Overlap:
    """What a render's buckets showed of the other renders open at the same time."""

    # Renders that had buckets when it was set up: id -> (label, number of nodes). One of them
    # that goes on receiving overlaps it.
    before: Dict[int, Tuple[str, int]] = dataclasses.field(default_factory=dict)
    # Ids of the renders it was seen to overlap; an older render seen to overlap is not taken
    # for stopped when this one completes.
    seen: Set[int] = dataclasses.field(default_factory=set)
    said: bool = False  # the note that it overlaps was written (once per render)
    # Closes owed by an overlapping render taken for abandoned: its buckets came on into this
    # render, and so will its closes.
    extra_closes: int = 0
    # Buckets placed here that an older open render could have had: its id -> (the canvas
    # here, the rectangle, the kind) of each.
    untold: Dict[int, List[Tuple[Canvas, Rect, int]]] = dataclasses.field(default_factory=dict)


class Render:
    """One render of the renderer: its nodes in the order they were set up, its canvases, its
    closes and its state."""

    _ids = itertools.count(1)

    def __init__(self) -> None:
        self.id = next(self._ids)
        self.state = State.JOINABLE
        self.nodes: List[str] = []
        self.canvases: List[Canvas] = []
        self.closes = 0
        self.last_bucket = 0   # the tracker's bucket serial at its latest bucket
        self.overlap = Overlap()
        # The note, naming the renders, when its files may hold another render's pixels: the
        # call that saves it raises MixedRendersError.
        self.mixed: Optional[str] = None
        self.said_pattern = False
        self.settings: Dict[str, dict] = {}  # node -> its parameters, read at the first close

    def label(self) -> str:
        sizes = sorted({"%dx%d" % (c.width, c.height) for c in self.canvases})
        return "%s (%s)" % (", ".join(shown(n) for n in self.nodes), ", ".join(sizes))

    def buckets(self) -> int:
        return len(set().union(*(c.rects for c in self.canvases)))

    def announced(self) -> int:
        return max(c.bucket_count for c in self.canvases)

    def progress(self) -> str:
        return "%d of %d buckets" % (self.buckets(), self.announced())

    def canvas_for(self, shape: Shape) -> Canvas:
        for canvas in self.canvases:
            if canvas.shape == shape:
                return canvas
        self.canvases.append(Canvas(shape))
        return self.canvases[-1]


class MixedRendersError(RuntimeError):
    """Raised by the call that saved a render whose files may hold the pixels of another render
    open at the same time, after saving it; the message names the renders."""


class EndedRenders:
    """The shapes and labels of the latest renders that ended while another one was open: a
    bucket that comes for one of them later shows that the two overlapped."""

    def __init__(self) -> None:
        self.entries: Deque[Tuple[List[Shape], str]] = collections.deque(
            maxlen=ENDED_RENDERS_KEPT)
        self.said: Set[str] = set()  # labels of those whose late bucket was said

    def add(self, render: Render) -> None:
        self.entries.append(([c.shape for c in render.canvases], render.label()))

    def late(self, x: int, y: int, width: int, height: int, channels: int) -> Optional[str]:
        """The label of the ended render this bucket fits, if one does."""
        for shapes, label in self.entries:
            if any(shape.fits(x, y, width, height, channels) for shape in shapes):
                return label
        return None


def rules_table() -> str:
    """The tracker's transitions as the module's docstring shows them."""
    widths = (20, 37, 20)
    lines = [("state", "event", "next state"), tuple("-" * w for w in widths)]
    lines += [(state.value, event.value, after.value)
              for (state, event), after in Tracker._RULES.items()]
    return "\n".join("  " + "  ".join(cell.ljust(w) for cell, w in zip(line, widths)).rstrip()
                     for line in lines)


class Tracker:
    """The open renders, oldest first, and what each call does to them. Called with the
    module's lock held; returns the renders to save, which the caller saves outside it."""

    # Every transition: (state, event) -> next state, in the order the docstring lists them.
    _RULES = {
        (_J, Event.JOIN): _J,
        (_J, Event.BUCKET): _R, (_R, Event.BUCKET): _R, (_C, Event.BUCKET): _R,
        (_J, Event.CLOSE): _C, (_R, Event.CLOSE): _C, (_C, Event.CLOSE): _C,
        (_C, Event.ALL_CLOSED): _COMPLETE,
        (_C, Event.OTHER_CALL): _COMPLETE, (_C, Event.EXIT): _COMPLETE,
        (_J, Event.SET_UP_AGAIN): _ABANDONED, (_R, Event.SET_UP_AGAIN): _ABANDONED,
        (_R, Event.SUPERSEDED): _ABANDONED,
        (_J, Event.EXIT): _ABANDONED, (_R, Event.EXIT): _ABANDONED,
    }

    def __init__(self) -> None:
        self.renders: List[Render] = []
        self.serial = 0  # counts buckets placed, to tell which render had the latest one
        self.setups = 0  # counts set-ups, to tell which canvas had the latest one
        self.counts: Dict[str, int] = {}  # node -> its renders set up in this process
        self.ended = EndedRenders()
        self.said_mixed: Set[Tuple[int, int]] = set()  # (older, newer) ids said to be mixed

    def _move(self, render: Render, event: Event, why: str = "") -> None:
        render.state = self._RULES[(render.state, event)]
        if render.state in (_COMPLETE, _ABANDONED):
            self.renders.remove(render)
            if self.renders:
                self.ended.add(render)
            for other in self.renders:  # what it left in the others can be told now
                if render.state is _ABANDONED:
                    other.overlap.untold.pop(render.id, None)
        if render.state is _ABANDONED and event is not Event.EXIT:
            note("the render of %s was abandoned after %s (%s); its images are dropped"
                 % (render.label(), render.progress(), why))

    def setup(self, node: str, shape: tuple, frame: object) -> Tuple[Render, List[Render]]:
        """A node set up: it joins the newest render while that one is joinable, or starts
        one. Returns (its render, renders waiting for a close, now saved)."""
        shape = Shape(*shape)
        waiting = self._other_call(None)
        for render in [r for r in self.renders if node in r.nodes]:
            self._move(render, Event.SET_UP_AGAIN, "a new render of %s started" % shown(node))
        render = self.renders[-1] if self.renders else None
        if render is not None and render.state is _J:
            self._move(render, Event.JOIN)
        else:
            render = Render()
            render.overlap.before = {r.id: (r.label(), len(r.nodes)) for r in self.renders
                                     if r.buckets()}
            self.renders.append(render)
        canvas = render.canvas_for(shape)
        render.nodes.append(node)
        canvas.nodes.append(node)
        self.setups += 1
        canvas.latest_setup = self.setups
        self.counts[node] = self.counts.get(node, 0) + 1
        canvas.frames[node] = self.counts[node] if frame is None else frame
        return render, waiting

    def route(self, index: int, x: int, y: int, width: int, height: int,
              channels: int) -> Tuple[Render, Canvas]:
        """Where a bucket goes: the newest render it fits, and in it the canvas set up last
        that it fits. Raises when none."""
        if not self.renders:
            raise RuntimeError(self._stray(index, x, y, width, height, channels))
        problem = None
        for render in reversed(self.renders):
            for canvas in sorted(render.canvases, key=lambda c: -c.latest_setup):
                why = canvas.misfit(x, y, width, height, channels)
                if why is None:
                    return render, canvas
                problem = problem or why
        self._stray(index, x, y, width, height, channels)
        raise ValueError("bucket %d %s" % (index, problem))

    def _stray(self, index: int, x: int, y: int, width: int, height: int,
               channels: int) -> str:
        """Why a bucket fits no open render; says once that it came for a render that ended
        while another was open."""
        label = self.ended.late(x, y, width, height, channels)
        if label is None:
            return "receive_bucket called before render_setup (or after render_finished)"
        if label not in self.ended.said:
            self.ended.said.add(label)
            note("a bucket of the render of %s came after it ended: it overlapped another "
                 "render (both open at once in this process), and their pictures may mix "
                 "(overlapping renders in one process are not supported)" % label)
        return "bucket %d came after its render ended (renders overlapped)" % index

    def bucket(self, render: Render, canvas: Canvas, rect: Rect, kind: int,
               source: Optional[ctypes.Array]) -> List[Render]:
        """Places a routed bucket; returns the renders waiting for a close, now saved."""
        waiting = self._other_call(render)
        first = render.last_bucket == 0
        x, y, width, height = rect
        untold = self._fitting_older(render, rect, kind, canvas.channels)
        again = False
        if source is not None:
            again = canvas.images.place(kind, x - canvas.min_x, y - canvas.min_y, width,
                                        height, source)
        canvas.rects.add(rect)
        canvas.bucket_size = (max(canvas.bucket_size[0], width),
                              max(canvas.bucket_size[1], height))
        self.serial += 1
        render.last_bucket = self.serial
        for older in untold:  # it may be theirs: it counts as their latest bucket too
            older.last_bucket = self.serial
            render.overlap.untold.setdefault(older.id, []).append((canvas, rect, kind))
            if older.id in render.overlap.seen:
                self._mixed(older, render)
        self._move(render, Event.BUCKET)
        if first:
            self._supersede(render, first=True)
        self._watch_overlap(render, canvas, again)
        return waiting

    def _fitting_older(self, render: Render, rect: Rect, kind: int,
                       channels: int) -> List[Render]:
        """The older open renders, receiving when `render` was set up, that this bucket fits
        and that lack it."""
        return [older for older in self.renders if older.id in render.overlap.before
                and any(c.could_take(rect, kind, channels) for c in older.canvases)]

    def close_owner(self) -> Render:
        """The render a close counts for: the one that had the latest bucket; of several (a
        bucket that fitted them all), the newest that has had the buckets it announced, else
        the newest; the oldest when none had a bucket."""
        latest = max(r.last_bucket for r in self.renders)
        if latest == 0:
            return self.renders[0]
        owners = [r for r in reversed(self.renders) if r.last_bucket == latest]
        return next((r for r in owners if self._had(r) >= r.announced()), owners[0])

    def _had(self, render: Render) -> int:
        """The render's buckets, with those in other renders that it could have had."""
        rects = set().union(*(c.rects for c in render.canvases))
        for other in self.renders:
            rects |= {rect for _, rect, _ in other.overlap.untold.get(render.id, ())}
        return len(rects)

    def close(self) -> Tuple[Render, List[Render]]:
        """A close: it counts towards `close_owner()`. Returns (that render, the renders
        complete now)."""
        if not self.renders:
            raise RuntimeError("render_finished called before render_setup")
        render = self.close_owner()
        for newer in self.renders:  # it was still rendering: buckets it may lack are untold
            if render.id in newer.overlap.untold:
                self._overlap(render, newer)
                self._copy_untold(newer, render)
        render.closes += 1
        self._move(render, Event.CLOSE)
        if render.closes < len(render.nodes) + render.overlap.extra_closes:
            return render, []
        self._move(render, Event.ALL_CLOSED)
        self._supersede(render, first=False)
        return render, [render]

    def at_exit(self) -> List[Render]:
        """The interpreter exits: renders waiting for a close are saved (returned), the others
        are named with how far they got."""
        waiting = []
        for render in list(self.renders):
            if render.state is _C:
                self._close_short(render, Event.EXIT)
                waiting.append(render)
            else:
                note("the render of %s never finished: %s arrived and no close came; nothing "
                     "is saved" % (render.label(), render.progress()))
                self._move(render, Event.EXIT)
        return waiting

    def _other_call(self, receiving: Optional[Render]) -> List[Render]:
        waiting = [r for r in self.renders if r is not receiving and r.state is _C]
        for render in waiting:
            self._close_short(render, Event.OTHER_CALL)
        return waiting

    def _close_short(self, render: Render, event: Event) -> None:
        """A render whose closes stopped short of its nodes: the first nodes set up were a
        render stopped before its first bucket, and the latest ones closed. It is saved under
        those; a canvas left without nodes is dropped, and said when buckets of it came."""
        closed = max(1, min(len(render.nodes), render.closes - render.overlap.extra_closes))
        unclosed = render.nodes[:len(render.nodes) - closed]
        dropped = []
        for canvas in list(render.canvases):
            canvas.nodes = [n for n in canvas.nodes if n not in unclosed]
            if not canvas.nodes and canvas.rects:
                dropped.append(canvas)
        if dropped:
            count = len(set().union(*(c.rects for c in dropped)))
            note("%d bucket%s came for %s (%s), whose close never came: taken for a render "
                 "stopped without its close, their images are dropped"
                 % (count, "" if count == 1 else "s", ", ".join(shown(n) for n in unclosed),
                    ", ".join("%dx%d" % (c.width, c.height) for c in dropped)))
        render.canvases = [c for c in render.canvases if c.nodes]
        render.nodes = [n for n in render.nodes if any(n in c.nodes for c in render.canvases)]
        if unclosed:
            note("the render of %s is saved without the close of %s, which never came (taken "
                 "for a render stopped before its first bucket: nothing is saved under its "
                 "name)" % (render.label(), ", ".join(shown(n) for n in unclosed)))
        self._move(render, event)

    def _supersede(self, newer: Render, first: bool) -> None:
        """Older renders that can receive nothing more were stopped without their close: at
        the newer render's first bucket those whose every shape it has, at its completion
        every one that had buckets before it and was not seen to overlap."""
        shapes = [c.shape for c in newer.canvases]
        for older in list(self.renders):
            if (older.id not in newer.overlap.before or older.state is not _R
                    or older.overlap.seen):
                continue
            if first and not all(any(c.shape.same_buffers_and_window(s) for s in shapes)
                                 for c in older.canvases):
                continue
            self._move(older, Event.SUPERSEDED, "another render's buckets came after it")

    def _open(self, render_id: int) -> Optional[Render]:
        return next((r for r in self.renders if r.id == render_id), None)

    def _watch_overlap(self, render: Render, canvas: Canvas, again: bool) -> None:
        """Says which renders overlap, from what a bucket shows."""
        for newer in self.renders:
            if render.id in newer.overlap.before:  # it goes on after a newer one was set up
                self._overlap(render, newer)
        if again:  # the same bucket arrived twice
            for render_id, (label, nodes) in render.overlap.before.items():
                older = self._open(render_id)
                if older is not None:
                    self._overlap(render, older)
                elif render_id not in render.overlap.seen:
                    # Taken for abandoned, but its buckets still come, and so will its close.
                    render.overlap.seen.add(render_id)
                    render.overlap.extra_closes += nodes
                    self._say_overlap(render, label)
        if len(canvas.rects) > canvas.bucket_count:  # more buckets than it announced
            for other in self.renders:
                if other is not render:
                    self._overlap(render, other)

    def _overlap(self, one: Render, other: Render) -> None:
        one.overlap.seen.add(other.id)
        other.overlap.seen.add(one.id)
        self._say_overlap(one, other.label())
        self._say_overlap(other, one.label())
        for older, newer in ((one, other), (other, one)):
            if older.id in newer.overlap.untold:
                self._mixed(older, newer)

    def _mixed(self, older: Render, newer: Render) -> None:
        """Buckets placed in `newer` that fit `older`, which was still rendering: whose they
        are cannot be told. Said once per pair; both renders' saves raise."""
        if (older.id, newer.id) in self.said_mixed:
            return
        self.said_mixed.add((older.id, newer.id))
        count = len({rect for _, rect, _ in newer.overlap.untold[older.id]})
        text = ("the render of %s and the render of %s were open at once, and %d bucket%s that "
                "fit both came: which render %s cannot be told, so the files of both may "
                "hold pixels of the other; saving them raises MixedRendersError"
                % (older.label(), newer.label(), count, "" if count == 1 else "s",
                   "it belongs to" if count == 1 else "they belong to"))
        note(text)
        for render in (older, newer):
            render.mixed = text if render.mixed is None else render.mixed + "; " + text

    @staticmethod
    def _copy_untold(newer: Render, older: Render) -> None:
        """A close counted for `older`: the buckets it lacks that went to `newer` were taken
        for its own (so that its files are whole), and copied into its images as `newer`
        holds them now."""
        for canvas, rect, kind in newer.overlap.untold[older.id]:
            target = next((c for c in older.canvases if c.could_take(rect, kind, canvas.channels)),
                          None)
            if target is None or kind not in canvas.images.pixels:
                continue
            x, y, width, height = rect
            target.images.place(kind, x - target.min_x, y - target.min_y, width, height,
                                canvas.images.read(kind, x - canvas.min_x, y - canvas.min_y,
                                                   width, height))
            target.rects.add(rect)

    @staticmethod
    def _say_overlap(render: Render, other: str) -> None:
        if not render.overlap.said:
            render.overlap.said = True
            note("the render of %s overlaps the render of %s: both are open at once in this "
                 "process, and buckets do not say which node they come from, so their "
                 "pictures may mix (overlapping renders in one process are not supported)"
                 % (render.label(), other))
