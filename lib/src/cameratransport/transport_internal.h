#pragma once
// Parts of the transport shared between its source files.

#include "qm/cameratransport/transport.h"

namespace qm {

// Steps 1 and 2 of transport_open: marks the transport open for the identity and opens the session
// of its type; false (is_open clear) when there is none or it fails to open.
bool transport_open_session(transport_t& obj, const pnpid_t& pnpid);

} // namespace qm
