// The vendor targets' kept device: what an input leaves (property values and ranges read, the
// settings derived from them, objects announced and queued for download, the fake clock moved, replies
// left on the body, operations answered for it) is gone after the reset, whether it is put back in
// place or the device is made again, and the start check finds what a reset would leave behind.

#include "fuzz/fuzz_fixture.h"
#include "qm/core/buffer.h"
#include "qm/core/array.h"
#include "qm/mtp/canon/mtpcanon.h"
#include "qm/mtp/mtpdeviceinfo.h"
#include "qm/mtp/mtppropertyinfo.h"
#include "qm/schema/schema_context.h"
#include "testcamera/canonbody.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qm::test {
namespace {

constexpr u16 PROP_Aperture = 0xD101;
constexpr u16 PROP_ShutterSpeed = 0xD102;
constexpr u16 EVENT_RequestObjectTransfer = 0xC186;
constexpr u16 OP_GetDevicePropDesc = 0x1014;
constexpr u32 PHOTO_HANDLE = 0x90000001;

struct CanonTestBody : FuzzBody {
    explicit CanonTestBody(TestCamera& camera) : body(camera) {}
    void forget() override { body.dropQueued(); }
    std::string leftover() const override {
        return body.numQueued() ? "replies queued on the Canon body" : "";
    }
    CanonBody body;
};

std::unique_ptr<FuzzBody> canon_test_body(TestCamera& camera) {
    return std::make_unique<CanonTestBody>(camera);
}

// One GetEvent reply of the given records, ended.
Bytes event_reply(std::vector<Bytes> records) {
    Bytes reply;
    for (const Bytes& record : records)
        reply.insert(reply.end(), record.begin(), record.end());
    const Bytes end = canon_terminator();
    reply.insert(reply.end(), end.begin(), end.end());
    return reply;
}

class FuzzKeptDeviceTest : public FuzzTargetTest {
protected:
    FuzzKeptDevice* begin() {
        FuzzCheck check(&m_failure);
        FuzzKeptDevice* kept = FuzzKeptDevice::begin(canon_test_body, check);
        EXPECT_NE(kept, nullptr) << m_failure;
        return kept;
    }

    // What the camera answers for an input: a new aperture, shutter speeds allowed, a photo to transfer
    // (created and queued for download), each in one GetEvent reply.
    static void runInput(FuzzKeptDevice& kept) {
        CanonBody& body = kept.body<CanonTestBody>().body;
        body.nextEventPayload(event_reply(
            {canon_value_u32(PROP_Aperture, 0x38), canon_avail_u32(PROP_ShutterSpeed, {0x60, 0x68})}));
        mtp_canon_get_event(kept.device());
        body.nextEventPayload(
            event_reply({canon_transfer(EVENT_RequestObjectTransfer, PHOTO_HANDLE, 0x3801, 1024)}));
        mtp_canon_get_event(kept.device());
        kept.refreshSettings();
    }

    std::string m_failure;
};

TEST_F(FuzzKeptDeviceTest, AnInputLeavesTheSameStateWhetherTheResetPutsBackOrMakesTheDeviceAgain) {
    FuzzKeptDevice::describeInputs(true);
    struct Quiet {
        ~Quiet() { FuzzKeptDevice::describeInputs(false); }
    } quiet;
    std::string states[3];
    u64 madeAgain[3] = {};
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        FuzzKeptDevice* kept = begin();
        ASSERT_NE(kept, nullptr);
        runInput(*kept);
        // The input read what it was given.
        ASSERT_EQ(array_size(kept->device().objects_list), 1u);
        const mtppropertyinfo_t* aperture = mtp_device_find_property(kept->device(), PROP_Aperture);
        ASSERT_NE(aperture, nullptr);
        EXPECT_EQ(aperture->current_value.bits, 0x38u);
        // The second run also wrote a row, which only a new device undoes.
        if (run == 1) {
            ASSERT_TRUE(SchemaContext().connection().execute(string_make(
                "INSERT INTO cameras (camera_model_id, uuid, serial_number) VALUES (1, 'CAM-9', '9');")));
        }
        FuzzCheck check(&m_failure);
        ASSERT_TRUE(kept->reset(check)) << m_failure;
        states[run] = FuzzKeptDevice::takeInputState();
        madeAgain[run] = kept->timesMadeAgain();
        EXPECT_EQ(kept->differenceFromStart(), "");
        EXPECT_EQ(array_size(kept->device().objects_list), 0u);
        aperture = mtp_device_find_property(kept->device(), PROP_Aperture);
        ASSERT_NE(aperture, nullptr);
        EXPECT_EQ(aperture->current_value.bits, 0x30u);
    }
    EXPECT_EQ(madeAgain[0], 0u);
    EXPECT_EQ(madeAgain[1], 1u);
    EXPECT_EQ(madeAgain[2], 1u);
    EXPECT_NE(states[0].find("entry=" + std::to_string(PROP_Aperture)), std::string::npos) << states[0];
    EXPECT_EQ(states[1], states[0]);
    EXPECT_EQ(states[2], states[0]);
}

