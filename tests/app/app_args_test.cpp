// The command line, the program's entry and its restart: the parser in this process, and the real
// program and a probe program run as child processes in a temporary home.

#include "qm/app/app_args.h"
#include "qm/app/productinfo.h"
#include "support/childprocess.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace qm::test {
namespace {

const std::string USAGE = "Usage: Orvanta6 [options]\n"
                          "Options:\n"
                          "  -c, --cli        Run in CLI mode\n"
                          "  -g, --grid       Enable GRID networking\n"
                          "  -a, --api        Enable External API\n"
                          "  -m, --minimised  Start minimised to System Tray\n"
                          "  -r, --run        Specifies a script file to run immediately\n"
                          "  -v, --version    Print version number and exit\n"
                          "  -h, --help       Show this help message and exit\n";

// Runs the parser on a command line; the arguments live as long as the object, as argv does.
struct Parse {
    explicit Parse(std::vector<std::string> args) : texts(std::move(args)) {
        texts.insert(texts.begin(), "orvanta6");
        for (std::string& text : texts)
            argv.push_back(text.data());
        argv.push_back(nullptr);
        productinfo_set(&PRODUCTINFO_Orvanta);
        ::testing::internal::CaptureStdout();
        result = args_parse(int(texts.size()), argv.data());
        out = ::testing::internal::GetCapturedStdout();
        productinfo_set(nullptr);
    }
    std::vector<std::string> texts;
    std::vector<char*> argv;
    bool result = false;
    std::string out;
};

TEST(ArgsParse, OptionsAreTakenInOrder) {
    struct Case {
        std::vector<std::string> args;
        bool result;
        std::string flags; // c g a m t in this order, "-" for an unset flag
        const char* runFile;
        const char* screenshotDir;
        std::string out;
    };
    const Case cases[] = {
        {{}, true, "-----", nullptr, nullptr, ""},
        {{"-c", "-g", "-a", "-m", "-t"}, true, "cgamt", nullptr, nullptr, ""},
        {{"--cli", "--grid", "--api", "--minimised", "--test"}, true, "cgamt", nullptr, nullptr, ""},
        {{"-r", "-c"}, true, "-----", "-c", nullptr, ""},
        {{"--run", "a.py", "-r", "b.py"}, true, "-----", "b.py", nullptr, ""},
        {{"-s", "shots", "-C"}, true, "-----", nullptr, "shots", "Ignoring unknown parameter: -C\n"},
        {{"--screenshot", "--cli"}, true, "-----", nullptr, "--cli", ""},
        {{"-x", "-g"}, true, "-g---", nullptr, nullptr, "Ignoring unknown parameter: -x\n"},
        {{"-c", "--run"}, false, "c----", nullptr, nullptr, "No value specified for parameter: --run\n"},
        {{"-s"}, false, "-----", nullptr, nullptr, "No value specified for parameter: -s\n"},
        {{"-c", "-h", "-g"}, false, "c----", nullptr, nullptr, USAGE},
        {{"-y", "-v"},
         false,
         "-----",
         nullptr,
         nullptr,
         "Ignoring unknown parameter: -y\nOrvanta 6 (com.quenmora.orvanta6) linux-x64 v6.7\n"},
        {{"--help"}, false, "-----", nullptr, nullptr, USAGE},
    };
    for (const Case& c : cases) {
        Parse parse(c.args);
        std::string line;
        for (const std::string& arg : c.args)
            line += arg + " ";
        EXPECT_EQ(parse.result, c.result) << line;
        EXPECT_EQ(parse.out, c.out) << line;
        const std::string flags = std::string(args_cli() ? "c" : "-") + (args_grid() ? "g" : "-") +
                                  (args_api() ? "a" : "-") + (args_minimised() ? "m" : "-") +
                                  (args_test() ? "t" : "-");
        EXPECT_EQ(flags, c.flags) << line;
        EXPECT_STREQ(args_run_file(), c.runFile) << line;
        EXPECT_STREQ(args_screenshot_dir(), c.screenshotDir) << line;
        EXPECT_EQ(args_argc(), int(c.args.size() + 1)) << line;
        EXPECT_EQ(args_argv(), parse.argv.data()) << line;
    }
}

TEST(ArgsParse, RestartRequestIsRememberedUntilWithdrawn) {
    EXPECT_FALSE(restart_requested());
    request_restart(true);
    EXPECT_TRUE(restart_requested());
    request_restart(false);
    EXPECT_FALSE(restart_requested());
}

TEST(ArgsParse, RestartWithoutAProgramStartsNothing) {
    char name[] = "orvanta6";
    char* argv[] = {name, nullptr};
    char* empty[] = {nullptr};
    EXPECT_EQ(restart_process(0, argv), 0);
    EXPECT_EQ(restart_process(1, nullptr), 0);
    EXPECT_EQ(restart_process(1, empty), 0);
}

// ---- the program ----

class ProgramTest : public ::testing::Test {
protected:
    std::string dataFolder() const { return m_home.dataHome() + "/Orvanta 6"; }
    ChildResult run(std::vector<std::string> args) {
        args.insert(args.begin(), QM_ORVANTA6);
        return run_child(args);
    }
    TempHome m_home;
};

TEST_F(ProgramTest, EndingOptionsPrintTheirTextAndWriteNoLog) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"-h"}, USAGE},
        {{"-c", "-h"}, USAGE},
        {{"-y", "-v"}, "Ignoring unknown parameter: -y\nOrvanta 6 (com.quenmora.orvanta6) linux-x64 v6.7\n"},
        {{"-c", "--run"}, "No value specified for parameter: --run\n"},
    };
    for (const Case& c : cases) {
        const ChildResult result = run(c.args);
        EXPECT_EQ(result.status, 0) << c.args[0];
        EXPECT_EQ(result.out, c.out) << c.args[0];
        EXPECT_FALSE(std::filesystem::exists(dataFolder() + "/orvanta6_log.txt")) << c.args[0];
    }
}

