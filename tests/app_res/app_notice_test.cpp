// Notices: the download against a local HTTPS server whose certificate comes from a test authority
// made with the openssl tool, the saved file, parsing, the date window and the user's choices.

#include "qm/app/app_notice.h"

#include "app/app_fixture.h"
#include "qm/app/app_args.h"
#include "qm/app/app_options.h"
#include "qm/core/filehooks.h"
#include "qm/core/json.h"
#include "support/childprocess.h"
#include "support/logcapture.h"
#include "support/tempdir.h"
#include "support/filetext.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace qm::test {
namespace {

// Existence only, whatever the type or permissions of the entry. A path that access() cannot reach
// for another reason, such as a missing folder on the way, counts as not existing too.
bool file_exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// The folder of this file, where the test server's script lies (set by the build, not taken from
// __FILE__, which a compiler cache may rewrite into a path relative to the build folder).
std::string source_folder() {
    return QM_APP_RES_DIR;
}

// The test authority, the server's certificate signed by it, a second authority that signed nothing
// the server uses, and the server itself: made once for all tests of the file.
class NoticeServer {
public:
    // Builds everything in order, since each step reads files of the one before: the authority
    // signs the server's request, and the server needs the resulting certificate and its key. The
    // port is known when the constructor returns; it stays 0 when the pipe, the fork or the script
    // fails, and SetUp() turns that into a failed test.
    NoticeServer() {
        const std::string dir = m_dir.path();
        run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/ca.key", "-out",
             dir + "/ca.pem", "-days", "2", "-subj", "/CN=Orvanta Test Authority"});
        run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/other.key",
             "-out", dir + "/other.pem", "-days", "2", "-subj", "/CN=Another Authority"});
        run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/server.key", "-out",
             dir + "/server.csr", "-subj", "/CN=localhost"});
        // The client compares the host name of the URL with these names, so "localhost", as url()
        // writes it, has to be listed. The extension goes in at signing, through -extfile, and not
        // in the request.
        m_dir.write("ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
        run({"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey",
             dir + "/ca.key", "-CAcreateserial", "-out", dir + "/server.pem", "-days", "2", "-extfile",
             dir + "/ext"});

        // The script picks the port and prints it, so the pipe serves two ends: it carries the
        // number and makes the parent wait until the script has got that far.
        int out[2];
        if (pipe(out) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            const std::string python = python_program();
            const std::string script = source_folder() + "/notice_server.py";
            const std::string cert = dir + "/server.pem";
            const std::string key = dir + "/server.key";
            // Returns only when the program could not be started. _exit then ends the child
            // without running the exit handlers and stdio flushes it inherited from the test
            // program, and the closing pipe tells the parent.
            execlp(python.c_str(), python.c_str(), script.c_str(), cert.c_str(), key.c_str(), nullptr);
            _exit(127);
        }
        // The parent has to drop its own copy of the writing end. Otherwise fscanf below would
        // wait for ever when the child ends without printing a port, because the pipe would never
        // reach its end.
        close(out[1]);
        FILE* stream = fdopen(out[0], "r");
        if (stream && fscanf(stream, "%d", &m_port) != 1) m_port = 0;
        if (stream) fclose(stream);
    }
    // The test of m_pid matters: it is -1 when nothing was forked, and kill(-1) would signal every
    // process the user may signal. waitpid reaps the server before m_dir, destroyed after this
    // body, goes away with the certificate files.
    ~NoticeServer() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }

    std::string url(const std::string& path) const {
        return "https://localhost:" + std::to_string(m_port) + path;
    }
    std::string caFile() const { return m_dir.file("ca.pem"); }
    // An authority the server's certificate does not descend from: a download that trusts only
    // this one has to fail at verification.
    std::string otherCaFile() const { return m_dir.file("other.pem"); }
    int port() const { return m_port; }

private:
    // A failing command is recorded with its error output but does not stop the constructor. The
    // message reads argv[1], so a command needs at least one argument.
    static void run(const std::vector<std::string>& argv) {
        const ChildResult result = run_child(argv);
        EXPECT_EQ(result.status, 0) << argv[0] << " " << argv[1] << ": " << result.err;
    }

    TempDir m_dir;
    pid_t m_pid = -1;
    int m_port = 0;
};

