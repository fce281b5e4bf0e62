#!/usr/bin/python3
"""Per-output cost of a Python output callback on a replay, against a native callback.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/replay_callback_cost.py RECORDING [RUNS]

Replays RECORDING at full speed RUNS times (default 5) with each callback and prints the median
time spent in the callback per output: a native function that reads the position, a Python
callable that does nothing (conversion and interpreter lock only) and one that reads the position.
"""
import statistics
import sys

import murvex  # registers the output types the Python callables receive
import murvex_replay_bench


def median_microseconds(folder, callable, runs):
    durations = []
    for _ in range(runs):
        durations += murvex_replay_bench.timeOutputCallback(folder, callable)
    return statistics.median(durations) / 1000.0, len(durations)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    folder = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    cases = [
        ("native callback", None),
        ("Python callback, empty", lambda output: None),
        ("Python callback, reads position", lambda output: output.pose.position.x),
    ]
    for name, callable in cases:
        median, count = median_microseconds(folder, callable, runs)
        print(f"{name:34s} median {median:8.2f} us per output ({count} outputs)")


if __name__ == "__main__":
    main()
