// The session panel: commits of the texts and numbers with the on-edit resets and clearing, the
// numbers handed to the grid and back, the refresh, the barcode entry and the batch warning.

#include "session_fixture.h"

#include "qm/app/app_context.h"
#include "qm/app/app_resources.h"
#include "qm/grid/gridactions.h"

#include <gmock/gmock.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <functional>
#include <string>
#include <vector>

namespace qm::test {
namespace {

using ::testing::ElementsAre;

// These tests drive the session panel as an operator would, with keys, buttons and the clipboard,
// and then compare the places where an edit can show: the options, the fields, the options'
// version, the numbers sent to the grid and the stored barcode rows. Texts and the session number
// go into the options at the commit, while sequence and batch numbers go to the grid first and
// reach the options on a later tick. Reading the sent numbers also empties the record, so each
// check covers only what was sent since the last read.
QString option_text(const string_t& text) {
    return to_qstring(text);
}

// Each case builds a new panel, runs one edit and checks the result with no tick in between, so a
// commit has to finish its writing, clearing and sending within the edit itself. For example,
// typing 5 over session number 3 with every switch on leaves three empty texts, session number 5
// and one request for each of the two resets.
TEST_F(SessionTest, EachCommitWritesResetsClearsAndAppliesAsItsOptionsSay) {
    const SentNumber seq1{"SetSequenceNum", 1};
    const SentNumber batch1{"SetBatchNum", 1};
    struct Expected {
        std::string sessionName, uniqueTag, barcode;
        int sessionNum;
    };
    struct Case {
        const char* what;
        SessionValues start;
        std::function<void()> edit;
        Expected options; // the fields show the same texts
        std::vector<SentNumber> sent;
        // Kept apart from the sent numbers because an edit with all switches off still applies the
        // options while it sends nothing.
        bool applied;
    };
    // Only the switches differ between these sets. The texts and the number keep the defaults of
    // SessionValues, which the expected results rely on: "Shoot", "Tag", "B-1" and 3.
    SessionValues resets;
    resets.resetSequenceNumOnEdit = resets.resetBatchNumOnEdit = true;
    SessionValues sequenceOnly;
    sequenceOnly.resetSequenceNumOnEdit = true;
    SessionValues clearing;
    clearing.clearTextFieldsOnEdit = true;
    SessionValues all = resets;
    all.clearTextFieldsOnEdit = true;
    // The helpers return closures because the table is built before any panel exists; the widgets
    // are looked up by name only when the case runs. The captures are copies, since the helper's
    // parameters are gone by then. Typed keys extend the text already there, so "abc" turns
    // "Shoot" into "Shootabc".
    const auto type = [this](const char* field, const char* keys) {
        return [=, this] {
            QTest::keyClicks(text(field), keys);
            QTest::keyClick(text(field), Qt::Key_Return);
        };
    };
    const auto click = [this](const char* button) { return [=, this] { tool(button)->click(); }; };
    // The clipboard is filled when the case runs, not when the table is built, because all paste
    // cases share one clipboard and the last text set would win.
    const auto paste = [this](const char* clip, const char* button) {
        return [=, this] {
            QApplication::clipboard()->setText(clip);
            tool(button)->click();
        };
    };
    const auto sessionNumber = [this](const char* number) {
        return [=, this] { typeAndReturn(spin("spinSessionNum"), number); };
    };
    // The table pins down which edits clear. With clearing on, a session name edit empties the
    // unique tag and the barcode but keeps its own new text, a session number edit empties the
    // session name as well, and edits of the unique tag or barcode empty nothing else. An edit
    // that ends on the value already stored counts as no edit: no reset, no clearing, no apply.
    const Case cases[] = {
        {"three keys and Return in the session name, both resets on: one commit",
         resets,
         type("textSessionName", "abc"),
         {"Shootabc", "Tag", "B-1", 3},
         {seq1, batch1},
         true},
        {"three keys and Return in the session name, the sequence reset only",
         sequenceOnly,
         type("textSessionName", "abc"),
         {"Shootabc", "Tag", "B-1", 3},
         {seq1},
         true},
        {"a key and Return in the session name with clearing on",
         clearing,
         type("textSessionName", "x"),
         {"Shootx", "", "", 3},
         {},
         true},
        {"a key and Return in the session name with everything off",
         SessionValues(),
         type("textSessionName", "x"),
         {"Shootx", "Tag", "B-1", 3},
         {},
         true},
        {"a key and Return in the unique tag resets but never clears",
         all,
         type("textUniqueTag", "2"),
         {"Shoot", "Tag2", "B-1", 3},
         {seq1, batch1},
         true},
        {"a session number edit with clearing on empties all three texts",
         all,
         sessionNumber("5"),
         {"", "", "", 5},
         {seq1, batch1},
         true},
        {"the same session number typed again",
         all,
         sessionNumber("3"),
         {"Shoot", "Tag", "B-1", 3},
         {},
         false},
        {"clearing the unique tag clears no other field",
         all,
         click("buttonClearUniqueTag"),
         {"Shoot", "", "B-1", 3},
         {seq1, batch1},
         true},
        {"clearing the barcode clears no other field",
         all,
         click("buttonClearBarcode"),
         {"Shoot", "Tag", "", 3},
         {seq1, batch1},
         true},
        {"clearing the session name clears the others with clearing on",
         all,
         click("buttonClearSessionName"),
         {"", "", "", 3},
         {seq1, batch1},
         true},
        {"pasting the session name it holds changes and sends nothing",
         all,
         paste("Shoot", "buttonPasteSessionName"),
         {"Shoot", "Tag", "B-1", 3},
         {},
         false},
        {"pasting the unique tag it holds changes and sends nothing",
         all,
         paste("Tag", "buttonPasteUniqueTag"),
         {"Shoot", "Tag", "B-1", 3},
         {},
         false},
        {"pasting the barcode it holds changes and sends nothing",
         all,
         paste("B-1", "buttonPasteBarcode"),
         {"Shoot", "Tag", "B-1", 3},
         {},
         false},
        {"pasting a new session name replaces the field",
         all,
         paste("Second", "buttonPasteSessionName"),
         {"Second", "", "", 3},
         {seq1, batch1},
         true},
        {"pasting a new unique tag",
         SessionValues(),
         paste("Other", "buttonPasteUniqueTag"),
         {"Shoot", "Other", "B-1", 3},
         {},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        makePanel(c.start);
        // Taken after the panel is built, so that only the edit can account for a changed version.
        const Version before = options().version;
        c.edit();
        EXPECT_EQ(option_text(options().sessionName), QString::fromStdString(c.options.sessionName));
        EXPECT_EQ(option_text(options().uniqueTag), QString::fromStdString(c.options.uniqueTag));
        EXPECT_EQ(option_text(options().barcode), QString::fromStdString(c.options.barcode));
        EXPECT_EQ(options().sessionNum, c.options.sessionNum);
        EXPECT_EQ(text("textSessionName")->text(), QString::fromStdString(c.options.sessionName));
        EXPECT_EQ(text("textUniqueTag")->text(), QString::fromStdString(c.options.uniqueTag));
        EXPECT_EQ(text("textBarcode")->text(), QString::fromStdString(c.options.barcode));
        EXPECT_EQ(spin("spinSessionNum")->value(), c.options.sessionNum);
        EXPECT_EQ(options().version != before, c.applied) << "whether the options were applied";
        // The whole list is compared, order included: the sequence reset comes before the batch
        // reset, and three keys plus Return give one request of each kind, not one per key.
        EXPECT_EQ(sentNumbers(), c.sent);
        // The panel is destroyed before the next case sets its starting values, so it cannot react
        // to them.
        m_panel.reset();
    }
}

// Follows a number both ways: from the spin to the grid at once and on to the options at a tick,
// then from the grid back to the spin. One panel serves both cases, so each case must leave no
// unread requests behind.
TEST_F(SessionTest, TheSequenceAndBatchSpinsHandTheirNumberToTheGridAndFollowIt) {
    struct Case {
        const char* spin;
        const char* incr;
        const char* request;
        // Pointers to the member and to the grid functions let one test body run for both the
        // sequence and the batch number.
        s32 Options::*option;
        u32 (*gridNumber)(const grid_t&);
        bool (*setGrid)(grid_t&, u32);
    };
    const Case cases[] = {
        {"spinSequenceNum", "buttonIncrSequenceNum", "SetSequenceNum", &Options::sequenceNum,
         grid_sequence_num, grid_set_sequence_num},
        {"spinBatchNum", "buttonIncrBatchNum", "SetBatchNum", &Options::batchNum, grid_batch_num,
         grid_set_batch_num},
    };
    makePanel();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spin);
        QSpinBox* box = spin(c.spin);
        const s32 stored = options().*c.option;
        const Version before = options().version;
        typeAndReturn(box, "42");
        EXPECT_EQ(options().*c.option, stored) << "the spin writes no option";
        EXPECT_EQ(options().version, before) << "and applies nothing";
        // The grid holds 42 before any tick has run, so the hand-over does not wait for the
        // refresh.
        EXPECT_EQ(c.gridNumber(AppContext().grid()), 42u);
        EXPECT_THAT(sentNumbers(), ElementsAre(SentNumber{c.request, 42}));
        tick();
        EXPECT_EQ(options().*c.option, 42) << "the ticks copy the grid's number";

        // A number the grid takes from elsewhere reaches the spin through numberingChanged.
        EXPECT_TRUE(c.setGrid(AppContext().grid(), 17));
        // Drops whatever has been sent so far, so that the empty check below sees only what
        // following the grid causes.
        sentRequests();
        tick();
        EXPECT_EQ(box->value(), 17);
        EXPECT_TRUE(sentNumbers().empty()) << "following the grid sends nothing";

        // Each step of the increment button is one number.
        tool(c.incr)->click();
        // No tick runs between the two clicks, so the second step has to build on the first: 17
        // becomes 18, then 19, with one request for each.
        tool(c.incr)->click();
        EXPECT_THAT(sentNumbers(), ElementsAre(SentNumber{c.request, 18}, SentNumber{c.request, 19}));

        // 0 is corrected to the lowest number, 1.
        typeAndReturn(box, "0");
        EXPECT_EQ(box->value(), 1);
        EXPECT_THAT(sentNumbers(), ElementsAre(SentNumber{c.request, 1}));
    }
    typeAndReturn(spin("spinSessionNum"), "0");
    EXPECT_EQ(spin("spinSessionNum")->value(), 0) << "the session number may be 0";
    EXPECT_EQ(options().sessionNum, 0);
}

TEST_F(SessionTest, ARefreshKeepsTheCursorOfTheFieldBeingTypedInAndComesOncePerStamp) {
    makePanel();
    QLineEdit* name = text("textSessionName");
    // The cursor is put inside the text because QLineEdit::setText moves it to the end. A refresh
    // that rewrote the field would therefore show, even with the same text: the later "Y" would
    // give "ShXootY" instead of "ShXYoot".
    name->setCursorPosition(2);
    QTest::keyClicks(name, "X");
    EXPECT_EQ(name->text(), "ShXoot");
    ASSERT_EQ(name->cursorPosition(), 3);
    tick(); // optionsChanged after the apply
    EXPECT_EQ(name->text(), "ShXoot");
    EXPECT_EQ(name->cursorPosition(), 3) << "the refresh leaves the field being typed in alone";
    QTest::keyClicks(name, "Y");
    EXPECT_EQ(name->text(), "ShXYoot");

    // Another part of the program changes the option: the next refresh shows it, once.
    from_qstring("Elsewhere", options().uniqueTag);
    options().apply();
    tick();
    EXPECT_EQ(text("textUniqueTag")->text(), "Elsewhere");
    {
        // With signals blocked the panel does not hear of "stale", so the text is a pure marker:
        // it survives until a refresh writes the option's text over it.
        const QSignalBlocker blocker(text("textUniqueTag"));
        text("textUniqueTag")->setText("stale");
    }
    emit gui().optionsChanged();
    EXPECT_EQ(text("textUniqueTag")->text(), "stale") << "the same stamp refreshes nothing";
    // No option changes here; the new version alone makes the next signal refresh the fields and
    // wipe the marker.
    options().apply();
    emit gui().optionsChanged();
    EXPECT_EQ(text("textUniqueTag")->text(), "Elsewhere") << "a new stamp refreshes";
}

// A finished barcode stays visible, yet the next key must start a new one, as scanners type code
// after code without clearing the field. The test counts barcode rows and sequence resets to show
// that each new entry is stored once.
TEST_F(SessionTest, AScannerEntryIsStoredOnceAndTheNextEntryReplacesIt) {
    SessionValues values;
    values.barcode = "";
    values.resetSequenceNumOnEdit = true;
    makePanel(values);
    QLineEdit* field = text("textBarcode");

    typeAndReturn(field, "ABC123");
    EXPECT_EQ(option_text(options().barcode), "ABC123");
    EXPECT_EQ(barcodeRows(), "APP|-1||0.0,0.0,0.0,0.0|ABC123\n");
    EXPECT_THAT(sentNumbers(), ElementsAre(SentNumber{"SetSequenceNum", 1}));

    // The next characters start a new entry; the option keeps the finished one until it ends.
    struct Key {
        const char* what;
        std::function<void()> press;
        QString field;
    };
    // Without the fresh start these keys would leave "ABC123X" and "ABC12".
    const Key keys[] = {
        {"a character typed at the end", [&] { QTest::keyClicks(field, "X"); }, "X"},
        {"Backspace", [&] { QTest::keyClick(field, Qt::Key_Backspace); }, ""},
    };
    for (const Key& key : keys) {
        SCOPED_TRACE(key.what);
        {
            // Puts the finished text back without telling the panel, so restoring it does not
            // count as typing.
            const QSignalBlocker blocker(field);
            field->setText("ABC123");
        }
        field->end(false);
        key.press();
        EXPECT_EQ(field->text(), key.field);
        EXPECT_EQ(option_text(options().barcode), "ABC123");
        // Only the first key replaces the old entry; later ones append, giving "XQ" after the
        // typed character and "Q" after Backspace.
        QTest::keyClicks(field, "Q");
        EXPECT_EQ(field->text(), key.field + "Q") << "the new entry grows as typed";
        // Back to the finished entry for the next key.
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(field, "ABC123");
        QTest::keyClick(field, Qt::Key_Return);
        EXPECT_EQ(option_text(options().barcode), "ABC123");
        // Empties the record so the check after the loop covers only the Return pressed there.
        sentNumbers();
    }

    // Finishing the stored text again stores nothing and resets nothing.
    EXPECT_EQ(barcodeRows(), "APP|-1||0.0,0.0,0.0,0.0|ABC123\n");
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(barcodeRows(), "APP|-1||0.0,0.0,0.0,0.0|ABC123\n");
    EXPECT_TRUE(sentNumbers().empty());

    // A second scan after Return: only its own characters stay and are stored.
    field->end(false);
    // The cursor stands behind "ABC123", so plain typing would give "ABC123XYZ789".
    QTest::keyClicks(field, "XYZ789");
    EXPECT_EQ(field->text(), "XYZ789");
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(option_text(options().barcode), "XYZ789");
    EXPECT_EQ(barcodeRows(), "APP|-1||0.0,0.0,0.0,0.0|ABC123\nAPP|-1||0.0,0.0,0.0,0.0|XYZ789\n");

    // Paste and clear finish the entry too.
    QApplication::clipboard()->setText("PASTED");
    tool("buttonPasteBarcode")->click();
    EXPECT_EQ(option_text(options().barcode), "PASTED");
    field->end(false);
    QTest::keyClicks(field, "Z");
    EXPECT_EQ(field->text(), "Z");
    // The field shows the unfinished "Z" while the option still holds "PASTED"; clearing empties
    // both.
    tool("buttonClearBarcode")->click();
    EXPECT_EQ(option_text(options().barcode), "");
    QTest::keyClicks(field, "W");
    EXPECT_EQ(field->text(), "W");
    // "Z" and "W" were never finished, so they leave no row either.
    EXPECT_EQ(barcodeRows(), "APP|-1||0.0,0.0,0.0,0.0|ABC123\nAPP|-1||0.0,0.0,0.0,0.0|XYZ789\n"
                             "APP|-1||0.0,0.0,0.0,0.0|PASTED\n")
        << "an empty barcode is not stored";
}

TEST_F(SessionTest, AnUnfinishedEntryGivesWayToABarcodeStoredElsewhere) {
    SessionValues values;
    values.barcode = "";
    makePanel(values);
    QLineEdit* field = text("textBarcode");
    QTest::keyClicks(field, "PART");
    EXPECT_EQ(option_text(options().barcode), "") << "nothing is committed while typing";
    // Written and applied directly, as another part of the program would do it while "PART" is
    // still unfinished; the tick then brings it to the field.
    from_qstring("FROM-A-PHOTO", options().barcode);
    options().apply();
    tick();
    EXPECT_EQ(field->text(), "FROM-A-PHOTO");
    field->end(false);
    QTest::keyClicks(field, "N");
    EXPECT_EQ(field->text(), "N") << "the stored barcode counts as a finished entry";
}

TEST_F(SessionTest, GoingToTheBarcodeFieldSelectsItAndAScanReplacesTheWholeText) {
    SessionValues values;
    values.barcode = "OLD-CODE";
    makePanel(values);
    // A widget has the keyboard focus only while its window is active, so the focus check below
    // depends on this wait.
    QApplication::setActiveWindow(m_panel.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(m_panel.get(), 30000));
    QLineEdit* field = text("textBarcode");
    m_panel->focusBarcode();
    EXPECT_TRUE(field->hasFocus());
    EXPECT_EQ(field->selectedText(), "OLD-CODE");
    // The scanner types over the selection: no character of the new code is lost.
    QTest::keyClicks(field, "NEW42");
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(option_text(options().barcode), "NEW42");
}

// Only a and b decide the warning: 5 and 5 raise none although the disconnected camera is on 9.
// The cases turn the warning on, off and on again, and the last one leaves 7 and 2 for the resync
// and hiding steps that follow.
TEST_F(SessionTest, TheBatchWarningFollowsTheConnectedCamerasBatchNumbers) {
    makePanel();
    const CameraId a = seed("Left");
    const CameraId b = seed("Right");
    const CameraId off = seed("Off", CAMERASTATUS_Disconnected);
    auto* warning = tool("warningBatchNum");
    auto* label = child<QLabel>(*m_panel, "labelBatchNum");
    EXPECT_FALSE(warning->isVisible());

    struct Case {
        const char* what;
        u32 a, b, off;
        bool warned;
    };
    const Case cases[] = {
        {"batches 3 and 5", 3, 5, 3, true},
        {"equal batches", 5, 5, 9, false},
        {"a disconnected camera on another batch", 4, 4, 1, false},
        {"batches 7 and 2", 7, 2, 7, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        changeCamera(a, [&](CameraRecord& r) { r.batch_num = c.a; });
        changeCamera(b, [&](CameraRecord& r) { r.batch_num = c.b; });
        changeCamera(off, [&](CameraRecord& r) { r.batch_num = c.off; });
        tick();
        EXPECT_EQ(warning->isVisible(), c.warned);
        EXPECT_EQ(label->styleSheet(), c.warned ? "color: #f48120;" : "color: #ffffff;");
    }

    // Resync sets the grid to the highest batch of the Ready cameras.
    child<QPushButton>(*m_panel, "buttonResyncBatchNum")->click();
    EXPECT_THAT(sentNumbers(), ElementsAre(SentNumber{"SetBatchNum", 7}));

    // A warning that ends while the panel is hidden is not shown when the panel comes back.
    m_panel->hide();
    // Camera b moves from 2 to 7 and now agrees with a, which ends the warning while the panel is
    // hidden.
    changeCamera(b, [&](CameraRecord& r) { r.batch_num = 7; });
    tick();
    m_panel->show();
    // Checked after show() because isVisible() is false for any child of a hidden window. No tick
    // runs in between, so the panel must already be up to date when it appears.
    EXPECT_FALSE(warning->isVisible());
    EXPECT_EQ(label->styleSheet(), "color: #ffffff;");
}

} // namespace
} // namespace qm::test
