"""File names: node names made safe, nodes whose names collide, and ORVEND_OUTPUT_PATTERN."""

import contextlib
import io
import json
import os
import unittest
from unittest import mock

import orvend_mtoa_callbacks as cb
from callbacks_support import KINDS, SAVE_ALL, WINDOW, ModuleTest, send_window, setup
from orvend_mtoa_callbacks import naming

ALL = dict(SAVE_ALL, saveSettings=True)
PLAIN = ["shot_beauty.png", "shot_depth.png", "shot_normals.png", "shot_settings.json"]


class Stems(unittest.TestCase):
    def test_node_names_make_safe_file_stems(self):
        for name, stem in [("../../x", "x"), ("/etc/passwd", "etc_passwd"),
                           ("|persp|perspShape", "persp_perspShape"), ("..", "styleTransfer"),
                           (".hidden", "hidden"), ("a b\\c", "a_b_c"), ("a__|b", "a___b"),
                           ("a\nb", "a_b"), ("caf\udce9", "caf"),
                           # letters and digits of any script
                           ("шот_010", "шот_010"), ("ショット/10", "ショット_10"),
                           # Windows device names, in any case, with any extension
                           ("nul.x", "_nul.x"), ("CON", "_CON"), ("Lpt9.a.b", "_Lpt9.a.b"),
                           ("com1", "_com1"), ("aux ", "_aux"), ("prn.txt", "_prn.txt"),
                           ("com\u00b9", "_com\u00b9"),
                           ("com10", "com10"), ("console", "console"), ("xnul", "xnul")]:
            with self.subTest(name=name):
                self.assertEqual(cb.safe_file_stem(name), stem)

    def test_long_names_are_cut_by_their_encoded_length_and_stay_distinct(self):
        names = ["shot_" + "x" * 230 + "_a", "shot_" + "x" * 230 + "_b", "ж" * 110,
                 "ж" * 110 + "b", "😀" * 60]
        stems = [cb.safe_file_stem(n) for n in names]
        self.assertEqual(len(set(stems)), len(names))
        for stem in stems:  # room for the pattern's other parts within 255
            self.assertLessEqual(len(stem.encode("utf-8")), 200)
            self.assertLessEqual(len(stem.encode("utf-16-le")) // 2, 200)
        self.assertTrue(stems[0].startswith("shot_xxx"))
        self.assertEqual(cb.safe_file_stem("x" * 200), "x" * 200)  # short enough: kept

    def test_of_two_stems_that_differ_in_case_the_second_gets_its_hash(self):
        for names in (["shot", "Shot"], ["Shot", "shot"]):
            with self.subTest(names=names):
                with contextlib.redirect_stderr(io.StringIO()):
                    stems = cb.file_stems(names)
                self.assertEqual(stems, [names[0], names[1] + "-" + naming.name_hash(names[1])])

    def test_nodes_of_one_render_with_the_same_stem_get_distinct_names(self):
        for names in (["st/x", "st|x"], ["Shot", "shot"], ["a", "a", "a|"]):
            with self.subTest(names=names):
                with contextlib.redirect_stderr(io.StringIO()) as err:
                    stems = cb.file_stems(names)
                folded = [s.casefold() for s in stems]
                distinct_nodes = len(set(names))
                self.assertEqual(len(set(folded)), distinct_nodes, stems)
                self.assertEqual(stems[0], cb.safe_file_stem(names[0]))
                self.assertEqual(err.getvalue().count("both make the file name"),
                                 distinct_nodes - 1)


class SameStem(ModuleTest):
    def test_nodes_of_one_render_with_the_same_stem_save_distinct_files(self):
        self.arnold.add("st/x", {"saveOutputImage": True, "saveSettings": True})
        self.arnold.add("st|x", {"savePasses": True, "saveSettings": True})
        with self.stderr() as err:
            for name in ("st/x", "st|x"):
                setup(3, name=name, buckets=1)
            for kind in KINDS:
                send_window(0, WINDOW, 3, kind, kind)
            cb.render_finished()
            cb.render_finished()
        [other] = {name.split("_")[1] for name in self.files()} - {"x"}
        self.assertTrue(other.startswith("x-"), self.files())
        self.assertEqual(self.files(), sorted(["st_x_beauty.png", "st_x_settings.json",
                                               "st_%s_normals.png" % other,
                                               "st_%s_depth.png" % other,
                                               "st_%s_settings.json" % other]))
        self.assertIn("'st/x' and 'st|x' both make the file name 'st_x'", err.getvalue())


class Patterns(unittest.TestCase):
    def test_patterns_that_could_lose_files_or_leave_the_folder_are_refused(self):
        cases = ["/tmp/{node}_{pass}.{ext}", "..\\{node}_{pass}.{ext}",
                 "{pass}/../../{node}.{ext}", "C:{node}_{pass}.{ext}", "{node}.{ext}",
                 "{node.__class__}_{pass}.{ext}", "{0}_{pass}.{ext}", "{pass!r}.{ext}",
                 "{node:{pass}}_{pass}", "{pass}_{", "{pass}/", "./{pass}.{ext}", "",
                 # formats: only {frame}'s, an integer one of width at most 9
                 "{node}{pass:.0}.{ext}", "{node:.3}_{pass}.{ext}", "{node}_{pass}{ext:>4}",
                 "{node}_{pass}.{frame:>9999999999}.{ext}", "{node}_{pass}.{frame:010d}.{ext}",
                 "{node}_{pass}.{frame:.2f}.{ext}", "{node}_{pass}.{frame:x}.{ext}",
                 "{node}_{pass}.{frame:/>8}.{ext}", "{node}_{pass}.{frame:.>8d}.{ext}",
                 # control characters, names that begin with a dot
                 "{node}_{pass}\n.{ext}", "{node}\0{pass}.{ext}", "{node}_{pass}.\x1b.{ext}",
                 ".{node}_{pass}.{ext}", "{node}/.{pass}.{ext}", "{node}/.x/{pass}.{ext}",
                 # names that do not end in .{ext}
                 "{node}_{pass}.png", "{node}_{pass}", "{node}_{pass}.{ext}.bak",
                 "{node}_{pass}{ext}", "{ext}/{node}_{pass}", "{node}_{pass}.{ext}/",
                 # what Windows cannot keep: its forbidden characters, parts ending in a dot
                 # or a space, device names
                 "{node}<{pass}.{ext}", "{node}>{pass}.{ext}", '{node}"{pass}.{ext}',
                 "{node}|{pass}.{ext}", "{node}?{pass}.{ext}", "{node}*{pass}.{ext}",
                 "{node}_{pass}\x7f.{ext}", "{node}./{pass}.{ext}", "{node} /{pass}.{ext}",
                 "shots./{node}_{pass}.{ext}", "a /{node}_{pass}.{ext}",
                 "{node}/x.. /{pass}.{ext}", "con/{node}_{pass}.{ext}",
                 "{node}/NUL.{pass}.{ext}", "Com1 .{pass}.{ext}"]
        for pattern in cases:
            with self.subTest(pattern=pattern):
                with self.assertRaises(ValueError):
                    cb.check_output_pattern(pattern)

    def test_accepted_patterns(self):
        for pattern in ["{node}_{pass}.{ext}", "{pass}/{node}.{frame}.{ext}",
                        "{node}_{pass}.{frame:04d}.{ext}", "{node}_{pass}.{frame:9d}.{ext}",
                        "{node}_{pass}.{frame:_>6d}.{ext}", "{pass}.{ext}", "{{x}}{pass}.{ext}",
                        "{node}/{pass}/{frame:+05d}.{ext}", "{node} {pass}.{ext}",
                        "{ext}/{node}_{pass}.{ext}", "console/{node}.{pass}.{ext}",
                        "a.b/{node}_{pass}.x.{ext}"]:
            with self.subTest(pattern=pattern):
                cb.check_output_pattern(pattern)


class Sequences(ModuleTest):
    """File names by ORVEND_OUTPUT_PATTERN, with the frame from the options or a render count."""

    def setUp(self):
        super().setUp()
        self.arnold.add("shot", ALL)

    def render(self, pattern=None, frame=None, name="shot"):
        """One full render of a node; `frame`, when given, is declared on the options."""
        if frame is not None:
            self.arnold.options.user["frame"] = float
            self.arnold.options.params["frame"] = frame
        env = {"ORVEND_OUTPUT_PATTERN": pattern} if pattern is not None else {}
        with mock.patch.dict(os.environ, env):
            return self.full_render(name)[1]

    def test_the_default_pattern_gives_the_plain_names(self):
        self.assertEqual(self.render(), "")
        self.assertEqual(self.files(), PLAIN)

    def test_frame_counts_renders_of_the_node_unless_the_options_declare_one(self):
        pattern = "{node}_{pass}.{frame:04d}.{ext}"
        for _ in range(3):
            self.assertEqual(self.render(pattern), "")
        self.render(pattern, frame=120.0)
        self.render(pattern, frame=-2.0)
        frames = sorted({name.split(".")[1] for name in self.files()})
        self.assertEqual(frames, ["-002", "0001", "0002", "0003", "0120"])
        self.assertEqual(len(self.files()), 5 * 4)
        with open(os.path.join(self.folder, "shot_settings.0120.json")) as f:
            self.assertEqual(json.load(f)["frame"], 120)

    def test_subfolders_fractional_frames_and_the_node_stem(self):
        self.arnold.add("../x/../shot", {"saveOutputImage": True})
        pattern = "{pass}/{node}.{frame}.{ext}"
        self.render(pattern, frame=1.5)
        self.render(pattern, frame=1.5, name="../x/../shot")
        self.assertEqual(self.walk(), ["beauty/shot.1.5.png", "beauty/x_.._shot.1.5.png",
                                       "depth/shot.1.5.png", "normals/shot.1.5.png",
                                       "settings/shot.1.5.json"])

    def test_a_refused_pattern_is_said_at_setup_raised_at_the_finish_and_saved_apart(self):
        for pattern in ["{node}{pass:.0}.{ext}", "{frame:>9999999999}{pass}", "/{node}_{pass}"]:
            with self.subTest(pattern=pattern):
                cb.reset()
                self.clear()
                with mock.patch.dict(os.environ, {"ORVEND_OUTPUT_PATTERN": pattern}), \
                        self.stderr() as err:
                    setup(3, name="shot", buckets=1)
                    said = err.getvalue()
                    for kind in KINDS:
                        send_window(0, WINDOW, 3, kind, kind)
                    with self.assertRaises(cb.SaveError) as raised:
                        cb.render_finished()
                self.assertEqual(said.count("\n"), 1, said)
                self.assertIn("ORVEND_OUTPUT_PATTERN=%r is refused" % pattern, said)
                self.assertIn(repr(pattern), str(raised.exception))
                self.assertEqual(raised.exception.failed, [])
                self.assertEqual(self.files(), ["shot_beauty.0001.png", "shot_depth.0001.png",
                                                "shot_normals.0001.png",
                                                "shot_settings.0001.json"])

    def test_a_pattern_whose_names_do_not_end_in_their_format_is_refused(self):
        # TGA data under ".png" would overwrite real PNGs; a file without a suffix hides its
        # format.
        self.arnold.add("shot", dict(ALL, extension="tga"))
        for pattern in ("{node}_{pass}.png", "{node}_{pass}"):
            with self.subTest(pattern=pattern):
                cb.reset()
                self.clear()
                with mock.patch.dict(os.environ, {"ORVEND_OUTPUT_PATTERN": pattern}), \
                        self.stderr() as err:
                    setup(3, name="shot", buckets=1)
                    self.assertIn("do not end in .{ext}", err.getvalue())
                    for kind in KINDS:
                        send_window(0, WINDOW, 3, kind, kind)
                    with self.assertRaises(cb.SaveError) as raised:
                        cb.render_finished()
                self.assertIn(repr(pattern), str(raised.exception))
                self.assertEqual(self.files(), ["shot_beauty.0001.tga", "shot_depth.0001.tga",
                                                "shot_normals.0001.tga",
                                                "shot_settings.0001.json"])

    def test_an_empty_pattern_gives_the_default_names_with_a_note(self):
        err = self.render("")
        self.assertEqual(self.files(), PLAIN)
        self.assertEqual(err.count("\n"), 1, err)
        self.assertIn("ORVEND_OUTPUT_PATTERN is empty", err)
        self.assertIn(cb.DEFAULT_OUTPUT_PATTERN, err)

    def test_save_error_names_the_refused_pattern_and_each_file_that_failed(self):
        # Two of the fallback names are taken by folders: those files cannot be renamed there.
        for name in ("shot_beauty.0001.png", "shot_depth.0001.png"):
            os.mkdir(os.path.join(self.folder, name))
        with mock.patch.dict(os.environ, {"ORVEND_OUTPUT_PATTERN": "{node}.{ext}"}), \
                self.stderr():
            setup(3, name="shot", buckets=1)
            for kind in KINDS:
                send_window(0, WINDOW, 3, kind, kind)
            with self.assertRaises(cb.SaveError) as raised:
                cb.render_finished()
        text = str(raised.exception)
        self.assertIn("ORVEND_OUTPUT_PATTERN='{node}.{ext}' is refused", text)
        self.assertIn("could not save 2 of 4 files", text)
        for name in ("shot_beauty.0001.png", "shot_depth.0001.png"):
            self.assertIn(os.path.join(self.folder, name), text)
        self.assertEqual(sorted(os.path.basename(p) for p, _ in raised.exception.failed),
                         ["shot_beauty.0001.png", "shot_depth.0001.png"])
        self.assertEqual(raised.exception.pattern, "{node}.{ext}")

    def test_a_pattern_that_gives_two_nodes_one_name_is_refused(self):
        self.arnold.add("other", ALL)
        with mock.patch.dict(os.environ, {"ORVEND_OUTPUT_PATTERN": "{pass}.{ext}"}), \
                self.stderr() as err:
            setup(3, name="shot", buckets=1)
            self.assertEqual(err.getvalue(), "")  # one node: every name its own
            setup(3, name="other", buckets=1)
            self.assertIn("would be one file",
                          err.getvalue())
            for kind in KINDS:
                send_window(0, WINDOW, 3, kind, kind)
            cb.render_finished()
            with self.assertRaises(cb.SaveError):
                cb.render_finished()
        self.assertEqual(self.files(), [
            "other_settings.0001.json", "shot_beauty.0001.png", "shot_depth.0001.png",
            "shot_normals.0001.png", "shot_settings.0001.json"])

    def test_values_that_do_not_fit_the_pattern_keep_the_frame_in_the_name(self):
        err = self.render("{node}_{pass}.{frame:04d}.{ext}", frame=2.5)
        self.assertIn("does not fit frame 2.5", err)
        self.assertEqual(self.files(), ["shot_beauty.2.5.png", "shot_depth.2.5.png",
                                        "shot_normals.2.5.png", "shot_settings.2.5.json"])


if __name__ == "__main__":
    unittest.main()
