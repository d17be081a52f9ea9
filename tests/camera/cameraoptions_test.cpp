/*
 * Checks how camera options travel as messages and how the process-wide camera context answers
 * from them. The first fixture works on a cameraoptions_t directly: options are written through a
 * message builder, read back, clamped and copied, and the token table and the key=value list
 * helpers are tried beside them. The second fixture opens the context, installs a fake metadata
 * reader, sends small messages through setOptions() and then asks the getters and the barcode scan
 * decision. The context's state outlives any one CameraContext handle, so that fixture has to
 * close the options and remove the reader itself.
 */
#include "qm/camera/cameraoptions.h"

#include "qm/camera/cameracontext.h"
#include "qm/camera/camerafields.h"
#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/msg.h"
#include "qm/core/msgnames.h"
#include "qm/core/string.h"
#include "support/core_fixture.h"
#include "support/logcapture.h"
#include "support/stringtext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qm;
using qm::test::AssertCapture;
using qm::test::CoreTest;
using qm::test::LogCapture;
using qm::test::text_of;

namespace {

// An OptionsInfo-like object built field by field.
class OptionsMessage {
public:
    // Leaves the object open after init, lock and begin, so that a test can add fields until it
    // calls finish().
    OptionsMessage() {
        msgbuilder_init(m_builder);
        msgbuilder_lock(m_builder);
        msgbuilder_begin(m_builder, 2048, MSGDATATYPE_Object);
    }
    // Undoes the constructor in reverse, unlock before term. The tests use the data from finish()
    // only while this object is alive.
    ~OptionsMessage() {
        msgbuilder_unlock(m_builder);
        msgbuilder_term(m_builder);
    }
    msgbuilder_t& builder() { return m_builder; }
    // Closes the object and returns its root, so no field may be added afterwards and a test calls
    // it once per message. EXPECT is used because ASSERT cannot return from a function that has a
    // result; a failed build is recorded, and a message left null gives a null root.
    const msgdata_t* finish() {
        msg_t* msg = nullptr;
        EXPECT_TRUE(msgbuilder_end(m_builder, &msg));
        return msg ? msg_data(msg) : nullptr;
    }

private:
    msgbuilder_t m_builder{};
};

// Field ids of a message's top-level fields, in order.
std::vector<u16> field_order(const msgdata_t* root) {
    std::vector<u16> out;
    // A null previous child asks for the first one; after that each child leads to the one behind
    // it, until null ends the walk.
    for (const msgdata_t* c = msgdata_next_child(root, nullptr); c; c = msgdata_next_child(root, c))
        out.push_back(msgdata_field(c));
    return out;
}

// The name the fake reader reports. It is a global because the reader is a plain function with no
// state of its own, and tests change it between scans.
std::string metadata_name;
// Knows a single camera key. For another key it returns false and leaves name and group untouched,
// which is how a test gets a camera without metadata.
bool fake_metadata_of_name(const string_t& key, string_t& name, string_t& group) {
    if (std::string(string_cstr(key)) != "Canon|R5|1") return false;
    string_copy_cstr(name, metadata_name.c_str());
    string_copy_cstr(group, "front");
    return true;
}

} // namespace

// Gives each test freshly initialised options that are not connected to the camera context.
class CameraOptionsTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        cameraoptions_init(m_options);
    }
    // Frees the options before the base fixture shuts down, the reverse of SetUp().
    void TearDown() override {
        cameraoptions_free(m_options);
        CoreTest::TearDown();
    }
    cameraoptions_t m_options;
};

// Pins the order of the fields as well as their presence. The path fields are appended behind the
// others, so the first 27 ids are the same in both passes.
TEST_F(CameraOptionsTest, WriteOrderWithAndWithoutPaths) {
    // The options are still at their defaults here, so the list also shows that false, zero and
    // empty values are written and not skipped. The ids are not in numeric order; sorting them
    // would break the comparison.
    const std::vector<u16> without = {1004, 1005, 1139, 1117, 1133, 1134, 1123, 1141, 1132,
                                      1118, 1115, 1116, 1138, 1104, 1006, 1007, 1008, 1009,
                                      1010, 1127, 1140, 1011, 1012, 1137, 1109, 1110, 1119};
    for (bool with_paths : {false, true}) {
        OptionsMessage message;
        ASSERT_TRUE(cameraoptions_write(m_options, message.builder(), with_paths));
        std::vector<u16> expected = without;
        if (with_paths) expected.insert(expected.end(), {1013, 1014, 1135, 1015});
        EXPECT_EQ(field_order(message.finish()), expected) << "with_paths " << with_paths;
    }
}

