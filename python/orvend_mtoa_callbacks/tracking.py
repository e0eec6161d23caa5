"""Which render each call belongs to.

The driver's calls do not say which render they belong to: buckets carry no node, the bucket
index is shared by every driver node of the process, and a render stopped by the user sends no
close. A `Render` here is one render of the renderer: the nodes set up one after another before
its first bucket (one per output, or one for all), each with the shape it announced; nodes of
one shape share a `Canvas`, the images their buckets are placed in.

States of a render, and what each event does to it (the rules are `Tracker._RULES`):

  state        event                                  next state
  -----------  -------------------------------------  ----------------------------------------
  joinable     render_setup (no bucket, no close yet)  joinable: the node joins it
  joinable     a bucket it fits                        receiving
  receiving    a bucket it fits                        receiving
  closing      a bucket it fits                        receiving (its closes are kept)
  joinable,    render_finished                         closing (it had the latest bucket, or
  receiving,                                           is the oldest when none had one)
  closing
  closing      its closes number its nodes             complete: saved
  closing      another call (a set-up, or a bucket     complete: saved under the nodes that
               of another render), or the exit         closed, the latest set up; the earlier
                                                       ones are named as never closed
  joinable,    render_setup of one of its nodes        abandoned: dropped, said with how many
  receiving                                            of its buckets arrived
  receiving    the first bucket of a newer render      abandoned (every further bucket of its
               that has all of its shapes              shapes lands in the newer one)
  receiving    a newer render it had buckets before    abandoned, unless it was seen to
               completes, with no bucket of its own    overlap
               since
  joinable,    the interpreter exits                   abandoned: named, with how far it got
  receiving

Complete and abandoned renders are forgotten at once, images and all.

Overlapping renders (two renders open at once in one process) cannot be told apart by their
buckets. They are said, once per render, when a render goes on receiving after a newer one was
set up, when a bucket arrives twice, or when a render receives more buckets than it announced.
"""

from __future__ import annotations

import enum
import itertools
from typing import Dict, List, Optional, Set, Tuple

from .assembling import Images
from .messages import note, shown

Shape = Tuple[str, int, int, int, bool, int, int, int, int, int]
Rect = Tuple[int, int, int, int]


class State(enum.Enum):
    JOINABLE = "set up and joinable"
    RECEIVING = "receiving"
    CLOSING = "waiting for closes"
    COMPLETE = "complete"
    ABANDONED = "abandoned"


class Event(enum.Enum):
    JOIN = "render_setup joins it"
    BUCKET = "a bucket it fits"
    CLOSE = "render_finished"
    ALL_CLOSED = "its closes number its nodes"
    OTHER_CALL = "another call after its close"
    EXIT = "the interpreter exits"
    SET_UP_AGAIN = "render_setup of one of its nodes"
    SUPERSEDED = "a newer render took its place"


_J, _R, _C = State.JOINABLE, State.RECEIVING, State.CLOSING


