/*
 * Runs a page of keyboard shortcuts that are listed, recorded and checked against each other. A
 * row number ties the parts together: it indexes the table of actions, the members of the options'
 * shortcuts, and the editor's lists of key fields, accepted keys and names. shortcuteditor_build
 * must run first and once; shortcuteditor_populate then loads the options, shortcuteditor_edited
 * accepts or takes back a recorded key, and shortcuteditor_apply writes the fields to the options.
 * The key last accepted stays in editor.shortcuts, so a refused one can be undone. Stored text is
 * portable, shown text native.
 */
#include "qm/app/gui/dialog/dialog_shortcuts.h"

#include "app/gui/gui_shared.h"

#include "qm/app/app_options.h"
#include "qm/app/app_resources.h"
#include "qm/app/gui/gui_shortcuts.h"
#include "qm/core/string.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFont>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QSignalBlocker>
#include <QTreeWidget>

namespace qm {

namespace {

// The lookup happens at the time of the call, so the table below can hold plain literals and still
// appear in the language that is active when the tree is built.
QString tr(const char* text) {
    return QCoreApplication::translate(k_options_context, text);
}

// Row r is action r of the application's shortcuts and member r of the options' shortcuts.
const shortcutentry_t k_entries[SHORTCUT_Count] = {
    {"Camera", "Take photo", "cameraShoot"},
    {"Camera", "Auto focus", "cameraAutofocus"},
    {"Camera", "Take multi camera photos", "cameraMultiShoot"},
    {"Camera", "Run script", "runScript"},
    {"Camera", "Press and release shutter button", "cameraPressShutterButton"},
    {"Camera", "Connect camera", "cameraConnect"},
    {"Camera", "Disconnect camera", "cameraDisconnect"},
    {"Camera", "Identify camera", "cameraIdentify"},
    {"Camera", "Detect cameras", "detectCameras"},
    {"Camera property", "Increment aperture", "cameraIncrAperture"},
    {"Camera property", "Decrement aperture", "cameraDecrAperture"},
    {"Camera property", "Increment shutter speed", "cameraIncrShutterSpeed"},
    {"Camera property", "Decrement shutter speed", "cameraDecrShutterSpeed"},
    {"Camera property", "Increment ISO", "cameraIncrISO"},
    {"Camera property", "Decrement ISO", "cameraDecrISO"},
    {"Camera property", "Increment exposure compensation", "cameraIncrExposure"},
    {"Camera property", "Decrement exposure compensation", "cameraDecrExposure"},
    {"Camera property", "Increment photo quality", "cameraIncrQuality"},
    {"Camera property", "Decrement photo quality", "cameraDecrQuality"},
    {"Camera property", "Increment program mode", "cameraIncrProgramMode"},
    {"Camera property", "Decrement program mode", "cameraDecrProgramMode"},
    {"Camera property", "Increment metering mode", "cameraIncrMeteringMode"},
    {"Camera property", "Decrement metering mode", "cameraDecrMeteringMode"},
    {"Camera property", "Increment auto focus mode", "cameraIncrFocusMode"},
    {"Camera property", "Decrement auto focus mode", "cameraDecrFocusMode"},
    {"Camera property", "Increment drive mode", "cameraIncrDriveMode"},
    {"Camera property", "Decrement drive mode", "cameraDecrDriveMode"},
    {"Camera property", "Increment white balance", "cameraIncrWhiteBalance"},
    {"Camera property", "Decrement white balance", "cameraDecrWhiteBalance"},
    {"Camera property", "Increment colour temperature", "cameraIncrColourTemperature"},
    {"Camera property", "Decrement colour temperature", "cameraDecrColourTemperature"},
    {"Camera property", "Increment storage mode", "cameraIncrStorage"},
    {"Camera property", "Decrement storage mode", "cameraDecrStorage"},
    {"Camera property", "Increment mirror lockup", "cameraIncrMirrorLockup"},
    {"Camera property", "Decrement mirror lockup", "cameraDecrMirrorLockup"},
    {"Camera property", "Increment pixel shift mode", "cameraIncrPixelShiftMode"},
    {"Camera property", "Decrement pixel shift mode", "cameraDecrPixelShiftMode"},
    {"Camera property", "Increment control mode", "cameraIncrControlMode"},
    {"Camera property", "Decrement control mode", "cameraDecrControlMode"},
    {"Live view focus", "Focus nearer, small step", "cameraLiveviewFocusNear1"},
    {"Live view focus", "Focus nearer, medium step", "cameraLiveviewFocusNear2"},
    {"Live view focus", "Focus nearer, large step", "cameraLiveviewFocusNear3"},
    {"Live view focus", "Focus farther, small step", "cameraLiveviewFocusFar1"},
    {"Live view focus", "Focus farther, medium step", "cameraLiveviewFocusFar2"},
    {"Live view focus", "Focus farther, large step", "cameraLiveviewFocusFar3"},
    {"Photo", "View photo", "photoView"},
    {"Photo", "Download photo", "photoDownload"},
    {"Photo", "Reshoot photo with same name", "photoReshoot"},
    {"Photo", "Hide photo", "photoHide"},
    {"Photo", "Unhide photo", "photoUnhide"},
    {"Photo", "Activate barcode", "barcodeActivate"},
    {"Application", "Toggle full screen", "toggleFullScreen"},
    {"Application", "Show options window", "showOptions"},
    {"Application", "Go to barcode field", "gotoBarcodeField"},
    {"Application", "Show Preview window", "showWindowPreview"},
    {"Application", "Show Dashboard window", "showWindowDashboard"},
    {"Application", "Show Filmstrip window", "showWindowFilmstrip"},
    {"Application", "Show Photos window", "showWindowPhotos"},
    {"Application", "Show Cameras window", "showWindowCameras"},
    {"Application", "Show Barcodes window", "showWindowBarcodes"},
    {"Application", "Show Backup window", "showWindowBackup"},
    {"Application", "Show Network window", "showWindowNetwork"},
    {"Application", "Show Camera Controls window", "showWindowCameraControls"},
    {"Application", "Show Script Controls window", "showWindowScriptControls"},
    {"Application", "Show Trigger Controls window", "showWindowTriggerControls"},
    {"Application", "Show Session window", "showWindowSession"},
    {"Application", "Show Presets window", "showWindowPresets"},
    {"Application", "Show Loupe 1 window", "showWindowLoupe1"},
    {"Application", "Show Loupe 2 window", "showWindowLoupe2"},
    {"Application", "Show Live View 1 window", "showWindowLiveView1"},
    {"Application", "Show Live View 2 window", "showWindowLiveView2"},
    {"Application", "Show Live View 3 window", "showWindowLiveView3"},
    {"Application", "Show Live View 4 window", "showWindowLiveView4"},
    {"Application", "Show Log window", "showWindowLog"},
};

bool valid_row(int row) {
    return row >= 0 && row < SHORTCUT_Count;
}

// The built-in legacy reader: the lists of the main window's keyboard shortcuts.
ShortcutLegacyReader g_legacyReader = shortcuts_read_legacy;

// For display only: the native form varies with the platform, so options are read and written as
// PortableText instead.
QString native(const QKeySequence& key) {
    return key.toString(QKeySequence::NativeText);
}

// Key code 0 and Key_unknown count as modifiers here: like Shift alone, they do not complete a
// combination, so the recorder keeps waiting.
bool is_modifier_key(int key) {
    return key == Qt::Key_Control || key == Qt::Key_Shift || key == Qt::Key_Meta || key == Qt::Key_Alt ||
           key == Qt::Key_AltGr || key == Qt::Key_unknown || key == 0;
}

} // namespace

// ---- table ----

const shortcutentry_t& shortcut_entry(int row) {
    // The function returns a reference, so the fallback has to be static to outlive the call.
    static const shortcutentry_t empty = {"", "", ""};
    QM_ASSERT(valid_row(row));
    if (!valid_row(row)) return empty;
    return k_entries[row];
}

// Finds the member by position through the field descriptors and casts its address to String. That
// holds only while the members are Strings in the order of the table, so a new action needs its
// enum value, table row and member at the same position.
String* shortcut_option(ShortcutOptions& shortcuts, int row) {
    if (!valid_row(row)) return nullptr;
    const optionfields_t fields = ShortcutOptions::fields();
    QM_ASSERT(fields.count == u64(SHORTCUT_Count));
    if (u64(row) >= fields.count) return nullptr;
    return static_cast<String*>(fields.fields[row].member(&shortcuts));
}

// The cast only lets the other overload compute the address; nothing is written, and the result is
// const again.
const String* shortcut_option(const ShortcutOptions& shortcuts, int row) {
    return shortcut_option(const_cast<ShortcutOptions&>(shortcuts), row);
}

// Fills a complete set of default options and reads one member from it, so the defaults are
// defined in one place. An invalid row gives an empty sequence.
QKeySequence shortcut_default(int row) {
    ShortcutOptions defaults;
    defaults.setDefaults();
    const String* text = shortcut_option(defaults, row);
    if (text == nullptr) return QKeySequence();
    return QKeySequence::fromString(to_qstring(*text), QKeySequence::PortableText);
}

// ---- legacy single-key shortcuts ----

void shortcut_set_legacy_reader(ShortcutLegacyReader reader) {
    // Null brings the built-in reader back, which keeps g_legacyReader callable without a check.
    g_legacyReader = reader != nullptr ? reader : shortcuts_read_legacy;
}

// The two lists run in parallel: texts[i] names the command that uses keys[i]. When the reader
// fails, whatever it had already added is dropped, so the caller gets empty lists along with
// false.
bool shortcut_read_legacy(QList<QKeySequence>& keys, QStringList& texts) {
    keys.clear();
    texts.clear();
    if (g_legacyReader(keys, texts)) return true;
    keys.clear();
    texts.clear();
    return false;
}

// ---- rules ----

QString shortcut_warning(const QKeySequence& key) {
    if (key.isEmpty()) return QString();
    // Modifiers sit in the high bits of the combined value, so the range matches plain character
    // keys. A is 0x41 and gets the warning; Ctrl+A is 0x04000041 and F1 is 0x01000030, both above
    // 0xFF, and get none. Just the first combination of the sequence is looked at.
    const int combined = key[0].toCombined();
    if (combined < 0x20 || combined > 0xFF) return QString();
    return tr("%1 will not work while typing in a text field, such as the barcode field.").arg(native(key));
}

ShortcutKeyEdit::ShortcutKeyEdit(QWidget* parent) : QKeySequenceEdit(parent) {}

// Limits a recording to one combination. The base class records the press, m_heldKey remembers
// which key completed it, and keyReleaseEvent ends the recording when that key comes up. Until
// then further presses, auto-repeats included, are swallowed above.
void ShortcutKeyEdit::keyPressEvent(QKeyEvent* event) {
    // One combination is recorded and its key still held: nothing more joins the sequence.
    if (m_heldKey != 0) {
        event->accept();
        return;
    }
    {
        // A new recording first empties the editor: that is no edit of its own, the recorded
        // combination is reported when the recording ends.
        const QSignalBlocker blocker(this);
        QKeySequenceEdit::keyPressEvent(event);
    }
    // A modifier on its own, or a key that recorded nothing, leaves m_heldKey at 0, so the next
    // press can still complete the combination.
    if (is_modifier_key(event->key()) || keySequence().isEmpty()) return;
    m_heldKey = event->key();
}

void ShortcutKeyEdit::keyReleaseEvent(QKeyEvent* event) {
    QKeySequenceEdit::keyReleaseEvent(event);
    // Auto-repeat may deliver releases while the key is still down, and modifiers may come up
    // before the main key. For Ctrl+T only the real release of T ends the recording.
    if (m_heldKey == 0 || event->isAutoRepeat() || event->key() != m_heldKey) return;
    m_heldKey = 0;
    // Setting the recorded sequence again ends the recording (the next key starts a new one); the
    // signals are those of an edit that ends.
    const QKeySequence key = keySequence();
    setKeySequence(key);
    // The press was recorded with signals blocked, so the new sequence is announced by hand here.
    // A receiver may put another sequence into the field during this call.
    emit keySequenceChanged(key);
    emit editingFinished();
}

void ShortcutKeyEdit::focusOutEvent(QFocusEvent* event) {
    // With the focus gone, the release goes to another widget. A key still marked as held would
    // make this field swallow its next presses.
    m_heldKey = 0;
    QKeySequenceEdit::focusOutEvent(event);
}

// ---- the editor ----

void shortcuteditor_build(shortcuteditor_t& editor, QTreeWidget* tree, QCheckBox* legacyCheck, QLabel* status,
                          QObject* receiver, const char* editedSlot) {
    QM_ASSERT(tree != nullptr && legacyCheck != nullptr && status != nullptr);
    QM_ASSERT(editor.shortcutEdits.isEmpty());
    // Checked before anything is stored, so a refused call leaves the editor as it was. A second
    // build would append a second set of rows and break the match between row numbers and lists.
    if (tree == nullptr || legacyCheck == nullptr || status == nullptr || !editor.shortcutEdits.isEmpty())
        return;
    editor.tree = tree;
    editor.legacyCheck = legacyCheck;
    editor.status = status;

    QHeaderView* header = tree->header();
    // A stretched last section would ignore the fixed width set below for the key column.
    header->setStretchLastSection(false);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    header->setSectionResizeMode(1, QHeaderView::Fixed);
    header->resizeSection(1, 180);

    QTreeWidgetItem* category = nullptr;
    const char* categoryName = nullptr;
    for (int row = 0; row < SHORTCUT_Count; ++row) {
        const shortcutentry_t& entry = k_entries[row];
        // A heading is opened whenever the category differs from that of the row before, so rows
        // of one category must be adjacent in the table or its heading appears twice. Rows 0 to 8
        // share "Camera"; row 9 opens "Camera property". The text is compared, since equal
        // literals need not share an address.
        if (category == nullptr || qstrcmp(categoryName, entry.category) != 0) {
            categoryName = entry.category;
            category = new QTreeWidgetItem(tree);
            category->setText(0, tr(entry.category));
            category->setFlags(Qt::ItemIsEnabled);
            QFont font = category->font(0);
            font.setWeight(QFont::Bold);
            category->setFont(0, font);
        }
        auto* item = new QTreeWidgetItem(category);
        const QString name = tr(entry.description);
        item->setText(0, name);
        item->setFlags(Qt::ItemIsEnabled);
        auto* edit = new ShortcutKeyEdit(tree);
        edit->setClearButtonEnabled(true);
        // The tree takes ownership of the field; the editor's list merely points to it and must
        // not be used once the tree is gone.
        tree->setItemWidget(item, 1, edit);
        // This is a string-based connection, so editedSlot has to come from the SLOT macro and fit
        // a QKeySequence argument.
        if (receiver != nullptr && editedSlot != nullptr)
            QObject::connect(edit, SIGNAL(keySequenceChanged(QKeySequence)), receiver, editedSlot);
        // The three lists grow in step, which is what lets a row number index them alike.
        editor.shortcutEdits.append(edit);
        editor.shortcuts.append(QKeySequence());
        editor.shortcutNames.append(name);
    }
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        tree->topLevelItem(i)->setExpanded(true);
}

// Puts a key into a row without any check and records it as accepted. Signals are blocked so that
// the change does not come back through the edited slot as if the user had made it.
void shortcuteditor_set(shortcuteditor_t& editor, int row, const QKeySequence& key) {
    QM_ASSERT(row >= 0 && row < editor.shortcutEdits.size());
    if (row < 0 || row >= editor.shortcutEdits.size()) return;
    ShortcutKeyEdit* edit = editor.shortcutEdits[row];
    const bool blocked = edit->blockSignals(true);
    edit->setKeySequence(key);
    editor.shortcuts[row] = key;
    // The earlier state is restored rather than false, so a caller that had blocked the field
    // itself keeps it blocked.
    edit->blockSignals(blocked);
}

// Returns the message for the first clash, or an empty string. Other rows are tested before the
// legacy keys, and whole sequences are compared. If row 0 holds Ctrl+T, giving it to row 3 reports
// "Take photo". An empty key clashes with nothing, so many rows may stay unset.
QString shortcuteditor_conflict(const shortcuteditor_t& editor, int row, const QKeySequence& key) {
    if (key.isEmpty()) return QString();
    for (int other = 0; other < editor.shortcutEdits.size(); ++other) {
        if (other == row) continue;
        if (editor.shortcutEdits[other]->keySequence() == key)
            return tr("%1 is already used by %2").arg(native(key), editor.shortcutNames.value(other));
    }
    if (editor.legacyCheck == nullptr || !editor.legacyCheck->isChecked()) return QString();
    QList<QKeySequence> legacyKeys;
    QStringList legacyTexts;
    // If the legacy list cannot be read, the key counts as free.
    if (!shortcut_read_legacy(legacyKeys, legacyTexts)) return QString();
    for (int j = 0; j < legacyKeys.size(); ++j) {
        if (legacyKeys[j] == key)
            return tr("%1 is the legacy shortcut for %2. Switch the legacy shortcuts off to use it.")
                .arg(native(key), legacyTexts.value(j).remove(QLatin1Char('&')));
    }
    return QString();
}

// Finds the row by the address of the sending field; a sender that is not one of the fields is
// ignored.
void shortcuteditor_edited(shortcuteditor_t& editor, QObject* sender, const QKeySequence& key) {
    int row = -1;
    for (int i = 0; i < editor.shortcutEdits.size(); ++i) {
        if (static_cast<QObject*>(editor.shortcutEdits[i]) == sender) {
            row = i;
            break;
        }
    }
    if (row < 0) return;
    const QString conflict = shortcuteditor_conflict(editor, row, key);
    if (!conflict.isEmpty()) {
        // The field already shows the refused key, while editor.shortcuts still has the previous
        // one. With Ctrl+T accepted and Ctrl+P refused, the field goes back to Ctrl+T.
        shortcuteditor_set(editor, row, editor.shortcuts[row]);
        editor.status->setText(conflict);
        return;
    }
    editor.shortcuts[row] = key;
    // The warning does not refuse the key. For a key without one the text is empty, which also
    // wipes an older message.
    editor.status->setText(shortcut_warning(key));
}

// Expects the box to have its new state already, because shortcuteditor_conflict reads it from
// there. Switching on empties the rows that clash and lists them; switching off does not bring
// them back.
void shortcuteditor_legacy_toggled(shortcuteditor_t& editor, bool checked) {
    if (editor.status == nullptr) return;
    if (!checked) {
        editor.status->clear();
        return;
    }
    QStringList removed;
    for (int row = 0; row < editor.shortcutEdits.size(); ++row) {
        // The key is copied before the row is emptied, as the message below still needs it.
        const QKeySequence key = editor.shortcutEdits[row]->keySequence();
        if (shortcuteditor_conflict(editor, row, key).isEmpty()) continue;
        shortcuteditor_set(editor, row, QKeySequence());
        removed.append(QStringLiteral("%1 (%2)").arg(native(key), editor.shortcutNames[row]));
    }
    if (removed.isEmpty()) {
        editor.status->clear();
        return;
    }
    editor.status->setText(
        tr("Removed, as the legacy shortcuts use the same keys: %1").arg(removed.join(QStringLiteral(", "))));
}

void shortcuteditor_reset(shortcuteditor_t& editor) {
    if (editor.legacyCheck == nullptr || editor.status == nullptr) return;
    // The box is set first: whatever reacts to its toggling sees the old rows, and the rows and
    // the status text are overwritten afterwards.
    editor.legacyCheck->setChecked(true);
    for (int row = 0; row < editor.shortcutEdits.size(); ++row)
        shortcuteditor_set(editor, row, shortcut_default(row));
    editor.status->setText(tr("Shortcuts reset to their defaults. Press Apply or OK to keep them."));
}

// Loads the stored keys without looking for clashes. The status is cleared last, so a message
// caused by setting the box does not remain.
void shortcuteditor_populate(shortcuteditor_t& editor, const Options& options) {
    if (editor.legacyCheck == nullptr || editor.status == nullptr) return;
    editor.legacyCheck->setChecked(options.legacyShortcuts);
    for (int row = 0; row < editor.shortcutEdits.size(); ++row) {
        const String* text = shortcut_option(options.shortcuts, row);
        const QKeySequence key = text != nullptr
                                     ? QKeySequence::fromString(to_qstring(*text), QKeySequence::PortableText)
                                     : QKeySequence();
        shortcuteditor_set(editor, row, key);
    }
    editor.status->clear();
}

// Reads the fields themselves and writes the same portable form that shortcuteditor_populate
// parses. An empty field is stored too, which is how a removed shortcut gets into the options. An
// editor that was never built changes nothing.
void shortcuteditor_apply(const shortcuteditor_t& editor, Options& options) {
    if (editor.legacyCheck == nullptr) return;
    options.legacyShortcuts = editor.legacyCheck->isChecked();
    for (int row = 0; row < editor.shortcutEdits.size(); ++row) {
        String* text = shortcut_option(options.shortcuts, row);
        if (text == nullptr) continue;
        from_qstring(editor.shortcutEdits[row]->keySequence().toString(QKeySequence::PortableText), *text);
    }
}

} // namespace qm
