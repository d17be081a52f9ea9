#pragma once
// What several parts of the grid share: the "Single" selection word, the log line of a refused
// request and the rate limit of warnings caused by another node's messages. Private to the grid
// library.

#include "qm/core/log.h"
#include "qm/core/logtext.h"
#include "qm/core/msg.h"
#include "qm/core/msgnames.h"
#include "qm/core/string.h"
#include "qm/grid/grid.h"
#include "qm/grid/gridnode.h"

namespace qm {

constexpr string_t k_single = QM_STATIC_STRING("Single");

// Whether a warning of the kind `what` (in the category) about a message of `sender` is written now:
// always for this node's own threads; for a network node the first of each minute, then a count
// (logthrottle_t).
inline bool grid_may_warn(grid_t& grid, const gridnode_t* sender, u32 category, const char* what) {
    if (!sender || !sender->is_network) return true;
    return logthrottle_pass(grid.peer_warnings, sender->address, category, what);
}

// Logs a GRID request that is not carried out, with the reason: for a network node's request (the
// node being served) once a minute with a count of the rest.
inline void refuse(grid_t& grid, const msg_t* request, const char* reason) {
    if (grid_may_warn(grid, grid.handler_requestnode, LOGCATEGORY_Camera, "refused GRID requests"))
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "refused GRID request %s: %s",
                   string_cstr(msg_id_name(msg_id(request))), reason);
}

} // namespace qm
