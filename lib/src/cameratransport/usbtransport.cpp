// PTP over USB for one camera: containers on the bulk endpoints, events on the interrupt endpoint.
#include "qm/cameratransport/usbtransport.h"

#include "qm/cameratransport/transportcontext.h"
#include "qm/core/log.h"
#include "qm/core/memory.h"
#include "qm/core/string.h"
#include "qm/core/time.h"
#include "qm/mtp/mtpnames.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace qm {

namespace {

// Carries out PTP operations through libusb: each takes a transaction id, writes a command
// container, moves its data if it has any, and reads the camera's response. Camera events travel
// separately, through an interrupt transfer whose completion collects them until usb_update hands
// them over. The session lock covers the event state only. The command buffer, id counter and
// latch are shared without it, so operations on one session must not overlap. Opening claims the
// device, starts listening and opens the PTP session; closing cancels the listening first. A
// function table at the end exposes all this as a transport back end.
enum : u16 {
    OP_OpenSession = 0x1002,
    OP_CloseSession = 0x1003,
    RC_TriggerLatchCancelled = 0x0001,
    RC_OK = 0x2001,
    RC_GeneralError = 0x2002,
    RC_InvalidTransactionID = 0x2004,
    RC_IncompleteTransfer = 0x2007,
    RC_SessionAlreadyOpen = 0x201E,
};

constexpr u32 SESSION_ID = 1;
// Marks containers that belong to no operation. take_transaction_id skips it and read_container
// asserts that no caller waits for it, so an event cannot pass for an answer.
constexpr u32 EVENT_TRANSACTION_ID = 0xFFFFFFFF;
constexpr u64 HEADER_BYTES = sizeof(mtpheader_t);
// The largest single bulk transfer asked of libusb (its length is an int).
constexpr u64 MAX_TRANSFER_BYTES = u64(1) << 30;

const string_t k_transfer_size_key = QM_STATIC_STRING("qmcamera.usb_transfer_size");
const string_t k_async_transfers_key = QM_STATIC_STRING("qmcamera.usb_async_transfers");
// Kept as text because the same string is bound as the setting's default and parsed by
// read_setting as its fallback.
const char* const k_transfer_size_default = "1048576";
const char* const k_async_transfers_default = "8";

const char* operation_name(MtpProtocol protocol, u16 code) {
    return mtp_operation_name(protocol, code).cstr;
}

const char* response_name(MtpProtocol protocol, u16 code) {
    return mtp_response_name(protocol, code).cstr;
}

void log_header(const char* direction, const mtpheader_t& header) {
    log_printf(LOGLEVEL_Trace, LOGCATEGORY_Camera,
               "PTP header  [%s]: { num_bytes=%u, container=%u, op_code=%x, id=%u }", direction,
               header.num_bytes, unsigned(header.type), unsigned(header.code), header.transaction_id);
}

void log_transfer(const char* direction, int bytes, int status) {
    log_printf(LOGLEVEL_Trace, LOGCATEGORY_Camera, "USB transfer[%s]: %d bytes (%d %s)", direction, bytes,
               status, usbapi().error_name(status));
}

// Rounds up to whole packets: 1000 bytes in packets of 512 give (1000 + 511) / 512 * 512 = 1024. A
// packet of 0 returns the value unchanged instead of dividing by zero.
u64 round_up(u64 value, u64 packet) {
    return packet == 0 ? value : (value + packet - 1) / packet * packet;
}

u64 packet_size(const libusb_endpoint_descriptor* endpoint) {
    return endpoint && endpoint->wMaxPacketSize > 0 ? endpoint->wMaxPacketSize : 512;
}

// A decimal setting; text that is not a whole number in range keeps the default (logged).
s32 read_setting(Config& key, const char* fallback, s64 min) {
    const string_t& text = key.value();
    char* end = nullptr;
    // strtoll reports overflow through errno and does not reset it on success, so an older error
    // must be cleared first.
    errno = 0;
    const long long value = std::strtoll(text.cstr, &end, 10);
    // The end pointer catches what strtoll lets through: "12x" stops at the x, so *end is not 0,
    // and text without digits leaves end at the start. The upper bound keeps the cast to s32
    // lossless.
    if (text.length == 0 || end == text.cstr || *end != 0 || errno != 0 || value < min || value > INT_MAX) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "invalid USB setting \"%s\", using %s", text.cstr,
                   fallback);
        return s32(std::strtoll(fallback, nullptr, 10));
    }
    return s32(value);
}

// A transfer size of -1 selects the largest chunks and 0 single packets, as worked out in
// read_container; that is why the two settings have different minimums.
void read_settings(usbtransport_t& obj) {
    obj.transfer_size = read_setting(obj.transfer_size_key, k_transfer_size_default, -1);
    obj.async_transfers = read_setting(obj.async_transfers_key, k_async_transfers_default, 0);
}

// Ids run from 1 to 0xFFFFFFFE. After the last one the counter holds 0xFFFFFFFF, the event id, so
// the next call returns 1 and stores 2. 0 is skipped too, as OpenSession uses it.
u32 take_transaction_id(usbtransport_t& obj) {
    u32 id = obj.next_transaction_id;
    if (id == 0 || id == EVENT_TRANSACTION_ID) id = 1;
    obj.next_transaction_id = id + 1;
    return id;
}

// The bit stays set until open_session clears the flags. Meanwhile usb_update returns it to its
// caller and no longer renews the listening.
void mark_gone_on(usbtransport_t& obj, int status) {
    if (status == LIBUSB_ERROR_NO_DEVICE)
        obj.flags.fetch_or(USBTRANSPORT_DeviceGone, std::memory_order_acq_rel);
}

// ---- containers ----

