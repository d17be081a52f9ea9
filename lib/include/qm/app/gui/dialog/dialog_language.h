#pragma once
// qm::LanguageDialog: the choice of the interface language from a fixed list of nineteen. Picking a
// language in the list installs its translations at once, as a preview; leaving the dialog without
// accepting switches back to the saved language (or the system's). Built without parent at the
// first start (no restart controls), and with the main window as parent from its language command,
// which also offers Restart once another language is picked. GUI thread only.

#include "qm/app/gui/dialog/dialog.h"

namespace Ui {
class LanguageDialog;
}

namespace qm {

// One language of the list: its text (UTF-8, not translated) and code.
struct languageentry_t {
    const char* text;
    const char* code;
};
constexpr int LANGUAGE_Count = 19;
extern const languageentry_t LANGUAGE_Entries[LANGUAGE_Count];

class LanguageDialog : public Dialog {
    Q_OBJECT
public:
    explicit LanguageDialog(QWidget* parent = nullptr);
    ~LanguageDialog() override;

    // The code of the current list item; empty without a form.
    QString language() const;

    // Set when the user pressed Restart; read by the caller after exec.
    bool restartRequested = false;

public slots:
    // Installs the current item's language; with restart controls, Restart and its hint follow
    // whether it differs from the language the dialog started with.
    void handleComboChanged(int index);
    // Sets restartRequested and accepts the dialog.
    void handleRestartClicked();

protected:
    void changeEvent(QEvent* event) override;

private:
    Ui::LanguageDialog* m_ui;
    QString m_initialLanguage;
    bool m_offerRestart = false;
};

} // namespace qm
