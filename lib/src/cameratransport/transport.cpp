/*
 * Sends a camera's PTP operations to one of several interchangeable back ends, picked by the type
 * in the transport's identity. A process-wide table holds the installed back ends; transport_init
 * takes a snapshot of it and creates a session for each one found, so back ends have to be
 * installed before a transport is initialised. Opening copies the identity and opens the session
 * of its type. The operations get the transport as an opaque context pointer and refuse to run
 * unless it is open and not lost. Updating hands the session the transport's event array, which
 * the event operations read from the front.
 */
#include "qm/cameratransport/transport.h"

#include "qm/cameratransport/icctransport.h"
#include "qm/cameratransport/testtransport.h"
#include "qm/cameratransport/usbtransport.h"
#include "qm/core/string.h"
#include "transport_internal.h"

#include <atomic>

namespace qm {

// ---- identities ----

void pnpid_init(pnpid_t& obj) {
    // The Count value marks an empty identity: pnpid_is_empty tests for it, and copy and term find
    // no device reference to release.
    obj.type = TRANSPORTTYPE_Count;
    string_init(obj.path);
    string_init(obj.uid);
    obj.port = u32(-1);
    obj.handle = nullptr;
}

void pnpid_term(pnpid_t& obj) {
    if (obj.type == TRANSPORTTYPE_ICC) icc_handle_release(obj.handle); // the identity's reference
    string_term(obj.path);
    string_term(obj.uid);
    obj.type = TRANSPORTTYPE_Count;
    obj.port = u32(-1);
    obj.handle = nullptr;
}

bool pnpid_copy(pnpid_t& dst, const pnpid_t& src) {
    if (&dst == &src) return true;
    // An ImageCaptureCore device stays alive while an identity refers to it.
    if (src.type == TRANSPORTTYPE_ICC) icc_handle_retain(src.handle);
    // The new reference is taken before the old one is dropped. When both identities hold the same
    // handle, the other order could free the device in between.
    if (dst.type == TRANSPORTTYPE_ICC) icc_handle_release(dst.handle);
    dst.type = src.type;
    dst.port = src.port;
    dst.handle = src.handle;
    // The uid is copied even when the path fails, so the call on the right-hand side below has to
    // stay first in its expression.
    const bool path_ok = string_copy(dst.path, src.path);
    return string_copy(dst.uid, src.uid) && path_ok;
}

bool pnpid_is_empty(const pnpid_t& obj) {
    return obj.type >= TRANSPORTTYPE_Count;
}

bool pnpid_eq(const pnpid_t& a, const pnpid_t& b) {
    // ImageCaptureCore names a camera by its model: two cameras of one model differ by location.
    if (a.type == TRANSPORTTYPE_ICC && a.type == b.type && a.port != b.port) return false;
    // The uid and the handle take no part in the comparison, nor does the port outside
    // ImageCaptureCore.
    return a.type == b.type && string_eq(a.path, b.path);
}

// ---- waiting ----

bool trwait_add_fd(trwait_t& wait, int fd, short events) {
    // A full set is left as it was; the caller learns from the result that this descriptor will
    // not be waited on.
    if (wait.num_fds >= trwait_t::k_max_fds) return false;
    wait.fds[wait.num_fds++] = pollfd{fd, events, 0};
    return true;
}

// Shortens the wait and never extends it. A negative timeout_ms means no bound yet: from -1,
// bounds of 500, 200 and 300 give 500, 200 and again 200. A negative ms becomes 0, since stored as
// it is it would read as no bound.
void trwait_bound(trwait_t& wait, s64 ms) {
    if (ms < 0) ms = 0;
    if (wait.timeout_ms < 0 || ms < wait.timeout_ms) wait.timeout_ms = ms;
}

// ---- back ends ----

namespace {

// Null until installed. Stores use release and loads acquire, so a thread that sees a pointer also
// sees the back end behind it fully set up.
std::atomic<const trbackend_t*> g_backends[TRANSPORTTYPE_Count];

} // namespace

void transport_install_backend(TransportType type, const trbackend_t* backend) {
    QM_ASSERT(type < TRANSPORTTYPE_Count && type != TRANSPORTTYPE_WPD);
    if (type >= TRANSPORTTYPE_Count || type == TRANSPORTTYPE_WPD) return;
    g_backends[type].store(backend, std::memory_order_release);
}

const trbackend_t* transport_backend(TransportType type) {
    if (type >= TRANSPORTTYPE_Count) return nullptr;
    return g_backends[type].load(std::memory_order_acquire);
}

// Fills empty slots and leaves the others alone, so a back end installed earlier stays in place
// and a repeated call changes nothing.
void transport_install_builtin_backends() {
    const trbackend_t* none = nullptr;
    g_backends[TRANSPORTTYPE_Test].compare_exchange_strong(none, &test_backend(), std::memory_order_acq_rel);
    // A failed exchange writes the slot's current pointer into none. Without the reset the next
    // exchange would compare against that pointer instead of null.
    none = nullptr;
    g_backends[TRANSPORTTYPE_USB].compare_exchange_strong(none, &usb_backend(), std::memory_order_acq_rel);
    none = nullptr;
    g_backends[TRANSPORTTYPE_ICC].compare_exchange_strong(none, &icc_backend(), std::memory_order_acq_rel);
}

// ---- life cycle ----

void transport_init(transport_t& obj) {
    obj.is_open = false;
    obj.is_lost = false;
    obj.needs_reopen = false;
    obj.session_is_open = false;
    pnpid_init(obj.pnpid);
    array_init(obj.events);
    for (u32 type = 0; type < TRANSPORTTYPE_Count; ++type) {
        obj.backends[type] = transport_backend(TransportType(type));
        // A null session stands for a type without a back end; session_of and transport_term rely
        // on that.
        obj.sessions[type] = obj.backends[type] ? obj.backends[type]->session_create() : nullptr;
    }
}

void transport_term(transport_t& obj) {
    QM_ASSERT_AS(obj.is_open == false, "obj.is_open == false");
    for (u32 type = 0; type < TRANSPORTTYPE_Count; ++type) {
        // Destroyed through the snapshot, not the global table, so a session goes back to the back
        // end that created it even if another has been installed since.
        if (obj.sessions[type]) obj.backends[type]->session_destroy(obj.sessions[type]);
        obj.sessions[type] = nullptr;
        obj.backends[type] = nullptr;
    }
    array_term(obj.events);
    pnpid_term(obj.pnpid);
}

namespace {

// The session of the identity's type with its back end, or false (WPD, unknown types, no back end).
bool session_of(const transport_t& obj, const trbackend_t** backend, trsession_t** session) {
    const TransportType type = obj.pnpid.type;
    // Tested ahead of the assertion, so that a WPD identity fails quietly while an empty one trips
    // it.
    if (type == TRANSPORTTYPE_WPD) return false;
    QM_ASSERT(type < TRANSPORTTYPE_Count);
    if (type >= TRANSPORTTYPE_Count || obj.sessions[type] == nullptr) return false;
    *backend = obj.backends[type];
    *session = obj.sessions[type];
    return true;
}

// The transport behind an operation's context when it may talk to the device.
transport_t* usable(void* user) {
    QM_ASSERT(user != nullptr);
    if (user == nullptr) return nullptr;
    transport_t& obj = *static_cast<transport_t*>(user);
    QM_ASSERT(transport_is_open(obj));
    QM_ASSERT(transport_is_lost(obj) == false);
    if (!obj.is_open || obj.is_lost) return nullptr;
    return &obj;
}

} // namespace

bool transport_open_session(transport_t& obj, const pnpid_t& pnpid) {
    QM_ASSERT_AS(obj.is_open == false, "obj.is_open == false");
    // Set before the PTP device core is opened, because the operations handed to it refuse a
    // transport that is not open.
    obj.is_open = true;
    obj.is_lost = false;
    obj.needs_reopen = false;
    // The identity outlives a failed open and a close, so trdevice_reopen can still read it from
    // the transport.
    pnpid_copy(obj.pnpid, pnpid);
    const trbackend_t* backend = nullptr;
    trsession_t* session = nullptr;
    if (!session_of(obj, &backend, &session) || !backend->session_open(session, obj.pnpid)) {
        obj.is_open = false;
        return false;
    }
    // Kept apart from is_open: when the PTP device core fails to open, transport_open clears
    // is_open, and this flag still makes transport_close close the session.
    obj.session_is_open = true;
    return true;
}

// Closes the session at most once per open. is_lost and the identity keep their values, and the
// next open clears the lost mark.
void transport_close(transport_t& obj) {
    const trbackend_t* backend = nullptr;
    trsession_t* session = nullptr;
    if (obj.session_is_open && session_of(obj, &backend, &session))
        backend->session_close(session, obj.is_lost);
    obj.session_is_open = false;
    obj.is_open = false;
}

u32 transport_update(transport_t& obj) {
    QM_ASSERT_AS(obj.is_lost == false, "obj.is_lost == false");
    // Comes before the open check and is reported on each call until the next open clears the
    // flag; the session is not updated meanwhile.
    if (obj.needs_reopen) return TRANSPORTUPDATE_NeedsReopen;
    if (!obj.is_open) return 0;
    const trbackend_t* backend = nullptr;
    trsession_t* session = nullptr;
    if (!session_of(obj, &backend, &session)) return 0;
    return backend->session_update(session, obj.events);
}

// ---- state ----

void transport_set_lost(transport_t& obj) {
    QM_ASSERT_AS(obj.is_lost == false, "obj.is_lost == false");
    obj.is_lost = true;
}

void transport_set_needs_reopen(transport_t& obj) {
    obj.needs_reopen = true;
}

bool transport_is_open(const transport_t& obj) {
    return obj.is_open;
}

bool transport_is_lost(const transport_t& obj) {
    return obj.is_lost;
}

const pnpid_t& transport_pnpid(const transport_t& obj) {
    return obj.pnpid;
}

// ---- the six operations ----

void transport_prefetch_session(const transport_t& obj) {
    const TransportType type = obj.pnpid.type;
    if (type < TRANSPORTTYPE_Count && obj.sessions[type] != nullptr) __builtin_prefetch(obj.sessions[type]);
}

u16 transport_command(MtpProtocol protocol, u16 code, const mtpparams_t& params, mtpparams_t& response,
                      u32& transaction_id, void* user) {
    transport_t* obj = usable(user);
    const trbackend_t* backend = nullptr;
    trsession_t* session = nullptr;
    // A refusal leaves response and transaction_id untouched, so callers have to look at the
    // returned code first.
    if (obj == nullptr || !session_of(*obj, &backend, &session)) return PTPRESPONSE_GeneralError;
    return backend->command(session, protocol, code, params, response, transaction_id);
}

u16 transport_read(MtpProtocol protocol, u16 code, const mtpparams_t& params, mtpparams_t& response,
                   u32& transaction_id, mtpbuffer_t& data, void* user) {
    transport_t* obj = usable(user);
    const trbackend_t* backend = nullptr;
    trsession_t* session = nullptr;
    if (obj == nullptr || !session_of(*obj, &backend, &session)) return PTPRESPONSE_GeneralError;
    return backend->read(session, protocol, code, params, response, transaction_id, data);
}

u16 transport_write(MtpProtocol protocol, u16 code, const mtpparams_t& params, mtpparams_t& response,
                    u32& transaction_id, mtpbuffer_t& data, void* user) {
    transport_t* obj = usable(user);
    const trbackend_t* backend = nullptr;
    trsession_t* session = nullptr;
    if (obj == nullptr || !session_of(*obj, &backend, &session)) return PTPRESPONSE_GeneralError;
    return backend->write(session, protocol, code, params, response, transaction_id, data);
}

bool transport_has_event(void* user) {
    transport_t* obj = usable(user);
    return obj != nullptr && array_not_empty(obj->events);
}

bool transport_pop_event(mtpdeviceevent_t& event, void* user) {
    transport_t* obj = usable(user);
    // Events still queued on a closed or lost transport are not delivered, and event keeps its old
    // value.
    if (obj == nullptr || array_is_empty(obj->events)) return false;
    event = array_get(obj->events, 0);
    array_remove(obj->events, 0, 1);
    return true;
}

void transport_engage_latch(s32 latch_index, void* user) {
    transport_t* obj = usable(user);
    const trbackend_t* backend = nullptr;
    trsession_t* session = nullptr;
    if (obj == nullptr || !session_of(*obj, &backend, &session)) return;
    backend->engage_latch(session, latch_index);
}

} // namespace qm
