#pragma once
// The pattern of the table panels (cameras, nodes, photos, barcodes, backup): a panel shows its own
// filter proxy over one of the GUI application's shared models in a QTableView, keeps its own
// qm::Actions whose selection follows the table's selected rows, offers a Columns menu that shows
// and hides the header's sections, keeps the header's state (order, widths, hidden sections, sort
// indicator) in an option of its own, and carries its settings in an Options drop-down.
// These free functions are the pieces every such panel shares; a panel calls them from its
// constructor in its own order and keeps its own slots (setColumnVisible, saveHeaderState ...):
//  - tablepanel_options_dropdown: the drop-down of the options form on the Options tool button;
//  - tablepanel_setup_table: the table's look and behaviour, the proxy and the item delegate;
//  - tablepanel_restore_header / tablepanel_save_header: the header state to and from its option
//    (bytes; the options file holds them as Base64), never applying the options;
//  - tablepanel_columns_menu and tablepanel_set_column_visible: the Columns menu and its entries'
//    toggles;
//  - tablepanel_forward_selection: the table's selected rows (column 0) to a list selector of the
//    panel's qm::Actions, on every selection change;
//  - tablepanel_follow_reset: a reset of the table's rows (Refresh, a reload) reported as the
//    selection change it is, so the commands and the panel's labels drop the rows it unselected;
//  - tablepanel_selected_rows: the number of selected rows, for the selection label.
// GUI thread only.

#include "qm/app/gui/gui_actions.h"
#include "qm/core/buffer.h"

#include <QMenu>

#include <initializer_list>
#include <QString>
#include <QStringList>

class QAbstractItemDelegate;
class QComboBox;
class QAbstractItemModel;
class QHeaderView;
class QPushButton;
class QTableView;
class QToolButton;
class QWidget;

namespace qm {

// A QWidgetAction (parent: the panel) whose default widget is `form` goes into a new QMenu (parent:
// the panel), which becomes the button's menu; the button pops it up at once when pressed. The
// menu; null (nothing changed) when a pointer is null.
QMenu* tablepanel_options_dropdown(QWidget* panel, QToolButton* button, QWidget* form);

// The table shows `model`, sorted by `sortColumn` ascending, sorting on; vertical header hidden;
// horizontal scroll bar as needed, vertical always; per-pixel scrolling; alternating row colours;
// whole rows, extended selection; editing on a double click, a click on a selected cell or the edit
// key only (moving through the table and typing open no editor); `delegate` (may be null: the view's
// own) on every column.
void tablepanel_setup_table(QTableView* table, QAbstractItemModel* model, int sortColumn,
                            QAbstractItemDelegate* delegate);

// A command of a panel's button drop-down: the entry's text (translated in the panel's context) and
// the commands object's slot it calls.
struct tablepanel_command_t {
    QPushButton* button;
    const char* text;
    void (Actions::*slot)();
};
// Adds each command as an entry of its button's drop-down, in order (a button without a menu gets a
// new one, parent: the panel); the entry's text is translated in `context` and its trigger calls the
// slot on `actions`.
void tablepanel_command_menus(QWidget* panel, Actions* actions, const char* context,
                              std::initializer_list<tablepanel_command_t> commands);

// Restores the header from the state's bytes when there are any; bytes the header cannot read leave
// it as it was (the default: every column, the sort of the table's set-up), its columns widened to
// fit their titles. Then, in every case, sections movable, last section stretched, interactive
// resizing.
void tablepanel_restore_header(QHeaderView* header, const buffer_t& state);
// The header's saved state replaces the bytes of `state`. The caller's option is changed in memory
// only: nothing is applied or written to the file here. False when the bytes could not be stored.
bool tablepanel_save_header(const QHeaderView* header, buffer_t& state);

// The Columns menu, set as the button's menu: one checkable entry per title, in column order, each
// with its column number as data and checked while that header section is shown; each entry's
// toggled signal goes to the panel's slot (which calls tablepanel_set_column_visible and saves the
// header state). The titles are the columns' plain, untranslated header texts.
template <typename Panel>
QMenu* tablepanel_columns_menu(Panel* panel, QPushButton* button, const QHeaderView* header,
                               const QStringList& titles, void (Panel::*slot)(bool));
// The entries of a Columns menu are made by this one (used by the template above).
QMenu* tablepanel_make_columns_menu(QWidget* panel, QPushButton* button, const QHeaderView* header,
                                    const QStringList& titles);

// A Columns entry was toggled: the column is the integer data of the sending QAction; its header
// section is shown or hidden. False (nothing changed) when the sender is no action or names no
// column of the header.
bool tablepanel_set_column_visible(QHeaderView* header, QObject* sender, bool visible);

// Every selection change of the table hands the selected rows of column 0 to the Actions object's
// list selector (selectCameraList, selectNodeList, selectPhotoList, selectBarcodeList), so the
// object's selection always equals the selected rows.
void tablepanel_forward_selection(QTableView* table, Actions* actions,
                                  void (Actions::*select)(const QModelIndexList&));

// A reset of the table's model clears its selection without a word (the selection model blocks its
// own signals): after each reset the selection model's selectionChanged is emitted with what is
// selected then (nothing), so whatever follows the selection (the panel's menu and commands object,
// its label and information box) runs as after any other selection change. Call after
// tablepanel_setup_table.
void tablepanel_follow_reset(QTableView* table);

// A cell editor closed without a pick or an edit (a click on another cell, Return, the focus moving
// away) stores nothing: the value it showed when it opened is not put back over a change that another
// node, the camera or a script made meanwhile. A delegate records the value its editor shows once it
// has filled it (tablepanel_editor_filled: the editor's user property, as QStyledItemDelegate reads
// it), marks a pick from the editor's list (tablepanel_editor_picked: stored even when it is the
// value shown), and its setModelData stores nothing while tablepanel_editor_untouched holds. An
// editor without a recorded value counts as touched.
void tablepanel_editor_filled(QWidget* editor);
void tablepanel_editor_picked(QWidget* editor);
bool tablepanel_editor_untouched(const QWidget* editor);

// The number of selected rows of the table (selected rows of column 0); 0 without a selection model.
int tablepanel_selected_rows(const QTableView* table);

// Adds to a filter combo box the non-empty texts of the first column of a catalogue query, in the
// query's order, each with itself as its data (nothing when the catalogue is closed or the query
// does not prepare).
void tablepanel_add_query_texts(QComboBox* combo, const char* sql);

template <typename Panel>
QMenu* tablepanel_columns_menu(Panel* panel, QPushButton* button, const QHeaderView* header,
                               const QStringList& titles, void (Panel::*slot)(bool)) {
    QMenu* menu = tablepanel_make_columns_menu(panel, button, header, titles);
    if (menu == nullptr) return nullptr;
    for (QAction* action : menu->actions())
        QObject::connect(action, &QAction::toggled, panel, slot);
    return menu;
}

} // namespace qm