// Created before the first NoticeTest and deleted after the last, not as a static object:
// constructing it runs openssl and forks a server, which should not happen when no test of the
// suite is selected.
NoticeServer* s_server = nullptr;

datetime_t s_now;
// Stands in for the clock once a test passes it to notice_set_clock(). It returns s_now as last
// set, so time stands still until set_now() or datetime_add() moves it. TearDown() takes it out
// again.
void fake_now(datetime_t& now) {
    now = s_now;
}
void set_now(s32 year, s32 month, s32 day, s32 hour, s32 minute) {
    datetime_set(s_now, year, month, day, hour, minute, 0, 0);
}

// Puts each test in the time zone Europe/Berlin, which has summer time, so that the expectations
// about local midnights do not depend on the machine. Clock, multi handle and file hooks are
// process-wide; TearDown() resets them so that a test that ends early leaves nothing to the next
// one.
class NoticeTest : public AppTest {
protected:
    static void SetUpTestSuite() { s_server = new NoticeServer(); }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override {
        AppTest::SetUp();
        ASSERT_GT(s_server->port(), 0) << "the notice server did not start";
        // The value is copied before setenv(), which may invalidate the pointer getenv() gave.
        // m_hadTz is kept apart because an empty TZ and an unset one mean different things: the
        // first is UTC, the second the system's zone.
        m_tz = getenv("TZ") ? getenv("TZ") : "";
        m_hadTz = getenv("TZ") != nullptr;
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
    }
    void TearDown() override {
        notice_set_clock(nullptr);
        notice_set_multi_init(nullptr);
        filehooks_reset();
        if (m_hadTz) {
            setenv("TZ", m_tz.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // Changing the variable alone is not enough; tzset() makes the C library read it again.
        tzset();
        AppTest::TearDown();
    }

    std::string noticeFile() const { return dataFolder() + "/orvanta6_notice.json"; }

    // Starts a download of the path and waits until its thread has ended.
    void download(Notice& notice) {
        // A non-null m_multi is the sign that start() really began a download. The join is bounded
        // so that a hanging transfer becomes a failure, and it is only an EXPECT so that finish()
        // still runs and clears the handle.
        notice.start();
        ASSERT_NE(notice.m_multi, nullptr);
        EXPECT_TRUE(thread_join(notice.m_thread, 30, TimeUnit::Seconds)) << "the download did not end";
        notice.finish();
        EXPECT_EQ(notice.m_multi, nullptr);
    }

    std::string m_tz;
    bool m_hadTz = false;
};

// The UTF-8 byte order mark. A saved download is expected to begin with it, and start() has to
// accept a file with it; TranslateParsesTheSavedTextAgain loads one without it.
const char kBom[] = "\xEF\xBB\xBF";

// Each case starts from the same old file, so the three outcomes can be told apart: replaced by
// the download, left as it was, or removed. Only 404 and 410 remove it; a server error or an
// unreadable body keeps the last good notice. A redirect is followed to https but refused to plain
// http, which libcurl reports as code 1. Code 23 for "/big" is its write error: the receiving side
// stopped the transfer.
TEST_F(NoticeTest, ServerAnswersDecideTheLogLineAndTheFile) {
    struct Case {
        const char* path;
        u32 level;
        const char* message; // a prefix when it ends in " - "
        enum { Saved, Unchanged, Deleted } file;
    };
    const std::string old = std::string(kBom) + R"({"id":"old","title":"T","message":"M"})";
    const Case cases[] = {
        {"/ok/b", 0, nullptr, Case::Saved},
        {"/notjson", LOGLEVEL_Warning, "unable to read downloaded notice", Case::Unchanged},
        {"/status/404", LOGLEVEL_Info, "no notices published", Case::Deleted},
        {"/status/410", LOGLEVEL_Info, "no notices published", Case::Deleted},
        {"/status/500", LOGLEVEL_Info, "unable to check for notices: http 500", Case::Unchanged},
        {"/redirect/https", 0, nullptr, Case::Saved},
        {"/redirect/http", LOGLEVEL_Info, "unable to check for notices: 1 - Unsupported protocol",
         Case::Unchanged},
        {"/big", LOGLEVEL_Info, "unable to check for notices: 23 - ", Case::Unchanged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(m_home.dir().write(".local/share/Orvanta 6/orvanta6_notice.json", old));
        LogCapture log(LOGCATEGORY_App);
        Notice notice(s_server->url(c.path).c_str(), s_server->caFile().c_str(), 10);
        download(notice);
        // start() reads the saved file before it downloads, so this line appears once in each
        // case, whatever the server answers.
        EXPECT_EQ(log.count(LOGLEVEL_Info, "notice found: old"), 1u) << log.text();
        if (c.message) {
            bool found = false;
            for (const std::string& line : log.messages(c.level))
                found = found || line.rfind(c.message, 0) == 0;
            EXPECT_TRUE(found) << log.text();
        }
        switch (c.file) {
        case Case::Saved: {
            // The document behind the redirect has the id "r", which shows that the body saved is
            // that of the target.
            const std::string id = std::string(c.path) == "/ok/b" ? "b" : "r";
            EXPECT_EQ(read_file(noticeFile()), std::string(kBom) + R"({"id": ")" + id +
                                                   R"(", "title": "Title", "message": "Message"})");
            // The fields are those of the file loaded at start; the download is for the next run.
            EXPECT_EQ(std::string(string_cstr(notice.m_id)), "old");
            break;
        }
        case Case::Unchanged:
            EXPECT_EQ(read_file(noticeFile()), old);
            break;
        case Case::Deleted:
            EXPECT_FALSE(file_exists(noticeFile()));
            break;
        }
        // No temporary sibling is left behind.
        const ChildResult listing = run_child({"ls", "-A", dataFolder()});
        // ls -A also lists names that begin with a dot, so a hidden temporary file would be found
        // as well.
        EXPECT_EQ(listing.out.find(".tmp"), std::string::npos) << listing.out;
    }
}

// Failures below HTTP, with libcurl's own numbers: 1 for a scheme that is not allowed, 60 for a
// certificate the given authority does not vouch for, 28 for the time limit, here 1 against a path
// that stalls. Nothing was saved before, so the file must still be missing afterwards.
TEST_F(NoticeTest, TransportFailuresAreReportedWithLibcurlsCode) {
    struct Case {
        std::string address;
        std::string ca;
        s32 timeout;
        const char* prefix;
    };
    const Case cases[] = {
        {"http://localhost:" + std::to_string(s_server->port()) + "/ok/a", s_server->caFile(), 10,
         "unable to check for notices: 1 - Unsupported protocol"},
        {s_server->url("/ok/a"), s_server->otherCaFile(), 10, "unable to check for notices: 60 - "},
        {s_server->url("/slow"), s_server->caFile(), 1,
         "unable to check for notices: 28 - Timeout was reached"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        LogCapture log(LOGCATEGORY_App);
        Notice notice(c.address.c_str(), c.ca.c_str(), c.timeout);
        download(notice);
        bool found = false;
        for (const std::string& line : log.messages(LOGLEVEL_Info))
            found = found || line.rfind(c.prefix, 0) == 0;
        EXPECT_TRUE(found) << log.text();
        EXPECT_FALSE(file_exists(noticeFile()));
    }
}

// Cancelling must work in the middle of a transfer, so the test first waits until the download
// thread shows up under its name in /proc. Stopping earlier could pass without a running thread
// ever having been interrupted.
TEST_F(NoticeTest, StopWhileTheServerStallsCancelsAndFinishReturns) {
    LogCapture log(LOGCATEGORY_App);
    // The server stalls for a minute; the download's own limit lies beyond any wait of this test.
    Notice notice(s_server->url("/slow").c_str(), s_server->caFile().c_str(), 50);
    notice.start();
    ASSERT_NE(notice.m_multi, nullptr);
    // The thread names itself once it runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    ChildResult names;
    for (;;) {
        names = run_child({"sh", "-c", "cat /proc/" + std::to_string(getpid()) + "/task/*/comm"});
        // The line end in the searched text makes the whole name match and not just its beginning.
        // The loop also ends at the deadline; the check after it tells the two endings apart.
        if (names.out.find("qm notice\n") != std::string::npos || std::chrono::steady_clock::now() > deadline)
            break;
        usleep(20000);
    }
    EXPECT_NE(names.out.find("qm notice\n"), std::string::npos) << names.out;
    // stop() asks and finish() waits. The single "cancelled" line and the absence of "Timeout"
    // show that the request ended the transfer and not its time limit of 50.
    notice.stop();
    notice.finish();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "cancelled checking for notices"), 1u) << log.text();
    EXPECT_EQ(log.text().find("Timeout"), std::string::npos) << log.text();
    EXPECT_FALSE(file_exists(noticeFile()));
}

