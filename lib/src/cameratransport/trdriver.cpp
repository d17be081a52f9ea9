/*
 * Keeps one driver per transport type and forwards each call to those that are open, merging their
 * flags, identities and results. A bound setting selects USB or ICC, while opening the test driver
 * does not depend on it. A changed setting takes effect in two steps: trdriver_backend_changed
 * moves the enabled flags, and trdriver_apply then closes and opens drivers to match, so the
 * caller can let go of devices in between. trdriver_init has to come first, since it fills the
 * tables that the other calls index.
 */
#include "qm/cameratransport/trdriver.h"

#include "qm/core/log.h"
#include "qm/core/string.h"

namespace qm {

namespace {

const string_t k_backend_key = QM_STATIC_STRING("qmcamera.transport_backend");
const string_t k_backend_default = QM_STATIC_STRING("USB");

// Logs the key's value and enables USB or ImageCaptureCore by it.
void read_key(trdriver_t& obj) {
    const string_t& value = obj.backend_key.value();
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "camera transport set to: %s", string_cstr(value));
    static const string_t usb = QM_STATIC_STRING("USB");
    obj.enabled[TRANSPORTTYPE_USB] = string_eq_nocase(value, usb);
    // Any value but USB, compared without case, selects ICC, so exactly one of the two is enabled
    // after each read.
    obj.enabled[TRANSPORTTYPE_ICC] = !obj.enabled[TRANSPORTTYPE_USB];
}

void open_backend(trdriver_t& obj, TransportType type) {
    trbackenddriver_t* driver = obj.drivers[type];
    if (driver == nullptr) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "camera transport not available: %s",
                   string_cstr(TransportType_to_string(type)));
        obj.open[type] = false;
        return;
    }
    // A failed open leaves the flag false, and update, detect, accept and wait then pass this type
    // by.
    obj.open[type] = obj.backends[type]->driver_open(driver);
}

void close_backend(trdriver_t& obj, TransportType type) {
    // The open flag makes a second close do nothing, as when trdriver_term follows trdriver_close.
    if (obj.open[type] && obj.drivers[type]) obj.backends[type]->driver_close(obj.drivers[type]);
    obj.open[type] = false;
}

// The types that have back ends, in detection order.
constexpr TransportType k_order[] = {TRANSPORTTYPE_USB, TRANSPORTTYPE_ICC, TRANSPORTTYPE_Test};

} // namespace

void trdriver_init(trdriver_t& obj) {
    for (u32 type = 0; type < TRANSPORTTYPE_Count; ++type) {
        obj.backends[type] = transport_backend(TransportType(type));
        obj.drivers[type] = obj.backends[type] ? obj.backends[type]->driver_create() : nullptr;
        // read_key rewrites USB and ICC alone, so the test type stays enabled and cannot become
        // retiring.
        obj.enabled[type] = true;
        obj.open[type] = false;
    }
    obj.backend_key.bind(k_backend_key, k_backend_default);
}

void trdriver_term(trdriver_t& obj) {
    for (TransportType type : k_order)
        close_backend(obj, type);
    for (u32 type = 0; type < TRANSPORTTYPE_Count; ++type) {
        if (obj.drivers[type]) obj.backends[type]->driver_destroy(obj.drivers[type]);
        obj.drivers[type] = nullptr;
        obj.backends[type] = nullptr;
    }
    if (obj.backend_key.isBound()) obj.backend_key.unbind();
}

void trdriver_open(trdriver_t& obj) {
    read_key(obj);
    if (obj.enabled[TRANSPORTTYPE_USB])
        open_backend(obj, TRANSPORTTYPE_USB);
    else
        open_backend(obj, TRANSPORTTYPE_ICC);
    open_backend(obj, TRANSPORTTYPE_Test);
}

bool trdriver_backend_changed(trdriver_t& obj) {
    if (!obj.backend_key.isBound() || !obj.backend_key.isChanged()) return false;
    read_key(obj);
    return true;
}

bool trdriver_is_retiring(const trdriver_t& obj, TransportType type) {
    // After a switch from USB to ICC this holds for USB, open but disabled, until trdriver_apply
    // closes it.
    return type < TRANSPORTTYPE_Count && obj.open[type] && !obj.enabled[type];
}

void trdriver_apply(trdriver_t& obj) {
    for (TransportType type : {TRANSPORTTYPE_USB, TRANSPORTTYPE_ICC}) {
        // Closing comes first, so that USB and ICC are not open together during a switch.
        if (obj.open[type] && !obj.enabled[type]) close_backend(obj, type);
    }
    for (TransportType type : {TRANSPORTTYPE_USB, TRANSPORTTYPE_ICC}) {
        if (obj.enabled[type] && !obj.open[type]) open_backend(obj, type);
    }
}

void trdriver_close(trdriver_t& obj) {
    for (TransportType type : k_order)
        close_backend(obj, type);
    if (obj.backend_key.isBound()) obj.backend_key.unbind();
}

u32 trdriver_update(trdriver_t& obj) {
    u32 flags = 0;
    for (TransportType type : k_order) {
        if (obj.open[type]) flags |= obj.backends[type]->driver_update(obj.drivers[type]);
    }
    return flags;
}

bool trdriver_detect(trdriver_t& obj, array_t<pnpid_t>& out) {
    bool ok = true;
    for (TransportType type : k_order) {
        // A failure does not end the loop: the remaining drivers still add their identities to
        // out.
        if (obj.open[type] && !obj.backends[type]->driver_detect(obj.drivers[type], out)) ok = false;
    }
    return ok;
}

bool trdriver_accept(trdriver_t& obj, const pnpid_t& id) {
    QM_ASSERT(id.type < TRANSPORTTYPE_Count);
    if (id.type >= TRANSPORTTYPE_Count || id.type == TRANSPORTTYPE_WPD) return false;
    if (!obj.open[id.type]) return false;
    if (id.type == TRANSPORTTYPE_USB) return true;
    return obj.backends[id.type]->driver_accept(obj.drivers[id.type], id);
}

bool trdriver_wait(trdriver_t& obj, trwait_t& wait) {
    for (TransportType type : k_order) {
        if (!obj.open[type]) continue;
        const trbackend_t* backend = obj.backends[type];
        // One open driver that cannot wait is enough to refuse the wait.
        if (backend->driver_wait == nullptr || !backend->driver_wait(obj.drivers[type], wait)) return false;
    }
    return true;
}

} // namespace qm
