#include "qm/core/log.h"

#include "qm/core/channel.h"
#include "qm/core/context.h"
#include "qm/core/filehooks.h"
#include "qm/core/logconsole.h"
#include "qm/core/memory.h"
#include "qm/core/string.h"
#include "support/core_fixture.h"
#include "support/tempdir.h"
#include "support/filetext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qm;
using qm::test::CoreTest;
using qm::test::read_file;
using qm::test::TempDir;

namespace {

// Reads every entry of the log channel (the calling thread must be its reader).
std::vector<std::string> drain_log_channel() {
    std::vector<std::string> entries;
    const void* bytes = nullptr;
    u64 size = 0;
    while (channel_read_lock(log_channel(), &bytes, &size)) {
        entries.emplace_back(static_cast<const char*>(bytes), size);
        channel_read_unlock(log_channel());
    }
    return entries;
}

} // namespace

class LogTest : public CoreTest {};

TEST_F(LogTest, PrefixHasTimeCategoryLevelAndThreadInFixedColumns) {
    struct Case {
        u32 category;
        u32 level;
        u32 thread;
        const char* tail; // everything after the milliseconds
    };
    const Case cases[] = {
        {LOGCATEGORY_General, LOGLEVEL_Warning, 7, "  General  Warning:  7] "},
        {LOGCATEGORY_General, LOGLEVEL_Info, 0, "  General     Info:  0] "},
        {LOGCATEGORY_Camera, LOGLEVEL_Debug, 12, "   Camera    Debug: 12] "},
        {LOGCATEGORY_Database, LOGLEVEL_Verbose, 123, " Database  Verbose:123] "},
        {LOGCATEGORY_DB, LOGLEVEL_Error, 4567, "       DB    Error:4567] "},
    };
    for (const Case& c : cases) {
        char out[96];
        u64 n = log_format_prefix(out, sizeof(out), c.level, c.category, c.thread);
        std::string prefix(out, n);
        EXPECT_EQ(n, std::strlen(out));
        ASSERT_TRUE(std::regex_match(prefix.substr(0, 13), std::regex(R"(\[\d\d:\d\d:\d\d\.\d\d\d)")))
            << prefix;
        EXPECT_EQ(prefix.substr(13), c.tail);
    }
}

TEST_F(LogTest, DefaultMasksLetOnlyInfoErrorAndWarningThrough) {
    for (u32 category = 0; category < LOGCATEGORY_Count; ++category) {
        for (u32 level = LOGLEVEL_Info; level <= LOGLEVEL_Verbose; level <<= 1) {
            bool expected = (level & LOGMASK_Default) != 0;
            EXPECT_EQ(log_is_enabled(level, category), expected)
                << "category " << category << " level " << level;
        }
    }
    testing::internal::CaptureStdout();
    for (u32 level : {LOGLEVEL_Debug, LOGLEVEL_Trace, LOGLEVEL_Perf, LOGLEVEL_Verbose})
        log_printf(level, LOGCATEGORY_General, "hidden line %u", level);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(LogTest, SetLevelChangesOneCategoryOnly) {
    log_set_level(LOGLEVEL_Debug | LOGLEVEL_Trace, LOGCATEGORY_Camera, true);
    EXPECT_TRUE(log_is_enabled(LOGLEVEL_Debug, LOGCATEGORY_Camera));
    EXPECT_TRUE(log_is_enabled(LOGLEVEL_Trace, LOGCATEGORY_Camera));
    EXPECT_FALSE(log_is_enabled(LOGLEVEL_Debug, LOGCATEGORY_General));
    EXPECT_FALSE(log_is_enabled(LOGLEVEL_Verbose, LOGCATEGORY_Camera));

    testing::internal::CaptureStdout();
    log_printf(LOGLEVEL_Debug, LOGCATEGORY_Camera, "focus %d", 3);
    log_flush();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("   Camera    Debug:  0] focus 3\n"), std::string::npos) << out;

    log_set_level(LOGLEVEL_Debug | LOGLEVEL_Trace, LOGCATEGORY_Camera, false);
    EXPECT_FALSE(log_is_enabled(LOGLEVEL_Debug, LOGCATEGORY_Camera));
    EXPECT_TRUE(log_is_enabled(LOGLEVEL_Info, LOGCATEGORY_Camera));
}

