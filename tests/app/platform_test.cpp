// The platform glue: the crash reporter (in a probe program that crashes), the updater, process
// activities and the Dock icon through a fake platform, and the Dropbox check on Linux's real
// process list.

#include "qm/app/platform.h"
#include "qm/app/platform_glue.h"
#include "qm/app/productinfo.h"
#include "support/core_fixture.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qm::test {
namespace {

// ---- crash reporter ----

struct Crash {
    // Raw status from waitpid, to be read with WIFSIGNALED and WTERMSIG. It stays 0, which reads
    // as a normal exit, if no child could be started.
    int status = 0;
    std::string out;
};

// Runs the probe with the given crash kind in a temporary home, sanitizer signal handling off.
Crash run_crash(const TempHome& home, const char* kind) {
    // A sanitizer runtime reads its options when a process starts, so they must be in the
    // environment before the fork for the probe to inherit them. With its own handlers active, the
    // runtime could report the fault itself and the probe would not end by the plain signal the
    // tests look for.
    ScopedEnv asan("ASAN_OPTIONS",
                   std::string("handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
                               "handle_abort=0:detect_leaks=0:allow_user_segv_handler=1"));
    ScopedEnv ubsan("UBSAN_OPTIONS",
                    std::string("handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0"));
    const std::string outPath = home.dir().file("probe.out");
    Crash crash;
    const pid_t pid = fork();
    if (pid == 0) {
        // Standard output goes to a file in the temporary home, so what the probe wrote can be
        // read after it has died.
        const int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) dup2(fd, 1);
        execl(QM_APP_PROBE, QM_APP_PROBE, "crash", kind, static_cast<char*>(nullptr));
        // Reached only if execl failed. _exit skips the exit handlers and buffered output copied
        // from the test process, and 127 shows up as a normal exit, so the check for death by
        // signal fails.
        _exit(127);
    }
    // Waiting for the child to end also means that its output file and crash report are no longer
    // being written when they are read.
    if (pid > 0) waitpid(pid, &crash.status, 0);
    crash.out = home.dir().read("probe.out").value_or("");
    return crash;
}

TEST(CrashReporter, FatalSignalLeavesAReportAndEndsTheProcessWithThatSignal) {
    struct Case {
        const char* kind;
        int signal;
        const char* line;
    };
    // The expected lines carry Linux signal numbers as text, for example 7 for SIGBUS, while the
    // signal column uses the system's constants to check how the process ended.
    const Case cases[] = {
        {"segv", SIGSEGV, "crash: signal 11 (SIGSEGV)\n"}, {"abort", SIGABRT, "crash: signal 6 (SIGABRT)\n"},
        {"bus", SIGBUS, "crash: signal 7 (SIGBUS)\n"},     {"fpe", SIGFPE, "crash: signal 8 (SIGFPE)\n"},
        {"ill", SIGILL, "crash: signal 4 (SIGILL)\n"},
    };
    for (const Case& c : cases) {
        // A fresh home for each kind keeps an earlier report out of the way. Reports are appended,
        // so in a shared home the check on the start of the file would see the first case's signal
        // again.
        TempHome home;
        const Crash crash = run_crash(home, c.kind);
        // True only if a signal ended the probe. A handler that wrote the report and then called
        // exit would fail here, as would a probe that could not be executed.
        ASSERT_TRUE(WIFSIGNALED(crash.status)) << c.kind << ": status " << crash.status << "\n" << crash.out;
        EXPECT_EQ(WTERMSIG(crash.status), c.signal) << c.kind;
        // The probe prints its signal setup before crashing: the reporter takes over the fatal
        // signals but leaves SIGINT and SIGTERM at their defaults.
        EXPECT_NE(crash.out.find("SIGINT default, SIGTERM default, SIGSEGV handled"), std::string::npos)
            << c.kind << ": " << crash.out;
        EXPECT_NE(crash.out.find(std::string("] crashing with ") + c.kind + "\n"), std::string::npos)
            << c.kind << ": the log line before the crash was lost: " << crash.out;
        const std::optional<std::string> report =
            home.dir().read(".local/share/Orvanta 6/orvanta6_crash.dmp");
        ASSERT_TRUE(report.has_value()) << c.kind << ": no crash report";
        // rfind with position 0 can match only at the start, so this is a prefix test. For "segv"
        // the report must begin with "crash: signal 11 (SIGSEGV)" followed directly by the product
        // line.
        EXPECT_EQ(report->rfind(std::string(c.line) + "Orvanta 6 linux-x64 v6.7\n", 0), 0u) << *report;
        EXPECT_NE(report->find("qm_app_probe"), std::string::npos)
            << "the backtrace names the program: " << *report;
    }
}