// Replaces write() through the file hooks and fails as on a full disk: -1 with errno set to
// ENOSPC.
ssize_t failing_write(int, const void*, size_t) {
    errno = ENOSPC;
    return -1;
}

TEST_F(NoticeTest, AFailingSaveKeepsTheOldFileWhole) {
    const std::string old = std::string(kBom) + R"({"id":"a","title":"T","message":"M"})";
    ASSERT_TRUE(m_home.dir().write(".local/share/Orvanta 6/orvanta6_notice.json", old));
    // Set only after the old file is in place. The download itself succeeds here; what fails is
    // writing it, and the old notice must survive that byte for byte, which rules out truncating
    // the file before the new text is complete.
    filehooks().write = &failing_write;
    LogCapture log(LOGCATEGORY_App);
    Notice notice(s_server->url("/ok/b").c_str(), s_server->caFile().c_str(), 10);
    download(notice);
    filehooks_reset();
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "unable to save notice"), 1u) << log.text();
    EXPECT_EQ(read_file(noticeFile()), old);
}

// Makes creating the multi handle fail. Tests also use it to have start() read the saved file
// without starting a download.
void* no_multi() {
    return nullptr;
}

// Three ways in which start() begins no download, run in this order on one saved file, "{". The
// first two must not even look at it, which the empty log shows, as reading it would give a
// warning. The third reads it, warns, and warns again for the missing handle.
TEST_F(NoticeTest, StartWithoutAddressFileOrHandle) {
    {
        // No address: nothing happens, not even the saved file is read.
        ASSERT_TRUE(m_home.dir().write(".local/share/Orvanta 6/orvanta6_notice.json", "{"));
        LogCapture log(LOGCATEGORY_App);
        Notice notice("", nullptr, 10);
        notice.start();
        EXPECT_EQ(notice.m_multi, nullptr);
        EXPECT_TRUE(log.lines().empty()) << log.text();
        notice.stop();
        notice.finish();
    }
    {
        // Screenshot mode (-s): no notice is read or fetched.
        std::string program = "orvanta6", flag = "-s", folder = m_home.home();
        char* argv[] = {program.data(), flag.data(), folder.data(), nullptr};
        // The parsed arguments outlive the call, so screenshot mode stays on for the process until
        // the arguments are parsed again without "-s" below. Left on, it would keep the last block
        // from reading the file.
        ASSERT_TRUE(args_parse(3, argv));
        LogCapture log(LOGCATEGORY_App);
        Notice notice(s_server->url("/ok/b").c_str(), s_server->caFile().c_str(), 10);
        notice.start();
        char* none[] = {program.data(), nullptr};
        args_parse(1, none);
        EXPECT_EQ(notice.m_multi, nullptr);
        EXPECT_TRUE(log.lines().empty()) << log.text();
    }
    {
        // A saved file that is not JSON, and no multi handle.
        notice_set_multi_init(&no_multi);
        LogCapture log(LOGCATEGORY_App);
        Notice notice(s_server->url("/ok/b").c_str(), s_server->caFile().c_str(), 10);
        notice.start();
        EXPECT_EQ(notice.m_multi, nullptr);
        EXPECT_FALSE(notice.m_valid);
        EXPECT_EQ(log.count(LOGLEVEL_Warning, "unable to read notice"), 1u) << log.text();
        EXPECT_EQ(log.count(LOGLEVEL_Warning, "unable to check for notices"), 1u) << log.text();
        // A saved file that cannot be read is reported but neither deleted nor rewritten.
        EXPECT_EQ(read_file(noticeFile()), "{");
    }
}

