// The Sigma driver's setup and session: the hook table and the settings, the packet formats, the
// replies parsed with every offset and count checked against the payload, connect and close, the
// image database flush, the camera state read from the data groups, the ranges and the focus
// group, battery, clock and error accounting.

#include "mtpsigma_internal.h"

#include "qm/core/log.h"
#include "qm/core/logtext.h"
#include "qm/core/string.h"
#include "qm/mtp/generic/mtpgeneric.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/mtp/mtpvalue.h"

#include <cstring>

namespace qm {

namespace {

// Bounds how many images one flush clears, so a camera whose head never reaches its tail cannot
// keep the caller in the loop.
constexpr u32 FLUSH_LIMIT = 64;

// Adds the bytes and keeps the low eight bits of the sum. The packet builders append it last, over
// everything already in the packet, the leading length included: 02 02 01 gives 05.
u8 checksum(const u8* bytes, u64 n) {
    u32 sum = 0;
    for (u64 i = 0; i < n; ++i) {
        sum += bytes[i];
    }
    return u8(sum & 0xFF);
}

// Lowest byte first whatever the host's byte order, so 20 is stored as 14 00 00 00.
void put_u32(std::vector<u8>& out, u32 value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(u8(value >> (8 * i)));
    }
}

void put_u16(std::vector<u8>& out, u16 value) {
    out.push_back(u8(value));
    out.push_back(u8(value >> 8));
}

// Width in bytes of one field of a data group. Fields are packed without gaps, so a wrong width
// here shifts each later field of that group. With fields 8, 9 and 10 of group 1 present and
// nothing below them, they start at offsets 3, 4 and 6, because field 9 takes two bytes.
u32 field_width(u32 group, u32 field) {
    if (group == 1 && (field == 9 || field == 11)) return 2;
    if (group == 3 && (field == 6 || field == 7)) return 2;
    return 1;
}

// Sends the bytes as the data of one operation, through the buffer of an MtpContext. An empty
// vector skips the append, and the operation is then sent with the freshly reset buffer. False
// covers both a buffer that could not be prepared and a failed write, so the caller cannot tell
// them apart.
bool write_bytes(mtpdevice_t& device, u16 operation, const std::vector<u8>& bytes,
                 const mtpparams_t& params) {
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!mtpbuffer_reset(buffer)) {
        return false;
    }
    u8* out = nullptr;
    if (!bytes.empty()) {
        if (!mtpbuffer_lock_append(buffer, bytes.size(), &out)) {
            return false;
        }
        std::memcpy(out, bytes.data(), bytes.size());
        mtpbuffer_unlock_append(buffer, bytes.size());
    }
    return mtp_device_write(device, buffer, operation, params);
}

// Group numbers start at 1 while the table starts at 0. The range test stands first in the
// condition, so a group outside 1 to 4 returns before the table is indexed. The parser fills the
// result only on success, so a failed read leaves it as the caller passed it.
bool read_group(mtpdevice_t& device, u32 group, sigmagroup_t& out) {
    static constexpr u16 OPS[] = {SIGMAOP_GetCamDataGrp1, SIGMAOP_GetCamDataGrp2, SIGMAOP_GetCamDataGrp3,
                                  SIGMAOP_GetCamDataGrp4};
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (group < 1 || group > 4 || !sigma_read(device, buffer, OPS[group - 1])) {
        return false;
    }
    return mtp_sigma_parse_group(group, mtpbuffer_ptr(buffer), mtpbuffer_payload_size(buffer), out);
}

// The presence bit decides, not the stored value: a field the camera left out gives the fallback,
// while a field sent as 0 gives 0. The value is cut to its low byte, so this suits the one-byte
// fields.
u8 field_of(const sigmagroup_t& group, u32 field, u8 fallback) {
    return (group.present & (1u << field)) ? u8(group.fields[field]) : fallback;
}

// Raises the update flag only on a real change, because the focus group read calls this on each
// successful reply.
void set_autofocus_support(mtpdevice_t& device, bool supported) {
    camera_t& cam = device.camera;
    if (cam.autofocus.is_supported != supported) {
        cam.autofocus.is_supported = supported;
        camera_set_update_flags(device, CAMERAUPDATEFLAG_Autofocus);
    }
}

