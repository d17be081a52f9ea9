// The camera commands: every slot reads the camera selection (or takes every camera) and calls one
// grid action; the rename, group and trigger index commands ask for their value first.

#include "qm/app/app_context.h"
#include "qm/app/app_resources.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/gui_mainwindow.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/core/time.h"
#include "qm/grid/gridactions.h"
#include "qm/grid/gridnodeactions.h"
#include "qm/schema/schema_context.h"

#include <QInputDialog>
#include <QWidget>

#include <cmath>

namespace qm {

namespace {

// A temporary selection of every camera.
CameraSelection all_cameras() {
    CameraSelection selection;
    selection.mode = CAMERASELECTION_All;
    return selection;
}

// The size is counted in bytes after encoding, not in characters: "é" is one character in the
// QString but two bytes here.
String utf8(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return String(bytes.constData(), u64(bytes.size()));
}

// Says in the log and the status line that a shot at `selection` reached no camera; false.
bool shoot_reaches_nothing(const CameraSelection& selection) {
    // A group selection gets its own wording, because naming the group lets the user spot a
    // mistyped or empty one.
    const QString text = selection.mode == CAMERASELECTION_Group
                             ? QObject::tr("Nothing shot: no camera is in group \"%1\"").arg(to_qstring(selection.group))
                             : QObject::tr("Nothing shot: no camera is selected");
    // Held in a named variable because both the log call and the signal use its pointer; a
    // temporary would be gone after the first statement.
    const QByteArray bytes = text.toUtf8();
    // The text goes in as an argument and not as the format, since a group name may itself contain
    // a percent sign.
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "%s", bytes.constData());
    if (GUIApplication* gui = AppContext().gui()) emit gui->statusMessage(bytes.constData());
    return false;
}

// Whether a shot at `selection` reaches a camera; when not, says so in the log and the status line.
bool shoot_reaches_a_camera(const CameraSelection& selection) {
    // An invalid selection is reported without asking the grid or the database.
    if (!selection.isValid()) return shoot_reaches_nothing(selection);
    if (selection.mode != CAMERASELECTION_Group) {
        std::vector<CameraId> ids;
        grid_camera_ids(AppContext().grid(), selection, ids);
        // The report function returns false, so it can stand on the right of the "or": it runs
        // only when the id list is empty, and its result is then the answer.
        return !ids.empty() || shoot_reaches_nothing(selection);
    }
    // A group holds the cameras whose name record carries it, as the nodes resolve it.
    SchemaContext schema;
    // Stops at the first camera whose group matches, as one is enough. With no camera records the
    // loop body never runs and the shot is reported as reaching nothing.
    for (const CameraId id : schema.findRecordIds<SCHEMATABLE_cameras>())
        if (string_eq(schema.findCameraMetadataByCameraId(id).group_name, selection.group)) return true;
    return shoot_reaches_nothing(selection);
}

// How long the synchronised trigger holds between its engage and its release.
constexpr u64 SynchronisedTriggerTicks = 1000000000ull;

} // namespace

// When a widget's signal invoked the slot, the prompt opens over that widget. sender() is null on
// a direct call and may be something other than a widget, such as a QAction; the cast gives null
// in both cases and the main window is used.
QWidget* Actions::dialogParent() const {
    if (auto* widget = qobject_cast<QWidget*>(sender())) return widget;
    return mainWindowParent();
}

// Returns null without a GUI application or without a main window; Qt then opens the dialog as a
// window with no parent.
QWidget* Actions::mainWindowParent() {
    GUIApplication* gui = AppContext().gui();
    return gui ? gui->mainWindow() : nullptr;
}

// Activating a camera has no effect.
void Actions::cameraActivate(const QModelIndex&) {}

void Actions::detectCameras() {
    grid_detect_cameras(AppContext().grid());
}