TEST_F(LogTest, LineGoesToTheChannelWithItsTerminatingZero) {
    log_attach_reader();
    u64 lines = memory_stat(MEMSTAT_LogLines), bytes = memory_stat(MEMSTAT_LogBytes);
    testing::internal::CaptureStdout();
    log_print(LOGLEVEL_Warning, LOGCATEGORY_Network, "peer lost");
    std::string out = testing::internal::GetCapturedStdout();
    std::vector<std::string> entries = drain_log_channel();
    log_detach_reader();

    ASSERT_EQ(entries.size(), 1u);
    const std::string& entry = entries[0];
    ASSERT_GE(entry.size(), 2u);
    EXPECT_EQ(entry.back(), '\0');
    EXPECT_EQ(entry.substr(entry.size() - 11), std::string("peer lost\n") + '\0');
    EXPECT_EQ(entry.substr(0, entry.size() - 1), out)
        << "standard output and the channel got different lines";
    EXPECT_EQ(memory_stat(MEMSTAT_LogLines), lines + 1);
    EXPECT_EQ(memory_stat(MEMSTAT_LogBytes), bytes + entry.size());
}

TEST_F(LogTest, LinesAreDroppedFromTheChannelWhileNoReaderIsAttached) {
    testing::internal::CaptureStdout();
    log_print(LOGLEVEL_Info, LOGCATEGORY_General, "nobody reads this");
    log_flush();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("nobody reads this"), std::string::npos);
    EXPECT_TRUE(channel_is_empty(log_channel()));
}

TEST_F(LogTest, AssertionInsideTheLogGoesToStandardOutputOnly) {
    expectAssertions();
    log_attach_reader();
    tls_t& tls = get_tls();
    testing::internal::CaptureStdout();
    tls.log_reentry = 1;
    QM_ASSERT_FAIL("!\"raised while logging\"");
    log_print(LOGLEVEL_Error, LOGCATEGORY_General, "re-entered line");
    tls.log_reentry = 0;
    std::string out = testing::internal::GetCapturedStdout();
    std::vector<std::string> entries = drain_log_channel();
    log_detach_reader();
    EXPECT_NE(out.find("ASSERT: !\"raised while logging\"\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("] "), std::string::npos) << "a log line was written while inside the log: " << out;
    EXPECT_TRUE(entries.empty());
}

TEST_F(LogTest, LongLinesAreWrittenWhole) {
    log_attach_reader();
    std::string body(5000, 'x');
    testing::internal::CaptureStdout();
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Test, "%s|", body.c_str());
    log_flush();
    std::string out = testing::internal::GetCapturedStdout();
    std::vector<std::string> entries = drain_log_channel();
    log_detach_reader();
    EXPECT_NE(out.find(body + "|\n"), std::string::npos);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].substr(0, entries[0].size() - 1), out);
}

// A line has a bound: a longer one, whoever wrote it and however, is cut on a character and ends in
// "…" and its line feed; a line of exactly the bound is whole.
TEST_F(LogTest, LinesAboveTheBoundAreCutWithAnEllipsis) {
    constexpr size_t bound = 65536; // bytes of a line, line feed included
    std::string accented;
    while (accented.size() < 2 * bound)
        accented += "\xC3\xA9";
    struct Case {
        const char* name;
        std::function<void(const std::string&)> write;
        std::string body;
        bool cut;
    };
    const auto printf_writer = [](const std::string& body) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "%s", body.c_str());
    };
    const auto print_writer = [](const std::string& body) {
        log_print(LOGLEVEL_Warning, LOGCATEGORY_Network, body.c_str());
    };
    const auto string_writer = [](const std::string& body) {
        String text(body.c_str());
        log_print_string(LOGLEVEL_Warning, LOGCATEGORY_Network, text);
    };
    const Case cases[] = {
        {"formatted, a megabyte", printf_writer, std::string(1 << 20, 'm'), true},
        {"ready text, a megabyte", print_writer, std::string(1 << 20, 'r'), true},
        {"a string, two-byte characters", string_writer, accented, true},
        {"formatted, two-byte characters", printf_writer, accented, true},
        {"a short line", printf_writer, "short", false},
    };
    for (const Case& c : cases) {
        log_attach_reader();
        testing::internal::CaptureStdout();
        c.write(c.body);
        const std::string out = testing::internal::GetCapturedStdout();
        std::vector<std::string> entries = drain_log_channel();
        log_detach_reader();
        ASSERT_EQ(entries.size(), 1u) << c.name;
        EXPECT_EQ(entries[0].substr(0, entries[0].size() - 1), out) << c.name;
        ASSERT_GE(out.size(), 2u) << c.name;
        EXPECT_EQ(out.back(), '\n') << c.name;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << c.name;
        if (!c.cut) {
            EXPECT_NE(out.find("] " + c.body + "\n"), std::string::npos) << c.name;
            continue;
        }
        EXPECT_LE(out.size(), bound) << c.name;
        EXPECT_GE(out.size(), bound - 2) << c.name << ": cut far below the bound";
        EXPECT_EQ(out.substr(out.size() - 4), "\xE2\x80\xA6\n") << c.name;
        const size_t start = out.find("] ") + 2;
        const std::string kept = out.substr(start, out.size() - 4 - start);
        EXPECT_EQ(kept, c.body.substr(0, kept.size())) << c.name << ": the kept text is no start of the body";
        EXPECT_NE(u8(kept.back()), 0xC3) << c.name << ": a character was split";
    }
    // Exactly the bound: whole, without an ellipsis.
    char prefix[96];
    const u64 prefix_length =
        log_format_prefix(prefix, sizeof(prefix), LOGLEVEL_Warning, LOGCATEGORY_Network, get_tls().id);
    const std::string exact(bound - prefix_length - 1, 'e');
    testing::internal::CaptureStdout();
    log_print(LOGLEVEL_Warning, LOGCATEGORY_Network, exact.c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.size(), bound);
    EXPECT_EQ(out.substr(out.size() - 2), "e\n");
}

