// The photo filename preview of the options dialog, as a function of its sample inputs at a fixed
// moment (the camera selection, the options' session name, unique tag and barcode, the
// expression), and the validation status of the filename validation expression with its warning;
// the shared validation expression's whole-name matching.

#include "qm/app/gui/dialog/dialog_filenamepreview.h"

#include "qm/app/app_context.h"
#include "qm/app/app_logic.h"
#include "qm/app/app_filenamevalidation.h"
#include "qm/app/app_options.h"
#include "qm/app/app_resources.h"
#include "qm/camera/photonaming.h"
#include "qm/core/config.h"
#include "qm/core/path.h"
#include "qm/grid/gridactions.h"
#include "qm/schema/schema_context.h"
#include "qm/schema/selections.h"
#include "qm/core/string.h"
#include "support/core_fixture.h"
#include "support/gui/gui_session.h"
#include "support/logcapture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <chrono>
#include <functional>
#include <cstdio>
#include <string>
#include <vector>

namespace qm::test {
namespace {

// Gives the preview fixed inputs: known options and a fixed moment, so the expected names can be
// written out in full. Tests then change just the options they are about.
class FilenamePreviewTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        Options& options = AppContext().options();
        options.sessionName = "";
        options.uniqueTag = "";
        options.barcode = "";
        options.applicationName = "studio";
        options.sessionNum = 3;
        options.sequenceNum = 1234;
        options.batchNum = 7;
        options.allowSpacesInFilename = false;
        // 5 March 2024, 14:07:09 and 250000 microseconds, which the [M] token previews as 250.
        datetime_set(m_now, 2024, 3, 5, 14, 7, 9, 250000);
    }

    // Reads the options at the time of the call, so a test sets them first and then asks for the
    // name. The default camera id stands for no camera selected.
    std::string preview(const char* expression, CameraId camera = CameraId()) const {
        return filenamepreview_text_at(m_now, QString::fromUtf8(expression), camera, AppContext().options())
            .toStdString();
    }

    datetime_t m_now{};
};

// Goes through the tokens with no camera selected, so the camera texts come from samples and the
// rest from the options and the fixed moment.
TEST_F(FilenamePreviewTest, SampleInputsGiveTheNameAPhotoWouldGet) {
    struct Case {
        const char* expression;
        // Whether a space survives in the name: the sample camera gives "Nikon D7000" when true
        // and "Nikon_D7000" when false.
        bool allowSpaces;
        const char* sessionName;
        const char* uniqueTag;
        const char* expected;
    };
    // A digit after a token is its width: sequence 1234 under [S6] becomes 001234 and batch 7
    // under [B2] becomes 07, while [I] without a width gives 3. The extension .jpg is added unless
    // the expression supplies one, so "[N].[E]" ends in .JPG with nothing after it.
    const Case cases[] = {
        // No camera selected: the sample camera, its space replaced unless spaces are allowed.
        {"[C]_[X]", false, "", "", "Nikon_D7000_00123400.jpg"},
        {"[C]_[X]", true, "", "", "Nikon D7000_00123400.jpg"},
        {"[G]", false, "", "", "TWP_1234.jpg"}, // no sample group: an empty name takes the fallback
        // Empty naming options preview as their sample words; set ones as they are.
        {"[N]", false, "", "", "session.jpg"},
        {"[U]", false, "", "", "unique.jpg"},
        {"[N]_[U]", false, "Shoot", "Tag", "Shoot_Tag.jpg"},
        {"[N].[E]", false, "", "", "session.JPG"},
        // The expansion's fallback name, and an unknown token copied as it stands.
        {"", false, "", "", "TWP_1234.jpg"},
        {"[Q]", false, "", "", "[Q].jpg"},
        // Numbers, widths and the fixed moment.
        {"[I]_[S6]_[B2]", false, "", "", "3_001234_07.jpg"},
        {"[D]_[T]", false, "", "", "20240305_140709.jpg"},
        {"[M]", false, "", "", "250.jpg"},
        {"[O]", false, "", "", "DSC_0001.jpg"},
    };
    Options& options = AppContext().options();
    for (const Case& c : cases) {
        options.allowSpacesInFilename = c.allowSpaces;
        options.sessionName = c.sessionName;
        options.uniqueTag = c.uniqueTag;
        EXPECT_EQ(preview(c.expression), c.expected) << "expression \"" << c.expression << "\"";
    }
}

