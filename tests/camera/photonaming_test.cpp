/*
 * Checks how photo names are built from templates with bracketed tokens. The first tests call the
 * expansion directly with a fixed moment and a set of default inputs, changing little in each
 * case. The later ones go through the camera context, which gathers the values from the options,
 * the camera, the metadata reader and its own counters. There a test edits m_options and must call
 * applyOptions() before naming, because the context does not see the fixture's copy. The sequence
 * and batch counters outlive the options, so the fixture sets them to 1 both before and after each
 * test.
 */
#include "qm/camera/photonaming.h"

#include "qm/camera/camera.h"
#include "qm/camera/cameracontext.h"
#include "qm/camera/cameraoptions.h"
#include "qm/core/msg.h"
#include "qm/core/string.h"
#include "qm/core/time.h"
#include "qm/core/vcard.h"
#include "support/core_fixture.h"
#include "support/stringtext.h"

#include <gtest/gtest.h>

#include <string>

using namespace qm;
using qm::test::AssertCapture;
using qm::test::CoreTest;
using qm::test::text_of;

namespace {

// The organisation holds "../" so that a path can arrive through a vCard field. There is no TEL
// field, which the fallback case relies on.
const char* VCARD_TEXT = "BEGIN:VCARD\nVERSION:3.0\nFN:Ann Lee\nORG:../Studio\nEND:VCARD";

// The inputs of one expansion; every case starts from these and changes what it tests.
struct Inputs {
    std::string expression;
    std::string application = "Orvanta";
    std::string session = "shoot one";
    std::string unique_tag = "u1";
    std::string barcode = "ABC123";
    std::string camera_name = "cam 01";
    std::string serial = "123";
    std::string group = "front";
    // Its extension differs in case from the one below, so a name shows which of them was used:
    // [O] drops ".NEF" and the photo's ".nef" is appended.
    std::string original = "DSC_0001.NEF";
    std::string extension = ".nef";
    // The three numbers differ, so a template that mixed up session, sequence and batch would give
    // a wrong name.
    u32 session_num = 3;
    u32 sequence_num = 7;
    u32 batch_num = 2;
    bool allow_spaces = false;
};

// 2026-03-04 05:06:07.089 local time.
void fixed_moment(datetime_t& now) {
    datetime_init(now);
    // The last argument is in microseconds: 89000 makes the 089 that [M] prints.
    datetime_set(now, 2026, 3, 4, 5, 6, 7, 89000);
}

std::string expand(const Inputs& in, const datetime_t& now) {
    VcardScope vcard;
    // Parses the vCard only for a barcode that starts with the vCard header. For a plain barcode
    // the expansion gets an empty vCard.
    if (in.barcode.rfind("BEGIN:VCARD", 0) == 0) {
        EXPECT_TRUE(vcard_parse(vcard, string_make(in.barcode.c_str())));
    }
    String out;
    // Most arguments are texts of one type, so the compiler cannot notice two that are swapped.
    // Keep their order in step with the declaration.
    camera_expand_filename_at(
        out, now, string_make(in.expression.c_str()), string_make(in.application.c_str()),
        string_make(in.session.c_str()), string_make(in.unique_tag.c_str()), string_make(in.barcode.c_str()),
        string_make(in.camera_name.c_str()), string_make(in.serial.c_str()), string_make(in.group.c_str()),
        string_make(in.original.c_str()), string_make(in.extension.c_str()), in.session_num, in.sequence_num,
        in.batch_num, vcard, in.allow_spaces);
    return text_of(out);
}

class PhotoNamingTest : public CoreTest {};

// The photo's extension is appended unless the template ends in a dot and an extension token:
// "[S].[E]" gives "7.NEF", but "[S]_[e]" gives "7_nef.nef". A template that expands to nothing
// falls back to "TWP_" and the sequence number. Unknown or unclosed tokens stay as literal text.
TEST_F(PhotoNamingTest, TemplateExpansion) {
    datetime_t now;
    fixed_moment(now);
    struct Case {
        Inputs in;
        const char* expected;
    };
    auto with = [](const char* expression) {
        Inputs in;
        in.expression = expression;
        return in;
    };
    // Without this flag spaces become underscores, padding included. "cam 01" has six characters,
    // so [C10] adds four spaces and the name shows "cam_01____".
    auto allowing_spaces = [](const char* expression) {
        Inputs in;
        in.expression = expression;
        in.allow_spaces = true;
        return in;
    };
    // For a vCard [Z] gives the word VCARD and not the whole text, while [Z] with a field name
    // gives that field's value.
    auto with_barcode = [](const char* expression, const char* barcode) {
        Inputs in;
        in.expression = expression;
        in.barcode = barcode;
        return in;
    };
    // Widths are read with C number prefixes. In [S08] the leading zero means octal and 8 is no
    // octal digit, so the width is 0; 0x10 is 16; 40 is cut to 32; a negative width pads nothing.
    // In the C locale %c gives 24 characters, so five of them make 120 and pass the limit of 99.
    const Case cases[] = {
        // Widths: decimal, octal stop, cap at 32, digits at the start of a text, hexadecimal, negative.
        {with("[S4]"), "0007.nef"},
        {with("[S08]"), "7.nef"},
        {with("[S40]"), "00000000000000000000000000000007.nef"},
        {with("[S12x]"), "000000000007.nef"},
        {with("[S0x10]"), "0000000000000007.nef"},
        {with("[S-5]"), "7.nef"},
        {with("[s3]-[B3]-[I2]"), "007-002-03.nef"},
        // Date and time from the injected moment.
        {with("[D]"), "20260304.nef"},
        {with("[D-]"), "2026-03-04.nef"},
        {with("[T]"), "050607.nef"},
        {with("[T.]"), "05.06.07.nef"},
        {with("[T:]"), "05_06_07.nef"},
        {with("[M]"), "089.nef"},
        {with("[T%Y]"), "2026.nef"},
        {with("[T%Y-%m]"), "2026-03.nef"},
        {with("a[T%c%c%c%c%c]b"), "ab.nef"}, // more than 99 characters: nothing
        // The extension token.
        {with("[S].[E]"), "7.NEF"},
        {with("[S]_[e]"), "7_nef.nef"},
        {with("[S].[e]x"), "7.nefx.nef"},
        {with(""), "TWP_7.nef"},
        // Literal text.
        {with("[Q]"), "[Q].nef"},
        {with("x["), "x[.nef"},
        {with("[S"), "[S.nef"},
        {with("[[S]]"), "[7].nef"},
        {with("[K1]"), "[K1].nef"},
        // Folders and the characters that are replaced.
        {with("/[S]"), "7.nef"},
        {with("\\[S]"), "7.nef"},
        {with("[G]/[S]"), "front/7.nef"},
        {with("[N]"), "shoot_one.nef"},
        {allowing_spaces("[N]"), "shoot one.nef"},
        {with("[C10]|"), "cam_01____|.nef"},
        {allowing_spaces("[C10]|"), "cam 01    |.nef"},
        {with("[C]-[X]-[U]-[A]-[O]"), "cam_01-123-u1-Orvanta-DSC_0001.nef"},
        // Barcodes and vCards.
        {with("[Z]"), "ABC123.nef"},
        {with_barcode("[Z]", VCARD_TEXT), "VCARD.nef"},
        {with_barcode("[ZFN]", VCARD_TEXT), "Ann_Lee.nef"},
        {with_barcode("[ZTEL]", VCARD_TEXT), "TWP_7.nef"},  // no such field: nothing, so the fallback
        {with_barcode("[ZFN12]", VCARD_TEXT), "TWP_7.nef"}, // the digits belong to the field's name
    };
    for (const Case& c : cases) {
        EXPECT_EQ(expand(c.in, now), c.expected) << "template '" << c.in.expression << "'";
    }
    datetime_term(now);
}

// Separators inside a value are replaced, while a slash written in the template still makes a
// folder. "../[S]/./x" keeps its slashes, and only its dot elements turn into underscores.
TEST_F(PhotoNamingTest, OutsideTextNeverAddsFolders) {
    datetime_t now;
    fixed_moment(now);
    struct Case {
        const char* what;
        Inputs in;
        const char* expected;
    };
    // Takes the member to change, so one helper serves every text input. The template rows set the
    // serial merely because some member is required; no [X] uses it.
    auto make = [](const char* expression, std::string Inputs::*field, const char* value) {
        Inputs in;
        in.expression = expression;
        in.*field = value;
        return in;
    };
    // In "../../x" four dots and two slashes give six underscores before the x. The camera name is
    // written as two literals because "\x01b" would be read as a single hexadecimal escape.
    const Case cases[] = {
        {"barcode", make("[Z]", &Inputs::barcode, "../../x"), "______x.nef"},
        {"original name", make("[O]", &Inputs::original, "..\\a"), "___a.nef"},
        {"session", make("[N]", &Inputs::session, "a/b"), "a_b.nef"},
        {"extension", make("[S]", &Inputs::extension, "/../x"), "7____x"},
        {"camera group", make("[G]/[S]", &Inputs::group, ".."), "__/7.nef"},
        {"camera name",
         make("[C]", &Inputs::camera_name,
              "a\x01"
              "b"),
         "a_b.nef"},
        {"vCard field", make("[ZORG]", &Inputs::barcode, VCARD_TEXT), "___Studio.nef"},
        {"template dot elements", make("../[S]/./x", &Inputs::serial, "1"), "__/7/_/x.nef"},
        {"template backslash", make("..\\[S]", &Inputs::serial, "1"), "__\\7.nef"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(expand(c.in, now), c.expected) << c.what;
    }
    datetime_term(now);
}

TEST_F(PhotoNamingTest, ExpansionReadsTheClockOnce) {
    datetime_t before, after;
    datetime_init(before);
    datetime_init(after);
    // Taken on both sides of the expansion, as this variant reads the clock itself and midnight
    // may fall between the calls.
    datetime_now(before);
    VcardScope vcard;
    String out;
    const String empty;
    // With an empty extension the result is the bare date, which can be compared with the eight
    // digits formatted below.
    camera_expand_filename(out, string_make("[D]"), empty, empty, empty, empty, empty, empty, empty, empty,
                           empty, 0, 1, 0, vcard, false);
    datetime_now(after);
    char day_before[16], day_after[16];
    std::snprintf(day_before, sizeof(day_before), "%04d%02d%02d", before.year, before.month, before.day);
    std::snprintf(day_after, sizeof(day_after), "%04d%02d%02d", after.year, after.month, after.day);
    EXPECT_TRUE(text_of(out) == day_before || text_of(out) == day_after) << text_of(out);
}

// ---- naming photos through the camera context ----

std::string g_metadata_group = "front";
// Knows one camera key and takes the group from a global, since a plain function has no state of
// its own. For another key it returns false and leaves both outputs alone.
bool fake_metadata_of_group(const string_t& key, string_t& name, string_t& group) {
    if (text_of(key) != "Canon|R5|1") return false;
    string_copy_cstr(name, "cam 01");
    string_copy_cstr(group, g_metadata_group.c_str());
    return true;
}

class PhotoNameContextTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        // Opens the options; they stay open after this handle ends, and the second handle reaches
        // the same counters.
        CameraContext open(true);
        CameraContext context;
        context.setSequenceNum(1);
        context.setBatchNum(1);
        cameracontext_set_metadata_reader(fake_metadata_of_group);
        camera_init(m_camera);
        // Must equal the key the fake reader knows, or the camera would have neither a name nor a
        // group.
        string_copy_cstr(m_camera.key, "Canon|R5|1");
        string_copy_cstr(m_camera.serial, "1");
        // Above the context's batch number of 1, so a test can see the context move up to 5.
        m_camera.batch_num = 4;
        cameraoptions_init(m_options);
    }
    void TearDown() override {
        cameraoptions_free(m_options);
        camera_free(m_camera);
        cameracontext_set_metadata_reader(nullptr);
        CameraContext context;
        // Resets the counters explicitly, because closing the context does not.
        context.setSequenceNum(1);
        context.setBatchNum(1);
        context.close();
        CoreTest::TearDown();
    }
    // Sends m_options through the context as a SetOptions request does.
    void applyOptions() {
        msgbuilder_t builder{};
        msgbuilder_init(builder);
        msgbuilder_lock(builder);
        msgbuilder_begin(builder, 2048, MSGDATATYPE_Object);
        // Writes the paths too, so the message carries the full set of options.
        ASSERT_TRUE(cameraoptions_write(m_options, builder, true));
        msg_t* msg = nullptr;
        ASSERT_TRUE(msgbuilder_end(builder, &msg));
        // The message is handed over while the builder is still locked and not yet terminated.
        CameraContext().setOptions(msg_data(msg));
        msgbuilder_unlock(builder);
        msgbuilder_term(builder);
    }
    camera_t m_camera;
    cameraoptions_t m_options;
};

