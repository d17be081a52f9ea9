// The Canon driver's property values: reading and writing them in Canon's encodings (image formats,
// custom functions, serial number, focus information), the allowed-values updates of the event
// stream, the enumeration fix-ups and the value texts.

#include "mtpcanon_internal.h"
#include "qm/core/buffer.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/mtp/canon/mtpcanon.h"
#include "qm/mtp/generic/mtpgeneric.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/mtp/mtpdevice.h"
#include "qm/mtp/mtpnames.h"
#include "qm/mtp/mtppropertyinfo.h"
#include "qm/mtp/mtpvalue.h"
#include "qm/mtp/mtpvaluetexts.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace qm {

using namespace canon;

namespace {

// Four u32 words per image. read_image_format divides the bytes left by this instead of
// multiplying the count, so the bound cannot overflow.
constexpr u64 IMAGE_ENTRY_BYTES = 16;

// Both arguments are unsigned, so an offset already past the end must give 0 here; a plain
// subtraction would wrap to a huge length and pass every check built on it.
u64 left_of(u64 offset, u64 end) {
    return offset < end ? end - offset : 0;
}

// Bounded by the end of the record as well as by the buffer, so a short record cannot take words
// from the one behind it. With fewer than four bytes left, the offset stays where it was.
bool read_u32_to(const mtpbuffer_t& buffer, u64& offset, u64 end, u32& value) {
    if (left_of(offset, end) < 4) return false;
    return mtpbuffer_read_u32(buffer, offset, value);
}

bool read_u16_to(const mtpbuffer_t& buffer, u64& offset, u64 end, u16& value) {
    if (left_of(offset, end) < 2) return false;
    return mtpbuffer_read_u16(buffer, offset, value);
}

// The wire form of an image format: u32 count, then per image u32 entry size, kind, size class and
// quality. A count above 2 is read as 2; the images present must fit before `end`.
bool read_image_format(const mtpbuffer_t& buffer, u64& offset, u64 end, u64& packed) {
    // Parsing moves a copy and hands it back only on success, so a refused record leaves the
    // caller's position unchanged.
    u64 at = offset;
    u32 count = 0;
    if (!read_u32_to(buffer, at, end, count)) return false;
    const u32 images = std::min<u32>(count, 2);
    // Two images need 32 bytes after the count. Because this holds before the loop, and the
    // callers clamp `end` to the payload, the reads below go without their own checks.
    if (left_of(at, end) / IMAGE_ENTRY_BYTES < images) return false;
    u32 kind[2] = {};
    u32 size[2] = {};
    u32 quality[2] = {};
    for (u32 i = 0; i < images; ++i) {
        u32 entry_bytes = 0;
        // Read only to step over it: each entry is taken as four words, whatever size it
        // announces.
        read_u32_to(buffer, at, end, entry_bytes);
        read_u32_to(buffer, at, end, kind[i]);
        read_u32_to(buffer, at, end, size[i]);
        read_u32_to(buffer, at, end, quality[i]);
    }
    packed = mtp_canon_image_format_pack(images, kind, size, quality);
    offset = at;
    return true;
}

// CustomFuncEx: groups of items, each item a function id and its values. Stores where the mirror
// lock-up function stands; every count is checked against the bytes before `end`.
bool read_custom_functions(mtpdevice_t& device, const mtpbuffer_t& buffer, u64& offset, u64 end, u32& total) {
    u64 at = offset;
    u32 groups = 0;
    // The first word becomes the property's value through `total`; it does not bound the parse.
    if (!read_u32_to(buffer, at, end, total) || !read_u32_to(buffer, at, end, groups)) return false;
    // The smallest group is 12 bytes: id, byte size and item count. This limits the loop to what
    // the record can hold.
    if (left_of(at, end) / 12 < groups) return false;
    for (u32 g = 0; g < groups; ++g) {
        u32 group_id = 0;
        u32 group_bytes = 0;
        u32 items = 0;
        // group_bytes is read but not used to find the next group; the position comes from walking
        // the items. An item takes at least 8 bytes, its id and its value count.
        if (!read_u32_to(buffer, at, end, group_id) || !read_u32_to(buffer, at, end, group_bytes) ||
            !read_u32_to(buffer, at, end, items) || left_of(at, end) / 8 < items) {
            return false;
        }
        for (u32 i = 0; i < items; ++i) {
            u32 function = 0;
            u32 values = 0;
            if (!read_u32_to(buffer, at, end, function) || !read_u32_to(buffer, at, end, values) ||
                left_of(at, end) / 4 < values) {
                return false;
            }
            // Kept as soon as it is met, so the pair survives a later item that fails the parse,
            // and a later match replaces an earlier one. mtp_canon_write_devicepropvalue needs
            // both numbers to address the function.
            if (function == FUNCTION_MirrorLockup) {
                device.canon.custom_function_id = s32(function);
                device.canon.custom_function_group = s32(group_id);
            }
            // The check above guarantees that the values fit, so this cannot pass `end`; widening
            // to u64 keeps the product from wrapping.
            at += u64(values) * 4;
        }
    }
    offset = at;
    return true;
}

// FocusInfoEx: u32, seven u16 (the third a count n), one u16, n blocks of 8 bytes, then the u16
// that becomes the value.
bool read_focus_info(const mtpbuffer_t& buffer, u64& offset, u64 end, u16& value) {
    u64 at = offset;
    u32 head = 0;
    u16 words[8] = {};
    if (!read_u32_to(buffer, at, end, head)) return false;
    for (u16& word : words) {
        if (!read_u16_to(buffer, at, end, word)) return false;
    }
    // The third word is the block count: 5 blocks skip 40 bytes. The largest u16 gives 524280,
    // which is no risk in u64 and is still compared with the bytes left.
    const u64 skip = u64(words[2]) * 8;
    if (left_of(at, end) < skip) return false;
    at += skip;
    if (!read_u16_to(buffer, at, end, value)) return false;
    offset = at;
    return true;
}

// Takes the bytes up to a NUL or the end of the record, whichever comes first. An offset exactly
// at the end gives an empty text and succeeds; only an offset beyond it fails.
bool read_cstring(const mtpbuffer_t& buffer, u64& offset, u64 end, string_t& text) {
    const u64 size = std::min<u64>(end, mtpbuffer_payload_size(buffer));
    if (offset > size) return false;
    const u8* bytes = mtpbuffer_ptr(buffer);
    u64 n = 0;
    while (offset + n < size && bytes[offset + n] != 0)
        ++n;
    std::string copy;
    copy.reserve(n);
    for (u64 i = 0; i < n; ++i) {
        const u8 c = bytes[offset + i];
        // Control characters become underscores, so the text stays on one line in logs and lists.
        // Bytes from 0x80 up pass unchanged.
        copy.push_back(c < 0x20 || c == 0x7F ? '_' : char(c));
    }
    string_copy_cstr(text, copy.c_str());
    // The terminator is stepped over only if there was one: "abc" with its NUL moves the offset by
    // 4, "abc" cut off by the end moves it by 3.
    offset += n + (offset + n < size ? 1 : 0);
    return true;
}

// Picks the member of the value's own width, so no bytes beyond it are read. The result is
// zero-extended: a 16-bit -1 gives 0xFFFF. Other widths give 0.
u64 scalar_bits(const MtpValue& value) {
    switch (MtpDataType_width(value.type)) {
    case 1:
        return value.uint8;
    case 2:
        return value.uint16;
    case 4:
        return value.uint32;
    case 8:
        return value.uint64;
    default:
        return 0;
    }
}

// A scalar and a string array both give an empty list, which callers cannot tell from an array
// without elements.
std::vector<u64> list_of(const MtpValue& values) {
    std::vector<u64> list;
    if (!MtpDataType_is_array(values.type) || values.type == MTPDATATYPE_ASTR) return list;
    const u64 count = mtpvalue_array_size(values);
    list.reserve(count);
    for (u64 i = 0; i < count; ++i)
        list.push_back(u64(mtpvalue_array_get_int64(values, i)));
    return list;
}

// Replaces the elements of an integer array value, each cut to the element width.
bool set_list(MtpValue& values, const std::vector<u64>& list) {
    const u32 width = MtpDataType_width(values.type);
    if (width == 0 || width > 8 || values.type == MTPDATATYPE_ASTR) return false;
    std::vector<u8> bytes(list.size() * width);
    // Copies the low bytes of each u64, which relies on a little-endian host: with width 4,
    // 0x0000000000000102 is stored as 02 01 00 00.
    for (size_t i = 0; i < list.size(); ++i)
        std::memcpy(bytes.data() + i * width, &list[i], width);
    if (!buffer_set(values.array.buffer, bytes.empty() ? nullptr : bytes.data(), bytes.size())) return false;
    // The count follows only after the buffer has taken the bytes, so a failed buffer_set does not
    // leave a count that disagrees with the contents.
    values.array.count = list.size();
    // Worked out anew each time, because append_missing puts values at the end and can break the
    // order.
    values.array.is_sorted = std::is_sorted(list.begin(), list.end());
    return true;
}

// The order matters: the type is set first, the value is cleared under that type, and the bits are
// copied last so that the clear does not wipe them.
void set_scalar(MtpValue& value, u16 type, u64 bits) {
    mtpvalue_set_type(value, type);
    mtpvalue_clear(value);
    const u32 width = MtpDataType_width(type);
    if (width > 0 && width <= 8) std::memcpy(&value.bits, &bits, width);
}

// Keeps the order the camera listed and adds at the end, so the positions of existing entries do
// not move.
void append_missing(std::vector<u64>& list, u64 value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// Byte 0 is the image count, bytes 1 and 2 the kinds, 3 and 4 the size classes, 5 and 6 the
// qualities. The index must stay below 8, as a shift by 64 bits is undefined.
u8 packed_byte(u64 packed, u32 index) {
    return u8(packed >> (index * 8));
}

} // namespace

// ---- property slots ----

bool mtp_canon_read_devicepropdesc(mtpdevice_t& device, mtppropertyinfo_t& prop) {
    // Protocol 0 marks a property that goes through the generic driver. For the others no
    // description is requested: mtp_canon_apply_allowed_values supplies it, so only the stale mark
    // is cleared.
    if (prop.protocol == 0) {
        return mtp_generic_read_devicepropdesc(device, prop);
    }
    prop.desc_stale = 0;
    return true;
}

bool mtp_canon_read_devicepropvalue(mtpdevice_t& device, mtppropertyinfo_t& prop) {
    if (prop.protocol == 0) {
        return mtp_generic_read_devicepropvalue(device, prop);
    }
    // A slot becomes valid in mtp_canon_apply_allowed_values; before that it has no type to hold a
    // value.
    if (!prop.is_valid) {
        return false;
    }
    // Cleared before the request below, so a failed command is not repeated until something marks
    // the value stale again.
    prop.value_stale = 0;
    if (prop.code == PROP_SerialNumber) {
        return mtp_device_command(device, OP_RequestDevicePropValue, params_of({PROP_SerialNumber}));
    }
    return true;
}

bool mtp_canon_write_devicepropvalue(mtpdevice_t& device, mtppropertyinfo_t& prop, const MtpValue& value) {
    if (prop.protocol == 0) {
        return mtp_generic_write_devicepropvalue(device, prop, value);
    }
    // The data phase is a u32 total size that counts itself, the u32 property code, then the
    // payload. The 8 added to each size below covers those first two words.
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    bool filled = mtpbuffer_reset(buffer);
    if (filled && is_image_format(prop.code)) {
        // A value of another type is packed as 0 here and then refused by the type test in
        // `filled`, which leads to the error log.
        const u64 packed = value.type == MTPDATATYPE_UINT64 ? value.uint64 : 0;
        const u32 count = std::min<u32>(packed_byte(packed, 0), 2);
        // Header, image count and entries: two images make 2 * 16 + 4 + 8 = 44 bytes.
        filled = value.type == MTPDATATYPE_UINT64 && mtpbuffer_write_u32(buffer, count * 16 + 4 + 8) &&
                 mtpbuffer_write_u32(buffer, prop.code) && mtpbuffer_write_u32(buffer, count);
        for (u32 i = 0; filled && i < count; ++i) {
            filled = mtpbuffer_write_u32(buffer, 16) &&
                     mtpbuffer_write_u32(buffer, packed_byte(packed, 1 + i)) &&
                     mtpbuffer_write_u32(buffer, packed_byte(packed, 3 + i)) &&
                     mtpbuffer_write_u32(buffer, packed_byte(packed, 5 + i));
        }
    } else if (filled && prop.code == PROP_MirrorLockupState) {
        const mtpcanon_t& canon = device.canon;
        // The custom function route needs both numbers found by read_custom_functions; a negative
        // one means the function has not been seen, and the separate setting is tried instead.
        if (canon.custom_function_id >= 0 && canon.custom_function_group >= 0) {
            // The same layout read_custom_functions parses, with one group, one item and one
            // value. The eight words take 32 bytes including the first; the 20 counts the five
            // words from itself to the end. The 40 written below adds the size and code header.
            const u32 words[] = {32,
                                 1,
                                 u32(canon.custom_function_group),
                                 20,
                                 1,
                                 u32(canon.custom_function_id),
                                 1,
                                 value_u32(value)};
            filled = mtpbuffer_write_u32(buffer, 40) && mtpbuffer_write_u32(buffer, PROP_CustomFuncEx);
            for (const u32 word : words)
                filled = filled && mtpbuffer_write_u32(buffer, word);
        } else if (listed_property(device, PROP_MirrorUpSetting)) {
            // Sent under the code of the other property, not under prop.code, because this camera
            // lists the lock-up as a setting of its own.
            filled = mtpbuffer_write_u32(buffer, u32(mtpvalue_num_bytes(value) + 8)) &&
                     mtpbuffer_write_u32(buffer, PROP_MirrorUpSetting) &&
                     mtpbuffer_write_value(buffer, value);
        } else {
            filled = false;
        }
    } else if (filled) {
        // A value without bytes is refused, so no bare header goes out.
        const u64 size = mtpvalue_num_bytes(value);
        filled = size > 0 && mtpbuffer_write_u32(buffer, u32(size + 8)) &&
                 mtpbuffer_write_u32(buffer, prop.code) && mtpbuffer_write_value(buffer, value);
    }
    if (!filled) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to fill PTP transfer buffer",
                   name_of(device));
        return false;
    }
    // The operation carries no parameters, since the property code travels inside the data.
    return mtp_device_write(device, buffer, OP_SetDevicePropValueEx, mtpparams_t{});
}