// Like checkClocks, this passes every camera and ignores the current selection.
void Actions::syncClocks() {
    grid_sync_clocks(AppContext().grid(), all_cameras(), 0, TimeUnit::Milliseconds);
}

void Actions::checkClocks() {
    grid_check_clocks(AppContext().grid(), all_cameras());
}

void Actions::syncBatchNumber() {
    grid_sync_batch_num(AppContext().grid());
}

void Actions::cameraConnect() {
    grid_connect(AppContext().grid(), m_cameraSelection);
}

void Actions::cameraDisconnect() {
    grid_disconnect(AppContext().grid(), m_cameraSelection);
}

void Actions::cameraShoot() {
    // Emitted before the check, so listeners are told even when the shot then reaches no camera.
    // The selection is read afterwards, so a change made by a directly connected listener applies
    // to this shot.
    emit aboutToShoot();
    if (!shoot_reaches_a_camera(m_cameraSelection)) return;
    grid_shoot(AppContext().grid(), m_cameraSelection);
}

// Shoots with every camera whatever is selected, with the same signal and check as cameraShoot.
// The check fails here when the grid lists no camera at all.
void Actions::cameraMultiShoot() {
    emit aboutToShoot();
    const CameraSelection every = all_cameras();
    if (!shoot_reaches_a_camera(every)) return;
    grid_shoot(AppContext().grid(), every);
}

void Actions::cameraAutofocus() {
    grid_autofocus(AppContext().grid(), m_cameraSelection);
}

void Actions::cameraIdentify() {
    grid_identify(AppContext().grid(), m_cameraSelection);
}

// A full press followed at once by a release, with no wait between the two requests. The order
// matters: reversed, the button would be left requested as fully pressed.
void Actions::cameraPressShutterButton() {
    grid_t& grid = AppContext().grid();
    grid_set_shutter_button(grid, m_cameraSelection, SHUTTERBUTTON_Full);
    grid_set_shutter_button(grid, m_cameraSelection, SHUTTERBUTTON_Off);
}

void Actions::cameraSetShutterButtonOff() {
    grid_set_shutter_button(AppContext().grid(), m_cameraSelection, SHUTTERBUTTON_Off);
}

void Actions::cameraSetShutterButtonHalf() {
    grid_set_shutter_button(AppContext().grid(), m_cameraSelection, SHUTTERBUTTON_Half);
}

void Actions::cameraSetShutterButtonFull() {
    grid_set_shutter_button(AppContext().grid(), m_cameraSelection, SHUTTERBUTTON_Full);
}

void Actions::cameraPowerZoomPosition(int position) {
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "powerzoom to: %d", position);
    grid_power_zoom_position(AppContext().grid(), m_cameraSelection, s32(position));
}

// Passes a direction and no target position; cameraPowerZoomStop is the command that asks for the
// movement to end.
void Actions::cameraPowerZoomTele() {
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "powerzoom to: tele");
    grid_power_zoom_direction(AppContext().grid(), m_cameraSelection, ZOOMSTEP_Tele1);
}

void Actions::cameraPowerZoomWide() {
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "powerzoom to: wide");
    grid_power_zoom_direction(AppContext().grid(), m_cameraSelection, ZOOMSTEP_Wide1);
}

void Actions::cameraPowerZoomStop() {
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "stop powerzoom");
    grid_power_zoom_stop(AppContext().grid(), m_cameraSelection);
}

