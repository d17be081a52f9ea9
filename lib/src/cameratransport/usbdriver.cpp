// The USB driver: libusb context, hot-plug events, detection of PTP cameras, lookup and reset.
#include "qm/cameratransport/usbdriver.h"

#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/core/time.h"

#include <atomic>
#include <cstdio>
#include <thread>

namespace qm {

namespace {

// Devices of this vendor are passed over by usbdriver_detect before their configurations are read.
constexpr u16 VENDOR_Apple = 0x05AC;
constexpr u8 CLASS_StillImage = 6;
constexpr u8 SUBCLASS_StillImageCapture = 1;
constexpr u8 PROTOCOL_Ptp = 1;
// The size of the port buffer in make_pnpid. USB allows at most seven tiers of ports, so a full
// chain fits.
constexpr int MAX_PORT_DEPTH = 8;
// With a wait of 3000 ms in steps of 200 ms, usb_reset_device counts the devices about 15 times at
// most.
constexpr s64 RESET_STEP_MS = 200;
constexpr s64 RESET_WAIT_MS = 3000;

// The camera thread: libusb events are handled by the driver only there.
std::atomic<std::thread::id> g_poll_tid{};

void log_handler(libusb_context* ctx, enum libusb_log_level level, const char* text) {
    (void)ctx;
    if (text == nullptr) return;
    u64 length = 0;
    while (text[length] != 0)
        ++length;
    // Trailing white space is cut because libusb ends its messages with a line break: "abc\r\n"
    // goes from length 5 to 3. The text itself is not changed; the length is passed to the format
    // as its precision.
    while (length > 0 && (text[length - 1] == '\t' || text[length - 1] == '\n' || text[length - 1] == '\r' ||
                          text[length - 1] == ' '))
        --length;
    log_printf(usbdriver_map_log_level(level), LOGCATEGORY_Camera, "%.*s", int(length), text);
}

// Runs while libusb handles events and does no more than record what happened. The device is not
// looked at here; usbdriver_update hands the bits to its caller.
int LIBUSB_CALL hotplug_handler(libusb_context* ctx, libusb_device* device, libusb_hotplug_event event,
                                void* user) {
    (void)ctx;
    (void)device;
    usbdriver_t* obj = static_cast<usbdriver_t*>(user);
    if (obj == nullptr) return 0;
    if (event != LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED && event != LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT) {
        QM_ASSERT_FAIL("!\"unexpected USB hotplug event\"");
        return 0;
    }
    // OR-ing merges events that come before the next usbdriver_update: two arrivals leave one bit,
    // an arrival and a departure leave both.
    obj->flags.fetch_or(u32(event), std::memory_order_acq_rel);
    return 0; // stay registered
}

void set_log_level(usbdriver_t& obj) {
    const u8 level = usbdriver_log_level();
    // The last level sent is kept in log_level, so libusb is called only on a change.
    // USBDRIVER_NO_LOG_LEVEL, set on opening, makes the first call go through.
    if (obj.ctx == nullptr || level == obj.log_level) return;
    usbapi().set_option(obj.ctx, LIBUSB_OPTION_LOG_LEVEL, int(level));
    obj.log_level = level;
}

bool is_poll_thread() {
    return g_poll_tid.load(std::memory_order_acquire) == std::this_thread::get_id();
}

// The zero time-out makes this handle what is ready and return without blocking. A failure is
// logged and not passed on to the caller.
void handle_events(libusb_context* ctx) {
    timeval zero{0, 0};
    const int rc = usbapi().handle_events_timeout_completed(ctx, &zero, nullptr);
    if (rc < 0) usb_log_error("USB event handling failed", rc);
}

// The PTP interface of one configuration: exactly three endpoints, interrupt IN, bulk IN and bulk
// OUT, in an interface of class 6, subclass 1, protocol 1.
bool find_in_config(const libusb_config_descriptor* config, usbdescriptors_t& out) {
    // On success the pointers in `out` lead into `config`, so the configuration must not be freed
    // while they are in use.
    for (u8 i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
        for (int a = 0; a < interface.num_altsetting; ++a) {
            const libusb_interface_descriptor& alt = interface.altsetting[a];
            if (alt.bNumEndpoints != 3 || alt.bInterfaceClass != CLASS_StillImage ||
                alt.bInterfaceSubClass != SUBCLASS_StillImageCapture ||
                alt.bInterfaceProtocol != PROTOCOL_Ptp)
                continue;
            const libusb_endpoint_descriptor* in = nullptr;
            const libusb_endpoint_descriptor* out_ep = nullptr;
            const libusb_endpoint_descriptor* event = nullptr;
            // With exactly three endpoints, finding all three kinds means that each occurs once,
            // so none of these assignments can have replaced an earlier match when the check below
            // succeeds.
            for (u8 e = 0; e < alt.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& ep = alt.endpoint[e];
                const u8 type = ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
                // The top bit of the address gives the direction: 0x81 is an IN endpoint, 0x02 an
                // OUT endpoint.
                const bool is_in = (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0;
                if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT && is_in) event = &ep;
                if (type == LIBUSB_TRANSFER_TYPE_BULK && is_in) in = &ep;
                if (type == LIBUSB_TRANSFER_TYPE_BULK && !is_in) out_ep = &ep;
            }
            if (in && out_ep && event) {
                out.config = config;
                out.interface = &alt;
                out.endpoint_in = in;
                out.endpoint_out = out_ep;
                out.endpoint_event = event;
                return true;
            }
        }
    }
    return false;
}

// Looks through every configuration; on success `out` owns the configuration descriptor.
bool find_ptp_interface(libusb_device* device, const libusb_device_descriptor& descriptor,
                        usbdescriptors_t& out) {
    const usbapi_t& api = usbapi();
    for (u8 index = 0; index < descriptor.bNumConfigurations; ++index) {
        libusb_config_descriptor* config = nullptr;
        // A configuration that cannot be read does not end the search; a later one may still hold
        // the interface.
        if (api.get_config_descriptor(device, index, &config) < 0 || config == nullptr) continue;
        if (find_in_config(config, out)) {
            out.device = descriptor;
            return true;
        }
        // Only a configuration without a match is freed here. The matching one stays allocated
        // until usb_free_descriptors.
        api.free_config_descriptor(config);
    }
    return false;
}

// Builds the identity that usb_find_device later compares. Bus 1, port 4, address 10 and the port
// chain 1, 4 give the uid "1.4.a-1.4"; vendor 0x1234 and product 0x5678 then make the path
// "1.4.a-1.4-1234.5678". It returns false only when a string cannot be written.
bool make_pnpid(libusb_context* ctx, libusb_device* device, const libusb_device_descriptor& descriptor,
                pnpid_t& id) {
    const usbapi_t& api = usbapi();
    id.type = TRANSPORTTYPE_USB;
    id.handle = ctx;
    const u8 bus = api.get_bus_number(device);
    id.port = bus;
    if (!string_format(id.uid, "%u.%u.%x", unsigned(bus), unsigned(api.get_port_number(device)),
                       unsigned(api.get_device_address(device))))
        return false;
    u8 ports[MAX_PORT_DEPTH] = {};
    const int depth = api.get_port_numbers(device, ports, MAX_PORT_DEPTH);
    // Without a port chain the identity is still usable, just shorter: the uid stays "1.4.a". A
    // depth of 0 adds nothing either, and logs nothing.
    if (depth < 0) {
        usb_log_error("failed to query USB path", depth);
    } else {
        for (int i = 0; i < depth; ++i) {
            if (!string_append_format(id.uid, i == 0 ? "-%u" : ".%u", unsigned(ports[i]))) return false;
        }
    }
    return string_format(id.path, "%s-%04x.%04x", id.uid.cstr, unsigned(descriptor.idVendor),
                         unsigned(descriptor.idProduct));
}

// The bus number, port number and device address an identity's path starts with (make_pnpid);
// false when the path does not start that way.
bool path_numbers(const pnpid_t& id, unsigned& bus, unsigned& port, unsigned& address) {
    // The address is read as hexadecimal, as it was written: "1.4.a-1.4-1234.5678" gives 1, 4 and
    // 10, and the scan stops at the first hyphen.
    return std::sscanf(string_cstr(id.path), "%u.%u.%x", &bus, &port, &address) == 3;
}

// The number of devices the context lists; -1 when the list cannot be read.
ssize_t count_devices(libusb_context* ctx) {
    const usbapi_t& api = usbapi();
    libusb_device** list = nullptr;
    const ssize_t count = api.get_device_list(ctx, &list);
    if (count < 0) return -1;
    // The 1 also drops the reference the list holds on each device.
    api.free_device_list(list, 1);
    return count;
}

} // namespace

// ---- life cycle ----

void usbdriver_init(usbdriver_t& obj) {
    obj.ctx = nullptr;
    obj.hotplug = -1;
    obj.flags.store(0);
    obj.log_level = USBDRIVER_NO_LOG_LEVEL;
}

void usbdriver_term(usbdriver_t& obj) {
    QM_ASSERT_AS(obj.ctx == nullptr, "obj.ctx == nullptr");
    QM_ASSERT_AS(obj.hotplug == -1, "obj.hotplug == -1");
    // A driver still open at this point is closed, so that its context and callback do not outlive
    // it.
    if (obj.ctx != nullptr) usbdriver_close(obj);
}

bool usbdriver_open(usbdriver_t& obj) {
    // Opening twice does nothing, and the polling thread stays the one that opened first.
    if (obj.ctx != nullptr) return true;
    const usbapi_t& api = usbapi();
    // The opening thread becomes the polling thread: usbdriver_update, usbdriver_wait and
    // usbdriver_handle_events must be called on it.
    g_poll_tid.store(std::this_thread::get_id(), std::memory_order_release);
    // Installed globally and before init, so that messages from the creation of the context reach
    // the log as well.
    api.set_log_cb(nullptr, log_handler, LIBUSB_LOG_CB_GLOBAL);
    libusb_context* ctx = nullptr;
    const int rc = api.init(&ctx);
    if (rc < 0 || ctx == nullptr) {
        usb_log_error("failed to open USB", rc);
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to open camera transport: USB");
        return false;
    }
    obj.ctx = ctx;
    // A new context has been sent no level yet, so forgetting the old one makes set_log_level send
    // it.
    obj.log_level = USBDRIVER_NO_LOG_LEVEL;
    set_log_level(obj);

    if (api.has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        const int events = LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
        libusb_hotplug_callback_handle handle = -1;
        // The flags are 0, so devices already plugged in raise no event; usbdriver_detect finds
        // those. libusb keeps &obj as user data, so obj must stay at its address until
        // usbdriver_close.
        const int hrc =
            api.hotplug_register_callback(ctx, events, 0, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                          LIBUSB_HOTPLUG_MATCH_ANY, hotplug_handler, &obj, &handle);
        // Opening succeeds even without hot-plug events. hotplug then stays -1, which tells
        // usbdriver_close that there is nothing to deregister.
        if (hrc != LIBUSB_SUCCESS) {
            usb_log_error("failed to register USB hotplug", hrc);
        } else {
            obj.hotplug = handle;
            log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "registered USB hotplug handler");
        }
    } else {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "unable to receive USB hotplug events");
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "opened camera transport: USB");
    return true;
}

