#!/usr/bin/env python3
"""The commit of a set across processes: kills at random moments, two writers, readers.

Applies a difference file to a set of many pattern files and kills the applying process with
SIGKILL at random moments, in place and into another folder, and in place through the tool with
--remove-dropped (the dropped files are entries of the commit); after each kill the next call on
the folder (a hash) must find the old or the new release whole, and a retry must succeed. Then
it kills recoveries that must go back: a commit interrupted in the middle of its renames, with a
staged file damaged by a torn write, is recovered by a hash that is killed at a random moment;
the next hash must find the old release whole and a retry must give the new one. Then two
processes apply different updates into one folder (one wins wholly, the other fails clearly),
hashes run while a commit is under way (old or new, never a mix), and two operations share one
temporary folder.

usage: kill_test.py --host COMMIT_HOST --engine DIR [--tool NOLPATCH] [--fault-host FAULT_HOST]
                    [--kills N] [--undo-kills N] [--files N] [--rounds N] [--seed N]
The host is tests/commit/commit_host (one exported call per command); the tool is nolpatch (the
kills with --remove-dropped are made when it is given); the fault host (tests/commit/
fault_host) makes the interrupted commits whose recovery is killed (made when it is given).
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
            if roll < 0.06 or name == "p01":
                continue  # dropped (one always, for the kills with --remove-dropped)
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


def dropped_release(fx):
    """The new release as an apply with --remove-dropped leaves it: the new set's files alone."""
    return {name: raw for name, raw in fx.raw["new"].items() if name in fx.releases["new"]}


def kills_dropping(fx, tool, count):
    """Kills of `nolpatch apply --remove-dropped` in place: old or exactly the new set."""
    fx.raw["new-dropped"] = dropped_release(fx)
    if len(fx.raw["new-dropped"]) == len(fx.raw["new"]):
        sys.exit("--remove-dropped: the update drops no file")
    src = fx.fresh("src")
    command = [tool, "apply", "-q", "--engine", fx.engine, "--temp", fx.temp, "--remove-dropped",
               src, fx.path("new.diff"), src]
    t0 = time.monotonic()
    r = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    clean = time.monotonic() - t0
    if r.returncode != 0 or fx.release_of(src) != "new-dropped":
        sys.exit("--remove-dropped: a clean apply gave %d\n%s" % (r.returncode, r.stderr.decode()))
    counts = {"old": 0, "new-dropped": 0}
    for i in range(count):
        fx.fresh("src")
        p = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        time.sleep(fx.rng.uniform(0, clean * 1.1))
        p.send_signal(signal.SIGKILL)
        p.wait()
        r = fx.run("hash", src, fx.temp)  # waits for a work process still dying, then recovers
        release = fx.release_of(src)
        if r.returncode != 0 or release not in counts:
            sys.exit("--remove-dropped, kill %d: hash %d, folder holds %s\n%s" %
                     (i, r.returncode, release or "a mix of releases", r.stderr.decode()))
        counts[release] += 1
        # The retry succeeds either way: over the old set it applies, over the new one it has
        # nothing to do.
        r = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if r.returncode != 0 or fx.release_of(src) != "new-dropped":
            sys.exit("--remove-dropped, kill %d: the retry gave %d and %s\n%s" %
                     (i, r.returncode, fx.release_of(src) or "a mix", r.stderr.decode()))
    print("kills with --remove-dropped: %d, after recovery %d old and %d new, 0 mixed, %d "
          "retries succeeded; clean apply %.2f s" %
          (count, counts["old"], counts["new-dropped"], count, clean))


