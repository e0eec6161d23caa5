"""Post-processing stages: the upscale and style-transfer slots, finding the stage a node's
parameters select, running it in this process or in a worker interpreter, and running the saves
of renders with stages in the background, where a later pass of the same node replaces them.
The contract a stage follows is in docs/stages.md."""

from __future__ import annotations

import atexit
import collections
import datetime
import json
import os
import queue
import subprocess
import tempfile
import threading
import time
from typing import Any, Callable, Dict, List, Optional, Tuple

from . import formats, naming
from .kinds import BEAUTY
from .messages import note, shown
from .node_settings import lookup_node, read_user_values
from .stage_protocol import (RegistrationError, StageImage, check_result, decode_message,
                             encode_message, find_stage, read_pixels, registrations,
                             write_pixels, SLOT_VARIABLES)

PYTHON_VARIABLE = "ORVEND_STAGE_PYTHON"
PYTHONPATH_VARIABLE = "ORVEND_STAGE_PYTHONPATH"
TIME_LIMIT_VARIABLE = "ORVEND_STAGE_TIME_LIMIT"
BACKGROUND_VARIABLE = "ORVEND_STAGE_BACKGROUND"
UNPROCESSED_PASS = "beauty_unprocessed"
LATENTS_PASS, LATENTS_EXTENSION = "latents", "latents"
WORKER_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stage_worker.py")

# The slots in the order they run: name, whether a node's settings ask for it, and the name of
# the stage they select.
SLOTS: Tuple[Tuple[str, Callable[[dict], bool], Callable[[dict], str]], ...] = (
    ("upscale", lambda s: s["upscaler"] != "none", lambda s: s["upscaler"]),
    ("style_transfer", lambda s: bool(s["useStyleTransfer"]), lambda s: s["styleTransferModelId"]),
)


class StageFailed(Exception):
    """A stage that raised, returned something that is not an image, whose worker died, or that
    passed the time limit."""


def asked(settings: dict) -> List[Tuple[str, str]]:
    """(slot, stage name) of each slot the node's settings ask for, in running order."""
    return [(slot, name(settings)) for slot, wants, name in SLOTS if wants(settings)]


def time_limit() -> Optional[float]:
    """The time limit of one stage call in seconds, or None (the default: no limit)."""
    text = os.environ.get(TIME_LIMIT_VARIABLE, "").strip()
    if not text:
        return None
    try:
        value = float(text)
    except ValueError:
        note("%s=%r is not a number of seconds; stages run without a time limit"
             % (TIME_LIMIT_VARIABLE, text))
        return None
    return value if value > 0 else None


def in_background() -> bool:
    """Whether render_finished leaves the stages to the background (the default), or waits for
    them and raises what they failed (ORVEND_STAGE_BACKGROUND=0, for batch renders)."""
    value = os.environ.get(BACKGROUND_VARIABLE, "").strip().lower()
    return value not in ("0", "off", "false", "no")


def worker_python() -> Optional[str]:
    return os.environ.get(PYTHON_VARIABLE) or None


# -- the worker -----------------------------------------------------------------------------

def _temporary_root() -> Optional[str]:
    # Memory-backed where the system has it: the image files never need to reach a disk.
    return "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None