TEST_F(ProgramTest, UnknownArgumentIsSkippedAndTheRunGoesOnWithoutLeaks) {
    // The self-tests' run: its results on standard output, the log on standard error.
    const ChildResult result = run({"-x", "-t"});
    EXPECT_EQ(result.out.rfind("Ignoring unknown parameter: -x\npassed: SceneSurfaceRect\n", 0), 0u)
        << result.out;
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.err.find(", 0 leaks"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("memory leak:"), std::string::npos) << result.err;
    EXPECT_TRUE(std::filesystem::exists(dataFolder() + "/orvanta6_log.txt"));
    EXPECT_NE(result.err.find("crash reports go to: " + dataFolder() + "/orvanta6_crash.dmp"),
              std::string::npos)
        << result.err;
}

TEST_F(ProgramTest, ScreenshotRunKeepsItsFilesInTheWorkingFolder) {
    TempDir work;
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(work.path());
    // With -t the self-tests run and the program ends with their result (a screenshot run of the
    // windowed program goes on until it is told to stop).
    const ChildResult result = run({"-s", "shots", "-t"});
    std::filesystem::current_path(before);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("passed: SceneComputeLoupeUVRect\n"), std::string::npos) << result.out;
    EXPECT_TRUE(work.exists("orvanta6_log.txt")) << work.list();
    EXPECT_FALSE(std::filesystem::exists(dataFolder() + "/orvanta6_log.txt"));
}

// ---- the restart ----

// The probe copied into a folder of its own, to be started by bare name through PATH from another
// working folder.
class RestartTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_program = m_bin.file("qm_probe");
        std::filesystem::copy_file(QM_APP_PROBE, m_program);
        m_oldFolder = std::filesystem::current_path();
        std::filesystem::current_path(m_work.path());
    }
    void TearDown() override { std::filesystem::current_path(m_oldFolder); }

    ChildResult runByName(const std::vector<std::string>& args) {
        ScopedEnv path("PATH", m_bin.path() + ":/usr/bin:/bin");
        ScopedEnv out("QM_PROBE_OUT", m_work.file("received.txt"));
        std::vector<std::string> argv = {"qm_probe"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_child(argv);
    }

    TempDir m_bin;
    TempDir m_work;
    std::string m_program;
    std::filesystem::path m_oldFolder;
};

TEST_F(RestartTest, ProgramStartedByBareNameComesBackWithTheSameArguments) {
    // After the core runtime has ended (as the program's entry restarts) and while it runs.
    for (const std::string mode : {"restart", "restart-running"}) {
        std::filesystem::remove(m_work.file("received.txt"));
        const ChildResult result = runByName({mode, "a b", "-c", "", "--run"});
        EXPECT_EQ(result.status, 0) << mode << ": " << result.out << result.err;
        EXPECT_NE(result.out.find("started yes\nchild exit 0\n"), std::string::npos)
            << mode << ": " << result.out;
        const std::optional<std::string> received = m_work.read("received.txt");
        ASSERT_TRUE(received.has_value()) << mode << ": the new instance never ran: " << result.out;
        EXPECT_EQ(*received, "arg[0]=qm_probe\narg[1]=" + mode +
                                 "\narg[2]=a b\narg[3]=-c\narg[4]=\narg[5]=--run\nexe=" + m_program + "\n")
            << mode;
    }
}

