// One simulated test camera: the PTP operations of a Nikon Z 6 III as the Nikon driver uses them for
// capture and download, with simulated busy times and transfer speed.
#include "qm/cameratransport/testtransport.h"

#include "qm/cameratransport/transportcontext.h"
#include "qm/core/array.h"
#include "qm/core/buffer.h"
#include "qm/core/file.h"
#include "qm/core/log.h"
#include "qm/core/memory.h"
#include "qm/core/path.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"
#include "qm/image/imagecontext.h"
#include "qm/image/pixels.h"
#include "qm/mtp/mtpbuffer.h"

#include <cstring>

namespace qm {

namespace {

// Operations, events and responses the simulated camera knows.
enum : u16 {
    // The 0x10xx operations are standard PTP and are answered for each protocol. The 0x90xx ones
    // are Nikon's own, and test_command and test_read accept them only when the protocol is Nikon.
    OP_GetDeviceInfo = 0x1001,
    OP_GetStorageIDs = 0x1004,
    OP_GetObjectInfo = 0x1008,
    OP_GetObject = 0x1009,
    OP_DeleteObject = 0x100B,
    OP_InitiateCapture = 0x100E,
    OP_NikonAfDrive = 0x90C1,
    OP_NikonGetEvent = 0x90C7,
    OP_NikonDeviceReady = 0x90C8,
    EVENT_ObjectAdded = 0x4002,
    EVENT_CaptureComplete = 0x400D,
    FORMAT_Undefined = 0x3000,
};
constexpr u16 RESPONSE_DeviceBusy = 0x2019;

// The fixed part of an ObjectInfo data set, before its file name.
constexpr u64 OBJECTINFO_FIXED_BYTES = 52;

const string_t k_photo_path_key = QM_STATIC_STRING("qmcamera.test_photo_path");

// Every answer of the simulated camera: no response parameters, transaction id 0.
u16 answer(mtpparams_t& response, u32& transaction_id, u16 code) {
    response.count = 0;
    transaction_id = 0;
    return code;
}

// The path of the photo file that stands for the object `handle`: entry handle modulo the number
// of files directly in the photo folder, in sorted order. False when the folder is unset, missing
// or holds no file.
bool find_photo(u32 handle, string_t& path) {
    Config key;
    // The key is bound anew on each call, so a changed photo folder applies to the next object
    // that is asked for.
    if (!key.bind(k_photo_path_key, string_make(""))) return false;
    String folder;
    // Copied out because the key is unbound before the path is used.
    string_copy(folder, key.value());
    key.unbind();
    if (string_is_empty(folder)) return false;
    Stringarray files;
    if (!filesys_list(folder, false, files) || stringarray_is_empty(files)) return false;
    // With three files, handle 4 gives 4 % 3 = 1, the second file, and handle 3 gives the first.
    // The emptiness test above also prevents a division by zero here.
    return string_copy(path, stringarray_get(files, handle % stringarray_size(files)));
}

// The Data container of a read: the payload written by `write`, then the header.
template <typename Fn> bool deliver(mtpbuffer_t& data, u16 code, Fn&& write) {
    // The steps stop at the first failure, which may leave part of a payload in the buffer; the
    // callers then answer PTPRESPONSE_GeneralError.
    if (!mtpbuffer_reset(data)) return false;
    if (!write()) return false;
    return mtpbuffer_set_header(data, MTPCONTAINER_Data, code, 0);
}

bool write_u16_list(mtpbuffer_t& data, std::initializer_list<u16> codes) {
    ArrayScope<u16> list;
    for (u16 code : codes) {
        if (!array_append(list, code)) return false;
    }
    return mtpbuffer_write_u16_array(data, list);
}

bool write_deviceinfo(testtransport_t& obj, mtpbuffer_t& data) {
    static const string_t manufacturer = QM_STATIC_STRING("Nikon");
    static const string_t model = QM_STATIC_STRING("Z 6 III");
    const string_t empty = string_make("");
    // The data set carries no field names or offsets, so a field left out or swapped would shift
    // everything after it. The && chain writes from left to right and stops at the first failure.
    // The last field is the serial number that test_open took from the detected id.
    return mtpbuffer_write_u16(data, 0) &&                                        // standard version
           mtpbuffer_write_u32(data, 0) &&                                        // vendor extension id
           mtpbuffer_write_u16(data, 0) &&                                        // vendor extension version
           mtpbuffer_write_string(data, empty) && mtpbuffer_write_u16(data, 0) && // functional mode
           write_u16_list(data, {OP_NikonGetEvent, OP_NikonDeviceReady, OP_NikonAfDrive}) &&
           write_u16_list(data, {}) && // events
           write_u16_list(data, {}) && // device properties
           write_u16_list(data, {}) && // capture formats
           write_u16_list(data, {}) && // playback formats
           mtpbuffer_write_string(data, manufacturer) && mtpbuffer_write_string(data, model) &&
           mtpbuffer_write_string(data, empty) && mtpbuffer_write_string(data, obj.serial);
}

bool write_storage_ids(mtpbuffer_t& data) {
    ArrayScope<u32> ids;
    // The camera has a single storage, with id 1.
    return array_append(ids, u32(1)) && mtpbuffer_write_u32_array(data, ids);
}

bool write_objectinfo(mtpbuffer_t& data, u32 handle, const string_t& path) {
    fileinfo_t info;
    filesys_query(info, path);
    // The field has 32 bits, so larger files are reported as 0xFFFFFFFF. A plain cast would wrap:
    // a file of 5 GiB would appear as 1 GiB.
    const u32 size = info.size > 0xFFFFFFFFull ? 0xFFFFFFFFu : u32(info.size);
    FilepathScope file;
    filepath_set(file, path);
    String name;
    datetime_t now;
    datetime_now(now);
    // The fields written here add up to 38 bytes: seven of four bytes and three of two make 34,
    // and the bit depth adds 4. The loop below fills 14 more with zeros to reach 52. The name
    // takes the photo's extension, which is the only hint at the file type because the format is
    // given as undefined.
    bool ok = string_format(name, "TEST_%u%s", handle, filepath_ext(file).cstr) &&
              mtpbuffer_write_u32(data, 0) &&                                 // storage id
              mtpbuffer_write_u16(data, FORMAT_Undefined) &&                  // object format
              mtpbuffer_write_u16(data, 0) &&                                 // protection status
              mtpbuffer_write_u32(data, size) &&                              // compressed size
              mtpbuffer_write_u16(data, FORMAT_Undefined) &&                  // thumbnail format
              mtpbuffer_write_u32(data, 0) &&                                 // thumbnail size
              mtpbuffer_write_u32(data, 0) && mtpbuffer_write_u32(data, 0) && // thumbnail width, height
              mtpbuffer_write_u32(data, 0) && mtpbuffer_write_u32(data, 0) && // image width, height
              mtpbuffer_write_u32(data, 1);                                   // bit depth
    // Parent object, association type and description, sequence number: all 0.
    while (ok && mtpbuffer_payload_size(data) < OBJECTINFO_FIXED_BYTES)
        ok = mtpbuffer_write_u8(data, 0);
    // The strings must start right after the 52 fixed bytes. The date is the moment of this query
    // and not the file's, so asking twice for one handle can give two dates.
    return ok && mtpbuffer_write_string(data, name) && mtpbuffer_write_datetime(data, now);
}

// The whole file appended to the container; false (the container keeps what it had) when it cannot
// be opened or read whole, or is empty.
bool append_file(mtpbuffer_t& data, const string_t& path) {
    FileScope file;
    if (!file_open(file, path, FILEFLAG_Read)) return false;
    const u64 size = file_size(file);
    // An empty file counts as a failure, so that read_object falls back to the blank photo.
    if (size == 0) return false;
    u8* p = nullptr;
    // Reserves room for the whole file in the container, so fread writes straight into it without
    // a second buffer.
    if (!mtpbuffer_lock_receive(data, size, &p)) return false;
    const u64 got = std::fread(p, 1, size, file_handle(file));
    // A short count means a read error or a file that shrank after its size was taken.
    if (got != size) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to read test photo: %s (%llu of %llu bytes)",
                   path.cstr, (unsigned long long)got, (unsigned long long)size);
        // Ends the lock without adding anything, so the partly read bytes do not become part of
        // the payload.
        mtpbuffer_unlock_append(data, 0);
        return false;
    }
    mtpbuffer_unlock_append(data, size);
    return true;
}