bool mtp_canon_read_value(mtpdevice_t& device, const mtppropertyinfo_t& prop, const mtpbuffer_t& buffer,
                          u64& offset, u64 end, MtpValue& value) {
    // The helpers trust `end`, so it is cut to the bytes really received before any of them runs.
    end = std::min<u64>(end, mtpbuffer_payload_size(buffer));
    if (is_image_format(prop.code)) {
        u64 packed = 0;
        if (!read_image_format(buffer, offset, end, packed)) return false;
        set_scalar(value, MTPDATATYPE_UINT64, packed);
        return true;
    }
    switch (prop.code) {
    // Besides producing the value, this case updates the mirror lock-up numbers in the device
    // state.
    case PROP_CustomFuncEx: {
        u32 total = 0;
        if (!read_custom_functions(device, buffer, offset, end, total)) return false;
        // A slot whose type is not known yet has datatype 0 and is read as UINT32.
        set_scalar(value, prop.datatype ? prop.datatype : u16(MTPDATATYPE_UINT32), total);
        return true;
    }
    // Read as a string whatever type the slot holds.
    case PROP_SerialNumber:
        mtpvalue_set_type(value, MTPDATATYPE_STR);
        return read_cstring(buffer, offset, end, value.text);
    case PROP_FocusInfoEx: {
        u16 focus = 0;
        if (!read_focus_info(buffer, offset, end, focus)) return false;
        set_scalar(value, prop.datatype ? prop.datatype : u16(MTPDATATYPE_UINT32), focus);
        return true;
    }
    default: {
        const u16 type = prop.datatype ? prop.datatype : u16(MTPDATATYPE_UINT32);
        if (type == MTPDATATYPE_STR) {
            mtpvalue_set_type(value, MTPDATATYPE_STR);
            return read_cstring(buffer, offset, end, value.text);
        }
        const u32 width = MtpDataType_width(type);
        // Only single values of up to 8 bytes that fit in the record are read here; the value's
        // type is changed only after this test, so a refusal leaves it as it was.
        if (width == 0 || width > 8 || MtpDataType_is_array(type) || left_of(offset, end) < width)
            return false;
        mtpvalue_set_type(value, type);
        return mtpbuffer_read_value(buffer, offset, value);
    }
    }
}

