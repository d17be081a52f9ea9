// Prepared statements and operations: binding, stepping, the row id of writing statements and the
// typed column reads.

#include "qm/db/sqlite.h"

#include "qm/core/log.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <cstdarg>
#include <limits>

namespace qm {

namespace {

// True for every character that would start SQL code after the first statement of a text.
bool is_sqlcode(u32 c) {
    return c != '\t' && c != '\n' && c != '\r' && c != ' ' && c != ';';
}

} // namespace

// ---- the statement -------------------------------------------------------------------------------

DbStatement::DbStatement(DbConnection& connection, const string_t& sql) {
    prepare(connection, sql);
}

DbStatement::~DbStatement() {
    release();
}

bool DbStatement::release() {
    QM_ASSERT(m_numOps == 0U);
    // An operation still refers to the SQLite statement; finalising it now would leave that
    // operation with a dangling handle.
    if (m_numOps != 0U) return false;
    bool ok = true;
    if (m_sqlst != nullptr) {
        // SQLite finalises the statement even when it reports the error of its last step, so the
        // handle is gone either way: the error is logged with the stored text, not the freed handle.
        ok = db_succeeded(m_sqldb, nullptr, sqlite3_finalize(m_sqlst), m_sql,
                          "failed to release sql statement");
    }
    m_connection = nullptr;
    m_sqldb = nullptr;
    m_sqlst = nullptr;
    string_clear(m_sql);
    m_readOnly = false;
    m_numOps = 0;
    return ok;
}

bool DbStatement::prepare(DbConnection& connection, const string_t& sql) {
    release();
    if (m_numOps != 0U) return false;

    m_connection = &connection;
    m_sqldb = connection.sqlDb();
    m_sql = sql;
    m_readOnly = false;

    const char* tail = nullptr;
    const int rc =
        sqlite3_prepare_v2(m_sqldb, string_cstr(m_sql), int(string_length(m_sql) + 1), &m_sqlst, &tail);
    const bool ok = rc == SQLITE_OK;
    if (!ok) {
        db_log_error(m_sqldb, nullptr, rc, m_sql, "failed to prepare sql statement");
        m_sqlst = nullptr;
        return false;
    }
    if (m_sqlst == nullptr) {
        // The text holds only blanks or comments: there is nothing to run.
        db_log_error(m_sqldb, nullptr, SQLITE_MISUSE, m_sql, "failed to prepare sql statement");
        return false;
    }
    QM_ASSERT(ok == false || string_contains(string_make(tail), is_sqlcode) == false);
    m_readOnly = sqlite3_stmt_readonly(m_sqlst) != 0;
    return true;
}

// ---- the operation -------------------------------------------------------------------------------

DbOperation::DbOperation(DbStatement& statement) {
    if (statement.numOps() != 0U) {
        // A second operation would rebind and reset the statement under the first one's feet: this
        // one stays in Error and never touches the statement.
        QM_ASSERT_FAIL("m_numOps == 0");
        m_state = Error;
        return;
    }
    m_statement = &statement;
    m_connection = statement.connection();
    m_sqlst = statement.sqlStatement();
    m_sqldb = m_sqlst ? sqlite3_db_handle(m_sqlst) : nullptr;
    m_state = m_sqlst ? Bind : Error;
    statement.incrOp();
}

DbOperation::~DbOperation() {
    reset();
    if (m_statement) m_statement->decrOp();
}

bool DbOperation::canBind() {
    QM_ASSERT(m_state == Bind || m_state == Error);
    return m_state == Bind;
}

bool DbOperation::bindSucceeded(int rc, const char* format, ...) {
    if (rc == SQLITE_OK) return true;
    va_list args;
    va_start(args, format);
    db_log_verror(m_sqldb, nullptr, rc, string_t{}, format, args);
    va_end(args);
    m_state = Error;
    return false;
}

bool DbOperation::bindBool(int index, bool value) {
    if (!canBind()) return false;
    const int rc = sqlite3_bind_int64(m_sqlst, index, value ? 1 : 0);
    return bindSucceeded(rc, "failed to bind sql parameter %d, bool, %d", index, int(value));
}

bool DbOperation::bindInt(int index, s32 value) {
    if (!canBind()) return false;
    const int rc = sqlite3_bind_int64(m_sqlst, index, sqlite3_int64(value));
    return bindSucceeded(rc, "failed to bind sql parameter %d, int64, %d", index, value);
}

bool DbOperation::bindInt64(int index, s64 value) {
    if (!canBind()) return false;
    const int rc = sqlite3_bind_int64(m_sqlst, index, sqlite3_int64(value));
    return bindSucceeded(rc, "failed to bind sql parameter %d, int64, %lld", index,
                         static_cast<long long>(value));
}

bool DbOperation::bindUInt(int index, u32 value) {
    if (!canBind()) return false;
    const int rc = sqlite3_bind_int64(m_sqlst, index, sqlite3_int64(value));
    return bindSucceeded(rc, "failed to bind sql parameter %d, int64, %u", index, value);
}

bool DbOperation::bindUInt64(int index, u64 value) {
    if (!canBind()) return false;
    QM_ASSERT(value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        // Stored as a 64-bit signed integer it would read back as a different, negative number.
        m_state = Error;
        return false;
    }
    const int rc = sqlite3_bind_int64(m_sqlst, index, sqlite3_int64(value));
    return bindSucceeded(rc, "failed to bind sql parameter %d, int64, %lld", index,
                         static_cast<long long>(value));
}

bool DbOperation::bindFloat(int index, float value) {
    if (!canBind()) return false;
    const int rc = sqlite3_bind_double(m_sqlst, index, double(value));
    return bindSucceeded(rc, "failed to bind sql parameter %d, double, %f", index, double(value));
}

bool DbOperation::bindDouble(int index, double value) {
    if (!canBind()) return false;
    const int rc = sqlite3_bind_double(m_sqlst, index, value);
    return bindSucceeded(rc, "failed to bind sql parameter %d, double, %f", index, value);
}

bool DbOperation::bindString(int index, const string_t& value) {
    if (!canBind()) return false;
    const int rc = sqlite3_bind_text64(m_sqlst, index, string_cstr(value), string_length(value),
                                       SQLITE_TRANSIENT, SQLITE_UTF8);
    return bindSucceeded(rc, "failed to bind sql parameter %d, str, %s", index, string_cstr(value));
}

Result<DbOperation::State> DbOperation::step() {
    if (m_state == Error) return Result<State>(Finished, false);
    // An operation runs its statement once: after it has finished (and its bindings were cleared)
    // stepping again would run the statement anew without its parameters.
    if (m_state == None) return Result<State>(Finished, true);
    if (m_state == Bind) {
        m_state = Step;
        m_connection->incrOp();
    }

    const int rc = sqlite3_step(m_sqlst);
    if (rc == SQLITE_DONE) {
        reset();
        return Result<State>(Finished, true);
    }
    if (rc == SQLITE_ROW) {
        m_numColumns = sqlite3_column_count(m_sqlst);
        if (!m_statement->isReadOnly()) {
            for (int column = 0; column < m_numColumns; ++column) {
                const char* name = sqlite3_column_name(m_sqlst, column);
                if (name && (std::strcmp(name, "id") == 0 || std::strcmp(name, "rowid") == 0))
                    m_rowId = sqlite3_column_int64(m_sqlst, column);
            }
        }
        return Result<State>(RowReady, true);
    }
    db_log_error(m_sqldb, m_sqlst, rc, m_statement->sql(), "failed to step sql statement");
    // SQLite's reset reports the failed step's error once more, yet the statement is reset all the
    // same: the operation ends here and frees the connection at once, so a statement stepped next
    // on this connection is not refused for an operation that has already failed.
    sqlite3_reset(m_sqlst);
    db_failed(m_sqldb, sqlite3_clear_bindings(m_sqlst), "failed to clear sql statement bindings");
    m_connection->decrOp();
    m_state = None;
    m_numColumns = 0;
    return Result<State>(Finished, false);
}

bool DbOperation::execute() {
    for (;;) {
        const Result<State> result = step();
        if (!result.ok) return false;
        if (result.value == Finished) return true;
    }
}

bool DbOperation::reset() {
    if (m_state == None) return true;
    if (m_sqlst != nullptr) {
        if (db_failed(m_sqldb, sqlite3_reset(m_sqlst), "failed to reset sql statement")) return false;
        if (db_failed(m_sqldb, sqlite3_clear_bindings(m_sqlst), "failed to clear sql statement bindings"))
            return false;
    }
    if (m_state == Step) m_connection->decrOp();
    m_state = None;
    m_numColumns = 0;
    return true;
}

// ---- column reads --------------------------------------------------------------------------------

bool DbOperation::canRead(int column) const {
    QM_ASSERT(m_state == Step);
    QM_ASSERT(m_sqlst != nullptr);
    return m_state == Step && m_sqlst != nullptr && column >= 0 && column < m_numColumns;
}

Result<bool> DbOperation::getBool(int column) const {
    if (!canRead(column)) return Result<bool>::failed();
    return Result<bool>(sqlite3_column_int64(m_sqlst, column) != 0);
}

Result<int> DbOperation::getInt(int column) const {
    if (!canRead(column)) return Result<int>::failed();
    const s64 result = sqlite3_column_int64(m_sqlst, column);
    const bool inRange =
        result >= std::numeric_limits<int32_t>::min() && result <= std::numeric_limits<int32_t>::max();
    QM_ASSERT(result >= std::numeric_limits<int32_t>::min() && result <= std::numeric_limits<int32_t>::max());
    return Result<int>(static_cast<int>(result), inRange);
}

Result<long long> DbOperation::getInt64(int column) const {
    if (!canRead(column)) return Result<long long>::failed();
    return Result<long long>(sqlite3_column_int64(m_sqlst, column));
}

Result<unsigned int> DbOperation::getUInt(int column) const {
    if (!canRead(column)) return Result<unsigned int>::failed();
    const s64 result = sqlite3_column_int64(m_sqlst, column);
    const bool inRange =
        result >= std::numeric_limits<uint32_t>::min() && result <= std::numeric_limits<uint32_t>::max();
    QM_ASSERT(result >= std::numeric_limits<uint32_t>::min() &&
              result <= std::numeric_limits<uint32_t>::max());
    return Result<unsigned int>(static_cast<unsigned int>(result), inRange);
}

Result<unsigned long long> DbOperation::getUInt64(int column) const {
    if (!canRead(column)) return Result<unsigned long long>::failed();
    const s64 result = sqlite3_column_int64(m_sqlst, column);
    QM_ASSERT(result >= 0);
    return Result<unsigned long long>(static_cast<unsigned long long>(result), result >= 0);
}

Result<float> DbOperation::getFloat(int column) const {
    if (!canRead(column)) return Result<float>::failed();
    return Result<float>(static_cast<float>(sqlite3_column_double(m_sqlst, column)));
}

Result<std::string_view> DbOperation::getText(int column) const {
    if (!canRead(column)) return Result<std::string_view>::failed();
    const unsigned char* text = sqlite3_column_text(m_sqlst, column);
    const int bytes = sqlite3_column_bytes(m_sqlst, column);
    if (text == nullptr || bytes <= 0) return Result<std::string_view>(std::string_view());
    const char* chars = reinterpret_cast<const char*>(text);
    return Result<std::string_view>(std::string_view(chars, strnlen(chars, size_t(bytes))));
}

Result<bool> DbOperation::isNull(int column) const {
    if (!canRead(column)) return Result<bool>::failed();
    return Result<bool>(sqlite3_column_type(m_sqlst, column) == SQLITE_NULL);
}

Result<String> DbOperation::getString(int column) const {
    if (!canRead(column)) return Result<String>::failed();
    const unsigned char* text = sqlite3_column_text(m_sqlst, column);
    const int bytes = sqlite3_column_bytes(m_sqlst, column);
    String value;
    if (text != nullptr && bytes > 0) {
        // A string ends at its first zero byte; text stored with one inside is cut there.
        const char* chars = reinterpret_cast<const char*>(text);
        if (!string_copy_cstrn(value, chars, strnlen(chars, size_t(bytes)))) return Result<String>::failed();
    }
    return Result<String>(std::move(value));
}

} // namespace qm