void usbdriver_close(usbdriver_t& obj) {
    if (obj.ctx == nullptr) return;
    const usbapi_t& api = usbapi();
    // The callback belongs to the context, so it is removed before exit destroys that context.
    if (obj.hotplug != -1) api.hotplug_deregister_callback(obj.ctx, obj.hotplug);
    api.exit(obj.ctx);
    obj.ctx = nullptr;
    obj.hotplug = -1;
    // Events not yet collected are dropped, so they do not show up after the driver is opened
    // again.
    obj.flags.store(0);
    obj.log_level = USBDRIVER_NO_LOG_LEVEL;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "closed camera transport: USB");
}

// ---- polling ----

u32 usbdriver_update(usbdriver_t& obj) {
    // Checked on each update, so a changed log setting reaches libusb without reopening the
    // driver.
    set_log_level(obj);
    const bool on_poll_thread = is_poll_thread();
    QM_ASSERT_AS(on_poll_thread, "g_poll_tid == std::this_thread::get_id()");
    // Events are handled before the flags are taken, so a hot-plug event handled here is returned
    // by this same call.
    if (obj.ctx != nullptr && on_poll_thread) handle_events(obj.ctx);
    // Reading and clearing in one step reports each recorded bit once and loses none that is set
    // in between.
    return obj.flags.exchange(0, std::memory_order_acq_rel);
}

