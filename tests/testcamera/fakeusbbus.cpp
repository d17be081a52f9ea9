/*
 * Stands in for libusb: the constructor fills a table of libusb-style functions and installs it,
 * and those functions act on devices kept in memory. A bulk OUT transfer feeds bytes to a parser
 * that cuts them into containers, carries out the command through a scripted handler or the
 * TestCamera, and queues data and response containers, which bulk IN transfers then drain.
 * Interrupt transfers and hot-plug notifications finish in event passes, which run when events are
 * handled and before each bulk transfer, with the callbacks called outside the lock. State's mutex
 * guards the shared state, and the table finds that state through one global pointer, so one bus
 * may exist at a time. Tests script errors, resets, unplugging and cancel races through the
 * class's methods and then read its records and counters.
 */
#include "testcamera/fakeusbbus.h"

#include "qm/core/timehooks.h"
#include "qm/mtp/mtpbuffer.h"
#include "support/fakeclock.h"
#include "testcamera/testcamera.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace qm::test {

namespace {

// Length (4 bytes), type (2), code (2) and transaction id (4). The length field counts these
// twelve bytes too.
constexpr u64 HEADER_BYTES = 12;
// Events belong to no command, so their containers carry this in place of a transaction id.
constexpr u32 EVENT_TRANSACTION_ID = 0xFFFFFFFF;
constexpr s64 DEFAULT_RESET_ABSENCE_MS = 400;

// One container (or a zero-length packet, when empty) waiting on bulk IN.
struct InContainer {
    Bytes head{};                        // header, or the whole container
    std::shared_ptr<const Bytes> tail{}; // payload sent after the head without a copy
    u64 offset = 0;                      // bytes sent
    u64 cut_at = UINT64_MAX;             // the device vanishes once this many bytes were sent
    bool is_zlp = false;
    // The bytes the container really holds. An edit of the header's length field does not change
    // it, and for a zero-length packet it is 0.
    u64 size() const { return head.size() + (tail ? tail->size() : 0); }
};

struct HotplugCallback {
    libusb_context* ctx = nullptr;
    int handle = 0;
    int events = 0;
    libusb_hotplug_callback_fn fn = nullptr;
    void* user = nullptr;
};

} // namespace

// A plugged device and its whole script, guarded by the bus's mutex. The object stays in
// State::devices until the bus is destroyed, even after an unplug, so the libusb_device pointers
// made from its address remain valid. The reference count is kept for tests to check and frees
// nothing.
struct FakeDevice {
    int number = 0;
    FakeUsbDeviceSetup setup{};
    TestCamera* camera = nullptr;
    bool gone = false;
    // Zero means that no reset has hidden the device.
    u64 absent_until = 0; // ticks; a reset hides the device until then
    bool never_back = false;
    s64 reset_absence_ms = DEFAULT_RESET_ABSENCE_MS;
    int refs = 0;
    int open_handles = 0;
    int claimed = 0;
    int resets = 0;
    int set_configuration_calls = 0;
    int claim_error = 0;
    u8 active_config = 0;
    bool zlp = true;
    // The added 0x10000 tells an armed code 0 from the unarmed value 0: code 0x1009 is stored as
    // 0x11009.
    u64 unplug_code = 0; // 0x10000 + code while armed
    u64 unplug_bytes = 0;
    // One queue for both pipes. Just the front entry is looked at, so a fault for bulk IN at the
    // front holds back a bulk OUT fault behind it until a read has used it up.
    std::deque<std::pair<FakeUsbPipe, int>> faults{};
    std::deque<FakeUsbContainerEdit> edits{};
    std::deque<InContainer> in{};
    // Bytes received on bulk OUT that do not make a whole container yet.
    Bytes out{};
    std::optional<FakeUsbCommand> pending{}; // a command whose phase is not known yet
    std::deque<Bytes> interrupt{};
    std::vector<libusb_transfer*> submitted{};
    std::set<libusb_transfer*> cancelled{};
    std::optional<Bytes> cancel_race{}; // the next interrupt cancel loses the race with this packet
    std::vector<std::pair<libusb_transfer*, Bytes>> reaped{}; // completed before their cancel came
    bool hold_cancels = false;                                // interrupt cancels are taken and do nothing
    std::set<libusb_transfer*> held{};                        // cancels taken while holding
    std::map<u16, FakeUsbHandler> handlers{};
    std::vector<FakeUsbTransfer> record{};
    std::vector<FakeUsbCommand> commands{};
};

// Made by f_open and deleted by f_close. Two opens of one device give two handles that share the
// FakeDevice.
struct FakeHandle {
    FakeDevice* device = nullptr;
};

// Its address serves as the libusb_context pointer, so no libusb_context is ever built.
struct FakeContext {
    int number = 0;
};

// Owns the arrays that a handed-out configuration descriptor points into. libusb's structs hold
// raw pointers, so the holder has to live until the descriptor is freed, and its vectors must not
// grow once the pointers are set.
struct ConfigHolder {
    libusb_config_descriptor config{};
    std::vector<libusb_interface> interfaces{};
    std::vector<std::vector<libusb_interface_descriptor>> alternates{};
    std::vector<std::vector<std::vector<libusb_endpoint_descriptor>>> endpoints{};
};

// The mutex is recursive because scripted operation handlers run with it held, inside a bulk
// transfer, and may call the bus's own methods from there on the same thread.
struct FakeUsbBus::State {
    mutable std::recursive_mutex mutex;
    usbapi_t api{};
    std::vector<std::unique_ptr<FakeDevice>> devices;
    std::vector<std::unique_ptr<FakeContext>> contexts;
    std::map<const libusb_config_descriptor*, std::unique_ptr<ConfigHolder>> configs;
    std::set<libusb_transfer*> transfers;
    std::vector<HotplugCallback> hotplug;
    std::deque<std::pair<FakeDevice*, libusb_hotplug_event>> notifications;
    // Operations answered at once with a data-in phase. A command with another code waits in
    // FakeDevice::pending until it is clear whether data-out bytes follow.
    std::set<u16> data_in{0x1001, 0x1004, 0x1005, 0x1007, 0x1008, 0x1009, 0x100A,
                          0x1014, 0x1015, 0x101B, 0x9801, 0x9802, 0x9803};
    std::vector<int> log_levels;
    std::vector<s64> sleeps;
    libusb_log_cb log_cb = nullptr;
    FakeClock* clock = nullptr;
    bool hotplug_supported = true;
    int list_error = 0;
    int init_error = 0;
    std::function<void(int, const FakeUsbTransfer&)> bulk_hook;
    int next_hotplug = 1;
    int event_calls = 0;
    int path_queries = 0; // get_port_numbers calls
    int event_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); // readable while a notification waits
    // Initialised from event_fd, so it must stay declared after it: members are initialised in
    // order of declaration.
    libusb_pollfd pollfd{event_fd, POLLIN};
    std::optional<s64> next_timeout_ms{};
    ~State() {
        if (event_fd >= 0) ::close(event_fd);
    }
};