class Worker:
    """One worker process: started with its interpreter, it answers one request at a time."""

    def __init__(self, python: str) -> None:
        self.python = python
        self.lock = threading.Lock()  # one request at a time
        self.folder = tempfile.mkdtemp(prefix="orvend-stages-", dir=_temporary_root())
        self.serial = 0
        env = dict(os.environ)
        # The host's interpreter settings are not the worker's.
        for name in ("PYTHONHOME", "PYTHONPATH", "PYTHONEXECUTABLE"):
            env.pop(name, None)
        if os.environ.get(PYTHONPATH_VARIABLE):
            env["PYTHONPATH"] = os.environ[PYTHONPATH_VARIABLE]
        self.process = subprocess.Popen([python, WORKER_SCRIPT], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, env=env, cwd=self.folder)
        self.replies: "queue.Queue[Optional[bytes]]" = queue.Queue()
        self.killed_because: Optional[str] = None
        self.serving: Optional[int] = None  # the request in flight
        self.state = threading.Lock()  # guards `serving` against a cancel from another thread
        threading.Thread(target=self._read, daemon=True,
                         name="orvend stage worker %d" % self.process.pid).start()
        hello = self._reply(time_limit())
        self.version = hello.get("python", "?")

    def _read(self) -> None:
        stream = self.process.stdout
        try:
            for line in stream:
                self.replies.put(line)
        except (OSError, ValueError):
            pass
        self.replies.put(None)

    def describe(self) -> str:
        return "worker %s (pid %d, Python %s)" % (shown(self.python), self.process.pid,
                                                  getattr(self, "version", "?"))

    def _reply(self, limit: Optional[float]) -> Dict[str, Any]:
        try:
            line = self.replies.get(timeout=limit)
        except queue.Empty:
            self.kill("it passed the time limit of %g s (%s)" % (limit, TIME_LIMIT_VARIABLE))
            line = None
        if line is None:
            if self.killed_because is None:
                code = self.process.wait()
                self.killed_because = "it exited with code %s" % code
            raise StageFailed("the worker %s: %s" % (shown(self.python), self.killed_because))
        return decode_message(line)

    def alive(self) -> bool:
        return self.killed_because is None and self.process.poll() is None

    def request(self, message: Dict[str, Any], limit: Optional[float],
                cancelled: Callable[[], bool] = lambda: False) -> Dict[str, Any]:
        """Sends the request and waits for its reply. `cancelled` is asked once the request is
        the one a cancel() would stop, so that a cancel is never lost between the two."""
        with self.state:
            if cancelled():
                raise StageFailed("a later pass of the node replaced this one")
            self.serial += 1
            self.serving = message["id"] = self.serial
        try:
            try:
                self.process.stdin.write(encode_message(message))
                self.process.stdin.flush()
            except (OSError, ValueError):
                pass  # the reply says what became of the worker
            reply = self._reply(limit)
        finally:
            with self.state:
                self.serving = None
        if reply.get("id") != self.serial:
            self.kill("it answered out of turn")
            raise StageFailed("the worker %s answered out of turn" % shown(self.python))
        return reply

    def cancel(self, serial: int, why: str) -> None:
        """Kills the worker if it is still serving request `serial`, and only then."""
        with self.state:
            if self.serving == serial:
                self.kill(why)

    def kill(self, why: str) -> None:
        if self.killed_because is None:
            self.killed_because = why
        try:
            self.process.kill()
        except OSError:
            pass

    def stop(self, wait: float = 5.0) -> None:
        """Closes the worker's input, which ends it; kills it when it does not end in `wait`."""
        try:
            self.process.stdin.close()
        except OSError:
            pass
        try:
            self.process.wait(wait)
        except subprocess.TimeoutExpired:
            self.kill("the host stopped it")
            self.process.wait()
        if self.process.stdout is not None:
            self.process.stdout.close()
        for name in os.listdir(self.folder):
            try:
                os.remove(os.path.join(self.folder, name))
            except OSError:
                pass
        try:
            os.rmdir(self.folder)
        except OSError:
            pass


_worker_lock = threading.Lock()
_worker: Optional[Worker] = None


def _the_worker(python: str) -> Worker:
    """The running worker for `python`, started when there is none (or the last one died)."""
    global _worker
    with _worker_lock:
        old = _worker
        if old is not None and old.alive() and old.python == python:
            return old
        _worker = None
    if old is not None:
        old.stop(0)
    try:
        worker = Worker(python)
    except (OSError, ValueError, StageFailed) as error:
        raise StageFailed("the worker %s cannot be started: %s" % (shown(python), error)) from None
    with _worker_lock:
        _worker = worker
    return worker


def stop_worker() -> None:
    global _worker
    with _worker_lock:
        worker, _worker = _worker, None
    if worker is not None:
        worker.stop()


# -- finding stages -------------------------------------------------------------------------

