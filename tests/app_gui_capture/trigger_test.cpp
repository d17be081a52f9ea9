// The trigger controls panel: the groups enabled from the selection's camera, the power-zoom
// display, and every control's command.

#include "cameracontrols_fixture.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/app/gui/gui_style.h"
#include "qm/app/gui/widget/widget_session.h"
#include "qm/app/gui/widget/widget_trigger.h"
#include "support/gui/picture_check.h"

#include <gmock/gmock.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>

#include <memory>
#include <string>
#include <vector>

namespace qm::test {
namespace {

using ::testing::ElementsAre;

// These names are the lookup keys handed to child(). The three lists split the panel by what
// should enable it: this list follows the shutter ability and the next one the zoom ability.
const char* const k_shutterControls[] = {
    "button_cameraPressShutterButton", "button_cameraSetShutterButtonOff",
    "button_cameraSetShutterButtonHalf", "button_cameraSetShutterButtonFull"};
const char* const k_zoomControls[] = {"spin_cameraPowerZoomPosition", "slider_cameraPowerZoomPosition",
                                      "button_cameraPowerZoomTele", "button_cameraPowerZoomWide",
                                      "button_cameraPowerZoomStop"};
// The group test expects these to stay enabled in every one of its cases, even with no camera
// selected.
const char* const k_triggerControls[] = {"button_cameraCancelTrigger",  "button_cameraEngageTrigger",
                                         "button_cameraReleaseTrigger", "button_cameraSynchronisedTrigger",
                                         "spin_cameraTriggerInterval",  "spin_cameraLatchIndex",
                                         "button_cameraEngageLatch",    "button_cameraReleaseLatch"};

// A field of a recorded request ("missing" when it has none).
std::string field(const RequestRecorder::Request& request, const char* key) {
    // Only top-level keys are looked up. Text that is not a JSON object parses to an empty object,
    // so every key then reads as "missing" instead of failing here.
    const QJsonValue value =
        QJsonDocument::fromJson(QByteArray::fromStdString(request.json)).object().value(QLatin1String(key));
    if (value.isString()) return value.toString().toStdString();
    // A number comes back as whole decimal text, so an interval of 120 is compared with "120". A
    // boolean, null, array or object falls through to "missing" as if the key were absent.
    if (value.isDouble()) return std::to_string(value.toInteger());
    return "missing";
}

// The shutter and zoom abilities and the zoom state of a camera.
struct CameraState {
    // The defaults are a ready camera with both abilities, resting at 30, where a target of -1
    // means that no move is under way. The member order matters because the tests use brace lists:
    // {CAMERASTATUS_Ready, true, false} sets status, shutter and zoom, and leaves position at 30
    // and target at -1.
    CameraStatus status = CAMERASTATUS_Ready;
    bool shutter = true;
    bool zoom = true;
    s32 position = 30;
    s32 target = -1;
};

// The panel is built by makePanel() and not during set-up, so a test can first seed cameras or
// change the options that the constructor reads. w() and label() dereference m_panel, so they may
// be used only after makePanel().
class TriggerTest : public CameraControlsTest {
protected:
    TriggerControls& makePanel() {
        m_panel = std::make_unique<TriggerControls>();
        return *m_panel;
    }
    // The camera is seeded with its name and status first, because changeCamera() needs the id
    // that seed() returns in order to fill in the abilities and the zoom state.
    CameraId seedWith(const std::string& name, const CameraState& state) {
        const CameraId id = seed(name, state.status);
        changeCamera(id, [&](CameraRecord& r) {
            r.shutterbutton_is_supported = state.shutter;
            r.powerzoom_is_supported = state.zoom;
            r.powerzoom_position = state.position;
            r.powerzoom_target = state.target;
        });
        return id;
    }
    template <typename T> T* w(const char* name) { return child<T>(*m_panel, name); }
    QString label(const char* name) { return w<QLabel>(name)->text(); }
    Actions* actions() { return gui().actions(); }

