#pragma once
// The building blocks of the query catalogue (queries_nodes.h, queries_photos.h, queries_barcodes.h,
// queries_cameras.h, queries_cameradata.h).
// - Every query is a pair of classes named after it: FooStatement (a DbStatement that adds only its
//   constant SQL text and a prepare step on a given connection) and FooOperation (a DbOperation
//   that adds a bind step and, for a query that returns rows, a read step).
// - The long tables keep their columns in one list of ColumnSpec entries, in the order in which the
//   full-row statements select them: the record's read step, the bind steps and the SQL texts are
//   all made from that one list, so they cannot drift apart.
// - Read steps follow one rule: the Result is ok exactly when column 0 could be read; every other
//   column is taken as its reader gives it (NULL or unreadable gives an empty text, false or 0; an
//   enum text that names no value gives the enum's none value). Ids read are normalised (below 1
//   becomes -1); unset ids are bound unchanged, as -1.
// Statements and operations belong to the thread of their connection, like every database object.

#include "qm/core/base.h"
#include "qm/core/string.h"
#include "qm/db/sqlite.h"
#include "qm/image/geometry.h"
#include "qm/schema/recordid.h"

#include <string>
#include <vector>

namespace qm {

// Declares the statement class `Name##Statement`; its SQL text is defined with QM_QUERY_SQL (or
// built once from a column list) in the catalogue's source.
#define QM_QUERY_STATEMENT(Name)                                                                             \
    class Name##Statement : public DbStatement {                                                             \
    public:                                                                                                  \
        using DbStatement::prepare;                                                                          \
        /* The SQL text: constant, valid for the whole process. */                                           \
        static const string_t& sqlText();                                                                    \
        /* Prepares the text on the connection (logged and false when SQLite refuses it). */                 \
        bool prepare(DbConnection& connection) { return DbStatement::prepare(connection, sqlText()); }       \
    }

// Defines the SQL text of a statement declared with QM_QUERY_STATEMENT.
#define QM_QUERY_SQL(Name, text)                                                                             \
    const string_t& Name##Statement::sqlText() {                                                             \
        static const string_t s_text = string_make(text);                                                    \
        return s_text;                                                                                       \
    }

// ---- one column list -----------------------------------------------------------------------------

// One entry of a table's column list: a plain column, or a rectangle spread over the four columns
// "<name>_left", "<name>_top", "<name>_right", "<name>_bottom". `read` fills the record's field from
// the row starting at `column`; `bind` binds the field starting at parameter `param`.
template <typename R> struct ColumnSpec {
    const char* name;
    int width; // 1, or 4 for a rectangle
    void (*read)(const DbOperation& operation, int column, R& record);
    bool (*bind)(DbOperation& operation, int param, const R& record);
};

// The column names of a list, rectangles spread over their four edge columns, in list order.
template <typename R, size_t N> std::vector<std::string> column_names(const ColumnSpec<R> (&columns)[N]) {
    static const char* const edges[4] = {"_left", "_top", "_right", "_bottom"};
    std::vector<std::string> names;
    for (const ColumnSpec<R>& column : columns) {
        if (column.width == 1) {
            names.emplace_back(column.name);
        } else {
            for (const char* edge : edges)
                names.push_back(std::string(column.name) + edge);
        }
    }
    return names;
}

// "a, b, c" from names[first, last), each with `prefix` before it ("p.").
std::string sql_join_columns(const std::vector<std::string>& names, size_t first, size_t last,
                             const char* prefix = "");
// "?first, ?first+1, ..., ?last".
std::string sql_parameters(int first, int last);

// Reads the columns of one row into a record. The result is ok exactly when column 0 (the id)
// could be read; otherwise it holds the default record.
template <typename R, size_t N>
Result<R> read_columns(const DbOperation& operation, const ColumnSpec<R> (&columns)[N]) {
    if (!operation.getInt64(0).ok) return Result<R>::failed();
    R record;
    int column = 0;
    for (const ColumnSpec<R>& column_spec : columns) {
        column_spec.read(operation, column, record);
        column += column_spec.width;
    }
    return Result<R>(std::move(record));
}

// Binds the entries [firstEntry, N) each at the parameter numbered like its first column, in
// order; stops at the first failed bind (false).
template <typename R, size_t N>
bool bind_columns(DbOperation& operation, const ColumnSpec<R> (&columns)[N], size_t firstEntry,
                  const R& record) {
    int column = 0;
    for (size_t i = 0; i < N; ++i) {
        if (i >= firstEntry && !columns[i].bind(operation, column, record)) return false;
        column += columns[i].width;
    }
    return true;
}

// The column number of the named entry's first column (-1 when no entry has the name).
template <typename R, size_t N> int column_index(const ColumnSpec<R> (&columns)[N], const char* name) {
    int column = 0;
    for (const ColumnSpec<R>& column_spec : columns) {
        if (std::string(column_spec.name) == name) return column;
        column += column_spec.width;
    }
    return -1;
}

// ---- column readers shared by the read steps -------------------------------------------------------