namespace {

// The table's functions are plain function pointers without a user argument, so they reach the bus
// through this global. The constructor sets it and the destructor clears it.
FakeUsbBus::State* g_state = nullptr;
// Kept apart from g_state, and atomic, because the sleep hook reads it before it can take any
// lock. It stays null until useFakeClock().
std::atomic<FakeUsbBus::State*> g_sleep_state{nullptr};

// Needs a living bus: g_state is dereferenced without a check.
FakeUsbBus::State& st() {
    return *g_state;
}

FakeDevice* device_of(libusb_device* dev) {
    return reinterpret_cast<FakeDevice*>(dev);
}

// A null handle gives a null device, which submitting and cancelling a transfer turn into an error
// code. The other callers dereference the result and so need an open handle.
FakeDevice* device_of(libusb_device_handle* handle) {
    return handle ? reinterpret_cast<FakeHandle*>(handle)->device : nullptr;
}

// num_bytes is the length of the whole container, header included, not of the payload alone.
void put_header(Bytes& out, u32 num_bytes, u16 type, u16 code, u32 transaction_id) {
    put_u32(out, num_bytes);
    put_u16(out, type);
    put_u16(out, code);
    put_u32(out, transaction_id);
}

// Packet size of the first bulk IN endpoint over all configurations, whichever one is active. Bit
// 0x80 of the address marks IN and the low two bits of the attributes give the transfer type;
// without such an endpoint the size is 512.
u16 in_packet(const FakeDevice& d) {
    for (const FakeUsbConfig& c : d.setup.configs)
        for (const FakeUsbInterface& i : c.interfaces)
            for (const FakeUsbEndpoint& e : i.endpoints)
                if ((e.address & 0x80) && (e.attributes & 3) == LIBUSB_TRANSFER_TYPE_BULK)
                    return e.max_packet;
    return 512;
}

// The same search for the first interrupt IN endpoint, with 64 as the fallback.
u16 event_packet(const FakeDevice& d) {
    for (const FakeUsbConfig& c : d.setup.configs)
        for (const FakeUsbInterface& i : c.interfaces)
            for (const FakeUsbEndpoint& e : i.endpoints)
                if ((e.address & 0x80) && (e.attributes & 3) == LIBUSB_TRANSFER_TYPE_INTERRUPT)
                    return e.max_packet;
    return 64;
}

// Decides whether the device list shows the device. Opening and transfers look at `gone` instead,
// so a handle held across a reset keeps working while the device is hidden.
bool is_present(FakeUsbBus::State& s, const FakeDevice& d) {
    (void)s;
    if (d.gone || d.never_back) return false;
    return d.absent_until == 0 || time_ticks() >= d.absent_until;
}

// Queues a hot-plug notification and makes the bus's descriptor readable. Under the lock.
void notify(FakeUsbBus::State& s, FakeDevice& d, libusb_hotplug_event event) {
    // The queue keeps a plain pointer, which holds because the FakeDevice object never moves:
    // plug() moves just the unique_ptr that owns it.
    s.notifications.emplace_back(&d, event);
    const u64 one = 1;
    if (s.event_fd >= 0) (void)!::write(s.event_fd, &one, sizeof(one));
}

void do_unplug(FakeUsbBus::State& s, FakeDevice& d) {
    // A second unplug must not send a second departure notification.
    if (d.gone) return;
    d.gone = true;
    // Destroys the containers, so a caller must not use a reference into this queue after
    // unplugging. Submitted interrupt transfers are left alone and end with "no device" in the
    // next event pass.
    d.in.clear();
    notify(s, d, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
}

// Queues a container on bulk IN, applying a scripted edit, with a zero-length packet after whole
// packets.
void queue_in(FakeDevice& d, Bytes head, std::shared_ptr<const Bytes> tail, u64 cut_at = UINT64_MAX) {
    // Each queued container uses up one edit, data and response containers alike. An edit changes
    // header fields and leaves the bytes that follow as they are, so an edited length can disagree
    // with what is sent.
    if (!d.edits.empty()) {
        const FakeUsbContainerEdit edit = d.edits.front();
        d.edits.pop_front();
        // A raw container shorter than a header gets the header's room for the edit.
        if (head.size() < 12) head.resize(12);
        if (edit.num_bytes) std::memcpy(head.data(), &*edit.num_bytes, 4);
        if (edit.type) std::memcpy(head.data() + 4, &*edit.type, 2);
        if (edit.code) std::memcpy(head.data() + 6, &*edit.code, 2);
        if (edit.transaction_id) std::memcpy(head.data() + 8, &*edit.transaction_id, 4);
    }
    InContainer c;
    c.head = std::move(head);
    c.tail = std::move(tail);
    c.cut_at = cut_at;
    // Read before the move below empties the container.
    const u64 size = c.size();
    d.in.push_back(std::move(c));
    const u16 packet = in_packet(d);
    // A container that ends on a packet boundary has no short packet to mark its end. With
    // 512-byte packets, a payload of 500 bytes makes a container of 512 and gets the zero-length
    // packet; one of 501 makes 513 and ends with a short packet by itself.
    if (d.zlp && packet > 0 && size % packet == 0) {
        InContainer zlp;
        zlp.is_zlp = true;
        d.in.push_back(std::move(zlp));
    }
}

void queue_response(FakeDevice& d, u16 code, u32 transaction_id, const std::vector<u32>& params) {
    Bytes head;
    // At most eight parameters are sent and the rest are dropped. Two parameters make a container
    // of 12 + 8 = 20 bytes.
    const size_t n = std::min<size_t>(params.size(), 8);
    put_header(head, u32(HEADER_BYTES + 4 * n), 3, code, transaction_id);
    for (size_t i = 0; i < n; ++i)
        put_u32(head, params[i]);
    queue_in(d, std::move(head), nullptr);
}

// The payload is shared rather than copied, so a large object costs no second buffer while it
// waits. A null payload makes a bare header of 12 bytes.
void queue_data(FakeDevice& d, u16 code, u32 transaction_id, std::shared_ptr<const Bytes> payload) {
    Bytes head;
    const u64 size = HEADER_BYTES + (payload ? payload->size() : 0);
    // The length field has 32 bits. For a container too large for it, the field stays at
    // 0xFFFFFFFF while the whole payload is still sent.
    put_header(head, u32(std::min<u64>(size, 0xFFFFFFFFu)), 2, code, transaction_id);
    u64 cut = UINT64_MAX;
    // An armed unplug applies to one data container: it is disarmed here, and the cut travels with
    // the container until bulk_locked reaches it.
    if (d.unplug_code == 0x10000u + code) {
        cut = d.unplug_bytes;
        d.unplug_code = 0;
    }
    queue_in(d, std::move(head), std::move(payload), cut);
}

mtpparams_t params_of(const FakeUsbCommand& command) {
    mtpparams_t p;
    p.count = u32(std::min<size_t>(command.params.size(), 8));
    std::copy_n(command.params.begin(), p.count, p.values);
    return p;
}

std::vector<u32> response_of(const mtpparams_t& p) {
    return std::vector<u32>(p.values, p.values + std::min<u32>(p.count, 8));
}

// The data phase the command turned out to have. None covers a command that was followed by
// another command or by a read instead of data.
enum class Phase : u8 { None, DataIn, DataOut };

// Carries the operation out and queues what the device sends back.
void execute(FakeUsbBus::State& s, FakeDevice& d, const FakeUsbCommand& command, Phase phase) {
    d.commands.push_back(command);
    auto handler = d.handlers.find(command.code);
    if (handler != d.handlers.end()) {
        // A handler takes precedence over the camera and runs under the bus's lock.
        const FakeUsbReply reply = handler->second(command);
        // A handler's data is sent just for operations listed in State::data_in; for other codes
        // it is dropped. A test with its own data-in operation has to call addDataInOperation()
        // first.
        if (reply.data && phase == Phase::DataIn)
            queue_data(d, command.code, command.transaction_id, reply.data);
        // Raw bytes replace the response container whole, so the reply's response code and
        // parameters are not used.
        if (reply.raw_response) {
            queue_in(d, *reply.raw_response, nullptr);
        } else {
            queue_response(d, reply.response, command.transaction_id, reply.params);
        }
        return;
    }
    if (d.camera == nullptr) {
        queue_response(d, 0x2005, command.transaction_id, {}); // Operation_Not_Supported
        return;
    }
    (void)s;
    mtpparams_t response;
    // Filled in by the camera and then ignored: the containers carry the transaction id that the
    // host sent.
    u32 camera_transaction = 0;
    const mtpparams_t params = params_of(command);
    if (phase == Phase::DataIn) {
        mtpbuffer_t data;
        mtpbuffer_init(data);
        const u16 rc = d.camera->read(0, command.code, params, response, camera_transaction, data);
        // Data goes out just when the camera reports 0x2001 and left a container in the buffer.
        // The response is queued in either case, so a failed read gives a response without data.
        if (rc == 0x2001 && mtpbuffer_header(data) != nullptr) {
            const u8* payload = mtpbuffer_ptr(data);
            // Copied out because the buffer is freed below, while the container waits for reads
            // that come later.
            auto bytes = std::make_shared<Bytes>(payload, payload + mtpbuffer_payload_size(data));
            queue_data(d, command.code, command.transaction_id, std::move(bytes));
        }
        mtpbuffer_free(data);
        queue_response(d, rc, command.transaction_id, response_of(response));
    } else if (phase == Phase::DataOut) {
        mtpbuffer_t data;
        mtpbuffer_init(data);
        mtpbuffer_reset(data);
        u8* p = nullptr;
        // Reserves room and gives the place to write to; the unlock below then commits the same
        // number of bytes. If the room cannot be had, the camera is not called and the host gets
        // 0x2002.
        const bool ok = mtpbuffer_lock_append(data, command.data_out.size(), &p);
        if (ok) {
            std::copy(command.data_out.begin(), command.data_out.end(), p);
            mtpbuffer_unlock_append(data, command.data_out.size());
        }
        const u16 rc =
            ok ? d.camera->write(0, command.code, params, response, camera_transaction, data) : 0x2002;
        mtpbuffer_free(data);
        queue_response(d, rc, command.transaction_id, response_of(response));
    } else {
        const u16 rc = d.camera->command(0, command.code, params, response, camera_transaction);
        queue_response(d, rc, command.transaction_id, response_of(response));
    }
}

// Carries out a waiting command that turned out to have no data-out phase. This is known when the
// next command arrives or when the host reads while nothing is queued.
void run_pending(FakeUsbBus::State& s, FakeDevice& d) {
    if (!d.pending) return;
    const FakeUsbCommand command = *d.pending;
    // Cleared before the command runs, so that a handler that comes back to the bus does not find
    // the same command still waiting.
    d.pending.reset();
    execute(s, d, command, Phase::None);
}

// Takes the whole containers that arrived on bulk OUT.
void take_out(FakeUsbBus::State& s, FakeDevice& d) {
    // Containers may arrive in pieces or several at once. A container of 1012 bytes sent as 512 +
    // 500 stays in `out` after the first transfer and is taken after the second.
    while (d.out.size() >= HEADER_BYTES) {
        u32 num_bytes = 0;
        u16 type = 0, code = 0;
        u32 transaction_id = 0;
        std::memcpy(&num_bytes, d.out.data(), 4);
        std::memcpy(&type, d.out.data() + 4, 2);
        std::memcpy(&code, d.out.data() + 6, 2);
        std::memcpy(&transaction_id, d.out.data() + 8, 4);
        // A length below the header's would make the payload range run backwards, and a length of
        // 0 would erase nothing and keep the loop from ending. Raising it to 12 makes each round
        // take at least a header.
        if (num_bytes < HEADER_BYTES) num_bytes = HEADER_BYTES;
        if (d.out.size() < num_bytes) return;
        Bytes payload(d.out.begin() + HEADER_BYTES, d.out.begin() + num_bytes);
        d.out.erase(d.out.begin(), d.out.begin() + num_bytes);
        if (type == 1) {
            // The command before this one got no data, so it is carried out first and the
            // responses keep the order of the commands.
            run_pending(s, d);
            FakeUsbCommand command;
            command.code = code;
            command.transaction_id = transaction_id;
            // Parameters are whole 32-bit values; up to three bytes left over at the end are
            // ignored.
            for (size_t i = 0; i + 4 <= payload.size(); i += 4) {
                u32 v = 0;
                std::memcpy(&v, payload.data() + i, 4);
                command.params.push_back(v);
            }
            if (s.data_in.count(code)) {
                execute(s, d, command, Phase::DataIn);
            } else {
                d.pending = std::move(command);
            }
        } else if (type == 2 && d.pending && d.pending->transaction_id == transaction_id) {
            FakeUsbCommand command = *d.pending;
            d.pending.reset();
            command.data_out = std::move(payload);
            execute(s, d, command, Phase::DataOut);
        } else {
            queue_response(d, 0x2002, transaction_id, {});
        }
    }
}

// A completion to run without the lock.
struct Completion {
    libusb_transfer* transfer = nullptr;
};

// Holds a copy of the registration, so the call can be made after the lock is released even if the
// list of callbacks has changed by then.
struct Notification {
    HotplugCallback callback{};
    FakeDevice* device = nullptr;
    libusb_hotplug_event event{};
};

// One pass over the devices: finishes what can finish. Runs the callbacks without the lock.
bool event_pass() {
    FakeUsbBus::State& s = st();
    std::vector<libusb_transfer*> done;
    std::vector<Notification> notes;
    {
        std::lock_guard lock(s.mutex);
        // Notifications are used up even when no callback is registered, so a callback registered
        // after the pass does not learn of them.
        while (!s.notifications.empty()) {
            auto [device, event] = s.notifications.front();
            s.notifications.pop_front();
            for (const HotplugCallback& cb : s.hotplug)
                if (cb.events & event) notes.push_back({cb, device, event});
        }
        u64 count = 0;
        // One read sets the eventfd's counter back to zero however many notifications were
        // written. It happens under the lock that notify() runs under, so no wake-up is lost, and
        // the descriptor is non-blocking, so an empty counter does not stall the pass.
        if (s.event_fd >= 0) (void)!::read(s.event_fd, &count, sizeof(count));
        for (auto& dp : s.devices) {
            FakeDevice& d = *dp;
            // These transfers lost their packet race: a cancel was accepted, yet they end as
            // completed, with data, as if the packet had come first.
            for (auto& [t, packet] : d.reaped) {
                const size_t n = std::min<size_t>(packet.size(), size_t(std::max(t->length, 0)));
                if (n > 0) std::memcpy(t->buffer, packet.data(), n);
                t->actual_length = int(n);
                t->status = LIBUSB_TRANSFER_COMPLETED;
                done.push_back(t);
            }
            d.reaped.clear();
            for (auto it = d.submitted.begin(); it != d.submitted.end();) {
                libusb_transfer* t = *it;
                // Tested before `gone`, so a transfer that was cancelled and whose device was then
                // unplugged reports the cancel.
                if (d.cancelled.count(t)) {
                    d.cancelled.erase(t);
                    t->status = LIBUSB_TRANSFER_CANCELLED;
                    t->actual_length = 0;
                } else if (d.gone) {
                    t->status = LIBUSB_TRANSFER_NO_DEVICE;
                    t->actual_length = 0;
                } else {
                    // The camera is asked for an event just when a transfer is waiting and no
                    // packet is queued. Packets a test queued therefore go first, and unread
                    // events stay in the camera.
                    if (d.interrupt.empty() && d.camera != nullptr && d.camera->hasEvent()) {
                        mtpdeviceevent_t event;
                        if (d.camera->popEvent(event)) {
                            Bytes container;
                            // An event container is the 12-byte header and one 4-byte parameter,
                            // 16 bytes in all.
                            put_header(container, 16, 4, event.code, EVENT_TRANSACTION_ID);
                            put_u32(container, event.param);
                            const u16 packet = event_packet(d);
                            // The container is split as the endpoint would send it: with 8-byte
                            // packets the 16 bytes become two packets and need two transfers, with
                            // 64-byte packets one. The packet size must not be zero, or the loop
                            // would not advance.
                            for (size_t i = 0; i < container.size(); i += packet)
                                d.interrupt.emplace_back(container.begin() + i,
                                                         container.begin() +
                                                             std::min(container.size(), i + packet));
                        }
                    }
                    // With nothing to deliver, the transfer stays submitted for a later pass.
                    if (d.interrupt.empty()) {
                        ++it;
                        continue;
                    }
                    Bytes& packet = d.interrupt.front();
                    const size_t n = std::min<size_t>(packet.size(), size_t(std::max(t->length, 0)));
                    if (n > 0) std::memcpy(t->buffer, packet.data(), n);
                    t->actual_length = int(n);
                    t->status = LIBUSB_TRANSFER_COMPLETED;
                    // A buffer smaller than the packet gets its first part, and the rest is kept
                    // for the next transfer.
                    if (n == packet.size()) {
                        d.interrupt.pop_front();
                    } else {
                        packet.erase(packet.begin(), packet.begin() + n);
                    }
                }
                done.push_back(t);
                it = d.submitted.erase(it);
            }
        }
    }
    for (const Notification& n : notes)
        n.callback.fn(n.callback.ctx, reinterpret_cast<libusb_device*>(n.device), n.event, n.callback.user);
    for (libusb_transfer* t : done)
        t->callback(t);
    return !done.empty() || !notes.empty();
}

// A callback that resubmits its transfer can make the next pass find more work, so passes repeat
// until one has nothing to call. The limit of 16 keeps a callback that causes new work each time
// from looping forever; what is left waits for the next call.
void handle_all_events() {
    for (int i = 0; i < 16 && event_pass(); ++i) {
    }
}

// ---- the table ----

int f_init(libusb_context** ctx) {
    std::lock_guard lock(st().mutex);
    // A scripted error comes back before a context is made, so liveContexts() does not count
    // failed calls.
    if (st().init_error != 0) return st().init_error;
    auto c = std::make_unique<FakeContext>();
    c->number = int(st().contexts.size()) + 1;
    *ctx = reinterpret_cast<libusb_context*>(c.get());
    st().contexts.push_back(std::move(c));
    return 0;
}

void f_exit(libusb_context* ctx) {
    std::lock_guard lock(st().mutex);
    auto& list = st().contexts;
    list.erase(
        std::remove_if(list.begin(), list.end(),
                       [&](const auto& c) { return reinterpret_cast<libusb_context*>(c.get()) == ctx; }),
        list.end());
}

int f_set_option(libusb_context* ctx, enum libusb_option option, ...) {
    (void)ctx;
    // Checked before the variable argument is read, since other options may pass none or one of
    // another type.
    if (option != LIBUSB_OPTION_LOG_LEVEL) return LIBUSB_ERROR_NOT_SUPPORTED;
    va_list args;
    va_start(args, option);
    const int level = va_arg(args, int);
    va_end(args);
    std::lock_guard lock(st().mutex);
    st().log_levels.push_back(level);
    return 0;
}

void f_set_log_cb(libusb_context* ctx, libusb_log_cb cb, int mode) {
    (void)ctx;
    (void)mode;
    std::lock_guard lock(st().mutex);
    st().log_cb = cb;
}

int f_has_capability(uint32_t capability) {
    std::lock_guard lock(st().mutex);
    if (capability == LIBUSB_CAP_HAS_HOTPLUG) return st().hotplug_supported ? 1 : 0;
    return capability == LIBUSB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER ? 1 : 0;
}

// The flags and the vendor, product and class filters are ignored: the callback hears of each
// device whose event matches `events`, and registering does not itself report devices that are
// already plugged in.
int f_hotplug_register(libusb_context* ctx, int events, int flags, int vendor, int product, int dev_class,
                       libusb_hotplug_callback_fn cb, void* user, libusb_hotplug_callback_handle* handle) {
    (void)flags;
    (void)vendor;
    (void)product;
    (void)dev_class;
    std::lock_guard lock(st().mutex);
    if (!st().hotplug_supported) return LIBUSB_ERROR_NOT_SUPPORTED;
    HotplugCallback c{ctx, st().next_hotplug++, events, cb, user};
    st().hotplug.push_back(c);
    if (handle) *handle = c.handle;
    return 0;
}

void f_hotplug_deregister(libusb_context* ctx, libusb_hotplug_callback_handle handle) {
    (void)ctx;
    std::lock_guard lock(st().mutex);
    auto& list = st().hotplug;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const HotplugCallback& c) { return c.handle == handle; }),
               list.end());
}

