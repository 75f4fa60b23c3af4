"""The tool's private working folders of runs that were killed whole (SIGKILL to the supervisor,
which takes its worker along): the next run removes them, decrypted content and all, and a run
that is alive keeps its folder while other runs start."""

import fcntl
import os
import signal
import subprocess
import unittest

from cli_support import TOOL, ToolTestCase, posix_only, run, share_large_update, wait_for

MARK = "~nolpatch_run.lock"


@posix_only
class WorkingFolders(ToolTestCase):
    @classmethod
    def setUpClass(cls):
        share_large_update(cls, "nolwork")

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["rm", "-rf", cls.shared])

    def setUp(self):
        super().setUp()
        self.tmp = self.path("tmp")  # TMPDIR: where the private folders appear
        os.mkdir(self.tmp)
        self.env = dict(os.environ, TMPDIR=self.tmp)

    def private(self):
        return sorted(os.path.join(self.tmp, n) for n in os.listdir(self.tmp)
                      if n.startswith("nolpatch-"))

    def start_apply(self, dst):
        """Starts an apply and returns once its own folder holds decrypted working files."""
        before = set(self.private())
        # A session of its own: the test can stop and continue the supervisor and its worker.
        process = subprocess.Popen([TOOL, "apply", self.old, self.diff, dst], env=self.env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   start_new_session=True)
        self.addCleanup(process.communicate)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        found = []

        def working():
            found[:] = [f for f in self.private() if f not in before and os.path.isdir(f)
                        and any(n.startswith("~ro_") for n in os.listdir(f))]
            return found

        wait_for(working, what="working files")
        return process, found[0]

    @staticmethod
    def run_is_over(folder):
        """Whether the run of `folder` has ended: its mark is free (as the next run sees it)."""
        fd = os.open(os.path.join(folder, MARK), os.O_RDWR)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            return False
        finally:
            os.close(fd)

    def test_the_next_run_removes_the_folder_of_a_run_killed_whole(self):
        for i in range(3):
            process, folder = self.start_apply(self.path(f"dst{i}"))
            self.assertEqual(self.private(), [folder], "this run's start removed the dead one")
            process.send_signal(signal.SIGKILL)  # the supervisor: nothing of it cleans up
            process.wait()
            wait_for(lambda: self.run_is_over(folder), timeout=30, what="the worker's end")
            self.assertTrue(any(n.startswith("~ro_") for n in os.listdir(folder)),
                            "the kill left decrypted content")
        self.ok("hash", self.new, env=self.env)
        self.assertEqual(self.private(), [], "the next run removed it")

    def test_a_live_runs_folder_survives_other_runs(self):
        dst = self.path("dst")
        process, live = self.start_apply(dst)
        # Stopped, it stays alive (and its mark held) however long the other runs take.
        os.killpg(process.pid, signal.SIGSTOP)
        try:
            for _ in range(2):
                self.ok("hash", self.new, env=self.env)
            self.assertTrue(os.path.isdir(live), "a live run's folder was removed")
        finally:
            os.killpg(process.pid, signal.SIGCONT)
        _, err = process.communicate(timeout=120)
        self.assertEqual(process.returncode, 0, err.decode("utf-8", "replace"))
        self.assertEqual(self.digest(dst), self.new_digest)
        self.assertEqual(self.private(), [])

    def test_folders_that_are_not_the_tools_own_stay(self):
        # Unmarked (another program's, or an older tool's), another user's name, a link.
        unmarked = os.path.join(self.tmp, "nolpatch-Ab12Cd")
        os.mkdir(unmarked, 0o700)
        other = os.path.join(self.tmp, "nolpatch-other")
        os.mkdir(other, 0o700)
        with open(os.path.join(other, MARK), "w"):
            pass
        os.symlink(self.shared, os.path.join(self.tmp, "nolpatch-Zz99Yy"))
        self.ok("hash", self.new, env=self.env)
        self.assertEqual(sorted(os.listdir(self.tmp)),
                         ["nolpatch-Ab12Cd", "nolpatch-Zz99Yy", "nolpatch-other"])
        self.assertTrue(os.path.exists(os.path.join(self.shared, "update.diff")))


if __name__ == "__main__":
    unittest.main()