// Each translate() starts from the base text, so nothing of the language before remains: "pt_BR"
// gives the title "Oi", then "de" gives "Hallo". The German message is the number 7, which is no
// string, so the base message "M" stays.
TEST_F(NoticeTest, TranslateParsesTheSavedTextAgain) {
    const std::string saved = R"({"id":"a","title":"Hello","message":"M",
        "translations":{"pt":{"title":"Olá"},"pt_BR":{"title":"Oi"},"de":{"title":"Hallo","message":7}}})";
    ASSERT_TRUE(m_home.dir().write(".local/share/Orvanta 6/orvanta6_notice.json", saved));
    notice_set_multi_init(&no_multi);
    LogCapture log(LOGCATEGORY_App);
    Notice notice(s_server->url("/ok/b").c_str(), nullptr, 10);
    notice.start();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "notice found: a"), 1u) << log.text();
    EXPECT_EQ(std::string(string_cstr(notice.m_title)), "Hello");
    notice.translate("pt_BR");
    EXPECT_EQ(std::string(string_cstr(notice.m_title)), "Oi");
    notice.translate("de");
    EXPECT_EQ(std::string(string_cstr(notice.m_title)), "Hallo");
    EXPECT_EQ(std::string(string_cstr(notice.m_message)), "M");
}

