#!/usr/bin/env python3
"""The closing report of `make test`: the wall time of each phase, the slowest tests, every skipped
test with its reason, what the tests that did not pass printed, and the closing lines of each ctest
run.

    tools/test-report.py [build folder] [number of tests]

Reads the phase record (<build>/test-phases.txt, written by tools/phase.sh) and the reports of the
last test runs: GoogleTest's XML report of every test process (<build>/<asan|tsan>/test-results),
ctest's JUnit report (<build>/<asan|tsan>/ctest-results.xml) for the tests that are not GoogleTest
tests, and ctest's own output (<build>/<asan|tsan>/ctest-output.txt).

A test skips only for a reason on the short list below (the README names them); any other skip
means a test did not run that must run on this machine, and the report ends with status 1.
"""

import glob
import os
import re
import sys
import xml.etree.ElementTree as ElementTree

# The reasons a test may skip under `make test`: the machine condition (or the test's own make-up)
# each stands for, and the start of the skip messages that give it.
ALLOWED_SKIPS = (
    ("no root for the network namespaces", re.compile(r"network namespaces? unavailable")),
    ("a child part, run by its parent test in a process of its own", re.compile(r"the child part of ")),
)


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


def skip_reason(case):
    """The message a skipped GoogleTest case gave, without the file, line and "Skipped" lines."""
    element = case.find("skipped")
    if element is None:
        return ""
    text = element.text if element.text and element.text.strip() else element.get("message", "")
    lines = [line for line in text.splitlines() if line.strip()]
    if lines and re.match(r"^\S+:\d+$", lines[0]):
        lines = lines[1:]
    if lines and lines[0] == "Skipped":
        lines = lines[1:]
    return " ".join(line.strip() for line in lines) or "(no reason given)"


def allowed_condition(reason):
    """The listed condition a skip reason stands for; None when it is not on the list."""
    for condition, pattern in ALLOWED_SKIPS:
        if pattern.match(reason):
            return condition
    return None


def test_times(run_folder, run, skips):
    """(seconds, name) of every test of one run; adds (name, reason) of every skipped test to skips."""
    times = []
    covered = set()
    for path in glob.glob(os.path.join(run_folder, "test-results", "*", "*.xml")):
        prefix = os.path.basename(os.path.dirname(path))
        try:
            root = ElementTree.parse(path).getroot()
        except ElementTree.ParseError:
            continue
        for case in root.iter("testcase"):
            name = f"{prefix}.{case.get('classname')}.{case.get('name')}"
            if case.get("result") == "skipped":
                skips.append((f"{run}  {name}", skip_reason(case)))
                continue
            if case.get("status") == "notrun":
                continue
            times.append((float(case.get("time", "0")), f"{run}  {name}"))
        covered.add(os.path.splitext(os.path.basename(path))[0])
    # Entries without a GoogleTest report: tests of their own, or processes that ended early.
    try:
        root = ElementTree.parse(os.path.join(run_folder, "ctest-results.xml")).getroot()
    except (OSError, ElementTree.ParseError):
        return times
    for case in root.iter("testcase"):
        name = case.get("name", "")
        if case.get("status") == "disabled":
            continue
        file_name = "".join(c if c.isalnum() or c in "_.-" else "_" for c in name)
        if file_name in covered:
            continue
        status = case.get("status", "")
        if status == "notrun":
            element = case.find("skipped")
            message = element.get("message", "") if element is not None else ""
            skips.append((f"{run}  {name}", message or "not run"))
            continue
        suffix = f" ({status})" if status != "run" else ""
        times.append((float(case.get("time", "0")), f"{run}  {name}{suffix}"))
    return times


def closing_lines(run_folder):
    """ctest's own closing lines of one run: from "NN% tests passed" to the end of its output."""
    try:
        with open(os.path.join(run_folder, "ctest-output.txt"), encoding="utf-8", errors="replace") as output:
            lines = output.read().splitlines()
    except OSError:
        return []
    for index in range(len(lines) - 1, -1, -1):
        if re.match(r"^\d+% tests passed", lines[index]):
            return lines[index:]
    return []