// The result of cameraoptions_read() tells whether any option changed, not whether the message was
// well formed.
TEST_F(CameraOptionsTest, ReadDetectsChangesAndRoundTrips) {
    cameraoptions_t source;
    cameraoptions_init(source);
    source.auto_connect = true;
    source.session_num = 7;
    string_copy_cstr(source.download_path, "/shoot/in");
    // Only the text is set, and source.vcard is never parsed. FN can therefore reach
    // m_options.vcard only if the read parses the barcode it receives.
    string_copy_cstr(source.barcode, "BEGIN:VCARD\nVERSION:3.0\nFN:Ann Smith\nEND:VCARD\n");
    {
        OptionsMessage message;
        ASSERT_TRUE(cameraoptions_write(source, message.builder(), true));
        const msgdata_t* data = message.finish();
        EXPECT_TRUE(cameraoptions_read(m_options, data));
        EXPECT_TRUE(m_options.auto_connect);
        EXPECT_EQ(m_options.session_num, 7u);
        EXPECT_EQ(text_of(m_options.download_path), "/shoot/in");
        EXPECT_EQ(text_of(vcard_find(m_options.vcard, string_make("FN"))), "Ann Smith");
        // The same options again change nothing and leave the vCard as it was.
        EXPECT_FALSE(cameraoptions_read(m_options, data));
        EXPECT_EQ(text_of(vcard_find(m_options.vcard, string_make("FN"))), "Ann Smith");
    }
    {
        // Fields the message lacks keep their values; paths are read whatever the sender chose.
        OptionsMessage message;
        msgbuilder_add_str(message.builder(), CAMFIELD_FallbackPath, string_make("/spare"));
        EXPECT_TRUE(cameraoptions_read(m_options, message.finish()));
        EXPECT_EQ(text_of(m_options.fallback_path), "/spare");
        EXPECT_EQ(text_of(m_options.download_path), "/shoot/in");
        EXPECT_TRUE(m_options.auto_connect);
    }
    {
        // A field of the wrong type is not read.
        OptionsMessage message;
        // The option is true at this point, so taking the text "false" as a value would show in
        // both checks below.
        msgbuilder_add_str(message.builder(), CAMFIELD_AutoConnect, string_make("false"));
        EXPECT_FALSE(cameraoptions_read(m_options, message.finish()));
        EXPECT_TRUE(m_options.auto_connect);
    }
    // A null root is accepted and counts as no change.
    EXPECT_FALSE(cameraoptions_read(m_options, nullptr));
    cameraoptions_free(source);
}

