// The bench of the windowed program's panels.

#include "support/gui/panel_bench.h"

#include "qm/app/app_context.h"
#include "qm/core/config.h"
#include "qm/grid/gridactions.h"
#include "qm/schema/schema_context.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QKeySequence>
#include <QMenu>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <algorithm>

namespace qm::test {

namespace {

// The latch index of the marker request; no panel or command uses it.
constexpr s32 MarkerLatch = 24681;

bool is_marker(const RequestRecorder::Request& request) {
    return PanelBench::isMarkerRequest(request.name, request.json);
}

void set_key(const char* key, const std::string& value) {
    Config config;
    config.bind(string_make(key), string_make(""));
    config.setValue(String(value.c_str()));
}

// Shows the top-level window, since a child widget is not visible while its window is hidden.
void show_window(QWidget* widget) {
    QWidget* window = widget->window();
    if (!window->isVisible()) window->show();
}

} // namespace

void PanelBench::SetUp() {
    DialogBench::SetUp();
    // The panels' lists are proxies over the shared models.
    gui().createModels();
    tick(); // starts the camera thread and links the grid to it
}

void PanelBench::TearDown() {
    // The recorder goes while the base bench is still up; the device count that startRig stored is
    // then set back to 0.
    m_recorder.reset();
    set_key("qmcamera.num_test_devices", "0");
    DialogBench::TearDown();
}

// ---- picks ---------------------------------------------------------------------------------------

bool PanelBench::keyOnClosedCombo(QComboBox* combo, int key) {
    show_window(combo);
    // With the list open the key would act on the list instead of the closed box.
    if (combo->view()->isVisible()) return false;
    QTest::keyClick(combo, Qt::Key(key));
    return true;
}

// Steps one key at a time and returns the number of presses: from index 1 to index 3 it presses
// Down twice and returns 2. It returns 0 when the text is current already, and -1 when the text is
// missing, the list is open or a key press did not move the index.
int PanelBench::pickWithKeys(QComboBox* combo, const QString& text) {
    const int target = combo->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (target < 0) return -1;
    int presses = 0;
    while (combo->currentIndex() != target) {
        // No current entry is index -1, which lies below any target, so the walk begins with Down.
        const int before = combo->currentIndex();
        if (!keyOnClosedCombo(combo, before < target ? Qt::Key_Down : Qt::Key_Up)) return -1;
        ++presses;
        if (combo->currentIndex() == before) return -1;
    }
    return presses;
}

bool PanelBench::pickInList(QComboBox* combo, const QString& text) {
    const int row = combo->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (row < 0) return false;
    show_window(combo);
    combo->showPopup();
    QAbstractItemView* view = combo->view();
    if (!view->isVisible()) return false;
    // The box may show another column or a subtree of its model, so the index is built from the
    // box's own column and root.
    const QModelIndex index = combo->model()->index(row, combo->modelColumn(), combo->rootModelIndex());
    view->scrollTo(index);
    // The item's middle row, in the middle of the viewport (an item's rectangle may reach beyond the
    // viewport's width, where a release is not taken as a choice).
    const QPoint point(view->viewport()->width() / 2, view->visualRect(index).center().y());
    // A move over the item makes it the list's current item, the press and release choose it.
    QTest::mouseMove(view->viewport(), point);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, point);
    // A choice closes the list. One still open means that the click chose nothing; it is then
    // hidden so that it does not catch the next events.
    const bool closed = !view->isVisible();
    if (!closed) combo->hidePopup();
    return closed;
}

void PanelBench::typeAndReturn(QWidget* field, const QString& text) {
    show_window(field);
    field->setFocus(Qt::OtherFocusReason);
    // Selecting everything first makes the typed text replace the old text instead of adding to
    // it.
    QTest::keySequence(field, QKeySequence::SelectAll);
    QTest::keyClicks(field, text);
    QTest::keyClick(field, Qt::Key_Return);
}

// A negative column means the first column of the row that is on show; otherwise only the given
// column is tried.
QPoint PanelBench::cellPoint(QAbstractItemView* view, int row, int column) {
    show_window(view);
    const QAbstractItemModel* model = view->model();
    for (int c = column < 0 ? 0 : column; c < model->columnCount(); ++c) {
        const QModelIndex index = model->index(row, c);
        view->scrollTo(index);
        const QRect rect = view->visualRect(index);
        // The point is the middle of the visible part, not of the whole cell: a cell from x = 50
        // to 249 in a viewport from 0 to 99 gives x = 74. A hidden column has no valid rectangle
        // and is passed over.
        if (rect.isValid() && view->viewport()->rect().intersects(rect))
            return rect.intersected(view->viewport()->rect()).center();
        if (column >= 0) break;
    }
    ADD_FAILURE() << "no cell of row " << row << " is shown";
    return QPoint();
}

bool PanelBench::clickMenuEntry(QMenu* menu, const QString& entry) {
    for (QAction* action : menu->actions()) {
        // The mnemonic sign is taken out before comparing, so "&Delete" is found as "Delete".
        if (action->isSeparator() || QString(action->text()).remove(QLatin1Char('&')) != entry) continue;
        if (!action->isEnabled() || !action->isVisible()) break;
        // The press makes it the menu's current entry, the release triggers it.
        QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, menu->actionGeometry(action).center());
        return true;
    }
    // Also reached for an entry that is disabled or hidden. The menu must close here, or code
    // waiting for it in a nested event loop would not go on.
    menu->hide();
    return false;
}