// Does not wait: the timeout is ignored and the call returns once the due callbacks have run. A
// test loop that relies on it to pass time has to wait by other means.
int f_handle_events(libusb_context* ctx, struct timeval* tv, int* completed) {
    (void)ctx;
    (void)tv;
    (void)completed;
    {
        std::lock_guard lock(st().mutex);
        ++st().event_calls;
    }
    handle_all_events();
    return 0;
}

const libusb_pollfd** f_get_pollfds(libusb_context* ctx) {
    (void)ctx;
    std::lock_guard lock(st().mutex);
    // The array belongs to the caller and ends with a null entry, while the entry it points to
    // belongs to State. f_free_pollfds therefore deletes the array alone.
    const libusb_pollfd** list = new const libusb_pollfd*[2];
    list[0] = &st().pollfd;
    list[1] = nullptr;
    return list;
}

void f_free_pollfds(const libusb_pollfd** pollfds) {
    delete[] pollfds;
}

int f_get_next_timeout(libusb_context* ctx, struct timeval* tv) {
    (void)ctx;
    std::lock_guard lock(st().mutex);
    // A return of 0 means no timeout is pending and leaves tv untouched. With 1500 ms set, the
    // result is 1 with 1 s and 500000 µs.
    if (!st().next_timeout_ms) return 0;
    const s64 ms = *st().next_timeout_ms;
    tv->tv_sec = time_t(ms / 1000);
    tv->tv_usec = suseconds_t((ms % 1000) * 1000);
    return 1;
}