TEST_F(CameraOptionsTest, NumbersAreTakenOnlyInTheirRange) {
    // The node timeout is clamped into the Network panel's 5 .. 300 s; the numbers the options keep
    // signed are taken only within 0 .. INT32_MAX. Each value out of range gives one Warning.
    struct Case {
        u16 field;
        u32 sent;
        // A pointer to the member, so that one loop can check different options through
        // m_options.*c.member.
        u32 cameraoptions_t::*member;
        // The member's value after the read, whether the sent number was taken, clamped or
        // refused.
        u32 after;
        // Compares the stored values before and after, not the sent one: sending 4 while 5 is held
        // clamps to 5 and is no change.
        bool changed;
        const char* warning; // "" for none
    };
    // The rows share m_options, so their order matters. The timeout goes to 5 on the first row,
    // stays 5 for 4, rises to 300, stays there for 301, and returns to 5 on the last timeout row.
    // 0xFFFFFFFB would be -5 as a signed number and clamp to 5; the expected 300 requires an
    // unsigned comparison. Other numbers out of range are refused and not clamped: 0x80000000
    // leaves the session number at the 0x7FFFFFFF of the row before.
    const Case cases[] = {
        {CAMFIELD_NodeTimeout, 0, &cameraoptions_t::node_timeout, 5, true,
         "node timeout out of range: 0 (5 used)"},
        {CAMFIELD_NodeTimeout, 4, &cameraoptions_t::node_timeout, 5, false,
         "node timeout out of range: 4 (5 used)"},
        {CAMFIELD_NodeTimeout, 300, &cameraoptions_t::node_timeout, 300, true, ""},
        {CAMFIELD_NodeTimeout, 301, &cameraoptions_t::node_timeout, 300, false,
         "node timeout out of range: 301 (300 used)"},
        {CAMFIELD_NodeTimeout, 0xFFFFFFFB, &cameraoptions_t::node_timeout, 300, false,
         "node timeout out of range: 4294967291 (300 used)"},
        {CAMFIELD_NodeTimeout, 5, &cameraoptions_t::node_timeout, 5, true, ""},
        {CAMFIELD_PhotoSessionNum, 0x7FFFFFFF, &cameraoptions_t::session_num, 0x7FFFFFFF, true, ""},
        {CAMFIELD_PhotoSessionNum, 0x80000000, &cameraoptions_t::session_num, 0x7FFFFFFF, false,
         "session number out of range: 2147483648"},
        {CAMFIELD_DefaultLiveviewFPS, 0xFFFFFFFF, &cameraoptions_t::default_liveview_fps, 20, false,
         "default live view rate out of range: 4294967295"},
        {CAMFIELD_DefaultVideoFPS, 0x80000001, &cameraoptions_t::default_video_fps, 20, false,
         "default video rate out of range: 2147483649"},
        {CAMFIELD_DefaultVideoFPS, 0, &cameraoptions_t::default_video_fps, 0, true, ""},
    };
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.field) + " " + std::to_string(c.sent);
        OptionsMessage message;
        ASSERT_TRUE(msgbuilder_add_u32(message.builder(), c.field, c.sent));
        // Created anew for each row, so the warnings counted below come from this one read.
        LogCapture log(LOGCATEGORY_Camera, LOGLEVEL_Warning);
        EXPECT_EQ(cameraoptions_read(m_options, message.finish()), c.changed) << name;
        EXPECT_EQ(m_options.*c.member, c.after) << name;
        const std::vector<std::string> warnings = log.messages(LOGLEVEL_Warning);
        // Comparing the whole list also catches a second or unexpected warning. An empty text
        // stands for an empty list, not for a list holding one empty string.
        EXPECT_EQ(warnings, *c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{})
            << name;
    }
}

// Both message fields end in the single option add_metadata. CAMFIELD_AddMetadataToPhotos wins
// when it is present, and CAMFIELD_AddBarcodeToMetadata counts only without it.
TEST_F(CameraOptionsTest, AddMetadataToPhotosDecidesOverAddBarcodeToMetadata) {
    struct Case {
        int barcode_field, photos_field; // -1 absent, else the value
        bool start, result, changed;
    };
    // In the first row the barcode field says true and the photos field false, starting from
    // false. The result is false and nothing changed, so the change is judged on the final value
    // and not on a step through true.
    const Case cases[] = {
        {1, 0, false, false, false}, {0, 1, false, true, true}, {1, -1, false, true, true},
        {-1, 0, true, false, true},  {0, 0, true, false, true}, {1, 1, true, true, false},
    };
    for (const Case& c : cases) {
        // Set again for every row, so these rows do not depend on their order.
        m_options.add_metadata = c.start;
        OptionsMessage message;
        // A value of -1 leaves the field out, which differs from sending false: an absent field
        // must not decide anything.
        if (c.barcode_field >= 0)
            msgbuilder_add_bool(message.builder(), CAMFIELD_AddBarcodeToMetadata, c.barcode_field);
        if (c.photos_field >= 0)
            msgbuilder_add_bool(message.builder(), CAMFIELD_AddMetadataToPhotos, c.photos_field);
        EXPECT_EQ(cameraoptions_read(m_options, message.finish()), c.changed)
            << c.barcode_field << "," << c.photos_field << " from " << c.start;
        EXPECT_EQ(m_options.add_metadata, c.result) << c.barcode_field << "," << c.photos_field;
    }
}

