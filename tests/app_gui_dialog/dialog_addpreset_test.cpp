// The add preset dialog, run as the presets panel runs it: one dialog kept between uses, filled and
// run by loadCameraSettings with a seeded camera selected, answered from the event loop; the stored
// presets read back with the sqlite3 tool.

#include "qm/app/gui/dialog/dialog_addpreset.h"

#include "qm/app/app_context.h"
#include "qm/app/app_presets.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/app/gui/gui_application.h"
#include "modal_steps.h"
#include "support/gui/dialog_bench.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include <string>
#include <vector>

namespace qm::test {
namespace {

// The rows as the user sees them: check box text and the camera property each row shows.
struct RowSpec {
    const char* text;
    CameraPropertyType type;
};
const RowSpec rows[AddPresetDialog::RowCount] = {
    {"Aperture", CAMERAPROPERTYTYPE_Aperture},
    {"Shutter Speed", CAMERAPROPERTYTYPE_ShutterSpeed},
    {"ISO", CAMERAPROPERTYTYPE_ISO},
    {"Exposure +/-", CAMERAPROPERTYTYPE_Exposure},
    {"Quality", CAMERAPROPERTYTYPE_Quality},
    {"Metering Mode", CAMERAPROPERTYTYPE_MeteringMode},
    {"White Balance", CAMERAPROPERTYTYPE_WhiteBalance},
    {"Colour Temp", CAMERAPROPERTYTYPE_ColourTemperature},
    {"Focus Mode", CAMERAPROPERTYTYPE_FocusMode},
    {"Drive Mode", CAMERAPROPERTYTYPE_DriveMode},
    {"Storage", CAMERAPROPERTYTYPE_Storage},
    {"Control Mode", CAMERAPROPERTYTYPE_ControlMode},
    {"Mirror Lockup", CAMERAPROPERTYTYPE_MirrorLockup},
    {"Pixel Shift", CAMERAPROPERTYTYPE_PixelShiftMode},
};

// The dialog's name field, Add button and replace box.
struct NameControls {
    QLineEdit* name;
    QPushButton* add;
    QCheckBox* replace;
};

NameControls nameControls(const AddPresetDialog& dialog) {
    return {dialog.findChild<QLineEdit*>("textName"), dialog.findChild<QPushButton*>("buttonAddPreset"),
            dialog.findChild<QCheckBox*>("checkReplace")};
}

class AddPresetDialogTest : public DialogBench {
protected:
    // A camera whose every property (program mode too) offers three values "<type>:a" .. "<type>:c",
    // the current one "<type>:b"; selected.
    CameraId seedFullCamera() {
        const CameraId id = seedCamera(SeedCamera{});
        for (int type = 0; type < int(CAMERAPROPERTYTYPE_Count); ++type) {
            const std::string p = std::to_string(type) + ":";
            seedProperty(id, CameraPropertyType(type), p + "b", {p + "a", p + "b", p + "c"}, true);
        }
        gui().actions()->selectCamera(id);
        return id;
    }

    // Runs loadCameraSettings with one step while the dialog is open.
    void run(AddPresetDialog& dialog, const std::function<void()>& step) {
        ModalSteps steps;
        steps.on(&dialog, [&](QWidget*) { step(); });
        dialog.loadCameraSettings();
        EXPECT_TRUE(steps.done()) << "the dialog did not open";
    }

