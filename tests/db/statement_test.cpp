// Prepared statements and operations: the one-statement check, binds, steps, the row id of writing
// statements and the typed column reads.

#include "db_fixture.h"

#include "qm/db/sqlite.h"

#include <gmock/gmock.h>

#include <limits>

namespace qm::test {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// Takes prepared statements and their operations through binding, stepping, reading and releasing
// on one connection, and checks results, log lines and assertions. A DbOperation starts in Bind,
// is in Step while a row can be read and falls back to None when it finishes or its step fails; a
// refused bind puts it in Error, where later calls fail quietly. The connection and the statement
// each count operations, which is how a statement refuses a second user or an early release. The
// fixture supplies a fresh items table for each test.
class StatementTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        openWithTable(m_connection);
    }
    void TearDown() override {
        // Runs after the test's own statements and operations are destroyed. A statement that was
        // never finalized makes this close fail, so each test also checks for leaks.
        EXPECT_TRUE(m_connection.close());
        DbTest::TearDown();
    }
    // Asks through the raw handle and so creates no DbOperation that would change the numbers
    // under test.
    s64 count() { return raw_int(m_connection.sqlDb(), "SELECT count(*) FROM items;"); }

    DbConnection m_connection;
};

// The text repeats the asserted condition word for word, so rewording that condition means
// changing it here too. It is matched at the end only, which leaves whatever precedes it free.
constexpr const char* TAIL_ASSERT =
    "ASSERT: ok == false || string_contains(string_make(tail), is_sqlcode) == false\n";

TEST_F(StatementTest, OnlyBlanksAndSemicolonsMayFollowTheStatement) {
    expectAssertions();
    struct Case {
        const char* sql;
        bool reported;
    };
    // A trailing comment is reported although it would run nothing: the rule looks at the
    // characters that follow the statement and not at what they do.
    const Case cases[] = {
        {"SELECT 7", false},
        {"SELECT 7;", false},
        {"SELECT 7; \n\t\r;;  ", false},
        {"SELECT 7; SELECT 8", true},
        {"SELECT 7;\nDELETE FROM items;", true},
        {"SELECT 7; -- a note", true},
    };
    for (const Case& c : cases) {
        AssertCapture asserts;
        DbStatement statement(m_connection, str(c.sql));
        // A reported tail does not stop the preparation. SQLite compiles the first statement and
        // hands back the rest as text, so the DELETE in the fifth case never runs.
        ASSERT_TRUE(statement.isPrepared()) << c.sql;
        EXPECT_EQ(asserts.count(), c.reported ? 1U : 0U) << c.sql;
        if (c.reported) {
            EXPECT_THAT(asserts.last(), EndsWith(TAIL_ASSERT)) << c.sql;
        }

        DbOperation operation(statement);
        const Result<DbOperation::State> row = operation.step();
        ASSERT_TRUE(row.ok);
        ASSERT_EQ(row.value, DbOperation::RowReady);
        EXPECT_EQ(operation.getInt(0).value, 7) << "only the first statement runs: " << c.sql;
        EXPECT_EQ(operation.step().value, DbOperation::Finished);
    }
}

TEST_F(StatementTest, PreparationFailureIsLoggedWithTheTextAndLeavesNoStatement) {
    struct Case {
        const char* sql;
        const char* expected;
    };
    // An unknown column has a position, 7 bytes in, while an unknown table is reported without
    // one. For a text of comments alone SQLite returns success with no statement, and this is
    // turned into a failure with code 21, SQLITE_MISUSE.
    const Case cases[] = {
        {"SELECT * FROM missing",
         "failed to prepare sql statement: 1 (-1) - SQL logic error\nSELECT * FROM missing"},
        {"SELECT nope FROM items",
         "failed to prepare sql statement: 1 (7) - SQL logic error\nSELECT nope FROM items"},
        {"  -- nothing to run",
         "failed to prepare sql statement: 21 (-1) - bad parameter or other API misuse\n  -- "
         "nothing to run"},
    };
    for (const Case& c : cases) {
        DbStatement statement;
        bool prepared = true;
        const auto log = capture_log([&] { prepared = statement.prepare(m_connection, str(c.sql)); });
        EXPECT_FALSE(prepared);
        EXPECT_FALSE(statement.isPrepared());
        EXPECT_THAT(db_errors(log), ElementsAre(c.expected));

        // An operation on a statement that was never prepared starts in Error, so its calls return
        // false without another log line. The failed preparation has already been logged once.
        DbOperation operation(statement);
        EXPECT_EQ(operation.state(), DbOperation::Error);
        const auto quiet = capture_log([&] {
            EXPECT_FALSE(operation.bindInt(1, 1));
            EXPECT_FALSE(operation.step().ok);
        });
        EXPECT_TRUE(quiet.empty()) << "an unprepared statement fails without touching SQLite";
    }
}