// Negative counters come out as 0, in the tokens as well as in the fallback name that an empty
// expression takes.
TEST_F(FilenamePreviewTest, NumbersBelowZeroPreviewAsTheCameraLayerReceivesThem) {
    Options& options = AppContext().options();
    options.sessionNum = -1;
    options.sequenceNum = -5;
    options.batchNum = -2;
    EXPECT_EQ(preview("[I]_[S]_[B]"), "0_0_0.jpg");
    EXPECT_EQ(preview(""), "TWP_0.jpg");
}

TEST_F(FilenamePreviewTest, SelectedCameraGivesItsRowsAndMissingRowsGiveEmptyTexts) {
    // Rows are written straight into the database, without a camera behind them. Only camera 1
    // gets a metadata row, which holds its name and group.
    sqlite3Script(
        "INSERT INTO cameras (id, camera_model_id, uuid, serial_number, node_id, status) VALUES"
        " (1, 1, 'Canon|EOS R5|S-9', 'S-9', 1, 'Ready'), (2, 1, 'Canon|EOS R5|S-10', 'S-10', 1, 'Ready');"
        "INSERT INTO camera_metadata (id, camera_id, name, group_name) VALUES (1, 1, 'Left Cam', 'Front');");
    // The name "Left Cam" gets an underscore because the fixture turns spaces off.
    EXPECT_EQ(preview("[C]_[X]_[G]", CameraId(1)), "Left_Cam_S-9_Front.jpg");
    // Camera 2 has no metadata row, camera 77 no row at all: the texts they lack are empty.
    EXPECT_EQ(preview("[C]_[X]_[G]", CameraId(2)), "_S-10_.jpg");
    // Separators stay when the tokens around them are empty. The name is then not empty, so the
    // fallback is not used.
    EXPECT_EQ(preview("[C]-[X]-[G]", CameraId(77)), "--.jpg");
}

// Ticks the logic (the camera thread runs on its own) until the condition holds, at most 60 s.
bool tickUntil(const std::function<bool()>& done) {
    // The steady clock keeps the limit right if the system time changes. The condition is tested
    // after each tick, so at least one tick runs even if it already holds, and on a timeout the
    // caller gets false.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        AppContext().logic().tick(20, TimeUnit::Milliseconds);
        if (done()) return true;
    }
    return false;
}

// Compares the preview with reality: a simulated camera takes a photo, and the name stored for it
// must equal the name previewed beforehand.
TEST_F(FilenamePreviewTest, SelectedSimulatedCameraPreviewsTheNameOfItsNextPhoto) {
    AppContext app;
    Options& options = app.options();
    options.sessionName = "Shoot";
    // Must stay the same expression as the one previewed below, since the saved photo is named
    // from this option.
    options.filenameExpression = "[N]_[X]_[S4]";
    options.apply();
    // One simulated camera serving a small JPEG.
    const std::string photos = m_home.home() + "/simulated";
    ASSERT_EQ(mkdir(photos.c_str(), 0755), 0);
    std::ifstream source(std::string(QM_TEST_DATA) + "/camera/gradient_16x16.jpg", std::ios::binary);
    // The temporary stream is closed at the end of this statement, so the picture is completely
    // written before the camera that serves it is switched on.
    std::ofstream(photos + "/gradient.jpg", std::ios::binary) << source.rdbuf();
    Config photoPath;
    // The value is set through a bound Config, with the folder first and the device count last, so
    // the folder is in place when the camera appears.
    ASSERT_TRUE(photoPath.bind(string_make("qmcamera.test_photo_path"), string_make("")));
    photoPath.setValue(String(photos.c_str()));
    Config count;
    ASSERT_TRUE(count.bind(string_make("qmcamera.num_test_devices"), string_make("0")));
    count.setValue(string_make("1"));

    // The simulated camera is found, connects and becomes ready.
    grid_t& grid = app.grid();
    CameraSelection all;
    all.mode = CAMERASELECTION_All;
    CameraId camera;
    // The list of ids is built anew on each tick, because the camera appears some time after the
    // count is set and becomes ready later still.
    ASSERT_TRUE(tickUntil([&] {
        std::vector<CameraId> ids;
        grid_camera_ids(grid, all, ids);
        for (CameraId id : ids) {
            if (SchemaContext().getCamera(id).status != CAMERASTATUS_Ready) continue;
            camera = id;
            return true;
        }
        return false;
    })) << "no simulated camera became ready";

    // Taken before the shot, so it is a forecast and not a description of a photo that already
    // exists.
    const QString preview = filenamepreview_text(QStringLiteral("[N]_[X]_[S4]"), camera, options);
    EXPECT_TRUE(preview.startsWith("Shoot_TEST_")) << preview.toStdString();

    CameraSelection one;
    one.mode = CAMERASELECTION_Single;
    one.cameraId = camera;
    grid_shoot(grid, one);
    std::string saved;
    // The shot is finished in the background, so the table is polled until a saved photo appears.
    // An empty query result means not yet.
    ASSERT_TRUE(tickUntil([&] {
        saved = sqlite3Query("SELECT name FROM photos WHERE is_saved = 1;");
        return !saved.empty();
    })) << "the photo was not saved";
    // The query returns its text with a line end, which has to go before the exact comparison.
    while (!saved.empty() && (saved.back() == '\n' || saved.back() == '\r'))
        saved.pop_back();
    EXPECT_EQ(saved, preview.toStdString());
}

