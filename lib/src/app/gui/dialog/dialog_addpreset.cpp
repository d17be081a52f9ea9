// The add preset dialog.

#include "qm/app/gui/dialog/dialog_addpreset.h"

#include "qm/app/app_context.h"
#include "qm/app/app_presets.h"
#include "qm/app/app_resources.h"
#include "qm/app/gui/gui_application.h"
#include "qm/core/base.h"
#include "qm/schema/schema_context.h"
#include "ui_dialog_addpreset.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QMessageBox>

namespace qm {

namespace {

// The check box text of each row; the row's camera property and stored name are the preset
// setting of the same index.
const char* const ADDPRESET_RowTexts[AddPresetDialog::RowCount] = {
    "Aperture",      "Shutter Speed", "ISO",           "Exposure +/-", "Quality",
    "Metering Mode", "White Balance", "Colour Temp",   "Focus Mode",   "Drive Mode",
    "Storage",       "Control Mode",  "Mirror Lockup", "Pixel Shift",
};
// The assert compares only the counts; the order of the texts must be kept in step with the preset
// settings by hand.
static_assert(AddPresetDialog::RowCount == PRESETSETTING_Count, "one row per preset setting");

} // namespace

AddPresetDialog::AddPresetDialog(QWidget* parent)
    : Dialog(parent, "Add New Camera Preset"), m_ui(new Ui::AddPresetDialog) {
    m_ui->setupUi(this);

    QGridLayout* grid = new QGridLayout;
    for (int row = 0; row < RowCount; ++row) {
        QComboBox* combo = new QComboBox;
        combo->setEditable(false);
        combo->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Preferred);
        QCheckBox* check = new QCheckBox(QString::fromUtf8(ADDPRESET_RowTexts[row]));
        check->setChecked(false);
        grid->addWidget(check, row, 0);
        grid->addWidget(combo, row, 1);
        // The signal fires only when the tick changes, so loadCameraSettings sets the combo's
        // state itself for boxes that stay as they are.
        connect(check, &QCheckBox::toggled, combo, &QWidget::setEnabled);
        m_rows[row].combo = combo;
        m_rows[row].check = check;
    }
    // The group box takes ownership of the layout and becomes the parent of the row widgets, so
    // the destructor does not delete them.
    m_ui->groupSettings->setLayout(grid);

    m_rows[PRESETSETTING_Aperture].check->setChecked(true);
    m_rows[PRESETSETTING_ShutterSpeed].check->setChecked(true);

    m_ui->checkReplace->hide();

    connect(m_ui->textName, &QLineEdit::textChanged, this, &AddPresetDialog::validateName);
    connect(m_ui->checkReplace, &QCheckBox::toggled, m_ui->buttonAddPreset, &QWidget::setEnabled);
    // QDialog::accept is virtual, so the click runs the accept() of this class, which stores the
    // preset.
    connect(m_ui->buttonAddPreset, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_ui->buttonCancel, &QPushButton::clicked, this, &QDialog::reject);
}

AddPresetDialog::~AddPresetDialog() {
    delete m_ui;
}

QCheckBox* AddPresetDialog::rowCheck(int row) const {
    return row >= 0 && row < RowCount ? m_rows[row].check : nullptr;
}

QComboBox* AddPresetDialog::rowCombo(int row) const {
    return row >= 0 && row < RowCount ? m_rows[row].combo : nullptr;
}

// Refills the rows from the connected camera and then runs the dialog modally, returning when it
// closes. Without a camera it only shows a warning.
void AddPresetDialog::loadCameraSettings() {
    GUIApplication* app = AppContext().gui();
    QM_ASSERT(app != nullptr);
    if (!app) return;
    SchemaContext schema;

    const CameraId cameraId = app->actions()->cameraId();
    if (cameraId.value < 1) {
        QMessageBox::warning(
            this, tr("Unable to add camera preset"),
            tr("Please connect a camera first, so that available camera settings can be retrieved."),
            QMessageBox::Close);
        return;
    }

    m_ui->textName->setText(QString());
    m_ui->textName->setFocus();

    for (int row = 0; row < RowCount; ++row) {
        const auto type = CameraPropertyType(presetsetting_property(u32(row)));
        const CameraPropertyRecord property = schema.findCameraPropertyByCameraId(cameraId, type);
        QComboBox* combo = m_rows[row].combo;
        QCheckBox* check = m_rows[row].check;
        combo->clear();

        const u64 count = stringarray_size(property.range);
        if (count == 0) {
            combo->setEnabled(false);
            check->setEnabled(false);
            // Clearing the tick keeps accept() from storing a setting for which the camera offers
            // no values.
            check->setChecked(false);
            continue;
        }
        check->setEnabled(true);
        combo->setEnabled(check->isChecked());
        for (u64 i = 0; i < count; ++i)
            combo->addItem(to_qstring(stringarray_get(property.range, i)));
        // findText gives -1 when the current value is not in the range, which leaves the combo
        // without a selection.
        combo->setCurrentIndex(
            combo->findText(to_qstring(property.value), Qt::MatchExactly | Qt::MatchCaseSensitive));
    }

    // Called directly because setText on a field that is already empty emits no textChanged.
    validateName(m_ui->textName->text());
    QDialog::exec();
}

// An empty name blocks adding, a free name allows it, and a name in use allows it only after the
// replace box is ticked. accept() relies on the box being hidden for a free name.
void AddPresetDialog::validateName(const QString& text) {
    if (text.isEmpty()) {
        m_ui->buttonAddPreset->setEnabled(false);
        m_ui->checkReplace->hide();
        return;
    }
    const String name(text.toUtf8().constData());
    if (AppContext().presets().exists(name)) {
        m_ui->buttonAddPreset->setEnabled(false);
        m_ui->checkReplace->show();
        // Cleared on each edit that gives a name in use, so a tick made for one preset does not
        // carry over to another.
        m_ui->checkReplace->setChecked(false);
    } else {
        m_ui->buttonAddPreset->setEnabled(true);
        m_ui->checkReplace->hide();
        m_ui->checkReplace->setChecked(true);
    }
}

void AddPresetDialog::accept() {
    CameraPreset preset;
    preset.name = m_ui->textName->text().toUtf8().constData();
    // The name was free when typed, but another writer of the catalogue may have stored a preset of
    // that name since: it is replaced only when the operator ticks the replace box.
    if (m_ui->checkReplace->isHidden() && AppContext().presets().exists(preset.name)) {
        // Shows the replace box and disables the add button, and the dialog stays open for the
        // operator to decide.
        validateName(m_ui->textName->text());
        return;
    }
    for (int row = 0; row < RowCount; ++row) {
        // Settings of unticked rows keep the value a new CameraPreset gives them.
        if (m_rows[row].check->isChecked())
            preset.settings[row] = m_rows[row].combo->currentText().toUtf8().constData();
    }
    AppContext().presets().add(preset);
    QDialog::accept();
}

} // namespace qm
