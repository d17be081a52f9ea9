// The options dialog's shortcut editor: the tree of 74 rows under five categories, the conflict,
// legacy and typing-key rules, the edits as the key editors report them, switching the legacy
// shortcuts on, Reset Shortcuts, refilling from the options and writing them back, and the key
// editor that records one combination.

#include "qm/app/gui/dialog/dialog_shortcuts.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/app_resources.h"
#include "qm/core/string.h"
#include "support/gui/gui_session.h"
#include "support/gui/manual_animations.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QToolButton>
#include <QHeaderView>
#include <QLabel>
#include <QSignalBlocker>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qm::test {
namespace {

// The legacy single-key actions of the main window, with their keys and texts.
bool readLegacy(QList<QKeySequence>& keys, QStringList& texts) {
    // Each row pairs a key with its action text. Both lists are appended to in step, so the text
    // at index i belongs to the key at index i, and entries the caller already had would stay in
    // front.
    const char* const table[][2] = {
        {"A", "Select Aperture"},      {"S", "Select Shutter Speed"}, {"I", "Select Iso"},
        {"E", "Select Exposure"},      {"Q", "Select Quality"},       {"M", "Select Metering Mode"},
        {"W", "Select White Balance"}, {"T", "Take Photo"},           {"Z", "Multi Shot"},
        {"F", "Auto Focus"},           {"R", "Run Script"},
    };
    for (const auto& row : table) {
        keys.append(QKeySequence(QString::fromLatin1(row[0])));
        texts.append(QString::fromLatin1(row[1]));
    }
    return true;
}

// The same with menu mnemonics in the texts and a key listed twice.
bool readLegacyWithMnemonics(QList<QKeySequence>& keys, QStringList& texts) {
    // The repeated T shows which of two actions a conflict names, and the first text carries both
    // a mnemonic mark and a doubled ampersand. This reader replaces the lists, where readLegacy()
    // appends to them.
    keys = {QKeySequence("T"), QKeySequence("T")};
    texts = {QStringLiteral("&Take && Keep"), QStringLiteral("Second")};
    return true;
}

// Portable text is the same on every platform, so results can be compared with literals such as
// "Ctrl+K". An empty sequence gives "", which the tests read as "no key".
std::string text(const QKeySequence& key) {
    return key.toString(QKeySequence::PortableText).toStdString();
}

// The editor's messages show keys in the platform's own notation, which can differ from the
// portable one, for instance for Ctrl on macOS. Expected messages go through the same conversion
// instead of spelling such keys out.
std::string native(const char* portable) {
    return QKeySequence::fromString(portable, QKeySequence::PortableText)
        .toString(QKeySequence::NativeText)
        .toStdString();
}

// Runs the shortcut editor on a bare page instead of the whole dialog. The fixture makes the
// signal connections itself, so changing the check box or a row's key editor runs the editor
// functions at once and a test can check the result on its next line.
class ShortcutEditorTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        manualAnimations();
        m_page = std::make_unique<QWidget>();
        // The tree, check box and label are children of the page, which owns them. The raw
        // pointers here and in m_editor are valid only until TearDown() resets m_page.
        m_tree = new QTreeWidget(m_page.get());
        m_tree->setColumnCount(2);
        m_legacy = new QCheckBox(m_page.get());
        m_status = new QLabel(m_page.get());
        // Must run before the connections below, as it creates the key editors that the loop goes
        // through. The rows have names but no keys until shortcuteditor_populate() fills them.
        shortcuteditor_build(m_editor, m_tree, m_legacy, m_status, nullptr, nullptr);
        // As the dialog connects them.
        QObject::connect(m_legacy, &QCheckBox::toggled, m_page.get(),
                         [this](bool checked) { shortcuteditor_legacy_toggled(m_editor, checked); });
        // Each connection passes its own editor as the sender, from which shortcuteditor_edited()
        // finds the row. With the page as context object, the connections end when the page is
        // destroyed.
        for (ShortcutKeyEdit* edit : m_editor.shortcutEdits)
            QObject::connect(
                edit, &QKeySequenceEdit::keySequenceChanged, m_page.get(),
                [this, edit](const QKeySequence& key) { shortcuteditor_edited(m_editor, edit, key); });
    }
    void TearDown() override {
        // The reader is set globally, not per editor, so one left installed would carry over to
        // the next test. WithoutAMainWindowNoLegacyKeyConflicts depends on starting without one.
        shortcut_set_legacy_reader(nullptr);
        // Animations are finished while the widgets they may act on still exist, so this has to
        // come before the page is reset.
        manualAnimations().finishAll();
        m_page.reset();
        // Objects released with deleteLater() wait for an event loop, and none runs here. Asking
        // for this event type by name destroys them before the base fixture is torn down.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        GuiTest::TearDown();
    }

    // Every row from the options' defaults, the legacy shortcuts off.
    void populateDefaults(bool legacy = false) {
        // These are the application's own options, taken by reference, so the defaults written
        // here are also what the test sees later through AppContext().
        Options& options = AppContext().options();
        options.shortcuts.setDefaults();
        options.legacyShortcuts = legacy;
        shortcuteditor_populate(m_editor, options);
    }
    // What the user does: types a key into a row's editor (its change signal runs the edit).
    void edit(int row, const char* portable) {
        // setKeySequence() emits its change signal only when the key differs from the one shown.
        // Typing the key a row already has therefore runs no edit and leaves the status as it was.
        m_editor.shortcutEdits[row]->setKeySequence(
            QKeySequence::fromString(portable, QKeySequence::PortableText));
    }
    // What the key editor shows. After a refused edit it has to match accepted() again, which is
    // why many tests check both.
    std::string key(int row) const { return text(m_editor.shortcutEdits[row]->keySequence()); }
    // What the shortcut editor has stored for the row, apart from what the widget displays.
    std::string accepted(int row) const { return text(m_editor.shortcuts[row]); }
    std::string status() const { return m_status->text().toStdString(); }

    std::unique_ptr<QWidget> m_page;
    QTreeWidget* m_tree = nullptr;
    QCheckBox* m_legacy = nullptr;
    QLabel* m_status = nullptr;
    shortcuteditor_t m_editor;
};

