// The camera-lost dialog over the application's camera model, shown as the application shows it
// (through a CameraLostDialog pointer), with the sounds recorded instead of played: the layout of its
// table, the sound timer, the three ways out and the option it stores; and live, with one simulated
// camera that is lost and comes back.

#include "qm/app/gui/dialog/dialog_cameralost.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gui_application.h"
#include "qm/core/config.h"
#include "qm/schema/schema_context.h"
#include "support/gui/dialog_bench.h"
#include "support/configset.h"
#include "support/gui/picture_check.h"

#include <QCheckBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPushButton>
#include <QTableView>

#include <string>
#include <vector>

namespace qm::test {
namespace {

// Records the sounds asked for instead of playing them.
class PlayRecorder : public SoundPlayer {
public:
    // Appending keeps both the order and the number of requests, so a test can compare the whole
    // list. The effect object is ignored, which keeps the tests silent.
    void play(Sound sound, QSoundEffect&) override { plays.push_back(sound); }
    std::vector<Sound> plays;
};

// Fires the timer's timeout by hand, as the event loop would after its interval.
void fire(const QTimer& timer) {
    // timeout is a private signal of QTimer and cannot be emitted from outside, so it is invoked
    // by name. The direct connection runs the connected slots before this call returns, so a test
    // can check their effect on the next line. The timer's own schedule is not touched.
    QMetaObject::invokeMethod(const_cast<QTimer*>(&timer), "timeout", Qt::DirectConnection);
}

// Swaps the application's sound player for the recorder during a test. The models are left to the
// tests: each creates them itself before it builds a dialog, because one of them has to seed its
// cameras first.
class CameraLostDialogTest : public DialogBench {
protected:
    void SetUp() override {
        DialogBench::SetUp();
        gui().setSoundPlayer(&m_sounds);
    }
    void TearDown() override {
        // The recorder is a member and dies with the fixture, so the pointer handed out in SetUp
        // is taken back first. The models go next, while the base fixture is still up.
        gui().setSoundPlayer(nullptr);
        gui().deleteModels();
        DialogBench::TearDown();
    }

    // Both helpers look widgets up by object name, so renaming one in the dialog makes them return
    // null.
    QCheckBox* box(QWidget& dialog) { return dialog.findChild<QCheckBox*>("check_DisablePopup"); }
    QTableView* table(QWidget& dialog) { return dialog.findChild<QTableView*>("table"); }

