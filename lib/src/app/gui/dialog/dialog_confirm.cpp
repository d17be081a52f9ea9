// The confirmation dialogs of the clean, format and delete commands.

#include "qm/app/gui/dialog/dialog_confirm.h"

#include "qm/app/app_context.h"
#include "qm/schema/selections.h"
#include "ui_dialog_clean.h"
#include "ui_dialog_delete.h"
#include "ui_dialog_format.h"

#include <QMessageBox>

namespace qm {

namespace {

// The accept button stays disabled until the confirmation box is ticked.
template <typename Form> void confirm_connect(QDialog* dialog, Form* ui, QPushButton* acceptButton) {
    // The call is virtual: in CleanDialog and FormatDialog it reaches their own accept(), which
    // asks the second question.
    QObject::connect(acceptButton, &QPushButton::clicked, dialog, &QDialog::accept);
    QObject::connect(ui->buttonCancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(ui->checkConfirmation, &QCheckBox::toggled, acceptButton, &QWidget::setEnabled);
}

// The second question of clean and format: true only for Ok.
bool confirm_again(QWidget* parent, const QString& title, const QString& text) {
    // Cancel is the default button, so pressing Enter without reading does not confirm.
    const QMessageBox::StandardButton answer =
        QMessageBox::warning(parent, title, text, QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Cancel);
    return answer == QMessageBox::Ok;
}

} // namespace

// ---- clean ----

CleanDialog::CleanDialog(QWidget* parent)
    : Dialog(parent, "Clean Photo Downloads"), m_ui(new Ui::CleanDialog) {
    m_ui->setupUi(this);
    confirm_connect(this, m_ui, m_ui->buttonClean);
}

CleanDialog::~CleanDialog() {
    delete m_ui;
}

int CleanDialog::exec() {
    // Disabled by hand because toggled fires only on a change: if the box is already unticked,
    // setChecked(false) emits nothing and the button would keep its old state. Resetting both on
    // each run means an earlier tick does not carry over.
    m_ui->buttonClean->setEnabled(false);
    m_ui->checkConfirmation->setChecked(false);
    return QDialog::exec();
}

// Cancelling the second question rejects the whole dialog instead of returning to it.
void CleanDialog::accept() {
    if (confirm_again(this, tr("Clean Photo Downloads"),
                      tr("Please confirm you really want to clean selected nodes.")))
        QDialog::accept();
    else
        QDialog::reject();
}

// ---- format ----

FormatDialog::FormatDialog(QWidget* parent)
    : Dialog(parent, "Format Memory Card"), m_ui(new Ui::FormatDialog) {
    m_ui->setupUi(this);
    confirm_connect(this, m_ui, m_ui->buttonFormat);
}

FormatDialog::~FormatDialog() {
    delete m_ui;
}

int FormatDialog::exec() {
    // Same reset as in CleanDialog::exec, needed for the same reason.
    m_ui->buttonFormat->setEnabled(false);
    m_ui->checkConfirmation->setChecked(false);
    return QDialog::exec();
}

void FormatDialog::accept() {
    if (confirm_again(this, tr("Format Memory Card"),
                      tr("Please confirm you really want to format the memory cards.")))
        QDialog::accept();
    else
        QDialog::reject();
}

// ---- delete ----

DeleteDialog::DeleteDialog(QWidget* parent) : Dialog(parent, "Delete Photos"), m_ui(new Ui::DeleteDialog) {
    m_ui->setupUi(this);
    confirm_connect(this, m_ui, m_ui->buttonDelete);
}

DeleteDialog::~DeleteDialog() {
    delete m_ui;
}

// Returns a set of DELETECONFIRM bits, or 0 without asking when the selection is not valid.
unsigned DeleteDialog::confirm(const PhotoSelection& selection) {
    if (!selection.isValid()) return 0;

    const Options& options = AppContext().options();
    const bool deleteFiles = options.deleteFilesFromDisk;
    // With confirmation switched off, the answer comes straight from the options. Deleting all
    // photos is the exception and still opens the dialog.
    if (!options.confirmDeleteOperations && selection.mode != PHOTOSELECTION_All)
        return DELETECONFIRM_Granted | (deleteFiles ? DELETECONFIRM_DeleteFiles : 0u);

    m_ui->buttonDelete->setEnabled(false);
    m_ui->checkConfirmation->setChecked(false);
    // Starts from the stored option, but a change made by the user goes only into the returned
    // bits and not back into the options.
    m_ui->checkDeleteFiles->setChecked(deleteFiles);

    // Single mode counts as one photo without looking at photoIds. In the other modes a list of 1
    // also gets the singular text, and a list of 12 gives "12 photos".
    if (selection.mode == PHOTOSELECTION_All)
        m_ui->labelInfo->setText(tr("This will delete ALL photos."));
    else if (selection.mode == PHOTOSELECTION_Single || selection.photoIds.size() == 1)
        m_ui->labelInfo->setText(tr("This will delete 1 photo."));
    else
        m_ui->labelInfo->setText(
            tr("This will delete %1 photos.").arg(qulonglong(selection.photoIds.size())));

    const int result = QDialog::exec();
    unsigned answer = result == QDialog::Accepted ? DELETECONFIRM_Granted : 0u;
    // This bit follows the tick box whatever the result, so only DELETECONFIRM_Granted tells
    // whether the user agreed.
    if (m_ui->checkDeleteFiles->isChecked()) answer |= DELETECONFIRM_DeleteFiles;
    return answer;
}

} // namespace qm
