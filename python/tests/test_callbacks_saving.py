"""What a render saves: the switches, the formats, the node's settings read on their own, the
notes, the save at exit and the memory it takes."""

import gc
import json
import os
import subprocess
import sys
import threading
import time
import tracemalloc
import unittest
from unittest import mock

import orvend_mtoa_callbacks as cb
from callbacks_support import (KINDS, SAVE_ALL, WINDOW, ModuleTest, pixels, read_png, send,
                               send_window, setup)

try:
    import PIL.Image
except ImportError:
    PIL = None

ALL = dict(SAVE_ALL, saveSettings=True)


class Switches(ModuleTest):
    def test_what_is_saved_follows_the_switches(self):
        cases = [
            ({}, []),
            ({"saveOutputImage": True}, ["node_beauty.png"]),
            ({"savePasses": True}, ["node_depth.png", "node_normals.png"]),
            (ALL, ["node_beauty.png", "node_depth.png", "node_normals.png",
                   "node_settings.json"]),
        ]
        for settings, expected in cases:
            with self.subTest(settings=settings):
                cb.reset()
                self.clear()
                self.arnold.add("node", settings)
                sent, _ = self.full_render(channels=4)
                self.assertEqual(self.files(), expected)
                self.assertEqual(sorted(os.path.basename(p) for p in cb.last_saved), expected)
                for kind, name in ((1, "beauty"), (2, "normals"), (3, "depth")):
                    if "node_%s.png" % name in expected:
                        self.assertEqual(self.image("node_%s.png" % name), sent[kind])

    def test_last_saved_lists_only_the_latest_save(self):
        self.arnold.add("node", {"saveOutputImage": True})
        self.full_render()
        self.assertEqual([os.path.basename(p) for p in cb.last_saved], ["node_beauty.png"])
        self.arnold.add("node", {"savePasses": True})
        self.full_render()
        self.assertEqual(sorted(os.path.basename(p) for p in cb.last_saved),
                         ["node_depth.png", "node_normals.png"])

    def test_the_settings_file_holds_the_render_every_parameter_and_the_user_values(self):
        node = self.arnold.add("node", dict(ALL, upscaleSeed=7, extension="tga"))
        node.params.update(alphaMode=2, minDepth=1.5, maxDepth=250.0, bgColor=(0.1, 0.5, 1.0))
        # Typed getters, as the renderer's: a value of another type reads as zero.
        typed = {"AiNodeGetInt": (int, 0), "AiNodeGetFlt": (float, 0.0)}
        patches = [mock.patch.object(self.arnold, getter, lambda node, name, t=t, zero=zero: (
            node.params[name] if type(node.params.get(name)) is t else zero))
            for getter, (t, zero) in typed.items()]
        with patches[0], patches[1]:
            self.full_render()
        with open(os.path.join(self.folder, "node_settings.json")) as f:
            record = json.load(f)
        self.assertEqual(record, {
            "node": "node", "camera": "cam", "resolution": [32, 32],
            "data_window": list(WINDOW), "region": True, "channels": 3, "frame": 1,
            "parameters": dict(cb.DEFAULTS, saveOutputImage=True, savePasses=True,
                               saveSettings=True, upscaleSeed=7, extension="tga"),
            "user_values": {"alphaMode": 2, "minDepth": 1.5, "maxDepth": 250.0,
                            "bgColor": [0.1, 0.5, 1.0]}})

    def test_the_settings_file_records_the_user_values_as_read_at_the_close(self):
        # A value the node lacks is null; one that is not finite is named, as strict JSON
        # cannot keep it.
        node = self.arnold.add("node", ALL, user=("alphaMode", "maxDepth"))
        node.params.update(alphaMode=0, maxDepth=float("inf"))
        with self.stderr():
            setup(3, buckets=1)
            for kind in KINDS:
                send_window(0, WINDOW, 3, kind, kind)
            cb.render_finished()
        with open(os.path.join(self.folder, "node_settings.json")) as f:
            text = f.read()
        self.assertEqual(json.loads(text)["user_values"], {
            "alphaMode": 0, "minDepth": None, "maxDepth": "inf", "bgColor": None})
        self.assertNotIn("Infinity", text)

    def test_unavailable_processing_is_said_once_and_the_plain_image_saved(self):
        self.arnold.add("node", {"saveOutputImage": True, "upscaler": "RealESRGAN",
                                 "useStyleTransfer": True, "saveLatents": True})
        sent, err = self.full_render()
        self.assertEqual(err.count("upscaler 'RealESRGAN' is not run"), 1, err)
        self.assertEqual(err.count("style transfer is not run"), 1, err)
        self.assertEqual(err.count("there are no latents"), 1, err)
        self.assertEqual(self.image("node_beauty.png"), sent[1])

    def test_a_pass_is_saved_only_when_it_arrived_and_gaps_are_named(self):
        self.arnold.add("node", SAVE_ALL)
        with self.stderr() as err:
            setup(4, buckets=2)
            send_window(0, WINDOW, 4, 1, 1)               # no "N" routed at all
            send_window(0, (10, 20, 13, 25), 4, 3, 2)     # half of the depth
            cb.render_finished()
        self.assertEqual(self.files(), ["node_beauty.png", "node_depth.png"])
        self.assertIn("no normals arrived", err.getvalue())
        self.assertIn("24 of 48 pixels of the depth never arrived", err.getvalue())
        self.assertNotIn("beauty never arrived", err.getvalue())