TEST(CrashReporter, SecondCrashIsAppendedToTheReport) {
    TempHome home;
    // Both runs share one home and therefore one report file, with the abort first.
    run_crash(home, "abort");
    run_crash(home, "segv");
    const std::string report = home.dir().read(".local/share/Orvanta 6/orvanta6_crash.dmp").value_or("");
    const size_t first = report.find("crash: signal 6 (SIGABRT)");
    const size_t second = report.find("crash: signal 11 (SIGSEGV)");
    EXPECT_NE(first, std::string::npos) << report;
    EXPECT_NE(second, std::string::npos) << report;
    // Position order proves appending. A missing second entry would be npos, the largest size_t,
    // and would pass this comparison, so the presence checks above are needed too.
    EXPECT_LT(first, second);
}

// ---- the fake platform ----

class FakePlatform : public Platform {
public:
    void startCrashReporter() override { ++crashStarts; }
    void* beginActivity(u64 options, const char* reason) override {
        ++begins;
        lastOptions = options;
        lastReason = reason;
        // The address of token serves as the activity handle, and null tells the caller that no
        // activity was begun.
        return offersActivities ? &token : nullptr;
    }
    void endActivity(void* t) override {
        ++ends;
        EXPECT_EQ(t, &token);
    }
    void setDockIconVisible(bool visible) override { dock.push_back(visible); }
    void runningApplicationNames(stringarray_t& names) override {
        for (const std::string& name : programs)
            stringarray_append(names, string_make(name.c_str()));
    }
    bool startUpdater(UpdateController& controller, String& error) override {
        started = &controller;
        // The error text is filled in only on failure, and it reappears in the warning that the
        // updater logs.
        if (updaterFails) string_copy_cstr(error, "no feed reachable");
        return !updaterFails;
    }
    void checkForUpdates(UpdateController& controller) override { checked.push_back(&controller); }

    bool offersActivities = true;
    bool updaterFails = false;
    // Only its address matters: endActivity compares the handle it gets back with it.
    int token = 0;
    int crashStarts = 0, begins = 0, ends = 0;
    u64 lastOptions = 0;
    std::string lastReason;
    std::vector<bool> dock;
    std::vector<std::string> programs;
    UpdateController* started = nullptr;
    std::vector<UpdateController*> checked;
};

class PlatformTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        productinfo_set(&PRODUCTINFO_Orvanta);
        platform_set(&m_fake);
    }
    void TearDown() override {
        // Whatever a test left held is ended, so the next test starts without an activity.
        macos_enable_app_nap();
        // The fixture owns the fake, so the global pointer is cleared before the fake goes away.
        platform_set(nullptr);
        productinfo_set(nullptr);
        CoreTest::TearDown();
    }
    FakePlatform m_fake;
};

TEST_F(PlatformTest, ActivityIsHeldOnceAndEndedOnce) {
    LogCapture log(LOGCATEGORY_App);
    macos_disable_app_nap();
    // The second call must find the activity already held and neither begin nor log another. The
    // second enable below mirrors this.
    macos_disable_app_nap();
    EXPECT_EQ(m_fake.begins, 1);
    EXPECT_EQ(m_fake.lastOptions, 0xFFFFFFFFull);
    EXPECT_EQ(m_fake.lastReason, "Listening to API socket");
    macos_enable_app_nap();
    macos_enable_app_nap();
    EXPECT_EQ(m_fake.ends, 1);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "appnap disabled"), 1u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "appnap enabled"), 1u) << log.text();
}

