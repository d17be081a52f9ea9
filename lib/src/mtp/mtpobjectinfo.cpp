// The ObjectInfo data set: parser, persistent id, listing and format classification.

#include "qm/mtp/mtpobjectinfo.h"

#include "qm/core/log.h"
#include "qm/core/logtext.h"
#include "qm/core/string.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpnames.h"

namespace qm {

namespace {

// Turns the ObjectInfo data set a camera sends into a record, and answers questions about that
// record. A record is initialised first, then filled field by field from a buffer at a moving
// offset; its persistent id comes from a separate 16-byte read. The protocol stored with the
// record decides how vendor format codes are understood, both when it is listed and when it is
// tested for video. A mandatory field that can't be read is logged by name and ends the parse with
// false.
bool objectinfo_read_failed(const char* field) {
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to extract PTP objectinfo: %s", field);
    return false;
}

// Short names are handed out by reference, so they live at namespace scope and outlast every call.
const string_t s_jpg = QM_STATIC_STRING("JPG");
const string_t s_tiff = QM_STATIC_STRING("TIFF");
const string_t s_jp2 = QM_STATIC_STRING("JP2");
const string_t s_jpx = QM_STATIC_STRING("JPX");
const string_t s_crw = QM_STATIC_STRING("CRW");
const string_t s_cr2 = QM_STATIC_STRING("CR2");
const string_t s_mov = QM_STATIC_STRING("MOV");
const string_t s_mov2 = QM_STATIC_STRING("MOV2");
const string_t s_cr3 = QM_STATIC_STRING("CR3");

} // namespace

// ---- life cycle ----

void mtpobjectinfo_init(mtpobjectinfo_t& info) {
    // Must run before a record is read into or copied to, because both write into the strings the
    // record already holds.
    info.protocol = 0;
    info.handle = 0;
    info.storage_id = 0;
    info.format = MTPFORMAT_Undefined;
    info.protection = 0;
    info.num_bytes = 0;
    info.thumb_format = MTPFORMAT_Undefined;
    info.thumb_num_bytes = 0;
    info.thumb_width = 0;
    info.thumb_height = 0;
    info.width = 0;
    info.height = 0;
    info.depth = 0;
    info.parent_object = 0;
    info.association_type = 0;
    info.association_desc = 0;
    info.seq_num = 0;
    string_init(info.filename);
    datetime_init(info.capture_date);
    datetime_init(info.modification_date);
    string_init(info.persistent_id);
}

void mtpobjectinfo_free(mtpobjectinfo_t& info) {
    // Only the strings and dates need releasing; the other fields are plain numbers.
    string_term(info.filename);
    string_term(info.persistent_id);
    datetime_term(info.capture_date);
    datetime_term(info.modification_date);
}

void mtpobjectinfo_copy(mtpobjectinfo_t& dst, const mtpobjectinfo_t& src) {
    // Copying a record onto itself has to stop here, since the steps below overwrite dst while
    // still reading src.
    if (&dst == &src) return;
    // The struct assignment would replace dst's own string members with those of src. They are set
    // aside and put back, so that string_copy then fills dst's strings and the two records don't
    // end up sharing them.
    string_t filename = dst.filename;
    string_t persistent_id = dst.persistent_id;
    dst = src;
    dst.filename = filename;
    dst.persistent_id = persistent_id;
    string_copy(dst.filename, src.filename);
    string_copy(dst.persistent_id, src.persistent_id);
}

// ---- reading ----

bool mtpbuffer_read_objectinfo(mtpobjectinfo_t& info, u8 protocol, u32 handle, const mtpbuffer_t& buffer,
                               u64& offset) {
    // Protocol and handle are not in the data set; the caller supplies them. The persistent id
    // isn't either, and stays as it was until mtpbuffer_read_puoid sets it.
    info.protocol = protocol;
    info.handle = handle;
    info.storage_id = 0;
    info.format = MTPFORMAT_Undefined;
    // A record read again for another object must not keep the dates of the previous one.
    datetime_init(info.capture_date);
    datetime_init(info.modification_date);

    // The fields carry no tags, so they must be read in exactly this order and width. The fixed
    // part up to seq_num takes 52 bytes, which puts the filename at 52 from the start. On failure
    // the fields already read keep their new values.
    if (!mtpbuffer_read_u32(buffer, offset, info.storage_id)) return objectinfo_read_failed("storage_id");
    if (!mtpbuffer_read_u16(buffer, offset, info.format)) return objectinfo_read_failed("format");
    if (!mtpbuffer_read_u16(buffer, offset, info.protection)) return objectinfo_read_failed("protection");
    if (!mtpbuffer_read_u32(buffer, offset, info.num_bytes)) return objectinfo_read_failed("num_bytes");
    if (!mtpbuffer_read_u16(buffer, offset, info.thumb_format)) return objectinfo_read_failed("thumb_format");
    if (!mtpbuffer_read_u32(buffer, offset, info.thumb_num_bytes))
        return objectinfo_read_failed("thumb_num_bytes");
    if (!mtpbuffer_read_u32(buffer, offset, info.thumb_width)) return objectinfo_read_failed("thumb_width");
    if (!mtpbuffer_read_u32(buffer, offset, info.thumb_height)) return objectinfo_read_failed("thumb_height");
    if (!mtpbuffer_read_u32(buffer, offset, info.width)) return objectinfo_read_failed("width");
    if (!mtpbuffer_read_u32(buffer, offset, info.height)) return objectinfo_read_failed("height");
    if (!mtpbuffer_read_u32(buffer, offset, info.depth)) return objectinfo_read_failed("depth");
    if (!mtpbuffer_read_u32(buffer, offset, info.parent_object))
        return objectinfo_read_failed("parent_object");
    if (!mtpbuffer_read_u16(buffer, offset, info.association_type))
        return objectinfo_read_failed("association_type");
    if (!mtpbuffer_read_u32(buffer, offset, info.association_desc))
        return objectinfo_read_failed("association_desc");
    if (!mtpbuffer_read_u32(buffer, offset, info.seq_num)) return objectinfo_read_failed("seq_num");
    if (!mtpbuffer_read_string(buffer, offset, info.filename)) return objectinfo_read_failed("filename");

    // Both dates are optional; a malformed date string is still passed over.
    mtpbuffer_read_datetime(buffer, offset, info.capture_date);
    mtpbuffer_read_datetime(buffer, offset, info.modification_date);
    return true;
}

// Stores the 128-bit id as 32 lowercase hex digits. False means either that the 16 bytes could not
// be read or that the string copy failed; only the first is logged here.
bool mtpbuffer_read_puoid(mtpobjectinfo_t& info, const mtpbuffer_t& buffer, u64& offset) {
    u8 bytes[16];
    if (!mtpbuffer_read_u128(buffer, offset, bytes)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to extract PUOID for objectinfo");
        return false;
    }
    // Two digits for each of 16 bytes, plus the terminator.
    char text[33];
    for (int i = 0; i < 16; ++i) {
        static const char digits[] = "0123456789abcdef";
        // The bytes are walked from last to first, so the number reads with its highest byte in
        // front. With bytes[15] = 0xA7 the text begins "a7", and bytes[0] gives the last two
        // digits.
        const u8 b = bytes[15 - i];
        text[2 * i] = digits[b >> 4];
        text[2 * i + 1] = digits[b & 15];
    }
    text[32] = 0;
    return string_copy_cstrn(info.persistent_id, text, 32);
}

// ---- queries ----

void mtpobjectinfo_print(const mtpobjectinfo_t& info, string_t& text, u32 indent) {
    // The * width in printf formats takes an int. Padding an empty string to that width produces
    // the indent, so 4 gives four spaces.
    const int w = int(indent);
    // Lines are appended, each starting with its own newline, so the listing can follow a heading
    // already in text.
    string_append_format(text, "\n%*sHandle:        %u", w, "", unsigned(info.handle));
    string_append_format(text, "\n%*sStorage ID:    %u", w, "", unsigned(info.storage_id));
    string_append_format(text, "\n%*sFormat:        %s", w, "",
                         string_cstr(mtp_format_name(info.protocol, info.format)));
    string_append_format(text, "\n%*sProtection:    %x", w, "", unsigned(info.protection));
    string_append_format(text, "\n%*sNum bytes:     %u", w, "", unsigned(info.num_bytes));
    string_append_format(text, "\n%*sWidth:         %u", w, "", unsigned(info.width));
    string_append_format(text, "\n%*sHeight:        %u", w, "", unsigned(info.height));
    string_append_format(text, "\n%*sFilename:      %s", w, "", loggable(info.filename).c_str());
    // Only the label is written here; datetime_format then appends the value to the same line.
    string_append_format(text, "\n%*sDate created:  ", w, "");
    datetime_format(info.capture_date, text);
    string_append_format(text, "\n%*sPersistent ID: %s", w, "", loggable(info.persistent_id).c_str());
}

bool mtpobjectinfo_is_video(const mtpobjectinfo_t& info) {
    const u16 f = info.format;
    // Both ranges include their ends and hold for any protocol.
    if (f >= 0x300A && f <= 0x300D) return true;
    if (f >= 0xB980 && f <= 0xB984) return true;
    // These codes count as video under Canon alone: 0xB104 from another protocol gives false.
    return info.protocol == MTPPROTOCOL_Canon && (f == 0xB104 || f == 0xB105);
}

ImageFormat mtp_format_image_format(u8 protocol, u16 format) {
    // Codes that mean the same for every protocol are settled first; vendor codes need the
    // protocol as well.
    switch (format) {
    case 0x3801:
    case 0x3808:
    case 0x380F:
        return IMAGEFORMAT_JPEG;
    case 0x380B:
        return IMAGEFORMAT_PNG;
    case 0x3802:
    case 0x380D:
    case 0x380E:
        return IMAGEFORMAT_TIFF;
    default:
        break;
    }
    // Vendor codes overlap: 0xB101 is raw for both Canon and SonyAlpha, while 0xB103 is raw only
    // for Canon and 0xB301 only for SonyAlpha.
    if (protocol == MTPPROTOCOL_Canon && (format == 0xB101 || format == 0xB103 || format == 0xB108))
        return IMAGEFORMAT_Raw;
    if (protocol == MTPPROTOCOL_SonyAlpha && (format == 0xB101 || format == 0xB301)) return IMAGEFORMAT_Raw;
    return IMAGEFORMAT_Unknown;
}

const string_t& mtp_format_short_name(u8 protocol, u16 format) {
    switch (format) {
    case 0x3801:
        return s_jpg;
    case 0x3802:
    case 0x380E:
        return s_tiff;
    case 0x380F:
        return s_jp2;
    case 0x3810:
        return s_jpx;
    default:
        break;
    }
    if (protocol == MTPPROTOCOL_Canon) {
        switch (format) {
        case 0xB101:
            return s_crw;
        case 0xB103:
            return s_cr2;
        case 0xB104:
            return s_mov;
        case 0xB105:
            return s_mov2;
        case 0xB108:
            return s_cr3;
        default:
            break;
        }
    }
    // Everything without a short name gets its general one, for example 0x380B, or 0xB101 when the
    // protocol is not Canon.
    return mtp_format_name(protocol, format);
}

} // namespace qm
