// One camera's session through the platform camera framework: open and close, PTP transactions
// passed through whole, and the events the framework delivers on its own thread.
#include "qm/cameratransport/icctransport.h"

#include "qm/cameratransport/cameraframework.h"
#include "qm/core/array.h"
#include "qm/core/log.h"
#include "qm/core/memory.h"
#include "qm/core/string.h"
#include "qm/mtp/mtpbuffer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <new>
#include <string>

namespace qm {

// One wait and the callback that ends it. The waiter gives up by marking it abandoned; a callback
// that finds it abandoned (or finished) changes nothing else.
struct iccwait_t {
    // Guards the fields below until done is set. After that finish_wait refuses further writes, so
    // a waiter that got true from await can read the results without the lock.
    std::mutex lock;
    std::condition_variable done_cv;
    bool done = false;
    bool abandoned = false;
    CameraData data_in;
    CameraData response;
    bool has_error = false;
    // Its own copy of the callback's text, so transact can still log it after the callback has
    // returned.
    std::string error;
};

namespace {

// Both limits are atomic because icc_set_wait_limits may store them while another thread is about
// to wait. Each wait loads its limit once at the start, so a change applies to the next wait and
// not to one already running.
std::atomic<s64> g_ready_wait_ms{ICC_READY_WAIT_MS};
std::atomic<s64> g_command_wait_ms{ICC_COMMAND_WAIT_MS};

// The callers of hex_dump test this first, so no dump text is formatted while trace logging is
// off.
bool trace_enabled() {
    return log_is_enabled(LOGLEVEL_Trace, LOGCATEGORY_Camera);
}

// "ICC %s: %lu bytes [%s%s]": the first 64 bytes as "%02x " each, then "..." when longer.
void hex_dump(const char* label, const CameraData& data) {
    if (!data) {
        log_printf(LOGLEVEL_Trace, LOGCATEGORY_Camera, "ICC %s: nil", label);
        return;
    }
    const std::vector<u8>& bytes = *data;
    const size_t shown = std::min<size_t>(bytes.size(), 64);
    // Each byte takes three characters, so 64 bytes need 192 and the terminator makes 193. Every
    // snprintf gets 4 bytes of room, and the next one overwrites the terminator of the one before.
    // The zero fill makes an empty payload print as "[]".
    char hex[64 * 3 + 1] = {};
    for (size_t i = 0; i < shown; ++i)
        snprintf(hex + i * 3, 4, "%02x ", bytes[i]);
    log_printf(LOGLEVEL_Trace, LOGCATEGORY_Camera, "ICC %s: %lu bytes [%s%s]", label,
               (unsigned long)bytes.size(), hex, bytes.size() > 64 ? "..." : "");
}

// Low byte first, as PTP containers are laid out: the bytes 01 20 give 0x2001. There is no bounds
// check, so the caller must know that offset + 1 lies inside the vector.
u16 read_u16(const std::vector<u8>& bytes, size_t offset) {
    return u16(bytes[offset] | (bytes[offset + 1] << 8));
}

// Each byte is widened to u32 before its shift. A plain u8 would be promoted to int, and a top
// byte of 0x80 or more shifted by 24 would reach the sign bit. The caller must have checked that
// offset + 3 is in range.
u32 read_u32(const std::vector<u8>& bytes, size_t offset) {
    return u32(bytes[offset]) | (u32(bytes[offset + 1]) << 8) | (u32(bytes[offset + 2]) << 16) |
           (u32(bytes[offset + 3]) << 24);
}

void put_u16(std::vector<u8>& bytes, u16 value) {
    bytes.push_back(u8(value));
    bytes.push_back(u8(value >> 8));
}

// Appends the low byte first: 0x0000000C becomes 0C 00 00 00.
void put_u32(std::vector<u8>& bytes, u32 value) {
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back(u8(value >> shift));
}

// Ends a wait from its callback; false when the waiter has given up already.
template <class Fill> bool finish_wait(iccwait_t& wait, Fill fill) {
    // The fill runs under the lock and before done is set, so a waiter that sees done also sees
    // the whole record. The fill must therefore not take this lock itself.
    std::lock_guard guard(wait.lock);
    // Only the first finisher counts. A second callback for the same wait, or one that comes after
    // the time-out, gets false and leaves the record as it is.
    if (wait.abandoned || wait.done) return false;
    fill(wait);
    wait.done = true;
    wait.done_cv.notify_all();
    return true;
}

// Waits for the record up to `ms`; on time-out marks it abandoned and returns false.
bool await(iccwait_t& wait, s64 ms) {
    std::unique_lock guard(wait.lock);
    // The predicate covers spurious wake-ups and also a callback that finished before the wait
    // began, in which case this returns at once.
    wait.done_cv.wait_for(guard, std::chrono::milliseconds(ms), [&] { return wait.done; });
    // The lock is still held here, so there is no gap between giving up and saying so: a callback
    // either set done before this test or finds abandoned set.
    if (!wait.done) wait.abandoned = true;
    return wait.done;
}

} // namespace

// The camera device's delegate: readiness and open errors end the open's wait; events go to the
// session's list. Runs on the framework's thread.
class ICCTransportDelegate final : public CameraDeviceObserver {
public:
    // Only the address is kept, and the event callback writes through it, so the session must
    // outlive its delegate. release_device deletes the delegate before the session itself goes.
    explicit ICCTransportDelegate(icctransport_t* transport) : m_transport(transport) {}