void Actions::cameraRename() {
    if (m_cameraSelection.mode != CAMERASELECTION_Single || !m_cameraSelection.cameraId.isValid()) return;
    // Copied before the prompt opens, because a modal dialog keeps processing events and the
    // selection can change while it is up. The name shown and the name written must belong to the
    // same camera.
    const CameraId cameraId = m_cameraSelection.cameraId;
    const CameraMetadataRecord metadata = SchemaContext().findCameraMetadataByCameraId(cameraId);
    const QString initial = to_qstring(metadata.name);
    // Tells a cancelled prompt from a confirmed empty one; getText returns an empty string in both
    // cases.
    bool ok = false;
    const QString name = QInputDialog::getText(dialogParent(), QStringLiteral("Rename Camera"),
                                               QStringLiteral("Specify new name for camera:"),
                                               QLineEdit::Normal, initial, &ok);
    // The name shown, confirmed as it stands, is no new name: a rename made meanwhile elsewhere stays.
    if (!ok || name == initial) return;
    // A name cleared on purpose gets this far too: if the camera had a name, confirming an empty
    // field passes an empty string to the grid.
    grid_rename_camera(AppContext().grid(), cameraId, utf8(name));
}

void Actions::cameraSetGroup() {
    // The cameras selected when the prompt opens receive the group, whatever is selected while it
    // is open.
    const CameraSelection selection = m_cameraSelection;
    QString initial;
    // Only a single camera has one current group to show. For several cameras the field starts
    // empty and the comparison with the initial text is skipped, so confirming the empty field is
    // a real request that passes an empty group for all of them.
    const bool single = selection.mode == CAMERASELECTION_Single;
    if (single) {
        if (!selection.cameraId.isValid()) return;
        initial = to_qstring(SchemaContext().findCameraMetadataByCameraId(selection.cameraId).group_name);
    }
    bool ok = false;
    const QString group = QInputDialog::getText(dialogParent(), QStringLiteral("Set Camera Group"),
                                                QStringLiteral("Specify new group for camera:"),
                                                QLineEdit::Normal, initial, &ok);
    // One camera's group shown and confirmed as it stands: a change made meanwhile elsewhere stays.
    if (!ok || (single && group == initial)) return;
    grid_set_camera_group(AppContext().grid(), selection, utf8(group));
}

void Actions::cameraSetTriggerIndex() {
    // As for the group: the cameras selected when the prompt opens receive the index.
    const CameraSelection selection = m_cameraSelection;
    // With more than one camera this 0 is only a starting value, not something read from a record,
    // so confirming it unchanged still sends 0 to the whole selection.
    int initial = 0;
    const bool single = selection.mode == CAMERASELECTION_Single;
    if (single) {
        if (!selection.cameraId.isValid()) return;
        initial = SchemaContext().findCameraMetadataByCameraId(selection.cameraId).trigger_index;
    }
    bool ok = false;
    // The prompt accepts -1 to 999 in steps of 1. It also clamps the starting value: a stored
    // index of 1200 would appear as 999, and since 999 differs from 1200, confirming it as shown
    // counts as a change.
    const int index = QInputDialog::getInt(dialogParent(), QStringLiteral("Set Camera Trigger Index"),
                                           QStringLiteral("Specify new trigger index for camera:"), initial,
                                           -1, 999, 1, &ok);
    // As for the group: one camera's index confirmed as it stands changes nothing.
    if (!ok || (single && index == initial)) return;
    grid_set_camera_trigger_index(AppContext().grid(), selection, s32(index));
}

void Actions::cameraSetOrientation(Orientation orientation) {
    grid_set_camera_orientation(AppContext().grid(), m_cameraSelection, orientation);
}

// The six focus commands differ only in the step constant, which carries both the direction and
// the size. Each is a separate slot without arguments, so a button or shortcut can be connected to
// it directly.
void Actions::cameraLiveviewFocusNear1() {
    grid_liveview_focus(AppContext().grid(), m_cameraSelection, FOCUSSTEP_Near1);
}

void Actions::cameraLiveviewFocusNear2() {
    grid_liveview_focus(AppContext().grid(), m_cameraSelection, FOCUSSTEP_Near2);
}

void Actions::cameraLiveviewFocusNear3() {
    grid_liveview_focus(AppContext().grid(), m_cameraSelection, FOCUSSTEP_Near3);
}