    // Members are destroyed only after TearDown() has run, so without the reset the panel would
    // still be alive while the base class takes down what it was built on.
    void TearDown() override {
        m_panel.reset();
        CameraControlsTest::TearDown();
    }

    std::unique_ptr<TriggerControls> m_panel;
};

TEST_F(TriggerTest, TheGroupsFollowTheSelectionsCamera) {
    struct Case {
        const char* what;
        bool selected;
        CameraState state;
        bool shutter, zoom;
    };
    // The Absent, Lost and Disconnected rows keep both abilities at their default of true, so only
    // the status can be what disables their groups. Busy and Error expect the groups enabled, just
    // as Ready does.
    const Case cases[] = {
        {"no camera selected", false, {}, false, false},
        {"Absent", true, {CAMERASTATUS_Absent}, false, false},
        {"Lost", true, {CAMERASTATUS_Lost}, false, false},
        {"Disconnected", true, {CAMERASTATUS_Disconnected}, false, false},
        {"Ready with shutter button and power zoom", true, {CAMERASTATUS_Ready}, true, true},
        {"Ready with a shutter button only", true, {CAMERASTATUS_Ready, true, false}, true, false},
        {"Ready with a power zoom only", true, {CAMERASTATUS_Ready, false, true}, false, true},
        {"Ready with neither", true, {CAMERASTATUS_Ready, false, false}, false, false},
        {"Busy", true, {CAMERASTATUS_Busy}, true, true},
        {"Error", true, {CAMERASTATUS_Error}, true, true},
    };
    makePanel();
    recordRequests();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The counter moves only when a camera is seeded, which gives the nine cameras the
        // distinct names cam0 to cam8. The first row selects a default CameraId instead.
        const CameraId id = c.selected ? seedWith("cam" + std::to_string(n++), c.state) : CameraId();
        // Showing a camera writes its position into the spin box and the slider. Those writes must
        // not be taken for an operator's edit, which would send the camera a zoom command.
        expectNoRequest([&] { actions()->selectCamera(id); }, "showing the camera");
        for (const char* name : k_shutterControls)
            EXPECT_EQ(w<QWidget>(name)->isEnabled(), c.shutter) << name;
        for (const char* name : k_zoomControls)
            EXPECT_EQ(w<QWidget>(name)->isEnabled(), c.zoom) << name;
        for (const char* name : k_triggerControls)
            EXPECT_TRUE(w<QWidget>(name)->isEnabled()) << name;
        // A disabled zoom group must also be blank. The row with both abilities has just shown 30,
        // so the shutter-only row after it fails if the old position is left standing.
        if (!c.zoom) {
            EXPECT_EQ(label("label_cameraPowerZoomPosition"), "");
            EXPECT_EQ(label("label_cameraPowerZoomStatus"), "");
            // The panel is never shown in this test, so isVisible() would be false for every
            // child. isHidden() reads the widget's own flag and so tells what the panel decided.
            EXPECT_TRUE(w<QToolButton>("buttonStatusIcon")->isHidden());
            EXPECT_TRUE(w<QToolButton>("buttonBusyIcon")->isHidden());
            EXPECT_EQ(w<QSpinBox>("spin_cameraPowerZoomPosition")->value(), 0);
            EXPECT_EQ(w<QSlider>("slider_cameraPowerZoomPosition")->value(), 0);
        }
    }
}

TEST_F(TriggerTest, ThePowerZoomShowsItsTargetOrPositionWithoutSendingAnything) {
    struct Case {
        s32 target;
        QString status;
        bool busy;
        int shown;
    };
    // The camera stays at position 30 throughout. A target of 40 moves the spin box and slider to
    // 40, while a target of 0 is named in the status but leaves them at 30. The last row repeats
    // the first to check that the end of a move clears the busy display.
    const Case cases[] = {
        {-1, "Ready", false, 30},
        {40, "Moving to 40", true, 40},
        {0, "Moving to 0", true, 30},
        {-1, "Ready", false, 30},
    };
    const CameraId id = seedWith("zoom", CameraState{});
    makePanel();
    actions()->selectCamera(id);
    recordRequests();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        expectNoRequest(
            [&] {
                // Only the target is written, and tick() then delivers the change to the panel.
                // Both steps run inside expectNoRequest() because the refresh sets the spin box
                // and slider, which can also send positions.
                changeCamera(id, [&](CameraRecord& r) { r.powerzoom_target = c.target; });
                tick(); // cameraUpdated of the selection's camera
            },
            "the zoom display");
        EXPECT_EQ(label("label_cameraPowerZoomStatus"), c.status);
        EXPECT_EQ(label("label_cameraPowerZoomPosition"), "30");
        // The two icons exclude each other: the busy icon shows during a move and the status icon
        // otherwise.
        EXPECT_EQ(w<QToolButton>("buttonBusyIcon")->isHidden(), !c.busy);
        EXPECT_EQ(w<QToolButton>("buttonStatusIcon")->isHidden(), c.busy);
        EXPECT_EQ(w<QSpinBox>("spin_cameraPowerZoomPosition")->value(), c.shown);
        EXPECT_EQ(w<QSlider>("slider_cameraPowerZoomPosition")->value(), c.shown);
    }
}

