"""The channel commands of the installed tool: keygen, publish, update and verify, on channels in
a local folder and behind file:// URLs (the HTTP cases are the fetcher's own tests): what a host
ends with, the exit status of each failure, that a refused update touches nothing, and that
minisign reads and writes the same signatures."""

import json
import os
import shutil
import subprocess
import tempfile
import threading
import unittest

from cli_support import (WINDOWS, ToolTestCase, read, run, tool_command, write)

MINISIGN = shutil.which("minisign")
needs_minisign = unittest.skipIf(MINISIGN is None, "minisign is not installed")

# The channel of the tests keeps KEEP releases before the latest, LATEST: under Wine, where every
# run of the tool is slow, two.
KEEP = 2 if WINDOWS else 4
LATEST = KEEP + 2
NEXT = LATEST + 1

UP_TO_DATE, AVAILABLE, SIGNATURE, ROLLBACK, EXPIRED, NO_PATH, BAD_INDEX, MISMATCH = (
    0, 20, 22, 23, 24, 25, 26, 27)
NOT_FOUND = 29


def release(number):
    """Release `number` of a small set: rules change in every release, a file is added in the
    third and retired.txt is dropped in the latest."""
    rules = b"".join(b"header RULE_%04d Subject =~ /offer %d/i\nscore RULE_%04d %d.5\n"
                     % (i, i + number * (i % 97 == 0), i, (i + number) % 7) for i in range(2500))
    files = {"rules.cf": rules,
             "senders.txt": b"".join(b"spam%05d@example.test\n" % i
                                     for i in range(1500 + 40 * number))}
    if number < LATEST:
        files["retired.txt"] = b"old entry %d\n" % number * 50
    if number >= 3:
        files["urls.txt"] = b"".join(b"http://bad%d.test/%d\n" % (i, number) for i in range(300))
    return files


def file_url(path):
    path = os.path.abspath(path)
    return "file://" + path.replace("\\", "/")


def snapshot(folder):
    """What a folder holds, byte for byte (its sub-folders by name)."""
    return {name: None if os.path.isdir(os.path.join(folder, name))
            else read(os.path.join(folder, name)) for name in sorted(os.listdir(folder))}


_FIXTURE = {}


def tearDownModule():
    if "shared" in _FIXTURE:
        shutil.rmtree(_FIXTURE["shared"], True)


class ChannelTestCase(ToolTestCase):
    """A channel of LATEST releases, published once for all the classes that run (it keeps
    KEEP, so release 1 has no difference file into the latest), copied afresh for every test."""

    @classmethod
    def setUpClass(cls):
        if not _FIXTURE:
            _FIXTURE.update(cls.make_channel())
        for name, value in _FIXTURE.items():
            setattr(cls, name, value)

    @staticmethod
    def make_channel():
        cls = type("Fixture", (), {})
        cls.checked = ChannelTestCase.checked
        cls.shared = tempfile.mkdtemp(prefix="nolchan")
        helper = ToolTestCase()
        helper.dir = cls.shared
        helper.assertEqual = unittest.TestCase().assertEqual
        cls.releases = {}
        for number in range(1, NEXT + 1):
            cls.releases[number] = helper.pack_set(f"r{number}", release(number))
        cls.secret = os.path.join(cls.shared, "key.sec")
        cls.public = os.path.join(cls.shared, "key.pub")
        cls.checked(run("keygen", cls.secret, cls.public))
        cls.channel = os.path.join(cls.shared, "channel")
        cls.pairs = {}
        for number in range(1, LATEST + 1):
            cls.checked(run("publish", cls.channel, cls.releases[number], "--key", cls.secret,
                            "--keep", str(KEEP)))
            # Each index and signature as published, for the replay test.
            cls.pairs[number] = (read(os.path.join(cls.channel, "index.json")),
                                 read(os.path.join(cls.channel, "index.json.minisig")))
        hashed = run("hash", *cls.releases.values()).out.splitlines()
        cls.digests = dict(zip(cls.releases, (line.split()[0] for line in hashed)))
        return {k: v for k, v in vars(cls).items() if not k.startswith("_") and k != "checked"}

    @staticmethod
    def checked(result):
        if result.status != 0:
            raise AssertionError(f"set-up failed: {result}")
        return result

    def setUp(self):
        super().setUp()
        self.channel = self.path("channel")
        shutil.copytree(type(self).channel, self.channel)

    def host(self, number, name="host"):
        """A host's set at release `number` (a copy of it)."""
        folder = self.path(name)
        shutil.copytree(self.releases[number], folder)
        return folder

    def update(self, folder, *args, key=None, channel=None):
        return run("update", folder, channel or self.channel, "--key", key or self.public, *args)

    def index(self):
        with open(os.path.join(self.channel, "index.json"), "rb") as f:
            return json.load(f)

    def assert_release(self, folder, number):
        self.assertEqual(self.digest(folder), self.digests[number])


