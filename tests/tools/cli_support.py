"""Shared pieces of the nolpatch tool tests: running the installed tool, making pattern sets."""

import hashlib
import os
import random
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest

# The installed tool (tests/tools/CMakeLists.txt installs this build into a prefix first) and the
# engine folder installed beside it.
TOOL = os.environ.get("NOLPATCH_TOOL", "")
# What runs a cross-built tool (wine for the Windows build): the test must start the real program,
# never let the emulator stand in for Python itself.
EMULATOR = [part for part in os.environ.get("NOLPATCH_TOOL_EMULATOR", "").split(";") if part]
WINDOWS = bool(EMULATOR)
ENGINE = os.environ.get("NOLPATCH_ENGINE_DIR", "")
PREFIX = os.environ.get("NOLPATCH_PREFIX", "")
SOURCE_DIR = os.environ.get("NOLPATCH_SOURCE_DIR", "")

EX_USAGE = 64

# Behaviour that only POSIX systems have: signals, symbolic links, FIFOs, devices, file modes,
# pseudo-terminals, and names with line breaks.
posix_only = unittest.skipIf(WINDOWS, "POSIX behaviour")


def tool_command(*args):
    """The command line that starts the tool (through the emulator for a cross build)."""
    return [*EMULATOR, TOOL, *args]


def same_path_text(text):
    """`text` with Windows paths written the POSIX way (Wine's Z: drive is the Linux root), so
    that one expectation serves both builds."""
    return text.replace("Z:\\", "/").replace("\\", "/") if WINDOWS else text


class Result:
    def __init__(self, status, out, err):
        self.status = status
        self.out = out
        self.err = err

    def __repr__(self):
        return f"status {self.status}\n--- stdout\n{self.out}\n--- stderr\n{self.err}"


def run(*args, cwd=None, env=None, stdin=None, timeout=600):
    """Runs the tool with stdout and stderr piped."""
    done = subprocess.run(tool_command(*args), capture_output=True, cwd=cwd, env=env, input=stdin,
                          timeout=timeout)
    return Result(done.returncode, text_of(done.stdout), text_of(done.stderr))


def text_of(output):
    """The tool's text output; a Windows program ends its lines with CR LF."""
    text = output.decode("utf-8", "replace")
    return text.replace("\r\n", "\n") if WINDOWS else text


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def joined_digest(files):
    """The digest the library computes for a set of plain files {name: bytes}: MD5 of the
    joined file with sorted, lower-cased names."""
    names = sorted(files, key=lambda n: n.lower().encode("cp1252"))
    blob = struct.pack("<i", len(names))
    for index, name in enumerate(names):
        raw = name.lower().encode("cp1252")
        blob += struct.pack("<ii", index, len(raw)) + raw + struct.pack("<i", len(files[name]))
        blob += files[name]
    return hashlib.md5(blob).digest()


def wait_for(condition, timeout=120, what="the condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.002)
    raise AssertionError(f"timed out waiting for {what}")


class ToolTestCase(unittest.TestCase):
    """A test with a fresh folder of its own, removed afterwards."""

    def setUp(self):
        self.assertTrue(TOOL and os.path.isfile(TOOL), f"NOLPATCH_TOOL not set: {TOOL!r}")
        self.dir = tempfile.mkdtemp(prefix="nolcli")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def ok(self, *args, **kw):
        result = run(*args, **kw)
        self.assertEqual(result.status, 0, result)
        return result

    def write_plain_set(self, folder, files):
        os.makedirs(self.path(folder), exist_ok=True)
        for name, data in files.items():
            write(self.path(folder, name), data)
        return self.path(folder)

    def pack_set(self, folder, files):
        """Writes {name: plain bytes} as encrypted pattern files into folder, with `pack`."""
        plain = self.write_plain_set(folder + ".plain", files)
        os.makedirs(self.path(folder), exist_ok=True)
        for name in files:
            self.ok("pack", os.path.join(plain, name), self.path(folder, name))
        return self.path(folder)

    def unpack_set(self, folder):
        """{name: plain bytes} of every encrypted pattern file in folder, with `unpack`."""
        files = {}
        for name in sorted(os.listdir(folder)):
            files[name] = subprocess.run(tool_command("unpack", os.path.join(folder, name), "-"),
                                         capture_output=True, check=True).stdout
        return files

    def digest(self, folder):
        return self.ok("hash", folder).out.split()[0]

    def leftovers(self, folder):
        """Staging folders and temporary files of the tool left in folder."""
        return [n for n in os.listdir(folder) if n.startswith((".nol-", ".nolpatch-"))]


def releases():
    """Two small releases of a pattern set: lines added, removed and changed, a file added."""
    rules = b"".join(b"header RULE_%04d Subject =~ /offer %d/i\nscore RULE_%04d %d.5\n"
                     % (i, i, i, i % 7) for i in range(3000))
    senders = b"".join(b"spam%05d@example%d.test\n" % (i, i % 13) for i in range(4000))
    signatures = bytes((i * 37 + i // 256) & 0xFF for i in range(50000))
    old = {"rules.cf": rules, "senders.txt": senders, "signatures.bin": signatures}
    new = {
        "rules.cf": rules.replace(b"score RULE_0100 2.5", b"score RULE_0100 4.0")
        + b"header RULE_9000 From =~ /lottery/\n",
        "senders.txt": senders[:30000] + senders[31000:] + b"new@spam.test\n",
        "signatures.bin": signatures[:20000] + b"\x00\xff" * 64 + signatures[20000:],
        "urls.txt": b"".join(b"http://bad%d.test/\n" % i for i in range(500)),
    }
    return old, new


def large_releases(files=3, lines=700_000):
    """Two releases large enough that an apply takes about a second: time to send a signal."""
    rng = random.Random(3)
    words = [b"%x" % rng.getrandbits(40) for _ in range(5000)]
    old = {f"list{i}.txt": b"\n".join(rng.choice(words) for _ in range(lines))
           for i in range(files)}
    new = {name: data[:5000] + b"changed" + data[5000:] + b"\nadded" for name, data in old.items()}
    return old, new


def signal_status(number):
    """What a Popen returncode is for a process that `number` ended."""
    return -number


SIGNALS = {"SIGINT": signal.SIGINT, "SIGTERM": signal.SIGTERM, "SIGHUP": signal.SIGHUP}


def share_large_update(cls, prefix):
    """For a test class: large_releases() packed as sets in a folder of its own (cls.shared,
    cls.old, cls.new), the difference file between them (cls.diff) and the new set's digest."""
    cls.shared = tempfile.mkdtemp(prefix=prefix)
    old_plain, new_plain = large_releases()
    helper = ToolTestCase()
    helper.dir = cls.shared
    helper.assertEqual = unittest.TestCase().assertEqual
    cls.old = helper.pack_set("old", old_plain)
    cls.new = helper.pack_set("new", new_plain)
    cls.diff = os.path.join(cls.shared, "update.diff")
    subprocess.run([TOOL, "build", cls.old, cls.new, cls.diff], check=True,
                   capture_output=True)
    cls.new_digest = run("hash", cls.new).out.split()[0]
