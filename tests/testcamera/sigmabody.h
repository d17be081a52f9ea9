#pragma once
// A Sigma body for the test camera: the DeviceInfo of a Sigma fp and its vendor operations, on the
// tick clock (a FakeClock drives it; nothing sleeps).
//  - Data groups 1-4: masked fields as the camera sends them (2-byte fields: group 1 fields 9 and
//    11, group 3 fields 6 and 7); Set packets are checked (length, checksum) and their fields
//    applied; a bad packet answers Invalid_Parameter.
//  - The image database: a ring of image ids 1 to 28 with a head and a tail; each image has its statuses
//    over time, a destination and its files. SnapCommand for a capture adds the next scripted shot
//    at the tail, for autofocus an image without files with the scripted result. GetPictFileInfo2
//    lists the head image's files, GetBigPartialPictFile reads them in chunks, ClearImageDBSingle
//    frees an image (the head moves past freed images).
//  - GetCamStatus2 lists the camera status (when set) and the image ids in use; GetCamCanSetInfo5,
//    GetCamDataGroupFocus and the long packets of SetCamDataGroupFocus and SetCamOpPermission.
//  - GetCamViewFrame answers the live-view frame the test chose.
// Use it on the threads that use its camera; the camera's lock guards the handlers.

#include "testcamera/testcamera.h"

#include <map>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qm::test {

// One file of an image in the database.
struct SigmaFile {
    std::string name;
    std::string type = "JPG"; // the 4-byte file type ("JPG", "DNG")
    std::shared_ptr<const Bytes> bytes = std::make_shared<const Bytes>();
    u16 width = 6000;
    u16 height = 4000;
    u32 size = 0;    // the size the record announces; 0: the bytes' size
    u32 address = 0; // set by the body
};

// A file of the given bytes.
SigmaFile sigma_file(const std::string& name, Bytes bytes, const std::string& type = "JPG");

// What one SnapCommand for a capture makes: its files and statuses over time (ms after the command,
// status); the default: in progress (1) at once, 5 after 100 ms.
struct SigmaShot {
    std::vector<SigmaFile> files{};
    std::vector<std::pair<s64, u16>> statuses{{0, 1}, {100, 5}};
    u8 destination = 0;
};

// One entry of an item list, its elements of `width` bytes each.
struct SigmaItem {
    u16 id = 0;
    u16 type = 1;
    u32 width = 1;
    std::vector<s64> elements{};
};
// An item list as the camera sends it: elements inline when they fit in 4 bytes, else after the
// entries.
Bytes encode_sigma_items(const std::vector<SigmaItem>& items);
// A data-group reply of the fields present.
Bytes encode_sigma_group(u32 group, const std::map<u32, u16>& fields);

struct SigmaBodyOptions {
    std::string serial = "SG00001";
    std::string model = "fp";
};

class SigmaBody {
public:
    static constexpr u8 RING = 29;

    SigmaBody(TestCamera& camera, SigmaBodyOptions options = {});

    // ---- data groups ----

    void setField(u32 group, u32 field, u16 value);
    void removeField(u32 group, u32 field);
    bool hasField(u32 group, u32 field) const;
    u16 field(u32 group, u32 field) const;
    // The data of every accepted Set packet of the group, in order.
    std::vector<Bytes> groupWrites(u32 group) const;

    // ---- image database ----

    // Adds an image at the tail (its files get addresses); its id.
    u8 addImage(std::vector<SigmaFile> files, std::vector<std::pair<s64, u16>> statuses, u8 destination = 0);
    // The status the image has from delay_ms on.
    void setImageStatus(u8 id, u16 status, s64 delay_ms = 0);
    u16 imageStatus(u8 id) const;
    bool imageUsed(u8 id) const;
    u8 head() const;
    u8 tail() const;
    // Moves an empty database to the id (head = tail = id).
    void setPosition(u8 id);
    // Ids cleared with ClearImageDBSingle, in order.
    std::vector<u8> cleared() const;
    // The next SnapCommand for a capture takes the oldest queued shot, else the default shot.
    void queueShot(SigmaShot shot);
    void setDefaultShot(SigmaShot shot);
    // The result of autofocus: its status after delay_ms (default 0x8001 after 100 ms).
    void setAutofocus(u16 status, s64 delay_ms);
    // GetPictFileInfo2 lists these records instead of the head image's files (raw replies).
    void setFileListReply(std::optional<Bytes> reply);
    // GetCamStatus2's item 2 (none until set).
    void setCameraStatus(std::optional<u16> status);
    // ConfigAPI answers Access_Denied this many times.
    void refuseConfig(u32 times);

    // ---- items ----

    void setCanSetItems(std::vector<SigmaItem> items);
    void setFocusMode(u8 mode);
    u8 focusMode() const;
    void setFocusPosition(u16 position);
    u16 focusPosition() const;
    // The range item 658 keeps the position in.
    void setFocusRange(u16 min, u16 max);

    // ---- live view ----

    void setViewFrame(Bytes reply);
    // Whether a view frame is set; dropViewFrame forgets it.
    bool hasViewFrame() const { return !m_view_frame.empty(); }
    void dropViewFrame() { m_view_frame.clear(); }

    // ---- record ----

    // SnapCommand data bytes accepted, in order ({2, 1} capture, {3, 1} autofocus).
    std::vector<Bytes> snaps() const;
    // Long packets accepted: (operation, item id, item type, value).
    struct LongWrite {
        u16 operation;
        u16 item;
        u16 type;
        u32 value;
    };
    std::vector<LongWrite> longWrites() const;
    std::vector<Bytes> clockWrites() const;
    u32 badPackets() const;

private:
    struct Image {
        bool used = false;
        std::vector<std::pair<u64, u16>> timeline{};
        u8 destination = 0;
        std::vector<SigmaFile> files{};
    };

    u16 statusOf(u8 id) const;
    bool checkShort(const Bytes& data) const;
    bool checkLong(const Bytes& data) const;
    Bytes captStatus(u8 id) const;
    const SigmaFile* findFile(u32 address) const;
    u8 addImageLocked(std::vector<SigmaFile> files, std::vector<std::pair<s64, u16>> statuses,
                      u8 destination);
    void clearImage(u8 id);

    TestCamera& m_camera;
    SigmaBodyOptions m_options;
    std::map<u32, u16> m_groups[5];
    std::vector<Bytes> m_group_writes[5];
    Image m_images[RING];
    u8 m_head = 1;
    u8 m_tail = 1;
    u32 m_next_address = 0x01000000;
    std::vector<u8> m_cleared;
    std::vector<SigmaShot> m_shots;
    SigmaShot m_default_shot;
    u16 m_af_status = 0x8001;
    s64 m_af_delay = 100;
    std::optional<Bytes> m_file_list;
    std::optional<u16> m_camera_status;
    u32 m_refuse_config = 0;
    std::vector<SigmaItem> m_can_set;
    u8 m_focus_mode = 3;
    u16 m_focus_position = 500;
    u16 m_focus_min = 100;
    u16 m_focus_max = 900;
    Bytes m_view_frame;
    std::vector<Bytes> m_snaps;
    std::vector<LongWrite> m_long_writes;
    std::vector<Bytes> m_clock_writes;
    u32 m_bad_packets = 0;
};

} // namespace qm::test
