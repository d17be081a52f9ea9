// The panel bench itself: picks through the widgets' own key and mouse handling, the rig of simulated
// cameras and the check that a piece of code sent no request.

#include "support/gui/panel_bench.h"

#include "qm/app/app_context.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/schema/schema_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>

#include <QAbstractItemView>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>

#include <string>
#include <vector>

namespace qm::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A window with one combo box of apertures ("8" current) that records what it emits.
struct ComboProbe {
    // The item and index are set before the signals are connected, so filling the box leaves both
    // records empty. The slots capture this, so a probe has to stay where it was built; its
    // QWidget member already rules out copying.
    ComboProbe() {
        auto* layout = new QVBoxLayout(&window);
        combo = new QComboBox;
        layout->addWidget(combo);
        combo->addItems({"4", "5.6", "8", "11", "16"});
        combo->setCurrentIndex(2);
        // textActivated comes only from a user's choice, and also when the chosen item is already
        // current. currentIndexChanged fires on a real change only, whoever makes it. Recording
        // both tells a pick from a change.
        QObject::connect(combo, &QComboBox::textActivated,
                         [this](const QString& text) { activated << text; });
        QObject::connect(combo, &QComboBox::currentIndexChanged, [this](int) { ++changes; });
    }
    QWidget window;
    QComboBox* combo = nullptr;
    QStringList activated;
    int changes = 0;
};

using PanelBenchTest = PanelBench;

TEST_F(PanelBenchTest, KeysOnAClosedComboPickEachItemTheyLandOn) {
    ComboProbe probe;
    ASSERT_TRUE(keyOnClosedCombo(probe.combo, Qt::Key_Down));
    EXPECT_EQ(probe.activated, QStringList{"11"});
    EXPECT_EQ(probe.combo->currentText(), "11");

    probe.activated.clear();
    // The box stands on "11" after the first key, so reaching "5.6" takes two presses up, through
    // "8". The return value is the number of presses.
    EXPECT_EQ(pickWithKeys(probe.combo, "5.6"), 2);
    EXPECT_EQ(probe.activated, (QStringList{"8", "5.6"})) << "each press is one pick";

    probe.activated.clear();
    EXPECT_EQ(pickWithKeys(probe.combo, "5.6"), 0) << "the current item needs no press";
    // A text that matches no item gives -1, which keeps it apart from 0 for an item already
    // current. The empty record below covers all three calls, so a failed search must not move the
    // box on its way.
    EXPECT_EQ(pickWithKeys(probe.combo, "5,6"), -1);
    EXPECT_EQ(pickWithKeys(probe.combo, "5.60"), -1) << "the text is matched whole";
    EXPECT_TRUE(probe.activated.isEmpty());

    // A disabled combo box takes no key, as for a person.
    probe.combo->setEnabled(false);
    // The result is ignored here; what counts is that neither the record nor the current text
    // moves.
    keyOnClosedCombo(probe.combo, Qt::Key_Down);
    EXPECT_TRUE(probe.activated.isEmpty());
    EXPECT_EQ(probe.combo->currentText(), "5.6");
}

TEST_F(PanelBenchTest, AClickInTheOpenListPicksAlsoTheCurrentItem) {
    ComboProbe probe;
    struct Case {
        QString text;
        bool picked;
        QStringList activated;
        QString current;
        int changes;
    };
    // The rows share one combo box and depend on their order: the last expects "4" as current
    // because the row before picked it.
    const Case cases[] = {
        {"8", true, {"8"}, "8", 0},    // the current item: activated all the same
        {"16", true, {"16"}, "16", 1}, // the last item
        {"4", true, {"4"}, "4", 1},    // the first item
        {"2.8", false, {}, "4", 0},    // no such item: nothing opens, nothing picked
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        probe.activated.clear();
        probe.changes = 0;
        EXPECT_EQ(pickInList(probe.combo, c.text), c.picked);
        EXPECT_EQ(probe.activated, c.activated);
        EXPECT_EQ(probe.combo->currentText(), c.current);
        EXPECT_EQ(probe.changes, c.changes);
        EXPECT_FALSE(probe.combo->view()->isVisible()) << "the list is closed again";
    }
}

TEST_F(PanelBenchTest, TypingAndReturnGoesThroughTheFieldsOwnEditing) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* edit = new QLineEdit("old text");
    auto* spin = new QDoubleSpinBox;
    layout->addWidget(edit);
    layout->addWidget(spin);
    spin->setRange(0.01, 99999.99);
    spin->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
    spin->setValue(5);
    QStringList returned;
    QObject::connect(edit, &QLineEdit::returnPressed, [&] { returned << edit->text(); });

    typeAndReturn(edit, "session 2");
    EXPECT_EQ(returned, QStringList{"session 2"}) << "the old text was replaced";

    struct Case {
        QString typed;
        double value;
    };
    // The spin box keeps its default two decimals, and its validator judges each key. "0" is below
    // the minimum and is corrected to 0.01 on return. In "100000" the sixth digit would exceed
    // 99999.99 and is refused, leaving 10000. In "0.001" the third decimal is refused, and the
    // remaining "0.00" is corrected to 0.01.
    const Case cases[] = {{"12.5", 12.5}, {"0", 0.01}, {"100000", 10000.0}, {"0.001", 0.01}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        typeAndReturn(spin, c.typed);
        EXPECT_DOUBLE_EQ(spin->value(), c.value);
    }
}

TEST_F(PanelBenchTest, ExpectNoRequestPassesQuietCodeAndFlagsARequest) {
    SeedCamera seeded;
    seeded.name = "cam";
    const CameraId cameraId = seedCamera(seeded);
    recordRequests();
    Actions actions;
    actions.selectAllCameras(cameraId);

    expectNoRequest([&] { tick(); }, "a tick");
    // The macro catches the failure that expectNoRequest reports and passes only if there is
    // exactly one, non-fatal, containing this text. The flagged request is also used up here, as
    // the count of one below shows.
    EXPECT_NONFATAL_FAILURE(expectNoRequest([&] { actions.cameraSetAperture("11"); }, "the aperture"),
                            "the aperture sent SetProperty");

    actions.cameraSetAperture("11");
    const std::vector<RequestRecorder::Request> requests = sentRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].name, "SetProperty");
    // The quotes are part of the match, so the value must be sent as the string "11", not as a
    // number.
    EXPECT_THAT(requests[0].json, HasSubstr("\"11\""));
    EXPECT_THAT(sentNames(), IsEmpty()) << "each request is reported once";
}

TEST_F(PanelBenchTest, TheRigBringsItsSimulatedCamerasToReady) {
    const std::vector<CameraId> cameras = startRig(3);
    // This has to be an ASSERT, since cameras[0] is read after the loop.
    ASSERT_EQ(cameras.size(), 3u);
    SchemaContext schema;
    for (const CameraId id : cameras) {
        const CameraRecord camera = schema.getCamera(id);
        EXPECT_EQ(camera.status, CAMERASTATUS_Ready);
        EXPECT_TRUE(camera.node_id.isValid()) << "the local node owns it";
    }
    EXPECT_TRUE(waitForStatus(cameras[0], CAMERASTATUS_Ready, 1));
}

} // namespace
} // namespace qm::test