// Adds to `wait` what should wake the polling thread: the descriptors of libusb, its next time-out
// and events already recorded. A closed driver adds nothing and succeeds.
bool usbdriver_wait(usbdriver_t& obj, trwait_t& wait) {
    if (obj.ctx == nullptr) return true;
    QM_ASSERT_AS(is_poll_thread(), "g_poll_tid == std::this_thread::get_id()");
    const usbapi_t& api = usbapi();
    const libusb_pollfd** fds = api.get_pollfds(obj.ctx);
    if (fds == nullptr) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "USB descriptors to wait on not available");
        return false;
    }
    bool ok = true;
    // The list ends with a null pointer. The first descriptor that cannot be added stops the loop,
    // and the list is freed before the failure is returned.
    for (const libusb_pollfd** fd = fds; *fd != nullptr && ok; ++fd)
        ok = trwait_add_fd(wait, (*fd)->fd, (*fd)->events);
    api.free_pollfds(fds);
    if (!ok) return false;
    timeval next{0, 0};
    // Returns 1 when a time-out is pending and 0 when there is none, in which case the wait is not
    // bounded. A time-out of 1 s and 1500 us becomes 1000 + 2499 / 1000 = 1002 ms.
    const int rc = api.get_next_timeout(obj.ctx, &next);
    if (rc < 0) {
        usb_log_error("USB time-out query failed", rc);
        return false;
    }
    // Rounded up: a wake before the time-out is due would only find nothing to do.
    if (rc == 1) trwait_bound(wait, s64(next.tv_sec) * 1000 + (s64(next.tv_usec) + 999) / 1000);
    // Bits already recorded would not wake a wait on descriptors, so the wait is cut to zero and
    // the next usbdriver_update can return them.
    if (obj.flags.load(std::memory_order_acquire) != 0) trwait_bound(wait, 0);
    return true;
}

