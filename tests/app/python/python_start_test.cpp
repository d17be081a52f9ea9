// A failed start of the interpreter: reported once, and every run then fails without touching Python.
// Runs in a process of its own (a death test re-executes the program), where Python was never started.

#include "python_test_support.h"

#include "qm/core/config.h"
#include "qm/core/context.h"
#include "qm/core/log.h"

#include <cstdlib>

namespace qm::test {
namespace {

// The child's checks; its exit status tells the parent which one failed (0: all held).
int failed_start_in_child(const std::string& emptyHome, const std::string& script) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    context_init();
    int status = 0;
    {
        Config home;
        home.bind(string_make("qmscript.python_home"), empty_string());
        home.setValue(string_make(emptyHome.c_str()));
        LogCapture log(LOGCATEGORY_Script);
        PythonInterp interp(true);
        if (interp.isUsable()) status = 1;
        const std::vector<std::string> errors = log.messages(LOGLEVEL_Error);
        if (errors.size() != 1 || errors[0].rfind("failed to initialise python: ", 0) != 0) status = 2;
        if (log.count(LOGLEVEL_Info, "python initialised") != 0) status = 3;
        Texts none;
        string_t result{};
        if (PythonInterp(true).runScript(string_make(script.c_str()), none, none, result)) status = 4;
        string_term(result);
        home.unbind();
    }
    context_term();
    return status;
}

TEST(PythonStartTest, AHomeWithoutAStandardLibraryFailsTheStartAndEveryRun) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    TempDir dir;
    ASSERT_TRUE(dir.write("script.py", "print('never')\n"));
    ASSERT_TRUE(dir.write("empty/.keep", ""));
    EXPECT_EXIT(std::_Exit(failed_start_in_child(dir.file("empty"), dir.file("script.py"))),
                testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace qm::test
