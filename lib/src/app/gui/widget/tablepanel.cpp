// The shared pieces of the table panels: options drop-down, table set-up, header state, Columns
// menu and the selection forwarded to the panel's commands object.

#include "qm/app/gui/widget/tablepanel.h"

#include "qm/core/base.h"
#include "qm/db/sqlite.h"
#include "qm/schema/schema_context.h"

#include <QAbstractItemDelegate>
#include <QAction>
#include <QByteArray>
#include <QComboBox>
#include <QCoreApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMetaProperty>
#include <QPushButton>
#include <QTableView>
#include <QToolButton>
#include <QWidgetAction>

namespace qm {

QMenu* tablepanel_options_dropdown(QWidget* panel, QToolButton* button, QWidget* form) {
    QM_ASSERT(panel != nullptr && button != nullptr && form != nullptr);
    if (panel == nullptr || button == nullptr || form == nullptr) return nullptr;
    auto* action = new QWidgetAction(panel);
    action->setDefaultWidget(form);
    auto* menu = new QMenu(panel);
    menu->addAction(action);
    button->setMenu(menu);
    button->setPopupMode(QToolButton::InstantPopup);
    return menu;
}

void tablepanel_setup_table(QTableView* table, QAbstractItemModel* model, int sortColumn,
                            QAbstractItemDelegate* delegate) {
    QM_ASSERT(table != nullptr);
    if (table == nullptr) return;
    table->setModel(model);
    table->setSortingEnabled(true);
    table->sortByColumn(sortColumn, Qt::AscendingOrder);
    table->verticalHeader()->hide();
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    table->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    table->setAlternatingRowColors(true);
    // A row is one line high: a text wider than its column ends in "…" on that line instead of
    // wrapping onto a second line the row has no room for.
    table->setWordWrap(false);
    table->setTextElideMode(Qt::ElideRight);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Moving the current cell and typing edit nothing: a cell opens its editor only when the operator
    // asks (double click, click on a selected cell, the edit key).
    table->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked |
                           QAbstractItemView::EditKeyPressed);
    if (delegate != nullptr) table->setItemDelegate(delegate);
}

void tablepanel_restore_header(QHeaderView* header, const buffer_t& state) {
    QM_ASSERT(header != nullptr);
    if (header == nullptr) return;
    bool restored = false;
    if (buffer_not_empty(state)) {
        const QByteArray bytes(reinterpret_cast<const char*>(buffer_ptr(state)),
                               qsizetype(buffer_num_bytes(state)));
        restored = header->restoreState(bytes);
    }
    if (!restored) {
        // The first columns: each at least as wide as its title with the style's margins and room
        // for the sort mark, so a title never runs into the next one. Widths the operator set and
        // saved are kept as they are.
        for (int column = 0; column < header->count(); ++column) {
            const int fit = header->sectionSizeHint(column);
            if (fit > header->sectionSize(column)) header->resizeSection(column, fit);
        }
    }
    header->setSectionsMovable(true);
    header->setStretchLastSection(true);
    header->setSectionResizeMode(QHeaderView::Interactive);
}

bool tablepanel_save_header(const QHeaderView* header, buffer_t& state) {
    QM_ASSERT(header != nullptr);
    if (header == nullptr) return false;
    const QByteArray bytes = header->saveState();
    return buffer_set(state, bytes.constData(), u64(bytes.size()));
}

QMenu* tablepanel_make_columns_menu(QWidget* panel, QPushButton* button, const QHeaderView* header,
                                    const QStringList& titles) {
    QM_ASSERT(panel != nullptr && button != nullptr && header != nullptr);
    if (panel == nullptr || button == nullptr || header == nullptr) return nullptr;
    auto* menu = new QMenu(panel);
    for (int column = 0; column < titles.size(); ++column) {
        auto* action = new QAction(titles[column], panel);
        action->setCheckable(true);
        action->setData(column);
        action->setChecked(!header->isSectionHidden(column));
        menu->addAction(action);
    }
    button->setMenu(menu);
    return menu;
}

