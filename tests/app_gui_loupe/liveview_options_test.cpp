// The live view options drop-down: the camera list, following the active camera or keeping one,
// the settings written in place, the signal blocking and the overlay file dialog.

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/app/gui/widget/widget_liveviewoptions.h"
#include "qm/core/file.h"
#include "qm/core/path.h"
#include "qm/schema/schema_context.h"
#include "support/gui/liveview_feed.h"
#include "view_bench.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>

#include <memory>

namespace qm::test {
namespace {

// Notes the folder every file dialog opens in.
class DialogFolderProbe : public QObject {
public:
    // Installed on the application object, the filter sees events before their receivers do, so a
    // dialog that the widget creates inside its own click handler is noticed without a pointer to
    // it.
    DialogFolderProbe() { qApp->installEventFilter(this); }
    ~DialogFolderProbe() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show)
            if (auto* dialog = qobject_cast<QFileDialog*>(watched))
                folders.push_back(dialog->directory().absolutePath());
        // False lets the event travel on to its receiver; true would swallow it, and the dialog
        // would not handle its own Show event.
        return false;
    }
    // One entry per Show event of a file dialog, in the order they opened, so a test can index the
    // folder of its first or third dialog.
    QStringList folders;
};

class LiveviewOptionsTest : public ViewBench {
protected:
    // The settings live in the application's options and not in the widget, so each panel's record
    // is reset here before a test builds a widget on it.
    void SetUp() override {
        ViewBench::SetUp();
        for (LiveviewOptions& settings : AppContext().options().liveview)
            settings.setDefaults();
    }
    // Adds a camera row. Tests tick after seeding and before they build the widget, so that the
    // new rows are known when the list is filled.
    CameraId seed(const std::string& serial, const std::string& name, CameraStatus status) {
        SeedCamera camera;
        camera.serial = serial;
        camera.name = name;
        camera.status = status;
        return seedCamera(camera);
    }
    // The text by which a panel's settings name a camera; an empty text there means following the
    // active camera. It is read from the camera's row, so ask for it while the row exists.
    std::string key(CameraId cameraId) const { return string_cstr(SchemaContext().getCamera(cameraId).uuid); }
    // A reference into the application's options: what a test writes here is what the widget of
    // the same index reads, and the reverse.
    LiveviewSettings& settings(s32 index) const { return AppContext().options().liveview[size_t(index)]; }
    static QStringList items(QComboBox* combo) {
        QStringList texts;
        for (int i = 0; i < combo->count(); ++i)
            texts << combo->itemText(i);
        return texts;
    }
    // Looks a control up by type and object name together. The check is an EXPECT because ASSERT
    // cannot be used in a function that returns a value.
    template <typename T> static T* child(QWidget* widget, const char* name) {
        T* found = widget->findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
};

// One camera for each of four statuses, seeded out of name order. The expected order is
// case-sensitive: capitals sort before small letters, so "alpha" comes after "Delta".
TEST_F(LiveviewOptionsTest, ListHoldsEveryCameraByNameWhateverItsStatus) {
    seed("1", "Charlie", CAMERASTATUS_Ready);
    seed("2", "alpha", CAMERASTATUS_Absent);
    seed("3", "Bravo", CAMERASTATUS_Lost);
    seed("4", "Delta", CAMERASTATUS_Disconnected);
    tick();
    LiveviewOptionsWidget options(2);
    auto* combo = child<QComboBox>(&options, "combo_cameraList");
    EXPECT_EQ(items(combo), (QStringList{"Bravo", "Charlie", "Delta", "alpha"}));
    EXPECT_TRUE(child<QCheckBox>(&options, "check_useActiveCamera")->isChecked());
    EXPECT_FALSE(combo->isEnabled()) << "the list is off while following the active camera";
    EXPECT_EQ(child<QLabel>(&options, "label_brightnessBoost")->text(), QString("100 %"));
    EXPECT_EQ(child<QLabel>(&options, "label_overlayTransparency")->text(), QString("50 %"));
    // Comparing addresses and not contents shows that the widget works on the options' own record
    // and holds no copy.
    EXPECT_EQ(&options.settings(), &settings(2));
}

TEST_F(LiveviewOptionsTest, FollowsTheActiveCameraUntilUncheckedThenKeepsItsKey) {
    const CameraId first = seed("1", "first", CAMERASTATUS_Ready);
    const CameraId second = seed("2", "second", CAMERASTATUS_Ready);
    tick();
    // Held by pointer because the widget has to be destroyed halfway through the test, before a
    // second one is built on the same index.
    auto options = std::make_unique<LiveviewOptionsWidget>(1);
    auto* combo = child<QComboBox>(options.get(), "combo_cameraList");
    auto* follow = child<QCheckBox>(options.get(), "check_useActiveCamera");
    QSignalSpy updated(options.get(), &LiveviewOptionsWidget::optionsUpdated);

    // A selection made in another panel moves the followed list.
    gui().actions()->selectCamera(second);
    EXPECT_EQ(updated.count(), 1);
    EXPECT_EQ(options->cameraId(), second);
    EXPECT_EQ(combo->currentText(), QString("second"));
    // While following, the record's key stays empty, although the list already shows the second
    // camera.
    EXPECT_TRUE(string_is_empty(settings(1).camera));

    follow->setChecked(false);
    EXPECT_EQ(updated.count(), 2);
    EXPECT_EQ(std::string(string_cstr(settings(1).camera)), key(second)) << "the shown camera's key is kept";
    EXPECT_TRUE(combo->isEnabled());
    gui().actions()->selectCamera(first);
    EXPECT_EQ(options->cameraId(), second) << "a fixed camera stays";
    EXPECT_EQ(combo->currentText(), QString("second"));

    // The key survives a save and load of the options file, and a new panel shows that camera.
    AppContext().options().save();
    // Spoiling the value in memory makes the next check meaningful: without it the comparison
    // would pass even if the load did nothing.
    settings(1).camera = String("changed in memory");
    AppContext().options().load();
    EXPECT_EQ(std::string(string_cstr(settings(1).camera)), key(second));
    // The first widget goes before its successor reads the same record. The pointers combo and
    // follow point into it and must not be used after this.
    options.reset();
    LiveviewOptionsWidget restarted(1);
    EXPECT_FALSE(child<QCheckBox>(&restarted, "check_useActiveCamera")->isChecked());
    EXPECT_EQ(restarted.cameraId(), second);

    // Picking another row stores its key.
    auto* list = child<QComboBox>(&restarted, "combo_cameraList");
    // The row differs from the current one, so the combo box emits its change signal and the
    // widget stores the new key.
    list->setCurrentIndex(list->findText("first"));
    EXPECT_EQ(std::string(string_cstr(settings(1).camera)), key(first));
    EXPECT_EQ(restarted.cameraId(), first);
}

// A key that matches no row leaves the list on its first row, here "first" by name order. The
// widget then reports that row's camera while the record goes on naming the missing one, so shown
// camera and stored key may differ.
TEST_F(LiveviewOptionsTest, UnknownKeyKeepsTheRowAndTheKey) {
    const CameraId first = seed("1", "first", CAMERASTATUS_Ready);
    seed("2", "second", CAMERASTATUS_Ready);
    tick();
    settings(0).camera = String("Canon|EOS R5|gone");
    LiveviewOptionsWidget options(0);
    EXPECT_FALSE(child<QCheckBox>(&options, "check_useActiveCamera")->isChecked());
    EXPECT_EQ(options.cameraId(), first) << "the list's current row is shown";
    EXPECT_STREQ(string_cstr(settings(0).camera), "Canon|EOS R5|gone") << "the key is not cleared";
}

// Unlike a key that was unknown from the start, a row that vanishes while it is selected moves the
// selection, and the stored key moves with it.
TEST_F(LiveviewOptionsTest, RowDisappearingUnderTheListStoresTheNextRowsKey) {
    const CameraId first = seed("1", "first", CAMERASTATUS_Ready);
    const CameraId second = seed("2", "second", CAMERASTATUS_Ready);
    tick();
    settings(0).camera = String(key(first).c_str());
    LiveviewOptionsWidget options(0);
    ASSERT_EQ(options.cameraId(), first);
    QSignalSpy updated(&options, &LiveviewOptionsWidget::optionsUpdated);
    // The metadata rows go before the camera they refer to. The list learns of the deletion at the
    // tick that follows.
    ASSERT_TRUE(
        writer().execute("DELETE FROM camera_metadata WHERE camera_id = " + std::to_string(first.value) +
                         "; DELETE FROM cameras WHERE id = " + std::to_string(first.value) + ";"));
    tick();
    // A lower bound, because the removal may announce itself more than once; what counts is the
    // camera and key it ends with.
    EXPECT_GE(updated.count(), 1);
    EXPECT_EQ(options.cameraId(), second);
    EXPECT_EQ(std::string(string_cstr(settings(0).camera)), key(second));
}

TEST_F(LiveviewOptionsTest, ControlsWriteTheRecordInPlaceWithoutAnnouncingTheOptions) {
    LiveviewOptionsWidget options(3);
    QSignalSpy updated(&options, &LiveviewOptionsWidget::optionsUpdated);
    QSignalSpy optionsChanged(&gui(), &GUIApplication::optionsChanged);
    struct Check {
        const char* name;
        // A pointer to member lets one loop read and check a different field of the record for
        // each check box.
        bool LiveviewSettings::*field;
    };
    const Check checks[] = {
        {"check_mouseWheelFocus", &LiveviewSettings::mouseWheelFocus},
        {"check_showIndicator", &LiveviewSettings::showIndicator},
        {"check_showStatistics", &LiveviewSettings::showStatistics},
        {"check_applyPhotoRotation", &LiveviewSettings::applyPhotoRotation},
        {"check_applyCameraRotation", &LiveviewSettings::applyCameraRotation},
        {"check_applyMirror", &LiveviewSettings::applyMirror},
        {"check_showOverlay", &LiveviewSettings::showOverlay},
        {"check_showGrid", &LiveviewSettings::showGrid},
    };
    int expected = 0;
    for (const Check& c : checks) {
        auto* box = child<QCheckBox>(&options, c.name);
        // Starting from the present value makes each step a real change whatever the default is;
        // setting an unchanged state would emit no signal.
        const bool before = settings(3).*c.field;
        box->setChecked(!before);
        EXPECT_EQ(settings(3).*c.field, !before) << c.name;
        EXPECT_EQ(updated.count(), ++expected) << c.name;
        // Panels 0 and 2 both hold defaults, so a write that strayed into one of them would make
        // the two differ.
        EXPECT_EQ(settings(2).*c.field, settings(0).*c.field) << "other panels untouched";
    }
    // One slider step is 10 percent: position 25 is stored as 250. The transparency slider below
    // maps one to one, so 70 stays 70.
    child<QSlider>(&options, "slider_brightnessBoost")->setValue(25);
    EXPECT_EQ(settings(3).brightnessBoost, 250);
    EXPECT_EQ(child<QLabel>(&options, "label_brightnessBoost")->text(), QString("250 %"));
    child<QSlider>(&options, "slider_overlayTransparency")->setValue(70);
    EXPECT_EQ(settings(3).overlayTransparency, 70);
    EXPECT_EQ(child<QLabel>(&options, "label_overlayTransparency")->text(), QString("70 %"));
    child<QSpinBox>(&options, "spin_gridRows")->setValue(3);
    child<QSpinBox>(&options, "spin_gridColumns")->setValue(4);
    EXPECT_EQ(settings(3).gridRows, 3);
    EXPECT_EQ(settings(3).gridColumns, 4);
    EXPECT_EQ(optionsChanged.count(), 0) << "the application's options are not announced";
    EXPECT_FALSE(filesys_exists(filepath_string(AppContext().options().optionsPath))) << "nor saved";
}

// The slider holds 105 / 10 = 10 while the label shows the record's exact 105. An update writes
// back what the controls hold, so 10 steps become 100, and a row count of 1, which the spin box
// had raised to its minimum, becomes 2.
TEST_F(LiveviewOptionsTest, OffStepBrightnessIsKeptUntilTheNextUpdate) {
    settings(0).brightnessBoost = 105;
    settings(0).gridRows = 1;
    LiveviewOptionsWidget options(0);
    EXPECT_EQ(child<QSlider>(&options, "slider_brightnessBoost")->value(), 10);
    EXPECT_EQ(child<QLabel>(&options, "label_brightnessBoost")->text(), QString("105 %"));
    EXPECT_EQ(settings(0).brightnessBoost, 105) << "filling the controls writes nothing back";
    EXPECT_EQ(settings(0).gridRows, 1);
    // The grid check box stands for an unrelated control: its update stores the other controls'
    // values along with its own.
    child<QCheckBox>(&options, "check_showGrid")->toggle();
    EXPECT_EQ(settings(0).brightnessBoost, 100) << "the next update stores the slider's step";
    EXPECT_EQ(settings(0).gridRows, 2) << "and the spin box's lowest value";
}

TEST_F(LiveviewOptionsTest, RefillRestoresEveryControlsSignalBlocking) {
    LiveviewOptionsWidget options(0);
    QSignalSpy updated(&options, &LiveviewOptionsWidget::optionsUpdated);
    auto* combo = child<QComboBox>(&options, "combo_cameraList");
    auto* grid = child<QCheckBox>(&options, "check_showGrid");
    // Blocked from outside beforehand, so that a refill which simply unblocked everything at its
    // end would be caught; it has to put back the state it found.
    combo->blockSignals(true);
    settings(0).showGrid = true;
    // The record was changed behind the widget's back; this signal makes it refill its controls.
    // If the grid box's own change got through meanwhile, a second announcement would be counted.
    emit gui().optionsChanged();
    EXPECT_EQ(updated.count(), 1) << "a refill announces once, never through updateOptions";
    EXPECT_TRUE(grid->isChecked());
    EXPECT_TRUE(combo->signalsBlocked()) << "blocked before, blocked after";
    EXPECT_FALSE(grid->signalsBlocked());
    for (const char* name : {"check_useActiveCamera", "slider_brightnessBoost", "slider_overlayTransparency",
                             "spin_gridRows", "spin_gridColumns", "check_mouseWheelFocus"})
        EXPECT_FALSE(options.findChild<QWidget*>(name)->signalsBlocked()) << name;
    combo->blockSignals(false);
    grid->toggle();
    EXPECT_EQ(updated.count(), 2);
    EXPECT_FALSE(settings(0).showGrid);
    EXPECT_FALSE(combo->signalsBlocked()) << "the update restores what it blocked";
    EXPECT_FALSE(child<QCheckBox>(&options, "check_useActiveCamera")->signalsBlocked());
}

TEST_F(LiveviewOptionsTest, OverlayDialogStoresAChoiceKeepsTheFolderAndCancelChangesNothing) {
    LiveviewOptionsWidget options(0);
    QSignalSpy updated(&options, &LiveviewOptionsWidget::optionsUpdated);
    FolderScope before;
    folder_set_special(before, FOLDERKIND_Current);
    const std::string pictures = dataFolder() + "/pictures";
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(pictures)));
    // The photo folder is the fallback start folder, and it differs from the image's folder so
    // that the two cases can be told apart.
    folder_set(AppContext().options().photoPath, pictures.c_str());
    const std::string image = dataFolder() + "/overlay.png";
    // The content is no picture, which is enough here because the test looks at the stored path
    // and the start folder.
    ASSERT_TRUE(feed_write_file(image, "x"));
    DialogFolderProbe probe;

    ModalAnswerer answers;
    settings(0).overlayImage = String("/nonexistent/overlay.png");
    // An empty path stands for cancel. The answer is queued before the click because the dialog is
    // modal: click() returns after it has closed.
    answers.path("");
    child<QPushButton>(&options, "button_selectOverlayImage")->click();
    // The queued answer was used up, so a dialog did open.
    EXPECT_EQ(answers.pending(), 0);
    EXPECT_STREQ(string_cstr(settings(0).overlayImage), "/nonexistent/overlay.png")
        << "cancel keeps the path";
    EXPECT_EQ(updated.count(), 0) << "cancel announces nothing";
    ASSERT_EQ(probe.folders.size(), 1);
    EXPECT_EQ(probe.folders[0], QString::fromStdString(pictures))
        << "a missing image starts in the photo folder";

    answers.path(QString::fromStdString(image));
    child<QPushButton>(&options, "button_selectOverlayImage")->click();
    EXPECT_EQ(std::string(string_cstr(settings(0).overlayImage)), image);
    EXPECT_EQ(updated.count(), 1);
    // The third dialog is cancelled too; it is opened to see where it starts now that the stored
    // image exists.
    answers.path("");
    child<QPushButton>(&options, "button_selectOverlayImage")->click();
    ASSERT_EQ(probe.folders.size(), 3);
    EXPECT_EQ(probe.folders[2], QString::fromStdString(dataFolder()))
        << "an existing image starts at its own place";
    ASSERT_EQ(answers.answeredTitles().size(), 3u);
    EXPECT_EQ(answers.answeredTitles()[0], QString("Select Overlay Image"));
    EXPECT_TRUE(answers.errors().empty());

    // Read once more after three dialogs, since a file dialog may change the process's working
    // folder as the user moves about.
    FolderScope after;
    folder_set_special(after, FOLDERKIND_Current);
    EXPECT_STREQ(folder_cstr(after), folder_cstr(before)) << "the working folder is kept";
}

} // namespace
} // namespace qm::test
