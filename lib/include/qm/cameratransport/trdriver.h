#pragma once
// The back-end set of the transport manager: the detection drivers of USB, ImageCaptureCore and the
// simulated test cameras, which of them are enabled and open, and the configuration key
// "qmcamera.transport_backend" ("USB" in any letter case selects USB, anything else
// ImageCaptureCore; the test back end is always enabled). Owned by the camera thread.

#include "qm/cameratransport/transport.h"
#include "qm/core/config.h"

namespace qm {

struct trdriver_t {
    const trbackend_t* backends[TRANSPORTTYPE_Count] = {}; // the installed back ends at init
    trbackenddriver_t* drivers[TRANSPORTTYPE_Count] = {};
    bool enabled[TRANSPORTTYPE_Count] = {true, true, true, true};
    bool open[TRANSPORTTYPE_Count] = {};
    Config backend_key; // "qmcamera.transport_backend", default "USB"
};

// Makes the drivers of the installed back ends, enables every type and binds the key.
void trdriver_init(trdriver_t& obj);
// Frees the drivers (closing open ones first).
void trdriver_term(trdriver_t& obj);
// Reads the key ("camera transport set to: %s"), opens USB or ImageCaptureCore, then the test back
// end; each open flag records the driver's success.
void trdriver_open(trdriver_t& obj);
// When the key changed: logs it and recomputes which of USB and ImageCaptureCore is enabled.
bool trdriver_backend_changed(trdriver_t& obj);
// A back end that is open but no longer enabled (its devices must be closed before trdriver_apply).
bool trdriver_is_retiring(const trdriver_t& obj, TransportType type);
// Closes the back ends that are open and disabled, then opens those enabled and closed.
void trdriver_apply(trdriver_t& obj);
// Closes every open back end and unbinds the key.
void trdriver_close(trdriver_t& obj);
// The OR of the open back ends' update flags: 1 a device arrived, 2 one left.
u32 trdriver_update(trdriver_t& obj);
// Appends the identities found by the open back ends (USB, ImageCaptureCore, test); false when any
// open back end's detection failed.
bool trdriver_detect(trdriver_t& obj, array_t<pnpid_t>& out);
// Whether a detected identity is taken on: USB takes all, WPD none, the others ask their back end;
// a closed back end takes nothing.
bool trdriver_accept(trdriver_t& obj, const pnpid_t& id);
// Adds what the open back ends wait on; false when one of them has no wait or cannot give it.
bool trdriver_wait(trdriver_t& obj, trwait_t& wait);

} // namespace qm
