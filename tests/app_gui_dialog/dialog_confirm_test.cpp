// The confirmation dialogs of the clean, format and delete commands, run as the commands run them:
// built on the stack with a parent, run modally and answered from the event loop.

#include "qm/app/gui/dialog/dialog_confirm.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/schema/selections.h"
#include "modal_steps.h"
#include "support/gui/dialog_bench.h"
#include "support/gui/picture_check.h"

#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

#include <memory>
#include <string>

namespace qm::test {
namespace {

using ConfirmDialogTest = DialogBench;

// Sends a key press and release to a widget, as the keyboard would.
void press_key(QWidget* widget, int key) {
    // The release is sent even when the press has already closed the widget, so the widget object
    // must outlive the press. Both events go straight to the given widget, whatever has the focus.
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
}

// How the second question of clean and format is answered.
enum class Answer { Ok, Cancel, Escape, Close };

// Clean and format share their behaviour; the table runs both.
struct ConfirmKind {
    // Goes into the trace text, so a failure names the dialog it happened in.
    const char* name;
    // The object name used to find the button; acceptText below is the label the user sees on it.
    const char* acceptButton;
    const char* acceptText;
    const char* checkText;
    const char* questionTitle;
    const char* questionText;
    // Builds a new dialog for the given parent and returns it as the base class, so one test body
    // can run both kinds. The caller owns the dialog.
    std::function<std::unique_ptr<Dialog>(QWidget*)> make;
};

// Each entry pairs the texts of one dialog with the function that builds it. Another dialog with
// the same checkbox, accept button and second question could join the shared tests by adding an
// entry here.
const ConfirmKind kinds[] = {
    {"clean", "buttonClean", "Clean", "Enable clean operation", "Clean Photo Downloads",
     "Please confirm you really want to clean selected nodes.",
     [](QWidget* parent) { return std::make_unique<CleanDialog>(parent); }},
    {"format", "buttonFormat", "Format", "Enable format operation", "Format Memory Card",
     "Please confirm you really want to format the memory cards.",
     [](QWidget* parent) { return std::make_unique<FormatDialog>(parent); }},
};

// Runs each dialog against each of the four answers, eight runs in all. In each run the box is
// ticked and the accept button clicked, so the answer to the second question alone decides the
// result.
TEST_F(ConfirmDialogTest, CleanAndFormatGoAheadOnlyWhenTheSecondQuestionIsAnsweredOk) {
    struct Case {
        Answer answer;
        // The value exec() must return: 1 when the operation may go ahead, 0 when it may not.
        int expected;
    };
    const Case cases[] = {{Answer::Ok, 1}, {Answer::Cancel, 0}, {Answer::Escape, 0}, {Answer::Close, 0}};
    QWidget parent;
    for (const ConfirmKind& kind : kinds) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind.name) + " answer " + std::to_string(int(c.answer)));
            // A new dialog for every answer, so no run depends on how the one before it ended.
            std::unique_ptr<Dialog> dialog = kind.make(&parent);
            auto* check = dialog->findChild<QCheckBox*>("checkConfirmation");
            auto* accept = dialog->findChild<QPushButton*>(kind.acceptButton);
            ASSERT_TRUE(check && accept);
            EXPECT_EQ(check->text(), kind.checkText);
            EXPECT_EQ(accept->text(), kind.acceptText);