class Formats(ModuleTest):
    def test_png_and_tga_keep_the_pixels_with_the_standard_library(self):
        for channels in (3, 4):
            for extension in ("png", "tga"):
                with self.subTest(channels=channels, extension=extension):
                    cb.reset()
                    self.clear()
                    self.arnold.add("node", {"saveOutputImage": True, "extension": extension})
                    sent, err = self.full_render(channels=channels)
                    self.assertEqual(err, "")
                    self.assertEqual(self.files(), ["node_beauty." + extension])
                    if extension == "png":
                        self.assertEqual(read_png(os.path.join(self.folder, self.files()[0])),
                                         (8, 6, channels, sent[1]))

    def test_pillow_formats_or_png_in_their_place_with_a_note(self):
        # With this interpreter's Pillow (when it has one), and with Pillow made unimportable.
        for pillow in ((PIL is not None, False) if PIL is not None else (False,)):
            for extension, suffix in (("jpeg", "jpg"), ("tiff", "tif"), ("sgi", "sgi")):
                with self.subTest(pillow=pillow, extension=extension):
                    cb.reset()
                    self.clear()
                    self.arnold.add("node", {"saveOutputImage": True, "extension": extension})
                    absent = {} if pillow else {"PIL": None, "PIL.Image": None}
                    with mock.patch.dict(sys.modules, absent):
                        sent, err = self.full_render(channels=4)
                    if pillow:
                        self.assertEqual(self.files(), ["node_beauty." + suffix])
                        self.assertEqual(err, "")
                        continue
                    self.assertEqual(self.files(), ["node_beauty.png"])
                    self.assertEqual(self.image("node_beauty.png"), sent[1])
                    self.assertEqual(err.count("\n"), 1, err)
                    self.assertIn(extension, err)
                    self.assertIn("node_beauty.png", err)

    def test_a_pass_beyond_its_formats_limit_is_saved_as_png_with_a_note(self):
        cases = [("tga", 65536, 1, "png", "65536 x 1 pixels is too large for TGA, which holds "
                                           "at most 65535 x 65535 pixels"),
                 ("tga", 65535, 1, "tga", None), ("tga", 1, 65536, "png", "too large for TGA")]
        if PIL is not None:
            cases += [("jpeg", 65501, 1, "png", "too large for JPEG, which holds at most "
                                                "65500 x 65500"),
                      ("jpeg", 65500, 1, "jpg", None), ("sgi", 1, 65536, "png", "for SGI")]
        for extension, width, height, suffix, why in cases:
            with self.subTest(extension=extension, size=(width, height)):
                cb.reset()
                self.clear()
                self.arnold.add("node", {"saveOutputImage": True, "extension": extension})
                window = (0, 0, width - 1, height - 1)
                with self.stderr() as err:
                    cb.render_setup("node", "cam", width, height, 3, False, 1, *window)
                    sent = send_window(0, window, 3, 1, 1)
                    cb.render_finished()
                self.assertEqual(self.files(), ["node_beauty." + suffix])
                if why is None:
                    self.assertEqual(err.getvalue(), "")
                    continue
                self.assertEqual(self.image("node_beauty.png"), sent)
                self.assertEqual(err.getvalue().count("\n"), 1, err.getvalue())
                self.assertIn(why, err.getvalue())
                self.assertIn("node_beauty.png is saved as PNG", err.getvalue())

    @unittest.skipUnless(PIL, "Pillow is not installed")
    def test_pillow_formats_keep_the_pixels_and_jpeg_drops_alpha(self):
        for extension, fmt in (("tiff", "TIFF"), ("sgi", "SGI"), ("jpeg", "JPEG")):
            for channels in (3, 4):
                with self.subTest(extension=extension, channels=channels):
                    cb.reset()
                    self.clear()
                    self.arnold.add("node", {"saveOutputImage": True, "extension": extension})
                    sent, _ = self.full_render(channels=channels)
                    with PIL.Image.open(os.path.join(self.folder, self.files()[0])) as im:
                        self.assertEqual((im.format, im.size), (fmt, (8, 6)))
                        alpha = channels == 4 and extension != "jpeg"
                        self.assertEqual(im.mode, "RGBA" if alpha else "RGB")
                        if extension != "jpeg":
                            self.assertEqual(im.tobytes(), sent[1])


    @unittest.skipUnless(PIL, "Pillow is not installed")
    def test_jpeg_keeps_normals_close(self):
        # A sphere's normals over a flat background: smooth inside, a hard edge at the rim.
        normals = bytearray()
        for y in range(64):
            for x in range(64):
                nx, ny = (x - 32) / 24, (y - 32) / 24
                if nx * nx + ny * ny < 1:
                    nz = (1 - nx * nx - ny * ny) ** 0.5
                    normals += bytes(int(v * 255) for v in ((nx + 1) / 2, (1 - ny) / 2,
                                                            0.5 + nz / 2))
                else:
                    normals += bytes((51, 56, 66))
        self.arnold.add("node", {"savePasses": True, "extension": "jpeg"})
        with self.stderr():
            cb.render_setup("node", "cam", 64, 64, 3, False, 1, 0, 0, 63, 63)
            send(0, 0, 0, 64, 64, 3, bytes(normals), 2)
            cb.render_finished()
        with PIL.Image.open(os.path.join(self.folder, "node_normals.jpg")) as im:
            errors = [abs(a - b) for a, b in zip(im.tobytes(), normals)]
        self.assertLessEqual(max(errors), 24)
        self.assertLess(sum(errors) / len(errors), 2.0)


