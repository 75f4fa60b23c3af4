"""End-to-end tests of the installed nolpatch tool: every subcommand against the real engine, the
exit statuses, the lines on standard error, the outputs it writes, what it leaves behind when a
signal ends it, and the progress bar on a terminal."""

import json
import os
import pty
import random
import select
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time
import unittest

from cli_support import (EX_USAGE, ENGINE, SIGNALS, SOURCE_DIR, TOOL, WINDOWS, ToolTestCase,
                         joined_digest, posix_only, read, releases, run, same_path_text,
                         share_large_update, signal_status, tool_command, wait_for, write)


class EndToEnd(ToolTestCase):
    """build, list, apply, hash and unpack on two releases of one set."""

    def setUp(self):
        super().setUp()
        self.old_plain, self.new_plain = releases()
        self.old = self.pack_set("old", self.old_plain)
        self.new = self.pack_set("new", self.new_plain)

    def test_build_list_apply_hash(self):
        diff = self.path("update.diff")
        built = self.ok("build", self.old, self.new, diff)
        size = os.path.getsize(diff)
        self.assertEqual(built.err, f"nolpatch: wrote {diff}: {size:,} bytes, 3 -> 4 files\n")
        self.assertEqual(self.leftovers(self.dir), [])

        listed = self.ok("list", diff).out.splitlines()
        self.assertEqual(listed, ["rules.cf", "senders.txt", "signatures.bin"])

        out = self.path("out")  # does not exist yet: apply makes it
        self.assertEqual(self.ok("apply", self.old, diff, out).err, "")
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

    def test_difference_file_without_extension(self):
        # The library hands the engine "<name>." for such a name, which names the same file.
        self.ok("build", self.old, self.new, self.path("update"))
        self.ok("apply", self.old, self.path("update"), self.path("out"))
        self.assertEqual(self.unpack_set(self.path("out")), self.new_plain)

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

    def test_working_folder_of_ones_own(self):
        # With --temp DIR the working files go to a private folder of their own in DIR, which
        # goes with everything the library leaves there (~ro_old.ptn, the decrypted old set).
        diff = self.path("update.diff")
        self.ok("build", self.old, self.new, diff)
        work = self.path("work")
        os.mkdir(work)
        write(os.path.join(work, "~ro_old.ptn"), b"mine")
        for args in (["apply", "--temp", work, self.old, diff, self.path("out")],
                     ["build", "--temp", work, self.old, self.new, self.path("again.diff")],
                     ["hash", "--temp", work, self.old]):
            with self.subTest(args[0]):
                self.ok(*args)
                self.assertEqual(os.listdir(work), ["~ro_old.ptn"])
                self.assertEqual(read(os.path.join(work, "~ro_old.ptn")), b"mine")