    // icc_open sets the record before the device gets this delegate and clears it with null once
    // the wait is over, so a later readiness callback has nothing to end.
    void setOpenWait(std::shared_ptr<iccwait_t> wait) {
        std::lock_guard guard(m_lock);
        m_open_wait = std::move(wait);
    }

    void deviceDidOpenSession(CameraDevice&, const char* error) override {
        // A successful open is only logged and does not end the wait, because the device may not
        // be ready for commands yet. deviceDidBecomeReady ends it.
        if (error == nullptr) {
            log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "ICC session opened successfully");
            return;
        }
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "ICC open session error: %s", error);
        endOpenWait();
    }
    void deviceDidCloseSession(CameraDevice&, const char* error) override {
        if (error == nullptr)
            log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "ICC session closed successfully");
        else
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "ICC close session error: %s", error);
    }
    // Removal changes no state here: the device and the delegate stay in place until icc_close is
    // called.
    void deviceDidRemove(CameraDevice&) override {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "ICC device removed");
    }
    void deviceDidBecomeReady(CameraDevice&) override {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "ICC device became ready");
        endOpenWait();
    }
    void cameraDidReceivePtpEvent(CameraDevice&, const CameraData& event) override {
        if (trace_enabled()) hex_dump("PTP event", event);
        // A container header has 12 bytes: length at 0, type at 4, code at 6 and transaction id at
        // 8. Anything shorter is ignored, which also keeps the read at offset 6 in range.
        if (!event || event->size() < 12) return;
        mtpdeviceevent_t received;
        received.code = read_u16(*event, 6);
        // The first parameter fills bytes 12 to 15, so it exists only from 16 bytes on; without it
        // the value is 0. Further parameters are not passed on.
        received.param = event->size() >= 16 ? read_u32(*event, 12) : 0;
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "ICC PTP event: code=0x%04x param=0x%08x",
                   received.code, received.param);
        // This runs on the framework's thread while icc_update empties the same list on the
        // caller's, so both take event_lock.
        std::lock_guard guard(m_transport->event_lock);
        if (!array_append(m_transport->events, received))
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "ICC PTP event dropped: code=0x%04x",
                       received.code);
    }
    // The framework's own item notices are only logged. What icc_update hands on comes from the
    // PTP events stored above.
    void cameraDidAddItems(CameraDevice&, u64 count) override {
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "ICC didAddItems: %lu items", (unsigned long)count);
    }
    void cameraDidRemoveItems(CameraDevice&, u64 count) override {
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "ICC didRemoveItems: %lu items",
                   (unsigned long)count);
    }
    void cameraDidReceiveThumbnail(CameraDevice&, const char*, const char*) override {}
    void cameraDidReceiveMetadata(CameraDevice&, const char*, const char*) override {}
    void cameraDidRenameItems(CameraDevice&, u64) override {}
    void cameraDidChangeCapability(CameraDevice&) override {
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "ICC device capability changed");
    }
    void deviceDidBecomeReadyWithCompleteContentCatalog(CameraDevice&) override {
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "ICC device content catalog complete");
    }
    void cameraDidRemoveAccessRestriction(CameraDevice&) override {
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "ICC access restriction removed");
    }
    void cameraDidEnableAccessRestriction(CameraDevice&) override {
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "ICC access restriction enabled");
    }

