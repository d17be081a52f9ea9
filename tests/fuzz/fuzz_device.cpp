/*
 * Runs a camera driver against a simulated camera on a fake clock, and lets one opened device
 * serve many fuzz inputs. FuzzDevice ties together clock, camera and driver record; FuzzKeptDevice
 * holds one such device per thread and body, with a snapshot of the record taken right after
 * opening. An input calls begin, sets the answers the camera gives, runs driver code and ends with
 * reset. Reset either puts the snapshot back in place or, when the input changed something that
 * cannot be undone so, builds the device anew. Debug builds compare the device with its snapshot
 * at each begin.
 */
#include "fuzz/fuzz_device.h"

#include "fuzz/fuzz_catalogue.h"

#include "qm/camera/camerafields.h"
#include "qm/camera/cameracontext.h"
#include "qm/core/msg.h"
#include "qm/core/timehooks.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/mtp/mtpproperty.h"
#include "qm/core/buffer.h"
#include "qm/core/stringarray.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtppropertyinfo.h"
#include "qm/mtp/mtpvalue.h"
#include "mtp/mtpdevice_internal.h"
#include "qm/schema/schema_context.h"
#include "support/tempdir.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <memory>

namespace qm::test {

namespace {

// The clock that the driver's sleeps move: that of the device made or begun last. It is one
// variable for the whole process, unlike the thread-local ones further down, and null while no
// sleeper is installed.
FakeClock* g_clock = nullptr;

// Every sleep of the driver moves the fake clock on at once.
void advance_clock(s64 value, TimeUnit unit) {
    if (g_clock) g_clock->advance(value, unit);
}

// The folders photos would be saved in; made once for the process (nothing is saved by the
// targets, which never download).
const TempDir& photo_folder() {
    static const TempDir folder;
    return folder;
}

// Packs the two paths into an object message and hands it to the camera context as options. The
// constructor calls this after it has opened that context.
void set_photo_folders() {
    msgbuilder_t builder{};
    msgbuilder_init(builder);
    msgbuilder_lock(builder);
    msgbuilder_begin(builder, 4096, MSGDATATYPE_Object);
    msgbuilder_add_str(builder, CAMFIELD_DownloadPath, String(photo_folder().file("photos").c_str()));
    msgbuilder_add_str(builder, CAMFIELD_FallbackPath, String(photo_folder().file("fallback").c_str()));
    msg_t* msg = nullptr;
    if (msgbuilder_end(builder, &msg) && msg) CameraContext().setOptions(msg_data(msg));
    msgbuilder_unlock(builder);
    msgbuilder_term(builder);
}

} // namespace

// The sleeper and the fake clock are in place before anything of the driver runs, so no wait takes
// real time. A catalogue that does not open shows up in m_ready, which open() tests, because a
// constructor has no result to return.
FuzzDevice::FuzzDevice(bool kept) : m_kept(kept) {
    g_clock = &clock;
    time_set_sleeper(advance_clock);
    camera.useFakeClock(clock);
    MtpContext open_protocol(true);
    CameraContext options(true);
    set_photo_folders();
    // A kept device joins a catalogue already open on the thread and leaves its rows alone, since
    // other kept devices share it. Any other device, and the first kept one, goes through
    // fuzz_catalogue_begin, which opens or empties it.
    m_ready = (kept && SchemaContext(false).isOpen()) || fuzz_catalogue_begin(nullptr);
    mtp_device_init(device);
}

FuzzDevice::~FuzzDevice() {
    close();
    mtp_device_cancel_downloads(device);
    mtp_device_reset_counters(device);
    mtp_device_term(device);
    // The contexts and the sleeper are shared by the thread's kept devices, so a kept device must
    // leave them as they are when it goes; endAll takes them down after the last one.
    if (m_kept) return;
    CameraContext().close();
    MtpContext(false).close();
    time_set_sleeper(nullptr);
    g_clock = nullptr;
}

bool FuzzDevice::open() {
    if (!m_ready) return false;
    const TestCallbacks cb = camera.callbacks();
    return mtp_device_open(device, cb.command, cb.read, cb.write, cb.has_event, cb.pop_event, cb.engage_latch,
                           cb.user);
}

bool FuzzDevice::start() {
    // Opening may succeed and still leave is_open false; then connecting has to succeed as well.
    // The first update runs only on a device that got through this.
    if (!open() || !(device.is_open || mtp_device_connect(device))) return false;
    mtp_device_update(device);
    return true;
}

// Called by unmake first and then once more by the destructor, so it has to do nothing on a device
// that is not open.
void FuzzDevice::close() {
    if (device.is_open) mtp_device_close(device);
}

void FuzzDevice::refreshSettings() {
    for (MtpProperty& property : device.camera_properties)
        property.update(device);
}

// Replaces the camera's handler for one operation. The queue and the position are held by shared
// pointers, so copies of the handler advance the same position instead of each starting over.
void FuzzDevice::answer(u16 code, std::vector<FuzzBytes> payloads) {
    auto queue = std::make_shared<std::vector<FuzzBytes>>(std::move(payloads));
    auto next = std::make_shared<size_t>(0);
    camera.addOperation(code, TestDirection::DataIn, [queue, next](TestCamera&, TestCall& call) -> u16 {
        // With no payload the operation still succeeds, but without setting any reply data.
        if (queue->empty()) return 0x2001;
        // The last payload repeats once the queue is used up: with two payloads, calls one to four
        // get payloads 0, 1, 1 and 1.
        call.data_in = (*queue)[std::min(*next, queue->size() - 1)];
        ++*next;
        return 0x2001;
    });
}

} // namespace qm::test

