#!/usr/bin/env python3
"""Compares two benchmark tables written by tools/bench-summary.py (results.json of two runs).

Prints, per row: the figure of A and of B, the change from A to B in percent, the load beside each
and the result of each, marking the rows whose result changed between met and missed (or to or from
an error). Rows found in one run only are listed with "-" for the other.

Usage: bench-compare.py A.json B.json
"""

import importlib.util
import json
import os
import sys

# The figures are printed as the table prints them.
_found = importlib.util.spec_from_file_location(
    "bench_summary", os.path.join(os.path.dirname(os.path.abspath(__file__)), "bench-summary.py"))
SUMMARY = importlib.util.module_from_spec(_found)
_found.loader.exec_module(SUMMARY)


def load(path):
    with open(path, encoding="utf-8") as file:
        document = json.load(file)
    return document, {row["name"]: row for row in document.get("rows", [])}


def number(value):
    return "-" if value is None else SUMMARY.figure_text(value)


def change(a, b):
    if a is None or b is None or a == 0:
        return "-"
    return "%+.1f%%" % ((b - a) / abs(a) * 100)


def load_text(row):
    if row is None or row.get("load_1min") is None:
        return "-"
    return "%.2f" % row["load_1min"]


def result(row):
    return "-" if row is None else row.get("status") or "-"


def kind(row):
    status = result(row)
    return "error" if status.startswith("error") else status


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    try:
        (doc_a, rows_a), (doc_b, rows_b) = load(argv[1]), load(argv[2])
    except (OSError, ValueError) as error:
        print("cannot read the tables: %s" % error, file=sys.stderr)
        return 1
    names = list(rows_a) + [n for n in rows_b if n not in rows_a]
    header = ["benchmark", "A", "B", "change", "load A", "load B", "result A -> B"]
    lines = [header]
    changed = 0
    for name in names:
        a, b = rows_a.get(name), rows_b.get(name)
        moved = kind(a) != kind(b) and "figure only" not in (kind(a), kind(b))
        changed += moved
        lines.append([
            name,
            number(a and a.get("figure")),
            number(b and b.get("figure")),
            change(a and a.get("figure"), b and b.get("figure")),
            load_text(a),
            load_text(b),
            ("%s -> %s" % (result(a), result(b))) + ("  << changed" if moved else ""),
        ])
    widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
    print("A: %s, %s (%s)" % (doc_a.get("commit", "?")[:12], doc_a.get("date", "?"), argv[1]))
    print("B: %s, %s (%s)" % (doc_b.get("commit", "?")[:12], doc_b.get("date", "?"), argv[2]))
    print()
    for line in lines:
        print("  ".join(c.ljust(widths[i]) if i in (0, 6) else c.rjust(widths[i]) for i, c in enumerate(line)).rstrip())
    print("\n%d row(s) changed result" % changed)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