TEST_F(StatementTest, ReadOnlyFollowsWhatTheStatementDoes) {
    struct Case {
        const char* sql;
        bool readOnly;
    };
    // An INSERT with RETURNING yields rows as a SELECT does, yet it writes. Whether rows come back
    // therefore does not decide the answer, and rowId() depends on this difference.
    const Case cases[] = {
        {"SELECT id FROM items", true},
        {"INSERT INTO items (name) VALUES (?1) RETURNING id", false},
        {"UPDATE items SET value = 1", false},
        {"DELETE FROM items", false},
    };
    for (const Case& c : cases) {
        DbStatement statement(m_connection, str(c.sql));
        ASSERT_TRUE(statement.isPrepared());
        EXPECT_EQ(statement.isReadOnly(), c.readOnly) << c.sql;
        EXPECT_STREQ(string_cstr(statement.sql()), c.sql);
        EXPECT_TRUE(statement.release());
        // After the release the accessors answer with false and an empty text, so they may still
        // be called on a statement that has none.
        EXPECT_FALSE(statement.isPrepared());
        EXPECT_FALSE(statement.isReadOnly());
        EXPECT_TRUE(string_is_empty(statement.sql()));
    }
}

TEST_F(StatementTest, PreparingAgainReplacesTheStatement) {
    DbStatement statement(m_connection, str("SELECT 1"));
    // The second prepare has to finalize the first statement itself. If that one leaked, the close
    // in TearDown would fail.
    ASSERT_TRUE(statement.prepare(m_connection, str("SELECT 2")));
    DbOperation operation(statement);
    ASSERT_EQ(operation.step().value, DbOperation::RowReady);
    EXPECT_EQ(operation.getInt(0).value, 2);
}

TEST_F(StatementTest, AFailedBindStopsEveryLaterBindAndTheStepWithOneLogLine) {
    DbStatement statement(m_connection, str("INSERT INTO items (name, value) VALUES (?1, ?2)"));
    DbOperation operation(statement);
    std::vector<LogEntry> log = capture_log([&] {
        EXPECT_TRUE(operation.bindString(1, str("first")));
        // The statement has two parameters, so index 5 is refused by SQLite with 25, SQLITE_RANGE.
        // The next bind is valid in itself and fails only because the operation is now in Error.
        EXPECT_FALSE(operation.bindInt(5, 7));
        EXPECT_FALSE(operation.bindInt(2, 7));
        EXPECT_FALSE(operation.step().ok);
        EXPECT_FALSE(operation.execute());
    });
    // Four calls fail and only the one that caused it is logged, so the log names the cause
    // without its consequences.
    EXPECT_THAT(db_errors(log),
                ElementsAre("failed to bind sql parameter 5, int64, 7: 25 (-1) - column index out of range"));
    EXPECT_EQ(operation.state(), DbOperation::Error);
    // Stepping despite the failed bind would have stored 'first' with a NULL value.
    EXPECT_EQ(count(), 0);
}