// The settings whose values live in the data groups, with the generic value formatter.
constexpr u8 SIGMA_SETTINGS[] = {
    CAMERAPROPERTYTYPE_Aperture,     CAMERAPROPERTYTYPE_ShutterSpeed, CAMERAPROPERTYTYPE_ISO,
    CAMERAPROPERTYTYPE_Exposure,     CAMERAPROPERTYTYPE_ProgramMode,  CAMERAPROPERTYTYPE_MeteringMode,
    CAMERAPROPERTYTYPE_WhiteBalance, CAMERAPROPERTYTYPE_Quality,      CAMERAPROPERTYTYPE_DriveMode,
    CAMERAPROPERTYTYPE_Storage,      CAMERAPROPERTYTYPE_FocusMode,    CAMERAPROPERTYTYPE_ControlMode,
};

bool write_clock_packet(mtpdevice_t& device, const datetime_t& when) {
    const bool ok =
        write_bytes(device, SIGMAOP_SetCamClockAdj, mtp_sigma_clock_packet(when), sigma_params({}));
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Sigma clock set to %04d-%02d-%02d %02d:%02d:%02d - %s",
               sigma_name(device), when.year, when.month, when.day, when.hour, when.minute, when.second,
               ok ? "ok" : "FAILED");
    return ok;
}

} // namespace

// ---- shared helpers ----

const char* sigma_name(const mtpdevice_t& device) {
    // The camera's own serial wins, and the one from the device info stands in when it is null or
    // empty. The null test has to come first, since the second test reads through the pointer.
    if (device.camera.serial.cstr && device.camera.serial.cstr[0])
        return loggable_cstr(device.camera.serial.cstr);
    return loggable_cstr(device.device_info.serial_number.cstr);
}

// Holds at most eight values; further ones are dropped without a sign to the caller. An empty list
// gives a count of 0, which is how the writes without parameters are made.
mtpparams_t sigma_params(std::initializer_list<u32> values) {
    mtpparams_t params{};
    for (const u32 value : values) {
        if (params.count < 8) params.values[params.count++] = value;
    }
    return params;
}

bool sigma_read(mtpdevice_t& device, mtpbuffer_t& buffer, u16 operation, std::initializer_list<u32> params) {
    return mtp_device_read(device, buffer, operation, sigma_params(params));
}

// Asks for the values and the ranges together, so callers need not work out which of the two a
// change in the camera state touches.
void sigma_mark_settings(mtpdevice_t& device) {
    camera_set_update_flags_hi(device, MTPREQUEST_Properties | MTPREQUEST_PropertyRanges);
}

// ---- packets and replies ----

