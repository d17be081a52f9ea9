/*
 * Reads a QMenu through the texts of its actions and builds the SQL that puts cameras and photos
 * into the catalogue. The three list readers share one filter that keeps menu order, so their
 * results can be compared directly with the expected lists held here. Looking up a single entry
 * reports a test failure and returns null when the text is absent, and the sub-menu lookup uses it
 * for both of its steps. The row builders only return SQL text, which the caller joins with other
 * rows and runs.
 */
#include "menus_fixture.h"

#include "qm/app/app_context.h"
#include "qm/grid/grid.h"

#include <QAction>
#include <QMenu>

namespace qm::test {

namespace {

// Every '&' is dropped, so an action texted "Set &Group" is found and listed as "Set Group".
QString plain_text(const QAction* action) {
    QString text = action->text();
    text.remove(QLatin1Char('&'));
    return text;
}

// Separators are skipped before `keep` is asked, so they add no empty texts to a list.
QStringList texts_where(const QMenu& menu, const std::function<bool(const QAction*)>& keep) {
    QStringList texts;
    for (const QAction* action : menu.actions())
        if (!action->isSeparator() && keep(action)) texts.append(plain_text(action));
    return texts;
}

} // namespace

// Keep this list in menu order: all_but() preserves that order, and its result is compared with
// enabled_entries() as an ordered list.
const QStringList MenusTest::kCameraEntries = {"Shoot",
                                               "Auto Focus",
                                               "Connect",
                                               "Disconnect",
                                               "Identify",
                                               "Rename",
                                               "Rename Node",
                                               "Set Group",
                                               "Set Trigger Index",
                                               "Import Photos",
                                               "Set Orientation",
                                               "Apply Preset",
                                               "Select in Camera Controls",
                                               "View Latest Photo"};
const QStringList MenusTest::kPhotoEntries = {"Download",
                                              "Transfer",
                                              "Reshoot with same name",
                                              "View",
                                              "Rename",
                                              "Recompute name",
                                              "Scan for barcode",
                                              "Hide",
                                              "Unhide",
                                              "Set Rating",
                                              "Delete",
                                              "Delete and Rollback",
                                              "Backup",
                                              "Open in editor",
                                              "Browse to folder"};
// "Rename" also stands in the camera and photo lists, so a text identifies an entry only within
// its own menu.
const QStringList MenusTest::kNodeEntries = {"Rename",      "Reconnect",    "Clean",
                                             "Remove Node", "Transfer Log", "Set Network Mode"};
const QStringList MenusTest::kBarcodeEntries = {"Activate", "View photo", "Hide", "Unhide", "Delete"};

QStringList entry_texts(const QMenu& menu) {
    return texts_where(menu, [](const QAction*) { return true; });
}

QStringList enabled_entries(const QMenu& menu) {
    return texts_where(menu, [](const QAction* action) { return action->isEnabled(); });
}

// Asks each action for its own visible flag, so the answer does not depend on the menu being open.
QStringList hidden_entries(const QMenu& menu) {
    return texts_where(menu, [](const QAction* action) { return !action->isVisible(); });
}

// A text in `left` that `all` does not hold is ignored without a failure, so a misspelt exclusion
// shows only in the caller's comparison.
QStringList all_but(const QStringList& all, const QStringList& left) {
    QStringList kept;
    for (const QString& text : all)
        if (!left.contains(text)) kept.append(text);
    return kept;
}

// The match is exact and the first one wins. ADD_FAILURE does not stop the test, so a caller must
// check for null before using the result.
QAction* entry(const QMenu& menu, const QString& text) {
    for (QAction* action : menu.actions())
        if (plain_text(action) == text) return action;
    ADD_FAILURE() << "no entry " << text.toStdString();
    return nullptr;
}

QAction* sub_entry(const QMenu& menu, const QString& subMenu, const QString& text) {
    QAction* holder = entry(menu, subMenu);
    // When the holder itself is missing, entry() has already reported it and this adds a second
    // failure; an entry that merely has no sub-menu gives just this one.
    if (holder == nullptr || holder->menu() == nullptr) {
        ADD_FAILURE() << "no sub-menu " << subMenu.toStdString();
        return nullptr;
    }
    return entry(*holder->menu(), text);
}

// Counts signals, not entries: an action that reports two changes adds two. The connections go to
// the actions directly in `menu`, which include the entry that opens a sub-menu.
int entry_changes(const QMenu& menu, const std::function<void()>& work) {
    int changes = 0;
    std::vector<QMetaObject::Connection> connections;
    for (QAction* action : menu.actions())
        connections.push_back(QObject::connect(action, &QAction::changed, [&changes] { ++changes; }));
    work();
    // The lambdas hold a reference to the local `changes` while the actions live on, so a
    // connection left in place would write to a dead variable at the next change.
    for (const QMetaObject::Connection& connection : connections)
        QObject::disconnect(connection);
    return changes;
}

// Each row becomes one range over all columns: row 1 of a three-column table gives (1, 0) to (1,
// 2).
QItemSelection row_cells(const QAbstractItemModel& model, std::initializer_list<int> rows) {
    QItemSelection selection;
    for (const int row : rows)
        selection.select(model.index(row, 0), model.index(row, model.columnCount() - 1));
    return selection;
}

// The id also forms the unique texts: 11 gives uuid 'Nikon|D7000|11', serial number '11' and name
// 'cam11'. A node id of 0 or less is written as NULL. `status` must not be null, since it is
// appended to a string.
std::string MenusTest::cameraRow(s64 id, const char* status, bool mirrorLockup, s64 nodeId) const {
    const std::string key = std::to_string(id);
    const std::string node = nodeId > 0 ? std::to_string(nodeId) : "NULL";
    return "INSERT INTO cameras (id, camera_model_id, uuid, serial_number, status, mirrorlockup_is_enabled, "
           "node_id) VALUES (" +
           key + ", 1, 'Nikon|D7000|" + key + "', '" + key + "', '" + status + "', " +
           (mirrorLockup ? "1" : "0") + ", " + node + ");" +
           "INSERT INTO camera_metadata (camera_id, name, group_name) VALUES (" + key + ", 'cam" + key +
           "', 'A');";
}

// The texts go between single quotes unchanged, so they must not contain one. Id 81 gives
// 'photo81' as both uuid and name; a node id of 0 or less becomes NULL.
std::string MenusTest::photoRow(s64 id, s64 cameraId, const char* location, bool saved, bool image,
                                bool hidden, const char* backup, s64 nodeId, const char* filename) const {
    const std::string key = std::to_string(id);
    const std::string node = nodeId > 0 ? std::to_string(nodeId) : "NULL";
    return "INSERT INTO photos (id, uuid, camera_id, node_id, location, name, filename, is_saved, is_image, "
           "is_hidden, backup_status) VALUES (" +
           key + ", 'photo" + key + "', " + std::to_string(cameraId) + ", " + node + ", '" + location +
           "', 'photo" + key + "', '" + filename + "', " + (saved ? "1" : "0") + ", " + (image ? "1" : "0") +
           ", " + (hidden ? "1" : "0") + ", '" + backup + "');";
}

s64 MenusTest::localNode() const {
    return grid_local_node_id(AppContext().grid()).value;
}

} // namespace qm::test
