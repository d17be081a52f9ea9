#!/usr/bin/env python3
"""The closing report of `make test` (tools/test-report.py) over a small build folder written here as
a test run leaves it: GoogleTest's XML reports, ctest's JUnit report and ctest's output."""

import os
import subprocess
import sys
import tempfile
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")

CLOSING = ["100% tests passed, 0 tests failed out of 3", "", "Label Time Summary:", "core    =   1.20 sec*proc (3 tests)",
           "", "Total Test time (real) =   0.61 sec"]


def gtest_case(name, skip=None):
    if skip is None:
        return f'    <testcase name="{name}" status="run" result="completed" time="0.25" classname="Suite" />\n'
    # As GoogleTest 1.12 writes a GTEST_SKIP() with a message.
    return (f'    <testcase name="{name}" status="run" result="skipped" time="0" classname="Suite">\n'
            f'      <skipped message="tests/core/x_test.cpp:12&#x0A;Skipped&#x0A;{skip}&#x0A;">'
            f'<![CDATA[tests/core/x_test.cpp:12\nSkipped\n{skip}\n]]></skipped>\n    </testcase>\n')


class Build:
    """A build folder with one run (asan) of one test program."""

    def __init__(self, cases, junit_cases="", output_lines=CLOSING):
        self.temporary = tempfile.TemporaryDirectory()
        self.build = self.temporary.name
        run = os.path.join(self.build, "asan")
        os.makedirs(os.path.join(run, "test-results", "core"))
        with open(os.path.join(run, "test-results", "core", "core.Suite.xml"), "w") as file:
            file.write('<?xml version="1.0" encoding="UTF-8"?>\n<testsuites>\n  <testsuite name="Suite">\n')
            file.write("".join(cases))
            file.write("  </testsuite>\n</testsuites>\n")
        with open(os.path.join(run, "ctest-results.xml"), "w") as file:
            file.write('<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="x">\n'
                       '  <testcase name="core.Suite" classname="core.Suite" time="0.5" status="run"/>\n')
            file.write(junit_cases)
            file.write("</testsuite>\n")
        with open(os.path.join(run, "ctest-output.txt"), "w") as file:
            file.write("\n".join(["1/3 Test #1: core.Suite ....   Passed    0.50 sec", ""] + output_lines) + "\n")

    def report(self):
        return subprocess.run([sys.executable, os.path.join(TOOLS, "test-report.py"), self.build, "5"],
                              capture_output=True, text=True)