std::vector<u8> mtp_sigma_short_packet(const std::vector<u8>& data) {
    // Layout: one count byte, the data, one checksum byte. The data {2, 1} becomes 02 02 01 05.
    // The count has a single byte, so the data must stay within 255 bytes.
    std::vector<u8> out;
    out.reserve(data.size() + 2);
    out.push_back(u8(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    out.push_back(checksum(out.data(), out.size()));
    return out;
}

// A packet of fixed size that carries one item. The leading 20 counts the bytes between itself and
// the checksum: 4 for the item count, 2 for the id, 2 for the type, 4 for the element count, 4 for
// the value and 4 of zero. With the length word and the checksum that makes the 25 bytes reserved.
// The item has the layout that mtp_sigma_parse_items reads, with its value stored in place.
std::vector<u8> mtp_sigma_long_packet(u16 item_id, u16 item_type, u32 value) {
    std::vector<u8> out;
    out.reserve(25);
    put_u32(out, 20);
    put_u32(out, 1);
    put_u16(out, item_id);
    put_u16(out, item_type);
    put_u32(out, 1);
    put_u32(out, value);
    put_u32(out, 0);
    out.push_back(checksum(out.data(), out.size()));
    return out;
}

// Six bytes, seconds first and the year last. The year is sent as its distance from 2000 in one
// byte, so 2031 goes out as 31, and only 2000 to 2255 can be expressed.
std::vector<u8> mtp_sigma_clock_packet(const datetime_t& when) {
    return mtp_sigma_short_packet({u8(when.second), u8(when.minute), u8(when.hour), u8(when.day),
                                   u8(when.month), u8(when.year - 2000)});
}

// Byte 0 is skipped, bytes 1 and 2 hold the presence mask, and the present fields follow from byte
// 3 in ascending order. In group 1 a mask of 0x0110 means that field 4 is at offset 3 and field 8
// at offset 4. The result is built in a local and copied at the end, so a failure leaves the
// caller's group untouched.
bool mtp_sigma_parse_group(u32 group, const u8* bytes, u64 size, sigmagroup_t& out) {
    if (bytes == nullptr || size < 3) {
        return false;
    }
    sigmagroup_t parsed;
    parsed.present = u16(bytes[1] | (bytes[2] << 8));
    u64 at = 3;
    for (u32 field = 0; field < 16; ++field) {
        // An absent field takes no bytes in the payload, so the read position must not move for
        // it.
        if (!(parsed.present & (1u << field))) {
            continue;
        }
        const u32 width = field_width(group, field);
        // Checked before the read. A field that the mask promises but the payload cuts off fails
        // the whole group, rather than giving a partly filled one.
        if (at + width > size) {
            return false;
        }
        parsed.fields[field] = width == 2 ? get_u16(bytes + at) : bytes[at];
        at += width;
    }
    out = parsed;
    return true;
}

// The item count is at offset 4 and the entries of 12 bytes start at offset 8: id, type, element
// count, then the value or its offset. True means only that the header was readable; the list can
// hold fewer items than the count says, through the limit or a payload that ends early.
bool mtp_sigma_parse_items(const u8* bytes, u64 size, std::vector<sigmaitem_t>& out, u32 limit) {
    out.clear();
    if (bytes == nullptr || size < 8) {
        return false;
    }
    const u32 count = get_u32(bytes + 4);
    const u32 n = count < limit ? count : limit;
    for (u32 i = 0; i < n; ++i) {
        // The index is widened to 64 bits before it is multiplied, so a huge count in the reply
        // cannot wrap the offset back into the payload. Item 2 starts at 8 + 2 * 12 = 32.
        const u64 entry = 8 + u64(i) * 12;
        if (entry + 12 > size) {
            break;
        }
        sigmaitem_t item;
        item.id = get_u16(bytes + entry);
        item.type = get_u16(bytes + entry + 2);
        item.count = get_u32(bytes + entry + 4);
        // Kept so that mtp_sigma_item_elements can find the last four bytes of the entry again in
        // the same payload. The items are therefore of use only together with the bytes they were
        // parsed from.
        item.entry = entry;
        out.push_back(item);
    }
    return true;
}

// Finds the elements of an item inside the payload and copies nothing, so the pointer lives no
// longer than the buffer. On failure it is null. Only the first max_count elements are checked
// against the payload, so a caller that passes a limit must not read beyond it.
bool mtp_sigma_item_elements(const u8* bytes, u64 size, const sigmaitem_t& item, u32 width,
                             const u8*& elements, u32 max_count) {
    elements = nullptr;
    if (bytes == nullptr || item.entry + 12 > size) {
        return false;
    }
    // Up to four bytes of elements sit in the entry itself, in place of the offset. Two elements
    // of two bytes fit there; three need 6 bytes, so the entry then holds their offset from the
    // start of the payload.
    if (u64(item.count) * width <= 4) {
        elements = bytes + item.entry + 8;
        return true;
    }
    const u64 used = u64(item.count < max_count ? item.count : max_count) * width;
    const u64 offset = get_u32(bytes + item.entry + 8);
    // The first test keeps the subtraction in the second from going below zero. With a payload of
    // 40 bytes and an offset of 36, only 4 bytes are left, so 6 bytes of elements are refused.
    if (offset > size || used > size - offset) {
        return false;
    }
    elements = bytes + offset;
    return true;
}

// The count at offset 4 is followed by a table of 32-bit offsets, each leading to a file record
// elsewhere in the payload.
bool mtp_sigma_parse_files(const u8* bytes, u64 size, std::vector<sigmafile_t>& out) {
    out.clear();
    if (bytes == nullptr || size < 8) {
        return false;
    }
    const u32 count = get_u32(bytes + 4);
    for (u32 i = 0; i < count; ++i) {
        const u64 at = 8 + u64(i) * 4;
        if (at + 4 > size) {
            break;
        }
        const u64 record = get_u32(bytes + at);
        // The fixed part of a record needs 26 bytes. A record out of bounds costs only that file,
        // as the later table entries can still be good, whereas a table cut short ends the walk.
        if (record > size || size - record < 26) {
            continue;
        }
        sigmafile_t file;
        const u8* r = bytes + record;
        file.address = get_u32(r);
        file.size = get_u32(r + 4);
        const u64 name_offset = get_u32(r + 12);
        std::memcpy(file.type, r + 16, 4);
        // The type is four characters with no terminator of its own, and it is later compared and
        // logged as a string.
        file.type[4] = '\0';
        file.width = get_u16(r + 20);
        file.height = get_u16(r + 22);
        if (name_offset < size) {
            u64 n = 0;
            // Stops at the end of the payload, at a zero byte, or when only the terminator still
            // fits, so a long name is cut short.
            while (name_offset + n < size && bytes[name_offset + n] != 0 && n < sizeof(file.name) - 1) {
                file.name[n] = char(bytes[name_offset + n]);
                ++n;
            }
            file.name[n] = '\0';
        }
        out.push_back(file);
    }
    return true;
}

// ---- setup ----

void mtpsigma_init(mtpsigma_t& state) {
    state = mtpsigma_t{};
    // The assignment above overwrites the timers too, so they are initialised after it.
    timer_init(state.phase_timer);
    timer_init(state.lockup_timer);
    timer_init(state.lost_frame_timer);
}

void mtp_sigma_setup(mtpdevice_t& device) {
    QM_ASSERT_AS(device.protocol == MTPPROTOCOL_SigmaFP, "obj.protocol == MTPPROTOCOL_SigmaFP");
    mtpdevicehooks_t& hooks = device.hooks;
    // Clears the hooks first, so one that is not set below cannot survive from an earlier setup.
    // The live view hooks are added by their own installer and must come after this reset as well.
    mtpdevicehooks_reset(hooks);
    hooks.connect = mtp_sigma_connect;
    hooks.close = mtp_sigma_close;
    hooks.read_devicepropdesc = mtp_generic_read_devicepropdesc;
    hooks.read_devicepropvalue = mtp_generic_read_devicepropvalue;
    hooks.write_devicepropvalue = mtp_generic_write_devicepropvalue;
    hooks.poll_events = mtp_sigma_poll_events;
    hooks.capture = mtp_sigma_capture;
    hooks.download_object = mtp_sigma_download_object;
    hooks.complete_transfer = mtp_sigma_complete_transfer;
    hooks.autofocus = mtp_sigma_autofocus;
    hooks.update_battery = mtp_sigma_update_battery;
    hooks.write_clock = mtp_sigma_write_clock;
    hooks.compute_str = mtp_generic_compute_str;
    hooks.record_error = mtp_sigma_record_error;
    hooks.record_zero_read = mtp_generic_record_zero_read;
    mtp_sigma_install_liveview(device);

    for (MtpProperty& property : device.camera_properties) {
        property.bindStandard(device);
    }
    // Runs after the standard binding of all properties, because it resets these entries and binds
    // them again to the Sigma settings. In the other order the standard binding would replace
    // them.
    for (const u8 type : SIGMA_SETTINGS) {
        MtpProperty& property = device.camera_properties[type];
        property.reset();
        property.compute_str = mtp_generic_compute_str;
        mtp_sigma_bind_setting(property);
    }
}

// ---- session ----

bool mtp_sigma_connect(mtpdevice_t& device) {
    // Enters camera control, clears what the driver remembers of the last session and sets the
    // camera up for control by the app. It returns true even when ConfigAPI fails twice: the
    // failure is logged and the session goes on without the vendor operations.
    mtpsigma_t& sigma = device.sigma;
    const char* name = sigma_name(device);
    device.partial_transfer_size = SIGMA_CHUNK_SIZE;

    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!sigma_read(device, buffer, SIGMAOP_ConfigAPI, {0})) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
                   "%s] Sigma: ConfigAPI failed - retrying after CloseApplication", name);
        // One CloseApplication and one more ConfigAPI is the whole recovery; there is no further
        // retry.
        write_bytes(device, SIGMAOP_CloseApplication, {0}, sigma_params({}));
        if (!sigma_read(device, buffer, SIGMAOP_ConfigAPI, {0})) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera,
                       "%s] Sigma: ConfigAPI failed - vendor operations will not work", name);
        } else {
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Sigma: entered camera control mode", name);
        }
    } else {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Sigma: entered camera control mode", name);
    }

    // The images the camera still holds stay: files announced in an earlier session and not saved
    // (their objects were given up at close) are announced again by the poll.
    for (sigmaslot_t& slot : sigma.file_slots) {
        // Only the driver's records are dropped here. The handle counter is left alone, so new
        // objects go on from the last handle instead of starting over.
        slot = sigmaslot_t{};
    }
    // Image ids are 0 to 255, so -1 matches none and the first waiting image gets its log line.
    sigma.waiting_logged = -1;

    std::memset(sigma.recent_names, 0, sizeof(sigma.recent_names));
    sigma.recent_index = 0;
    sigma.frame_buffer_valid = false;
    sigma.frame_buffer_free = 0;
    sigma.lockup_key = 0;
    // The watch logs a value made of the free count and one flag bit, at most 0x01FF. This one
    // cannot occur, so the first busy report is always logged.
    sigma.lockup_logged = 0xFFFF;
    sigma.lockup_started = false;
    sigma.lockup_reported = false;
    timer_stop(sigma.lockup_timer);
    sigma.buffer_storage = false;
    // Bits 9 to 15 of a real holding key are zero, so all ones differs from any key the poll
    // builds.
    sigma.holding_key = ~u64(0);

    mtp_sigma_set_permission(device, 0);
    sigma.control_mode = CONTROLMODE_App;

    // Mask byte 2 with bit 7 selects field 15 of group 3, the one read back as download_flags. The
    // data is 00 80 02 and the packet 03 00 80 02 85. The value 2 leaves bit 0 clear, the bit that
    // makes sigma_clear_released wait for the camera.
    mtp_sigma_set_field(device, SIGMAOP_SetCamDataGrp3, 2, 7, 2);
    return true;
}

