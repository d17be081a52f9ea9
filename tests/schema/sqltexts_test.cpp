// The built-in SQL texts: the bytes of the resources folder's files at build time, runnable again.

#include "qm/core/string.h"
#include "qm/db/sqlite.h"
#include "qm/schema/sqltexts.h"
#include "support/core_fixture.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace qm::test {
namespace {

// Reads in binary mode so that line ends are compared as stored. A file that cannot be opened
// gives an empty string, which the caller rejects.
std::string read_resource(const char* name) {
    std::ifstream in(std::string(QM_TEST_DATA) + "/../../resources/" + name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

using SqlTextsTest = CoreTest;

TEST_F(SqlTextsTest, BuiltInTextsAreTheResourceFiles) {
    struct Case {
        const char* file;
        // Held by reference, so the check of the terminator reads the built-in text itself and not
        // a copy.
        const string_t& text;
    };
    const Case cases[] = {{SQLFILE_Schema, sqltext_schema()},
                          {SQLFILE_DiffV2, sqltext_diff_v2()},
                          {SQLFILE_Data, sqltext_data()}};
    for (const Case& c : cases) {
        const std::string file = read_resource(c.file);
        ASSERT_FALSE(file.empty()) << c.file;
        // The length is passed explicitly, so a zero byte inside the text would not cut the
        // comparison short.
        EXPECT_EQ(std::string(string_cstr(c.text), string_length(c.text)), file) << c.file;
        EXPECT_EQ(c.text.cstr[c.text.length], '\0') << c.file;
    }
}

TEST_F(SqlTextsTest, SchemaAndDataRunAgainWithoutChange) {
    TempDir folder;
    DbConnection connection;
    ASSERT_TRUE(connection.open(string_make(folder.file("catalogue.sqlite").c_str())));
    // The second run meets tables and rows that already exist and must succeed all the same.
    for (int run = 0; run < 2; ++run) {
        EXPECT_TRUE(connection.execute(sqltext_schema())) << "run " << run;
        EXPECT_TRUE(connection.execute(sqltext_data())) << "run " << run;
    }
    {
        DbStatement count(connection, string_make("SELECT COUNT(*) FROM camera_models"));
        DbOperation operation(count);
        ASSERT_EQ(operation.step().value, DbOperation::RowReady);
        // The count is taken after both runs, so data that was inserted again instead of skipped
        // would push it above 224.
        EXPECT_EQ(operation.getInt64(0).value, 224);
    }
    // The upgrade adds a column the current schema already has: on its own it cannot run twice.
    EXPECT_FALSE(connection.execute(sqltext_diff_v2()));
    EXPECT_TRUE(connection.close());
}

} // namespace
} // namespace qm::test