TEST_F(PlatformTest, WithoutActivitiesNothingChangesAndNothingIsLogged) {
    struct Case {
        const char* name;
        Platform* platform;
    };
    LinuxPlatform linux_platform;
    // beginActivity now returns null, so the later enable has no handle to pass to endActivity.
    m_fake.offersActivities = false;
    const Case cases[] = {{"fake without activities", &m_fake}, {"Linux", &linux_platform}};
    for (const Case& c : cases) {
        platform_set(c.platform);
        LogCapture log(LOGCATEGORY_App);
        macos_disable_app_nap();
        macos_enable_app_nap();
        macos_hide_dock_icon();
        macos_show_dock_icon();
        EXPECT_TRUE(log.lines().empty()) << c.name << ": " << log.text();
    }
    EXPECT_EQ(m_fake.ends, 0) << "nothing was held, so nothing is ended";
}

TEST_F(PlatformTest, DockIconFollowsTheWindow) {
    macos_hide_dock_icon();
    macos_show_dock_icon();
    EXPECT_EQ(m_fake.dock, (std::vector<bool>{false, true}));
}

TEST_F(PlatformTest, UpdaterStartsWithAutomaticChecksAsAskedAndNeverDownloads) {
    // Both values are tried, so a fixed setting could not pass. Automatic downloads must stay off
    // in either case.
    for (const bool automatic : {false, true}) {
        Updater updater;
        updater.start(automatic, string_make("https://updates.example/appcast_linux.xml"));
        ASSERT_NE(updater.controller(), nullptr);
        EXPECT_EQ(m_fake.started, updater.controller());
        EXPECT_EQ(updater.automaticChecks(), automatic);
        EXPECT_EQ(updater.controller()->automaticChecks, automatic);
        EXPECT_FALSE(updater.controller()->automaticDownloads);
        EXPECT_STREQ(string_cstr(updater.controller()->feedUrl), "https://updates.example/appcast_linux.xml");
        updater.releaseController();
        EXPECT_EQ(updater.controller(), nullptr);
    }
}

TEST_F(PlatformTest, UpdaterThatFailsToStartIsKeptForTheManualCheck) {
    m_fake.updaterFails = true;
    LogCapture log(LOGCATEGORY_App);
    Updater updater;
    // Before start there is no controller, so the call must not reach the platform. It logs
    // nothing either, which is why "update check pending" is counted only once at the end.
    updater.checkForUpdates();
    EXPECT_TRUE(m_fake.checked.empty()) << "no controller, no check";
    updater.start(true, string_make("https://updates.example/appcast_linux.xml"));
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "update framework failed to start: no feed reachable"), 1u)
        << log.text();
    ASSERT_NE(updater.controller(), nullptr);
    updater.checkForUpdates();
    EXPECT_EQ(m_fake.checked, std::vector<UpdateController*>{updater.controller()});
    EXPECT_EQ(log.count(LOGLEVEL_Info, "update check pending"), 1u) << log.text();
}

TEST_F(PlatformTest, LinuxUpdateCheckSaysUpdatesComeAsSystemPackages) {
    // Without the fake, the calls go to the real Linux platform.
    platform_set(nullptr);
    LogCapture log(LOGCATEGORY_App);
    Updater updater;
    updater.start(false, PRODUCTINFO_Orvanta.update_feed_url);
    updater.checkForUpdates();
    const std::vector<std::string> info = log.messages(LOGLEVEL_Info);
    // Exactly two messages are expected, one from the updater and one from the platform. The
    // assertion also guards the indexing below.
    ASSERT_EQ(info.size(), 2u) << log.text();
    EXPECT_EQ(info[0], "update check pending");
    EXPECT_NE(info[1].find("come as system packages"), std::string::npos) << info[1];
    EXPECT_TRUE(log.messages(LOGLEVEL_Warning).empty()) << log.text();
}

