#pragma once
// Counts the runs of SQL texts on a catalogue connection through SQLite's statement trace: how
// often a panel, a model or the grid asked the catalogue the same question. A connection has one
// trace: one counter per connection at a time, for every text it follows.

#include <sqlite3.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace qm::test {

class StatementRuns {
public:
    // Traces the connection until destroyed (the connection must outlive the counter).
    StatementRuns(sqlite3* db, std::initializer_list<std::string> sqls)
        : m_db(db), m_sqls(sqls), m_runs(m_sqls.size(), 0) {
        sqlite3_trace_v2(m_db, SQLITE_TRACE_STMT, &StatementRuns::traced, this);
    }
    StatementRuns(sqlite3* db, const std::string& sql) : StatementRuns(db, {sql}) {}
    ~StatementRuns() { sqlite3_trace_v2(m_db, 0, nullptr, nullptr); }
    StatementRuns(const StatementRuns&) = delete;
    StatementRuns& operator=(const StatementRuns&) = delete;

    // The runs of the text at that place in the list given.
    int runs(size_t which = 0) const { return m_runs.at(which); }

private:
    static int traced(unsigned, void* context, void* statement, void*) {
        auto* self = static_cast<StatementRuns*>(context);
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        if (sql == nullptr) return 0;
        for (size_t i = 0; i < self->m_sqls.size(); ++i) {
            if (self->m_sqls[i] == sql) ++self->m_runs[i];
        }
        return 0;
    }

    sqlite3* m_db;
    std::vector<std::string> m_sqls;
    std::vector<int> m_runs;
};

} // namespace qm::test