// Samples a flag, a number, a text and the parsed vCard.
TEST_F(CameraOptionsTest, CopyCopiesEveryFieldWithTheVcard) {
    cameraoptions_t copy;
    cameraoptions_init(copy);
    m_options.filter_barcode_scanning = true;
    m_options.default_video_fps = 5;
    string_copy_cstr(m_options.barcode_camera_filter, "cam.*");
    string_copy_cstr(m_options.barcode, "BEGIN:VCARD\nFN:Bo\nEND:VCARD\n");
    // Setting the barcode text does not fill the vCard, so it is parsed here to give the copy
    // something to carry over.
    vcard_parse(m_options.vcard, m_options.barcode);
    ASSERT_TRUE(cameraoptions_copy(copy, m_options));
    EXPECT_TRUE(copy.filter_barcode_scanning);
    EXPECT_EQ(copy.default_video_fps, 5u);
    EXPECT_EQ(text_of(copy.barcode_camera_filter), "cam.*");
    EXPECT_EQ(text_of(vcard_find(copy.vcard, string_make("FN"))), "Bo");
    // The copy is released separately from m_options, which the fixture frees.
    cameraoptions_free(copy);
}

// One index selects the name, the label and the expression of a token, so the three lists must
// stay in step. Index 0 is the choice of no token and has an empty expression.
TEST_F(CameraOptionsTest, TokenTable) {
    ASSERT_EQ(filename_token_count(), 6u);
    const char* names[] = {"None", "Barcode", "SessionName", "UniqueTag", "CameraName", "CameraGroup"};
    const char* labels[] = {"None", "Barcode", "Session Name", "Unique Tag", "Camera Name", "Camera Group"};
    const char* expressions[] = {"", "[z]", "[n]", "[u]", "[c]", "[g]"};
    for (u32 i = 0; i < 6; ++i) {
        EXPECT_EQ(text_of(filename_token_name(i)), names[i]);
        EXPECT_EQ(text_of(filename_token_label(i)), labels[i]);
        EXPECT_STREQ(filename_tokens()[i].expression, expressions[i]);
    }
    expectAssertions();
    AssertCapture asserts;
    // The table has 6 entries, so 6 is the first index past its end. Each call out of range must
    // assert once and still return an empty text.
    EXPECT_EQ(text_of(filename_token_name(6)), "");
    EXPECT_EQ(text_of(filename_token_label(99)), "");
    EXPECT_EQ(asserts.count(), 2u);
}

TEST_F(CameraOptionsTest, KeyValueListGet) {
    struct Case {
        const char *list, *key, *value;
    };
    // Keys match whole and without regard to case, and the first well-formed entry wins. In the
    // third row "Artist" has no equals sign and "Artist=a=b" has two, so both are passed over and
    // "Artist=Barcode" answers.
    const Case cases[] = {
        {"Artist=CameraName;Copyright=Barcode", "copyright", "Barcode"},
        {"Artist=CameraName;Artist=Barcode", "Artist", "CameraName"},
        {"Artist;Artist=a=b;Artist=Barcode", "Artist", "Barcode"},
        {"Artist=CameraName", "", ""},
        {"", "Artist", ""},
        {"Artist=CameraName", "Art", ""},
    };
    for (const Case& c : cases) {
        String value;
        // Old text in the output shows that a key that is not found clears it.
        string_copy_cstr(value, "stale");
        keyvalue_list_get(string_make(c.list), string_make(c.key), value);
        EXPECT_EQ(text_of(value), c.value) << c.list << " / " << c.key;
    }
}

TEST_F(CameraOptionsTest, KeyValueListSet) {
    struct Case {
        const char *list, *key, *value, *result;
    };
    const Case cases[] = {
        {"", "Artist", "CameraName", "Artist=CameraName"},
        {"Artist=CameraName;Copyright=Barcode", "ARTIST", "UniqueTag", "Copyright=Barcode;ARTIST=UniqueTag"},
        {"Artist=CameraName;Copyright=Barcode", "artist", "none", "Copyright=Barcode"},
        {"Artist=CameraName", "Artist", "", ""},
        {"bad;a=b=c;Artist=CameraName;;", "Copyright", "Barcode", "Artist=CameraName;Copyright=Barcode"},
        {"Artist=CameraName", "", "Barcode", "Artist=CameraName"},
    };
    for (const Case& c : cases) {
        String list;
        string_copy_cstr(list, c.list);
        keyvalue_list_set(list, string_make(c.key), string_make(c.value));
        EXPECT_EQ(text_of(list), c.result) << c.list << " + " << c.key << "=" << c.value;
    }
}

