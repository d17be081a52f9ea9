/*
 * Checks how the runtime starts and stops, how threads get their records, and what context_setup
 * derives from an application name. Starts and ends are counted, and a thread's record comes
 * either from its own context_init or from its first get_tls call. The tests use no fixture and
 * share one process, so each has to match its starts with ends and leave the runtime stopped for
 * the next. The setup tests point the home folder at a temporary place before they start the
 * runtime.
 */
#include "qm/core/context.h"

#include "qm/core/log.h"
#include "qm/core/memory.h"
#include "qm/core/string.h"
#include "support/core_fixture.h"
#include "support/tempdir.h"
#include "support/filetext.h"
#include "support/jobthread.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

using namespace qm;
using qm::test::AssertCapture;
using qm::test::JobThread;
using qm::test::read_file;
using qm::test::TempDir;
using qm::test::TempHome;

namespace {

// Runs a short-lived thread that starts the runtime, notes its number and ends again. The join
// orders the write before the read, so a plain variable is enough, and 999 stands for "not set".
// Each call uses up a number: two calls in one run give 1 and then 2, although the first thread is
// gone.
u32 id_on_started_thread() {
    u32 id = 999;
    std::thread t([&] {
        context_init();
        id = get_tls().id;
        context_term();
    });
    t.join();
    return id;
}

} // namespace

TEST(ContextTest, NestedStartsNeedMatchingEnds) {
    // A start left over from an earlier test would shift the count, so the test stops here instead
    // of giving misleading results.
    ASSERT_FALSE(context_is_running());
    context_init();
    context_init();
    context_term();
    EXPECT_TRUE(context_is_running()) << "the runtime stopped at the first of two ends";
    context_term();
    EXPECT_FALSE(context_is_running());
}

TEST(ContextTest, EndOfStoppedRuntimeDoesNothing) {
    AssertCapture asserts;
    context_term();
    EXPECT_FALSE(context_is_running());
    EXPECT_EQ(asserts.count(), 0u);
}

TEST(ContextTest, RecordOfStoppedRuntimeIsReported) {
    AssertCapture asserts;
    // The call reports the failed condition but still hands back a record, whose number reads 0.
    tls_t& tls = get_tls();
    EXPECT_EQ(tls.id, 0u);
    EXPECT_EQ(asserts.count(), 1u);
    EXPECT_NE(asserts.last().find("ctx.ref_count > 0"), std::string::npos) << asserts.last();
}

TEST(ContextTest, ThreadNumbersCountFromZeroAfterRestart) {
    context_init();
    EXPECT_EQ(get_tls().id, 0u);
    EXPECT_EQ(id_on_started_thread(), 1u);
    EXPECT_EQ(id_on_started_thread(), 2u);
    context_term();

    context_init();
    EXPECT_EQ(get_tls().id, 0u) << "thread numbers must start again at 0";
    EXPECT_EQ(id_on_started_thread(), 1u);
    context_term();
}

TEST(ContextTest, ForeignThreadGetsLazyRecordKeptUntilLastEnd) {
    context_init();
    u64 live_before = memory_stat(MEMSTAT_LiveBlocks);
    u32 id = 999;
    // This thread does not start the runtime; get_tls alone makes its record. The record stays
    // allocated after the join, and the last context_term has to release it.
    std::thread t([&] { id = get_tls().id; });
    t.join();
    EXPECT_EQ(id, 1u);
    EXPECT_GT(memory_stat(MEMSTAT_LiveBlocks), live_before)
        << "the lazily made record must outlive its thread";
    // The next thread that starts the runtime takes the next number.
    EXPECT_EQ(id_on_started_thread(), 2u);
    context_term();
    EXPECT_FALSE(context_is_running());
}

TEST(ContextTest, LazyRecordIsMadeAnewAfterRestart) {
    JobThread foreign; // never starts the core runtime itself, like a library's I/O thread
    context_init();
    u32 first = 999;
    foreign.run([&] { first = get_tls().id; });
    EXPECT_EQ(first, 1u);
    context_term();

    context_init();
    // Number 1 is taken on purpose before the foreign thread asks again. Its old record also had
    // number 1, so a stale one would give 1 and a new one gives 2.
    EXPECT_EQ(id_on_started_thread(), 1u);
    // The record of the earlier run has been freed; AddressSanitizer fails this test if the
    // foreign thread still uses it.
    u32 second = 999;
    foreign.run([&] {
        tls_t& tls = get_tls();
        second = tls.id;
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Test, "foreign thread after restart");
    });
    EXPECT_EQ(second, 2u);
    context_term();
}

TEST(ContextTest, ThreadThatStartsAfterItsLazyRecordKeepsItsNumber) {
    context_init();
    u32 lazy = 999, started = 999;
    // The start must take over the record that get_tls made, so both reads give 1. The last read
    // repeats the check after the thread's own end and turns a changed number into 998, which
    // fails the comparison with 1 below.
    std::thread t([&] {
        lazy = get_tls().id;
        context_init();
        started = get_tls().id;
        context_term();
        // The lazily made record stays with the context until its last end.
        started = get_tls().id == lazy ? started : 998;
    });
    t.join();
    EXPECT_EQ(lazy, 1u);
    EXPECT_EQ(started, 1u);
    context_term();
}

