#pragma once
// The USB back end's detection half: it owns the libusb context, listens for hot-plug events,
// lists the USB devices that offer a PTP still-image interface (class 6, subclass 1, protocol 1,
// a bulk IN, a bulk OUT and an interrupt IN endpoint), finds a device again by its identity when a
// session opens, and resets a device that is stuck.
// - usbdriver_t: one per back-end set. Open, close, update and detection run on the camera thread,
//   the thread that opened the driver (the poll thread); libusb events are handled by this driver
//   only there. The hot-plug handler runs inside libusb event handling and only ORs bits into the
//   atomic flags.
// - A device's identity: type USB, port the bus number, handle the libusb context, uid
//   "%u.%u.%x" of bus, port number and address followed by "-" and the port path joined by "."
//   when it can be read, path "%s-%04x.%04x" of the uid, vendor and product id.

#include "qm/cameratransport/transport.h"
#include "qm/cameratransport/usbapi.h"

#include <atomic>

namespace qm {

// Flags of usbdriver_update.
enum : u32 {
    USBDRIVER_DeviceArrived = 1,
    USBDRIVER_DeviceLeft = 2,
};

// The libusb log level of no setting yet.
constexpr u8 USBDRIVER_NO_LOG_LEVEL = 0xFF;

struct usbdriver_t {
    libusb_context* ctx = nullptr; // null while closed
    libusb_hotplug_callback_handle hotplug = -1;
    std::atomic<u32> flags{0}; // USBDRIVER_* since the last update
    u8 log_level = USBDRIVER_NO_LOG_LEVEL;
};

// The PTP still-image interface of a device and the configuration that holds it.
struct usbdescriptors_t {
    libusb_device_descriptor device{};
    const libusb_config_descriptor* config = nullptr; // owned: usb_free_descriptors
    const libusb_interface_descriptor* interface = nullptr;
    const libusb_endpoint_descriptor* endpoint_in = nullptr;
    const libusb_endpoint_descriptor* endpoint_out = nullptr;
    const libusb_endpoint_descriptor* endpoint_event = nullptr;
};

void usbdriver_init(usbdriver_t& obj);
// Asserts that the driver is closed.
void usbdriver_term(usbdriver_t& obj);
// Creates the context (and records the calling thread as the poll thread), sets the log level and
// registers for hot-plug events. True when already open; false (logged) when libusb cannot start.
bool usbdriver_open(usbdriver_t& obj);
void usbdriver_close(usbdriver_t& obj);
// Sets the log level, handles pending libusb events without waiting and returns the flags that
// arrived since the last update (clearing them). Poll thread only.
u32 usbdriver_update(usbdriver_t& obj);
// Adds libusb's descriptors to the wait and bounds it by libusb's next transfer time-out (0 when
// hot-plug flags wait to be read). False (logged) when libusb cannot say what to wait on: the caller
// then polls. Closed: true, nothing added. Poll thread only.
bool usbdriver_wait(usbdriver_t& obj, trwait_t& wait);
// Handles pending libusb events of the context without waiting. Poll thread only.
void usbdriver_handle_events(libusb_context* ctx);
// Appends the identity of every device with a PTP interface (never a device of vendor 0x05AC);
// false (logged) when the device list cannot be read.
bool usbdriver_detect(usbdriver_t& obj, array_t<pnpid_t>& out);
// Every detected USB device is taken on.
bool usbdriver_accept(usbdriver_t& obj, const pnpid_t& id);

// The device of the identity with its PTP interface, holding one reference that the caller drops
// (usbapi().unref_device); null when it is not there or offers no PTP interface. On success
// `descriptors` holds the configuration descriptor, which the caller frees.
libusb_device* usb_find_device(const pnpid_t& id, usbdescriptors_t& descriptors);
// Frees the configuration descriptor and clears the pointers into it.
void usb_free_descriptors(usbdescriptors_t& descriptors);
// Resets the device, then waits in 200 ms steps, at most 3 seconds, until the context lists at
// least as many devices as before the reset.
void usb_reset_device(libusb_context* ctx, libusb_device_handle* handle);

// The log level libusb gets for the Camera category's levels: 4 with Trace, else 3 with Verbose,
// else 2.
u8 usbdriver_log_level();
// The program's log level of a libusb level: 1 Error, 2 Warning, 3 Verbose, 4 Trace, else 0.
u32 usbdriver_map_log_level(int libusb_level);

} // namespace qm