// The vendor's setup run again on the kept device, as after DeviceInfoChanged, with an extension
// listing more: the codes merged into the DeviceInfo lists and the hooks they bring are put back in
// place, the device not made again.
TEST_F(FuzzKeptDeviceTest, ASetupThatExtendsTheDeviceInfoListsIsPutBackInPlace) {
    constexpr u16 OP_GetDeviceInfoEx = 0x9108;
    constexpr u16 EVENT_Extra = 0xC1FE;
    constexpr u16 PROP_Extra = 0xD1FE;
    constexpr u16 PROP_EVFRecordStatus = 0xD1B8;
    FuzzKeptDevice* kept = begin();
    ASSERT_NE(kept, nullptr);
    mtpdevice_t& device = kept->device();
    const auto elements = [](const array_t<u16>& list) {
        return std::vector<u16>(qm::begin(list), qm::end(list));
    };
    const std::vector<u16> events = elements(device.device_info.supported_events);
    const std::vector<u16> properties = elements(device.device_info.supported_properties);
    ASSERT_FALSE(mtpdeviceinfo_has_property(device.device_info, PROP_EVFRecordStatus));
    ASSERT_EQ(device.hooks.enable_video, nullptr);
    const u64 madeAgain = kept->timesMadeAgain();

    // GetDeviceInfoEx: a skipped word, then the events and the properties as u32 lists.
    Bytes reply;
    for (const u32 word : {0u, 1u, u32(EVENT_Extra), 2u, u32(PROP_Extra), u32(PROP_EVFRecordStatus)})
        for (int shift = 0; shift < 32; shift += 8)
            reply.push_back(u8(word >> shift));
    kept->answer(OP_GetDeviceInfoEx, {reply});
    mtp_canon_setup(device);
    ASSERT_TRUE(mtpdeviceinfo_has_event(device.device_info, EVENT_Extra));
    ASSERT_TRUE(mtpdeviceinfo_has_property(device.device_info, PROP_Extra));
    ASSERT_NE(device.hooks.enable_video, nullptr) << "the movie hooks come with the listed property";

    FuzzCheck check(&m_failure);
    ASSERT_TRUE(kept->reset(check)) << m_failure;
    EXPECT_EQ(kept->timesMadeAgain(), madeAgain) << "put back in place";
    EXPECT_EQ(kept->differenceFromStart(), "");
    EXPECT_EQ(elements(device.device_info.supported_events), events);
    EXPECT_EQ(elements(device.device_info.supported_properties), properties);
    EXPECT_EQ(device.hooks.enable_video, nullptr);
}

TEST_F(FuzzKeptDeviceTest, TheStartCheckFindsWhatAResetLeaves) {
    struct Case {
        const char* what;
        std::function<void(FuzzKeptDevice&)> leave;
        const char* difference;
    };
    const Case cases[] = {
        {"a property entry read again",
         [](FuzzKeptDevice& kept) {
             mtp_device_find_property(kept.device(), PROP_Aperture)->read_count += 1;
         },
         "property entry 53505"},
        {"a setting's text",
         [](FuzzKeptDevice& kept) { string_copy_cstr(kept.device().camera.properties[1].value, "f/99"); },
         "camera setting 1"},
        {"a plain field", [](FuzzKeptDevice& kept) { kept.device().minor_errors += 1; },
         "the device's fields"},
        {"a live-view frame",
         [](FuzzKeptDevice& kept) { buffer_set(kept.device().camera.liveview.image, "frame", 5); },
         "the live-view image"},
        {"the clock moved", [](FuzzKeptDevice&) { time_sleep(5, TimeUnit::Milliseconds); }, "the clock"},
        {"a reply left on the body",
         [](FuzzKeptDevice& kept) { kept.body<CanonTestBody>().body.nextEventPayload(canon_terminator()); },
         "replies queued on the Canon body"},
        {"an operation answered for an input",
         [](FuzzKeptDevice& kept) {
             kept.answer(OP_GetDevicePropDesc, {Bytes{1, 2}});
         },
         "an operation the camera answers"},
        {"a code added to a DeviceInfo list",
         [](FuzzKeptDevice& kept) { array_append(kept.device().device_info.supported_events, u16(0xC1FF)); },
         "the DeviceInfo's code lists"},
        {"a DeviceInfo list no longer sorted",
         [](FuzzKeptDevice& kept) {
             array_t<u16>& list = kept.device().device_info.supported_properties;
             list.is_sorted = !list.is_sorted;
         },
         "the DeviceInfo's code lists"},
        {"a hook replaced", [](FuzzKeptDevice& kept) { kept.device().hooks.capture = nullptr; },
         "the device's fields"},
        {"a catalogue row",
         [](FuzzKeptDevice&) {
             SchemaContext().connection().execute(string_make(
                 "INSERT INTO cameras (camera_model_id, uuid, serial_number) VALUES (1, 'CAM-9', '9');"));
         },
         "the catalogue's rows"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FuzzKeptDevice* kept = begin();
        ASSERT_NE(kept, nullptr);
        c.leave(*kept);
        const std::string difference = kept->differenceFromStart();
        EXPECT_NE(difference.find(c.difference), std::string::npos) << difference;
#ifndef NDEBUG
        FuzzCheck check(&m_failure);
        EXPECT_FALSE(FuzzKeptDevice::begin(canon_test_body, check));
        EXPECT_EQ(m_failure, "the device is not back to its start: " + difference);
#endif
        FuzzCheck reset(&m_failure);
        EXPECT_TRUE(kept->reset(reset)) << m_failure;
        EXPECT_EQ(kept->differenceFromStart(), "");
    }
}

} // namespace
} // namespace qm::test
