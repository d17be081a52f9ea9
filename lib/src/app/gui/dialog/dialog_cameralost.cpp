// The camera-lost dialog.

#include "qm/app/gui/dialog/dialog_cameralost.h"

#include "qm/app/app_context.h"
#include "qm/app/gui/gui_application.h"
#include "qm/core/base.h"
#include "ui_dialog_cameralost.h"

#include <QHeaderView>

namespace qm {

namespace {

// The camera table's columns the dialog shows: Status, Name, Model, Serial.
constexpr int CAMERALOST_ColumnCount = 31;
// Indexes into the camera table. The constructor hides columns 0 to 30 first and then unhides
// these four, so a column missing from this list stays hidden.
constexpr int CAMERALOST_Shown[] = {0, 1, 5, 6};
constexpr int CAMERALOST_SortColumn = 6;

} // namespace

// The model is filtered to lost cameras, so its row count is the number of cameras still lost;
// checkConnection relies on that to close the dialog.
CameraLostDialog::CameraLostDialog(QWidget* parent) : Dialog(parent, "Warning") {
    m_model.setStatuses(QSet<int>{int(CAMERASTATUS_Lost)});
    m_model.setDynamicSortFilter(true);
    m_model.setSortCaseSensitivity(Qt::CaseSensitive);

    m_ui = new Ui::CameraLostDialog;
    m_ui->setupUi(this);

    QTableView* table = m_ui->table;
    table->setModel(&m_model);
    table->setSortingEnabled(true);
    table->sortByColumn(CAMERALOST_SortColumn, Qt::AscendingOrder);
    table->verticalHeader()->hide();
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    table->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    table->setAlternatingRowColors(true);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    QHeaderView* header = table->horizontalHeader();
    header->setSectionsMovable(true);
    header->setStretchLastSection(true);
    header->setSectionResizeMode(QHeaderView::Interactive);
    for (int column = 0; column < CAMERALOST_ColumnCount; ++column)
        table->setColumnHidden(column, true);
    for (int column : CAMERALOST_Shown)
        table->setColumnHidden(column, false);

    // QDialog::accept is virtual, so the button runs the override below, which stores the tick
    // box.
    connect(m_ui->button_Close, &QPushButton::clicked, this, &QDialog::accept);
    connect(&m_model, &QAbstractItemModel::rowsInserted, this, &CameraLostDialog::checkConnection);
    connect(&m_model, &QAbstractItemModel::rowsRemoved, this, &CameraLostDialog::checkConnection);

    GUIApplication* app = AppContext().gui();
    QM_ASSERT(app != nullptr);
    // The timer is only wired here and runs from show() on. With app as the receiver, Qt drops the
    // connection if app is destroyed first.
    if (app) connect(&m_timer, &QTimer::timeout, app, &GUIApplication::playCameraLostSound);
}

CameraLostDialog::~CameraLostDialog() {
    delete m_ui;
}

// The tick box means the opposite of the option, so it is inverted here and again in accept(). The
// first timed sound comes one interval after showing.
void CameraLostDialog::show() {
    m_ui->check_DisablePopup->setChecked(!AppContext().options().showCameraLostPopup);
    m_ui->button_Close->setFocus();
    m_timer.start(SoundIntervalMs);
    QWidget::show();
}

void CameraLostDialog::accept() {
    Options& options = AppContext().options();
    options.showCameraLostPopup = !m_ui->check_DisablePopup->isChecked();
    options.apply();
    m_timer.stop();
    QDialog::accept();
}

// Leaves the option as it was: a tick made before rejecting is not stored.
void CameraLostDialog::reject() {
    m_timer.stop();
    QDialog::reject();
}

// Closes the dialog once no lost camera is left. It names QDialog::accept explicitly to bypass the
// override above, so closing by itself never writes the options.
void CameraLostDialog::checkConnection() {
    if (m_model.rowCount() > 0) return;
    m_timer.stop();
    QDialog::accept();
}

} // namespace qm
