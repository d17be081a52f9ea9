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
//      cellPoint         the middle of a table cell in its viewport, scrolled into view;
//      pickInContextMenu right-clicks a row (the press selects it, then the context menu event the
//                        window system sends) and clicks an entry of the menu that pops up;
//      pickInButtonMenu  presses a button whose menu opens on the press and clicks an entry of it
//                        while it is open (from a zero timer inside the menu's own event loop);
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

class QAbstractItemView;
class QAbstractButton;
class QComboBox;
class QMenu;
class QPoint;
class QWidget;

namespace qm::test {

class PanelBench : public DialogBench {
public:
    // Whether a request (its name and JSON form) is the marker sentRequests sends (it goes to every
    // node of the grid, fake peers included).
    static bool isMarkerRequest(const std::string& name, const std::string& json);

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
    // The middle of the cell in the view's viewport after scrolling it into view; column -1: the
    // first column shown.
    static QPoint cellPoint(QAbstractItemView* view, int row, int column = -1);
    // Right-clicks the row and clicks the entry with the text ("&" ignored) in the popped-up menu;
    // false (the menu closed) when no menu popped up or it has no enabled entry with the text.
    static bool pickInContextMenu(QAbstractItemView* view, int row, const QString& entry);
    // Presses the button, whose menu opens on the press, and clicks the entry with the text in it;
    // false when the menu did not open or has no enabled entry with the text.
    static bool pickInButtonMenu(QAbstractButton* button, const QString& entry);
    // Clicks the entry with the text in the open menu; false when it has no enabled entry with it.
    static bool clickMenuEntry(QMenu* menu, const QString& entry);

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