// ---- allowed values ----

bool mtp_canon_apply_allowed_values(mtpdevice_t& device, mtppropertyinfo_t& prop, u16 code,
                                    const mtpbuffer_t* buffer, u64 offset, u64 end) {
    // The type follows from the code alone: packed image formats need 64 bits, the serial number
    // is text without a list, and everything else is a u32 enumeration.
    u16 type = MTPDATATYPE_UINT32;
    u8 form = MTPPROPERTYFORM_Enumeration;
    if (is_image_format(code)) {
        type = MTPDATATYPE_UINT64;
    } else if (code == PROP_SerialNumber) {
        type = MTPDATATYPE_STR;
        form = MTPPROPERTYFORM_None;
    }
    // On first sight or after a type change, the current value, default value and dataset are
    // rebuilt together, because they must agree on the element type.
    const bool reset = !prop.is_valid || prop.datatype != type;
    if (reset) {
        prop.datatype = type;
        mtpvalue_set_type(prop.current_value, type);
        mtpvalue_clear(prop.current_value);
        mtpvalue_set_type(prop.default_value, type);
        mtpvalue_clear(prop.default_value);
        mtpdataset_free(prop.dataset);
        mtpdataset_init(prop.dataset, form, type);
    }
    if (prop.code != code) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] PTP propertyinfo code mismatch", name_of(device));
        return false;
    }
    // From here on the slot can be read. Advancing both stamps tells holders of an older stamp to
    // fetch value and description again.
    prop.is_valid = 1;
    prop.value_stale = 1;
    prop.desc_stale = 1;
    // Read-only until mtp_canon_fix_enumeration finds more than one choice; the serial number has
    // no enumeration and so stays read-only.
    prop.getset = 0;
    prop.formflag = form;
    prop.desc_code = code;
    prop.dataset.form = form;
    prop.value_stamp.advance();
    prop.desc_stamp.advance();

    bool ok = true;
    // Without a buffer the present list is kept, and only the fix-up at the end runs on it.
    if (buffer && form == MTPPROPERTYFORM_Enumeration) {
        end = std::min<u64>(end, mtpbuffer_payload_size(*buffer));
        u32 count = 0;
        if (read_u32_to(*buffer, offset, end, count)) {
            // An image format can be as short as its count word with no images behind it, so 4
            // bytes is its minimum although the packed value takes 8.
            const u64 width = is_image_format(code) ? 4 : MtpDataType_width(type);
            // Every listed value takes at least `width` bytes: a count the record cannot hold is refused
            // before anything is reserved.
            if (width == 0 || left_of(offset, end) / width < count) {
                ok = false;
                set_list(prop.dataset.values, {});
            } else {
                std::vector<u64> list;
                list.reserve(count);
                for (u32 i = 0; i < count && ok; ++i) {
                    if (is_image_format(code)) {
                        u64 packed = 0;
                        ok = read_image_format(*buffer, offset, end, packed);
                        if (ok) list.push_back(packed);
                    } else {
                        u32 word = 0;
                        ok = read_u32_to(*buffer, offset, end, word);
                        if (ok) list.push_back(word);
                    }
                }
                // A list that breaks off is dropped whole instead of offering part of the choices.
                if (!ok) list.clear();
                set_list(prop.dataset.values, list);
            }
        }
    }
    // The reset cleared the current value, so the first listed one takes its place. This has to
    // precede the fix-up, which would otherwise add the cleared value to the list as a choice.
    if (reset && MtpDataType_is_array(prop.dataset.values.type) &&
        mtpvalue_array_size(prop.dataset.values) > 0) {
        set_scalar(prop.current_value, type, u64(mtpvalue_array_get_int64(prop.dataset.values, 0)));
    }
    mtp_canon_fix_enumeration(prop);
    return ok;
}

