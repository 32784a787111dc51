#!/usr/bin/env python3
"""What each deliverable costs against two floors built the same way: an
empty program, and one that makes the deliverable's two printf calls alone.

    bench/bench.py [--runs N]

Builds what it needs, measures, prints one table and writes it, with the
machine's name and the date, to bench/results.md.
"""
import argparse
import datetime
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time

from costs import instructions, peak_rss_kib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PRESETS = ["linux64", "linux32", "win32"]
# A prefix of the benchmarks' own: its wineserver is no other run's.
WINEPREFIX = os.path.join(ROOT, "build", "bench", "wineprefix")


def program(preset):
    suffix = ".exe" if preset == "win32" else ""
    return os.path.join(ROOT, "build", preset, f"refbump-{preset}{suffix}")


FLOORS = ["empty", "same-calls"]


def floor(name, preset):
    suffix = ".exe" if preset == "win32" else ""
    return os.path.join(ROOT, "build", preset, "bench", f"floor-{name}-{preset}{suffix}")


def measured(preset):
    """The deliverable, then its floors in FLOORS order."""
    return [program(preset)] + [floor(name, preset) for name in FLOORS]


def host_tool(name):
    return os.path.join(ROOT, "build", "linux64", "bench", name)


def build():
    for preset in PRESETS:
        targets = ["refbump-delivered", *(f"floor-{name}-delivered" for name in FLOORS)] + (["routines_bench", "peak_rss"] if preset == "linux64" else [])
        for command in (["cmake", "--preset", preset],
                        ["cmake", "--build", "--preset", preset, "--target", *targets]):
            result = subprocess.run(command, cwd=ROOT, capture_output=True, text=True)
            if result.returncode != 0:
                sys.exit(f"bench: {' '.join(command)} failed:\n{result.stdout}{result.stderr}")


def alternating_wall_ms(commands, runs, env=None):
    """Median wall time of each command in ms, the commands run in turn."""
    times = [[] for _ in commands]
    for _ in range(runs):
        for i, command in enumerate(commands):
            start = time.perf_counter_ns()
            subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, env=env)
            times[i].append((time.perf_counter_ns() - start) / 1e6)
    return [statistics.median(t) for t in times]


BENCHMARK_REPETITIONS = 60

# The most refbump may cost over the same-calls floor, by target and measure.
GOALS = {
    ("linux64", "instructions"): 1.005,
    ("linux32", "instructions"): 1.005,
    ("linux64", "peak memory"): 1.01,
    ("linux32", "peak memory"): 1.01,
    ("linux64", "file size"): 1.02,
    ("linux32", "file size"): 1.02,
    ("win32", "file size"): 1.10,
}


