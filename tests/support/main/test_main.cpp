// The main function of every test program: GoogleTest's, except that a run whose tests were all
// skipped (no display, no network namespace, the child part of another test) ends with 77, which
// ctest reports as skipped; a run with a failure ends with 1, any other with 0. A test skipped in a
// run that passes shows only in the run's XML report: make test's closing report
// (tools/test-report.py) lists every one with its reason.

#include <gtest/gtest.h>

namespace {

constexpr int k_all_skipped = 77;

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    if (result == 0 && unit.test_to_run_count() > 0 && unit.skipped_test_count() == unit.test_to_run_count())
        return k_all_skipped;
    return result;
}
