// The camera browser panel and its camera-setting editor.

#include "qm/app/gui/widget/cameradbwidget.h"

#include "app/gui/gui_shared.h"

#include "qm/app/app_context.h"
#include "qm/app/app_resources.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/gui_mainwindow.h"
#include "qm/app/gui/gui_menus.h"
#include "qm/app/gui/gui_oncepertick.h"
#include "qm/app/gui/model/model_cameragrid.h"
#include "qm/app/gui/widget/tablepanel.h"
#include "qm/core/enums.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"
#include "qm/db/sqlite.h"
#include "qm/schema/records.h"
#include "qm/schema/schema_context.h"

#include "ui_cameradbwidget.h"

#include <QAction>
#include <QComboBox>
#include <QHeaderView>
#include <QIcon>
#include <QItemSelectionModel>
#include <QMenu>
#include <QSet>

namespace qm {

namespace {

// The statuses of the status menu, in menu order; Absent starts unchecked on a first start.
const CameraStatus kStatusMenu[] = {CAMERASTATUS_Ready, CAMERASTATUS_Busy,  CAMERASTATUS_Disconnected,
                                    CAMERASTATUS_Lost,  CAMERASTATUS_Error, CAMERASTATUS_Absent};

// The plain header texts of the Columns menu, in column order.
QStringList camera_column_titles() {
    return {"Status",  "Name",          "Group",      "Node",        "Make",     "Model",       "Serial",
            "Power",   "USB Rate",      "Batch",      "Live View",   "Aperture", "Shutter",     "ISO",
            "Exp +/-", "Quality",       "Program",    "Metering",    "WB",       "Colour Temp", "Focus",
            "Drive",   "Storage",       "MLU",        "Pixel Shift", "Control",  "Power Zoom",  "Cards",
            "Clock",   "Trigger Index", "Orientation"};
}

// Refills a filter combo: "ALL" (data "") and the texts of the query's first column; the entry whose
// data equals `keep` becomes current, else "ALL". The current entry's data.
QString fill_camera_filter_combo(QComboBox* combo, const char* sql, const QString& keep) {
    // Clearing and refilling move the current index, so callers block the combo's signals;
    // otherwise the passing entries would reach the filter handlers and be saved as the user's
    // choice.
    combo->clear();
    combo->addItem(QCoreApplication::translate("qm::CameraDBWidget", "ALL"), QString(""));
    tablepanel_add_query_texts(combo, sql);
    const int found = combo->findData(keep, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
    // Entry 0 is "ALL". A kept name found at 3 stays current, while one that has gone gives -1 and
    // falls back to 0, as does an empty name, which matches "ALL" itself.
    combo->setCurrentIndex(found >= 1 ? found : 0);
    return combo->currentData(Qt::UserRole).toString();
}

// Selects the entry with exactly this text. A text that is not in the list leaves the current
// entry as it was.
void set_camera_combo_text(QComboBox* combo, const string_t& text) {
    const int index = combo->findText(to_qstring(text), Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index >= 0) combo->setCurrentIndex(index);
}

} // namespace

// Sets up the table and its menus first, then the connections, and fills the widgets last. The
// fill methods use the menus, the filter model and the refill objects made here, so they cannot
// move further up.
CameraDBWidget::CameraDBWidget(QWidget* parent) : QWidget(parent), ui(new Ui::CameraDBWidget) {
    ui->setupUi(this);
    GUIApplication* app = AppContext().gui();
    QM_ASSERT(app != nullptr);
    Options& options = AppContext().options();

    tablepanel_options_dropdown(this, ui->buttonOptions, ui->optionsPanel);

    // Both filters stay off until populateGroupCombo() and populateNodeCombo() at the end of the
    // constructor set them from the saved names.
    m_filterModel.filterGroup(false);
    m_filterModel.filterNode(false);
    m_filterModel.setGroup(QString());
    // Rows are sorted and filtered again whenever the cameras change, so a camera can move or drop
    // out of the table without any action by the user.
    m_filterModel.setDynamicSortFilter(true);
    m_filterModel.setSortCaseSensitivity(Qt::CaseSensitive);

    tablepanel_setup_table(ui->table, &m_filterModel, CAMERAGRIDCOLUMN_Serial, new CameraDBDelegate(this));
    // The saved layout describes columns, and the header has none until the table has its model,
    // so this follows the table's setup.
    tablepanel_restore_header(ui->table->horizontalHeader(), options.cameradbState);

    auto* actions = new Actions(this);

    auto* clocks = new QMenu(this);
    QAction* check = clocks->addAction(QIcon(":/icons/v4/clock--arrow.svg"), tr("Check camera clocks"));
    QAction* sync = clocks->addAction(QIcon(":/icons/v4/clock--pencil.svg"), tr("Synchronise to local time"));
    // The menu owns the actions it creates; from here the panel owns them, while the menu goes on
    // showing them.
    check->setParent(this);
    sync->setParent(this);
    connect(check, &QAction::triggered, actions, &Actions::checkClocks);
    connect(sync, &QAction::triggered, actions, &Actions::syncClocks);
    ui->buttonClocks->setMenu(clocks);

    // The selected-camera menu, buttonCamera's drop-down and the table's context menu, keeps the
    // commands object's camera selection equal to the table's selected rows.
    auto* cameraMenu = new CameraMenu(actions, this);
    ui->buttonCamera->setMenu(cameraMenu);
    ui->table->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(ui->table->selectionModel(), &QItemSelectionModel::selectionChanged, cameraMenu,
            &CameraMenu::setCameraSelection);
    connect(ui->table, &QWidget::customContextMenuRequested, cameraMenu, &CameraMenu::popupFromTable);
    tablepanel_follow_reset(ui->table);

    auto* format = new QMenu(this);
    connect(format->addAction(tr("Format selected cameras")), &QAction::triggered, actions,
            &Actions::cameraFormat);
    connect(format->addAction(tr("Format all cameras")), &QAction::triggered, actions,
            &Actions::cameraFormatAll);
    ui->buttonFormat->setMenu(format);

    auto* import = new QMenu(this);
    connect(import->addAction(tr("Import photos from selected cameras")), &QAction::triggered, actions,
            &Actions::cameraImportPhotos);
    connect(import->addAction(tr("Import photos from all cameras")), &QAction::triggered, actions,
            &Actions::cameraImportPhotosAll);
    ui->buttonImportPhotos->setMenu(import);
    for (QMenu* menu : {format, import})
        for (QAction* action : menu->actions())
            action->setParent(this);

    tablepanel_columns_menu(this, ui->buttonShowColumns, ui->table->horizontalHeader(),
                            camera_column_titles(), &CameraDBWidget::setColumnVisible);

    // The options store these three defaults as the entry's text, not its index, so entries may be
    // reordered freely, but renaming one means that a saved choice no longer matches.
    ui->combo_defaultStorage->clear();
    for (u32 mode = 0; mode < STORAGEMODE_Count; ++mode)
        ui->combo_defaultStorage->addItem(to_qstring(StorageMode_to_string(StorageMode(mode))));
    ui->combo_defaultControlMode->clear();
    for (u32 mode = 0; mode < CONTROLMODE_Count; ++mode)
        ui->combo_defaultControlMode->addItem(to_qstring(ControlMode_to_string(ControlMode(mode))));
    ui->combo_defaultFocusMode->clear();
    // These texts are also the stored values, so they are not translated: a translated entry would
    // not be found again after a change of language.
    ui->combo_defaultFocusMode->addItems({"Not set", "AF Single", "AF Continuous", "AF Auto", "MF"});
    // The first entry is the fallback: populateOptions() leaves it current when a saved text
    // matches none.
    for (QComboBox* combo :
         {ui->combo_defaultStorage, ui->combo_defaultControlMode, ui->combo_defaultFocusMode})
        combo->setCurrentIndex(0);

    connect(ui->comboCameraGroup, &QComboBox::currentIndexChanged, this,
            &CameraDBWidget::handleFilterGroupChanged);
    connect(ui->comboNode, &QComboBox::currentIndexChanged, this, &CameraDBWidget::handleFilterNodeChanged);
    // Each list is refilled, and the cameras filtered, once a tick.
    m_groupRefill = new OncePerTick(this, [this] { populateGroupCombo(); });
    m_nodeRefill = new OncePerTick(this, [this] { populateNodeCombo(); });
    if (app != nullptr) {
        ask_on_group_and_node_rows(app, m_groupRefill, m_nodeRefill);
        // The camera model is fetched at each click and not kept, because it can be null.
        connect(ui->buttonRefresh, &QToolButton::clicked, this, [app] {
            if (app->cameraModel() != nullptr) app->cameraModel()->reload();
        });
    }
    connect(ui->table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &CameraDBWidget::updateSelection);
    // The label counts the rows that pass the filters. A filter change reaches the view as rows
    // inserted or removed, so these two signals cover it as well as cameras that come and go.
    connect(&m_filterModel, &QAbstractItemModel::rowsInserted, this, &CameraDBWidget::updateSelection);
    connect(&m_filterModel, &QAbstractItemModel::rowsRemoved, this, &CameraDBWidget::updateSelection);
    connect(ui->buttonDetect, &QPushButton::clicked, actions, &Actions::detectCameras);
    connect(ui->buttonAddDebugCamera, &QPushButton::clicked, this, &CameraDBWidget::addDebugCamera);
    connect(ui->buttonFilters, &QToolButton::toggled, ui->filterBar, &QWidget::setVisible);
    // The same toggle shows or hides the bar and saves that state, so whoever changes the button
    // needs to do neither.
    connect(ui->buttonFilters, &QToolButton::toggled, this, &CameraDBWidget::handleOptionsUpdated);
    for (QCheckBox* box : {ui->check_autoConnect, ui->check_autoSynchroniseTime, ui->check_autoImport,
                           ui->check_showMismatchWarning, ui->check_showCameraLostPopup})
        connect(box, &QCheckBox::toggled, this, &CameraDBWidget::handleOptionsUpdated);
    for (QComboBox* combo :
         {ui->combo_defaultStorage, ui->combo_defaultControlMode, ui->combo_defaultFocusMode})
        connect(combo, &QComboBox::currentIndexChanged, this, &CameraDBWidget::handleOptionsUpdated);
    // Brings the controls up to date when the options change elsewhere; populateOptions() blocks
    // their signals, so this does not write the options back.
    if (app != nullptr) connect(app, &GUIApplication::optionsChanged, this, &CameraDBWidget::populateOptions);

    auto* statuses = new QMenu(this);
    // The saved text is the checked names joined by commas, as handleFilterStatusChanged() writes
    // them; a name therefore must not contain a comma.
    const QStringList stored = to_qstring(options.cameradbFilterStatus).split(',', Qt::KeepEmptyParts);
    const bool firstStart = string_is_empty(options.cameradbFilterStatus);
    for (const CameraStatus status : kStatusMenu) {
        const QString name = to_qstring(CameraStatus_to_string(status));
        auto* action = new QAction(name, this);
        action->setCheckable(true);
        // The filter uses this number, while the action's text is what gets saved.
        action->setData(int(status));
        // Set before the signal is connected, so that building the menu does not save a
        // half-filled list over the stored one.
        action->setChecked(firstStart ? status != CAMERASTATUS_Absent
                                      : stored.contains(name, Qt::CaseSensitive));
        connect(action, &QAction::toggled, this, &CameraDBWidget::handleFilterStatusChanged);
        statuses->addAction(action);
    }
    ui->buttonFilterStatus->setMenu(statuses);

    // Needs the status menu attached above, since it reads the checked entries from there.
    // Together with the two combo fills it hands the saved filters to the filter model, so the
    // closing updateSelection() counts filtered rows.
    handleFilterStatusChanged();
    populateGroupCombo();
    populateNodeCombo();
    populateOptions();
    updateSelection();
}

// The header is saved while the table can still be reached. Deleting ui frees only the struct of
// pointers; the widgets are children of the panel and go later, in the base destructor. The null
// pointer makes a late saveHeaderState() return at once.
CameraDBWidget::~CameraDBWidget() {
    saveHeaderState();
    delete ui;
    ui = nullptr;
}

// The Columns menu's actions share this slot, and sender() tells which one was toggled, so it
// works only when called through a signal.
void CameraDBWidget::setColumnVisible(bool visible) {
    if (tablepanel_set_column_visible(ui->table->horizontalHeader(), sender(), visible)) saveHeaderState();
}

void CameraDBWidget::saveHeaderState() {
    if (ui == nullptr) return;
    tablepanel_save_header(ui->table->horizontalHeader(), AppContext().options().cameradbState);
}

void CameraDBWidget::updateSelection() {
    const int rows = m_filterModel.rowCount();
    const int selected = tablepanel_selected_rows(ui->table);
    // tr() puts the row count in place of %n, and arg() then replaces %1: 12 rows with 3 selected
    // read "12 camera(s), 3 selected" when no translation is loaded.
    ui->labelSelection->setText(tr("%n camera(s), %1 selected", nullptr, rows).arg(selected));
}

// Copies the options into the controls, the reverse of handleOptionsUpdated().
void CameraDBWidget::populateOptions() {
    const Options& options = AppContext().options();
    const QList<QWidget*> controls = {ui->check_autoConnect,         ui->check_autoSynchroniseTime,
                                      ui->check_autoImport,          ui->check_showMismatchWarning,
                                      ui->check_showCameraLostPopup, ui->combo_defaultStorage,
                                      ui->combo_defaultControlMode,  ui->combo_defaultFocusMode};
    // That handler saves all controls at once. Without the block, the first box to change here
    // would write the old state of the controls not yet set over the very options being read.
    for (QWidget* control : controls)
        control->blockSignals(true);
    ui->check_autoConnect->setChecked(options.autoConnect);
    ui->check_autoSynchroniseTime->setChecked(options.autoSynchroniseTime);
    ui->check_autoImport->setChecked(options.autoImport);
    ui->check_showMismatchWarning->setChecked(options.showMismatchWarning);
    ui->check_showCameraLostPopup->setChecked(options.showCameraLostPopup);
    set_camera_combo_text(ui->combo_defaultStorage, options.defaultStorage);
    set_camera_combo_text(ui->combo_defaultControlMode, options.defaultControlMode);
    set_camera_combo_text(ui->combo_defaultFocusMode, options.defaultFocusMode);
    for (QWidget* control : controls)
        control->blockSignals(false);
    ui->buttonFilters->blockSignals(true);
    ui->buttonFilters->setChecked(options.cameradbShowFilters);
    ui->buttonFilters->blockSignals(false);
    // With the button's signals blocked, its toggle does not reach the bar, so the bar is set
    // directly.
    ui->filterBar->setVisible(options.cameradbShowFilters);
}

// Serves each of the connected controls: it does not ask which one changed but copies them all,
// then applies the options once.
void CameraDBWidget::handleOptionsUpdated() {
    Options& options = AppContext().options();
    options.autoConnect = ui->check_autoConnect->isChecked();
    options.autoSynchroniseTime = ui->check_autoSynchroniseTime->isChecked();
    options.autoImport = ui->check_autoImport->isChecked();
    options.showMismatchWarning = ui->check_showMismatchWarning->isChecked();
    options.showCameraLostPopup = ui->check_showCameraLostPopup->isChecked();
    from_qstring(ui->combo_defaultStorage->currentText(), options.defaultStorage);
    from_qstring(ui->combo_defaultControlMode->currentText(), options.defaultControlMode);
    from_qstring(ui->combo_defaultFocusMode->currentText(), options.defaultFocusMode);
    options.cameradbShowFilters = ui->buttonFilters->isChecked();
    options.apply();
}

void CameraDBWidget::addDebugCamera() {
    GUIApplication* gui = AppContext().gui();
    MainWindow::selectTestPhotoFolder(gui ? gui->mainWindow() : nullptr);
}

void CameraDBWidget::populateGroupCombo() {
    m_groupRefill->drop();
    // Keeps the refill from running handleFilterGroupChanged(), which would save the entries
    // passed through on the way.
    const QSignalBlocker blocker(ui->comboCameraGroup);
    // A filled combo has at least "ALL" and so a current entry. An index below 0 means the first
    // fill, which starts from the saved name; later fills keep what is selected now.
    const QString keep = ui->comboCameraGroup->currentIndex() < 0
                             ? to_qstring(AppContext().options().cameradbFilterGroup)
                             : ui->comboCameraGroup->currentData(Qt::UserRole).toString();
    const QString group = fill_camera_filter_combo(ui->comboCameraGroup, kSelectGroups, keep);
    // If the kept group no longer exists, the name comes back empty and the filter goes off. The
    // saved option is left alone, so the next start looks for that group again.
    m_filterModel.setGroup(group);
    m_filterModel.filterGroup(!group.isEmpty());
}

void CameraDBWidget::populateNodeCombo() {
    m_nodeRefill->drop();
    const QSignalBlocker blocker(ui->comboNode);
    // As for the groups: the saved name counts only for the first fill, the current entry after
    // that.
    const QString keep = ui->comboNode->currentIndex() < 0
                             ? to_qstring(AppContext().options().cameradbFilterNode)
                             : ui->comboNode->currentData(Qt::UserRole).toString();
    const QString node = fill_camera_filter_combo(ui->comboNode, kSelectNodes, keep);
    m_filterModel.setNode(node);
    m_filterModel.filterNode(!node.isEmpty());
}

// Runs on a change of entry outside a refill, and unlike populateGroupCombo() also saves the name.
void CameraDBWidget::handleFilterGroupChanged() {
    const QString group = ui->comboCameraGroup->currentData(Qt::UserRole).toString();
    m_filterModel.setGroup(group);
    // An empty name is the data of "ALL" and switches the filter off; it does not select cameras
    // without a group.
    m_filterModel.filterGroup(!group.isEmpty());
    Options& options = AppContext().options();
    from_qstring(group, options.cameradbFilterGroup);
    options.apply();
}

// The node counterpart of handleFilterGroupChanged(): filters by the entry's data, then saves it.
void CameraDBWidget::handleFilterNodeChanged() {
    const QString node = ui->comboNode->currentData(Qt::UserRole).toString();
    m_filterModel.setNode(node);
    m_filterModel.filterNode(!node.isEmpty());
    Options& options = AppContext().options();
    from_qstring(node, options.cameradbFilterNode);
    options.apply();
}

// Builds two results from the checked entries: the status numbers for the filter model and the
// names for the options.
void CameraDBWidget::handleFilterStatusChanged() {
    QMenu* menu = ui->buttonFilterStatus->menu();
    if (menu == nullptr) return;
    QSet<int> statuses;
    QStringList names;
    const QList<QAction*> entries = menu->actions();
    for (QAction* action : entries) {
        if (!action->isChecked()) continue;
        statuses.insert(action->data().toInt());
        names.append(action->text());
    }
    // Nothing checked and everything checked both pass an empty set: with six entries, six checked
    // numbers are cleared, while two are passed on as they are. The names are not cleared, so the
    // full list is still saved and the menu comes back as it was left.
    if (statuses.isEmpty() || statuses.size() == entries.size()) statuses.clear();
    m_filterModel.setStatuses(statuses);
    Options& options = AppContext().options();
    from_qstring(names.join(','), options.cameradbFilterStatus);
    options.apply();
}

// Only the button is changed; its toggled signal hides the bar and saves the state. If it is
// already off, no signal is sent and nothing is saved.
void CameraDBWidget::hideFilters() {
    ui->buttonFilters->setChecked(false);
}

// ---- the camera-setting editor ----

CameraDBDelegate::CameraDBDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

CameraDBDelegate::~CameraDBDelegate() = default;

QWidget* CameraDBDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                        const QModelIndex& index) const {
    // Lets setEditorData() fill this new editor once.
    m_populateEditor = true;
    // CAMERAPROPERTYTYPE_Count stands for a column without a camera property, which gets Qt's
    // default editor. The same test in setEditorData() and setModelData() must agree with this
    // one, or an editor would be handled as the wrong kind.
    if (cameragrid_column_property(u32(index.column())) == CAMERAPROPERTYTYPE_Count)
        return QStyledItemDelegate::createEditor(parent, option, index);
    auto* combo = new QComboBox(parent);
    // activated is sent only for a pick by the user, even of the entry already current, so filling
    // the combo from code does not close it.
    connect(combo, &QComboBox::activated, this, &CameraDBDelegate::closeWidgetEditor);
    return combo;
}

void CameraDBDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    // The view calls this again when the cell's data changes while the editor is open. Only the
    // first call after createEditor() fills it; a later one would replace what the user is
    // choosing.
    if (!m_populateEditor) return;
    m_populateEditor = false;
    const CameraId cameraId = CameraGridModel::idFromIndex(index);
    if (cameraId.value <= 0) return;
    const CameraPropertyType type = cameragrid_column_property(u32(index.column()));
    if (type == CAMERAPROPERTYTYPE_Count) {
        QStyledItemDelegate::setEditorData(editor, index);
        tablepanel_editor_filled(editor);
        return;
    }
    SchemaContext schema;
    const CameraPropertyRecord property = schema.findCameraPropertyByCameraId(cameraId, type);
    auto* combo = qobject_cast<QComboBox*>(editor);
    if (combo == nullptr) return;
    const CameraRecord camera = schema.getCamera(cameraId);
    combo->clear();
    // Only these three statuses offer the property's values. With any other the combo stays empty
    // and disabled.
    if (camera.status == CAMERASTATUS_Ready || camera.status == CAMERASTATUS_Busy ||
        camera.status == CAMERASTATUS_Error) {
        for (u64 i = 0; i < stringarray_size(property.range); ++i)
            combo->addItem(to_qstring(stringarray_get(property.range, i)));
        // A value outside the range gives -1, which leaves the combo without a current entry
        // instead of showing a wrong one.
        combo->setCurrentIndex(
            combo->findText(to_qstring(property.value), Qt::MatchExactly | Qt::MatchCaseSensitive));
        combo->setEnabled(property.is_writeable);
        combo->hidePopup();
    } else {
        combo->setEnabled(false);
    }
    // Comes after the filling, so that setModelData() can tell the state shown at opening from a
    // choice by the user.
    tablepanel_editor_filled(combo);
}