// Writes the container whole in one bulk transfer, after the latch when one is given. A time-out
// is tried again twice, 10 ms apart, without waiting for the latch again.
u16 write_container(usbtransport_t& obj, mtpbuffer_t& buffer, u32 timeout_ms, s32 latch) {
    const libusb_endpoint_descriptor* endpoint = obj.descriptors.endpoint_out;
    const mtpheader_t* header = mtpbuffer_header(buffer);
    QM_ASSERT(endpoint != nullptr &&
              (endpoint->bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_BULK);
    QM_ASSERT(header != nullptr);
    if (endpoint == nullptr || header == nullptr || obj.handle == nullptr) return RC_GeneralError;
    // Logged before the latch wait, so that no log output comes between the release and the
    // transfer.
    log_header("OUT", *header);
    // The announced length is capped by what the buffer holds, so the transfer cannot read past
    // its end.
    const int num_bytes = int(std::min<u64>(header->num_bytes, buffer_num_bytes(buffer.buffer)));

    s64 released_us = -1;
    if (latch >= 0) {
        // Nothing of this container has been sent yet. usb_command can therefore just return,
        // while usb_write, whose command is already out, still has to send its data.
        if (!TransportContext().waitLatch(latch)) return RC_TriggerLatchCancelled;
        released_us = time_from_ticks(time_ticks(), TimeUnit::Microseconds);
    }

    u8* bytes = buffer.buffer.ptr;
    int written = 0;
    int rc = LIBUSB_SUCCESS;
    for (int attempt = 0;; ++attempt) {
        int n = 0;
        // A time-out can come after part of the bytes went out, so a retry resumes behind them:
        // with 512 of 1000 written, the next call sends 488 from offset 512.
        rc = usbapi().bulk_transfer(obj.handle, endpoint->bEndpointAddress, bytes + written,
                                    num_bytes - written, &n, timeout_ms);
        log_transfer("OUT", n, rc);
        written += std::max(n, 0);
        if (rc != LIBUSB_ERROR_TIMEOUT || attempt == 2 || written >= num_bytes) break;
        time_sleep(USB_RETRY_SLEEP_MS, TimeUnit::Milliseconds);
    }
    // Reported only after the transfer, with the time taken at the release, so that logging does
    // not delay the first bytes.
    if (released_us >= 0) {
        std::this_thread::yield();
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "latch released at %lld us", (long long)released_us);
    }
    mark_gone_on(obj, rc);
    // The byte count decides: an error code with every byte written still counts as success.
    if (rc < 0 && written < num_bytes) {
        usb_log_error("failed to write USB endpoint", rc);
        return RC_GeneralError;
    }
    if (written != num_bytes) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera,
                   "USB transfer write size mismatch: %d (expected %d) bytes", written, num_bytes);
        return RC_GeneralError;
    }
    return RC_OK;
}

// OtherTransaction means a well-formed header with a foreign id. The buffer then holds the header
// but perhaps not the whole payload, so callers must check the header themselves.
enum class ReadResult : u8 { Ok, Failed, OtherTransaction };

// Reads one container into `buffer`: a header phase of single packets (a zero-length packet counts
// as nothing), then the data phase in chunks of the transfer size. Every byte counted against the
// container's own length; the header phase ends after 3 seconds without a whole header.
ReadResult read_container(usbtransport_t& obj, mtpbuffer_t& buffer, u32 transaction_id) {
    const libusb_endpoint_descriptor* endpoint = obj.descriptors.endpoint_in;
    QM_ASSERT(transaction_id != EVENT_TRANSACTION_ID);
    QM_ASSERT(endpoint != nullptr &&
              (endpoint->bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_BULK);
    if (endpoint == nullptr || obj.handle == nullptr) return ReadResult::Failed;
    const usbapi_t& api = usbapi();
    const u64 packet = packet_size(endpoint);

    mtpbuffer_reset(buffer);
    mtpbuffer_begin_receive(buffer, packet);
    timer_t timer;
    timer_init(timer);
    // The timer spans all tries of the header phase but is looked at only between transfers. Each
    // transfer may itself block for USB_READ_TIMEOUT_MS, so the phase can outlast the timer.
    timer_start(timer, USB_READ_TIMEOUT_MS, TimeUnit::Milliseconds);

    // Header phase.
    u64 received = 0;
    int retries = 0;
    int rc = LIBUSB_SUCCESS;
    for (;;) {
        u8* p = nullptr;
        if (!mtpbuffer_lock_receive(buffer, packet, &p)) return ReadResult::Failed;
        int n = 0;
        rc = api.bulk_transfer(obj.handle, endpoint->bEndpointAddress, p, int(packet), &n,
                               USB_READ_TIMEOUT_MS);
        n = std::clamp(n, 0, int(packet));
        if (!(rc == LIBUSB_ERROR_TIMEOUT && n == 0)) log_transfer(" IN", n, rc);
        // Each successful lock is paired with one append, even of 0 bytes, to give back the room
        // that was reserved.
        mtpbuffer_unlock_append(buffer, u64(n));
        received += u64(n);
        // Tested before the error code, so that bytes which arrived together with an error still
        // count.
        if (received >= HEADER_BYTES) break;
        // The header can still follow an empty packet, an I/O error or a time-out. Any other
        // error, such as a lost device, ends the phase at once.
        if (rc != LIBUSB_SUCCESS && rc != LIBUSB_ERROR_IO && rc != LIBUSB_ERROR_TIMEOUT) break;
        if (!timer_is_running(timer)) break;
        time_sleep(USB_RETRY_SLEEP_MS, TimeUnit::Milliseconds);
        ++retries;
    }
    mark_gone_on(obj, rc);
    const f32 elapsed_ms = timer_elapsed_float(timer, TimeUnit::Milliseconds);
    if (received < HEADER_BYTES) {
        if (rc < 0) usb_log_error("failed to read USB endpoint (header)", rc);
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera,
                   "USB transfer read size too small: %d (expected %u) bytes", int(received),
                   unsigned(HEADER_BYTES));
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "USB transfer failed after %.2fms and %d retries",
                   double(elapsed_ms), retries);
        return ReadResult::Failed;
    }
    if (retries > 0) {
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "USB transfer succeeded after %.2fms and %d retries",
                   double(elapsed_ms), retries);
    }
    mtpheader_t header;
    std::memcpy(&header, buffer.buffer.ptr, HEADER_BYTES);
    log_header(" IN", header);
    ReadResult result = ReadResult::Ok;
    // A foreign id is noted but not returned yet: a bad type or length below still turns the
    // result into Failed, so OtherTransaction comes only with a valid type and length.
    if (header.transaction_id != transaction_id) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera,
                   "USB transfer transaction id mismatch: %u (expected %u)", header.transaction_id,
                   transaction_id);
        result = ReadResult::OtherTransaction;
    }
    if (header.type < MTPCONTAINER_Data || header.type > MTPCONTAINER_Event) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "USB transfer container type invalid: %u",
                   unsigned(header.type));
        return ReadResult::Failed;
    }
    // A container cannot be shorter than its header or than what already arrived. The check also
    // keeps the subtraction in the data phase from wrapping around.
    if (header.num_bytes < HEADER_BYTES || header.num_bytes < received) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera,
                   "USB transfer container length invalid: %u (%llu bytes received)", header.num_bytes,
                   (unsigned long long)received);
        return ReadResult::Failed;
    }
    // A container that fits into the header phase is complete here. With a foreign id, the rest of
    // a longer one is not read.
    if (received == header.num_bytes || result != ReadResult::Ok) return result;

    // Data phase.
    const s32 size = obj.transfer_size;
    // A negative setting gives chunks of 2^30 bytes, which fit libusb's int length even when
    // rounded up to whole packets.
    const u64 chunk = size < 0    ? MAX_TRANSFER_BYTES
                      : size == 0 ? packet
                                  : std::min<u64>(u64(size), MAX_TRANSFER_BYTES);
    while (received < header.num_bytes) {
        const u64 remaining = header.num_bytes - received;
        // Requests are made in whole packets, but only the bytes still due are expected. For a
        // container of 1000 bytes and packets of 512, the header phase took 512; 488 remain, so
        // expected is 488 and the request below is padded to 512. Chunks before the last are
        // multiples of the packet and end on a packet boundary.
        const u64 expected = std::min(round_up(std::min(chunk, remaining), packet), remaining);
        u64 got = 0;
        int retries_left = 2;
        for (;;) {
            // libusb reports an overflow when a packet is larger than the room left for it, hence
            // the padding. After a short read the rest is rounded again: 100 of 488 bytes leave
            // 388, which again asks for 512.
            const u64 padded_bytes = round_up(expected - got, packet);
            u8* p = nullptr;
            if (!mtpbuffer_lock_receive(buffer, padded_bytes, &p)) return ReadResult::Failed;
            int num_read = 0;
            rc = api.bulk_transfer(obj.handle, endpoint->bEndpointAddress, p, int(padded_bytes), &num_read,
                                   USB_READ_TIMEOUT_MS);
            log_transfer(" IN", num_read, rc);
            QM_ASSERT(num_read <= static_cast<int>(padded_bytes));
            num_read = std::clamp(num_read, 0, int(padded_bytes));
            // The padding leaves room for more bytes than are due. If they come, the stream does
            // not match the announced length, so they are not appended and the read fails.
            if (got + u64(num_read) > expected) {
                mtpbuffer_unlock_append(buffer, 0);
                log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera,
                           "USB data read size mismatch: %d (expected %d) bytes", int(got + u64(num_read)),
                           int(expected));
                return ReadResult::Failed;
            }
            mtpbuffer_unlock_append(buffer, u64(num_read));
            got += u64(num_read);
            received += u64(num_read);
            if (got == expected) break;
            // Success is on the list because a short or empty packet ends a bulk transfer before
            // the request is filled.
            const bool may_retry =
                rc == LIBUSB_SUCCESS || rc == LIBUSB_ERROR_IO || rc == LIBUSB_ERROR_TIMEOUT;
            // One pass over a chunk makes at most three reads, and progress does not renew the
            // retries. If the pass ends short but without an error and with some bytes, the outer
            // loop works out a new chunk from what is still missing, with new retries.
            if (may_retry && retries_left > 0) {
                --retries_left;
                time_sleep(USB_RETRY_SLEEP_MS, TimeUnit::Milliseconds);
                continue;
            }
            if (!may_retry) {
                log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera,
                           "USB data read size mismatch: %d (expected %d) bytes", int(got), int(expected));
            }
            break;
        }
        mark_gone_on(obj, rc);
        if (rc < 0 && got < expected) {
            usb_log_error("failed to read USB endpoint (data)", rc);
            return ReadResult::Failed;
        }
        // Without this check a camera sending only empty packets would keep the outer loop running
        // for ever, because received would not move.
        if (got == 0) {
            // Nothing at all in a whole chunk and its retries: the camera stopped sending.
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera,
                       "USB data read size mismatch: %d (expected %d) bytes", 0, int(expected));
            return ReadResult::Failed;
        }
    }
    return ReadResult::Ok;
}