// Each line reaches standard output (or standard error) whole, with its text as formatted, and after
// whatever the program wrote to the same stream before it and had not flushed yet.
TEST_F(LogTest, ConsoleLinesAreWholeAndKeepTheirPlaceInTheStream) {
    struct Case {
        const char* name;
        const char* format;
        const char* expected; // the line's text after its prefix
        const char* held;     // written to the stream before the line, without a flush
        bool to_stderr;
    };
    const Case cases[] = {
        {"a line without conversions", "SHOOT: multiple cameras", "SHOOT: multiple cameras", "", false},
        {"a line with a literal percent sign", "100%% of %d cameras", "100% of 7 cameras", "", false},
        {"bytes of the program still in the stream's buffer", "after the held bytes", "after the held bytes",
         "held|", false},
        {"standard error", "on the error stream", "on the error stream", "held|", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_set_stderr(c.to_stderr);
        std::FILE* stream = c.to_stderr ? stderr : stdout;
        if (c.to_stderr)
            testing::internal::CaptureStderr();
        else
            testing::internal::CaptureStdout();
        std::fputs(c.held, stream);
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Test, c.format, 7);
        log_flush();
        std::fflush(stream);
        const std::string out =
            c.to_stderr ? testing::internal::GetCapturedStderr() : testing::internal::GetCapturedStdout();
        log_set_stderr(false);
        const std::string held = c.held;
        ASSERT_EQ(out.substr(0, held.size()), held) << out;
        const std::string line = out.substr(held.size());
        EXPECT_EQ(line.find('['), 0u) << line;
        EXPECT_NE(line.find(" Info:"), std::string::npos) << line;
        ASSERT_GE(line.size(), std::strlen(c.expected) + 3);
        EXPECT_EQ(line.substr(line.size() - std::strlen(c.expected) - 3),
                  std::string("] ") + c.expected + "\n");
    }
}

TEST_F(LogTest, LinesOfManyThreadsReachFileAndChannelInTheSameOrder) {
    TempDir dir;
    ASSERT_TRUE(log_open_file(string_make(dir.file("t_log.txt").c_str()),
                              string_make(dir.file("t_history.txt").c_str())));
    log_attach_reader();
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            context_init();
            for (int i = 0; i < 200; ++i)
                log_printf(LOGLEVEL_Info, LOGCATEGORY_Test, "writer %d line %d", t, i);
            context_term();
        });
    for (auto& th : threads)
        th.join();
    testing::internal::GetCapturedStdout();
    std::vector<std::string> entries = drain_log_channel();
    log_detach_reader();
    log_flush();

    std::string file = read_file(dir.file("t_log.txt"));
    std::string from_channel;
    for (const std::string& e : entries)
        from_channel += e.substr(0, e.size() - 1);
    const size_t first =
        file.find(entries.empty() ? std::string("?") : entries[0].substr(0, entries[0].size() - 1));
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(file.substr(first), from_channel);
    EXPECT_EQ(entries.size(), 800u);
}

