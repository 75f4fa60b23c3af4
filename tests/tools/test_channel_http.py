"""nolpatch update against a channel on a web server, as a host meets one: the server is
tests/channel/fetch_server.py serving a channel folder that publish made, on 127.0.0.1 in this
process, with the faults of a real one (an error status, a hang, a connection that breaks off, a
file replaced on the mirror). Each fetch failure has its own exit status; SET is never left
between two releases, whatever happens to the download or to the process."""

import hashlib
import os
import random
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from cli_support import SOURCE_DIR, ToolTestCase, posix_only, read, releases, run, \
    tool_command, write

# No proxy of the machine may stand between the tool and the test's server.
os.environ["no_proxy"] = "127.0.0.1"
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "channel"))
from fetch_server import Server  # noqa: E402

# The tool's exit statuses of a failed fetch (tools/nolpatch/exit_status.h).
EXIT_NETWORK, EXIT_NOT_FOUND, EXIT_HTTP_ERROR, EXIT_TIMEOUT = 21, 29, 30, 31
EXIT_FILE_MISMATCH, EXIT_TOO_LARGE = 27, 32

# The names a commit gives the files it stages and the files it keeps aside.
COMMIT_LEFTOVER = re.compile(r"~nol_(new|old)_[0-9a-f]+\.tmp")


def third_release(second):
    """A release after `second`: one file changed, one dropped."""
    files = dict(second)
    files["rules.cf"] = files["rules.cf"].replace(b"RULE_0200", b"RULE_2200") + b"# r3\n"
    del files["urls.txt"]
    return files


class Channel:
    """Releases 1 and 2 (and 3, not yet published) of a set, a key pair and a channel folder
    holding releases 1 and 2, made once for a test class."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="nolhttp")
        helper = ToolTestCase()
        helper.dir = self.dir
        helper.assertEqual = unittest.TestCase().assertEqual
        first, second = releases()
        self.plain = {1: first, 2: second, 3: third_release(second)}
        self.sets = {n: helper.pack_set(f"release-{n}", files) for n, files in self.plain.items()}
        self.digests = {n: helper.digest(folder) for n, folder in self.sets.items()}
        self.secret, self.public = self.path("secret.key"), self.path("public.key")
        helper.ok("keygen", self.secret, self.public)
        self.folder = self.path("channel")
        for n in (1, 2):
            self.publish(self.folder, n)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def publish(self, folder, release):
        done = run("publish", folder, self.sets[release], "--key", self.secret)
        assert done.status == 0, done

    def remove(self):
        shutil.rmtree(self.dir, True)


class HttpUpdateCase(ToolTestCase):
    """A fresh copy of release 1 as SET, and the shared channel behind a server of the test's
    own."""

    @classmethod
    def setUpClass(cls):
        cls.channel = Channel()

    @classmethod
    def tearDownClass(cls):
        cls.channel.remove()

    def setUp(self):
        super().setUp()
        self.set = self.path("set")
        shutil.copytree(self.channel.sets[1], self.set)
        self.state = self.path("state")

    def serve(self, folder=None):
        server = Server(root=folder or self.channel.folder)
        server.__enter__()
        self.addCleanup(server.__exit__)
        return server

    def update(self, url, *options, timeout=120):
        return run("update", self.set, url, "--key", self.channel.public, "--state", self.state,
                   *options, timeout=timeout)

    def files_of(self, folder, ignore=None):
        """{name: SHA-256} of every file in a folder but those `ignore` matches."""
        return {name: hashlib.sha256(read(os.path.join(folder, name))).hexdigest()
                for name in sorted(os.listdir(folder)) if not (ignore and ignore.fullmatch(name))}

    def assertRelease(self, release, ignore=None):
        """SET holds exactly `release`'s files: no other file, no leftover of a commit."""
        self.assertEqual(self.files_of(self.set, ignore), self.files_of(self.channel.sets[release]))


