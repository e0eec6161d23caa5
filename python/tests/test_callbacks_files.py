"""Files written whole or not at all, one failure costing only its own file: temporaries that
are locked while written where locks exist and removed only when old and held by no one, each
file flushed before its rename and its folder after, folders entered without following a link,
the output folder tried at set-up. The Windows branches run here too, with a file that is open
refused its removal and its move, as Windows refuses them."""

import contextlib
import errno
import os
import signal
import stat
import subprocess
import sys
import tempfile
import time
import types
import unittest
from unittest import mock

import orvend_mtoa_callbacks as cb
from orvend_mtoa_callbacks import files
from callbacks_support import KINDS, SAVE_ALL, WINDOW, ModuleTest, send_window, setup

try:
    import fcntl
except ImportError:
    fcntl = None

ALL = dict(SAVE_ALL, saveSettings=True)
NAMES = ["node_beauty.png", "node_depth.png", "node_normals.png", "node_settings.json"]

# Saves one render into argv[1] as the module does, stopping inside the write of its first
# file; says "writing" once the temporary file is there, and goes on at a line on its stdin.
STUCK_CHILD = r"""if True:
    import ctypes, os, sys
    real_fdopen = os.fdopen
    class Stuck:
        stopped = False
        def __init__(self, f): self.f = f
        def write(self, data):
            if Stuck.stopped:
                return self.f.write(data)
            Stuck.stopped = True
            self.f.write(bytes(data[:100])); self.f.flush()
            print("writing", flush=True)
            sys.stdin.readline()
            return 100 + self.f.write(bytes(data[100:]))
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


def age(path, seconds):
    """Sets the file's times `seconds` into the past."""
    then = time.time() - seconds
    os.utime(path, (then, then), follow_symlinks=False)


OLD, YOUNG = 2 * 3600, 50 * 60  # ages of temporaries: well past the cleaner's hour, and within


class Unbounded(BaseException):
    """Raised by a fake lock called more often than any bounded retry would call it; not an
    OSError, so that no handler of the module takes it."""


def fake_fcntl(flock):
    """An fcntl module whose flock is `flock`, counting its calls in `.calls`."""
    calls = []

    def counted(fd, how):
        calls.append(fd)
        if len(calls) > 200:
            raise Unbounded("flock called %d times" % len(calls))
        return flock(fd, how)

    return types.SimpleNamespace(flock=counted, LOCK_EX=2, LOCK_NB=4, LOCK_UN=8, calls=calls)


def failing(number):
    def flock(fd, how):
        raise OSError(number, os.strerror(number))
    return flock


def open_files():
    """(device, inode) of every file this process holds open."""
    held = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            status = os.stat("/proc/self/fd/" + fd)
        except OSError:
            continue
        held.add((status.st_dev, status.st_ino))
    return held


@contextlib.contextmanager
def windows():
    """The module's Windows branches on this system: no fcntl, folders by path, and a file that
    is open can be neither removed nor moved, nor replaced."""
    real_unlink, real_replace = os.unlink, os.replace

    def refuse_if_open(path, dir_fd):
        try:
            status = os.stat(path, dir_fd=dir_fd, follow_symlinks=False)
        except OSError:
            return
        if (status.st_dev, status.st_ino) in open_files():
            raise PermissionError(errno.EACCES, "the file is open in a process", path)

    def unlink(path, *, dir_fd=None):
        refuse_if_open(path, dir_fd)
        real_unlink(path, dir_fd=dir_fd)

    def replace(source, target, *, src_dir_fd=None, dst_dir_fd=None):
        refuse_if_open(source, src_dir_fd)
        refuse_if_open(target, dst_dir_fd)
        real_replace(source, target, src_dir_fd=src_dir_fd, dst_dir_fd=dst_dir_fd)

    with mock.patch.object(files, "fcntl", None), mock.patch.object(files, "_BY_DIR_FD", False), \
            mock.patch.object(os, "unlink", unlink), mock.patch.object(os, "replace", replace):
        yield


needs_proc = unittest.skipUnless(os.path.isdir("/proc/self/fd"),
                                 "the Windows branches are run where /proc lists open files")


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
            [sys.executable, "-c", STUCK_CHILD, self.folder], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        self.addCleanup(child.stdout.close)
        self.addCleanup(child.stderr.close)
        self.addCleanup(child.stdin.close)
        self.addCleanup(child.wait)
        self.addCleanup(child.kill)
        self.assertEqual(child.stdout.readline(), b"writing\n")
        return child

    def view(self):
        """The output folder entered as a save enters it."""
        folder = files.open_folder(self.folder, [])
        self.addCleanup(folder.close)
        return folder

    def in_subfolder(self, name):
        """Points ORVEND_OUTPUT_DIR at a new subfolder `name`; returns its path."""
        path = os.path.join(self.folder, name)
        os.mkdir(path)
        patch = mock.patch.dict(os.environ, {"ORVEND_OUTPUT_DIR": path})
        patch.start()
        self.addCleanup(patch.stop)
        return path


