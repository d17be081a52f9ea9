#pragma once
// qm::test::FakeUsbBus: a USB bus behind the libusb call table (usbapi_t) that the USB back end
// uses, installed for the bus's lifetime (one bus at a time). Its devices are made from descriptors;
// a device with a TestCamera speaks PTP over USB on its bulk endpoints as a camera does: command and
// data containers arrive on bulk OUT, data and response containers leave on bulk IN in packets of
// the endpoint's size, a zero-length packet after a container of whole packets, and the camera's
// events leave as event containers (transaction id 0xFFFFFFFF) on the interrupt endpoint, in
// packets of that endpoint's size.
//
// As in libusb, every bulk transfer and every event-handling call first runs the pending
// completions of all devices (submitted interrupt transfers that have a packet, cancelled ones, and
// those of a vanished device) and the hot-plug notifications; completions run on the calling
// thread, without the bus's lock. A bulk IN read with nothing to send times out: with a fake clock
// in use the clock moves on by the time-out (nothing sleeps).
//
// Scripting: faults make the next bulk reads or writes of a device fail with a libusb code (zero
// bytes moved); a device can vanish at once or part-way through a data phase; containers the device
// sends can be altered; raw interrupt packets can be queued; a reset makes the device miss from the
// device list for a while. Operations with a data-in phase are known by code (the standard ones,
// plus those added); a handler answers an operation in place of the camera.
//
// What to wait on: the bus gives one descriptor, readable while a hot-plug notification waits for
// event handling, and the next transfer time-out the test sets (none at start).
//
// Every bulk transfer is recorded. All methods may be called from any thread.

#include "qm/cameratransport/usbapi.h"
#include "qm/core/time.h"
#include "testcamera/datasets.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qm::test {

class FakeClock;
class TestCamera;

struct FakeUsbEndpoint {
    u8 address = 0;    // LIBUSB_ENDPOINT_IN (0x80) set for IN endpoints
    u8 attributes = 0; // LIBUSB_TRANSFER_TYPE_BULK or _INTERRUPT
    u16 max_packet = 512;
};

struct FakeUsbInterface {
    u8 number = 0;
    u8 alternate = 0;
    u8 interface_class = 6;
    u8 subclass = 1;
    u8 protocol = 1;
    std::vector<FakeUsbEndpoint> endpoints{};
};

struct FakeUsbConfig {
    u8 value = 1; // bConfigurationValue
    std::vector<FakeUsbInterface> interfaces{};
    int error = 0; // reading this configuration's descriptor fails with this code
};

struct FakeUsbDeviceSetup {
    u16 vendor = 0x04b0;
    u16 product = 0x0450;
    u8 device_class = 0;
    u8 bus = 20;
    u8 port = 3;
    u8 address = 11;
    std::vector<u8> path{3, 1};
    int path_error = 0;       // reading the port path fails with this code
    int descriptor_error = 0; // reading the device descriptor fails with this code
    std::vector<FakeUsbConfig> configs{};
    u8 active_config = 0; // the configuration set at plugging (0: the first one's value)
};

// A PTP camera: one configuration with the still-image interface, bulk IN 0x81 and bulk OUT 0x02
// of `packet` bytes and interrupt IN 0x83 of `event_packet` bytes.
FakeUsbDeviceSetup fake_usb_camera(u16 packet = 512, u16 event_packet = 64);
// The three endpoints of fake_usb_camera.
std::vector<FakeUsbEndpoint> fake_usb_ptp_endpoints(u16 packet = 512, u16 event_packet = 64);

// One bulk transfer as the device saw it.
struct FakeUsbTransfer {
    u8 endpoint = 0;
    int length = 0; // asked for
    int actual = 0; // moved
    int status = 0; // the libusb code returned
};

enum class FakeUsbPipe : u8 { BulkIn, BulkOut };

// Changes the next container the device sends on bulk IN (data or response).
struct FakeUsbContainerEdit {
    std::optional<u16> type{};
    std::optional<u16> code{};
    std::optional<u32> transaction_id{};
    std::optional<u32> num_bytes{}; // the header's length; the bytes sent stay as they are
};

// An operation as the device received it.
struct FakeUsbCommand {
    u16 code = 0;
    u32 transaction_id = 0;
    std::vector<u32> params{};
    Bytes data_out{}; // the payload of a data-out phase
};

// A handler's answer: a data phase (payload only; null for none) and the response.
struct FakeUsbReply {
    std::shared_ptr<const Bytes> data{};
    u16 response = 0x2001;
    std::vector<u32> params{};
    std::optional<Bytes> raw_response{}; // these bytes in place of the response container
};

using FakeUsbHandler = std::function<FakeUsbReply(const FakeUsbCommand& command)>;

