/*
 * Two option panels edit the application's shared DashboardOptions through check boxes, a spin box
 * and sliders. Each runs the same cycle: populateOptions copies the options into the controls
 * while their signals are blocked, and a user's change goes to updateOptions, which writes that
 * panel's controls back and then announces the change. The application's optionsChanged signal
 * leads back to populateOptions, so a panel also follows changes made elsewhere. The options are
 * fetched by reference in each call; the panels keep no copy.
 */
#include "qm/app/gui/widget/widget_dashboardoptions.h"

#include "app/gui/gui_shared.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gui_application.h"
#include "qm/core/base.h"
#include "ui_widget_dashboardlvoptions.h"
#include "ui_widget_dashboardoptions.h"

#include <QSignalBlocker>

namespace qm {
namespace {

// The application's optionsChanged reaches populateOptions; null (asserted) leaves it unconnected.
GUIApplication* connect_options_changed(QObject* panel, const char* slot) {
    GUIApplication* gui = AppContext().gui();
    QM_ASSERT(gui != nullptr);
    if (gui) QObject::connect(gui, SIGNAL(optionsChanged()), panel, slot);
    return gui;
}

} // namespace

// setupUi comes first because it creates the check boxes that the connections and populateOptions
// use.
DashboardOptionsWidget::DashboardOptionsWidget(QWidget* parent)
    : QWidget(parent), m_ui(new Ui::DashboardOptionsWidget) {
    m_ui->setupUi(this);
    connect_options_changed(this, SLOT(populateOptions()));
    for (QCheckBox* check :
         {m_ui->check_showPhotos, m_ui->check_applyPhotoRotation, m_ui->check_applyCameraRotation})
        connect(check, &QCheckBox::toggled, this, &DashboardOptionsWidget::updateOptions);
    populateOptions();
}

DashboardOptionsWidget::~DashboardOptionsWidget() {
    delete m_ui;
}

void DashboardOptionsWidget::populateOptions() {
    const DashboardOptions& options = dashboard_options();
    {
        // Unblocked, the first box to change would run updateOptions while the others still show
        // old values, and those would overwrite the options being read here.
        const QSignalBlocker photos(m_ui->check_showPhotos);
        const QSignalBlocker photoRotation(m_ui->check_applyPhotoRotation);
        const QSignalBlocker cameraRotation(m_ui->check_applyCameraRotation);
        m_ui->check_showPhotos->setChecked(options.showPhotos);
        m_ui->check_applyPhotoRotation->setChecked(options.applyPhotoRotation);
        m_ui->check_applyCameraRotation->setChecked(options.applyCameraRotation);
        // The blockers cover the check boxes, not the panel itself, so this signal still goes out.
        emit optionsUpdated();
    }
}

// Writes all three options whichever box was toggled, so the boxes must already mirror the
// options; the constructor and optionsChanged see to that.
void DashboardOptionsWidget::updateOptions() {
    DashboardOptions& options = dashboard_options();
    options.showPhotos = m_ui->check_showPhotos->isChecked();
    options.applyPhotoRotation = m_ui->check_applyPhotoRotation->isChecked();
    options.applyCameraRotation = m_ui->check_applyCameraRotation->isChecked();
    emit optionsUpdated();
    emit_options_changed();
}

DashboardLVOptionsWidget::DashboardLVOptionsWidget(QWidget* parent)
    : QWidget(parent), m_ui(new Ui::DashboardLVOptionsWidget) {
    m_ui->setupUi(this);
    // The labels keep the width of "000 %" whatever value they show.
    for (QLabel* label : {m_ui->label_overlayTransparency, m_ui->label_brightnessBoost})
        label->setFixedSize(label->sizeHint());
    connect_options_changed(this, SLOT(populateOptions()));
    connect(m_ui->check_showLiveview, &QCheckBox::toggled, this, &DashboardLVOptionsWidget::updateOptions);
    connect(m_ui->spin_photoReviewTime, &QSpinBox::valueChanged, this,
            &DashboardLVOptionsWidget::updateOptions);
    connect(m_ui->slider_overlayTransparency, &QSlider::valueChanged, this,
            &DashboardLVOptionsWidget::updateOptions);
    connect(m_ui->slider_brightnessBoost, &QSlider::valueChanged, this,
            &DashboardLVOptionsWidget::updateOptions);
    populateOptions();
}

DashboardLVOptionsWidget::~DashboardLVOptionsWidget() {
    delete m_ui;
}

// The percentages come from the options, not from the sliders, so updateOptions calls this after
// it has stored the new values.
void DashboardLVOptionsWidget::showPercents() {
    const DashboardOptions& options = dashboard_options();
    m_ui->label_overlayTransparency->setText(QString::asprintf("%d %%", int(options.liveviewTransparency)));
    m_ui->label_brightnessBoost->setText(QString::asprintf("%d %%", int(options.liveviewBrightness)));
}

void DashboardLVOptionsWidget::populateOptions() {
    const DashboardOptions& options = dashboard_options();
    {
        const QSignalBlocker liveview(m_ui->check_showLiveview);
        const QSignalBlocker review(m_ui->spin_photoReviewTime);
        const QSignalBlocker transparency(m_ui->slider_overlayTransparency);
        const QSignalBlocker brightness(m_ui->slider_brightnessBoost);
        m_ui->check_showLiveview->setChecked(options.showLiveview);
        m_ui->spin_photoReviewTime->setValue(int(options.photoReviewTime));
        m_ui->slider_overlayTransparency->setValue(int(options.liveviewTransparency));
        // The slider counts in steps of ten percent: a brightness of 120 is handed over as 12, and
        // updateOptions turns 12 back into 120. The division drops a remainder, so 125 is also
        // handed over as 12.
        m_ui->slider_brightnessBoost->setValue(int(options.liveviewBrightness) / 10);
        showPercents();
        emit optionsUpdated();
    }
}

void DashboardLVOptionsWidget::updateOptions() {
    DashboardOptions& options = dashboard_options();
    options.showLiveview = m_ui->check_showLiveview->isChecked();
    options.photoReviewTime = m_ui->spin_photoReviewTime->value();
    options.liveviewTransparency = m_ui->slider_overlayTransparency->value();
    options.liveviewBrightness = m_ui->slider_brightnessBoost->value() * 10;
    // Called directly because no signal of the sliders is connected to the labels.
    showPercents();
    emit optionsUpdated();
    emit_options_changed();
}

} // namespace qm