TEST_F(PlatformTest, DropboxIsTheWholeNameInAnyCase) {
    struct Case {
        std::vector<std::string> programs;
        bool found;
        std::vector<std::string> matches;
    };
    const Case cases[] = {
        {{"bash", "Dropbox"}, true, {"Dropbox"}},
        {{"DROPBOX", "dropbox"}, true, {"DROPBOX", "dropbox"}},
        {{"MyDropboxHelper", "dropboxd", "drop box"}, false, {}},
        {{}, false, {}},
    };
    for (const Case& c : cases) {
        m_fake.programs = c.programs;
        LogCapture log(LOGCATEGORY_App);
        EXPECT_EQ(macos_is_dropbox_running(), c.found);
        std::vector<std::string> expected;
        // Each match is logged in list order and the result comes last, so the search may not stop
        // at the first hit. The second case gives three lines: "DROPBOX" found, "dropbox" found,
        // then running: true.
        for (const std::string& match : c.matches)
            expected.push_back("found dropbox app: " + match);
        expected.push_back(std::string("dropbox running: ") + (c.found ? "true" : "false"));
        EXPECT_EQ(log.messages(LOGLEVEL_Info), expected);
    }
}

// ---- Linux: the real process list ----

// A sleeping program started under another name (a link to sleep), ended with the object.
class NamedSleeper {
public:
    NamedSleeper(const TempDir& dir, const std::string& name) {
        const std::string link = dir.file(name);
        // The kernel takes a process's short name from the last part of the path executed, not
        // from the link's target, so the sleeper appears under the link's name.
        std::filesystem::create_symlink("/bin/sleep", link);
        m_pid = fork();
        if (m_pid == 0) {
            execl(link.c_str(), name.c_str(), "30", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Wait until the kernel shows the new name.
        const std::string comm = "/proc/" + std::to_string(m_pid) + "/comm";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Between fork and exec the child still carries the test program's name, so a search made
        // too early would miss it. The kernel keeps only 15 characters of a name:
        // "MyDropboxHelper" just fits, while a longer one would never match and would use up the
        // whole wait.
        while (std::chrono::steady_clock::now() < deadline) {
            FILE* file = std::fopen(comm.c_str(), "r");
            char text[64] = {};
            if (file) {
                if (!std::fgets(text, sizeof(text), file)) text[0] = '\0';
                std::fclose(file);
            }
            if (std::string(text) == name + "\n") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~NamedSleeper() {
        // The guard matters because kill with pid -1 would signal every process the user may
        // signal.
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            // Reaping removes the process entry. An unreaped child would stay in /proc under its
            // old name and could still be found by a later search.
            waitpid(m_pid, nullptr, 0);
        }
    }

private:
    pid_t m_pid = -1;
};

TEST_F(PlatformTest, LinuxFindsARunningDropboxByItsProcessName) {
    platform_set(nullptr);
    TempDir dir;
    {
        NamedSleeper sleeper(dir, "Dropbox");
        LogCapture log(LOGCATEGORY_App);
        EXPECT_TRUE(macos_is_dropbox_running());
        // At least one, since other processes may bear the same name.
        EXPECT_GE(log.count(LOGLEVEL_Info, "found dropbox app: Dropbox"), 1u) << log.text();
        EXPECT_EQ(log.count(LOGLEVEL_Info, "dropbox running: true"), 1u) << log.text();
    }
    {
        NamedSleeper sleeper(dir, "MyDropboxHelper");
        LogCapture log(LOGCATEGORY_App);
        EXPECT_FALSE(macos_is_dropbox_running());
        EXPECT_EQ(log.count(LOGLEVEL_Info, "dropbox running: false"), 1u) << log.text();
    }
}

TEST_F(PlatformTest, LinuxListsThisTestAmongTheRunningPrograms) {
    LinuxPlatform linux_platform;
    Stringarray names;
    linux_platform.runningApplicationNames(names);
    char own[64] = {};
    FILE* file = std::fopen("/proc/self/comm", "r");
    ASSERT_NE(file, nullptr);
    ASSERT_NE(std::fgets(own, sizeof(own), file), nullptr);
    std::fclose(file);
    std::string name(own);
    // The kernel ends the name with a newline, which fgets keeps. It has to go before the
    // comparison.
    name.pop_back();
    EXPECT_TRUE(stringarray_lcontains(names, string_make(name.c_str()))) << name;
}

TEST_F(PlatformTest, CrashReporterStartsThePlatformsReporter) {
    // Constructing the object is enough to start the reporter. The fake only counts the call, so
    // the test process keeps its own signal handling.
    CrashReporter reporter;
    EXPECT_EQ(m_fake.crashStarts, 1);
}

} // namespace
} // namespace qm::test
