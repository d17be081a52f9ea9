// The presets panel: the sorted list and the details of the current preset, applying by choice and by
// Apply, adding through the add preset dialog and removing after the question.

#include "qm/app/gui/widget/widget_presets.h"

#include "app_gui_dialog/modal_steps.h"
#include "qm/app/app_context.h"
#include "qm/app/app_presets.h"
#include "qm/app/gui/dialog/dialog_addpreset.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/app/gui/gui_application.h"
#include "support/gui/panel_bench.h"

#include <gmock/gmock.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QApplication>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace qm::test {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// The details rows' titles, in row order.
const char* const k_titles[PresetControls::SettingCount] = {
    "Aperture:",      "Shutter Speed:", "ISO:",           "Exposure +/-:", "Quality:",
    "Metering Mode:", "White Balance:", "Colour Temp:",   "Focus Mode:",   "Drive Mode:",
    "Storage:",       "Control Mode:",  "Mirror Lockup:", "Pixel Shift:",
};

// The property name each preset setting sets, as the set requests carry it.
const char* const k_properties[PRESETSETTING_Count] = {
    "Aperture",     "ShutterSpeed",      "ISO",       "Exposure",  "Quality", "MeteringMode",
    "WhiteBalance", "ColourTemperature", "FocusMode", "DriveMode", "Storage", "ControlMode",
    "MirrorLockup", "PixelShiftMode",
};

// Answers the next item question that opens: records what it shows, then cancels it, chooses an
// item, or accepts it with no item left to choose.
class ItemQuestion : public QObject {
public:
    enum Answer { Cancel, Choose, Nothing };
    explicit ItemQuestion(Answer answer, const QString& item = QString()) : m_answer(answer), m_item(item) {
        // Armed at construction, because the click that opens the question does not return until
        // the question is closed. The object must therefore exist before that click.
        arm();
    }
    // Stays false when no question opened, which is how a test shows that nothing was asked.
    bool asked() const { return m_asked; }
    const QString& title() const { return m_title; }
    const QString& label() const { return m_label; }
    const QStringList& items() const { return m_items; }
    const QString& preselected() const { return m_preselected; }
    bool editable() const { return m_editable; }
    QWidget* parent() const { return m_parent; }

private:
    void arm() {
        // A zero timer fires on the next pass of whichever event loop is running, including the
        // question's own. With this object as context, a shot still pending when the object is
        // destroyed is dropped.
        QTimer::singleShot(0, this, [this] { look(); });
    }
    void look() {
        auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        if (!dialog) {
            // No input dialog is the active modal widget yet, so look again on the next pass.
            // After an answer nothing is armed, so one object answers one question.
            arm();
            return;
        }
        // Everything is read before the answer, since accepting or rejecting ends the question and
        // its dialog may then be gone.
        m_asked = true;
        m_title = dialog->windowTitle();
        m_label = dialog->labelText();
        m_items = dialog->comboBoxItems();
        m_preselected = dialog->textValue();
        m_editable = dialog->isComboBoxEditable();
        m_parent = dialog->parentWidget();
        switch (m_answer) {
        case Cancel:
            dialog->reject();
            break;
        case Choose:
            // In a list that cannot be edited, setting the text selects the item with that text. A
            // text that matches no item would leave the selection as it was.
            dialog->setTextValue(m_item);
            dialog->accept();
            break;
        case Nothing:
            // A fixed list cannot be emptied by text, as an empty string matches no item. Making
            // it editable first lets the dialog be accepted with an empty answer.
            dialog->setComboBoxEditable(true);
            dialog->setTextValue(QString());
            dialog->accept();
            break;
        }
    }
    Answer m_answer;
    QString m_item;
    bool m_asked = false;
    QString m_title, m_label, m_preselected;
    QStringList m_items;
    // Starts as the opposite of what the tests expect, so the check for a fixed list cannot pass
    // unless a dialog was really looked at.
    bool m_editable = true;
    QWidget* m_parent = nullptr;
};