// The response parameters of the container in `buffer` (at most 8). A camera that announces more
// is logged (one Warning per device) and its first eight are taken.
void take_params(usbtransport_t& obj, const mtpbuffer_t& buffer, mtpparams_t& response) {
    // Cleared first, so that a missing header gives a count of 0 and no values from an earlier
    // response.
    response = mtpparams_t{};
    const mtpheader_t* header = mtpbuffer_header(buffer);
    if (header == nullptr) return;
    constexpr u32 max_params = u32(sizeof(response.values) / sizeof(response.values[0]));
    // With the 12-byte header, 20 bytes give (20 - 12) / 4 = 2 parameters, and 50 bytes give 9,
    // cut to 8 below. Left-over bytes are dropped, and a length not above the header gives 0
    // instead of wrapping around.
    u32 num_params = header->num_bytes > HEADER_BYTES ? (header->num_bytes - u32(HEADER_BYTES)) / 4 : 0;
    if (num_params > max_params) {
        if (!obj.warned_long_response) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
                       "USB response %u announces %u parameters, reading the first %u",
                       header->transaction_id, num_params, max_params);
        }
        obj.warned_long_response = true;
        num_params = max_params;
    }
    // Limits the copy to the payload that is really in the buffer, whatever length the header
    // announces.
    num_params = std::min<u32>(num_params, u32(mtpbuffer_payload_size(buffer) / 4));
    std::memcpy(response.values, mtpbuffer_ptr(buffer), num_params * 4);
    response.count = num_params;
}

// Returns the camera's own response code, or a local one when no usable response came. It reads
// into obj.buffer and so overwrites the command that was sent from there.
u16 read_response(usbtransport_t& obj, MtpProtocol protocol, u16 code, u32 transaction_id,
                  mtpparams_t& response) {
    const ReadResult result = read_container(obj, obj.buffer, transaction_id);
    if (result == ReadResult::Failed) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to read USB response %u: %s", transaction_id,
                   operation_name(protocol, code));
        return RC_GeneralError;
    }
    // Not null here: read_container returns something other than Failed only with a whole header
    // in the buffer.
    const mtpheader_t* header = mtpbuffer_header(obj.buffer);
    // The type is checked before the id, so a foreign container that is not a response gives
    // RC_IncompleteTransfer, not RC_InvalidTransactionID.
    if (header->type != MTPCONTAINER_Response) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to read USB response %u (container %u): %s",
                   transaction_id, unsigned(header->type), operation_name(protocol, code));
        return RC_IncompleteTransfer;
    }
    if (header->transaction_id != transaction_id) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera,
                   "failed to read USB response %u (transaction ID %u): %s", transaction_id,
                   header->transaction_id, operation_name(protocol, code));
        return RC_InvalidTransactionID;
    }
    take_params(obj, obj.buffer, response);
    return header->code;
}