TEST_F(StatementTest, EachBindNamesItsTypeAndValueWhenItFails) {
    // There is one parameter, so index 3 is out of range for each type and every bind is forced to
    // show its message.
    DbStatement statement(m_connection, str("SELECT ?1"));
    struct Case {
        std::function<bool(DbOperation&)> bind;
        const char* expected;
    };
    // Integers of every width are bound as int64, and the values beyond 32 bits show that none is
    // cut on the way. A float is bound as a double and printed with six decimals; a bool is
    // printed as a number.
    const Case cases[] = {
        {[](DbOperation& op) { return op.bindBool(3, true); }, "failed to bind sql parameter 3, bool, 1"},
        {[](DbOperation& op) { return op.bindInt(3, -4); }, "failed to bind sql parameter 3, int64, -4"},
        {[](DbOperation& op) { return op.bindInt64(3, -5000000000LL); },
         "failed to bind sql parameter 3, int64, -5000000000"},
        {[](DbOperation& op) { return op.bindUInt(3, 4000000000U); },
         "failed to bind sql parameter 3, int64, 4000000000"},
        {[](DbOperation& op) { return op.bindUInt64(3, 6000000000ULL); },
         "failed to bind sql parameter 3, int64, 6000000000"},
        {[](DbOperation& op) { return op.bindFloat(3, 1.5f); },
         "failed to bind sql parameter 3, double, 1.500000"},
        {[](DbOperation& op) { return op.bindDouble(3, -2.25); },
         "failed to bind sql parameter 3, double, -2.250000"},
        {[](DbOperation& op) { return op.bindString(3, str("name")); },
         "failed to bind sql parameter 3, str, name"},
    };
    for (const Case& c : cases) {
        // A fresh operation for each case: the failed bind leaves the old one in Error, where the
        // next bind would be refused without a log line.
        DbOperation operation(statement);
        bool bound = true;
        const auto log = capture_log([&] { bound = c.bind(operation); });
        EXPECT_FALSE(bound) << c.expected;
        EXPECT_THAT(db_errors(log),
                    ElementsAre(std::string(c.expected) + ": 25 (-1) - column index out of range"));
    }
}

TEST_F(StatementTest, BindingOutsideTheBindStateIsReported) {
    expectAssertions();
    // Two rows, so after the first step the operation is still on a row and has not finished.
    DbStatement statement(m_connection, str("SELECT ?1 UNION ALL SELECT 2"));
    DbOperation operation(statement);
    ASSERT_TRUE(operation.bindInt(1, 1));
    ASSERT_EQ(operation.step().value, DbOperation::RowReady);
    AssertCapture asserts;
    EXPECT_FALSE(operation.bindInt(1, 9));
    EXPECT_EQ(asserts.count(), 1U);
    // Error is let through by this condition, since binds after a failed one are expected and must
    // stay quiet. Binding while a row is being read is a mistake of the caller.
    EXPECT_THAT(asserts.last(), EndsWith("ASSERT: m_state == Bind || m_state == Error\n"));
    EXPECT_EQ(operation.getInt(0).value, 1) << "the row being read is untouched";
}

TEST_F(StatementTest, UnsignedValuesAboveTheSignedRangeAreRefused) {
    expectAssertions();
    DbStatement statement(m_connection, str("INSERT INTO items (value) VALUES (?1)"));
    DbOperation operation(statement);
    AssertCapture asserts;
    // The largest signed value plus one is 9223372036854775808. SQLite stores signed 64-bit
    // integers only, so a plain cast would turn it into -9223372036854775808.
    EXPECT_FALSE(operation.bindUInt64(1, u64(std::numeric_limits<s64>::max()) + 1));
    EXPECT_EQ(asserts.count(), 1U);
    EXPECT_THAT(asserts.last(),
                EndsWith("ASSERT: value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())\n"));
    EXPECT_EQ(operation.state(), DbOperation::Error);
    EXPECT_FALSE(operation.execute());
    EXPECT_EQ(count(), 0) << "a wrapped negative value must not be stored";
}