class TestReportTest(unittest.TestCase):
    def build(self, *arguments, **keywords):
        build = Build(*arguments, **keywords)
        self.addCleanup(build.temporary.cleanup)
        return build

    def test_skips_for_listed_machine_conditions_are_listed_by_name_and_pass(self):
        build = self.build([gtest_case("Runs"),
                            gtest_case("OnTheBridge", "network namespaces unavailable: needs root"),
                            gtest_case("InsideItsNamespace", "network namespace unavailable: no netns"),
                            gtest_case("ChildRun", "the child part of another test")])
        result = build.report()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("== 3 skipped tests", result.stdout)
        self.assertIn("  2 for no root for the network namespaces:", result.stdout)
        self.assertIn("    asan  core.Suite.OnTheBridge: network namespaces unavailable: needs root", result.stdout)
        self.assertIn("    asan  core.Suite.InsideItsNamespace: network namespace unavailable: no netns",
                      result.stdout)
        self.assertIn("  1 for a child part, run by its parent test in a process of its own:", result.stdout)
        self.assertIn("    asan  core.Suite.ChildRun: the child part of another test", result.stdout)
        self.assertNotIn("FAILED", result.stdout)
        self.assertNotIn("core.Suite.OnTheBridge", result.stdout.split("slowest")[1].split("==")[0],
                         "a skipped test is not among the timed ones")

    def test_a_skip_for_any_other_reason_is_listed_and_fails_the_report(self):
        cases = [  # reason given, what the report must show
            ("zbarimg (Debian zbar-tools) is not installed", "zbarimg (Debian zbar-tools) is not installed"),
            ("no X display: the tests run under xvfb-run", "no X display: the tests run under xvfb-run"),
            ("", "(no reason given)"),
        ]
        for given, shown in cases:
            with self.subTest(given=given):
                build = self.build([gtest_case("Runs"), gtest_case("Skipper", given),
                                    gtest_case("Child", "the child part of another test")])
                result = build.report()
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn("== 2 skipped tests", result.stdout)
                self.assertIn("  1 for a reason not on the list (each must run on this machine):", result.stdout)
                self.assertIn(f"    asan  core.Suite.Skipper: {shown}\n", result.stdout)
                self.assertIn("FAILED: a test skipped for a reason not on the README's list", result.stdout)

    def test_an_entry_without_a_googletest_report_that_skipped_is_listed(self):
        junit = ('  <testcase name="tools.Check" classname="tools.Check" time="0" status="notrun">\n'
                 '    <skipped message="SKIP_RETURN_CODE=77"/>\n  </testcase>\n'
                 '  <testcase name="core.Old" classname="core.Old" time="0" status="disabled"/>\n')
        result = self.build([gtest_case("Runs")], junit_cases=junit).report()
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("    asan  tools.Check: SKIP_RETURN_CODE=77\n", result.stdout)
        self.assertNotIn("core.Old", result.stdout, "a disabled entry is not a skip")

    def test_the_report_ends_with_ctests_own_closing_lines(self):
        for skip in (None, "unlisted reason"):
            with self.subTest(skip=skip):
                result = self.build([gtest_case("Runs"), gtest_case("Maybe", skip)]).report()
                self.assertEqual(result.stdout.splitlines()[-len(CLOSING):], CLOSING)

    def test_the_output_of_each_test_that_did_not_pass_comes_before_the_closing_lines(self):
        stacks = [f"#{i} frame {i}" for i in range(250)]
        long_failure = [f"line {i}" for i in range(100)]
        output = (["2/3 Test #2: core.Hangs ......Subprocess aborted***Exception:  601.00 sec",
                   "[ RUN      ] Suite.Waits", "hang watch: Suite.Waits still running after 600 s; the threads' "
                   "stacks follow"] + stacks + [""] +
                  ["3/3 Test #3: core.Fails ......***Failed    0.20 sec"] + long_failure + ["", ""] +
                  ["4/4 Test #4: core.Fine ......   Passed    0.10 sec", "quiet output"] +
                  ['5/5 Test #5: core.Checks/Sum/2  # GetParam() = "two" ......***Failed    0.30 sec',
                   "[ RUN      ] Suite.Adds",
                   "tests/core/x_test.cpp:9: Failure", "Expected equality", "[  FAILED  ] Suite.Adds", ""] +
                  CLOSING)
        result = self.build([gtest_case("Runs")], output_lines=output).report()
        lines = result.stdout.splitlines()
        self.assertEqual(lines[-len(CLOSING):], CLOSING, "ctest's closing lines stay last")
        excerpt = "\n".join(lines[:-len(CLOSING)]).split("the output of each test that did not pass")[1]
        self.assertIn("-- core.Hangs (Subprocess aborted***Exception:)\n   hang watch: Suite.Waits", excerpt)
        self.assertIn("   #198 frame 198\n", excerpt)
        self.assertNotIn("#199 frame", excerpt, "a report is cut after 200 lines")
        self.assertIn("-- core.Fails (***Failed)\n   line 60\n", excerpt, "otherwise the last 40 lines")
        self.assertNotIn("line 59\n", excerpt)
        self.assertIn('-- core.Checks/Sum/2  # GetParam() = "two" (***Failed)\n   tests/core/x_test.cpp:9: Failure\n'
                      "   Expected equality", excerpt)
        self.assertNotIn("core.Fine", excerpt)
        self.assertNotIn("quiet output", excerpt)
        self.assertNotIn("core.Suite", excerpt, "a test that passed shows nothing")

    def test_only_the_first_ten_tests_that_did_not_pass_are_shown(self):
        output = []
        for number in range(1, 13):
            output += [f"{number}/12 Test #{number}: core.Fails{number} ......***Failed    0.20 sec",
                       f"output of {number}", ""]
        result = self.build([gtest_case("Runs")], output_lines=output + CLOSING).report()
        self.assertIn("-- core.Fails10 (***Failed)\n   output of 10\n", result.stdout)
        self.assertNotIn("output of 11", result.stdout)
        self.assertIn("-- and 2 more tests that did not pass\n", result.stdout)

    def test_without_skips_there_is_no_skip_section(self):
        result = self.build([gtest_case("Runs")]).report()
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertNotIn("skipped", result.stdout)
        self.assertIn("asan  core.Suite.Runs", result.stdout)


if __name__ == "__main__":
    unittest.main()