u16 write_command(usbtransport_t& obj, MtpProtocol protocol, u16 code, const mtpparams_t& params,
                  u32 transaction_id, s32 latch) {
    // The command is built in obj.buffer, parameters first and header last, and ok stops the chain
    // at the first step that fails. Parameters after the eighth are not sent.
    bool ok = mtpbuffer_reset(obj.buffer);
    for (u32 i = 0; ok && i < std::min<u32>(params.count, 8); ++i)
        ok = mtpbuffer_write_u32(obj.buffer, params.values[i]);
    ok = ok && mtpbuffer_set_header(obj.buffer, MTPCONTAINER_Command, code, transaction_id);
    if (!ok) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to write USB command %u: %s", transaction_id,
                   operation_name(protocol, code));
        return RC_GeneralError;
    }
    const u16 rc = write_container(obj, obj.buffer, USB_COMMAND_TIMEOUT_MS, latch);
    // A cancelled latch is handed to the caller without an error line, since no transfer was
    // tried.
    if (rc != RC_OK && rc != RC_TriggerLatchCancelled) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to write USB command %u: %s", transaction_id,
                   operation_name(protocol, code));
    }
    return rc;
}

// ---- events ----

void LIBUSB_CALL event_completed(libusb_transfer* transfer);

} // namespace

// What an event transfer's completion reaches its session through (the transfer's user data). A
// transfer still pending when the session closes is let go with it: `transport` is cleared and the
// bytes the transfer writes into move here, and its completion then frees transfer, bytes and record.
struct usbeventlink_t {
    std::mutex lock;                     // held by a running completion; taken before the session's
    usbtransport_t* transport = nullptr; // null once let go
    mtpbuffer_t buffer{};                // the bytes of a transfer let go
};

namespace {

// With the session lock held: submits the interrupt transfer for the next packet. A new event
// starts at offset 0; a partial one keeps gathering behind what arrived.
void start_listening_locked(usbtransport_t& obj) {
    usbeventtransfer_t& event = obj.event;
    QM_ASSERT(event.transfer != nullptr);
    QM_ASSERT_AS(event.is_pending == false, "obj.is_pending == false");
    if (event.transfer == nullptr || event.is_pending || obj.descriptors.endpoint_event == nullptr) return;
    const u64 packet = packet_size(obj.descriptors.endpoint_event);
    // The phase tells a new event from a partial one: take_event_locked leaves it Pending while
    // bytes are missing and sets Received once the event is whole. Failed also starts with an
    // empty buffer.
    if (event.phase != PTPEVENTPHASE_Pending) {
        mtpbuffer_reset(event.buffer);
        mtpbuffer_begin_receive(event.buffer, packet);
        event.num_received = 0;
        event.phase = PTPEVENTPHASE_Pending;
    }
    u8* p = nullptr;
    if (!mtpbuffer_lock_receive(event.buffer, packet, &p)) {
        event.phase = PTPEVENTPHASE_Failed;
        return;
    }
    // The time-out of 0 means none: the transfer stays with libusb until a packet, an error or a
    // cancel ends it. Its user data is the link and not the session, because it can outlive the
    // session.
    libusb_fill_interrupt_transfer(event.transfer, obj.handle,
                                   obj.descriptors.endpoint_event->bEndpointAddress, p, int(packet),
                                   event_completed, event.link, 0);
    // The completion may run on another thread at once, but it has to wait for the session lock
    // held here. It therefore cannot clear is_pending before the last line of this function sets
    // it.
    const int rc = usbapi().submit_transfer(event.transfer);
    if (rc < 0) {
        // Failed is not final here: the next usb_update calls listen, which submits again with an
        // empty buffer.
        mtpbuffer_unlock_append(event.buffer, 0);
        usb_log_error("failed to submit USB event transfer", rc);
        event.phase = PTPEVENTPHASE_Failed;
        return;
    }
    log_printf(LOGLEVEL_Trace, LOGCATEGORY_Camera, "scheduled USB event transfer from offset: %zu",
               size_t(event.num_received));
    event.is_pending = true;
}

// Drops what was gathered of an event; listening goes on at offset 0.
void restart_event_locked(usbtransport_t& obj) {
    // The phase stays Pending, so start_listening_locked will not prepare the buffer again. That
    // is why it is done here.
    obj.event.num_received = 0;
    mtpbuffer_begin_receive(obj.event.buffer, packet_size(obj.descriptors.endpoint_event));
}

// With the session lock held: parses the event once all of it arrived.
void take_event_locked(usbtransport_t& obj) {
    usbeventtransfer_t& event = obj.event;
    // Called after each completed packet. For an event of 16 bytes in packets of 8, the first call
    // sees 8 bytes, less than the 12-byte header, and returns; the second sees 16, equal to the
    // announced length, and parses the event.
    if (event.num_received < HEADER_BYTES) return;
    mtpheader_t header;
    std::memcpy(&header, event.buffer.buffer.ptr, HEADER_BYTES);
    // The length is checked before waiting for the rest, as an oversized one would keep packets
    // gathering behind it. More bytes than announced means that the packets no longer line up with
    // the event, so all of them are dropped.
    if (header.num_bytes < HEADER_BYTES || header.num_bytes > USB_MAX_EVENT_BYTES ||
        event.num_received > header.num_bytes) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera,
                   "USB event dropped: %llu bytes received of an event of %u bytes",
                   (unsigned long long)event.num_received, header.num_bytes);
        restart_event_locked(obj);
        return;
    }
    if (event.num_received != header.num_bytes) return;
    log_header("EVT", header);
    // A different id is only logged; the container type alone decides whether the event is taken.
    if (header.transaction_id != EVENT_TRANSACTION_ID) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera,
                   "USB event transaction id mismatch: %u (expected 0xffffffff)", header.transaction_id);
    }
    if (header.type == MTPCONTAINER_Event) {
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "USB camera event %u: %x - %s",
                   header.transaction_id, unsigned(header.code),
                   mtp_event_name(MTPPROTOCOL_Standard, header.code).cstr);
        mtpdeviceevent_t taken;
        taken.code = header.code;
        // Only the first parameter is kept, and it is present from 12 + 4 = 16 bytes on.
        if (header.num_bytes >= HEADER_BYTES + 4)
            std::memcpy(&taken.param, event.buffer.buffer.ptr + HEADER_BYTES, 4);
        if (!array_append(obj.events, taken))
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "USB camera event %x lost: out of memory",
                       unsigned(header.code));
    } else {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to read USB event (container %u)",
                   unsigned(header.type));
    }
    // Reached for every container type, so that one which is not an event is used up as well and
    // the next packet starts afresh.
    event.num_received = 0;
    event.phase = PTPEVENTPHASE_Received;
}