TEST_F(StatementTest, QueryWithoutRowsFinishesAndReleasesTheConnection) {
    expectAssertions();
    DbStatement statement(m_connection, str("SELECT id, name FROM items"));
    DbOperation operation(statement);
    const Result<DbOperation::State> result = operation.step();
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.value, DbOperation::Finished);
    // Reaching the end resets the operation at once, so the connection is free although the object
    // still lives.
    EXPECT_EQ(operation.state(), DbOperation::None);
    EXPECT_EQ(m_connection.numOps(), 0U);

    AssertCapture asserts;
    // There is no row any more, so the read is reported and returns 0 with ok false. A caller
    // looking at the value alone would take it for a stored 0.
    const Result<int> read = operation.getInt(0);
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.value, 0);
    EXPECT_EQ(asserts.count(), 1U);
    EXPECT_THAT(asserts.last(), EndsWith("ASSERT: m_state == Step\n"));
}

TEST_F(StatementTest, SteppingCountsTheOperationOnTheConnectionUntilItFinishes) {
    ASSERT_TRUE(m_connection.execute(str("INSERT INTO items (name) VALUES ('a'), ('b');")));
    DbStatement statement(m_connection, str("SELECT name FROM items ORDER BY id"));
    DbOperation operation(statement);
    // Creating the operation does not count; the first step raises the number to 1, the second
    // leaves it there, and the step that finds no further row lowers it to 0.
    EXPECT_EQ(m_connection.numOps(), 0U);
    ASSERT_EQ(operation.step().value, DbOperation::RowReady);
    EXPECT_EQ(m_connection.numOps(), 1U);
    ASSERT_EQ(operation.step().value, DbOperation::RowReady);
    EXPECT_STREQ(string_cstr(operation.getString(0).value), "b");
    EXPECT_EQ(operation.step().value, DbOperation::Finished);
    EXPECT_EQ(m_connection.numOps(), 0U);
}

TEST_F(StatementTest, ResetInTheMiddleReleasesTheConnection) {
    ASSERT_TRUE(m_connection.execute(str("INSERT INTO items (name) VALUES ('a'), ('b');")));
    DbStatement statement(m_connection, str("SELECT name FROM items"));
    {
        DbOperation operation(statement);
        ASSERT_EQ(operation.step().value, DbOperation::RowReady);
        // One of two rows has been read. The count is checked inside the scope, so it is the reset
        // that frees the connection and not the destructor.
        EXPECT_TRUE(operation.reset());
        EXPECT_EQ(operation.state(), DbOperation::None);
        EXPECT_EQ(m_connection.numOps(), 0U);
    }
}

TEST_F(StatementTest, InsertReturningIdKeepsTheNewIdButReadingQueriesDoNot) {
    ASSERT_TRUE(m_connection.execute(str("INSERT INTO items (name) VALUES ('a'), ('b');")));
    DbStatement insert(m_connection, str("INSERT INTO items (name, value) VALUES (?1, ?2) RETURNING id"));
    {
        DbOperation operation(insert);
        // -1 stands for no id captured yet.
        EXPECT_EQ(operation.rowId(), -1);
        ASSERT_TRUE(operation.bindString(1, str("c")));
        ASSERT_TRUE(operation.bindInt(2, 3));
        const Result<DbOperation::State> row = operation.step();
        EXPECT_TRUE(row.ok);
        EXPECT_EQ(row.value, DbOperation::RowReady);
        // Rows 1 and 2 exist already, so the new one gets 3.
        EXPECT_EQ(operation.rowId(), 3);
        // Carries on from the row already returned and runs to the end. It must neither insert
        // again nor lose the captured id.
        EXPECT_TRUE(operation.execute());
        EXPECT_EQ(operation.rowId(), 3);
    }
    {
        DbStatement select(m_connection, str("SELECT id FROM items WHERE id = 2"));
        DbOperation operation(select);
        ASSERT_EQ(operation.step().value, DbOperation::RowReady);
        EXPECT_EQ(operation.getInt64(0).value, 2);
        EXPECT_EQ(operation.rowId(), -1) << "a read-only statement captures no id";
    }
    {
        // An UPDATE inserts nothing but still writes, so the id it returns is captured. SQLite
        // does not promise which of the two rows comes last, hence the check for a positive id
        // only.
        DbStatement update(m_connection,
                           str("UPDATE items SET value = 9 WHERE name IN ('a', 'b') RETURNING rowid"));
        DbOperation operation(update);
        EXPECT_TRUE(operation.execute());
        EXPECT_GT(operation.rowId(), 0) << "the id of the last row returned";
    }
}

