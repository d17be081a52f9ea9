// The backup panel: the list of photos with a backup state, its count, the backup commands and the
// backup options.

#include "qm/app/gui/widget/widget_backup.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/app_resources.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/gui_menus.h"
#include "qm/app/gui/gui_oncepertick.h"
#include "qm/app/gui/gui_scopes.h"
#include "qm/app/gui/model/model_photogrid.h"
#include "qm/app/gui/widget/tablepanel.h"
#include "qm/core/file.h"
#include "qm/core/path.h"
#include "qm/core/string.h"

#include "ui_widget_backup.h"

#include <QFileDialog>
#include <QHeaderView>
#include <QSet>

namespace qm {

BackupWidget::BackupWidget(QWidget* parent) : QWidget(parent) {
    ui = new Ui::BackupWidget;
    ui->setupUi(this);
    GUIApplication* app = AppContext().gui();
    QM_ASSERT(app != nullptr);

    m_statusRefresh = new OncePerTick(this, [this] { writeStatus(); });
    tablepanel_options_dropdown(this, ui->buttonOptions, ui->optionsPanel);

    // Only photos that are shown, saved, still on the camera or the local disk and have a backup state.
    m_filterModel.showHidden(false);
    m_filterModel.setFilterLocations({QStringLiteral("Camera"), QStringLiteral("Local Disk")});
    m_filterModel.showOnCard(false);
    m_filterModel.showNotBackedUp(false);
    m_filterModel.setDynamicSortFilter(true);
    m_filterModel.setSortCaseSensitivity(Qt::CaseSensitive);

    tablepanel_setup_table(ui->table, &m_filterModel, PHOTOGRIDCOLUMN_Added, nullptr);
    QHeaderView* header = ui->table->horizontalHeader();
    tablepanel_restore_header(header, BufferScope());
    for (int column = 0; column < header->count(); ++column)
        header->setSectionHidden(column, column != PHOTOGRIDCOLUMN_Name && column != PHOTOGRIDCOLUMN_Backup);
    header->moveSection(header->visualIndex(PHOTOGRIDCOLUMN_Backup), 0);

    // The photo menu takes the table's selection into the commands object and is the table's
    // context menu.
    auto* photoMenu = new PhotoMenu(&m_actions, this);
    ui->table->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(ui->table->selectionModel(), &QItemSelectionModel::selectionChanged, photoMenu,
            &PhotoMenu::setPhotoSelection);
    connect(ui->table, &QWidget::customContextMenuRequested, photoMenu, &PhotoMenu::popupFromTable);

    if (app != nullptr) connect(app, &GUIApplication::optionsChanged, this, &BackupWidget::populateOptions);
    // The check boxes are written at once; the folder only when its editing is finished, so a
    // half-typed folder never receives a backup.
    for (QCheckBox* box : {ui->check_autoBackup, ui->check_overwriteBackup})
        connect(box, &QCheckBox::toggled, this, &BackupWidget::commitOptions);
    connect(ui->text_backupPath, &QLineEdit::editingFinished, this, &BackupWidget::commitOptions);
    connect(ui->table, &QTableView::activated, &m_actions, &Actions::photoActivate);
    connect(ui->button_backupNow, &QPushButton::clicked, this, &BackupWidget::backupNow);
    connect(ui->button_cancelBackup, &QPushButton::clicked, &m_actions, &Actions::photoCancelBackup);
    if (app != nullptr)
        connect(ui->buttonRefresh, &QToolButton::clicked, this, [app] {
            if (app->photoModel() != nullptr) app->photoModel()->reload();
        });
    connect(ui->button_browse, &QPushButton::clicked, this, &BackupWidget::browseBackupPath);
    connect(ui->button_select, &QPushButton::clicked, this, &BackupWidget::selectBackupPath);
    // With automatic backup the list holds the whole day's saved photos and every backup changes its
    // row two or three times (queued, running, done): the count reads only the rows a change names,
    // and the label is written once for all the changes of a tick.
    connect(&m_filterModel, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex& parent, int first, int last) {
                if (parent.isValid()) return;
                m_listed += last - first + 1;
                countRows(first, last);
                m_statusRefresh->ask();
            });
    connect(&m_filterModel, &QAbstractItemModel::rowsAboutToBeRemoved, this,
            [this](const QModelIndex& parent, int first, int last) {
                if (parent.isValid()) return;
                m_listed -= last - first + 1;
                forgetRows(first, last);
                m_statusRefresh->ask();
            });
    // A backup that ends changes its row's state.
    connect(&m_filterModel, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex& topLeft, const QModelIndex& bottomRight) {
                if (topLeft.parent().isValid() || topLeft.column() > int(PHOTOGRIDCOLUMN_Backup) ||
                    bottomRight.column() < int(PHOTOGRIDCOLUMN_Backup))
                    return;
                countRows(topLeft.row(), bottomRight.row());
                m_statusRefresh->ask();
            });
    // A reload resets the rows rather than inserting them.
    connect(&m_filterModel, &QAbstractItemModel::modelReset, this, &BackupWidget::checkStatus);
    // A new order lists the same rows; rows that came or went without their own signals are counted
    // again.
    connect(&m_filterModel, &QAbstractItemModel::layoutChanged, this, [this] {
        if (m_filterModel.rowCount() != m_listed) checkStatus();
    });

    populateOptions();
    checkStatus();
}