// A translation replaces only the fields it gives as non-empty strings. With "pt_BR" the exact
// entry "Tbr" wins over "Tpt"; when only "pt" exists, "pt_BR" falls back to it. Fields that were
// read stay filled even when the notice is invalid, so a title alone says nothing about m_valid.
TEST_F(NoticeTest, ParseTakesNonEmptyStringsAndFallsBackToTheBaseLanguage) {
    struct Case {
        const char* text;
        const char* language;
        bool valid;
        const char* title;
        const char* link;
    };
    const char* translated = R"({"id":"a","title":"T","message":"M","link":"L","start":5,"end":"",
        "translations":{"pt":{"title":"Tpt","link":""},"pt_BR":{"title":"Tbr"},"es_MX":{"title":"Tmx"}}})";
    const Case cases[] = {
        {translated, "", true, "T", "L"},
        {translated, "pt_BR", true, "Tbr", "L"},
        {R"({"id":"a","title":"T","message":"M","translations":{"pt":{"title":"Tpt"}}})", "pt_BR", true,
         "Tpt", ""},
        // "pt" never uses "pt_BR"; "es" never uses "es_MX".
        {R"({"id":"a","title":"T","message":"M","translations":{"pt_BR":{"title":"Tbr"}}})", "pt", true, "T",
         ""},
        {translated, "es", true, "T", "L"},
        // Missing message: invalid, and no translation is looked at.
        {R"({"id":"a","title":"T","translations":{"de":{"message":"M","title":"Td"}}})", "de", false, "T",
         ""},
        // Non-strings and empty strings leave the fields empty.
        {R"({"id":"a","title":["T"],"message":"M"})", "", false, "", ""},
        {R"({"id":"","title":"T","message":"M"})", "", false, "T", ""},
        {"", "", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.language);
        Notice notice("x", nullptr, 10);
        notice.parse(string_make(c.text), c.language);
        EXPECT_EQ(notice.m_valid, c.valid);
        EXPECT_EQ(std::string(string_cstr(notice.m_title)), c.title);
        EXPECT_EQ(std::string(string_cstr(notice.m_link)), c.link);
        // Holds for all cases: the only start given is the number 5 and the only end an empty
        // string, and both count as absent.
        EXPECT_TRUE(string_is_empty(notice.m_start));
        EXPECT_TRUE(string_is_empty(notice.m_end));
    }
}

