#!/usr/bin/env python3
"""The table of every benchmark of one run of tools/run-bench.sh.

Reads a folder of results: per executable its results (<exe>.json, every repetition, as Google Benchmark
writes them), its headlines (<exe>.headlines.json, declared next to each BENCHMARK line) and the
run's facts (<exe>.run.json: load at start and end, exit status, extra arguments). Writes
results.json and results.md into the output folder and prints the table.

One row per benchmark and per argument or thread variant. Its figure is the median over the
repetitions of the counter its headline names, with the smallest and largest beside it; its result
is "met" or "missed" against the goal ("<= value" or ">= value", held by the median or, where the
headline says so, by every repetition), "figure only" without a goal, or "error: <message>" when the
benchmark was skipped, failed or left no figure. A benchmark that ran without a headline is an error
row too, and makes this program exit with status 1.

Usage: bench-summary.py <results folder> <output folder>
"""

import datetime
import glob
import json
import os
import re
import subprocess
import sys

RUN_OPTIONS = re.compile(r"^(iterations|repeats|min_time|min_warmup_time):|^(manual_time|real_time|process_time)$")
GOAL = re.compile(r"^(<=|>=)\s*([-+]?[0-9]*\.?[0-9]+(?:[eE][-+]?[0-9]+)?)$")


def split_name(run_name):
    """The benchmark and its row ("transfer_size:1048576", "threads:8", "") of a run's name, without
    the options that only say how it ran (iterations, repetitions, time kind)."""
    parts = run_name.split("/")
    row = [p for p in parts[1:] if not RUN_OPTIONS.search(p)]
    return parts[0], "/".join(row)


def parse_goal(goal):
    """(direction, value) for "<= 1.5" / ">= 0.4", ("none", None) for "none", None when malformed."""
    text = (goal or "").strip()
    if text == "none":
        return ("none", None)
    match = GOAL.match(text)
    return (match.group(1), float(match.group(2))) if match else None


def holds(direction, goal, value):
    return value <= goal if direction == "<=" else value >= goal


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def read_json(path):
    try:
        with open(path, encoding="utf-8-sig") as file:
            return json.load(file)
    except (OSError, ValueError):
        return None


def read_results(path):
    """The results file, or what can be saved of one cut short by a crash: the runs written whole."""
    document = read_json(path)
    if document is not None:
        return document, None
    try:
        with open(path, encoding="utf-8-sig", errors="replace") as file:
            text = file.read()
    except OSError:
        return None, "no results file"
    if not text.strip():
        # Google Benchmark leaves the file empty when no benchmark matched the filter.
        return {"benchmarks": []}, None
    end = len(text)
    while True:
        end = text.rfind("}", 0, end)
        if end < 0:
            return None, "results file unreadable"
        try:
            return json.loads(text[: end + 1] + "]}"), "results file cut short"
        except ValueError:
            continue


def figure_text(value):
    if value is None:
        return "-"
    magnitude = abs(value)
    if magnitude >= 100:
        return "%.0f" % value
    if magnitude >= 10:
        return "%.1f" % value
    if magnitude >= 1:
        return "%.2f" % value
    return "%.3g" % value


def find_headline(headlines, benchmark, row):
    own = [h for h in headlines if h.get("benchmark") == benchmark and h.get("row") == row]
    if own:
        return own[0]
    whole = [h for h in headlines if h.get("benchmark") == benchmark and not h.get("row")]
    return whole[0] if whole else None


def check_headline(headline):
    """An error message for a declaration the table cannot use, else None."""
    if not headline.get("counter"):
        return "the headline names no counter"
    if not headline.get("reference"):
        return "the headline names no reference"
    if parse_goal(headline.get("goal")) is None:
        return "the goal '%s' is neither '<= value', '>= value' nor 'none'" % headline.get("goal")
    return None