// The completion of a transfer let go at close: nothing of its session is left to tell.
void free_let_go(libusb_transfer* transfer, usbeventlink_t* link) {
    // The transfer goes first because it points into the bytes, and the link last because it holds
    // them. stop_listening has handed over all three, so the session must not be touched here.
    usbapi().free_transfer(transfer);
    if (link->buffer.ptr != nullptr) mtpbuffer_unlock_append(link->buffer, 0);
    mtpbuffer_free(link->buffer);
    memory_free(link);
}

// Runs on whichever thread handles libusb's events. It counts the packet in, lets
// take_event_locked parse a whole event and submits the transfer again, so listening keeps itself
// going until an error or a close.
void LIBUSB_CALL event_completed(libusb_transfer* transfer) {
    QM_ASSERT(transfer != nullptr);
    if (transfer == nullptr) return;
    QM_ASSERT(transfer->user_data != nullptr);
    if (transfer->user_data == nullptr) return;
    usbeventlink_t* link = static_cast<usbeventlink_t*>(transfer->user_data);
    // Held until the function ends, so stop_listening cannot detach the session while it is in use
    // here. Both functions take the link's lock before the session's; the opposite order in one of
    // them could deadlock.
    std::unique_lock link_lock(link->lock);
    if (link->transport == nullptr) {
        // The mutex is part of the link that free_let_go frees, so it must be unlocked first.
        link_lock.unlock();
        free_let_go(transfer, link);
        return;
    }
    usbtransport_t& obj = *link->transport;
    usbeventtransfer_t& event = obj.event;
    std::lock_guard lock(obj.lock);
    QM_ASSERT_AS(obj.descriptors.endpoint_event != nullptr &&
                     transfer->endpoint == obj.descriptors.endpoint_event->bEndpointAddress,
                 "transfer->endpoint == obj.transport->endpoint_event->bEndpointAddress");
    QM_ASSERT_AS(event.phase == PTPEVENTPHASE_Pending, "obj.phase == PTPEVENTPHASE_Pending");
    const int status = transfer->status;
    const int n = std::clamp(transfer->actual_length, 0, std::max(transfer->length, 0));
    log_transfer("EVT", n, status);
    if (event.buffer.ptr != nullptr) mtpbuffer_unlock_append(event.buffer, u64(n));
    event.num_received += u64(n);
    // Must be cleared before listening again, because start_listening_locked refuses while it is
    // set. stop_listening waits for this flag too.
    event.is_pending = false;
    if (status == LIBUSB_TRANSFER_NO_DEVICE)
        obj.flags.fetch_or(USBTRANSPORT_DeviceGone, std::memory_order_acq_rel);
    if (status == LIBUSB_TRANSFER_COMPLETED) {
        take_event_locked(obj);
        // A close cancelled this transfer, which completed first: it is not submitted again.
        if (!event.is_stopping) start_listening_locked(obj);
        return;
    }
    if (status != LIBUSB_TRANSFER_CANCELLED) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "USB transfer event failed: %d %s (%s)", status,
                   usbapi().error_name(status), usbapi().strerror(status));
    }
    // After an error or a cancel nothing is submitted from here, as a lasting error would then
    // fail and resubmit over and over. The next listen starts with an empty buffer, and a partial
    // event is lost.
    event.phase = PTPEVENTPHASE_Failed;
}

// Allocates the event transfer and its link when there is none and starts listening.
void listen(usbtransport_t& obj) {
    std::lock_guard lock(obj.lock);
    // A transfer already under way is left alone, so usb_update can call this every time. Transfer
    // and link are allocated together, reused for each packet and given up together in
    // stop_listening.
    if (obj.event.is_pending) return;
    if (obj.event.transfer == nullptr) {
        obj.event.link = memory_new<usbeventlink_t>(make_tag("uel"), 0);
        obj.event.transfer = obj.event.link ? usbapi().alloc_transfer(0) : nullptr;
        if (obj.event.transfer == nullptr) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to allocate USB event transfer");
            if (obj.event.link) memory_free(obj.event.link);
            obj.event.link = nullptr;
            obj.event.phase = PTPEVENTPHASE_Failed;
            return;
        }
        // A plain pointer: the session has to stay at this address until stop_listening clears or
        // frees the link.
        obj.event.link->transport = &obj;
    }
    start_listening_locked(obj);
}

// With the session lock held: asks libusb to cancel a pending event transfer.
void cancel_locked(usbtransport_t& obj) {
    if (obj.event.transfer == nullptr || !obj.event.is_pending) return;
    const int rc = usbapi().cancel_transfer(obj.event.transfer);
    // libusb answers NOT_FOUND when the transfer has already completed or was cancelled before,
    // which is normal when the cancel is repeated.
    if (rc < 0 && rc != LIBUSB_ERROR_NOT_FOUND) usb_log_error("failed to cancel USB event transfer", rc);
}

// The close begins: no completion listens again from now on, and a pending transfer is cancelled.
void cancel_listening(usbtransport_t& obj) {
    std::lock_guard lock(obj.lock);
    // Set under the lock, so a completion either sees it and stops, or has already submitted again
    // and set is_pending, in which case the cancel below reaches the new transfer.
    obj.event.is_stopping = true;
    cancel_locked(obj);
}

// Cancels a pending event transfer, waits up to 3 seconds for its completion (cancelling again on
// every round, for a completion reaped elsewhere meanwhile) and frees it. A transfer that never
// completes is let go to libusb with its link and the bytes it writes into: its completion frees
// them, and nothing of it points into the session.
void stop_listening(usbtransport_t& obj) {
    cancel_listening(obj);
    bool pending = false;
    {
        std::lock_guard lock(obj.lock);
        if (obj.event.transfer == nullptr) return;
        pending = obj.event.is_pending;
    }
    timer_t timer;
    timer_init(timer);
    timer_start(timer, USB_READ_TIMEOUT_MS, TimeUnit::Milliseconds);
    while (pending && timer_is_running(timer)) {
        // Called without the session lock, because a completion that runs meanwhile needs it.
        usbdriver_handle_events(obj.ctx);
        {
            std::lock_guard lock(obj.lock);
            pending = obj.event.is_pending;
            if (pending) cancel_locked(obj);
        }
        if (pending) time_sleep(USB_RETRY_SLEEP_MS, TimeUnit::Milliseconds);
    }
    usbeventlink_t* link = obj.event.link;
    bool let_go = false;
    {
        std::lock_guard link_lock(link->lock); // a completion running now ends first
        std::lock_guard lock(obj.lock);
        // Read again under both locks: the transfer may have completed after the loop gave up, and
        // can then be freed right here.
        let_go = obj.event.is_pending;
        if (let_go) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "USB event transfer did not stop; left to libusb");
            link->transport = nullptr;
            link->buffer = obj.event.buffer; // the transfer may still write into these bytes
            // The bytes now belong to the link. The session gets an empty buffer, so it neither
            // frees them nor reuses them for a later event.
            mtpbuffer_init(obj.event.buffer);
        } else {
            usbapi().free_transfer(obj.event.transfer);
        }
        // With no transfer and no link left, the next listen allocates both anew.
        obj.event.transfer = nullptr;
        obj.event.link = nullptr;
        obj.event.is_pending = false;
        obj.event.phase = PTPEVENTPHASE_Failed;
    }
    // Freed only after both guards are gone, because one of them holds the mutex inside the link.
    if (!let_go) memory_free(link);
}