namespace qm::test {

namespace {

// A byte range of the device record.
struct Region {
    // Counted in bytes from the start of the mtpdevice_t, so a region found on the live record
    // also addresses the saved copy of its bytes.
    size_t offset = 0;
    size_t size = 0;
};

// The member must be part of this very record, or the pointer difference means nothing. The size
// covers the member itself, not the blocks it points to.
template <typename Member> Region region_of(const mtpdevice_t& device, const Member& member) {
    return {size_t(reinterpret_cast<const u8*>(&member) - reinterpret_cast<const u8*>(&device)),
            sizeof(Member)};
}

bool same_version(const Version& a, const Version& b) {
    return a == b;
}

// A property entry made the copy of another (its own blocks; the stamps too).
void copy_entry(mtppropertyinfo_t& dst, const mtppropertyinfo_t& src) {
    // Frees what dst owned before filling it, so src must be another entry: copying an entry onto
    // itself would destroy the source first.
    mtpprop_free(dst);
    dst.protocol = src.protocol;
    dst.code = src.code;
    dst.desc_stamp = src.desc_stamp;
    dst.value_stamp = src.value_stamp;
    dst.is_valid = src.is_valid;
    dst.value_stale = src.value_stale;
    dst.desc_stale = src.desc_stale;
    dst.desc_code = src.desc_code;
    dst.datatype = src.datatype;
    dst.getset = src.getset;
    mtpvalue_copy(dst.default_value, src.default_value);
    mtpvalue_copy(dst.current_value, src.current_value);
    dst.formflag = src.formflag;
    dst.dataset.form = src.dataset.form;
    mtpvalue_copy(dst.dataset.min_value, src.dataset.min_value);
    mtpvalue_copy(dst.dataset.max_value, src.dataset.max_value);
    mtpvalue_copy(dst.dataset.step, src.dataset.step);
    mtpvalue_copy(dst.dataset.values, src.dataset.values);
    // An entry without raw bytes leaves dst.raw as the free above left it.
    if (buffer_num_bytes(src.raw) > 0) buffer_set(dst.raw, buffer_ptr(src.raw), buffer_num_bytes(src.raw));
    mtpvalue_copy(dst.wanted_value, src.wanted_value);
    dst.wanted_timer = src.wanted_timer;
    dst.wanted_pending = src.wanted_pending;
    dst.read_count = src.read_count;
    dst.not_integer_warned = src.not_integer_warned;
}

// Whether an entry is as its kept copy: every read or change of it moves a stamp or its count.
bool same_entry(const mtppropertyinfo_t& a, const mtppropertyinfo_t& b) {
    // The values, the form data and the raw bytes are not compared, which keeps this cheap enough
    // to run over all entries for every input. Driver code that changes one of them must move a
    // stamp, a flag or read_count, or the change is neither noticed nor put back.
    return same_version(a.desc_stamp, b.desc_stamp) && same_version(a.value_stamp, b.value_stamp) &&
           a.read_count == b.read_count && a.is_valid == b.is_valid && a.value_stale == b.value_stale &&
           a.desc_stale == b.desc_stale && a.wanted_pending == b.wanted_pending && a.datatype == b.datatype &&
           a.formflag == b.formflag && a.getset == b.getset && a.desc_code == b.desc_code &&
           a.protocol == b.protocol && a.code == b.code && a.not_integer_warned == b.not_integer_warned;
}

// Built from the length and not from the terminator, so a text with zero bytes inside is kept
// whole.
std::string text_of(const string_t& text) {
    return std::string(string_cstr(text), string_length(text));
}

std::vector<std::string> texts_of(const stringarray_t& list) {
    std::vector<std::string> texts;
    for (u64 i = 0; i < stringarray_size(list); ++i)
        texts.push_back(text_of(stringarray_get(list, i)));
    return texts;
}

template <typename T> std::vector<T> elements_of(const array_t<T>& list) {
    return std::vector<T>(qm::begin(list), qm::end(list));
}

// Gives the list the kept elements again; a list kept empty and without a block of its own is
// released.
template <typename T> void put_back_array(array_t<T>& list, const std::vector<T>& kept, bool hadBlock) {
    // Having a block or not is put back along with the contents, so the next input meets the list
    // in the same allocation state as the first. A list that was empty but had a block is just
    // cleared.
    if (kept.empty() && !hadBlock) {
        array_term(list);
        return;
    }
    array_clear(list);
    for (const T& element : kept)
        array_append(list, element);
}

template <typename T> bool same_array(const array_t<T>& list, const std::vector<T>& kept) {
    // Compares elements as raw bytes, so T has to be plain data. The empty case is settled first
    // because the pointers of empty lists may be null, which memcmp must not be given.
    return array_size(list) == kept.size() &&
           (kept.empty() || std::memcmp(array_ptr(list), kept.data(), kept.size() * sizeof(T)) == 0);
}

// The length is compared first, so memcmp reads no further than either text goes.
bool same_text(const string_t& text, const std::string& kept) {
    return string_length(text) == kept.size() &&
           std::memcmp(string_cstr(text), kept.data(), kept.size()) == 0;
}

bool same_texts(const stringarray_t& list, const std::vector<std::string>& kept) {
    // Equal counts are needed before the loop, which uses the kept indexes on the live list.
    if (stringarray_size(list) != kept.size()) return false;
    for (u64 i = 0; i < kept.size(); ++i)
        if (!same_text(stringarray_get(list, i), kept[i])) return false;
    return true;
}

void put_back_text(string_t& text, const std::string& kept) {
    // An unchanged text keeps its block. A text that was empty at the start ends as string_term
    // leaves it, with nothing copied in.
    if (same_text(text, kept)) return;
    string_term(text);
    if (!kept.empty()) string_copy_stdstring(text, kept);
}

void put_back_texts(stringarray_t& list, const std::vector<std::string>& kept) {
    if (same_texts(list, kept)) return;
    stringarray_term(list);
    for (const std::string& text : kept)
        stringarray_append(list, String(text.data(), text.size()));
}

// A buffer the driver fills anew at every use: emptied, and released when it had no block at the
// start.
void put_back_scratch(buffer_t& buffer, bool hadBlock) {
    if (hadBlock)
        buffer_clear(buffer);
    else
        buffer_term(buffer);
}

// The records are compared as bytes, and the equal sizes tested before it bound the memcmp.
bool same_walk(const sonywalk_t& a, const sonywalk_t& b) {
    return a.bytes == b.bytes && a.records.size() == b.records.size() && a.entries_made == b.entries_made &&
           (a.records.empty() || std::memcmp(a.records.data(), b.records.data(),
                                             a.records.size() * sizeof(sonywalkrecord_t)) == 0);
}

// The thread's kept devices, by body.
using KeptDevices = std::map<FuzzBodyMaker, std::unique_ptr<FuzzKeptDevice>>;
// A bare pointer, so nothing destroys the devices when the thread ends: endAll has to be called on
// the same thread, while the contexts the devices use are still open.
thread_local KeptDevices* t_devices = nullptr;

// SQLite's total of changed rows of the thread's catalogue (-1 when it is closed).
s64 catalogue_changes() {
    // The total counts every inserted, updated and deleted row since the connection opened, so it
    // does not fall back when a row is removed again. One insert and one delete take it from 10 to
    // 12, and the catalogue counts as changed although its rows are the same.
    SchemaContext schema(false);
    return schema.isOpen() ? s64(sqlite3_total_changes64(schema.connection().sqlDb())) : -1;
}

// The total when the thread's last kept device was made or put back.
thread_local s64 t_changes = -1;

// Set by begin and left in place after reset, so the device can still be asked about until the
// next begin or endAll.
thread_local FuzzKeptDevice* t_current = nullptr;
thread_local bool t_describe = false;
// Written by reset while t_describe is on; emptied by begin and by takeInputState.
thread_local std::string t_input_state;

} // namespace

// The state of a kept device right after it was opened. putBack writes it back, while
// needsMakingAgain and differenceFromStart compare against it. A new owning member of mtpdevice_t
// needs a field here as well as its handling in those methods, keepStart and members_of.
struct FuzzDeviceStart {
    u64 clock = 0;
    std::vector<u8> bytes;       // the device record's bytes
    std::vector<Region> members; // its members put back by their contents, in the order of the record
    // The property entries by code: the entry and its copy.
    std::map<u16, std::pair<mtppropertyinfo_t*, std::unique_ptr<mtppropertyinfo_t>>> entries;
    // One camera setting: its text, the texts it may take and the raw values behind them. The text
    // and range come from camera.properties, the raw values from camera_properties, both at the
    // same index.
    struct Setting {
        std::string value;
        std::vector<std::string> range;
        std::vector<u32> raw;
        bool rawBlock = false;
    };
    Setting settings[CAMERA_NUM_PROPERTIES];
    std::string taskName, savedDriveMode;
    std::vector<u16> refreshCodes;
    std::vector<mtpdeviceevent_t> events;
    bool refreshBlock = false, eventsBlock = false, imageBlock = false, canonEventsBlock = false;
    std::string identity; // make, model, serial, key
    sonywalk_t sonyWalk, umcWalk;
    std::vector<u32> nikonUnread, fujifilmSeen;
    std::vector<u16> fujifilmApertures;
    // The DeviceInfo's code lists (operations, events, properties), which a vendor's setup extends.
    struct CodeList {
        std::vector<u16> codes;
        // Kept apart from the codes because the flag can differ while the codes are equal.
        bool sorted = false;
        bool block = false;
    };
    CodeList codeLists[3];
    // Both are compared position by position, so they follow the order in counts_of and
    // object_counts_of; counts[0] is the size of the card listing.
    std::vector<size_t> counts, objectCounts;
    // Whether the object lists had a block of their own.
    bool objectsBlock = false, changedBlock = false, tasksBlock = false, downloadsBlock = false,
         heldBlock = false;