// Runs the panel over presets stored through the application and compares three views of the
// outcome: the widgets, the recorded requests and the database rows. Tests store and tick before
// they make a panel, and read the recorder once beforehand when earlier requests must not count.
class PresetsPanelTest : public PanelBench {
protected:
    // Stores a preset with the given settings (setting index → value).
    static void store(const std::string& name, const std::map<int, std::string>& settings) {
        CameraPreset preset;
        preset.name = name.c_str();
        // Settings missing from the map are left untouched in the new preset; expect_details
        // expects their rows to be empty.
        for (const auto& [setting, value] : settings)
            preset.settings[setting] = value.c_str();
        AppContext().presets().add(preset);
    }
    // A camera selected in the application's commands, on the whole grid so that the recorder sees
    // the requests (seeded cameras belong to no node).
    CameraId selectCamera() {
        SeedCamera camera;
        camera.name = "cam";
        const CameraId id = seedCamera(camera);
        // Three properties have values, each with a second choice. The add preset test later keeps
        // aperture and ISO and unchecks white balance, so a preset that took all three would be
        // noticed.
        for (const auto& [type, value] : std::vector<std::pair<CameraPropertyType, std::string>>{
                 {CAMERAPROPERTYTYPE_Aperture, "8"},
                 {CAMERAPROPERTYTYPE_ISO, "400"},
                 {CAMERAPROPERTYTYPE_WhiteBalance, "Auto"}})
            seedProperty(id, type, value, {value, "other"}, true);
        tick();
        AppContext().gui()->actions()->selectAllCameras(id);
        return id;
    }
    template <typename T> static T* child(QWidget& panel, const char* name) {
        T* widget = panel.findChild<T*>(QString::fromLatin1(name));
        // EXPECT and not ASSERT, because the ASSERT macros need a function that returns void.
        EXPECT_NE(widget, nullptr) << "no widget " << name;
        return widget;
    }
    static QStringList items(const QComboBox* combo) {
        QStringList texts;
        for (int i = 0; i < combo->count(); ++i)
            texts << combo->itemText(i);
        return texts;
    }
    // The (property, value) pairs of the SetProperty requests sent since the last call.
    std::vector<std::string> sentSettings() {
        // The names are searched for with their quotes, so a property counts only as a whole JSON
        // string. One sent twice is listed twice, which lets callers catch repeats as well as
        // missing ones. A request of another kind fails the test here.
        std::vector<std::string> settings;
        for (const RequestRecorder::Request& request : sentRequests()) {
            EXPECT_EQ(request.name, "SetProperty") << request.json;
            for (int setting = 0; setting < PRESETSETTING_Count; ++setting)
                if (request.json.find(std::string("\"") + k_properties[setting] + "\"") != std::string::npos)
                    settings.push_back(k_properties[setting]);
        }
        return settings;
    }
    std::string storedNames() const {
        const std::string names = sqlite3Query(
            "SELECT group_concat(name, ',') FROM (SELECT name FROM camera_presets ORDER BY name);");
        // Cuts the newline the query output ends with: "A,b" plus newline has its last other
        // character at index 2, so three characters are kept. With no presets the output is a bare
        // newline; find_last_not_of then gives npos, npos + 1 wraps to 0 and the result is "".
        return names.substr(0, names.find_last_not_of('\n') + 1);
    }
};

// Row numbers and preset setting indexes are the same, so the map is looked up by row. A row
// without a setting must have an empty value and a disabled title: for {Aperture: "8"} row 0 shows
// "8" and the other rows are blank. An empty map describes the panel with no preset at all.
void expect_details(PresetControls& panel, const std::map<int, std::string>& settings) {
    for (int row = 0; row < PresetControls::SettingCount; ++row) {
        SCOPED_TRACE(k_titles[row]);
        const auto found = settings.find(row);
        const QString value = found == settings.end() ? QString() : QString::fromStdString(found->second);
        EXPECT_EQ(panel.settingValue(row)->text(), value);
        EXPECT_EQ(panel.settingTitle(row)->isEnabled(), !value.isEmpty());
    }
}