class FakeUsbBus {
public:
    FakeUsbBus();
    ~FakeUsbBus();
    FakeUsbBus(const FakeUsbBus&) = delete;
    FakeUsbBus& operator=(const FakeUsbBus&) = delete;

    // ---- time ----

    // Time-outs move the clock on, and every time_sleep of the process returns at once after moving
    // it on by its duration (recorded). The clock must outlive the bus.
    void useFakeClock(FakeClock& clock);
    // The sleeps asked for since useFakeClock, in milliseconds, oldest first.
    std::vector<s64> sleeps() const;
    void clearSleeps();

    // ---- devices ----

    // A device appears (hot-plug arrival at the next event handling); its camera, when given, has no
    // session open. Returns the device's number.
    int plug(const FakeUsbDeviceSetup& setup, TestCamera* camera = nullptr);
    // The device vanishes: every call on it fails with LIBUSB_ERROR_NO_DEVICE, its submitted
    // transfers complete with LIBUSB_TRANSFER_NO_DEVICE, hot-plug departure.
    void unplug(int device);
    // The device vanishes once `bytes` bytes of the data container of operation `code` were sent.
    void unplugDuringData(int device, u16 code, u64 bytes);
    // After a reset the device is missing from the device list for this long (default 400 ms; -1:
    // it never comes back).
    void setResetAbsence(int device, s64 milliseconds);
    // The time-out libusb reports as its next one (nullopt: none pending).
    void setNextTimeout(std::optional<s64> milliseconds);
    // Whether libusb reports hot-plug support (on at start).
    void setHotplugSupported(bool on);
    // Device list reads fail with this code (0: they work).
    void setListError(int code);
    // Claiming the device's interface fails with this code (0: it works).
    void setClaimError(int device, int code);
    // libusb_init fails with this code (0: it works).
    void setInitError(int code);

    // ---- scripting ----

    // The next `times` bulk transfers of the pipe fail with `status`, moving nothing.
    void failNext(int device, FakeUsbPipe pipe, int status, int times = 1);
    void editNextContainer(int device, const FakeUsbContainerEdit& edit);
    // Drops what the device has not sent yet on bulk IN and any command waiting for its phase.
    void discardPending(int device);
    // Raw bytes for the interrupt endpoint, sent as one packet each.
    void queueInterruptPacket(int device, Bytes packet);
    // The next cancel of the device's interrupt transfer loses the race with its completion: the
    // transfer has just completed with this packet, and its completion (COMPLETED) runs at the next
    // event handling, on whichever thread handles events then. A cancel of it finds nothing after.
    void loseNextEventCancel(int device, Bytes packet);
    // While on, cancels of the device's interrupt transfers are taken and do nothing: the transfers
    // stay submitted. Turned off, those cancelled meanwhile end (CANCELLED) at the next event handling.
    void holdEventCancels(int device, bool on);
    // Whether the device sends a zero-length packet after a container of whole packets (on at start).
    void setZeroLengthPackets(int device, bool on);
    // Operation `code` has a data-in phase (the standard ones are known).
    void addDataInOperation(u16 code);
    // The handler answers the operation in place of the camera.
    void handleOperation(int device, u16 code, FakeUsbHandler handler);
    // Runs after every bulk transfer of any device, on the transferring thread, without the bus's
    // lock (it may script the bus).
    void onBulkTransfer(std::function<void(int device, const FakeUsbTransfer& transfer)> hook);
    // Calls the log handler that the program gave libusb.
    void emitLibusbLog(int level, const char* text);

    // ---- record ----

    // clearTransfers forgets the transfers and the commands of every device.
    std::vector<FakeUsbTransfer> transfers(int device) const;
    // The operations the device received, with the host's transaction ids.
    std::vector<FakeUsbCommand> commands(int device) const;
    // Transfers of the device submitted and not completed yet.
    int submittedTransfers(int device) const;
    void clearTransfers();
    int activeConfiguration(int device) const;
    int setConfigurationCalls(int device) const;
    int resets(int device) const;
    int openHandles(int device) const;
    int claimedInterfaces(int device) const;
    // References the program holds on the device (list references included).
    int references(int device) const;
    // Configuration descriptors and transfers handed out and not freed, and contexts not ended.
    int liveConfigDescriptors() const;
    int liveTransfers() const;
    int liveContexts() const;
    // The log levels the program set through libusb's option, oldest first.
    std::vector<int> logLevels() const;
    // Event-handling calls so far.
    int eventHandlingCalls() const;
    // Port path queries (get_port_numbers) so far: one for each device whose identity is written out.
    int pathQueries() const;

    // The table installed while the bus lives.
    const usbapi_t& api() const;

    struct State;

private:
    std::unique_ptr<State> m_state;
};

} // namespace qm::test
