#include "catalogue_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace qm::test {

namespace {

// Empty parts in the middle are kept, but an empty part at the very end is dropped: "a,,b" gives
// three parts and "a," gives one.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        parts.push_back(part);
    return parts;
}

// A prepared statement that finalises itself.
class Query {
public:
    // The connection is borrowed and must outlive the object. A failed prepare leaves m_stmt null,
    // which ok() reports and next() treats as having no rows.
    Query(sqlite3* db, const std::string& sql) {
        m_rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &m_stmt, nullptr);
    }
    // Finalising a null statement is a harmless no-op, so a failed prepare needs no special case.
    ~Query() { sqlite3_finalize(m_stmt); }
    bool ok() const { return m_rc == SQLITE_OK; }
    // False covers the end of the rows, an error and a statement that did not compile alike.
    bool next() { return m_stmt && sqlite3_step(m_stmt) == SQLITE_ROW; }
    std::string text(int column) const {
        const unsigned char* value = sqlite3_column_text(m_stmt, column);
        // SQL NULL also becomes an empty string, so a caller that must tell the two apart has to
        // ask for typeof() as well.
        return value ? reinterpret_cast<const char*>(value) : "";
    }
    long long integer(int column) const { return sqlite3_column_int64(m_stmt, column); }
    double real(int column) const { return sqlite3_column_double(m_stmt, column); }
    sqlite3_stmt* get() const { return m_stmt; }

private:
    sqlite3_stmt* m_stmt = nullptr;
    int m_rc = SQLITE_ERROR;
};