// Info lines are queued for the log's writer thread; an Error line is written by its own thread after
// every line queued before it, so standard output holds them all, in order, once it returns.
TEST_F(LogTest, ErrorLineIsWrittenAfterTheInfoLinesQueuedBeforeIt) {
    testing::internal::CaptureStdout();
    for (int i = 0; i < 200; ++i)
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Test, "queued %d", i);
    log_print(LOGLEVEL_Error, LOGCATEGORY_Test, "camera vanished");
    const std::string out = testing::internal::GetCapturedStdout();
    size_t at = 0;
    for (int i = 0; i < 200; ++i) {
        const std::string line = "] queued " + std::to_string(i) + "\n";
        const size_t found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << "line " << i << " missing or out of order:\n" << out;
        at = found + line.size();
    }
    const std::string last = "] camera vanished\n";
    ASSERT_GE(out.size(), last.size());
    EXPECT_EQ(out.substr(out.size() - last.size()), last);
}

class LogFileTest : public CoreTest {
protected:
    bool open() { return log_open_file(string_make(m_log.c_str()), string_make(m_history.c_str())); }
    // Runs body in a child process with a fresh runtime (its log's writer thread included, as in a
    // process of its own) and this fixture's log file, its standard output going to a file (fully
    // buffered, as to a pipe); the child then exits at once. The text of that standard output.
    std::string runChild(const std::function<void()>& body) {
        const std::string out_path = m_dir.file("child_out.txt");
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(2);
            context_term();
            context_init();
            if (!open()) _exit(3);
            body();
            std::exit(0);
        }
        int status = 0;
        EXPECT_TRUE(child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                    WEXITSTATUS(status) == 0)
            << "child status " << status;
        return read_file(out_path);
    }
    TempDir m_dir;
    std::string m_log = m_dir.file("orvanta6_log.txt");
    std::string m_history = m_dir.file("orvanta6_history.txt");
};

TEST_F(LogFileTest, NewLogFileStartsWithByteOrderMarkAndTheOpenedLine) {
    testing::internal::CaptureStdout();
    ASSERT_TRUE(open());
    testing::internal::GetCapturedStdout();
    log_flush();
    std::string text = read_file(m_log);
    ASSERT_GE(text.size(), 3u);
    EXPECT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_TRUE(std::regex_match(
        text.substr(3),
        std::regex(R"(\[\d\d:\d\d:\d\d\.\d\d\d  General     Info:  0\] log file opened: )" +
                   std::regex_replace(m_log, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "\n")))
        << text;
}

TEST_F(LogFileTest, HistoryRollFollowsTheEightMebibyteLimits) {
    struct Case {
        u64 history_size;  // 0: no history file
        u64 previous_size; // 0: no previous log
        u64 expect_history_size;
        bool appended; // the previous log ends the history
    };
    const u64 limit = LOG_HISTORY_LIMIT;
    const Case cases[] = {
        {limit, 10, limit + 10, true},           // a history of exactly 8 MiB stays
        {limit + 1, 10, 10, true},               // one byte more is deleted before the log is added
        {100, limit - 1, 100 + limit - 1, true}, // a previous log just under 8 MiB is kept
        {100, limit, 100, false},                // a previous log of 8 MiB is not
        {0, 10, 10, true},                       // the first history is made from the previous log
    };
    for (const Case& c : cases) {
        std::remove(m_history.c_str());
        std::remove(m_log.c_str());
        if (c.history_size) {
            ASSERT_TRUE(m_dir.write("orvanta6_history.txt", std::string(c.history_size, 'h')));
        }
        if (c.previous_size) {
            ASSERT_TRUE(m_dir.write("orvanta6_log.txt", std::string(c.previous_size, 'p')));
        }
        testing::internal::CaptureStdout();
        ASSERT_TRUE(open());
        testing::internal::GetCapturedStdout();
        std::string history = read_file(m_history);
        EXPECT_EQ(history.size(), c.expect_history_size)
            << "history " << c.history_size << ", previous log " << c.previous_size;
        ASSERT_GE(history.size(), 10u);
        EXPECT_EQ(history.substr(history.size() - 10), std::string(10, c.appended ? 'p' : 'h'));
    }
}

// What the file layer synced while the log was opened: each synced file's path and the size the log
// file had at that moment; writes fail while `g_failWrites` is set.
namespace {

struct LogSync {
    std::string path;
    long long logSize;
};
std::vector<LogSync> g_logSyncs;
std::string g_logPath;
bool g_failWrites = false;

int log_recording_fsync(int fd) {
    char path[4096] = {};
    const ssize_t length =
        ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof(path) - 1);
    struct stat info {};
    const long long size = ::stat(g_logPath.c_str(), &info) == 0 ? (long long)info.st_size : -1;
    g_logSyncs.push_back({length > 0 ? std::string(path, size_t(length)) : std::string(), size});
    return ::fsync(fd);
}

ssize_t log_failing_write(int fd, const void* bytes, size_t count) {
    if (g_failWrites) {
        errno = ENOSPC;
        return -1;
    }
    return ::write(fd, bytes, count);
}

} // namespace

