#pragma once
// The bench of the context menus: the panel bench (the started application, the hand-driven tick,
// the request recorder) with helpers that read a menu as a user sees it (its entries' texts, which
// are enabled, which are hidden), count the changes of its entries, write catalogue rows with the
// sqlite3 tool and stand a small table of record ids in for a panel's table.

#include "qm/app/gui/gui_menus.h"
#include "qm/app/gui/gui_metatypes.h"
#include "support/gui/panel_bench.h"

#include <QStandardItemModel>
#include <QStringList>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

namespace qm::test {

// The texts of the menu's entries in menu order ("&" removed; a sub-menu by its own entry).
QStringList entry_texts(const QMenu& menu);
// The texts of the entries that are enabled / hidden, in menu order.
QStringList enabled_entries(const QMenu& menu);
QStringList hidden_entries(const QMenu& menu);
// Every text of `all` except those of `left`, in the order of `all`.
QStringList all_but(const QStringList& all, const QStringList& left);
// The entry with that text (null when there is none, a test failure).
QAction* entry(const QMenu& menu, const QString& text);
// The entry of the sub-menu reached by `subMenu` (null when there is none, a test failure).
QAction* sub_entry(const QMenu& menu, const QString& subMenu, const QString& text);
// The number of changes the menu's entries (sub-menus included) report while `work` runs.
int entry_changes(const QMenu& menu, const std::function<void()>& work);

// A table of `ids` (one row each, `columns` columns) whose every cell holds its row's id under the
// user role, as the table models of the catalogue give it.
template <SchemaTable T>
std::unique_ptr<QStandardItemModel> id_table(std::initializer_list<s64> ids, int columns = 3) {
    auto model = std::make_unique<QStandardItemModel>(0, columns);
    for (const s64 id : ids) {
        QList<QStandardItem*> row;
        for (int column = 0; column < columns; ++column) {
            auto* item = new QStandardItem(QString::number(id));
            item->setData(gui_id_variant<T>(id), Qt::UserRole);
            row.append(item);
        }
        model->appendRow(row);
    }
    return model;
}

// The cells of one row, or of several rows, as a selection.
QItemSelection row_cells(const QAbstractItemModel& model, std::initializer_list<int> rows);

class MenusTest : public PanelBench {
protected:
    // A camera row (with its camera_metadata row): the status text, or none for a camera the catalogue
    // does not list; mirror lock-up enabled or not; the node it belongs to.
    std::string cameraRow(s64 id, const char* status, bool mirrorLockup = false, s64 nodeId = -1) const;
    // A photo row of a camera.
    std::string photoRow(s64 id, s64 cameraId, const char* location, bool saved, bool image, bool hidden,
                         const char* backup = "None", s64 nodeId = -1,
                         const char* filename = "photo.jpg") const;
    // The local node's id.
    s64 localNode() const;

    static const QStringList kCameraEntries;
    static const QStringList kPhotoEntries;
    static const QStringList kNodeEntries;
    static const QStringList kBarcodeEntries;
};

} // namespace qm::test