    PlayRecorder m_sounds;
};

// Checks the filter, the sorting and the column choice together: three cameras are seeded, two of
// them lost, and the table must list those two by serial.
TEST_F(CameraLostDialogTest, ShowsTheLostCamerasSortedBySerialWithFourColumns) {
    SeedCamera a;
    // The higher serial is seeded first, so S-10 above S-20 can only come from sorting and not
    // from insertion order.
    a.serial = "S-20";
    a.name = "Left";
    a.status = CAMERASTATUS_Lost;
    SeedCamera b;
    b.serial = "S-10";
    b.name = "Right";
    b.status = CAMERASTATUS_Lost;
    SeedCamera c;
    // S-05 would sort to the top if the filter let a ready camera through, so both the row count
    // and the first row would show it.
    c.serial = "S-05";
    c.status = CAMERASTATUS_Ready;
    seedCamera(a);
    seedCamera(b);
    seedCamera(c);
    gui().createModels();

    CameraLostDialog dialog;
    CameraLostDialog* lost = &dialog;
    lost->show();
    EXPECT_EQ(dialog.windowTitle(), "Warning");
    QTableView* view = table(dialog);
    ASSERT_NE(view, nullptr);
    QAbstractItemModel* model = view->model();
    // The model keeps all 31 columns and the view hides 27 of them. Indexes here are therefore
    // model columns: the serial is column 6 although it is the fourth one shown.
    ASSERT_EQ(model->columnCount(), 31);
    std::vector<int> shown;
    for (int column = 0; column < model->columnCount(); ++column)
        if (!view->isColumnHidden(column)) shown.push_back(column);
    EXPECT_EQ(shown, (std::vector<int>{0, 1, 5, 6}));
    QStringList titles;
    for (int column : shown)
        titles << model->headerData(column, Qt::Horizontal).toString();
    EXPECT_EQ(titles, (QStringList{"Status", "Name", "Model", "Serial"}));
    EXPECT_EQ(view->horizontalHeader()->sortIndicatorSection(), 6);
    EXPECT_EQ(view->horizontalHeader()->sortIndicatorOrder(), Qt::AscendingOrder);
    EXPECT_TRUE(view->horizontalHeader()->sectionsMovable());
    EXPECT_TRUE(view->isSortingEnabled());

    ASSERT_EQ(model->rowCount(), 2) << "only the lost cameras";
    // Rows are read from the model the view itself uses, so row 0 is the top row on screen.
    EXPECT_EQ(model->index(0, 6).data().toString(), "S-10");
    EXPECT_EQ(model->index(1, 6).data().toString(), "S-20");
    EXPECT_EQ(model->index(0, 0).data().toString(), "Lost");

    // The box means the opposite of the option: showCameraLostPopup true shows as unticked.
    EXPECT_FALSE(box(dialog)->isChecked()) << "the popup option is on";
    EXPECT_EQ(dialog.focusWidget(), dialog.findChild<QPushButton*>("button_Close"));
    EXPECT_EQ(texts_not_drawn(&dialog, picture(&dialog, "dialog_cameralost")), std::vector<std::string>{});
    dialog.reject();
}

// Follows the timer through construction, a first show, a second show while visible, and
// rejection. Sounds are driven by hand through fire(), so the test does not wait out the 3000 ms
// interval.
TEST_F(CameraLostDialogTest, TheTimerRepeatsTheSoundAndASecondShowOnlyRestartsIt) {
    gui().createModels();
    CameraLostDialog dialog;
    CameraLostDialog* lost = &dialog;
    EXPECT_FALSE(dialog.timer().isActive()) << "not started at construction";
    lost->show();
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_TRUE(dialog.timer().isActive());
    EXPECT_EQ(dialog.timer().interval(), 3000);
    EXPECT_FALSE(dialog.timer().isSingleShot());
    EXPECT_TRUE(m_sounds.plays.empty()) << "showing plays nothing by itself";

    fire(dialog.timer());
    EXPECT_EQ(m_sounds.plays, (std::vector<Sound>{SOUND_CameraLost}));

    // Ticked before the second show to prove that neither the tick nor the repeated show writes
    // the option, which is still true below.
    box(dialog)->setChecked(true);
    lost->show();
    EXPECT_TRUE(dialog.timer().isActive());
    EXPECT_EQ(dialog.timer().interval(), 3000);
    // Still the one sound from the fired timeout: the second show added none.
    EXPECT_EQ(m_sounds.plays.size(), 1u);
    EXPECT_TRUE(AppContext().options().showCameraLostPopup);
    EXPECT_TRUE(dialog.isVisible());
    dialog.reject();
    EXPECT_FALSE(dialog.timer().isActive());
}

// Runs one dialog through every way out. Close stores the negated box and applies the options,
// while Escape and closing the window leave both the value and the version counter alone.
TEST_F(CameraLostDialogTest, OnlyCloseStoresTheBox) {
    enum Way { Close, Escape, WindowClose };
    struct Case {
        const char* what;
        bool optionBefore;
        bool tick;
        Way way;
        bool optionAfter;
        // Whether the options' version counter must rise. It is separate from optionAfter because
        // Close applies even when the value stays the same, as in "Close unticked", where true
        // stays true.
        bool applied;
    };
    // Traced for "Close ticked": the option is true, so the box opens unticked; it is ticked,
    // Close stores the opposite, false, and the counter rises. "Escape ticked" starts the same way
    // but ends with true and an unchanged counter.
    const Case cases[] = {
        {"Close ticked", true, true, Close, false, true},
        {"Close unticked", true, false, Close, true, true},
        {"Close unticked, was off", false, false, Close, true, true},
        {"Escape ticked", true, true, Escape, true, false},
        {"window close ticked", true, true, WindowClose, true, false},
        {"Escape unticked, was off", false, false, Escape, false, false},
    };
    gui().createModels();
    Options& options = AppContext().options();
    // The same dialog serves all cases, so a box state left by one case would be caught at the
    // start of the next.
    CameraLostDialog dialog;
    CameraLostDialog* lost = &dialog;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        options.showCameraLostPopup = c.optionBefore;
        lost->show();
        EXPECT_EQ(box(dialog)->isChecked(), !c.optionBefore) << "the box shows the option, not the last use";
        box(dialog)->setChecked(c.tick);
        // Taken after the test's own write to the option, so a higher value later can come only
        // from the way out.
        const u64 stamp = options.version.counter();
        switch (c.way) {
        case Close:
            dialog.findChild<QPushButton*>("button_Close")->click();
            break;
        case Escape: {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            // sendEvent delivers the key before it returns, so the checks after the switch already
            // see the result.
            QApplication::sendEvent(&dialog, &press);
            break;
        }
        case WindowClose:
            dialog.close();
            break;
        }
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_FALSE(dialog.timer().isActive()) << "every way out stops the sound";
        EXPECT_EQ(options.showCameraLostPopup, c.optionAfter);
        EXPECT_EQ(options.version.counter() > stamp, c.applied);
        EXPECT_EQ(dialog.result(), c.way == Close ? QDialog::Accepted : QDialog::Rejected);
    }
}

// Goes through the real camera layer instead of seeded rows: the device count goes from 1 to 0 and
// back to 1, and the dialog has to follow by itself.
TEST_F(CameraLostDialogTest, ASimulatedCameraLostAndBackClosesTheDialogWithoutStoringTheBox) {
    gui().createModels();
    set_config("qmcamera.test_photo_path", QM_TEST_DATA "/../../resources/demo-photos");
    set_config("qmcamera.num_test_devices", "1");
    CameraId cameraId;
    // The id stays invalid until a pass finds a ready camera, so its validity doubles as the
    // loop's end condition.
    ASSERT_TRUE(tickUntil([&] {
        for (const auto& [id, status] : SchemaContext().findCameraIdsWithStatus())
            if (status == CAMERASTATUS_Ready) cameraId = id;
        return cameraId.isValid();
    })) << "no simulated camera became ready";

    CameraLostDialog dialog;
    CameraLostDialog* lost = &dialog;
    // The dialog is built while the camera is still ready. The row that appears later therefore
    // shows that its model follows changes, even before the dialog is shown.
    EXPECT_EQ(dialog.model().rowCount(), 0);

    set_config("qmcamera.num_test_devices", "0");
    ASSERT_TRUE(tickUntil([&] { return dialog.model().rowCount() == 1; }))
        << "the camera was not listed as lost";
    EXPECT_EQ(SchemaContext().getCamera(cameraId).status, CAMERASTATUS_Lost);
    lost->show();
    const CameraRecord camera = SchemaContext().getCamera(cameraId);
    EXPECT_EQ(table(dialog)->model()->index(0, 6).data().toString(),
              QString::fromUtf8(string_cstr(camera.serial_number)));
    fire(dialog.timer());
    EXPECT_EQ(m_sounds.plays, (std::vector<Sound>{SOUND_CameraLost}));

    // Ticked but not confirmed, so that a stored box would turn the option to false and be noticed
    // below.
    box(dialog)->setChecked(true);
    const u64 stamp = AppContext().options().version.counter();
    set_config("qmcamera.num_test_devices", "1");
    ASSERT_TRUE(tickUntil([&] { return !dialog.isVisible(); })) << "the dialog stayed open";
    EXPECT_NE(SchemaContext().getCamera(cameraId).status, CAMERASTATUS_Lost);
    EXPECT_EQ(dialog.model().rowCount(), 0);
    // The result is the same as for the Close button, so it cannot tell the two endings apart; the
    // option and the version counter do.
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_FALSE(dialog.timer().isActive());
    EXPECT_TRUE(AppContext().options().showCameraLostPopup) << "closing by itself does not store the box";
    EXPECT_EQ(AppContext().options().version.counter(), stamp) << "nothing applied";
    // Takes the simulated camera away again before the fixture is torn down.
    set_config("qmcamera.num_test_devices", "0");
}

} // namespace
} // namespace qm::test