TEST_F(TriggerTest, TheDelayIsHandedOnPerKeyAndTheStoredOneAtConstruction) {
    recordRequests();
    // A value unlike the stored 120 is set first, so that the 120 found in the request below can
    // only have come from the panel's construction.
    actions()->cameraSetTriggerInterval(999);
    // This must come before makePanel(), since the panel takes the stored delay when it is
    // constructed.
    AppContext().options().triggerInterval = 120;
    makePanel();
    auto* delay = w<QSpinBox>("spin_cameraTriggerInterval");
    EXPECT_EQ(delay->value(), 120);
    // The ReleaseTrigger request carries the delay, which makes it the test's way of reading the
    // value that the actions currently hold.
    w<QPushButton>("button_cameraReleaseTrigger")->click();
    std::vector<RequestRecorder::Request> sent = sentRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].name, "ReleaseTrigger");
    EXPECT_EQ(field(sent[0], "CameraTriggerInterval"), "120")
        << "the stored delay was handed on at construction";

    const Version stamp = AppContext().options().version;
    delay->setFocus();
    // With the whole text selected, the first key replaces 120. Otherwise the digits would be
    // inserted into the old text and the values would not run 2, 25, 250.
    QTest::keySequence(delay, QKeySequence::SelectAll);
    std::vector<int> seen;
    // Looping over a std::string gives exactly three characters. Looping over the literal itself
    // would also type its terminating zero.
    for (const char key : std::string("250")) {
        QTest::keyClicks(delay, QString(QChar(key)));
        seen.push_back(AppContext().options().triggerInterval);
    }
    EXPECT_THAT(seen, ElementsAre(2, 25, 250));
    EXPECT_EQ(AppContext().options().version, stamp) << "the delay is neither applied nor saved";
    // click() does not move the keyboard focus and Return was not pressed, so the 250 in this
    // request was handed on by the key presses alone.
    w<QPushButton>("button_cameraReleaseTrigger")->click();
    sent = sentRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(field(sent[0], "CameraTriggerInterval"), "250");
}

