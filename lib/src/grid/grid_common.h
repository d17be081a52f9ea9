#pragma once
// What several parts of the grid share: the "Single" selection word and the log line of a refused
// request. Private to the grid library.

#include "qm/core/log.h"
#include "qm/core/msg.h"
#include "qm/core/msgnames.h"
#include "qm/core/string.h"

namespace qm {

constexpr string_t k_single = QM_STATIC_STRING("Single");

// Logs a GRID request that is not carried out, with the reason.
inline void refuse(const msg_t* request, const char* reason) {
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "refused GRID request %s: %s",
               string_cstr(msg_id_name(msg_id(request))), reason);
}

} // namespace qm