void mtp_sigma_close(mtpdevice_t& device) {
    const char* name = sigma_name(device);
    camera_set_liveview_enabled(device, false);
    if (device.sigma.buffer_storage) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
                   "%s] Sigma: Storage is Buffer, the images held on the camera are kept", name);
    }
    // Has to precede CloseApplication, while the camera is still under control. Only images whose
    // files have been released are cleared.
    sigma_clear_released(device);
    write_bytes(device, SIGMAOP_CloseApplication, {0}, sigma_params({}));
}

// ---- packets to the camera ----

bool mtp_sigma_write_packet(mtpdevice_t& device, u16 operation, const std::vector<u8>& data) {
    return write_bytes(device, operation, mtp_sigma_short_packet(data), sigma_params({}));
}

// The two mask bytes are laid out like the presence mask of a data group: mask byte 1 covers
// fields 0 to 7 and mask byte 2 fields 8 to 15. Exactly one bit is set, followed by the one value
// byte.
bool mtp_sigma_set_field(mtpdevice_t& device, u16 operation, u8 mask_byte, u8 bit, u8 value) {
    QM_ASSERT_AS((mask_byte == 1 || mask_byte == 2) && bit < 8, "mask_byte 1 or 2, bit < 8");
    if (!((mask_byte == 1 || mask_byte == 2) && bit < 8)) {
        return false;
    }
    const u8 mask = u8(1u << bit);
    return mtp_sigma_write_packet(device, operation,
                                  {u8(mask_byte == 1 ? mask : 0), u8(mask_byte == 2 ? mask : 0), value});
}

