// The warning dialog.

#include "qm/app/gui/dialog/dialog_warning.h"

#include "ui_dialog_warning.h"

namespace qm {

WarningDialog::WarningDialog(const QString& title, const QString& text, bool show, QWidget* parent)
    : Dialog(parent, dialog_title(DIALOGKIND_Warning)), m_ui(new Ui::WarningDialog) {
    m_ui->setupUi(this);
    // Plain text keeps Qt from guessing a format, so "<b>" in a message appears as typed.
    m_ui->label_Title->setTextFormat(Qt::PlainText);
    m_ui->label_Title->setText(title);
    m_ui->label_Description->setTextFormat(Qt::PlainText);
    m_ui->label_Description->setText(text);
    m_ui->check_DisableWarning->setChecked(!show);
    connect(m_ui->button_Close, &QPushButton::clicked, this, &QDialog::accept);
}

WarningDialog::~WarningDialog() {
    delete m_ui;
}

// Returns the value of show for next time, the inverse of the box. The result of exec is ignored,
// so a tick counts however the dialog is closed.
bool WarningDialog::showWarning(const QString& title, const QString& text, bool show, QWidget* parent) {
    WarningDialog dialog(title, text, show, parent);
    dialog.exec();
    return !dialog.m_ui->check_DisableWarning->isChecked();
}

} // namespace qm