// A photo record freed with the scope.
struct PhotoScope : photo_t {
    PhotoScope() { photo_init(*this); }
    ~PhotoScope() { photo_free(*this); }
};

TEST_F(PhotoNameContextTest, NewPhotosTakeTheOptionsAndTheNextSequenceNumber) {
    string_copy_cstr(m_options.filename_expression, "[G]/[N]_[S3]_b[B]_i[I].[E]");
    string_copy_cstr(m_options.session_name, "day");
    m_options.session_num = 9;
    applyOptions();
    CameraContext context;
    PhotoScope first, second;
    string_copy_cstr(first.extension, ".nef");
    string_copy_cstr(second.extension, ".jpg");
    // A null source means a new photo: session and batch come from the options and the camera, and
    // the next sequence number is used up.
    context.namePhoto(m_camera, nullptr, first);
    context.namePhoto(m_camera, nullptr, second);
    EXPECT_EQ(text_of(first.computed_name), "front/day_001_b4_i9.NEF");
    // The record follows the name: ".[E]" at the end of the template turns its stored extension
    // into upper case.
    EXPECT_EQ(text_of(first.extension), ".NEF");
    EXPECT_EQ(text_of(second.computed_name), "front/day_002_b4_i9.JPG");
    EXPECT_EQ(first.sequence_num, 1u);
    EXPECT_EQ(second.sequence_num, 2u);
    EXPECT_EQ(text_of(second.session_name), "day");
    // The next batch number is kept above the camera's.
    EXPECT_EQ(context.getBatchNum(), 5);
    // A camera at 2 would call for 3, but the context already holds 5 and must not go back.
    m_camera.batch_num = 2;
    context.namePhoto(m_camera, nullptr, first);
    EXPECT_EQ(context.getBatchNum(), 5);
}

