#!/usr/bin/env python3
"""The table of every benchmark (tools/bench-summary.py) and the comparison of two runs
(tools/bench-compare.py), over small result folders written here as tools/run-bench.sh writes them."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")


def run(name, *arguments):
    return subprocess.run([sys.executable, os.path.join(TOOLS, name), *arguments], capture_output=True, text=True)


def repetition(name, counters, error=None):
    entry = {"name": name, "run_name": name, "run_type": "iteration", "load_1min": 1.5, "cores": 8}
    entry.update(counters)
    if error:
        entry.update({"error_occurred": True, "error_message": error})
    return entry


class Folder:
    """A build's bench folder with one executable's results, headlines and run facts."""

    def __init__(self):
        self.temporary = tempfile.TemporaryDirectory()
        self.bench = self.temporary.name
        os.makedirs(os.path.join(self.bench, "results"))

    def executable(self, name, runs, headlines, exit_status=0, arguments=(), results_text=None):
        base = os.path.join(self.bench, "results", name)
        with open(base + ".json", "w", encoding="utf-8") as file:
            file.write(results_text if results_text is not None else json.dumps({"benchmarks": runs}))
        with open(base + ".headlines.json", "w") as file:
            json.dump(headlines, file)
        with open(base + ".run.json", "w") as file:
            json.dump({"executable": name, "load_start": [0.5, 0.5, 0.5], "load_end": [0.7, 0.6, 0.5],
                       "exit_status": exit_status, "arguments": list(arguments)}, file)

    def summary(self):
        result = run("bench-summary.py", os.path.join(self.bench, "results"), self.bench)
        with open(os.path.join(self.bench, "results.json")) as file:
            table = json.load(file)
        return result, {row["name"]: row for row in table["rows"]}, table


def headline(benchmark, goal, row="", counter="ratio", every=False):
    return {"benchmark": benchmark, "row": row, "counter": counter, "reference": "a reference", "goal": goal,
            "every_repetition": every}


class FolderTest(unittest.TestCase):
    def folder(self):
        folder = Folder()
        self.addCleanup(folder.temporary.cleanup)
        return folder


class BenchSummaryTest(FolderTest):
    def test_rows_take_the_median_and_judge_it_against_their_own_goal(self):
        folder = self.folder()
        runs = [repetition("BM_Get/transfer_size:%d/min_time:2.000" % size, {"ratio": value})
                for size, values in ((1048576, (1.2, 1.5, 1.25)), (65536, (1.7, 1.6, 1.8)))
                for value in values]
        runs.append(repetition("BM_Rate/real_time", {"rate": 0.3}))
        folder.executable("qm_bench_usb", runs, [
            headline("BM_Get", "<= 1.3", row="transfer_size:1048576"),
            headline("BM_Get", "none"),
            headline("BM_Rate", ">= 0.4", counter="rate"),
        ])
        result, rows, table = folder.summary()
        self.assertEqual(result.returncode, 0, result.stderr)
        cases = [  # name, median, min, max, status
            ("usb/BM_Get/transfer_size:1048576", 1.25, 1.2, 1.5, "met"),
            ("usb/BM_Get/transfer_size:65536", 1.7, 1.6, 1.8, "figure only"),
            ("usb/BM_Rate", 0.3, 0.3, 0.3, "missed"),
        ]
        for name, median, low, high, status in cases:
            with self.subTest(name):
                self.assertEqual((rows[name]["figure"], rows[name]["min"], rows[name]["max"]), (median, low, high))
                self.assertEqual(rows[name]["status"], status)
                self.assertEqual((rows[name]["load_1min"], rows[name]["cores"]), (1.5, 8))
        self.assertEqual(len(rows), 3)
        for key in ("commit", "date", "cpu_model", "cores"):
            self.assertIn(key, table)
        self.assertEqual(table["executables"][0]["load_start"], [0.5, 0.5, 0.5])
        self.assertIn("usb/BM_Get/transfer_size:1048576", result.stdout)
        with open(os.path.join(folder.bench, "results.md")) as file:
            self.assertIn("| usb/BM_Rate ", file.read())

    def test_a_goal_in_every_repetition_is_missed_by_one_repetition_above_it(self):
        folder = self.folder()
        runs = [repetition("BM_Model/iterations:30/manual_time", {"ratio": v}) for v in (1.2, 1.3, 1.6)]
        folder.executable("qm_bench_model", runs, [headline("BM_Model", "<= 1.5", every=True)])
        _, rows, _ = folder.summary()
        self.assertEqual(rows["model/BM_Model"]["figure"], 1.3)
        self.assertEqual(rows["model/BM_Model"]["status"], "missed")

    def test_a_benchmark_without_a_headline_fails_the_run_and_keeps_its_row(self):
        folder = self.folder()
        folder.executable("qm_bench_db", [repetition("BM_Declared", {"ratio": 1.0}),
                                          repetition("BM_New", {"ratio": 1.0})],
                          [headline("BM_Declared", "<= 2")])
        result, rows, _ = folder.summary()
        self.assertEqual(result.returncode, 1)
        self.assertIn("db/BM_New: no headline declared", result.stderr)
        self.assertEqual(rows["db/BM_New"]["status"], "error: no headline declared")
        self.assertEqual(rows["db/BM_Declared"]["status"], "met")

    def test_skipped_failed_and_unfinished_benchmarks_stay_in_the_table_as_errors(self):
        folder = self.folder()
        folder.executable("qm_bench_network", [
            repetition("BM_Events", {}, error="no network namespace"),
            repetition("BM_NoFigure", {"other": 1.0}),
        ], [headline("BM_Events", ">= 0.4"), headline("BM_NoFigure", "<= 1"), headline("BM_Later", "<= 1")])
        # An executable that crashed in its second benchmark: its file ends in the middle of a run.
        whole = json.dumps(repetition("BM_First", {"ratio": 0.9}))
        folder.executable("qm_bench_crash", [], [headline("BM_First", "<= 1"), headline("BM_Second", "<= 1")],
                          exit_status=139,
                          results_text='{"context": {}, "benchmarks": [' + whole + ', {"name": "BM_Sec')
        result, rows, _ = folder.summary()
        cases = [
            ("network/BM_Events", "error: no network namespace"),
            ("network/BM_NoFigure", "error: no figure 'ratio' in the results"),
            ("network/BM_Later", "error: no result (did not run)"),
            ("crash/BM_First", "met"),
            ("crash/BM_Second", "error: no result (exited with status 139)"),
            ("qm_bench_crash", "error: exited with status 139, results file cut short"),
        ]
        for name, status in cases:
            with self.subTest(name):
                self.assertEqual(rows[name]["status"], status)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_filtered_run_lists_only_what_ran(self):
        folder = self.folder()
        folder.executable("qm_bench_jpeg", [repetition("BM_Decode", {"ratio": 1.0})],
                          [headline("BM_Decode", "<= 1.1"), headline("BM_Encode", "<= 1.1")],
                          arguments=["--benchmark_filter=Decode"])
        # An executable none of whose benchmarks the filter matched leaves an empty file and no row.
        folder.executable("qm_bench_json", [], [headline("BM_Parse", "<= 1.5")], results_text="",
                          arguments=["--benchmark_filter=Decode"])
        result, rows, _ = folder.summary()
        self.assertEqual(list(rows), ["jpeg/BM_Decode"])
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_results_file_starting_with_a_byte_order_mark_is_read(self):
        folder = self.folder()
        text = "\ufeff" + json.dumps({"benchmarks": [repetition("BM_Hash", {"ratio": 1.0})]})
        folder.executable("qm_bench_hash", [], [headline("BM_Hash", "<= 1.1")], results_text=text)
        _, rows, _ = folder.summary()
        self.assertEqual(rows["hash/BM_Hash"]["status"], "met")

    def test_a_malformed_goal_is_an_error_that_fails_the_run(self):
        folder = self.folder()
        folder.executable("qm_bench_log", [repetition("BM_Log", {"ratio": 1.0})], [headline("BM_Log", "at most 2")])
        result, rows, _ = folder.summary()
        self.assertEqual(result.returncode, 1)
        self.assertTrue(rows["log/BM_Log"]["status"].startswith("error: the goal 'at most 2'"))


class BenchCompareTest(FolderTest):
    def test_each_row_shows_both_figures_the_change_the_loads_and_a_changed_result(self):
        tables = []
        for values in ((1.0, 2.0), (1.5, 1.0)):
            folder = self.folder()
            folder.executable("qm_bench_x", [repetition("BM_A", {"ratio": values[0]}),
                                             repetition("BM_B", {"ratio": values[1]})],
                              [headline("BM_A", "<= 1.2"), headline("BM_B", "<= 1.2")])
            folder.summary()
            tables.append(os.path.join(folder.bench, "results.json"))
        result = run("bench-compare.py", tables[0], tables[1])
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = {line.split()[0]: line for line in result.stdout.splitlines() if line.startswith("x/")}
        self.assertRegex(lines["x/BM_A"], r"1\.00\s+1\.50\s+\+50\.0%\s+1\.50\s+1\.50\s+met -> missed\s+<< changed")
        self.assertRegex(lines["x/BM_B"], r"2\.00\s+1\.00\s+-50\.0%.*missed -> met\s+<< changed")
        self.assertIn("2 row(s) changed result", result.stdout)


if __name__ == "__main__":
    unittest.main()