TEST_F(ShortcutEditorTest, TreeHoldsFiveBoldCategoriesOfRowsWithOneEditorEach) {
    struct Category {
        const char* name;
        int rows;
    };
    // The counts add up to 74 and fix the row numbers used throughout: Camera is 0 to 8, Camera
    // property 9 to 38, Live view focus 39 to 44, Photo 45 to 50 and Application 51 to 73.
    const Category categories[] = {
        {"Camera", 9}, {"Camera property", 30}, {"Live view focus", 6}, {"Photo", 6}, {"Application", 23}};
    ASSERT_EQ(m_tree->topLevelItemCount(), 5);
    // Runs on across the categories instead of restarting in each, because names, editors and keys
    // are indexed by this one number.
    int row = 0;
    for (int i = 0; i < 5; ++i) {
        QTreeWidgetItem* category = m_tree->topLevelItem(i);
        EXPECT_EQ(category->text(0).toStdString(), categories[i].name);
        EXPECT_EQ(category->childCount(), categories[i].rows) << categories[i].name;
        EXPECT_EQ(category->flags(), Qt::ItemFlags(Qt::ItemIsEnabled)) << "neither selectable nor editable";
        EXPECT_EQ(category->font(0).weight(), QFont::Bold);
        EXPECT_TRUE(category->isExpanded()) << categories[i].name;
        for (int j = 0; j < category->childCount(); ++j, ++row) {
            QTreeWidgetItem* item = category->child(j);
            EXPECT_EQ(item->flags(), Qt::ItemFlags(Qt::ItemIsEnabled));
            EXPECT_EQ(item->text(0), m_editor.shortcutNames[row]);
            EXPECT_EQ(m_tree->itemWidget(item, 1), m_editor.shortcutEdits[row]) << "row " << row;
            EXPECT_TRUE(m_editor.shortcutEdits[row]->isClearButtonEnabled());
            EXPECT_TRUE(m_editor.shortcutEdits[row]->keySequence().isEmpty());
        }
    }
    EXPECT_EQ(row, SHORTCUT_Count);
    EXPECT_EQ(m_editor.shortcuts.size(), SHORTCUT_Count);
    EXPECT_EQ(m_editor.shortcutNames[0], "Take photo");
    EXPECT_EQ(m_editor.shortcutNames[8], "Detect cameras");
    EXPECT_EQ(m_editor.shortcutNames[73], "Show Log window");

    QHeaderView* header = m_tree->header();
    // A stretched last section would override the fixed mode of column 1, so the key column keeps
    // its 180 pixels only with this off. The name column takes the remaining width.
    EXPECT_FALSE(header->stretchLastSection());
    EXPECT_EQ(header->sectionResizeMode(0), QHeaderView::Stretch);
    EXPECT_EQ(header->sectionResizeMode(1), QHeaderView::Fixed);
    EXPECT_EQ(header->sectionSize(1), 180);
}