TEST_F(PhotoNameContextTest, AReshootKeepsTheNumbersOfThePhotoItReplaces) {
    string_copy_cstr(m_options.filename_expression, "[N]_[S]_[B]_[I]");
    applyOptions();
    CameraContext context;
    PhotoScope source, reshoot, next;
    // These values differ from the options and from the camera's batch 4, so "old_40_3_2" can only
    // come from the source photo.
    string_copy_cstr(source.session_name, "old");
    source.session_num = 2;
    source.batch_num = 3;
    source.sequence_num = 40;
    string_copy_cstr(reshoot.extension, ".jpg");
    context.namePhoto(m_camera, &source, reshoot);
    EXPECT_EQ(text_of(reshoot.computed_name), "old_40_3_2.jpg");
    // The sequence did not advance for the reshoot.
    context.namePhoto(m_camera, nullptr, next);
    // The counter started at 1 and the reshoot took 40 from its source, so the next new photo
    // still gets 1.
    EXPECT_EQ(next.sequence_num, 1u);
}

TEST_F(PhotoNameContextTest, NamingAPhotoThatHasABarcodeIsReported) {
    string_copy_cstr(m_options.filename_expression, "[Z]");
    string_copy_cstr(m_options.barcode, "option");
    applyOptions();
    PhotoScope photo;
    // A barcode on the photo before it is named breaks the precondition of namePhoto(). The call
    // asserts but still names the photo, using the option's barcode and not this one.
    string_copy_cstr(photo.barcode_info, "read");
    expectAssertions();
    AssertCapture asserts;
    CameraContext().namePhoto(m_camera, nullptr, photo);
    EXPECT_NE(asserts.last().find("barcode_info"), std::string::npos) << asserts.last();
    EXPECT_EQ(text_of(photo.computed_name), "option");
}

