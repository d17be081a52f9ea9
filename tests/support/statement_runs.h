#pragma once
// Counts the runs of one SQL text on a catalogue connection through SQLite's statement trace: how
// often a panel or a model asked the catalogue the same question.

#include <sqlite3.h>

#include <string>
#include <utility>

namespace qm::test {

class StatementRuns {
public:
    // Traces the connection until destroyed (the connection must outlive the counter).
    StatementRuns(sqlite3* db, std::string sql) : m_db(db), m_sql(std::move(sql)) {
        sqlite3_trace_v2(m_db, SQLITE_TRACE_STMT, &StatementRuns::traced, this);
    }
    ~StatementRuns() { sqlite3_trace_v2(m_db, 0, nullptr, nullptr); }
    StatementRuns(const StatementRuns&) = delete;
    StatementRuns& operator=(const StatementRuns&) = delete;

    int runs() const { return m_runs; }

private:
    static int traced(unsigned, void* context, void* statement, void*) {
        auto* self = static_cast<StatementRuns*>(context);
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        if (sql != nullptr && self->m_sql == sql) ++self->m_runs;
        return 0;
    }

    sqlite3* m_db;
    std::string m_sql;
    int m_runs = 0;
};

} // namespace qm::test
