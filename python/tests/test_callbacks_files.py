"""Files written whole or not at all, one failure costing only its own file: temporaries that
are locked while written and removed only when no one holds them, folders entered without
following a link."""

import errno
import os
import signal
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

import orvend_mtoa_callbacks as cb
from callbacks_support import KINDS, SAVE_ALL, WINDOW, ModuleTest, send_window, setup

ALL = dict(SAVE_ALL, saveSettings=True)
NAMES = ["node_beauty.png", "node_depth.png", "node_normals.png", "node_settings.json"]

# Saves one render into argv[1] as the module does, stopping inside the write of its first
# file; says "writing" once the temporary file is there.
STUCK_CHILD = r"""if True:
    import ctypes, os, sys, time
    real_fdopen = os.fdopen
    class Stuck:
        def __init__(self, f): self.f = f
        def write(self, data):
            self.f.write(bytes(data[:100])); self.f.flush()
            print("writing", flush=True)
            time.sleep(60)
        def __getattr__(self, name): return getattr(self.f, name)
        def __enter__(self): return self
        def __exit__(self, *exc): self.f.close()
    os.fdopen = lambda fd, *a, **k: Stuck(real_fdopen(fd, *a, **k))
    os.environ["ORVEND_OUTPUT_DIR"] = sys.argv[1]
    import orvend_mtoa_callbacks as cb
    sys.modules["arnold"] = None
    cb.render_setup("x", "cam", 4, 4, 3, False, 1, 0, 0, 3, 3)
    buffer = (ctypes.c_ubyte * 48)()
    cb.receive_bucket(0, 0, 0, 4, 4, 3, 1, ctypes.addressof(buffer))
    cb.render_finished()
"""


def temporaries(folder):
    return sorted(n for n in os.listdir(folder) if n.startswith(".") and n.endswith(".tmp"))


class Writer(ModuleTest):
    def render(self, name="node", pattern=None, settings=ALL):
        """One full render of `name`; returns (stderr, the SaveError or None)."""
        self.arnold.add(name, settings)
        env = {"ORVEND_OUTPUT_PATTERN": pattern} if pattern else {}
        with mock.patch.dict(os.environ, env), self.stderr() as err:
            setup(3, name=name, buckets=1)
            for kind in KINDS:
                send_window(0, WINDOW, 3, kind, kind)
            try:
                cb.render_finished()
            except cb.SaveError as error:
                return err.getvalue(), error
        return err.getvalue(), None

    def stuck_child(self):
        child = subprocess.Popen(
            [sys.executable, "-c", STUCK_CHILD, self.folder], stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        self.addCleanup(child.stdout.close)
        self.addCleanup(child.wait)
        self.addCleanup(child.kill)
        self.assertEqual(child.stdout.readline(), b"writing\n")
        return child


class Temporaries(Writer):
    def test_a_live_writers_temporary_is_kept_whatever_its_process_looks_like(self):
        child = self.stuck_child()
        [live] = temporaries(self.folder)
        # From another PID namespace, or with the same host name elsewhere, a live writer's
        # process is not visible: its lock is what counts.
        with mock.patch.object(os, "kill", side_effect=ProcessLookupError):
            err, error = self.render()
        self.assertIsNone(error, err)
        self.assertIn(live, temporaries(self.folder))
        self.assertNotIn("removed", err)
        child.send_signal(signal.SIGKILL)
        child.wait()
        # Killed: its temporary is held by no one, and the next save removes it.
        err, error = self.render()
        self.assertEqual(temporaries(self.folder), [])
        self.assertIn("removed 1 temporary file left by a save that was killed: "
                      + os.path.join(self.folder, live), err)
        self.assertLessEqual(len(live), 32)

    def test_the_writer_holds_its_temporary_locked_and_the_cleaner_leaves_it(self):
        import fcntl
        from orvend_mtoa_callbacks import files
        seen = []

        def encode(out):
            [name] = temporaries(self.folder)
            other = os.open(os.path.join(self.folder, name), os.O_RDONLY)
            try:
                with self.assertRaises(BlockingIOError):
                    fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)
            finally:
                os.close(other)
            seen.append(files.remove_stale_temporaries(folder))
            out.write(b"data")

        folder = files.open_folder(self.folder, [])
        self.addCleanup(folder.close)
        files.write_file(folder, "f.bin", encode)
        self.assertEqual(seen, [[]])
        self.assertEqual(self.files(), ["f.bin"])
        # An unlocked one of the module's naming is stale; other names are not its own.
        for name in (".orvend-0123456789ab.tmp", ".f.bin.host.1.2.tmp", "x.tmp"):
            open(os.path.join(self.folder, name), "w").close()
        self.assertEqual(files.remove_stale_temporaries(folder), [".orvend-0123456789ab.tmp"])

    def test_a_temporary_name_taken_by_a_link_is_not_written_through(self):
        from orvend_mtoa_callbacks import files
        outside = tempfile.NamedTemporaryFile(delete=False)
        outside.close()
        self.addCleanup(os.remove, outside.name)
        os.symlink(outside.name, os.path.join(self.folder, ".orvend-aaaaaaaaaaaa.tmp"))
        with mock.patch.object(files.secrets, "token_hex",
                               side_effect=["aaaaaaaaaaaa", "bbbbbbbbbbbb"]):
            folder = files.open_folder(self.folder, [])
            files.write_file(folder, "f.bin", lambda out: out.write(b"data"))
            folder.close()
        with open(outside.name, "rb") as f:
            self.assertEqual(f.read(), b"")
        with open(os.path.join(self.folder, "f.bin"), "rb") as f:
            self.assertEqual(f.read(), b"data")