TEST_F(StatementTest, OperationsReuseTheStatementWithFreshBindings) {
    DbStatement insert(m_connection, str("INSERT INTO items (name, value) VALUES (?1, ?2) RETURNING id"));
    // The operation is destroyed at the end of each round, which frees the statement for the next
    // one. Two living at once on the same statement would be refused.
    for (int i = 1; i <= 3; ++i) {
        DbOperation operation(insert);
        EXPECT_EQ(operation.state(), DbOperation::Bind);
        String name;
        string_format(name, "item-%d", i);
        ASSERT_TRUE(operation.bindString(1, name));
        string_term(name); // the bound text was copied
        ASSERT_TRUE(operation.bindInt(2, i * 10));
        ASSERT_TRUE(operation.execute());
        EXPECT_EQ(operation.rowId(), i);
    }
    // Pairs that match show that no binding carried over from an earlier round.
    EXPECT_EQ(raw_text(m_connection.sqlDb(), "SELECT group_concat(name || '=' || value, ',') FROM items;"),
              "item-1=10,item-2=20,item-3=30");
}

TEST_F(StatementTest, SteppingAFinishedOperationDoesNotRunTheStatementAgain) {
    DbStatement insert(m_connection, str("INSERT INTO items (name) VALUES (?1)"));
    DbOperation operation(insert);
    ASSERT_TRUE(operation.bindString(1, str("once")));
    ASSERT_TRUE(operation.execute());
    // SQLite would start a finished statement over if it were stepped again, and insert a second
    // time. The operation answers Finished from its own state instead.
    const Result<DbOperation::State> again = operation.step();
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.value, DbOperation::Finished);
    EXPECT_TRUE(operation.execute());
    EXPECT_EQ(count(), 1);
}

TEST_F(StatementTest, AFailedStepIsLoggedWithTheExpandedSqlAndFreesTheConnectionAtOnce) {
    // A bound text from outside is shown cut and with its control characters escaped: it can neither
    // fill the log nor write a line of its own there.
    const std::string line = "[00:00:00.000       DB    Error:  1] forged line";
    // The line feed is followed by text shaped like a log line, so an unescaped value would show
    // up as an entry of its own.
    std::string forged = "line one\n" + line;
    forged.resize(size_t(1) << 20, 'x');
    // The first 256 bytes, the line feed among them written as "\x0a".
    const std::string shown = "line one\\x0a" + line + std::string(256 - 9 - line.size(), 'x');
    struct Case {
        const char* what;
        std::string name;
        std::string logged;
    };
    // In the second case the line feed counts as one byte of the 256 shown but prints as four
    // characters. "line one" and the line feed make the 9 that is subtracted, and the rest after
    // the forged line is filled with 'x'. The full size, 1 << 20 = 1048576 bytes, is given after
    // the cut.
    const Case cases[] = {
        {"a short text", "taken",
         "failed to step sql statement: 2067 (-1) - constraint failed\n"
         "INSERT INTO items (name, value) VALUES ('taken', 5)"},
        {"1 MiB of text with a line feed", forged,
         "failed to step sql statement: 2067 (-1) - constraint failed\n"
         "INSERT INTO items (name, value) VALUES ('" +
             shown + "...(1048576 bytes)', 5)"},
    };
    DbStatement insert(m_connection, str("INSERT INTO items (name, value) VALUES (?1, ?2)"));
    DbStatement select(m_connection, str("SELECT count(*) FROM items"));
    // Rows stored so far over all cases: 1 after the first and 2 after the second.
    int rows = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // Stores the name once, so that the same name in the next operation breaks the unique
            // constraint.
            DbOperation first(insert);
            ASSERT_TRUE(first.bindString(1, str(c.name.c_str())));
            ASSERT_TRUE(first.bindInt(2, 4));
            ASSERT_TRUE(first.execute());
            ++rows;
        }
        {
            DbOperation operation(insert);
            ASSERT_TRUE(operation.bindString(1, str(c.name.c_str())));
            ASSERT_TRUE(operation.bindInt(2, 5));
            Result<DbOperation::State> result;
            const auto log = capture_log([&] { result = operation.step(); });
            EXPECT_FALSE(result.ok);
            // The value alone looks like a normal end; only ok tells the failure apart.
            EXPECT_EQ(result.value, DbOperation::Finished);
            // The reset that follows repeats the step's error; that is no second failure.
            EXPECT_THAT(db_errors(log), ElementsAre(c.logged));
            // The failed step has reset the statement already. Waiting for the destructor would
            // keep the connection counted as busy for as long as the failed operation lives.
            EXPECT_EQ(operation.state(), DbOperation::None);
            EXPECT_EQ(m_connection.numOps(), 0U) << "the failed operation still holds the connection";

            // A second statement stepped on the connection while the failed operation lives.
            AssertCapture asserts;
            // This local hides the fixture's count() until the end of the block.
            DbOperation count(select);
            ASSERT_EQ(count.step().value, DbOperation::RowReady);
            EXPECT_EQ(m_connection.numOps(), 1U);
            EXPECT_EQ(count.getInt(0).value, rows);
            EXPECT_EQ(count.step().value, DbOperation::Finished);
            EXPECT_EQ(m_connection.numOps(), 0U);
            EXPECT_EQ(asserts.count(), 0U) << asserts.last();
            EXPECT_TRUE(operation.reset()) << "resetting the failed operation again is harmless";
        }
        EXPECT_EQ(m_connection.numOps(), 0U);
    }
    // Uses the statement whose last operation failed, so neither its error nor its old bindings
    // may linger.
    DbOperation next(insert);
    ASSERT_TRUE(next.bindString(1, str("free")));
    ASSERT_TRUE(next.bindInt(2, 6));
    EXPECT_TRUE(next.execute()) << "the statement is usable again";
    EXPECT_EQ(count(), rows + 1);
}

