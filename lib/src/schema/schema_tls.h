#pragma once
// The state behind qm::SchemaContext, shared by the schema library's sources.
// - Gbl: one per process (static storage). Its mutex guards refCount and path and serialises every
//   open; it is taken before the radio registry's mutex, never the other way round.
// - Tls: one per thread, touched only by its thread. Its destructor closes the connection when the
//   thread ends without SchemaContext::close.

#include "qm/core/string.h"
#include "qm/db/radio.h"
#include "qm/db/sqlite.h"
#include "qm/schema/schema_context.h"
#include "schema/schema_statements.h"

#include <mutex>

namespace qm {

struct SchemaContext::Gbl {
    std::mutex mutex;
    u32 refCount = 0; // thread connections open now
    String path;      // the database file path; empty while refCount is 0
};

struct SchemaContext::Tls {
    Tls() = default;
    Tls(const Tls&) = delete;
    Tls& operator=(const Tls&) = delete;
    ~Tls();

    bool isOpen = false;
    DbConnection connection;
    DbRadio radio;
    SchemaStatements statements; // prepared on first use, released before the connection closes
};

} // namespace qm