def _resolve_request(slot: str, name: str, op: str = "resolve") -> Dict[str, Any]:
    # The slot's variable as the host has it now: the worker's copy is from its start.
    return {"op": op, "slot": slot, "name": name,
            "variable": os.environ.get(SLOT_VARIABLES[slot], "")}


def registered(slot: str, name: str) -> bool:
    """Whether some registration names the stage (it may yet fail to import)."""
    python = worker_python()
    if python is None:
        return bool(registrations(slot, name))
    try:
        worker = _the_worker(python)
        with worker.lock:
            reply = worker.request(_resolve_request(slot, name), time_limit())
    except StageFailed:
        return True  # the save says why it cannot run
    return not reply.get("ok") or bool(reply.get("found"))


def check_registration(slot: str, name: str) -> None:
    """Raises RegistrationError when the stage is registered twice or cannot be imported."""
    python = worker_python()
    if python is None:
        find_stage(slot, name)
        return
    try:
        worker = _the_worker(python)
    except StageFailed as error:
        raise RegistrationError("%s stage %r: %s" % (slot, name, error)) from None
    if not worker.lock.acquire(blocking=False):
        return  # busy with a stage: the save checks it
    try:
        reply = worker.request(_resolve_request(slot, name), time_limit())
    except StageFailed as error:
        raise RegistrationError("%s stage %r: %s" % (slot, name, error)) from None
    finally:
        worker.lock.release()
    if not reply.get("ok"):
        raise RegistrationError("%s (in the %s)" % (reply.get("error"), worker.describe()))


def _slot_settings(node_name: str) -> Optional[dict]:
    """The parameters that choose the slots, read quietly; None when the node cannot be read."""
    arnold, node = lookup_node(node_name)
    if arnold is None:
        return None
    from .node_settings import UPSCALERS
    try:
        index = arnold.AiNodeGetInt(node, "upscaler")
        return {"upscaler": UPSCALERS[index] if 0 <= index < len(UPSCALERS) else "none",
                "useStyleTransfer": bool(arnold.AiNodeGetBool(node, "useStyleTransfer")),
                "styleTransferModelId": arnold.AiNodeGetStr(node, "styleTransferModelId")}
    except Exception:
        return None


def user_values(node_name: str) -> Dict[str, Any]:
    """The four user values the driver reads, None for one the node lacks or that cannot be
    read."""
    return read_user_values(node_name)


# -- running the stages of one beauty -------------------------------------------------------

class _Current(threading.local):
    job: Optional["Job"] = None


_current = _Current()


def _replaced() -> bool:
    job = _current.job
    return job is not None and job.replaced


def _call_in_process(stage: Callable, image: StageImage, settings: dict,
                     limit: Optional[float]) -> Any:
    if limit is None:
        return stage(image, settings)
    box: Dict[str, Any] = {}
    done = threading.Event()

    def run() -> None:
        try:
            box["result"] = stage(image, settings)
        except BaseException as error:  # handed to the waiting thread
            box["error"] = error
        finally:
            done.set()
    threading.Thread(target=run, daemon=True, name="orvend stage").start()
    if not done.wait(limit):
        raise StageFailed("it passed the time limit of %g s (%s); it is left to finish, and its "
                          "result is dropped" % (limit, TIME_LIMIT_VARIABLE))
    if "error" in box:
        raise box["error"]
    return box["result"]


def _run_in_process(slot: str, name: str, image: StageImage, settings: dict,
                    record: dict) -> StageImage:
    try:
        found = find_stage(slot, name)
    except RegistrationError as error:
        raise StageFailed(str(error)) from None
    if found is None:
        raise StageFailed("no %s stage %r is registered any more" % (slot, name))
    stage, registration = found
    record.update(target=registration["target"], registered_by=registration["by"],
                  version=registration["version"], where="in-process")
    start = time.perf_counter()
    try:
        result = check_result(_call_in_process(stage, image, settings, time_limit()),
                              image.channels)
    except StageFailed:
        raise
    except Exception as error:
        raise StageFailed("%s: %s" % (type(error).__name__, error)) from None
    finally:
        record["seconds"] = round(time.perf_counter() - start, 6)
    return result