// A blank 6000 × 4000 photo encoded as JPEG, appended to the container.
bool append_blank_jpeg(mtpbuffer_t& data) {
    ImageContext context(true);
    pixels_t pixels;
    pixels_init(pixels);
    BufferScope jpeg;
    u64 stride = 0;
    u8* p = nullptr;
    // The result is kept in ok instead of returning early, because pixels_term below has to run on
    // every path. If the allocation fails, the lock is not tried.
    bool ok = pixels_alloc(pixels, TESTTRANSPORT_BLANK_WIDTH, TESTTRANSPORT_BLANK_HEIGHT, PixelFormat(0),
                           ORIENTATION_None) &&
              pixels_lock(pixels, nullptr, &stride, &p);
    if (ok) {
        // Clears by stride and not by width, since a row may take more bytes than its pixels need.
        std::memset(p, 0, stride * TESTTRANSPORT_BLANK_HEIGHT);
        // The pixels are unlocked before the encoder gets them.
        pixels_unlock(pixels);
        ok = context.encode(IMAGEFORMAT_JPEG, pixels, jpeg);
    }
    pixels_term(pixels);
    if (!ok) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to encode the blank test photo");
        return false;
    }
    return mtpbuffer_write_buffer(data, jpeg);
}

u16 read_object(mtpbuffer_t& data, u32 handle) {
    timer_t stopwatch;
    timer_init(stopwatch);
    // Started before the real work, so that the time spent on reading or encoding counts towards
    // the simulated download.
    timer_start(stopwatch, 0, TimeUnit::Infinite);
    if (!mtpbuffer_reset(data)) return PTPRESPONSE_GeneralError;
    String path;
    // A handle without a usable photo is not refused: whatever the buffer holds is dropped and the
    // blank JPEG takes its place. Only a failure of that too, or of the buffer, ends in an error.
    if (!find_photo(handle, path) || !append_file(data, path)) {
        if (!mtpbuffer_reset(data) || !append_blank_jpeg(data)) return PTPRESPONSE_GeneralError;
    }
    if (!mtpbuffer_set_header(data, MTPCONTAINER_Data, OP_GetObject, 0)) return PTPRESPONSE_GeneralError;
    const f64 simulated_ms = f64(mtpbuffer_payload_size(data)) / TESTTRANSPORT_BYTES_PER_MS;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "SIMULATE %.2f ms download", simulated_ms);
    // Only the rest of the simulated time is slept. If the transfer should take 300 ms and the
    // work took 80, 220 remain; if the work took longer, the value is negative and there is no
    // sleep.
    const f64 wait_ms = simulated_ms - f64(timer_elapsed_float(stopwatch, TimeUnit::Milliseconds));
    // The cast drops the fraction, so 220.7 sleeps 220 ms, and a remainder of up to one
    // millisecond is skipped.
    if (wait_ms > 1.0) time_sleep(s64(wait_ms), TimeUnit::Milliseconds);
    return PTPRESPONSE_OK;
}

