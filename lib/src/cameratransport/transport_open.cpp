// Opening a transport reaches the PTP device core; kept apart so the rest of the transport links
// without it.
#include "qm/cameratransport/transport.h"
#include "transport_internal.h"

namespace qm {

bool transport_open(transport_t& obj, const pnpid_t& pnpid, mtpdevice_t& device) {
    if (!transport_open_session(obj, pnpid)) return false;
    obj.is_open = mtp_device_open(device, transport_command, transport_read, transport_write,
                                  transport_has_event, transport_pop_event, transport_engage_latch, &obj);
    return obj.is_open;
}

} // namespace qm
