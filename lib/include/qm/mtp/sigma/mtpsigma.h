#pragma once
// The Sigma driver: the hooks of cameras of the SigmaFP protocol. These bodies are not driven
// through PTP device properties: settings travel in camera data groups (small packets of masked
// fields read and written with vendor operations), and photos are announced through an image
// database, a ring of image ids with a head and a tail that the driver polls, whose files it reads
// in chunks and clears once they are saved. Everything runs on the camera thread through the
// device's transactions, except the download (a download thread) and a latched capture (a latch
// thread), while the owner hands the device to them.

#include "qm/core/base.h"
#include "qm/core/time.h"

#include <vector>

namespace qm {

class MtpProperty;
struct datetime_t;
struct mtpbuffer_t;
struct mtpclock_t;
struct mtpdevice_t;
struct mtpobject_t;

// The vendor operations of the SigmaFP code space the driver speaks.
enum : u16 {
    SIGMAOP_GetCamDataGrp1 = 0x9012,
    SIGMAOP_GetCamDataGrp2 = 0x9013,
    SIGMAOP_GetCamDataGrp3 = 0x9014,
    SIGMAOP_GetCamCaptStatus = 0x9015,
    SIGMAOP_SetCamDataGrp1 = 0x9016,
    SIGMAOP_SetCamDataGrp2 = 0x9017,
    SIGMAOP_SetCamDataGrp3 = 0x9018,
    SIGMAOP_SetCamClockAdj = 0x9019,
    SIGMAOP_SnapCommand = 0x901B,
    SIGMAOP_ClearImageDBSingle = 0x901C,
    SIGMAOP_GetBigPartialPictFile = 0x9022,
    SIGMAOP_GetCamDataGrp4 = 0x9023,
    SIGMAOP_SetCamDataGrp4 = 0x9024,
    SIGMAOP_GetCamViewFrame = 0x902B,
    SIGMAOP_GetCamStatus2 = 0x902C,
    SIGMAOP_GetPictFileInfo2 = 0x902D,
    SIGMAOP_CloseApplication = 0x902F,
    SIGMAOP_GetCamCanSetInfo5 = 0x9030,
    SIGMAOP_GetCamDataGroupFocus = 0x9031,
    SIGMAOP_SetCamDataGroupFocus = 0x9032,
    SIGMAOP_ConfigAPI = 0x9035,
    SIGMAOP_SetCamOpPermission = 0x903A,
};

// The most bytes one GetBigPartialPictFile asks for, and the device's download chunk size.
constexpr u32 SIGMA_CHUNK_SIZE = 0x400000;
// Item lists: the most entries read.
constexpr u32 SIGMA_MAX_ITEMS = 128;

// ---- packets and replies (pure functions over bytes from the camera) ----

// A short packet: n, the n data bytes, the low 8 bits of the sum of all of them (n included).
std::vector<u8> mtp_sigma_short_packet(const std::vector<u8>& data);
// A long packet: u32 20, u32 1, u16 item id, u16 item type, u32 1, u32 value, u32 0, checksum.
std::vector<u8> mtp_sigma_long_packet(u16 item_id, u16 item_type, u32 value);
// The clock packet of a date and time (second, minute, hour, day, month, year - 2000).
std::vector<u8> mtp_sigma_clock_packet(const datetime_t& when);

// The fields of one data-group reply: byte 0 not used, two mask bytes, then the present fields in
// order (1 byte wide, 2 for group 1 fields 9 and 11 and group 3 fields 6 and 7).
struct sigmagroup_t {
    u16 present = 0; // bit n: field n was sent
    u16 fields[16] = {};
};
// False (and `out` untouched) when the reply is shorter than 3 bytes or cut inside a field.
bool mtp_sigma_parse_group(u32 group, const u8* bytes, u64 size, sigmagroup_t& out);

// One entry of an item list (u32 not used, u32 count, then 12-byte entries from offset 8).
struct sigmaitem_t {
    u16 id = 0;
    u16 type = 0;
    u32 count = 0; // element count
    u64 entry = 0; // the entry's offset in the payload
};
// The entries present: at most SIGMA_MAX_ITEMS (or `limit`), none past the payload's end. False
// for a payload without the 8-byte head.
bool mtp_sigma_parse_items(const u8* bytes, u64 size, std::vector<sigmaitem_t>& out,
                           u32 limit = SIGMA_MAX_ITEMS);
// The item's elements of `width` bytes each: inline in the entry's last 4 bytes when all of them
// fit, else at the entry's offset. False (nothing) when the first `max_count` of them (all when
// fewer) would lie outside the payload.
bool mtp_sigma_item_elements(const u8* bytes, u64 size, const sigmaitem_t& item, u32 width,
                             const u8*& elements, u32 max_count = 0xFFFFFFFF);

// One file record of GetPictFileInfo2.
struct sigmafile_t {
    u32 address = 0;
    u32 size = 0;
    char name[32] = {}; // at most 31 characters
    char type[5] = {};  // the file type's 4 bytes
    u16 width = 0;
    u16 height = 0;
};
// The file records whose offsets and 26 bytes lie inside the payload, in list order; false for a
// payload shorter than 8 bytes. A name without NUL ends at the payload's end.
bool mtp_sigma_parse_files(const u8* bytes, u64 size, std::vector<sigmafile_t>& out);

// ---- setup and session ----

// Fills the hook table and binds the fifteen settings; the Sigma settings lose their PTP codes.
// Asserts the SigmaFP protocol. No camera traffic.
void mtp_sigma_setup(mtpdevice_t& device);
// 4 MiB chunks, ConfigAPI (once more after CloseApplication when refused), the file slots of an
// earlier session forgotten (the images the camera still holds are announced again by the poll),
// Storage back to Disk, the application given the operation permission, group 3 field 15 = 2. True.
bool mtp_sigma_connect(mtpdevice_t& device);
// Live view off, the images whose files the device is done with cleared (the others stay on the
// camera), CloseApplication.
void mtp_sigma_close(mtpdevice_t& device);

// ---- packets to the camera ----

// The short packet of `data` through the data-out operation.
bool mtp_sigma_write_packet(mtpdevice_t& device, u16 operation, const std::vector<u8>& data);
// One field written: mask byte 1 holds fields 0-7, mask byte 2 fields 8-15; `bit` is the field's
// bit within that byte.
bool mtp_sigma_set_field(mtpdevice_t& device, u16 operation, u8 mask_byte, u8 bit, u8 value);
// A long packet through SetCamDataGroupFocus or SetCamOpPermission.
bool mtp_sigma_write_item(mtpdevice_t& device, u16 operation, u16 item_id, u16 item_type, u32 value);
// SetCamOpPermission: 0 the application may operate the camera, 1 the camera's own controls.
bool mtp_sigma_set_permission(mtpdevice_t& device, u32 value);

// ---- image database ----

struct sigmacaptstatus_t {
    u8 image_id = 0;
    u16 status = 0;
    u8 head = 0;
    u8 tail = 0;
    u8 destination = 0; // 0 when the reply has none
};
// GetCamCaptStatus of the image id (0: current); false for a failed or short (6 bytes or fewer)
// reply.
bool mtp_sigma_capt_status(mtpdevice_t& device, u8 image_id, sigmacaptstatus_t& out);
bool mtp_sigma_clear_image(mtpdevice_t& device, u8 image_id);
// Clears the head image until the database is empty, a query fails or 64 were cleared.
void mtp_sigma_flush_image_db(mtpdevice_t& device);

// ---- camera state ----

// Data groups 1-4 into the state; a failed or cut read of groups 1-3 changes nothing.
bool mtp_sigma_read_camera_state(mtpdevice_t& device);
bool mtp_sigma_read_ranges(mtpdevice_t& device);
bool mtp_sigma_read_focus_group(mtpdevice_t& device);
void mtp_sigma_update_battery(mtpdevice_t& device);
// The system clock's next second plus the offset, or, in the second form, the given clock's.
bool mtp_sigma_write_clock(mtpdevice_t& device, s64 offset, TimeUnit unit);
bool mtp_sigma_write_clock_at(mtpdevice_t& device, s64 offset, TimeUnit unit, const mtpclock_t& clock);
// CloseApplication answered Session_Not_Open is not counted; a General_Error to a file chunk
// (GetBigPartialPictFile) counts as a minor error, so that the download tries again; the rest as
// the generic recorder.
bool mtp_sigma_record_error(mtpdevice_t& device, u16 operation, u16 response);

// ---- capture, autofocus, image database poll, download ----

bool mtp_sigma_capture(mtpdevice_t& device);
bool mtp_sigma_autofocus(mtpdevice_t& device);
// The capture or autofocus in progress, then the image database: files announced, errors and
// read-out images cleared, the lock-up watch.
void mtp_sigma_poll_events(mtpdevice_t& device);
// The object's file read in chunks into the buffer (on the download thread). A short file fails;
// the slot stays used until the device is done with the object, and the next poll clears the image.
bool mtp_sigma_download_object(mtpdevice_t& device, mtpobject_t& object, mtpbuffer_t& buffer);
// The device is done with the file of the handle (its file saved, or given up on purpose): its slot
// is marked released, and the next poll (or the close) clears the image and frees the slot.
void mtp_sigma_complete_transfer(mtpdevice_t& device, u32 handle, bool transferred, bool ok);
// The camera is busy without progress and without a free frame buffer: after 5 s it is reported
// once and its status set to Error on every such poll; progress sets it Ready again.
void mtp_sigma_check_lockup(mtpdevice_t& device, u32 key, u16 camera_status);

// ---- settings ----

// The text of a Sigma value of the setting type (CameraPropertyType); false when it has none.
// Exposure values (aperture, shutter speed, ISO) are named by the nearest entry of their series.
bool mtp_sigma_value_name(u8 type, u32 value, string_t& out);
// Installs the Sigma hooks of the setting (by its type); settings without them are left alone.
void mtp_sigma_bind_setting(MtpProperty& property);
// Aperture, ShutterSpeed, ISO, Exposure: rows in thirds over the camera's range (ISO "Auto" first,
// code 256); without a range the current value alone, not writeable.
bool mtp_sigma_refresh_exposure(mtpdevice_t& device, MtpProperty& property);
bool mtp_sigma_select_exposure(mtpdevice_t& device, MtpProperty& property, s32 index);
// Quality, ProgramMode, MeteringMode, WhiteBalance: data group 2 fields.
bool mtp_sigma_refresh_enum(mtpdevice_t& device, MtpProperty& property);
bool mtp_sigma_select_enum(mtpdevice_t& device, MtpProperty& property, s32 index);
// The seven drive modes (drive mode in group 2, continuous speed in group 4).
bool mtp_sigma_refresh_drive_mode(mtpdevice_t& device, MtpProperty& property);
bool mtp_sigma_select_drive_mode(mtpdevice_t& device, MtpProperty& property, s32 index);
// "Disk" downloads the images, "Buffer" keeps them on the camera; no camera traffic.
bool mtp_sigma_refresh_storage(mtpdevice_t& device, MtpProperty& property);
bool mtp_sigma_select_storage(mtpdevice_t& device, MtpProperty& property, s32 index);
bool mtp_sigma_refresh_focus_mode(mtpdevice_t& device, MtpProperty& property);
bool mtp_sigma_select_focus_mode(mtpdevice_t& device, MtpProperty& property, s32 index);
// "App" (permission 0) or "Camera" (permission 1).
bool mtp_sigma_refresh_control_mode(mtpdevice_t& device, MtpProperty& property);
bool mtp_sigma_select_control_mode(mtpdevice_t& device, MtpProperty& property, s32 index);
// Moves by delta rows, clamped to the range; the same row writes nothing.
bool mtp_sigma_step(mtpdevice_t& device, MtpProperty& property, s32 delta);

// ---- live view and focus ----

// Fills the live view and focus slots.
void mtp_sigma_install_liveview(mtpdevice_t& device);
// Data group 2 field 1 = 2 (on) or 0 (off); in Camera control mode between permissions 0 and 1.
bool mtp_sigma_enable_liveview(mtpdevice_t& device, bool enable);
void mtp_sigma_update_liveview(mtpdevice_t& device);
// GetCamViewFrame: a frame whose length checks out replaces the previous one.
void mtp_sigma_get_liveview_image(mtpdevice_t& device);
// Focus-group item 81 moved by a FocusStep within the range of item 658.
bool mtp_sigma_move_focus(mtpdevice_t& device, u8 step);

} // namespace qm
