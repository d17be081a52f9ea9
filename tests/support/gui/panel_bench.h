#pragma once
// The bench of the windowed program's panels (camera controls, presets, session, trigger, dashboard,
// filmstrip, script, loupe and browser panels): the dialog bench (DialogBench: the started
// application, the hand-driven tick, the seeders, the request recorder, the modal answers, grabs)
// with the application's shared table models made, and what every panel test needs besides:
//  - picks as a user makes them, through the widgets' own key and mouse handling:
//      keyOnClosedCombo  one key press on a combo box whose list is closed (Down, Up, Home, End …);
//                        a key that moves the current item makes the combo box emit activated and
//                        textActivated for the item it lands on, exactly as for a person;
//      pickWithKeys      Down or Up pressed on the closed combo box until the item with that text is
//                        current: every press is one pick of the item it lands on;
//      pickInList        opens the combo box's list and clicks the item with that text: the combo box
//                        emits activated and textActivated also when it was the current item;
//      typeAndReturn     selects what a text field (line edit, spin box, editable combo box) holds,
//                        types the text key by key and presses Return;
//  - a rig of simulated cameras: startRig(n) sets "qmcamera.num_test_devices" (and the photo folder
//    the cameras shoot from, resources/demo-photos) and ticks the application's logic until n
//    cameras are Ready in the catalogue; nothing sleeps, the ticks wait for messages;
//  - requests: recordRequests() puts a RequestRecorder in place of the camera thread (after the first
//    tick); sentRequests() sends a marker request behind whatever was sent and ticks until the
//    marker arrives, so "nothing was sent" is known without waiting on the clock; expectNoRequest
//    runs a piece of code (a refill, a tick, a camera update) and fails the test when it sent any.
// GUI thread only, like the panels.

#include "support/gui/dialog_bench.h"

#include "qm/schema/recordid.h"

#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QComboBox;
class QWidget;

namespace qm::test {

class PanelBench : public DialogBench {
protected:
    void SetUp() override;
    void TearDown() override;

    // ---- picks ----
    // One key press (and release) on the combo box with its list closed; the combo box's window is
    // shown first when it is hidden. False when the list is open.
    static bool keyOnClosedCombo(QComboBox* combo, int key);
    // Down or Up on the closed combo box, one press at a time, until the item with the text is
    // current; the number of presses (each one pick), -1 when no item has the text (nothing pressed)
    // or a press did not move the current item.
    static int pickWithKeys(QComboBox* combo, const QString& text);
    // Opens the list and clicks the item with the text; false when no item has it or the list did
    // not close with the click.
    static bool pickInList(QComboBox* combo, const QString& text);
    // Gives the field the focus, selects its whole text, types `text` key by key and presses Return.
    static void typeAndReturn(QWidget* field, const QString& text);

    // ---- the rig of simulated cameras ----
    // Sets the number of simulated cameras to `count` and ticks until that many cameras are Ready;
    // their ids in id order (fewer when they did not all become Ready within `seconds`, which is
    // also a test failure).
    std::vector<CameraId> startRig(int count, int seconds = 60);
    // Ticks until the camera has the status; whether it did within `seconds`.
    bool waitForStatus(CameraId cameraId, CameraStatus status, int seconds = 60);

    // ---- requests ----
    // The recorder in place of the camera thread from now on (the first tick has run by SetUp).
    RequestRecorder& recordRequests();
    // The requests the recorder received since the last call (the marker left out).
    std::vector<RequestRecorder::Request> sentRequests();
    std::vector<std::string> sentNames();
    // Runs `action` and expects it to send no request; `what` names it in the failure.
    void expectNoRequest(const std::function<void()>& action, const std::string& what);

    std::unique_ptr<RequestRecorder> m_recorder;
};

} // namespace qm::test