def interrupted_commits(fx, fault_host):
    """Folders holding a commit killed at each rename of a file of the set (the fault host stops
    the apply's file operations there, as a kill does), each with a staged file left."""
    src = fx.fresh("src")
    r = subprocess.run([fault_host, "renames", src, fx.path("new.diff"), src, fx.temp, fx.engine],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if r.returncode != 0:
        sys.exit("fault host: renames gave %d\n%s" % (r.returncode, r.stderr.decode()))
    found = []
    for k in r.stdout.decode().split():
        fx.fresh("src")
        subprocess.run([fault_host, "apply-cut", k, src, fx.path("new.diff"), src, fx.temp,
                        fx.engine], check=True)
        names = os.listdir(src)
        if "~nol_journal" in names and any(n.startswith("~nol_new_") for n in names):
            kept = fx.path("interrupted-%d" % len(found))
            shutil.rmtree(kept, ignore_errors=True)
            shutil.copytree(src, kept)
            found.append(kept)
    if len(found) < 2:
        sys.exit("fewer than 2 cuts left a commit in the middle of its renames")
    return found


def undo_kills(fx, fault_host, count):
    """Kills of a recovery that must undo: the next call finds the old release, the retry works."""
    templates = interrupted_commits(fx, fault_host)
    for template in templates:
        # A torn write in the last staged file: the same size, some bytes not what was written.
        staged = sorted(n for n in os.listdir(template) if n.startswith("~nol_new_"))[-1]
        with open(os.path.join(template, staged), "r+b") as f:
            data = bytearray(f.read())
            for i in range(len(data) // 2, min(len(data), len(data) // 2 + 16)):
                data[i] ^= 0xFF
            f.seek(0)
            f.write(data)
    folder = fx.path("undo")

    def restore(template):
        shutil.rmtree(folder, ignore_errors=True)
        shutil.copytree(template, folder)

    def set_names():
        return {n for n in os.listdir(folder) if n != "~nol_lock"}

    def started(p, names):
        """Waits until the recovery changes the folder (its undo's first step: the decision to go
        back is written) or ends."""
        while p.poll() is None and set_names() == names:
            pass

    # How long an undo takes, from its first change of the folder to the journal's removal: the
    # longest of a few.
    undo, clean = 0.0, 0.0
    for template in templates:
        restore(template)
        names = set_names()
        t0 = time.monotonic()
        p = fx.start("hash", folder, fx.temp)
        started(p, names)
        t1 = time.monotonic()
        while p.poll() is None and os.path.exists(os.path.join(folder, "~nol_journal")):
            pass
        undo = max(undo, time.monotonic() - t1)
        p.wait()
        clean = max(clean, time.monotonic() - t0)
        if p.returncode != 0 or fx.release_of(folder) != "old":
            sys.exit("undo: an uninterrupted recovery gave %d and %s" %
                     (p.returncode, fx.release_of(folder) or "a mix"))
    moments = {"before the undo": 0, "during the undo": 0, "after the undo": 0}
    for i in range(count):
        template = templates[i % len(templates)]
        restore(template)
        before = fx.snapshot(folder)
        names = set_names()
        p = fx.start("hash", folder, fx.temp)
        # Most kills strike once the undo has begun, at a random moment of it; every third one
        # anywhere in the call.
        if i % 3:
            started(p, names)
            # Spun, not slept: on a busy machine a sleep of a millisecond lasts several.
            deadline = time.monotonic() + fx.rng.uniform(0, undo * 1.2)
            while time.monotonic() < deadline:
                pass
        else:
            time.sleep(fx.rng.uniform(0, clean * 1.1))
        p.send_signal(signal.SIGKILL)
        p.wait()
        journal = os.path.exists(os.path.join(folder, "~nol_journal"))
        moment = ("after the undo" if not journal else
                  "before the undo" if fx.snapshot(folder) == before else "during the undo")
        moments[moment] += 1
        r = fx.run("hash", folder, fx.temp)
        if r.returncode != 0 or fx.release_of(folder) != "old":
            sys.exit("undo, kill %d (%s): hash %d, folder holds %s\n%s" %
                     (i, moment, r.returncode, fx.release_of(folder) or "a mix of releases",
                      r.stderr.decode()))
        r = fx.run("apply", folder, fx.path("new.diff"), folder, fx.temp, fx.engine)
        if r.returncode != 0 or fx.release_of(folder) != "new":
            sys.exit("undo, kill %d: the retry gave %d and %s" %
                     (i, r.returncode, fx.release_of(folder) or "a mix"))
    print("kills of an undo: %d (%s), then the old release every time, 0 mixed, %d retries "
          "succeeded; recovery %.3f s, its undo %.4f s" %
          (count, ", ".join("%d %s" % (n, m) for m, n in moments.items()), count, clean, undo))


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
    ap.add_argument("--tool")
    ap.add_argument("--fault-host")
    ap.add_argument("--kills", type=int, default=200)
    ap.add_argument("--undo-kills", type=int, default=None,
                    help="kills of an undo (default: as --kills)")
    ap.add_argument("--files", type=int, default=50)
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="nol-kill-")
    try:
        fx = Fixture(args.host, args.engine, args.files, args.seed, work)
        kills(fx, args.kills, in_place=True)
        kills(fx, args.kills, in_place=False)
        if args.tool:
            kills_dropping(fx, args.tool, args.kills)
        if args.fault_host:
            undo_kills(fx, args.fault_host,
                       args.kills if args.undo_kills is None else args.undo_kills)
        two_writers(fx, args.rounds)
        readers_during_commit(fx, max(1, args.rounds // 2))
        shared_temp(fx, args.rounds)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
