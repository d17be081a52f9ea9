// The device's three transaction primitives: timing, log lines, error accounting and the
// communication-issue test.

#include "mtpdevice_internal.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpnames.h"

#include <algorithm>

namespace qm {

namespace {

// Sends commands, reads and writes to the camera through three callbacks on the device and reduces
// the response code to true or false. Each primitive gives up at once if its callback is unset;
// otherwise it runs the transaction and logs the outcome. Failures normally pass through the
// driver's record_error hook, which also decides whether an error line is written. Lines of
// successful commands can be held back and written later by mtp_device_write_deferred_log. The
// last function turns the device's error counters into a lasting verdict on the connection.
constexpr u16 OP_GetNumObjects = 0x1006;
constexpr u16 OP_GetObject = 0x1009;
constexpr u16 OP_DeleteObject = 0x100B;
constexpr u16 OP_GetDevicePropDesc = 0x1014;
constexpr u16 OP_GetDevicePropValue = 0x1015;
constexpr u16 OP_SetDevicePropValue = 0x1016;
constexpr u16 PROP_FujifilmQuiet = 0xD38C;
constexpr u64 DUMP_MAX_BYTES = 64;

enum class Kind { Command, Read, Write };

// When a transaction began. Only a failure line gives its duration, so a transaction that succeeds
// reads the clock once (a Shoot of a thousand cameras sends a thousand commands in a row).
struct Began {
    // Read when the object is created, so a Began has to be declared before the transaction runs.
    u64 ticks = time_ticks();
    f32 elapsedMs() const {
        const u64 now = time_ticks();
        // Both counts are unsigned, so a clock that reads earlier than the start gives 0 instead
        // of wrapping: 90 minus 100 would become an enormous duration.
        return time_from_ticks_float(now > ticks ? now - ticks : 0, TimeUnit::Milliseconds);
    }
};

// The buffer may be null for a Command only; Read and Write dereference it.
u16 run(mtpdevice_t& device, Kind kind, u16 operation, const mtpparams_t& params, mtpparams_t& response,
        mtpbuffer_t* buffer) {
    u32 transaction_id = 0;
    u16 code = MTPRESPONSE_GeneralError;
    const MtpProtocol protocol = MtpProtocol(device.protocol);
    switch (kind) {
    case Kind::Command:
        code = device.command_fn(protocol, operation, params, response, transaction_id, device.user_data);
        break;
    case Kind::Read:
        code =
            device.read_fn(protocol, operation, params, response, transaction_id, *buffer, device.user_data);
        break;
    case Kind::Write:
        code =
            device.write_fn(protocol, operation, params, response, transaction_id, *buffer, device.user_data);
        break;
    }
    // Stored for failed transactions too. It is 0 when the callback did not fill it in.
    device.last_transaction_id = transaction_id;
    return code;
}

bool record_error(mtpdevice_t& device, u16 operation, u16 response) {
    // With no hook the answer is true, so every error that gets here is logged.
    return device.hooks.record_error ? device.hooks.record_error(device, operation, response) : true;
}

// The result may point into fallback, so fallback must live until the text has been used.
const char* response_name(mtpdevice_t& device, u16 response, DeviceText& fallback) {
    const string_t& name = mtp_response_name(device.protocol, response);
    if (string_not_empty(name)) {
        return name.cstr;
    }
    string_format(fallback.value, "%04x", response);
    return fallback.value.cstr;
}

} // namespace

// Works like response_name, with the same rule on the lifetime of fallback. A log line that shows
// both a property and a response needs two separate fallbacks, or the second text would overwrite
// the first.
const char* mtp_device_property_name(mtpdevice_t& device, u16 code, DeviceText& fallback) {
    const string_t& name = mtp_property_name(device.protocol, code);
    if (string_not_empty(name)) {
        return name.cstr;
    }
    // Padded to four hex digits: 0x5007 gives 5007, and 0x1f gives 001f.
    string_format(fallback.value, "%04x", code);
    return fallback.value.cstr;
}

// Builds the name followed by the parameters in hex. An unnamed operation 0x1015 with the
// parameters 0x5007 and 0x10 becomes 1015(5007,10); with no parameters the brackets stay empty.
void mtp_device_describe_operation(mtpdevice_t& device, u16 operation, const mtpparams_t& params,
                                   string_t& text) {
    const string_t& name = mtp_operation_name(device.protocol, operation);
    if (string_not_empty(name)) {
        string_copy(text, name);
    } else {
        string_format(text, "%04x", operation);
    }
    string_append_char(text, '(');
    // At most eight parameters are written, whatever the count says.
    const u32 count = std::min<u32>(params.count, 8);
    for (u32 i = 0; i < count; ++i) {
        string_append_format(text, i == 0 ? "%x" : ",%x", params.values[i]);
    }
    string_append_char(text, ')');
}

namespace {

void log_command_sent(mtpdevice_t& device, u16 operation, const mtpparams_t& params) {
    DeviceText description;
    mtp_device_describe_operation(device, operation, params, description.value);
    // For this protocol these two operations go to Trace; with other protocols they are logged as
    // Info.
    const bool quiet = device.protocol == MTPPROTOCOL_Fujifilm &&
                       (operation == OP_DeleteObject || operation == OP_GetNumObjects);
    log_printf(quiet ? LOGLEVEL_Trace : LOGLEVEL_Info, LOGCATEGORY_Camera,
               "%s] sent PTP command to device: %s", mtp_device_name(device), description.value.cstr);
}

// Keeps the line of a command sent while the device defers them; false when it does not, or when
// its list is full (the line is then written at once).
bool defer_command_line(mtpdevice_t& device, u16 operation, const mtpparams_t& params) {
    if (!device.defer_command_log || device.num_deferred_commands >= MTP_MAX_DEFERRED_COMMANDS) {
        return false;
    }
    // Only the operation and its parameters are kept. The text is built when the line is written,
    // so sending is not held up by formatting.
    device.deferred_commands[device.num_deferred_commands++] = mtpdeferredcommand_t{operation, params};
    return true;
}

} // namespace

// Writes the kept lines in the order of sending and empties the list for reuse. Lines that no
// longer fitted were written at once, so they stand in the log ahead of these.
void mtp_device_write_deferred_log(mtpdevice_t& device) {
    for (u32 i = 0; i < device.num_deferred_commands; ++i) {
        log_command_sent(device, device.deferred_commands[i].operation, device.deferred_commands[i].params);
    }
    device.num_deferred_commands = 0;
}

bool mtp_device_command_params(mtpdevice_t& device, u16 operation, const mtpparams_t& params,
                               mtpparams_t& response) {
    if (!device.command_fn) {
        return false;
    }
    const Began began;
    const u16 code = run(device, Kind::Command, operation, params, response, nullptr);
    // Its duration, for a failure line.
    const f32 ms = code == MTPRESPONSE_OK ? 0 : began.elapsedMs();
    if (code == MTPRESPONSE_OK) {
        // Only successful commands are deferred; a failure is logged straight away, and so may
        // appear before commands sent earlier.
        if (!defer_command_line(device, operation, params)) {
            log_command_sent(device, operation, params);
        }
        return true;
    }
    DeviceText description;
    mtp_device_describe_operation(device, operation, params, description.value);
    const char* name = mtp_device_name(device);
    // A cancelled trigger latch is reported to the caller as false but is not an error: it is
    // neither counted nor logged.
    if (code == MTPRESPONSE_TriggerLatchCancelled) {
        return false;
    }
    // The call does the accounting as well as answering whether to log, so it must be made for
    // each failure that counts.
    if (record_error(device, operation, code)) {
        DeviceText fallback;
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to execute PTP command: %s - %s (%.2f ms)",
                   name, description.value.cstr, response_name(device, code, fallback), double(ms));
    }
    return false;
}

