#!/usr/bin/env python3
"""Runs sentry_bench several times and prints, per run and as the median over runs, the ratio
of Report/full_history to its floor ToJsonText/full_history (and of ComposeEvent to the floor),
for the calling thread's CPU time and for real time. The goal: Report at most 1.2 times the floor.

    bench/utils/sentry_ratio.py build/<dir>/bench/utils/sentry_bench [runs] [extra benchmark flags]
"""
import json
import statistics
import subprocess
import sys

FLOOR = "ToJsonText/full_history"
PEERS = ["Report/full_history", "ComposeEvent/full_history"]


def one_run(program, extra):
    flags = [
        "--benchmark_filter=^(Report|ToJsonText|ComposeEvent)/full_history$",
        "--benchmark_repetitions=15",
        "--benchmark_enable_random_interleaving=true",
        "--benchmark_min_time=0.2",
        "--benchmark_report_aggregates_only=true",
        "--benchmark_format=json",
    ]
    out = subprocess.run([program] + flags + extra, check=True, capture_output=True, text=True).stdout
    medians = {}
    for entry in json.loads(out)["benchmarks"]:
        if entry.get("aggregate_name") == "median":
            medians[entry["run_name"]] = (entry["cpu_time"], entry["real_time"])
    return medians


def main():
    program = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    extra = sys.argv[3:]
    ratios = {name: ([], []) for name in PEERS}
    for run in range(runs):
        medians = one_run(program, extra)
        floor_cpu, floor_real = medians[FLOOR]
        line = [f"run {run + 1}: floor {floor_cpu:.0f} us cpu"]
        for name in PEERS:
            cpu, real = medians[name]
            ratios[name][0].append(cpu / floor_cpu)
            ratios[name][1].append(real / floor_real)
            line.append(f"{name.split('/')[0]} {cpu:.0f} us cpu, x{cpu / floor_cpu:.3f} cpu x{real / floor_real:.3f} real")
        print("; ".join(line), flush=True)
    for name in PEERS:
        cpu, real = ratios[name]
        print(f"{name}: median ratio x{statistics.median(cpu):.3f} cpu (runs {', '.join(f'{r:.2f}' for r in cpu)}), "
              f"x{statistics.median(real):.3f} real (runs {', '.join(f'{r:.2f}' for r in real)})")


if __name__ == "__main__":
    main()
