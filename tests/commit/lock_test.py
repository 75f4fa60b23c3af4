#!/usr/bin/env python3
"""The folder locks between processes: readers share, writers wait, kills and other users.

Each test runs the host of tests/commit (one exported call per command); `hold SECONDS` keeps a
call inside its callback once its folders are locked, so that the other process meets a held
lock. The tests assert on outcomes (the second call finished while the first was still held, its
exit status), not on timings.

usage: lock_test.py --host COMMIT_HOST --engine DIR [unittest options]
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HOST = ENGINE = None
HOLD = 5  # seconds a held call waits inside its callback


class Locks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="nol-locks-")
        os.chmod(cls.work, 0o755)  # another user's process reads the sets too
        cls.write_set("old", {"a.ptn": b"rule a 1\n" * 400, "b.ptn": b"rule b\n" * 300,
                              "c.ptn": b"rule c\n" * 200})
        cls.write_set("new", {"a.ptn": b"rule a 2\n" * 420, "b.ptn": b"rule b\n" * 300,
                              "d.ptn": b"rule d\n" * 100})
        cls.run_host("build", cls.path("old"), cls.path("new"), cls.path("update.diff"),
                     cls.temp("t-build"), ENGINE, check=0)
        cls.old_digest = cls.run_host("hash", cls.path("old"), cls.temp("t-build"),
                                      check=0).stdout.strip()
        reference = cls.fresh("reference")
        cls.apply(reference, reference, cls.temp("t-build"), check=0)
        cls.new_digest = cls.run_host("hash", reference, cls.temp("t-build"),
                                      check=0).stdout.strip()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.started = []

    def tearDown(self):
        for p in self.started:
            if p.poll() is None:
                p.kill()
            p.communicate()

    # ---- helpers -------------------------------------------------------------------------

    @classmethod
    def path(cls, name):
        return os.path.join(cls.work, name)

    @classmethod
    def temp(cls, name):
        p = cls.path(name)
        os.makedirs(p, exist_ok=True)
        return p

    @classmethod
    def write_set(cls, name, files):
        folder = cls.temp(name)
        for file, content in files.items():
            plain = cls.path("plain.tmp")
            with open(plain, "wb") as f:
                f.write(content)
            cls.run_host("pack", plain, os.path.join(folder, file), check=0)
            os.remove(plain)

    @classmethod
    def fresh(cls, name):
        p = cls.path(name)
        shutil.rmtree(p, ignore_errors=True)
        # Without a lock file that a killed holder of an earlier test left in the old set.
        shutil.copytree(cls.path("old"), p, ignore=shutil.ignore_patterns("~nol_lock"))
        return p

    @classmethod
    def run_host(cls, *args, check=None, prefix=()):
        r = subprocess.run([*prefix, HOST, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, timeout=120)
        if check is not None and r.returncode != check:
            raise AssertionError("%s -> %d\n%s" % (" ".join(args), r.returncode, r.stderr))
        return r

    @classmethod
    def apply(cls, src, dst, temp, check=None, prefix=()):
        return cls.run_host("apply", src, cls.path("update.diff"), dst, temp, ENGINE,
                            check=check, prefix=prefix)

    def start_held(self, *args, prefix=(), seconds=HOLD):
        """Starts `hold SECONDS ARGS` and returns once it holds its folders."""
        p = subprocess.Popen([*prefix, HOST, "hold", str(seconds), *args], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        self.started.append(p)
        line = p.stdout.readline()
        self.assertEqual(line.strip(), "held", "the held call did not get its folders: %s" %
                         (p.stderr.read() if p.poll() is not None else "still running"))
        return p

    def assert_still_held(self, p, what):
        self.assertIsNone(p.poll(), "%s finished only after the held call let go" % what)

    # ---- tests ---------------------------------------------------------------------------

    def test_two_hashes_of_one_set_run_side_by_side(self):
        held = self.start_held("hash", self.path("old"), self.temp("t-a"))
        r = self.run_host("hash", self.path("old"), self.temp("t-b"))
        self.assert_still_held(held, "the second hash")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.strip(), self.old_digest)
        out, err = held.communicate(timeout=60)
        self.assertEqual(held.returncode, 0, err)
        self.assertEqual(out.split()[-1], self.old_digest)

    def test_two_applies_from_one_source_into_two_destinations_run_side_by_side(self):
        src = self.fresh("src")
        one, two = self.fresh("dst1"), self.fresh("dst2")
        held = self.start_held("apply", src, self.path("update.diff"), one, self.temp("t-a"),
                               ENGINE)
        r = self.apply(src, two, self.temp("t-b"))
        self.assert_still_held(held, "the second apply")
        self.assertEqual(r.returncode, 0, r.stderr)
        _, err = held.communicate(timeout=60)
        self.assertEqual(held.returncode, 0, err)
        for folder, digest in ((src, self.old_digest), (one, self.new_digest),
                               (two, self.new_digest)):
            self.assertEqual(self.run_host("hash", folder, self.temp("t-c"), check=0)
                             .stdout.strip(), digest, folder)

    def test_a_hash_during_a_build_of_the_same_sets_runs_side_by_side(self):
        held = self.start_held("build", self.path("old"), self.path("new"),
                               self.path("other.diff"), self.temp("t-a"), ENGINE)
        r = self.run_host("hash", self.path("new"), self.temp("t-b"))
        self.assert_still_held(held, "the hash")
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_a_writer_waits_for_the_reader_of_its_folder(self):
        folder = self.fresh("read-then-write")
        held = self.start_held("hash", folder, self.temp("t-a"))
        writer = subprocess.Popen([HOST, "apply", folder, self.path("update.diff"), folder,
                                   self.temp("t-b"), ENGINE], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        self.started.append(writer)
        out, err = held.communicate(timeout=60)
        self.assertEqual(held.returncode, 0, err)
        self.assertEqual(out.split()[-1], self.old_digest, "the reader saw the old set whole")
        self.assertIsNone(writer.poll(), "the writer did not wait for the reader")
        _, err = writer.communicate(timeout=60)
        self.assertEqual(writer.returncode, 0, err)
        self.assertEqual(self.run_host("hash", folder, self.temp("t-c"), check=0).stdout.strip(),
                         self.new_digest)

    def test_a_killed_holder_holds_nothing(self):
        folder = self.fresh("killed-reader")
        held = self.start_held("hash", folder, self.temp("t-a"), seconds=60)
        held.send_signal(signal.SIGKILL)
        held.wait()
        self.assertTrue(os.path.exists(os.path.join(folder, "~nol_lock")),
                        "a killed holder leaves its lock file")
        r = self.apply(folder, folder, self.temp("t-b"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(os.path.exists(os.path.join(folder, "~nol_lock")),
                         "the next holder takes it and removes it")

    @unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0 and shutil.which("setpriv"),
                         "needs root and setpriv to run a process as another user")
    def test_a_user_who_cannot_write_the_set_does_not_delay_an_apply(self):
        folder = self.fresh("read-only-user")
        os.chmod(folder, 0o755)
        nobody = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
        temp = self.temp("t-nobody")
        os.chown(temp, 65534, 65534)
        # A library call of that user, held inside its callback, and a process of that user that
        # flocks everything it can open in the folder (the folder itself and its files).
        reader = self.start_held("hash", folder, temp, prefix=nobody, seconds=60)
        script = ("import fcntl, os, sys, time\n"
                  "d = sys.argv[1]\n"
                  "fds = [os.open(d, os.O_RDONLY)]\n"
                  "for n in os.listdir(d):\n"
                  "    try: fds.append(os.open(os.path.join(d, n), os.O_RDONLY))\n"
                  "    except OSError: pass\n"
                  "for fd in fds: fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                  "print('held', flush=True)\n"
                  "time.sleep(60)\n")
        flocker = subprocess.Popen([*nobody, sys.executable, "-c", script, folder],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.started.append(flocker)
        self.assertEqual(flocker.stdout.readline().strip(), "held", flocker.stderr.read()
                         if flocker.poll() is not None else "")
        start = time.monotonic()
        r = self.apply(folder, folder, self.temp("t-root"))
        took = time.monotonic() - start
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_still_held(reader, "the apply")
        self.assert_still_held(flocker, "the apply")
        # The apply alone takes a fraction of a second; a wait for a lock would take 10.
        self.assertLess(took, 5, "the apply was held off")
        self.assertEqual(self.run_host("hash", folder, self.temp("t-c"), check=0).stdout.strip(),
                         self.new_digest)

    @unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0 and shutil.which("mount"),
                         "needs root to mount a small file system")
    def test_a_writer_with_no_room_for_the_lock_file_is_refused_a_reader_reads(self):
        disk = self.temp("full-disk")
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m,nr_inodes=32", "tmpfs", disk],
                          capture_output=True).returncode != 0:
            self.skipTest("cannot mount a tmpfs here")
        self.addCleanup(subprocess.run, ["umount", "-l", disk])
        folder = os.path.join(disk, "set")
        shutil.copytree(self.path("old"), folder, ignore=shutil.ignore_patterns("~nol_lock"))
        # Every inode taken: not even an empty lock file fits.
        try:
            for i in range(64):
                open(os.path.join(disk, "filler%d" % i), "w").close()
        except OSError:
            pass
        r = self.apply(folder, folder, self.temp("t-a"))
        self.assertEqual(r.returncode, 11, r.stderr)
        self.assertIn("there is no room for its lock file", r.stderr)
        r = self.run_host("hash", folder, self.temp("t-b"))
        self.assertEqual((r.returncode, r.stdout.strip()), (0, self.old_digest), r.stderr)


def main():
    global HOST, ENGINE
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--engine", required=True)
    args, rest = ap.parse_known_args()
    HOST, ENGINE = os.path.abspath(args.host), os.path.abspath(args.engine)
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()