class Links(Writer):
    def setUp(self):
        super().setUp()
        self.outside = tempfile.TemporaryDirectory()
        self.addCleanup(self.outside.cleanup)

    def test_a_linked_subfolder_is_not_followed_out_of_the_output_folder(self):
        os.symlink(self.outside.name, os.path.join(self.folder, "beauty"))
        err, error = self.render(pattern="{pass}/{node}.{ext}")
        self.assertEqual(os.listdir(self.outside.name), [])
        self.assertEqual([os.path.relpath(p, self.folder) for p, _ in error.failed],
                         [os.path.join("beauty", "node.png")])
        self.assertIn("not followed", str(error))
        self.assertEqual(self.walk(), ["depth/node.png", "normals/node.png",
                                       "settings/node.json"])

    def test_a_link_at_a_final_name_is_replaced_not_followed(self):
        target = os.path.join(self.outside.name, "target")
        with open(target, "wb") as f:
            f.write(b"keep")
        os.symlink(target, os.path.join(self.folder, "node_beauty.png"))
        self.render()
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"keep")
        self.assertFalse(os.path.islink(os.path.join(self.folder, "node_beauty.png")))
        self.assertEqual(self.files(), NAMES)


class LostFiles(Writer):
    def check_lost(self, outcome, lost, folder=None):
        """The files of `lost` are absent and named by the exception; the others are saved."""
        err, error = outcome
        folder = folder or self.folder
        kept = [n for n in NAMES if n not in lost]
        self.assertEqual(self.files(), kept)
        self.assertEqual(sorted(os.path.basename(p) for p in cb.last_saved), kept)
        self.assertEqual(sorted(os.path.basename(p) for p, _ in error.failed), sorted(lost))
        for name in lost:
            self.assertIn(os.path.join(folder, name), str(error))
            self.assertIn("could not save %s" % os.path.join(folder, name), err)
        self.assertIn("could not save %d of 4 files" % len(lost), str(error))
        self.assertEqual(temporaries(self.folder), [])

    def test_a_folder_that_takes_no_files_fails_every_file(self):
        real_open = os.open

        def read_only(path, flags, *args, **kwargs):
            if flags & os.O_CREAT:
                raise OSError(errno.EROFS, os.strerror(errno.EROFS), path)
            return real_open(path, flags, *args, **kwargs)

        with mock.patch.object(os, "open", read_only):
            outcome = self.render()
        self.check_lost(outcome, NAMES)

    def test_a_write_that_fails_midway_leaves_no_file_and_the_others_are_saved(self):
        real_fdopen = os.fdopen
        opened = []

        class FillsUp:
            """A file that takes a few bytes, then reports a full disk."""

            def __init__(self, f):
                self.f, self.room = f, 16

            def write(self, data):
                if len(data) > self.room:
                    self.f.write(bytes(data[:self.room]))
                    raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
                self.room -= len(data)
                return self.f.write(data)

            def __getattr__(self, name):
                return getattr(self.f, name)

            def __enter__(self):
                return self

            def __exit__(self, *exc):
                self.f.close()

        def fdopen(fd, *args, **kwargs):
            opened.append(fd)
            f = real_fdopen(fd, *args, **kwargs)
            return FillsUp(f) if len(opened) == 1 else f  # the first file written

        with mock.patch.object(os, "fdopen", fdopen):
            outcome = self.render()
        self.check_lost(outcome, [os.path.basename(p) for p, _ in outcome[1].failed])
        self.assertEqual(len(outcome[1].failed), 1)

    def test_a_subfolder_that_cannot_be_made_loses_only_its_files(self):
        open(os.path.join(self.folder, "normals"), "w").close()  # a file where a folder goes
        err, error = self.render(pattern="{pass}/{node}.{ext}")
        self.assertEqual([os.path.relpath(p, self.folder) for p, _ in error.failed],
                         [os.path.join("normals", "node.png")])
        self.assertEqual(self.walk(), ["beauty/node.png", "depth/node.png", "normals",
                                       "settings/node.json"])

    def test_a_name_long_in_bytes_is_saved(self):
        name = "ж" * 110
        err, error = self.render(name=name)
        self.assertIsNone(error, err)
        self.assertEqual(len(self.files()), 4)
        for saved in self.files():
            self.assertLessEqual(len(saved.encode()), 255)
            self.assertTrue(saved.startswith("ж" * 90), saved)

    @unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0,
                         "mounting a small filesystem needs root")
    def test_a_full_filesystem_loses_only_the_files_that_do_not_fit(self):
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", self.folder],
                          capture_output=True).returncode != 0:
            self.skipTest("cannot mount a tmpfs here")
        self.addCleanup(subprocess.run, ["umount", self.folder], check=True)
        self.arnold.add("node", ALL)
        with self.stderr():
            # 256 x 200 of noise does not compress: the beauty alone is 150 kB.
            cb.render_setup("node", "cam", 256, 200, 3, False, 1, 0, 0, 255, 199)
            send_window(0, (0, 0, 255, 199), 3, 1, 1)
            for kind in (2, 3):
                cb.receive_bucket(0, 0, 0, 0, 0, 3, kind, 0)
            send_window(0, (0, 0, 7, 7), 3, 2, 2)
            send_window(0, (0, 0, 7, 7), 3, 3, 3)
            with self.assertRaises(cb.SaveError) as raised:
                cb.render_finished()
        self.assertEqual([os.path.basename(p) for p, _ in raised.exception.failed],
                         ["node_beauty.png"])
        self.assertEqual(self.files(), ["node_depth.png", "node_normals.png",
                                        "node_settings.json"])


if __name__ == "__main__":
    unittest.main()