def _run_in_worker(python: str, slot: str, name: str, image: StageImage, settings: dict,
                   record: dict) -> StageImage:
    worker = _the_worker(python)
    record.update(where=worker.describe())
    job = _current.job
    with worker.lock:
        base = os.path.join(worker.folder, "%d" % (worker.serial + 1))
        source = base + ".in.pixels"
        try:
            write_pixels(source, image.pixels)
        except OSError as error:
            _remove(source)
            raise StageFailed("the image cannot be handed to the worker (%s)" % error) from None
        if job is not None:
            serial = worker.serial + 1  # the request below; the lock keeps it so
            job.cancel = lambda: worker.cancel(serial, "a later pass of the node replaced "
                                                       "this one")
        message = _resolve_request(slot, name, "run")
        message.update(settings=settings, result=base + ".out",
                       image={"path": source, "width": image.width, "height": image.height,
                              "channels": image.channels})
        start = time.perf_counter()
        try:
            reply = worker.request(message, time_limit(),
                                   lambda: job is not None and job.replaced)
        finally:
            record["seconds"] = round(time.perf_counter() - start, 6)
            if job is not None:
                job.cancel = None
            _remove(source)
        # The files are read where the request put them, whatever the reply names.
        made = [base + ".out.pixels", base + ".out.latents"]
        try:
            if not reply.get("ok"):
                raise StageFailed(str(reply.get("error")))
            registration = reply.get("registration") or {}
            record.update(target=registration.get("target"),
                          registered_by=registration.get("by"),
                          version=registration.get("version"), worker_seconds=reply.get("seconds"))
            shape = reply["image"]
            width, height, channels = shape["width"], shape["height"], shape["channels"]
            if not all(isinstance(v, int) and v >= 0 for v in (width, height, channels)):
                raise StageFailed("the worker's reply gives no image size: %r" % (shape,))
            pixels = read_pixels(made[0], width * height * channels)
            latents = None
            if reply.get("latents"):
                found = reply["latents"]
                latents = (read_pixels(made[1], int(found["size"])), str(found["description"]))
            return StageImage(width, height, channels, pixels, latents)
        except (KeyError, TypeError, ValueError, OSError) as error:
            raise StageFailed("the worker's result cannot be read (%s: %s)"
                              % (type(error).__name__, error)) from None
        finally:
            for path in made:
                _remove(path)


def _remove(path: str) -> None:
    try:
        os.remove(path)
    except OSError:
        pass


def _now() -> str:
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds")


def stage_settings(canvas: Any, node: str, settings: dict, users: Dict[str, Any],
                   output_dir: str) -> dict:
    return dict(settings, node=node, frame=canvas.frames[node], output_dir=output_dir,
                user_values=users)


def process(image: StageImage, slots: List[Tuple[str, str]], settings: dict
            ) -> Tuple[Optional[StageImage], List[dict], Optional[str]]:
    """Runs the slots on the image: (the processed image, or None when a stage failed or the
    pass was replaced; a record per slot; why there is no image)."""
    python = worker_python()
    records = []
    current = image
    why = None
    for slot, name in slots:
        record = {"slot": slot, "name": name}
        records.append(record)
        if why is not None:
            record["outcome"] = "skipped: " + why
            continue
        if _replaced():
            why = "a later pass of the node replaced this one"
            record["outcome"] = "skipped: " + why
            continue
        try:
            if python is None:
                result = _run_in_process(slot, name, current, settings, record)
            else:
                result = _run_in_worker(python, slot, name, current, settings, record)
        except StageFailed as error:
            if _replaced():
                why = "a later pass of the node replaced this one"
                record["outcome"] = "cancelled: " + why
            else:
                why = "the %s stage %r failed: %s" % (slot, name, error)
                record["outcome"] = "failed: %s" % error
            continue
        record.update(outcome="ran", finished=_now())
        if slot != "upscale" and result.latents is not None:
            result.latents = None  # latents come from the upscale stage only
        if current is not image and current.latents is not None and result.latents is None:
            result.latents = current.latents
        current = result
    if why is None and _replaced():
        why = "a later pass of the node replaced this one"
    return (current if why is None else None), records, why