u16 read_events(testtransport_t& obj, mtpbuffer_t& data) {
    // A finished photo is reported only when all three hold. The busy flag is cleared by
    // OP_NikonDeviceReady alone, so after a capture the event stays back until such a poll has
    // come after the timer ran out.
    const bool report = !obj.busy && obj.new_object && !timer_is_running(obj.timer);
    u32 handle = 0;
    if (report) {
        // Cleared so that the photo is reported once. The handle is assigned here and not at the
        // capture, and counting starts at 1.
        obj.new_object = false;
        handle = ++obj.object_counter;
    }
    const bool ok = deliver(data, OP_NikonGetEvent, [&] {
        // Nothing to report is still a valid answer: a list with the count 0, two bytes long.
        if (!report) return mtpbuffer_write_u16(data, 0);
        // The count comes first, then a 16-bit code and a 32-bit parameter for each event: 2 + 6 +
        // 6 = 14 bytes. The parameter of the added object is its handle, which the caller can then
        // use to read it.
        return mtpbuffer_write_u16(data, 2) && mtpbuffer_write_u16(data, EVENT_ObjectAdded) &&
               mtpbuffer_write_u32(data, handle) && mtpbuffer_write_u16(data, EVENT_CaptureComplete) &&
               mtpbuffer_write_u32(data, 0);
    });
    return ok ? PTPRESPONSE_OK : PTPRESPONSE_GeneralError;
}