BackupWidget::~BackupWidget() {
    // No late signal of the proxy or the table reaches the panel while the form goes.
    disconnect(&m_filterModel, nullptr, this, nullptr);
    if (ui->table->selectionModel() != nullptr)
        disconnect(ui->table->selectionModel(), nullptr, this, nullptr);
    disconnect(ui->text_backupPath, nullptr, this, nullptr);
    delete ui;
    ui = nullptr;
}

void BackupWidget::populateOptions() {
    if (ui == nullptr) return;
    const Options& options = AppContext().options();
    if (options.version == m_optionsVersion) return;
    m_optionsVersion = options.version;
    const SignalBlockers blockers({ui->check_autoBackup, ui->check_overwriteBackup, ui->text_backupPath});
    ui->check_autoBackup->setChecked(options.autoBackup);
    ui->check_overwriteBackup->setChecked(options.overwriteBackup);
    // A folder the user is still typing is kept: it is theirs until they finish or leave it.
    if (!ui->text_backupPath->isModified())
        ui->text_backupPath->setText(folder_to_qstring(options.backupPath));
}

void BackupWidget::commitOptions() {
    if (ui == nullptr) return;
    Options& options = AppContext().options();
    options.autoBackup = ui->check_autoBackup->isChecked();
    options.overwriteBackup = ui->check_overwriteBackup->isChecked();
    if (sender() == ui->check_autoBackup || sender() == ui->check_overwriteBackup) {
        // A check box commits itself only: a folder still being typed is not taken with it.
        if (!ui->text_backupPath->isModified())
            folder_from_qstring(ui->text_backupPath->text(), options.backupPath);
    } else {
        folder_from_qstring(ui->text_backupPath->text(), options.backupPath);
        ui->text_backupPath->setModified(false);
    }
    options.apply();
    // The panel's own change is already in its controls.
    m_optionsVersion = options.version;
}

void BackupWidget::checkStatus() {
    if (ui == nullptr) return;
    m_counted.clear();
    m_done = 0;
    m_failed = 0;
    m_listed = m_filterModel.rowCount();
    countRows(0, m_listed - 1);
    writeStatus();
}

void BackupWidget::countRows(int first, int last) {
    for (int row = first; row <= last; ++row) {
        const PhotoId photoId = PhotoGridModel::idFromIndex(m_filterModel.index(row, 0));
        const QString state = m_filterModel.index(row, PHOTOGRIDCOLUMN_Backup).data().toString();
        setCounted(photoId.value, state == QLatin1String("Complete") ? Counted::Done
                                  : state == QLatin1String("Failed") ? Counted::Failed
                                                                     : Counted::Neither);
    }
}

void BackupWidget::forgetRows(int first, int last) {
    for (int row = first; row <= last; ++row)
        setCounted(PhotoGridModel::idFromIndex(m_filterModel.index(row, 0)).value, Counted::Neither);
}

void BackupWidget::setCounted(s64 photoId, Counted counted) {
    const auto found = m_counted.find(photoId);
    if (found != m_counted.end()) {
        --(found->second == Counted::Done ? m_done : m_failed);
        m_counted.erase(found);
    }
    if (counted == Counted::Neither) return;
    m_counted.emplace(photoId, counted);
    ++(counted == Counted::Done ? m_done : m_failed);
}

void BackupWidget::writeStatus() {
    if (ui == nullptr) return;
    m_statusRefresh->drop();
    QString text = m_done == 0   ? tr("No photos backed up")
                   : m_done == 1 ? tr("1 photo backed up")
                                 : tr("%1 photos backed up").arg(m_done);
    if (m_failed > 0) text += tr(", %1 failed").arg(m_failed);
    ui->label_status->setText(text);
}

void BackupWidget::backupNow() {
    if (ui == nullptr) return;
    if (!folder_not_empty(AppContext().options().backupPath)) {
        selectBackupPath();
        if (!folder_not_empty(AppContext().options().backupPath)) return;
    }
    m_actions.photoBackupAll();
}

void BackupWidget::browseBackupPath() {
    if (ui == nullptr) return;
    const QString text = ui->text_backupPath->text();
    if (text.isEmpty()) return;
    String path;
    from_qstring(text, path);
    if (!filesys_exists(path)) filesys_mkdir(path);
    desktop_reveal_file(path);
}

void BackupWidget::selectBackupPath() {
    if (ui == nullptr) return;
    const CurrentFolderKeeper keeper;
    QString start = ui->text_backupPath->text();
    if (start.isEmpty()) start = folder_to_qstring(AppContext().options().photoPath);
    const QString chosen =
        QFileDialog::getExistingDirectory(this, tr("Select the folder to use for backing up photos"), start,
                                          QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    if (chosen.isEmpty()) return;
    {
        const QSignalBlocker blocker(ui->text_backupPath);
        ui->text_backupPath->setText(chosen);
    }
    commitOptions();
}

} // namespace qm