def google_benchmark():
    """Median CPU ns per call of each routine and of its bare printf. The
    repetitions of all four are interleaved at random, so that the machine's
    drift falls on each alike."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([host_tool("routines_bench"), f"--benchmark_repetitions={BENCHMARK_REPETITIONS}",
                        "--benchmark_enable_random_interleaving=true", "--benchmark_min_time=0.1",
                        "--benchmark_report_aggregates_only=true",
                        f"--benchmark_out={out.name}", "--benchmark_out_format=json"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        with open(out.name) as f:
            report = json.load(f)
    return {b["run_name"]: b["cpu_time"] for b in report["benchmarks"]
            if b.get("aggregate_name") == "median"}


def machine():
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                if line.startswith("model name")), platform.processor())
    return f"{platform.node()} ({cpu}, {os.cpu_count()} cores, {platform.system()} {platform.release()})"


PEAK_MEMORY_RUNS = 15


def measure(wall_runs):
    """Each figure of each deliverable against its floors: the table's rows,
    refbump over the same-calls floor by (target, measure), and the routines'
    ns per call."""
    rows = []  # (target, measure, refbump, then each floor's figure and ratio)
    same_calls_ratio = {}

    def row(target, measure_name, values, unit, digits=0, name=None):
        """values: refbump's figure, then each floor's, in FLOORS order."""
        fmt = f"{{:.{digits}f}}{unit}"
        ours = values[0]
        cells = [fmt.format(ours)]
        for floor_value in values[1:]:
            cells += [fmt.format(floor_value), f"{ours / floor_value:.3f} ({fmt.format(ours - floor_value)})"]
        rows.append((target, measure_name, *cells))
        same_calls_ratio[(target, name or measure_name)] = ours / values[1 + FLOORS.index("same-calls")]

    for preset in ("linux64", "linux32"):
        programs = measured(preset)
        row(preset, "instructions per run (callgrind)", [instructions(p) for p in programs], "",
            name="instructions")
        row(preset, f"peak resident memory (address randomisation off, median of {PEAK_MEMORY_RUNS} runs)",
            [peak_rss_kib(p, host_tool("peak_rss"), PEAK_MEMORY_RUNS) for p in programs], " KiB",
            name="peak memory")
        wall = alternating_wall_ms([[p] for p in programs], wall_runs)
        row(preset, f"median wall time ({wall_runs} runs each, alternating)", wall, " ms", 3)

    # No TMPDIR: with it Debian 13's wine 10 does not start.
    env = {**{n: v for n, v in os.environ.items() if n != "TMPDIR"}, "WINEPREFIX": WINEPREFIX, "WINEDEBUG": "-all"}
    session = os.path.join(ROOT, "scripts", "wine-session")
    subprocess.run([session, "start"], env=env, check=True)
    try:
        wine_runs = max(wall_runs // 5, 10)
        wall = alternating_wall_ms([["wine", p] for p in measured("win32")], wine_runs, env)
    finally:
        subprocess.run([session, "stop"], env=env, check=True)
    row("win32", f"median wall time under wine ({wine_runs} runs each, alternating, wineserver kept running)",
        wall, " ms", 3)

    for preset in PRESETS:
        row(preset, "file size", [os.path.getsize(p) for p in measured(preset)], " B")
    return rows, same_calls_ratio, google_benchmark()


def report(rows, same_calls_ratio, per_call):
    """The results page: the table, the goals and the routines alone."""
    goal_rows = []
    for (target, measure_name), limit in GOALS.items():
        ratio = same_calls_ratio[(target, measure_name)]
        verdict = "met" if ratio <= limit else f"missed by {(ratio / limit - 1) * 100:.2f}%"
        goal_rows.append(f"| {target} | {measure_name} | {limit:.3f} | {ratio:.4f} | {verdict} |")
    routine_rows = [(routine, bare, per_call[routine], per_call[bare])
                    for routine, bare in (("routine_ref4", "bare_printf4"), ("routine_ref8", "bare_printf8"))]
    lines = [
        "# refbump: what it costs against its floors",
        "",
        f"Machine: {machine()}  ",
        f"Date: {datetime.datetime.now().astimezone().strftime('%Y-%m-%d %H:%M %Z')}",
        "",
        "Each deliverable against two floors built by the same toolchain with the same",
        "flags and link (bench/README.md): an empty program, and the same two `printf`",
        "calls, the least that any program doing refbump's job can do. Each ratio is",
        "refbump's figure over the floor's, with the difference in brackets.",
        "",
        "| target | measure | refbump | empty program | ratio (difference) | same two calls | ratio (difference) |",
        "|---|---|---|---|---|---|---|",
        *[f"| {' | '.join(r)} |" for r in rows],
        "",
        "Goals, against the same-calls floor:",
        "",
        "| target | measure | at most | ratio | |",
        "|---|---|---|---|---|",
        *goal_rows,
        "",
        f"The routines alone (linux64, Google Benchmark, CPU time, median of {BENCHMARK_REPETITIONS} repetitions",
        "interleaved at random, standard output on /dev/null), against one bare `printf`",
        "of the same text and value:",
        "",
        "| routine | ns per call | bare printf | ns per call | ratio |",
        "|---|---|---|---|---|",
        *[f"| `{r}` | {a:.1f} | `{b}` | {c:.1f} | {a / c:.3f} |" for r, b, a, c in routine_rows],
        "",
    ]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=200, help="wall-time runs of each Linux program")
    options = parser.parse_args()
    build()
    text = report(*measure(options.runs))
    print(text)
    with open(os.path.join(ROOT, "bench", "results.md"), "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