bool mtp_sigma_write_item(mtpdevice_t& device, u16 operation, u16 item_id, u16 item_type, u32 value) {
    return write_bytes(device, operation, mtp_sigma_long_packet(item_id, item_type, value), sigma_params({}));
}

bool mtp_sigma_set_permission(mtpdevice_t& device, u32 value) {
    return mtp_sigma_write_item(device, SIGMAOP_SetCamOpPermission, 1, 1, value);
}

// ---- image database ----

bool mtp_sigma_capt_status(mtpdevice_t& device, u8 image_id, sigmacaptstatus_t& out) {
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!sigma_read(device, buffer, SIGMAOP_GetCamCaptStatus, {image_id})) {
        return false;
    }
    const u64 size = mtpbuffer_payload_size(buffer);
    const u8* p = mtpbuffer_ptr(buffer);
    // The fields read below reach offset 6, so at least 7 bytes are needed. The result is not
    // touched on this path.
    if (p == nullptr || size <= 6) {
        return false;
    }
    out.image_id = p[1];
    out.head = p[2];
    out.tail = p[3];
    out.status = get_u16(p + 4);
    out.destination = size > 6 ? p[6] : 0;
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera,
               "%s] Sigma capt status: imageid=%u status=0x%04x head=%u tail=%u", sigma_name(device),
               unsigned(out.image_id), unsigned(out.status), unsigned(out.head), unsigned(out.tail));
    return true;
}