void Actions::cameraLiveviewFocusFar1() {
    grid_liveview_focus(AppContext().grid(), m_cameraSelection, FOCUSSTEP_Far1);
}

void Actions::cameraLiveviewFocusFar2() {
    grid_liveview_focus(AppContext().grid(), m_cameraSelection, FOCUSSTEP_Far2);
}

void Actions::cameraLiveviewFocusFar3() {
    grid_liveview_focus(AppContext().grid(), m_cameraSelection, FOCUSSTEP_Far3);
}

// The coordinates are forwarded as given; no range is checked here.
void Actions::cameraLiveviewPosition(int x, int y) {
    grid_liveview_position(AppContext().grid(), m_cameraSelection, s32(x), s32(y));
}

void Actions::cameraEnableLiveview(bool enable) {
    grid_enable_liveview(AppContext().grid(), m_cameraSelection, enable);
}

void Actions::cameraEnableLiveviewZoom(bool enable) {
    grid_enable_liveview_zoom(AppContext().grid(), m_cameraSelection, enable);
}

void Actions::cameraEnableLiveviewDOF(bool enable) {
    grid_enable_liveview_dof(AppContext().grid(), m_cameraSelection, enable);
}

void Actions::cameraEnableVideo(bool enable) {
    grid_enable_video(AppContext().grid(), m_cameraSelection, enable);
}

// The three commands of every camera property: set to a value text, one step down, one step up.
#define QM_CAMERA_PROPERTY_COMMANDS(X)                                                                       \
    X(Aperture)                                                                                              \
    X(ShutterSpeed)                                                                                          \
    X(ISO)                                                                                                   \
    X(Exposure)                                                                                              \
    X(Quality)                                                                                               \
    X(ProgramMode)                                                                                           \
    X(MeteringMode)                                                                                          \
    X(FocusMode)                                                                                             \
    X(DriveMode)                                                                                             \
    X(WhiteBalance)                                                                                          \
    X(ColourTemperature)                                                                                     \
    X(Storage)                                                                                               \
    X(MirrorLockup)                                                                                          \
    X(PixelShiftMode)                                                                                        \
    X(ControlMode)

// Pastes the property name into both the slot names and the enum constant: ISO gives cameraSetISO,
// cameraDecrISO and cameraIncrISO, all using CAMERAPROPERTYTYPE_ISO. A name added to the list
// therefore needs a constant of that spelling and three matching declarations in the class, or the
// build fails. The set slot sends the value as UTF-8 text; the other two send a step of -1 or 1
// and never read the current value.
#define QM_CAMERA_PROPERTY_SLOTS(name)                                                                       \
    void Actions::cameraSet##name(const QString& value) {                                                    \
        grid_set_property(AppContext().grid(), m_cameraSelection, CAMERAPROPERTYTYPE_##name, utf8(value));   \
    }                                                                                                        \
    void Actions::cameraDecr##name() {                                                                       \
        grid_increment_property(AppContext().grid(), m_cameraSelection, CAMERAPROPERTYTYPE_##name, -1);      \
    }                                                                                                        \
    void Actions::cameraIncr##name() {                                                                       \
        grid_increment_property(AppContext().grid(), m_cameraSelection, CAMERAPROPERTYTYPE_##name, 1);       \
    }

// Expands to 45 method definitions, three for each of the 15 properties listed. Searching the
// sources for a full name such as cameraIncrAperture does not find its definition, because it
// exists only after expansion.
QM_CAMERA_PROPERTY_COMMANDS(QM_CAMERA_PROPERTY_SLOTS)

#undef QM_CAMERA_PROPERTY_SLOTS
#undef QM_CAMERA_PROPERTY_COMMANDS

