#pragma once
// qm::Dialog: the base of every dialog window of the windowed program. A QDialog with one set of
// window decorations (title, system menu and close button; no context-help button) and a title
// given as UTF-8 text, set as it stands (dialogs that want a translated title set it afterwards).
// - GUI thread only. The base has no members, signals or slots; exec, accept and reject keep their
//   Qt meanings unless a dialog says otherwise.
// - The titles the dialogs hand to the base are one table (dialog_title).

#include <QDialog>

namespace qm {

// The dialogs whose base titles the table holds.
enum DialogKind : unsigned {
    DIALOGKIND_About,
    DIALOGKIND_Options,
    DIALOGKIND_Error,
    DIALOGKIND_Warning,
    DIALOGKIND_Notice,
    DIALOGKIND_Language,
    DIALOGKIND_Count
};

// The title a dialog passes to the base ("About", "Options"); "" beyond the table.
const char* dialog_title(DialogKind kind);

class Dialog : public QDialog {
    Q_OBJECT
public:
    // The title is UTF-8 text (null gives an empty title); it is not translated.
    Dialog(QWidget* parent, const char* title);
};

} // namespace qm
