// The test camera's Canon body: vendor operations, the event stream and the Canon properties of a
// Canon camera.

#include "testcamera/canonbody.h"

#include <algorithm>

namespace qm::test {

namespace {

using namespace ptp;

constexpr u16 OPC_GetPartialObjectEx = 0x9107;
constexpr u16 OPC_GetDeviceInfoEx = 0x9108;
constexpr u16 OPC_RemoteRelease = 0x910F;
constexpr u16 OPC_SetDevicePropValueEx = 0x9110;
constexpr u16 OPC_SetRemoteMode = 0x9114;
constexpr u16 OPC_SetEventMode = 0x9115;
constexpr u16 OPC_GetEvent = 0x9116;
constexpr u16 OPC_TransferComplete = 0x9117;
constexpr u16 OPC_CancelTransfer = 0x9118;
constexpr u16 OPC_PCHDDCapacity = 0x911A;
constexpr u16 OPC_RequestDevicePropValue = 0x9127;
constexpr u16 OPC_RemoteReleaseOn = 0x9128;
constexpr u16 OPC_RemoteReleaseOff = 0x9129;
constexpr u16 OPC_GetPartialObject = 0x101B;
constexpr u16 OPC_GetViewFinderData = 0x9153;
constexpr u16 OPC_DoAf = 0x9154;
constexpr u16 OPC_DriveLens = 0x9155;
constexpr u16 OPC_Zoom = 0x9158;
constexpr u16 OPC_ZoomPosition = 0x9159;
constexpr u16 OPC_AfCancel = 0x9160;
constexpr u16 RC_ObjectNotReady = 0xA102;
// The constructor sets this property through the literal 0xD11C and shoot() reads it through this
// name, so the two must stay the same code.
constexpr u16 PROPC_CaptureDestination = 0xD11C;
constexpr u16 PROPC_EVFOutputDevice = 0xD1B0;
constexpr u16 PROPC_EVFMode = 0xD1B1;
constexpr u16 PROPC_DepthOfFieldPreview = 0xD1B2;
constexpr u16 PROPC_EVFRecordStatus = 0xD1B8;
constexpr u16 PROPC_LvAfSystem = 0xD1BA;
// These two are standard PTP event codes, not Canon record types; takeReply translates them into
// Canon records.
constexpr u16 EVC_ObjectAdded = 0x4002;
constexpr u16 EVC_CaptureComplete = 0x400D;
constexpr u16 PROPC_CustomFuncEx = 0xD1A0;
constexpr u16 PROPC_SerialNumber = 0xD1AF;
constexpr u16 PROPC_MirrorLockupState = 0xD1BF;

// Little-endian read: the bytes 1C D1 00 00 give 0xD11C. Fewer than four bytes left at `offset`
// give 0, which looks like a real zero, so the write handler compares the data's size as well.
u32 take_u32(const Bytes& bytes, size_t offset) {
    if (offset + 4 > bytes.size()) return 0;
    return u32(bytes[offset]) | u32(bytes[offset + 1]) << 8 | u32(bytes[offset + 2]) << 16 |
           u32(bytes[offset + 3]) << 24;
}

} // namespace

// ---- record encoders ----

Bytes canon_record(u32 type, const Bytes& payload) {
    Bytes out;
    // The size counts its own 8 header bytes, so a reader can step from record to record by it: a
    // camera status with one payload word becomes the words 12, 0xC18B, 1.
    put_u32(out, u32(payload.size() + 8));
    put_u32(out, type);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes canon_terminator() {
    Bytes out;
    put_u32(out, 8);
    put_u32(out, 0);
    return out;
}

Bytes canon_image_format_bytes(const CanonImageFormat& format) {
    Bytes out;
    put_u32(out, u32(format.size()));
    for (const CanonImage& image : format) {
        // Length of this image's entry, this word included: four words of 4 bytes. A RAW and JPEG
        // pair therefore takes 4 + 2 * 16 = 36 bytes.
        put_u32(out, 16);
        put_u32(out, image.kind);
        put_u32(out, image.size);
        put_u32(out, image.quality);
    }
    return out;
}

// Nested sizes: the leading word counts the whole block with itself, and a group's size counts its
// id, size and item count too. For the table in valueRecord, group 1 has 12 + 12 + 16 = 40 item
// bytes and size 52, group 2 has 12 and size 24, so the block is 4 + 4 + 52 + 24 = 84 bytes.
Bytes canon_custom_function_bytes(const std::vector<CanonCustomGroup>& groups) {
    Bytes body;
    put_u32(body, u32(groups.size()));
    for (const CanonCustomGroup& group : groups) {
        // Built apart from the body because the group's byte size has to be written before its
        // items.
        Bytes items;
        for (const CanonCustomFunction& item : group.items) {
            put_u32(items, item.id);
            put_u32(items, u32(item.values.size()));
            for (const u32 value : item.values)
                put_u32(items, value);
        }
        put_u32(body, group.id);
        put_u32(body, u32(items.size() + 12));
        put_u32(body, u32(group.items.size()));
        body.insert(body.end(), items.begin(), items.end());
    }
    Bytes out;
    put_u32(out, u32(body.size() + 4));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes canon_value_bytes(u16 code, const Bytes& value) {
    Bytes payload;
    // The 16-bit code takes a full word on the wire, so a property with one u32 value makes a
    // record of 8 + 4 + 4 = 16 bytes.
    put_u32(payload, code);
    payload.insert(payload.end(), value.begin(), value.end());
    return canon_record(CANON_PropValueChanged, payload);
}

Bytes canon_value_u32(u16 code, u32 value) {
    Bytes bytes;
    put_u32(bytes, value);
    return canon_value_bytes(code, bytes);
}

Bytes canon_value_image_format(u16 code, const CanonImageFormat& format) {
    return canon_value_bytes(code, canon_image_format_bytes(format));
}

Bytes canon_value_text(u16 code, const std::string& text) {
    Bytes bytes(text.begin(), text.end());
    bytes.push_back(0);
    return canon_value_bytes(code, bytes);
}

Bytes canon_avail_u32(u16 code, const std::vector<u32>& values) {
    Bytes payload;
    put_u32(payload, code);
    put_u32(payload, 3); // data type as the camera flags it
    // Number of values, not bytes: three allowed apertures give a payload of 12 + 3 * 4 = 24 bytes
    // and a record of 32.
    put_u32(payload, u32(values.size()));
    for (const u32 value : values)
        put_u32(payload, value);
    return canon_record(CANON_AvailListChanged, payload);
}

Bytes canon_avail_image_formats(u16 code, const std::vector<CanonImageFormat>& values) {
    Bytes payload;
    put_u32(payload, code);
    put_u32(payload, 1);
    // Counts formats, not images. The formats differ in length, and a reader finds the next one
    // through the image count each begins with: one image takes 20 bytes, two take 36.
    put_u32(payload, u32(values.size()));
    for (const CanonImageFormat& format : values) {
        const Bytes bytes = canon_image_format_bytes(format);
        payload.insert(payload.end(), bytes.begin(), bytes.end());
    }
    return canon_record(CANON_AvailListChanged, payload);
}

// Storage and format are fixed here, whatever the object is. The size stands at payload offset 20
// and the name begins at offset 32, or at 36 for ObjectAddedEx2, the one type given an extra word;
// ObjectAddedEx3 is laid out like ObjectAddedEx.
Bytes canon_object_added(u32 type, u32 handle, u32 num_bytes, const std::string& name) {
    Bytes payload;
    put_u32(payload, handle);
    put_u32(payload, 0x00010001); // storage
    put_u16(payload, 0x3801);     // format
    put_u16(payload, 0);
    put_u32(payload, 0);
    put_u32(payload, 0);
    put_u32(payload, num_bytes);
    put_u32(payload, 0);
    put_u32(payload, 0);
    if (type == CANON_ObjectAddedEx2) put_u32(payload, 0);
    payload.insert(payload.end(), name.begin(), name.end());
    payload.push_back(0);
    return canon_record(type, payload);
}

// The payload is 16 bytes with the size at offset 12, so the whole record is 24 bytes. It carries
// no file name, unlike canon_object_added.
Bytes canon_transfer(u32 type, u32 handle, u16 format, u32 num_bytes) {
    Bytes payload;
    put_u32(payload, handle);
    put_u16(payload, format);
    put_u16(payload, 0);
    put_u32(payload, 0);
    put_u32(payload, num_bytes);
    return canon_record(type, payload);
}

Bytes canon_camera_status(u32 status) {
    Bytes payload;
    put_u32(payload, status);
    return canon_record(CANON_CameraStatusChanged, payload);
}

// ---- live view blocks ----

Bytes canon_lv_block(s32 type, const Bytes& payload) {
    // Same layout as canon_record, with a signed type that is written as its 32-bit pattern.
    Bytes out;
    put_u32(out, u32(payload.size() + 8));
    put_u32(out, u32(type));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes canon_lv_image(const Bytes& jpeg) {
    return canon_lv_block(1, jpeg);
}

Bytes canon_lv_words(s32 type, const std::vector<u32>& words) {
    Bytes payload;
    for (const u32 word : words)
        put_u32(payload, word);
    return canon_lv_block(type, payload);
}

// ---- the body ----

CanonBody::CanonBody(TestCamera& camera, CanonBodyOptions options) : m_camera(camera), m_options(options) {
    TestStorageInfo storage;
    // Without a card the storage moves from its default id to 0x00010000. In PTP a storage id
    // whose low half is zero stands for a slot with no medium in it.
    if (!options.card) {
        camera.removeStorage(storage.id);
        storage.id = 0x00010000;
    }
    camera.addStorage(storage);
    // The host is to learn of events by polling GetEvent: takeReply fetches them from the camera
    // with takeEvents and turns them into records.
    camera.setEventChannel(false);

    // Start values, each with its allowed values where there are some. A property set without a
    // list, such as BatteryPower, sends its value but no AvailListChanged.
    setProperty(0xD101, 0x30, {0x28, 0x30, 0x38});       // Aperture
    setProperty(0xD102, 0x68, {0x0C, 0x60, 0x68, 0x70}); // ShutterSpeed (0x0C Bulb)
    setProperty(0xD103, 0x48, {0x48, 0x50, 0x58});       // ISOSpeed
    setProperty(0xD105, 1, {0, 1, 2, 3, 4});             // AutoExposureMode (4 Bulb)
    setProperty(0xD106, 0, {0, 1, 7, 16, 17});           // DriveMode
    setProperty(0xD108, 0, {0, 2});                      // FocusMode
    setProperty(0xD111, 2);                              // BatteryPower
    setProperty(0xD112, 0);                              // BatterySelect
    setProperty(0xD113, 1700000000);                     // CameraTime
    setProperty(0xD11B, 900);                            // AvailableShots
    setProperty(0xD11C, 1, {1, 4});                      // CaptureDestination
    setProperty(PROPC_MirrorLockupState, 0, {0, 1, 2});
    // The current value is a pair, RAW and JPEG; the allowed list holds three formats: JPEG alone,
    // RAW alone and that pair.
    setImageFormat(0xD120, {{6, 0, 0}, {1, 0, 3}}, {{{1, 0, 3}}, {{6, 0, 0}}, {{6, 0, 0}, {1, 0, 3}}});
    // This entry makes the code listed and writable. The number stored in it is not sent:
    // valueRecord builds a fixed table for this code.
    Property custom;
    custom.value = 0;
    m_properties[PROPC_CustomFuncEx] = custom;
    // The empty Property is a placeholder that gets the code listed and reported; valueRecord
    // takes the text itself from the options.
    if (!options.reported_serial.empty()) m_properties[PROPC_SerialNumber] = Property{};
    if (options.liveview) {
        setProperty(PROPC_EVFOutputDevice, 0);
        setProperty(PROPC_EVFMode, 0);
        setProperty(PROPC_DepthOfFieldPreview, 0);
        setProperty(PROPC_EVFRecordStatus, 0);
        setProperty(PROPC_LvAfSystem, 0);
    }
    // Comes after the presets so that a removal wins over them. Removing the mirror lock-up
    // property also makes writes to CustomFuncEx fail, as their handler needs it. A later
    // setProperty call brings a removed code back.
    for (const u16 code : options.removed_properties)
        m_properties.erase(code);

    // Shared answer for operations that have no effect on the body's state.
    auto none = [](TestCamera&, TestCall&) { return u16(RC_OK); };
    camera.addOperation(OPC_GetDeviceInfoEx, TestDirection::DataIn, [this](TestCamera&, TestCall& call) {
        const u32 high = m_options.ex_code_high_bits;
        std::vector<u32> events = {CANON_ObjectAddedEx, CANON_RequestObjectTransfer, CANON_PropValueChanged,
                                   CANON_AvailListChanged, CANON_CameraStatusChanged};
        std::vector<u32> properties;
        // Read at the time of the call, so properties a test sets after construction are listed
        // too.
        for (const u16 code : propertyCodes())
            properties.push_back(code | high);
        Bytes body;
        put_u32_array(body, events);
        put_u32_array(body, properties);
        // The leading size counts itself, hence the 4 added to the two arrays.
        put_u32(call.data_in, u32(body.size() + 4));
        call.data_in.insert(call.data_in.end(), body.begin(), body.end());
        return u16(RC_OK);
    });
    camera.addOperation(OPC_GetEvent, TestDirection::DataIn, [this](TestCamera& c, TestCall& call) {
        call.data_in = takeReply(c);
        return u16(RC_OK);
    });
    camera.addOperation(OPC_SetRemoteMode, TestDirection::None, [this](TestCamera&, TestCall& call) {
        m_remote_mode = param_at(call, 0) != 0;
        return u16(RC_OK);
    });
    camera.addOperation(OPC_SetEventMode, TestDirection::None, [this](TestCamera&, TestCall& call) {
        m_event_mode = param_at(call, 0) != 0;
        // Queues the whole state now, for the next GetEvent to deliver. The records hold the
        // values of this moment; a write made before that GetEvent adds its echo behind them, so a
        // host reading in order ends with the newer value. Turning the mode on again queues the
        // state again.
        if (m_event_mode) fullState();
        return u16(RC_OK);
    });
    camera.addOperation(OPC_SetDevicePropValueEx, TestDirection::DataOut,
                        [this](TestCamera&, TestCall& call) {
                            const Bytes& data = call.data_out;
                            // Recorded before the checks, so propertyWrites() also shows the
                            // writes that are refused below.
                            m_writes.push_back(data);
                            // The size word must equal the length received. The minimum of 8 makes
                            // sure that the code at offset 4 is really there and not the 0
                            // take_u32 gives past the end.
                            if (data.size() < 8 || take_u32(data, 0) != data.size())
                                return u16(RC_InvalidDevicePropValue);
                            const u16 code = u16(take_u32(data, 4));
                            auto it = m_properties.find(code);
                            if (it == m_properties.end()) return u16(RC_DevicePropNotSupported);
                            if (code == PROPC_CustomFuncEx) {
                                // The mirror lock-up custom function: its wanted value is the last word.
                                auto mirror = m_properties.find(PROPC_MirrorLockupState);
                                // 40 bytes is the 8-byte header plus canon_custom_function_bytes
                                // of one group with one item with one value: 8 + 4 + 4 + 12 + 12.
                                // The value is then the word at offset 36. The ids before it are
                                // not looked at.
                                if (data.size() != 40 || mirror == m_properties.end())
                                    return u16(RC_InvalidDevicePropValue);
                                mirror->second.value = take_u32(data, 36);
                                // The echo is the mirror lock-up property, not CustomFuncEx, whose
                                // reported table stays as it was.
                                m_records.push_back(valueRecord(PROPC_MirrorLockupState));
                                return u16(RC_OK);
                            }
                            if (it->second.image_format) {
                                const u32 count = take_u32(data, 8);
                                // Accepts 12, 28 or 44 bytes for zero, one or two images. Data too
                                // short to hold the count reads as count 0 and fails the length
                                // test. The limit on the count is tested first, which keeps count
                                // * 16 from wrapping around.
                                if (count > 2 || data.size() != 12 + count * 16)
                                    return u16(RC_InvalidDevicePropValue);
                                CanonImageFormat format;
                                for (u32 i = 0; i < count; ++i) {
                                    // Start of the image's entry: 12 for the first, 28 for the
                                    // second. Its first word, the entry's length, is skipped
                                    // without a check.
                                    const size_t at = 12 + i * 16;
                                    format.push_back({take_u32(data, at + 4), take_u32(data, at + 8),
                                                      take_u32(data, at + 12)});
                                }
                                it->second.format = format;
                            } else {
                                // Size, code and one value word make 12 bytes. The value is stored
                                // without being compared with the allowed list, so a test can set
                                // one outside it.
                                if (data.size() != 12) return u16(RC_InvalidDevicePropValue);
                                it->second.value = take_u32(data, 8);
                            }
                            // Echoes the stored state, which reaches the host with its next
                            // GetEvent rather than in this answer.
                            m_records.push_back(valueRecord(code));
                            return u16(RC_OK);
                        });
    camera.addOperation(OPC_RequestDevicePropValue, TestDirection::None, [this](TestCamera&, TestCall& call) {
        const u16 code = u16(param_at(call, 0));
        if (!m_properties.count(code)) return u16(RC_GeneralError);
        // The record holds the value as it is now, and waits for the next GetEvent.
        m_records.push_back(valueRecord(code));
        return u16(RC_OK);
    });
    camera.addOperation(OPC_TransferComplete, TestDirection::None, [this](TestCamera& c, TestCall& call) {
        // The handle is recorded and answered with OK even if no such object exists, so a test
        // sees what the host sent.
        m_completes.push_back(param_at(call, 0));
        c.removeObject(param_at(call, 0));
        return u16(RC_OK);
    });
    camera.addOperation(OPC_CancelTransfer, TestDirection::None, [this](TestCamera& c, TestCall& call) {
        m_cancels.push_back(param_at(call, 0));
        c.removeObject(param_at(call, 0));
        return u16(RC_OK);
    });
    camera.addOperation(OPC_PCHDDCapacity, TestDirection::None, [this](TestCamera&, TestCall&) {
        ++m_capacity;
        return u16(RC_OK);
    });
    if (options.release_operations) {
        camera.addOperation(OPC_RemoteRelease, TestDirection::None, [this](TestCamera& c, TestCall& call) {
            shoot(c, call.transaction_id);
            return u16(RC_OK);
        });
        camera.addOperation(OPC_RemoteReleaseOn, TestDirection::None, [this](TestCamera& c, TestCall& call) {
            const u32 level = param_at(call, 0);
            if (level > 2) return u16(RC_InvalidParameter);
            // Shoots on the change to full, not while the button is held there: levels 1, 2, 2
            // give one call to shoot(), and a further one needs a release first.
            if (level == 2 && m_button < 2) shoot(c, call.transaction_id);
            // A press does not lower the state: level 1 while the button is fully down leaves it
            // at 2.
            m_button = std::max(m_button, level);
            return u16(RC_OK);
        });
        camera.addOperation(OPC_RemoteReleaseOff, TestDirection::None, [this](TestCamera&, TestCall& call) {
            const u32 level = param_at(call, 0);
            if (level > 2) return u16(RC_InvalidParameter);
            // Releasing level 2 leaves a half press if there was one: 2 becomes 1, while 1 and 0
            // stay. Level 1 or 0 lets go of the button altogether.
            m_button = level == 2 ? std::min<u32>(m_button, 1) : 0;
            return u16(RC_OK);
        });
    }
    camera.addOperation(OPC_DoAf, TestDirection::None, none);
    camera.addOperation(OPC_AfCancel, TestDirection::None, none);
    camera.addOperation(OPC_GetPartialObject, TestDirection::DataIn, [this](TestCamera& c, TestCall& call) {
        const std::optional<TestObject> object = c.object(param_at(call, 0));
        if (!object) return u16(RC_InvalidObjectHandle);
        const Bytes& bytes = *object->bytes;
        const u64 offset = param_at(call, 1);
        // Recorded after the handle is found but before the offset is checked, so chunks() holds
        // calls with an offset past the end but none with an unknown handle.
        m_chunks.push_back({u32(offset), param_at(call, 2), param_at(call, 3)});
        if (offset > bytes.size()) return u16(RC_InvalidParameter);
        // Cuts the request at the object's end: for 1000 bytes, offset 900 and length 200 give 100
        // bytes, and offset 1000 gives an empty chunk with OK. The check above keeps the
        // subtraction from going below zero.
        const u64 n = std::min<u64>(param_at(call, 2), bytes.size() - offset);
        call.data_in.assign(bytes.begin() + long(offset), bytes.begin() + long(offset + n));
        // Added after the cut, and counted in the response parameter: the 100 bytes above with 4
        // extra are reported as 104.
        call.data_in.insert(call.data_in.end(), m_partial_extra, u8(0xEE));
        call.response_params = {u32(call.data_in.size())};
        return u16(RC_OK);
    });
    if (options.liveview) {
        camera.addOperation(OPC_Zoom, TestDirection::None, none);
        camera.addOperation(OPC_ZoomPosition, TestDirection::None, none);
        camera.addOperation(OPC_DriveLens, TestDirection::None, none);
        camera.addOperation(OPC_GetViewFinderData, TestDirection::DataIn,
                            [this](TestCamera&, TestCall& call) {
                                // A queued reply is moved to m_last_viewfinder and answered from
                                // there, so it can be repeated once the queue is empty.
                                // dropQueued() leaves that last reply in place. A queued empty
                                // reply is answered once with OK; after it an empty queue means
                                // ObjectNotReady again.
                                if (!m_viewfinder.empty()) {
                                    m_last_viewfinder = std::move(m_viewfinder.front());
                                    m_viewfinder.pop_front();
                                } else if (m_last_viewfinder.empty()) {
                                    return u16(RC_ObjectNotReady);
                                }
                                call.data_in = m_last_viewfinder;
                                return u16(RC_OK);
                            });
    }
    // The operation is offered, yet each call to it fails with GeneralError.
    if (options.partial_object_ex) {
        camera.addOperation(OPC_GetPartialObjectEx, TestDirection::DataIn,
                            [](TestCamera&, TestCall&) { return u16(RC_GeneralError); });
    }

    TestDeviceInfo info;
    info.manufacturer = "Canon Inc.";
    info.model = options.model;
    info.serial_number = options.serial;
    info.extension_id = 0x0000000B;
    // Taken after the addOperation calls, so that the lists copied from it can include the
    // operations added above.
    TestDeviceInfo current = camera.deviceInfo();
    std::vector<u16> operations = *current.operations;
    for (const u16 op : options.extra_operations)
        operations.push_back(op);
    // Runs after the extras are added, so a code in both lists ends up left out. This edits the
    // advertised list; the handlers registered above are not taken back here.
    for (const u16 op : options.removed_operations)
        operations.erase(std::remove(operations.begin(), operations.end(), op), operations.end());
    info.operations = operations;
    info.events = current.events;
    std::vector<u16> properties = *current.properties;
    // The same option as for m_properties, applied here to the property list of the DeviceInfo.
    for (const u16 code : options.removed_properties)
        properties.erase(std::remove(properties.begin(), properties.end(), code), properties.end());
    info.properties = properties;
    camera.setDeviceInfo(info);
}

// The map is ordered by code, so the codes come out ascending and without duplicates.
std::vector<u16> CanonBody::propertyCodes() const {
    std::vector<u16> codes;
    for (const auto& [code, property] : m_properties)
        codes.push_back(code);
    return codes;
}

// Creates the property or overwrites it. No record is queued: a host already in event mode hears
// of the change only if it requests the value, turns event mode on again, or the test queues a
// record.
void CanonBody::setProperty(u16 code, u32 value, std::vector<u32> allowed) {
    Property& property = m_properties[code];
    property.image_format = false;
    property.value = value;
    property.allowed = std::move(allowed);
}

// Counterpart of setProperty for values that are image lists. The u32 value is left alone, so
// value() does not reflect the format.
void CanonBody::setImageFormat(u16 code, CanonImageFormat value, std::vector<CanonImageFormat> allowed) {
    Property& property = m_properties[code];
    property.image_format = true;
    property.format = std::move(value);
    property.formats = std::move(allowed);
}

u32 CanonBody::value(u16 code) const {
    // 0 can mean an unknown code or a property whose value is 0; propertyCodes() tells the two
    // apart.
    auto it = m_properties.find(code);
    return it == m_properties.end() ? 0 : it->second.value;
}

void CanonBody::queueRecord(Bytes record) {
    // The bytes are joined into the reply as they are, so the record must come with its header, as
    // canon_record makes it. It goes out ahead of camera events that takeReply has yet to fetch.
    m_records.push_back(std::move(record));
}

void CanonBody::nextEventPayload(Bytes payload) {
    // Sent with nothing added, not even the terminating record; a payload that should end properly
    // has to contain it.
    m_payloads.push_back(std::move(payload));
}

void CanonBody::queueViewFinder(Bytes reply) {
    m_viewfinder.push_back(std::move(reply));
}

void CanonBody::shoot(TestCamera& camera, u32 transaction_id) {
    // A press while the last photo is still being taken shoots nothing.
    if (camera.capturePending()) return;
    const std::string source = m_options.shot.empty() ? test_camera_data("capture.jpg") : m_options.shot;
    TestCapture capture = test_capture_file(source, m_options.shot_delay_ms);
    // Read at the moment of the shot, so a host's last write to the property decides. If the
    // property was removed, value() gives 0 and the photo goes the card's way.
    const u32 destination = value(PROPC_CaptureDestination);
    if (destination == 4 || destination == 5 || destination == 6) {
        // Successive shots into memory get 0xFFFF0001, 0xFFFF0002 and so on. For the card the
        // handle stays as test_capture_file set it.
        capture.objects[0].handle = m_next_memory_handle++;
        capture.object_event = u16(CANON_RequestObjectTransfer);
    }
    camera.queueCapture(capture);
    // The shot is counted, and status 1 queued, once the camera has accepted it. The matching
    // status 0 comes later, from the CaptureComplete event in takeReply.
    if (camera.startCapture(0, transaction_id) == RC_OK) {
        ++m_shots;
        m_records.push_back(canon_camera_status(1));
    }
}

void CanonBody::captureToComputer(const std::string& source, u32 handle) {
    TestCapture capture = test_capture_file(source);
    capture.objects[0].handle = handle;
    capture.object_event = u16(CANON_RequestObjectTransfer);
    // Queues the capture without starting it. Neither the CaptureDestination property nor
    // numShots() plays a part here.
    m_camera.queueCapture(capture);
}

Bytes CanonBody::valueRecord(u16 code) const {
    auto it = m_properties.find(code);
    // An unknown code gives no bytes at all. The callers here pass codes they have found in
    // m_properties, so no empty record gets queued.
    if (it == m_properties.end()) return {};
    const Property& property = it->second;
    if (code == PROPC_SerialNumber) return canon_value_text(code, m_options.reported_serial);
    // A fixed table of two groups, the third item with two values, so that a reader has to follow
    // the counts and sizes rather than assume one value per item.
    if (code == PROPC_CustomFuncEx) {
        return canon_value_bytes(
            code, canon_custom_function_bytes(
                      {{1, {{0x101, {0}}, {0x60F, {0}}, {0x511, {1, 2}}}}, {2, {{0x701, {3}}}}}));
    }
    if (property.image_format) return canon_value_image_format(code, property.format);
    return canon_value_u32(code, property.value);
}

// Empty bytes mean there is nothing to send: the code is unknown or has no allowed values.
// fullState skips such a result.
Bytes CanonBody::availRecord(u16 code) const {
    auto it = m_properties.find(code);
    if (it == m_properties.end()) return {};
    const Property& property = it->second;
    if (property.image_format) {
        return property.formats.empty() ? Bytes{} : canon_avail_image_formats(code, property.formats);
    }
    return property.allowed.empty() ? Bytes{} : canon_avail_u32(code, property.allowed);
}

// Goes through the properties in ascending code order and puts the allowed values ahead of the
// value they belong to.
void CanonBody::fullState() {
    for (const auto& [code, property] : m_properties) {
        Bytes avail = availRecord(code);
        if (!avail.empty()) m_records.push_back(std::move(avail));
        m_records.push_back(valueRecord(code));
    }
}

Bytes CanonBody::takeReply(TestCamera& camera) {
    // A payload set by the test replaces this reply alone: the queued records and the camera's
    // events are left untouched for a later call.
    if (!m_payloads.empty()) {
        Bytes payload = m_payloads.front();
        m_payloads.pop_front();
        return payload;
    }
    // Events are turned into records behind those already queued. For a shot this gives status 1
    // from shoot(), then the object's record, then status 0.
    for (const TestEvent& event : camera.takeEvents()) {
        const u32 handle = event.params.empty() ? 0 : event.params[0];
        if (event.code == CANON_RequestObjectTransfer) {
            const std::optional<TestObject> object = camera.object(handle);
            // An object that has gone since its event, for example through TransferComplete, gets
            // no record, as its format and size can no longer be read.
            if (object) {
                m_records.push_back(canon_transfer(CANON_RequestObjectTransfer, handle, object->info.format,
                                                   u32(object->bytes->size())));
            }
        } else if (event.code == EVC_ObjectAdded) {
            const std::optional<TestObject> object = camera.object(handle);
            if (object) {
                m_records.push_back(canon_object_added(CANON_ObjectAddedEx, handle,
                                                       u32(object->bytes->size()), object->info.filename));
            }
        } else if (event.code == EVC_CaptureComplete) {
            m_records.push_back(canon_camera_status(0));
        } else {
            // Other events keep their code as the record type, with the parameters as payload
            // words: two parameters make a record of 16 bytes.
            Bytes payload;
            for (const u32 param : event.params)
                put_u32(payload, param);
            m_records.push_back(canon_record(event.code, payload));
        }
    }
    Bytes reply;
    for (const Bytes& record : m_records)
        reply.insert(reply.end(), record.begin(), record.end());
    // The records are delivered once; the next reply starts from an empty queue.
    m_records.clear();
    // Added even when nothing was queued, so a poll without news is answered with these 8 bytes.
    const Bytes end = canon_terminator();
    reply.insert(reply.end(), end.begin(), end.end());
    return reply;
}

} // namespace qm::test