void CameraDBDelegate::setModelData(QWidget* editor, QAbstractItemModel* model,
                                    const QModelIndex& index) const {
    // Left without a pick or an edit: the value shown at opening may be stale by now.
    if (tablepanel_editor_untouched(editor)) return;
    if (cameragrid_column_property(u32(index.column())) == CAMERAPROPERTYTYPE_Count) {
        QStyledItemDelegate::setModelData(editor, model, index);
        return;
    }
    auto* combo = qobject_cast<QComboBox*>(editor);
    if (combo == nullptr || model == nullptr) return;
    // The text itself is written, not the index, which means something only within this camera's
    // range.
    model->setData(index, combo->currentText(), Qt::EditRole);
}

// Ends the edit as soon as an entry is picked, without waiting for the editor to lose focus.
// sender() is the combo that createEditor() connected.
void CameraDBDelegate::closeWidgetEditor() {
    auto* editor = qobject_cast<QWidget*>(sender());
    // Must precede commitData: that signal makes the view call setModelData(), which skips an
    // editor still counted as untouched. Closing comes last because the view gives up the editor
    // then, and its text must have been read.
    tablepanel_editor_picked(editor);
    emit commitData(editor);
    emit closeEditor(editor, QAbstractItemDelegate::NoHint);
}

} // namespace qm
