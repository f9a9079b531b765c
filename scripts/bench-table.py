#!/usr/bin/env python3
"""Turns the JSON results of the benchmark programs into one table.

Each row is the library's figure divided by its baseline, both measured in
the same run (the variants of a case take turns, iteration by iteration),
with the two absolute figures beside it: medians over the repetitions of each
repetition's median (p50), 99th percentile (p99) or per-cycle value. For the
p50 rows the ratio is the median of the ratios of each iteration's pair, which
a machine whose speed drifts during the run moves far less; the other rows
divide the two figures.
"""
import json
import sys

# (label, case, library counter, baseline counter, unit[, goal]). A row whose
# case or counters are missing from the results is listed as not measured.
# The goal names the target the row measures, as a bound on its ratio.
ROWS = [
    ("Launch p50: Invoke + Wait / posix_spawn + waitpid",
     "launch", "library_p50_us", "posix_spawn_p50_us", "us"),
    ("Launch p99: Invoke + Wait / posix_spawn + waitpid",
     "launch", "library_p99_us", "posix_spawn_p99_us", "us"),
    ("  Qt's share p50: plain QProcess / posix_spawn + waitpid",
     "launch", "qprocess_p50_us", "posix_spawn_p50_us", "us"),
    ("  host CPU per launch: Invoke + Wait / posix_spawn + waitpid",
     "launch", "library_cpu_us", "posix_spawn_cpu_us", "us"),
    ("  host CPU per launch: plain QProcess / posix_spawn + waitpid",
     "launch", "qprocess_cpu_us", "posix_spawn_cpu_us", "us"),
    ("  host CPU per launch: Invoke + Wait / plain QProcess",
     "launch", "library_cpu_us", "qprocess_cpu_us", "us", "host CPU <= 1.2"),
    ("Cancel p50: InvokeCancelCommand's kill -> blocked Wait() returns / kill -> waitpid",
     "cancel", "cancel_sequence_p50_us", "kill_waitpid_p50_us", "us"),
    ("Cancel p99: InvokeCancelCommand's kill -> blocked Wait() returns / kill -> waitpid",
     "cancel", "cancel_sequence_p99_us", "kill_waitpid_p99_us", "us", "cancel p99 <= 1.5"),
    ("  command alone p50: Abort() -> blocked Wait() returns / kill -> waitpid",
     "cancel", "command_abort_p50_us", "kill_waitpid_p50_us", "us"),
    ("  command alone p99: Abort() -> blocked Wait() returns / kill -> waitpid",
     "cancel", "command_abort_p99_us", "kill_waitpid_p99_us", "us"),
    ("  Qt's floor p50: plain QProcess killed -> blocked waitForFinished returns / kill -> waitpid",
     "cancel", "qprocess_p50_us", "kill_waitpid_p50_us", "us"),
    ("Memory per Invoke/Wait cycle, RSS: library / kept plain QProcess",
     "memory", "library_rss_bytes", "kept_qprocess_rss_bytes", "bytes"),
    ("  heap in use per cycle: library / kept plain QProcess",
     "memory", "library_heap_bytes", "kept_qprocess_heap_bytes", "bytes"),
    ("  descriptors per cycle: library / kept plain QProcess",
     "memory", "library_fds", "kept_qprocess_fds", "count"),
    ("Compression stop p50: stopCompressProcess -> blocked start returns / kill -> waitpid",
     "compress_stop", "library_p50_us", "kill_waitpid_p50_us", "us"),
    ("Compression stop p99: stopCompressProcess -> blocked start returns / kill -> waitpid",
     "compress_stop", "library_p99_us", "kill_waitpid_p99_us", "us"),
    ("Compression p50: startCompressProcess / the same 7za command run directly",
     "compress", "library_p50_us", "direct_p50_us", "us"),
    ("Recorder start sequence p50 (start, cancel, start) / perf start-to-active at its defaults",
     "recorder_start", "start_sequence_p50_us", "perf_p50_us", "us", "start sequence <= 1.0"),
    ("Recorder lone -start p50: start-to-active / perf start-to-active at its defaults",
     "recorder_start", "lone_start_p50_us", "perf_p50_us", "us", "lone start <= 0.75"),
    ("  perf with the recorder's options: start-to-active / perf at its defaults",
     "recorder_start", "perf_as_recorder_p50_us", "perf_p50_us", "us"),
    ("Recorder -stop -skipPdbGen p50, memory mode: stop-to-report / perf SIGINT stop at its defaults",
     "recorder_stop", "memory_mode_p50_us", "perf_sigint_p50_us", "us", "stop <= 0.2"),
    ("Recorder -stop -skipPdbGen p50, file mode: stop-to-report / perf SIGINT stop at its defaults",
     "recorder_stop", "file_mode_p50_us", "perf_sigint_p50_us", "us", "stop <= 0.2"),
    ("  -stop with the symbol archive p50 / perf SIGINT stop at its defaults",
     "recorder_stop", "with_symbols_p50_us", "perf_sigint_p50_us", "us"),
    ("Recorder workload p50 while recording / unrecorded",
     "recorder_slowdown", "recorded_p50_us", "unrecorded_p50_us", "us"),
    ("  same workload under perf at its defaults / unrecorded",
     "recorder_slowdown", "perf_p50_us", "unrecorded_p50_us", "us"),
    ("OffCPU overhead p50, CPU-bound workload: CPU + OffCPU / CPU alone",
     "recorder_offcpu_cpu_bound", "offcpu_p50_us", "cpu_p50_us", "us", "OffCPU cost"),
    ("  data rate, CPU-bound: CPU + OffCPU / CPU alone",
     "recorder_offcpu_cpu_bound", "offcpu_bytes_per_s", "cpu_bytes_per_s", "B/s", "OffCPU cost"),
    ("  memory-mode span at that rate (16 MiB rings): CPU + OffCPU / CPU alone",
     "recorder_offcpu_cpu_bound", "offcpu_span_s", "cpu_span_s", "s", "OffCPU cost"),
    ("OffCPU overhead p50, pipe ping-pong: CPU + OffCPU / CPU alone",
     "recorder_offcpu_pingpong", "offcpu_p50_us", "cpu_p50_us", "us", "OffCPU cost"),
    ("  ping-pong under CPU alone / unrecorded",
     "recorder_offcpu_pingpong", "cpu_p50_us", "unrecorded_p50_us", "us"),
    ("  data rate, ping-pong: CPU + OffCPU / CPU alone",
     "recorder_offcpu_pingpong", "offcpu_bytes_per_s", "cpu_bytes_per_s", "B/s", "OffCPU cost"),
    ("  memory-mode span at that rate (16 MiB rings): CPU + OffCPU / CPU alone",
     "recorder_offcpu_pingpong", "offcpu_span_s", "cpu_span_s", "s", "OffCPU cost"),
]


