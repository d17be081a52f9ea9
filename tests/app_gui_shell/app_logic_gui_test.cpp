// What the application logic hands to the windowed application: the saved photo and a failed file
// name validation as signals, the session name and unique tag from the clipboard, and the active
// camera an API client asks for.

#include "qm/app/app_api.h"
#include "qm/app/app_context.h"
#include "qm/app/app_logic.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gui_application.h"
#include "qm/core/log.h"
#include "qm/schema/schema_context.h"
#include "support/gui/dialog_bench.h"
#include "support/logcapture.h"

#include <QClipboard>
#include <QGuiApplication>

#include <algorithm>
#include <string>
#include <vector>

namespace qm::test {
namespace {

// Drives the application logic directly and compares what reaches the GUI object, the options and
// the log. SetUp connects two photo signals to lambdas that append a line to m_signals, such as
// "saved 4" or "invalid 4", so one vector keeps both kinds in the order they came. The tests
// change the shared Options, call the logic or run ticks, and read the outcome straight
// afterwards, which counts on the signals being delivered during the call. Log lines are counted
// on a LogCapture made before the step under test.
class LogicToWindowTest : public DialogBench {
protected:
    void SetUp() override {
        DialogBench::SetUp();
        QObject::connect(&gui(), &GUIApplication::photoSaved, &gui(),
                         [this](PhotoId id) { m_signals.push_back("saved " + std::to_string(id.value)); });
        QObject::connect(&gui(), &GUIApplication::filenameValidationFailed, &gui(),
                         [this](PhotoId id) { m_signals.push_back("invalid " + std::to_string(id.value)); });
    }

    // Compares whole messages of one level, so a line with extra text before or after the expected
    // one does not count. A number is returned so that a message logged twice fails a check for 1.
    static size_t countLines(LogCapture& log, u32 level, const std::string& line) {
        const std::vector<std::string> lines = log.messages(level);
        return size_t(std::count(lines.begin(), lines.end(), line));
    }