class Canvas:
    """The nodes of one render that announced one shape, and their images."""

    def __init__(self, shape: Shape) -> None:
        self.shape = shape
        self.camera, self.xres, self.yres, self.channels, self.region, self.bucket_count = \
            shape[:6]
        self.window = shape[6:]
        self.min_x, self.min_y, self.max_x, self.max_y = self.window
        self.width = self.max_x - self.min_x + 1
        self.height = self.max_y - self.min_y + 1
        self.nodes: List[str] = []
        self.frames: Dict[str, object] = {}
        self.settings: Dict[str, dict] = {}
        self.images = Images(self.width, self.height, self.channels)
        self.rects: Set[Rect] = set()

    def misfit(self, x: int, y: int, width: int, height: int, channels: int) -> Optional[str]:
        """Why this bucket does not belong here, or None when it fits."""
        if channels != self.channels:
            return "has %d channels but render_setup announced %d" % (channels, self.channels)
        if width > 0 and height > 0 and (
                x < self.min_x or y < self.min_y or x + width - 1 > self.max_x
                or y + height - 1 > self.max_y):
            return ("(x %d..%d, y %d..%d) does not fit the data window (x %d..%d, y %d..%d)"
                    % (x, x + width - 1, y, y + height - 1,
                       self.min_x, self.max_x, self.min_y, self.max_y))
        return None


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
        self.extra_closes = 0  # closes owed by an overlapping render taken for abandoned
        self.last_bucket = 0   # the tracker's bucket serial at its latest bucket
        self.before: Dict[int, Tuple[str, int]] = {}  # renders with buckets at its set-up
        self.overlaps: Set[int] = set()
        self.said_overlap = False
        self.said_pattern = False
        self.settings: Dict[str, dict] = {}  # node -> its parameters, read at the first close

    def label(self) -> str:
        sizes = sorted({"%dx%d" % (c.width, c.height) for c in self.canvases})
        return "%s (%s)" % (", ".join(shown(n) for n in self.nodes), ", ".join(sizes))

    def buckets(self) -> int:
        return len(set().union(*(c.rects for c in self.canvases)))

    def progress(self) -> str:
        count = max(c.bucket_count for c in self.canvases)
        return "%d of %d buckets" % (self.buckets(), count)

    def canvas_for(self, shape: Shape) -> Canvas:
        for canvas in self.canvases:
            if canvas.shape == shape:
                return canvas
        self.canvases.append(Canvas(shape))
        return self.canvases[-1]


_COMPLETE, _ABANDONED = State.COMPLETE, State.ABANDONED