// Column as text; empty when NULL or unreadable.
inline String read_text(const DbOperation& operation, int column) {
    return operation.getString(column).value;
}
// Column as an id of table T, normalised.
template <SchemaTable T> RecordId<T> read_id(const DbOperation& operation, int column) {
    return db_read_id<T>(operation, column).value;
}
// Four float columns (left, top, right, bottom) as a rectangle.
Rect2 read_rect(const DbOperation& operation, int column);
// Binds a rectangle's left, top, right and bottom at four parameters from `param`.
bool bind_rect(DbOperation& operation, int param, const Rect2& rect);

// Column entries for the common kinds of field (R is the record type, f the field and column name).
#define QM_COLUMN(R, f, readExpr, bindExpr)                                                                  \
    ::qm::ColumnSpec<R> {                                                                                    \
#f, 1,                                                                                               \
            [](const ::qm::DbOperation& op, int c,                                                           \
               R& r) { r.f = readExpr; }, [](::qm::DbOperation & op, int p, const R& r) { return bindExpr; } \
    }
#define QM_COLUMN_ID(R, f)                                                                                   \
    QM_COLUMN(R, f, decltype(r.f)::normalised(op.getInt64(c).value), op.bindInt64(p, r.f.value))
#define QM_COLUMN_TEXT(R, f) QM_COLUMN(R, f, op.getString(c).value, op.bindString(p, r.f))
#define QM_COLUMN_BOOL(R, f) QM_COLUMN(R, f, op.getBool(c).value, op.bindBool(p, r.f))
#define QM_COLUMN_FLOAT(R, f) QM_COLUMN(R, f, op.getFloat(c).value, op.bindFloat(p, r.f))
#define QM_COLUMN_INT(R, f) QM_COLUMN(R, f, op.getInt(c).value, op.bindInt(p, r.f))
#define QM_COLUMN_INT64(R, f) QM_COLUMN(R, f, op.getInt64(c).value, op.bindInt64(p, r.f))
#define QM_COLUMN_U32(R, f) QM_COLUMN(R, f, op.getUInt(c).value, op.bindUInt(p, r.f))
#define QM_COLUMN_U64(R, f) QM_COLUMN(R, f, static_cast<u64>(op.getInt64(c).value), op.bindUInt64(p, r.f))
// An enum stored as its text form: E_from_string reads it (none value when no name matches).
#define QM_COLUMN_ENUM(R, f, E)                                                                              \
    QM_COLUMN(R, f, E##_from_string(op.getString(c).value), op.bindString(p, E##_to_string(r.f)))
#define QM_COLUMN_RECT(R, f)                                                                                 \
    ::qm::ColumnSpec<R> {                                                                                    \
#f, 4,                                                                                               \
            [](const ::qm::DbOperation& op, int c,                                                           \
               R& r) { r.f = ::qm::read_rect(op, c); },                                                      \
                                                     [](::qm::DbOperation & op, int p,                       \
                                                        const R& r) { return ::qm::bind_rect(op, p, r.f); }  \
    }

// ---- shapes shared by many queries -----------------------------------------------------------------

// An operation whose only parameter ?1 is an id of table K.
template <SchemaTable K> class IdKeyOperation : public DbOperation {
public:
    using DbOperation::DbOperation;
    bool bind(RecordId<K> id) { return bindInt64(1, id.value); }
};

// An operation whose only parameter ?1 is a text key.
class TextKeyOperation : public DbOperation {
public:
    using DbOperation::DbOperation;
    bool bind(const string_t& key) { return bindString(1, key); }
};

// The read step of the queries that return one id in column 0 (ok when it could be read).
template <SchemaTable T> Result<RecordId<T>> read_id_result(const DbOperation& operation) {
    return db_read_id<T>(operation, 0);
}

// The read step of the queries that return one text in column 0.
inline Result<String> read_text_result(const DbOperation& operation) {
    return operation.getString(0);
}

// Declares a query whose operation binds one key (KeyBase: IdKeyOperation<table> or
// TextKeyOperation) and reads one id of table Out from column 0.
#define QM_ID_QUERY(Name, KeyBase, Out)                                                                      \
    QM_QUERY_STATEMENT(Name);                                                                                \
    class Name##Operation : public KeyBase {                                                                 \
    public:                                                                                                  \
        explicit Name##Operation(Name##Statement& statement) : KeyBase(statement) {}                         \
        ::qm::Result<::qm::RecordId<Out>> read() const { return ::qm::read_id_result<Out>(*this); }          \
    }

// Declares a query whose operation binds one key and reads one text from column 0.
#define QM_TEXT_QUERY(Name, KeyBase)                                                                         \
    QM_QUERY_STATEMENT(Name);                                                                                \
    class Name##Operation : public KeyBase {                                                                 \
    public:                                                                                                  \
        explicit Name##Operation(Name##Statement& statement) : KeyBase(statement) {}                         \
        ::qm::Result<::qm::String> read() const { return ::qm::read_text_result(*this); }                    \
    }

// Declares a query whose operation binds one key and reads a whole record with `readFn`.
#define QM_RECORD_QUERY(Name, KeyBase, Record, readFn)                                                       \
    QM_QUERY_STATEMENT(Name);                                                                                \
    class Name##Operation : public KeyBase {                                                                 \
    public:                                                                                                  \
        explicit Name##Operation(Name##Statement& statement) : KeyBase(statement) {}                         \
        ::qm::Result<Record> read() const { return readFn(*this); }                                          \
    }

} // namespace qm