TEST_F(ShortcutEditorTest, RowsFollowTheOptionsShortcutsInOrder) {
    const optionfields_t fields = ShortcutOptions::fields();
    // Stops the test on a mismatch, since the loop below uses one row number to index both tables.
    ASSERT_EQ(fields.count, u64(SHORTCUT_Count));
    ShortcutOptions shortcuts;
    for (int row = 0; row < SHORTCUT_Count; ++row) {
        EXPECT_STREQ(shortcut_entry(row).option, fields.fields[row].key) << "row " << row;
        // Compares addresses inside the same object: the row must lead to the very member that the
        // option field describes. A swapped pair would load and save one action's key under
        // another's name.
        EXPECT_EQ(static_cast<void*>(shortcut_option(shortcuts, row)), fields.fields[row].member(&shortcuts));
    }
    // Row numbers outside 0 to SHORTCUT_Count - 1 give null, checked just past each end.
    EXPECT_EQ(shortcut_option(shortcuts, SHORTCUT_Count), nullptr);
    EXPECT_EQ(shortcut_option(shortcuts, -1), nullptr);
}

TEST_F(ShortcutEditorTest, ConflictsNameTheLowestRowOrLegacyActionHoldingTheKey) {
    populateDefaults();
    // shortcuteditor_set() stores a key without checking for conflicts, so rows 10 and 20 can both
    // hold Ctrl+K. The same through edit() would be refused for the second row.
    shortcuteditor_set(m_editor, 10, QKeySequence("Ctrl+K"));
    shortcuteditor_set(m_editor, 20, QKeySequence("Ctrl+K"));
    shortcut_set_legacy_reader(readLegacy);
    struct Case {
        int row;
        const char* key;
        bool legacy;
        std::string expected;
    };
    // Row 30 asking for Ctrl+K finds rows 10 and 20 and names row 10, the lower. Row 10 asking for
    // it skips itself and names row 20. Legacy keys count only with the box checked, and only
    // after no other row holds the key.
    const Case cases[] = {
        {8, "F5", false, native("F5") + " is already used by Take photo"},
        {30, "Ctrl+K", false, native("Ctrl+K") + " is already used by Decrement aperture"},
        {20, "Ctrl+K", false, native("Ctrl+K") + " is already used by Decrement aperture"},
        {10, "Ctrl+K", false, native("Ctrl+K") + " is already used by Decrement program mode"},
        {0, "F5", false, ""}, // the row's own key
        {0, "", false, ""},   // clearing
        {5, "F3", true, ""},
        {5, "T", true, "T is the legacy shortcut for Take Photo. Switch the legacy shortcuts off to use it."},
        {5, "R", true, "R is the legacy shortcut for Run Script. Switch the legacy shortcuts off to use it."},
        {5, "T", false, ""},                                              // legacy shortcuts off
        {5, "Shift+T", true, ""},                                         // keys are compared whole
        {5, "F5", true, native("F5") + " is already used by Take photo"}, // rows before legacy keys
    };
    for (const Case& c : cases) {
        // Only the box's state counts here, not what switching it does to the rows.
        const QSignalBlocker blocker(m_legacy);
        m_legacy->setChecked(c.legacy);
        EXPECT_EQ(shortcuteditor_conflict(m_editor, c.row, QKeySequence(c.key)).toStdString(), c.expected)
            << "row " << c.row << " key " << c.key << " legacy " << c.legacy;
    }
}

TEST_F(ShortcutEditorTest, LegacyConflictsFollowTheCheckBoxNotTheStoredOption) {
    populateDefaults(false);
    shortcut_set_legacy_reader(readLegacy);
    Options& options = AppContext().options();
    // This also runs the legacy switch through the connected signal, but no default key is a
    // legacy key, so the rows stay as they were.
    m_legacy->setChecked(true); // checked in the dialog, still off in the options
    EXPECT_FALSE(options.legacyShortcuts);
    EXPECT_FALSE(shortcuteditor_conflict(m_editor, 5, QKeySequence("T")).isEmpty());
    options.legacyShortcuts = true; // on in the options, unchecked in the dialog
    m_legacy->setChecked(false);
    EXPECT_TRUE(shortcuteditor_conflict(m_editor, 5, QKeySequence("T")).isEmpty());
}

