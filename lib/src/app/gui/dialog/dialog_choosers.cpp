// The choosers and questions of the dialogs.

#include "qm/app/gui/dialog/dialog_choosers.h"

#include <QFileDialog>

namespace qm {

namespace {

// Qt returns an empty string when the user cancels, and callers take that as no choice.
QString qt_choose_folder(QWidget* parent, const QString& title, const QString& start) {
    return QFileDialog::getExistingDirectory(parent, title, start,
                                             QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
}

QString qt_choose_file(QWidget* parent, const QString& title, const QString& start) {
    return QFileDialog::getOpenFileName(parent, title, start, QString(), nullptr, QFileDialog::Options());
}

QMessageBox::StandardButton qt_ask_warning(QWidget* parent, const QString& title, const QString& text,
                                           QMessageBox::StandardButtons buttons,
                                           QMessageBox::StandardButton defaultButton) {
    return QMessageBox::warning(parent, title, text, buttons, defaultButton);
}

// Filled by position, so the order must match the fields of dialogchoosers_t.
const dialogchoosers_t DIALOG_QtChoosers = {qt_choose_folder, qt_choose_file, qt_ask_warning};

// Stays non-null, since dialog_set_choosers turns null into the Qt table; dialog_choosers can
// dereference it unchecked.
const dialogchoosers_t* s_choosers = &DIALOG_QtChoosers;

} // namespace

const dialogchoosers_t& dialog_choosers() {
    return *s_choosers;
}

// Keeps the pointer and not a copy, so the given table must outlive its use. Null brings the Qt
// choosers back.
void dialog_set_choosers(const dialogchoosers_t* choosers) {
    s_choosers = choosers ? choosers : &DIALOG_QtChoosers;
}

} // namespace qm