private:
    void endOpenWait() {
        // The pointer is copied under m_lock and the wait is finished after m_lock is released, so
        // the two locks are never nested here. The copy also keeps the record alive if
        // setOpenWait(nullptr) runs in between.
        std::shared_ptr<iccwait_t> wait;
        {
            std::lock_guard guard(m_lock);
            wait = m_open_wait;
        }
        if (wait) finish_wait(*wait, [](iccwait_t&) {});
    }

    icctransport_t* m_transport;
    std::mutex m_lock;
    std::shared_ptr<iccwait_t> m_open_wait;
};

namespace {

// Lets the device and the delegate go (the delegate cleared first, so no callback reaches it).
void release_device(icctransport_t& obj) {
    obj.device->setDelegate(nullptr);
    // Gives back the reference that icc_open took with cameraobject_retain.
    cameraobject_release(obj.device);
    // A null device is what marks the session as closed: transact, icc_open, icc_close and
    // icc_term all test it.
    obj.device = nullptr;
    delete obj.delegate;
    obj.delegate = nullptr;
}

// One transaction through the framework. `out_data` is null without data-out phase; `data_in`
// receives the data-in payload when not null.
u16 transact(icctransport_t& obj, u16 code, const mtpparams_t& params, const CameraData& out_data,
             CameraData* data_in, mtpparams_t& response, u32& transaction_id) {
    // Both outputs are reset before the first return, so a failed call never shows the values of
    // an earlier transaction.
    response = mtpparams_t{};
    transaction_id = 0;
    if (obj.device == nullptr) return PTPRESPONSE_GeneralError;
    // Incremented before use, so the first transaction after opening is 1. The id is reported to
    // the caller even when the command then fails or times out.
    const u32 txn = ++obj.next_transaction_id;
    transaction_id = txn;
    // This count serves the trace lines only; icc_command_container applies the same limit of 8
    // itself.
    const u32 num_params = std::min<u32>(params.count, 8);
    const CameraData command =
        std::make_shared<const std::vector<u8>>(icc_command_container(code, txn, params));
    if (trace_enabled()) {
        log_printf(LOGLEVEL_Trace, LOGCATEGORY_Camera,
                   "ICC: requestSendPTPCommand op=0x%04x txn=%u params=%u outData=%lu bytes", code, txn,
                   num_params, (unsigned long)(out_data ? out_data->size() : 0));
        for (u32 i = 0; i < num_params; ++i)
            log_printf(LOGLEVEL_Trace, LOGCATEGORY_Camera, "ICC:   param[%u] = 0x%08x", i, params.values[i]);
        hex_dump("PTP command [OUT]", command);
        hex_dump("PTP data    [OUT]", out_data);
    }

    // Shared between this call and the callback, which holds its own reference. After a time-out
    // this function returns while the callback may still come, so a record on the stack would be
    // gone by then.
    std::shared_ptr<iccwait_t> wait = std::make_shared<iccwait_t>();
    obj.device->requestSendPtpCommand(
        command, out_data, [wait, txn](const CameraData& in, const CameraData& reply, const char* error) {
            const bool taken = finish_wait(*wait, [&](iccwait_t& w) {
                w.data_in = in;
                w.response = reply;
                w.has_error = error != nullptr;
                // A std::string must not be assigned from a null pointer, hence the test.
                // has_error records the failure separately, so an empty error text still counts as
                // one.
                if (error) w.error = error;
            });
            if (!taken)
                log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "ICC: late PTP completion dropped: txn=%u",
                           txn);
        });
    // Blocks the calling thread. After a time-out no cancel request is sent; the late completion
    // finds the record abandoned and is only logged. The response stays empty and data_in is not
    // written.
    if (!await(*wait, g_command_wait_ms.load())) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "ICC: PTP command timed out: op=0x%04x txn=%u", code,
                   txn);
        return PTPRESPONSE_GeneralError;
    }
    // The record is finished: the callback no longer writes it.
    if (wait->has_error) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "ICC: PTP command error: op=0x%04x txn=%u error=%s",
                   code, txn, wait->error.c_str());
        return PTPRESPONSE_GeneralError;
    }
    if (trace_enabled()) {
        hex_dump("PTP data     [ IN]", wait->data_in);
        hex_dump("PTP response [ IN]", wait->response);
    }
    u16 rc = PTPRESPONSE_GeneralError;
    const CameraData& reply = wait->response;
    // The reply needs its full 12-byte header. A null or shorter one leaves rc at
    // PTPRESPONSE_GeneralError, although the framework reported no error.
    if (reply && reply->size() > 11) {
        rc = read_u16(*reply, 6);
        // The number of parameters follows from the length, four bytes each after the header, with
        // at most five taken. A 20-byte reply gives (20 - 12) / 4 = 2, one of 15 bytes gives 0,
        // and one of 40 bytes gives 7, cut to 5.
        const u32 count = reply->size() >= 13 ? u32(std::min<size_t>((reply->size() - 12) / 4, 5)) : 0;
        response.count = count;
        for (u32 i = 0; i < count; ++i)
            response.values[i] = read_u32(*reply, 12 + 4 * i);
    }
    const u64 received = wait->data_in ? wait->data_in->size() : 0;
    log_printf(LOGLEVEL_Trace, LOGCATEGORY_Camera,
               "ICC: PTP response: op=0x%04x txn=%u response=0x%04x params=%u data=%lu bytes", code, txn, rc,
               response.count, (unsigned long)received);
    // The payload is handed over whatever the response code says, so the caller has to look at rc
    // before using it.
    if (data_in) *data_in = wait->data_in;
    return rc;
}

} // namespace