// The previous run's log is started over only once the history holds it on disk: a power cut after
// the start finds it in one of the two files, and a history that cannot take it leaves it in the log.
TEST_F(LogFileTest, ThePreviousLogIsStartedOverOnlyOnceTheHistoryHoldsItOnDisk) {
    std::string previous;
    for (int i = 0; i < 300; ++i)
        previous += "[previous run] line " + std::to_string(i) + "\n";
    for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "the history cannot be written" : "the history takes the log");
        // A new file each round: the log opened by the round before keeps writing to its own.
        std::remove(m_history.c_str());
        std::remove(m_log.c_str());
        ASSERT_TRUE(m_dir.write("orvanta6_history.txt", "earlier history\n"));
        ASSERT_TRUE(m_dir.write("orvanta6_log.txt", previous));
        g_logSyncs.clear();
        g_logPath = m_log;
        g_failWrites = failing;
        filehooks().fsync = &log_recording_fsync;
        filehooks().write = &log_failing_write;
        testing::internal::CaptureStdout();
        const bool opened = open();
        const std::string out = testing::internal::GetCapturedStdout();
        filehooks_reset();
        g_failWrites = false;
        ASSERT_TRUE(opened);
        log_flush();
        const std::string history = read_file(m_history);
        const std::string log = read_file(m_log);
        const std::string canonicalHistory = std::filesystem::canonical(m_history).string();
        if (!failing) {
            EXPECT_EQ(history, "earlier history\n" + previous);
            const auto synced = std::find_if(g_logSyncs.begin(), g_logSyncs.end(),
                                             [&](const LogSync& s) { return s.path == canonicalHistory; });
            ASSERT_NE(synced, g_logSyncs.end()) << "the history was never synced";
            EXPECT_EQ(synced->logSize, (long long)previous.size())
                << "synced only after the log was started over";
            EXPECT_EQ(log.substr(0, 3), "\xEF\xBB\xBF");
            EXPECT_EQ(log.find("[previous run]"), std::string::npos) << "the log starts over";
        } else {
            EXPECT_EQ(history, "earlier history\n") << "nothing half-appended counts";
            ASSERT_GE(log.size(), previous.size());
            EXPECT_EQ(log.substr(0, previous.size()), previous) << "the previous run's lines stay in the log";
            EXPECT_NE(log.find("previous log kept in the log file, not moved to: " + m_history),
                      std::string::npos)
                << log.substr(previous.size());
        }
    }
}

