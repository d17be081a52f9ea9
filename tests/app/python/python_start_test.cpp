// The interpreter's start: where its standard library comes from, and a failed start, reported once
// after which every run fails without touching Python. Each test runs in a process of its own (a
// death test re-executes the program), where Python was never started.

#include "python_test_support.h"

#include "../../lib/src/app/python/python_home.h"
#include "qm/app/app_api.h"
#include "qm/core/config.h"
#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/msgnames.h"

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace qm::test {
namespace {

// The child's checks; its exit status tells the parent which one failed (0: all held).
int failed_start_in_child(const std::string& emptyHome, const std::string& script) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    context_init();
    int status = 0;
    {
        python_set_test_home(emptyHome);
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

// The child's checks: the API's SetConfig stores the key, the interpreter starts over the system's
// library all the same, and the planted module never runs.
int set_config_in_child(const std::string& planted, const std::string& marker, const std::string& script) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    context_init();
    msg_register_names();
    int status = 0;
    {
        LogCapture log(LOGCATEGORY_Script);
        {
            Api api;
            const std::string request = "{\"msg_type\": \"Request\", \"msg_id\": \"SetConfig\", "
                                        "\"msg_seq_num\": 1, \"msg_user_id\": 0, "
                                        "\"ConfigKey\": \"qmscript.python_home\", \"ConfigValue\": \"" +
                                        planted + "\"}";
            if (!api.handleExternalRequest(string_make(request.c_str()), true)) status = 1;
        }
        Config home;
        if (!home.bind(string_make("qmscript.python_home"), empty_string()) ||
            string_cstr(home.value()) != planted)
            status = 2; // the request did not store the key: the test would prove nothing
        home.unbind();

        {
            PythonInterp start(true); // on this thread, as the application starts it
        }
        bool ok = false;
        std::thread runner([&] {
            context_init();
            {
                PythonInterp interp(false);
                Texts none;
                string_t result{};
                ok = interp.runScript(string_make(script.c_str()), none, none, result);
                string_term(result);
            }
            context_term();
        });
        runner.join();
        if (!ok) status = 3;
        if (access(marker.c_str(), F_OK) == 0) status = 4;
        // The script printed the system's prefix and library folder, then every search path and
        // where encodings came from: each path lies in the system's prefix (library, site
        // packages) or is the program's own scripts folder.
        const std::vector<std::string> lines = log.messages(LOGLEVEL_Info);
        std::string stdlib, prefix;
        for (const std::string& line : lines) {
            if (line.rfind("stdlib: ", 0) == 0) stdlib = line.substr(8);
            if (line.rfind("prefix: ", 0) == 0) prefix = line.substr(8) + "/";
        }
        if (stdlib.empty() || prefix.size() < 2 || stdlib.rfind(prefix, 0) != 0) status = 5;
        u32 paths = 0;
        for (const std::string& line : lines) {
            if (line.find(planted) != std::string::npos) status = 6;
            if (line.rfind("path: ", 0) != 0) continue;
            paths++;
            const std::string path = line.substr(6);
            const bool scripts = path.size() >= 8 && path.compare(path.size() - 8, 8, "/scripts") == 0;
            if (path.rfind(prefix, 0) != 0 && !scripts) status = 7;
        }
        if (paths == 0 || std::find(lines.begin(), lines.end(), "path: " + stdlib) == lines.end()) status = 8;
        if (std::find(lines.begin(), lines.end(), "encodings: " + stdlib + "/encodings/__init__.py") ==
            lines.end())
            status = 9;
    }
    context_term();
    return status;
}

TEST(PythonStartTest, SetConfigCannotChooseWhereTheStandardLibraryComesFrom) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    TempDir dir;
    const std::string marker = dir.file("planted-module-ran");
    ASSERT_TRUE(dir.write("home/encodings/__init__.py", "open('" + marker + "', 'w').close()\n"));
    ASSERT_TRUE(dir.write("script.py", "import sys, sysconfig, encodings\n"
                                       "print('prefix: ' + sys.base_prefix)\n"
                                       "print('stdlib: ' + sysconfig.get_paths()['stdlib'])\n"
                                       "for p in sys.path:\n    print('path: ' + p)\n"
                                       "print('encodings: ' + encodings.__file__)\n"));
    EXPECT_EXIT(std::_Exit(set_config_in_child(dir.file("home"), marker, dir.file("script.py"))),
                testing::ExitedWithCode(0), "");
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the planted standard library ran";
}

} // namespace
} // namespace qm::test