class Temporaries(Writer):
    def test_a_live_writers_temporary_is_kept_whatever_its_process_looks_like(self):
        child = self.stuck_child()
        [live] = temporaries(self.folder)
        # From another PID namespace, or with the same host name elsewhere, a live writer's
        # process is not visible: its age, and once old its lock, is what counts.
        for seconds in (0, OLD):
            age(os.path.join(self.folder, live), seconds)
            with mock.patch.object(os, "kill", side_effect=ProcessLookupError):
                err, error = self.render()
            self.assertIsNone(error, err)
            self.assertIn(live, temporaries(self.folder))
            self.assertNotIn("removed", err)
        child.send_signal(signal.SIGKILL)
        child.wait()
        # Killed: its old temporary is held by no one, and the next save removes it.
        err, error = self.render()
        self.assertEqual(temporaries(self.folder), [])
        self.assertIn("removed 1 temporary file left by a save that was killed: "
                      + os.path.join(self.folder, live), err)
        self.assertLessEqual(len(live), 32)

    def test_the_writer_holds_its_temporary_locked_and_the_cleaner_leaves_it(self):
        seen = []

        def encode(out):
            [name] = temporaries(self.folder)
            age(os.path.join(self.folder, name), OLD)  # the lock alone keeps it now
            other = os.open(os.path.join(self.folder, name), os.O_RDONLY)
            try:
                with self.assertRaises(BlockingIOError):
                    fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)
            finally:
                os.close(other)
            seen.append(files.remove_stale_temporaries(folder))
            out.write(b"data")

        folder = self.view()
        files.write_file(folder, "f.bin", encode)
        self.assertEqual(seen, [[]])
        self.assertEqual(self.files(), ["f.bin"])
        # An old unlocked one of the module's naming is stale; a young one may be a save that
        # runs where locks are not seen; other names are not its own.
        for name, seconds in ((".orvend-0123456789ab.tmp", OLD), (".orvend-0123456789ac.tmp", 0),
                              (".orvend-0123456789ad.tmp", YOUNG),
                              (".f.bin.host.1.2.tmp", OLD), ("x.tmp", OLD)):
            open(os.path.join(self.folder, name), "w").close()
            age(os.path.join(self.folder, name), seconds)
        self.assertEqual(files.remove_stale_temporaries(folder), [".orvend-0123456789ab.tmp"])
        self.assertEqual(temporaries(self.folder), [".f.bin.host.1.2.tmp",
                                                    ".orvend-0123456789ac.tmp",
                                                    ".orvend-0123456789ad.tmp"])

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


