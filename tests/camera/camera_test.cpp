/*
 * Checks how camera and photo records are set up, released and written as messages, and how camera
 * status, battery, serial and key values are worked out. The message tests fill a record of the
 * fixture, write it through the shared builder and then either compare the pretty JSON with a
 * golden file or walk the message fields. A build runs in a fixed order: lock, begin, write, end,
 * read the result, unlock. The remaining tests are tables of inputs and expected results for free
 * functions.
 */
#include "qm/camera/camera.h"

#include "qm/camera/camerafields.h"
#include "qm/core/buffer.h"
#include "qm/core/context.h"
#include "qm/core/json.h"
#include "qm/core/msg.h"
#include "qm/core/msgjson.h"
#include "qm/core/msgnames.h"
#include "qm/core/string.h"
#include "support/core_fixture.h"
#include "support/stringtext.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

using namespace qm;
using qm::test::AssertCapture;
using qm::test::CoreTest;
using qm::test::text_of;

namespace {

std::string read_golden(const char* name) {
    const std::string path = std::string(QM_TEST_DATA) + "/camera/" + name;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // A file that can't be opened is neither good nor at its end. The check isn't fatal, so the
    // test goes on with an empty text and its comparison fails as well.
    EXPECT_TRUE(in.good() || in.eof()) << "cannot read " << path;
    std::string out = text.str();
    // A text file may end in a line break that the expected JSON doesn't have, so trailing ones
    // are dropped.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// Includes the two property flags, which go together with the values and ranges masks; a test that
// passes no masks takes them out.
constexpr u32 ALL_GROUPS = CAMERAUPDATEFLAG_RecordGroups;

} // namespace

class CameraTest : public CoreTest {
protected:
    void SetUp() override {
        // The names stay registered until the runtime ends after the fixture's checks.
        context_init();
        msg_register_names();
        CoreTest::SetUp();
        msgbuilder_init(m_builder);
        jsonwriter_init(m_writer);
        camera_init(m_camera);
        photo_init(m_photo);
    }
    void TearDown() override {
        // The records, builder and writer are released before CoreTest::TearDown, because that is
        // where leaks are looked for.
        camera_free(m_camera);
        photo_free(m_photo);
        // A test that fails between cameraData and its unlock leaves the builder locked, so the
        // lock is given back here before the builder ends.
        if (m_builder.is_locked) msgbuilder_unlock(m_builder);
        msgbuilder_term(m_builder);
        jsonwriter_term(m_writer);
        CoreTest::TearDown();
        context_term();
    }

    // The camera written into a CameraUpdated-like event, as pretty JSON.
    std::string cameraJson(u32 flags, u32 values = 0, u32 ranges = 0) {
        msgbuilder_lock(m_builder);
        EXPECT_TRUE(msgbuilder_begin(m_builder, 2027, MSGDATATYPE_Object));
        EXPECT_TRUE(camera_write(m_camera, m_builder, flags, values, ranges));
        return finish();
    }
    std::string photoJson() {
        msgbuilder_lock(m_builder);
        EXPECT_TRUE(msgbuilder_begin(m_builder, 2029, MSGDATATYPE_Object));
        EXPECT_TRUE(photo_write(m_photo, m_builder));
        return finish();
    }
    // Ends the build begun by cameraJson or photoJson and gives back the lock they took. The JSON
    // is copied into a std::string first, because the text and the message belong to the writer
    // and the builder.
    std::string finish() {
        msg_t* msg = nullptr;
        EXPECT_TRUE(msgbuilder_end(m_builder, &msg));
        EXPECT_TRUE(msg != nullptr && msg_is_valid(msg));
        jsonwriter_lock(m_writer);
        std::string text = text_of(msg_to_json(m_writer, msg, true));
        jsonwriter_unlock(m_writer);
        msgbuilder_unlock(m_builder);
        return text;
    }
    // The camera written with the given masks, as the message itself (valid until the next build).
    const msgdata_t* cameraData(u32 flags, u32 values, u32 ranges) {
        msgbuilder_lock(m_builder);
        EXPECT_TRUE(msgbuilder_begin(m_builder, 2027, MSGDATATYPE_Object));
        EXPECT_TRUE(camera_write(m_camera, m_builder, flags, values, ranges));
        msg_t* msg = nullptr;
        EXPECT_TRUE(msgbuilder_end(m_builder, &msg));
        // The builder stays locked so that the message can be read. The caller has to unlock it
        // when done, and before it builds again.
        return msg ? msg_data(msg) : nullptr;
    }

