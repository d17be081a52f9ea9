#pragma once
// The ObjectInfo data set: the description of one object (a photo, a video, a folder) on a camera's
// card, read when the object appears. The record owns its texts; it belongs to the thread that reads
// it. A zero-initialised record must still be given mtpobjectinfo_init. Also here: the object
// format classifications the object layer uses to name and treat downloads.

#include "qm/core/base.h"
#include "qm/core/enums.h"
#include "qm/core/time.h"

namespace qm {

struct mtpbuffer_t;

enum : u16 { MTPFORMAT_Undefined = 0x3000 };

struct mtpobjectinfo_t {
    u8 protocol = 0; // MtpProtocol: the code space in which the format is named
    u32 handle = 0;  // the object handle the data set was read for
    u32 storage_id = 0;
    u16 format = MTPFORMAT_Undefined;
    u16 protection = 0;
    u32 num_bytes = 0; // compressed size
    u16 thumb_format = MTPFORMAT_Undefined;
    u32 thumb_num_bytes = 0;
    u32 thumb_width = 0;
    u32 thumb_height = 0;
    u32 width = 0;
    u32 height = 0;
    u32 depth = 0; // bit depth
    u32 parent_object = 0;
    u16 association_type = 0;
    u32 association_desc = 0;
    u32 seq_num = 0;
    string_t filename{};
    datetime_t capture_date{};      // invalid when the camera sent none
    datetime_t modification_date{}; // invalid when the camera sent none
    string_t persistent_id{};       // 32 hexadecimal digits once read with mtpbuffer_read_puoid
};

// ---- life cycle ----

void mtpobjectinfo_init(mtpobjectinfo_t& info);
void mtpobjectinfo_free(mtpobjectinfo_t& info);
// dst becomes a deep copy of src (texts shared copy-on-write).
void mtpobjectinfo_copy(mtpobjectinfo_t& dst, const mtpobjectinfo_t& src);

// ---- reading ----

// Parses the ObjectInfo data set of the object `handle`. Sets protocol and handle, resets the
// storage id, the format and both dates, then reads the fields in wire order; the first one that
// cannot be read is logged ("failed to extract PTP objectinfo: <field>", Error, Camera) and the
// result is false. The two dates that follow the file name are optional: a missing or malformed
// date stays invalid. The trailing keywords are not read.
bool mtpbuffer_read_objectinfo(mtpobjectinfo_t& info, u8 protocol, u32 handle, const mtpbuffer_t& buffer,
                               u64& offset);
// Reads a 16-byte persistent unique object id into persistent_id: 32 lower-case hexadecimal digits,
// most significant byte (the last on the wire) first. A short payload logs "failed to extract PUOID
// for objectinfo" (Error, Camera) and fails, leaving the id as it was.
bool mtpbuffer_read_puoid(mtpobjectinfo_t& info, const mtpbuffer_t& buffer, u64& offset);

// ---- queries ----

// Appends the readable listing, each line starting with a line feed and `indent` spaces.
void mtpobjectinfo_print(const mtpobjectinfo_t& info, string_t& text, u32 indent);
// AVI, MPEG, ASF, MOV and the MTP video formats; for Canon objects also Canon's two MOV formats.
bool mtpobjectinfo_is_video(const mtpobjectinfo_t& info);

// The image format of an object format in a protocol's code space: JPEG, PNG, TIFF, the vendor raw
// formats of Canon and Sony Alpha, else IMAGEFORMAT_Unknown.
ImageFormat mtp_format_image_format(u8 protocol, u16 format);
// The short name of an object format ("JPG", "CR3" ...), else the format's name in the code space
// (empty when it has none). A constant text.
const string_t& mtp_format_short_name(u8 protocol, u16 format);

} // namespace qm