std::vector<u8> icc_command_container(u16 code, u32 transaction_id, const mtpparams_t& params) {
    const u32 num_params = std::min<u32>(params.count, 8);
    std::vector<u8> bytes;
    bytes.reserve(12 + 4 * num_params);
    // The length counts the header and itself: two parameters give 12 + 4 * 2 = 20. Parameters
    // beyond the eighth are left out of both the length and the bytes.
    put_u32(bytes, 12 + 4 * num_params);
    put_u16(bytes, MTPCONTAINER_Command);
    put_u16(bytes, code);
    put_u32(bytes, transaction_id);
    for (u32 i = 0; i < num_params; ++i)
        put_u32(bytes, params.values[i]);
    return bytes;
}

void icc_set_wait_limits(s64 ready_ms, s64 command_ms) {
    // Zero or a negative value restores the default for that limit alone, so one can be changed
    // while the other goes back.
    g_ready_wait_ms.store(ready_ms > 0 ? ready_ms : ICC_READY_WAIT_MS);
    g_command_wait_ms.store(command_ms > 0 ? command_ms : ICC_COMMAND_WAIT_MS);
}

void icc_init(icctransport_t& obj) {
    // Must be null before the first icc_open, which refuses a session that already has a device,
    // and for icc_term, which closes one that has.
    obj.device = nullptr;
    obj.delegate = nullptr;
    obj.next_transaction_id = 0;
    obj.latch_index = -1;
    array_init(obj.events, make_tag("icc"));
}

void icc_term(icctransport_t& obj) {
    // A session still open is closed as lost, so no close request goes to the device. This has to
    // come before array_term, because icc_close still clears the event list.
    if (obj.device != nullptr) icc_close(obj, true);
    array_term(obj.events);
}

