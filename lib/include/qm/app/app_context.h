#pragma once
// The application context: the one object that owns the program's long-lived services, created when
// the application runs and destroyed when the run has ended. Code on any thread reaches it through
// a stack handle, qm::AppContext ("AppContext app;" then the service through it).
// - gblCtx points at the context while the application runs and is null before and after; it is
//   written only on the main thread, before any worker thread starts and after all have ended.
// - The context has no lock: each member guards its own shared state.
// - Members are constructed in declaration order and destroyed in reverse: the crash reporter
//   first and last, so it covers the whole run; the database service (the last member) goes first.
//   Constructors only set fields: they open no file, start no thread and touch no database.

#include "qm/app/app_api.h"
#include "qm/app/app_barcode.h"
#include "qm/app/app_backup.h"
#include "qm/app/app_api_external.h"
#include "qm/app/app_logic.h"
#include "qm/app/app_network.h"
#include "qm/app/app_notice.h"
#include "qm/app/app_options.h"
#include "qm/app/app_presets.h"
#include "qm/app/app_resources.h"
#include "qm/app/app_scriptparameters.h"
#include "qm/app/database.h"
#include "qm/app/platform_glue.h"
#include "qm/core/base.h"
#include "qm/core/productversion.h"
#include "qm/grid/grid.h"

namespace qm {

class DiscoveryManager;
class GUIApplication;

class AppContextGlobal {
public:
    // Allocates (tagged memory, tag "app", release function destroy) and constructs the context;
    // null when the allocation fails. The caller drops it with memory_free.
    static AppContextGlobal* create();
    // The release function of the context's block: destroys the members in reverse order.
    static void destroy(void* block, void* context);

    // Constructs the members in declaration order; the discovery manager is allocated here.
    AppContextGlobal();
    AppContextGlobal(const AppContextGlobal&) = delete;
    AppContextGlobal& operator=(const AppContextGlobal&) = delete;
    ~AppContextGlobal();

    // Starts the platform's crash reporter.
    CrashReporter crashReporter;
    // The running version, parsed from the product record when the logic starts; zero until then.
    ProductVersion productVersion;
    // The grid of capture nodes, opened by the logic's start-up.
    grid_t grid;
    // Barcode scans of photos (through the barcode thread) and of live-view frames.
    Barcode barcode;
    // UDP discovery of grid nodes (a tagged block "dsc"); null when it could not be allocated.
    DiscoveryManager* discovery = nullptr;
    // JSON requests, replies and events.
    Api api;
    // The ZeroMQ request and publisher endpoints of the external API.
    ExternalApi externalApi;
    // Start-up, the tick, the worker threads and the shutdown.
    AppLogic logic;
    // The node network service over ZeroMQ (its context is made here).
    AppNetwork network;
    // The maker's notices and their download thread, started by the windowed application.
    Notice notice;
    // Every user option and the paths of the options, script parameters and database files.
    Options options;
    // The stored camera presets and their statements.
    Presets presets;
    // The icon table (loaded by the windowed application only).
    Resources resources;
    // The values given to the parameters of user scripts.
    ScriptParameters scriptParameters;
    // The update controller, started by the windowed application.
    Updater updater;
    // The backup service (the backup thread behind the grid's backup node).
    Backup backup;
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
    // holds null and its accessors report it and give services of their own that are never opened).
    AppContext();
    virtual ~AppContext();

    // Builds the context, runs the application and frees the context; the process's exit status.
    // 1 when the context cannot be allocated. A context that exists already is reported
    // ("gblCtx == nullptr") and replaced. Called once, by the program's entry on the main thread.
    static int run();

    CrashReporter& crashReporter() const;
    ProductVersion& productVersion() const;
    grid_t& grid() const;
    Barcode& barcode() const;
    // Null when the manager could not be allocated (and outside the run).
    DiscoveryManager* discovery() const;
    Api& api() const;
    ExternalApi& externalApi() const;
    AppLogic& logic() const;
    AppNetwork& network() const;
    Notice& notice() const;
    Options& options() const;
    Presets& presets() const;
    Resources& resources() const;
    ScriptParameters& scriptParameters() const;
    Updater& updater() const;
    Backup& backup() const;
    Db& db() const;
    // The running windowed application (the logic's); reports "app != nullptr" and gives null
    // outside its life. Only GUI code calls it.
    GUIApplication* gui() const;

private:
    AppContextGlobal* m_gbl;
};

// For tests: the allocation through which AppContextGlobal::create gets its block (memory_alloc's
// arguments and result); null restores memory_alloc.
using appcontext_alloc_fn = void* (*)(u64 num_bytes, u64 alignment, u32 tag, u32 flags);
void appcontext_set_alloc(appcontext_alloc_fn alloc);

} // namespace qm
