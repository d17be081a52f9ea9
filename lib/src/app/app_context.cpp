// The application context: its allocation, construction and destruction, the run, and the stack
// handle.

#include "qm/app/app_context.h"

#include "qm/app/app_discovery.h"
#include "qm/app/productinfo.h"

#include "qm/core/log.h"
#include "qm/core/memory.h"

#include <new>

namespace qm {

AppContextGlobal* gblCtx = nullptr;

namespace {

appcontext_alloc_fn s_alloc = nullptr;

// A handle made outside the run (a broken precondition, reported) reaches a spare service of its
// own, made on first use and never destroyed, so no exit-time destructor runs after the core
// runtime has ended.
template <typename T> T& orphan() {
    static T* s_orphan = new T();
    return *s_orphan;
}

} // namespace

void appcontext_set_alloc(appcontext_alloc_fn alloc) {
    s_alloc = alloc;
}

AppContextGlobal* AppContextGlobal::create() {
    const appcontext_alloc_fn alloc = s_alloc ? s_alloc : &memory_alloc;
    void* block = alloc(sizeof(AppContextGlobal), alignof(AppContextGlobal), make_tag("app"), 0);
    if (!block) return nullptr;
    memory_set_atfree(block, &AppContextGlobal::destroy, nullptr);
    return new (block) AppContextGlobal();
}

void AppContextGlobal::destroy(void* block, void*) {
    static_cast<AppContextGlobal*>(block)->~AppContextGlobal();
}

namespace {

const string_t& version_text() {
    static const string_t none{};
    const productinfo_t* info = productinfo_get();
    return info ? info->version : none;
}

} // namespace

AppContextGlobal::AppContextGlobal() : network(options, grid, productVersion, version_text()) {
    discovery = DiscoveryManager::create(options, network, grid);
    externalApi.setup(&api, &options, network.zmqContext());
}

AppContextGlobal::~AppContextGlobal() {
    // The logic's shutdown has closed the endpoints and the database already; a run that ended
    // early has not. The external API's sockets live in the network's ZeroMQ context, whose end
    // waits for every socket; the presets' statements live on the connection the database closes.
    externalApi.close();
    presets.release();
    db.close();
    if (discovery) memory_free(discovery);
    discovery = nullptr;
}

int AppContext::run() {
    QM_ASSERT(gblCtx == nullptr);
    gblCtx = AppContextGlobal::create();
    if (!gblCtx) return 1;
    const int result = gblCtx->logic.run();
    memory_free(gblCtx);
    gblCtx = nullptr;
    return result;
}

AppContext::AppContext() : m_gbl(gblCtx) {
    QM_ASSERT(gblCtx != nullptr);
}

AppContext::~AppContext() = default;

CrashReporter& AppContext::crashReporter() const {
    QM_ASSERT(m_gbl != nullptr);
    return m_gbl ? m_gbl->crashReporter : orphan<CrashReporter>();
}

ProductVersion& AppContext::productVersion() const {
    QM_ASSERT(m_gbl != nullptr);
    return m_gbl ? m_gbl->productVersion : orphan<ProductVersion>();
}

grid_t& AppContext::grid() const {
    QM_ASSERT(m_gbl != nullptr);
    return m_gbl ? m_gbl->grid : orphan<grid_t>();
}

Barcode& AppContext::barcode() const {
    QM_ASSERT(m_gbl != nullptr);
    return m_gbl ? m_gbl->barcode : orphan<Barcode>();
}

DiscoveryManager* AppContext::discovery() const {
    QM_ASSERT(m_gbl != nullptr);
    return m_gbl ? m_gbl->discovery : nullptr;
}

Api& AppContext::api() const {
    QM_ASSERT(m_gbl != nullptr);
    return m_gbl ? m_gbl->api : orphan<Api>();
}

ExternalApi& AppContext::externalApi() const {
    QM_ASSERT(m_gbl != nullptr);
    return m_gbl ? m_gbl->externalApi : orphan<ExternalApi>();
}

AppLogic& AppContext::logic() const {
    QM_ASSERT(m_gbl != nullptr);
    return m_gbl ? m_gbl->logic : orphan<AppLogic>();
}

GUIApplication* AppContext::gui() const {
    GUIApplication* app = m_gbl ? m_gbl->logic.gui() : nullptr;
    QM_ASSERT(app != nullptr);
    return app;
}

AppNetwork& AppContext::network() const {
    QM_ASSERT(m_gbl != nullptr);
    if (m_gbl) return m_gbl->network;
    static AppNetwork* s_network =
        new AppNetwork(orphan<Options>(), orphan<grid_t>(), orphan<ProductVersion>(), string_t{});
    return *s_network;
}

Notice& AppContext::notice() const {
    QM_ASSERT(m_gbl != nullptr);
    return m_gbl ? m_gbl->notice : orphan<Notice>();
}

Options& AppContext::options() const {
    QM_ASSERT(m_gbl != nullptr);
    return m_gbl ? m_gbl->options : orphan<Options>();
}

Presets& AppContext::presets() const {
    QM_ASSERT(m_gbl != nullptr);
    return m_gbl ? m_gbl->presets : orphan<Presets>();
}

Resources& AppContext::resources() const {
    QM_ASSERT(m_gbl != nullptr);
    return m_gbl ? m_gbl->resources : orphan<Resources>();
}

ScriptParameters& AppContext::scriptParameters() const {
    QM_ASSERT(m_gbl != nullptr);
    return m_gbl ? m_gbl->scriptParameters : orphan<ScriptParameters>();
}

Updater& AppContext::updater() const {
    QM_ASSERT(m_gbl != nullptr);
    return m_gbl ? m_gbl->updater : orphan<Updater>();
}

Backup& AppContext::backup() const {
    QM_ASSERT(m_gbl != nullptr);
    return m_gbl ? m_gbl->backup : orphan<Backup>();
}

Db& AppContext::db() const {
    QM_ASSERT(m_gbl != nullptr);
    return m_gbl ? m_gbl->db : orphan<Db>();
}

} // namespace qm