            // The steps are registered before exec(), because exec() does not return until the
            // dialog has closed. They run from its event loop: first the one for the dialog, then
            // the one for the message box.
            ModalSteps steps;
            // Filled inside the message box step and compared after exec(), so the box itself is
            // not used once it has been answered.
            QString title, text;
            QMessageBox::StandardButtons buttons;
            bool cancelIsDefault = false;
            steps.on(dialog.get(), [&](QWidget*) {
                EXPECT_FALSE(accept->isEnabled()) << "the accept button starts disabled";
                // Ticked, unticked and ticked again, to show that the button follows the box in
                // both directions. The last tick is needed because click() does nothing on a
                // disabled button.
                check->setChecked(true);
                EXPECT_TRUE(accept->isEnabled());
                check->setChecked(false);
                EXPECT_FALSE(accept->isEnabled()) << "unticking disables the button again";
                check->setChecked(true);
                accept->click();
            });
            steps.onMessageBox([&](QWidget* modal) {
                auto* box = static_cast<QMessageBox*>(modal);
                title = box->windowTitle();
                text = box->text();
                buttons = box->standardButtons();
                // Two null pointers would compare equal here too, but the check of the standard
                // buttons below fails if the box has no Cancel button.
                cancelIsDefault = box->defaultButton() == box->button(QMessageBox::Cancel);
                // Escape and closing the window press no button directly. A message box with a
                // Cancel button treats both as Cancel, which is why all three expect 0.
                switch (c.answer) {
                case Answer::Ok:
                    box->button(QMessageBox::Ok)->click();
                    break;
                case Answer::Cancel:
                    box->button(QMessageBox::Cancel)->click();
                    break;
                case Answer::Escape:
                    press_key(box, Qt::Key_Escape);
                    break;
                case Answer::Close:
                    box->close();
                    break;
                }
            });
            EXPECT_EQ(dialog->exec(), c.expected);
            // Without this check a run that expects 0 could pass although the second question was
            // never asked.
            EXPECT_TRUE(steps.done()) << steps.pending() << " steps did not run";
            EXPECT_FALSE(dialog->isVisible()) << "the dialog closes with the question";
            EXPECT_EQ(title, kind.questionTitle);
            EXPECT_EQ(text, kind.questionText);
            EXPECT_EQ(buttons, QMessageBox::Ok | QMessageBox::Cancel);
            EXPECT_TRUE(cancelIsDefault) << "Cancel is the default answer";
        }
    }
}

// Runs the same dialog object twice, because the state to be reset lives in its widgets. The first
// run ends accepted with the box ticked, which is the state that could leak into the second.
TEST_F(ConfirmDialogTest, CleanAndFormatResetTheConfirmationOnEveryRun) {
    QWidget parent;
    for (const ConfirmKind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        std::unique_ptr<Dialog> dialog = kind.make(&parent);
        auto* check = dialog->findChild<QCheckBox*>("checkConfirmation");
        auto* accept = dialog->findChild<QPushButton*>(kind.acceptButton);
        // Two helpers share the work: the steps drive the dialog itself, and the answerer presses
        // OK in the message box and keeps the titles it has answered.
        ModalAnswerer answers;
        ModalSteps steps;
        steps.on(dialog.get(), [&](QWidget*) {
            check->setChecked(true);
            accept->click();
        });
        answers.button("OK");
        // The second run means something only if the first was accepted, so a failure here ends
        // the test.
        ASSERT_EQ(dialog->exec(), 1);

        // The second run starts unticked and disabled again although the first ended ticked; the
        // dialog's own Escape ends it with 0 and asks nothing.
        bool resetSeen = false;
        steps.on(dialog.get(), [&](QWidget* modal) {
            // Read before the key is pressed, while the dialog is in its starting state. The flag
            // begins as false, so a step that does not run fails the test as well.
            resetSeen = !check->isChecked() && !accept->isEnabled();
            press_key(modal, Qt::Key_Escape);
        });
        EXPECT_EQ(dialog->exec(), 0);
        EXPECT_TRUE(resetSeen) << "the confirmation carried over into the next run";
        EXPECT_TRUE(steps.done());
        // The one title belongs to the first run; a question in the second would make it two.
        EXPECT_EQ(answers.answeredTitles().size(), 1u) << "Escape on the dialog asks no second question";
        EXPECT_TRUE(answers.errors().empty());
    }
}