    camera_t m_camera;
    photo_t m_photo;
    msgbuilder_t m_builder{};
    jsonwriter_t m_writer{};
};

TEST_F(CameraTest, FreshRecordWithEveryGroupMatchesTheGoldenMessage) {
    EXPECT_EQ(cameraJson(ALL_GROUPS & ~(CAMERAUPDATEFLAG_PropertyValue | CAMERAUPDATEFLAG_PropertyRange)),
              read_golden("camera_fresh_all_groups.json"));
}

TEST_F(CameraTest, FlagsZeroCarryOnlySelectionAndKey) {
    // The key is set so that the message shows it being written although no group flag asks for
    // it.
    string_copy_cstr(m_camera.key, "Canon|EOS R5|123");
    EXPECT_EQ(cameraJson(0), read_golden("camera_flags0.json"));
}

TEST_F(CameraTest, MetadataAndEventOnlyBitsWriteNoFields) {
    const u32 no_fields = CAMERAUPDATEFLAG_Metadata | CAMERAUPDATEFLAG_LiveviewImage |
                          CAMERAUPDATEFLAG_Photos | CAMERAUPDATEFLAG_Tasks;
    // Comparing with flags 0 instead of a golden file ties the two cases together: these bits may
    // add nothing to the basic message.
    EXPECT_EQ(cameraJson(no_fields), cameraJson(0));
}

TEST_F(CameraTest, RectanglesTravelLeftBottomRightTop) {
    // Eight different values, so that each field can be traced to one edge of one rectangle.
    m_camera.liveview.sensor_region.set(1, 2, 3, 4); // left, top, right, bottom
    m_camera.liveview.af_region.set(5, 6, 7, 8);
    const msgdata_t* root = cameraData(CAMERAUPDATEFLAG_Liveview, 0, 0);
    ASSERT_NE(root, nullptr);
    // Order of the fields as written: walk the children and pick the eight region fields.
    std::string order;
    for (const msgdata_t* child = msgdata_next_child(root, nullptr); child;
         child = msgdata_next_child(root, child)) {
        const u16 field = msgdata_field(child);
        // The ids of both regions lie next to each other, 1065 to 1072, so one range check picks
        // out all eight fields.
        if (field >= CAMFIELD_CameraLiveviewSensorRegionLeft && field <= CAMFIELD_CameraLiveviewAFRegionTop) {
            f32 value = 0;
            ASSERT_TRUE(msgdata_get_f32(child, value));
            order += std::to_string(field) + "=" + std::to_string(int(value)) + " ";
        }
    }
    msgbuilder_unlock(m_builder);
    // The record takes top second and bottom last, but the message has bottom second and top last.
    // The first region, set as 1 2 3 4, therefore travels as 1 4 3 2.
    EXPECT_EQ(order, "1065=1 1066=4 1067=3 1068=2 1069=5 1070=8 1071=7 1072=6 ");
}

TEST_F(CameraTest, PropertiesCarryRangesOnlyForRangeBits) {
    string_copy_cstr(m_camera.properties[CAMERAPROPERTYTYPE_Aperture].value, "f/2.8");
    m_camera.properties[CAMERAPROPERTYTYPE_Aperture].is_writeable = true;
    stringarray_append(m_camera.properties[CAMERAPROPERTYTYPE_Aperture].range, string_make("f/2.8"));
    stringarray_append(m_camera.properties[CAMERAPROPERTYTYPE_Aperture].range, string_make("f/4"));
    // ISO has a range as well, but its bit is missing from the ranges mask below, so a writer that
    // ignored the mask would give a different message.
    stringarray_append(m_camera.properties[CAMERAPROPERTYTYPE_ISO].range, string_make("100"));
    // Bit n of a mask stands for the entry n of the properties array.
    const u32 values = (1u << CAMERAPROPERTYTYPE_Aperture) | (1u << CAMERAPROPERTYTYPE_ISO);
    const u32 ranges = 1u << CAMERAPROPERTYTYPE_Aperture;
    EXPECT_EQ(cameraJson(CAMERAUPDATEFLAG_PropertyValue | CAMERAUPDATEFLAG_PropertyRange, values, ranges),
              read_golden("camera_properties.json"));
}

// Each case breaks exactly one condition, so one assertion is expected and its text must name the
// condition. In the last case values is 1 and ranges is 2, which leaves bit 1 as a range without a
// value.
TEST_F(CameraTest, BrokenMaskPreconditionsAreReportedAndWritingGoesOn) {
    struct Case {
        const char* what;
        u32 flags, values, ranges;
        const char* assertion;
    };
    const Case cases[] = {
        {"values without their flag", CAMERAUPDATEFLAG_PropertyRange, 1, 1, "CAMERAUPDATEFLAG_PropertyValue"},
        {"ranges without their flag", CAMERAUPDATEFLAG_PropertyValue, 1, 1, "CAMERAUPDATEFLAG_PropertyRange"},
        {"range bit without value bit", CAMERAUPDATEFLAG_PropertyValue | CAMERAUPDATEFLAG_PropertyRange, 1, 2,
         "ranges & ~values"},
    };
    expectAssertions();
    for (const Case& c : cases) {
        // Made anew for each case, so the count covers only the write of that case.
        AssertCapture asserts;
        const msgdata_t* root = cameraData(c.flags, c.values, c.ranges);
        EXPECT_EQ(asserts.count(), 1u) << c.what;
        EXPECT_NE(asserts.last().find(c.assertion), std::string::npos) << c.what << ": " << asserts.last();
        ASSERT_NE(root, nullptr) << c.what;
        const msgdata_t* array = msgdata_find(root, nullptr, CAMFIELD_CameraPropertyInfo);
        ASSERT_NE(array, nullptr) << c.what;
        // Every property of (values | ranges) is still written, its range too when its range bit is set.
        u32 count = 0;
        for (const msgdata_t* p = msgdata_next_child(array, nullptr); p; p = msgdata_next_child(array, p))
            ++count;
        // One entry for each bit set in either mask: 1 | 1 gives one property, 1 | 2 gives two.
        EXPECT_EQ(count, u32(__builtin_popcount(c.values | c.ranges))) << c.what;
        // cameraData left the builder locked, and the next case locks it again.
        msgbuilder_unlock(m_builder);
    }
}

TEST_F(CameraTest, FreshPhotoMatchesTheGoldenMessage) {
    EXPECT_EQ(photoJson(), read_golden("photo_fresh.json"));
}

TEST_F(CameraTest, PhotoWithFileHashAndBarcodeCarriesThemLast) {
    string_copy_cstr(m_photo.key, "p1");
    string_copy_cstr(m_photo.name, "IMG_0001.JPG");
    filepath_set(m_photo.filename, "/shoot/IMG_0001.JPG");
    string_copy_cstr(m_photo.hash, "0A1B2C3D");
    string_copy_cstr(m_photo.barcode_info, "ABC-123");
    string_copy_cstr(m_photo.barcode_format, "QRCode");
    // The four edges differ from each other, so a mix-up in the order would change the message.
    m_photo.barcode_location.set(0.1f, 0.2f, 0.5f, 0.75f); // left, top, right, bottom
    m_photo.is_scanned = true;
    m_photo.backup_status = BACKUPSTATUS_Complete;
    EXPECT_EQ(photoJson(), read_golden("photo_complete.json"));
}

// Not set and None are different states: the first leaves the field out altogether, the second is
// written by its name.
TEST_F(CameraTest, BackupStatusNotSetIsLeftOut) {
    m_photo.backup_status = PHOTO_BACKUPSTATUS_NotSet;
    const std::string text = photoJson();
    EXPECT_EQ(text.find("PhotoBackupStatus"), std::string::npos) << text;
    m_photo.backup_status = BACKUPSTATUS_None;
    EXPECT_NE(photoJson().find("\"PhotoBackupStatus\": \"None\""), std::string::npos);
}

TEST_F(CameraTest, WritersStopAtTheFirstRefusedField) {
    expectAssertions(); // the builder reports a text with a NUL byte
    // A text with a NUL byte is refused by the builder, like a failed allocation.
    static const char with_nul[] = {'a', '\0', 'b'};
    // The length is passed because a plain C string copy would end at the NUL and store only "a".
    string_copy_cstrn(m_camera.key, with_nul, 3);
    msgbuilder_lock(m_builder);
    ASSERT_TRUE(msgbuilder_begin(m_builder, 2027, MSGDATATYPE_Object));
    // A refused field makes the whole write return false. The message is then given up by
    // unlocking without msgbuilder_end, and the photo build below starts again with its own begin.
    EXPECT_FALSE(camera_write(m_camera, m_builder, ALL_GROUPS, 0, 0));
    msgbuilder_unlock(m_builder);

    string_copy_cstrn(m_photo.hash, with_nul, 3);
    msgbuilder_lock(m_builder);
    ASSERT_TRUE(msgbuilder_begin(m_builder, 2029, MSGDATATYPE_Object));
    EXPECT_FALSE(photo_write(m_photo, m_builder));
    msgbuilder_unlock(m_builder);
}

TEST_F(CameraTest, InitSetsDefaultsAndFreeReleasesEverything) {
    EXPECT_EQ(m_camera.photos_per_capture, 1u);
    EXPECT_EQ(m_camera.battery.power_source, POWERSOURCE_Unknown);
    EXPECT_EQ(m_camera.liveview.fps, 20u);
    EXPECT_EQ(m_camera.liveview.video_fps, 20u);
    EXPECT_EQ(m_camera.powerzoom.target, -1);
    for (u32 n = 0; n < CAMERA_NUM_PROPERTIES; ++n) {
        // The type of a property equals its position in the array, which is what lets the tests
        // address properties by their type.
        EXPECT_EQ(m_camera.properties[n].type, n);
        EXPECT_EQ(m_camera.properties[n].index, -1);
    }
    EXPECT_TRUE(m_photo.is_image);
    EXPECT_EQ(m_photo.location, PHOTOLOCATION_Camera);
    EXPECT_EQ(m_photo.format, IMAGEFORMAT_Unknown);
    // Filled records release every block (the fixture checks for leaks).
    string_copy_cstr(m_camera.serial, "123");
    string_copy_cstr(m_camera.properties[3].value, "+1");
    stringarray_append(m_camera.properties[3].range, string_make("+1"));
    // Exactly the four letters are stored, without the terminating NUL. This block and the others
    // are released by camera_free and photo_free in TearDown.
    buffer_set(m_camera.liveview.image, "jpeg", 4);
    string_copy_cstr(m_photo.iso, "100");
    filepath_set(m_photo.filename, "/a/b.jpg");
}

// Status 2 is the only one that is present without being connected. 3 to 5 are both, and the
// values 6 and 255 count as neither.
TEST_F(CameraTest, StatusTableOfConnectedAndPresent) {
    struct Case {
        u32 status;
        bool connected, present;
    };
    const Case cases[] = {{0, false, false}, {1, false, false}, {2, false, true},  {3, true, true},
                          {4, true, true},   {5, true, true},   {6, false, false}, {255, false, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(camerastatus_is_connected(CameraStatus(c.status)), c.connected) << c.status;
        EXPECT_EQ(camerastatus_is_present(CameraStatus(c.status)), c.present) << c.status;
    }
}

TEST_F(CameraTest, BatteryTexts) {
    struct Case {
        u32 source;
        s32 level;
        const char* text;
    };
    // The level matters only for a battery, where 0 is a real level and gives "0 %". With A/C or
    // an unknown source it is ignored, and a source outside these three leaves the text as it was.
    const Case cases[] = {{POWERSOURCE_AC, 80, "A/C"},
                          {POWERSOURCE_Battery, 57, "57 %"},
                          {POWERSOURCE_Battery, 0, "0 %"},
                          {POWERSOURCE_Unknown, 57, "Unknown"},
                          {7, 57, "unchanged"}};
    for (const Case& c : cases) {
        String text;
        // A known text beforehand makes it visible when the function writes nothing.
        string_copy_cstr(text, "unchanged");
        camera_format_battery(text, camerabattery_t{PowerSource(c.source), c.level});
        EXPECT_EQ(text_of(text), c.text) << c.source;
    }
}

// White space is trimmed from both ends first, then leading zeros go, and an empty result becomes
// "0". Trimming isn't repeated, so "0 12" keeps the space behind its zero and gives " 12". Zeros
// after another character stay, as in "A0001" and "12300".
TEST_F(CameraTest, SerialNormalisation) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {{"000123 ", "123"}, {"0000", "0"},  {"", "0"},
                          {" \t\r\n", "0"},   {"123", "123"}, {"\t0012300\n", "12300"},
                          {"A0001", "A0001"}, {"0 12", " 12"}};
    for (const Case& c : cases) {
        String serial;
        string_copy_cstr(serial, c.in);
        EXPECT_TRUE(camera_normalize_serial(serial));
        EXPECT_EQ(text_of(serial), c.out) << "'" << c.in << "'";
    }
}

// The key is put together as make, model and serial, while the function takes the serial first. If
// one of the three is empty it returns false and leaves the old key in place, which the preset
// "old" shows.
TEST_F(CameraTest, CameraKeyNeedsMakeModelAndSerial) {
    struct Case {
        const char *serial, *make, *model;
        bool ok;
        const char* key;
    };
    const Case cases[] = {{"123", "Canon", "EOS R5", true, "Canon|EOS R5|123"},
                          {"", "Canon", "EOS R5", false, "old"},
                          {"123", "", "EOS R5", false, "old"},
                          {"123", "Canon", "", false, "old"}};
    for (const Case& c : cases) {
        String key;
        string_copy_cstr(key, "old");
        EXPECT_EQ(camera_make_key(key, string_make(c.serial), string_make(c.make), string_make(c.model)),
                  c.ok);
        EXPECT_EQ(text_of(key), c.key);
    }
}