TEST_F(ShortcutEditorTest, LegacyTextsLoseTheirMnemonicsAndTheFirstActionWins) {
    populateDefaults(true);
    // Installed after populating, and still in effect below: the conflict check asks the reader
    // when it is called and does not rely on a list taken earlier.
    shortcut_set_legacy_reader(readLegacyWithMnemonics);
    // Each ampersand is dropped, including both of the doubled pair, which leaves two spaces
    // between "Take" and "Keep". T is listed twice, and the message names the first entry.
    EXPECT_EQ(shortcuteditor_conflict(m_editor, 5, QKeySequence("T")).toStdString(),
              "T is the legacy shortcut for Take  Keep. Switch the legacy shortcuts off to use it.");
}

TEST_F(ShortcutEditorTest, WithoutAMainWindowNoLegacyKeyConflicts) {
    populateDefaults(true);
    // Without this, the empty result below could come merely from an unchecked box. With the box
    // checked, it has to come from there being no reader.
    ASSERT_TRUE(m_legacy->isChecked());
    EXPECT_TRUE(shortcuteditor_conflict(m_editor, 5, QKeySequence("T")).isEmpty());
    // The lists start with an entry to show that a failed read empties them, so a caller cannot go
    // on with old keys.
    QList<QKeySequence> keys{QKeySequence("X")};
    QStringList texts{"x"};
    EXPECT_FALSE(shortcut_read_legacy(keys, texts));
    EXPECT_TRUE(keys.isEmpty() && texts.isEmpty());
}

TEST_F(ShortcutEditorTest, TypingKeysBringTheWarning) {
    struct Case {
        QKeySequence key;
        bool warns;
    };
    // A key warns when it types a character by itself. Qt numbers character keys by their
    // character, such as 0x54 for T and 0xC9 for Eacute, while F3, the arrows and Escape start at
    // 0x01000000. Shift, Ctrl and the keypad flag are extra bits in the value, and any of these
    // three stops the warning here, as does an empty key.
    const Case cases[] = {
        {QKeySequence(Qt::Key_Space), true},
        {QKeySequence(Qt::Key_T), true},
        {QKeySequence(Qt::Key_5), true},
        {QKeySequence(Qt::Key_Eacute), true}, // a Latin-1 letter
        {QKeySequence(Qt::SHIFT | Qt::Key_T), false},
        {QKeySequence(Qt::CTRL | Qt::Key_T), false},
        {QKeySequence(Qt::Key_F3), false},
        {QKeySequence(Qt::Key_Left), false},
        {QKeySequence(Qt::Key_Up), false},
        {QKeySequence(Qt::KeypadModifier | Qt::Key_5), false},
        {QKeySequence(Qt::Key_Escape), false},
        {QKeySequence(), false},
    };
    for (const Case& c : cases) {
        const QString warning = shortcut_warning(c.key);
        const std::string name = text(c.key);
        if (c.warns)
            EXPECT_EQ(warning, c.key.toString(QKeySequence::NativeText) +
                                   " will not work while typing in a text field, such as the barcode field.")
                << name;
        else
            EXPECT_TRUE(warning.isEmpty()) << name << ": " << warning.toStdString();
    }
}