bool tablepanel_set_column_visible(QHeaderView* header, QObject* sender, bool visible) {
    auto* action = qobject_cast<QAction*>(sender);
    if (header == nullptr || action == nullptr) return false;
    bool ok = false;
    const int column = action->data().toInt(&ok);
    if (!ok || column < 0 || column >= header->count()) return false;
    header->setSectionHidden(column, !visible);
    return true;
}

void tablepanel_forward_selection(QTableView* table, Actions* actions,
                                  void (Actions::*select)(const QModelIndexList&)) {
    QM_ASSERT(table != nullptr && actions != nullptr && select != nullptr);
    if (table == nullptr || actions == nullptr || select == nullptr) return;
    QItemSelectionModel* selection = table->selectionModel();
    if (selection == nullptr) return;
    QObject::connect(selection, &QItemSelectionModel::selectionChanged, actions,
                     [selection, actions, select] { (actions->*select)(selection->selectedRows(0)); });
}

void tablepanel_follow_reset(QTableView* table) {
    QM_ASSERT(table != nullptr);
    if (table == nullptr) return;
    QAbstractItemModel* model = table->model();
    QItemSelectionModel* selection = table->selectionModel();
    if (model == nullptr || selection == nullptr) return;
    // The selection model, connected first, has dropped every row with its signals blocked.
    QObject::connect(model, &QAbstractItemModel::modelReset, selection, [selection] {
        emit selection->selectionChanged(selection->selection(), QItemSelection());
    });
}

namespace {

// The dynamic properties a cell editor carries: the value it showed once filled, and a pick.
const char* const TABLEPANEL_EditorShown = "qmEditorShown";
const char* const TABLEPANEL_EditorPicked = "qmEditorPicked";

QVariant editor_value(const QWidget* editor) {
    const QMetaProperty user = editor->metaObject()->userProperty();
    return user.isValid() ? user.read(editor) : QVariant();
}

} // namespace

void tablepanel_editor_filled(QWidget* editor) {
    if (editor == nullptr) return;
    editor->setProperty(TABLEPANEL_EditorShown, editor_value(editor));
    editor->setProperty(TABLEPANEL_EditorPicked, false);
}

void tablepanel_editor_picked(QWidget* editor) {
    if (editor != nullptr) editor->setProperty(TABLEPANEL_EditorPicked, true);
}

bool tablepanel_editor_untouched(const QWidget* editor) {
    if (editor == nullptr) return false;
    const QVariant shown = editor->property(TABLEPANEL_EditorShown);
    if (!shown.isValid() || editor->property(TABLEPANEL_EditorPicked).toBool()) return false;
    return editor_value(editor) == shown;
}

int tablepanel_selected_rows(const QTableView* table) {
    if (table == nullptr || table->selectionModel() == nullptr) return 0;
    return int(table->selectionModel()->selectedRows(0).size());
}

void tablepanel_add_query_texts(QComboBox* combo, const char* sql) {
    SchemaContext schema;
    if (!schema.isOpen()) return;
    DbStatement statement;
    if (!statement.prepare(schema.connection(), String(sql))) return;
    DbOperation operation(statement);
    for (;;) {
        const Result<DbOperation::State> step = operation.step();
        if (!step.ok || step.value != DbOperation::RowReady) break;
        const Result<std::string_view> text = operation.getText(0);
        if (!text.ok || text.value.empty()) continue;
        const QString name = QString::fromUtf8(text.value.data(), qsizetype(text.value.size()));
        combo->addItem(name, name);
    }
}

void tablepanel_command_menus(QWidget* panel, Actions* actions, const char* context,
                              std::initializer_list<tablepanel_command_t> commands) {
    for (const tablepanel_command_t& command : commands) {
        QMenu* menu = command.button->menu();
        if (menu == nullptr) {
            menu = new QMenu(panel);
            command.button->setMenu(menu);
        }
        auto* action = new QAction(QCoreApplication::translate(context, command.text), panel);
        QObject::connect(action, &QAction::triggered, actions, command.slot);
        menu->addAction(action);
    }
}

} // namespace qm