// Covers an empty barcode, a vCard and plain text. The options are read on each call, so changing
// the barcode between previews is enough.
TEST_F(FilenamePreviewTest, BarcodeTokensPreviewTheOptionsBarcode) {
    Options& options = AppContext().options();
    EXPECT_EQ(preview("[Z]"), "barcode.jpg") << "an empty barcode previews as the sample word";

    // [ZFN] takes the FN line, "Jane Doe", and the space becomes an underscore as in other names.
    options.barcode = "BEGIN:VCARD\nVERSION:3.0\nN:Doe;Jane\nFN:Jane Doe\nEND:VCARD\n";
    EXPECT_EQ(preview("[ZFN]"), "Jane_Doe.jpg") << "a vCard barcode gives its fields";

    options.barcode = "PLAIN-42";
    // The field token gives an empty text here, which leaves the underscore of the expression at
    // the end of the name.
    EXPECT_EQ(preview("[Z]_[ZFN]"), "PLAIN-42_.jpg") << "a barcode that is no vCard has no fields";
}

// Barcode text comes from outside the application, so its slashes and dots must not act as a path.
// A slash written in the expression itself still makes a sub-folder.
TEST_F(FilenamePreviewTest, BarcodeCannotLeadTheNameOutOfTheDownloadFolder) {
    AppContext().options().barcode = "../../x";
    const std::string name = preview("[Z]/[S]");
    EXPECT_EQ(name.find(".."), std::string::npos) << name;
    // The barcode "../../x" brings two slashes of its own, so a count of exactly one shows that
    // they were removed and the one from the expression kept.
    ASSERT_EQ(std::count(name.begin(), name.end(), '/'), 1)
        << "one sub-folder, from the expression: " << name;

    // The photo saver names the file inside the folder with the previewed name.
    const std::string folder = m_home.home() + "/photos";
    String fileName;
    FilepathScope path;
    ASSERT_TRUE(camera_make_photo_path(String(folder.c_str()), String(name.c_str()), String(), false,
                                       fileName, path));
    // The saver returns the name unchanged, sub-folder included, so the preview and the saved file
    // agree.
    EXPECT_EQ(std::string(string_cstr(fileName)), name);
    const std::string full = string_cstr(filepath_string(path));
    // rfind with start position 0 can match only at the beginning, so this tests that the full
    // path starts with the folder.
    EXPECT_EQ(full.rfind(folder + "/", 0), 0u) << full;
}

TEST_F(FilenamePreviewTest, PreviewReadsTheClock) {
    // The clock form gives today's date, as a photo named now would get it.
    datetime_t now{};
    // Read before the preview is made, so the preview's date is this day or, across midnight, the
    // following one.
    datetime_now(now);
    char date[16];
    std::snprintf(date, sizeof(date), "%04d%02d%02d", now.year, now.month, now.day);
    const QString name = filenamepreview_text(QStringLiteral("[D]"), CameraId(), AppContext().options());
    // A run across midnight may see the next day.
    datetime_add(now, 1, TimeUnit::Days);
    char next[16];
    std::snprintf(next, sizeof(next), "%04d%02d%02d", now.year, now.month, now.day);
    EXPECT_TRUE(name == QString(date) + ".jpg" || name == QString(next) + ".jpg") << name.toStdString();
}

// The validation functions take their expression as an argument and need no options or camera, so
// the core fixture is enough.
class FilenameValidationTest : public CoreTest {};