# ctest's line for each finished test: "12/40 Test #7: core.Suite ....   Passed    0.50 sec" (a
# parameterised test's name goes on with "  # GetParam() = ...").
CTEST_STATUS = re.compile(r"^\s*\d+/\d+ Test\s+#\d+: (.+?) \.+\s*(.*?)\s+[\d.]+ sec$")
# Where a report worth reading from its start begins in a test's output: a hang watch's stacks, a
# sanitizer's report, a check that failed.
REPORT_START = re.compile(r"^(hang watch: |==\d+==ERROR: |WARNING: ThreadSanitizer|.*runtime error: |.*Failure$)")
EXCERPT_FROM_START = 200
EXCERPT_TAIL = 40
EXCERPT_TESTS = 10  # tests shown per run; the names of the rest are in ctest's closing lines


def failed_outputs(run_folder):
    """(name, status, excerpt lines) of each test that did not pass, from the output ctest printed for
    it (with --output-on-failure): from its first report start on, or else its last lines."""
    try:
        with open(os.path.join(run_folder, "ctest-output.txt"), encoding="utf-8", errors="replace") as output:
            lines = output.read().splitlines()
    except OSError:
        return []
    failed = []
    current = None
    for line in lines:
        match = CTEST_STATUS.match(line)
        if match or re.match(r"^\d+% tests passed", line):
            current = None
        if match:
            status = match.group(2)
            if "Passed" not in status and "Skipped" not in status:
                current = (match.group(1), status, [])
                failed.append(current)
            continue
        if current is not None:
            current[2].append(line)
    excerpts = []
    for name, status, output in failed:
        while output and not output[-1].strip():
            output.pop()
        start = next((i for i, line in enumerate(output) if REPORT_START.match(line)), None)
        if start is not None:
            excerpt = output[start:start + EXCERPT_FROM_START]
        else:
            excerpt = output[-EXCERPT_TAIL:]
        excerpts.append((name, status, excerpt))
    return excerpts


def report_failed_outputs(run, folder):
    excerpts = failed_outputs(folder)
    if not excerpts:
        return
    print(f"== {run} run: the output of each test that did not pass (from a hang watch's or a sanitizer's "
          f"report or a failed check, {EXCERPT_FROM_START} lines at most; else its last {EXCERPT_TAIL} lines)")
    for name, status, excerpt in excerpts[:EXCERPT_TESTS]:
        print(f"-- {name} ({status})")
        for line in excerpt:
            print(f"   {line}")
    if len(excerpts) > EXCERPT_TESTS:
        print(f"-- and {len(excerpts) - EXCERPT_TESTS} more tests that did not pass")


def report_skips(skips):
    """Prints every skipped test with its reason; true when every reason is on the list."""
    if not skips:
        return True
    unlisted = [(name, reason) for name, reason in skips if allowed_condition(reason) is None]
    print(f"== {len(skips)} skipped tests")
    for condition, _ in ALLOWED_SKIPS:
        group = [(name, reason) for name, reason in skips if allowed_condition(reason) == condition]
        if group:
            print(f"  {len(group)} for {condition}:")
            for name, reason in sorted(group):
                print(f"    {name}: {reason}")
    if unlisted:
        print(f"  {len(unlisted)} for a reason not on the list (each must run on this machine):")
        for name, reason in sorted(unlisted):
            print(f"    {name}: {reason}")
    return not unlisted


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
    skips = []
    runs = []
    for run in ("asan", "tsan"):
        folder = os.path.join(build, run)
        if os.path.isdir(os.path.join(folder, "test-results")) or os.path.exists(os.path.join(folder, "ctest-results.xml")):
            times += test_times(folder, run, skips)
            runs.append((run, folder))
    if times:
        times.sort(reverse=True)
        print(f"== the {min(count, len(times))} slowest of {len(times)} tests")
        for seconds, name in times[:count]:
            print(f"  {seconds:8.1f} s  {name}")
    skips_allowed = report_skips(skips)
    if not skips_allowed:
        print("FAILED: a test skipped for a reason not on the README's list of machine conditions")
    # What the tests that did not pass printed, before ctest's closing lines, so that the end of the
    # output of `make test` shows why they did not.
    for run, folder in runs:
        report_failed_outputs(run, folder)
    # ctest's own closing lines last, as ctest printed them.
    for run, folder in runs:
        lines = closing_lines(folder)
        if lines:
            print(f"== ctest, {run} run")
            for line in lines:
                print(line)
    return 0 if skips_allowed else 1


if __name__ == "__main__":
    sys.exit(main())