// Capitals come before small letters in character order, which gives Alpha, Zulu, apple, beta;
// ignoring case would give Alpha, apple, beta, Zulu. The presets are stored in a different order,
// so the list cannot pass by keeping the order of insertion.
TEST_F(PresetsPanelTest, TheListIsSortedCaseSensitivelyAndShowsTheCurrentPresetsSettings) {
    std::map<int, std::string> every;
    // A different value for each setting, so that two swapped rows would show.
    for (int setting = 0; setting < PRESETSETTING_Count; ++setting)
        every[setting] = "value " + std::to_string(setting);
    store("beta", {{PRESETSETTING_Aperture, "8"}});
    store("Zulu", every);
    store("apple", {{PRESETSETTING_ISO, "100"}});
    const std::map<int, std::string> alpha = {{PRESETSETTING_ShutterSpeed, "1/60"},
                                              {PRESETSETTING_Exposure, "+1"},
                                              {PRESETSETTING_PixelShift, "4 shots"}};
    store("Alpha", alpha);
    tick();
    PresetControls panel;
    QComboBox* list = child<QComboBox>(panel, "comboCameraPreset");
    EXPECT_EQ(items(list), (QStringList{"Alpha", "Zulu", "apple", "beta"}));
    EXPECT_EQ(list->currentText(), "Alpha");
    expect_details(panel, alpha);
    EXPECT_TRUE(child<QPushButton>(panel, "button_Remove")->isEnabled());
    EXPECT_TRUE(child<QPushButton>(panel, "button_Apply")->isEnabled());

    ASSERT_EQ(pickWithKeys(list, "Zulu"), 1);
    expect_details(panel, every);
    for (int row = 0; row < PresetControls::SettingCount; ++row)
        EXPECT_EQ(panel.settingTitle(row)->text(), QString::fromUtf8(k_titles[row]));
    // The details never show program mode.
    for (const QLabel* label : child<QGroupBox>(panel, "groupSettings")->findChildren<QLabel*>())
        EXPECT_FALSE(label->text().contains("Program")) << label->text().toStdString();
}

TEST_F(PresetsPanelTest, WithoutPresetsNothingIsAskedAppliedOrShown) {
    // With a camera selected, the absence of requests comes from the missing preset and not from a
    // missing target.
    selectCamera();
    recordRequests();
    PresetControls panel;
    EXPECT_FALSE(child<QPushButton>(panel, "button_Remove")->isEnabled());
    EXPECT_FALSE(child<QPushButton>(panel, "button_Apply")->isEnabled());
    expect_details(panel, {});
    // Should a question open after all, it is cancelled, so the test fails on asked() and does not
    // hang in a modal loop.
    ItemQuestion question(ItemQuestion::Cancel);
    expectNoRequest(
        [&] {
            // Both functions are called directly, since click() on a disabled button does nothing
            // and would not reach them.
            panel.deleteCameraPreset();
            panel.applyCameraPreset();
        },
        "remove and apply without presets");
    EXPECT_FALSE(question.asked());
    EXPECT_FALSE(child<QPushButton>(panel, "button_Remove")->isEnabled());
}