// The id goes out twice, as the single data byte and as the operation's parameter.
bool mtp_sigma_clear_image(mtpdevice_t& device, u8 image_id) {
    return write_bytes(device, SIGMAOP_ClearImageDBSingle, {image_id}, sigma_params({image_id}));
}

// Clears the head image again and again until head equals tail, which means the database is empty.
// The status is read anew after each clear, since the next id to clear is the head that the camera
// then reports. A failed status read ends the flush.
void mtp_sigma_flush_image_db(mtpdevice_t& device) {
    sigmacaptstatus_t status;
    if (!mtp_sigma_capt_status(device, 0, status) || status.head == status.tail) {
        return;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Sigma flushing image DB: head=%u tail=%u",
               sigma_name(device), unsigned(status.head), unsigned(status.tail));
    for (u32 cleared = 0; cleared < FLUSH_LIMIT; ++cleared) {
        mtp_sigma_clear_image(device, status.head);
        if (!mtp_sigma_capt_status(device, 0, status) || status.head == status.tail) {
            return;
        }
    }
}

// ---- camera state ----

bool mtp_sigma_read_camera_state(mtpdevice_t& device) {
    mtpsigma_t& sigma = device.sigma;
    sigmagroup_t g1, g2, g3, g4;
    // Groups 1 to 3 are required, and a failure leaves the last known values in place. Group 4
    // supplies only the continuous speed, so its failure is logged and that value becomes 0.
    if (!read_group(device, 1, g1) || !read_group(device, 2, g2) || !read_group(device, 3, g3)) {
        return false;
    }
    const bool have_g4 = read_group(device, 4, g4);
    if (!have_g4) {
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera,
                   "%s] Sigma GetCamDataGrp4 failed, continuous speed unknown", sigma_name(device));
    }
    sigmavalues_t values;
    values.valid = 1;
    values.shutter = field_of(g1, 0, 0);
    values.aperture = field_of(g1, 1, 0);
    values.iso_auto = field_of(g1, 3, 0);
    values.iso = field_of(g1, 4, 0);
    values.exposure = field_of(g1, 5, 0);
    values.frame_buffer = field_of(g1, 8, 0);
    values.field10 = field_of(g1, 10, 0);
    values.drive_mode = field_of(g2, 0, 0);
    values.program_mode = field_of(g2, 2, 0);
    values.metering_mode = field_of(g2, 3, 0);
    values.white_balance = field_of(g2, 13, 0);
    values.quality = field_of(g2, 15, 0);
    values.download_flags = field_of(g3, 15, 0);
    values.continuous_speed = have_g4 ? field_of(g4, 7, 0) : 0;
    // Updated only when the field was sent, so the lockup watch keeps the last real count. In the
    // values below, a missing field reads as 0 instead.
    if (g1.present & (1u << 8)) {
        sigma.frame_buffer_free = u8(g1.fields[8]);
        sigma.frame_buffer_valid = true;
    }
    // A reference to the stored values, not a copy. The comparison and the log line have to come
    // before the assignment below, or they would compare the new values with themselves.
    const sigmavalues_t& old = sigma.values;
    if (old.valid && std::memcmp(&old, &values, sizeof(values)) == 0) {
        return true;
    }
    if (!old.valid || old.drive_mode != values.drive_mode ||
        old.continuous_speed != values.continuous_speed) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera,
                   "%s] Sigma drive mode from camera: DriveMode=0x%02x ContinuousSpeed=0x%02x",
                   sigma_name(device), unsigned(values.drive_mode), unsigned(values.continuous_speed));
    }
    sigma.values = values;
    sigma_mark_settings(device);
    return true;
}