TEST_F(PhotoNameContextTest, RenameForBarcodeUsesTheBarcodeAndResetsCountersAsConfigured) {
    struct Case {
        bool reset_sequence;
        bool reset_batch;
        u32 sequence;
        u32 batch;
        // The camera's own batch number after the rename; a batch reset moves it from 4 to 2.
        u32 camera_batch;
        s32 next_batch;
        // The sequence number of the photo named after the rename, which shows whether the counter
        // was reset along with the photo.
        u32 next_sequence;
    };
    // Without resets the photo keeps sequence 5 and batch 4, and the next ones are 6 and 5. A
    // sequence reset makes this photo 1 and the next 2. A batch reset makes this photo's batch 1
    // and sets both the camera and the context to 2, even though naming had raised the context to
    // 5.
    const Case cases[] = {
        {false, false, 5, 4, 4, 5, 6},
        {true, false, 1, 4, 4, 5, 2},
        {false, true, 5, 1, 2, 2, 6},
        {true, true, 1, 1, 2, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "reset sequence " << c.reset_sequence << ", batch " << c.reset_batch);
        CameraContext context;
        // The rename moves the counters and the camera's batch number, so each row sets them
        // again.
        context.setSequenceNum(5);
        context.setBatchNum(1);
        m_camera.batch_num = 4;
        string_copy_cstr(m_options.filename_expression, "[Z]_[S]_[B]");
        string_copy_cstr(m_options.barcode, VCARD_TEXT);
        m_options.reset_sequence_num_on_edit = c.reset_sequence;
        m_options.reset_batch_num_on_edit = c.reset_batch;
        applyOptions();
        PhotoScope photo;
        string_copy_cstr(photo.extension, ".jpg");
        context.namePhoto(m_camera, nullptr, photo);
        EXPECT_EQ(text_of(photo.computed_name), "VCARD_5_4.jpg");

        // Set between the two calls, because namePhoto() asserts when a barcode is present and
        // renamePhotoForBarcode() asserts when none is.
        string_copy_cstr(photo.barcode_info, "BOX 7");
        context.renamePhotoForBarcode(m_camera, photo);
        EXPECT_EQ(text_of(photo.computed_name),
                  "BOX_7_" + std::to_string(c.sequence) + "_" + std::to_string(c.batch) + ".jpg");
        EXPECT_EQ(photo.sequence_num, c.sequence);
        EXPECT_EQ(photo.batch_num, c.batch);
        EXPECT_EQ(m_camera.batch_num, c.camera_batch);
        EXPECT_EQ(context.getBatchNum(), c.next_batch);
        // The barcode became the Barcode option, its old vCard gone: the next photo is named by it.
        PhotoScope next;
        string_copy_cstr(next.extension, ".jpg");
        // No applyOptions() comes before this, so the new barcode can only have been stored in the
        // context by the rename.
        context.namePhoto(m_camera, nullptr, next);
        EXPECT_EQ(next.sequence_num, c.next_sequence);
        // Only the barcode part is compared here, as the sequence number has its own check.
        EXPECT_EQ(text_of(next.computed_name).substr(0, 6), "BOX_7_");
        // The metadata field of the barcode is its text plus the extension.
        String value;
        context.expandMetadataField(m_camera, photo, string_make("Barcode"), value);
        EXPECT_EQ(text_of(value), "BOX 7.jpg");
    }
}