ssize_t f_get_device_list(libusb_context* ctx, libusb_device*** list) {
    (void)ctx;
    std::lock_guard lock(st().mutex);
    if (st().list_error != 0) return st().list_error;
    std::vector<FakeDevice*> present;
    for (auto& d : st().devices)
        if (is_present(st(), *d)) present.push_back(d.get());
    // One place more than the devices, for the null that ends the list; the returned count leaves
    // it out. Each entry carries a reference that f_free_device_list drops if asked to.
    libusb_device** out = new libusb_device*[present.size() + 1];
    for (size_t i = 0; i < present.size(); ++i) {
        ++present[i]->refs;
        out[i] = reinterpret_cast<libusb_device*>(present[i]);
    }
    out[present.size()] = nullptr;
    *list = out;
    return ssize_t(present.size());
}

void f_free_device_list(libusb_device** list, int unref) {
    if (list == nullptr) return;
    std::lock_guard lock(st().mutex);
    // Without unref the references stay with the caller, who must drop each one with
    // f_unref_device.
    for (libusb_device** p = list; unref && *p; ++p)
        --device_of(*p)->refs;
    delete[] list;
}

libusb_device* f_ref_device(libusb_device* dev) {
    std::lock_guard lock(st().mutex);
    ++device_of(dev)->refs;
    return dev;
}

void f_unref_device(libusb_device* dev) {
    std::lock_guard lock(st().mutex);
    --device_of(dev)->refs;
}