    // The stored presets: "name|setting|value" per setting row, "name||" for a preset without
    // settings, sorted.
    std::string stored() const {
        return sqlite3Query("SELECT p.name, s.setting_name, s.setting_value FROM camera_presets p"
                            " LEFT JOIN camera_preset_settings s ON s.preset_id = p.id"
                            " ORDER BY p.name, s.setting_name;");
    }
};

TEST_F(AddPresetDialogTest, WithoutASelectedCameraOnlyAWarningShows) {
    AddPresetDialog dialog;
    ModalSteps steps;
    QString title, text;
    QMessageBox::StandardButtons buttons;
    steps.onMessageBox([&](QWidget* modal) {
        auto* box = static_cast<QMessageBox*>(modal);
        title = box->windowTitle();
        text = box->text();
        buttons = box->standardButtons();
        box->button(QMessageBox::Close)->click();
    });
    bool dialogShown = false;
    steps.on(&dialog, [&](QWidget*) { dialogShown = true; });
    ASSERT_LT(gui().actions()->cameraId().value, 1);
    dialog.loadCameraSettings();
    EXPECT_EQ(title, "Unable to add camera preset");
    EXPECT_EQ(text, "Please connect a camera first, so that available camera settings can be retrieved.");
    EXPECT_EQ(buttons, QMessageBox::Close);
    EXPECT_FALSE(dialogShown);
    EXPECT_EQ(steps.pending(), 1) << "the warning did not show";
}

TEST_F(AddPresetDialogTest, FreshDialogOnAFullCameraChecksApertureAndShutterSpeedOnly) {
    seedFullCamera();
    AddPresetDialog dialog;
    EXPECT_EQ(dialog.windowTitle(), "Add New Camera Preset");
    run(dialog, [&] {
        for (int row = 0; row < AddPresetDialog::RowCount; ++row) {
            SCOPED_TRACE(rows[row].text);
            QCheckBox* check = dialog.rowCheck(row);
            QComboBox* combo = dialog.rowCombo(row);
            ASSERT_TRUE(check && combo);
            EXPECT_EQ(check->text(), rows[row].text);
            const bool first = row < 2;
            EXPECT_EQ(check->isChecked(), first);
            EXPECT_TRUE(check->isEnabled());
            EXPECT_EQ(combo->isEnabled(), first);
            const QString p = QString::number(int(rows[row].type)) + ":";
            ASSERT_EQ(combo->count(), 3);
            EXPECT_EQ(combo->itemText(0), p + "a");
            EXPECT_EQ(combo->itemText(2), p + "c");
            EXPECT_EQ(combo->currentText(), p + "b");
        }
        EXPECT_EQ(dialog.rowCheck(AddPresetDialog::RowCount), nullptr);
        EXPECT_TRUE(grab(&dialog, "dialog_addpreset").size() > 0);
        dialog.findChild<QPushButton*>("buttonCancel")->click();
    });
    EXPECT_EQ(stored(), "") << "Cancel stores nothing";
}

TEST_F(AddPresetDialogTest, AddButtonAndReplaceBoxFollowTheName) {
    seedFullCamera();
    CameraPreset existing;
    existing.name = "Studio";
    AppContext().presets().add(existing);
    ASSERT_TRUE(AppContext().presets().exists(String("Studio")));

    struct Step {
        const char* name;
        int replace; // -1: leave, 0: untick, 1: tick
        bool addEnabled;
        bool replaceShown;
        bool replaceChecked;
    };
    const Step table[] = {
        {"", -1, false, false, false},      {"New", -1, true, false, true},
        {"Studio", -1, false, true, false}, {"Studio", 1, true, true, true},
        {"Studio", 0, false, true, false},  {"studio", -1, true, false, true}, // names compare exactly
        {"", -1, false, false, true},       {"Studio", -1, false, true, false},
    };
    AddPresetDialog dialog;
    run(dialog, [&] {
        const auto [name, add, replace] = nameControls(dialog);
        ASSERT_TRUE(name && add && replace);
        EXPECT_EQ(name->text(), "");
        EXPECT_TRUE(name->hasFocus() || QApplication::focusWidget() == name || dialog.focusWidget() == name);
        for (const Step& s : table) {
            SCOPED_TRACE(std::string("name \"") + s.name + "\" replace " + std::to_string(s.replace));
            name->setText(s.name);
            if (s.replace >= 0) replace->setChecked(s.replace == 1);
            EXPECT_EQ(add->isEnabled(), s.addEnabled);
            EXPECT_EQ(!replace->isHidden(), s.replaceShown);
            if (s.replaceShown || s.name[0]) {
                EXPECT_EQ(replace->isChecked(), s.replaceChecked);
            }
        }
        dialog.reject();
    });
}

TEST_F(AddPresetDialogTest, AddingStoresTheCheckedRowsUnderTheirSettingNames) {
    seedFullCamera();
    AddPresetDialog dialog;
    run(dialog, [&] {
        dialog.findChild<QLineEdit*>("textName")->setText("Portrait");
        dialog.rowCheck(0)->setChecked(false); // Aperture out
        dialog.rowCheck(2)->setChecked(true);  // ISO in, another value chosen
        dialog.rowCombo(2)->setCurrentIndex(2);
        dialog.rowCheck(13)->setChecked(true); // Pixel Shift in
        dialog.findChild<QPushButton*>("buttonAddPreset")->click();
    });
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(stored(), "Portrait|iso|2:c\n"
                        "Portrait|pixel_shift|13:b\n"
                        "Portrait|shutter_speed|1:b\n");

    // Every row unticked: the name alone.
    run(dialog, [&] {
        EXPECT_EQ(dialog.findChild<QLineEdit*>("textName")->text(), "") << "the name is emptied on every use";
        EXPECT_TRUE(dialog.rowCheck(2)->isChecked()) << "check states carry over between uses";
        EXPECT_FALSE(dialog.rowCheck(0)->isChecked());
        for (int row = 0; row < AddPresetDialog::RowCount; ++row)
            dialog.rowCheck(row)->setChecked(false);
        dialog.findChild<QLineEdit*>("textName")->setText("Empty");
        dialog.findChild<QPushButton*>("buttonAddPreset")->click();
    });
    EXPECT_EQ(stored(), "Empty||\n"
                        "Portrait|iso|2:c\n"
                        "Portrait|pixel_shift|13:b\n"
                        "Portrait|shutter_speed|1:b\n");

    // Adding over a stored name replaces it whole.
    run(dialog, [&] {
        dialog.rowCheck(4)->setChecked(true);
        dialog.findChild<QLineEdit*>("textName")->setText("Portrait");
        EXPECT_FALSE(dialog.findChild<QPushButton*>("buttonAddPreset")->isEnabled());
        dialog.findChild<QCheckBox*>("checkReplace")->setChecked(true);
        dialog.findChild<QPushButton*>("buttonAddPreset")->click();
    });
    EXPECT_EQ(stored(), "Empty||\n"
                        "Portrait|quality|4:b\n");
    EXPECT_EQ(sqlite3Query("SELECT COUNT(*) FROM camera_presets WHERE name = 'Portrait';"), "1\n");
}

// The name was free when typed; another writer of the catalogue (here the sqlite3 tool) stores a
// preset of that name while the dialog is open. Add must not replace it unasked: the dialog stays open
// as for a stored name, and only the Replace tick lets the operator's preset take its place.
TEST_F(AddPresetDialogTest, ANameTakenWhileTheDialogIsOpenIsReplacedOnlyWithTheTick) {
    seedFullCamera();
    AddPresetDialog dialog;
    run(dialog, [&] {
        const auto [name, add, replace] = nameControls(dialog);
        ASSERT_TRUE(name && add && replace);
        name->setText("Studio");
        ASSERT_TRUE(add->isEnabled());
        ASSERT_TRUE(replace->isHidden());

        sqlite3Script("INSERT INTO camera_presets (name) VALUES ('Studio');"
                      "INSERT INTO camera_preset_settings (preset_id, setting_name, setting_value)"
                      " VALUES ((SELECT id FROM camera_presets WHERE name = 'Studio'), 'iso', '400');");
        add->click();
        EXPECT_TRUE(dialog.isVisible()) << "Add closed the dialog over a preset stored meanwhile";
        EXPECT_FALSE(add->isEnabled());
        EXPECT_FALSE(replace->isHidden()) << "the replace box is not offered";
        EXPECT_FALSE(replace->isChecked());
        EXPECT_EQ(stored(), "Studio|iso|400\n") << "the other writer's preset was replaced unasked";

        replace->setChecked(true);
        add->click();
    });
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(stored(), "Studio|aperture|0:b\n"
                        "Studio|shutter_speed|1:b\n");
}

TEST_F(AddPresetDialogTest, RowsWithoutValuesAreDisabledAndValuesOutsideTheRangeStoreNothing) {
    const CameraId id = seedCamera(SeedCamera{});
    seedProperty(id, CAMERAPROPERTYTYPE_Aperture, "f/8", {"f/4", "f/5.6"}, true); // current not offered
    seedProperty(id, CAMERAPROPERTYTYPE_ShutterSpeed, "1/125", {"1/60", "1/125"}, true);
    seedProperty(id, CAMERAPROPERTYTYPE_ISO, "100", {}, true);                     // empty range
    seedProperty(id, CAMERAPROPERTYTYPE_Quality, "fine", {"Fine", "fine "}, true); // exact text only
    // No rows at all for the other properties.
    gui().actions()->selectCamera(id);

    AddPresetDialog dialog;
    dialog.rowCheck(2)->setChecked(true); // ticked before: an empty range unticks it
    run(dialog, [&] {
        EXPECT_EQ(dialog.rowCombo(0)->currentIndex(), -1)
            << "a current value outside the range selects nothing";
        EXPECT_EQ(dialog.rowCombo(0)->count(), 2);
        EXPECT_EQ(dialog.rowCombo(4)->currentIndex(), -1);
        EXPECT_EQ(dialog.rowCombo(1)->currentText(), "1/125");
        for (int row : {2, 3, 5, 13}) {
            SCOPED_TRACE(rows[row].text);
            EXPECT_FALSE(dialog.rowCheck(row)->isEnabled());
            EXPECT_FALSE(dialog.rowCheck(row)->isChecked());
            EXPECT_FALSE(dialog.rowCombo(row)->isEnabled());
            EXPECT_EQ(dialog.rowCombo(row)->count(), 0);
        }
        dialog.rowCheck(4)->setChecked(true);
        dialog.findChild<QLineEdit*>("textName")->setText("Night");
        dialog.findChild<QPushButton*>("buttonAddPreset")->click();
    });
    EXPECT_EQ(stored(), "Night|shutter_speed|1/125\n")
        << "checked rows without a current value store nothing";

    // The camera gains values for ISO: the row comes back enabled, unchecked as it was left.
    seedProperty(id, CAMERAPROPERTYTYPE_ISO, "200", {"100", "200"}, true);
    run(dialog, [&] {
        EXPECT_TRUE(dialog.rowCheck(2)->isEnabled());
        EXPECT_FALSE(dialog.rowCheck(2)->isChecked());
        EXPECT_FALSE(dialog.rowCombo(2)->isEnabled());
        EXPECT_EQ(dialog.rowCombo(2)->currentText(), "200");
        dialog.reject();
    });
}

} // namespace
} // namespace qm::test
