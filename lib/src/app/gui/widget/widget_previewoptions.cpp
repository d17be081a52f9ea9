// The preview panel's two drop-downs.

#include "qm/app/gui/widget/widget_previewoptions.h"

#include "qm/app/app_context.h"
#include "qm/app/app_resources.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/gui_scopes.h"
#include "ui_widget_previewlvoptions.h"
#include "ui_widget_previewoptions.h"

#include <QColorDialog>

namespace qm {

namespace {

// Two panels edit one shared set of preview settings, held by the application rather than by the
// widgets. populateOptions copies the settings into the controls with their signals held back, and
// updateOptions copies the controls into the settings when one of them changes. The first panel
// then raises the application's optionsChanged, which brings both panels back through
// populateOptions; the second emits only its own optionsUpdated. Colours take a separate path
// through selectColour and setColour.
QString colour_style(const QColor& colour) {
    return QStringLiteral("background-color: %1").arg(colour.name());
}

void announce_options_changed() {
    if (GUIApplication* gui = AppContext().gui()) emit gui->optionsChanged();
}

} // namespace

// ---- the Options drop-down ----

PreviewOptionsWidget::PreviewOptionsWidget(QWidget* parent)
    : QWidget(parent), ui(new Ui::PreviewOptionsWidget) {
    ui->setupUi(this);
    if (GUIApplication* gui = AppContext().gui())
        connect(gui, &GUIApplication::optionsChanged, this, &PreviewOptionsWidget::populateOptions);
    connect(ui->check_applyPhotoRotation, &QCheckBox::toggled, this, &PreviewOptionsWidget::updateOptions);
    connect(ui->check_applyCameraRotation, &QCheckBox::toggled, this, &PreviewOptionsWidget::updateOptions);
    connect(ui->check_autoViewPhoto, &QCheckBox::toggled, this, &PreviewOptionsWidget::updateOptions);
    connect(ui->button_selectBackgroundColour, &QToolButton::clicked, this,
            &PreviewOptionsWidget::selectBackgroundColour);
    connect(ui->button_selectGridColour, &QToolButton::clicked, this,
            &PreviewOptionsWidget::selectGridColour);
    connect(ui->button_resetBackgroundColour, &QPushButton::clicked, this,
            &PreviewOptionsWidget::resetBackgroundColour);
    connect(ui->button_resetGridColour, &QPushButton::clicked, this, &PreviewOptionsWidget::resetGridColour);
    connect(ui->spin_gridRows, &QSpinBox::valueChanged, this, &PreviewOptionsWidget::updateOptions);
    connect(ui->spin_gridColumns, &QSpinBox::valueChanged, this, &PreviewOptionsWidget::updateOptions);
    populateOptions();
}

PreviewOptionsWidget::~PreviewOptionsWidget() {
    // Frees only the struct of pointers; the controls are children of this widget and are
    // destroyed with it.
    delete ui;
    ui = nullptr;
}

PreviewOptions& PreviewOptionsWidget::options() {
    return AppContext().options().preview;
}

void PreviewOptionsWidget::populateOptions() {
    const PreviewOptions& opts = options();
    {
        // Setting a control would otherwise fire updateOptions, which reads all five controls and
        // would overwrite settings not yet loaded with old control values. The inner block ends
        // the hold before optionsUpdated goes out.
        const SignalBlockers blockers{ui->check_applyPhotoRotation, ui->check_applyCameraRotation,
                                      ui->spin_gridRows, ui->spin_gridColumns, ui->check_autoViewPhoto};
        ui->check_applyPhotoRotation->setChecked(opts.applyPhotoRotation);
        ui->check_applyCameraRotation->setChecked(opts.applyCameraRotation);
        ui->check_autoViewPhoto->setChecked(opts.autoViewPhoto);
        // A spin box clamps to its range, so an out-of-range setting is shown clamped and is only
        // stored that way by the next updateOptions.
        ui->spin_gridRows->setValue(opts.gridRows);
        ui->spin_gridColumns->setValue(opts.gridColumns);
    }
    ui->button_selectBackgroundColour->setStyleSheet(colour_style(qcolor_from_colour(opts.backgroundColour)));
    ui->button_selectGridColour->setStyleSheet(colour_style(qcolor_from_colour(opts.gridColour)));
    emit optionsUpdated();
}

void PreviewOptionsWidget::updateOptions() {
    PreviewOptions& opts = options();
    opts.applyPhotoRotation = ui->check_applyPhotoRotation->isChecked();
    opts.applyCameraRotation = ui->check_applyCameraRotation->isChecked();
    opts.autoViewPhoto = ui->check_autoViewPhoto->isChecked();
    opts.gridRows = ui->spin_gridRows->value();
    opts.gridColumns = ui->spin_gridColumns->value();
    emit optionsUpdated();
    // The signal also comes back to this panel's own populateOptions, which reloads the values
    // just stored. Its blocked controls stop the round trip there, so the settings must be written
    // before this call.
    announce_options_changed();
}

void PreviewOptionsWidget::selectBackgroundColour() {
    selectColour(ui->button_selectBackgroundColour, options().backgroundColour,
                 tr("Choose the colour for the display background"));
}

void PreviewOptionsWidget::selectGridColour() {
    selectColour(ui->button_selectGridColour, options().gridColour,
                 tr("Choose the colour for the grid overlay"));
}

void PreviewOptionsWidget::resetBackgroundColour() {
    setColour(ui->button_selectBackgroundColour, options().backgroundColour, QColor(0, 0, 0, 255));
}

void PreviewOptionsWidget::resetGridColour() {
    setColour(ui->button_selectGridColour, options().gridColour, QColor(255, 255, 255, 255));
}

void PreviewOptionsWidget::selectColour(QToolButton* button, colour_t& option, const QString& title) {
    // The colour the button shows, which its style sheet set.
    button->ensurePolished();
    // A style sheet reaches the palette only once the widget is polished, which may not have
    // happened yet for a button never shown.
    const QColor initial = button->palette().color(QPalette::Window);
    const QColor chosen = QColorDialog::getColor(initial, this, title);
    // Cancelling the dialog yields an invalid colour; button and setting then stay as they were.
    if (!chosen.isValid()) return;
    setColour(button, option, chosen);
}

// The option is stored before either signal, so listeners read the new colour. The button shows no
// alpha, because QColor::name() gives only #rrggbb: opaque white becomes "background-color:
// #ffffff".
void PreviewOptionsWidget::setColour(QToolButton* button, colour_t& option, const QColor& colour) {
    button->setStyleSheet(colour_style(colour));
    option = colour_from_qcolor(colour);
    emit optionsUpdated();
    announce_options_changed();
}

// ---- the live view overlay drop-down ----

PreviewLVOptionsWidget::PreviewLVOptionsWidget(QWidget* parent)
    : QWidget(parent), ui(new Ui::PreviewLVOptionsWidget) {
    ui->setupUi(this);
    // The width the form's "000 %" needs stays put while the percentage changes.
    ui->label_overlayTransparency->setFixedSize(ui->label_overlayTransparency->sizeHint());
    // Both labels must be measured before populateOptions replaces the form's text, since the size
    // hint follows the current text.
    ui->label_brightnessBoost->setFixedSize(ui->label_brightnessBoost->sizeHint());
    if (GUIApplication* gui = AppContext().gui())
        connect(gui, &GUIApplication::optionsChanged, this, &PreviewLVOptionsWidget::populateOptions);
    connect(ui->check_showLiveview, &QCheckBox::toggled, this, &PreviewLVOptionsWidget::updateOptions);
    connect(ui->spin_photoReviewTime, &QSpinBox::valueChanged, this, &PreviewLVOptionsWidget::updateOptions);
    connect(ui->slider_overlayTransparency, &QSlider::valueChanged, this,
            &PreviewLVOptionsWidget::updateOptions);
    connect(ui->slider_brightnessBoost, &QSlider::valueChanged, this, &PreviewLVOptionsWidget::updateOptions);
    populateOptions();
}

PreviewLVOptionsWidget::~PreviewLVOptionsWidget() {
    delete ui;
    ui = nullptr;
}

void PreviewLVOptionsWidget::populateOptions() {
    const PreviewOptions& opts = PreviewOptionsWidget::options();
    // These blockers last to the end of the method, but they cover only the four controls, so this
    // widget's own optionsUpdated is still delivered.
    const SignalBlockers blockers{ui->check_showLiveview, ui->slider_overlayTransparency,
                                  ui->slider_brightnessBoost, ui->spin_photoReviewTime};
    ui->check_showLiveview->setChecked(opts.showLiveview);
    ui->spin_photoReviewTime->setValue(opts.photoReviewTime);
    ui->slider_overlayTransparency->setValue(opts.liveviewTransparency);
    // The slider counts in steps of ten: a brightness of 150 puts it at 15, and updateOptions
    // stores 15 * 10 = 150. A setting of 155 also lands on 15, and becomes 150 at the next change
    // of any control here.
    ui->slider_brightnessBoost->setValue(opts.liveviewBrightness / 10);
    setLabels();
    emit optionsUpdated();
}

void PreviewLVOptionsWidget::updateOptions() {
    PreviewOptions& opts = PreviewOptionsWidget::options();
    opts.showLiveview = ui->check_showLiveview->isChecked();
    opts.photoReviewTime = ui->spin_photoReviewTime->value();
    opts.liveviewTransparency = ui->slider_overlayTransparency->value();
    opts.liveviewBrightness = ui->slider_brightnessBoost->value() * 10;
    // The labels read the settings, not the sliders, so this has to follow the assignments above.
    setLabels();
    emit optionsUpdated();
}

void PreviewLVOptionsWidget::setLabels() {
    const PreviewOptions& opts = PreviewOptionsWidget::options();
    ui->label_overlayTransparency->setText(QString::asprintf("%d %%", opts.liveviewTransparency));
    ui->label_brightnessBoost->setText(QString::asprintf("%d %%", opts.liveviewBrightness));
}

} // namespace qm