bool mtp_device_command(mtpdevice_t& device, u16 operation, const mtpparams_t& params) {
    // For callers that do not need the response parameters; they are dropped here.
    mtpparams_t response{};
    return mtp_device_command_params(device, operation, params, response);
}

bool mtp_device_read(mtpdevice_t& device, mtpbuffer_t& buffer, u16 operation, const mtpparams_t& params) {
    if (!device.read_fn) {
        return false;
    }
    const Began began;
    mtpparams_t response{};
    const u16 code = run(device, Kind::Read, operation, params, response, &buffer);
    // Its duration, for a failure line.
    const f32 ms = code == MTPRESPONSE_OK ? 0 : began.elapsedMs();
    DeviceText description;
    mtp_device_describe_operation(device, operation, params, description.value);
    const char* name = mtp_device_name(device);
    if (code == MTPRESPONSE_OK) {
        // Object reads are logged at Verbose and all other reads at Trace.
        const bool verbose = operation == OP_GetObjectInfo || operation == OP_GetObject;
        log_printf(verbose ? LOGLEVEL_Verbose : LOGLEVEL_Trace, LOGCATEGORY_Camera,
                   "%s] read PTP data from device: %s", name, description.value.cstr);
        const u64 size = mtpbuffer_payload_size(buffer);
        // An empty read still returns true, so a caller that needs data has to check the payload
        // size. The hook is told of the empty read and decides whether it deserves a warning.
        if (size == 0 && device.hooks.record_zero_read && device.hooks.record_zero_read(device, operation)) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] zero sized PTP read from device: %s", name,
                       description.value.cstr);
        }
        // Tested first, so that the hex dump is not built when nobody would see it.
        if (log_is_enabled(LOGLEVEL_Trace, LOGCATEGORY_Camera)) {
            DeviceText dump;
            string_format(dump.value, "PTP output transfer data: %s\n%llu bytes (showing max 64)\n",
                          description.value.cstr, (unsigned long long)size);
            if (size > 0) {
                // The header gives the full size while the dump stops early: a payload of 1000
                // bytes is announced as 1000 and shown up to 64.
                string_hexdump(dump.value, mtpbuffer_ptr(buffer), std::min(size, DUMP_MAX_BYTES));
            }
            log_printf(LOGLEVEL_Trace, LOGCATEGORY_Camera, "%s] %s", name, dump.value.cstr);
        }
        return true;
    }
    // Must stay ahead of record_error, so that a card which refuses to be listed does not add to
    // the device's errors.
    if (device.listing_card) {
        // The listing says so once, when it ends; the session stays as it is.
        device.card_unlisted = true;
        DeviceText fallback;
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "%s] card listing read refused: %s - %s (%.2f ms)",
                   name, description.value.cstr, response_name(device, code, fallback), double(ms));
        return false;
    }
    if (record_error(device, operation, code)) {
        DeviceText fallback;
        DeviceText property;
        // For these two operations the first parameter is the property code, so the line can name
        // the property. The count is tested before the parameter is read.
        if ((operation == OP_GetDevicePropDesc || operation == OP_GetDevicePropValue) && params.count >= 1) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera,
                       "%s] failed to execute PTP read: %s - %s - %s (%.2f ms)", name, description.value.cstr,
                       mtp_device_property_name(device, u16(params.values[0]), property),
                       response_name(device, code, fallback), double(ms));
        } else {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera,
                       "%s] failed to execute PTP read: %s - %s (%.2f ms)", name, description.value.cstr,
                       response_name(device, code, fallback), double(ms));
        }
    }
    return false;
}