void mtp_canon_fix_enumeration(mtppropertyinfo_t& prop) {
    if (prop.dataset.form != MTPPROPERTYFORM_Enumeration || !MtpDataType_is_array(prop.dataset.values.type) ||
        prop.dataset.values.type == MTPDATATYPE_ASTR) {
        return;
    }
    std::vector<u64> list = list_of(prop.dataset.values);
    const u64 current = scalar_bits(prop.current_value);
    switch (prop.code) {
    // Offered even if the camera left it out: a list {0, 1} with current value 1 becomes {0, 1,
    // 3}.
    case PROP_FocusMode:
        append_missing(list, 3);
        break;
    case PROP_CaptureDestination:
        for (const u64 value : {2, 4, 6})
            append_missing(list, value);
        break;
    case PROP_MirrorLockupState:
        // At 2 the list shrinks to that one entry, which makes the setting read-only below;
        // otherwise the choices are 0 and 1, whatever the camera listed.
        if (current == 2) {
            list = {2};
        } else {
            list = {0, 1};
        }
        break;
    default:
        break;
    }
    // A list of none or one gives way to the current value: {5} with current value 7 becomes {7}.
    // Longer lists gain the current value if it is missing, so it can be found in the list in both
    // cases.
    if (list.size() < 2) {
        list = {current};
    } else {
        append_missing(list, current);
    }
    // A single entry leaves nothing to choose, so the property is shown as read-only.
    prop.getset = list.size() > 1 ? 1 : 0;
    set_list(prop.dataset.values, list);
}

