// The main function of every test program: GoogleTest's, except that a run whose tests were all
// skipped (no display, no network namespace, the child part of another test) ends with 77, which
// ctest reports as skipped; a run with a failure ends with 1, any other with 0. A test skipped in a
// run that passes shows only in the run's XML report: make test's closing report
// (tools/test-report.py) lists every one with its reason. GoogleTest's own lines on standard output
// follow the log lines written before them, and no log line lands inside them. A test program
// has no session bus unless it runs under dbus-run-session.

#include "qm/core/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

constexpr int k_all_skipped = 77;

// GoogleTest's printer, each of its reports written as one piece of the program's console text.
class ConsolePrinter : public testing::TestEventListener {
public:
    explicit ConsolePrinter(testing::TestEventListener* printer) : m_printer(printer) {}

    void OnTestProgramStart(const testing::UnitTest& unit) override {
        print([&] { m_printer->OnTestProgramStart(unit); });
    }
    void OnTestIterationStart(const testing::UnitTest& unit, int iteration) override {
        print([&] { m_printer->OnTestIterationStart(unit, iteration); });
    }
    void OnEnvironmentsSetUpStart(const testing::UnitTest& unit) override {
        print([&] { m_printer->OnEnvironmentsSetUpStart(unit); });
    }
    void OnEnvironmentsSetUpEnd(const testing::UnitTest& unit) override {
        print([&] { m_printer->OnEnvironmentsSetUpEnd(unit); });
    }
    void OnTestSuiteStart(const testing::TestSuite& suite) override {
        print([&] { m_printer->OnTestSuiteStart(suite); });
    }
    void OnTestStart(const testing::TestInfo& test) override {
        print([&] { m_printer->OnTestStart(test); });
    }
    void OnTestDisabled(const testing::TestInfo& test) override {
        print([&] { m_printer->OnTestDisabled(test); });
    }
    void OnTestPartResult(const testing::TestPartResult& result) override {
        print([&] { m_printer->OnTestPartResult(result); });
    }
    void OnTestEnd(const testing::TestInfo& test) override {
        print([&] { m_printer->OnTestEnd(test); });
    }
    void OnTestSuiteEnd(const testing::TestSuite& suite) override {
        print([&] { m_printer->OnTestSuiteEnd(suite); });
    }
    void OnEnvironmentsTearDownStart(const testing::UnitTest& unit) override {
        print([&] { m_printer->OnEnvironmentsTearDownStart(unit); });
    }
    void OnEnvironmentsTearDownEnd(const testing::UnitTest& unit) override {
        print([&] { m_printer->OnEnvironmentsTearDownEnd(unit); });
    }
    void OnTestIterationEnd(const testing::UnitTest& unit, int iteration) override {
        print([&] { m_printer->OnTestIterationEnd(unit, iteration); });
    }
    void OnTestProgramEnd(const testing::UnitTest& unit) override {
        print([&] { m_printer->OnTestProgramEnd(unit); });
    }

private:
    template <typename Report> void print(const Report& report) {
        qm::ConsoleScope console;
        report();
    }

    std::unique_ptr<testing::TestEventListener> m_printer;
};

} // namespace

int main(int argc, char** argv) {
    // Without an address libdbus looks for the bus by forking the process to run dbus-launch. The
    // child allocates (it lists its descriptors) before it runs the program, and the address
    // sanitizer's allocator takes no locks around a fork: one another thread held at that moment
    // stays held in the child, which then never runs the program, and the caller (Qt's bus thread,
    // at the first widget's accessibility update) waits for its answer forever. "disabled:" is the
    // address of no bus, refused at once.
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 0);
    testing::InitGoogleTest(&argc, argv);
    testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
    if (testing::TestEventListener* printer = listeners.default_result_printer()) {
        listeners.Release(printer);
        listeners.Append(new ConsolePrinter(printer));
    }
    const int result = RUN_ALL_TESTS();
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    if (result == 0 && unit.test_to_run_count() > 0 && unit.skipped_test_count() == unit.test_to_run_count())
        return k_all_skipped;
    return result;
}