bool PanelBench::pickInContextMenu(QAbstractItemView* view, int row, const QString& entry) {
    const QPoint point = cellPoint(view, row);
    QWidget* viewport = view->viewport();
    QTest::mouseClick(viewport, Qt::RightButton, Qt::NoModifier, point);
    // QTest's right click sends only press and release, so the context menu event is sent by hand.
    // The menu must be opened without blocking: the lookup below runs only after the handler has
    // returned.
    QContextMenuEvent event(QContextMenuEvent::Mouse, point, viewport->mapToGlobal(point));
    QApplication::sendEvent(viewport, &event);
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    return menu != nullptr && clickMenuEntry(menu, entry);
}

bool PanelBench::pickInButtonMenu(QAbstractButton* button, const QString& entry) {
    show_window(button);
    // Looks for the open menu from a zero timer, re-armed until the press returns.
    struct Picker : QObject {
        QString entry;
        bool picked = false, done = false;
        void arm() {
            QTimer::singleShot(0, this, [this] {
                // Set once the press has returned, so a timer that fires late does not touch some
                // other popup.
                if (done) return;
                if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                    // Set before the click, because triggering the entry may run an event loop of
                    // its own.
                    done = true;
                    picked = clickMenuEntry(menu, entry);
                    return;
                }
                arm();
            });
        }
    } picker;
    picker.entry = entry;
    // Must come before the click: a button that runs its menu in a nested event loop does not
    // return from the press until the menu closes, and only the timer can act in between.
    picker.arm();
    QTest::mouseClick(button, Qt::LeftButton);
    picker.done = true;
    return picker.picked;
}

// ---- the rig -------------------------------------------------------------------------------------

std::vector<CameraId> PanelBench::startRig(int count, int seconds) {
    set_key("qmcamera.test_photo_path", QM_TEST_DATA "/../../resources/demo-photos");
    set_key("qmcamera.num_test_devices", std::to_string(count));
    std::vector<CameraId> ready;
    const bool done = tickUntil(
        [&] {
            // Each poll collects anew; without this a camera found Ready twice would count twice.
            ready.clear();
            for (const auto& [id, status] : SchemaContext().findCameraIdsWithStatus())
                if (status == CAMERASTATUS_Ready) ready.push_back(id);
            return int(ready.size()) >= count;
        },
        seconds);
    // After a timeout the cameras that are Ready so far are still returned, so the list may be
    // shorter than `count`; it may also be longer, as the poll accepts more.
    EXPECT_TRUE(done) << ready.size() << " of " << count << " simulated cameras became Ready";
    // Sorted by id, so that a test can rely on the order whatever order the catalogue gives.
    std::sort(ready.begin(), ready.end(), [](CameraId a, CameraId b) { return a.value < b.value; });
    return ready;
}

bool PanelBench::waitForStatus(CameraId cameraId, CameraStatus status, int seconds) {
    return tickUntil([&] { return SchemaContext().getCamera(cameraId).status == status; }, seconds);
}

// ---- requests ------------------------------------------------------------------------------------

bool PanelBench::isMarkerRequest(const std::string& name, const std::string& json) {
    // Both must match, so a ReleaseLatch request for another latch stays among the recorded ones.
    return name == "ReleaseLatch" && json.find(std::to_string(MarkerLatch)) != std::string::npos;
}

RequestRecorder& PanelBench::recordRequests() {
    // Made at the first call and shared by all later ones until TearDown.
    if (!m_recorder) m_recorder = std::make_unique<RequestRecorder>();
    return *m_recorder;
}

std::vector<RequestRecorder::Request> PanelBench::sentRequests() {
    RequestRecorder& recorder = recordRequests();
    // The marker is sent last, so once it has arrived, the requests sent before it have arrived
    // too. This replaces a fixed wait and also works when nothing was sent.
    grid_release_latch(AppContext().grid(), MarkerLatch);
    const bool arrived = tickUntil(
        [&] { return std::any_of(recorder.requests().begin(), recorder.requests().end(), is_marker); });
    EXPECT_TRUE(arrived) << "the marker request did not reach the recorder";
    std::vector<RequestRecorder::Request> requests;
    for (const RequestRecorder::Request& request : recorder.requests())
        if (!is_marker(request)) requests.push_back(request);
    // Takes the marker out as well: a marker left behind would end the next call's wait at once.
    // Each call therefore returns only what came since the one before.
    recorder.clear();
    return requests;
}

std::vector<std::string> PanelBench::sentNames() {
    std::vector<std::string> names;
    // Uses up the recorded requests just as sentRequests does; call one or the other for the same
    // action.
    for (const RequestRecorder::Request& request : sentRequests())
        names.push_back(request.name);
    return names;
}

void PanelBench::expectNoRequest(const std::function<void()>& action, const std::string& what) {
    sentRequests(); // what was sent before is not the action's
    action();
    // Waits for a new marker, so a request still on its way when the action returns is caught too.
    const std::vector<RequestRecorder::Request> requests = sentRequests();
    for (const RequestRecorder::Request& request : requests)
        ADD_FAILURE() << what << " sent " << request.name << ": " << request.json;
}

} // namespace qm::test