bool mtp_sigma_read_ranges(mtpdevice_t& device) {
    mtpsigma_t& sigma = device.sigma;
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!sigma_read(device, buffer, SIGMAOP_GetCamCanSetInfo5)) {
        return false;
    }
    const u8* p = mtpbuffer_ptr(buffer);
    const u64 size = mtpbuffer_payload_size(buffer);
    std::vector<sigmaitem_t> items;
    if (size <= 11 || !mtp_sigma_parse_items(p, size, items, SIGMA_MAX_ITEMS - 1)) {
        return false;
    }
    // Starts from the stored state, so an item missing from this reply, or one with bad elements,
    // keeps its last known range.
    sigmarange_t ranges[4] = {sigma.ranges[0], sigma.ranges[1], sigma.ranges[2], sigma.ranges[3]};
    u8 modes[4] = {sigma.focus_modes[0], sigma.focus_modes[1], sigma.focus_modes[2], sigma.focus_modes[3]};
    u8 num_modes = sigma.num_focus_modes;
    for (const sigmaitem_t& item : items) {
        const u8* elements = nullptr;
        if (item.id == 600) {
            const u32 n = item.count < 4 ? item.count : 4;
            if (!mtp_sigma_item_elements(p, size, item, 1, elements, 4)) continue;
            num_modes = u8(n);
            // At most four modes are kept. The rest is zeroed, so the comparison of all four bytes
            // below does not see leftovers of a longer list.
            std::memset(modes, 0, sizeof(modes));
            std::memcpy(modes, elements, n);
            continue;
        }
        s32 index = -1;
        switch (item.id) {
        case 210:
            index = SIGMARANGE_Aperture;
            break;
        case 212:
            index = SIGMARANGE_ShutterSpeed;
            break;
        case 215:
            index = SIGMARANGE_ISO;
            break;
        case 217:
            index = SIGMARANGE_Exposure;
            break;
        default:
            break;
        }
        if (index < 0 || !mtp_sigma_item_elements(p, size, item, 2, elements)) {
            continue;
        }
        // Elements are signed 16-bit numbers: the minimum, the maximum, then the candidate steps,
        // of which the smallest positive one is kept. The elements -15, 15, 5, 3 give the range
        // -15 to 15 with step 3. With no more than two elements has_range is 0 and the step stays
        // 0.
        sigmarange_t range;
        range.valid = 1;
        range.has_range = item.count > 2 ? 1 : 0;
        range.min = item.count > 0 ? s16(get_u16(elements)) : 0;
        range.max = item.count > 1 ? s16(get_u16(elements + 2)) : 0;
        range.step = 0;
        for (u32 i = 2; i < item.count; ++i) {
            const s16 value = s16(get_u16(elements + 2 * u64(i)));
            if (value > 0 && (range.step == 0 || value < range.step)) {
                range.step = value;
            }
        }
        ranges[index] = range;
    }
    // Worked out before each stored value is overwritten. The settings are marked only for a
    // difference, so repeated polls with equal replies cause no refresh.
    bool changed = num_modes != sigma.num_focus_modes || std::memcmp(modes, sigma.focus_modes, 4) != 0;
    for (int i = 0; i < 4; ++i) {
        changed = changed || std::memcmp(&ranges[i], &sigma.ranges[i], sizeof(sigmarange_t)) != 0;
        sigma.ranges[i] = ranges[i];
    }
    std::memcpy(sigma.focus_modes, modes, 4);
    sigma.num_focus_modes = num_modes;
    if (changed) {
        sigma_mark_settings(device);
    }
    return true;
}

