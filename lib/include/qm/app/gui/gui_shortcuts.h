#pragma once
// qm::Shortcuts: the keyboard shortcuts of the windowed program. The 74 user commands of the shortcut
// table (dialog_shortcuts.h: row r gives the action's English text and its command name) become
// actions carried by the main window, each with an application-wide key, so the key works whichever
// window of the program has the focus (a floating dock window too). A command's name is the name of
// the qm::Actions slot it runs (runScript … showWindowLog: the qm::Actions signal it raises) and the
// key under which the options' "shortcuts" object keeps its key text (portable form, "F5",
// "Ctrl+O"; empty: no key).
// - It also switches the main window's eleven single-letter menu shortcuts (the legacy shortcuts):
//   on while the option legacyShortcuts is on, off while it is off; switched on again they get back
//   exactly the keys they had when this object was made.
// - apply binds every key from the current options; it runs at construction and at every
//   optionsChanged of the GUI application. Two actions that carry the same key make it ambiguous:
//   Qt triggers neither.
// - GUI thread only. The main window makes the one instance in its constructor, after giving its
//   legacy actions their keys, and is its Qt parent; the command actions are its Qt children.

#include <QKeySequence>
#include <QList>
#include <QObject>
#include <QStringList>

class QAction;
class QWidget;

namespace qm {

class Actions;

class Shortcuts : public QObject {
    Q_OBJECT
public:
    // `window` becomes the Qt parent and carries the 74 command actions; their triggers reach the
    // members of `actions` of the same names; `legacyActions` (not owned, copied) are the window's
    // single-letter actions, whose present keys are recorded. Connects the GUI application's
    // optionsChanged to apply (the application must exist) and applies once.
    Shortcuts(QWidget* window, Actions* actions, const QList<QAction*>& legacyActions);
    ~Shortcuts() override;

    // The 74 command actions in the order of the shortcut table.
    const QList<QAction*>& commandActions() const { return m_actions; }
    // The legacy actions as handed over, and the key each had at construction (same order).
    const QList<QAction*>& legacyActions() const { return m_legacyActions; }
    const QList<QKeySequence>& legacyKeys() const { return m_legacyKeys; }

public slots:
    // Gives every command action the key of its text in the options (an empty or unreadable text:
    // no key), then every legacy action its recorded key while legacyShortcuts is on, else none.
    void apply();

private:
    QList<QAction*> m_actions;
    QList<QAction*> m_legacyActions;
    QList<QKeySequence> m_legacyKeys;
};

// The legacy shortcuts of the running program as the options dialog's shortcut editor reads them:
// the keys recorded by the qm::Shortcuts object of a shown or hidden top-level window (the main
// window) and the texts of its legacy actions, in their order. False (both lists empty) when no
// window carries such an object or it has no legacy actions.
bool shortcuts_read_legacy(QList<QKeySequence>& keys, QStringList& texts);

} // namespace qm