TEST_F(TriggerTest, EveryControlSendsItsCommandOnce) {
    const CameraId id = seedWith("all", CameraState{});
    makePanel();
    actions()->selectAllCameras(id); // every node: seeded cameras belong to none
    recordRequests();
    // sentRequests() returns what has come in since its last call, so this call discards anything
    // recorded before the first click.
    sentRequests();

    struct Case {
        const char* button;
        std::vector<std::string> names;
    };
    // Pressing the shutter and the synchronised trigger are the two rows that expect a pair of
    // requests. The names are compared as ordered lists, so a missing, extra or swapped request
    // fails.
    const Case cases[] = {
        {"button_cameraPressShutterButton", {"SetShutterButton", "SetShutterButton"}},
        {"button_cameraSetShutterButtonOff", {"SetShutterButton"}},
        {"button_cameraSetShutterButtonHalf", {"SetShutterButton"}},
        {"button_cameraSetShutterButtonFull", {"SetShutterButton"}},
        {"button_cameraPowerZoomTele", {"PowerZoomDirection"}},
        {"button_cameraPowerZoomWide", {"PowerZoomDirection"}},
        {"button_cameraPowerZoomStop", {"PowerZoomStop"}},
        {"button_cameraEngageLatch", {"EngageLatch"}},
        {"button_cameraReleaseLatch", {"ReleaseLatch"}},
        {"button_cameraEngageTrigger", {"EngageTrigger"}},
        {"button_cameraReleaseTrigger", {"ReleaseTrigger"}},
        {"button_cameraCancelTrigger", {"CancelTrigger"}},
        {"button_cameraSynchronisedTrigger", {"EngageTrigger", "ReleaseTrigger"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        // click() does nothing on a disabled button, so this relies on the selected camera being
        // ready and having both abilities.
        w<QPushButton>(c.button)->click();
        const std::vector<RequestRecorder::Request> sent = sentRequests();
        std::vector<std::string> names;
        for (const auto& r : sent)
            names.push_back(r.name);
        EXPECT_EQ(names, c.names);
    }
    // Tele and Wide step in opposite directions.
    w<QPushButton>("button_cameraPowerZoomTele")->click();
    // Both buttons are clicked before the requests are read, so steps[0] belongs to Tele and
    // steps[1] to Wide.
    w<QPushButton>("button_cameraPowerZoomWide")->click();
    const std::vector<RequestRecorder::Request> steps = sentRequests();
    ASSERT_EQ(steps.size(), 2u);
    // Without this check, a first request lacking the field would still pass the comparison below,
    // because "missing" differs from any direction.
    EXPECT_NE(field(steps[0], "CameraPowerZoomDirection"), "missing");
    EXPECT_NE(field(steps[0], "CameraPowerZoomDirection"), field(steps[1], "CameraPowerZoomDirection"));

    // Press is Full, then Off: its two requests are those of the Full and the Off buttons.
    w<QPushButton>("button_cameraPressShutterButton")->click();
    // The requests are fetched after each click, so that every vector holds those of one button
    // only.
    std::vector<RequestRecorder::Request> press = sentRequests();
    w<QPushButton>("button_cameraSetShutterButtonFull")->click();
    std::vector<RequestRecorder::Request> full = sentRequests();
    w<QPushButton>("button_cameraSetShutterButtonOff")->click();
    std::vector<RequestRecorder::Request> off = sentRequests();
    // The sizes are asserted, not just expected, because the lines below index into the vectors
    // and must not run when one is too short.
    ASSERT_EQ(press.size(), 2u);
    ASSERT_EQ(full.size(), 1u);
    ASSERT_EQ(off.size(), 1u);
    EXPECT_EQ(field(press[0], "CameraShutterButton"), "Full");
    EXPECT_EQ(field(press[1], "CameraShutterButton"), "Off");
    EXPECT_EQ(field(full[0], "CameraShutterButton"), "Full");
    EXPECT_EQ(field(off[0], "CameraShutterButton"), "Off");

    // The latch buttons use the index spin's value.
    typeAndReturn(w<QSpinBox>("spin_cameraLatchIndex"), "7");
    w<QPushButton>("button_cameraEngageLatch")->click();
    w<QPushButton>("button_cameraReleaseLatch")->click();
    const std::vector<RequestRecorder::Request> latch = sentRequests();
    ASSERT_EQ(latch.size(), 2u);
    EXPECT_EQ(field(latch[0], "CameraLatchIndex"), "7");
    EXPECT_EQ(field(latch[1], "CameraLatchIndex"), "7");
}

TEST_F(TriggerTest, TheZoomPositionIsSentOnceAtReleaseReturnOrStep) {
    const CameraId id = seedWith("zoom", CameraState{});
    makePanel();
    actions()->selectAllCameras(id);
    recordRequests();
    sentRequests();
    auto* slider = w<QSlider>("slider_cameraPowerZoomPosition");
    auto* spin = w<QSpinBox>("spin_cameraPowerZoomPosition");

    // A drag: the spin follows the handle, one position goes out at release.
    slider->setSliderDown(true);
    // While the slider is down, setSliderPosition() acts as a drag and emits sliderMoved for each
    // position. The spin box therefore passes through 35 and 48 and ends at 61.
    for (int position : {35, 48, 61})
        slider->setSliderPosition(position);
    EXPECT_EQ(spin->value(), 61) << "the spin follows the handle";
    EXPECT_TRUE(sentRequests().empty()) << "nothing while dragging";
    // Letting go of the handle is what sends the position. Only the last one, 61, goes out, and 35
    // and 48 are never sent.
    slider->setSliderDown(false);
    std::vector<RequestRecorder::Request> sent = sentRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].name, "PowerZoomPosition");
    EXPECT_EQ(field(sent[0], "CameraPowerZoomPosition"), "61");

    // Typed into the spin: one position at Return.
    typeAndReturn(spin, "55");
    sent = sentRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(field(sent[0], "CameraPowerZoomPosition"), "55");

    // Each arrow step is one position.
    QTest::keyClick(spin, Qt::Key_Up);
    // The requests are read only after both keys, so this also shows that two quick steps are not
    // merged: from the 55 typed above they give 56 and 57.
    QTest::keyClick(spin, Qt::Key_Up);
    sent = sentRequests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(field(sent[0], "CameraPowerZoomPosition"), "56");
    EXPECT_EQ(field(sent[1], "CameraPowerZoomPosition"), "57");
}