bool icc_open(icctransport_t& obj, const pnpid_t& id) {
    QM_ASSERT_AS(obj.device == nullptr, "obj.device == nullptr");
    CameraDevice* device = static_cast<CameraDevice*>(id.handle);
    // A session that is already open is refused as well: a second open would overwrite the device
    // and delegate pointers that release_device needs.
    if (id.type != TRANSPORTTYPE_ICC || device == nullptr || obj.device != nullptr) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "ICC: pnpid does not reference a camera device");
        return false;
    }
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera,
               "ICC: opening transport for device: %s (USB location: 0x%08x)", device->name().c_str(),
               device->usbLocationId());
    std::shared_ptr<iccwait_t> wait = std::make_shared<iccwait_t>();
    // Allocated before the device is touched, so running out of memory leaves nothing to undo: the
    // device is not retained yet and obj.device is still null.
    obj.delegate = new (std::nothrow) ICCTransportDelegate(&obj);
    if (obj.delegate == nullptr) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "ICC: out of memory opening device: %s",
                   device->name().c_str());
        return false;
    }
    // The order matters: the wait record goes in first, then the delegate is attached, then the
    // session is requested. A readiness callback that found no record would be missed, and the
    // open would run into its time-out.
    obj.delegate->setOpenWait(wait);
    cameraobject_retain(device);
    obj.device = device;
    device->setDelegate(obj.delegate);

    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "ICC: requestOpenSession");
    device->requestOpenSession();
    const bool ready = await(*wait, g_ready_wait_ms.load());
    obj.delegate->setOpenWait(nullptr);
    if (!ready) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "ICC: timed out waiting for device to become ready");
        // Undoes the retain, the delegate and the device pointer, so the same session object can
        // be opened again.
        release_device(obj);
        return false;
    }
    obj.next_transaction_id = 0; // the first transaction is 1
    obj.latch_index = -1;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "ICC transport opened: %s", id.path.cstr);
    return true;
}

void icc_close(icctransport_t& obj, bool lost) {
    if (obj.device == nullptr) return;
    if (!lost) {
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "ICC: requestCloseSession");
        // The answer is not waited for. The delegate is detached right after, so its message about
        // the closed session may not appear.
        obj.device->requestCloseSession();
    }
    // Comes before the list is cleared, so that no event of this session is appended after the
    // clear.
    release_device(obj);
    obj.next_transaction_id = 0;
    std::lock_guard guard(obj.event_lock);
    array_clear(obj.events);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "ICC transport closed");
}

u32 icc_update(icctransport_t& obj, array_t<mtpdeviceevent_t>& events) {
    std::lock_guard guard(obj.event_lock);
    // The lock is held over both the copying and the clear, so an event that arrives meanwhile
    // waits and is kept for the next call. One that cannot be appended is logged and then lost
    // with the clear.
    for (const mtpdeviceevent_t& event : obj.events) {
        if (!array_append(events, event)) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "ICC PTP event dropped: code=0x%04x", event.code);
        }
    }
    array_clear(obj.events);
    return 0;
}

u16 icc_command(icctransport_t& obj, MtpProtocol protocol, u16 code, const mtpparams_t& params,
                mtpparams_t& response, u32& transaction_id) {
    (void)protocol;
    // Neither data phase is used: the first null means nothing is sent, the second that a payload,
    // if one came, is not handed back.
    return transact(obj, code, params, nullptr, nullptr, response, transaction_id);
}

u16 icc_read(icctransport_t& obj, MtpProtocol protocol, u16 code, const mtpparams_t& params,
             mtpparams_t& response, u32& transaction_id, mtpbuffer_t& data) {
    (void)protocol;
    // Nothing of an earlier transfer may pass for this one's data.
    mtpbuffer_reset(data);
    CameraData received;
    const u16 rc = transact(obj, code, params, nullptr, &received, response, transaction_id);
    // On a refusal, or when no payload came, the buffer stays as the reset above left it and gets
    // no header, while the response code is passed on unchanged.
    if (rc != PTPRESPONSE_OK || !received) return rc;
    log_printf(LOGLEVEL_Trace, LOGCATEGORY_Camera, "ICC: read transfer: %zu bytes into mtpbuffer",
               received->size());
    if (!mtpbuffer_reset(data)) return PTPRESPONSE_GeneralError;
    // An empty payload needs no room and no copy, but it still gets its header below, unlike a
    // missing one.
    if (!received->empty()) {
        u8* out = nullptr;
        // Asks for room for the whole payload at once; the bytes count as part of the buffer only
        // after mtpbuffer_unlock_append.
        if (!mtpbuffer_lock_receive(data, received->size(), &out)) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "ICC: no room for %zu bytes of data",
                       received->size());
            return PTPRESPONSE_GeneralError;
        }
        memcpy(out, received->data(), received->size());
        mtpbuffer_unlock_append(data, received->size());
    }
    mtpbuffer_set_header(data, MTPCONTAINER_Data, code, transaction_id);
    return rc;
}