class Failures(ToolTestCase):
    """Failed commands: the result code as exit status, a closing line naming the object (also
    under -q), nothing lost."""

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
        self.assertIn("nolpatch: apply failed: Source not match info in diff file (6): the old "
                      f"files are not the ones DIFF '{self.diff}' was built from (engine code 36)",
                      result.err)
        # The names matched: the hint says the content differs, and which release SRC holds.
        self.assertIn(f"nolpatch: hint: SRC '{self.new}' holds the files DIFF '{self.diff}' names, "
                      "but their content differs from the old set it was built from: SRC holds "
                      f"the release whose digest is {self.digest(self.new)}", result.err)
        self.assertFalse(os.path.exists(dst), "a failed apply leaves no new destination")

    def test_closing_lines_name_the_object(self):
        p = self.path
        garbage = p("garbage.diff")
        write(garbage, b"not a difference file" * 10)
        truncated = p("truncated.diff")
        write(truncated, read(self.diff)[:len(read(self.diff)) // 2])
        empty = p("empty")
        open(empty, "wb").close()
        not_pattern = self.write_plain_set("plain-set", {"rules.cf": b"plain text\n" * 10})
        os.makedirs(p("sub", "inner"))
        write(p("sub", "a.cf"), b"x")
        os.makedirs(p("no-engine"))
        long_name = p("x" * 250)
        folder_file = os.path.join(self.old, "rules.cf")
        cases = [
            # (arguments, exit status, the closing line after "nolpatch: ")
            (["apply", p("x"), self.diff, p("d")], 2, f"apply failed: SRC '{p('x')}': no such "
             "folder (2)"),
            (["apply", folder_file, self.diff, p("d")], 2, f"apply failed: SRC '{folder_file}' is "
             "a file; apply needs the folder that holds the set (2)"),
            (["apply", "--temp", "/nosuch", self.old, self.diff, p("d")], 2,
             "apply failed: --temp '/nosuch': no such folder (2)"),
            (["apply", "--temp", self.old, self.old, self.diff, p("d")], 2,
             f"apply failed: --temp '{self.old}' is the set folder SRC; the working files would "
             "be taken for pattern files (2)"),
            (["apply", self.old, p("x.diff"), p("d")], 9,
             f"apply failed: DIFF '{p('x.diff')}': no such file (9)"),
            (["apply", self.old, empty, p("d")], 9,
             f"apply failed: DIFF '{empty}': an empty file, not a difference file (9)"),
            (["apply", self.old, self.old, p("d")], 9,
             f"apply failed: DIFF '{self.old}': a folder, not a difference file (9)"),
            (["apply", self.old, self.diff, p("no", "dst")], 2,
             f"apply failed: DST '{p('no', 'dst')}': no such folder '{p('no')}' to create it in "
             "(2)"),
            (["apply", self.old, self.diff, empty], 2, f"apply failed: DST '{empty}': not a "
             "folder; apply writes the new set into a folder (2)"),
            (["apply", self.old, truncated, p("d")], 10, "apply failed: Difference file not valid "
             f"(10): DIFF '{truncated}' is damaged, truncated or not a difference file (engine "
             "code 8)"),
            (["apply", not_pattern, self.diff, p("d")], 5,
             f"apply failed: Source file not valid (5): '{not_pattern}/rules.cf' is not an "
             "encrypted pattern file (container code -4)"),
            (["apply", "--engine", p("no-engine"), self.old, self.diff, p("d")], 1,
             f"apply failed: Generic ZIM library error (1): '{p('no-engine', 'patchw64.dll')}' "
             "not found"),
            (["build", self.old, p("x"), p("x.diff")], 2,
             f"build failed: NEW '{p('x')}': no such file or folder (2)"),
            (["build", self.old, p("sub"), p("x.diff")], 2,
             f"build failed: NEW '{p('sub')}' holds the folder 'inner'; a set folder holds "
             "pattern files only (2)"),
            (["build", self.old, self.new, p("no", "x.diff")], 2,
             f"build failed: DIFF '{p('no', 'x.diff')}': no such folder '{p('no')}' (2)"),
            (["build", self.old, self.new, self.old], 2,
             f"build failed: DIFF '{self.old}' is a folder; name the file to write (2)"),
            (["build", self.old, self.new, os.path.join(self.new, "u.diff")], 2,
             f"build failed: DIFF '{os.path.join(self.new, 'u.diff')}' is inside the set folder "
             f"NEW '{self.new}'; the set would hold it as a pattern file afterwards (2)"),
            (["build", "--temp", self.new, self.old, self.new, p("x.diff")], 2,
             f"build failed: --temp '{self.new}' is the set folder NEW; the working files would "
             "be taken for pattern files (2)"),
            (["build", "--engine", p("no-engine"), self.old, self.new, p("x.diff")], 1,
             f"build failed: Generic ZIM library error (1): '{p('no-engine', 'pbld64.dll')}' not "
             "found"),
            (["build", self.old, self.new, long_name], 2,
             f"build failed: DIFF '{long_name}': {len(long_name)} characters once made absolute; "
             "the library takes at most 259 (2)"),
            (["list", p("x.diff")], 9, f"list failed: DIFF '{p('x.diff')}': no such file (9)"),
            (["list", garbage], 10, "list failed: Difference file not valid (10): "
             f"DIFF '{garbage}' is damaged, truncated or not a difference file (engine code 8)"),
            (["hash", p("x")], 2, f"hash of {p('x')} failed: SET '{p('x')}': no such file or "
             "folder (2)"),
            (["hash", "bad-\udcff-name"], 2, "hash of bad-\ufffd-name failed: SET "
             "'bad-\ufffd-name': not valid UTF-8 (2)"),
            (["pack", p("x"), p("p")], 4, f"pack failed: PLAIN '{p('x')}': no such file (4)"),
            (["unpack", empty, p("p")], 5, f"unpack failed: ENCRYPTED '{empty}': an empty file, "
             "not an encrypted pattern file (5)"),
            (["unpack", garbage, p("p")], 5, f"unpack failed: ENCRYPTED '{garbage}' is not an "
             "encrypted pattern file (container code -4) (5)"),
            (["unpack", self.old, garbage], 2, f"unpack failed: PLAIN '{garbage}': not a folder; "
             f"ENCRYPTED '{self.old}' is a folder, so the output is one too (2)"),
            (["check-engine", self.dir], 1, f"check-engine: the difference engine cannot run "
             f"from {self.dir} (1)"),
        ]
        if WINDOWS:
            # Invalid UTF-8 cannot reach a Windows command line, and "Z:" lengthens the path.
            cases = [c for c in cases if c[0][0:1] != ["hash"] or "\udcff" not in c[0][-1]]
            cases = [c for c in cases if long_name not in c[0]]
        for args, status, line in cases:
            with self.subTest(args=args):
                # (Under Wine each run is slow: the quiet one, which shows the closing line alone.)
                for quiet in (True,) if WINDOWS else (False, True):
                    result = run(*(["-q"] if quiet else []), *args)
                    self.assertEqual(result.status, status, result)
                    lines = same_path_text(result.err).splitlines()
                    self.assertEqual(lines[-1], "nolpatch: " + line, result)
                    if quiet:
                        self.assertEqual(len(lines), 1, result)
                    self.assertEqual(result.out, "")
                    for name in ("d", "p", "x.diff", "dst"):
                        self.assertFalse(os.path.exists(self.path(name)), name)
        self.assertEqual(self.leftovers(self.dir), [])

    def test_a_container_that_another_key_wrote(self):
        # Bytes 1..1023 are not read: a header whose archive does not decipher under this key.
        bad = bytearray(read(os.path.join(self.old, "rules.cf")))
        for i in range(1025, len(bad)):
            bad[i] ^= 0x33
        write(self.path("other-key.cf"), bytes(bad))
        result = run("unpack", self.path("other-key.cf"), self.path("p"))
        self.assertEqual(result.status, 5, result)
        self.assertIn("cannot be decrypted with this build's key (or is damaged) (container code "
                      "-5)", result.err)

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


class Outputs(ToolTestCase):
    """What build, pack and unpack write to: regular files replaced as a whole, links written
    through, FIFOs and devices written into, '-' for the standard streams."""

    def setUp(self):
        super().setUp()
        self.plain = self.path("plain.txt")
        write(self.plain, b"header RULE Subject =~ /x/\n" * 200)
        self.packed = self.path("packed.cf")
        self.ok("pack", self.plain, self.packed)

    def read_fifo(self, fifo, into):
        with open(fifo, "rb") as f:
            into.append(f.read())

    def produce(self, command, target):
        """Runs pack, unpack or build into `target`; the bytes such an output must hold."""
        if command == "pack":
            return run("pack", self.plain, target), None
        if command == "unpack":
            return run("unpack", self.packed, target), read(self.plain)
        old, new = releases()
        self.pack_set("old", old)
        self.pack_set("new", new)
        return run("build", self.path("old"), self.path("new"), target), None

    def check_content(self, command, data, expected):
        if expected is not None:
            self.assertEqual(data, expected)
        elif command == "pack":
            self.assertEqual(data[0], 1)  # an encrypted pattern file
        else:
            self.assertGreater(len(data), 0)

    @posix_only
    def test_through_a_link_the_target_is_replaced(self):
        for command in ("pack", "unpack", "build"):
            with self.subTest(command):
                target = self.path(f"{command}-target")
                write(target, b"old content")
                link = self.path(f"{command}-link")
                os.symlink(os.path.basename(target), link)
                result, expected = self.produce(command, link)
                self.assertEqual(result.status, 0, result)
                self.assertTrue(os.path.islink(link), "the link stays")
                self.check_content(command, read(target), expected)
                self.assertEqual(self.leftovers(self.dir), [])

    @posix_only
    def test_a_dangling_link_is_refused_and_named(self):
        link = self.path("dangling")
        os.symlink("nowhere", link)
        for command in ("pack", "unpack", "build"):
            with self.subTest(command):
                result, _ = self.produce(command, link)
                self.assertNotEqual(result.status, 0, result)
                self.assertIn(f"'{link}' is a symbolic link to 'nowhere', which does not exist",
                              result.err)
                self.assertEqual(os.readlink(link), "nowhere")
                self.assertFalse(os.path.exists(self.path("nowhere")))

    @posix_only
    def test_fifos_are_written_into(self):
        for command in ("pack", "unpack", "build"):
            with self.subTest(command):
                fifo = self.path(f"{command}.fifo")
                os.mkfifo(fifo)
                received = []
                reader = threading.Thread(target=self.read_fifo, args=(fifo, received))
                reader.start()
                result, expected = self.produce(command, fifo)
                reader.join(60)
                self.assertEqual(result.status, 0, result)
                self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode), "still a FIFO")
                self.check_content(command, received[0], expected)

    @posix_only
    def test_devices_are_written_into(self):
        for command in ("pack", "unpack"):
            with self.subTest(command):
                result, _ = self.produce(command, "/dev/null")
                self.assertEqual(result.status, 0, result)
                self.assertTrue(stat.S_ISCHR(os.stat("/dev/null").st_mode))

    def test_standard_streams(self):
        data = read(self.plain)
        packed = subprocess.run(tool_command("pack", "-", "-"), input=data, capture_output=True)
        self.assertEqual(packed.returncode, 0, packed)
        back = subprocess.run(tool_command("unpack", "-", "-"), input=packed.stdout,
                              capture_output=True)
        self.assertEqual((back.returncode, back.stdout), (0, data))
        if not WINDOWS:
            # /dev/stdout is written into, never replaced.
            via = subprocess.run(tool_command("unpack", self.packed, "/dev/stdout"),
                                 capture_output=True)
            self.assertEqual((via.returncode, via.stdout), (0, data))

    @posix_only
    def test_modes_of_new_and_replaced_outputs(self):
        self.ok("unpack", self.packed, self.path("new.txt"))
        self.assertEqual(stat.S_IMODE(os.stat(self.path("new.txt")).st_mode), 0o600,
                         "decrypted content is its owner's alone")
        existing = self.path("existing.txt")
        write(existing, b"x")
        os.chmod(existing, 0o640)
        self.ok("unpack", self.packed, existing)
        self.assertEqual(stat.S_IMODE(os.stat(existing).st_mode), 0o640, "a replaced file keeps "
                         "its mode")

    @posix_only
    def test_encrypted_output_to_a_terminal_is_refused(self):
        status, screen = run_on_terminal("pack", self.plain, "-")
        self.assertEqual(status, 11, screen)
        self.assertIn("standard output is a terminal; redirect it to a file", screen)


