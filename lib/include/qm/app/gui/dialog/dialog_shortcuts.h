#pragma once
// The options dialog's shortcut editor: the 74 keyboard shortcuts of the application as rows of a
// two-column tree (action, key) under five bold category rows, each row with a key editor that
// records one key combination. A key another row holds, or a legacy single-key shortcut holds
// while the legacy shortcuts are switched on, is refused; a key that cannot work while typing in a
// text field brings a warning. Changes stay in the editor until shortcuteditor_apply writes them to
// the options.
// - GUI thread only. The record refers to the dialog's tree, check box and status label (owned by
//   the dialog's form); the tree owns the key editors through Qt parenting, the record's lists only
//   refer to them. A zero-initialised record has no rows; shortcuteditor_build fills it once.
// - Key texts are stored in Qt's portable form ("F5", "Ctrl+O"; empty is no key) and shown in
//   messages in the platform's native form. Every text is translated in the context
//   "qm::OptionsDialog".

#include "qm/core/base.h"

#include <QKeySequence>
#include <QKeySequenceEdit>
#include <QList>
#include <QString>
#include <QStringList>

class QCheckBox;
class QLabel;
class QTreeWidget;

namespace qm {

class Options;
class String;
struct ShortcutOptions;

constexpr int SHORTCUT_Count = 74;

// One shortcut row: its category name, its description (both untranslated) and the name of its
// member of the options' "shortcuts" object. Row r is action r of the application's shortcuts.
struct shortcutentry_t {
    const char* category;
    const char* description;
    const char* option;
};

// ---- table ----

// The row's entry; row outside 0 to 73: the assertion, then an entry of empty texts.
const shortcutentry_t& shortcut_entry(int row);
// The row's member of the options' shortcuts (null for a row outside 0 to 73).
String* shortcut_option(ShortcutOptions& shortcuts, int row);
const String* shortcut_option(const ShortcutOptions& shortcuts, int row);
// The row's default key in portable text ("F5" ... for the rows that have one, else empty).
QKeySequence shortcut_default(int row);

// ---- legacy single-key shortcuts ----

// Reads the legacy single-key actions of the running application, in their order: each one's key
// as it had when the application's shortcuts were made and its action text (which may hold "&").
// False (both lists empty) when there is no main window or it has no shortcuts.
using ShortcutLegacyReader = bool (*)(QList<QKeySequence>& keys, QStringList& texts);
// Installs the reader (null restores the built-in one, shortcuts_read_legacy: the main window's
// keyboard shortcuts object).
void shortcut_set_legacy_reader(ShortcutLegacyReader reader);
// Runs the installed reader; both lists emptied first.
bool shortcut_read_legacy(QList<QKeySequence>& keys, QStringList& texts);

// ---- rules ----

// The typing warning for a key: "%1 will not work while typing in a text field, such as the barcode
// field." when its first combination, key code and modifier bits taken together, lies in 0x20 to
// 0xFF (a single printable key without a modifier); else empty.
QString shortcut_warning(const QKeySequence& key);

// A key editor that records a single key combination: the first combination pressed is kept, keys
// pressed while it is held are ignored, and releasing its key ends the edit: keySequenceChanged
// with the combination, then editingFinished. Emptying the editor at the start of a new recording
// sends no signal.
class ShortcutKeyEdit : public QKeySequenceEdit {
public:
    explicit ShortcutKeyEdit(QWidget* parent = nullptr);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    int m_heldKey = 0; // the recorded combination's key while it is held, else 0
};

// ---- the editor ----

struct shortcuteditor_t {
    QTreeWidget* tree = nullptr;
    QCheckBox* legacyCheck = nullptr;      // "Also use the legacy single-key shortcuts"
    QLabel* status = nullptr;              // the status line
    QList<ShortcutKeyEdit*> shortcutEdits; // each row's editor
    QList<QKeySequence> shortcuts;         // each row's last accepted key
    QStringList shortcutNames;             // each row's translated description
};

// Builds the tree once: header (last section not stretched, column 0 stretched, column 1 fixed at
// 180 pixels), five category rows (bold, only enabled, expanded) holding 9, 30, 6, 6 and 23 entry
// rows (only enabled) with an empty editor each (clear button shown) in column 1. Each editor's
// keySequenceChanged is connected to `editedSlot` of `receiver` (a SLOT() text taking a
// QKeySequence) when a receiver is given.
void shortcuteditor_build(shortcuteditor_t& editor, QTreeWidget* tree, QCheckBox* legacyCheck, QLabel* status,
                          QObject* receiver, const char* editedSlot);

// Puts the key into the row's editor without its signals (their earlier blocking state restored)
// and records it as the row's accepted key.
void shortcuteditor_set(shortcuteditor_t& editor, int row, const QKeySequence& key);

// The conflict message for giving `row` the key: empty for an empty key; "%1 is already used by %2"
// for the lowest other row whose editor holds the same key; else, while the legacy check box is
// checked, "%1 is the legacy shortcut for %2. Switch the legacy shortcuts off to use it." for the
// lowest legacy shortcut with the key ("&" removed from its text); else empty.
QString shortcuteditor_conflict(const shortcuteditor_t& editor, int row, const QKeySequence& key);

// An edit of a row's editor (`sender`; anything else is ignored): a conflicting key is refused (the
// row's last accepted key goes back into the editor, the status shows the conflict); an accepted
// key becomes the row's and the status shows its typing warning, or nothing.
void shortcuteditor_edited(shortcuteditor_t& editor, QObject* sender, const QKeySequence& key);

// The legacy check box toggled: off clears the status; on empties every row whose key a legacy
// shortcut uses and lists them in the status ("Removed, as the legacy shortcuts use the same keys:
// %1", each "key (description)", in row order), or clears it when none was removed.
void shortcuteditor_legacy_toggled(shortcuteditor_t& editor, bool checked);

// Reset Shortcuts: the legacy check box checked (its toggled signal runs as usual), every row its
// default key, the status "Shortcuts reset to their defaults. Press Apply or OK to keep them.". The
// options are not touched.
void shortcuteditor_reset(shortcuteditor_t& editor);

// Refills from the options: the legacy check box from legacyShortcuts (its toggled signal runs as
// usual), every row from its option (stored keys are not checked for conflicts), the status cleared.
void shortcuteditor_populate(shortcuteditor_t& editor, const Options& options);

// Writes legacyShortcuts from the check box and all 74 shortcut options from the editors, in
// portable text (an empty editor writes an empty text). Neither saves nor applies.
void shortcuteditor_apply(const shortcuteditor_t& editor, Options& options);

} // namespace qm