int f_get_device_descriptor(libusb_device* dev, struct libusb_device_descriptor* desc) {
    std::lock_guard lock(st().mutex);
    const FakeDevice& d = *device_of(dev);
    if (d.setup.descriptor_error != 0) return d.setup.descriptor_error;
    *desc = libusb_device_descriptor{};
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->bcdUSB = 0x0200;
    desc->bDeviceClass = d.setup.device_class;
    desc->bMaxPacketSize0 = 64;
    desc->idVendor = d.setup.vendor;
    desc->idProduct = d.setup.product;
    desc->bNumConfigurations = u8(d.setup.configs.size());
    return 0;
}

// Builds a descriptor tree in a ConfigHolder and hands out a pointer to its config member. The
// holder is filed under that pointer, so freeing the descriptor finds it again.
int f_get_config_descriptor(libusb_device* dev, uint8_t index, struct libusb_config_descriptor** config) {
    std::lock_guard lock(st().mutex);
    const FakeDevice& d = *device_of(dev);
    if (index >= d.setup.configs.size()) return LIBUSB_ERROR_NOT_FOUND;
    const FakeUsbConfig& setup = d.setup.configs[index];
    if (setup.error != 0) return setup.error;
    auto holder = std::make_unique<ConfigHolder>();
    // The setup lists alternate settings as separate entries, and libusb groups them by interface
    // number. Entries (0, alternate 0), (0, alternate 1) and (1, alternate 0) give two interfaces,
    // the first with two alternate settings.
    std::vector<u8> numbers;
    for (const FakeUsbInterface& i : setup.interfaces)
        if (std::find(numbers.begin(), numbers.end(), i.number) == numbers.end()) numbers.push_back(i.number);
    holder->alternates.resize(numbers.size());
    holder->endpoints.resize(numbers.size());
    for (size_t n = 0; n < numbers.size(); ++n) {
        for (const FakeUsbInterface& i : setup.interfaces) {
            if (i.number != numbers[n]) continue;
            std::vector<libusb_endpoint_descriptor> eps;
            for (const FakeUsbEndpoint& e : i.endpoints) {
                libusb_endpoint_descriptor ep{};
                ep.bLength = LIBUSB_DT_ENDPOINT_SIZE;
                ep.bDescriptorType = LIBUSB_DT_ENDPOINT;
                ep.bEndpointAddress = e.address;
                ep.bmAttributes = e.attributes;
                ep.wMaxPacketSize = e.max_packet;
                eps.push_back(ep);
            }
            holder->endpoints[n].push_back(std::move(eps));
            libusb_interface_descriptor alt{};
            alt.bLength = LIBUSB_DT_INTERFACE_SIZE;
            alt.bDescriptorType = LIBUSB_DT_INTERFACE;
            alt.bInterfaceNumber = i.number;
            alt.bAlternateSetting = i.alternate;
            alt.bNumEndpoints = u8(i.endpoints.size());
            alt.bInterfaceClass = i.interface_class;
            alt.bInterfaceSubClass = i.subclass;
            alt.bInterfaceProtocol = i.protocol;
            holder->alternates[n].push_back(alt);
        }
    }
    // The pointers are set in a second round, once the arrays they point into have their final
    // size. Set earlier, a later push_back could move an array and leave them dangling.
    for (size_t n = 0; n < numbers.size(); ++n) {
        for (size_t a = 0; a < holder->alternates[n].size(); ++a)
            holder->alternates[n][a].endpoint = holder->endpoints[n][a].data();
        libusb_interface iface{};
        iface.altsetting = holder->alternates[n].data();
        iface.num_altsetting = int(holder->alternates[n].size());
        holder->interfaces.push_back(iface);
    }
    holder->config.bLength = LIBUSB_DT_CONFIG_SIZE;
    holder->config.bDescriptorType = LIBUSB_DT_CONFIG;
    holder->config.bNumInterfaces = u8(numbers.size());
    holder->config.bConfigurationValue = setup.value;
    holder->config.interface = holder->interfaces.data();
    *config = &holder->config;
    st().configs[&holder->config] = std::move(holder);
    return 0;
}

void f_free_config_descriptor(struct libusb_config_descriptor* config) {
    std::lock_guard lock(st().mutex);
    // A descriptor freed twice is no longer in the map and fails the test, as does one that came
    // from elsewhere. Null is accepted.
    const bool known = st().configs.erase(config) == 1;
    EXPECT_TRUE(known || config == nullptr)
        << "a configuration descriptor freed that the bus did not hand out";
}

uint8_t f_get_bus_number(libusb_device* dev) {
    std::lock_guard lock(st().mutex);
    return device_of(dev)->setup.bus;
}

uint8_t f_get_port_number(libusb_device* dev) {
    std::lock_guard lock(st().mutex);
    return device_of(dev)->setup.port;
}

int f_get_port_numbers(libusb_device* dev, uint8_t* ports, int len) {
    std::lock_guard lock(st().mutex);
    // Counted before the error checks, so failed queries count as well.
    ++st().path_queries;
    const FakeDevice& d = *device_of(dev);
    if (d.setup.path_error != 0) return d.setup.path_error;
    if (int(d.setup.path.size()) > len) return LIBUSB_ERROR_OVERFLOW;
    std::copy(d.setup.path.begin(), d.setup.path.end(), ports);
    return int(d.setup.path.size());
}

uint8_t f_get_device_address(libusb_device* dev) {
    std::lock_guard lock(st().mutex);
    return device_of(dev)->setup.address;
}

int f_open(libusb_device* dev, libusb_device_handle** handle) {
    std::lock_guard lock(st().mutex);
    FakeDevice& d = *device_of(dev);
    if (d.gone) return LIBUSB_ERROR_NO_DEVICE;
    // An open handle holds a reference on its device, as in libusb, so references() includes the
    // open handles.
    ++d.refs;
    ++d.open_handles;
    FakeHandle* h = new FakeHandle{&d};
    *handle = reinterpret_cast<libusb_device_handle*>(h);
    return 0;
}

// Works on an unplugged device too, so the counts return to their start once the program has
// cleaned up.
void f_close(libusb_device_handle* handle) {
    if (handle == nullptr) return;
    std::lock_guard lock(st().mutex);
    FakeHandle* h = reinterpret_cast<FakeHandle*>(handle);
    --h->device->open_handles;
    --h->device->refs;
    delete h;
}

int f_set_auto_detach(libusb_device_handle* handle, int enable) {
    (void)handle;
    (void)enable;
    return 0;
}

int f_get_configuration(libusb_device_handle* handle, int* config) {
    std::lock_guard lock(st().mutex);
    FakeDevice& d = *device_of(handle);
    if (d.gone) return LIBUSB_ERROR_NO_DEVICE;
    *config = d.active_config;
    return 0;
}

int f_set_configuration(libusb_device_handle* handle, int config) {
    std::lock_guard lock(st().mutex);
    FakeDevice& d = *device_of(handle);
    if (d.gone) return LIBUSB_ERROR_NO_DEVICE;
    ++d.set_configuration_calls;
    d.active_config = u8(config);
    return 0;
}

// The interface number is not kept: `claimed` is a plain count of successful claims minus
// releases.
int f_claim_interface(libusb_device_handle* handle, int number) {
    (void)number;
    std::lock_guard lock(st().mutex);
    FakeDevice& d = *device_of(handle);
    if (d.gone) return LIBUSB_ERROR_NO_DEVICE;
    if (d.claim_error != 0) return d.claim_error;
    ++d.claimed;
    return 0;
}

