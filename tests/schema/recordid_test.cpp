// Typed row ids: validity, comparison, and the normalised reading of id columns.

#include "qm/core/string.h"
#include "qm/db/sqlite.h"
#include "qm/schema/recordid.h"
#include "support/core_fixture.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <map>
#include <unordered_set>

namespace qm::test {
namespace {

using RecordIdTest = CoreTest;

TEST_F(RecordIdTest, OnlyIdsAboveZeroAreValid) {
    struct Case {
        s64 value;
        bool valid;
    };
    // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold, so an id that
    // passed through floating point would come back changed.
    const Case cases[] = {{-5, false}, {-1, false}, {0, false}, {1, true}, {9007199254740993LL, true}};
    for (const Case& c : cases) {
        EXPECT_EQ(PhotoId(c.value).isValid(), c.valid) << c.value;
        EXPECT_EQ(PhotoId(c.value).value, c.value) << "a constructed id keeps its value";
    }
    EXPECT_EQ(CameraId().value, -1);
    EXPECT_FALSE(CameraId().isValid());
}

// Zero and the negative values all collapse to -1, so two unset ids compare equal whatever the
// source held: 0 and -5 both give -1, while 42 stays 42.
TEST_F(RecordIdTest, NormalisedTurnsEveryValueBelowOneIntoUnset) {
    struct Case {
        s64 value;
        s64 expected;
    };
    const Case cases[] = {{0, -1}, {-5, -1}, {-1, -1}, {1, 1}, {42, 42}};
    for (const Case& c : cases)
        EXPECT_EQ(NodeId::normalised(c.value).value, c.expected) << c.value;
}

TEST_F(RecordIdTest, IdsCompareByValueAndServeAsKeys) {
    EXPECT_EQ(NodeId(7), NodeId(7));
    EXPECT_NE(NodeId(7), NodeId(8));
    EXPECT_LT(NodeId(7), NodeId(8));
    // The keys go in as 3, then 1. The entry for 1 comes first only because the map orders ids by
    // value.
    std::map<NodeId, int> ordered{{NodeId(3), 3}, {NodeId(1), 1}};
    EXPECT_EQ(ordered.begin()->second, 1);
    std::unordered_set<NodeId> hashed{NodeId(5), NodeId(5), NodeId(6)};
    EXPECT_EQ(hashed.size(), 2u);
}

TEST_F(RecordIdTest, IdColumnsReadNormalised) {
    TempDir folder;
    DbConnection connection;
    ASSERT_TRUE(connection.open(string_make(folder.file("ids.sqlite").c_str())));
    {
        // The statement and the operation live in this inner block so that both are gone before
        // the connection is closed and its result checked.
        DbStatement statement(connection, string_make("SELECT 7, 0, -5, NULL, 'text', 9007199254740993"));
        DbOperation operation(statement);
        ASSERT_EQ(operation.step().value, DbOperation::RowReady);
        struct Case {
            int column;
            s64 expected;
            bool ok;
        };
        // NULL and 'text' hold no number, yet they read as -1 with ok still true. Only column 6,
        // one past the six selected (0 to 5), turns ok false.
        const Case cases[] = {{0, 7, true},  {1, -1, true}, {2, -1, true},
                              {3, -1, true}, {4, -1, true}, {5, 9007199254740993LL, true},
                              {6, -1, false}};
        for (const Case& c : cases) {
            const Result<PhotoId> id = db_read_id<SCHEMATABLE_photos>(operation, c.column);
            EXPECT_EQ(id.value.value, c.expected) << "column " << c.column;
            EXPECT_EQ(id.ok, c.ok) << "column " << c.column;
        }
    }
    EXPECT_TRUE(connection.close());
}

} // namespace
} // namespace qm::test