// The third way to leave the dialog, after accepting and Escape: its own Cancel button.
TEST_F(ConfirmDialogTest, CleanAndFormatCancelButtonEndsWithoutAsking) {
    QWidget parent;
    for (const ConfirmKind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        std::unique_ptr<Dialog> dialog = kind.make(&parent);
        ModalSteps steps;
        steps.on(dialog.get(), [&](QWidget*) {
            // The box is ticked first, so the result 0 is due to the Cancel button and not to a
            // missing confirmation.
            dialog->findChild<QCheckBox*>("checkConfirmation")->setChecked(true);
            dialog->findChild<QPushButton*>("buttonCancel")->click();
        });
        EXPECT_EQ(dialog->exec(), 0);
        EXPECT_TRUE(steps.done());
    }
}

// ---- delete ----

// What the user does in the delete dialog.
enum class DeleteAnswer {
    // The dialog must not open at all: confirm() has to answer from the selection and the options.
    // The values after it name what is done once the dialog is open, and those with "Files" in the
    // name also change the files box.
    NotShown,
    Delete,
    DeleteTickingFiles,
    DeleteUntickingFiles,
    Cancel,
    CancelTickingFiles,
    Escape
};

// Builds the selection passed to confirm(). Single and Multiple also get the first id as photoId,
// so {4, 5, 6} gives photoId 4 and three photoIds. With no ids photoId keeps its default, which is
// how the "multiple without ids" cases are made.
PhotoSelection selection_of(PhotoSelectionMode mode, std::vector<s64> ids) {
    PhotoSelection selection;
    selection.mode = mode;
    for (s64 id : ids)
        selection.photoIds.push_back(PhotoId(id));
    if (mode == PHOTOSELECTION_Single && !ids.empty()) selection.photoId = PhotoId(ids.front());
    if (mode == PHOTOSELECTION_Multiple && !ids.empty()) selection.photoId = PhotoId(ids.front());
    return selection;
}