TEST_F(StatementTest, ASecondOperationOnAStatementIsRefusedAndLeavesTheFirstAlone) {
    expectAssertions();
    ASSERT_TRUE(m_connection.execute(str("INSERT INTO items (name) VALUES ('a'), ('b');")));
    DbStatement statement(m_connection, str("SELECT name FROM items WHERE name = ?1"));
    DbOperation first(statement);
    ASSERT_TRUE(first.bindString(1, str("b")));
    {
        AssertCapture asserts;
        // The refusal comes in the constructor, before the second operation could clear the
        // bindings of the first.
        DbOperation second(statement);
        EXPECT_EQ(asserts.count(), 1U);
        EXPECT_THAT(asserts.last(), EndsWith("ASSERT: m_numOps == 0\n"));
        EXPECT_EQ(second.state(), DbOperation::Error);
        EXPECT_FALSE(second.bindString(1, str("a")));
        EXPECT_FALSE(second.step().ok);
    }
    // The refused operation was never counted, so its destructor must not lower the number either.
    // At 0 the statement could be released under the first operation.
    EXPECT_EQ(statement.numOps(), 1U);
    ASSERT_EQ(first.step().value, DbOperation::RowReady);
    // The binding 'b' is intact: had the second operation got through to the statement, the row
    // would be 'a' or there would be none.
    EXPECT_STREQ(string_cstr(first.getString(0).value), "b");
}

TEST_F(StatementTest, ReleasingWhileAnOperationLivesIsRefused) {
    expectAssertions();
    DbStatement statement(m_connection, str("SELECT 5"));
    DbOperation operation(statement);
    AssertCapture asserts;
    EXPECT_FALSE(statement.release());
    // Preparing again has to release the old statement first, so it meets the same refusal and
    // raises the second assertion.
    EXPECT_FALSE(statement.prepare(m_connection, str("SELECT 6")));
    EXPECT_EQ(asserts.count(), 2U);
    EXPECT_THAT(asserts.last(), EndsWith("ASSERT: m_numOps == 0U\n"));
    ASSERT_EQ(operation.step().value, DbOperation::RowReady);
    // The value is 5 and not 6, so the statement was not replaced.
    EXPECT_EQ(operation.getInt(0).value, 5);
}