    std::vector<std::string> m_signals;
};

TEST_F(LogicToWindowTest, ASavedPhotoIsAnnouncedAndAFileNameFailingTheValidationToo) {
    sqlite3Script("INSERT INTO photos (id, uuid, camera_id, node_id, name, filename) VALUES "
                  "(3, 'p3', 1, 1, 'SHOOT_0003.JPG', '/photos/SHOOT_0003.JPG'),"
                  "(4, 'p4', 1, 1, 'IMG 4.JPG', '/photos/IMG 4.JPG');");
    struct Case {
        const char* name;
        bool validate;
        const char* expression;
        s64 photo;
        std::vector<std::string> expected;
        bool warned;
    };
    // SHOOT_0003.JPG fits the full expression and IMG 4.JPG does not. The last case drops the
    // extension from the expression, so it covers SHOOT_0003 but leaves .JPG over, and the photo
    // counts as invalid. A failed validation adds "invalid" after "saved" and does not replace it.
    const Case cases[] = {
        {"validation off", false, "SHOOT_[0-9]+\\.JPG", 4, {"saved 4"}, false},
        {"name matches", true, "SHOOT_[0-9]+\\.JPG", 3, {"saved 3"}, false},
        {"name does not match", true, "SHOOT_[0-9]+\\.JPG", 4, {"saved 4", "invalid 4"}, true},
        {"only a part of the name matches", true, "SHOOT_[0-9]+", 3, {"saved 3", "invalid 3"}, true},
    };
    AppLogic& logic = AppContext().logic();
    for (const Case& c : cases) {
        Options& options = AppContext().options();
        options.validateFilenames = c.validate;
        string_set_cstr(options.filenameValidation, c.expression);
        // Called after both fields are set, as the cases bring their own flag and expression to
        // the same logic object.
        logic.updateFilenameValidation();
        m_signals.clear();
        LogCapture log(LOGCATEGORY_App);
        AppLogic::onPhotoSaved(&logic, PhotoId(c.photo));
        EXPECT_EQ(m_signals, c.expected) << c.name;
        // The warning names the photo by its filename column, folder included, and not by its name
        // column: photo 4 gives "/photos/IMG 4.JPG".
        const std::string warning = std::string("photo filename validation failed for: ") +
                                    (c.photo == 3 ? "/photos/SHOOT_0003.JPG" : "/photos/IMG 4.JPG");
        EXPECT_EQ(countLines(log, LOGLEVEL_Warning, warning), c.warned ? 1u : 0u) << c.name << "\n"
                                                                                  << log.text();
    }
}

TEST_F(LogicToWindowTest, WithoutTheWindowedApplicationNothingIsAnnouncedButTheWarningStays) {
    sqlite3Script("INSERT INTO photos (id, uuid, camera_id, node_id, name, filename) VALUES "
                  "(4, 'p4', 1, 1, 'IMG 4.JPG', '/photos/IMG 4.JPG');");
    Options& options = AppContext().options();
    options.validateFilenames = true;
    string_set_cstr(options.filenameValidation, "SHOOT_[0-9]+\\.JPG");
    AppLogic& logic = AppContext().logic();
    logic.updateFilenameValidation();
    logic.setGui(nullptr);
    LogCapture log(LOGCATEGORY_App);
    AppLogic::onPhotoSaved(&logic, PhotoId(4));
    // Put back before the checks, so that the logic has its window again whatever they find.
    logic.setGui(&gui());
    EXPECT_TRUE(m_signals.empty());
    EXPECT_EQ(countLines(log, LOGLEVEL_Warning, "photo filename validation failed for: /photos/IMG 4.JPG"),
              1u)
        << log.text();
}

TEST_F(LogicToWindowTest, TheClipboardFillsTheSessionNameAndUniqueTagOnceForTheSameText) {
    Options& options = AppContext().options();
    tick(); // the first tick's own option changes are over
    options.autofillSessionName = true;
    options.autofillUniqueTag = true;
    string_set_cstr(options.sessionName, "before");
    QGuiApplication::clipboard()->setText(QStringLiteral("Wedding 12"));
    LogCapture log(LOGCATEGORY_App);
    // The version shows whether changes were applied: it must differ after the first tick and stay
    // the same over the second.
    const Version before = options.version;
    tick();
    const Version afterFirst = options.version;
    tick();
    EXPECT_STREQ(string_cstr(options.sessionName), "Wedding 12");
    EXPECT_STREQ(string_cstr(options.uniqueTag), "Wedding 12");
    EXPECT_NE(afterFirst, before) << "the changed fields are applied";
    EXPECT_EQ(options.version, afterFirst) << "the same text again changes and applies nothing";
    EXPECT_EQ(countLines(log, LOGLEVEL_Info, "updating Session Name from clipboard: Wedding 12"), 1u)
        << log.text();
    EXPECT_EQ(countLines(log, LOGLEVEL_Info, "updating Unique Tag from clipboard: Wedding 12"), 1u)
        << log.text();

    // With both options off the clipboard is not followed.
    options.autofillSessionName = false;
    options.autofillUniqueTag = false;
    QGuiApplication::clipboard()->setText(QStringLiteral("Other"));
    tick();
    EXPECT_STREQ(string_cstr(options.sessionName), "Wedding 12");
}

TEST_F(LogicToWindowTest, SetActiveCameraSelectsTheCameraOfTheKeyThroughTheApplicationsSelection) {
    const CameraId camera = seedCamera(SeedCamera{});
    ASSERT_TRUE(camera.isValid());
    const std::string key = string_cstr(SchemaContext().getCamera(camera).uuid);
    ASSERT_FALSE(key.empty());
    struct Case {
        std::string key;
        bool result;
    };
    // The unknown key comes first, while no camera is selected, so an empty CameraId proves that
    // the failed request selected nothing. In the other order the camera of the good request could
    // still be there.
    const Case cases[] = {{"no-such-camera", false}, {key, true}};
    for (const Case& c : cases) {
        LogCapture log(LOGCATEGORY_Script);
        const std::string request =
            "{\"msg_type\": \"Request\", \"msg_id\": \"SetActiveCamera\", \"msg_seq_num\": 1, "
            "\"msg_user_id\": 2, \"CameraKey\": \"" +
            c.key + "\"}";
        // The call returns true for the unknown key as well. Whether the camera was found is told
        // by msg_result, which is read from the Script log.
        ASSERT_TRUE(AppContext().api().handleExternalRequest(string_make(request.c_str()), true));
        EXPECT_NE(log.text().find(c.result ? "\"msg_result\": true" : "\"msg_result\": false"),
                  std::string::npos)
            << c.key << "\n"
            << log.text();
        EXPECT_EQ(gui().actions()->cameraId(), c.result ? camera : CameraId()) << c.key;
    }
}

} // namespace
} // namespace qm::test