// Month and day may lack the leading zero, but the separator has to be a hyphen, and a month of 0
// or 13 or a day of 0 or 32 is refused. A date before 1970 fails as well.
TEST_F(NoticeTest, DatesParseOnlyRealDaysFrom1970) {
    struct Case {
        const char* text;
        bool ok;
        int year, month, day;
    };
    const Case cases[] = {
        {"2024-03-05", true, 2024, 3, 5}, {"2024-3-5", true, 2024, 3, 5}, {"1970-01-01", true, 1970, 1, 1},
        {"2024-13-01", false, 0, 0, 0},   {"1969-12-31", false, 0, 0, 0}, {"2024-00-10", false, 0, 0, 0},
        {"2024-01-32", false, 0, 0, 0},   {"2024-01-00", false, 0, 0, 0}, {"2024/01/05", false, 0, 0, 0},
        {"tomorrow", false, 0, 0, 0},     {"", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        datetime_t date;
        EXPECT_EQ(notice_parse_date(string_make(c.text), date), c.ok);
        // After a refusal the result is not looked at; callers have only the return value to go
        // by.
        if (!c.ok) continue;
        datetime_t midnight;
        datetime_set(midnight, c.year, c.month, c.day, 0, 0, 0, 0);
        // The result is midnight in local time, not UTC: both sides are made under the zone that
        // SetUp() chose.
        EXPECT_EQ(date.us, midnight.us);
        EXPECT_EQ(date.hour, 0);
    }
}

// The start counts from its first minute and the end through its last: with the end 2024-06-10 the
// notice is active on the 10th at 23:59, while an end on the 9th has passed at 00:01 on the 10th.
// A date that does not parse sets no bound, so the end 1969-01-01 does not make a notice expired.
TEST_F(NoticeTest, TheDateWindowCountsTheLastDayCompletely) {
    notice_set_clock(&fake_now);
    struct Case {
        const char* start;
        const char* end;
        int day, hour, minute;
        bool active;
    };
    const Case cases[] = {
        {"", "", 10, 12, 0, true},
        {"2024-06-11", "", 10, 23, 59, false}, // starts tomorrow
        {"2024-06-11", "", 11, 0, 0, true},
        {"", "2024-06-10", 10, 23, 59, true},          // ends today: active until midnight
        {"", "2024-06-09", 10, 0, 1, false},           // ended yesterday
        {"2024-13-01", "1969-01-01", 10, 12, 0, true}, // neither bound counts
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.start) + " .. " + c.end + " at day " + std::to_string(c.day));
        set_now(2024, 6, c.day, c.hour, c.minute);
        Notice notice("x", nullptr, 10);
        // The object is left open so that the bounds can be appended, for example
        // ,"end":"2024-06-10", before the closing brace. An empty bound leaves its member out
        // altogether.
        std::string text = R"({"id":"a","title":"T","message":"M")";
        if (c.start[0]) text += std::string(R"(,"start":")") + c.start + "\"";
        if (c.end[0]) text += std::string(R"(,"end":")") + c.end + "\"";
        notice.parse(string_make((text + "}").c_str()), "");
        EXPECT_EQ(notice.isActive(), c.active);
    }
}