int f_release_interface(libusb_device_handle* handle, int number) {
    (void)number;
    std::lock_guard lock(st().mutex);
    FakeDevice& d = *device_of(handle);
    // Lowered before the check for an unplugged device, so a release that reports "no device"
    // still balances its claim.
    --d.claimed;
    return d.gone ? LIBUSB_ERROR_NO_DEVICE : 0;
}

// Drops the bulk traffic in both directions and closes the camera's session, but keeps handles,
// claims and interrupt transfers. The device then leaves the device list for reset_absence_ms, or
// for good when that is negative, and no hot-plug notification is sent. An absence of 0 leaves it
// listed at once.
int f_reset_device(libusb_device_handle* handle) {
    std::lock_guard lock(st().mutex);
    FakeDevice& d = *device_of(handle);
    if (d.gone) return LIBUSB_ERROR_NO_DEVICE;
    ++d.resets;
    d.in.clear();
    d.out.clear();
    d.pending.reset();
    if (d.camera) d.camera->setSessionOpen(false);
    if (d.reset_absence_ms < 0) {
        d.never_back = true;
    } else {
        d.absent_until = time_ticks() + time_to_ticks(d.reset_absence_ms, TimeUnit::Milliseconds);
    }
    return 0;
}

// Moves bytes to or from the device; the lock is held.
int bulk_locked(FakeUsbBus::State& s, FakeDevice& d, unsigned char endpoint, unsigned char* data, int length,
                int* transferred, unsigned int timeout) {
    *transferred = 0;
    if (d.gone) return LIBUSB_ERROR_NO_DEVICE;
    const FakeUsbPipe pipe = (endpoint & 0x80) ? FakeUsbPipe::BulkIn : FakeUsbPipe::BulkOut;
    // A scripted fault moves no bytes and leaves the queued containers for the next transfer. A
    // timeout also moves the fake clock on by the time the caller would have waited, and "no
    // device" really unplugs the device.
    if (!d.faults.empty() && d.faults.front().first == pipe) {
        const int status = d.faults.front().second;
        d.faults.pop_front();
        if (status == LIBUSB_ERROR_TIMEOUT && s.clock) s.clock->advance(timeout, TimeUnit::Milliseconds);
        if (status == LIBUSB_ERROR_NO_DEVICE) do_unplug(s, d);
        return status;
    }
    // A write takes all its bytes and can complete a command on the spot, so the answer is already
    // queued when the write returns.
    if (pipe == FakeUsbPipe::BulkOut) {
        d.out.insert(d.out.end(), data, data + length);
        *transferred = length;
        take_out(s, d);
        return 0;
    }
    // A host that reads has no more data to send, so a command still waiting has no data-out phase
    // and is carried out now.
    if (d.in.empty()) run_pending(s, d);
    if (d.in.empty()) {
        if (s.clock) s.clock->advance(timeout, TimeUnit::Milliseconds);
        return LIBUSB_ERROR_TIMEOUT;
    }
    InContainer& c = d.in.front();
    // Read by itself, a zero-length packet is a successful transfer of 0 bytes.
    if (c.is_zlp) {
        d.in.pop_front();
        return 0;
    }
    // A transfer takes bytes from one container at most, so a response never arrives in the same
    // transfer as the data before it.
    u64 n = std::min<u64>(u64(length), c.size() - c.offset);
    bool vanish = false;
    // The read that reaches the cut is shortened to end there. With the cut at 1000, 512 bytes
    // already sent and a 512-byte read, 512 + 512 passes 1000, so 488 bytes are moved and the
    // transfer reports "no device". A cut beyond the container's end does nothing.
    if (c.cut_at != UINT64_MAX && c.offset + n >= c.cut_at) {
        n = c.cut_at > c.offset ? c.cut_at - c.offset : 0;
        vanish = true;
    }
    // Copy from the head, then from the tail.
    u64 copied = 0;
    // The first 512-byte read of a data container takes the 12 header bytes from the head and 500
    // from the tail; later reads come wholly from the tail.
    while (copied < n) {
        const u64 at = c.offset + copied;
        if (at < c.head.size()) {
            const u64 k = std::min<u64>(n - copied, c.head.size() - at);
            std::memcpy(data + copied, c.head.data() + at, k);
            copied += k;
        } else {
            const u64 k = n - copied;
            std::memcpy(data + copied, c.tail->data() + (at - c.head.size()), k);
            copied += k;
        }
    }
    c.offset += n;
    *transferred = int(n);
    if (vanish) {
        // Clears the queue that `c` refers into, so `c` must not be used from here on.
        do_unplug(s, d);
        return LIBUSB_ERROR_NO_DEVICE;
    }
    // With 512-byte packets, a 512-byte container read into 1024 bytes ends short and takes its
    // zero-length packet along. Read into exactly 512 bytes, it leaves that packet for the next
    // read, which returns 0 bytes.
    if (c.offset == c.size()) {
        d.in.pop_front();
        // A transfer that ends short takes the zero-length packet that ends the container.
        if (n < u64(length) && !d.in.empty() && d.in.front().is_zlp) d.in.pop_front();
    }
    return 0;
}

int f_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data, int length,
                    int* transferred, unsigned int timeout) {
    // Events run before the transfer, on the calling thread, so hot-plug and interrupt callbacks
    // can fire inside a bulk transfer. A caller must not hold a lock that those callbacks take.
    handle_all_events();
    FakeUsbBus::State& s = st();
    std::function<void(int, const FakeUsbTransfer&)> hook;
    FakeUsbTransfer record;
    int number = 0;
    {
        std::lock_guard lock(s.mutex);
        FakeDevice& d = *device_of(handle);
        int moved = 0;
        const int status = bulk_locked(s, d, endpoint, data, length, &moved, timeout);
        if (transferred) *transferred = moved;
        record = {endpoint, length, moved, status};
        d.record.push_back(record);
        // Copied so that it runs after the lock is released and may replace itself or call the
        // bus. It is called for failed transfers too, after the record has been stored.
        hook = s.bulk_hook;
        number = d.number;
    }
    if (hook) hook(number, record);
    return record.status;
}

libusb_transfer* f_alloc_transfer(int iso_packets) {
    EXPECT_EQ(iso_packets, 0) << "the fake bus has no isochronous transfers";
    // Zeroed, so fields the caller does not set are null or 0. Allocated with calloc to match the
    // std::free in f_free_transfer and in the destructor.
    libusb_transfer* t = static_cast<libusb_transfer*>(std::calloc(1, sizeof(libusb_transfer)));
    std::lock_guard lock(st().mutex);
    st().transfers.insert(t);
    return t;
}

void f_free_transfer(libusb_transfer* transfer) {
    if (transfer == nullptr) return;
    std::lock_guard lock(st().mutex);
    for (auto& d : st().devices) {
        // Freeing a transfer that is still submitted would leave the next event pass with a
        // dangling pointer, so it fails the test.
        const bool in_flight =
            std::find(d->submitted.begin(), d->submitted.end(), transfer) != d->submitted.end();
        EXPECT_FALSE(in_flight) << "a submitted transfer was freed";
    }
    st().transfers.erase(transfer);
    std::free(transfer);
}

