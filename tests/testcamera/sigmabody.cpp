// The test camera's Sigma body: data groups, the image database ring on the tick clock, chunked
// file reads, item lists and the long packets.

#include "testcamera/sigmabody.h"

#include "qm/core/time.h"

#include <algorithm>
#include <cstdio>

namespace qm::test {

namespace {

// Registers handlers on a TestCamera that read and change the state of one SigmaBody, while the
// setters and getters let a test script that state and inspect what arrived. A snap appends an
// image at m_tail; the host then polls its status, lists the files at m_head, reads them by
// address and clears the id, which lets m_head advance. Statuses are stored with the tick at which
// they fall due and worked out when asked for, so advancing the clock is enough to change a reply.
// The handlers capture this, so the body must outlive the camera's use of them.
constexpr u16 OP_GetCamDataGrp1 = 0x9012;
constexpr u16 OP_GetCamDataGrp2 = 0x9013;
constexpr u16 OP_GetCamDataGrp3 = 0x9014;
constexpr u16 OP_GetCamCaptStatus = 0x9015;
constexpr u16 OP_SetCamDataGrp1 = 0x9016;
constexpr u16 OP_SetCamDataGrp2 = 0x9017;
constexpr u16 OP_SetCamDataGrp3 = 0x9018;
constexpr u16 OP_SetCamClockAdj = 0x9019;
constexpr u16 OP_SnapCommand = 0x901B;
constexpr u16 OP_ClearImageDBSingle = 0x901C;
constexpr u16 OP_GetBigPartialPictFile = 0x9022;
constexpr u16 OP_GetCamDataGrp4 = 0x9023;
constexpr u16 OP_SetCamDataGrp4 = 0x9024;
constexpr u16 OP_GetCamViewFrame = 0x902B;
constexpr u16 OP_GetCamStatus2 = 0x902C;
constexpr u16 OP_GetPictFileInfo2 = 0x902D;
constexpr u16 OP_CloseApplication = 0x902F;
constexpr u16 OP_GetCamCanSetInfo5 = 0x9030;
constexpr u16 OP_GetCamDataGroupFocus = 0x9031;
constexpr u16 OP_SetCamDataGroupFocus = 0x9032;
constexpr u16 OP_ConfigAPI = 0x9035;
constexpr u16 OP_SetCamOpPermission = 0x903A;

// The encoder and the Set handlers both take field widths from here. If they disagreed, each field
// after the wrong one would be read from a shifted position.
u32 width_of(u32 group, u32 field) {
    if (group == 1 && (field == 9 || field == 11)) return 2;
    if (group == 3 && (field == 6 || field == 7)) return 2;
    return 1;
}

// Image ids run from 1 to RING - 1: id 0 asks for the current status.
u8 next(u8 id) {
    // Wraps 28 to 1, so slot 0 of m_images is never handed out.
    return u8(id + 1 >= SigmaBody::RING ? 1 : id + 1);
}

// Turns a delay into an absolute tick, which statusOf can compare directly with the current time.
u64 ticks_after(s64 ms) {
    return time_ticks() + time_to_ticks(ms, TimeUnit::Milliseconds);
}

} // namespace

// The bytes sit behind a shared pointer to const, so copying a SigmaFile into a shot or an image
// shares the content instead of duplicating it.
SigmaFile sigma_file(const std::string& name, Bytes bytes, const std::string& type) {
    SigmaFile file;
    file.name = name;
    file.type = type;
    file.bytes = std::make_shared<const Bytes>(std::move(bytes));
    return file;
}

// Writes an 8-byte header, one 12-byte entry per item (id, type, element count, then data or
// offset), and finally the data that did not fit in an entry. The count is in elements, not bytes,
// so a reader needs the type to know how much data to take.
Bytes encode_sigma_items(const std::vector<SigmaItem>& items) {
    Bytes out;
    put_u32(out, 0);
    put_u32(out, u32(items.size()));
    // Offsets count from the start of the reply. With the six default can-set items the tail
    // starts at 8 + 12 * 6 = 80; item 210 has 6 bytes and gets offset 80, item 212 gets 86.
    const size_t tail_start = 8 + 12 * items.size();
    Bytes tail;
    for (const SigmaItem& item : items) {
        put_u16(out, item.id);
        put_u16(out, item.type);
        put_u32(out, u32(item.elements.size()));
        Bytes elements;
        for (const s64 value : item.elements) {
            // Low byte first, from the two's complement form, so a negative value survives the cut
            // to its width: -768 in 2 bytes becomes 00 FD.
            for (u32 i = 0; i < item.width; ++i)
                elements.push_back(u8(u64(value) >> (8 * i)));
        }
        // Short data is padded to 4 bytes to keep the entry at 12. Three 1-byte elements 1, 3, 4
        // are stored as 01 03 04 00.
        if (elements.size() <= 4) {
            elements.resize(4, 0);
            out.insert(out.end(), elements.begin(), elements.end());
        } else {
            put_u32(out, u32(tail_start + tail.size()));
            tail.insert(tail.end(), elements.begin(), elements.end());
        }
    }
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// The map iterates in ascending field order, which is the order of the mask bits, so a reader can
// match values to bits without field numbers in the data. Field numbers must be below 16 to have a
// bit. Group 4 with field 7 = 0 gives 00 80 00 00: a leading 0, the mask 0x0080 low byte first,
// then the value.
Bytes encode_sigma_group(u32 group, const std::map<u32, u16>& fields) {
    Bytes out{0, 0, 0};
    u16 mask = 0;
    for (const auto& [field, value] : fields) {
        mask = u16(mask | (1u << field));
        out.push_back(u8(value));
        if (width_of(group, field) == 2) out.push_back(u8(value >> 8));
    }
    out[1] = u8(mask);
    out[2] = u8(mask >> 8);
    return out;
}

SigmaBody::SigmaBody(TestCamera& camera, SigmaBodyOptions options)
    : m_camera(camera), m_options(std::move(options)) {
    // Starting values, keyed by field number. A field missing here is left out of the mask until
    // setField or an accepted Set packet adds it.
    m_groups[1] = {{0, 0x60}, {1, 0x20},   {3, 0},  {4, 0x30},    {5, 0},
                   {8, 10},   {9, 0x1234}, {10, 0}, {11, 0x0102}, {12, 1}};
    m_groups[2] = {{0, 1}, {1, 0}, {2, 4}, {3, 1}, {13, 1}, {15, 2}};
    m_groups[3] = {{6, 0x0A0B}, {7, 0x0C0D}, {15, 0}};
    m_groups[4] = {{7, 0}};
    m_can_set = {
        {600, 1, 1, {1, 3, 4}},        {210, 2, 2, {256, 1792, 85}}, {212, 2, 2, {-768, 3072, 85}},
        {215, 2, 2, {1024, 2560, 85}}, {217, 2, 2, {-768, 768, 85}}, {658, 2, 2, {100, 900}},
    };

    // Index 0 is a filler, so that the group number indexes both tables directly.
    static constexpr u16 GET_GROUPS[] = {0, OP_GetCamDataGrp1, OP_GetCamDataGrp2, OP_GetCamDataGrp3,
                                         OP_GetCamDataGrp4};
    static constexpr u16 SET_GROUPS[] = {0, OP_SetCamDataGrp1, OP_SetCamDataGrp2, OP_SetCamDataGrp3,
                                         OP_SetCamDataGrp4};
    for (u32 g = 1; g <= 4; ++g) {
        camera.addOperation(GET_GROUPS[g], TestDirection::DataIn, [this, g](TestCamera&, TestCall& call) {
            call.data_in = encode_sigma_group(g, m_groups[g]);
            return u16(ptp::RC_OK);
        });
        camera.addOperation(SET_GROUPS[g], TestDirection::DataOut, [this, g](TestCamera&, TestCall& call) {
            const Bytes& d = call.data_out;
            // checkShort has to run first: it proves that the packet is as long as its length byte
            // says. The minimum of 4 is the length byte, two mask bytes and the checksum.
            if (!checkShort(d) || d.size() < 4) {
                ++m_bad_packets;
                return u16(ptp::RC_InvalidParameter);
            }
            const u16 mask = u16(d[1] | (d[2] << 8));
            size_t at = 3;
            // Values are collected here first, so a packet that turns out too short for its mask
            // leaves the group as it was.
            std::map<u32, u16> applied;
            for (u32 field = 0; field < 16; ++field) {
                if (!(mask & (1u << field))) continue;
                const u32 width = width_of(g, field);
                // The last byte is the checksum and must not be taken for a value. For group 1,
                // the packet 04 00 02 34 12 4C has mask 0x0200, so field 9 takes bytes 3 and 4 and
                // becomes 0x1234.
                if (at + width > d.size() - 1) {
                    ++m_bad_packets;
                    return u16(ptp::RC_InvalidParameter);
                }
                applied[field] = width == 2 ? u16(d[at] | (d[at + 1] << 8)) : d[at];
                at += width;
            }
            for (const auto& [field, value] : applied)
                m_groups[g][field] = value;
            // Keeps the mask and the values, without the length byte and the checksum.
            m_group_writes[g].push_back(Bytes(d.begin() + 1, d.end() - 1));
            return u16(ptp::RC_OK);
        });
    }
    camera.addOperation(OP_GetCamCaptStatus, TestDirection::DataIn, [this](TestCamera&, TestCall& call) {
        call.data_in = captStatus(u8(param_at(call, 0)));
        return u16(ptp::RC_OK);
    });
    // Both kinds of snap take an id in the ring, so the host has to clear an autofocus result just
    // as it clears a photo. A first data byte of 2 means capture; other values are handled as
    // autofocus.
    camera.addOperation(OP_SnapCommand, TestDirection::DataOut, [this](TestCamera&, TestCall& call) {
        const Bytes& d = call.data_out;
        if (!checkShort(d) || d.size() != 4) {
            ++m_bad_packets;
            return u16(ptp::RC_InvalidParameter);
        }
        m_snaps.push_back(Bytes(d.begin() + 1, d.end() - 1));
        if (d[1] == 2) {
            SigmaShot shot = m_default_shot;
            if (!m_shots.empty()) {
                shot = m_shots.front();
                m_shots.erase(m_shots.begin());
            } else if (shot.files.empty()) {
                // A default shot without files gets the stock test photo. The number in its name
                // comes from m_snaps, which also counts autofocus commands: one autofocus and then
                // a capture gives SDIM0002.JPG. A queued shot without files stays without files.
                TestObject photo = test_object_file(test_camera_data("capture.jpg"));
                char name[32];
                std::snprintf(name, sizeof(name), "SDIM%04u.JPG", unsigned(m_snaps.size()));
                shot.files.push_back(sigma_file(name, *photo.bytes));
            }
            addImageLocked(shot.files, shot.statuses, shot.destination);
        } else {
            addImageLocked({}, {{0, 1}, {m_af_delay, m_af_status}}, 0);
        }
        return u16(ptp::RC_OK);
    });
    camera.addOperation(OP_ClearImageDBSingle, TestDirection::DataOut, [this](TestCamera&, TestCall& call) {
        const u8 id = u8(param_at(call, 0));
        // The id travels twice, as the parameter and as a single data byte, and the two must
        // agree.
        if (call.data_out.size() != 1 || call.data_out[0] != id) {
            ++m_bad_packets;
            return u16(ptp::RC_InvalidParameter);
        }
        m_cleared.push_back(id);
        clearImage(id);
        return u16(ptp::RC_OK);
    });
    camera.addOperation(OP_GetPictFileInfo2, TestDirection::DataIn, [this](TestCamera&, TestCall& call) {
        // A scripted reply is sent unchanged on each request until setFileListReply takes it away.
        if (m_file_list) {
            call.data_in = *m_file_list;
            return u16(ptp::RC_OK);
        }
        std::vector<const SigmaFile*> files;
        if (m_head != m_tail && m_head < RING && m_images[m_head].used) {
            for (const SigmaFile& f : m_images[m_head].files)
                files.push_back(&f);
        }
        Bytes out;
        put_u32(out, 0);
        put_u32(out, u32(files.size()));
        // The layout is an 8-byte header, a 4-byte offset per file, a 26-byte record per file,
        // then the zero-terminated names. With one file the record starts at 12 and its name at
        // 38. A change to the record's fields must change the 26 here and in the two sums below.
        const size_t records = 8 + 4 * files.size();
        for (size_t i = 0; i < files.size(); ++i)
            put_u32(out, u32(records + 26 * i));
        size_t names = records + 26 * files.size();
        for (const SigmaFile* f : files) {
            put_u32(out, f->address);
            // The announced size can differ from the real one, while the chunk reads below go by
            // the real bytes.
            put_u32(out, f->size ? f->size : u32(f->bytes->size()));
            put_u32(out, 0);
            put_u32(out, u32(names));
            std::string type = f->type;
            // Pads the type with zeros, or cuts it, to the 4 bytes the record has for it.
            type.resize(4, '\0');
            out.insert(out.end(), type.begin(), type.end());
            put_u16(out, f->width);
            put_u16(out, f->height);
            out.push_back(0);
            out.push_back(0);
            names += f->name.size() + 1;
        }
        for (const SigmaFile* f : files) {
            out.insert(out.end(), f->name.begin(), f->name.end());
            out.push_back(0);
        }
        call.data_in = out;
        return u16(ptp::RC_OK);
    });
    camera.addOperation(OP_GetBigPartialPictFile, TestDirection::DataIn, [this](TestCamera&, TestCall& call) {
        // Searches all used images, not just the head, so a file can be read until its image is
        // cleared.
        const SigmaFile* file = findFile(param_at(call, 0));
        if (!file) return u16(ptp::RC_InvalidParameter);
        const u64 offset = param_at(call, 1);
        const u64 size = file->bytes->size();
        // Shortens the chunk to what is left. For a 10-byte file, offset 8 and a request for 4
        // bytes give n = 2 and a closing flag of 0; offset 0 with the same request gives 4 bytes
        // and a flag of 1, since more follows.
        const u64 n = offset >= size ? 0 : std::min<u64>(param_at(call, 2), size - offset);
        Bytes out;
        out.reserve(n + 6);
        put_u32(out, u32(n));
        out.insert(out.end(), file->bytes->begin() + offset, file->bytes->begin() + offset + n);
        put_u16(out, offset + n < size ? 1 : 0);
        call.data_in = std::move(out);
        return u16(ptp::RC_OK);
    });
    camera.addOperation(OP_GetCamStatus2, TestDirection::DataIn, [this](TestCamera&, TestCall& call) {
        std::vector<SigmaItem> items;
        if (m_camera_status) items.push_back({2, 2, 2, {*m_camera_status}});
        // Item 5 is sent even when no image is in use, then with zero elements.
        SigmaItem ids{5, 1, 1, {}};
        for (u8 id = 0; id < RING; ++id) {
            if (m_images[id].used) ids.elements.push_back(id);
        }
        items.push_back(ids);
        call.data_in = encode_sigma_items(items);
        return u16(ptp::RC_OK);
    });
    camera.addOperation(OP_GetCamCanSetInfo5, TestDirection::DataIn, [this](TestCamera&, TestCall& call) {
        std::vector<SigmaItem> items = m_can_set;
        for (SigmaItem& item : items) {
            // The range from setFocusRange replaces whatever elements item 658 was given, so the
            // announced range matches the one that focus writes are clamped to.
            if (item.id == 658) item.elements = {m_focus_min, m_focus_max};
        }
        call.data_in = encode_sigma_items(items);
        return u16(ptp::RC_OK);
    });
    camera.addOperation(OP_GetCamDataGroupFocus, TestDirection::DataIn, [this](TestCamera&, TestCall& call) {
        call.data_in = encode_sigma_items({{1, 1, 1, {m_focus_mode}}, {81, 3, 2, {m_focus_position}}});
        return u16(ptp::RC_OK);
    });
    // Builds the handler for both long-packet operations. The operation is captured by value
    // because the handler runs long after this constructor has returned.
    auto long_write = [this](u16 operation) {
        return [this, operation](TestCamera&, TestCall& call) {
            const Bytes& d = call.data_out;
            if (!checkLong(d)) {
                ++m_bad_packets;
                return u16(ptp::RC_InvalidParameter);
            }
            const u16 item = u16(d[8] | (d[9] << 8));
            const u16 type = u16(d[10] | (d[11] << 8));
            const u32 value = get_u32(d, 16);
            m_long_writes.push_back({operation, item, type, value});
            if (operation == OP_SetCamDataGroupFocus && item == 1) m_focus_mode = u8(value);
            // A position outside the range is moved to its nearest end: with 100 to 900, a write
            // of 1000 stores 900, while m_long_writes keeps the 1000. std::clamp needs the minimum
            // not to exceed the maximum.
            if (operation == OP_SetCamDataGroupFocus && item == 81)
                m_focus_position = u16(std::clamp<u32>(value, m_focus_min, m_focus_max));
            return u16(ptp::RC_OK);
        };
    };
    camera.addOperation(OP_SetCamDataGroupFocus, TestDirection::DataOut, long_write(OP_SetCamDataGroupFocus));
    camera.addOperation(OP_SetCamOpPermission, TestDirection::DataOut, long_write(OP_SetCamOpPermission));
    camera.addOperation(OP_ConfigAPI, TestDirection::DataIn, [this](TestCamera&, TestCall& call) {
        if (m_refuse_config > 0) {
            --m_refuse_config;
            return u16(ptp::RC_AccessDenied);
        }
        call.data_in = {1, 0, 0, 0};
        return u16(ptp::RC_OK);
    });
    camera.addOperation(OP_CloseApplication, TestDirection::DataOut,
                        [](TestCamera&, TestCall&) { return u16(ptp::RC_OK); });
    camera.addOperation(OP_SetCamClockAdj, TestDirection::DataOut, [this](TestCamera&, TestCall& call) {
        // Eight bytes are the length byte, six data bytes and the checksum. Unlike the snap and
        // group records, the whole packet is kept.
        if (!checkShort(call.data_out) || call.data_out.size() != 8) {
            ++m_bad_packets;
            return u16(ptp::RC_InvalidParameter);
        }
        m_clock_writes.push_back(call.data_out);
        return u16(ptp::RC_OK);
    });
    camera.addOperation(OP_GetCamViewFrame, TestDirection::DataIn, [this](TestCamera&, TestCall& call) {
        call.data_in = m_view_frame;
        return u16(ptp::RC_OK);
    });

    // Starts from the camera's present DeviceInfo, so fields not set here keep their values.
    TestDeviceInfo info = camera.deviceInfo();
    info.manufacturer = "SIGMA";
    info.model = m_options.model;
    info.serial_number = m_options.serial;
    info.device_version = "5.00";
    camera.setDeviceInfo(info);
}

// The group indexes m_groups directly and must be 1 to 4. For a 1-byte field only the low byte of
// the value is sent.
void SigmaBody::setField(u32 group, u32 field, u16 value) {
    m_groups[group][field] = value;
}

void SigmaBody::removeField(u32 group, u32 field) {
    m_groups[group].erase(field);
}

bool SigmaBody::hasField(u32 group, u32 field) const {
    return m_groups[group].count(field) > 0;
}

// Returns 0 for an absent field too; hasField tells the two cases apart.
u16 SigmaBody::field(u32 group, u32 field) const {
    const auto it = m_groups[group].find(field);
    return it == m_groups[group].end() ? 0 : it->second;
}

std::vector<Bytes> SigmaBody::groupWrites(u32 group) const {
    return m_group_writes[group];
}

u8 SigmaBody::addImage(std::vector<SigmaFile> files, std::vector<std::pair<s64, u16>> statuses,
                       u8 destination) {
    return addImageLocked(std::move(files), std::move(statuses), destination);
}

// Takes the slot at m_tail, wiping what it held, and fixes the due ticks from the current time.
// Since m_head == m_tail means an empty database, at most 27 images can wait at once; a 28th would
// bring the tail round to the head.
u8 SigmaBody::addImageLocked(std::vector<SigmaFile> files, std::vector<std::pair<s64, u16>> statuses,
                             u8 destination) {
    const u8 id = m_tail;
    Image& image = m_images[id];
    image = Image{};
    image.used = true;
    image.destination = destination;
    for (const auto& [delay, status] : statuses)
        image.timeline.push_back({ticks_after(delay), status});
    for (SigmaFile& file : files) {
        // Addresses are unique across images, because a chunk read names a file by address alone.
        // The first file gets 0x01000000, the second 0x02000000; an address set by the caller is
        // overwritten.
        file.address = m_next_address;
        m_next_address += 0x01000000;
        image.files.push_back(std::move(file));
    }
    m_tail = next(m_tail);
    return id;
}

void SigmaBody::setImageStatus(u8 id, u16 status, s64 delay_ms) {
    // Appends to the timeline, and the last entry that is due wins. On a slot not in use the
    // status still reads 0, and adding an image there drops the entry.
    m_images[id % RING].timeline.push_back({ticks_after(delay_ms), status});
}

u16 SigmaBody::imageStatus(u8 id) const {
    return statusOf(id);
}

bool SigmaBody::imageUsed(u8 id) const {
    return id < RING && m_images[id].used;
}

u8 SigmaBody::head() const {
    return m_head;
}

u8 SigmaBody::tail() const {
    return m_tail;
}

// Moves the two ends without touching the images. Multiples of 29, 0 included, become 1, which
// keeps slot 0 out of use.
void SigmaBody::setPosition(u8 id) {
    m_head = m_tail = u8(id % RING == 0 ? 1 : id % RING);
}

std::vector<u8> SigmaBody::cleared() const {
    return m_cleared;
}

void SigmaBody::queueShot(SigmaShot shot) {
    m_shots.push_back(std::move(shot));
}

void SigmaBody::setDefaultShot(SigmaShot shot) {
    m_default_shot = std::move(shot);
}

// Affects later autofocus commands; images already added keep the timeline they were given.
void SigmaBody::setAutofocus(u16 status, s64 delay_ms) {
    m_af_status = status;
    m_af_delay = delay_ms;
}

void SigmaBody::setFileListReply(std::optional<Bytes> reply) {
    m_file_list = std::move(reply);
}

void SigmaBody::setCameraStatus(std::optional<u16> status) {
    m_camera_status = status;
}

void SigmaBody::refuseConfig(u32 times) {
    m_refuse_config = times;
}

void SigmaBody::setCanSetItems(std::vector<SigmaItem> items) {
    m_can_set = std::move(items);
}

void SigmaBody::setFocusMode(u8 mode) {
    m_focus_mode = mode;
}

u8 SigmaBody::focusMode() const {
    return m_focus_mode;
}

// Stores the position as given, without the clamping a write from the host goes through.
void SigmaBody::setFocusPosition(u16 position) {
    m_focus_position = position;
}

u16 SigmaBody::focusPosition() const {
    return m_focus_position;
}

// Leaves the current position alone, even if it now lies outside the range.
void SigmaBody::setFocusRange(u16 min, u16 max) {
    m_focus_min = min;
    m_focus_max = max;
}

void SigmaBody::setViewFrame(Bytes reply) {
    m_view_frame = std::move(reply);
}

std::vector<Bytes> SigmaBody::snaps() const {
    return m_snaps;
}

std::vector<SigmaBody::LongWrite> SigmaBody::longWrites() const {
    return m_long_writes;
}

std::vector<Bytes> SigmaBody::clockWrites() const {
    return m_clock_writes;
}

u32 SigmaBody::badPackets() const {
    return m_bad_packets;
}

// Scans in the order of insertion, not of due time. With 1 due at 0 ms and 5 at 100 ms, adding
// status 2 for 50 ms gives 2 from then on, also after 100 ms, because it was appended last.
u16 SigmaBody::statusOf(u8 id) const {
    if (id >= RING || !m_images[id].used) return 0;
    const u64 now = time_ticks();
    u16 status = 0;
    for (const auto& [due, value] : m_images[id].timeline) {
        if (due <= now) status = value;
    }
    return status;
}

// The length byte counts neither itself nor the checksum, but the sum includes it. Thus 02 02 01
// 05 passes: 2 + 2 bytes long, and 2 + 2 + 1 = 5. The size test comes first because an empty
// packet has no data[0].
bool SigmaBody::checkShort(const Bytes& data) const {
    if (data.size() < 2 || size_t(data[0]) + 2 != data.size()) return false;
    u32 sum = 0;
    for (size_t i = 0; i + 1 < data.size(); ++i)
        sum += data[i];
    return u8(sum) == data.back();
}

// The length word of 20 covers the bytes between itself and the checksum: 4 + 20 + 1 = 25. The
// count at offset 12 must be 1, as the handler reads a single value at offset 16.
bool SigmaBody::checkLong(const Bytes& data) const {
    if (data.size() != 25 || get_u32(data, 0) != 20 || get_u32(data, 4) != 1 || get_u32(data, 12) != 1)
        return false;
    u32 sum = 0;
    for (size_t i = 0; i + 1 < data.size(); ++i)
        sum += data[i];
    return u8(sum) == data.back();
}

// For id 0 it reports the head image, with status 0 when nothing is waiting. After one default
// capture on a new body and 100 ms, the reply is 00 01 01 02 05 00 00: id 1, head 1, tail 2,
// status 5, destination 0.
Bytes SigmaBody::captStatus(u8 id) const {
    const u8 shown = id == 0 ? m_head : id;
    const u16 status = id == 0 ? (m_head != m_tail ? statusOf(m_head) : 0) : statusOf(id);
    const u8 destination = shown < RING && m_images[shown].used ? m_images[shown].destination : 0;
    return Bytes{0, shown, m_head, m_tail, u8(status), u8(status >> 8), destination};
}

// The pointer leads into m_images and holds until that image is cleared or its slot is reused.
const SigmaFile* SigmaBody::findFile(u32 address) const {
    for (const Image& image : m_images) {
        if (!image.used) continue;
        for (const SigmaFile& file : image.files) {
            if (file.address == address) return &file;
        }
    }
    return nullptr;
}

// Images may be cleared in any order. With 1, 2 and 3 waiting, clearing 2 leaves the head at 1;
// clearing 1 then moves it past both to 3. The loop stops at the tail, where the database is
// empty.
void SigmaBody::clearImage(u8 id) {
    if (id >= RING) return;
    m_images[id] = Image{};
    while (m_head != m_tail && !m_images[m_head].used)
        m_head = next(m_head);
}

} // namespace qm::test