TEST_F(ShortcutEditorTest, EditsAreRefusedOrAcceptedWithTheirStatus) {
    populateDefaults();
    // A key another row holds: the editor shows its earlier key again.
    edit(8, "F5");
    // Row 8 has no default key, so going back to its earlier key means being empty.
    EXPECT_EQ(key(8), "");
    EXPECT_EQ(accepted(8), "");
    EXPECT_EQ(status(), native("F5") + " is already used by Take photo");

    // A free key is accepted; a typing key warns.
    edit(8, "F3");
    EXPECT_EQ(key(8), "F3");
    EXPECT_EQ(accepted(8), "F3");
    EXPECT_EQ(status(), "");
    edit(8, "T");
    // The warning is advice and not a refusal: T is stored although the status speaks against it.
    EXPECT_EQ(accepted(8), "T");
    EXPECT_EQ(status(), "T will not work while typing in a text field, such as the barcode field.");

    // Refused after an accepted key: that key comes back.
    edit(8, "F6");
    // F6 is row 1's default. The key that returns is T, the last one accepted, not the row's
    // default.
    EXPECT_EQ(key(8), "T");
    EXPECT_EQ(accepted(8), "T");

    // Clearing with the editor's clear button is accepted and empties the status.
    QLineEdit* line = m_editor.shortcutEdits[8]->findChild<QLineEdit*>();
    ASSERT_NE(line, nullptr);
    // The clear button is a tool button that Qt places inside the line edit. Clicking it takes the
    // same path as the user, through the widget's change signal, where setting an empty key from
    // code would bypass the button.
    QToolButton* clearButton = line->findChild<QToolButton*>();
    ASSERT_NE(clearButton, nullptr) << "the editor shows a clear button";
    clearButton->click();
    EXPECT_EQ(key(8), "");
    EXPECT_EQ(accepted(8), "");
    EXPECT_EQ(status(), "");

    // With the legacy shortcuts on, a legacy key is refused.
    shortcut_set_legacy_reader(readLegacy);
    // Row 8 was cleared above. Had it still held T, this switch would have removed the key and put
    // that in the status.
    m_legacy->setChecked(true);
    edit(9, "A");
    EXPECT_EQ(key(9), "");
    EXPECT_EQ(status(),
              "A is the legacy shortcut for Select Aperture. Switch the legacy shortcuts off to use it.");
}

TEST_F(ShortcutEditorTest, EditFromAnotherSenderIsIgnored) {
    populateDefaults();
    // Set after populating, because populating empties the status.
    m_status->setText("unchanged");
    // F5 belongs to row 0, so handling this call for nearly any row would leave a conflict
    // message. An unchanged status shows that the sender was matched against the key editors
    // first.
    QObject stranger;
    shortcuteditor_edited(m_editor, &stranger, QKeySequence("F5"));
    shortcuteditor_edited(m_editor, nullptr, QKeySequence("F5"));
    EXPECT_EQ(status(), "unchanged");
    for (int row = 0; row < SHORTCUT_Count; ++row)
        ASSERT_EQ(accepted(row), text(shortcut_default(row))) << row;
}

TEST_F(ShortcutEditorTest, SwitchingLegacyOnRemovesRowsWithLegacyKeys) {
    populateDefaults();
    shortcut_set_legacy_reader(readLegacy);
    // With the box still off, these rows can take legacy keys. Switching it on then has to find T
    // in row 0 and A in row 2, and pass over X in row 5.
    shortcuteditor_set(m_editor, 0, QKeySequence("T"));
    shortcuteditor_set(m_editor, 2, QKeySequence("A"));
    shortcuteditor_set(m_editor, 5, QKeySequence("X"));
    m_legacy->setChecked(true);
    EXPECT_EQ(key(0), "");
    EXPECT_EQ(key(2), "");
    EXPECT_EQ(accepted(0), "");
    EXPECT_EQ(key(5), "X") << "a key no legacy shortcut uses stays";
    EXPECT_EQ(key(1), "F6");
    // The removed keys are listed in row order, each with the name of the row that lost it, so the
    // user can assign new ones.
    EXPECT_EQ(
        status(),
        "Removed, as the legacy shortcuts use the same keys: T (Take photo), A (Take multi camera photos)");

    // Off: the status empties, the rows stay.
    m_legacy->setChecked(false);
    EXPECT_EQ(status(), "");
    EXPECT_EQ(key(5), "X");
    EXPECT_EQ(key(1), "F6");

    // On with nothing to remove: the status empties.
    m_status->setText("earlier");
    m_legacy->setChecked(true);
    EXPECT_EQ(status(), "");
}