def make_row(executable, benchmark, row, headline, runs, run_facts):
    """One row of the table from the repetitions of one benchmark row."""
    short = executable[len("qm_bench_"):] if executable.startswith("qm_bench_") else executable
    entry = {
        "name": "/".join(p for p in (short, benchmark, row) if p),
        "executable": executable,
        "benchmark": benchmark,
        "row": row,
        "counter": headline.get("counter") if headline else None,
        "reference": headline.get("reference") if headline else None,
        "goal": headline.get("goal") if headline else None,
        "every_repetition": bool(headline.get("every_repetition")) if headline else False,
        "figure": None,
        "min": None,
        "max": None,
        "values": [],
        "repetitions": len(runs),
        "status": None,
        "load_1min": None,
        "cores": None,
        "load_from": None,
    }
    # The load at the benchmark's end: its last repetition's counter, else the executable's end.
    with_load = [r for r in runs if isinstance(r.get("load_1min"), (int, float))]
    if with_load:
        entry["load_1min"] = with_load[-1]["load_1min"]
        entry["cores"] = with_load[-1].get("cores")
        entry["load_from"] = "benchmark"
    elif run_facts.get("load_end"):
        entry["load_1min"] = run_facts["load_end"][0]
        entry["cores"] = os.cpu_count()
        entry["load_from"] = "executable end"
    if headline is None:
        entry["status"] = "error: no headline declared"
        return entry
    problem = check_headline(headline)
    if problem:
        entry["status"] = "error: " + problem
        return entry
    failed = [r for r in runs if r.get("error_occurred")]
    if failed:
        entry["status"] = "error: " + (failed[0].get("error_message") or "the benchmark failed")
        return entry
    counter = headline["counter"]
    values = [float(r[counter]) for r in runs if isinstance(r.get(counter), (int, float))]
    if not values:
        entry["status"] = "error: no figure '%s' in the results" % counter
        return entry
    entry["values"] = values
    entry["figure"] = median(values)
    entry["min"] = min(values)
    entry["max"] = max(values)
    direction, goal = parse_goal(headline["goal"])
    if direction == "none":
        entry["status"] = "figure only"
    else:
        judged = values if entry["every_repetition"] else [entry["figure"]]
        entry["status"] = "met" if all(holds(direction, goal, v) for v in judged) else "missed"
    return entry


def executable_rows(results_dir, executable):
    """The rows of one executable, and the messages that fail the run."""
    failures = []
    run_facts = read_json(os.path.join(results_dir, executable + ".run.json")) or {}
    headlines = read_json(os.path.join(results_dir, executable + ".headlines.json"))
    if headlines is None:
        headlines = []
    document, damage = read_results(os.path.join(results_dir, executable + ".json"))
    runs = [r for r in (document or {}).get("benchmarks", []) if r.get("run_type", "iteration") == "iteration"]
    grouped = {}
    for run in runs:
        key = split_name(run.get("run_name") or run.get("name", ""))
        grouped.setdefault(key, []).append(run)
    rows = []
    for (benchmark, row), repetitions in grouped.items():
        headline = find_headline(headlines, benchmark, row)
        entry = make_row(executable, benchmark, row, headline, repetitions, run_facts)
        if headline is None or check_headline(headline):
            failures.append("%s: %s" % (entry["name"], entry["status"][len("error: "):]))
        rows.append(entry)
    exit_status = run_facts.get("exit_status", 0)
    filtered = any(a.startswith("--benchmark_filter") for a in run_facts.get("arguments", []))
    # Declared benchmarks without a result never vanish from the table when the executable failed or
    # ran everything.
    if exit_status != 0 or damage or not filtered:
        ran = {key[0] for key in grouped} | {"%s/%s" % key for key in grouped}
        why = "exited with status %d" % exit_status if exit_status else (damage or "did not run")
        for headline in headlines:
            name = headline["benchmark"] + ("/" + headline["row"] if headline.get("row") else "")
            if name in ran or headline["benchmark"] in ran and not headline.get("row"):
                continue
            if headline.get("row") and headline["benchmark"] in ran and not exit_status and not damage:
                failures.append("%s: the declared row '%s' matches no row that ran" % (executable, name))
                continue
            entry = make_row(executable, headline["benchmark"], headline.get("row", ""), headline, [], run_facts)
            entry["status"] = "error: no result (%s)" % why
            rows.append(entry)
            ran.add(name)
    if exit_status != 0 or damage or not os.path.exists(os.path.join(results_dir, executable + ".json")):
        entry = make_row(executable, "", "", {"counter": "-", "reference": "-", "goal": "none"}, [], run_facts)
        entry["name"] = executable
        problem = "exited with status %d" % exit_status if exit_status else (damage or "no results file")
        if damage and exit_status:
            problem += ", " + damage
        entry["status"] = "error: " + problem
        rows.append(entry)
    return rows, failures, run_facts


