// The options drop-down of a live view panel.

#include "qm/app/gui/widget/widget_liveviewoptions.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/app_resources.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/gui_scopes.h"
#include "qm/app/gui/model/model_cameragrid.h"
#include "qm/app/gui/model/model_filteredcamera.h"
#include "qm/core/file.h"
#include "qm/core/path.h"
#include "qm/schema/records.h"
#include "qm/schema/schema_context.h"
#include "ui_widget_liveviewoptions.h"

#include <QFileDialog>

#include <vector>

namespace qm {

namespace {

// Edits the stored settings of one live view panel, picked by its index from the application's
// options. handleOptionsChanged copies the record into the controls with their signals blocked,
// and updateOptions copies the controls back into the record; both then emit optionsUpdated for
// the panel that owns this widget. An empty camera string in the record means the panel follows
// the application's active camera, otherwise it holds the uuid of a fixed one. The camera in use
// is read from the controls, so they must be filled before cameraId is asked.
CameraId active_camera() {
    GUIApplication* gui = AppContext().gui();
    return gui ? gui->actions()->cameraId() : CameraId();
}

} // namespace

LiveviewOptionsWidget::LiveviewOptionsWidget(s32 index, QWidget* parent)
    : QWidget(parent), ui(new Ui::LiveviewOptionsWidget), m_index(index) {
    QM_ASSERT_AS(index >= 0 && index < LIVEVIEW_NumPanels, "index >= 0 && index < LIVEVIEW_NumPanels");
    // The index selects an element of the settings array in settings(), so one out of range falls
    // back to the first panel.
    if (index < 0 || index >= LIVEVIEW_NumPanels) m_index = 0;
    ui->setupUi(this);
    // Fixed at the size of the form's own text, before setPercentLabels replaces it, so the layout
    // does not shift as the digits change.
    ui->label_brightnessBoost->setFixedSize(ui->label_brightnessBoost->sizeHint());
    ui->label_overlayTransparency->setFixedSize(ui->label_overlayTransparency->sizeHint());

    // Every camera of the catalogue, whatever its status, by name.
    m_cameraModel = new FilteredCameraModel();
    m_cameraModel->filterGroup(false);
    m_cameraModel->setDynamicSortFilter(true);
    m_cameraModel->setSortCaseSensitivity(Qt::CaseSensitive);
    // Column 1 is both the sort key and the column the combo box shows. Sorting is dynamic, so a
    // row number is no lasting name for a camera; the lookups below go by id or uuid.
    m_cameraModel->sort(1, Qt::AscendingOrder);
    // Setting a model can select a row by itself. The edit signals are connected further down, so
    // this does not reach the stored settings.
    ui->combo_cameraList->setModel(m_cameraModel);
    ui->combo_cameraList->setModelColumn(1);

    GUIApplication* gui = AppContext().gui();
    if (gui) {
        connect(gui, &GUIApplication::optionsChanged, this, &LiveviewOptionsWidget::handleOptionsChanged);
        // While the panel follows the active camera, updateOptions moves the combo box to the new
        // one and tells the panel.
        connect(gui->actions(), &Actions::cameraSelectionChanged, this,
                &LiveviewOptionsWidget::updateOptions);
    }
    connect(ui->check_useActiveCamera, &QCheckBox::toggled, this, &LiveviewOptionsWidget::updateOptions);
    connect(ui->combo_cameraList, &QComboBox::currentIndexChanged, this,
            &LiveviewOptionsWidget::updateOptions);
    for (QCheckBox* check : {ui->check_mouseWheelFocus, ui->check_showIndicator, ui->check_showStatistics,
                             ui->check_applyPhotoRotation, ui->check_applyCameraRotation,
                             ui->check_applyMirror, ui->check_showOverlay, ui->check_showGrid})
        connect(check, &QCheckBox::toggled, this, &LiveviewOptionsWidget::updateOptions);
    connect(ui->slider_brightnessBoost, &QSlider::valueChanged, this, &LiveviewOptionsWidget::updateOptions);
    connect(ui->slider_overlayTransparency, &QSlider::valueChanged, this,
            &LiveviewOptionsWidget::updateOptions);
    connect(ui->spin_gridRows, &QSpinBox::valueChanged, this, &LiveviewOptionsWidget::updateOptions);
    connect(ui->spin_gridColumns, &QSpinBox::valueChanged, this, &LiveviewOptionsWidget::updateOptions);
    connect(ui->button_selectOverlayImage, &QPushButton::clicked, this,
            &LiveviewOptionsWidget::selectOverlayImage);

    // Fills the controls from the record. Until this has run, an edit would store the form's
    // defaults.
    handleOptionsChanged();
}

LiveviewOptionsWidget::~LiveviewOptionsWidget() {
    // The combo box follows the model's destruction.
    delete m_cameraModel;
    m_cameraModel = nullptr;
    delete ui;
    ui = nullptr;
}

// Gives a reference into the application's options, not a copy, so writes through it take effect
// at once, even though the method is const.
LiveviewSettings& LiveviewOptionsWidget::settings() const {
    return AppContext().options().liveview[size_t(m_index)];
}

// Answers from the controls, not from the record. The id is invalid if no row is selected or, when
// following, if there is no application object.
CameraId LiveviewOptionsWidget::cameraId() const {
    if (ui->check_useActiveCamera->isChecked()) return active_camera();
    const int row = ui->combo_cameraList->currentIndex();
    if (row < 0) return CameraId();
    return CameraGridModel::idFromIndex(m_cameraModel->index(row, ui->combo_cameraList->modelColumn()));
}

void LiveviewOptionsWidget::setPercentLabels(const LiveviewSettings& record) {
    ui->label_brightnessBoost->setText(QString::asprintf("%d %%", record.brightnessBoost));
    ui->label_overlayTransparency->setText(QString::asprintf("%d %%", record.overlayTransparency));
}

// Looks the camera up by id and leaves the selection alone if it is not listed. Both callers block
// the combo box first, since the row change would otherwise run updateOptions.
void LiveviewOptionsWidget::selectComboCamera(CameraId cameraId) {
    if (cameraId.value <= 0) return;
    const int column = ui->combo_cameraList->modelColumn();
    for (int row = 0; row < m_cameraModel->rowCount(); ++row) {
        if (CameraGridModel::idFromIndex(m_cameraModel->index(row, column)) == cameraId) {
            ui->combo_cameraList->setCurrentIndex(row);
            return;
        }
    }
}

void LiveviewOptionsWidget::handleOptionsChanged() {
    // Holds every control whose signal leads to updateOptions. If one were left out, setting it
    // would store the controls not yet filled over the record being read. A new control has to be
    // added here too.
    const SignalBlockers blockers{ui->check_mouseWheelFocus,
                                  ui->check_showIndicator,
                                  ui->check_showStatistics,
                                  ui->check_applyPhotoRotation,
                                  ui->check_applyCameraRotation,
                                  ui->check_applyMirror,
                                  ui->check_showOverlay,
                                  ui->check_showGrid,
                                  ui->slider_brightnessBoost,
                                  ui->slider_overlayTransparency,
                                  ui->check_useActiveCamera,
                                  ui->combo_cameraList,
                                  ui->spin_gridRows,
                                  ui->spin_gridColumns};
    const LiveviewSettings& record = settings();
    const bool followActive = string_is_empty(record.camera);

    ui->check_mouseWheelFocus->setChecked(record.mouseWheelFocus);
    ui->check_showIndicator->setChecked(record.showIndicator);
    ui->check_showStatistics->setChecked(record.showStatistics);
    ui->check_applyPhotoRotation->setChecked(record.applyPhotoRotation);
    ui->check_applyCameraRotation->setChecked(record.applyCameraRotation);
    ui->check_applyMirror->setChecked(record.applyMirror);
    ui->check_showOverlay->setChecked(record.showOverlay);
    ui->check_showGrid->setChecked(record.showGrid);
    // The slider moves in steps of ten percent: 150 is shown at 15, and updateOptions stores 15 as
    // 150 again.
    ui->slider_brightnessBoost->setValue(record.brightnessBoost / 10);
    ui->slider_overlayTransparency->setValue(record.overlayTransparency);
    setPercentLabels(record);
    ui->check_useActiveCamera->setChecked(followActive);
    // While following, the list is greyed but still shows which camera is active.
    ui->combo_cameraList->setEnabled(!followActive);
    ui->spin_gridRows->setValue(record.gridRows);
    ui->spin_gridColumns->setValue(record.gridColumns);

    if (followActive) {
        selectComboCamera(active_camera());
    } else {
        const SchemaContext schema;
        const int column = ui->combo_cameraList->modelColumn();
        // The record holds a uuid, so the camera behind each row is fetched to compare it. Rows
        // without a valid id are skipped, and if none matches the selection stays as it is.
        for (int row = 0; row < m_cameraModel->rowCount(); ++row) {
            const CameraId id = CameraGridModel::idFromIndex(m_cameraModel->index(row, column));
            if (id.value <= 0) continue;
            if (string_eq(schema.getCamera(id).uuid, record.camera)) {
                ui->combo_cameraList->setCurrentIndex(row);
                break;
            }
        }
    }
    // Sent even if no value differs; the panel compares the camera itself and repaints.
    emit optionsUpdated();
}

void LiveviewOptionsWidget::updateOptions() {
    // selectComboCamera below may change the row, and that signal would start this method again
    // from within.
    const SignalBlockers blockers{ui->check_useActiveCamera, ui->combo_cameraList};
    LiveviewSettings& record = settings();
    record.mouseWheelFocus = ui->check_mouseWheelFocus->isChecked();
    record.showIndicator = ui->check_showIndicator->isChecked();
    record.showStatistics = ui->check_showStatistics->isChecked();
    record.applyPhotoRotation = ui->check_applyPhotoRotation->isChecked();
    record.applyCameraRotation = ui->check_applyCameraRotation->isChecked();
    record.applyMirror = ui->check_applyMirror->isChecked();
    record.showOverlay = ui->check_showOverlay->isChecked();
    record.showGrid = ui->check_showGrid->isChecked();
    record.brightnessBoost = ui->slider_brightnessBoost->value() * 10;
    record.overlayTransparency = ui->slider_overlayTransparency->value();
    record.gridRows = ui->spin_gridRows->value();
    record.gridColumns = ui->spin_gridColumns->value();
    setPercentLabels(record);
    const bool followActive = ui->check_useActiveCamera->isChecked();
    ui->combo_cameraList->setEnabled(!followActive);

    if (followActive) {
        // Clearing the uuid is what marks the record as following; no separate flag is stored.
        record.camera = String();
        selectComboCamera(active_camera());
    } else {
        const int row = ui->combo_cameraList->currentIndex();
        const CameraId id = row < 0 ? CameraId()
                                    : CameraGridModel::idFromIndex(
                                          m_cameraModel->index(row, ui->combo_cameraList->modelColumn()));
        // Without a valid row the stored camera is kept as it was.
        if (id.value > 0) record.camera = SchemaContext().getCamera(id).uuid;
    }
    emit optionsUpdated();
}

void LiveviewOptionsWidget::selectOverlayImage() {
    const CurrentFolderKeeper keeper;
    LiveviewSettings& record = settings();
    QString start;
    // The dialog opens at the present overlay image if that file still exists, otherwise in the
    // photo folder.
    if (!string_is_empty(record.overlayImage) && filesys_exists(record.overlayImage))
        start = to_qstring(record.overlayImage);
    else
        start = QString::fromUtf8(folder_cstr(AppContext().options().photoPath));
    const QString file =
        QFileDialog::getOpenFileName(this, tr("Select Overlay Image"), start, tr("All Files (*.*)"));
    // A cancelled dialog returns an empty name, and the former image is kept.
    if (file.isEmpty()) return;
    // The bytes are kept in a local because constData points into them. The length passed on is in
    // bytes, not characters: a name with one "ä" is one byte longer than it looks.
    const QByteArray utf8 = file.toUtf8();
    record.overlayImage = String(utf8.constData(), u64(utf8.size()));
    // This makes the panel repaint, and its render loads the new path if the overlay is switched
    // on.
    emit optionsUpdated();
}

} // namespace qm