// The stored choices count only while noticeID equals the id of the notice. Then a dismissal hides
// it for good, and a shown date hides it until three calendar days have passed. An empty or
// unreadable date hides nothing.
TEST_F(NoticeTest, ShouldShowFollowsTheUsersChoices) {
    notice_set_clock(&fake_now);
    AppContext app;
    Options& options = app.options();
    struct Case {
        const char* id;
        bool dismissed;
        const char* shownDate;
        int month, day, hour;
        bool show;
    };
    const Case cases[] = {
        {"", false, "", 3, 29, 12, true},
        {"old", true, "", 3, 29, 12, true}, // a new notice shows although the old one was dismissed
        {"a", true, "", 3, 29, 12, false},
        {"a", false, "", 3, 29, 12, true},
        // "Remind Me Later" on 29 March waits three calendar days, across the change to summer
        // time (31 March): until local midnight of 1 April, not 72 hours.
        {"a", false, "2024-03-29", 3, 31, 23, false},
        {"a", false, "2024-04-01", 4, 1, 0, false},
        {"a", false, "2024-03-29", 4, 1, 0, true},
        {"a", false, "2024-3-29", 3, 31, 23, false},
        {"a", false, "garbage", 3, 29, 12, true},
    };
    Notice notice("x", nullptr, 10);
    notice.parse(string_make(R"({"id":"a","title":"T","message":"M"})"), "");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + c.shownDate + " at " + std::to_string(c.month) + "-" +
                     std::to_string(c.day) + " " + std::to_string(c.hour) + "h");
        options.noticeID = c.id;
        options.noticeDismissed = c.dismissed;
        options.noticeShownDate = c.shownDate;
        set_now(2024, c.month, c.day, c.hour, 0);
        EXPECT_EQ(notice.shouldShow(options), c.show);
    }
    // The boundary of the three days lies at local midnight, 71 hours after 29 March 00:00 here.
    options.noticeShownDate = "2024-03-29";
    // 29 March 00:00 plus 72 hours is 1 April 01:00, as one hour was skipped on the 31st. Minus 61
    // minutes gives 31 March 23:59, still too early; two minutes more give 1 April 00:01, when the
    // notice is due. The id "a" and the missing dismissal are left from the last case.
    datetime_set(s_now, 2024, 3, 29, 0, 0, 0, 0);
    datetime_add(s_now, 72, TimeUnit::Hours);
    datetime_add(s_now, -61, TimeUnit::Minutes);
    EXPECT_FALSE(notice.shouldShow(options));
    datetime_add(s_now, 2, TimeUnit::Minutes);
    EXPECT_TRUE(notice.shouldShow(options));

    // Never parsed, so not valid. An empty noticeID does not hold a notice back, as the first case
    // shows, so the refusal comes from the notice itself.
    Notice invalid("x", nullptr, 10);
    options.noticeID = "";
    EXPECT_FALSE(invalid.shouldShow(options));
}

// The product setting acts in shouldShow() and not in isActive(): the same notice is active and
// still not due. No clock is set, since without dates the window is open at any time.
TEST_F(NoticeTest, DisabledNoticesAreNeverDue) {
    productinfo_t info = test_productinfo();
    info.notices_disabled = true;
    productinfo_set(&info);
    AppContext app;
    Notice notice("x", nullptr, 10);
    notice.parse(string_make(R"({"id":"a","title":"T","message":"M"})"), "");
    EXPECT_TRUE(notice.isActive());
    EXPECT_FALSE(notice.shouldShow(app.options()));
    // Puts the test's product information back before the local copy ends. The checks above do not
    // leave the test on failure, so this line is reached.
    productinfo_set(&test_productinfo());
}

// "Later" stores today's date, from which shouldShow() counts its three days; the other choices
// clear it. The old date set before each case proves the clearing, since a value left alone would
// still read 2000-01-01.
TEST_F(NoticeTest, MarkShownRemembersTheChoiceAndAppliesTheOptions) {
    notice_set_clock(&fake_now);
    AppContext app;
    Options& options = app.options();
    options.setDefaults();
    Notice notice("x", nullptr, 10);
    notice.parse(string_make(R"({"id":"n7","title":"T","message":"M"})"), "");
    struct Case {
        bool dismissed, later;
        const char* date;
    };
    const Case cases[] = {{false, true, "2024-03-05"}, {true, false, ""}, {false, false, ""}};
    for (const Case& c : cases) {
        options.noticeShownDate = "2000-01-01";
        set_now(2024, 3, 5, 23, 30);
        const u64 before = options.version.counter();
        notice.markShown(options, c.dismissed, c.later);
        EXPECT_EQ(std::string(string_cstr(options.noticeID)), "n7");
        EXPECT_EQ(options.noticeDismissed, c.dismissed);
        EXPECT_EQ(std::string(string_cstr(options.noticeShownDate)), c.date);
        // Exactly one step of the counter: the id, the flag and the date reach those who watch the
        // options as one change.
        EXPECT_EQ(options.version.counter(), before + 1);
    }
    // Neither choice: shown again at the next start.
    EXPECT_TRUE(notice.shouldShow(options));
}

} // namespace
} // namespace qm::test
