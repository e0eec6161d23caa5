"""Which render each call belongs to: one node or three, renders stopped without their close,
renders stopped before their first bucket, overlapping renders; one test or more per rule of
the tracker's table (orvend_mtoa_callbacks/tracking.py)."""

import contextlib
import gc
import io
import os
import random
import tracemalloc
import unittest
from unittest import mock

import orvend_mtoa_callbacks as cb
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
        sets = [(("m", 4),), (("n", 3),), (("r", 4), ("s", 3), ("t", 3))]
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
    """Renders of random node sets, each complete or stopped at a random point."""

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

    def render(self, nodes, complete):
        stop = len(nodes) + 2 if complete else self.rng.randint(1, len(nodes) + 1)
        for step, (name, channels) in enumerate(nodes):
            if step == stop:
                return
            self.counts[name] = self.counts.get(name, 0) + 1
            setup(channels, name=name, buckets=2)
        seed = self.rng.randrange(1 << 30)
        index = 0
        for bucket, window in enumerate((LEFT, RIGHT)):
            if len(nodes) + bucket == stop:
                return
            for name, channels in nodes:
                for kind in (KINDS if len(nodes) == 1 else (nodes.index((name, channels)) + 1,)):
                    send_window(index, window, channels, kind, seed + 10 * bucket + kind)
                index += 1
        for _ in nodes:
            cb.render_finished()
        self.expect(nodes, seed)

    def expect(self, nodes, seed):
        owners = {1: nodes[0], 2: nodes[min(1, len(nodes) - 1)], 3: nodes[min(1, len(nodes) - 1)]}
        for kind, name in ((1, "beauty"), (2, "normals"), (3, "depth")):
            node, channels = owners[kind]
            left = pixels(4, 6, channels, seed + kind)
            right = pixels(4, 6, channels, seed + 10 + kind)
            row = 4 * channels
            self.expected["%s_%s.%04d.png" % (node, name, self.counts[node])] = b"".join(
                left[y * row:(y + 1) * row] + right[y * row:(y + 1) * row] for y in range(6))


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


if __name__ == "__main__":
    unittest.main()
