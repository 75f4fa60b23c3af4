"""End-to-end tests of the nolpatch tool: every subcommand against the real engine, the exit
statuses, the messages on standard error and the progress bar on a terminal."""

import os
import pty
import random
import select
import shlex
import signal
import subprocess
import sys
import time
import unittest

from cli_support import (EX_USAGE, ENGINE, TOOL, ToolTestCase, joined_digest, read, releases, run,
                         write)


class EndToEnd(ToolTestCase):
    """build, list, apply, hash and unpack on two releases of one set."""

    def setUp(self):
        super().setUp()
        self.old_plain, self.new_plain = releases()
        self.old = self.pack_set("old", self.old_plain)
        self.new = self.pack_set("new", self.new_plain)

    def test_build_list_apply_hash(self):
        diff = self.path("update.diff")
        self.ok("build", self.old, self.new, diff)
        self.assertGreater(os.path.getsize(diff), 0)
        self.assertEqual(self.leftovers(self.dir), [])

        listed = self.ok("list", diff).out.splitlines()
        self.assertEqual(listed, ["rules.cf", "senders.txt", "signatures.bin"])

        out = self.path("out")  # does not exist yet: apply makes it
        self.ok("apply", self.old, diff, out)
        self.assertEqual(self.unpack_set(out), self.new_plain)

        hashes = self.ok("hash", self.new, out, self.old).out.splitlines()
        digests = [line.split("  ")[0] for line in hashes]
        self.assertEqual(digests[0], digests[1])
        self.assertNotEqual(digests[0], digests[2])
        self.assertEqual([line.split("  ")[1] for line in hashes], [self.new, out, self.old])

    def test_every_build_switch_gives_a_working_difference(self):
        for option in ("0", "1", "2", "3"):
            with self.subTest(option=option):
                diff = self.path(f"update{option}.diff")
                self.ok("build", "--option", option, self.old, self.new, diff)
                out = self.path(f"out{option}")
                self.ok("apply", self.old, diff, out)
                self.assertEqual(self.unpack_set(out), self.new_plain)

    def test_apply_in_place_and_relative_paths(self):
        self.ok("build", "old", "new", "update.diff", cwd=self.dir)
        self.ok("apply", "old", "update.diff", "old", cwd=self.dir)
        self.assertEqual(self.unpack_set(self.old), self.new_plain)

    def test_non_ascii_paths(self):
        # UTF-8 on the command line, UTF-16 to the library, Windows-1252 in its lines.
        files = {"règles.cf": b"score R 1\n" * 100, "blocklist.txt": b"x@y.test\n" * 50}
        changed = dict(files, **{"règles.cf": b"score R 2\n" * 100})
        old = self.pack_set("jeu-ancien-é", files)
        new = self.pack_set("jeu-nouveau-é", changed)
        diff = self.path("mise-à-jour.diff")
        self.ok("build", old, new, diff)
        self.assertEqual(self.ok("list", diff).out, "blocklist.txt\nrègles.cf\n")
        out = self.path("résultat")
        verbose = self.ok("-v", "apply", old, diff, out)
        self.assertIn("résultat\\règles.cf", verbose.err)
        self.assertEqual(self.unpack_set(out), changed)

    def test_single_file_sets(self):
        # A set may be one encrypted pattern file on each side.
        diff = self.path("one.diff")
        self.ok("build", os.path.join(self.old, "rules.cf"), os.path.join(self.new, "rules.cf"),
                diff)
        self.assertEqual(self.ok("list", diff).out, "rules.cf\n")