// Empty is a status of its own, tested apart from valid and invalid. A single space is not empty:
// it compiles and is reported as valid. The range in "a{2,1}" is refused because its lower bound
// exceeds its upper one.
TEST_F(FilenameValidationTest, StatusFollowsWhetherTheExpressionCompiles) {
    struct Case {
        const char* expression;
        const char* status;
    };
    const Case cases[] = {
        {"", "Regular expression is empty"},      {" ", "Regular expression is valid"},
        {"(", "Regular expression is invalid"},   {"a{2,1}", "Regular expression is invalid"},
        {"[a-", "Regular expression is invalid"}, {"^IMG_[0-9]{4}\\.jpg$", "Regular expression is valid"},
        {"\\d+", "Regular expression is valid"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(filenamepreview_validation_status(QString::fromUtf8(c.expression)).toStdString(), c.status)
            << "expression \"" << c.expression << "\"";
}

// The status text says only that the expression is invalid; the reason goes to the log, once per
// call.
TEST_F(FilenameValidationTest, StatusOfInvalidExpressionLogsOneWarningWithTheLibrarysError) {
    LogCapture log(LOGCATEGORY_App);
    EXPECT_EQ(filenamepreview_validation_status(QStringLiteral("(")), "Regular expression is invalid");
    const auto warnings = log.messages(LOGLEVEL_Warning);
    ASSERT_EQ(warnings.size(), 1u) << log.text();
    EXPECT_EQ(warnings[0], "failed to compile filename validation regex: (");
    // The number is taken from the library's constant, because regex.h fixes the name and not the
    // value. The library's own wording after the dash is left unchecked.
    EXPECT_NE(log.text().find("\nerror: " + std::to_string(REG_EPAREN) + " - "), std::string::npos)
        << log.text();

    // Drops the first warning, so the final check sees just what the empty and the valid
    // expression log, which must be nothing.
    log.clear();
    EXPECT_EQ(filenamepreview_validation_status(QString()), "Regular expression is empty");
    EXPECT_EQ(filenamepreview_validation_status(QStringLiteral("^IMG_")), "Regular expression is valid");
    EXPECT_TRUE(log.messages(LOGLEVEL_Warning).empty()) << log.text();
}

// An expression has to cover the name from its first to its last character, with or without ^ and
// $. "IMG_[0-9]{4}\.jpg" therefore refuses both a leading x and a trailing .bak.
TEST_F(FilenameValidationTest, WholeNameMustMatch) {
    struct Case {
        const char* expression;
        const char* name;
        bool matches;
    };
    const Case cases[] = {
        {"^IMG_[0-9]{4}\\.jpg$", "IMG_0042.jpg", true},
        {"IMG_[0-9]{4}\\.jpg", "IMG_0042.jpg", true},
        {"IMG_[0-9]{4}\\.jpg", "xIMG_0042.jpg", false}, // a match inside the name is not enough
        {"IMG_[0-9]{4}\\.jpg", "IMG_0042.jpg.bak", false},
        {"a|ab", "ab", true},  // the longest match counts, not the first alternative
        {"\\d+", "ddd", true}, // glibc reads \d as d
        {"\\d+", "123", false},
        {" ", " ", true},
    };
    for (const Case& c : cases) {
        filenamevalidation_t validation{};
        ASSERT_TRUE(filenamevalidation_compile(validation, String(c.expression))) << c.expression;
        EXPECT_EQ(filenamevalidation_match(validation, String(c.name)), c.matches)
            << "\"" << c.expression << "\" against \"" << c.name << "\"";
        // Freeing leaves a record that can still be asked and refuses every name, so the same name
        // that was tried above is tried again.
        filenamevalidation_free(validation);
        EXPECT_FALSE(filenamevalidation_match(validation, String(c.name)))
            << "a freed record matches nothing";
    }
}

// A failed compile must not leave the earlier expression in force, or names would go on being
// checked against a rule the user has replaced.
TEST_F(FilenameValidationTest, ExpressionThatDoesNotCompileLeavesTheRecordEmpty) {
    filenamevalidation_t validation{};
    // Compiled successfully first, so there is an expression to lose. The second compile reuses
    // the record without a free in between.
    ASSERT_TRUE(filenamevalidation_compile(validation, String("IMG_.*")));
    LogCapture log(LOGCATEGORY_App);
    EXPECT_FALSE(filenamevalidation_compile(validation, String("[a-")));
    EXPECT_FALSE(validation.compiled);
    EXPECT_FALSE(filenamevalidation_match(validation, String("IMG_1"))) << "the earlier expression is gone";
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "failed to compile filename validation regex: [a-"), 1u)
        << log.text();
    // Freeing is also allowed after a failed compile, when the record holds no expression.
    filenamevalidation_free(validation);
}

} // namespace
} // namespace qm::test