TEST_F(PhotoNameContextTest, RenameForBarcodeWithoutABarcodeIsReported) {
    applyOptions();
    // A freshly initialised photo has no barcode, which is exactly what the rename must report.
    PhotoScope photo;
    expectAssertions();
    AssertCapture asserts;
    CameraContext().renamePhotoForBarcode(m_camera, photo);
    EXPECT_NE(asserts.last().find("barcode_info"), std::string::npos) << asserts.last();
}

TEST_F(PhotoNameContextTest, MetadataFieldsExpandLikeANameWithSpacesAllowed) {
    string_copy_cstr(m_options.barcode, "BOX 7");
    string_copy_cstr(m_options.session_name, "the day");
    // The slash must become an underscore even here: allowing spaces does not lift the rule
    // against added folders.
    string_copy_cstr(m_options.unique_tag, "t/1");
    applyOptions();
    PhotoScope photo;
    string_copy_cstr(photo.extension, ".jpg");
    CameraContext context;
    // Named first, because the metadata is expanded for a photo that already carries its session
    // and numbers.
    context.namePhoto(m_camera, nullptr, photo);
    struct Case {
        const char* token;
        const char* expected;
    };
    // Token names match without regard to case, as "uniquetag" shows. "None" and an unknown name
    // give an empty text, with neither the extension nor the fallback name.
    const Case cases[] = {
        {"Barcode", "BOX 7.jpg"},
        {"SessionName", "the day.jpg"},
        {"uniquetag", "t_1.jpg"},
        {"CameraName", "cam 01.jpg"},
        {"CameraGroup", "front.jpg"},
        {"None", ""},
        {"Nothing", ""},
    };
    for (const Case& c : cases) {
        String value;
        context.expandMetadataField(m_camera, photo, string_make(c.token), value);
        EXPECT_EQ(text_of(value), c.expected) << c.token;
    }
}

} // namespace