class HttpFailures(HttpUpdateCase):
    """What the server does to a fetch decides the exit status; SET stays release 1."""

    def test_each_failure_has_its_own_status(self):
        server = self.serve()
        cases = [
            # (mode, options, status, words in the closing line)
            ("status-404", [], EXIT_NOT_FOUND, "HTTP 404 for"),
            ("status-404.updates", [], EXIT_NOT_FOUND, "HTTP 404 for"),
            ("status-500", ["--retries", "1"], EXIT_HTTP_ERROR, "HTTP 500 for"),
            ("status-503.updates", ["--retries", "0"], EXIT_HTTP_ERROR, "HTTP 503 for"),
            ("status-403", [], EXIT_HTTP_ERROR, "HTTP 403 for"),
            ("hang", ["--timeout", "1", "--retries", "0"], EXIT_TIMEOUT, "timed out"),
            ("hang.updates", ["--timeout", "1", "--retries", "0"], EXIT_TIMEOUT, "timed out"),
            ("stall.updates", ["--timeout", "1", "--retries", "0"], EXIT_TIMEOUT, "timed out"),
            ("cut.updates", ["--retries", "0"], EXIT_NETWORK, "network error"),
        ]
        for n, (mode, options, status, words) in enumerate(cases):
            with self.subTest(mode):
                result = self.update(server.url(mode, f"t{n}"), *options)
                self.assertEqual(result.status, status, result)
                self.assertIn(words, result.err)
                self.assertEqual(result.err.count("\n"), 1, result)  # one closing line
                self.assertRelease(1)
        # Nothing listening at all.
        result = self.update("http://127.0.0.1:1/channel", "--retries", "0")
        self.assertEqual(result.status, EXIT_NETWORK, result)
        self.assertRelease(1)

    def test_a_server_error_that_passes_is_retried(self):
        server = self.serve()
        result = self.update(server.url("fail-2.updates", "t"), "--retries", "2")
        self.assertEqual(result.status, 0, result)
        self.assertRelease(2)

    def test_a_download_that_breaks_off_resumes(self):
        server = self.serve()
        for mode in ("cut.updates", "cutnorange.updates", "cut"):
            with self.subTest(mode):
                shutil.rmtree(self.set)
                shutil.copytree(self.channel.sets[1], self.set)
                result = self.update(server.url(mode, mode), "--retries", "1")
                self.assertEqual(result.status, 0, result)
                self.assertRelease(2)
        # The second request of the cut file asked for the rest only.
        log = server.state.log["cut.updates"]
        updates = [line for line in log if line.startswith("updates/")]
        self.assertEqual(len(updates), 2, log)
        self.assertRegex(updates[1], r"\|bytes=[1-9][0-9]*-\|\"")

    def test_a_difference_file_that_is_not_the_one_the_index_names(self):
        folder = self.path("channel")
        shutil.copytree(self.channel.folder, folder)
        (diff,) = [os.path.join(folder, "updates", n) for n in os.listdir(os.path.join(folder,
                                                                                         "updates"))]
        data = bytearray(read(diff))
        data[len(data) // 2] ^= 0x40  # same size, another SHA-256
        write(diff, bytes(data))
        server = self.serve(folder)
        result = self.update(server.url("ok", "t"))
        self.assertEqual(result.status, EXIT_FILE_MISMATCH, result)
        self.assertIn("SHA-256", result.err)
        self.assertRelease(1)
        # A file longer than the index says is refused at the byte past its size.
        write(diff, bytes(data) + b"tail")
        result = self.update(server.url("ok", "t2"))
        self.assertEqual(result.status, EXIT_TOO_LARGE, result)
        self.assertRelease(1)


class HttpPublishMeanwhile(HttpUpdateCase):
    """A publish that replaces the index while a host downloads: the host ends at the old or the
    new latest release, never between, and the next update brings it to the new one."""

    def setUp(self):
        super().setUp()
        self.folder = self.path("channel")
        shutil.copytree(self.channel.folder, self.folder)
        self.server = self.serve(self.folder)

    def update_while_publishing(self, mode):
        """Starts an update whose `mode` requests wait at the gate, publishes release 3 once
        the first one is waiting, then opens the gate."""
        result = {}
        thread = threading.Thread(
            target=lambda: result.update(done=self.update(self.server.url(mode, mode))))
        thread.start()
        self.assertTrue(self.server.arrived.wait(60), "the update never asked")
        self.channel.publish(self.folder, 3)
        self.server.gate.set()
        thread.join(120)
        return result["done"]

    def test_publish_while_the_difference_file_downloads(self):
        done = self.update_while_publishing("gate.updates")
        self.assertEqual(done.status, 0, done)
        self.assertRelease(2)  # the old index's latest, whole
        self.assertEqual(self.update(self.server.url("ok", "after")).status, 0)
        self.assertRelease(3)

    def test_publish_between_the_index_and_its_signature(self):
        done = self.update_while_publishing("gate.signature")
        self.assertEqual(done.status, 0, done)
        self.assertRelease(3)  # the pair fetched again: the new index, whole


@posix_only
class HttpTerminal(HttpUpdateCase):
    """On a terminal a bar shows each file's download; into a pipe nothing but the lines."""

    def test_the_download_is_shown_on_a_terminal_only(self):
        server = self.serve()
        args = ["update", self.set, server.url("slow-50.updates", "bar"), "--key",
                self.channel.public, "--state", self.state]
        done = subprocess.run(["script", "-qec", " ".join(shlex.quote(a) for a in
                                                           tool_command(*args)), "/dev/null"],
                              capture_output=True, stdin=subprocess.DEVNULL, timeout=120)
        screen = done.stdout.decode("utf-8", "replace")
        self.assertEqual(done.returncode, 0, screen)
        # (the file's name cut to the terminal's width)
        self.assertRegex(screen, r"fetch \[#+\] index\.json\r")
        self.assertRegex(screen, r"fetch \[[#.]+\] updates/from-[0-9a-f]+")
        self.assertRelease(2)
        shutil.rmtree(self.set)
        shutil.copytree(self.channel.sets[1], self.set)
        piped = self.update(server.url("slow-50.updates", "pipe"))
        self.assertEqual(piped.status, 0, piped)
        self.assertNotIn("fetch [", piped.err)
        self.assertNotIn("\r", piped.err)


@posix_only
class HttpKills(HttpUpdateCase):
    """The update's processes killed at random moments (SIGKILL to all of them, as an out-of-
    memory kill or a power cut leaves things): SET is release 1 or 2 whole afterwards, and the
    next update finishes the job."""

    KILLS = int(os.environ.get("NOLPATCH_HTTP_KILLS", "20"))

    def start_update(self, url):
        return subprocess.Popen(
            tool_command("update", self.set, url, "--key", self.channel.public, "--state",
                         self.state, "-q"),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

    def test_kills_at_random_moments(self):
        server = self.serve()
        url = server.url("slow-5.updates", "kills")
        started = time.monotonic()
        self.assertEqual(self.start_update(url).wait(120), 0)
        duration = time.monotonic() - started
        rng = random.Random(int(os.environ.get("NOLPATCH_HTTP_KILL_SEED", "23")))
        for kill in range(self.KILLS):
            with self.subTest(kill=kill):
                shutil.rmtree(self.set)
                shutil.copytree(self.channel.sets[1], self.set)
                process = self.start_update(url)
                time.sleep(rng.uniform(0, duration))
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                process.wait(60)
                # Whatever the moment, the set digests as one release (the digest finishes an
                # interrupted commit first).
                digest = run("hash", self.set).out.split()[0]
                self.assertIn(digest, (self.channel.digests[1], self.channel.digests[2]))
                again = self.update(server.url("ok", f"after{kill}"))
                self.assertEqual(again.status, 0, again)
                # A kill after the commit's journal went but before the replaced files it kept
                # aside did leaves those under the commit's reserved names; the next apply into
                # SET removes them. Every other file is release 2's.
                self.assertRelease(2, ignore=COMMIT_LEFTOVER)


if __name__ == "__main__":
    unittest.main()