def case_name(run_name):
    # "launch/iterations:300/manual_time" -> "launch"
    return "/".join(p for p in run_name.split("/")
                    if ":" not in p and p not in ("manual_time", "real_time"))


def load(paths):
    cases, errors, context = {}, {}, {}
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        context = context or data.get("context", {})
        for b in data.get("benchmarks", []):
            name = case_name(b.get("run_name", b["name"]))
            if b.get("error_occurred"):
                errors[name] = b.get("error_message", "failed")
            elif b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median":
                cases[name] = b
            elif b.get("run_type") == "iteration" and name not in cases:
                cases[name] = b  # a single repetition has no aggregates
    return cases, errors, context


def show(value, unit):
    if unit == "us":
        for scale, suffix in ((1e6, "s"), (1e3, "ms")):
            if abs(value) >= scale:
                return f"{value / scale:.3g} {suffix}"
        return f"{value:.3g} us"
    if unit == "bytes":
        return f"{value:.0f} B"
    if unit == "B/s":
        return f"{value / 1e6:.3g} MB/s"
    if unit == "s":
        return f"{value:.3g} s"
    return f"{value:.3g}"


def ratio(lib, base):
    if base == 0:
        return "equal (both 0)" if lib == 0 else "n/a (baseline 0)"
    return f"{lib / base:.3f}"


def paired(case, lib_key, base_key):
    """The median per-iteration ratio, when the row compares a variant's p50
    with the p50 of the case's own baseline (whose paired ratio is 1)."""
    suffix = "_p50_us"
    if not (lib_key.endswith(suffix) and base_key.endswith(suffix)):
        return None
    lib_ratio = case.get(lib_key[:-len(suffix)] + "_ratio")
    base_ratio = case.get(base_key[:-len(suffix)] + "_ratio")
    if lib_ratio is None or base_ratio != 1:
        return None
    return f"{lib_ratio:.3f}"


def main(paths):
    cases, errors, context = load(paths)
    print(f"OvkPlatform benchmarks: {context.get('num_cpus', '?')} cores, "
          f"load average {', '.join(f'{x:.2f}' for x in context.get('load_avg', []))}, "
          f"{context.get('date', '')}")
    print()
    print("Ratio: library / baseline; for p50 rows the median of the per-iteration "
          "ratios of back-to-back runs.")
    print()
    print("| Figure | Library | Baseline | Ratio | Goal |")
    print("|---|---|---|---|---|")
    for label, case, lib_key, base_key, unit, *goal in ROWS:
        goal = goal[0] if goal else ""
        b = cases.get(case)
        if b is None or lib_key not in b or base_key not in b:
            why = errors.get(case, "not measured in this build")
            print(f"| {label} | - | - | {why} | {goal} |")
            continue
        lib, base = b[lib_key], b[base_key]
        print(f"| {label} | {show(lib, unit)} | {show(base, unit)} | "
              f"{paired(b, lib_key, base_key) or ratio(lib, base)} | {goal} |")


if __name__ == "__main__":
    main(sys.argv[1:])