class Tracker:
    """The open renders, oldest first, and what each call does to them. Called with the
    module's lock held; returns the renders to save, which the caller saves outside it."""

    # Every transition: (state, event) -> next state. An event a state does not list cannot
    # happen to a render in that state.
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
        self.counts: Dict[str, int] = {}  # node -> its renders set up in this process
        # Shapes and labels of renders that ended while another one was open: a bucket that
        # comes for one of them later shows that the two overlapped.
        self.ended: List[Tuple[Set[Shape], str]] = []
        self.said_stray: Set[str] = set()

    def _move(self, render: Render, event: Event, why: str = "") -> None:
        render.state = self._RULES[(render.state, event)]
        if render.state in (_COMPLETE, _ABANDONED):
            self.renders.remove(render)
            if self.renders:
                self.ended = (self.ended + [({c.shape for c in render.canvases},
                                             render.label())])[-4:]
        if render.state is _ABANDONED and event is not Event.EXIT:
            note("the render of %s was abandoned after %s (%s); its images are dropped"
                 % (render.label(), render.progress(), why))

    def setup(self, node: str, shape: Shape, frame: object) -> Tuple[Render, List[Render]]:
        """A node set up: it joins the newest render while that one is joinable, or starts
        one. Returns (its render, renders waiting for a close, now saved)."""
        waiting = self._other_call(None)
        for render in [r for r in self.renders if node in r.nodes]:
            self._move(render, Event.SET_UP_AGAIN, "a new render of %s started" % shown(node))
        render = self.renders[-1] if self.renders else None
        if render is not None and render.state is _J:
            self._move(render, Event.JOIN)
        else:
            render = Render()
            render.before = {r.id: (r.label(), len(r.nodes)) for r in self.renders
                             if r.buckets()}
            self.renders.append(render)
        canvas = render.canvas_for(shape)
        render.nodes.append(node)
        canvas.nodes.append(node)
        self.counts[node] = self.counts.get(node, 0) + 1
        canvas.frames[node] = self.counts[node] if frame is None else frame
        return render, waiting

    def route(self, index: int, x: int, y: int, width: int, height: int,
              channels: int) -> Tuple[Render, Canvas]:
        """The newest render, and its newest canvas, that the bucket fits; raises when none."""
        if not self.renders:
            raise RuntimeError(self._stray(index, x, y, width, height, channels))
        problem = None
        for render in reversed(self.renders):
            for canvas in reversed(render.canvases):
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
        for ended in self.ended:
            shapes, label = ended[0], ended[1]
            if any(_fits(shape, x, y, width, height, channels) for shape in shapes):
                if label not in self.said_stray:
                    self.said_stray.add(label)
                    note("a bucket of the render of %s came after it ended: it overlapped "
                         "another render (both open at once in this process), and their "
                         "pictures may mix (overlapping renders in one process are not "
                         "supported)" % label)
                return "bucket %d came after its render ended (renders overlapped)" % index
        return "receive_bucket called before render_setup (or after render_finished)"

    def bucket(self, render: Render, canvas: Canvas, rect: Rect, kind: int,
               source: Optional[memoryview]) -> List[Render]:
        """Places a routed bucket; returns the renders waiting for a close, now saved."""
        waiting = self._other_call(render)
        first = render.last_bucket == 0
        x, y, width, height = rect
        again = False
        if source is not None:
            again = canvas.images.place(kind, x - canvas.min_x, y - canvas.min_y, width,
                                        height, source)
        canvas.rects.add(rect)
        self.serial += 1
        render.last_bucket = self.serial
        self._move(render, Event.BUCKET)
        if first:
            self._supersede(render, first=True)
        self._watch_overlap(render, canvas, again)
        return waiting

    def close(self) -> Tuple[Render, List[Render]]:
        """A close: it counts towards the render that had the latest bucket (the oldest when
        none had one). Returns (that render, the renders complete now)."""
        if not self.renders:
            raise RuntimeError("render_finished called before render_setup")
        render = max(self.renders, key=lambda r: r.last_bucket)  # the first of equals
        render.closes += 1
        self._move(render, Event.CLOSE)
        if render.closes < len(render.nodes) + render.extra_closes:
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
        those; a canvas left without nodes is dropped when none of its buckets came."""
        closed = max(1, min(len(render.nodes), render.closes - render.extra_closes))
        unclosed = render.nodes[:len(render.nodes) - closed]
        for canvas in list(render.canvases):
            kept = [n for n in canvas.nodes if n not in unclosed]
            if kept or not canvas.rects:
                canvas.nodes = kept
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
        shapes = {c.shape[3:] for c in newer.canvases}
        for older in list(self.renders):
            if older.id not in newer.before or older.state is not _R or older.overlaps:
                continue
            if first and not all(c.shape[3:] in shapes for c in older.canvases):
                continue
            self._move(older, Event.SUPERSEDED, "another render's buckets came after it")

    def _open(self, render_id: int) -> Optional[Render]:
        return next((r for r in self.renders if r.id == render_id), None)

    def _watch_overlap(self, render: Render, canvas: Canvas, again: bool) -> None:
        """Says which renders overlap, from what a bucket shows."""
        for newer in self.renders:
            if render.id in newer.before:  # it goes on after a newer render was set up
                self._overlap(render, newer)
        if again:  # the same bucket arrived twice
            for render_id, (label, nodes) in render.before.items():
                older = self._open(render_id)
                if older is not None:
                    self._overlap(render, older)
                elif render_id not in render.overlaps:
                    # Taken for abandoned, but its buckets still come, and so will its close.
                    render.overlaps.add(render_id)
                    render.extra_closes += nodes
                    self._say_overlap(render, label)
        if len(canvas.rects) > canvas.bucket_count:  # more buckets than it announced
            for other in self.renders:
                if other is not render:
                    self._overlap(render, other)

    def _overlap(self, one: Render, other: Render) -> None:
        one.overlaps.add(other.id)
        other.overlaps.add(one.id)
        self._say_overlap(one, other.label())
        self._say_overlap(other, one.label())

    @staticmethod
    def _say_overlap(render: Render, other: str) -> None:
        if not render.said_overlap:
            render.said_overlap = True
            note("the render of %s overlaps the render of %s: both are open at once in this "
                 "process, and buckets do not say which node they come from, so their "
                 "pictures may mix (overlapping renders in one process are not supported)"
                 % (render.label(), other))


def _fits(shape: Shape, x: int, y: int, width: int, height: int, channels: int) -> bool:
    min_x, min_y, max_x, max_y = shape[6:]
    return channels == shape[3] and min_x <= x and min_y <= y and \
        x + width - 1 <= max_x and y + height - 1 <= max_y