// Checks the number confirm() returns. Going ahead contributes 1 and a ticked files box 256, so
// deleting with files gives 257. Cancel and Escape drop the 1 but keep the 256, so a caller must
// not take any nonzero result as consent.
TEST_F(ConfirmDialogTest, DeleteAnswersFromTheSelectionTheOptionsAndTheUser) {
    struct Case {
        const char* what;
        PhotoSelectionMode mode;
        std::vector<s64> ids;
        // When false, the dialog is skipped for Single and Multiple, but a selection of all photos
        // still asks.
        bool confirmOption;
        // Sets how the files box starts. When the dialog is skipped, it decides the 256 directly:
        // one photo gives 1 with the option off and 257 with it on.
        bool filesOption;
        DeleteAnswer answer;
        unsigned expected;
        const char* info; // the count text when shown
    };
    // An empty selection gives plain 0 even with the files option on, unlike a cancelled dialog,
    // which then gives 256. The texts cover the singular, "1 photo", the plural, and the separate
    // wording for all photos.
    const Case cases[] = {
        {"nothing selected", PHOTOSELECTION_None, {}, true, true, DeleteAnswer::NotShown, 0, ""},
        {"multiple without ids", PHOTOSELECTION_Multiple, {}, true, true, DeleteAnswer::NotShown, 0, ""},
        {"multiple without ids, unconfirmed",
         PHOTOSELECTION_Multiple,
         {},
         false,
         true,
         DeleteAnswer::NotShown,
         0,
         ""},
        {"single, unconfirmed", PHOTOSELECTION_Single, {4}, false, false, DeleteAnswer::NotShown, 1, ""},
        {"single, unconfirmed, files",
         PHOTOSELECTION_Single,
         {4},
         false,
         true,
         DeleteAnswer::NotShown,
         257,
         ""},
        {"several, unconfirmed, files",
         PHOTOSELECTION_Multiple,
         {4, 5, 6},
         false,
         true,
         DeleteAnswer::NotShown,
         257,
         ""},
        {"all, unconfirmed, still asks",
         PHOTOSELECTION_All,
         {},
         false,
         false,
         DeleteAnswer::Delete,
         1,
         "This will delete ALL photos."},
        {"all",
         PHOTOSELECTION_All,
         {},
         true,
         true,
         DeleteAnswer::Delete,
         257,
         "This will delete ALL photos."},
        {"single",
         PHOTOSELECTION_Single,
         {4},
         true,
         false,
         DeleteAnswer::Delete,
         1,
         "This will delete 1 photo."},
        {"multiple of one",
         PHOTOSELECTION_Multiple,
         {9},
         true,
         false,
         DeleteAnswer::Delete,
         1,
         "This will delete 1 photo."},
        {"two",
         PHOTOSELECTION_Multiple,
         {4, 5},
         true,
         false,
         DeleteAnswer::Delete,
         1,
         "This will delete 2 photos."},
        {"twelve, files ticked",
         PHOTOSELECTION_Multiple,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
         true,
         false,
         DeleteAnswer::DeleteTickingFiles,
         257,
         "This will delete 12 photos."},
        {"files unticked",
         PHOTOSELECTION_Multiple,
         {4, 5},
         true,
         true,
         DeleteAnswer::DeleteUntickingFiles,
         1,
         "This will delete 2 photos."},
        {"cancel",
         PHOTOSELECTION_Multiple,
         {4, 5},
         true,
         false,
         DeleteAnswer::Cancel,
         0,
         "This will delete 2 photos."},
        {"cancel with files ticked",
         PHOTOSELECTION_Multiple,
         {4, 5},
         true,
         false,
         DeleteAnswer::CancelTickingFiles,
         256,
         "This will delete 2 photos."},
        {"escape with the files option",
         PHOTOSELECTION_Single,
         {4},
         true,
         true,
         DeleteAnswer::Escape,
         256,
         "This will delete 1 photo."},
    };
    Options& options = AppContext().options();
    QWidget parent;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        options.confirmDeleteOperations = c.confirmOption;
        options.deleteFilesFromDisk = c.filesOption;
        // Built after the options are set, and anew for each case, so the boxes can only reflect
        // this case.
        DeleteDialog dialog(&parent);
        auto* confirm = dialog.findChild<QCheckBox*>("checkConfirmation");
        auto* files = dialog.findChild<QCheckBox*>("checkDeleteFiles");
        auto* button = dialog.findChild<QPushButton*>("buttonDelete");
        auto* info = dialog.findChild<QLabel*>("labelInfo");
        ASSERT_TRUE(confirm && files && button && info);

        ModalSteps steps;
        bool shown = false;
        bool startState = false;
        steps.on(&dialog, [&](QWidget* modal) {
            shown = true;
            // The starting state is recorded before the switch below changes it: button disabled,
            // confirmation unticked, files box as in the option.
            startState = !button->isEnabled() && !confirm->isChecked() && files->isChecked() == c.filesOption;
            EXPECT_EQ(info->text(), c.info);
            switch (c.answer) {
            case DeleteAnswer::NotShown:
                break;
            case DeleteAnswer::Delete:
            case DeleteAnswer::DeleteTickingFiles:
            case DeleteAnswer::DeleteUntickingFiles:
                // The files box is changed before the click, since the click ends the dialog and
                // its state then goes into the result. Plain Delete leaves the box as the option
                // set it.
                if (c.answer == DeleteAnswer::DeleteTickingFiles) files->setChecked(true);
                if (c.answer == DeleteAnswer::DeleteUntickingFiles) files->setChecked(false);
                confirm->setChecked(true);
                EXPECT_TRUE(button->isEnabled());
                button->click();
                break;
            case DeleteAnswer::CancelTickingFiles:
                // Ticks the files box and then cancels like the case below. The result is 256: the
                // box is reported although nothing was confirmed.
                files->setChecked(true);
                [[fallthrough]];
            case DeleteAnswer::Cancel:
                // Confirming first makes the button the reason for the refusal, not an unticked
                // box.
                confirm->setChecked(true);
                dialog.findChild<QPushButton*>("buttonCancel")->click();
                break;
            case DeleteAnswer::Escape:
                // No box is touched here, so the 256 expected for this case comes from the option
                // alone.
                press_key(modal, Qt::Key_Escape);
                break;
            }
        });
        EXPECT_EQ(dialog.confirm(selection_of(c.mode, c.ids)), c.expected);
        // Catches both mistakes: a dialog that opens when it should not, and one that stays away
        // when the user should be asked.
        EXPECT_EQ(shown, c.answer != DeleteAnswer::NotShown);
        if (shown) {
            EXPECT_TRUE(startState) << "the dialog did not start reset, files box from the option";
        }
        // Ticking or unticking in the dialog counts for that one call, so the option must still
        // hold the value the case gave it.
        EXPECT_EQ(options.deleteFilesFromDisk, c.filesOption) << "the files box is never stored";
        EXPECT_EQ(options.confirmDeleteOperations, c.confirmOption);
    }
}