namespace {
// The hook does nothing unless this is set, so threads that end in other tests leave the recorded
// values alone.
std::atomic<bool> g_hook_armed{false};
std::atomic<u32> g_hook_calls{0};
std::atomic<u32> g_hook_thread_id{999};
std::thread::id g_hook_thread;
std::mutex g_hook_lock;

// Calling get_tls here proves that the record still exists while the hooks run. The thread id is
// not atomic, hence the lock.
void record_thread_exit() {
    if (!g_hook_armed.load()) return;
    g_hook_calls++;
    g_hook_thread_id = get_tls().id;
    std::lock_guard<std::mutex> lock(g_hook_lock);
    g_hook_thread = std::this_thread::get_id();
}
} // namespace

TEST(ContextTest, ThreadExitHooksRunOnTheEndingThreadBeforeItsRecordGoes) {
    context_init();
    context_add_thread_exit_hook(record_thread_exit);
    context_add_thread_exit_hook(record_thread_exit);
    g_hook_calls = 0;
    g_hook_armed = true;
    std::thread::id worker;
    std::thread t([&] {
        worker = std::this_thread::get_id();
        // Two starts on the worker need two ends. The count must still be 0 after the first and
        // become 1 at the second.
        context_init();
        context_init();
        context_term();
        EXPECT_EQ(g_hook_calls.load(), 0u) << "hooks run only at the thread's last end";
        context_term();
    });
    t.join();
    // Disarmed before the main thread's own last end, which must not add to what the worker
    // recorded.
    g_hook_armed = false;
    EXPECT_EQ(g_hook_calls.load(), 1u) << "a hook added twice runs once";
    EXPECT_EQ(g_hook_thread_id.load(), 1u) << "the hook saw the ending thread's own record";
    {
        std::lock_guard<std::mutex> lock(g_hook_lock);
        EXPECT_EQ(g_hook_thread, worker);
    }
    context_term();
}

TEST(ContextSetupTest, NamesApplicationAndOpensItsLogInTheDataFolder) {
    TempHome home;
    context_init();
    context_setup(string_make("Orvanta 6"), string_make("6.0.0"), CONTEXTFLAG_OpenLog);
    // The folder keeps the name as given, "Orvanta 6", while the file name is built from the id,
    // "orvanta6".
    const std::string folder = home.dataHome() + "/Orvanta 6";
    const std::string log_path = folder + "/orvanta6_log.txt";
    EXPECT_STREQ(string_cstr(context_app_id()), "orvanta6");
    EXPECT_STREQ(string_cstr(context_version()), "6.0.0");
    EXPECT_EQ(std::string(string_cstr(context_folder())), folder);
    EXPECT_EQ(std::string(string_cstr(context_log_path())), log_path);
    EXPECT_STREQ(string_cstr(context_crash_path()), "") << "no crash path without its flag";
    // The log is still open, so its text has to reach the disk before the file is read.
    log_flush();

    const std::string text = read_file(log_path);
    ASSERT_GE(text.size(), 3u) << "no log file at " << log_path;
    // The file starts with the UTF-8 byte order mark.
    EXPECT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
    const size_t opened = text.find("] log file opened: " + log_path + "\n");
    const size_t date = text.find("] date: ");
    const size_t start = text.find("] Orvanta 6 linux-x64 6.0.0\n");
    EXPECT_NE(opened, std::string::npos) << text;
    EXPECT_NE(date, std::string::npos) << text;
    EXPECT_NE(start, std::string::npos) << text;
    EXPECT_LT(opened, date);
    EXPECT_LT(date, start);
    EXPECT_EQ(text.find("macos"), std::string::npos);
    context_term();
}

TEST(ContextSetupTest, ApplicationIdKeepsAsciiLettersDigitsAndUnderscoreInLowerCase) {
    struct Case {
        const char* name;
        const char* id;
    };
    // "My_App-2.0" loses the hyphen and the dot and gives "my_app20". The two bytes of the capital
    // U umlaut are dropped as non-ASCII. That literal is split because "be" would otherwise be
    // read as more hex digits of the \x9C escape.
    const Case cases[] = {
        {"Orvanta 6", "orvanta6"},
        {"My_App-2.0", "my_app20"},
        {"\xC3\x9C"
         "ber Cam",
         "bercam"},
        {"   ", ""},
    };
    TempHome home;
    for (const Case& c : cases) {
        context_init();
        context_setup(string_make(c.name), string_make("1"), 0);
        EXPECT_STREQ(string_cstr(context_app_id()), c.id) << "name: " << c.name;
        context_term();
    }
}

TEST(ContextSetupTest, CurrentFolderFlagKeepsDataAndLogInTheWorkingFolder) {
    TempHome home;
    TempDir work;
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(chdir(work.path().c_str()), 0);
    context_init();
    context_setup(string_make("Orvanta 6"), string_make("6.0.0"),
                  CONTEXTFLAG_OpenLog | CONTEXTFLAG_CurrentFolder | CONTEXTFLAG_CrashPath);
    // Compared with getcwd rather than work.path(), since getcwd returns the path with symbolic
    // links resolved.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    EXPECT_EQ(std::string(string_cstr(context_folder())), std::string(cwd));
    EXPECT_EQ(std::string(string_cstr(context_crash_path())), std::string(cwd) + "/orvanta6_crash.dmp");
    context_term();
    EXPECT_TRUE(work.exists("orvanta6_log.txt"));
    EXPECT_FALSE(home.dir().exists(".local/share/Orvanta 6")) << "the user's data folder was used";
    // Goes back before work is destroyed at the end of the test, so the process is not left in a
    // removed folder.
    ASSERT_EQ(chdir(previous), 0);
}
