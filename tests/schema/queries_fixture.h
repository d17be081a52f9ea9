#pragma once
// Support for the query tests: a fixture that opens the calling thread's schema context on a fresh
// catalogue file (schema created, no reference data), helpers that look at the file behind the back
// of the queries (raw SQL on the same connection, the sqlite3 tool, Python's sqlite3 module), and
// field-by-field record comparisons.

#include "qm/core/string.h"
#include "qm/db/sqlite.h"
#include "qm/schema/records.h"
#include "qm/schema/schema_context.h"
#include "qm/schema/sqltexts.h"
#include "support/childprocess.h"
#include "support/core_fixture.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace qm::test {

class QueriesTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        SchemaContext schema(false);
        ASSERT_TRUE(schema.open(String(dbPath().c_str())));
        ASSERT_TRUE(schema.connection().execute(sqltext_schema()));
    }
    void TearDown() override {
        SchemaContext(false).close();
        CoreTest::TearDown();
    }

    std::string dbPath() const { return m_folder.file("catalogue.sqlite"); }

    // Statements now prepared on the calling thread's connection.
    int preparedStatements() const {
        SchemaContext schema;
        int count = 0;
        for (sqlite3_stmt* stmt = sqlite3_next_stmt(schema.connection().sqlDb(), nullptr); stmt;
             stmt = sqlite3_next_stmt(schema.connection().sqlDb(), stmt))
            ++count;
        return count;
    }

    // One integer / text through raw SQLite on this thread's connection (-1 / "" without a row).
    s64 sqlInt(const std::string& sql) const {
        sqlite3_stmt* stmt = nullptr;
        s64 value = -1;
        if (sqlite3_prepare_v2(SchemaContext().connection().sqlDb(), sql.c_str(), -1, &stmt, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            value = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
        return value;
    }
    std::string sqlText(const std::string& sql) const {
        sqlite3_stmt* stmt = nullptr;
        std::string value;
        if (sqlite3_prepare_v2(SchemaContext().connection().sqlDb(), sql.c_str(), -1, &stmt, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0))
            value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
        return value;
    }
    void sqlExec(const std::string& sql) const {
        ASSERT_TRUE(SchemaContext().connection().execute(string_make(sql.c_str()))) << sql;
    }

    // Writes rows with Python's sqlite3 module (tests/schema/write_rows.py); `request` is its JSON
    // input. Returns the new rows' ids as Python printed them.
    std::string pythonRows(const std::string& request) const {
        const ChildResult result =
            run_child({python_program(), QM_TEST_DATA "/../schema/write_rows.py", dbPath()}, request);
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out;
    }

    // One value through the sqlite3 command-line tool.
    std::string sqliteTool(const std::string& sql) const {
        const ChildResult result = run_child({"sqlite3", dbPath(), sql});
        EXPECT_EQ(result.status, 0) << result.err;
        std::string out = result.out;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        return out;
    }

    TempDir m_folder;
};

inline std::string text(const string_t& s) {
    return std::string(string_cstr(s), string_length(s));
}

// Field-by-field comparisons; the message names the field that differs.
#define QM_EXPECT_FIELD(a, b, f) EXPECT_EQ((a).f, (b).f) << #f
#define QM_EXPECT_TEXT(a, b, f) EXPECT_EQ(text((a).f), text((b).f)) << #f
#define QM_EXPECT_RECT(a, b, f)                                                                              \
    do {                                                                                                     \
        EXPECT_EQ((a).f.left(), (b).f.left()) << #f;                                                         \
        EXPECT_EQ((a).f.top(), (b).f.top()) << #f;                                                           \
        EXPECT_EQ((a).f.right(), (b).f.right()) << #f;                                                       \
        EXPECT_EQ((a).f.bottom(), (b).f.bottom()) << #f;                                                     \
    } while (0)

inline std::ostream& operator<<(std::ostream& os, const string_t& s) {
    return os << text(s);
}

} // namespace qm::test

namespace qm {
template <SchemaTable T> std::ostream& operator<<(std::ostream& os, const RecordId<T>& id) {
    return os << "id " << id.value;
}
} // namespace qm
