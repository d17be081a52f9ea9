#pragma once
// qm::WarningDialog: one warning with a title, a text (both shown as plain text) and the choice
// "Do not show this warning again". The GUI application shows it at start for the warnings the user
// can switch off, through showWarning, and stores the flag it returns. GUI thread only.

#include "qm/app/gui/dialog/dialog.h"

namespace Ui {
class WarningDialog;
}

namespace qm {

class WarningDialog : public Dialog {
    Q_OBJECT
public:
    // The box starts ticked when `show` is false.
    WarningDialog(const QString& title, const QString& text, bool show, QWidget* parent = nullptr);
    ~WarningDialog() override;

    // Builds the dialog, runs it modally and returns the new show flag: false when the box is ticked
    // at the end, however the dialog was closed (Close, Escape or the window's close button).
    static bool showWarning(const QString& title, const QString& text, bool show, QWidget* parent);

private:
    Ui::WarningDialog* m_ui;
};

} // namespace qm