// ---- the process-wide camera context ----

class CameraContextTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        // Passing true opens the options. They stay open when this local handle ends, and the
        // handles made later work on the same state.
        CameraContext open(true);
        cameracontext_set_metadata_reader(fake_metadata_of_name);
        // Reset for each test, because the barcode scan cases leave another name behind.
        metadata_name = "cam 01";
    }
    void TearDown() override {
        cameracontext_set_metadata_reader(nullptr);
        // The end of a handle does not close the options, so they are closed explicitly.
        CameraContext().close();
        CoreTest::TearDown();
    }
    // Applies options through the context the way a SetOptions request does.
    bool apply(void (*fill)(msgbuilder_t&)) {
        // The message holds only what fill adds. Options it leaves out keep their values, so a
        // test can build up its state over several calls.
        OptionsMessage message;
        fill(message.builder());
        return CameraContext().setOptions(message.finish());
    }
    // Asks about the one camera the fake reader knows. Either output may be null when a test needs
    // only the decision.
    bool scans(bool* restrict_format = nullptr, std::string* format = nullptr) {
        bool restrict_out = false;
        String format_out;
        const bool result =
            CameraContext().getBarcodeScanSettings(string_make("Canon|R5|1"), restrict_out, format_out);
        if (restrict_format) *restrict_format = restrict_out;
        if (format) *format = text_of(format_out);
        return result;
    }
};

TEST_F(CameraContextTest, OptionsGettersAndDefaults) {
    // Made before the options are applied, yet it must see them, since the values are not kept in
    // the handle.
    CameraContext context;
    EXPECT_EQ(context.getDefaultLiveviewFPS(), 20u);
    EXPECT_FALSE(context.getAutoConnect());
    EXPECT_TRUE(apply([](msgbuilder_t& b) {
        msgbuilder_add_bool(b, CAMFIELD_AutoConnect, true);
        msgbuilder_add_bool(b, CAMFIELD_AddMetadataToPhotos, true);
        msgbuilder_add_str(b, CAMFIELD_DefaultFocusMode, string_make("AF-S"));
        msgbuilder_add_str(b, CAMFIELD_DefaultStorage, string_make("Disk"));
        msgbuilder_add_str(b, CAMFIELD_DefaultControlMode, string_make("App"));
        msgbuilder_add_str(b, CAMFIELD_DownloadPath, string_make("/in"));
        msgbuilder_add_str(b, CAMFIELD_PhotoMetadataFields, string_make("Artist=CameraName"));
    }));
    EXPECT_TRUE(context.getAutoConnect());
    EXPECT_TRUE(context.getAddMetadataToPhotos());
    String text;
    context.getDownloadPath(text);
    EXPECT_EQ(text_of(text), "/in");
    // The lower-case key finds the entry "Artist=CameraName" of the option set above.
    context.getMetadataFieldToken(string_make("artist"), text);
    EXPECT_EQ(text_of(text), "CameraName");
    struct Case {
        CameraPropertyType type;
        const char* value;
    };
    // ISO is a valid property for which the options hold no default, so it gives an empty text
    // without an assertion.
    const Case cases[] = {{CAMERAPROPERTYTYPE_FocusMode, "AF-S"},
                          {CAMERAPROPERTYTYPE_Storage, "Disk"},
                          {CAMERAPROPERTYTYPE_ControlMode, "App"},
                          {CAMERAPROPERTYTYPE_ISO, ""}};
    for (const Case& c : cases) {
        context.getDefaultPropertyValue(c.type, text);
        EXPECT_EQ(text_of(text), c.value) << c.type;
    }
    expectAssertions();
    AssertCapture asserts;
    // The value 15 is outside the valid property types, so this call asserts as well as giving an
    // empty text.
    context.getDefaultPropertyValue(CameraPropertyType(15), text);
    EXPECT_EQ(text_of(text), "");
    EXPECT_NE(asserts.last().find("CameraPropertyType_is_valid(propType)"), std::string::npos);
}