// ---- value texts ----

u64 mtp_canon_image_format_pack(u32 count, const u32 (&kind)[2], const u32 (&size)[2],
                                const u32 (&quality)[2]) {
    const u32 images = std::min<u32>(count, 2);
    // One image of kind 1, size 0 and quality 3 gives 0x0000030000000101: count 1 in byte 0, kind
    // in byte 1, quality in byte 5.
    u64 packed = images;
    for (u32 i = 0; i < images; ++i) {
        // Each number is cut to 8 bits first, so a large one cannot spill into its neighbour's
        // byte.
        packed |= u64(u8(kind[i])) << ((1 + i) * 8);
        packed |= u64(u8(size[i])) << ((3 + i) * 8);
        packed |= u64(u8(quality[i])) << ((5 + i) * 8);
    }
    return packed;
}

void mtp_canon_image_format_text(const MtpValue& value, string_t& text) {
    if (value.type != MTPDATATYPE_UINT64) {
        string_copy_cstr(text, "unknown");
        return;
    }
    const u64 packed = value.uint64;
    // The count is limited again because the value may not come from the pack function, and only
    // two images have bytes to read.
    const u32 count = std::min<u32>(packed_byte(packed, 0), 2);
    std::string out;
    for (u32 i = 0; i < count; ++i) {
        const u8 kind = packed_byte(packed, 1 + i);
        const u8 size = packed_byte(packed, 3 + i);
        const u8 quality = packed_byte(packed, 5 + i);
        std::string image;
        if (kind == 1) {
            // A quality without a text adds nothing, and likewise a size below: 0x0000030000000101
            // reads "JPEG Fine Large", and with quality 9 just "JPEG Large".
            const char* quality_text = quality == 1   ? " Basic"
                                       : quality == 2 ? " Normal"
                                       : quality == 3 ? " Fine"
                                                      : "";
            const char* size_text = "";
            switch (size) {
            case 0:
                size_text = " Large";
                break;
            case 1:
                size_text = " Medium";
                break;
            case 2:
                size_text = " Small";
                break;
            case 14:
                size_text = " Small1";
                break;
            case 15:
                size_text = " Small2";
                break;
            case 16:
                size_text = " Small3";
                break;
            default:
                break;
            }
            image = std::string("JPEG") + quality_text + size_text;
        } else if (kind == 6) {
            // Quality 3 decides before the size is looked at; the size only tells the other raw
            // forms apart.
            if (quality == 3) {
                image = "CRAW";
            } else {
                image = size == 0 ? "RAW" : size == 1 ? "MRAW" : size == 2 ? "SRAW" : "unknown";
            }
        } else {
            image = "unknown";
        }
        if (i > 0) out += " + ";
        out += image;
    }
    string_copy_cstr(text, out.c_str());
}

// The image count of the packed format is the number of files one release yields, so RAW with JPEG
// gives 2. A value that is not packed counts as one photo, while a packed count of 0 gives 0.
u32 mtp_canon_photos_per_capture(const MtpValue& value) {
    return value.type == MTPDATATYPE_UINT64 ? std::min<u32>(packed_byte(value.uint64, 0), 2) : 1;
}

// Image formats come first because their packed number has a meaning only to this driver; codes
// without a special case fall through to the generic texts.
void mtp_canon_compute_str(mtpdevice_t& device, string_t& text, const MtpValue& value, u16 code) {
    if (is_image_format(code)) {
        mtp_canon_image_format_text(value, text);
    } else if (code == PROP_Aperture || code == PROP_ShutterSpeed) {
        mtp_property_value_name(MTPPROTOCOL_Canon, code, value, text);
    } else {
        mtp_generic_compute_str(device, text, value, code);
    }
}

} // namespace qm