def _encoder(holder: Dict[str, Any], fmt: str) -> Callable[[Any], None]:
    def encode(out: Any) -> None:
        image = holder.pop("image")  # given away: once written nothing holds it
        formats.encode(out, image.pixels, image.width, image.height, image.channels, fmt)
    return encode


def _latents_encoder(latents: Tuple[Any, str], stage: str) -> Callable[[Any], None]:
    box = [latents]

    def encode(out: Any) -> None:
        data, description = box.pop()
        data = memoryview(data).cast("B")
        header = {"format": "orvend-latents", "version": 1, "stage": stage,
                  "description": description, "bytes": data.nbytes}
        out.write(json.dumps(header, ensure_ascii=True).encode("ascii") + b"\n")
        out.write(data)
    return encode


def beauty_files(make_file: Callable, canvas: Any, owner: str, settings: dict,
                 entry: tuple, extension: str, output_dir: str) -> Optional[List[Any]]:
    """The files of a beauty whose node asks for stages, with the stages run: the processed
    image (and its latents for saveLatents), or, when a stage failed, the image as rendered
    under its own pass name, carrying the failure for the save's SaveError. None when no
    stage is registered for the slots asked for: the beauty is saved as rendered."""
    slots = [(slot, name) for slot, name in asked(settings) if registered(slot, name)]
    if not slots:
        return None
    records = canvas.__dict__.setdefault("stage_records", {})
    pixels = canvas.images.take(BEAUTY)
    image = StageImage(canvas.width, canvas.height, canvas.channels, pixels)
    del pixels
    users = getattr(canvas, "stage_user_values", {}).get(owner)
    if users is None:
        users = user_values(owner)
    result, records[owner], why = process(
        image, slots, stage_settings(canvas, owner, settings, users, output_dir))
    stem, _, _, frame = entry
    if result is None and _replaced():
        note("node %s: a later pass replaced this render; its stages were skipped or "
             "cancelled, and its beauty is left to that pass" % shown(owner))
        return []
    if result is None:
        note("%s; the image as rendered is saved as pass %s" % (why, UNPROCESSED_PASS))
        fmt, instead = formats.writable(extension, image.width, image.height, image.channels)
        f = make_file((stem, UNPROCESSED_PASS, formats.SUFFIXES[fmt], frame),
                      _encoder({"image": image}, fmt), instead)
        f.stage_failure = StageFailed(why)
        f.processed_entry = entry
        return [f]
    del image
    files = []
    latents = result.latents
    result.latents = None
    # The processed image may be larger than its format holds: its own size decides.
    fmt, instead = formats.writable(extension, result.width, result.height, result.channels)
    entry = (stem, entry[1], formats.SUFFIXES[fmt], frame)
    files.append(make_file(entry, _encoder({"image": result}, fmt), instead))
    if settings["saveLatents"]:
        if latents is None:
            note("saveLatents: the upscale stage gave no latents; none saved")
        else:
            name = next((r["name"] for r in records[owner] if r["slot"] == "upscale"), "?")
            files.append(make_file((stem, LATENTS_PASS, LATENTS_EXTENSION, frame),
                                   _latents_encoder(latents, name)))
    return files


def records(canvas: Any, node: str) -> Optional[List[dict]]:
    """The stages run for the node's beauty in this render, for its settings file."""
    return getattr(canvas, "stage_records", {}).get(node)


def stage_failures(files: List[Any], root: str) -> List[Tuple[str, BaseException]]:
    """(path, error) of each processed image a stage failure kept from being saved, named as
    the pattern (or its fallback, when the save fell back) names the beauty."""
    out = []
    for f in files:
        error = getattr(f, "stage_failure", None)
        if error is None:
            continue
        try:
            if f.name == naming.fallback_name(*f.entry):
                name = naming.fallback_name(*f.processed_entry)
            else:
                name = naming.output_name(naming.output_pattern()[0], *f.processed_entry)
        except Exception:  # the pattern's own problems are the save's to say
            name = f.name
        out.append((os.path.join(root, *name.split("/")), StageFailed(
            "%s; the image as rendered is saved as %s" % (error, f.name))))
    return out


