#pragma once
// qm::SchemaContext: the one way any thread reaches the catalogue database. A small handle built on
// the stack wherever the database is needed; behind it stand one process-wide state (the database
// file path and the count of open thread connections, under one mutex) and one state per thread
// (its own SQLite connection and change radio), created on the thread's first handle and destroyed
// when the thread exits. Nothing behind a handle is shared between threads, so a handle is used
// only on the thread that built it.
//
// The database service opens first, with the file path; every other thread opens its own connection
// with its first handle (openNow true), on the stored path. A thread's connection is closed by
// SchemaContext::close, which runs on its own when the thread's core runtime ends (a thread-exit
// hook) and, for a thread outside the core runtime, when the thread exits. The stored path is
// forgotten when the last thread connection closes.

#include "qm/core/base.h"
#include "qm/db/radio.h"
#include "qm/db/sqlite.h"

namespace qm {

class SchemaContext {
public:
    struct Gbl;
    struct Tls;

    // Binds the calling thread's state (made on its first use). With openNow, a thread whose
    // connection is not open opens it on the stored path; a failure is not reported here and shows
    // as a closed connection.
    explicit SchemaContext(bool openNow = true);
    SchemaContext(const SchemaContext&) = default;
    SchemaContext& operator=(const SchemaContext&) = default;
    // Does nothing: the thread's connection stays open between handles.
    virtual ~SchemaContext();

    // Opens the calling thread's connection. A path that is not empty is used and, when the open
    // succeeds, stored for the threads that open later; an empty path uses the stored one (and
    // fails at once, without a log line, when none is stored). True when the connection is open.
    // Opening an open thread is a caller error (reported). A failed open leaves the thread closed
    // and counts nothing.
    bool open(const string_t& path);
    // Closes the calling thread's connection when it is open; its radio leaves the registry first
    // (listeners still subscribed to it are reported and detached). Does nothing otherwise.
    void close();

    // Whether the calling thread's connection is open.
    bool isOpen() const;
    // The calling thread's connection, for callers that run their own SQL on this thread.
    DbConnection& connection() const;
    // The calling thread's radio: listeners subscribed to it receive the changes of every thread's
    // connection when this thread dispatches it.
    DbRadio& radio() const;
    // Begins a write transaction ("BEGIN IMMEDIATE;") on the calling thread's connection; the caller
    // commits it or lets it roll back.
    DbTransaction beginTransaction() const;

private:
    Gbl* m_gbl;
    Tls* m_tls;
};

} // namespace qm
