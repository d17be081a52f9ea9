#pragma once
// The ImageCaptureCore back end: cameras reached through the platform camera framework
// (cameraframework.h). A device browser finds the cameras; each camera's PTP transactions pass
// through the framework whole (Command container, data-out payload; data-in payload and Response
// container back). Installed under TRANSPORTTYPE_ICC by transport_install_builtin_backends; on
// Linux its framework finds no camera.
// - iccdriver_t: the detection half, one per back-end set, owned by the camera thread. The
//   browser's callbacks arrive on the framework's thread and only OR bits into the atomic flags.
// - icctransport_t: one camera's session. Its operations run on the thread that drives the PTP
//   device at the moment; the device's callbacks arrive on the framework's thread and touch only
//   the event list (under the event lock) and the wait records.
// - A camera's identity: type ICC, path the device's name, uid its UUID (empty when it has none),
//   port its USB location id, handle the device, holding a reference of its own (pnpid_copy and
//   pnpid_term keep and drop it), so the device stays valid while an identity or a session refers
//   to it.
// - Every wait (the open's wait for readiness, each transaction's wait for its completion) has its
//   own record shared with the callback that ends it: a callback that comes after its wait gave up
//   changes only its own record.

#include "qm/cameratransport/transport.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace qm {

class CameraDevice;
class CameraDeviceBrowser;
class ICCDriverDelegate;
class ICCTransportDelegate;
struct iccwait_t;

// Flags of iccdriver_update.
enum : u32 {
    ICCDRIVER_DeviceAdded = 1,
    ICCDRIVER_DeviceRemoved = 2,
};

// The longest waits, in milliseconds: for a device to become ready after the session was
// requested, and for a PTP command to complete.
constexpr s64 ICC_READY_WAIT_MS = 10000;
constexpr s64 ICC_COMMAND_WAIT_MS = 30000;

// The USB vendor id whose cameras need the take-picture capability to be taken on (Nikon).
constexpr u16 ICC_VENDOR_NIKON = 0x04B0;

// ---- detection ----

struct iccdriver_t {
    CameraDeviceBrowser* browser = nullptr; // one reference; null while closed
    ICCDriverDelegate* delegate = nullptr;
    std::atomic<u32> flags{0}; // ICCDRIVER_* since the last update
};

void iccdriver_init(iccdriver_t& obj);
// Closes the browser when still open.
void iccdriver_term(iccdriver_t& obj);
// Creates the browser with its delegate, browses cameras on local connections (mask 257) and starts
// it; "opened camera transport: ICC". False (reported) when the framework makes no browser.
bool iccdriver_open(iccdriver_t& obj);
// Stops the browser and lets it go; "closed camera transport: ICC".
void iccdriver_close(iccdriver_t& obj);
// The flags gathered since the last update, cleared in the same exchange.
u32 iccdriver_update(iccdriver_t& obj);
// Appends the identity of every camera-type device of the browser. Without a browser: nothing,
// true. False only when memory runs out.
bool iccdriver_detect(iccdriver_t& obj, array_t<pnpid_t>& out);
// ICC identities only: one without a device is taken on, so is a device that can take pictures;
// otherwise any but a Nikon.
bool iccdriver_accept(iccdriver_t& obj, const pnpid_t& id);

// ---- one camera's session ----

struct icctransport_t {
    CameraDevice* device = nullptr; // one reference while open
    ICCTransportDelegate* delegate = nullptr;
    u32 next_transaction_id = 0; // the last id used; 0 while closed
    s32 latch_index = -1;        // stored only: captures through this back end go out at once
    std::mutex event_lock;
    array_t<mtpdeviceevent_t> events{}; // received from the framework, oldest first; event_lock
};

void icc_init(icctransport_t& obj);
// Closes a session still open (as lost) and frees the events.
void icc_term(icctransport_t& obj);
// Becomes the device's delegate, requests the session and waits up to the ready wait for the device
// to become ready or report an open error (either opens it). False when the identity holds no
// device or the wait runs out (the delegate is cleared and the device let go).
bool icc_open(icctransport_t& obj, const pnpid_t& id);
// Requests the session's close unless the device is lost, clears the delegate, lets the device go
// and empties the events.
void icc_close(icctransport_t& obj, bool lost);
// Moves the received events to the end of `events` in order; 0.
u32 icc_update(icctransport_t& obj, array_t<mtpdeviceevent_t>& events);
// The three data operations: General_Error 0x2002 without a device, when the framework reports an
// error, when the command does not complete within the command wait, or when no Response container
// (at least 12 bytes) comes back. Transaction ids run 1, 2, ... from the open. A read's buffer is
// reset to an empty container first and holds the data-in payload when the camera answered OK with
// data; a write sends the buffer's payload without its header.
u16 icc_command(icctransport_t& obj, MtpProtocol protocol, u16 code, const mtpparams_t& params,
                mtpparams_t& response, u32& transaction_id);
u16 icc_read(icctransport_t& obj, MtpProtocol protocol, u16 code, const mtpparams_t& params,
             mtpparams_t& response, u32& transaction_id, mtpbuffer_t& data);
u16 icc_write(icctransport_t& obj, MtpProtocol protocol, u16 code, const mtpparams_t& params,
              mtpparams_t& response, u32& transaction_id, mtpbuffer_t& data);
// Stores the latch index and logs it; nothing waits for it.
void icc_engage_latch(icctransport_t& obj, s32 latch_index);

// Shortens (or restores) the two waits for every session, for tests. Values of 0 or less restore
// the defaults.
void icc_set_wait_limits(s64 ready_ms, s64 command_ms);

// The Command container of a transaction: u32 length 12 + 4 x parameters, u16 type 1, u16 code,
// u32 transaction id, the parameters; little-endian.
std::vector<u8> icc_command_container(u16 code, u32 transaction_id, const mtpparams_t& params);

// The entry points of the back end.
const trbackend_t& icc_backend();

// The device of an ICC identity's handle, for pnpid_copy and pnpid_term: keeps or drops a
// reference (null-safe).
void icc_handle_retain(void* handle);
void icc_handle_release(void* handle);

} // namespace qm