// A child opens the log, writes a line and is killed before anything else runs: the file holds what
// had reached it, so a line that must survive a crash is in it, and an Info line waits in the buffer.
TEST_F(LogFileTest, ErrorAndWarningLinesReachTheFileBeforeAKillAndInfoLinesWait) {
    struct Case {
        u32 level;
        const char* text;
        bool in_file;
    };
    const Case cases[] = {
        {LOGLEVEL_Error, "camera vanished", true},
        {LOGLEVEL_Warning, "card could not be listed", true},
        {LOGLEVEL_Info, "buffered info", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::remove(m_log.c_str());
        std::fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::freopen("/dev/null", "w", stdout);
            // The opened line starts the flush timer: from here on an Info line stays buffered.
            if (!open()) _exit(2);
            log_print(c.level, LOGCATEGORY_General, c.text);
            raise(SIGKILL);
            _exit(3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
        const std::string text = read_file(m_log);
        EXPECT_NE(text.find("log file opened"), std::string::npos) << text;
        EXPECT_EQ(text.find(std::string("] ") + c.text + "\n") != std::string::npos, c.in_file) << text;
    }
}

// A process that logs from several threads and exits at once after its last line, without ending
// the runtime, leaves every line in its standard output and its log file: each writer's lines in
// their order, and the same order in both places.
TEST_F(LogFileTest, EveryQueuedLineIsWrittenBeforeTheProcessExits) {
    constexpr int writers = 4, lines = 500;
    const std::string console_text = runChild([] {
        std::vector<std::thread> threads;
        for (int t = 0; t < writers; ++t)
            threads.emplace_back([t] {
                context_init();
                for (int i = 0; i < lines; ++i)
                    log_printf(LOGLEVEL_Info, LOGCATEGORY_Test, "writer %d line %d", t, i);
                context_term();
            });
        for (auto& th : threads)
            th.join();
        log_print(LOGLEVEL_Info, LOGCATEGORY_Test, "the last line");
    });

    // The writers' lines, in the order a place holds them.
    auto writer_lines = [](const std::string& text) {
        std::vector<std::string> found;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            const size_t at = line.find("] writer ");
            if (at != std::string::npos) found.push_back(line.substr(at + 2));
        }
        return found;
    };
    const std::string file_text = read_file(m_log);
    EXPECT_NE(console_text.find("] the last line\n"), std::string::npos)
        << "standard output lost the last line";
    EXPECT_NE(file_text.find("] the last line\n"), std::string::npos) << "the log file lost the last line";
    const std::vector<std::string> console = writer_lines(console_text);
    const std::vector<std::string> file = writer_lines(file_text);
    ASSERT_EQ(console.size(), size_t(writers * lines));
    EXPECT_EQ(file, console) << "the file and standard output hold the lines in different orders";
    std::vector<int> next(writers, 0);
    for (const std::string& line : console) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "writer %d line %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < writers) << line;
        EXPECT_EQ(i, next[t]) << "writer " << t << " out of order";
        next[t] = i + 1;
    }
}

// While the writer thread is held, a queued line reaches the file only through a flush; once the
// hold ends the writer thread writes the lines queued meanwhile.
TEST_F(LogFileTest, AHeldWriterLeavesQueuedLinesToAFlushAndWritesThemOnceLetGo) {
    const std::string log_path = m_log;
    const std::string console_text = runChild([log_path] {
        auto in_file = [&](const char* text) { return read_file(log_path).find(text) != std::string::npos; };
        log_flush();
        log_hold_writer(true);
        log_print(LOGLEVEL_Info, LOGCATEGORY_Test, "first queued line");
        const bool before_flush = in_file("first queued line");
        log_flush();
        const bool after_flush = in_file("first queued line");
        log_print(LOGLEVEL_Info, LOGCATEGORY_Test, "second queued line");
        const bool second_held = in_file("second queued line");
        log_hold_writer(false);
        // The writer thread's own write, not this thread's: wait for it (the child ends at once after).
        bool second_written = false;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!second_written && std::chrono::steady_clock::now() < give_up) {
            second_written = in_file("second queued line");
            if (!second_written) std::this_thread::yield();
        }
        console_printf("held before flush %d, after flush %d, second while held %d, second after %d\n",
                       int(before_flush), int(after_flush), int(second_held), int(second_written));
    });
    EXPECT_NE(console_text.find("held before flush 0, after flush 1, second while held 0, second after 1"),
              std::string::npos)
        << console_text;
}

// The line that wakes the sleeping writer thread can be gone before the writer looks (a Warning line
// of its thread wrote it, as a node's Warnings do between its Info lines); the writer then sleeps
// again, and the next Info line still wakes it and reaches the file without a flush.
TEST_F(LogFileTest, AWriterWokenForALineAnotherThreadWroteIsWokenByTheNextLine) {
    const std::string log_path = m_log;
    const std::string console_text = runChild([log_path] {
        // Each wait only bounds a failing run.
        const auto wait_until = [](const std::function<bool()>& done) {
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!done()) {
                if (std::chrono::steady_clock::now() > give_up) return false;
                std::this_thread::yield();
            }
            return true;
        };
        log_print(LOGLEVEL_Info, LOGCATEGORY_Test, "writer started");
        log_flush();
        // Held, the writer finds nothing to do when a line wakes it, whenever it wakes.
        log_hold_writer(true);
        const bool asleep = wait_until(log_writer_asleep);
        log_print(LOGLEVEL_Info, LOGCATEGORY_Test, "the line that wakes the writer");
        const bool asleep_again = wait_until(log_writer_asleep);
        log_print(LOGLEVEL_Warning, LOGCATEGORY_Test, "a warning writes the queue");
        log_hold_writer(false);
        log_print(LOGLEVEL_Info, LOGCATEGORY_Test, "the next line");
        const bool written =
            wait_until([&] { return read_file(log_path).find("] the next line\n") != std::string::npos; });
        console_printf("asleep %d, asleep again %d, next line written %d\n", int(asleep), int(asleep_again),
                       int(written));
    });
    EXPECT_NE(console_text.find("asleep 1, asleep again 1, next line written 1"), std::string::npos)
        << console_text;
}