TEST_F(PresetsPanelTest, ChoosingAnEntryOrApplySendsExactlyThePresetsSettings) {
    selectCamera();
    store("Portrait", {{PRESETSETTING_Aperture, "8"},
                       {PRESETSETTING_ISO, "400"},
                       {PRESETSETTING_WhiteBalance, "Daylight"}});
    store("Studio", {{PRESETSETTING_ShutterSpeed, "1/125"}, {PRESETSETTING_Storage, "Card"}});
    tick();
    // Recording starts before the panel is made, so a request sent while it is built or shown
    // would be caught by the first check below.
    recordRequests();
    PresetControls panel;
    panel.show();
    QComboBox* list = child<QComboBox>(panel, "comboCameraPreset");
    EXPECT_THAT(sentSettings(), IsEmpty()) << "showing the list applies nothing";

    struct Case {
        const char* what;
        std::function<void()> act;
        std::vector<std::string> settings;
        QString current;
    };
    const std::vector<std::string> portrait = {"Aperture", "ISO", "WhiteBalance"};
    const std::vector<std::string> studio = {"ShutterSpeed", "Storage"};
    // The order matters, as each case starts from the entry the one before left current: Portrait
    // (first in the list), Studio, Studio again through Apply, then Portrait. The first case picks
    // the entry that is already current, so the panel must apply on the choice itself and not just
    // on a change of entry.
    const Case cases[] = {
        {"the current entry chosen again", [&] { ASSERT_TRUE(pickInList(list, "Portrait")); }, portrait,
         "Portrait"},
        {"another entry by key", [&] { ASSERT_EQ(pickWithKeys(list, "Studio"), 1); }, studio, "Studio"},
        {"Apply", [&] { child<QPushButton>(panel, "button_Apply")->click(); }, studio, "Studio"},
        {"another entry in the list", [&] { ASSERT_TRUE(pickInList(list, "Portrait")); }, portrait,
         "Portrait"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.act();
        // The order of the requests is free, but a missing, extra or repeated setting fails.
        // Reading them also empties the record for the next case.
        EXPECT_THAT(sentSettings(), UnorderedElementsAreArray(c.settings));
        EXPECT_EQ(list->currentText(), c.current);
    }
    // The values themselves.
    child<QPushButton>(panel, "button_Apply")->click();
    // Portrait is current after the last case, so Apply sends its three values. They are matched
    // with their quotes, so that "8" is not found inside a longer number.
    std::vector<std::string> values;
    for (const RequestRecorder::Request& request : sentRequests())
        for (const char* value : {"\"8\"", "\"400\"", "\"Daylight\""})
            if (request.json.find(value) != std::string::npos) values.push_back(value);
    EXPECT_THAT(values, UnorderedElementsAreArray({"\"8\"", "\"400\"", "\"Daylight\""}));
}

TEST_F(PresetsPanelTest, AddedAndReplacedPresetsBecomeCurrentWithoutBeingApplied) {
    store("Other", {{PRESETSETTING_Quality, "RAW"}});
    tick();
    recordRequests();
    PresetControls panel;
    panel.show();
    QComboBox* list = child<QComboBox>(panel, "comboCameraPreset");
    ASSERT_EQ(list->currentText(), "Other");

    // Without a selected camera the dialog only warns; it is made once, with the panel as parent.
    AppContext().gui()->actions()->selectCamera(CameraId());
    {
        // The steps are set before the click, because the click does not return until the message
        // box has been closed.
        ModalSteps steps;
        QString title;
        steps.onMessageBox([&](QWidget* modal) {
            title = modal->windowTitle();
            static_cast<QDialog*>(modal)->reject();
        });
        child<QPushButton>(panel, "button_Add")->click();
        EXPECT_TRUE(steps.done());
        EXPECT_EQ(title, "Unable to add camera preset");
    }
    AddPresetDialog* dialog = panel.addPresetDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->parentWidget(), &panel);
    EXPECT_FALSE(dialog->isVisible());

    // The dialog filled from the selected camera: the name, aperture and ISO checked, Add.
    const CameraId camera = selectCamera();
    // The result is dropped on purpose: requests sent up to here must not count in the check that
    // adding applies nothing.
    sentRequests();
    // Builds the step that fills in the dialog. The inner function runs after this one has
    // returned, so it holds its own copies of the name and the flag.
    const auto fill = [](const QString& name, bool replace) {
        return [name, replace](QWidget* modal) {
            auto* added = static_cast<AddPresetDialog*>(modal);
            // Rows that are disabled are left alone. Of the others just aperture and ISO end up
            // checked, whatever the dialog had checked when it opened.
            for (int row = 0; row < AddPresetDialog::RowCount; ++row)
                if (added->rowCheck(row)->isEnabled())
                    added->rowCheck(row)->setChecked(row == PRESETSETTING_Aperture ||
                                                     row == PRESETSETTING_ISO);
            added->findChild<QLineEdit*>("textName")->setText(name);
            if (replace) added->findChild<QCheckBox*>("checkReplace")->setChecked(true);
            added->findChild<QPushButton*>("buttonAddPreset")->click();
        };
    };
    {
        ModalSteps steps;
        steps.on(dialog, fill("New", false));
        child<QPushButton>(panel, "button_Add")->click();
        EXPECT_TRUE(steps.done());
    }
    EXPECT_EQ(panel.addPresetDialog(), dialog) << "the dialog is made once";
    // The tick comes before the checks, which then compare the stored names with what the list and
    // the details show.
    tick();
    EXPECT_EQ(storedNames(), "New,Other");
    EXPECT_EQ(list->currentText(), "New");
    expect_details(panel, {{PRESETSETTING_Aperture, "8"}, {PRESETSETTING_ISO, "400"}});
    EXPECT_THAT(sentNames(), IsEmpty()) << "adding applies nothing";

    // Another entry current, then "New" replaced with the camera's new aperture.
    ASSERT_EQ(pickWithKeys(list, "Other"), 1);
    // Choosing "Other" with the keys applied it, so its requests are taken out of the record
    // before the replacement is checked.
    sentRequests();
    // The aperture moves from 8 to 11 while ISO stays at 400, so the details tell the replaced
    // preset from the first one.
    seedProperty(camera, CAMERAPROPERTYTYPE_Aperture, "11", {"8", "11"}, true);
    tick();
    {
        ModalSteps steps;
        steps.on(dialog, fill("New", true));
        child<QPushButton>(panel, "button_Add")->click();
        EXPECT_TRUE(steps.done());
    }
    tick();
    EXPECT_EQ(storedNames(), "New,Other");
    EXPECT_EQ(list->currentText(), "New");
    expect_details(panel, {{PRESETSETTING_Aperture, "11"}, {PRESETSETTING_ISO, "400"}});
    EXPECT_THAT(sentNames(), IsEmpty()) << "replacing applies nothing";
}