TEST_F(TriggerTest, AnyInsertedCameraRefreshesButOnlyTheSelectionsUpdatesDo) {
    const CameraId shown = seedWith("shown", CameraState{});
    const CameraId other = seedWith("other", CameraState{});
    // This tick delivers the insertion of both cameras before the panel exists. Left pending, they
    // would arrive during the first case and refresh the panel, although that case expects no
    // refresh.
    tick();
    makePanel();
    actions()->selectCamera(shown);
    auto* position = w<QLabel>("label_cameraPowerZoomPosition");
    ASSERT_EQ(position->text(), "30");
    struct Case {
        const char* what;
        std::function<void()> change;
        bool refreshes;
    };
    // The updates change only the battery level, which the position label does not show. A label
    // that returns to 30 thus proves a refresh of the panel, not a reaction to a changed position.
    const Case cases[] = {
        {"an update of another camera",
         [&] { changeCamera(other, [](CameraRecord& r) { r.battery_level = 5; }); }, false},
        {"a camera inserted", [&] { seed("new"); }, true},
        {"an update of the shown camera",
         [&] { changeCamera(shown, [](CameraRecord& r) { r.battery_level = 5; }); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The position is 30 in every case, so a refresh would leave no trace. Planting a text
        // that the panel never writes makes it visible: "30" means refreshed, "stale" means
        // untouched.
        position->setText("stale");
        c.change();
        tick();
        EXPECT_EQ(position->text(), c.refreshes ? "30" : "stale");
    }
}

TEST_F(TriggerTest, APictureOfThePanel) {
    style_apply();
    // A target of 40 with the position at 30 puts the panel in its moving state, so the picture
    // includes the longer status text.
    const CameraId id = seedWith("pic", CameraState{CAMERASTATUS_Ready, true, true, 30, 40});
    makePanel();
    actions()->selectCamera(id);
    m_panel->resize(286, 488);
    EXPECT_EQ(label("label_cameraPowerZoomStatus"), "Moving to 40");
    const QImage image = picture(m_panel.get(), "trigger_controls");
    // The check returns the texts that it does not find drawn in the image, so an empty list means
    // that every label fits at this size.
    EXPECT_EQ(texts_not_drawn(m_panel.get(), image), std::vector<std::string>{});
}

} // namespace
} // namespace qm::test

