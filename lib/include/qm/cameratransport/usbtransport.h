#pragma once
// PTP over USB for one camera: commands and data containers on the bulk OUT endpoint, data and
// response containers on the bulk IN endpoint, events on the interrupt endpoint, each container a
// 12-byte PTP USB header and its payload, little-endian.
// - usbtransport_t: one per transport object. Open, close, update and event listening run on the
//   camera thread; the PTP operations run on the thread that drives the camera's PTP device at the
//   moment (never two at once). A latched container waits in TransportContext::waitLatch without
//   holding any lock.
// - The event completion runs inside libusb event handling on any thread (the camera thread's
//   update, or a thread blocked in a bulk transfer of any camera): the session's lock guards the
//   received events, the event buffer, its phase and whether a transfer is pending or stopping; the
//   flags are atomic. The completion reaches the session only through the transfer's link record,
//   so that a transfer left to libusb at close never points into a freed session.
// Results are PTP response codes: the camera's own, or 0x2002 for transfer errors, size and op code
// mismatches and failed reads, 0x2004 for transaction id mismatches, 0x2007 for a wrong container
// type, 0x0001 for a cancelled latch.

#include "qm/cameratransport/transport.h"
#include "qm/cameratransport/usbdriver.h"
#include "qm/core/array.h"
#include "qm/core/config.h"
#include "qm/mtp/mtpbuffer.h"

#include <atomic>
#include <mutex>

namespace qm {

// Flags of usb_update.
enum : u32 {
    USBTRANSPORT_DeviceGone = 2, // LIBUSB_ERROR_NO_DEVICE, or an event transfer ended by it
};

constexpr u32 USB_COMMAND_TIMEOUT_MS = 1000;
constexpr u32 USB_DATA_TIMEOUT_MS = 3000;
constexpr u32 USB_READ_TIMEOUT_MS = 3000;
constexpr s64 USB_RETRY_SLEEP_MS = 10;
constexpr u32 USB_NUM_POOL_TRANSFERS = 64;
// The longest event container taken; a longer announced length drops what was gathered.
constexpr u32 USB_MAX_EVENT_BYTES = 1024;

enum PtpEventPhase : u8 {
    PTPEVENTPHASE_Pending = 1,  // a transfer is submitted or an event is being gathered
    PTPEVENTPHASE_Received = 2, // one event was parsed
    PTPEVENTPHASE_Failed = 3,   // listening resumes at the next update
};

struct usbtransport_t;
struct usbeventlink_t;

struct usbeventtransfer_t {
    usbtransport_t* transport = nullptr;
    libusb_transfer* transfer = nullptr;
    usbeventlink_t* link = nullptr; // the transfer's user data, made and freed with the transfer
    PtpEventPhase phase = PTPEVENTPHASE_Failed;
    u64 num_received = 0;
    bool is_pending = false;
    bool is_stopping = false; // set by the close's cancel: a completion does not listen again
    mtpbuffer_t buffer{};
};

struct usbpooltransfer_t {
    libusb_transfer* handle = nullptr;
    bool is_completed = true;
};

struct usbtransport_t {
    libusb_context* ctx = nullptr; // the identity's handle, owned by the USB driver
    libusb_device_handle* handle = nullptr;
    usbdescriptors_t descriptors{};
    u32 next_transaction_id = 1;
    std::atomic<u32> flags{0}; // USBTRANSPORT_*; never cleared while the session lives
    s32 latch_index = -1;
    Config transfer_size_key; // "qmcamera.usb_transfer_size", default "1048576"
    s32 transfer_size = 1048576;
    Config async_transfers_key; // "qmcamera.usb_async_transfers", default "8"
    s32 async_transfers = 8;
    mtpbuffer_t buffer{};              // command containers and responses
    bool warned_long_response = false; // a response with more than eight parameters was logged

    std::mutex lock; // guards events and the event transfer's phase, pending flag and buffer
    array_t<mtpdeviceevent_t> events{};
    usbeventtransfer_t event{};
    usbpooltransfer_t pool[USB_NUM_POOL_TRANSFERS]{};
};

void usb_init(usbtransport_t& obj);
// Asserts the session is closed.
void usb_term(usbtransport_t& obj);
// Finds, opens and claims the device and opens a PTP session; a session that will not open gets one
// device reset and one more try. False (logged) with nothing left open.
bool usb_open(usbtransport_t& obj, const pnpid_t& id);
// Ends the PTP session (skipped when lost) and releases the device.
void usb_close(usbtransport_t& obj, bool lost);
// Applies changed settings, moves received events to the end of `events` and keeps listening;
// returns USBTRANSPORT_* flags (at once when the device is gone).
u32 usb_update(usbtransport_t& obj, array_t<mtpdeviceevent_t>& events);
// An operation without data phase.
u16 usb_command(usbtransport_t& obj, MtpProtocol protocol, u16 code, const mtpparams_t& params,
                mtpparams_t& response, u32& transaction_id);
// An operation with a data-in phase: on success `data` holds the Data container. A camera that
// answers with a Response in place of the data gives that response, with no data.
u16 usb_read(usbtransport_t& obj, MtpProtocol protocol, u16 code, const mtpparams_t& params,
             mtpparams_t& response, u32& transaction_id, mtpbuffer_t& data);
// An operation with a data-out phase: `data` holds the payload behind a header this fills.
u16 usb_write(usbtransport_t& obj, MtpProtocol protocol, u16 code, const mtpparams_t& params,
              mtpparams_t& response, u32& transaction_id, mtpbuffer_t& data);
// The latch that the next command-only operation's command, or the next data-out operation's data
// container, waits for; a data-in operation drops it.
void usb_engage_latch(usbtransport_t& obj, s32 latch_index);

// The entry points of the USB back end.
const trbackend_t& usb_backend();

} // namespace qm
