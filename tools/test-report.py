#!/usr/bin/env python3
"""Prints where the time of `make test` went: the wall time of each phase, then the slowest tests.

    tools/test-report.py [build folder] [number of tests]

Reads the phase record (<build>/test-phases.txt, written by tools/phase.sh) and the reports of the
last test runs: GoogleTest's XML report of every test process (<build>/<asan|tsan>/test-results)
and ctest's JUnit report (<build>/<asan|tsan>/ctest-results.xml) for the tests that are not
GoogleTest tests.
"""

import glob
import os
import sys
import xml.etree.ElementTree as ElementTree


def phases(build):
    rows = []
    try:
        with open(os.path.join(build, "test-phases.txt"), encoding="utf-8") as record:
            for line in record:
                fields = line.rstrip("\n").split("\t")
                if len(fields) == 3:
                    rows.append((fields[0], float(fields[1]), int(fields[2])))
    except OSError:
        pass
    return rows


def test_times(run_folder, run):
    """(seconds, name) of every test of one run."""
    times = []
    covered = set()
    for path in glob.glob(os.path.join(run_folder, "test-results", "*", "*.xml")):
        prefix = os.path.basename(os.path.dirname(path))
        try:
            root = ElementTree.parse(path).getroot()
        except ElementTree.ParseError:
            continue
        for case in root.iter("testcase"):
            if case.get("result") == "skipped" or case.get("status") == "notrun":
                continue
            name = f"{prefix}.{case.get('classname')}.{case.get('name')}"
            times.append((float(case.get("time", "0")), f"{run}  {name}"))
        covered.add(os.path.splitext(os.path.basename(path))[0])
    # Entries without a GoogleTest report: tests of their own, or processes that ended early.
    try:
        root = ElementTree.parse(os.path.join(run_folder, "ctest-results.xml")).getroot()
    except (OSError, ElementTree.ParseError):
        return times
    for case in root.iter("testcase"):
        name = case.get("name", "")
        if case.get("status") in ("disabled", "notrun"):
            continue
        file_name = "".join(c if c.isalnum() or c in "_.-" else "_" for c in name)
        if file_name in covered:
            continue
        status = case.get("status", "")
        suffix = f" ({status})" if status != "run" else ""
        times.append((float(case.get("time", "0")), f"{run}  {name}{suffix}"))
    return times


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    rows = phases(build)
    if rows:
        print("== make test: wall time of each phase")
        for name, seconds, status in rows:
            mark = "" if status == 0 else f"  (failed: {status})"
            print(f"  {name:<12} {seconds:9.1f} s  {seconds / 60:6.1f} min{mark}")
        total = sum(seconds for _, seconds, _ in rows)
        print(f"  {'all':<12} {total:9.1f} s  {total / 60:6.1f} min")
    times = []
    for run in ("asan", "tsan"):
        folder = os.path.join(build, run)
        if os.path.isdir(os.path.join(folder, "test-results")) or os.path.exists(os.path.join(folder, "ctest-results.xml")):
            times += test_times(folder, run)
    if times:
        times.sort(reverse=True)
        print(f"== the {min(count, len(times))} slowest of {len(times)} tests")
        for seconds, name in times[:count]:
            print(f"  {seconds:8.1f} s  {name}")


if __name__ == "__main__":
    main()