// For a caller that has only the context. Hot-plug bits recorded meanwhile stay in the driver's
// flags until usbdriver_update takes them.
void usbdriver_handle_events(libusb_context* ctx) {
    const bool on_poll_thread = is_poll_thread();
    QM_ASSERT_AS(on_poll_thread, "g_poll_tid == std::this_thread::get_id()");
    if (ctx != nullptr && on_poll_thread) handle_events(ctx);
}

// The counterpart of usbdriver_map_log_level: Trace asks for libusb's debug messages, which come
// back as Trace, and Verbose pairs with info in the same way. Warnings and errors are requested
// whatever the log setting.
u8 usbdriver_log_level() {
    if (log_is_enabled(LOGLEVEL_Trace, LOGCATEGORY_Camera)) return LIBUSB_LOG_LEVEL_DEBUG;
    if (log_is_enabled(LOGLEVEL_Verbose, LOGCATEGORY_Camera)) return LIBUSB_LOG_LEVEL_INFO;
    return LIBUSB_LOG_LEVEL_WARNING;
}

u32 usbdriver_map_log_level(int libusb_level) {
    switch (libusb_level) {
    case LIBUSB_LOG_LEVEL_ERROR:
        return LOGLEVEL_Error;
    case LIBUSB_LOG_LEVEL_WARNING:
        return LOGLEVEL_Warning;
    case LIBUSB_LOG_LEVEL_INFO:
        return LOGLEVEL_Verbose;
    case LIBUSB_LOG_LEVEL_DEBUG:
        return LOGLEVEL_Trace;
    default:
        return 0;
    }
}

// ---- detection ----

bool usbdriver_detect(usbdriver_t& obj, array_t<pnpid_t>& out) {
    QM_ASSERT(obj.ctx != nullptr);
    // False means that detection failed. Finding no camera returns true and leaves `out` as it
    // was.
    if (obj.ctx == nullptr) return false;
    const usbapi_t& api = usbapi();
    libusb_device** list = nullptr;
    const ssize_t count = api.get_device_list(obj.ctx, &list);
    if (count < 0) {
        usb_log_error("USB device detection failed", int(count));
        return false;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "number of USB devices: %d", int(count));
    bool ok = true;
    for (ssize_t i = 0; i < count && ok; ++i) {
        libusb_device_descriptor descriptor{};
        const int rc = api.get_device_descriptor(list[i], &descriptor);
        // One unreadable device is skipped and does not fail the whole detection.
        if (rc < 0) {
            usb_log_error("failed to get USB descriptor", rc);
            continue;
        }
        if (descriptor.idVendor == VENDOR_Apple) continue;
        usbdescriptors_t found;
        if (!find_ptp_interface(list[i], descriptor, found)) continue;
        // Here it matters only that a PTP interface exists. usb_find_device reads the descriptors
        // again for the camera that is used.
        usb_free_descriptors(found);
        pnpid_t id;
        pnpid_init(id);
        // Failing to build or append an identity ends the loop. That identity is terminated here,
        // while those appended earlier remain in `out`.
        ok = make_pnpid(obj.ctx, list[i], descriptor, id) && array_append(out, id);
        if (!ok) pnpid_term(id);
    }
    api.free_device_list(list, 1);
    return ok;
}