// The first readable item with id 1 gives the focus mode. A reply without one returns false and
// also withdraws autofocus support, while a failed read returns earlier and changes nothing.
bool mtp_sigma_read_focus_group(mtpdevice_t& device) {
    mtpsigma_t& sigma = device.sigma;
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!sigma_read(device, buffer, SIGMAOP_GetCamDataGroupFocus)) {
        return false;
    }
    const u8* p = mtpbuffer_ptr(buffer);
    const u64 size = mtpbuffer_payload_size(buffer);
    std::vector<sigmaitem_t> items;
    mtp_sigma_parse_items(p, size, items);
    bool found = false;
    for (const sigmaitem_t& item : items) {
        const u8* elements = nullptr;
        if (item.id != 1 || item.count == 0 || !mtp_sigma_item_elements(p, size, item, 1, elements, 1)) {
            continue;
        }
        found = true;
        if (sigma.focus_mode != elements[0]) {
            sigma.focus_mode = elements[0];
            sigma_mark_settings(device);
        }
        break;
    }
    // Depends on the control mode as well as on the camera's focus mode, because
    // mtp_sigma_autofocus refuses to run under camera control.
    set_autofocus_support(device, found && sigma.focus_mode > 1 && sigma.control_mode == CONTROLMODE_App);
    return found;
}

void mtp_sigma_update_battery(mtpdevice_t& device) {
    const char* name = sigma_name(device);
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!sigma_read(device, buffer, SIGMAOP_GetCamDataGrp1) || mtpbuffer_payload_size(buffer) <= 3) {
        return;
    }
    sigmagroup_t group;
    if (!mtp_sigma_parse_group(1, mtpbuffer_ptr(buffer), mtpbuffer_payload_size(buffer), group) ||
        !(group.present & (1u << 12))) {
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "%s] Sigma DataGroup1 has no BatteryState", name);
        return;
    }
    const u8 state = u8(group.fields[12]);
    PowerSource source = POWERSOURCE_Battery;
    s32 level = -1;
    // Turns the state code into a rough percentage. A code with no case, such as 0 or 9, leaves
    // the source unknown, and then the device keeps the battery level it had.
    switch (state) {
    case 1:
        level = 100;
        break;
    case 2:
        level = 66;
        break;
    case 3:
        level = 33;
        break;
    case 4:
        level = 15;
        break;
    case 5:
    case 7:
        level = 0;
        break;
    case 6:
        level = 5;
        break;
    case 8:
        source = POWERSOURCE_AC;
        level = 100;
        break;
    case 10:
        level = 80;
        break;
    case 11:
        level = 60;
        break;
    default:
        source = POWERSOURCE_Unknown;
        break;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Sigma battery: state=0x%02x -> %d%% (source=%d)", name,
               unsigned(state), level, int(source));
    if (source != POWERSOURCE_Unknown) {
        camera_set_battery(device, source, level);
    }
}

// Takes the time from the default clock; mtp_sigma_write_clock_at does the same with a clock
// supplied by the caller. Both end in the same packet and log line.
bool mtp_sigma_write_clock(mtpdevice_t& device, s64 offset, TimeUnit unit) {
    datetime_t when{};
    mtp_clock_next_second(when, offset, unit);
    return write_clock_packet(device, when);
}

bool mtp_sigma_write_clock_at(mtpdevice_t& device, s64 offset, TimeUnit unit, const mtpclock_t& clock) {
    datetime_t when{};
    mtp_clock_next_second(when, offset, unit, clock);
    return write_clock_packet(device, when);
}

// Two answers get special handling before the generic count. SessionNotOpen on CloseApplication is
// not recorded at all, and GeneralError on a chunk read counts only as a minor error.
bool mtp_sigma_record_error(mtpdevice_t& device, u16 operation, u16 response) {
    if (operation == SIGMAOP_CloseApplication && response == MTPRESPONSE_SessionNotOpen) {
        return false;
    }
    if (operation == SIGMAOP_GetBigPartialPictFile && response == MTPRESPONSE_GeneralError) {
        device.minor_errors += 1;
        return true;
    }
    return mtp_generic_record_error(device, operation, response);
}

} // namespace qm