// Queues the transfer and moves no data: even a packet that is already waiting is delivered by the
// next event pass.
int f_submit_transfer(libusb_transfer* transfer) {
    std::lock_guard lock(st().mutex);
    FakeDevice* d = device_of(transfer->dev_handle);
    if (d == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    if (d->gone) return LIBUSB_ERROR_NO_DEVICE;
    if (std::find(d->submitted.begin(), d->submitted.end(), transfer) != d->submitted.end())
        return LIBUSB_ERROR_BUSY;
    d->submitted.push_back(transfer);
    return 0;
}

// Accepts the cancel and reports nothing more: the callback comes in a later event pass. A
// transfer that is not submitted, because it finished or never started, gives "not found".
int f_cancel_transfer(libusb_transfer* transfer) {
    std::lock_guard lock(st().mutex);
    FakeDevice* d = device_of(transfer->dev_handle);
    if (d == nullptr) return LIBUSB_ERROR_NOT_FOUND;
    const auto at = std::find(d->submitted.begin(), d->submitted.end(), transfer);
    if (at == d->submitted.end()) return LIBUSB_ERROR_NOT_FOUND;
    if (transfer->type == LIBUSB_TRANSFER_TYPE_INTERRUPT) {
        if (d->cancel_race) {
            // Completed already: its completion waits for the next event handling.
            d->reaped.emplace_back(transfer, std::move(*d->cancel_race));
            d->cancel_race.reset();
            // Taken off the submitted list, so a second cancel gives "not found";
            // submittedTransfers() still counts it through `reaped`.
            d->submitted.erase(at);
            return 0;
        }
        // The transfer stays submitted and can still complete with a packet while its cancel is
        // held.
        if (d->hold_cancels) {
            d->held.insert(transfer);
            return 0;
        }
    }
    d->cancelled.insert(transfer);
    return 0;
}

// Takes the place of real sleeping: the call returns at once after recording the time in
// milliseconds and moving the fake clock on. The clock is advanced after the lock is released.
void sleeper(s64 value, TimeUnit unit) {
    FakeUsbBus::State* s = g_sleep_state.load();
    if (s == nullptr) return;
    const s64 ms = time_from_ticks(time_to_ticks(value, unit), TimeUnit::Milliseconds);
    FakeClock* clock = nullptr;
    {
        std::lock_guard lock(s->mutex);
        s->sleeps.push_back(ms);
        clock = s->clock;
    }
    if (clock) clock->advance(value, unit);
}

} // namespace

// ---- device setups ----

std::vector<FakeUsbEndpoint> fake_usb_ptp_endpoints(u16 packet, u16 event_packet) {
    // In the address, bit 0x80 means towards the host: 0x81 is bulk IN, 0x02 bulk OUT and 0x83 the
    // interrupt IN endpoint for events.
    return {{0x81, LIBUSB_TRANSFER_TYPE_BULK, packet},
            {0x02, LIBUSB_TRANSFER_TYPE_BULK, packet},
            {0x83, LIBUSB_TRANSFER_TYPE_INTERRUPT, event_packet}};
}

FakeUsbDeviceSetup fake_usb_camera(u16 packet, u16 event_packet) {
    FakeUsbDeviceSetup setup;
    FakeUsbInterface ptp;
    ptp.endpoints = fake_usb_ptp_endpoints(packet, event_packet);
    // One configuration with value 1 and a single interface; the last 0 means that reading its
    // descriptor succeeds.
    setup.configs.push_back(FakeUsbConfig{1, {ptp}, 0});
    return setup;
}

// ---- the bus ----

FakeUsbBus::FakeUsbBus() : m_state(std::make_unique<State>()) {
    EXPECT_EQ(g_state, nullptr) << "only one fake USB bus at a time";
    g_state = m_state.get();
    usbapi_t& a = m_state->api;
    a.init = f_init;
    a.exit = f_exit;
    a.set_option = f_set_option;
    a.set_log_cb = f_set_log_cb;
    a.has_capability = f_has_capability;
    // The error texts come from the real libusb, as they are lookups that need no bus.
    a.error_name = usbapi_libusb().error_name;
    a.strerror = usbapi_libusb().strerror;
    a.hotplug_register_callback = f_hotplug_register;
    a.hotplug_deregister_callback = f_hotplug_deregister;
    a.handle_events_timeout_completed = f_handle_events;
    a.get_pollfds = f_get_pollfds;
    a.free_pollfds = f_free_pollfds;
    a.get_next_timeout = f_get_next_timeout;
    a.get_device_list = f_get_device_list;
    a.free_device_list = f_free_device_list;
    a.ref_device = f_ref_device;
    a.unref_device = f_unref_device;
    a.get_device_descriptor = f_get_device_descriptor;
    a.get_config_descriptor = f_get_config_descriptor;
    a.free_config_descriptor = f_free_config_descriptor;
    a.get_bus_number = f_get_bus_number;
    a.get_port_number = f_get_port_number;
    a.get_port_numbers = f_get_port_numbers;
    a.get_device_address = f_get_device_address;
    a.open = f_open;
    a.close = f_close;
    a.set_auto_detach_kernel_driver = f_set_auto_detach;
    a.get_configuration = f_get_configuration;
    a.set_configuration = f_set_configuration;
    a.claim_interface = f_claim_interface;
    a.release_interface = f_release_interface;
    a.reset_device = f_reset_device;
    a.bulk_transfer = f_bulk_transfer;
    a.alloc_transfer = f_alloc_transfer;
    a.free_transfer = f_free_transfer;
    a.submit_transfer = f_submit_transfer;
    a.cancel_transfer = f_cancel_transfer;
    // Installed last, when the table is complete. The program keeps using this memory, so the
    // destructor has to uninstall it before the state goes away.
    usbapi_install(&m_state->api);
}

FakeUsbBus::~FakeUsbBus() {
    // The table is taken out first, so that new calls no longer arrive here while the state is
    // torn down.
    usbapi_install(nullptr);
    // The sleep hook is removed just when this bus set it, which leaves a hook set by others in
    // place.
    if (g_sleep_state.load() == m_state.get()) {
        time_set_sleeper(nullptr);
        g_sleep_state.store(nullptr);
    }
    // Transfers the program never freed. liveTransfers() lets a test find them before this point.
    for (libusb_transfer* t : m_state->transfers)
        std::free(t);
    g_state = nullptr;
}

// The clock is stored before the state is published, and the state before the hook is set, so the
// first sleep finds both. The bus does not own the clock, which must outlive its use here.
void FakeUsbBus::useFakeClock(FakeClock& clock) {
    {
        std::lock_guard lock(m_state->mutex);
        m_state->clock = &clock;
    }
    g_sleep_state.store(m_state.get());
    time_set_sleeper(sleeper);
}

std::vector<s64> FakeUsbBus::sleeps() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->sleeps;
}

void FakeUsbBus::clearSleeps() {
    std::lock_guard lock(m_state->mutex);
    m_state->sleeps.clear();
}