def wanted(render: Any) -> bool:
    """Whether some beauty of the render has a node that saves it and asks for a stage that is
    registered."""
    for canvas in render.canvases:
        owner = next((n for n in canvas.nodes if render.settings[n]["saveOutputImage"]), None)
        if owner is not None and any(registered(slot, name)
                                     for slot, name in asked(render.settings[owner])):
            return True
    return False


# -- saves in the background ----------------------------------------------------------------

class Job:
    """The save of one render with stages."""

    def __init__(self, render: Any, save: Callable[[Any], Optional[BaseException]]) -> None:
        self.render = render
        self.save = save
        # The frame the host declared at each node's set-up (None when it declares none: the
        # passes of an interactive render), not the count that names files in its place.
        self.keys = {(n, _declared_frames.get(n)) for n in render.nodes}
        self.replaced = False
        self.cancel: Optional[Callable[[], None]] = None
        # Read now: the host may change the node for its next render while this one waits.
        for canvas in render.canvases:
            canvas.stage_user_values = {n: user_values(n) for n in canvas.nodes}


def _frame_key(frame: Any) -> Any:
    return None if frame is None else float(frame)


_declared_frames: Dict[str, Any] = {}


class Runner:
    """One thread that runs the saves of renders with stages, in the order they closed."""

    def __init__(self) -> None:
        self.changed = threading.Condition()
        self.queue: "collections.deque[Job]" = collections.deque()
        self.running: Optional[Job] = None
        self.failures: List[BaseException] = []
        self.thread: Optional[threading.Thread] = None

    def busy(self) -> bool:
        with self.changed:
            return bool(self.queue) or self.running is not None

    def submit(self, job: Job) -> None:
        with self.changed:
            self.queue.append(job)
            if self.thread is None or not self.thread.is_alive():
                self.thread = threading.Thread(target=self._loop, daemon=True,
                                               name="orvend stages")
                self.thread.start()
            self.changed.notify_all()

    def replace(self, node: str, frame: Any) -> None:
        """A render of `node` at `frame` was set up: earlier ones still waiting for their stages
        are replaced."""
        key = (node, _frame_key(frame))
        cancel = None
        with self.changed:
            for job in list(self.queue) + ([self.running] if self.running else []):
                if key in job.keys and not job.replaced:
                    job.replaced = True
                    if job is self.running:
                        cancel = job.cancel
        if cancel is not None:
            cancel()

    def drain(self) -> None:
        with self.changed:
            while self.queue or self.running is not None:
                self.changed.wait()

    def take_failures(self) -> List[BaseException]:
        with self.changed:
            out, self.failures = self.failures, []
        return out

    def _loop(self) -> None:
        while True:
            with self.changed:
                while not self.queue:
                    self.changed.wait()
                job = self.running = self.queue.popleft()
            _current.job = job
            try:
                error = job.save(job.render)
            except BaseException as failure:  # kept for the next call to raise
                error = failure
            finally:
                _current.job = None
            with self.changed:
                self.running = None
                if error is not None:
                    self.failures.append(error)
                self.changed.notify_all()


runner = Runner()


def set_up(node_name: str, frame: Any) -> None:
    """At a node's set-up: replaces its earlier passes still waiting for stages, and checks the
    stages its parameters ask for (raising RegistrationError naming what is wrong)."""
    _declared_frames[node_name] = _frame_key(frame)
    runner.replace(node_name, frame)
    settings = _slot_settings(node_name)
    if settings is None:
        return
    problems = []
    for slot, name in asked(settings):
        try:
            check_registration(slot, name)
        except RegistrationError as error:
            problems.append(str(error))
    if problems:
        raise RegistrationError("node %s: %s" % (shown(node_name), "; ".join(problems)))


def _at_exit() -> None:
    stop_worker()


atexit.register(_at_exit)


def reset() -> None:
    """Waits for the saves in the background, forgets their failures, stops the worker."""
    runner.drain()
    runner.take_failures()
    stop_worker()


