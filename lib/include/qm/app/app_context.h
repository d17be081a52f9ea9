#pragma once
// The application context: the one object that owns the program's long-lived services, created when
// the application runs and destroyed when the run has ended. Code on any thread reaches it through
// a stack handle, qm::AppContext ("AppContext app;" then the service through it).
// - gblCtx points at the context while the application runs and is null before and after; it is
//   written only on the main thread, before any worker thread starts and after all have ended.
// - The context has no lock: each member guards its own shared state.
// - Members are constructed in declaration order and destroyed in reverse, so the database service
//   (the last member) goes first.

#include "qm/app/database.h"
#include "qm/core/base.h"
#include "qm/core/path.h"

namespace qm {

class AppContextGlobal {
public:
    // Allocates (tagged memory, tag "app", release function destroy) and constructs the context;
    // null when the allocation fails. The caller drops it with memory_free.
    static AppContextGlobal* create();
    // The release function of the context's block: destroys the members in reverse order.
    static void destroy(void* block, void* context);

    // Builds the file paths from the data folder (context_folder) and the product's short name
    // (productinfo_get); opens nothing.
    AppContextGlobal();
    AppContextGlobal(const AppContextGlobal&) = delete;
    AppContextGlobal& operator=(const AppContextGlobal&) = delete;
    ~AppContextGlobal();

    // "<short name>_db.sqlite" in the data folder; set once by the constructor.
    filepath_t databasePath;
    // The database service of the thread that runs the application logic.
    Db db;
};

// The running application's context; null outside the run.
extern AppContextGlobal* gblCtx;

// The stack handle on the application context. Copies are interchangeable; a handle never owns the
// context.
class AppContext {
public:
    // Takes the current context; reports "gblCtx != nullptr" when there is none (the handle then
    // holds null and its accessors give empty services).
    AppContext();
    virtual ~AppContext();

    const filepath_t& databasePath() const;
    Db& db() const;

private:
    AppContextGlobal* m_gbl;
};

} // namespace qm