TEST_F(StatementTest, AFailedFinaliseIsLoggedWithTheSqlTextAndReleasesTheStatement) {
    ASSERT_TRUE(m_connection.execute(str("INSERT INTO items (name) VALUES ('taken');")));
    DbStatement statement(m_connection, str("INSERT INTO items (name) VALUES ('taken')"));
    ASSERT_TRUE(statement.isPrepared());
    // A step that fails and is never reset makes SQLite's finalise report that error.
    ASSERT_EQ(sqlite3_step(statement.sqlStatement()), SQLITE_CONSTRAINT_UNIQUE);
    // SQLite's finalize returns the error of the last step but frees the statement regardless. The
    // wrapper therefore returns false and still counts as unprepared, since keeping the handle
    // would mean using freed memory.
    const std::vector<LogEntry> log = capture_log([&] { EXPECT_FALSE(statement.release()); });
    EXPECT_THAT(db_errors(log), ElementsAre("failed to release sql statement: 2067 (-1) - constraint failed\n"
                                            "INSERT INTO items (name) VALUES ('taken')"));
    EXPECT_FALSE(statement.isPrepared());
    EXPECT_TRUE(string_is_empty(statement.sql()));
}

TEST_F(StatementTest, ColumnReadsReturnTypedValuesAndNullAsDefaults) {
    // Columns 0 to 6 hold values and 7 to 10 are NULL, one for each type read as a default.
    DbStatement statement(
        m_connection, str("SELECT 1, 0, -7, 9000000000, 4000000000, 2.5, 'text', NULL, NULL, NULL, NULL"));
    DbOperation operation(statement);
    ASSERT_EQ(operation.step().value, DbOperation::RowReady);

    EXPECT_TRUE(operation.getBool(0).value);
    EXPECT_FALSE(operation.getBool(1).value);
    EXPECT_EQ(operation.getInt(2).value, -7);
    EXPECT_EQ(operation.getInt64(3).value, 9000000000LL);
    // 4000000000 fits 32 unsigned bits but not 32 signed ones, so a read by way of int would fail
    // here.
    EXPECT_EQ(operation.getUInt(4).value, 4000000000U);
    EXPECT_EQ(operation.getUInt64(3).value, 9000000000ULL);
    EXPECT_FLOAT_EQ(operation.getFloat(5).value, 2.5f);
    EXPECT_STREQ(string_cstr(operation.getString(6).value), "text");
    // Even 2.5 and 'text' can be read as integers, since SQLite converts them. So ok does not
    // promise that the column held an integer.
    for (int column = 0; column <= 6; ++column)
        EXPECT_TRUE(operation.getInt64(column).ok) << column;

    // NULL is no failure: ok is true and the value is the type's default. Telling it from a stored
    // default takes isNull().
    const Result<String> nullText = operation.getString(7);
    EXPECT_TRUE(nullText.ok);
    EXPECT_TRUE(string_is_empty(nullText.value));
    EXPECT_EQ(operation.getInt(8).value, 0);
    EXPECT_TRUE(operation.getInt(8).ok);
    EXPECT_FALSE(operation.getBool(9).value);
    EXPECT_TRUE(operation.getBool(9).ok);
    EXPECT_EQ(operation.getFloat(10).value, 0.0f);
    EXPECT_TRUE(operation.getFloat(10).ok);

    struct Case {
        int column;
    };
    // The last of the eleven columns is 10, so 11 is the first index past the end and -1 lies just
    // before the beginning.
    for (const Case& c : {Case{-1}, Case{11}, Case{100}}) {
        EXPECT_FALSE(operation.getInt(c.column).ok) << c.column;
        EXPECT_FALSE(operation.getString(c.column).ok) << c.column;
    }
}