class Failures(ToolTestCase):
    """Failed commands: the result code as exit status, the message on stderr, nothing lost."""

    def setUp(self):
        super().setUp()
        old_plain, new_plain = releases()
        self.old = self.pack_set("old", old_plain)
        self.new = self.pack_set("new", new_plain)
        self.diff = self.path("update.diff")
        self.ok("build", self.old, self.new, self.diff)

    def test_apply_to_the_wrong_old_set(self):
        dst = self.path("dst")
        result = run("apply", self.new, self.diff, dst)
        self.assertEqual(result.status, 6, result)
        self.assertIn("nolpatch: apply failed: Source not match info in diff file (6)",
                      result.err)
        self.assertEqual(result.err.count("Source not match info in diff file"), 1, result)
        self.assertFalse(os.path.exists(dst), "a failed apply leaves no new destination")

    def test_failing_commands(self):
        garbage = self.path("garbage.diff")
        write(garbage, b"not a difference file" * 10)
        corrupt = self.path("corrupt.diff")
        data = bytearray(read(self.diff))
        for i in range(len(data) // 2, len(data)):
            data[i] ^= 0x5A
        write(corrupt, bytes(data))
        empty = self.path("empty")
        open(empty, "wb").close()
        cases = [
            # (arguments, exit status, text on stderr)
            (["apply", self.old, self.path("missing.diff"), self.path("d1")], 9,
             "Difference file not exist (9)"),
            (["apply", self.old, empty, self.path("d2")], 9, "Difference file not exist (9)"),
            (["apply", self.path("nothing"), self.diff, self.path("d3")], 2, "Bad parameters"),
            (["apply", self.old, corrupt, self.path("d4")], 10, "Difference file not valid"),
            (["build", self.old, self.path("nothing"), self.path("x.diff")], 2,
             "Parse new system"),
            (["build", self.old, self.new, self.path("no", "such", "x.diff")], 2,
             "build failed: Bad parameters (2)"),
            (["list", self.path("missing.diff")], 9, "list failed: Difference file not exist"),
            (["list", garbage], 10, "list failed:"),
            (["hash", self.path("nothing")], 2, "Bad parameters (2)"),
            (["pack", self.path("missing"), self.path("p")], 4, "Source file not exist (4)"),
            (["unpack", empty, self.path("p")], 5, "is empty"),
            (["unpack", garbage, self.path("p")], 5, "not an encrypted pattern file"),
            (["unpack", self.old, self.path("p")], 5, "not a regular file"),
            (["check-engine", self.dir], 1, "cannot run from"),
            (["hash", "bad-\udcff-name"], 2, "not valid UTF-8"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args[:1] + [os.path.basename(a) for a in args[1:]]):
                result = run(*args)
                self.assertEqual(result.status, status, result)
                self.assertIn(text, result.err)
                self.assertEqual(result.out, "")
                for name in ("d1", "d2", "d3", "d4", "p", "x.diff"):
                    self.assertFalse(os.path.exists(self.path(name)), name)
        self.assertEqual(self.leftovers(self.dir), [])

    def test_corrupt_difference_leaves_destination_as_it_was(self):
        dst = self.pack_set("dst", {"rules.cf": b"keep me\n"})
        before = {n: read(os.path.join(dst, n)) for n in os.listdir(dst)}
        data = bytearray(read(self.diff))
        data[-1] ^= 0xFF
        write(self.diff, bytes(data))
        result = run("apply", self.old, self.diff, dst)
        self.assertNotEqual(result.status, 0, result)
        after = {n: read(os.path.join(dst, n)) for n in os.listdir(dst)}
        self.assertEqual(before, after)

    def test_failed_build_keeps_the_existing_difference_file(self):
        before = read(self.diff)
        result = run("build", self.old, self.path("nothing"), self.diff)
        self.assertEqual(result.status, 2, result)
        self.assertEqual(read(self.diff), before)
        self.assertEqual(self.leftovers(self.dir), [])

    def test_quiet_keeps_only_the_closing_line(self):
        result = run("-q", "apply", self.new, self.diff, self.path("dst"))
        self.assertEqual(result.status, 6)
        self.assertEqual(result.err,
                         "nolpatch: apply failed: Source not match info in diff file (6)\n")


class PatternFiles(ToolTestCase):
    """pack and unpack of single pattern files."""

    def test_round_trip(self):
        rng = random.Random(7)
        cases = {
            "empty": b"",
            "one byte": b"x",
            "every byte value": bytes(range(256)) * 3,
            "text": b"header SPAM_1 Subject =~ /win/\n" * 1000,
            # Incompressible and above 1 MiB: the archive buffer has to grow.
            "large random": bytes(rng.getrandbits(8) for _ in range(1_500_000)),
        }
        for label, data in cases.items():
            with self.subTest(label):
                plain, packed, back = self.path("plain"), self.path("packed"), self.path("back")
                write(plain, data)
                self.ok("pack", plain, packed)
                container = read(packed)
                self.assertEqual(container[0], 1)
                self.assertEqual((len(container) - 1025) % 8, 0)
                self.assertLess(container[1024], 8)
                if len(data) >= 64:
                    self.assertNotIn(data[:64], container)
                self.ok("unpack", packed, back)
                self.assertEqual(read(back), data)

    def test_digest_of_a_packed_set_is_the_digest_of_its_plain_content(self):
        # The library decrypts what pack wrote: its digest matches the plain bytes.
        files = {"Rules.CF": b"score A 1\n", "b.txt": b"x" * 1000, "_c.bin": bytes(range(200))}
        folder = self.pack_set("set", files)
        result = self.ok("hash", folder)
        digest = joined_digest(files)
        self.assertNotIn(0, digest)  # the fixture is chosen so that all 32 digits show
        self.assertEqual(result.out, f"{digest.hex()}  {folder}\n")

    def test_digest_with_a_zero_byte_is_cut_and_said_so(self):
        # The library's digest text stops at the first zero byte of the digest.
        for i in range(10000):
            content = b"pattern %d\n" % i
            digest = joined_digest({"a.ptn": content})
            if 0 in digest:
                break
        cut = digest.index(0)
        folder = self.pack_set("set", {"a.ptn": content})
        result = self.ok("hash", folder)
        self.assertEqual(result.out, f"{digest[:cut].hex()}  {folder}\n")
        self.assertIn(f"zero byte at position {cut}", result.err)
        self.assertEqual(self.ok("-q", "hash", folder).err, "")

    def test_unpack_failure_keeps_an_existing_output(self):
        target = self.path("plain")
        write(target, b"precious")
        bad = self.path("bad")
        write(bad, b"\x02" + b"\x00" * 2000)
        result = run("unpack", bad, target)
        self.assertEqual(result.status, 5, result)
        self.assertEqual(read(target), b"precious")
        self.assertEqual(self.leftovers(self.dir), [])


class EngineAndVersion(ToolTestCase):
    def test_version(self):
        self.assertEqual(self.ok("version").out, "1.0.0.2062\n")
        self.assertEqual(self.ok("--version").out, "1.0.0.2062\n")

    def test_check_engine(self):
        self.assertIn(ENGINE, self.ok("check-engine", ENGINE).out)
        self.assertIn(ENGINE, self.ok("check-engine", "--engine", ENGINE).out)
        # Without a folder the tool finds the engine of its own build.
        self.ok("check-engine")


def run_on_terminal(*args):
    """Runs the tool with a pseudo-terminal as stdout and stderr (util-linux script)."""
    command = " ".join(shlex.quote(a) for a in (TOOL, *args))
    done = subprocess.run(["script", "-qec", command, "/dev/null"], capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=600)
    return done.returncode, done.stdout.decode("utf-8", "replace")


class Terminal(ToolTestCase):
    """The progress bar: drawn on a terminal, absent from a pipe and under -q."""

    def setUp(self):
        super().setUp()
        old_plain, new_plain = releases()
        self.old = self.pack_set("old", old_plain)
        self.new = self.pack_set("new", new_plain)

    def test_build_shows_percentages_on_a_terminal_only(self):
        status, screen = run_on_terminal("build", "--engine", ENGINE, self.old, self.new,
                                         self.path("t.diff"))
        self.assertEqual(status, 0, screen)
        self.assertIn("\r\x1b[Kbuild [", screen)
        self.assertIn("100%", screen)
        self.assertIn("#" * 10, screen)

        piped = run("build", self.old, self.new, self.path("p.diff"))
        self.assertEqual(piped.status, 0, piped)
        self.assertEqual(piped.err, "")

        status, screen = run_on_terminal("-q", "build", "--engine", ENGINE, self.old, self.new,
                                         self.path("q.diff"))
        self.assertEqual(status, 0, screen)
        self.assertNotIn("build [", screen)

    def test_apply_shows_its_steps_on_a_terminal_only(self):
        diff = self.path("u.diff")
        self.ok("build", self.old, self.new, diff)
        status, screen = run_on_terminal("apply", "--engine", ENGINE, self.old, diff,
                                         self.path("t"))
        self.assertEqual(status, 0, screen)
        for step in ("1/5 reading old files", "3/5 applying", "5/5 writing new files: 4"):
            self.assertIn(step, screen)
        piped = run("apply", self.old, diff, self.path("p"))
        self.assertEqual((piped.status, piped.err), (0, ""))

    def test_failure_lines_are_not_mixed_into_the_bar(self):
        diff = self.path("u.diff")
        self.ok("build", self.old, self.new, diff)
        status, screen = run_on_terminal("apply", "--engine", ENGINE, self.new, diff,
                                         self.path("t"))
        self.assertEqual(status, 6, screen)
        lines = screen.replace("\r\n", "\n").split("\n")
        self.assertTrue(any(l.endswith("\x1b[Knolpatch: apply failed: Source not match info "
                                       "in diff file (6)") or
                            l == "nolpatch: apply failed: Source not match info in diff file (6)"
                            for l in lines), screen)


class Interrupt(ToolTestCase):
    """Ctrl-C during a build cancels it at the next progress report."""

    def test_ctrl_c_cancels_a_build_cleanly(self):
        rng = random.Random(3)
        words = [b"%x" % rng.getrandbits(40) for _ in range(5000)]
        files = {f"list{i}.txt": b"\n".join(rng.choice(words) for _ in range(120_000))
                 for i in range(4)}
        old = self.pack_set("old", files)
        new = self.pack_set("new", {n: d + b"\nadded" for n, d in files.items()})
        diff = self.path("big.diff")
        write(diff, b"the previous difference file")
        pid, fd = pty.fork()
        if pid == 0:
            os.execv(TOOL, [TOOL, "build", "--engine", ENGINE, old, new, diff])
        screen = b""
        while b"build [" not in screen:
            ready, _, _ = select.select([fd], [], [], 120)
            self.assertTrue(ready, "no progress bar")
            screen += os.read(fd, 4096)
        os.kill(pid, signal.SIGINT)
        while True:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            screen += chunk
        _, wait_status = os.waitpid(pid, 0)
        text = screen.decode("utf-8", "replace")
        self.assertTrue(os.WIFEXITED(wait_status), text)
        self.assertEqual(os.WEXITSTATUS(wait_status), 3, text)
        self.assertIn("interrupted; cancelling the build", text)
        self.assertIn("build failed: User cancel ongoing operations (3)", text)
        self.assertEqual(read(diff), b"the previous difference file")
        self.assertEqual(self.leftovers(self.dir), [])


class Usage(ToolTestCase):
    """Usage errors give 64 and a usage text; --help gives the text and 0."""

    def test_usage_errors(self):
        cases = [
            [],
            ["frobnicate"],
            ["build", "a", "b"],
            ["build", "a", "b", "c", "d"],
            ["build", "--option", "4", "a", "b", "c"],
            ["build", "--option"],
            ["apply", "--option", "1", "a", "b", "c"],
            ["hash"],
            ["hash", "--engine", "e", "s"],
            ["list", "--temp", "t", "d"],
            ["version", "extra"],
            ["pack", "only-one"],
            ["-v", "-q", "version"],
            ["--bogus", "version"],
            ["check-engine", "--engine", "e", "f"],
            ["help", "frobnicate"],
            ["apply", "", "b", "c"],
        ]
        for args in cases:
            with self.subTest(args=args):
                result = run(*args, engine=False)
                self.assertEqual(result.status, EX_USAGE, result)
                self.assertIn("Usage: nolpatch", result.err)
                self.assertEqual(result.out, "")

    def test_help_of_every_command(self):
        for command in ("build", "apply", "hash", "list", "check-engine", "version", "pack",
                        "unpack"):
            with self.subTest(command):
                for args in ([command, "--help"], ["help", command], ["-h", command]):
                    result = run(*args, engine=False)
                    self.assertEqual(result.status, 0, result)
                    self.assertTrue(result.out.startswith(f"Usage: nolpatch {command}"), result)
                    self.assertIn("Exit status", result.out)
        tool = run("--help", engine=False)
        self.assertEqual(tool.status, 0)
        for command in ("build", "apply", "hash", "list", "check-engine", "pack", "unpack"):
            self.assertIn(f"\n  {command} ", tool.out)


if __name__ == "__main__":
    unittest.main()
