#!/usr/bin/env python3
"""The flight recorder's figures, measured in one run with real perf.

  python3 scripts/bench-flight.py BUILD_DIR [--short]

BUILD_DIR holds tools/recorder/ovk-recorder and tools/capture/ovk-capture.
Prints one table: trigger to a readable report (the recorder's -snapshot)
and to a whole bundle (ovk-capture --flight, SIGUSR1) at the default ring,
idle and busy; the gap in samples around a snapshot on every CPU; and
perf's memory and the spool's use over a run with a snapshot every few
seconds. --short is the smoke run (fewer and shorter cases). Run it as root,
where nothing else records.
"""
import multiprocessing
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

BUILD = sys.argv[1]
SHORT = "--short" in sys.argv
RECORDER = os.path.join(BUILD, "tools/recorder/ovk-recorder")
CAPTURE = os.path.join(BUILD, "tools/capture/ovk-capture")
PERF = shutil.which("perf") or "/usr/bin/perf"


def recorder(*args):
    return subprocess.run([RECORDER, *args], capture_output=True, text=True)


def burn(seconds_flag):
    """Keeps one CPU busy until the flag file goes."""
    while os.path.exists(seconds_flag):
        for _ in range(100000):
            pass


class Busy:
    """A busy machine: one spinning process per CPU while it lives."""

    def __enter__(self):
        self.flag = tempfile.mktemp(prefix="ovk-bench-busy-")
        open(self.flag, "w").close()
        self.workers = [multiprocessing.Process(target=burn, args=(self.flag,))
                        for _ in range(os.cpu_count())]
        for worker in self.workers:
            worker.start()
        return self

    def __exit__(self, *exc):
        os.unlink(self.flag)
        for worker in self.workers:
            worker.join()


class Idle:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        pass


def samples_by_cpu(report):
    """{cpu: (first, last)} sample times of a report, from perf script."""
    out = subprocess.run([PERF, "script", "-F", "cpu,time", "-i", report],
                         capture_output=True, text=True).stdout
    spans = {}
    for line in out.splitlines():
        m = re.match(r"\s*\[(\d+)\]\s+([0-9.]+):", line)
        if not m:
            continue
        cpu, t = int(m.group(1)), float(m.group(2))
        first, last = spans.get(cpu, (t, t))
        spans[cpu] = (min(first, t), max(last, t))
    return spans


def readable(report):
    return subprocess.run([PERF, "report", "--stdio", "-i", report, "--header-only"],
                          capture_output=True).returncode == 0


def snapshot_times(load, work, fill):
    """Seconds from -snapshot to a placed report, and the gap per CPU."""
    assert recorder("-start", "CPU", "-flight").returncode == 0
    try:
        with load():
            time.sleep(fill)
            first = os.path.join(work, "first.etl")
            began = time.monotonic()
            assert recorder("-snapshot", first, "-skipPdbGen").returncode == 0
            taken = time.monotonic() - began
            time.sleep(0.5)
            second = os.path.join(work, "second.etl")
            assert recorder("-snapshot", second, "-skipPdbGen").returncode == 0
        ok = readable(first)
        before, after = samples_by_cpu(first), samples_by_cpu(second)
        gaps = [after[cpu][0] - before[cpu][1] for cpu in before if cpu in after]
        size = os.path.getsize(first)
    finally:
        recorder("-cancel")
    return taken, ok, gaps, size


def bundle_time(load, work, fill):
    """Seconds from SIGUSR1 to ovk-capture's "bundle 1" line."""
    out = os.path.join(work, "flight")
    run = subprocess.Popen([CAPTURE, "--flight", "--output", out], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        for line in run.stderr:
            if "saves a bundle" in line:
                break
        with load():
            time.sleep(fill)
            began = time.monotonic()
            run.send_signal(signal.SIGUSR1)
            for line in run.stderr:
                if "bundle 1 (" in line:
                    break
            taken = time.monotonic() - began
    finally:
        run.send_signal(signal.SIGINT)
        run.communicate(timeout=300)
    return taken


def flat_run(work, count, every):
    """perf's resident memory and the spool's bytes after each snapshot."""
    assert recorder("-start", "CPU", "-flight").returncode == 0
    status = recorder("-status").stdout
    pid = int(re.search(r"perf pid (\d+)", status).group(1))
    data = re.search(r"data: (\S+),", status).group(1)
    rows = []
    try:
        with Busy():
            for i in range(count):
                time.sleep(every)
                report = os.path.join(work, "s.etl")
                recorder("-snapshot", report, "-skipPdbGen")
                os.unlink(report)
                os.unlink(report + ".notes.txt")
                proc = open(f"/proc/{pid}/status").read()
                # The rings are pinned kernel pages mapped into perf: VmPin.
                rss = sum(int(re.search(field + r":\s+(\d+)", proc).group(1))
                          for field in ("VmRSS", "VmPin"))
                spool = sum(os.path.getsize(os.path.join(root, f))
                            for root, _, files in os.walk(data) for f in files
                            if not os.path.islink(os.path.join(root, f)))
                rows.append((rss * 1024, spool))
    finally:
        recorder("-cancel")
    return rows


def ms(seconds):
    return f"{seconds * 1000:.0f} ms"


def mib(size):
    return f"{size / 1048576:.1f} MiB"


def main():
    work = tempfile.mkdtemp(prefix="ovk-bench-flight-")
    fill = 3 if SHORT else 20
    rows = []
    try:
        for name, load in (("idle", Idle), ("busy", Busy)):
            taken, ok, gaps, size = snapshot_times(load, work, fill)
            for f in os.listdir(work):
                os.unlink(os.path.join(work, f)) if os.path.isfile(os.path.join(work, f)) else None
            rows.append((f"trigger to readable report, {name} (-snapshot, {mib(size)})",
                         ms(taken) + ("" if ok else " (unreadable)"), ""))
            if gaps:
                # An idle CPU takes no samples for a while: its gap is its
                # silence, not the pause.
                rows.append((f"  sample gap around it, {name}: worst CPU / median over "
                             f"{len(gaps)} CPUs", f"{ms(max(gaps))} / {ms(statistics.median(gaps))}",
                             "worst < 100 ms" if name == "busy" else ""))
            rows.append((f"trigger to whole bundle, {name} (--flight, SIGUSR1)",
                         ms(bundle_time(load, work, fill)), ""))
            shutil.rmtree(os.path.join(work, "flight"), ignore_errors=True)
        count, every = (3, 1) if SHORT else (20, 3)
        flat = flat_run(work, count, every)
        rss = [r for r, _ in flat]
        spool = [s for _, s in flat]
        rows.append((f"perf's memory (resident + pinned rings) over {count} snapshots, {every} s apart, busy: first / last / max",
                     f"{mib(rss[0])} / {mib(rss[-1])} / {mib(max(rss))}", "flat"))
        rows.append((f"spool after each snapshot: first / last / max",
                     f"{mib(spool[0])} / {mib(spool[-1])} / {mib(max(spool))}", "flat"))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    width = max(len(r[0]) for r in rows)
    print(f"{'Flight recorder (nproc ' + str(os.cpu_count()) + ', default 16 MiB ring)':{width}}  Figure")
    for label, figure, goal in rows:
        print(f"{label:{width}}  {figure}" + (f"   goal: {goal}" if goal else ""))


if __name__ == "__main__":
    main()