// ---- open and close ----

bool find_and_claim(usbtransport_t& obj, const pnpid_t& id) {
    QM_ASSERT_AS(obj.ctx == nullptr, "obj.ctx == nullptr");
    QM_ASSERT_AS(obj.handle == nullptr, "obj.handle == nullptr");
    QM_ASSERT_AS(obj.descriptors.config == nullptr, "obj.config == nullptr");
    QM_ASSERT_AS(obj.descriptors.interface == nullptr, "obj.interface == nullptr");
    QM_ASSERT_AS(obj.descriptors.endpoint_in == nullptr, "obj.endpoint_in == nullptr");
    QM_ASSERT_AS(obj.descriptors.endpoint_out == nullptr, "obj.endpoint_out == nullptr");
    QM_ASSERT_AS(obj.descriptors.endpoint_event == nullptr, "obj.endpoint_event == nullptr");
    if (obj.handle != nullptr) return false;
    const usbapi_t& api = usbapi();

    obj.transfer_size_key.bind(k_transfer_size_key, string_make(k_transfer_size_default));
    obj.async_transfers_key.bind(k_async_transfers_key, string_make(k_async_transfers_default));
    read_settings(obj);

    libusb_device* device = usb_find_device(id, obj.descriptors);
    if (device == nullptr) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "failed to find USB camera device");
        return false;
    }
    libusb_device_handle* handle = nullptr;
    int rc = api.open(device, &handle);
    // A libusb handle keeps its own reference to the device, so this one can go as soon as open
    // has returned, whether it succeeded or not.
    api.unref_device(device);
    if (rc < 0 || handle == nullptr) {
        usb_log_error("failed to open USB device", rc);
        usb_free_descriptors(obj.descriptors);
        return false;
    }
    if (api.has_capability(LIBUSB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER)) {
        // libusb then detaches a kernel driver when the interface is claimed and attaches it again
        // on release. A failure is only logged, as the claim below decides.
        rc = api.set_auto_detach_kernel_driver(handle, 1);
        if (rc < 0) usb_log_error("failed to enable USB auto driver detach", rc);
    }
    const int wanted = obj.descriptors.config->bConfigurationValue;
    int active = -1;
    rc = api.get_configuration(handle, &active);
    if (rc < 0) {
        usb_log_error("failed to get USB configuration", rc);
    } else if (active != wanted) {
        // Done only for a different value, because libusb treats setting the active configuration
        // as a light reset. It has to come before the claim: the configuration cannot be changed
        // while an interface is claimed.
        rc = api.set_configuration(handle, wanted);
        if (rc < 0) usb_log_error("failed to set USB configuration", rc);
    }
    rc = api.claim_interface(handle, obj.descriptors.interface->bInterfaceNumber);
    if (rc < 0) {
        usb_log_error("failed to claim USB interface", rc);
        api.close(handle);
        usb_free_descriptors(obj.descriptors);
        return false;
    }
    // Stored only once the claim has succeeded, so a failed call leaves both null and a later
    // usb_open can try again.
    obj.ctx = static_cast<libusb_context*>(id.handle);
    obj.handle = handle;
    const usbdescriptors_t& d = obj.descriptors;
    log_printf(
        LOGLEVEL_Verbose, LOGCATEGORY_Camera,
        "opened USB transport for device:\nconfig: %d\niface:  %d\nendpoint[ IN]: addr=%d maxpacket=%d\n"
        "endpoint[OUT]: addr=%d maxpacket=%d\nendpoint[EVT]: addr=%d maxpacket=%d",
        wanted, int(d.interface->bInterfaceNumber), int(d.endpoint_in->bEndpointAddress),
        int(d.endpoint_in->wMaxPacketSize), int(d.endpoint_out->bEndpointAddress),
        int(d.endpoint_out->wMaxPacketSize), int(d.endpoint_event->bEndpointAddress),
        int(d.endpoint_event->wMaxPacketSize));
    for (usbpooltransfer_t& slot : obj.pool) {
        // A failed allocation leaves the slot null, which release_usb_device allows for. A slot
        // counts as completed as long as nothing is submitted on it.
        slot.handle = api.alloc_transfer(0);
        slot.is_completed = true;
    }
    {
        std::lock_guard lock(obj.lock);
        // Undoes cancel_listening from an earlier close; otherwise the first completion would not
        // submit the transfer again.
        obj.event.is_stopping = false;
    }
    listen(obj);
    return true;
}

// Stops listening, forgets the events, frees the pool, releases the interface and closes the
// device (after a reset when asked).
void release_usb_device(usbtransport_t& obj, bool reset) {
    const usbapi_t& api = usbapi();
    // Without a handle only the descriptors and settings are given up, so this may also be called
    // when nothing was opened.
    if (obj.handle != nullptr) {
        // Comes before everything else: the transfer works on the handle closed below, and
        // afterwards no completion can add to the events.
        stop_listening(obj);
        {
            std::lock_guard lock(obj.lock);
            array_clear(obj.events);
        }
        for (usbpooltransfer_t& slot : obj.pool) {
            QM_ASSERT_AS(slot.is_completed, "transfer.is_completed == 1");
            // libusb may still be using a transfer that has not completed, so such a one is not
            // freed.
            if (slot.handle != nullptr && slot.is_completed) api.free_transfer(slot.handle);
            slot.handle = nullptr;
            slot.is_completed = true;
        }
        // Reads the interface number from the descriptors, so these are freed only further down.
        // The reset needs the handle and so comes before the close.
        const int rc = api.release_interface(obj.handle, obj.descriptors.interface->bInterfaceNumber);
        if (rc < 0) usb_log_error("failed to release USB interface", rc);
        if (reset) usb_reset_device(obj.ctx, obj.handle);
        api.close(obj.handle);
    }
    usb_free_descriptors(obj.descriptors);
    obj.handle = nullptr;
    obj.ctx = nullptr;
    obj.transfer_size_key.unbind();
    obj.async_transfers_key.unbind();
}