    // The unique_ptr frees just the record of a copy; the blocks inside it need mtpprop_free. The
    // first pointer of each pair belongs to the device and is not freed here.
    ~FuzzDeviceStart() {
        for (auto& entry : entries)
            if (entry.second.second) mtpprop_free(*entry.second.second);
    }
};

namespace {

// The line feeds keep neighbouring texts apart: without them a make "ab" with a model "c" would
// equal a make "a" with a model "bc".
std::string identity_of(const mtpdevice_t& device) {
    return text_of(device.camera.key) + '\n' + text_of(device.camera.make) + '\n' +
           text_of(device.camera.model) + '\n' + text_of(device.camera.serial);
}

// The sizes of what only a new device undoes: the card listing, the photos to relink, the Canon
// objects and transfers deferred, the property entries, a reshoot's object.
std::vector<size_t> counts_of(const mtpdevice_t& d) {
    // The card listing must stay first, since needsMakingAgain reads it as counts[0]. The reshoot
    // object counts as 1 or 0.
    return {array_size(d.card_objects),
            d.relink_photo_ids.size(),
            array_size(d.canon.deferred_objects),
            array_size(d.canon.deferred_transfers),
            d.properties.size(),
            d.reshoot_object != nullptr};
}

// The sizes of the objects, the finished tasks and the downloads: put back when the start held none.
std::vector<size_t> object_counts_of(const mtpdevice_t& d) {
    return {array_size(d.objects_list),
            d.objects_by_key.size(),
            d.objects_by_handle.size(),
            array_size(d.changed_objects),
            array_size(d.completed_tasks),
            array_size(d.pending_downloads),
            buffer_num_bytes(d.held_bytes.buffer),
            d.held_object != nullptr};
}

// The DeviceInfo's code lists: what a vendor's setup adds codes to.
std::array<array_t<u16>*, 3> code_lists_of(mtpdevice_t& d) {
    // The order fixes which of the three saved codeLists belongs to which list, so keepStart,
    // putBack and differenceFromStart all go through here.
    return {&d.device_info.supported_operations, &d.device_info.supported_events,
            &d.device_info.supported_properties};
}

// Whether the DeviceInfo, its code lists aside, has the bytes it had at the start.
bool same_device_info(const mtpdevice_t& d, const std::vector<u8>& start) {
    // Compares the stretches around the three lists. With the DeviceInfo at 100 and 80 bytes long,
    // and lists of 16 bytes at 120, 140 and 160, it compares bytes 100 to 119, 136 to 139, 156 to
    // 159 and 176 to 179. Pointers of the other members lie in these stretches, so a text moved to
    // a new block counts as a change too.
    const Region info = region_of(d, d.device_info);
    std::vector<Region> lists = {region_of(d, d.device_info.supported_operations),
                                 region_of(d, d.device_info.supported_events),
                                 region_of(d, d.device_info.supported_properties)};
    // Sorted by offset, because list.offset - at is unsigned and would wrap to a huge size if a
    // list came before the position reached.
    std::sort(lists.begin(), lists.end(),
              [](const Region& a, const Region& b) { return a.offset < b.offset; });
    const u8* bytes = reinterpret_cast<const u8*>(&d);
    size_t at = info.offset;
    for (const Region& list : lists) {
        if (std::memcmp(bytes + at, start.data() + at, list.offset - at) != 0) return false;
        at = list.offset + list.size;
    }
    return std::memcmp(bytes + at, start.data() + at, info.offset + info.size - at) == 0;
}

bool none(const std::vector<size_t>& counts) {
    return std::all_of(counts.begin(), counts.end(), [](size_t n) { return n == 0; });
}

// The members of the record that own blocks or lists: the reset puts them back by their contents
// (or, for the object lists and the DeviceInfo, makes the device again when they changed); the rest
// of the record is plain fields, put back byte for byte.
std::vector<Region> members_of(const mtpdevice_t& d) {
    // Every member that owns memory has to be listed. One left out would be taken for plain
    // fields, and the reset would copy an old pointer over the live one, losing the new block and
    // bringing back one that may already be freed.
    std::vector<Region> members = {
        region_of(d, d.camera.key),
        region_of(d, d.camera.serial),
        region_of(d, d.camera.model),
        region_of(d, d.camera.make),
        region_of(d, d.camera.liveview.image),
        region_of(d, d.device_info),
        region_of(d, d.relink_photo_ids),
        region_of(d, d.task_name),
        region_of(d, d.saved_drive_mode),
        region_of(d, d.refresh_codes),
        region_of(d, d.events),
        region_of(d, d.properties),
        region_of(d, d.objects_list),
        region_of(d, d.objects_by_key),
        region_of(d, d.objects_by_handle),
        region_of(d, d.changed_objects),
        region_of(d, d.completed_tasks),
        region_of(d, d.pending_downloads),
        region_of(d, d.card_objects),
        region_of(d, d.held_bytes),
        region_of(d, d.nikon.unread_sdram),
        region_of(d, d.canon.events),
        region_of(d, d.canon.deferred_objects),
        region_of(d, d.canon.deferred_transfers),
        region_of(d, d.sony.walk),
        region_of(d, d.umc.walk),
        region_of(d, d.fujifilm.seen_handles),
        region_of(d, d.fujifilm.apertures),
    };
    // Just the text and the range of a setting own memory; its other fields, such as the index,
    // stay in the plain ranges.
    for (const cameraproperty_t& setting : d.camera.properties) {
        members.push_back(region_of(d, setting.value));
        members.push_back(region_of(d, setting.range));
    }
    for (const MtpProperty& property : d.camera_properties)
        members.push_back(region_of(d, property.raw_values));
    // each_plain_range walks the members once from front to back and relies on this order.
    std::sort(members.begin(), members.end(),
              [](const Region& a, const Region& b) { return a.offset < b.offset; });
    return members;
}

// Calls each(offset, size) for every plain byte range of the record: what lies between its members.
template <typename Each> void each_plain_range(const std::vector<Region>& members, Each each) {
    // In a record of 40 bytes with members at 8 (16 bytes) and 24 (8 bytes), this calls each(0, 8)
    // and each(32, 8): the members touch at 24, so nothing lies between them. Padding between
    // fields falls into the ranges too.
    size_t at = 0;
    for (const Region& member : members) {
        if (member.offset > at) each(at, member.offset - at);
        // The maximum keeps the position from moving back when one member lies inside another.
        at = std::max(at, member.offset + member.size);
    }
    if (at < sizeof(mtpdevice_t)) each(at, sizeof(mtpdevice_t) - at);
}

} // namespace

// The maker is the key, so callers passing the same one share a device on their thread. Null means
// the input must not run, and the reason has gone to check.
FuzzKeptDevice* FuzzKeptDevice::begin(FuzzBodyMaker maker, FuzzCheck& check) {
    if (!t_devices) t_devices = new KeptDevices();
    std::unique_ptr<FuzzKeptDevice>& kept = (*t_devices)[maker];
    if (!kept) kept.reset(new FuzzKeptDevice(maker));
    if (!kept->m_ready) {
        check.expect(false, "the kept device does not start");
        // Dropping the failed device lets the next input try to make it again.
        kept.reset();
        return nullptr;
    }
    // Each kept device has its own clock. When a thread has made a Canon and then a Sony device,
    // g_clock points to the Sony one until a Canon input sets it back here.
    g_clock = &kept->m_fuzz->clock;
    t_current = kept.get();
    t_input_state.clear();
#ifndef NDEBUG
    const std::string difference = kept->differenceFromStart();
    // A difference found here was left by an earlier input on this device, not by the one about to
    // run.
    if (!check.expect(difference.empty(), "the device is not back to its start: " + difference))
        return nullptr;
#endif
    return kept.get();
}

void FuzzKeptDevice::endAll() {
    if (!t_devices) return;
    // The devices go before the contexts are closed, since closing a device runs driver code.
    // Their own destructors leave the contexts open for this method to close.
    delete t_devices;
    t_devices = nullptr;
    t_changes = -1;
    t_current = nullptr;
    t_input_state.clear();
    CameraContext().close();
    MtpContext(false).close();
    time_set_sleeper(nullptr);
    g_clock = nullptr;
}

FuzzKeptDevice::FuzzKeptDevice(FuzzBodyMaker maker)
    : m_maker(maker), m_start(std::make_unique<FuzzDeviceStart>()) {
    m_ready = make();
}

FuzzKeptDevice::~FuzzKeptDevice() {
    unmake();
}

// The body is put on the camera before the device starts, because the driver talks to the camera
// while it opens. The snapshot comes last, when opening, preparing and the counters are all
// settled.
bool FuzzKeptDevice::make() {
    m_fuzz = std::make_unique<FuzzDevice>(true);
    if (!m_fuzz->ready()) return false;
    m_body = m_maker(m_fuzz->camera);
    if (!m_fuzz->start() || !m_body->prepare(m_fuzz->device)) return false;
    mtp_device_reset_counters(m_fuzz->device);
    // Drops the transactions recorded while opening; otherwise needsMakingAgain would count them
    // as the first input's.
    forgetCamera();
    keepStart();
    // Read after opening, so rows written by opening the device belong to the start and not to the
    // first input.
    t_changes = catalogue_changes();
    return true;
}

void FuzzKeptDevice::unmake() {
    // The device is closed while its body still answers; the start's copies go before the device.
    if (m_fuzz) m_fuzz->close();
    // Replaced by an empty snapshot, so that entries of the old device do not mix with those the
    // next keepStart adds.
    m_start = std::make_unique<FuzzDeviceStart>();
    m_answered.clear();
    m_fuzz.reset();
    // The body was built on the camera inside m_fuzz and is released after it, so a body's
    // destructor must not use the camera.
    m_body.reset();
}

void FuzzKeptDevice::keepStart() {
    FuzzDeviceStart& start = *m_start;
    mtpdevice_t& d = m_fuzz->device;
    start.clock = m_fuzz->clock.now();
    // The copy also holds the pointers of the owning members. They are not written back: putBack
    // copies just the plain ranges from it.
    start.bytes.assign(reinterpret_cast<const u8*>(&d), reinterpret_cast<const u8*>(&d) + sizeof(d));
    start.members = members_of(d);
    for (const auto& [code, entry] : d.properties) {
        auto copy = std::make_unique<mtppropertyinfo_t>();
        mtpprop_init(*copy);
        copy_entry(*copy, *entry);
        // The device's own entry is remembered by address beside its copy, so a later check can
        // tell an entry changed in place from one that was replaced.
        start.entries[code] = {entry, std::move(copy)};
    }
    for (u32 i = 0; i < CAMERA_NUM_PROPERTIES; ++i) {
        start.settings[i].value = text_of(d.camera.properties[i].value);
        start.settings[i].range = texts_of(d.camera.properties[i].range);
        start.settings[i].raw = elements_of(d.camera_properties[i].raw_values);
        start.settings[i].rawBlock = d.camera_properties[i].raw_values.buffer.mem != nullptr;
    }
    start.taskName = text_of(d.task_name);
    start.savedDriveMode = text_of(d.saved_drive_mode);
    start.refreshCodes = elements_of(d.refresh_codes);
    start.refreshBlock = d.refresh_codes.buffer.mem != nullptr;
    start.events = elements_of(d.events);
    start.eventsBlock = d.events.buffer.mem != nullptr;
    start.imageBlock = d.camera.liveview.image.mem != nullptr;
    start.canonEventsBlock = d.canon.events.buffer.mem != nullptr;
    start.identity = identity_of(d);
    // The walks and the vendor lists below are copied by assignment, so no block has to be tracked
    // for them.
    start.sonyWalk = d.sony.walk;
    start.umcWalk = d.umc.walk;
    start.nikonUnread = d.nikon.unread_sdram;
    start.fujifilmSeen = d.fujifilm.seen_handles;
    start.fujifilmApertures = d.fujifilm.apertures;
    const auto lists = code_lists_of(d);
    for (size_t i = 0; i < lists.size(); ++i)
        start.codeLists[i] = {elements_of(*lists[i]), lists[i]->is_sorted, lists[i]->buffer.mem != nullptr};
    start.counts = counts_of(d);
    start.objectCounts = object_counts_of(d);
    start.objectsBlock = d.objects_list.buffer.mem != nullptr;
    start.changedBlock = d.changed_objects.buffer.mem != nullptr;
    start.tasksBlock = d.completed_tasks.buffer.mem != nullptr;
    start.downloadsBlock = d.pending_downloads.buffer.mem != nullptr;
    start.heldBlock = d.held_bytes.buffer.mem != nullptr;
}

// Puts back the operations the input replaced, drops the recorded transactions and lets the body
// forget its own leftovers. It has to run after needsMakingAgain, which reads both the
// transactions and m_answered.
void FuzzKeptDevice::forgetCamera() {
    TestCamera& camera = m_fuzz->camera;
    for (const auto& [code, operation] : m_answered)
        camera.restoreOperation(code, operation);
    m_answered.clear();
    camera.clearTransactions();
    m_body->forget();
}

void FuzzKeptDevice::answer(u16 code, std::vector<FuzzBytes> payloads) {
    // The camera's own operation is saved on the first replacement only. Saving it again on a
    // second answer to the same code would keep the input's handler as the original.
    if (!m_answered.count(code)) m_answered[code] = m_fuzz->camera.operation(code);
    m_fuzz->answer(code, std::move(payloads));
}

void FuzzKeptDevice::addOperation(u16 code, TestDirection direction, TestOperationHandler handler) {
    if (!m_answered.count(code)) m_answered[code] = m_fuzz->camera.operation(code);
    m_fuzz->camera.addOperation(code, direction, std::move(handler));
}

// Decides whether putBack is enough. Of the transactions, executed ones matter when they sent data
// to the camera or were plain commands the body does not forget; reads, and operations the input
// answered itself, do not count.
bool FuzzKeptDevice::needsMakingAgain() const {
    const FuzzDeviceStart& start = *m_start;
    const mtpdevice_t& d = m_fuzz->device;
    // A command or a write may have changed what the body holds (a mode, a property, a shot).
    // The operations the input answered itself change nothing of the body.
    for (const TestTransaction& transaction : m_fuzz->camera.transactions())
        if (transaction.executed && !m_answered.count(transaction.code) &&
            (transaction.kind == TestDirection::DataOut ||
             (transaction.kind == TestDirection::None && !m_body->forgets(transaction.code))))
            return true;
    // Any written row counts, even one deleted since, because putBack does not touch the
    // catalogue.
    if (catalogue_changes() != t_changes || counts_of(d) != start.counts || identity_of(d) != start.identity)
        return true;
    // Objects are forgotten only when the start had none.
    if ((!none(start.objectCounts) || start.counts[0] != 0) && object_counts_of(d) != start.objectCounts)
        return true;
    if (!same_device_info(d, start.bytes)) return true;
    // The number of entries was found equal above, so if every present code has its old entry at
    // its old address, none was added, removed or replaced. putBack writes through those addresses
    // and depends on this.
    for (const auto& [code, entry] : d.properties) {
        const auto it = start.entries.find(code);
        if (it == start.entries.end() || it->second.first != entry) return true;
    }
    return false;
}

FuzzKeptDevice* FuzzKeptDevice::current() {
    return t_current;
}

void FuzzKeptDevice::describeInputs(bool on) {
    t_describe = on;
}

std::string FuzzKeptDevice::takeInputState() {
    // Swapped out, so a second call returns an empty text until another reset describes an input.
    std::string state;
    state.swap(t_input_state);
    return state;
}

// Writes what the input made of the device as text, and so has to run before anything is put back.
std::string FuzzKeptDevice::describe() {
    const FuzzDeviceStart& start = *m_start;
    mtpdevice_t& d = m_fuzz->device;
    std::string state;
    const auto add = [&state](const std::string& name, s64 value) {
        state += name + '=' + std::to_string(value) + '\n';
    };
    for (const auto& [code, entry] : start.entries) {
        // Entries equal to their copies are skipped, which keeps the text to what the input
        // changed.
        if (same_entry(*entry.first, *entry.second)) continue;
        String text;
        mtpprop_dump(*entry.first, text, 0);
        add("entry", code);
        state += text_of(text) + '\n';
    }
    for (u32 i = 0; i < CAMERA_NUM_PROPERTIES; ++i) {
        const cameraproperty_t& setting = d.camera.properties[i];
        state += "setting " + std::to_string(i) + ' ' + text_of(setting.value) + " of " +
                 std::to_string(stringarray_size(setting.range)) + " at " + std::to_string(setting.index) +
                 '\n';
    }
    for (const size_t count : counts_of(d))
        add("count", s64(count));
    for (const size_t count : object_counts_of(d))
        add("objects", s64(count));
    add("status", d.camera.status);
    add("battery", d.camera.battery.level);
    add("liveview", d.camera.liveview.is_enabled);
    add("frames", d.camera.liveview.num_frames);
    add("image", s64(buffer_num_bytes(d.camera.liveview.image)));
    add("update", d.update_flags);
    add("requests", d.request_flags);
    add("values", d.property_value_updates);
    add("ranges", d.property_range_updates);
    // Both counters share one number: 2 minor and 3 fatal errors give 2003.
    add("errors", d.minor_errors * 1000 + d.fatal_errors);
    add("events", s64(array_size(d.events)));
    for (const array_t<u16>* list : code_lists_of(d))
        add("codes", s64(array_size(*list)));
    add("transactions", s64(m_fuzz->camera.transactions().size()));
    return state;
}

bool FuzzKeptDevice::reset(FuzzCheck& check) {
    if (t_describe) t_input_state = describe();
    // Judged before forgetCamera, which clears the transactions this looks at.
    const bool again = needsMakingAgain();
    forgetCamera();
    if (again) {
        ++m_madeAgain;
        // The old device is closed before the catalogue is emptied, so rows written while closing
        // are gone as well.
        unmake();
        std::string failure;
        // The catalogue as the first device met it: empty.
        if (!fuzz_catalogue_begin(&failure)) return check.expect(false, failure);
        // make also moves t_changes to the new total. The thread's other kept devices compare with
        // the same variable and would otherwise take the emptying for a change.
        m_ready = make();
        if (m_ready) g_clock = &m_fuzz->clock;
        return check.expect(m_ready, "the device made again does not start");
    }
    putBack();
    return true;
}

void FuzzKeptDevice::putBack() {
    FuzzDeviceStart& start = *m_start;
    mtpdevice_t& d = m_fuzz->device;
    // The copy brings the stamps and read_count along, so the entry compares equal to its copy
    // afterwards.
    for (auto& [code, entry] : start.entries)
        if (!same_entry(*entry.first, *entry.second)) copy_entry(*entry.first, *entry.second);
    for (u32 i = 0; i < CAMERA_NUM_PROPERTIES; ++i) {
        put_back_text(d.camera.properties[i].value, start.settings[i].value);
        put_back_texts(d.camera.properties[i].range, start.settings[i].range);
        if (!same_array(d.camera_properties[i].raw_values, start.settings[i].raw))
            put_back_array(d.camera_properties[i].raw_values, start.settings[i].raw,
                           start.settings[i].rawBlock);
    }
    if (!none(object_counts_of(d))) {
        // What the input's objects left: their downloads, changes and finished tasks, then the
        // objects themselves (as the device frees them when it closes).
        put_back_array(d.pending_downloads, {}, start.downloadsBlock);
        // These lists are emptied before the objects are freed, so none of them still refers to a
        // freed object.
        put_back_array(d.changed_objects, {}, start.changedBlock);
        put_back_array(d.completed_tasks, {}, start.tasksBlock);
        mtp_device_free_objects(d);
        put_back_array(d.objects_list, {}, start.objectsBlock);
        if (start.heldBlock) mtpbuffer_reset(d.held_bytes);
    }
    put_back_text(d.task_name, start.taskName);
    put_back_text(d.saved_drive_mode, start.savedDriveMode);
    if (!same_array(d.refresh_codes, start.refreshCodes))
        put_back_array(d.refresh_codes, start.refreshCodes, start.refreshBlock);
    if (!same_array(d.events, start.events)) put_back_array(d.events, start.events, start.eventsBlock);
    put_back_scratch(d.camera.liveview.image, start.imageBlock);
    if (!start.canonEventsBlock || buffer_num_bytes(d.canon.events.buffer) > 0) {
        if (start.canonEventsBlock)
            mtpbuffer_reset(d.canon.events);
        else
            mtpbuffer_free(d.canon.events);
    }
    // Compared first, so an input that left the walk alone costs no copy of its bytes and records.
    if (!same_walk(d.sony.walk, start.sonyWalk)) d.sony.walk = start.sonyWalk;
    if (!same_walk(d.umc.walk, start.umcWalk)) d.umc.walk = start.umcWalk;
    d.nikon.unread_sdram = start.nikonUnread;
    d.fujifilm.seen_handles = start.fujifilmSeen;
    d.fujifilm.apertures = start.fujifilmApertures;
    const auto lists = code_lists_of(d);
    for (size_t i = 0; i < lists.size(); ++i) {
        const FuzzDeviceStart::CodeList& kept = start.codeLists[i];
        if (!same_array(*lists[i], kept.codes)) put_back_array(*lists[i], kept.codes, kept.block);
        // Set even when the codes are equal, since same_array does not look at the flag, and set
        // after the list is refilled, so that appending cannot change it again.
        lists[i]->is_sorted = kept.sorted;
    }
    u8* bytes = reinterpret_cast<u8*>(&d);
    // The plain fields come last, so counters and flags changed by the calls above end with their
    // starting values too.
    each_plain_range(start.members, [&](size_t offset, size_t size) {
        std::memcpy(bytes + offset, start.bytes.data() + offset, size);
    });
    // Every input starts at the same time, so timers and stamps in the record mean the same for
    // each.
    m_fuzz->clock.set(start.clock);
}

// Names the first difference found, or gives an empty text when there is none. What putBack
// restores has to be checked here too, or a forgotten member would go unnoticed from one input to
// the next.
std::string FuzzKeptDevice::differenceFromStart() {
    const FuzzDeviceStart& start = *m_start;
    mtpdevice_t& d = m_fuzz->device;
    if (catalogue_changes() != t_changes) return "the catalogue's rows";
    if (counts_of(d) != start.counts) return "the card listing, the deferred objects or the property entries";
    if (object_counts_of(d) != start.objectCounts) return "the objects, finished tasks or downloads";
    if (identity_of(d) != start.identity) return "the camera's identity";
    for (const auto& [code, entry] : start.entries) {
        const auto it = d.properties.find(code);
        // Checks that the entry is there, at its old address and with its old stamps and flags.
        if (it == d.properties.end() || it->second != entry.first || !same_entry(*entry.first, *entry.second))
            return "property entry " + std::to_string(code);
    }
    for (u32 i = 0; i < CAMERA_NUM_PROPERTIES; ++i)
        if (!same_text(d.camera.properties[i].value, start.settings[i].value) ||
            !same_texts(d.camera.properties[i].range, start.settings[i].range) ||
            !same_array(d.camera_properties[i].raw_values, start.settings[i].raw))
            return "camera setting " + std::to_string(i);
    if (!same_text(d.task_name, start.taskName) || !same_text(d.saved_drive_mode, start.savedDriveMode))
        return "the task's name or the drive mode set aside";
    if (!same_array(d.refresh_codes, start.refreshCodes) || !same_array(d.events, start.events))
        return "the queued refreshes or events";
    if (buffer_num_bytes(d.camera.liveview.image) != 0 ||
        (d.camera.liveview.image.mem != nullptr) != start.imageBlock)
        return "the live-view image";
    if (buffer_num_bytes(d.canon.events.buffer) > 0 && !start.canonEventsBlock)
        return "the Canon event reply";
    if (!same_walk(d.sony.walk, start.sonyWalk) || !same_walk(d.umc.walk, start.umcWalk))
        return "the kept property reply";
    if (d.nikon.unread_sdram != start.nikonUnread || d.fujifilm.seen_handles != start.fujifilmSeen ||
        d.fujifilm.apertures != start.fujifilmApertures)
        return "the driver's lists";
    const auto lists = code_lists_of(d);
    for (size_t i = 0; i < lists.size(); ++i)
        if (!same_array(*lists[i], start.codeLists[i].codes) ||
            lists[i]->is_sorted != start.codeLists[i].sorted)
            return "the DeviceInfo's code lists";
    if (!same_device_info(d, start.bytes)) return "the DeviceInfo";
    std::string difference;
    const u8* bytes = reinterpret_cast<const u8*>(&d);
    each_plain_range(start.members, [&](size_t offset, size_t size) {
        // Keeps the first range that differs and reports where that range starts, not the exact
        // byte: a change at 652 in a range starting at 640 is reported as 640.
        if (difference.empty() && std::memcmp(bytes + offset, start.bytes.data() + offset, size) != 0)
            difference = "the device's fields at byte " + std::to_string(offset);
    });
    if (!difference.empty()) return difference;
    if (m_fuzz->clock.now() != start.clock) return "the clock";
    if (!m_answered.empty()) return "an operation the camera answers for an input";
    if (!m_fuzz->camera.transactions().empty()) return "the camera's recorded transactions";
    // The record, the clock and the camera are as they were, so what remains is whatever the body
    // itself still holds.
    return m_body->leftover();
}

} // namespace qm::test
