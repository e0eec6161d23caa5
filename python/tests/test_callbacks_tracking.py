"""Which render each call belongs to: one node or three, renders stopped without their close,
renders stopped before their first bucket, overlapping renders; one test or more per rule of
the tracker's table (orvend_mtoa_callbacks/tracking.py)."""

import contextlib
import gc
import io
import os
import random
import sys
import tracemalloc
import unittest
from unittest import mock

import orvend_mtoa_callbacks as cb
from orvend_mtoa_callbacks import tracking
from callbacks_support import (KINDS, SAVE_ALL, WINDOW, ModuleTest, pixels, send, send_window,
                               setup)

LEFT, RIGHT = (10, 20, 13, 25), (14, 20, 17, 25)  # two buckets cover the window


def halves(seed, channels=3):
    """The window's pixels from a left and a right bucket of seeds 10*index + seed."""
    left, right = pixels(4, 6, channels, seed), pixels(4, 6, channels, 10 + seed)
    row = 4 * channels
    return b"".join(left[y * row:(y + 1) * row] + right[y * row:(y + 1) * row]
                    for y in range(6))


class OneNodeOrThree(ModuleTest):
    def three_nodes(self, channels=(4, 4, 4), settings=None):
        """One driver node per output: every setup, then the buckets of all nodes with one
        shared index that each setup restarts, then every close."""
        names = ["stRGBA", "stN", "stZ"]
        for name in names:
            self.arnold.add(name, (settings or {}).get(name, SAVE_ALL))
        with self.stderr() as err:
            for name, c in zip(names, channels):
                setup(c, name=name, buckets=2)
            index = 0
            for bucket, window in enumerate((LEFT, RIGHT)):
                for kind in (3, 1, 2):
                    send_window(index, window, channels[kind - 1], kind, 10 * bucket + kind)
                    index += 1
            for number in range(3):
                self.assertEqual(self.files(), [], "saved before the last close")
                cb.render_finished()
        return err.getvalue()

    def test_each_pass_is_saved_once_under_the_first_node_that_asks(self):
        self.three_nodes()
        self.assertEqual(self.files(), ["stRGBA_beauty.png", "stRGBA_depth.png",
                                        "stRGBA_normals.png"])
        self.assertEqual(sorted(os.path.basename(p) for p in cb.last_saved), self.files())
        for kind, name in ((1, "beauty"), (2, "normals"), (3, "depth")):
            self.assertEqual(self.image("stRGBA_%s.png" % name), halves(kind, 4))

    def test_each_node_saves_what_its_settings_ask_for(self):
        self.three_nodes(settings={"stRGBA": {"saveOutputImage": True},
                                   "stN": {"savePasses": True, "extension": "tga"},
                                   "stZ": {"saveSettings": True}})
        self.assertEqual(self.files(), ["stN_depth.tga", "stN_normals.tga", "stRGBA_beauty.png",
                                        "stZ_settings.json"])

    def test_nodes_with_different_channel_counts_keep_their_passes(self):
        err = self.three_nodes(channels=(4, 3, 3))
        self.assertEqual(self.files(), ["stN_depth.png", "stN_normals.png", "stRGBA_beauty.png"])
        self.assertEqual(self.image("stRGBA_beauty.png"), halves(1, 4))
        self.assertEqual(self.image("stN_normals.png"), halves(2, 3))
        self.assertEqual(self.image("stN_depth.png"), halves(3, 3))
        self.assertNotIn("abandoned", err)
        self.assertNotIn("overlaps", err)

    def test_a_bucket_after_a_close_keeps_the_render_waiting_for_its_other_closes(self):
        for name in ("A", "B"):
            self.arnold.add(name, {"saveOutputImage": True})
        with self.stderr() as err:
            setup(3, name="A", buckets=2)
            setup(3, name="B", buckets=2)
            send_window(0, LEFT, 3, 1, 1)
            cb.render_finished()
            send_window(1, RIGHT, 3, 1, 11)
            # Not waiting any more: another render's set-up does not save it short.
            cb.render_setup("C", "cam", 32, 32, 4, False, 1, 0, 0, 31, 31)
            self.assertEqual(self.files(), [])
            cb.render_finished()
        self.assertEqual(self.files(), ["A_beauty.png"])
        self.assertEqual(self.image("A_beauty.png"), halves(1))
        self.assertNotIn("without the close", err.getvalue())


