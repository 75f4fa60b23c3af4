#!/usr/bin/env python3
"""The commit of a set across processes: kills at random moments, two writers, readers.

Applies a difference file to a set of many pattern files and kills the applying process with
SIGKILL at random moments, in place and into another folder; after each kill the next call on
the folder (a hash) must find the old or the new release whole, and a retry must succeed. Then
two processes apply different updates into one folder (one wins wholly, the other fails
clearly), hashes run while a commit is under way (old or new, never a mix), and two operations
share one temporary folder.

usage: kill_test.py --host COMMIT_HOST --engine DIR [--kills N] [--files N] [--seed N]
The host is tests/commit/commit_host (one exported call per command).
"""
import argparse
import os
import re
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time


LEFTOVER = re.compile(r"^~nol_(new|old|journal)_[0-9a-f]{16}\.tmp$")


def rules(rng, lines):
    words = ["spam", "viagra", "lottery", "prize", "click", "offer", "urgent", "winner"]
    return "".join(
        "header RULE_%d Subject =~ /%s.*%s/i score=%d.%d\n"
        % (rng.randrange(10**6), rng.choice(words), rng.choice(words), rng.randrange(9),
           rng.randrange(10))
        for _ in range(lines)).encode()


class Fixture:
    def __init__(self, host, engine, files, seed, work):
        self.host, self.engine, self.work = host, engine, work
        self.rng = random.Random(seed)
        # Short names: the difference file carries the old names joined by ";" in 259 bytes.
        plain = {}
        for i in range(files):
            plain["p%02d" % i] = rules(self.rng, self.rng.randrange(300, 3000))
        self.releases = {"old": plain}
        self.releases["new"] = self.successor(plain, 1)
        self.releases["new2"] = self.successor(plain, 2)
        for name, files_of in self.releases.items():
            self.write_set(os.path.join(work, name), files_of)
        self.temp = self.folder("temp")
        for target in ("new", "new2"):
            self.run("build", self.path("old"), self.path(target), self.path(target + ".diff"),
                     self.temp, engine, check=0)
        # Each release's bytes once applied in place over the old set: the reference.
        self.raw = {"old": self.snapshot(self.path("old"))}
        for target in ("new", "new2"):
            folder = self.fresh("ref-" + target)
            self.run("apply", folder, self.path(target + ".diff"), folder, self.temp, engine,
                     check=0)
            self.raw[target] = self.snapshot(folder)

    def successor(self, plain, seed):
        rng = random.Random(seed)
        out = {}
        for name, content in plain.items():
            roll = rng.random()
            if roll < 0.06:
                continue  # dropped
            if roll < 0.6:
                lines = content.split(b"\n")
                for _ in range(rng.randrange(1, 20)):
                    lines.insert(rng.randrange(len(lines)), rules(rng, 1).rstrip(b"\n"))
                out[name] = b"\n".join(lines)
            else:
                out[name] = content
        for i in range(3):
            out["q%d%d" % (seed, i)] = rules(rng, rng.randrange(100, 1000))
        return out

    def path(self, name):
        return os.path.join(self.work, name)

    def folder(self, name):
        p = self.path(name)
        os.makedirs(p, exist_ok=True)
        return p

    def write_set(self, folder, files):
        os.makedirs(folder, exist_ok=True)
        for name, content in files.items():
            plain = os.path.join(self.work, "plain.tmp")
            with open(plain, "wb") as f:
                f.write(content)
            self.run("pack", plain, os.path.join(folder, name), check=0)
            os.remove(plain)

    def fresh(self, name):
        p = self.path(name)
        shutil.rmtree(p, ignore_errors=True)
        shutil.copytree(self.path("old"), p)
        return p

    @staticmethod
    def snapshot(folder):
        # A kill before the journal leaves staged files that only the next update removes (a
        # hash only reads); they are the library's own names, never part of a release.
        out = {}
        for name in sorted(os.listdir(folder)):
            p = os.path.join(folder, name)
            if LEFTOVER.match(name) or name == "~nol_lock":
                continue
            if os.path.isfile(p):
                with open(p, "rb") as f:
                    out[name] = f.read()
        return out

    def run(self, *args, check=None):
        r = subprocess.run([self.host, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if check is not None and r.returncode != check:
            sys.exit("%s -> %d\n%s" % (" ".join(args), r.returncode, r.stderr.decode()))
        return r

    def start(self, *args):
        return subprocess.Popen([self.host, *args], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def release_of(self, folder):
        snap = self.snapshot(folder)
        for name, raw in self.raw.items():
            if snap == raw:
                return name
        return None


def kills(fx, count, in_place):
    label = "in place" if in_place else "into another folder"
    src = fx.fresh("src")
    dst = src if in_place else fx.fresh("dst")
    t0 = time.monotonic()
    fx.run("apply", src, fx.path("new.diff"), dst, fx.temp, fx.engine, check=0)
    clean = time.monotonic() - t0
    counts = {"old": 0, "new": 0}
    for i in range(count):
        fx.fresh("src")
        if not in_place:
            fx.fresh("dst")
        p = fx.start("apply", src, fx.path("new.diff"), dst, fx.temp, fx.engine)
        time.sleep(fx.rng.uniform(0, clean * 1.1))
        p.send_signal(signal.SIGKILL)
        p.wait()
        r = fx.run("hash", dst, fx.temp)  # the next call recovers the folder first
        release = fx.release_of(dst)
        if r.returncode != 0 or release not in ("old", "new"):
            sys.exit("%s, kill %d: hash %d, folder holds %s\n%s" %
                     (label, i, r.returncode, release or "a mix of releases", r.stderr.decode()))
        counts[release] += 1
        if release == "old":
            fx.run("apply", src, fx.path("new.diff"), dst, fx.temp, fx.engine, check=0)
            if fx.release_of(dst) != "new":
                sys.exit("%s, kill %d: the retry did not give the new release" % (label, i))
    print("kills %s: %d, after recovery %d old and %d new, 0 mixed; clean apply %.2f s" %
          (label, count, counts["old"], counts["new"], clean))


def two_writers(fx, rounds):
    outcomes = {}
    for i in range(rounds):
        folder = fx.fresh("shared")
        a = fx.start("apply", folder, fx.path("new.diff"), folder, fx.folder("ta"), fx.engine)
        b = fx.start("apply", folder, fx.path("new2.diff"), folder, fx.folder("tb"), fx.engine)
        ra, rb = a.wait(), b.wait()
        release = fx.release_of(folder)
        winners = [name for name, rc in (("new", ra), ("new2", rb)) if rc == 0]
        if len(winners) != 1 or release != winners[0] or {ra, rb} - {0, 6, 11}:
            sys.exit("two writers, round %d: exit %d and %d, folder holds %s" %
                     (i, ra, rb, release or "a mix"))
        loser_rc = rb if ra == 0 else ra
        outcomes[loser_rc] = outcomes.get(loser_rc, 0) + 1
    print("two writers: %d rounds, one winner each, loser exit codes %s" % (rounds, outcomes))


def readers_during_commit(fx, rounds):
    old_digest = fx.run("hash", fx.path("old"), fx.temp, check=0).stdout.strip()
    new_digest = fx.run("hash", fx.path("ref-new"), fx.temp, check=0).stdout.strip()
    seen = {"old": 0, "new": 0}
    for i in range(rounds):
        folder = fx.fresh("read")
        p = fx.start("apply", folder, fx.path("new.diff"), folder, fx.folder("tw"), fx.engine)
        while p.poll() is None:
            r = fx.run("hash", folder, fx.folder("tr"))
            digest = r.stdout.strip()
            if r.returncode != 0 or digest not in (old_digest, new_digest):
                sys.exit("reader, round %d: hash %d gave a digest of neither release" %
                         (i, r.returncode))
            seen["old" if digest == old_digest else "new"] += 1
        if p.returncode != 0:
            sys.exit("reader, round %d: the apply failed with %d" % (i, p.returncode))
    print("readers during commits: %d hashes, %d old and %d new, 0 mixed" %
          (seen["old"] + seen["new"], seen["old"], seen["new"]))


def shared_temp(fx, rounds):
    new_digest = fx.run("hash", fx.path("ref-new"), fx.temp, check=0).stdout.strip()
    old_digest = fx.run("hash", fx.path("old"), fx.temp, check=0).stdout.strip()
    temp = fx.folder("tshared")
    for i in range(rounds):
        folder = fx.fresh("dstshared")
        a = fx.start("apply", fx.path("old"), fx.path("new.diff"), folder, temp, fx.engine)
        h = fx.start("hash", fx.path("old"), temp)
        ra, rh = a.wait(), h.wait()
        digest = h.stdout.read().strip()
        if ra != 0 or rh != 0 or digest != old_digest or fx.release_of(folder) != "new":
            sys.exit("shared temporary folder, round %d: apply %d, hash %d" % (i, ra, rh))
    if fx.run("hash", folder, temp, check=0).stdout.strip() != new_digest:
        sys.exit("shared temporary folder: wrong digest of the result")
    print("shared temporary folder: %d rounds of apply + hash, all correct" % rounds)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--engine", required=True)
    ap.add_argument("--kills", type=int, default=200)
    ap.add_argument("--files", type=int, default=50)
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="nol-kill-")
    try:
        fx = Fixture(args.host, args.engine, args.files, args.seed, work)
        kills(fx, args.kills, in_place=True)
        kills(fx, args.kills, in_place=False)
        two_writers(fx, args.rounds)
        readers_during_commit(fx, max(1, args.rounds // 2))
        shared_temp(fx, args.rounds)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