// OpenSession goes out with transaction id 0, leaves the counter alone and expects 0 in the
// response.
u16 send_open_session(usbtransport_t& obj) {
    mtpparams_t params;
    params.count = 1;
    params.values[0] = SESSION_ID;
    mtpparams_t response;
    const u16 rc = write_command(obj, MTPPROTOCOL_Standard, OP_OpenSession, params, 0, -1);
    if (rc != RC_OK) return rc;
    return read_response(obj, MTPPROTOCOL_Standard, OP_OpenSession, 0, response);
}

bool close_session(usbtransport_t& obj) {
    const u32 transaction_id = take_transaction_id(obj);
    // A latch still engaged is dropped, so that it does not hold up the first operation of a later
    // session.
    obj.latch_index = -1;
    mtpparams_t response;
    u16 rc = write_command(obj, MTPPROTOCOL_Standard, OP_CloseSession, mtpparams_t{}, transaction_id, -1);
    if (rc == RC_OK) rc = read_response(obj, MTPPROTOCOL_Standard, OP_CloseSession, transaction_id, response);
    if (rc != RC_OK) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "failed to close USB session: %s",
                   response_name(MTPPROTOCOL_Standard, rc));
        return false;
    }
    return true;
}

bool open_session(usbtransport_t& obj) {
    obj.next_transaction_id = 1;
    obj.flags.store(0, std::memory_order_release);
    obj.latch_index = -1;
    u16 rc = send_open_session(obj);
    // The camera still holds an earlier session. It is closed with id 1, the first from the fresh
    // counter, and opened again with id 0. If the close fails, the code stays
    // RC_SessionAlreadyOpen and the open fails.
    if (rc == RC_SessionAlreadyOpen) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "USB session already open, forcing close/reopen");
        rc = close_session(obj) ? send_open_session(obj) : u16(RC_SessionAlreadyOpen);
    }
    if (rc != RC_OK) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to open USB session: %s",
                   response_name(MTPPROTOCOL_Standard, rc));
        return false;
    }
    return true;
}

} // namespace

// ---- life cycle ----

void usb_init(usbtransport_t& obj) {
    obj.ctx = nullptr;
    obj.handle = nullptr;
    obj.descriptors = usbdescriptors_t{};
    obj.next_transaction_id = 1;
    obj.flags.store(0);
    obj.latch_index = -1;
    mtpbuffer_init(obj.buffer);
    array_init(obj.events, make_tag("uev"));
    obj.event = usbeventtransfer_t{};
    // The session points to itself from here on, so it must not be moved or copied.
    obj.event.transport = &obj;
    mtpbuffer_init(obj.event.buffer);
}

void usb_term(usbtransport_t& obj) {
    QM_ASSERT_AS(obj.handle == nullptr, "obj.handle == nullptr");
    if (obj.handle != nullptr) usb_close(obj, true);
    mtpbuffer_free(obj.buffer);
    array_term(obj.events);
    if (obj.event.buffer.ptr == nullptr) mtpbuffer_free(obj.event.buffer);
}

// Makes two tries. A camera that is claimed but opens no session is reset and then looked up and
// claimed anew, since the release closed the old handle. If it cannot be found or claimed, there
// is no further try.
bool usb_open(usbtransport_t& obj, const pnpid_t& id) {
    if (!find_and_claim(obj, id)) return false;
    if (open_session(obj)) return true;
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "USB session in bad state, forcing reset");
    release_usb_device(obj, true);
    if (!find_and_claim(obj, id)) return false;
    if (open_session(obj)) return true;
    release_usb_device(obj, true);
    return false;
}

void usb_close(usbtransport_t& obj, bool lost) {
    if (obj.handle != nullptr) {
        // Only starts the cancel, so that no event transfer is renewed during CloseSession;
        // release_usb_device then waits for the completion.
        cancel_listening(obj);
        if (lost) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
                       "skipping USB close session due to lost/hung handle");
        } else {
            // The result is ignored, as the device is released either way. A lost camera skips
            // this step because the exchange could only fail or time out.
            close_session(obj);
        }
    }
    release_usb_device(obj, false);
}

u32 usb_update(usbtransport_t& obj, array_t<mtpdeviceevent_t>& events) {
    QM_ASSERT(obj.handle != nullptr);
    QM_ASSERT(obj.descriptors.endpoint_event != nullptr);
    if (obj.handle == nullptr || obj.descriptors.endpoint_event == nullptr) return obj.flags.load();
    if (obj.transfer_size_key.isChanged() || obj.async_transfers_key.isChanged()) read_settings(obj);
    // Once the device is gone, events still stored are not handed over and no transfer is
    // submitted; the caller learns of it from the returned flags.
    if (obj.flags.load(std::memory_order_acquire) & USBTRANSPORT_DeviceGone) return obj.flags.load();
    {
        std::lock_guard lock(obj.lock);
        for (u64 i = 0; i < array_size(obj.events); ++i) {
            // If the caller's array cannot grow, the remaining events are cleared below along with
            // the copied ones, so none is delivered twice.
            if (!array_append(events, array_get(obj.events, i))) {
                log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "USB camera events lost: out of memory");
                break;
            }
        }
        array_clear(obj.events);
    }
    // Outside the block above because listen takes the session lock itself. This call is also what
    // restarts listening after a failed transfer.
    listen(obj);
    return obj.flags.load(std::memory_order_acquire);
}

// ---- PTP operations ----

u16 usb_command(usbtransport_t& obj, MtpProtocol protocol, u16 code, const mtpparams_t& params,
                mtpparams_t& response, u32& transaction_id) {
    response = mtpparams_t{};
    transaction_id = take_transaction_id(obj);
    // A latch serves one operation. It is cleared before anything can fail, so the next operation
    // does not wait on it by accident.
    const s32 latch = obj.latch_index;
    obj.latch_index = -1;
    const u16 rc = write_command(obj, protocol, code, params, transaction_id, latch);
    // This includes a cancelled latch: no command went out, so no response will come. The
    // transaction id is used up all the same.
    if (rc != RC_OK) return rc;
    return read_response(obj, protocol, code, transaction_id, response);
}