int FakeUsbBus::plug(const FakeUsbDeviceSetup& setup, TestCamera* camera) {
    std::lock_guard lock(m_state->mutex);
    auto d = std::make_unique<FakeDevice>();
    // The id is the index in `devices`. Entries are never removed, so ids stay valid after an
    // unplug, and plugging a device in again gives it a new one.
    d->number = int(m_state->devices.size());
    d->setup = setup;
    d->camera = camera;
    // An active_config of 0 in the setup means the first configuration's value, or 0 when there
    // are no configurations.
    d->active_config =
        setup.active_config ? setup.active_config : (setup.configs.empty() ? 0 : setup.configs[0].value);
    if (camera) camera->setSessionOpen(false);
    notify(*m_state, *d, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
    m_state->devices.push_back(std::move(d));
    return int(m_state->devices.size()) - 1;
}

// An id that plug() did not return makes at() throw, here and in the other methods that take a
// device.
void FakeUsbBus::unplug(int device) {
    std::lock_guard lock(m_state->mutex);
    do_unplug(*m_state, *m_state->devices.at(device));
}

// `bytes` counts from the start of the container, header included: 100 lets through the header and
// 88 bytes of payload. A second call replaces an unplug that is still armed.
void FakeUsbBus::unplugDuringData(int device, u16 code, u64 bytes) {
    std::lock_guard lock(m_state->mutex);
    FakeDevice& d = *m_state->devices.at(device);
    d.unplug_code = 0x10000u + code;
    d.unplug_bytes = bytes;
}

void FakeUsbBus::setResetAbsence(int device, s64 milliseconds) {
    std::lock_guard lock(m_state->mutex);
    m_state->devices.at(device)->reset_absence_ms = milliseconds;
}

void FakeUsbBus::setNextTimeout(std::optional<s64> milliseconds) {
    std::lock_guard lock(m_state->mutex);
    m_state->next_timeout_ms = milliseconds;
}

// Affects the capability query and new registrations; callbacks already registered keep getting
// notifications.
void FakeUsbBus::setHotplugSupported(bool on) {
    std::lock_guard lock(m_state->mutex);
    m_state->hotplug_supported = on;
}

void FakeUsbBus::setListError(int code) {
    std::lock_guard lock(m_state->mutex);
    m_state->list_error = code;
}

void FakeUsbBus::setClaimError(int device, int code) {
    std::lock_guard lock(m_state->mutex);
    m_state->devices.at(device)->claim_error = code;
}

void FakeUsbBus::setInitError(int code) {
    std::lock_guard lock(m_state->mutex);
    m_state->init_error = code;
}

void FakeUsbBus::onBulkTransfer(std::function<void(int device, const FakeUsbTransfer& transfer)> hook) {
    std::lock_guard lock(m_state->mutex);
    m_state->bulk_hook = std::move(hook);
}

void FakeUsbBus::failNext(int device, FakeUsbPipe pipe, int status, int times) {
    std::lock_guard lock(m_state->mutex);
    // Added behind the faults already queued, so calls for different pipes take effect in the
    // order they were made.
    for (int i = 0; i < times; ++i)
        m_state->devices.at(device)->faults.emplace_back(pipe, status);
}

void FakeUsbBus::editNextContainer(int device, const FakeUsbContainerEdit& edit) {
    std::lock_guard lock(m_state->mutex);
    m_state->devices.at(device)->edits.push_back(edit);
}

// Forgets the bulk traffic as a reset does, but keeps the camera's session open and the device in
// the list.
void FakeUsbBus::discardPending(int device) {
    std::lock_guard lock(m_state->mutex);
    FakeDevice& d = *m_state->devices.at(device);
    d.in.clear();
    d.out.clear();
    d.pending.reset();
}

// The packet is delivered as given, without splitting or a header, and ahead of the camera's own
// events. It waits until an interrupt transfer is submitted.
void FakeUsbBus::queueInterruptPacket(int device, Bytes packet) {
    std::lock_guard lock(m_state->mutex);
    m_state->devices.at(device)->interrupt.push_back(std::move(packet));
}

void FakeUsbBus::loseNextEventCancel(int device, Bytes packet) {
    std::lock_guard lock(m_state->mutex);
    m_state->devices.at(device)->cancel_race = std::move(packet);
}

void FakeUsbBus::holdEventCancels(int device, bool on) {
    std::lock_guard lock(m_state->mutex);
    FakeDevice& d = *m_state->devices.at(device);
    d.hold_cancels = on;
    if (on) return;
    // Cancels taken while holding now take effect. Transfers that completed in the meantime are
    // skipped: their pointers would stay in `cancelled` and could cancel a later transfer at the
    // same address.
    for (libusb_transfer* t : d.held)
        if (std::find(d.submitted.begin(), d.submitted.end(), t) != d.submitted.end()) d.cancelled.insert(t);
    d.held.clear();
}

int FakeUsbBus::submittedTransfers(int device) const {
    std::lock_guard lock(m_state->mutex);
    const FakeDevice& d = *m_state->devices.at(device);
    // Includes transfers whose completion is settled but whose callback has not run, since the
    // program still has to wait for them.
    return int(d.submitted.size() + d.reaped.size());
}

void FakeUsbBus::setZeroLengthPackets(int device, bool on) {
    std::lock_guard lock(m_state->mutex);
    m_state->devices.at(device)->zlp = on;
}

// Applies to all devices of the bus, unlike handleOperation(), which is set for one device.
void FakeUsbBus::addDataInOperation(u16 code) {
    std::lock_guard lock(m_state->mutex);
    m_state->data_in.insert(code);
}

// Replaces an earlier handler for the same code. The handler runs with the bus's lock held, so it
// must not wait for another thread that needs the bus.
void FakeUsbBus::handleOperation(int device, u16 code, FakeUsbHandler handler) {
    std::lock_guard lock(m_state->mutex);
    m_state->devices.at(device)->handlers[code] = std::move(handler);
}

void FakeUsbBus::emitLibusbLog(int level, const char* text) {
    libusb_log_cb cb = nullptr;
    {
        std::lock_guard lock(m_state->mutex);
        // Copied under the lock and called without it, so the program's log handler may take its
        // own locks. It gets a null context.
        cb = m_state->log_cb;
    }
    ASSERT_NE(cb, nullptr) << "the program gave libusb no log handler";
    cb(nullptr, libusb_log_level(level), text);
}

// Returns a copy, so a test can go through it while transfers go on. Failed transfers are
// included, with their status.
std::vector<FakeUsbTransfer> FakeUsbBus::transfers(int device) const {
    std::lock_guard lock(m_state->mutex);
    return m_state->devices.at(device)->record;
}

std::vector<FakeUsbCommand> FakeUsbBus::commands(int device) const {
    std::lock_guard lock(m_state->mutex);
    return m_state->devices.at(device)->commands;
}

// Clears the transfer and command records of all devices; counters such as resets and open handles
// keep their values.
void FakeUsbBus::clearTransfers() {
    std::lock_guard lock(m_state->mutex);
    for (auto& d : m_state->devices) {
        d->record.clear();
        d->commands.clear();
    }
}

int FakeUsbBus::activeConfiguration(int device) const {
    std::lock_guard lock(m_state->mutex);
    return m_state->devices.at(device)->active_config;
}

int FakeUsbBus::setConfigurationCalls(int device) const {
    std::lock_guard lock(m_state->mutex);
    return m_state->devices.at(device)->set_configuration_calls;
}

int FakeUsbBus::resets(int device) const {
    std::lock_guard lock(m_state->mutex);
    return m_state->devices.at(device)->resets;
}

int FakeUsbBus::openHandles(int device) const {
    std::lock_guard lock(m_state->mutex);
    return m_state->devices.at(device)->open_handles;
}

int FakeUsbBus::claimedInterfaces(int device) const {
    std::lock_guard lock(m_state->mutex);
    return m_state->devices.at(device)->claimed;
}

int FakeUsbBus::references(int device) const {
    std::lock_guard lock(m_state->mutex);
    return m_state->devices.at(device)->refs;
}

// Descriptors handed out and not freed yet; a test expects 0 once the program has cleaned up.
int FakeUsbBus::liveConfigDescriptors() const {
    std::lock_guard lock(m_state->mutex);
    return int(m_state->configs.size());
}

int FakeUsbBus::liveTransfers() const {
    std::lock_guard lock(m_state->mutex);
    return int(m_state->transfers.size());
}

int FakeUsbBus::liveContexts() const {
    std::lock_guard lock(m_state->mutex);
    return int(m_state->contexts.size());
}

std::vector<int> FakeUsbBus::logLevels() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->log_levels;
}

// Counts the program's own calls to handle events, not the passes that bulk transfers run.
int FakeUsbBus::eventHandlingCalls() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->event_calls;
}

int FakeUsbBus::pathQueries() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->path_queries;
}

const usbapi_t& FakeUsbBus::api() const {
    return m_state->api;
}

} // namespace qm::test
