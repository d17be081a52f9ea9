#pragma once
// qm::OptionsDialog: the options window. Five tabs (General, Name Policy, External API, Validation,
// Shortcuts) edit a working copy of part of the user options: the options record changes only on
// Apply or OK (written, saved, then applied) and on a confirmed Reset Options (defaults in memory
// only). Every show refills all controls from the options, so edits not applied are dropped.
// - The main window keeps one, with itself as parent, and shows it through the class's own show
//   slot: call and connect it through a qm::OptionsDialog pointer (QWidget::show is not virtual).
// - Application-modal, shown without a nested event loop. GUI thread only; the GUI application must
//   exist when it is built.
// - The widgets' object names are an interface ("tabs", "tabNamePolicy", "tabExternalAPI" ...).

#include "qm/app/gui/dialog/dialog.h"
#include "qm/app/gui/dialog/dialog_shortcuts.h"

#include <QKeySequence>
#include <QString>

namespace Ui {
class OptionsDialog;
}

namespace qm {

// The folder the editor chooser starts in when the stored editor's folder does not exist: the
// folder of the installed programs.
#define OPTIONSDIALOG_ProgramsFolder "/usr/bin"

class OptionsDialog : public Dialog {
    Q_OBJECT
public:
    explicit OptionsDialog(QWidget* parent = nullptr);
    ~OptionsDialog() override;

public slots:
    // Refills every control from the options, then shows the window.
    virtual void show();
    // Apply, then hides the dialog with the result Accepted; a refused value keeps it open.
    void accept() override;
    // Asks "Reset All Options" (Cancel the default); on Reset the options take their defaults in
    // memory and the controls are refilled. Nothing is saved or applied.
    void handleReset();
    // Writes the controls into the options, saves the options file, then applies the options. The
    // download folder and the name template, which the grid and the session panel also set, are
    // written only when edited here since the window was filled or last applied, so a value set
    // elsewhere meanwhile is not put back to the one the window showed. A
    // value that cannot work is refused first with a box that says why, and nothing is written: an
    // empty or unwritable download folder, an API endpoint that is not "tcp://host:port" (port 1 to
    // 65535 or "*"), "ipc://path" or "inproc://name", "Use Custom Editor" without a program. Returns
    // whether the options were written.
    bool handleApply();
    // The folder chooser for the download folder; a chosen folder becomes the edit text only.
    void handleSelectPhotoPath();
    // The file chooser for the external editor; a chosen file goes into the editor's text field.
    void handleSelectCustomEditor();
    // Enables the editor's path and its chooser exactly when "Use Custom Editor" is checked.
    void handleEditor(bool isChecked);
    // The preview of the photo filename expression.
    void handleFilenameExpression(const QString& text);
    // The status of the filename validation expression.
    void handleFilenameValidation(const QString& text);
    // A row editor's new key: accepted, or refused with the last accepted key put back.
    void handleShortcutEdited(const QKeySequence& keySequence);
    // The legacy single-key shortcuts switched on (rows holding their keys are emptied) or off.
    void handleLegacyShortcuts(bool isChecked);
    // Every row back to its default key, legacy shortcuts on; the options are not touched.
    void handleResetShortcuts();

private:
    void populateOptions();
    // The first refused value's message ("" when every value can work), with the tab that holds it.
    QString refusal(QWidget*& field) const;

    Ui::OptionsDialog* m_ui;
    // The shortcut tab: each row's key editor, last accepted key and description.
    shortcuteditor_t m_shortcutEditor;
    // The download folder and name template texts as filled or last applied.
    QString m_shownPhotoPath;
    QString m_shownFilenameExpression;
};

} // namespace qm