// The program holds its data folder until its core runtime ends and restarts after that end: the new
// instance takes the folder while the old one still exists (it waits for the new one here). A
// restart from inside a running runtime finds the folder still held.
TEST_F(RestartTest, TheNewInstanceTakesTheDataFolderOnceTheOldRuntimeHasEnded) {
    struct Case {
        std::string mode;
        const char* folder;
    };
    const Case cases[] = {{"restart-locked", "taken"}, {"restart-locked-running", "refused"}};
    for (const Case& c : cases) {
        std::filesystem::remove(m_work.file("received.txt"));
        const ChildResult result = runByName({c.mode});
        EXPECT_EQ(result.status, 0) << c.mode << ": " << result.out << result.err;
        // The new instance's log lines come between the two.
        EXPECT_NE(result.out.find("started yes\n"), std::string::npos) << c.mode << ": " << result.out;
        EXPECT_NE(result.out.find("child exit 0\n"), std::string::npos) << c.mode << ": " << result.out;
        const std::optional<std::string> received = m_work.read("received.txt");
        ASSERT_TRUE(received.has_value()) << c.mode << ": the new instance never ran: " << result.out;
        EXPECT_NE(received->find(std::string("\nfolder=") + c.folder + "\n"), std::string::npos)
            << c.mode << ": " << *received << result.out;
    }
    EXPECT_TRUE(m_work.exists("orvanta6.lock")) << m_work.list();
}

// A script that does not stop when the program ends is not waited for: the program ends without
// joining its thread. A restart asked for still comes, and the new instance starts only once the old
// one has ended, so it takes the data folder the old one held to its last moment.
TEST_F(RestartTest, ARestartAskedForComesAlsoWhenAScriptDidNotStop) {
    // The script ends the run (as a signal to the node would), then goes on sleeping whatever
    // interrupts it.
    ASSERT_TRUE(m_work.write("stuck.py", "import os, signal, time\n"
                                         "os.kill(os.getpid(), signal.SIGTERM)\n"
                                         "while True:\n"
                                         "    try:\n"
                                         "        time.sleep(3600)\n"
                                         "    except BaseException:\n"
                                         "        pass\n"));
    const std::string script = m_work.file("stuck.py");
    // The new instance holds the old one's output open: the run is over once both have ended.
    const ChildResult result = runByName({"restart-locked-script", "-c", "-r", script});
    const std::string log = m_work.read("orvanta6_log.txt").value_or("");
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(log.find("script did not stop: " + script), std::string::npos) << log;
    const std::optional<std::string> received = m_work.read("received.txt");
    ASSERT_TRUE(received.has_value()) << "the new instance never ran:\n" << log;
    EXPECT_EQ(*received, "arg[0]=qm_probe\narg[1]=restart-locked-script\narg[2]=-c\narg[3]=-r\narg[4]=" +
                             script + "\nexe=" + m_program + "\nfolder=taken\n")
        << log;
}

// A process that ends at once, its runtime still running and its data folder held, starts the new
// instance to run only after its end: the new instance waits while the old one lives, then takes
// the folder.
TEST_F(RestartTest, ARestartAfterTheEndWaitsForTheOldInstanceToEnd) {
    const ChildResult result = runByName({"restart-locked-after-exit"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("started yes\nnew instance waits\n"), std::string::npos) << result.out;
    const std::optional<std::string> received = m_work.read("received.txt");
    ASSERT_TRUE(received.has_value()) << "the new instance never ran: " << result.out;
    EXPECT_EQ(*received,
              "arg[0]=qm_probe\narg[1]=restart-locked-after-exit\nexe=" + m_program + "\nfolder=taken\n");
}

TEST_F(RestartTest, FailedExecEndsTheChildWith127WithoutExitHandlers) {
    const ChildResult result = runByName({"restart-missing"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("child exit 127\n"), std::string::npos) << result.out;
    size_t handlers = 0;
    for (size_t at = result.out.find("exit handler ran"); at != std::string::npos;
         at = result.out.find("exit handler ran", at + 1))
        ++handlers;
    EXPECT_EQ(handlers, 1u) << "only the old instance runs its exit handlers: " << result.out;
    EXPECT_FALSE(m_work.exists("received.txt"));
}

} // namespace
} // namespace qm::test