u16 icc_write(icctransport_t& obj, MtpProtocol protocol, u16 code, const mtpparams_t& params,
              mtpparams_t& response, u32& transaction_id, mtpbuffer_t& data) {
    (void)protocol;
    CameraData out;
    const u64 size = mtpbuffer_payload_size(data);
    // With no payload, out stays null, and transact then requests the command without a data-out
    // phase.
    if (size > 0) {
        out = cameradata_make(mtpbuffer_ptr(data), size);
        log_printf(LOGLEVEL_Trace, LOGCATEGORY_Camera, "ICC: write transfer: %zu bytes from mtpbuffer",
                   size_t(size));
    }
    return transact(obj, code, params, out, nullptr, response, transaction_id);
}

void icc_engage_latch(icctransport_t& obj, s32 latch_index) {
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "ICC: engage latch: %d", latch_index);
    obj.latch_index = latch_index;
}

// ---- the back end ----

namespace {

// The casts here and below are valid only for handles that the table's own create entries made,
// since those cast the same types the other way.
iccdriver_t* as_icc(trbackenddriver_t* driver) {
    return reinterpret_cast<iccdriver_t*>(driver);
}

icctransport_t* as_icc(trsession_t* session) {
    return reinterpret_cast<icctransport_t*>(session);
}

// The entries are matched by position, so their order must follow the members of trbackend_t: the
// driver's functions first, then the session's. The lambdas capture nothing, which lets them
// convert to plain function pointers.
const trbackend_t k_icc_backend = {
    [] {
        // Allocation failure gives null instead of an exception; the cast passes the null on, and
        // the destroy entry accepts it.
        iccdriver_t* driver = new (std::nothrow) iccdriver_t();
        if (driver) iccdriver_init(*driver);
        return reinterpret_cast<trbackenddriver_t*>(driver);
    },
    [](trbackenddriver_t* driver) {
        if (driver == nullptr) return;
        iccdriver_term(*as_icc(driver));
        delete as_icc(driver);
    },
    [](trbackenddriver_t* driver) { return iccdriver_open(*as_icc(driver)); },
    [](trbackenddriver_t* driver) { iccdriver_close(*as_icc(driver)); },
    [](trbackenddriver_t* driver) { return iccdriver_update(*as_icc(driver)); },
    [](trbackenddriver_t* driver, array_t<pnpid_t>& out) { return iccdriver_detect(*as_icc(driver), out); },
    [](trbackenddriver_t* driver, const pnpid_t& id) { return iccdriver_accept(*as_icc(driver), id); },
    nullptr, // the framework reports devices on a thread of its own: detection is polled
    [] {
        icctransport_t* session = new (std::nothrow) icctransport_t();
        if (session) icc_init(*session);
        return reinterpret_cast<trsession_t*>(session);
    },
    [](trsession_t* session) {
        if (session == nullptr) return;
        // icc_term closes a session that is still open, so the device reference and the delegate
        // are released before the object is deleted.
        icc_term(*as_icc(session));
        delete as_icc(session);
    },
    [](trsession_t* session, const pnpid_t& id) { return icc_open(*as_icc(session), id); },
    [](trsession_t* session, bool lost) { icc_close(*as_icc(session), lost); },
    [](trsession_t* session, array_t<mtpdeviceevent_t>& events) {
        return icc_update(*as_icc(session), events);
    },
    [](trsession_t* session, MtpProtocol protocol, u16 code, const mtpparams_t& params, mtpparams_t& response,
       u32& transaction_id) {
        return icc_command(*as_icc(session), protocol, code, params, response, transaction_id);
    },
    [](trsession_t* session, MtpProtocol protocol, u16 code, const mtpparams_t& params, mtpparams_t& response,
       u32& transaction_id, mtpbuffer_t& data) {
        return icc_read(*as_icc(session), protocol, code, params, response, transaction_id, data);
    },
    [](trsession_t* session, MtpProtocol protocol, u16 code, const mtpparams_t& params, mtpparams_t& response,
       u32& transaction_id, mtpbuffer_t& data) {
        return icc_write(*as_icc(session), protocol, code, params, response, transaction_id, data);
    },
    [](trsession_t* session, s32 latch_index) { icc_engage_latch(*as_icc(session), latch_index); },
};

} // namespace

const trbackend_t& icc_backend() {
    return k_icc_backend;
}

} // namespace qm