def run_on_terminal(*args):
    """Runs the tool with a pseudo-terminal as stdout and stderr (util-linux script)."""
    command = " ".join(shlex.quote(a) for a in (TOOL, *args))
    done = subprocess.run(["script", "-qec", command, "/dev/null"], capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=600)
    return done.returncode, done.stdout.decode("utf-8", "replace")


def children_of(pid):
    """The ids of a running process's children; none once it has ended."""
    try:
        return read(f"/proc/{pid}/task/{pid}/children").split()
    except OSError:
        return []


@posix_only
class Interrupt(ToolTestCase):
    """Signals: every way out removes the private folder and what the tool created, and the run
    ends by the signal (a shell shows 128 + N)."""

    @classmethod
    def setUpClass(cls):
        share_large_update(cls, "nolsig")

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["rm", "-rf", cls.shared])

    def setUp(self):
        super().setUp()
        self.tmp = self.path("tmp")  # TMPDIR: where the private folders appear
        os.mkdir(self.tmp)
        self.env = dict(os.environ, TMPDIR=self.tmp)

    def private(self):
        return [os.path.join(self.tmp, n) for n in os.listdir(self.tmp)]

    def working_files(self):
        # The library's files; the run's mark is there from the start.
        return [n for folder in self.private() if os.path.isdir(folder)
                for n in os.listdir(folder) if n != "~nolpatch_run.lock"]

    def start(self, *args):
        return subprocess.Popen([TOOL, *args], env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def finish(self, process):
        out, err = process.communicate(timeout=120)
        return process.returncode, err.decode("utf-8", "replace")

    def signalled(self, start, ready, signals, what="working files", attempts=5):
        """Starts a run (start(attempt) gives the process), waits until ready(), then sends each
        of `signals`. A run that still ends with 0 got them too late: on a loaded machine it can
        finish, or reach its commit (which then finishes), before they arrive; it is tried again
        with a fresh attempt number. Returns (status, err, attempt) of the first run they
        reached in time."""
        for attempt in range(attempts):
            process = start(attempt)
            wait_for(lambda: ready() or process.poll() is not None, what=what)
            for number in signals:
                if process.poll() is None:
                    process.send_signal(number)
                time.sleep(0.01)
            status, err = self.finish(process)
            if status != 0:
                return status, err, attempt
        self.fail(f"{attempts} runs ended before a signal reached them")

    def test_apply_ended_by_a_signal_leaves_nothing(self):
        for name, number in SIGNALS.items():
            with self.subTest(name):
                # Decrypted working files are there: the worst moment to stop.
                status, err, attempt = self.signalled(
                    lambda attempt: self.start("apply", self.old, self.diff,
                                               self.path(f"dst-{name}-{attempt}")),
                    lambda: any(n.startswith("~ro_") for n in self.working_files()), [number])
                self.assertEqual(status, signal_status(number), err)
                self.assertEqual(self.private(), [], "the private folder is removed")
                self.assertFalse(os.path.exists(self.path(f"dst-{name}-{attempt}")),
                                 "the destination the tool made is removed")

    def test_apply_stopped_in_place_keeps_the_old_set(self):
        before = self.digest(self.old)

        def start(attempt):
            work = self.path(f"work{attempt}")
            subprocess.run(["cp", "-r", self.old, work], check=True)
            return self.start("apply", work, self.diff, work)
        status, err, attempt = self.signalled(
            start, lambda: any(n.startswith("~ro_") for n in self.working_files()),
            [signal.SIGTERM])
        self.assertEqual(status, -signal.SIGTERM, err)
        self.assertEqual(self.private(), [])
        self.assertEqual(self.digest(self.path(f"work{attempt}")), before)

    def test_interrupt_while_the_destination_is_written_lets_the_apply_finish(self):
        # Once the apply writes into DST (staged files appear there), a Ctrl-C only says that it
        # finishes; the result is the new release.
        for attempt in range(5):
            dst = self.path(f"dst{attempt}")
            process = self.start("apply", self.old, self.diff, dst)
            try:
                wait_for(lambda: os.path.isdir(dst) and any(n.startswith("~nol_new_")
                                                            for n in os.listdir(dst)),
                         timeout=30, what="staged files")
            except AssertionError:
                self.finish(process)
                continue  # the staging was over before it was seen; try again
            process.send_signal(signal.SIGINT)
            status, err = self.finish(process)
            self.assertEqual(status, 0, err)
            self.assertIn("the apply finishes shortly", err)
            self.assertEqual(self.digest(dst), self.new_digest)
            self.assertEqual(self.private(), [])
            return
        self.skipTest("never caught the apply while it staged its files")

    def test_build_interrupted_cancels_cleanly(self):
        diff = self.path("big.diff")

        def start(attempt):
            write(diff, b"the previous difference file")
            return self.start("build", self.old, self.new, diff)
        status, err, _ = self.signalled(
            start, lambda: any(n.startswith("~rn_") for n in self.working_files()),
            [signal.SIGINT])
        self.assertEqual(status, -signal.SIGINT, err)
        self.assertIn("nolpatch: interrupted; cancelling the build...", err)
        self.assertIn("build failed: User cancel ongoing operations (3)", err)
        self.assertEqual(read(diff), b"the previous difference file")
        self.assertEqual(self.leftovers(self.dir), [])
        self.assertEqual(self.private(), [])

    def test_second_interrupt_and_other_commands(self):
        for args, signals in [
            (["build", self.old, self.new, "DIFF"], [signal.SIGINT, signal.SIGINT]),
            (["build", self.old, self.new, "DIFF"], [signal.SIGHUP]),
            (["hash", self.old, self.new], [signal.SIGTERM]),
        ]:
            with self.subTest(args=args[0], signals=signals):
                diff = self.path("second.diff")

                def start(attempt):
                    if os.path.exists(diff):
                        os.remove(diff)
                    return self.start(*[diff if a == "DIFF" else a for a in args])
                status, err, _ = self.signalled(start, lambda: self.working_files(), signals)
                self.assertEqual(status, signal_status(signals[-1]), err)
                self.assertFalse(os.path.exists(diff))
                self.assertEqual(self.leftovers(self.dir), [])
                self.assertEqual(self.private(), [])

    def test_a_shell_sees_128_plus_the_signal(self):
        # The tool ends by the signal itself, so that a shell stops a script on Ctrl-C and shows
        # $? = 130, 143 or 129.
        for number, expected in ((signal.SIGINT, 130), (signal.SIGTERM, 143),
                                 (signal.SIGHUP, 129)):
            with self.subTest(signal=number):
                # As signalled(): a run the signal reached too late shows 0 and is run again.
                for attempt in range(5):
                    shell = subprocess.Popen(
                        ["bash", "-c", '"$@"; echo "status=$?"', "bash", TOOL, "apply",
                         self.old, self.diff, self.path(f"shell{number}-{attempt}")],
                        env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    wait_for(lambda: shell.poll() is not None or children_of(shell.pid),
                             what="the tool's process")
                    tools = children_of(shell.pid)[:1]
                    wait_for(lambda: shell.poll() is not None or
                             any(n.startswith("~ro_") for n in self.working_files()),
                             what="working files")
                    for tool in tools:
                        try:
                            os.kill(int(tool), number)
                        except ProcessLookupError:
                            pass  # it ended first
                    out, _ = shell.communicate(timeout=120)
                    if out.decode().strip() != "status=0":
                        break
                self.assertEqual(out.decode().strip(), f"status={expected}")
                self.assertEqual(self.private(), [])

    def test_a_killed_supervisor_takes_its_worker_along(self):
        # SIGKILL leaves no chance to clean up, but the work must not go on unsupervised.
        process = self.start("apply", self.old, self.diff, self.path("killed"))
        children = f"/proc/{process.pid}/task/{process.pid}/children"
        wait_for(lambda: read(children).split(), what="the worker")
        worker = int(read(children).split()[0])
        process.kill()
        process.wait(60)

        def worker_gone():
            try:
                return read(f"/proc/{worker}/stat").split(b")")[-1].split()[0] in (b"Z", b"X")
            except OSError:
                return True
        wait_for(worker_gone, timeout=60, what="the worker's end")
        # Ended at once: it never wrote the new set (an apply left alone finishes in a second).
        time.sleep(2)
        dst = self.path("killed")
        # The folder lock's file a killed holder leaves is no file of a set; the next call on the
        # folder takes it over and removes it.
        self.assertEqual([n for n in (os.listdir(dst) if os.path.isdir(dst) else [])
                          if n != "~nol_lock"], [])

    def test_ignored_signals_stay_ignored(self):
        # nohup: a hang-up does not end the apply.
        dst = self.path("nohup")
        process = subprocess.Popen([TOOL, "apply", self.old, self.diff, dst], env=self.env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
        wait_for(lambda: any(n.startswith("~ro_") for n in self.working_files()),
                 what="working files")
        process.send_signal(signal.SIGHUP)
        status, err = self.finish(process)
        self.assertEqual(status, 0, err)
        self.assertEqual(self.digest(dst), self.new_digest)


class DroppedFiles(ToolTestCase):
    """An in-place apply of a release that drops a file: named, and removed on request."""

    def setUp(self):
        super().setUp()
        old, new = releases()
        old["retired.txt"] = b"a list the next release no longer ships\n" * 20
        self.old = self.pack_set("old", old)
        self.new = self.pack_set("new", new)
        self.diff = self.path("update.diff")
        self.ok("build", self.old, self.new, self.diff)

    def copy_of_old(self, name):
        target = self.path(name)
        subprocess.run(["cp", "-r", self.old, target], check=True)
        return target

    def test_dropped_files_are_named_and_kept(self):
        work = self.copy_of_old("work")
        result = self.ok("apply", work, self.diff, work)
        self.assertIn(f"warning: DST '{work}' still holds 'retired.txt', a file of the old set "
                      "that the new set drops", result.err)
        self.assertTrue(os.path.exists(os.path.join(work, "retired.txt")))
        self.assertNotEqual(self.digest(work), self.digest(self.new), "no release's digest")

    def test_remove_dropped_removes_exactly_them(self):
        work = self.copy_of_old("work")
        # A file of the host's own, in neither set: the option leaves it alone.
        notes = os.path.join(work, "host-notes.txt")
        write(notes, b"not a pattern file of either set")
        result = self.ok("apply", "--remove-dropped", "--json", work, self.diff, work)
        report = json.loads(result.out)
        self.assertEqual(report["dropped"], ["retired.txt"])
        self.assertEqual(report["removed"], ["retired.txt"])
        self.assertEqual(sorted(report["written"]), sorted(os.listdir(self.new)))
        self.assertEqual(sorted(os.listdir(work)), sorted(os.listdir(self.new) +
                                                          ["host-notes.txt"]))
        os.remove(notes)
        self.assertEqual(self.digest(work), self.digest(self.new), "the new release's digest")

    def test_a_fresh_destination_drops_nothing(self):
        result = self.ok("apply", "--remove-dropped", self.old, self.diff, self.path("fresh"))
        self.assertEqual(result.err, "")
        self.assertEqual(self.digest(self.path("fresh")), self.digest(self.new))

    def test_a_retry_of_an_apply_that_happened_is_done_not_failed(self):
        """An hourly job that runs the same apply again: exit 0, one line, DST untouched."""
        for options in ([], ["--remove-dropped"]):
            with self.subTest(options=options):
                work = self.copy_of_old("retry" + "".join(options))
                self.ok("apply", *options, work, self.diff, work)
                before = {n: (read(os.path.join(work, n)), os.stat(os.path.join(work, n)).st_mtime_ns)
                          for n in os.listdir(work)}
                if not options:
                    continue  # the dropped file stays: DST is no release, the retry must fail
                again = self.ok("apply", *options, "--json", work, self.diff, work)
                self.assertEqual(again.err.strip(), f"nolpatch: DST '{work}' already holds the "
                                 f"release that '{self.diff}' makes: nothing to do")
                self.assertTrue(json.loads(again.out)["already_applied"])
                after = {n: (read(os.path.join(work, n)), os.stat(os.path.join(work, n)).st_mtime_ns)
                         for n in os.listdir(work)}
                self.assertEqual(after, before)
        # A folder that holds the new set plus a file of its own is no release: still a failure.
        work = self.path("retry")
        status = run("apply", work, self.diff, work).status
        self.assertEqual(status, 6)


class Names(ToolTestCase):
    """The characters a set's file names may hold, the code page they are stored in, letter case,
    and the 259-character limits."""

    @posix_only
    def test_hash_warns_about_names_outside_the_code_page(self):
        a = self.pack_set("a", {"新.txt": b"same content"})
        b = self.pack_set("b", {"旧.txt": b"same content"})
        result = self.ok("hash", a, b)
        first, second = [line.split()[0] for line in result.out.splitlines()]
        self.assertEqual(first, second, "the library takes both names as '?.txt'")
        self.assertIn(f"warning: SET '{a}': the file name '新.txt' cannot be written in this "
                      "host's ANSI code page (1252); the digest takes it as '?.txt'", result.err)
        self.assertIn(f"warning: SET '{a}': the file name '新.txt' is not ASCII", result.err)

    @posix_only
    def test_build_names_the_first_refused_character_and_the_rule(self):
        rule = ("a name in a set may hold the characters U+0020 to U+00FF except the nine "
                "\" * , / : < > ? |")
        cases = [
            # (side, name, status, what the line says of it)
            ("old", "新.txt", 5, "holds U+65B0 '新', which a difference file cannot store"),
            # In Windows-1252, but beyond U+00FF: the library's rule refuses it all the same.
            ("new", "€uro.txt", 8, "holds U+20AC '€', which a difference file cannot store"),
            ("new", "a|b.txt", 8, "holds U+007C '|', which a difference file cannot store"),
            ("old", "tab\tname", 5, "holds U+0009, which a difference file cannot store"),
            ("new", "a;b.txt", 8, "holds ';', which separates the names in a difference file"),
        ]
        for side, name, status, said in cases:
            with self.subTest(name=name):
                files = {"old": {"a.txt": b"x"}, "new": {"a.txt": b"y"}}
                files[side] = {name: b"z"}
                old = self.pack_set(f"old-{len(name)}-{status}", files["old"])
                new = self.pack_set(f"new-{len(name)}-{status}", files["new"])
                result = run("build", old, new, self.path("u.diff"))
                self.assertEqual(result.status, status, result)
                folder = old if side == "old" else new
                line = (f"nolpatch: build failed: {side.upper()} '{folder}': the file name "
                        f"'{name}' {said}")
                self.assertTrue(result.err.startswith(line), result)
                if "cannot store" in said:
                    self.assertIn(f"({rule}); rename the file ({status})", result.err)
                self.assertFalse(os.path.exists(self.path("u.diff")))

    def test_latin_1_names_build_with_a_warning_that_they_are_not_ascii(self):
        old = self.pack_set("old", {"règles.cf": b"x" * 100})
        new = self.pack_set("new", {"règles.cf": b"x" * 90 + b"y" * 10, "neu.txt": b"n"})
        result = self.ok("build", old, new, self.path("u.diff"))
        self.assertIn(f"warning: OLD '{old}': the file name 'règles.cf' is not ASCII; names are "
                      "stored in this host's ANSI code page (1252), so a host with another code "
                      "page digests the set differently and cannot apply a difference file made "
                      "from it: only ASCII names give the same digests and difference files on "
                      "every host", same_path_text(result.err))
        out = self.path("out")
        self.ok("apply", old, self.path("u.diff"), out)
        self.assertEqual(self.digest(out), self.digest(new))

    def test_names_that_differ_only_in_case(self):
        # Also on a file system that tells them apart: the library does not, and no apply would
        # accept the difference file.
        # Packed under other names and renamed here: under Wine the tool would take the second
        # name for the first file.
        old = self.pack_set("old", {"rules.cf": b"a"})
        packed = self.pack_set("packed", {"one": b"a", "two": b"b"})
        new = self.path("new")
        os.makedirs(new)
        os.rename(os.path.join(packed, "one"), os.path.join(new, "Rules.cf"))
        os.rename(os.path.join(packed, "two"), os.path.join(new, "rules.cf"))
        if len(os.listdir(new)) != 2:
            self.skipTest("the file system does not tell the names apart")
        result = run("build", old, new, self.path("u.diff"))
        self.assertEqual(result.status, 8, result)
        self.assertIn(f"nolpatch: build failed: NEW '{same_path_text(new)}': the file names "
                      "'Rules.cf' and 'rules.cf' differ only in letter case", same_path_text(result.err))

    def test_the_names_of_either_set_must_fit_in_259_characters(self):
        # 51 files with 40-character names: 51 * 40 + 50 = 2090 characters; 20 of 16: 339.
        many = {"%040d" % i: b"x" for i in range(51)}
        sixteen = {"%012d.txt" % i: b"y" for i in range(20)}
        for side, files, count, length, status in (("OLD", many, 51, 2090, 5),
                                                     ("NEW", sixteen, 20, 339, 8)):
            with self.subTest(side=side):
                other = self.pack_set(f"other-{side}", {"a.txt": b"y"})
                big = self.pack_set(f"big-{side}", files)
                old, new = (big, other) if side == "OLD" else (other, big)
                result = run("-v", "build", old, new, self.path("u.diff"))
                self.assertEqual(result.status, status, result)
                self.assertEqual(same_path_text(result.err),
                                 f"nolpatch: build failed: {side} '{same_path_text(big)}': the "
                                 f"names of its {count} files joined by ';' come to {length} "
                                 "characters; a difference file holds at most 259 (use fewer or "
                                 f"shorter file names) ({status})\n",
                                 "refused before the library runs, with nothing else said")

    @posix_only
    def test_a_path_past_259_characters(self):
        deep = self.path(*(["d" * 60] * 4))
        os.makedirs(deep)
        self.pack_set("new", {"a.txt": b"y"})
        result = run("hash", deep)
        self.assertEqual(result.status, 2, result)
        length = len(deep)
        self.assertIn(f"characters once made absolute; the library takes at most 259", result.err)
        self.assertIn(str(length), result.err)


class Walk(ToolTestCase):
    """README's first walk, line by line as it stands, and the EXAMPLES of --help it is made of."""

    def walk_lines(self):
        text = open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8").read()
        block = text.split("<!-- walk -->", 1)[1].split("<!-- /walk -->", 1)[0]
        body = block.split("```sh\n", 1)[1].split("```", 1)[0]
        lines = []
        for line in body.splitlines():
            line = line.split("  #", 1)[0].strip()
            if line and not line.startswith("#"):
                lines.append(line)
        return lines

    def test_the_examples_of_the_help_are_the_walk(self):
        help_text = self.ok("--help").out
        examples = help_text.split("\nExamples:\n", 1)[1]
        from_help = [line.strip() for line in examples.splitlines()
                     if line.strip().startswith("nolpatch ")]
        from_readme = [line for line in self.walk_lines() if line.startswith("nolpatch ")]
        self.assertEqual(from_help, from_readme)
        self.assertGreaterEqual(len(from_help), 7)

    def test_the_walk_runs_as_written(self):
        for line in self.walk_lines():
            with self.subTest(line=line):
                words = shlex.split(line.replace('"$SRC"', shlex.quote(SOURCE_DIR)))
                if words[0] == "nolpatch":
                    self.ok(*words[1:], cwd=self.dir)
                elif words[0] == "python3":
                    subprocess.run([sys.executable, *words[1:]], cwd=self.dir, check=True,
                                   stdout=subprocess.DEVNULL)
                elif words[0] == "mv":
                    os.rename(self.path(words[1]), self.path(words[2]))
                elif words[:2] == ["cp", "-r"]:
                    shutil.copytree(self.path(words[2]), self.path(words[3]))
                elif words[0] == "mkdir":
                    for folder in words[1:]:
                        os.mkdir(self.path(folder))
                else:
                    self.fail(f"the walk holds a line this test cannot run: {line}")
        # Where the walk ends: the host holds the new release, file for file.
        self.assertEqual(self.digest(self.path("patterns")), self.digest(self.path("release-2")))
        self.assertEqual(sorted(os.listdir(self.path("patterns"))),
                         sorted(os.listdir(self.path("plain", "release-2"))))


class Scripting(ToolTestCase):
    """--json, hash --check and the digest lines as md5sum writes them."""

    def setUp(self):
        super().setUp()
        old, new = releases()
        self.old = self.pack_set("old", old)
        self.new = self.pack_set("new", new)

    def test_json_documents(self):
        diff = self.path("u.diff")
        built = json.loads(self.ok("build", "--json", self.old, self.new, diff).out)
        # The digests of both sets, as hash gives them, say which release leads to which.
        self.assertEqual(built, {"diff": diff, "bytes": os.path.getsize(diff), "old_files": 3,
                                 "new_files": 4, "option": 0,
                                 "old_digest": self.digest(self.old),
                                 "new_digest": self.digest(self.new)})
        self.assertEqual(json.loads(self.ok("list", "--json", diff).out),
                         {"diff": diff, "old_files": ["rules.cf", "senders.txt",
                                                      "signatures.bin"]})
        applied = json.loads(self.ok("apply", "--json", self.old, diff, self.path("o")).out)
        self.assertEqual(sorted(applied["written"]), sorted(os.listdir(self.new)))
        hashed = json.loads(run("hash", "--json", self.new, self.path("missing")).out)
        self.assertEqual(hashed[0]["set"], self.new)
        self.assertEqual((hashed[0]["bytes"], hashed[0]["complete"]), (16, True))
        self.assertEqual(len(hashed[0]["digest"]), 32)
        self.assertEqual(hashed[1]["code"], 2)
        engine = json.loads(self.ok("check-engine", "--json").out)
        self.assertEqual((same_path_text(engine["engine"]), engine["runnable"]), (ENGINE, True))
        version = json.loads(self.ok("version", "--json").out)
        self.assertEqual(version["version"], "1.0.0.2062")

    def test_a_failure_writes_a_json_document_too(self):
        # A script that asked for JSON gets one document on a failure as well: the command, the
        # exit status, the closing line and the operand it names (null when it names none).
        garbage = self.path("garbage.diff")
        write(garbage, b"not a difference file" * 10)
        messy = self.path("messy")
        shutil.copytree(self.new, messy)
        os.makedirs(os.path.join(messy, "logs"))
        cases = [
            (["build", self.path("nosuch"), self.new, self.path("u.diff")], 2, "OLD",
             self.path("nosuch")),
            (["build", self.old, messy, self.path("u.diff")], 2, "NEW", messy),
            (["apply", self.old, self.path("missing.diff"), self.path("out")], 9, "DIFF",
             self.path("missing.diff")),
            (["apply", self.old, garbage, self.path("out")], 10, "DIFF", garbage),
            (["list", garbage], 10, "DIFF", garbage),
            (["hash", "--temp", self.path("nosuch"), self.old], 2, "--temp", self.path("nosuch")),
            (["hash", "--check", self.path("no-sums")], 4, "--check", self.path("no-sums")),
        ]
        for args, status, role, path in cases:
            with self.subTest(args=args[0:2]):
                result = run(args[0], "--json", *args[1:])
                self.assertEqual(result.status, status, result)
                document = json.loads(result.out)
                closing = result.err.splitlines()[-1]
                self.assertEqual(document, {"command": args[0], "status": status,
                                            "error": closing[len("nolpatch: "):],
                                            "object": {"role": role, "path": path}})

    def test_hash_check(self):
        lines = self.ok("hash", self.old, self.new).out
        sums = self.path("sums")
        write(sums, lines.encode())
        result = self.ok("hash", "--check", sums)
        self.assertEqual(result.out, f"{self.old}: OK\n{self.new}: OK\n")
        # The old set changes: its line fails, and the status is 1.
        write(os.path.join(self.old, "extra.txt"), read(os.path.join(self.new, "urls.txt")))
        failed = run("hash", "--check", sums)
        self.assertEqual(failed.status, 1, failed)
        self.assertEqual(failed.out, f"{self.old}: FAILED\n{self.new}: OK\n")
        self.assertIn("warning: 1 computed digest did NOT match", failed.err)
        # From standard input, a missing set, and a line that is no digest line.
        text = f"{lines.splitlines()[1]}\n{'0' * 32}  {self.path('gone')}\nnonsense\n"
        mixed = run("hash", "--check", "-", stdin=text.encode())
        self.assertEqual(mixed.status, 1, mixed)
        self.assertEqual(mixed.out, f"{self.new}: OK\n{self.path('gone')}: FAILED open or read\n")
        self.assertIn("warning: 1 line is improperly formatted", mixed.err)
        empty = run("hash", "--check", "-", stdin=b"nothing here\n")
        self.assertEqual(empty.status, 1, empty)
        self.assertIn("no properly formatted digest lines found", empty.err)

    def test_hash_check_reads_what_other_tools_write(self):
        # Upper-case digests (as some tools print them), CRLF line ends (a file made on Windows),
        # md5sum's binary-mode '*', and on Windows both forms of a path: as this tool writes it
        # there, and md5sum's, with every '\' doubled and the line marked.
        digest = self.digest(self.new)
        shown = same_path_text(self.new)
        lines = [f"{digest.upper()}  {self.new}", f"{digest} *{self.new}"]
        if WINDOWS:
            windows = "Z:" + self.new.replace("/", "\\")
            # What hash writes there: the path as it is, no escape.
            self.assertEqual(self.ok("hash", windows).out, f"{digest}  {windows}\n")
            lines += [f"{digest}  {windows}", "\\" + f"{digest}  " + windows.replace("\\", "\\\\")]
        write(self.path("sums"), ("\r\n".join(lines) + "\r\n").encode())
        result = self.ok("hash", "--check", self.path("sums"))
        self.assertEqual([same_path_text(line) for line in result.out.splitlines()],
                         [f"{shown}: OK"] * len(lines))
        self.assertEqual(result.err, "")

    def test_a_failed_write_to_standard_output_is_a_failure(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        for args in (("hash", self.new), ("version",), ("--json", "version")):
            with self.subTest(args=args), open("/dev/full", "wb") as full:
                done = subprocess.run(tool_command(*args), stdout=full, stderr=subprocess.PIPE)
                self.assertNotEqual(done.returncode, 0, done)

    @posix_only
    def test_names_are_escaped_as_md5sum_does(self):
        # A line break in a name is escaped and the line marked with a leading '\\'. (A
        # backslash cannot stand in a set's name: the library takes it for a separator.)
        folder = self.path("odd\nname")
        os.rename(self.new, folder)
        line = self.ok("hash", folder).out
        digest = line[1:33]
        self.assertEqual(line, f"\\{digest}  {self.dir}/odd\\nname\n")
        write(self.path("sums"), line.encode())
        self.assertEqual(self.ok("hash", "--check", self.path("sums")).out,
                         f"\\{self.dir}/odd\\nname: OK\n")
        # A backslash in a listed name is escaped as md5sum does it, and read back.
        write(self.path("sums2"), f"\\{'0' * 32}  {self.dir}/a\\\\b\n".encode())
        self.assertEqual(run("hash", "--check", self.path("sums2")).out,
                         f"\\{self.dir}/a\\\\b: FAILED open or read\n")

    def test_hash_ignore_extra_digests_the_pattern_files_of_a_messy_folder(self):
        # A customer's folder: the release's files, a log folder, a note and a backup of a
        # pattern file's plain text. Plain hash refuses it; --ignore-extra gives the release's
        # digest and names what it left out.
        messy = self.path("customer")
        shutil.copytree(self.new, messy)
        os.makedirs(os.path.join(messy, "logs"))
        write(os.path.join(messy, "logs", "update.log"), b"ok\n")
        write(os.path.join(messy, "README.txt"), b"do not touch\n")
        write(os.path.join(messy, "rules.cf.bak"), b"header RULE_1 Subject =~ /x/\n" * 100)
        refused = run("hash", messy)
        self.assertEqual(refused.status, 2, refused)
        self.assertIn("holds the folder 'logs'; a set folder holds pattern files only (hash "
                      "--ignore-extra leaves out what else is there)", refused.err)
        result = self.ok("hash", "--ignore-extra", messy)
        self.assertEqual(result.out.split()[0], self.digest(self.new))
        self.assertIn(f"note: SET '{messy}': left out 'README.txt' (not an encrypted pattern "
                      "file), 'logs' (a folder), 'rules.cf.bak' (not an encrypted pattern file); "
                      "the digest is that of its 4 pattern files", result.err)
        listed = json.loads(self.ok("hash", "--json", "--ignore-extra", messy).out)
        self.assertEqual(listed[0]["left_out"], ["README.txt", "logs", "rules.cf.bak"])
        self.assertEqual(listed[0]["digest"], self.digest(self.new))
        # The copies it digested are gone with the working folder; the folder is untouched.
        self.assertEqual(sorted(os.listdir(messy)),
                         sorted(os.listdir(self.new) + ["logs", "README.txt", "rules.cf.bak"]))
        # A folder with nothing but extras has no release.
        empty = self.path("no-release")
        os.makedirs(os.path.join(empty, "logs"))
        nothing = run("hash", "--ignore-extra", empty)
        self.assertEqual(nothing.status, 2, nothing)
        self.assertIn("holds no encrypted pattern file", nothing.err)

    def test_a_short_digest_is_marked(self):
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
        marked = json.loads(self.ok("hash", "--json", folder).out)[0]
        self.assertEqual((marked["digest"], marked["bytes"], marked["complete"]),
                         (digest[:cut].hex(), cut, False))

    def test_digest_of_a_packed_set_is_the_digest_of_its_plain_content(self):
        files = {"Rules.CF": b"score A 1\n", "b.txt": b"x" * 1000, "_c.bin": bytes(range(200))}
        folder = self.pack_set("set", files)
        digest = joined_digest(files)
        self.assertNotIn(0, digest)  # the fixture is chosen so that all 32 digits show
        self.assertEqual(self.ok("hash", folder).out, f"{digest.hex()}  {folder}\n")


class PatternFiles(ToolTestCase):
    """pack and unpack of single pattern files and of folders."""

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

    def test_a_folder_into_a_folder(self):
        old, _ = releases()
        plain = self.write_plain_set("release", old)
        packed = self.path("packed")
        result = self.ok("pack", plain, packed)
        self.assertIn(f"packed 3 files from '{plain}' into '{packed}'", result.err)
        self.assertEqual(sorted(os.listdir(packed)), sorted(old))
        self.assertEqual(self.digest(packed), joined_digest(old).hex())
        back = self.path("back")
        self.ok("unpack", packed, back)
        self.assertEqual({n: read(os.path.join(back, n)) for n in os.listdir(back)}, old)
        # Into an existing folder the files are replaced one by one, others there stay.
        write(os.path.join(back, "other.txt"), b"kept")
        self.ok("unpack", packed, back)
        self.assertEqual(read(os.path.join(back, "other.txt")), b"kept")
        # Refused before anything is written: a sub-folder, a file as the output, the folder
        # itself as the output; and a failure removes an output folder the run made.
        os.makedirs(os.path.join(plain, "sub"))
        refused = run("pack", plain, self.path("fresh"))
        self.assertEqual(refused.status, 2, refused)
        self.assertIn("holds 'sub', which is not a regular file", refused.err)
        self.assertFalse(os.path.exists(self.path("fresh")))
        os.rmdir(os.path.join(plain, "sub"))
        write(self.path("a-file"), b"x")
        self.assertEqual(run("pack", plain, self.path("a-file")).status, 2)
        self.assertEqual(run("pack", plain, plain).status, 2)
        write(os.path.join(packed, "broken.cf"), b"\x02" + b"\x00" * 2000)
        failed = run("unpack", packed, self.path("fresh"))
        self.assertEqual(failed.status, 5, failed)
        self.assertFalse(os.path.exists(self.path("fresh")))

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
    def test_version_and_key(self):
        for args in (["version"], ["--version"]):
            lines = self.ok(*args).out.splitlines()
            self.assertEqual(lines[0], "1.0.0.2062")
            self.assertRegex(lines[1], r"^key material: SHA-256 [0-9a-f]{64}")
        fingerprint = subprocess.run(
            ["cmake", f"-DKEY_FILE={SOURCE_DIR}/keys/development.keys", "-P",
             f"{SOURCE_DIR}/tools/nolpatch/key_identity.cmake"],
            capture_output=True, text=True, check=True).stdout.strip()
        version = json.loads(self.ok("version", "--json").out)
        self.assertEqual(version["key_fingerprint"], fingerprint,
                         "this build holds the development key")
        self.assertTrue(version["development_key"])
        self.assertIn("(the public development key: it protects nothing)", self.ok("version").out)
        self.assertNotIn(open(f"{SOURCE_DIR}/keys/development.keys").read().split(
            "initialKeyBlock")[1].split()[1], self.ok("version").out)

    def test_check_engine(self):
        self.assertIn(ENGINE, self.ok("check-engine", ENGINE).out)
        self.assertIn(ENGINE, self.ok("check-engine", "--engine", ENGINE).out)
        # Without a folder the tool finds the engine installed beside it.
        self.assertEqual(same_path_text(self.ok("check-engine").out),
                         f"the difference engine can run from {ENGINE}\n")

    def test_check_engine_apply_side_alone(self):
        host = self.path("host-engine")
        os.mkdir(host)
        subprocess.run(["cp", os.path.join(ENGINE, "patchw64.dll"), host], check=True)
        both = run("check-engine", host)
        self.assertEqual(both.status, 1, both)
        self.assertIn("fail to load the RtPatch build library", both.err)
        self.assertEqual(self.ok("check-engine", "--apply-only", host).out,
                         f"the apply side of the difference engine can run from {host}\n")
        empty = self.path("empty")
        os.mkdir(empty)
        result = run("check-engine", "--apply-only", empty)
        self.assertEqual(result.status, 1, result)
        self.assertIn(f"error: '{empty}/patchw64.dll' not found", same_path_text(result.err))


@posix_only
class Terminal(ToolTestCase):
    """The progress bar: drawn on a terminal, absent from a pipe and under -q."""

    def setUp(self):
        super().setUp()
        old_plain, new_plain = releases()
        self.old = self.pack_set("old", old_plain)
        self.new = self.pack_set("new", new_plain)

    def test_build_shows_percentages_and_phases_on_a_terminal_only(self):
        status, screen = run_on_terminal("build", self.old, self.new, self.path("t.diff"))
        self.assertEqual(status, 0, screen)
        self.assertIn("\r\x1b[Kbuild [", screen)
        self.assertIn("% reading sets", screen)
        self.assertIn("% comparing", screen)
        self.assertIn("100% done", screen)
        self.assertIn("#" * 10, screen)

        piped = run("build", self.old, self.new, self.path("p.diff"))
        self.assertEqual(piped.status, 0, piped)
        self.assertNotIn("build [", piped.err)

        status, screen = run_on_terminal("-q", "build", self.old, self.new, self.path("q.diff"))
        self.assertEqual((status, screen), (0, ""))

    def test_apply_shows_its_steps_on_a_terminal_only(self):
        diff = self.path("u.diff")
        self.ok("build", self.old, self.new, diff)
        status, screen = run_on_terminal("apply", self.old, diff, self.path("t"))
        self.assertEqual(status, 0, screen)
        for step in ("1/5 reading old files", "3/5 applying", "5/5 writing new files: 4"):
            self.assertIn(step, screen)
        piped = run("apply", self.old, diff, self.path("p"))
        self.assertEqual((piped.status, piped.err), (0, ""))

    def test_failure_lines_are_not_mixed_into_the_bar(self):
        diff = self.path("u.diff")
        self.ok("build", self.old, self.new, diff)
        status, screen = run_on_terminal("apply", self.new, diff, self.path("t"))
        self.assertEqual(status, 6, screen)
        lines = screen.replace("\r\n", "\n").split("\n")
        closing = "nolpatch: apply failed: Source not match info in diff file (6)"
        self.assertTrue(any(l.startswith(closing) or l.startswith("\x1b[K" + closing) or
                            ("\x1b[K" + closing) in l for l in lines), screen)


class Usage(ToolTestCase):
    """Usage errors give 64, the reason and where the help is; --help gives the text and 0."""

    def test_usage_errors(self):
        cases = [
            ([], "no command given", "nolpatch --help"),
            (["frobnicate"], "unknown command 'frobnicate'", "nolpatch --help"),
            (["build", "a", "b"], "build: missing operand (build OLD NEW DIFF)",
             "nolpatch build --help"),
            (["build", "a", "b", "c", "d"], "build: too many operands (build OLD NEW DIFF)",
             "nolpatch build --help"),
            (["build", "--option", "4", "a", "b", "c"], "--option takes 0, 1, 2 or 3, not '4'",
             "nolpatch build --help"),
            (["build", "--option"], "--option needs a value", "nolpatch build --help"),
            (["apply", "--option", "1", "a", "b", "c"],
             "--option does not apply to apply (only to build, publish)", "nolpatch apply --help"),
            (["hash"], "hash: missing operand (hash SET...)", "nolpatch hash --help"),
            (["hash", "--check", "f", "s"], "hash --check FILE takes no SET operands",
             "nolpatch hash --help"),
            (["list", "--temp", "t", "d"], "--temp does not apply to list (only to build, apply, "
             "hash, publish, update, verify)", "nolpatch list --help"),
            (["pack", "--json", "a", "b"], "--json does not apply to pack", "nolpatch pack --help"),
            (["version", "extra"], "version: too many operands", "nolpatch version --help"),
            (["-v", "-q", "version"], "-v and -q exclude each other", "nolpatch version --help"),
            (["-qv", "version"], "-v and -q exclude each other", "nolpatch version --help"),
            (["-qx", "version"], "unknown option '-x' in '-qx'", "nolpatch --help"),
            (["--bogus", "version"], "unknown option '--bogus'", "nolpatch --help"),
            (["check-engine", "--engine", "e", "f"],
             "give the engine folder either as DIR or with --engine",
             "nolpatch check-engine --help"),
            (["help", "frobnicate"], "unknown command 'frobnicate'", "nolpatch --help"),
            (["apply", "", "b", "c"], "an empty operand names no file", "nolpatch apply --help"),
        ]
        for args, reason, help_command in cases:
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.status, EX_USAGE, result)
                lines = result.err.splitlines()
                self.assertEqual(len(lines), 2, result)
                self.assertTrue(lines[0].startswith("nolpatch: " + reason), result)
                self.assertEqual(lines[1], f"Try '{help_command}' for more information.")
                self.assertEqual(result.out, "")

    def test_bundled_flags(self):
        self.assertTrue(self.ok("-hv").out.startswith("Usage: nolpatch"))
        self.assertTrue(self.ok("-vh", "build").out.startswith("Usage: nolpatch build"))

    def test_help_of_every_command(self):
        for command in ("build", "apply", "hash", "list", "check-engine", "version", "pack",
                        "unpack"):
            with self.subTest(command):
                for args in ([command, "--help"], ["help", command], ["-h", command]):
                    result = run(*args)
                    self.assertEqual(result.status, 0, result)
                    self.assertTrue(result.out.startswith(f"Usage: nolpatch {command}"), result)
                    self.assertIn("Exit status", result.out)
                    self.assertTrue(all(len(line) <= 80 for line in result.out.splitlines()))
        tool = run("--help")
        self.assertEqual(tool.status, 0)
        self.assertTrue(all(len(line) <= 80 for line in tool.out.splitlines()), tool.out)
        for command in ("build", "apply", "hash", "list", "check-engine", "pack", "unpack"):
            self.assertIn(f"\n  {command} ", tool.out)
        self.assertIn("130 for Ctrl-C (SIGINT)", tool.out)
        self.assertIn("Measured on the demo set", " ".join(run("build", "--help").out.split()))
        self.assertIn("An empty PLAIN gives a pattern file with empty content",
                      " ".join(run("pack", "--help").out.split()))


if __name__ == "__main__":
    unittest.main()
