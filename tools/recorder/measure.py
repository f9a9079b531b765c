#!/usr/bin/env python3
"""Measures what ovk-recorder adds to perf's own start and stop.

    python3 tools/recorder/measure.py build/release/tools/recorder/ovk-recorder [runs] [seconds]

For each run: perf record started the way the recorder starts it (every CPU,
call stacks, cpu-clock at 999 Hz, events enabled through the control fifo),
timed until its acknowledgement, recording for the given seconds and stopped
by SIGINT; then the recorder's -start (until it exits, which it does once
perf records) and -stop -skipPdbGen (until it exits, with the report in
place). Prints the medians, and one stop with the symbol archive. Needs root
(or the rights to record every CPU) and no recording in progress.
"""
import os
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def perf_own(work, seconds):
    ctl, ack = os.path.join(work, "ctl"), os.path.join(work, "ack")
    for fifo in (ctl, ack):
        if os.path.exists(fifo):
            os.unlink(fifo)
        os.mkfifo(fifo, 0o600)
    ack_fd = os.open(ack, os.O_RDONLY | os.O_NONBLOCK)
    ctl_fd = os.open(ctl, os.O_RDWR)
    os.write(ctl_fd, b"enable\n")
    began = time.monotonic()
    perf = subprocess.Popen(
        ["perf", "--buildid-dir", os.path.join(work, "buildid"), "record", "-a", "-g",
         "-e", "cpu-clock/freq=999/", "-D", "-1", "--control", f"fifo:{ctl},{ack}",
         "-o", os.path.join(work, "perf.data")],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        start_new_session=True, cwd=work)
    answer = b""
    poller = select.poll()
    poller.register(ack_fd, select.POLLIN)
    while b"ack" not in answer:
        if perf.poll() is not None:
            raise SystemExit("perf ended before it recorded")
        poller.poll(100)
        try:
            answer += os.read(ack_fd, 64)
        except BlockingIOError:
            pass
    active = time.monotonic() - began
    os.close(ack_fd)
    os.close(ctl_fd)
    time.sleep(seconds)
    began = time.monotonic()
    perf.send_signal(signal.SIGINT)
    perf.wait()
    return active, time.monotonic() - began


def timed(argv):
    began = time.monotonic()
    result = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        raise SystemExit(f"{' '.join(argv)} failed ({result.returncode}): {result.stderr}")
    return time.monotonic() - began


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    recorder = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 2.0
    rows = {"perf start-to-ack": [], "perf SIGINT stop": [],
            "recorder -start": [], "recorder -stop -skipPdbGen": []}
    with tempfile.TemporaryDirectory(prefix="ovk-measure-") as work:
        for _ in range(runs):
            active, stopped = perf_own(work, seconds)
            rows["perf start-to-ack"].append(active)
            rows["perf SIGINT stop"].append(stopped)
            subprocess.run(["rm", "-rf", os.path.join(work, "buildid"),
                            os.path.join(work, "perf.data")], check=True)
            rows["recorder -start"].append(timed([recorder, "-start", "CPU"]))
            time.sleep(seconds)
            rows["recorder -stop -skipPdbGen"].append(
                timed([recorder, "-stop", os.path.join(work, "Report.etl"), "-skipPdbGen"]))
        timed([recorder, "-start", "CPU"])
        time.sleep(seconds)
        archive = timed([recorder, "-stop", os.path.join(work, "Report.etl")])
        size = os.path.getsize(os.path.join(work, "Report.etl.tar.bz2"))
    print(f"{runs} runs, {seconds:g} s recordings, {os.cpu_count()} CPUs")
    for name, values in rows.items():
        print(f"  {name:28} median {statistics.median(values):.3f} s "
              f"(min {min(values):.3f}, max {max(values):.3f})")
    start = statistics.median(rows["recorder -start"]) / statistics.median(rows["perf start-to-ack"])
    stop = statistics.median(rows["recorder -stop -skipPdbGen"]) / statistics.median(rows["perf SIGINT stop"])
    print(f"  recorder/perf: start {start:.2f}, stop {stop:.2f}")
    print(f"  stop with the symbol archive: {archive:.2f} s, archive {size / 1e6:.1f} MB")


if __name__ == "__main__":
    main()
