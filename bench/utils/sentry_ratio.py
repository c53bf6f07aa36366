#!/usr/bin/env python3
"""Runs sentry_bench's ReportAgainstFloor several times and prints the ratio of report to its
floor, to_json_text of the same event (goal: at most 1.2), per repetition and as the median, for
the calling thread's CPU time and for real time. Within one repetition the two alternate in
short blocks, so a loaded machine slows both alike. Ratios of the medians of single calls and
ratios of their means (which include the occasional slow call) are both shown.

    bench/utils/sentry_ratio.py build/<dir>/bench/utils/sentry_bench [repetitions] [extra flags]
"""
import json
import statistics
import subprocess
import sys


def main():
    program = sys.argv[1]
    repetitions = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    flags = [
        "--benchmark_filter=^ReportAgainstFloor/full_history$",
        f"--benchmark_repetitions={repetitions}",
        "--benchmark_format=json",
    ] + sys.argv[3:]
    out = subprocess.run([program] + flags, check=True, capture_output=True, text=True).stdout
    runs = [entry for entry in json.loads(out)["benchmarks"] if entry.get("run_type") == "iteration"]
    for number, entry in enumerate(runs, 1):
        print(f"repetition {number}: report {entry['report_cpu_us']:.0f} us cpu, floor {entry['floor_cpu_us']:.0f} us cpu, "
              f"ratio x{entry['ratio_cpu']:.3f} cpu, x{entry['ratio_real']:.3f} real (of means x{entry['ratio_cpu_mean']:.3f} cpu, "
              f"x{entry['ratio_real_mean']:.3f} real)")
    cpu = [entry["ratio_cpu"] for entry in runs]
    real = [entry["ratio_real"] for entry in runs]
    cpu_mean = [entry["ratio_cpu_mean"] for entry in runs]
    real_mean = [entry["ratio_real_mean"] for entry in runs]
    print(f"median ratio report / to_json_text: x{statistics.median(cpu):.3f} cpu, x{statistics.median(real):.3f} real; "
          f"of the means x{statistics.median(cpu_mean):.3f} cpu, x{statistics.median(real_mean):.3f} real "
          f"over {len(runs)} repetitions")


if __name__ == "__main__":
    main()