// Reuses one dialog for two calls of confirm(). The first ticks both boxes against an option that
// is off, and the second has to start from the option again.
TEST_F(ConfirmDialogTest, DeleteStartsEveryRunFromTheOptionNotFromTheLastRun) {
    Options& options = AppContext().options();
    options.confirmDeleteOperations = true;
    options.deleteFilesFromDisk = false;
    QWidget parent;
    DeleteDialog dialog(&parent);
    auto* confirm = dialog.findChild<QCheckBox*>("checkConfirmation");
    auto* files = dialog.findChild<QCheckBox*>("checkDeleteFiles");
    auto* button = dialog.findChild<QPushButton*>("buttonDelete");
    ModalSteps steps;
    steps.on(&dialog, [&](QWidget*) {
        files->setChecked(true);
        confirm->setChecked(true);
        button->click();
    });
    // 257 is 1 for the deletion plus 256 for the files, so both boxes were ticked when the first
    // run ended.
    EXPECT_EQ(dialog.confirm(selection_of(PHOTOSELECTION_Multiple, {1, 2})), 257u);

    // Starts as false, so the test also fails if the second run does not open the dialog.
    bool reset = false;
    steps.on(&dialog, [&](QWidget*) {
        reset = !files->isChecked() && !confirm->isChecked() && !button->isEnabled();
        dialog.findChild<QPushButton*>("buttonCancel")->click();
    });
    // A second proof of the reset: had the files box stayed ticked, cancelling would return 256
    // instead of 0.
    EXPECT_EQ(dialog.confirm(selection_of(PHOTOSELECTION_All, {})), 0u);
    EXPECT_TRUE(reset) << "the boxes carried over from the last run";
    EXPECT_TRUE(steps.done());
}

// Draws each dialog without running it modally. An empty list means that every text of the dialog
// was found in its picture.
TEST_F(ConfirmDialogTest, PicturesForViewingShowEveryText) {
    QWidget parent;
    CleanDialog clean(&parent);
    FormatDialog format(&parent);
    DeleteDialog remove(&parent);
    EXPECT_EQ(clean.windowTitle(), "Clean Photo Downloads");
    EXPECT_EQ(format.windowTitle(), "Format Memory Card");
    EXPECT_EQ(remove.windowTitle(), "Delete Photos");
    EXPECT_EQ(texts_not_drawn(&clean, picture(&clean, "dialog_clean")), std::vector<std::string>{});
    EXPECT_EQ(texts_not_drawn(&format, picture(&format, "dialog_format")), std::vector<std::string>{});
    EXPECT_EQ(texts_not_drawn(&remove, picture(&remove, "dialog_delete")), std::vector<std::string>{});
}

} // namespace
} // namespace qm::test
