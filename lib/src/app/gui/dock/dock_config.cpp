/*
 * Keeps one set of docking flags for the whole process next to a count of dock managers; both
 * setters leave the flags untouched while that count is not zero.
 */
#include "qm/app/gui/dock/dock_config.h"

#include "dock_private.h"

namespace qm {

namespace {

u64 g_flags = DOCKCONFIG_Default;
int g_managers = 0;

bool config_may_change() {
    QM_ASSERT_AS(g_managers == 0, "no dock manager exists while the docking configuration changes");
    return g_managers == 0;
}

} // namespace

void dockconfig_set_flags(u64 flags) {
    if (!config_may_change()) return;
    g_flags = flags;
}

void dockconfig_set_flag(u64 flag, bool on) {
    if (!config_may_change()) return;
    g_flags = on ? (g_flags | flag) : (g_flags & ~flag);
}

u64 dockconfig_flags() {
    return g_flags;
}

bool dockconfig_test(u64 flag) {
    // A mask of several bits passes only when all of them are set; a zero mask passes whatever the
    // flags are.
    return (g_flags & flag) == flag;
}

void dockconfig_manager_added() {
    ++g_managers;
}

void dockconfig_manager_removed() {
    QM_ASSERT(g_managers > 0);
    if (g_managers > 0) --g_managers;
}

} // namespace qm