TEST_F(CameraContextTest, GettersAnswerTheOptionsDefaultsWhileTheOptionsAreClosed) {
    // A device may connect before the application opens the options: it must still get frames.
    CameraContext context;
    // Moves the options away from their defaults, so a getter that still answered from the old
    // values after close() would be caught.
    apply([](msgbuilder_t& b) {
        msgbuilder_add_bool(b, CAMFIELD_AutoConnect, true);
        msgbuilder_add_u32(b, CAMFIELD_DefaultLiveviewFPS, 5);
        msgbuilder_add_u32(b, CAMFIELD_DefaultVideoFPS, 6);
    });
    context.close();
    // Freshly initialised options are the reference. The extra check against 20 pins the number
    // itself, which the comparison alone would not.
    cameraoptions_t defaults;
    cameraoptions_init(defaults);
    EXPECT_EQ(context.getDefaultLiveviewFPS(), defaults.default_liveview_fps);
    EXPECT_EQ(context.getDefaultLiveviewFPS(), 20u);
    EXPECT_EQ(context.getDefaultVideoFPS(), defaults.default_video_fps);
    EXPECT_EQ(context.getAutoConnect(), defaults.auto_connect);
    EXPECT_EQ(context.getAutoSynchroniseTime(), defaults.auto_synchronise_time);
    EXPECT_EQ(context.getAutoImport(), defaults.auto_import);
    EXPECT_EQ(context.getAddMetadataToPhotos(), defaults.add_metadata);
    cameraoptions_free(defaults);
    String text;
    context.getDownloadPath(text);
    EXPECT_EQ(text_of(text), "");
    CameraContext reopened(true); // the fixture's tear-down closes them again
}

TEST_F(CameraContextTest, CountersSurviveCloseAndOptionsReopenWithDefaults) {
    CameraContext context;
    // The batch number is a counter and not an option: it stays 42 across close() and reopening,
    // while AutoImport falls back to false.
    context.setBatchNum(42);
    EXPECT_EQ(context.getBatchNum(), 42);
    apply([](msgbuilder_t& b) { msgbuilder_add_bool(b, CAMFIELD_AutoImport, true); });
    EXPECT_TRUE(context.getAutoImport());
    context.close();
    CameraContext reopened(true);
    EXPECT_FALSE(reopened.getAutoImport());
    EXPECT_EQ(reopened.getBatchNum(), 42);
    // Put back by hand, because closing the context does not reset the counter and later tests
    // would inherit 42.
    reopened.setBatchNum(1);
}

// Scanning needs AutoScanBarcode and, when filtering is on, a camera name that matches the filter.
// The format settings are passed along beside the decision.
TEST_F(CameraContextTest, BarcodeScanDecision) {
    EXPECT_FALSE(scans()) << "AutoScanBarcode is off";
    apply([](msgbuilder_t& b) {
        msgbuilder_add_bool(b, CAMFIELD_AutoScanBarcode, true);
        msgbuilder_add_bool(b, CAMFIELD_RestrictBarcodeFormat, true);
        msgbuilder_add_str(b, CAMFIELD_PhotoBarcodeFormat, string_make("QRCode"));
    });
    bool restrict_format = false;
    std::string format;
    EXPECT_TRUE(scans(&restrict_format, &format));
    EXPECT_TRUE(restrict_format);
    EXPECT_EQ(format, "QRCode");

    // With filtering on and no filter ever set, nothing is compiled and nothing is scanned.
    apply([](msgbuilder_t& b) { msgbuilder_add_bool(b, CAMFIELD_FilterBarcodeScanning, true); });
    EXPECT_FALSE(scans());

    struct Case {
        const char* filter;
        const char* name;
        bool scanned;
    };
    // The filter must match the whole name: "cam" and "am 01" fail on "cam 01", while "cam.*"
    // covers it. "c|cam 01" must still match, although its first alternative fits the start of the
    // name and stops there. An empty filter matches only an empty name.
    const Case cases[] = {
        {"cam [0-9]+", "cam 01", true}, {"cam", "cam 01", false},     {"cam 0", "cam 01", false},
        {"am 01", "cam 01", false},     {"cam 01|x", "cam 01", true}, {"c|cam 01", "cam 01", true},
        {"cam.*", "cam 01", true},      {"", "cam 01", false},        {"", "", true},
    };
    for (const Case& c : cases) {
        // Static so that the lambda can use it without a capture, as apply() takes a plain
        // function pointer. The assignment is separate because a static initialiser would run for
        // the first row only.
        static std::string filter;
        filter = c.filter;
        metadata_name = c.name;
        apply([](msgbuilder_t& b) {
            msgbuilder_add_str(b, CAMFIELD_BarcodeCameraFilter, string_make(filter.c_str()));
        });
        EXPECT_EQ(scans(), c.scanned) << "'" << c.filter << "' on '" << c.name << "'";
    }
}

