#!/usr/bin/env python3
"""What a commit hands the disk, seen at the system calls (Linux).

Runs the apply of tests/commit/commit_host (one exported call) with the LD_PRELOAD library
tests/commit/flush_spy.c, which logs every fsync/fdatasync (by the descriptor's path), creation,
rename and unlink in order, and checks in that log that the library flushes each staged file and
the journal's data before the journal takes its name, the destination folder after the journal
is named and before the first file of the set moves, after the last move and before the journal
goes, after the journal is gone and before the files it names are removed, and at the end. A
platform layer that skipped fsync, or a flush moved after the step it guards, fails here even
where the power-cut model (which trusts FlushFile and FlushFolder) passes.

usage: flush_test.py --host COMMIT_HOST --engine DIR --spy LIBFLUSH_SPY.so
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kill_test import Fixture  # noqa: E402


def reserved(name):
    return name.lower().startswith("~nol_")


class Log:
    def __init__(self, path, folder):
        self.folder = os.path.realpath(folder)
        self.events = []
        with open(path) as f:
            for line in f:
                parts = line.rstrip("\n").split(" ")
                self.events.append((parts[0], *parts[1:]))

    def here(self, path):
        return os.path.dirname(path) == self.folder

    def find(self, predicate, start=0, end=None):
        """Indexes of the events from start to end that satisfy predicate."""
        end = len(self.events) if end is None else end
        return [i for i in range(start, end) if predicate(self.events[i])]

    def folder_flushes(self, start, end):
        return self.find(lambda e: e[0] in ("fsync", "fdatasync") and e[1] == self.folder,
                         start, end)

    def flushed(self, path, start, end):
        return self.find(lambda e: e[0] in ("fsync", "fdatasync") and e[1] == path, start, end)


def check_apply(fx, spy, label, in_place):
    src = fx.fresh("src")
    dst = src if in_place else fx.fresh("dst")
    log_path = fx.path("flush.log")
    if os.path.exists(log_path):
        os.remove(log_path)
    env = dict(os.environ, LD_PRELOAD=spy, NOL_FLUSH_LOG=log_path,
               ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
    r = subprocess.run([fx.host, "apply", src, fx.path("new.diff"), dst, fx.temp, fx.engine],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    if r.returncode != 0:
        sys.exit("%s: the apply failed with %d\n%s" % (label, r.returncode, r.stderr.decode()))
    if fx.release_of(dst) != "new":
        sys.exit("%s: the apply did not give the new release" % label)
    log = Log(log_path, dst)
    failures = []

    def expect(condition, what):
        if not condition:
            failures.append(what)

    journal = os.path.join(log.folder, "~nol_journal")
    named = log.find(lambda e: e[0] == "rename" and e[2] == journal)
    expect(len(named) >= 1, "the journal is never renamed into place")
    if failures:
        return failures
    named = named[0]
    temporary = log.events[named][1]
    created = log.find(lambda e: e[0] == "create" and e[1] == temporary)
    expect(created and log.flushed(temporary, created[0], named),
           "the journal's data is not flushed before it takes its name")
    staged = log.find(lambda e: e[0] == "create" and log.here(e[1]) and
                      os.path.basename(e[1]).startswith("~nol_new_"))
    expect(len(staged) >= 3, "fewer staged files than the update has new files")
    for i in staged:
        path = log.events[i][1]
        expect(log.flushed(path, i, named), "staged file %s not flushed before the journal is "
               "named" % os.path.basename(path))
    moves = log.find(lambda e: e[0] == "rename" and log.here(e[1]) and
                     (not reserved(os.path.basename(e[1])) or
                      not reserved(os.path.basename(e[2]))))
    expect(moves, "no file of the set moves")
    if failures:
        return failures
    expect(log.folder_flushes(named, moves[0]),
           "the folder is not flushed between the journal's naming and the first move")
    gone = log.find(lambda e: e[0] == "unlink" and e[1] == journal)
    expect(len(gone) == 1, "the journal is not removed once")
    if failures:
        return failures
    gone = gone[0]
    expect(log.folder_flushes(moves[-1], gone),
           "the folder is not flushed between the last move and the journal's removal")
    kept = log.find(lambda e: e[0] == "unlink" and log.here(e[1]) and
                    os.path.basename(e[1]).startswith(("~nol_old_", "~nol_new_")))
    expect(kept, "no kept file is removed")
    expect(all(i > gone for i in kept), "a kept or staged file goes before the journal")
    if kept:
        expect(log.folder_flushes(gone, kept[0]),
               "the folder is not flushed between the journal's removal and the kept files'")
        expect(log.folder_flushes(kept[-1], len(log.events)),
               "the folder is not flushed after the last kept file is removed")
    flushes = log.find(lambda e: e[0] in ("fsync", "fdatasync"))
    print("%s: %d staged files and the journal flushed, %d flushes of the folder, %d in all" %
          (label, len(staged), len(log.folder_flushes(0, len(log.events))), len(flushes)))
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--engine", required=True)
    ap.add_argument("--spy", required=True)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="nol-flush-")
    try:
        fx = Fixture(args.host, args.engine, 8, 1, work)
        failures = []
        for label, in_place in (("in place", True), ("into another folder", False)):
            failures += ["%s: %s" % (label, f) for f in check_apply(fx, args.spy, label, in_place)]
        if failures:
            sys.exit("\n".join(failures))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