// A program that prints its own text on standard output (in several calls, as std::cout does)
// between the lines it logs, while another thread logs too: standard output holds whole lines, the
// program's text after the line logged before it and before the line logged after it; a line the
// printing thread logs inside its text follows the text, in standard output and in the file.
TEST_F(LogFileTest, ProgramTextOnStandardOutputKeepsItsPlaceBetweenWholeLogLines) {
    constexpr int rounds = 300;
    const std::string console_text = runChild([] {
        std::atomic<bool> done{false};
        std::thread other([&] {
            context_init();
            for (int i = 0; !done.load(); ++i)
                log_printf(LOGLEVEL_Info, LOGCATEGORY_Test, "other %d", i);
            context_term();
        });
        for (int k = 0; k < rounds; ++k) {
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Test, "before %d", k);
            switch (k % 3) {
            case 0: {
                ConsoleScope console;
                std::cout << "<<text " << k;
                log_printf(LOGLEVEL_Error, LOGCATEGORY_Test, "inside %d", k);
                std::cout << " end>>" << std::endl;
                break;
            }
            case 1:
                console_printf("<<text %d end>>\n", k);
                break;
            default:
                console_write(string_make(("<<text " + std::to_string(k) + " end>>\n").c_str()));
                break;
            }
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Test, "after %d", k);
        }
        done = true;
        other.join();
    });

    const std::regex log_line(
        R"(\[\d\d:\d\d:\d\d\.\d\d\d +Test +(Info|Error): +\d+\] (before|after|inside|other) \d+)");
    std::vector<std::string> mine; // this thread's lines and text, in their order on standard output
    std::istringstream in(console_text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("<<text ", 0) == 0) {
            EXPECT_TRUE(std::regex_match(line, std::regex(R"(<<text \d+ end>>)"))) << "text cut: " << line;
            mine.push_back(line);
            continue;
        }
        if (line.find("] other ") != std::string::npos) {
            EXPECT_TRUE(std::regex_match(line, log_line)) << "log line cut: " << line;
            continue;
        }
        if (line.find("] before ") != std::string::npos || line.find("] after ") != std::string::npos ||
            line.find("] inside ") != std::string::npos) {
            EXPECT_TRUE(std::regex_match(line, log_line)) << "log line cut: " << line;
            mine.push_back(line.substr(line.find("] ") + 2));
            continue;
        }
        if (line.find("log file opened") == std::string::npos &&
            line.find("memory usage") == std::string::npos)
            ADD_FAILURE() << "a line that is neither text nor a whole log line: " << line;
    }
    std::vector<std::string> expected;
    for (int k = 0; k < rounds; ++k) {
        expected.push_back("before " + std::to_string(k));
        expected.push_back("<<text " + std::to_string(k) + " end>>");
        if (k % 3 == 0) expected.push_back("inside " + std::to_string(k));
        expected.push_back("after " + std::to_string(k));
    }
    EXPECT_EQ(mine, expected) << "the program's text and its log lines out of order on standard output";
    EXPECT_NE(read_file(m_log).find("] inside 0\n"), std::string::npos)
        << "a line logged inside the program's text is missing from the file";
}

TEST_F(LogFileTest, UnopenableLogFileLeavesTheLogWithoutAFile) {
    testing::internal::CaptureStdout();
    bool ok = log_open_file(string_make(m_dir.file("missing/folder/x_log.txt").c_str()),
                            string_make(m_dir.file("missing/folder/x_history.txt").c_str()));
    log_print(LOGLEVEL_Info, LOGCATEGORY_General, "still logging");
    log_flush();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ok);
    EXPECT_EQ(out.find("log file opened"), std::string::npos);
    EXPECT_NE(out.find("] still logging\n"), std::string::npos);
}