// Starts a busy time.
void start_busy(testtransport_t& obj, s64 ms) {
    // The flag outlasts the timer: when the time is up it stays set until OP_NikonDeviceReady is
    // asked, and other commands that test it still get the busy answer.
    obj.busy = true;
    timer_start(obj.timer, ms, TimeUnit::Milliseconds);
}

} // namespace

void test_init(testtransport_t& obj) {
    string_init(obj.serial);
    timer_init(obj.timer);
    obj.new_object = false;
    obj.busy = false;
    obj.object_counter = 0;
    // A negative index means that no latch is engaged.
    obj.latch_index = -1;
}

void test_term(testtransport_t& obj) {
    string_term(obj.serial);
    timer_term(obj.timer);
}

bool test_open(testtransport_t& obj, const pnpid_t& id) {
    // The unique id from detection, such as "TEST_1_7_linux", doubles as the serial number, so the
    // device info names the same camera that was detected.
    return string_copy(obj.serial, id.uid);
}

// There is no connection to end. The busy state, a pending photo and the object counter outlive a
// close and a new open of the same session.
void test_close(testtransport_t& obj, bool lost) {
    (void)obj;
    (void)lost;
}

u32 test_update(testtransport_t& obj, array_t<mtpdeviceevent_t>& events) {
    (void)obj;
    (void)events;
    // No events are pushed this way; a new photo is announced only through OP_NikonGetEvent in
    // test_read.
    return 0;
}

