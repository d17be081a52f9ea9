#pragma once
// Support for the database tests: a fixture with a fresh temporary folder for the database files,
// the capture of the log lines written while some code runs, and a few raw SQLite helpers that
// look at a database behind the back of the layer under test.

#include "qm/core/string.h"
#include "qm/db/sqlite.h"
#include "qm/core/log.h"
#include "support/core_fixture.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace qm::test {

// One line of the log, split into its category, level and text (continuation lines included).
struct LogEntry {
    std::string category;
    std::string level;
    std::string text;
};

// Runs `body` and returns the log entries it wrote, in order. Unlike LogCapture::lines(), an entry
// keeps the continuation lines of a message that spans several lines (SQL texts do).
inline std::vector<LogEntry> capture_log(const std::function<void()>& body) {
    std::string output;
    {
        LogCapture capture(LOGCATEGORY_DB, LOGMASK_Default);
        body();
        output = capture.text();
    }

    static const std::regex prefix(R"(^\[\d\d:\d\d:\d\d\.\d\d\d +(\S+) +(\S+):\s*\d+\] (.*)$)");
    std::vector<LogEntry> entries;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        start = end + 1;
        if (line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3); // the log's byte order mark
        std::smatch match;
        if (std::regex_match(line, match, prefix)) {
            entries.push_back(LogEntry{match[1], match[2], match[3]});
        } else if (!entries.empty() && line.find(": ASSERT: ") == std::string::npos) {
            entries.back().text += "\n" + line;
        }
    }
    return entries;
}

// The texts of the Error lines of the DB category among `entries`.
inline std::vector<std::string> db_errors(const std::vector<LogEntry>& entries) {
    std::vector<std::string> texts;
    for (const LogEntry& entry : entries)
        if (entry.category == "DB" && entry.level == "Error") texts.push_back(entry.text);
    return texts;
}

inline string_t str(const char* text) {
    return string_make(text);
}

// A fresh temporary folder for the database files of each test.
class DbTest : public CoreTest {
protected:
    std::string path(const char* name = "catalogue.sqlite") const { return m_folder.file(name); }

    // Opens `connection` on the named file of the folder and creates a small table.
    void openWithTable(DbConnection& connection, const char* name = "catalogue.sqlite") {
        const std::string file = path(name);
        ASSERT_TRUE(connection.open(str(file.c_str())));
        ASSERT_TRUE(connection.execute(
            str("CREATE TABLE IF NOT EXISTS items (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT UNIQUE, "
                "value INTEGER, amount REAL);")));
    }

    TempDir m_folder;
};

// Reads one integer with raw SQLite (-1 when the query gives no row).
inline s64 raw_int(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return -1;
    s64 value = -1;
    if (sqlite3_step(stmt) == SQLITE_ROW) value = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return value;
}

// Reads one text with raw SQLite ("" when the query gives no row).
inline std::string raw_text(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return {};
    std::string value;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        if (text) value = reinterpret_cast<const char*>(text);
    }
    sqlite3_finalize(stmt);
    return value;
}

// Whether the SQLite library is initialised now: SQLite refuses configuration changes then.
inline bool sqlite_is_initialised() {
    return sqlite3_config(SQLITE_CONFIG_MULTITHREAD) == SQLITE_MISUSE;
}

} // namespace qm::test