bool mtp_device_write(mtpdevice_t& device, mtpbuffer_t& buffer, u16 operation, const mtpparams_t& params) {
    if (!device.write_fn) {
        return false;
    }
    const Began began;
    mtpparams_t response{};
    const u16 code = run(device, Kind::Write, operation, params, response, &buffer);
    // Its duration, for a failure line.
    const f32 ms = code == MTPRESPONSE_OK ? 0 : began.elapsedMs();
    DeviceText description;
    mtp_device_describe_operation(device, operation, params, description.value);
    const char* name = mtp_device_name(device);
    // Used for both outcomes below; it also guarantees that values[0] exists where the property
    // code is taken from it.
    const bool is_property = operation == OP_SetDevicePropValue && params.count >= 1;
    if (code == MTPRESPONSE_OK) {
        if (is_property) {
            const u16 prop = u16(params.values[0]);
            // Only the success line is left out for this property; a failed write of it is still
            // logged.
            if (!(device.protocol == MTPPROTOCOL_Fujifilm && prop == PROP_FujifilmQuiet)) {
                DeviceText property;
                log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] sent PTP property to device: %s", name,
                           mtp_device_property_name(device, prop, property));
            }
        } else {
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] sent PTP write device: %s", name,
                       description.value.cstr);
        }
        return true;
    }
    // Treated as in mtp_device_command_params: false, with no accounting and no line.
    if (code == MTPRESPONSE_TriggerLatchCancelled) {
        return false;
    }
    if (record_error(device, operation, code)) {
        DeviceText fallback;
        if (is_property) {
            DeviceText property;
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera,
                       "%s] failed to execute PTP write: %s - %s - %s (%.2f ms)", name,
                       description.value.cstr,
                       mtp_device_property_name(device, u16(params.values[0]), property),
                       response_name(device, code, fallback), double(ms));
        } else {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera,
                       "%s] failed to execute PTP write: %s - %s (%.2f ms)", name, description.value.cstr,
                       response_name(device, code, fallback), double(ms));
        }
    }
    return false;
}

bool mtp_device_has_communication_issues(mtpdevice_t& device) {
    // The verdict sticks: once set, it is returned at once, so the error line below is written a
    // single time even if the counters fall again.
    if (device.has_communication_issues) {
        return true;
    }
    // One fatal error is enough, while five zero reads are tolerated and the sixth tips it. Minor
    // errors appear in the log line but have no say.
    device.has_communication_issues = device.fatal_errors > 0 || device.zero_reads > 5;
    if (device.has_communication_issues) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera,
                   "%s] communication issues detected for camera: %d fatal, %d minor, %d zero reads",
                   mtp_device_name(device), device.fatal_errors, device.minor_errors, device.zero_reads);
    }
    return device.has_communication_issues;
}

} // namespace qm