u16 test_command(testtransport_t& obj, MtpProtocol protocol, u16 code, const mtpparams_t& params,
                 mtpparams_t& response, u32& transaction_id) {
    (void)params;
    // An engaged latch holds back the next command, whatever its code, while reads do not look at
    // it. The index is reset before the wait, so it serves one command only, even when the wait is
    // cancelled.
    if (obj.latch_index >= 0) {
        const s32 latch = obj.latch_index;
        obj.latch_index = -1;
        TransportContext context;
        // After a cancelled wait the command is not carried out and the camera's state stays as it
        // was.
        if (!context.waitLatch(latch))
            return answer(response, transaction_id, PTPRESPONSE_TriggerLatchCancelled);
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "latch released at %lld us",
                   (long long)time_from_ticks(time_ticks(), TimeUnit::Microseconds));
    }
    const bool nikon = protocol == MTPPROTOCOL_Nikon;
    switch (code) {
    case OP_DeleteObject:
        // Nothing is removed: the files in the photo folder stay, and the answer depends only on
        // the busy flag.
        return answer(response, transaction_id, obj.busy ? RESPONSE_DeviceBusy : PTPRESPONSE_OK);
    case OP_InitiateCapture:
        if (obj.busy) return answer(response, transaction_id, RESPONSE_DeviceBusy);
        start_busy(obj, TESTTRANSPORT_CAPTURE_MS);
        // Only marks that a photo is pending; read_events gives it a handle once the busy time is
        // over.
        obj.new_object = true;
        return answer(response, transaction_id, PTPRESPONSE_OK);
    case OP_NikonAfDrive:
        // Leaves the switch for the general error at the end, as an unknown code does.
        if (!nikon) break;
        if (obj.busy) return answer(response, transaction_id, RESPONSE_DeviceBusy);
        {
            // The longer or shorter time depends on the object counter, so the first value applies
            // to each autofocus until a first photo has been reported, and not just to the very
            // first drive.
            const s64 ms =
                obj.object_counter == 0 ? TESTTRANSPORT_FIRST_AUTOFOCUS_MS : TESTTRANSPORT_AUTOFOCUS_MS;
            start_busy(obj, ms);
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "SIMULATE %zu ms autofocus", size_t(ms));
        }
        return answer(response, transaction_id, PTPRESPONSE_OK);
    case OP_NikonDeviceReady:
        if (!nikon) break;
        // Time passes only through polling: this is the one place that clears the busy flag, and
        // it does so on the first request after the timer has run out.
        if (obj.busy) {
            if (timer_is_running(obj.timer)) return answer(response, transaction_id, RESPONSE_DeviceBusy);
            obj.busy = false;
        }
        return answer(response, transaction_id, PTPRESPONSE_OK);
    default:
        break;
    }
    return answer(response, transaction_id, PTPRESPONSE_GeneralError);
}

u16 test_read(testtransport_t& obj, MtpProtocol protocol, u16 code, const mtpparams_t& params,
              mtpparams_t& response, u32& transaction_id, mtpbuffer_t& data) {
    switch (code) {
    case OP_GetDeviceInfo: {
        const bool ok = deliver(data, code, [&] { return write_deviceinfo(obj, data); });
        return answer(response, transaction_id, ok ? PTPRESPONSE_OK : PTPRESPONSE_GeneralError);
    }
    case OP_GetStorageIDs: {
        const bool ok = deliver(data, code, [&] { return write_storage_ids(data); });
        return answer(response, transaction_id, ok ? PTPRESPONSE_OK : PTPRESPONSE_GeneralError);
    }
    case OP_GetObjectInfo: {
        // Exactly one parameter, the handle, is required; the test also makes sure that values[0]
        // was really given.
        if (params.count != 1) return answer(response, transaction_id, PTPRESPONSE_GeneralError);
        String path;
        // Resolved before the buffer is touched. Unlike OP_GetObject there is no blank photo to
        // fall back on, so without a photo file this is an error.
        if (!find_photo(params.values[0], path))
            return answer(response, transaction_id, PTPRESPONSE_GeneralError);
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "SIMULATE photo from: %s", path.cstr);
        const bool ok = deliver(data, code, [&] { return write_objectinfo(data, params.values[0], path); });
        return answer(response, transaction_id, ok ? PTPRESPONSE_OK : PTPRESPONSE_GeneralError);
    }
    case OP_GetObject:
        if (params.count != 1) return answer(response, transaction_id, PTPRESPONSE_GeneralError);
        // Blocks for the simulated download time. read_object writes the header itself, so deliver
        // is not used here.
        return answer(response, transaction_id, read_object(data, params.values[0]));
    case OP_NikonGetEvent:
        // The event list arrives as a data phase, which is why this Nikon operation is a read and
        // not a command.
        if (protocol != MTPPROTOCOL_Nikon) break;
        return answer(response, transaction_id, read_events(obj, data));
    default:
        break;
    }
    return answer(response, transaction_id, PTPRESPONSE_GeneralError);
}

