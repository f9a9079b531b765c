#!/usr/bin/env python3
"""The span memory mode's rings hold: the start's estimate against the report.

  python3 scripts/bench-span.py BUILD_DIR [--short]

BUILD_DIR holds tools/recorder/ovk-recorder. Beside a steady build (one loop
of `g++ -O2 -c` of a file that includes <regex> per CPU but two), records
60 s with CPU, then with CPU and OffCPU, and prints one table: the span the
start told (from the rate it measured over a second), the span the report's
notes say every CPU's samples cover, and how far apart they are. The rings
are 4 MiB per CPU, so that they wrap within the minute (at the default
16 MiB a build like this one fills them in one to two minutes).
--short is the smoke run (1 MiB rings, 6 s, two loops). Run it as root,
where nothing else records.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

BUILD = sys.argv[1]
SHORT = "--short" in sys.argv
RECORDER = os.path.join(BUILD, "tools/recorder/ovk-recorder")
SOURCE = "#include <regex>\nint f(const char* s) { return std::regex_match(s, std::regex(\"(a|b)*c\")); }\n"


class Compiles:
    """Loops of a compile that takes about a second, until the flag goes."""

    def __init__(self, work, loops):
        self.work, self.loops = work, loops

    def __enter__(self):
        source = os.path.join(self.work, "regex.cpp")
        with open(source, "w") as out:
            out.write(SOURCE)
        self.flag = os.path.join(self.work, "compiling")
        open(self.flag, "w").close()
        loop = ('while [ -e "$1" ]; do g++ -O2 -c "$2" -o "$3"; done')
        self.loops = [subprocess.Popen(["sh", "-c", loop, "sh", self.flag, source,
                                        os.path.join(self.work, f"o{i}.o")])
                      for i in range(self.loops)]
        return self

    def __exit__(self, *exc):
        os.unlink(self.flag)
        for loop in self.loops:
            loop.wait()


def recorder(*args):
    return subprocess.run([RECORDER, *args], capture_output=True, text=True)


def span_pair(work, profiles, seconds, ring):
    """The start's estimate and the notes' span, in seconds."""
    start = recorder(*sum((["-start", p] for p in profiles), []), "-buffersize", str(ring))
    if start.returncode != 0:
        raise SystemExit("bench-span: the recorder did not start: " + start.stdout + start.stderr)
    try:
        told = float(re.search(r"about the last (\d+) s", start.stdout).group(1))
        time.sleep(seconds)
        report = os.path.join(work, "Report.etl")
        stop = recorder("-stop", report, "-skipPdbGen")
        if stop.returncode != 0:
            raise SystemExit("bench-span: the stop failed: " + stop.stdout + stop.stderr)
    except BaseException:
        recorder("-cancel")
        raise
    notes = open(report + ".notes.txt").read()
    coverage = next(line for line in notes.splitlines() if line.startswith("Coverage: "))
    estimated = float(re.search(r"the start estimated the last ([0-9.]+) s", coverage).group(1))
    held = re.search(r"cover the last ([0-9.]+) s", coverage)
    whole = re.search(r"did not wrap: the report covers the whole recording, ([0-9.]+) s", coverage)
    os.unlink(report)
    os.unlink(report + ".notes.txt")
    return told, estimated, float(held.group(1)) if held else None, whole is not None


def main():
    work = tempfile.mkdtemp(prefix="ovk-bench-span-")
    seconds, ring, loops = (6, 1, 2) if SHORT else (60, 4, max(2, os.cpu_count() - 2))
    rows = []
    try:
        with Compiles(work, loops):
            # The loops are steady once every compiler runs.
            time.sleep(3)
            for profiles in (["CPU"], ["CPU", "OffCPU"]):
                told, estimated, held, whole = span_pair(work, profiles, seconds, ring)
                name = "+".join(profiles)
                if held is None:
                    rows.append((name, f"{estimated:.1f} s", "the rings did not wrap", "", ""))
                    continue
                off = (estimated - held) / held
                rows.append((name, f"{estimated:.1f} s (told {told:.0f} s)", f"{held:.1f} s",
                             f"{off * 100:+.0f}%", "within 20%"))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"Memory mode's span, {seconds} s beside {loops} compile loops "
          f"(nproc {os.cpu_count()}, {ring} MiB rings)")
    print(f"{'profiles':12}  {'start estimated':24}  {'notes: every CPU covers':24}  {'off':6}  goal")
    for name, estimated, held, off, goal in rows:
        print(f"{name:12}  {estimated:24}  {held:24}  {off:6}  {goal}")


if __name__ == "__main__":
    main()