u16 usb_read(usbtransport_t& obj, MtpProtocol protocol, u16 code, const mtpparams_t& params,
             mtpparams_t& response, u32& transaction_id, mtpbuffer_t& data) {
    response = mtpparams_t{};
    transaction_id = take_transaction_id(obj);
    // A read does not wait for a latch; one that is engaged is dropped here and not kept for the
    // next operation.
    obj.latch_index = -1;
    const u32 id = transaction_id;
    const u16 rc = write_command(obj, protocol, code, params, id, -1);
    if (rc != RC_OK) return rc;
    const ReadResult result = read_container(obj, data, id);
    if (result == ReadResult::Failed) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to read USB data %u: %s", id,
                   operation_name(protocol, code));
        return RC_GeneralError;
    }
    // A copy, because data may be reset below while the response code is still needed.
    const mtpheader_t header = *mtpbuffer_header(data);
    if (header.type == MTPCONTAINER_Response && header.transaction_id == id) {
        // The camera answered without a data phase (Device_Busy, for example): its answer stands.
        take_params(obj, data, response);
        mtpbuffer_reset(data);
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "USB data %u answered without data: %s (%s)", id,
                   response_name(protocol, header.code), operation_name(protocol, code));
        return header.code;
    }
    // Type, code and id are checked in this order and the first mismatch decides the result. A
    // foreign id is therefore reported as such only for a data container with the right operation
    // code.
    if (header.type != MTPCONTAINER_Data) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to read USB data %u (container %u): %s", id,
                   unsigned(header.type), operation_name(protocol, code));
        return RC_IncompleteTransfer;
    }
    if (header.code != code) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to read USB data %u (op code %u): %s", id,
                   unsigned(header.code), operation_name(protocol, code));
        return RC_GeneralError;
    }
    if (header.transaction_id != id) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to read USB data %u (transaction id %u): %s",
                   id, header.transaction_id, operation_name(protocol, code));
        return RC_InvalidTransactionID;
    }
    // The response is read into obj.buffer, so the payload in data stays as it was received.
    return read_response(obj, protocol, code, id, response);
}

u16 usb_write(usbtransport_t& obj, MtpProtocol protocol, u16 code, const mtpparams_t& params,
              mtpparams_t& response, u32& transaction_id, mtpbuffer_t& data) {
    response = mtpparams_t{};
    transaction_id = take_transaction_id(obj);
    const u32 id = transaction_id;
    // Here the latch holds back the data container, not the command as in usb_command: the command
    // is written at once with -1, and only the payload waits.
    const s32 latch = obj.latch_index;
    obj.latch_index = -1;
    u16 rc = write_command(obj, protocol, code, params, id, -1);
    if (rc == RC_OK) {
        if (!mtpbuffer_set_header(data, MTPCONTAINER_Data, code, id)) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to write USB data %u: %s", id,
                       operation_name(protocol, code));
            return RC_GeneralError;
        }
        rc = write_container(obj, data, USB_DATA_TIMEOUT_MS, latch);
        // A cancelled latch still completes the transaction: the camera waits for its data.
        if (rc == RC_TriggerLatchCancelled) rc = write_container(obj, data, USB_DATA_TIMEOUT_MS, -1);
        if (rc != RC_OK && rc != RC_TriggerLatchCancelled) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to write USB data %u: %s", id,
                       operation_name(protocol, code));
        }
    }
    if (rc != RC_OK) return rc;
    return read_response(obj, protocol, code, id, response);
}

// Arms a wait for the next operation: usb_command waits before its command and usb_write before
// its data, while usb_read discards it. A negative index means no wait.
void usb_engage_latch(usbtransport_t& obj, s32 latch_index) {
    obj.latch_index = latch_index;
}

// ---- the back end ----

namespace {

// The overloads are chosen by handle type. The casts hold only for pointers that came from the
// create entries of the table below, which cast the other way.
usbdriver_t* as_usb(trbackenddriver_t* driver) {
    return reinterpret_cast<usbdriver_t*>(driver);
}

usbtransport_t* as_usb(trsession_t* session) {
    return reinterpret_cast<usbtransport_t*>(session);
}

// Entries are matched by position, so their order must follow the fields of trbackend_t. The read
// and write entries have the same signature, and swapping them would still compile.
const trbackend_t k_usb_backend = {
    [] {
        usbdriver_t* driver = memory_new<usbdriver_t>(make_tag("usd"), 0);
        if (driver) usbdriver_init(*driver);
        return reinterpret_cast<trbackenddriver_t*>(driver);
    },
    [](trbackenddriver_t* driver) {
        if (driver == nullptr) return;
        // Closed before it is torn down, so a driver may be destroyed while still open.
        usbdriver_close(*as_usb(driver));
        usbdriver_term(*as_usb(driver));
        memory_free(driver);
    },
    [](trbackenddriver_t* driver) { return usbdriver_open(*as_usb(driver)); },
    [](trbackenddriver_t* driver) { usbdriver_close(*as_usb(driver)); },
    [](trbackenddriver_t* driver) { return usbdriver_update(*as_usb(driver)); },
    [](trbackenddriver_t* driver, array_t<pnpid_t>& out) { return usbdriver_detect(*as_usb(driver), out); },
    [](trbackenddriver_t* driver, const pnpid_t& id) { return usbdriver_accept(*as_usb(driver), id); },
    [](trbackenddriver_t* driver, trwait_t& wait) { return usbdriver_wait(*as_usb(driver), wait); },
    [] {
        usbtransport_t* session = memory_new<usbtransport_t>(make_tag("uss"), 0);
        // If the allocation fails, the setup is skipped and the caller gets null.
        if (session) usb_init(*session);
        return reinterpret_cast<trsession_t*>(session);
    },
    [](trsession_t* session) {
        if (session == nullptr) return;
        usb_term(*as_usb(session));
        memory_free(session);
    },
    [](trsession_t* session, const pnpid_t& id) { return usb_open(*as_usb(session), id); },
    [](trsession_t* session, bool lost) { usb_close(*as_usb(session), lost); },
    [](trsession_t* session, array_t<mtpdeviceevent_t>& events) {
        return usb_update(*as_usb(session), events);
    },
    [](trsession_t* session, MtpProtocol protocol, u16 code, const mtpparams_t& params, mtpparams_t& response,
       u32& transaction_id) {
        return usb_command(*as_usb(session), protocol, code, params, response, transaction_id);
    },
    [](trsession_t* session, MtpProtocol protocol, u16 code, const mtpparams_t& params, mtpparams_t& response,
       u32& transaction_id, mtpbuffer_t& data) {
        return usb_read(*as_usb(session), protocol, code, params, response, transaction_id, data);
    },
    [](trsession_t* session, MtpProtocol protocol, u16 code, const mtpparams_t& params, mtpparams_t& response,
       u32& transaction_id, mtpbuffer_t& data) {
        return usb_write(*as_usb(session), protocol, code, params, response, transaction_id, data);
    },
    [](trsession_t* session, s32 latch_index) { usb_engage_latch(*as_usb(session), latch_index); },
};

} // namespace

const trbackend_t& usb_backend() {
    return k_usb_backend;
}

} // namespace qm