TEST_F(ShortcutEditorTest, ResetGivesTheDefaultKeysAndLeavesTheOptions) {
    Options& options = AppContext().options();
    options.shortcuts.setDefaults();
    // Both keys differ from the defaults, so the checks at the end would notice if resetting wrote
    // to the options.
    options.shortcuts.cameraShoot = "Ctrl+1";
    options.shortcuts.showWindowLog = "Ctrl+L";
    options.legacyShortcuts = false;
    shortcuteditor_populate(m_editor, options);
    shortcut_set_legacy_reader(readLegacy);
    // Resetting checks the legacy box, and A is a legacy key. Row 9 must simply end at its empty
    // default, and the status must be the reset message, not one about a removed key.
    shortcuteditor_set(m_editor, 9, QKeySequence("A"));

    shortcuteditor_reset(m_editor);
    EXPECT_TRUE(m_legacy->isChecked());
    // Row numbers are written as text because they share an array with the keys; std::stoi() turns
    // them back. The 67 rows not listed must come out empty.
    const char* const defaults[][2] = {{"0", "F5"},  {"1", "F6"},      {"2", "F7"}, {"3", "F8"},
                                       {"51", "F2"}, {"52", "Ctrl+O"}, {"53", "F9"}};
    for (int row = 0; row < SHORTCUT_Count; ++row) {
        std::string expected;
        for (const auto& d : defaults)
            if (std::stoi(d[0]) == row) expected = d[1];
        EXPECT_EQ(key(row), expected) << "row " << row;
        EXPECT_EQ(accepted(row), expected) << "row " << row;
    }
    EXPECT_EQ(status(), "Shortcuts reset to their defaults. Press Apply or OK to keep them.");
    // Resetting changes only the editor. The options keep their values until
    // shortcuteditor_apply() runs.
    EXPECT_STREQ(string_cstr(options.shortcuts.cameraShoot), "Ctrl+1");
    EXPECT_STREQ(string_cstr(options.shortcuts.showWindowLog), "Ctrl+L");
    EXPECT_FALSE(options.legacyShortcuts);
}

TEST_F(ShortcutEditorTest, PopulateShowsStoredKeysAsTheyAreAndClearsTheStatus) {
    Options& options = AppContext().options();
    options.shortcuts.setDefaults();
    options.shortcuts.cameraAutofocus = "F5"; // the same key as row 0
    options.shortcuts.cameraShoot = "F5";
    options.shortcuts.runScript = "";
    options.shortcuts.photoView = "Ctrl+Shift+V";
    options.legacyShortcuts = true;
    m_status->setText("earlier");
    shortcuteditor_populate(m_editor, options);
    EXPECT_TRUE(m_legacy->isChecked());
    EXPECT_EQ(key(0), "F5");
    // Stored duplicates are shown as they are. Had the change signal treated this as a user's
    // edit, F5 would have been refused because row 0 holds it, and the status checked below would
    // not be empty.
    EXPECT_EQ(key(1), "F5");
    EXPECT_EQ(accepted(1), "F5");
    // Row 3's default is F8, but a stored empty text means the action has no key, so the default
    // is not put back.
    EXPECT_EQ(key(3), "");
    EXPECT_EQ(key(45), "Ctrl+Shift+V");
    EXPECT_EQ(status(), "");

    // The stored legacy switch off refills the same way.
    options.legacyShortcuts = false;
    shortcuteditor_populate(m_editor, options);
    EXPECT_FALSE(m_legacy->isChecked());
    EXPECT_EQ(key(0), "F5");
    EXPECT_EQ(status(), "");
}

TEST_F(ShortcutEditorTest, ApplyWritesEveryKeyInPortableTextAndTheLegacySwitch) {
    Options& options = AppContext().options();
    options.shortcuts.setDefaults();
    options.shortcuts.photoHide = "ctrl+h"; // read in any case, written back in portable form
    options.legacyShortcuts = true;
    shortcuteditor_populate(m_editor, options);
    m_legacy->setChecked(false);
    edit(73, "Ctrl+Alt+L");
    // Clearing the widget emits its change signal, which empties the stored key too; apply then
    // writes "" over the F6 in the options.
    m_editor.shortcutEdits[1]->clear();
    // Options changed behind the editor are overwritten: all 74 are written.
    options.shortcuts.showWindowPreview = "F12";

    shortcuteditor_apply(m_editor, options);
    EXPECT_FALSE(options.legacyShortcuts);
    EXPECT_STREQ(string_cstr(options.shortcuts.photoHide), "Ctrl+H");
    EXPECT_STREQ(string_cstr(options.shortcuts.showWindowLog), "Ctrl+Alt+L");
    EXPECT_STREQ(string_cstr(options.shortcuts.cameraAutofocus), "");
    EXPECT_STREQ(string_cstr(options.shortcuts.cameraShoot), "F5");
    // This row has no default key and was not edited, so the editor's empty key replaces the F12
    // set just above.
    EXPECT_STREQ(string_cstr(options.shortcuts.showWindowPreview), "");
    EXPECT_STREQ(string_cstr(options.shortcuts.showOptions), "Ctrl+O");
}