void exec(sqlite3* db, const char* sql) {
    sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// Looks at which characters occur, not at their arrangement.
bool is_number(const std::string& text) {
    return !text.empty() && text.find_first_not_of("-0123456789.") == std::string::npos;
}

// The value a row needs in a NOT NULL column without a default.
std::string quoted(const RefColumn& column, const std::string& value) {
    // Both conditions matter: 1 for an INTEGER column goes in bare, while 1 for a TEXT column
    // becomes '1' and is compared as text.
    if (column.type == "INTEGER" && is_number(value)) return value;
    return "'" + value + "'";
}

// The value a row needs in a NOT NULL column without a default: a listed one where the column has a
// list.
std::string required_value(const RefColumn& column) {
    // A made-up value would be refused by the column's own CHECK, so the first listed one is used.
    if (column.hasCheck) return quoted(column, column.check.front());
    return column.type == "INTEGER" ? "1" : "'required " + column.name + "'";
}

// Inserts one row holding the required values and, when `column` is given, `value` in it.
// Returns SQLite's extended result code of the step.
int insert_row(sqlite3* db, const RefTable& table, const RefColumn* column, const std::string& value) {
    std::string names, values;
    for (const RefColumn& c : table.columns) {
        std::string v;
        // The probed column wins over its required value, so a NOT NULL column can be probed too.
        if (column && c.name == column->name)
            v = value;
        else if (c.notNull && c.value == "-" && c.key == "0")
            v = required_value(c);
        else
            continue;
        names += (names.empty() ? "" : ", ") + c.name;
        values += (values.empty() ? "" : ", ") + v;
    }
    // SQL has no form with an empty column list, so a table that requires nothing needs DEFAULT
    // VALUES.
    const std::string sql = names.empty()
                                ? "INSERT INTO " + table.name + " DEFAULT VALUES"
                                : "INSERT INTO " + table.name + " (" + names + ") VALUES (" + values + ")";
    Query insert(db, sql);
    if (!insert.ok()) return sqlite3_extended_errcode(db);
    // The extended code tells a CHECK failure from a NOT NULL or UNIQUE one, which
    // compare_checks() relies on. It is read before the statement is finalised on return.
    return sqlite3_step(insert.get()) == SQLITE_DONE ? SQLITE_OK : sqlite3_extended_errcode(db);
}

// What a row inserted with only the required values holds in each column.
void compare_defaults(sqlite3* db, const RefTable& table, std::vector<std::string>& diffs) {
    exec(db, "SAVEPOINT probe");
    const int rc = insert_row(db, table, nullptr, "");
    if (rc != SQLITE_OK) {
        diffs.push_back(table.name + ": a row with the required values only is refused (" +
                        std::to_string(rc) + ")");
    } else {
        const long long rowid = sqlite3_last_insert_rowid(db);
        static const std::regex timestamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
        for (const RefColumn& c : table.columns) {
            // Leaves out keys and the columns that insert_row() filled with a required value, as
            // those show nothing about a default.
            if (c.key != "0" || (c.notNull && c.value == "-")) continue;
            Query read(db, "SELECT typeof(" + c.name + "), " + c.name + " FROM " + table.name +
                               " WHERE rowid = " + std::to_string(rowid));
            if (!read.next()) {
                diffs.push_back(table.name + "." + c.name + ": cannot be read");
                continue;
            }
            // The storage type is compared as well as the value, since text '1' and integer 1 read
            // back as the same string.
            const std::string type = read.text(0);
            const std::string where = table.name + "." + c.name + ": default ";
            // The notation of the reference decides the kind, and the order of the tests matters:
            // a quoted '1.5' is text and must be caught before the search for a dot, which marks a
            // real. What is left is taken as an integer.
            if (c.value == "-") {
                if (type != "null")
                    diffs.push_back(where + "expected none, got " + type + " " + read.text(1));
            } else if (c.value == "now") {
                // The moment of insertion is not known here, so only the shape is checked, as in
                // "2001-02-03 04:05:06".
                if (type != "text" || !std::regex_match(read.text(1), timestamp))
                    diffs.push_back(where + "expected the current time, got " + type + " " + read.text(1));
            } else if (c.value.front() == '\'') {
                const std::string expected = c.value.substr(1, c.value.size() - 2);
                if (type != "text" || read.text(1) != expected)
                    diffs.push_back(where + "expected '" + expected + "', got " + type + " " + read.text(1));
            } else if (c.value.find('.') != std::string::npos) {
                if (type != "real" || read.real(1) != std::stod(c.value))
                    diffs.push_back(where + "expected real " + c.value + ", got " + type + " " +
                                    read.text(1));
            } else if (type != "integer" || read.integer(1) != std::stoll(c.value)) {
                diffs.push_back(where + "expected integer " + c.value + ", got " + type + " " + read.text(1));
            }
        }
        // SQLite enters a table in sqlite_sequence once a row has gone into an AUTOINCREMENT key,
        // so this has to run after the trial insert and before the rollback. If no table uses
        // AUTOINCREMENT, sqlite_sequence does not exist and the query yields no row, which is
        // reported the same way.
        for (const RefColumn& c : table.columns) {
            if (c.key != "auto") continue;
            Query sequence(db, "SELECT seq FROM sqlite_sequence WHERE name = '" + table.name + "'");
            if (!sequence.next()) diffs.push_back(table.name + "." + c.name + ": not AUTOINCREMENT");
        }
    }
    // ROLLBACK TO undoes the row but leaves the savepoint open; RELEASE is needed to close it.
    exec(db, "ROLLBACK TO probe");
    exec(db, "RELEASE probe");
}

// Every listed value is accepted; values outside the list are refused by a CHECK constraint; a
// column without a list accepts an unlisted text.
void compare_checks(sqlite3* db, const RefTable& table, std::vector<std::string>& diffs) {
    for (const RefColumn& c : table.columns) {
        if (c.key != "0") continue;
        struct Probe {
            std::string value;
            bool accepted;
        };
        std::vector<Probe> probes;
        if (c.hasCheck) {
            for (const std::string& value : c.check)
                probes.push_back({quoted(c, value), true});
            if (c.type == "INTEGER") {
                // An INTEGER list is expected to hold neither 2 nor -1, as in 0|1; a list
                // containing one of them would be probed both ways.
                probes.push_back({"2", false});
                probes.push_back({"-1", false});
            } else {
                probes.push_back({"'unlisted value'", false});
                std::string lower = c.check.front();
                std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
                // Shows that the list is case-sensitive: for a first entry "Auto", 'auto' must be
                // refused. An entry already in lower case would only repeat an accepted value, so
                // it gets no such probe.
                if (lower != c.check.front()) probes.push_back({"'" + lower + "'", false});
            }
        } else {
            // Also used for INTEGER columns, where SQLite's type affinity keeps text that does not
            // look like a number, unless the table is STRICT.
            probes.push_back({"'unlisted value'", true});
        }
        for (const Probe& probe : probes) {
            // Every probe gets its own savepoint, because the required values are the same each
            // time and a row left behind could trip a UNIQUE constraint.
            exec(db, "SAVEPOINT probe");
            const int rc = insert_row(db, table, &c, probe.value);
            exec(db, "ROLLBACK TO probe");
            exec(db, "RELEASE probe");
            const std::string where = table.name + "." + c.name + " = " + probe.value + ": ";
            if (probe.accepted && rc != SQLITE_OK)
                diffs.push_back(where + "refused (" + std::to_string(rc) + ")");
            // Being refused is not enough: a failure for another reason, such as NOT NULL, is
            // reported too.
            if (!probe.accepted && rc != SQLITE_CONSTRAINT_CHECK)
                diffs.push_back(where + "not refused by a CHECK (" + std::to_string(rc) + ")");
        }
    }
}

void compare_table(sqlite3* db, const RefTable& table, std::vector<std::string>& diffs) {
    // Columns, in order.
    Query info(db, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('" + table.name +
                       "') ORDER BY cid");
    // Columns are matched by position, so one missing from the middle shifts the rest and makes
    // the later ones differ as well.
    size_t index = 0;
    while (info.next()) {
        if (index >= table.columns.size()) {
            diffs.push_back(table.name + ": extra column " + info.text(0));
            ++index;
            continue;
        }
        const RefColumn& c = table.columns[index++];
        const std::string got =
            info.text(0) + " " + info.text(1) + " notnull=" + info.text(2) + " pk=" + info.text(3);
        // Any key other than "0" is expected at place 1 of the primary key, so the reference
        // describes single-column keys. Whether the key is AUTOINCREMENT is left to
        // compare_defaults().
        const std::string expected = c.name + " " + c.type + " notnull=" + (c.notNull ? "1" : "0") +
                                     " pk=" + (c.key == "0" ? "0" : "1");
        if (got != expected)
            diffs.push_back(table.name + " column " + std::to_string(index - 1) + ": expected " + expected +
                            ", got " + got);
    }
    // Names the first missing column only. After extra columns the index is past the end and
    // nothing is added here.
    if (index < table.columns.size())
        diffs.push_back(table.name + ": missing column " + table.columns[index].name);

    // UNIQUE constraints and named indexes.
    std::set<std::string> uniques, indexes;
    Query list(db, "SELECT name, origin, \"unique\" FROM pragma_index_list('" + table.name + "')");
    while (list.next()) {
        std::string columns;
        // Column order is part of an index, so "a,b" and "b,a" count as different.
        Query cols(db, "SELECT name FROM pragma_index_info('" + list.text(0) + "') ORDER BY seqno");
        while (cols.next())
            columns += (columns.empty() ? "" : ",") + cols.text(0);
        // Origin "u" comes from a UNIQUE constraint, whose index name SQLite generates, so the
        // columns alone are compared. Origin "c" comes from CREATE INDEX and keeps its name. An
        // index made for a primary key has origin "pk" and is reported as unexpected; an INTEGER
        // PRIMARY KEY that is the rowid has none.
        if (list.text(1) == "u")
            uniques.insert(columns);
        else if (list.text(1) == "c")
            indexes.insert(list.text(0) + " " + columns + (list.integer(2) ? " unique" : ""));
        else
            diffs.push_back(table.name + ": unexpected index " + list.text(0) + " of origin " + list.text(1));
    }
    std::set<std::string> refUniques(table.uniques.begin(), table.uniques.end()), refIndexes;
    // For a unique index, the columns field of the reference has to end in " unique" to match the
    // text built above.
    for (const auto& [name, columns] : table.indexes)
        refIndexes.insert(name + " " + columns);
    for (const std::string& u : refUniques)
        if (!uniques.count(u)) diffs.push_back(table.name + ": missing UNIQUE (" + u + ")");
    for (const std::string& u : uniques)
        if (!refUniques.count(u)) diffs.push_back(table.name + ": extra UNIQUE (" + u + ")");
    for (const std::string& i : refIndexes)
        if (!indexes.count(i)) diffs.push_back(table.name + ": missing index " + i);
    for (const std::string& i : indexes)
        if (!refIndexes.count(i)) diffs.push_back(table.name + ": extra index " + i);

    // Foreign keys.
    std::set<std::string> keys;
    Query fks(db, "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list('" +
                      table.name + "')");
    // Written in the same form that the loader builds, for example "a_id>t.id CASCADE", so that
    // both sides compare as plain strings.
    while (fks.next())
        keys.insert(fks.text(0) + ">" + fks.text(1) + "." + fks.text(2) + " " + fks.text(3));
    const std::set<std::string> refKeys(table.foreignKeys.begin(), table.foreignKeys.end());
    for (const std::string& k : refKeys)
        if (!keys.count(k)) diffs.push_back(table.name + ": missing foreign key " + k);
    for (const std::string& k : keys)
        if (!refKeys.count(k)) diffs.push_back(table.name + ": extra foreign key " + k);

    compare_defaults(db, table, diffs);
    compare_checks(db, table, diffs);
}

} // namespace

std::vector<RefTable> load_catalogue_reference() {
    std::ifstream in(std::string(QM_TEST_DATA) + "/schema/catalogue.tsv");
    // Not an ASSERT, which gtest allows only in functions returning void. Without the file the
    // result is an empty list.
    EXPECT_TRUE(in.good()) << "tests/data/schema/catalogue.tsv cannot be read";
    std::vector<RefTable> tables;
    std::string line;
    auto find = [&](const std::string& name) -> RefTable& {
        for (RefTable& t : tables)
            if (t.name == name) return t;
        // The unknown name is added after it is reported, so later lines for it do not fail again.
        // The reference returned holds until the next table is added, and the callers use it at
        // once.
        ADD_FAILURE() << "catalogue.tsv: unknown table " << name;
        tables.push_back(RefTable{name, {}, {}, {}, {}});
        return tables.back();
    };
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const std::vector<std::string> f = split(line, '\t');
        if (f[0] == "table" && f.size() == 2) {
            tables.push_back(RefTable{f[1], {}, {}, {}, {}});
        } else if (f[0] == "column" && f.size() == 8) {
            RefColumn c{f[2], f[3], f[4] == "1", f[5], f[6], f[7] != "-", {}};
            // "Auto|Manual" gives two entries and "-" means no list. split() drops an empty last
            // field, so a line with eight fields has a non-empty one here; the list thus has at
            // least one entry, which the check.front() calls need.
            if (c.hasCheck) c.check = split(f[7], '|');
            find(f[1]).columns.push_back(c);
        } else if (f[0] == "unique" && f.size() == 3) {
            find(f[1]).uniques.push_back(f[2]);
        } else if (f[0] == "index" && f.size() == 4) {
            find(f[1]).indexes.emplace_back(f[2], f[3]);
        } else if (f[0] == "fk" && f.size() == 6) {
            find(f[1]).foreignKeys.push_back(f[2] + ">" + f[3] + "." + f[4] + " " + f[5]);
        } else {
            ADD_FAILURE() << "catalogue.tsv: malformed line: " << line;
        }
    }
    return tables;
}

// SQLite's own tables, such as sqlite_sequence, are left out.
std::vector<std::string> catalogue_tables(sqlite3* db) {
    std::vector<std::string> names;
    Query tables(
        db,
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY rowid");
    while (tables.next())
        names.push_back(tables.text(0));
    return names;
}

std::vector<std::string> compare_catalogue(sqlite3* db, const std::vector<RefTable>& reference) {
    std::vector<std::string> diffs;
    std::vector<std::string> present = catalogue_tables(db), expected;
    for (const RefTable& t : reference)
        expected.push_back(t.name);
    // Sorted on both sides, so the order in which tables were created makes no difference.
    std::sort(present.begin(), present.end());
    std::sort(expected.begin(), expected.end());
    if (present != expected) {
        std::string text = "tables:";
        for (const std::string& name : present)
            text += " " + name;
        diffs.push_back(text);
    }
    // Runs even when the names differ: a table absent from the database adds its own lines,
    // beginning with its first column as missing, while an extra table shows up in the list of
    // names alone.
    for (const RefTable& table : reference)
        compare_table(db, table, diffs);
    return diffs;
}

} // namespace qm::test