class Updating(ChannelTestCase):
    """A host several releases behind, or at none the channel knows."""

    def test_up_to_date_touches_nothing(self):
        host = self.host(LATEST)
        before = snapshot(host)
        result = self.update(host)
        self.assertEqual(result.status, UP_TO_DATE, result)
        self.assertEqual(result.out, f"{host} is up to date (release {self.digests[LATEST]})\n")
        self.assertEqual(snapshot(host), before)
        # Run again (a job every few minutes): the same, and no file left anywhere.
        self.assertEqual(self.update(host).status, UP_TO_DATE)
        self.assertEqual(sorted(os.listdir(self.dir)), ["channel", "host", "host.nolpatch-state"])

    def test_up_to_date_removes_what_a_cut_staging_left(self):
        """A kill after the commit's journal went leaves a kept file; the next run removes it."""
        host = self.host(LATEST)
        before = snapshot(host)
        leftover = os.path.join(host, "~nol_old_0123456789abcdef.tmp")
        write(leftover, b"an old file kept aside by a commit a kill cut short")
        result = self.update(host)
        self.assertEqual(result.status, UP_TO_DATE, result)
        self.assertFalse(os.path.exists(leftover))
        self.assertIn("~nol_old_0123456789abcdef.tmp", result.err)
        self.assertEqual(snapshot(host), before)

    def test_one_behind_drops_the_retired_file_in_the_commit(self):
        host = self.host(LATEST - 1)
        result = self.update(host)
        self.assertEqual(result.status, 0, result)
        self.assertIn(f"from release {self.digests[LATEST - 1]} to release {self.digests[LATEST]}", result.out)
        self.assert_release(host, LATEST)
        self.assertNotIn("retired.txt", os.listdir(host))
        self.assertEqual(self.unpack_set(host), release(LATEST))

    def test_keep_behind_is_one_direct_difference_file(self):
        host = self.host(LATEST - KEEP)
        result = self.update(host, "--json")
        self.assertEqual(result.status, 0, result)
        document = json.loads(result.out)
        entry = [u for u in self.index()["updates"] if u["from"] == self.digests[LATEST - KEEP]][0]
        self.assertEqual(document["via"], "difference")
        self.assertEqual(document["bytes"], entry["size"])
        self.assertEqual((document["from"], document["release"], document["action"]),
                         (self.digests[LATEST - KEEP], self.digests[LATEST], "updated"))
        self.assert_release(host, LATEST)

    def test_a_release_the_channel_does_not_know(self):
        host = self.host(1)
        before = snapshot(host)
        result = self.update(host)
        self.assertEqual(result.status, NO_PATH, result)
        self.assertIn(f"(release {self.digests[1]})", result.err)
        self.assertIn(f"difference files from {KEEP} releases", result.err)
        self.assertIn("no whole release", result.err)
        self.assertEqual(snapshot(host), before)

        # Published again with the whole release: installed file by file, in one commit.
        self.ok("publish", self.channel, self.releases[LATEST], "--key", self.secret, "--full")
        # A pattern file the release does not hold goes in the same commit.
        write(self.path("extra.plain"), b"score LOCAL 1\n")
        self.ok("pack", self.path("extra.plain"), os.path.join(host, "local-extra.cf"))
        result = self.update(host, "--json")
        self.assertEqual(result.status, 0, result)
        self.assertEqual(json.loads(result.out)["via"], "whole")
        self.assert_release(host, LATEST)
        self.assertEqual(sorted(os.listdir(host)), sorted(release(LATEST)))

    def test_a_first_update_into_an_empty_folder(self):
        self.ok("publish", self.channel, self.releases[LATEST], "--key", self.secret, "--full")
        host = self.path("fresh")
        os.mkdir(host)
        self.assertEqual(self.update(host).status, 0)
        self.assert_release(host, LATEST)

    def test_file_url_channel(self):
        host = self.host(LATEST - 1)
        result = self.update(host, channel=file_url(self.channel))
        self.assertEqual(result.status, 0, result)
        self.assert_release(host, LATEST)

    def test_check_changes_nothing(self):
        host = self.host(LATEST - 2)
        before = snapshot(host)
        result = self.update(host, "--check")
        self.assertEqual(result.status, AVAILABLE, result)
        self.assertIn("an update is available", result.out)
        self.assertEqual(snapshot(host), before)
        self.assertFalse(os.path.exists(host + ".nolpatch-state"))
        self.assertEqual(self.update(self.host(LATEST, "latest"), "--check").status, UP_TO_DATE)
        self.assertEqual(self.update(self.host(1, "lost"), "--check").status, NO_PATH)

    def test_two_updates_of_one_set_at_once(self):
        host = self.host(LATEST - 2)
        results = [None, None]

        def one(i):
            results[i] = self.update(host)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for result in results:
            self.assertEqual(result.status, 0, result)
        self.assert_release(host, LATEST)
        self.assertEqual(self.leftovers(host), [])


