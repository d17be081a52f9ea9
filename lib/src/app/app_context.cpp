// The application context: its allocation, its members' paths, and the stack handle.

#include "qm/app/app_context.h"

#include "qm/app/productinfo.h"
#include "qm/core/context.h"
#include "qm/core/memory.h"
#include "qm/core/string.h"

#include <new>

namespace qm {

AppContextGlobal* gblCtx = nullptr;

AppContextGlobal* AppContextGlobal::create() {
    void* block = memory_alloc(sizeof(AppContextGlobal), alignof(AppContextGlobal), make_tag("app"), 0);
    if (!block) return nullptr;
    memory_set_atfree(block, &AppContextGlobal::destroy, nullptr);
    return new (block) AppContextGlobal();
}

void AppContextGlobal::destroy(void* block, void*) {
    static_cast<AppContextGlobal*>(block)->~AppContextGlobal();
}

AppContextGlobal::AppContextGlobal() {
    filepath_init(databasePath);
    const productinfo_t* info = productinfo_get();
    QM_ASSERT(info != nullptr);
    if (info && string_not_empty(info->short_name) && string_not_empty(context_folder()))
        filepath_join_format(databasePath, string_cstr(context_folder()), "%s_db.sqlite",
                             string_cstr(info->short_name));
}

AppContextGlobal::~AppContextGlobal() {
    db.close();
    filepath_term(databasePath);
}

AppContext::AppContext() : m_gbl(gblCtx) {
    QM_ASSERT(gblCtx != nullptr);
}

AppContext::~AppContext() = default;

const filepath_t& AppContext::databasePath() const {
    static const filepath_t s_none{};
    return m_gbl ? m_gbl->databasePath : s_none;
}

Db& AppContext::db() const {
    QM_ASSERT(m_gbl != nullptr);
    // A handle made outside the run reaches a closed service of its own.
    static Db s_closed;
    return m_gbl ? m_gbl->db : s_closed;
}

} // namespace qm