u16 test_write(testtransport_t& obj, MtpProtocol protocol, u16 code, const mtpparams_t& params,
               mtpparams_t& response, u32& transaction_id, mtpbuffer_t& data) {
    (void)obj;
    (void)protocol;
    (void)code;
    (void)params;
    (void)data;
    // No operation with a data-out phase is simulated, so each write is refused and the caller's
    // buffer is left alone.
    return answer(response, transaction_id, PTPRESPONSE_GeneralError);
}

void test_engage_latch(testtransport_t& obj, s32 latch_index) {
    // Only stored here; the next test_command waits for it. A second call before that replaces the
    // first index.
    obj.latch_index = latch_index;
}

// ---- the back end ----

namespace {

// Valid only for handles made by the create entries of the table below, which cast the same types
// the other way.
testdriver_t* as_test(trbackenddriver_t* driver) {
    return reinterpret_cast<testdriver_t*>(driver);
}

testtransport_t* as_test(trsession_t* session) {
    return reinterpret_cast<testtransport_t*>(session);
}

// Matched by position, so the order must follow the members of trbackend_t. Each entry only
// restores the real type and passes its arguments on.
const trbackend_t k_test_backend = {
    [] {
        // A failed allocation is passed on as a null handle, which the destroy entry accepts.
        testdriver_t* driver = memory_new<testdriver_t>(make_tag("trt"), 0);
        if (driver) testdriver_init(*driver);
        return reinterpret_cast<trbackenddriver_t*>(driver);
    },
    [](trbackenddriver_t* driver) {
        if (driver == nullptr) return;
        // Unbinds the count key if it is still bound, which has to happen before the memory is
        // freed.
        testdriver_term(*as_test(driver));
        memory_free(driver);
    },
    [](trbackenddriver_t* driver) { return testdriver_open(*as_test(driver)); },
    [](trbackenddriver_t* driver) { testdriver_close(*as_test(driver)); },
    [](trbackenddriver_t* driver) { return testdriver_update(*as_test(driver)); },
    [](trbackenddriver_t* driver, array_t<pnpid_t>& out) { return testdriver_detect(*as_test(driver), out); },
    [](trbackenddriver_t* driver, const pnpid_t& id) { return testdriver_accept(*as_test(driver), id); },
    // The camera count is a key the camera thread polls: nothing to wait on here.
    [](trbackenddriver_t*, trwait_t&) { return true; },
    [] {
        testtransport_t* session = memory_new<testtransport_t>(make_tag("trs"), 0);
        if (session) test_init(*session);
        return reinterpret_cast<trsession_t*>(session);
    },
    [](trsession_t* session) {
        if (session == nullptr) return;
        // Releases the serial number and the timer that test_init set up; memory_free then gives
        // back the session itself.
        test_term(*as_test(session));
        memory_free(session);
    },
    [](trsession_t* session, const pnpid_t& id) { return test_open(*as_test(session), id); },
    [](trsession_t* session, bool lost) { test_close(*as_test(session), lost); },
    [](trsession_t* session, array_t<mtpdeviceevent_t>& events) {
        return test_update(*as_test(session), events);
    },
    [](trsession_t* session, MtpProtocol protocol, u16 code, const mtpparams_t& params, mtpparams_t& response,
       u32& transaction_id) {
        return test_command(*as_test(session), protocol, code, params, response, transaction_id);
    },
    [](trsession_t* session, MtpProtocol protocol, u16 code, const mtpparams_t& params, mtpparams_t& response,
       u32& transaction_id, mtpbuffer_t& data) {
        return test_read(*as_test(session), protocol, code, params, response, transaction_id, data);
    },
    [](trsession_t* session, MtpProtocol protocol, u16 code, const mtpparams_t& params, mtpparams_t& response,
       u32& transaction_id, mtpbuffer_t& data) {
        return test_write(*as_test(session), protocol, code, params, response, transaction_id, data);
    },
    [](trsession_t* session, s32 latch_index) { test_engage_latch(*as_test(session), latch_index); },
};

} // namespace

const trbackend_t& test_backend() {
    return k_test_backend;
}

} // namespace qm