// Tests the key editor by itself, with no tree, rows or conflict rules, so what it records is not
// altered by a refused edit.
class ShortcutKeyEditTest : public GuiTest {};

TEST_F(ShortcutKeyEditTest, KeepsTheFirstCombinationAndEndsTheEdit) {
    ShortcutKeyEdit edit;
    QList<QKeySequence> changes;
    int finished = 0;
    QObject::connect(&edit, &QKeySequenceEdit::keySequenceChanged,
                     [&changes](const QKeySequence& key) { changes.append(key); });
    QObject::connect(&edit, &QKeySequenceEdit::editingFinished, [&finished] { ++finished; });

    // Ctrl+K, then X while K is held: only Ctrl+K is recorded, reported once the K is released.
    QTest::keyPress(&edit, Qt::Key_K, Qt::ControlModifier);
    QTest::keyPress(&edit, Qt::Key_X, Qt::ControlModifier);
    // X is not the recorded key, so releasing it must not end the edit. K is still held at this
    // point.
    QTest::keyRelease(&edit, Qt::Key_X, Qt::ControlModifier);
    EXPECT_EQ(text(edit.keySequence()), "Ctrl+K");
    EXPECT_EQ(finished, 0) << "the edit ends when the recorded key is released";
    // The editor already shows Ctrl+K, but nothing is reported yet. A listener hears of a key
    // once, after recording ends.
    EXPECT_TRUE(changes.isEmpty());
    QTest::keyRelease(&edit, Qt::Key_K, Qt::ControlModifier);
    EXPECT_EQ(text(edit.keySequence()), "Ctrl+K");
    // A QKeySequence can hold up to four combinations, so the count shows that X was not added as
    // a second one.
    EXPECT_EQ(edit.keySequence().count(), 1);
    EXPECT_EQ(finished, 1);
    ASSERT_EQ(changes.size(), 1);
    EXPECT_EQ(text(changes[0]), "Ctrl+K");

    // The next key starts a new recording rather than extending the last; emptying the editor on
    // the way is not reported.
    QTest::keyClick(&edit, Qt::Key_X);
    EXPECT_EQ(text(edit.keySequence()), "X");
    EXPECT_EQ(finished, 2);
    // Two changes, not three: the emptying between Ctrl+K and X would have added an empty entry.
    // The assertion also guards the index below.
    ASSERT_EQ(changes.size(), 2);
    EXPECT_EQ(text(changes[1]), "X");

    // Auto-repeated presses of a held key add nothing.
    QTest::keyPress(&edit, Qt::Key_F3);
    // The final argument marks the event as an auto-repeat, as the system sends while a key is
    // held. It is built by hand and delivered directly, between the real press and release.
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_F3, Qt::NoModifier, QString(), true);
    QCoreApplication::sendEvent(&edit, &repeat);
    QTest::keyRelease(&edit, Qt::Key_F3);
    EXPECT_EQ(text(edit.keySequence()), "F3");
    EXPECT_EQ(changes.size(), 3);
}

TEST_F(ShortcutEditorTest, TypedKeysReachTheEditorAsOneEdit) {
    populateDefaults();
    ShortcutKeyEdit* edit = m_editor.shortcutEdits[8];
    // Ctrl+K then X records Ctrl+K for the row.
    QTest::keyPress(edit, Qt::Key_K, Qt::ControlModifier);
    QTest::keyPress(edit, Qt::Key_X, Qt::ControlModifier);
    QTest::keyRelease(edit, Qt::Key_X, Qt::ControlModifier);
    QTest::keyRelease(edit, Qt::Key_K, Qt::ControlModifier);
    // The change signal arrives only with the release of K, so the row gets one edit with Ctrl+K
    // and none for X.
    EXPECT_EQ(accepted(8), "Ctrl+K");
    EXPECT_EQ(status(), "");

    // A typed key another row holds is refused and the row keeps the key it had.
    QTest::keyClick(edit, Qt::Key_F5);
    // The widget had already recorded F5 when the edit was refused, so Ctrl+K has to be put back
    // into it as well as kept in the stored keys.
    EXPECT_EQ(key(8), "Ctrl+K");
    EXPECT_EQ(accepted(8), "Ctrl+K");
    EXPECT_EQ(status(), native("F5") + " is already used by Take photo");
}

} // namespace
} // namespace qm::test