TEST_F(PresetsPanelTest, RemoveAsksWhichPresetAndRemovesOnlyTheChosenOne) {
    store("b", {{PRESETSETTING_Aperture, "8"}});
    store("A", {{PRESETSETTING_ISO, "100"}, {PRESETSETTING_Storage, "Card"}});
    store("c", {{PRESETSETTING_WhiteBalance, "Auto"}});
    tick();
    PresetControls panel;
    panel.show();
    QComboBox* list = child<QComboBox>(panel, "comboCameraPreset");
    // The middle entry is made current, so that the preselected item differs from the first one in
    // the question.
    ASSERT_EQ(pickWithKeys(list, "b"), 1);
    struct Case {
        const char* what;
        ItemQuestion::Answer answer;
        QString item;
        QStringList offered;
        QString preselected;
        std::string stored;
        QString current;
    };
    // The cases build on each other. Cancelling or choosing nothing keeps A, b and c. Removing c
    // leaves b current, removing the current b moves on to A, and removing A empties the list. The
    // offered items shrink in step, and the preselected one is the entry current before the click.
    const Case cases[] = {
        {"cancelled", ItemQuestion::Cancel, "", {"A", "b", "c"}, "b", "A,b,c", "b"},
        {"nothing chosen", ItemQuestion::Nothing, "", {"A", "b", "c"}, "b", "A,b,c", "b"},
        {"another preset", ItemQuestion::Choose, "c", {"A", "b", "c"}, "b", "A,b", "b"},
        {"the current preset", ItemQuestion::Choose, "b", {"A", "b"}, "b", "A", "A"},
        {"the last preset", ItemQuestion::Choose, "A", {"A"}, "A", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case and before the click, since one object answers a single
        // question.
        ItemQuestion question(c.answer, c.item);
        child<QPushButton>(panel, "button_Remove")->click();
        ASSERT_TRUE(question.asked());
        EXPECT_EQ(question.title(), "Delete Camera Preset");
        EXPECT_EQ(question.label(), "Select camera preset to delete:");
        EXPECT_EQ(question.items(), c.offered);
        EXPECT_EQ(question.preselected(), c.preselected);
        EXPECT_FALSE(question.editable());
        EXPECT_EQ(question.parent(), &panel);
        tick();
        EXPECT_EQ(storedNames(), c.stored);
        EXPECT_EQ(list->currentText(), c.current);
    }
    // The three presets held four settings between them (1 + 2 + 1), so a zero here shows that
    // rows were deleted along with their presets.
    EXPECT_EQ(sqlite3Query("SELECT count(*) FROM camera_preset_settings;"), "0\n")
        << "the settings go with their presets";
    // With the last preset gone the panel must look as it does when made without presets.
    EXPECT_FALSE(child<QPushButton>(panel, "button_Remove")->isEnabled());
    EXPECT_FALSE(child<QPushButton>(panel, "button_Apply")->isEnabled());
    expect_details(panel, {});
}

} // namespace
} // namespace qm::test