class Locks(Writer):
    """Locks that are missing, held at once by another, or seen by one machine only."""

    def test_a_file_system_without_locks_is_written_unlocked_and_said_once(self):
        for number in (errno.ENOLCK, errno.EOPNOTSUPP, errno.EINVAL):
            with self.subTest(error=errno.errorcode[number]):
                folder = self.in_subfolder(errno.errorcode[number])
                for name, seconds in ((".orvend-00000000000a.tmp", OLD),
                                      (".orvend-00000000000b.tmp", YOUNG)):
                    open(os.path.join(folder, name), "w").close()
                    age(os.path.join(folder, name), seconds)
                with mock.patch.object(files, "fcntl", fake_fcntl(failing(number))):
                    err, error = self.render()
                self.assertIsNone(error, err)
                # Without locks the age alone decides.
                self.assertEqual(self.files(folder), [".orvend-00000000000b.tmp"] + NAMES)
                self.assertIn("removed 1 temporary file", err)
                self.assertEqual(err.count("gives no file locks"), 1, err)
                self.assertIn("gives no file locks in %s (%s" % (folder, "[Errno %d] %s" % (
                    number, os.strerror(number))), err)

    def test_a_temporary_locked_at_once_by_another_is_removed_for_another_name(self):
        for held, written in ((2, True), (1000, False)):
            with self.subTest(held=held):
                self.clear()
                tries = []

                def flock(fd, how):
                    tries.append(fd)
                    if len(tries) <= held:
                        raise BlockingIOError(errno.EWOULDBLOCK, "held by a cleaner")

                with mock.patch.object(files, "fcntl", fake_fcntl(flock)):
                    if written:
                        files.write_file(self.view(), "f.bin", lambda out: out.write(b"data"))
                    else:
                        with self.assertRaises(OSError):
                            files.write_file(self.view(), "f.bin", lambda out: None)
                self.assertEqual(self.files(), ["f.bin"] if written else [])
                self.assertLessEqual(len(tries), 16)

    def test_two_nodes_whose_locks_do_not_see_each_other(self):
        # Node 1 (a process of its own) is writing; node 2's locks see none of node 1's.
        node1 = self.stuck_child()
        [live] = temporaries(self.folder)
        with mock.patch.object(files, "fcntl", fake_fcntl(lambda fd, how: None)):
            err, error = self.render()
        self.assertIsNone(error, err)
        self.assertEqual(temporaries(self.folder), [live])
        node1.stdin.write(b"go on\n")
        node1.stdin.flush()
        self.assertEqual(node1.wait(timeout=60), 0, node1.stderr.read().decode())
        self.assertEqual(temporaries(self.folder), [])
        with open(os.path.join(self.folder, "x_beauty.png"), "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


@needs_proc
class Windows(Writer):
    """No fcntl: an open file cannot be removed, and the age keeps a closed one."""

    def test_a_finished_temporary_waiting_for_its_move_is_kept(self):
        # Another process's cleanup runs between this one's close and its move.
        with windows():
            writer, cleaner = self.view(), self.view()
            real_replace, removed = os.replace, []

            def replace(*args, **kwargs):
                removed.extend(files.remove_stale_temporaries(cleaner))
                real_replace(*args, **kwargs)

            with mock.patch.object(os, "replace", replace):
                files.write_file(writer, "f.bin", lambda out: out.write(b"data"))
        self.assertEqual(removed, [])
        self.assertEqual(self.files(), ["f.bin"])

    def test_the_cleaner_removes_an_old_closed_temporary_only(self):
        names = {".orvend-00000000000a.tmp": (OLD, False), ".orvend-00000000000b.tmp": (OLD, True),
                 ".orvend-00000000000c.tmp": (YOUNG, False)}
        for name, (seconds, _) in names.items():
            open(os.path.join(self.folder, name), "w").close()
            age(os.path.join(self.folder, name), seconds)
        with open(os.path.join(self.folder, ".orvend-00000000000b.tmp"), "rb"), windows():
            removed = files.remove_stale_temporaries(self.view())
        self.assertEqual(removed, [".orvend-00000000000a.tmp"])
        self.assertEqual(temporaries(self.folder),
                         [".orvend-00000000000b.tmp", ".orvend-00000000000c.tmp"])


class Durable(Writer):
    """Each file flushed before its rename, and its folder after (none on Windows)."""

    @contextlib.contextmanager
    def recorded(self):
        """Records the flushes, with the size of the file flushed, and the renames."""
        events = []
        real_fsync, real_replace = os.fsync, os.replace

        def fsync(fd):
            status = os.fstat(fd)
            events.append(("folder",) if stat.S_ISDIR(status.st_mode)
                          else ("file", status.st_size))
            real_fsync(fd)

        def replace(source, target, **kwargs):
            real_replace(source, target, **kwargs)
            events.append(("rename", os.path.basename(target)))

        with mock.patch.object(os, "fsync", fsync), mock.patch.object(os, "replace", replace):
            yield events

    def test_each_file_is_flushed_before_its_rename_and_its_folder_after(self):
        branches = [("descriptors", contextlib.nullcontext, True),
                    ("paths", lambda: mock.patch.object(files, "_BY_DIR_FD", False), True)]
        if os.path.isdir("/proc/self/fd"):
            branches.append(("windows", windows, False))
        for branch, entered, folders in branches:
            with self.subTest(branch=branch):
                self.clear()
                with entered(), self.recorded() as events:
                    err, error = self.render()
                self.assertIsNone(error, err)
                renamed = [e[1] for e in events if e[0] == "rename"]
                self.assertEqual(sorted(renamed), NAMES)
                expected = []
                for name in renamed:
                    expected += [("file", os.path.getsize(os.path.join(self.folder, name))),
                                 ("rename", name)] + ([("folder",)] if folders else [])
                self.assertEqual(events, expected)

    def test_a_flush_that_fails_keeps_the_old_file(self):
        # A write error told only at the flush (a full quota on a file server, an I/O error).
        with open(os.path.join(self.folder, "node_beauty.png"), "wb") as f:
            f.write(b"the last frame")
        real_fsync = os.fsync
        cases = [("file", errno.EDQUOT, ["node_beauty.png"]), ("folder", errno.EINVAL, [])]
        for what, number, lost in cases:
            with self.subTest(what=what, error=errno.errorcode[number]):
                flushes = []

                def fsync(fd):
                    folder = stat.S_ISDIR(os.fstat(fd).st_mode)
                    flushes.append(fd)
                    if folder == (what == "folder") and (folder or len(flushes) == 1):
                        raise OSError(number, os.strerror(number))
                    real_fsync(fd)

                with mock.patch.object(os, "fsync", fsync):
                    err, error = self.render()
                self.assertEqual(sorted(os.path.basename(p) for p, _ in
                                        (error.failed if error else [])), lost)
                self.assertEqual(self.files(), NAMES)
                self.assertEqual(temporaries(self.folder), [])
                if lost:
                    with open(os.path.join(self.folder, "node_beauty.png"), "rb") as f:
                        self.assertEqual(f.read(), b"the last frame")


class SetUp(Writer):
    """The output folder tried at set-up: said then, and the save still fails."""

    def test_a_folder_that_takes_no_files_is_said_at_set_up(self):
        under_file = os.path.join(self.folder, "file", "out")
        open(os.path.join(self.folder, "file"), "w").close()
        real_open, real_fdopen = os.open, os.fdopen

        def read_only(path, flags, *args, **kwargs):
            if flags & os.O_CREAT:
                raise OSError(errno.EROFS, os.strerror(errno.EROFS), path)
            return real_open(path, flags, *args, **kwargs)

        class Full:
            def __init__(self, f):
                self.f = f

            def write(self, data):
                raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

            def __enter__(self):
                return self

            def __exit__(self, *exc):
                self.f.close()

        cases = [("a file where it goes", under_file, {}, errno.ENOTDIR),
                 ("read-only", self.folder, {"open": read_only}, errno.EROFS),
                 ("full", self.folder, {"fdopen": lambda fd, *a: Full(real_fdopen(fd, *a))},
                  errno.ENOSPC)]
        for case, folder, patches, number in cases:
            with self.subTest(case), mock.patch.dict(os.environ, {"ORVEND_OUTPUT_DIR": folder}):
                cb.reset()
                for name in ("a", "b", "c"):
                    self.arnold.add(name, ALL)
                with contextlib.ExitStack() as stack:
                    for function, replacement in patches.items():
                        stack.enter_context(mock.patch.object(os, function, replacement))
                    err = stack.enter_context(self.stderr())
                    for name in ("a", "b", "c"):
                        setup(3, name=name, buckets=1)
                    said = err.getvalue()
                    for kind in KINDS:
                        send_window(0, WINDOW, 3, kind, kind)
                    for _ in range(2):
                        cb.render_finished()
                    with self.assertRaises(cb.SaveError):
                        cb.render_finished()
                self.assertEqual(said.count("cannot write in the output folder"), 1, said)
                self.assertIn("cannot write in the output folder %s (" % folder, said)
                self.assertIn(os.strerror(number), said)
                self.assertEqual(temporaries(self.folder), [])

    def test_a_folder_that_takes_files_is_left_as_it_was(self):
        cases = [("a folder missing", contextlib.nullcontext()),
                 ("no locks", mock.patch.object(files, "fcntl",
                                                fake_fcntl(failing(errno.ENOLCK))))]
        for case, patch in cases:
            folder = os.path.join(self.folder, case)
            with self.subTest(case), mock.patch.dict(os.environ, {"ORVEND_OUTPUT_DIR": folder}), \
                    patch, self.stderr() as err:
                cb.reset()
                setup(3, buckets=1)
            self.assertEqual(err.getvalue(), "")
            self.assertEqual(self.files(folder), [])  # made, as a save makes it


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
        outgrown = []

        class FillsUp:
            """A file that takes a few bytes, then reports a full disk."""

            def __init__(self, f):
                self.f, self.room = f, 16

            def write(self, data):
                # Only the first file that outgrows the room fails (the set-up's try of the
                # folder writes less).
                if len(data) > self.room and not outgrown:
                    outgrown.append(self)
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
            return FillsUp(real_fdopen(fd, *args, **kwargs))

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


class LinksByPath(Links):
    """The folder code that goes by paths, where a system has no descriptor-relative calls."""

    def setUp(self):
        super().setUp()
        patch = mock.patch.object(files, "_BY_DIR_FD", False)
        patch.start()
        self.addCleanup(patch.stop)


@needs_proc
class LostFilesOnWindows(LostFiles):
    """A failed file removed after its close, as Windows removes no open file."""

    def setUp(self):
        super().setUp()
        emulation = windows()
        emulation.__enter__()
        self.addCleanup(emulation.__exit__, None, None, None)


if __name__ == "__main__":
    unittest.main()