class Interrupted(ModuleTest):
    def test_a_node_set_up_again_before_its_close_starts_afresh(self):
        self.arnold.add("node", {"saveOutputImage": True})
        with self.stderr() as err:
            setup(3, buckets=2)
            send_window(0, LEFT, 3, 1, 1)   # interrupted: no close
            setup(3, buckets=2)
            send_window(0, RIGHT, 3, 1, 11)
            cb.render_finished()
        self.assertEqual(err.getvalue().splitlines(), [
            "orvend_mtoa_callbacks: the render of node (8x6) was abandoned after 1 of 2 buckets "
            "(a new render of node started); its images are dropped",
            "orvend_mtoa_callbacks: 24 of 48 pixels of the beauty never arrived; they are left "
            "black"])
        self.assertEqual(self.image("node_beauty.png"), _right_only(11))

    def test_another_renders_first_bucket_of_the_same_shape_drops_a_stopped_one(self):
        self.arnold.add("A", {"saveOutputImage": True})
        self.arnold.add("B", {"saveOutputImage": True})
        with self.stderr() as err:
            setup(3, name="A", buckets=2)
            send_window(0, LEFT, 3, 1, 5)       # A stops here, without its close
            setup(3, name="B", buckets=2)
            self.assertNotIn("abandoned", err.getvalue())
            send_window(0, LEFT, 3, 1, 1)
            self.assertIn("the render of A (8x6) was abandoned after 1 of 2 buckets (another "
                          "render's buckets came after it)", err.getvalue())
            send_window(1, RIGHT, 3, 1, 11)
            cb.render_finished()
        self.assertEqual(self.files(), ["B_beauty.png"])
        self.assertEqual(self.image("B_beauty.png"), halves(1))
        self.assertEqual(err.getvalue().count("orvend_mtoa_callbacks:"), 1, err.getvalue())

    def test_a_newer_render_of_another_shape_drops_a_stopped_one_when_it_completes(self):
        self.arnold.add("A", {"saveOutputImage": True})
        self.arnold.add("B", {"saveOutputImage": True})
        with self.stderr() as err:
            setup(3, name="A", buckets=2)
            send_window(0, LEFT, 3, 1, 5)
            cb.render_setup("B", "cam", 32, 32, 3, True, 1, *LEFT)
            send_window(0, LEFT, 3, 1, 1)
            self.assertNotIn("abandoned", err.getvalue())
            cb.render_finished()
        self.assertIn("the render of A (8x6) was abandoned after 1 of 2 buckets (another "
                      "render's buckets came after it)", err.getvalue())
        self.assertEqual(self.files(), ["B_beauty.png"])
        with self.assertRaisesRegex(RuntimeError, "before render_setup"):
            cb.render_finished()  # nothing of A is kept

    def test_three_nodes_stopped_count_buckets_not_deliveries(self):
        with self.stderr() as err:
            for name in ("stRGBA", "stN", "stZ"):
                setup(3, name=name, buckets=4)
            for index in range(6):  # two buckets of three outputs
                send_window(index, (LEFT, RIGHT)[index // 3], 3, index % 3 + 1, index)
            setup(3, name="stRGBA", buckets=4)
        self.assertIn("the render of stRGBA, stN, stZ (8x6) was abandoned after 2 of 4 buckets",
                      err.getvalue())

    def test_dropped_renders_are_freed(self):
        def interrupted(n):
            cb.render_setup("node%d" % (n % 2), "cam", 512, 512, 4, False, 1, 0, 0, 511, 511)
            send(0, 0, 0, 512, 4, 4, bytes(512 * 4 * 4), 1)

        with self.stderr():
            tracemalloc.start()
            try:
                for n in range(10):
                    interrupted(n)
                gc.collect()
                base = tracemalloc.get_traced_memory()[0]
                for n in range(100):
                    interrupted(n)
                gc.collect()
                grown = tracemalloc.get_traced_memory()[0] - base
            finally:
                tracemalloc.stop()
        self.assertLess(grown, 1 << 20)  # one render's images are 3 MB


def _right_only(seed):
    right = pixels(4, 6, 3, seed)
    return b"".join(bytes(12) + right[y * 12:(y + 1) * 12] for y in range(6))


class StoppedBeforeTheFirstBucket(ModuleTest):
    def a_stopped_then_b(self, window_b=WINDOW):
        """A set up and stopped before its first bucket, then a whole render of B: B's set-up
        cannot be told from a second node of A's render, and joins it."""
        cb.render_setup("A", "cam", 32, 32, 3, True, 2, *WINDOW)
        cb.render_setup("B", "cam", 32, 32, 3, True, 2, *window_b)
        for index, window in enumerate((LEFT, RIGHT)):
            send_window(index, window, 3, 1, 10 * index + 1)
        cb.render_finished()

    def test_the_next_setup_saves_it_under_the_node_that_closed(self):
        self.arnold.add("A", {"saveOutputImage": True, "extension": "tga"})
        self.arnold.add("B", {"saveOutputImage": True})
        with self.stderr() as err:
            self.a_stopped_then_b()
            self.assertEqual(self.files(), [])  # A's close could still come
            # The next render's settings are not the finished one's.
            self.arnold.nodes["B"].params["extension"] = cb.EXTENSIONS.index("tga")
            setup(3, name="B", buckets=2)
        self.assertEqual(self.files(), ["B_beauty.png"])
        self.assertEqual(self.image("B_beauty.png"), halves(1))
        self.assertIn("the render of B (8x6) is saved without the close of A, which never "
                      "came", err.getvalue())
        self.assertNotIn("abandoned", err.getvalue())

    def test_a_bucket_of_another_render_saves_it_too(self):
        self.arnold.add("B", {"saveOutputImage": True})
        with self.stderr() as err:
            # X receives, so A's set-up starts a render of its own; X goes on afterwards.
            cb.render_setup("X", "cam", 32, 32, 4, False, 2, 0, 0, 31, 31)
            send_window(0, (0, 0, 15, 31), 4, 1, 1)
            self.a_stopped_then_b()
            self.assertEqual(self.files(), [])
            send_window(1, (16, 0, 31, 31), 4, 1, 2)
        self.assertEqual(self.files(), ["B_beauty.png"])
        self.assertEqual(self.image("B_beauty.png"), halves(1))
        self.assertIn("saved without the close of A", err.getvalue())

    def test_a_failed_save_at_a_setup_still_sets_the_new_render_up(self):
        self.arnold.add("B", {"saveOutputImage": True})
        self.arnold.add("C", {"saveOutputImage": True})
        with self.stderr():
            self.a_stopped_then_b()
            blocked = os.path.join(self.folder, "file")
            open(blocked, "w").close()
            with mock.patch.dict(os.environ, {"ORVEND_OUTPUT_DIR": os.path.join(blocked, "x")}):
                with self.assertRaises(cb.SaveError) as raised:
                    setup(3, name="C", buckets=1)
            self.assertIn(os.path.join(blocked, "x", "B_beauty.png"), str(raised.exception))
            os.remove(blocked)
            send_window(0, WINDOW, 3, 1, 4)
            cb.render_finished()
        self.assertEqual(self.files(), ["C_beauty.png"])

    def test_random_interrupted_sequences_save_every_complete_render_whole(self):
        # Three node sets: one node of 4 channels, one of 3, and one node per output with
        # 4, 3 and 3 channels. A complete render's passes are saved under its own nodes.
        sets = [((("m", 4),), "window"), ((("n", 3),), "window"),
                ((("r", 4), ("s", 3), ("t", 3)), "window")]
        for name in "mnrst":
            self.arnold.add(name, SAVE_ALL)
        os.environ["ORVEND_OUTPUT_PATTERN"] = "{node}_{pass}.{frame:04d}.{ext}"
        rng = random.Random(22)
        for sequence in range(300):
            with self.subTest(sequence=sequence):
                cb.reset()
                self.clear()
                expected = _Simulation(rng, sets).run(rng.randint(2, 4))
                self.assertEqual(self.image_files(), expected)

    def image_files(self):
        return {name: self.image(name) for name in self.files()}


class _Simulation:
    """Renders of random node sets, each complete or stopped at a random point. A set is
    (nodes, shape): nodes (name, channels), and a key of _SHAPES."""

    def __init__(self, rng, sets):
        self.rng, self.sets = rng, sets
        self.counts = {}
        self.expected = {}

    def run(self, renders):
        with contextlib.redirect_stderr(io.StringIO()):
            for number in range(renders):
                self.render(self.rng.choice(self.sets), self.rng.random() < 0.5)
            cb.render_setup("end", "cam", 32, 32, 3, True, 2, *WINDOW)  # another call
        return self.expected

    def setup(self, name, channels, shape):
        self.counts[name] = self.counts.get(name, 0) + 1
        cb.render_setup(name, "cam", 32, 32, channels, *_SHAPES[shape][0])

    def stale(self, node_set):
        """Some of the set's nodes set up, and the render stopped before its first bucket."""
        nodes, shape = node_set
        for name, channels in nodes[:self.rng.randint(1, len(nodes))]:
            self.setup(name, channels, shape)

    def render(self, node_set, complete):
        nodes, shape = node_set
        stop = len(nodes) + 2 if complete else self.rng.randint(1, len(nodes) + 1)
        for step, (name, channels) in enumerate(nodes):
            if step == stop:
                return
            self.setup(name, channels, shape)
        seed = self.rng.randrange(1 << 30)
        index = 0
        for bucket, window in enumerate(_SHAPES[shape][1]):
            if len(nodes) + bucket == stop:
                return
            for name, channels in nodes:
                for kind in (KINDS if len(nodes) == 1 else (nodes.index((name, channels)) + 1,)):
                    send_window(index, window, channels, kind, seed + 10 * bucket + kind)
                index += 1
        for _ in nodes:
            cb.render_finished()
        self.expect(nodes, shape, seed)

    def expect(self, nodes, shape, seed):
        owners = {1: nodes[0], 2: nodes[min(1, len(nodes) - 1)], 3: nodes[min(1, len(nodes) - 1)]}
        _, y0, _, y1 = _SHAPES[shape][0][2:]
        first = _SHAPES[shape][1][0]
        width, height = first[2] - first[0] + 1, y1 - y0 + 1
        for kind, name in ((1, "beauty"), (2, "normals"), (3, "depth")):
            node, channels = owners[kind]
            left = pixels(width, height, channels, seed + kind)
            right = pixels(width, height, channels, seed + 10 + kind)
            row = width * channels
            self.expected["%s_%s.%04d.png" % (node, name, self.counts[node])] = b"".join(
                left[y * row:(y + 1) * row] + right[y * row:(y + 1) * row]
                for y in range(height))


BIG = (0, 0, 31, 31)  # the whole 32 x 32 image, which holds WINDOW


def big_buckets():
    """The 16 buckets of 8 x 8 pixels that cover BIG."""
    return [(x, y, x + 7, y + 7) for y in range(0, 32, 8) for x in range(0, 32, 8)]


class StaleSetUps(ModuleTest):
    """Set-ups of renders stopped before their first bucket, of other shapes than the render
    that follows them."""

    # Set-ups of a stopped render whose shape holds the complete render's buckets: another
    # window, another camera, another bucket count.
    STALE = {
        "a larger window": ("cam", 32, 32, 3, False, 16) + BIG,
        "another camera": ("other", 32, 32, 3, True, 2) + WINDOW,
        "another bucket count": ("cam", 32, 32, 3, True, 5) + WINDOW,
    }

    def test_a_complete_render_after_two_stale_set_ups_is_saved_whole_under_its_node(self):
        for why, stale in self.STALE.items():
            with self.subTest(why):
                cb.reset()
                self.clear()
                for name in ("A", "B", "C"):
                    self.arnold.add(name, SAVE_ALL)
                with self.stderr() as err:
                    cb.render_setup("A", "cam", 32, 32, 3, True, 2, *WINDOW)
                    cb.render_setup("B", *stale)
                    cb.render_setup("C", "cam", 32, 32, 3, True, 2, *WINDOW)
                    for index, window in enumerate((LEFT, RIGHT)):
                        for kind in KINDS:
                            send_window(index, window, 3, kind, 10 * index + kind)
                    cb.render_finished()
                    cb.render_setup("D", "cam", 32, 32, 3, True, 1, *WINDOW)  # another call
                self.assertEqual(self.files(), ["C_beauty.png", "C_depth.png",
                                                "C_normals.png"], err.getvalue())
                for kind, name in ((1, "beauty"), (2, "normals"), (3, "depth")):
                    self.assertEqual(self.image("C_%s.png" % name), halves(kind))
                self.assertIn("the render of C (8x6) is saved without the close of A, B",
                              err.getvalue())
                self.assertNotIn("never arrived", err.getvalue())

    def test_buckets_of_a_shape_only_stale_nodes_announced_are_not_saved_under_them(self):
        # A 3-channel bucket fits only the stale node's shape; the render that closes is B's.
        self.arnold.add("A", {"saveOutputImage": True})
        self.arnold.add("B", {"saveOutputImage": True})
        with self.stderr() as err:
            setup(3, name="A", buckets=2)
            setup(4, name="B", buckets=2)
            send_window(0, LEFT, 3, 1, 5)
            for index, window in enumerate((LEFT, RIGHT)):
                send_window(index, window, 4, 1, 10 * index + 1)
            cb.render_finished()
            cb.render_setup("D", "cam", 32, 32, 3, True, 1, *WINDOW)  # another call
        self.assertEqual(self.files(), ["B_beauty.png"])
        self.assertEqual(self.image("B_beauty.png"), halves(1, 4))
        self.assertIn("1 bucket came for A (8x6), whose close never came", err.getvalue())

    def test_random_sequences_with_stale_set_ups_of_other_shapes(self):
        # Before each complete render, two or three renders stopped before their first bucket,
        # of other shapes than it, and at times one of its own shape among them; between them,
        # renders stopped anywhere.
        for name in "abcdefgmnrst":
            self.arnold.add(name, SAVE_ALL)
        os.environ["ORVEND_OUTPUT_PATTERN"] = "{node}_{pass}.{frame:04d}.{ext}"
        rng = random.Random(27)
        for sequence in range(200):
            with self.subTest(sequence=sequence):
                cb.reset()
                self.clear()
                simulation = _Simulation(rng, SHAPED_SETS)
                with contextlib.redirect_stderr(io.StringIO()):
                    for _ in range(rng.randint(1, 3)):
                        complete = rng.choice(SHAPED_SETS)
                        others = [s for s in STALE_SETS if s[1] != complete[1]]
                        stale = rng.sample(others, rng.randint(2, len(others)))
                        same = [s for s in STALE_SETS if s[1] == complete[1]]
                        if rng.random() < 0.5:  # and one of its own shape among them
                            stale.insert(rng.randint(0, len(stale)), rng.choice(same))
                        for node_set in stale:
                            simulation.stale(node_set)
                        simulation.render(complete, True)
                        if rng.random() < 0.5:
                            simulation.render(rng.choice(SHAPED_SETS), False)
                    cb.render_setup("end", "cam", 32, 32, 3, True, 2, *WINDOW)
                self.assertEqual(self.image_files(), simulation.expected)

    def image_files(self):
        return {name: self.image(name) for name in self.files()}


# Node sets of the random sequences: (name, channels, shape after the channels), the buckets of
# that shape. Renders of three shapes: WINDOW, a taller window that holds WINDOW's buckets, and
# a smaller one inside WINDOW.
TALL = (10, 20, 17, 27)
SMALL = (12, 21, 15, 24)
_SHAPES = {
    "window": ((True, 2) + WINDOW, (LEFT, RIGHT)),
    "tall": ((True, 2) + TALL, ((10, 20, 13, 27), (14, 20, 17, 27))),
    "small": ((True, 2) + SMALL, ((12, 21, 13, 24), (14, 21, 15, 24))),
}
SHAPED_SETS = [
    ((("m", 4),), "window"), ((("n", 3),), "tall"), ((("g", 3),), "small"),
    ((("r", 4), ("s", 3), ("t", 3)), "window"),
]
STALE_SETS = [
    ((("a", 4),), "tall"), ((("b", 3),), "window"), ((("c", 3),), "small"),
    ((("d", 4), ("e", 3), ("f", 3)), "tall"),
]


class Overlapping(ModuleTest):
    def overlap_lines(self, err):
        return [line for line in err.splitlines() if "overlap" in line]

    def test_a_render_that_goes_on_after_a_newer_one_was_set_up_is_said_once_each(self):
        self.arnold.add("A", {"saveOutputImage": True})
        self.arnold.add("B", {"saveOutputImage": True})
        small = (10, 20, 13, 23)
        with self.stderr() as err:
            setup(3, name="A", buckets=2)
            send_window(0, LEFT, 3, 1, 1)
            cb.render_setup("B", "cam", 32, 32, 3, True, 1, *small)
            send_window(1, RIGHT, 3, 1, 11)  # fits A only: A goes on
            send_window(0, small, 3, 1, 2)
            send_window(2, RIGHT, 3, 1, 11)  # A again: said already
            cb.render_finished()
            cb.render_finished()
        lines = self.overlap_lines(err.getvalue())
        self.assertEqual(len(lines), 2, err.getvalue())
        self.assertTrue(lines[0].startswith("orvend_mtoa_callbacks: the render of A (8x6) "
                                            "overlaps the render of B (4x4)"), lines)
        self.assertTrue(lines[1].startswith("orvend_mtoa_callbacks: the render of B (4x4) "
                                            "overlaps the render of A (8x6)"), lines)
        self.assertIn("may mix", lines[0])
        self.assertEqual(self.files(), ["A_beauty.png", "B_beauty.png"])
        self.assertEqual(self.image("A_beauty.png"), halves(1))
        self.assertEqual(self.image("B_beauty.png"), pixels(4, 4, 3, 2))

    def test_the_same_pixels_arriving_twice_are_said_and_both_closes_awaited(self):
        self.arnold.add("A", {"saveOutputImage": True})
        self.arnold.add("B", {"saveOutputImage": True})
        with self.stderr() as err:
            setup(3, name="A", buckets=2)
            send_window(0, LEFT, 3, 1, 1)
            setup(3, name="B", buckets=2)
            send_window(0, LEFT, 3, 1, 2)   # drops A, taken for stopped
            send_window(1, RIGHT, 3, 1, 11)
            send_window(1, RIGHT, 3, 1, 12)  # the same pixels again: A went on
            cb.render_finished()
            self.assertEqual(self.files(), [])  # A's close is owed too
            cb.render_finished()
        self.assertEqual(len(self.overlap_lines(err.getvalue())), 1, err.getvalue())
        self.assertIn("the render of B (8x6) overlaps the render of A (8x6)", err.getvalue())
        self.assertEqual(self.files(), ["B_beauty.png"])

    def test_a_close_owed_by_an_overlapping_render_closes_no_stale_set_up(self):
        # B's render holds S's stale set-up; A, taken for stopped, goes on into it, so one of
        # its two closes is A's: saved short of its nodes, it is saved under B alone.
        for name in "ASB":
            self.arnold.add(name, {"saveOutputImage": True})
        with self.stderr() as err:
            setup(3, name="A", buckets=2)
            send_window(0, LEFT, 3, 1, 1)
            setup(3, name="S", buckets=2)
            setup(3, name="B", buckets=2)
            send_window(0, LEFT, 3, 1, 2)   # drops A, taken for stopped
            send_window(1, RIGHT, 3, 1, 11)
            send_window(1, RIGHT, 3, 1, 12)  # the same pixels again: A went on
            cb.render_finished()
            cb.render_finished()
            self.assertEqual(self.files(), [])  # S's close could still come
            setup(3, name="C", buckets=2)
        self.assertEqual(self.files(), ["B_beauty.png"])
        self.assertIn("the render of B (8x6) is saved without the close of S", err.getvalue())

    def test_buckets_that_fill_a_newer_render_of_another_shape_are_said(self):
        # A's right bucket fits B's window, and lands in B: B's buckets then find no render.
        self.arnold.add("A", {"saveOutputImage": True})
        self.arnold.add("B", {"saveOutputImage": True})
        with self.stderr() as err:
            setup(3, name="A", buckets=2)
            send_window(0, LEFT, 3, 1, 1)
            cb.render_setup("B", "cam", 32, 32, 3, True, 1, *RIGHT)
            send_window(1, RIGHT, 3, 1, 11)
            cb.render_finished()  # A's close
            with self.assertRaisesRegex(RuntimeError, "renders overlapped"):
                send_window(0, RIGHT, 3, 1, 2)
            with self.assertRaisesRegex(RuntimeError, "renders overlapped"):
                send_window(0, RIGHT, 3, 1, 2)
        self.assertEqual(len(self.overlap_lines(err.getvalue())), 1, err.getvalue())
        self.assertIn("a bucket of the render of B (4x6) came after it ended: it overlapped",
                      err.getvalue())

    def test_more_buckets_than_a_render_announced_are_said_with_the_other_render(self):
        self.arnold.add("A", {"saveOutputImage": True})
        self.arnold.add("B", {"saveOutputImage": True})
        with self.stderr() as err:
            setup(3, name="A", buckets=2)
            send_window(0, LEFT, 3, 1, 1)
            cb.render_setup("B", "cam", 32, 32, 3, True, 1, *WINDOW)
            send_window(0, (10, 20, 11, 25), 3, 1, 2)
            send_window(1, (12, 20, 13, 25), 3, 1, 3)  # B announced one bucket
        self.assertEqual(len(self.overlap_lines(err.getvalue())), 2, err.getvalue())

    def test_overlapping_renders_of_different_shapes_keep_their_own_buckets(self):
        # A's right bucket fits B too and lands there; A's close then goes to A, which has had
        # its two buckets, not to B, which has had one of its 16: B's own buckets still land.
        self.arnold.add("A", {"saveOutputImage": True})
        self.arnold.add("B", {"saveOutputImage": True})
        with self.stderr() as err:
            setup(3, name="A", buckets=2)
            send_window(0, LEFT, 3, 1, 1)
            cb.render_setup("B", "cam", 32, 32, 3, False, 16, *BIG)
            send_window(1, RIGHT, 3, 1, 11)
            with self.assertRaisesRegex(cb.MixedRendersError, r"A \(8x6\).*B \(32x32\)"):
                cb.render_finished()
            tiles = [send_window(index, window, 3, 1, 100 + index)
                     for index, window in enumerate(big_buckets())]
            with self.assertRaises(cb.MixedRendersError):
                cb.render_finished()
        self.assertEqual(self.files(), ["A_beauty.png", "B_beauty.png"])
        mixed = [line for line in err.getvalue().splitlines() if "cannot be told" in line]
        self.assertEqual(len(mixed), 1, err.getvalue())
        self.assertIn("the render of A (8x6) and the render of B (32x32)", mixed[0])
        self.assertEqual(self.image("B_beauty.png"), _tiled(tiles))
        self.assertEqual(self.image("A_beauty.png"), halves(1))  # its bucket copied back

    def test_a_mixed_render_saved_in_the_background_raises_when_waited_for(self):
        # As above, with A's beauty through a stage: A is saved in the background, and what
        # its close would have raised is raised by waiting for it.
        examples = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples",
                                "stages")
        self.addCleanup(sys.path.remove, examples)
        sys.path.insert(0, examples)
        self.addCleanup(sys.modules.pop, "orvend_example_stages", None)
        self.arnold.add("A", {"saveOutputImage": True, "upscaler": "latent2x"})
        self.arnold.add("B", {"saveOutputImage": True})
        with self.stderr(), mock.patch.dict(
                os.environ, {"ORVEND_UPSCALE_STAGE": "orvend_example_stages:upscale_2x"}):
            setup(3, name="A", buckets=2)
            send_window(0, LEFT, 3, 1, 1)
            cb.render_setup("B", "cam", 32, 32, 3, False, 16, *BIG)
            send_window(1, RIGHT, 3, 1, 11)
            cb.render_finished()  # A's close: its save waits for its stage
            with self.assertRaisesRegex(cb.MixedRendersError, r"A \(8x6\).*B \(32x32\)"):
                cb.wait_for_stages()
        self.assertIn("A_beauty.png", self.files())

    def test_the_newer_of_two_overlapping_renders_completing_first_leaves_both_saved(self):
        self.arnold.add("A", {"saveOutputImage": True})
        self.arnold.add("B", {"saveOutputImage": True})
        with self.stderr() as err:
            setup(3, name="A", buckets=2)
            send_window(0, LEFT, 3, 1, 1)
            cb.render_setup("B", "cam", 32, 32, 3, True, 1, *LEFT)
            send_window(1, RIGHT, 3, 1, 11)  # fits A only: A goes on
            send_window(0, LEFT, 3, 1, 2)    # B's, which A has had
            cb.render_finished()             # B completes first
            self.assertEqual(self.files(), ["B_beauty.png"])
            cb.render_finished()
        self.assertEqual(self.files(), ["A_beauty.png", "B_beauty.png"])
        self.assertEqual(self.image("A_beauty.png"), halves(1))
        self.assertEqual(self.image("B_beauty.png"), pixels(4, 6, 3, 2))
        self.assertNotIn("abandoned", err.getvalue())

    def test_renders_that_differ_only_in_their_data_window_are_two(self):
        # B is A's shape with another window (8x4 from y 18): each bucket fits one of them.
        self.arnold.add("A", {"saveOutputImage": True})
        self.arnold.add("B", {"saveOutputImage": True})
        upper = (10, 18, 17, 21)
        with self.stderr() as err:
            setup(3, name="A", buckets=2)
            send_window(0, LEFT, 3, 1, 1)
            cb.render_setup("B", "cam", 32, 32, 3, True, 2, *upper)
            send_window(0, (10, 18, 13, 21), 3, 1, 2)  # B's first bucket leaves A open
            send_window(1, RIGHT, 3, 1, 11)
            send_window(1, (14, 18, 17, 21), 3, 1, 12)
            cb.render_finished()
            cb.render_finished()
        self.assertEqual(self.files(), ["A_beauty.png", "B_beauty.png"])
        self.assertEqual(self.image("A_beauty.png"), halves(1))
        left, right = pixels(4, 4, 3, 2), pixels(4, 4, 3, 12)
        self.assertEqual(self.image("B_beauty.png"), b"".join(
            left[y * 12:(y + 1) * 12] + right[y * 12:(y + 1) * 12] for y in range(4)))
        self.assertNotIn("abandoned", err.getvalue())

    def test_a_newer_render_with_one_of_an_older_ones_shapes_leaves_it_open(self):
        # A has a 4- and a 3-channel node; B only a 4-channel one. B's first bucket does not
        # drop A, whose 3-channel buckets only A can take.
        for name in ("a4", "a3", "b4"):
            self.arnold.add(name, SAVE_ALL)
        with self.stderr() as err:
            setup(4, name="a4", buckets=2)
            setup(3, name="a3", buckets=2)
            send_window(0, LEFT, 4, 1, 1)
            send_window(1, RIGHT, 4, 1, 11)
            send_window(2, LEFT, 3, 2, 2)
            setup(4, name="b4", buckets=2)
            send_window(0, LEFT, 4, 1, 3)
            self.assertNotIn("abandoned", err.getvalue())
            send_window(1, RIGHT, 3, 2, 12)  # A goes on
            send_window(2, RIGHT, 4, 1, 13)
            cb.render_finished()             # B's
            cb.render_finished()
            cb.render_finished()
        self.assertEqual(self.files(), ["a3_normals.png", "a4_beauty.png", "b4_beauty.png"])
        self.assertEqual(self.image("a4_beauty.png"), halves(1, 4))
        self.assertEqual(self.image("a3_normals.png"), halves(2, 3))
        self.assertEqual(self.image("b4_beauty.png"), halves(3, 4))


def _tiled(tiles):
    """The 32 x 32 picture of BIG's 16 tiles of 8 x 8 three-channel pixels, in order."""
    rows = []
    for band in range(4):
        for y in range(8):
            rows += [tiles[band * 4 + column][y * 24:(y + 1) * 24] for column in range(4)]
    return b"".join(rows)


class TheTable(unittest.TestCase):
    def test_the_docstring_shows_the_rules(self):
        self.assertIn(tracking.rules_table(), tracking.__doc__)
        self.assertEqual(len(tracking.rules_table().splitlines()), 2 + len(tracking.Tracker._RULES))


if __name__ == "__main__":
    unittest.main()
