"""Post-processing stages: registration by entry point and by variable, the slots' order, stages
that change the size, the worker under another interpreter, failures that cost only the stage,
passes replaced by later ones, and the memory a save with a stage holds."""

from __future__ import annotations

import gc
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import time
import tracemalloc
import unittest
from unittest import mock

import callbacks_support as support
import orvend_mtoa_callbacks as cb
from orvend_mtoa_callbacks import stages

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "stages")
# The worker's interpreter: another one than the tests' when the build found one.
WORKER_PYTHON = os.environ.get("ORVEND_TEST_STAGE_PYTHON") or sys.executable

FIXTURES = '''
import json, os, sys, time

__version__ = "0.7"
calls = []


class Image:
    def __init__(self, width, height, channels, pixels, latents=None):
        self.width, self.height, self.channels, self.pixels = width, height, channels, pixels
        self.latents = latents


def _record(image, settings, slot):
    entry = {"slot": slot, "width": image.width, "height": image.height,
             "python": "%d.%d" % sys.version_info[:2], "pid": os.getpid(),
             "frame": settings["frame"], "node": settings["node"],
             "user_values": settings["user_values"], "first": bytes(image.pixels[:3]).hex()}
    calls.append(entry)
    path = os.environ.get("STAGE_TEST_RECORD")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps(entry) + "\\n")


def double(image, settings):
    """Nearest-neighbour 2x, with latents."""
    _record(image, settings, "upscale")
    w, h, c = image.width, image.height, image.channels
    src = bytes(image.pixels)
    out = bytearray()
    for y in range(h):
        row = b"".join(src[(y * w + x) * c:(y * w + x + 1) * c] * 2 for x in range(w))
        out += row + row
    return Image(2 * w, 2 * h, c, out, latents=(b"L" * 10, "ten bytes of L"))


def invert(image, settings):
    _record(image, settings, "style_transfer")
    return Image(image.width, image.height, image.channels,
                 bytes(image.pixels).translate(bytes(range(255, -1, -1))))


def first_row(image, settings):
    _record(image, settings, "style_transfer")
    row = image.width * image.channels
    return Image(image.width, 1, image.channels, bytes(image.pixels[:row]))


def slow(image, settings):
    _record(image, settings, "upscale")
    time.sleep(float(os.environ.get("STAGE_TEST_SLEEP", "0.4")))
    return image


def boom(image, settings):
    raise ValueError("boom at frame %r" % (settings["frame"],))


def die(image, settings):
    os._exit(3)


def hang(image, settings):
    time.sleep(30)


def one_wide_row(image, settings):
    """A row wider than a TGA can hold."""
    return Image(65536, 1, image.channels, bytes(image.pixels[:image.channels]) * 65536)


def two_channels_short(image, settings):
    return Image(image.width, image.height, image.channels, b"\\0")
'''


def invert_bytes(data: bytes) -> bytes:
    return bytes(data).translate(bytes(range(255, -1, -1)))


def double_bytes(data: bytes, width: int, height: int, channels: int) -> bytes:
    out = bytearray()
    for y in range(height):
        row = b"".join(data[(y * width + x) * channels:(y * width + x + 1) * channels] * 2
                       for x in range(width))
        out += row + row
    return bytes(out)