void Actions::cameraSetBulbTimer(double seconds) {
    // Truncated toward zero; a value beyond what the milliseconds can hold (or not a number) is no
    // duration at all rather than an undefined conversion.
    const double milliseconds = seconds * 1000.0;
    // The bound of 9.0e18 lies just under the largest s64, about 9.22e18, so whatever passes the
    // test can be converted. For example 2.5 seconds gives 2500, 0.0019 gives 1.9 and is cut to 1,
    // and infinity gives 0. Negative durations are not filtered: -0.5 gives -500.
    const s64 value = std::isfinite(milliseconds) && std::fabs(milliseconds) < 9.0e18 ? s64(milliseconds) : 0;
    // Takes no camera selection, unlike most commands here: the bulb timer is set on the grid as a
    // whole.
    grid_set_bulb_timer(AppContext().grid(), value, TimeUnit::Milliseconds);
}

void Actions::cameraSetLiveviewFPS(int fps) {
    // The call carries two rates, liveview first and video second. The one this command does not
    // choose is passed as -1, and cameraSetLiveviewVideoFPS mirrors this, so swapping the
    // arguments would set the wrong rate.
    grid_set_liveview_fps(AppContext().grid(), m_cameraSelection, s32(fps), -1);
}

void Actions::cameraSetLiveviewVideoFPS(int fps) {
    grid_set_liveview_fps(AppContext().grid(), m_cameraSelection, -1, s32(fps));
}

// The selection is passed by value, so formatCards works on its own copy while its confirmation
// dialog is open.
void Actions::cameraFormat() {
    formatCards(m_cameraSelection);
}

void Actions::cameraFormatAll() {
    formatCards(all_cameras());
}

void Actions::cameraImportPhotos() {
    grid_import_photos(AppContext().grid(), m_cameraSelection);
}

void Actions::cameraImportPhotosAll() {
    grid_import_photos(AppContext().grid(), all_cameras());
}

// The interval is kept in two places: the options hold the setting, while cameraReleaseTrigger
// reads the member. Both must be written together, or the release would use an old interval.
// Nothing is sent to the grid here.
void Actions::cameraSetTriggerInterval(int interval) {
    AppContext().options().triggerInterval = interval;
    m_triggerInterval = s32(interval);
}

// Only remembers the index. Engage and release both read it when they run, so changing it between
// the two makes the release address a different latch from the one engaged.
void Actions::cameraSetLatchIndex(int index) {
    m_latchIndex = s32(index);
}

void Actions::cameraEngageLatch() {
    grid_engage_latch(AppContext().grid(), m_cameraSelection, m_latchIndex);
}

// The release names the latch alone; the cameras were given when it was engaged.
void Actions::cameraReleaseLatch() {
    grid_release_latch(AppContext().grid(), m_latchIndex);
}

void Actions::cameraEngageTrigger() {
    grid_engage_trigger(AppContext().grid(), m_cameraSelection);
}

// Takes no selection, so it does not depend on what is selected by now; the stored interval goes
// along with the release.
void Actions::cameraReleaseTrigger() {
    grid_release_trigger(AppContext().grid(), m_triggerInterval);
}

void Actions::cameraCancelTrigger() {
    grid_cancel_trigger(AppContext().grid());
}

// Engages the selected cameras, waits one second and releases. The wait blocks the calling thread,
// so no events are handled on it and the selection cannot be changed by the user in between.
void Actions::cameraSynchronisedTrigger() {
    cameraEngageTrigger();
    // The GUI thread holds for the rest of the second at every reading of the monotonic clock.
    const u64 start = time_ticks();
    // Sleeping again for what is left covers a sleep that returns early: waking after 400,000,000
    // ticks leads to another sleep of 600,000,000. The loop condition keeps elapsed below the
    // total, so the unsigned subtraction cannot wrap. A late wake-up simply ends the loop.
    for (u64 elapsed = 0; elapsed < SynchronisedTriggerTicks; elapsed = time_ticks() - start)
        time_sleep(s64(SynchronisedTriggerTicks - elapsed), TimeUnit::Ticks);
    cameraReleaseTrigger();
}

} // namespace qm