class NodeSettings(ModuleTest):
    def test_a_parameter_or_node_that_cannot_be_read_loses_no_pass(self):
        def undecodable():
            return b"caf\xe9.jpg".decode("utf-8")

        cases = [
            ("non-UTF-8 styleImage", dict(ALL, styleImage=undecodable),
             "parameter styleImage cannot be read"),
            ("enumeration index past the end", dict(SAVE_ALL, extension=5),
             "parameter extension cannot be read (ValueError: index 5 outside"),
            ("negative enumeration index", dict(SAVE_ALL, extension=-1),
             "parameter extension cannot be read (ValueError: index -1 outside"),
            ("no such node", None, "no node named 'node'"),
            ("no bindings", "no bindings", "Python bindings cannot be loaded"),
        ]
        for label, params, message in cases:
            with self.subTest(label):
                cb.reset()
                self.clear()
                self.arnold.nodes.clear()
                if isinstance(params, dict):
                    self.arnold.add("node", params)
                with mock.patch.dict(sys.modules, {"arnold": None}
                                     if params == "no bindings" else {}):
                    sent, err = self.full_render()
                self.assertEqual(err.count(message), 1, err)
                self.assertEqual(err.count("orvend_mtoa_callbacks:"), 1, err)
                if "enumeration" in label:
                    self.assertIn("using its default 'png'", err)
                for kind, name in ((1, "beauty"), (2, "normals"), (3, "depth")):
                    self.assertEqual(self.image("node_%s.png" % name), sent[kind])
                if label == "non-UTF-8 styleImage":
                    with open(os.path.join(self.folder, "node_settings.json")) as f:
                        self.assertEqual(json.load(f)["parameters"]["styleImage"], "")

    def test_a_name_that_is_not_utf8_saves_its_images_and_settings(self):
        name = b"caf\xe9".decode("utf-8", "surrogateescape")
        # The bindings cannot pass such a name: the defaults, with the save switches on.
        sent, err = self.full_render(name=name)
        self.assertEqual(self.files(), ["caf_beauty.png", "caf_depth.png", "caf_normals.png"])
        self.assertIn("looking node 'caf\\udce9' up failed", err)
        self.assertIn("saving with the declared defaults", err)
        # Bindings that can: its settings file keeps the escaped name.
        cb.reset()
        self.clear()
        self.arnold.nodes[name] = self.arnold.add("x", ALL)
        with mock.patch.object(self.arnold, "AiNodeLookUpByName",
                               lambda universe, n: self.arnold.nodes.get(n)):
            self.full_render(name=name)
        with open(os.path.join(self.folder, "caf_settings.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["node"], name)
        self.assertEqual(len(self.files()), 4)

    def test_missing_user_values_are_named_once_at_setup(self):
        cases = [
            ((), ["alphaMode", "minDepth", "maxDepth", "bgColor"]),
            (("alphaMode", "bgColor"), ["minDepth", "maxDepth"]),
            (("alphaMode", "minDepth", "maxDepth", "bgColor"), []),
        ]
        for user, missing in cases:
            with self.subTest(user=user):
                cb.reset()
                self.arnold.add("node", user=user)
                with self.stderr() as err:
                    setup(3)
                lines = err.getvalue().splitlines()
                if not missing:
                    self.assertEqual(lines, [])
                    continue
                self.assertEqual(len(lines), 1, lines)
                named = lines[0].split("lacks the user value")[1].split(":")[0]
                self.assertEqual([n.strip(" s") for n in named.split(",")], missing)
                if "maxDepth" in missing:
                    self.assertIn("all white", lines[0])


class SetupHelperTables(unittest.TestCase):
    def test_the_set_up_helper_keeps_the_packages_tables_without_importing_it(self):
        # orvend_setup runs in the host beside whatever orvend_mtoa_callbacks the host uses (a
        # module of one's own, say): importing the package there would hand the driver this
        # one. So it keeps its own copy of the tables it needs, which must be the package's.
        from orvend_mtoa_callbacks import formats, node_settings
        import orvend_setup
        self.assertEqual(dict(zip(orvend_setup.USER_VALUES, (
            orvend_setup.ALPHA_MODE, orvend_setup.MIN_DEPTH, orvend_setup.MAX_DEPTH,
            orvend_setup.BG_COLOR))), node_settings.USER_VALUE_DEFAULTS)
        self.assertEqual(orvend_setup.USER_VALUES, node_settings.USER_VALUE_NAMES)
        self.assertEqual(orvend_setup.PILLOW_ONLY_FORMATS, formats.PILLOW_ONLY)
        child = subprocess.run(
            [sys.executable, "-c", "import sys, orvend_setup; "
             "print(sorted(m for m in sys.modules if m.startswith('orvend_mtoa')))"],
            capture_output=True, text=True, timeout=60,
            env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        self.assertEqual((child.stdout, child.stderr), ("[]\n", ""))


class Notes(ModuleTest):
    def test_each_note_is_written_whole_from_parallel_writers(self):
        from orvend_mtoa_callbacks import messages
        writes = []

        class Recorder:
            def write(self, text):
                writes.append(text)
                time.sleep(0)  # let another thread in between two writes, if there are two

            def flush(self):
                pass

        def note(n):
            for k in range(50):
                messages.note("writer %d message %d" % (n, k))

        with mock.patch.object(sys, "stderr", Recorder()):
            threads = [threading.Thread(target=note, args=(n,)) for n in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        self.assertEqual(len(writes), 400)
        for text in writes:
            self.assertRegex(text, r"\Aorvend_mtoa_callbacks: writer \d message \d+\n\Z")

    def test_a_host_without_stderr_loses_the_notes_not_the_save(self):
        self.arnold.add("node", SAVE_ALL)
        with mock.patch.object(sys, "stderr", None):
            setup(3, buckets=1)
            send_window(0, WINDOW, 3, 1, 1)  # no normals, no depth: two notes
            cb.render_finished()
        self.assertEqual(self.files(), ["node_beauty.png"])

    def test_names_in_notes_cannot_forge_a_line(self):
        forged = "x\norvend_mtoa_callbacks: 3 of 3 files saved"
        with self.stderr() as err:
            for name in (forged, forged):  # set up again: a note naming the render
                cb.render_setup(name, "cam", 32, 32, 3, True, 1, *WINDOW)
                send_window(0, WINDOW, 3, 1, 1)
        lines = err.getvalue().splitlines()
        self.assertTrue(lines)
        for line in lines:
            self.assertTrue(line.startswith("orvend_mtoa_callbacks: "), line)
        self.assertNotIn("\norvend_mtoa_callbacks: 3 of 3 files saved", err.getvalue())


# Ends the interpreter with B's render waiting for A's close, and a render of C stopped
# after 1 of its 2 buckets.
AT_EXIT = """if True:
    import os, sys
    import fake_arnold, callbacks_support as s
    import orvend_mtoa_callbacks as cb
    sys.modules["arnold"] = arnold = fake_arnold.make()
    for name in "ABC":
        arnold.add(name, s.SAVE_ALL)
    cb.render_setup("C", "cam", 32, 32, 4, True, 2, 10, 20, 13, 23)
    s.send_window(0, (10, 20, 13, 23), 4, 1, 0)
    cb.render_setup("A", "cam", 32, 32, 4, True, 2, *s.WINDOW)
    cb.render_setup("B", "cam", 32, 32, 4, True, 2, *s.WINDOW)
    for kind in (1, 2, 3):
        s.send_window(0, s.WINDOW, 4, kind, kind)
    cb.render_finished()
"""


class AtExit(ModuleTest):
    def test_a_render_that_had_a_close_is_saved_and_one_without_is_named(self):
        child = subprocess.run(
            [sys.executable, "-c", AT_EXIT], capture_output=True, text=True,
            env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        self.assertEqual(child.returncode, 0, child.stderr)
        self.assertEqual(self.files(), ["B_beauty.png", "B_depth.png", "B_normals.png"])
        for kind, name in ((1, "beauty"), (2, "normals"), (3, "depth")):
            self.assertEqual(self.image("B_%s.png" % name), pixels(8, 6, 4, kind))
        self.assertIn("the render of B (8x6) is saved without the close of A", child.stderr)
        self.assertIn("the render of C (4x4) never finished: 1 of 2 buckets arrived and no "
                      "close came; nothing is saved", child.stderr)
        self.assertNotIn("Traceback", child.stderr)


# A render of `size` x `size` pixels of `channels` bytes, sent in strips, of the kinds given
# (all three by default); prints the peak resident memory the render added, over the bytes of
# the passes that arrived.
PEAK = """if True:
    import ctypes, os, random, resource, sys
    import fake_arnold
    import orvend_mtoa_callbacks as cb
    size, channels, extension = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    kinds = [int(k) for k in (sys.argv[4] if len(sys.argv) > 4 else "123")]
    sys.modules["arnold"] = arnold = fake_arnold.make()
    arnold.add("node", {"saveOutputImage": True, "savePasses": True, "extension": extension})
    rows = 16
    strip = (ctypes.c_ubyte * (size * rows * channels)).from_buffer_copy(
        random.Random(1).randbytes(size * rows * channels))
    peak = lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    base = peak()
    cb.render_setup("node", "cam", size, size, channels, False, size // rows, 0, 0,
                    size - 1, size - 1)
    for index, top in enumerate(range(0, size, rows)):
        for kind in kinds:
            cb.receive_bucket(index, 0, top, size, rows, channels, kind,
                              ctypes.addressof(strip))
    cb.render_finished()
    print((peak() - base) / (len(kinds) * size * size * channels))
"""


class Memory(ModuleTest):
    def test_each_pass_is_let_go_once_its_file_is_written(self):
        from orvend_mtoa_callbacks import formats
        held = []
        real = formats.encode

        def encode(out, *args, **kwargs):
            gc.collect()
            held.append(tracemalloc.get_traced_memory()[0])
            real(out, *args, **kwargs)

        self.arnold.add("node", SAVE_ALL)
        tracemalloc.start()
        try:
            with self.stderr(), mock.patch.object(formats, "encode", encode):
                cb.render_setup("node", "cam", 512, 512, 4, False, 1, 0, 0, 511, 511)
                for kind in KINDS:
                    cb.receive_bucket(0, 0, 0, 0, 0, 4, kind, 0)
                    send_window(0, (0, 0, 511, 15), 4, kind, kind)
                cb.render_finished()
        finally:
            tracemalloc.stop()
        self.assertEqual(len(held), 3)
        self.assertGreater(held[0] - held[2], 1.5 * 512 * 512 * 4)  # two passes let go

    @unittest.skipUnless(sys.platform.startswith("linux"), "peak memory from getrusage")
    def test_the_peak_stays_within_a_quarter_over_the_passes_bytes(self):
        extensions = ("png", "tga") + (("sgi", "tiff", "jpeg") if PIL else ())
        for channels in (3, 4):
            for extension in extensions:
                with self.subTest(channels=channels, extension=extension):
                    self.clear()
                    child = subprocess.run(
                        [sys.executable, "-c", PEAK, "2048", str(channels), extension],
                        capture_output=True, text=True,
                        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
                    self.assertEqual(child.returncode, 0, child.stderr)
                    self.assertLessEqual(float(child.stdout), 1.25, child.stderr)
                    self.assertEqual(len(self.files()), 3)

    @unittest.skipUnless(sys.platform.startswith("linux"), "peak memory from getrusage")
    def test_a_render_that_delivers_only_the_beauty_peaks_near_its_bytes(self):
        # No image is made for a pass that never comes: 4096 x 4096, four channels.
        child = subprocess.run(
            [sys.executable, "-c", PEAK, "4096", "4", "png", "1"], capture_output=True,
            text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        self.assertEqual(child.returncode, 0, child.stderr)
        self.assertLessEqual(float(child.stdout), 1.25, child.stderr)
        self.assertEqual(self.files(), ["node_beauty.png"])


if __name__ == "__main__":
    unittest.main()
