// The presets panel.

#include "qm/app/gui/widget/widget_presets.h"

#include "qm/app/app_context.h"
#include "qm/app/app_presets.h"
#include "qm/app/app_resources.h"
#include "qm/app/gui/dialog/dialog_addpreset.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/model/model_presets.h"
#include "qm/core/base.h"
#include "qm/core/string.h"
#include "ui_widget_presets.h"

#include <QGridLayout>
#include <QInputDialog>
#include <QLabel>
#include <QSortFilterProxyModel>
#include <QStringList>

namespace qm {

namespace {

// The titles of the details rows; row r shows column r + 1 of the presets model. Plain texts.
const char* const k_settingTitles[PresetControls::SettingCount] = {
    "Aperture:",      "Shutter Speed:", "ISO:",           "Exposure +/-:", "Quality:",
    "Metering Mode:", "White Balance:", "Colour Temp:",   "Focus Mode:",   "Drive Mode:",
    "Storage:",       "Control Mode:",  "Mirror Lockup:", "Pixel Shift:",
};

} // namespace

PresetControls::PresetControls(QWidget* parent) : QWidget(parent), m_ui(new Ui::PresetControls) {
    m_ui->setupUi(this);
    m_ui->button_Remove->setEnabled(false);
    m_ui->button_Apply->setEnabled(false);

    // The grid starts without a parent. setLayout() below hands it to groupSettings and moves the
    // labels there too, although they are created as children of the panel.
    auto* grid = new QGridLayout;
    for (int row = 0; row < SettingCount; ++row) {
        SettingLabels& labels = m_settingLabels[row];
        labels.title = new QLabel(QString::fromUtf8(k_settingTitles[row]), this);
        labels.title->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        labels.value = new QLabel(this);
        labels.value->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        grid->addWidget(labels.title, row, 0);
        grid->addWidget(labels.value, row, 1);
    }
    m_ui->groupSettings->setLayout(grid);

    m_presetsModel = new CameraPresetsModel(this);
    m_presetsProxy = new QSortFilterProxyModel(this);
    m_presetsProxy->setSourceModel(m_presetsModel);
    // Dynamic sorting keeps the rows ordered as presets are added or renamed. The comparison goes
    // by character code, so "Zoo" comes before "apple". Combo box indexes are rows of this proxy,
    // not of m_presetsModel, and the slots below depend on that.
    m_presetsProxy->setDynamicSortFilter(true);
    m_presetsProxy->setSortCaseSensitivity(Qt::CaseSensitive);
    m_presetsProxy->sort(CAMERAPRESETSCOLUMN_Name, Qt::AscendingOrder);
    m_ui->comboCameraPreset->setModel(m_presetsProxy);
    m_ui->comboCameraPreset->setModelColumn(CAMERAPRESETSCOLUMN_Name);

    connect(m_ui->button_Add, &QPushButton::clicked, this, &PresetControls::showAddPresetDialog);
    connect(m_ui->button_Remove, &QPushButton::clicked, this, &PresetControls::deleteCameraPreset);
    connect(m_ui->button_Apply, &QPushButton::clicked, this, &PresetControls::applyCameraPreset);
    // activated comes from a choice made by the user, even when the same entry is picked again,
    // and it sends the preset to the camera. currentIndexChanged also follows changes made in
    // code, so it refreshes the details and applies nothing.
    connect(m_ui->comboCameraPreset, &QComboBox::activated, this, &PresetControls::activateCameraPreset);
    connect(m_ui->comboCameraPreset, &QComboBox::currentIndexChanged, this,
            &PresetControls::updateCameraPreset);
    // The combo box connected itself to the proxy in setModel(), before these connections, so it
    // has already taken in new rows when the panel's slots run.
    connect(m_presetsProxy, &QAbstractItemModel::rowsInserted, this, &PresetControls::updateCameraPresetRow);
    connect(m_presetsProxy, &QAbstractItemModel::dataChanged, this, &PresetControls::updateCameraPresetData);

    // setModel() chose its entry before the signals were connected, so the first fill of the
    // details is done by hand.
    updateCameraPreset(m_ui->comboCameraPreset->currentIndex());
}

PresetControls::~PresetControls() {
    // This frees the form's structure of pointers. The widgets it points to are children of the
    // panel and go with it.
    delete m_ui;
}

// Rows run from 0 to SettingCount - 1; for others the result is null, which the caller has to
// expect.
QLabel* PresetControls::settingTitle(int row) const {
    return row >= 0 && row < SettingCount ? m_settingLabels[row].title : nullptr;
}

QLabel* PresetControls::settingValue(int row) const {
    return row >= 0 && row < SettingCount ? m_settingLabels[row].value : nullptr;
}

void PresetControls::showAddPresetDialog() {
    // The dialog is built on first use and kept; its camera settings are loaded anew at each
    // press.
    if (!m_addPresetDialog) m_addPresetDialog = new AddPresetDialog(this);
    m_addPresetDialog->loadCameraSettings();
}

void PresetControls::applyCameraPreset() {
    GUIApplication* app = AppContext().gui();
    QM_ASSERT(app != nullptr);
    if (!app) return;
    // The id comes from the current entry's user role. Without a current entry the variant is
    // invalid and the id becomes 0.
    const s64 id = m_ui->comboCameraPreset->currentData(Qt::UserRole).toLongLong();
    AppContext().presets().apply(id, *app->actions());
}

void PresetControls::deleteCameraPreset() {
    QComboBox* list = m_ui->comboCameraPreset;
    if (!list->currentText().isEmpty()) {
        QStringList names;
        // The names are gathered in combo box order, so currentIndex() preselects the same preset
        // in the dialog.
        for (int i = 0; i < list->count(); ++i)
            names << list->itemText(i);
        bool ok = false;
        const QString chosen = QInputDialog::getItem(this, QString::fromUtf8("Delete Camera Preset"),
                                                     QString::fromUtf8("Select camera preset to delete:"),
                                                     names, list->currentIndex(), false, &ok);
        // Cancelling leaves the presets as they were, so the buttons need no update either.
        if (!ok || chosen.isEmpty()) return;
        String name;
        from_qstring(chosen, name);
        AppContext().presets().remove(name);
    }
    enableButtons();
}

void PresetControls::activateCameraPreset(int index) {
    // The details are brought up to date first; applyCameraPreset() then reads the combo box's
    // current entry, which is this index.
    updateCameraPreset(index);
    applyCameraPreset();
}

void PresetControls::updateCameraPreset(int index) {
    QComboBox* list = m_ui->comboCameraPreset;
    // setCurrentIndex() emits currentIndexChanged, which enters this method again. The nested call
    // finds the index already current and goes on to fill the details, so the recursion stops
    // after one level.
    if (index != list->currentIndex()) list->setCurrentIndex(index);
    enableButtons();
    // An empty current text stands for no preset: the titles are greyed and the old values
    // removed.
    if (list->currentText().isEmpty()) {
        for (SettingLabels& labels : m_settingLabels) {
            labels.title->setEnabled(false);
            labels.value->clear();
        }
        return;
    }
    for (int row = 0; row < SettingCount; ++row) {
        const QString text = m_presetsProxy->index(index, row + 1).data(Qt::DisplayRole).toString();
        // A setting the preset leaves empty keeps its row, with the title greyed.
        m_settingLabels[row].title->setEnabled(!text.isEmpty());
        m_settingLabels[row].value->setText(text);
    }
}

// The first inserted row becomes current, so a newly added preset is shown at once without being
// applied.
void PresetControls::updateCameraPresetRow(const QModelIndex&, int first, int) {
    updateCameraPreset(first);
}

void PresetControls::updateCameraPresetData(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                                            const QList<int>&) {
    // One changed preset becomes current. A change over several rows (the model refreshing every
    // row, as after another preset's settings were deleted) names no preset: the current one stays
    // and its details are read again.
    updateCameraPreset(topLeft.row() == bottomRight.row() ? topLeft.row()
                                                          : m_ui->comboCameraPreset->currentIndex());
}

void PresetControls::enableButtons() {
    // Both buttons depend on whether the list has rows, not on which one is current.
    const bool any = m_presetsProxy->rowCount() > 0;
    m_ui->button_Remove->setEnabled(any);
    m_ui->button_Apply->setEnabled(any);
}

} // namespace qm