def cpu_model():
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as file:
            for line in file:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


def commit():
    try:
        return subprocess.run(["git", "rev-parse", "HEAD"], capture_output=True, text=True, check=True,
                              cwd=os.path.dirname(os.path.abspath(__file__))).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def result_text(row):
    goal = row["goal"] or "-"
    if row["every_repetition"] and goal != "none":
        goal += " in every repetition"
    figure = "-"
    if row["figure"] is not None:
        figure = "%s (%s-%s) %s" % (figure_text(row["figure"]), figure_text(row["min"]), figure_text(row["max"]),
                                    row["counter"])
    load = "-"
    if row["load_1min"] is not None:
        load = "%.2f on %s cores" % (row["load_1min"], "%d" % row["cores"] if row["cores"] else "?")
        if row["load_from"] == "executable end":
            load += " (end of executable)"
    return [row["name"], figure, row["reference"] or "-", goal, row["status"], load]


def markdown_table(rows):
    header = ["benchmark", "figure (median, min-max)", "reference", "goal", "result", "load (1 min)"]
    cells = [header] + [result_text(r) for r in rows]
    cells = [[c.replace("|", "\\|") for c in line] for line in cells]
    widths = [max(len(line[i]) for line in cells) for i in range(len(header))]
    lines = []
    for number, line in enumerate(cells):
        lines.append("| " + " | ".join(c.ljust(widths[i]) for i, c in enumerate(line)) + " |")
        if number == 0:
            lines.append("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    return "\n".join(lines)


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    results_dir, bench_dir = argv[1], argv[2]
    executables = sorted(os.path.basename(p)[: -len(".run.json")]
                         for p in glob.glob(os.path.join(results_dir, "*.run.json")))
    if not executables:
        print("no benchmark results in %s" % results_dir, file=sys.stderr)
        return 1
    rows, failures, runs = [], [], []
    for executable in executables:
        exe_rows, exe_failures, run_facts = executable_rows(results_dir, executable)
        rows += exe_rows
        failures += exe_failures
        runs.append(run_facts)
    summary = {
        "commit": commit(),
        "date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
        "cpu_model": cpu_model(),
        "cores": os.cpu_count(),
        "executables": runs,
        "rows": rows,
    }
    with open(os.path.join(bench_dir, "results.json"), "w", encoding="utf-8") as file:
        json.dump(summary, file, indent=1)
        file.write("\n")
    counts = {}
    for row in rows:
        kind = "error" if row["status"].startswith("error") else row["status"]
        counts[kind] = counts.get(kind, 0) + 1
    heading = "Benchmarks of %s, %s, %s, %d cores" % (summary["commit"][:12], summary["date"], summary["cpu_model"],
                                                     summary["cores"] or 0)
    tally = ", ".join("%d %s" % (counts[k], k) for k in ("met", "missed", "figure only", "error") if k in counts)
    text = "%s\n\n%s\n\n%s\n" % (heading, markdown_table(rows), tally)
    with open(os.path.join(bench_dir, "results.md"), "w", encoding="utf-8") as file:
        file.write("# " + text)
    print()
    print(text, end="")
    print("written: %s, %s" % (os.path.join(bench_dir, "results.md"), os.path.join(bench_dir, "results.json")))
    if failures:
        print("\nthe run fails:", file=sys.stderr)
        for failure in failures:
            print("  " + failure, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