def python_version(python: str) -> str:
    return subprocess.run([python, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                          capture_output=True, text=True, check=True).stdout.strip()


class StageTest(support.ModuleTest):
    """A folder of stage modules on sys.path (and on the worker's path), and the stage
    variables cleared."""

    def setUp(self) -> None:
        super().setUp()
        self.stage_dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.stage_dir.cleanup)
        path = self.stage_dir.name
        with open(os.path.join(path, "stage_fixtures.py"), "w") as f:
            f.write(FIXTURES)
        self.record = os.path.join(path, "record.jsonl")
        sys.path.insert(0, path)
        self.addCleanup(sys.path.remove, path)
        self.addCleanup(sys.modules.pop, "stage_fixtures", None)
        env = mock.patch.dict(os.environ, {"STAGE_TEST_RECORD": self.record,
                                           "ORVEND_STAGE_PYTHONPATH": path})
        env.start()
        self.addCleanup(env.stop)
        for name in ("ORVEND_UPSCALE_STAGE", "ORVEND_STYLE_TRANSFER_STAGE", "ORVEND_STAGE_PYTHON",
                     "ORVEND_STAGE_TIME_LIMIT"):
            os.environ.pop(name, None)

    def entry_points(self, dist: str, version: str, points: dict) -> None:
        """A distribution `dist` on sys.path whose entry points of the stage group are
        `points` (name -> module:callable)."""
        folder = os.path.join(self.stage_dir.name, "%s-%s.dist-info" % (dist, version))
        os.makedirs(folder)
        with open(os.path.join(folder, "METADATA"), "w") as f:
            f.write("Metadata-Version: 2.1\nName: %s\nVersion: %s\n" % (dist, version))
        with open(os.path.join(folder, "entry_points.txt"), "w") as f:
            f.write("[orvend_mtoa_callbacks.stages]\n")
            f.writelines("%s = %s\n" % item for item in points.items())

    def calls(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return [json.loads(line) for line in f]

    def render(self, params: dict, channels: int = 3, frame=None, seed: int = 0,
               wait: bool = True, name: str = "node"):
        """One render of node `name`; returns (beauty sent, stderr, SaveError or None)."""
        if name not in self.arnold.nodes:
            self.arnold.add(name, dict(params))
        if frame is not None:
            self.arnold.options.params["frame"] = float(frame)
            self.arnold.options.user["frame"] = float
        error = None
        with self.stderr() as err:
            try:
                sent, _ = self.full_render(name=name, channels=channels, seed=seed)
                if wait:
                    cb.wait_for_stages()
            except cb.SaveError as raised:
                error = raised
        return sent[1], err.getvalue(), error

    def settings_record(self, name: str = "node_settings.json") -> dict:
        with open(os.path.join(self.folder, name)) as f:
            return json.load(f)


STAGED = {"saveOutputImage": True, "savePasses": True, "saveSettings": True,
          "upscaler": "latent2x", "useStyleTransfer": True, "styleTransferModelId": "vgg_conv"}
W, H = 8, 6  # the test window


class Registration(StageTest):
    def test_both_ways_run_the_slots_in_order_and_record_them(self):
        cases = {
            "variables": lambda: os.environ.update(
                ORVEND_UPSCALE_STAGE="stage_fixtures:double",
                ORVEND_STYLE_TRANSFER_STAGE="stage_fixtures:invert"),
            "entry points": lambda: self.entry_points(
                "studio_stages", "2.5", {"latent2x": "stage_fixtures:double",
                                         "vgg_conv": "stage_fixtures:invert"}),
        }
        for how, register in cases.items():
            with self.subTest(how):
                register()
                sent, err, error = self.render(STAGED)
                self.assertIsNone(error, err)
                width, height, channels, saved = support.read_png(
                    os.path.join(self.folder, "node_beauty.png"))
                self.assertEqual((width, height), (2 * W, 2 * H))
                self.assertEqual(saved, invert_bytes(double_bytes(sent, W, H, 3)))
                # Upscale first: the style stage is given the doubled image.
                calls = self.calls()
                self.assertEqual([(c["slot"], c["width"]) for c in calls],
                                 [("upscale", W), ("style_transfer", 2 * W)])
                self.assertEqual(calls[0]["user_values"]["alphaMode"], 0)
                record = self.settings_record()["stages"]
                self.assertEqual([(r["slot"], r["name"], r["outcome"]) for r in record],
                                 [("upscale", "latent2x", "ran"),
                                  ("style_transfer", "vgg_conv", "ran")])
                version = "0.7" if how == "variables" else "2.5"
                self.assertEqual([r["version"] for r in record], [version, version])
                self.assertTrue(all(r["seconds"] >= 0 and r["finished"] for r in record))
                self.assertNotIn("is not run", err)
                os.remove(self.record)
                os.environ.pop("ORVEND_UPSCALE_STAGE", None)
                os.environ.pop("ORVEND_STYLE_TRANSFER_STAGE", None)
                cb.reset()
                self.clear()
                del self.arnold.nodes["node"]

    def test_a_name_registered_twice_or_not_importable_is_a_set_up_error_naming_both(self):
        cases = [
            ("variable and entry point", {"ORVEND_UPSCALE_STAGE": "stage_fixtures:double"},
             [("a", {"latent2x": "stage_fixtures:slow"})],
             ["stage_fixtures:double", "ORVEND_UPSCALE_STAGE", "stage_fixtures:slow", "a 1.0"]),
            ("two distributions", {}, [("a", {"latent2x": "stage_fixtures:double"}),
                                       ("b", {"latent2x": "stage_fixtures:slow"})],
             ["a 1.0", "b 1.0", "stage_fixtures:double", "stage_fixtures:slow"]),
            ("missing module", {"ORVEND_UPSCALE_STAGE": "no_such_stage_module:run"}, [],
             ["no_such_stage_module:run", "ModuleNotFoundError"]),
            ("missing callable", {"ORVEND_UPSCALE_STAGE": "stage_fixtures:nothing"}, [],
             ["stage_fixtures:nothing", "AttributeError"]),
        ]
        for how, variables, dists, named in cases:
            with self.subTest(how):
                with mock.patch.dict(os.environ, variables):
                    for dist, points in dists:
                        self.entry_points(dist, "1.0", points)
                    self.arnold.add("node", {"saveOutputImage": True, "upscaler": "latent2x"})
                    with self.stderr():
                        with self.assertRaises(stages.RegistrationError) as raised:
                            support.setup(3, buckets=1)
                        for text in named:
                            self.assertIn(text, str(raised.exception))
                        # The render goes on; its save keeps the image as rendered.
                        sent = support.send_window(0, support.WINDOW, 3, 1, 5)
                        cb.render_finished()
                        with self.assertRaises(cb.SaveError) as saved:
                            cb.wait_for_stages()
                    self.assertIn("upscale stage 'latent2x'", str(saved.exception))
                    self.assertEqual(self.image("node_beauty_unprocessed.png"), sent)
                    for dist, _ in dists:
                        import shutil
                        shutil.rmtree(os.path.join(self.stage_dir.name, "%s-1.0.dist-info" % dist))
                    cb.reset()
                    self.clear()

    def test_a_slot_without_a_stage_keeps_its_note(self):
        os.environ["ORVEND_STYLE_TRANSFER_STAGE"] = "stage_fixtures:invert"
        sent, err, error = self.render(dict(STAGED, saveSettings=False))
        self.assertIsNone(error)
        self.assertIn("upscaler 'latent2x' is not run", err)
        self.assertNotIn("style transfer is not run", err)
        self.assertEqual(self.image("node_beauty.png"), invert_bytes(sent))

    def test_stages_change_the_size_and_their_results_are_checked(self):
        os.environ["ORVEND_UPSCALE_STAGE"] = "stage_fixtures:double"
        for style, size, fails in (("stage_fixtures:first_row", (2 * W, 1), None),
                                   ("stage_fixtures:two_channels_short", None, "bytes, not")):
            with self.subTest(style):
                os.environ["ORVEND_STYLE_TRANSFER_STAGE"] = style
                sent, err, error = self.render(STAGED, channels=4)
                if fails:
                    self.assertIn(fails, str(error))
                    self.assertEqual(self.image("node_beauty_unprocessed.png"), sent)
                else:
                    self.assertIsNone(error, err)
                    w, h, c, saved = support.read_png(os.path.join(self.folder, "node_beauty.png"))
                    self.assertEqual((w, h, c), size + (4,))
                    self.assertEqual(saved, double_bytes(sent, W, H, 4)[:2 * W * 4])
                cb.reset()
                self.clear()


    def test_a_processed_image_too_large_for_its_format_is_saved_as_png(self):
        os.environ["ORVEND_UPSCALE_STAGE"] = "stage_fixtures:one_wide_row"
        sent, err, error = self.render(dict(STAGED, useStyleTransfer=False, extension="tga"))
        self.assertIsNone(error, err)
        self.assertIn("node_beauty.png", err)
        w, h, c, saved = support.read_png(os.path.join(self.folder, "node_beauty.png"))
        self.assertEqual((w, h, c), (65536, 1, 3))
        self.assertEqual(saved, sent[:3] * 65536)
        self.assertTrue(os.path.exists(os.path.join(self.folder, "node_normals.tga")))


class Latents(StageTest):
    def test_latents_are_saved_with_their_header_for_save_latents(self):
        os.environ["ORVEND_UPSCALE_STAGE"] = "stage_fixtures:double"
        for save in (True, False):
            with self.subTest(saveLatents=save):
                self.render({"saveOutputImage": True, "upscaler": "RealESRGAN",
                             "saveLatents": save})
                path = os.path.join(self.folder, "node_latents.latents")
                self.assertEqual(os.path.exists(path), save)
                if save:
                    with open(path, "rb") as f:
                        header = json.loads(f.readline())
                        self.assertEqual(f.read(), b"L" * 10)
                    self.assertEqual(header, {"format": "orvend-latents", "version": 1,
                                              "stage": "RealESRGAN",
                                              "description": "ten bytes of L", "bytes": 10})
                cb.reset()
                self.clear()
                del self.arnold.nodes["node"]


class Failures(StageTest):
    """A stage that raises, a worker that dies, a stage past the time limit: the image as
    rendered is kept under its own name, the passes are saved, the note and SaveError name the
    stage, and the next render runs its stages afresh."""

    def test_each_failure_costs_only_the_stage(self):
        cases = [("raises", None, "boom", "ValueError: boom at frame"),
                 ("raises", WORKER_PYTHON, "boom", "ValueError: boom at frame"),
                 ("dies", WORKER_PYTHON, "die", "exited with code 3"),
                 ("hangs", None, "hang", "time limit of 1 s"),
                 ("hangs", WORKER_PYTHON, "hang", "time limit of 1 s")]
        for how, python, stage, why in cases:
            with self.subTest(how, worker=python):
                variables = {"ORVEND_UPSCALE_STAGE": "stage_fixtures:%s" % stage,
                             "ORVEND_STYLE_TRANSFER_STAGE": "stage_fixtures:invert",
                             "ORVEND_STAGE_TIME_LIMIT": "1"}
                if python:
                    variables["ORVEND_STAGE_PYTHON"] = python
                with mock.patch.dict(os.environ, variables):
                    start = time.monotonic()
                    sent, err, error = self.render(STAGED)
                    self.assertLess(time.monotonic() - start, 20)
                    self.assertIsInstance(error, cb.SaveError)
                    for text in ("upscale stage 'latent2x'", why):
                        self.assertIn(text, str(error))
                        self.assertIn(text, err)
                    self.assertEqual([path for path, _ in error.failed],
                                     [os.path.join(self.folder, "node_beauty.png")])
                    self.assertEqual(self.image("node_beauty_unprocessed.png"), sent)
                    self.assertEqual(self.files(), [
                        "node_beauty_unprocessed.png", "node_depth.png", "node_normals.png",
                        "node_settings.json"])
                    self.assertEqual(sorted(cb.last_saved), [os.path.join(self.folder, name)
                                                     for name in self.files()])
                    record = self.settings_record()["stages"]
                    self.assertTrue(record[0]["outcome"].startswith("failed: "), record)
                    self.assertTrue(record[1]["outcome"].startswith("skipped: "), record)
                    # The next render, with a stage that works, runs it.
                    os.environ["ORVEND_UPSCALE_STAGE"] = "stage_fixtures:double"
                    self.clear()
                    sent, err, error = self.render(STAGED)
                    self.assertIsNone(error, err)
                    self.assertEqual(self.image("node_beauty.png"),
                                     invert_bytes(double_bytes(sent, W, H, 3)))
                cb.reset()
                self.clear()


    def test_without_the_background_render_finished_raises_for_its_stage(self):
        os.environ.update(ORVEND_UPSCALE_STAGE="stage_fixtures:boom",
                          ORVEND_STAGE_BACKGROUND="0")
        self.addCleanup(os.environ.pop, "ORVEND_STAGE_BACKGROUND")
        self.arnold.add("node", STAGED)
        with self.assertRaises(cb.SaveError) as raised:
            self.full_render()
        self.assertIn("upscale stage 'latent2x'", str(raised.exception))
        self.assertIn(os.path.join(self.folder, "node_beauty_unprocessed.png"), cb.last_saved)


class Worker(StageTest):
    def test_the_worker_runs_under_its_interpreter_and_serves_later_frames(self):
        version = python_version(WORKER_PYTHON)
        with mock.patch.dict(os.environ, {
                "ORVEND_STAGE_PYTHON": WORKER_PYTHON,
                "ORVEND_UPSCALE_STAGE": "orvend_example_stages:upscale_2x",
                "ORVEND_STYLE_TRANSFER_STAGE": "stage_fixtures:invert",
                "ORVEND_STAGE_PYTHONPATH": os.pathsep.join([self.stage_dir.name, EXAMPLES])}):
            for frame in (1, 2):
                sent, err, error = self.render(STAGED, channels=4, frame=frame, seed=frame)
                self.assertIsNone(error, err)
                self.assertEqual(self.image("node_beauty.png"),
                                 invert_bytes(double_bytes(sent, W, H, 4)))
                record = self.settings_record()["stages"]
                self.assertIn("Python %s." % version, record[0]["where"])
                self.assertEqual(record[0]["version"], "1.0")
        calls = self.calls()
        self.assertEqual([(c["python"], c["frame"]) for c in calls], [(version, 1), (version, 2)])
        self.assertEqual(len({c["pid"] for c in calls}), 1, "one worker for both frames")
        self.assertNotEqual(calls[0]["pid"], os.getpid())
        # Its temporary files are gone with it.
        folder = stages._worker.folder
        cb.reset()
        self.assertFalse(os.path.exists(folder))

    def test_a_worker_left_running_at_exit_is_stopped(self):
        script = textwrap.dedent("""
            import os, sys
            sys.path.insert(0, %r)
            import orvend_mtoa_callbacks as cb
            from orvend_mtoa_callbacks import stages
            stages.registered("upscale", "latent2x")
            print(stages._worker.process.pid, stages._worker.folder, flush=True)
        """) % os.path.dirname(os.path.dirname(cb.__file__))
        env = dict(os.environ, ORVEND_STAGE_PYTHON=WORKER_PYTHON,
                   ORVEND_UPSCALE_STAGE="stage_fixtures:double")
        proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                              env=env, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        pid, folder = proc.stdout.split()
        pid = int(pid)
        self.assertFalse(os.path.exists(folder), "its temporary folder is removed")
        for _ in range(50):
            try:
                os.kill(pid, 0)
            except OSError:
                break
            time.sleep(0.1)
        else:
            self.fail("the worker %d outlived its host" % pid)


class Replaced(StageTest):
    """Passes of one node at one frame, closed while earlier ones wait for their stages: only
    the latest is processed."""

    def test_a_later_pass_replaces_waiting_and_running_stages(self):
        for python in (None, WORKER_PYTHON):
            with self.subTest(worker=python):
                if os.path.exists(self.record):
                    os.remove(self.record)
                variables = {"ORVEND_UPSCALE_STAGE": "stage_fixtures:slow",
                             "STAGE_TEST_SLEEP": "2" if python else "0.5"}
                if python:
                    variables["ORVEND_STAGE_PYTHON"] = python
                with mock.patch.dict(os.environ, variables):
                    start = time.monotonic()
                    beauties = [self.render(STAGED, seed=0, wait=False)[0]]
                    while not self.calls():  # the first pass's stage is running
                        self.assertLess(time.monotonic() - start, 20, "the stage never ran")
                        time.sleep(0.01)
                    beauties += [self.render(STAGED, seed=k, wait=False)[0] for k in (1, 2, 3)]
                    with self.stderr():
                        cb.wait_for_stages()
                    calls = self.calls()
                    # The first pass's stage was running, its result is dropped; the second and
                    # third were skipped while waiting; the last one ran.
                    self.assertEqual([c["first"] for c in calls],
                                     [beauties[0][:3].hex(), beauties[-1][:3].hex()])
                    self.assertEqual(self.image("node_beauty.png"), beauties[-1])
                    if python:  # the running stage was cancelled: two sleeps would take 4 s
                        self.assertLess(time.monotonic() - start, 3.9)
                    record = self.settings_record()["stages"]
                    self.assertEqual(record[0]["outcome"], "ran")
                cb.reset()
                self.clear()
                del self.arnold.nodes["node"]

    def test_another_frame_replaces_nothing(self):
        os.environ.update(ORVEND_UPSCALE_STAGE="stage_fixtures:slow", STAGE_TEST_SLEEP="0.2")
        self.render(STAGED, frame=1, wait=False)
        self.render(STAGED, frame=2, wait=False)
        cb.wait_for_stages()
        self.assertEqual([c["frame"] for c in self.calls()], [1, 2])


class Memory(StageTest):
    def test_the_image_is_not_held_twice(self):
        """Up to the encoding of the processed image, the save holds the image as rendered and
        the stage's result, no copy of either; when the encoding starts, only the result."""
        from orvend_mtoa_callbacks import formats
        sys.path.insert(0, EXAMPLES)
        self.addCleanup(sys.path.remove, EXAMPLES)
        # 200 x 150 RGBA: 120 kB in, 480 kB out of the 2x stage.
        window = (0, 0, 199, 149)
        size = 200 * 150 * 4
        self.arnold.add("node", {"saveOutputImage": True, "upscaler": "latent2x"})
        encode = formats.encode
        for python in (None, WORKER_PYTHON):
            with self.subTest(worker=python):
                variables = {"ORVEND_UPSCALE_STAGE": "orvend_example_stages:upscale_2x",
                             "ORVEND_STAGE_PYTHONPATH": EXAMPLES}
                if python:
                    variables["ORVEND_STAGE_PYTHON"] = python
                seen = []

                def measured(*args, **kwargs):
                    seen.append(tracemalloc.get_traced_memory())
                    return encode(*args, **kwargs)
                with mock.patch.dict(os.environ, variables), \
                        mock.patch.object(formats, "encode", measured):
                    for repeat in range(2):  # the first imports and starts the worker
                        del seen[:]
                        gc.collect()
                        tracemalloc.start()
                        try:
                            with self.stderr():
                                cb.render_setup("node", "cam", 200, 150, 4, False, 1, *window)
                                support.send_window(0, window, 4, 1, 3)
                                tracemalloc.reset_peak()
                                base = tracemalloc.get_traced_memory()[0]
                                cb.render_finished()
                                cb.wait_for_stages()
                        finally:
                            tracemalloc.stop()
                current, peak = seen[0][0] - base, seen[0][1] - base
                # The rendered image was already held; on top of it the result (4 x), and a
                # little. At the encoding the rendered image is let go.
                self.assertLess(peak, 4 * size + 80 * 1024, peak)
                self.assertLess(current, 3 * size + 80 * 1024, current)
                self.assertEqual(support.read_png(
                    os.path.join(self.folder, "node_beauty.png"))[:2], (400, 300))
                cb.reset()


class SaveOrder(unittest.TestCase):
    """Renders saved at one call: those before the first with stages are saved there and then,
    it and every one after it in the background, in order; last_saved ends as the latest
    save's list, however soon the background thread is done."""

    def test_the_background_saves_come_after_the_ones_made_at_the_call(self):
        from types import SimpleNamespace
        renders = [SimpleNamespace(name=name, nodes=[], settings={}, canvases=[], mixed=None)
                   for name in ("plain", "staged", "after")]
        order = []

        def save(render):
            order.append(render.name)
            return ["/out/%s.png" % render.name], [], None, None

        def at_once(job):  # a background thread that is done before the call returns
            order.append("submit " + job.render.name)
            job.save(job.render)
        self.addCleanup(cb.reset)
        with mock.patch.object(cb.saving, "save", save), \
                mock.patch.object(stages, "wanted", lambda r: r.name == "staged"), \
                mock.patch.object(stages.runner, "submit", at_once):
            cb._save(renders)
        self.assertEqual(order, ["plain", "submit staged", "staged", "submit after", "after"])
        self.assertEqual(cb.last_saved, ["/out/after.png"])


class Examples(unittest.TestCase):
    """The example stages' results, checked by hand-made images."""

    @classmethod
    def setUpClass(cls) -> None:
        sys.path.insert(0, EXAMPLES)
        import orvend_example_stages
        cls.ex = orvend_example_stages
        sys.path.remove(EXAMPLES)

    def test_upscale_repeats_each_pixel_twice_each_way(self):
        image = self.ex.Image(2, 2, 3, bytes(range(12)))
        out = self.ex.upscale_2x(image, {})
        self.assertEqual((out.width, out.height, out.channels), (4, 4, 3))
        row0 = bytes([0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5])
        row1 = bytes([6, 7, 8, 6, 7, 8, 9, 10, 11, 9, 10, 11])
        self.assertEqual(bytes(out.pixels), row0 + row0 + row1 + row1)

    def test_histogram_matching_maps_levels_by_rank_and_keeps_alpha(self):
        from orvend_mtoa_callbacks import formats
        import io
        # A style image whose red is 0 or 200 half and half, green all 50, blue 10..13.
        style = bytes([0, 50, 10, 200, 50, 11, 0, 50, 12, 200, 50, 13])
        buffer = io.BytesIO()
        formats.encode(buffer, style, 2, 2, 3, "png")
        with tempfile.NamedTemporaryFile(suffix=".png", delete=False) as f:
            f.write(buffer.getvalue())
        self.addCleanup(os.remove, f.name)
        self.assertEqual(tuple(self.ex.read_png(f.name)), (2, 2, 3, bytearray(style)))
        image = self.ex.Image(4, 1, 4, bytes([10, 1, 1, 7, 20, 2, 2, 8,
                                              30, 3, 3, 9, 40, 4, 4, 10]))
        out = self.ex.match_histogram(image, {"styleImage": f.name})
        got = bytes(out.pixels)
        self.assertEqual(got[0::4], bytes([0, 0, 200, 200]))
        self.assertEqual(got[1::4], bytes([50] * 4))
        self.assertEqual(got[2::4], bytes([10, 11, 12, 13]))
        self.assertEqual(got[3::4], bytes([7, 8, 9, 10]))
        with self.assertRaises(ValueError):
            self.ex.match_histogram(image, {"styleImage": ""})


if __name__ == "__main__":
    unittest.main()
