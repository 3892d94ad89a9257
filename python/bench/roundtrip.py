"""A '>v<' round trip from Python beside the same in C++.

    PYTHONPATH=build-bench/python /usr/bin/python3 python/bench/roundtrip.py \
        build-bench/bench/vexa6_bench

Lays out the C++ benchmark's frame in a scratch settings file, times the Python
round trip (send_module_command, then read_bytes_from_module) over
repetitions of a second each, runs the C++ benchmark RoundTrip_Command of
vexa6_bench on the same kind of frame in the same run, and prints both and
their ratio. The figures are medians of the repetitions.
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

SLOT = 3


def python_round_trip(repetitions=5, seconds=1.0):
    import vexa6
    from vexa6.pytest_plugin import lay_out

    # The C++ benchmark's frame: 27 wavelength meters, no window registered.
    lay_out({slot: 321 for slot in range(27)})
    for slot in range(27):
        vexa6.Settings.set(vexa6.SIMULATOR_KEY, "HAPPL%03d" % slot, 0)
    sim = vexa6.Simulator()
    send, read = sim.send_module_command, sim.read_bytes_from_module
    times = []
    for _ in range(repetitions):
        n, start = 0, time.perf_counter()
        while time.perf_counter() - start < seconds:
            for _ in range(1000):
                send(SLOT, b">v<")
                read(SLOT, 63)
            n += 1000
        times.append((time.perf_counter() - start) / n * 1e9)
    return statistics.median(times)


def cpp_round_trip(bench, repetitions=5):
    out = subprocess.run(
        [bench, "--benchmark_filter=^RoundTrip_Command$", "--benchmark_format=json",
         "--benchmark_repetitions=%d" % repetitions, "--benchmark_report_aggregates_only=true"],
        check=True, capture_output=True, text=True).stdout
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            return b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
    raise SystemExit("no median in the benchmark's output")


def main():
    with tempfile.TemporaryDirectory() as scratch:
        os.environ["VEXA_REGISTRY"] = os.path.join(scratch, "registry.db")
        py = python_round_trip()
        print("Python round trip: %.0f ns" % py)
        if len(sys.argv) > 1:
            cpp = cpp_round_trip(sys.argv[1])
            print("C++ round trip:    %.0f ns" % cpp)
            print("ratio:             %.2f" % (py / cpp))


if __name__ == "__main__":
    main()