namespace qm::test {
namespace {

// The names of the widgets in `order`, in the order the focus chain reaches them from the first.
QStringList chain(QWidget& panel, const QStringList& order) {
    // The order must not be empty, since first() needs an element. If no child has the first name,
    // the loop never starts and the empty result differs from the expected order.
    QWidget* first = panel.findChild<QWidget*>(order.first());
    QStringList seen;
    // The focus chain is a ring that also holds widgets not named in the order, and these are
    // passed over. With A and C asked for, a ring of A, B, C gives A, C.
    for (QWidget* w = first; w && seen.size() < order.size(); w = w->nextInFocusChain()) {
        if (order.contains(w->objectName()) && !seen.contains(w->objectName())) seen << w->objectName();
        // This stops after one full turn. Without it, a name that is not in the ring would keep
        // the size condition true and the loop would run for ever.
        if (w->nextInFocusChain() == first) break;
    }
    return seen;
}

using FormTest = CameraControlsTest;

TEST_F(FormTest, TheTabOrdersOfTheSessionTriggerAndSessionOptionsForms) {
    SessionWidget session;
    TriggerControls trigger;
    const QStringList sessionOrder = {"buttonOptions",          "buttonResyncBatchNum",   "textSessionName",
                                      "buttonClearSessionName", "buttonPasteSessionName", "spinSessionNum",
                                      "buttonDecrSessionNum",   "buttonIncrSessionNum",   "spinSequenceNum",
                                      "buttonDecrSequenceNum",  "buttonIncrSequenceNum",  "spinBatchNum",
                                      "buttonDecrBatchNum",     "buttonIncrBatchNum",     "textUniqueTag",
                                      "buttonClearUniqueTag",   "buttonPasteUniqueTag",   "textBarcode",
                                      "buttonClearBarcode",     "buttonPasteBarcode",     "warningBatchNum"};
    // No camera is selected here, so the zoom controls are disabled and the icons hidden. They are
    // still listed because nextInFocusChain() returns widgets whether or not they can take the
    // focus.
    const QStringList triggerOrder = {"button_cameraSetShutterButtonOff",
                                      "button_cameraSetShutterButtonHalf",
                                      "button_cameraSetShutterButtonFull",
                                      "button_cameraPressShutterButton",
                                      "button_cameraCancelTrigger",
                                      "button_cameraEngageTrigger",
                                      "button_cameraReleaseTrigger",
                                      "button_cameraSynchronisedTrigger",
                                      "spin_cameraTriggerInterval",
                                      "spin_cameraLatchIndex",
                                      "button_cameraEngageLatch",
                                      "button_cameraReleaseLatch",
                                      "buttonStatusIcon",
                                      "buttonBusyIcon",
                                      "slider_cameraPowerZoomPosition",
                                      "spin_cameraPowerZoomPosition",
                                      "button_cameraPowerZoomWide",
                                      "button_cameraPowerZoomTele",
                                      "button_cameraPowerZoomStop"};
    const QStringList optionsOrder = {"check_resetSequenceNum",    "check_resetSequenceNumOnEdit",
                                      "check_resetBatchNum",       "check_resetBatchNumOnEdit",
                                      "check_clearTextFields",     "check_clearTextFieldsOnEdit",
                                      "check_autofillSessionName", "check_autofillUniqueTag"};
    EXPECT_EQ(session.objectName(), "SessionWidget");
    EXPECT_EQ(trigger.objectName(), "TriggerControls");
    EXPECT_EQ(session.sessionOptions()->objectName(), "SessionOptionsWidget");
    // Comparing whole lists checks presence as well as order, since a widget that is not found
    // makes the returned list shorter.
    EXPECT_EQ(chain(session, sessionOrder), sessionOrder);
    EXPECT_EQ(chain(trigger, triggerOrder), triggerOrder);
    EXPECT_EQ(chain(*session.sessionOptions(), optionsOrder), optionsOrder);
}

} // namespace
} // namespace qm::test