TEST_F(CameraContextTest, BadFilterIsLoggedOnceAndStopsScanningUntilItChanges) {
    // Starts before the filter is applied, so the error is counted whether it is logged then or at
    // the first scan.
    LogCapture log(LOGCATEGORY_App);
    apply([](msgbuilder_t& b) {
        msgbuilder_add_bool(b, CAMFIELD_AutoScanBarcode, true);
        msgbuilder_add_bool(b, CAMFIELD_FilterBarcodeScanning, true);
        msgbuilder_add_str(b, CAMFIELD_BarcodeCameraFilter, string_make("cam(["));
    });
    // Scans twice on purpose: the failed compile must be remembered and not tried and logged again
    // for each photo.
    EXPECT_FALSE(scans());
    EXPECT_FALSE(scans());
    EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to compile barcode filter expression: cam(["), 1u)
        << log.text();
    apply([](msgbuilder_t& b) { msgbuilder_add_str(b, CAMFIELD_BarcodeCameraFilter, string_make("cam.*")); });
    EXPECT_TRUE(scans());
}

TEST_F(CameraContextTest, CameraWithoutMetadataHasAnEmptyName) {
    // The fake reader refuses the Sony key, so the filter is tested against an empty name. ".*"
    // matches that and ".+" does not, as it needs at least one character.
    apply([](msgbuilder_t& b) {
        msgbuilder_add_bool(b, CAMFIELD_AutoScanBarcode, true);
        msgbuilder_add_bool(b, CAMFIELD_FilterBarcodeScanning, true);
        msgbuilder_add_str(b, CAMFIELD_BarcodeCameraFilter, string_make(".*"));
    });
    bool restrict_format = false;
    String format;
    EXPECT_TRUE(CameraContext().getBarcodeScanSettings(string_make("Sony|A1|9"), restrict_format, format));
    apply([](msgbuilder_t& b) { msgbuilder_add_str(b, CAMFIELD_BarcodeCameraFilter, string_make(".+")); });
    EXPECT_FALSE(CameraContext().getBarcodeScanSettings(string_make("Sony|A1|9"), restrict_format, format));
}

TEST_F(CameraContextTest, CloseForgetsTheCompiledFilter) {
    apply([](msgbuilder_t& b) {
        msgbuilder_add_bool(b, CAMFIELD_AutoScanBarcode, true);
        msgbuilder_add_bool(b, CAMFIELD_FilterBarcodeScanning, true);
        msgbuilder_add_str(b, CAMFIELD_BarcodeCameraFilter, string_make("cam.*"));
    });
    EXPECT_TRUE(scans());
    // The reopened options start from their defaults, so both flags have to be switched on again
    // below. The name is still "cam 01", which the old "cam.*" would match if it were kept.
    CameraContext().close();
    CameraContext reopened(true);
    // Filtering on again with no filter text: the filter of the earlier session no longer counts.
    apply([](msgbuilder_t& b) {
        msgbuilder_add_bool(b, CAMFIELD_AutoScanBarcode, true);
        msgbuilder_add_bool(b, CAMFIELD_FilterBarcodeScanning, true);
    });
    EXPECT_FALSE(scans());
}