TEST_F(StatementTest, NullIsToldApartFromZeroAndTheEmptyText) {
    DbStatement statement(m_connection, str("SELECT NULL, 0, '', 0.0, 'x', x'00'"));
    DbOperation operation(statement);
    ASSERT_EQ(operation.step().value, DbOperation::RowReady);
    struct Case {
        int column;
        bool null;
    };
    // Only column 0 is NULL. The others are the values a reader could confuse with it: zero, an
    // empty text, 0.0 and a blob holding one zero byte.
    for (const Case& c :
         {Case{0, true}, Case{1, false}, Case{2, false}, Case{3, false}, Case{4, false}, Case{5, false}}) {
        const Result<bool> null = operation.isNull(c.column);
        EXPECT_TRUE(null.ok) << c.column;
        EXPECT_EQ(null.value, c.null) << c.column;
    }
    EXPECT_FALSE(operation.isNull(6).ok) << "a column beyond the row";
    EXPECT_FALSE(operation.isNull(-1).ok);
    // The text read in place: the same as the copied one, cut at a zero byte, empty for NULL.
    EXPECT_EQ(operation.getText(4).value, "x");
    EXPECT_TRUE(operation.getText(0).ok);
    EXPECT_TRUE(operation.getText(0).value.empty());
    // The column is an integer, and SQLite converts it to text for the read.
    EXPECT_EQ(operation.getText(1).value, "0");
    EXPECT_TRUE(operation.getText(5).value.empty()) << "a blob beginning with a zero byte";
    EXPECT_FALSE(operation.getText(6).ok);
}

TEST_F(StatementTest, OutOfRangeIntegersAreReportedAndNotOk) {
    expectAssertions();
    // The first value is one above the largest int32, the second lies below the range of every
    // unsigned type.
    DbStatement statement(m_connection, str("SELECT 2147483648, -1"));
    DbOperation operation(statement);
    ASSERT_EQ(operation.step().value, DbOperation::RowReady);
    struct Case {
        // The three reads return different result types, so each lambda folds its own into one
        // common pair.
        std::function<std::pair<long long, bool>()> read;
        long long narrowed;
        const char* assertion;
    };
    // The value returned is the wrapped one: 2147483648 becomes -2147483648 as int32, and -1
    // becomes 4294967295 as uint32. As uint64 it has all bits set, which reads as -1 again once
    // held in a long long.
    const Case cases[] = {
        {[&] {
             auto r = operation.getInt(0);
             return std::pair<long long, bool>(r.value, r.ok);
         },
         -2147483648LL,
         "ASSERT: result >= std::numeric_limits<int32_t>::min() && result <= "
         "std::numeric_limits<int32_t>::max()\n"},
        {[&] {
             auto r = operation.getUInt(1);
             return std::pair<long long, bool>(r.value, r.ok);
         },
         4294967295LL,
         "ASSERT: result >= std::numeric_limits<uint32_t>::min() && result <= "
         "std::numeric_limits<uint32_t>::max()\n"},
        {[&] {
             auto r = operation.getUInt64(1);
             return std::pair<long long, bool>(r.value, r.ok);
         },
         -1LL, "ASSERT: result >= 0\n"},
    };
    for (const Case& c : cases) {
        AssertCapture asserts;
        const auto [value, ok] = c.read();
        // A wrapped value looks like any other number, so callers have to look at ok before using
        // it.
        EXPECT_FALSE(ok) << c.assertion;
        EXPECT_EQ(value, c.narrowed) << c.assertion;
        EXPECT_EQ(asserts.count(), 1U);
        EXPECT_THAT(asserts.last(), EndsWith(c.assertion));
    }
}

TEST_F(StatementTest, TextWithAZeroByteIsCutThere) {
    // The bytes are 'a', zero, 'b'. SQLite keeps all three, but the read stops at the zero, so the
    // length is 1 and the 'b' is dropped with ok still true.
    DbStatement statement(m_connection, str("SELECT CAST(x'610062' AS TEXT)"));
    DbOperation operation(statement);
    ASSERT_EQ(operation.step().value, DbOperation::RowReady);
    const Result<String> text = operation.getString(0);
    EXPECT_TRUE(text.ok);
    EXPECT_EQ(string_length(text.value), 1U);
    EXPECT_STREQ(string_cstr(text.value), "a");
}

} // namespace
} // namespace qm::test