bool usbdriver_accept(usbdriver_t& obj, const pnpid_t& id) {
    (void)obj;
    (void)id;
    return true;
}

// ---- used by the session ----

libusb_device* usb_find_device(const pnpid_t& id, usbdescriptors_t& descriptors) {
    // make_pnpid stored the context in the handle, so the identity can be looked up only while
    // that context is open.
    libusb_context* ctx = static_cast<libusb_context*>(id.handle);
    const usbapi_t& api = usbapi();
    libusb_device** list = nullptr;
    const ssize_t count = api.get_device_list(ctx, &list);
    if (count < 0) {
        usb_log_error("USB device detection failed", int(count));
        return nullptr;
    }
    // A device whose bus, port or address differs from those the path starts with cannot carry
    // it: it is passed over without writing its identity out, so that looking up one camera among
    // a thousand does not write out the identity of every camera listed before it.
    unsigned bus = 0, port = 0, address = 0;
    // If the numbers cannot be read from the path, no device is passed over and each one has its
    // full identity compared.
    const bool numbered = path_numbers(id, bus, port, address);
    libusb_device* found = nullptr;
    for (ssize_t i = 0; i < count; ++i) {
        if (numbered && (api.get_bus_number(list[i]) != bus || api.get_port_number(list[i]) != port ||
                         api.get_device_address(list[i]) != address))
            continue;
        libusb_device_descriptor descriptor{};
        if (api.get_device_descriptor(list[i], &descriptor) < 0) continue;
        pnpid_t candidate;
        pnpid_init(candidate);
        const bool equal = make_pnpid(ctx, list[i], descriptor, candidate) && pnpid_eq(candidate, id);
        pnpid_term(candidate);
        if (!equal) continue;
        // The extra reference keeps the device valid when the list is freed below. The caller must
        // drop it with unref_device and release `descriptors` with usb_free_descriptors.
        if (find_ptp_interface(list[i], descriptor, descriptors)) found = api.ref_device(list[i]);
        // The search ends at the matching identity even if no PTP interface was found there; the
        // result is then null.
        break;
    }
    api.free_device_list(list, 1);
    return found;
}

// Works on empty descriptors too. Resetting the structure clears the pointers that led into the
// freed configuration and makes a second call harmless.
void usb_free_descriptors(usbdescriptors_t& descriptors) {
    if (descriptors.config != nullptr)
        usbapi().free_config_descriptor(const_cast<libusb_config_descriptor*>(descriptors.config));
    descriptors = usbdescriptors_t{};
}

// Blocks the calling thread for at least one step and about three seconds at most, because a reset
// can make the device drop off the bus and come back.
void usb_reset_device(libusb_context* ctx, libusb_device_handle* handle) {
    // Counted before the reset, while the device is still listed.
    const ssize_t before = count_devices(ctx);
    const int rc = usbapi().reset_device(handle);
    if (rc < 0) usb_log_error("failed to reset USB", rc);
    timer_t timer;
    timer_init(timer);
    timer_start(timer, RESET_WAIT_MS, TimeUnit::Milliseconds);
    while (timer_is_running(timer)) {
        // Sleeping before the first count gives the device time to disappear; counting at once
        // could still find the old number.
        time_sleep(RESET_STEP_MS, TimeUnit::Milliseconds);
        // If 5 devices were listed and the reset leaves 4, the wait goes on until 5 are back or
        // the timer runs out. A failed count is -1, so it does not end the wait when the first
        // count succeeded.
        if (count_devices(ctx) >= before) break;
    }
    timer_term(timer);
}

} // namespace qm