class Refusals(ChannelTestCase):
    """What a host must not apply: each refused with its own status, the set untouched."""

    def refused(self, status, text, *args, **kw):
        self.hosts = getattr(self, "hosts", 0) + 1
        host = self.host(LATEST - 1, f"host{self.hosts}")
        before = snapshot(host)
        result = self.update(host, *args, **kw)
        self.assertEqual(result.status, status, result)
        self.assertIn(text, result.err)
        self.assertEqual(snapshot(host), before)
        return result

    def test_difference_file_not_the_one_the_index_names(self):
        entry = [u for u in self.index()["updates"] if u["from"] == self.digests[LATEST - 1]][0]
        path = os.path.join(self.channel, entry["path"])
        data = bytearray(read(path))
        data[len(data) // 2] ^= 0xFF  # same size, other bytes
        write(path, bytes(data))
        self.refused(MISMATCH, "is not the file the index names")

    def test_index_changed_after_signing(self):
        path = os.path.join(self.channel, "index.json")
        write(path, read(path).replace(b'"serial": %d' % LATEST, b'"serial": 99'))
        self.refused(SIGNATURE, "does not match the signed file")

    def test_wrong_key(self):
        other = self.path("other.pub")
        self.ok("keygen", self.path("other.sec"), other)
        self.refused(SIGNATURE, "was made with the key", key=other)

    def test_replayed_older_index(self):
        host = self.host(LATEST)
        self.assertEqual(self.update(host).status, 0)  # the host has seen serial LATEST
        index, signature = self.pairs[LATEST - 1]
        write(os.path.join(self.channel, "index.json"), index)
        write(os.path.join(self.channel, "index.json.minisig"), signature)
        result = self.refused(ROLLBACK, f"older than serial {LATEST}", "--state", host + ".nolpatch-state")
        self.assertIn("replayed", result.err)

    def test_missing_channel_files(self):
        os.remove(os.path.join(self.channel, "index.json.minisig"))
        self.refused(NOT_FOUND, "signature")
        self.refused(NOT_FOUND, "index", channel=self.path("nowhere"))

    def test_unreadable_state_is_refused_and_kept(self):
        state = self.path("state")
        write(state, b"not json")
        self.refused(2, "state file", "--state", state)
        self.assertEqual(read(state), b"not json")

    @needs_minisign
    def test_expired_index(self):
        # An index the vendor signed whose expiry has passed: re-signed here with the same key by
        # minisign itself (which reads the secret key keygen wrote).
        index = self.index()
        index["published"] = "2020-01-01T00:00:00Z"
        index["expires"] = "2020-01-08T00:00:00Z"
        path = os.path.join(self.channel, "index.json")
        write(path, json.dumps(index, indent=2).encode())
        subprocess.run([MINISIGN, "-S", "-s", self.secret, "-m", path, "-x", path + ".minisig",
                        "-t", f"channel:{index['channel']}\tserial:{index['serial']}"],
                       check=True, capture_output=True, stdin=subprocess.DEVNULL)
        self.refused(EXPIRED, "expired at 2020-01-08T00:00:00Z")

    @needs_minisign
    def test_trusted_comment_naming_another_serial(self):
        path = os.path.join(self.channel, "index.json")
        subprocess.run([MINISIGN, "-S", "-s", self.secret, "-m", path, "-x", path + ".minisig",
                        "-t", f"channel:channel\tserial:{LATEST - 1}"],
                       check=True, capture_output=True, stdin=subprocess.DEVNULL)
        self.refused(BAD_INDEX, "does not name the index's channel")


class Publishing(ChannelTestCase):
    """The channel a publish leaves, its table and document, and its checks."""

    def test_layout_and_what_goes(self):
        index = self.index()
        self.assertEqual((index["channel"], index["serial"]), ("channel", LATEST))
        self.assertEqual(index["latest"]["digest"], self.digests[LATEST])
        self.assertEqual({u["from"] for u in index["updates"]},
                         {self.digests[n] for n in range(LATEST - KEEP, LATEST)})
        self.assertNotIn("whole", index)
        # The latest release and the KEEP before it stay whole; release 1 went.
        releases = sorted(os.listdir(os.path.join(self.channel, "releases")))
        self.assertEqual([r.split("-", 1)[1] for r in releases],
                         [self.digests[n] for n in range(LATEST - KEEP, LATEST + 1)])
        # Only the files of this index and the one before it.
        named = set()
        for number in (LATEST - 1, LATEST):
            named |= {u["path"] for u in json.loads(self.pairs[number][0])["updates"]}
        self.assertEqual({"updates/" + n for n in os.listdir(os.path.join(self.channel, "updates"))},
                         named)
        self.assertEqual([n for n in os.listdir(self.channel) if n.startswith(("~", "."))], [])

    def test_table_json_and_republish(self):
        result = self.ok("publish", "--json", "--from", self.releases[1], self.channel,
                         self.releases[NEXT], "--key", self.secret, "--keep", "2")
        document = json.loads(result.out)
        self.assertEqual((document["serial"], document["release"]), (NEXT, self.digests[NEXT]))
        self.assertEqual({u["from"] for u in document["updates"]},
                         {self.digests[n] for n in (1, LATEST - 1, LATEST)})
        self.assertTrue(all(u["built"] for u in document["updates"]))
        self.assertIn("from release", result.err)
        for update in self.index()["updates"]:
            host = self.path("h-" + update["from"])
            shutil.copytree(self.releases[[n for n, d in self.digests.items()
                                           if d == update["from"]][0]], host)
            self.assertEqual(self.update(host).status, 0)
            self.assert_release(host, NEXT)

        # The same release again: a new serial and expiry, nothing built.
        again = json.loads(self.ok("publish", "--json", self.channel, self.releases[NEXT], "--key",
                                   self.secret, "--keep", "2", "--valid", "1").out)
        self.assertEqual(again["serial"], NEXT + 1)
        self.assertFalse(any(u["built"] for u in again["updates"]))

    def test_publish_while_an_update_downloads(self):
        # A host reading the channel meanwhile ends at the old latest release or the new one.
        host = self.host(LATEST - 1)
        result = {}

        def update():
            result["update"] = self.update(host)

        thread = threading.Thread(target=update)
        thread.start()
        self.ok("publish", self.channel, self.releases[NEXT], "--key", self.secret)
        thread.join()
        self.assertEqual(result["update"].status, 0, result["update"])
        self.assertIn(self.digest(host), (self.digests[LATEST], self.digests[NEXT]))
        self.assertEqual(self.update(host).status, 0)
        self.assert_release(host, NEXT)

    def test_refusals(self):
        other = self.path("other.sec")
        self.ok("keygen", other, self.path("other.pub"))
        # Another key: published all the same (a rotated key), with a warning.
        rotated = self.ok("publish", self.channel, self.releases[NEXT], "--key", other)
        self.assertIn("not signed with this key", rotated.err)
        result = run("publish", self.channel, self.releases[NEXT], "--key", self.secret,
                     "--name", "renamed")
        self.assertEqual(result.status, 2, result)
        self.assertIn("hosts follow a channel by its name", result.err)
        self.assertEqual(run("publish", self.channel, self.releases[NEXT]).status, 64)

    def test_a_failed_build_publishes_nothing(self):
        before = snapshot(self.channel)
        releases = sorted(os.listdir(os.path.join(self.channel, "releases")))
        engine = self.path("no-engine")
        os.mkdir(engine)
        result = run("publish", "--engine", engine, self.channel, self.releases[NEXT], "--key",
                     self.secret)
        self.assertNotEqual(result.status, 0, result)
        self.assertIn("the build from kept release", result.err)
        self.assertEqual(snapshot(self.channel), before)  # index and signature as they were
        self.assertEqual(sorted(os.listdir(os.path.join(self.channel, "releases"))), releases)
        self.assertEqual([n for n in os.listdir(self.channel) if n.startswith(".")], [])

    def test_verify(self):
        entry = [u for u in self.index()["updates"] if u["from"] == self.digests[LATEST - 1]][0]
        diff = os.path.join(self.channel, entry["path"])
        good = self.ok("verify", self.releases[LATEST - 1], diff, self.releases[LATEST])
        self.assertIn("turns OLD into NEW", good.err)
        wrong = run("verify", "--json", self.releases[LATEST - 1], diff, self.releases[LATEST - 2])
        self.assertEqual(wrong.status, 28, wrong)
        self.assertEqual(json.loads(wrong.out)["result_digest"], self.digests[LATEST])
        # Another old set: the engine refuses it (a file missing, or not the one it was built from).
        other = run("verify", self.releases[LATEST - 2], diff, self.releases[LATEST])
        self.assertIn(other.status, (4, 6), other)


class Keys(ToolTestCase):
    """Key files in minisign's formats, both ways."""

    def test_keygen_never_overwrites_and_keeps_the_secret_private(self):
        secret, public = self.path("k.sec"), self.path("k.pub")
        result = self.ok("keygen", "--json", secret, public)
        document = json.loads(result.out)
        self.assertIn(document["key_id"], read(public).decode())
        if not WINDOWS:
            self.assertEqual(os.stat(secret).st_mode & 0o777, 0o600)
        before = read(secret)
        for args in ([secret, self.path("x.pub")], [self.path("x.sec"), public]):
            again = run("keygen", *args)
            self.assertEqual(again.status, 2, again)
            self.assertIn("never writes over a key", again.err)
        self.assertEqual(read(secret), before)
        self.assertFalse(os.path.exists(self.path("x.sec")))

    @needs_minisign
    def test_minisign_both_ways(self):
        old, new = release(1), release(2)
        old_set, new_set = self.pack_set("old", old), self.pack_set("new", new)
        channel = self.path("channel")
        # A key pair of minisign's (no password): publish signs with it, minisign -V checks.
        subprocess.run([MINISIGN, "-G", "-W", "-p", self.path("m.pub"), "-s", self.path("m.sec")],
                       check=True, capture_output=True, stdin=subprocess.DEVNULL)
        self.ok("publish", channel, old_set, "--key", self.path("m.sec"))
        self.ok("publish", channel, new_set, "--key", self.path("m.sec"))
        index = os.path.join(channel, "index.json")
        checked = subprocess.run([MINISIGN, "-V", "-p", self.path("m.pub"), "-m", index],
                                 capture_output=True, stdin=subprocess.DEVNULL)
        self.assertEqual(checked.returncode, 0, checked)
        self.assertIn(b"serial:2", checked.stdout)

        # An index signed by plain minisign -S (its own trusted comment) is accepted.
        subprocess.run([MINISIGN, "-S", "-s", self.path("m.sec"), "-m", index],
                       check=True, capture_output=True, stdin=subprocess.DEVNULL)
        host = self.path("host")
        shutil.copytree(old_set, host)
        result = run("update", host, channel, "--key", self.path("m.pub"))
        self.assertEqual(result.status, 0, result)
        self.assertEqual(self.digest(host), self.digest(new_set))

    def test_password_protected_key_is_refused_with_the_way_out(self):
        secret = self.path("k.sec")
        self.ok("keygen", secret, self.path("k.pub"))
        lines = read(secret).decode().splitlines()
        import base64
        raw = bytearray(base64.b64decode(lines[1]))
        raw[2:4] = b"Sc"
        write(secret, (lines[0] + "\n" + base64.b64encode(bytes(raw)).decode() + "\n").encode())
        result = run("publish", self.path("channel"), self.pack_set("s", release(1)),
                     "--key", secret)
        self.assertEqual(result.status, 2, result)
        self.assertIn("minisign -C -W", result.err)


if __name__ == "__main__":
    import sys
    # Under Wine every run of the tool is slow: CI runs the Keys group there (publish, minisign
    # both ways, an update), about 20 s; NOLPATCH_CHANNEL_FULL=1 runs everything on the smaller
    # channel (about 5 minutes).
    if WINDOWS and len(sys.argv) <= 2 and not os.environ.get("NOLPATCH_CHANNEL_FULL"):
        sys.argv.append("Keys")
    unittest.main()
