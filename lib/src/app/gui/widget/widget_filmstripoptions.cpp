// The filmstrip's options panel.

#include "qm/app/gui/widget/widget_filmstripoptions.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gui_application.h"
#include "qm/core/base.h"
#include "qm/core/enums.h"
#include "ui_widget_filmstripoptions.h"

#include <QSignalBlocker>

namespace qm {

// Binds the filmstrip options kept by the application to a panel of controls, with edits written
// straight back. populateOptions carries the stored values into the controls with their signals
// blocked. updateOptions goes the other way, then emits the application's optionsChanged. That
// signal returns to populateOptions in this very widget, and the blockers there end the round
// trip. Both directions finish by emitting optionsUpdated.
FilmstripOptionsWidget::FilmstripOptionsWidget(QWidget* parent)
    : QWidget(parent), m_ui(new Ui::FilmstripOptionsWidget) {
    m_ui->setupUi(this);
    // The layout names are shown as they stand; the index is the layout mode.
    m_ui->combo_layoutMode->addItems({"Automatic", "Horizontal", "Vertical", "Grid"});

    GUIApplication* gui = AppContext().gui();
    QM_ASSERT(gui != nullptr);
    if (gui) connect(gui, &GUIApplication::optionsChanged, this, &FilmstripOptionsWidget::populateOptions);
    connect(m_ui->combo_layoutMode, &QComboBox::currentIndexChanged, this,
            &FilmstripOptionsWidget::updateOptions);
    connect(m_ui->slider_gridColumns, &QSlider::valueChanged, this, &FilmstripOptionsWidget::updateOptions);
    connect(m_ui->check_showDetails, &QCheckBox::toggled, this, &FilmstripOptionsWidget::updateOptions);
    connect(m_ui->check_applyPhotoRotation, &QCheckBox::toggled, this,
            &FilmstripOptionsWidget::updateOptions);
    connect(m_ui->check_applyCameraRotation, &QCheckBox::toggled, this,
            &FilmstripOptionsWidget::updateOptions);

    populateOptions();
}

FilmstripOptionsWidget::~FilmstripOptionsWidget() {
    // This frees the struct of pointers only; the controls are children of this widget and go with
    // it.
    delete m_ui;
}

void FilmstripOptionsWidget::applyEnableRule(int layoutMode) {
    // Automatic counts as well as Grid, so the column count stays editable in both.
    const bool grid = layoutMode == LAYOUTMODE_Automatic || layoutMode == LAYOUTMODE_Grid;
    m_ui->slider_gridColumns->setEnabled(grid);
    m_ui->label_gridColumns->setEnabled(grid);
}

void FilmstripOptionsWidget::populateOptions() {
    const FilmstripOptions& options = AppContext().options().filmstrip;
    {
        // Without these blockers the first setter that changes a value would run updateOptions,
        // which would store controls not yet refreshed over the options being read here.
        const QSignalBlocker comboBlock(m_ui->combo_layoutMode);
        const QSignalBlocker sliderBlock(m_ui->slider_gridColumns);
        const QSignalBlocker detailsBlock(m_ui->check_showDetails);
        const QSignalBlocker photoBlock(m_ui->check_applyPhotoRotation);
        const QSignalBlocker cameraBlock(m_ui->check_applyCameraRotation);

        // An unknown mode is drawn as Automatic; showing it so keeps an edit from storing -1.
        const int mode =
            options.layoutMode < LAYOUTMODE_Count ? int(options.layoutMode) : int(LAYOUTMODE_Automatic);
        m_ui->combo_layoutMode->setCurrentIndex(mode);
        QSlider* slider = m_ui->slider_gridColumns;
        // The slider runs backwards. With a range of 1 to 10, 3 columns put the handle at 8, and
        // updateOptions turns 8 back into 3.
        slider->setValue(slider->maximum() + slider->minimum() - options.gridColumns);
        applyEnableRule(mode);
        m_ui->check_showDetails->setChecked(options.showDetails);
        m_ui->check_applyPhotoRotation->setChecked(options.applyPhotoRotation);
        m_ui->check_applyCameraRotation->setChecked(options.applyCameraRotation);
    }
    emit optionsUpdated();
}

void FilmstripOptionsWidget::updateOptions() {
    FilmstripOptions& options = AppContext().options().filmstrip;
    const int mode = m_ui->combo_layoutMode->currentIndex();
    // An empty selection reports -1; that or an index past the last mode is stored as Automatic.
    options.layoutMode = mode >= 0 && mode < LAYOUTMODE_Count ? LayoutMode(mode) : LAYOUTMODE_Automatic;
    const QSlider* slider = m_ui->slider_gridColumns;
    options.gridColumns = slider->maximum() + slider->minimum() - slider->value();
    applyEnableRule(options.layoutMode);
    options.showDetails = m_ui->check_showDetails->isChecked();
    options.applyPhotoRotation = m_ui->check_applyPhotoRotation->isChecked();
    options.applyCameraRotation = m_ui->check_applyCameraRotation->isChecked();

    emit optionsUpdated();
    GUIApplication* gui = AppContext().gui();
    QM_ASSERT(gui != nullptr);
    // Emitted once every field is stored, since listeners read the options themselves.
    if (gui) emit gui->optionsChanged();
}

} // namespace qm
