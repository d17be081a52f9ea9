#pragma once
// The choosers and questions that the dialogs open, each call site behind one replaceable
// function, so that the tests of the windowed program can answer them without a person. The
// default functions open Qt's own file dialogs and message boxes (modal, nested event loop).
// GUI thread only; the table is read at each call.

#include <QMessageBox>
#include <QString>

class QWidget;

namespace qm {

struct dialogchoosers_t {
    // A folder: folders only, symbolic links not resolved; "" when cancelled.
    QString (*choose_folder)(QWidget* parent, const QString& title, const QString& start);
    // An existing file, no filter; "" when cancelled.
    QString (*choose_file)(QWidget* parent, const QString& title, const QString& start);
    // A warning question with the given buttons; the button pressed (the escape button's answer
    // when the box is closed).
    QMessageBox::StandardButton (*ask_warning)(QWidget* parent, const QString& title, const QString& text,
                                               QMessageBox::StandardButtons buttons,
                                               QMessageBox::StandardButton defaultButton);
};

// The table in force: the one last set, else the Qt dialogs.
const dialogchoosers_t& dialog_choosers();
// Replaces the table (not copied: it must outlive its use); null restores the Qt dialogs.
void dialog_set_choosers(const dialogchoosers_t* choosers);

} // namespace qm
