// The session panel.

#include "qm/app/gui/widget/widget_session.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/app_resources.h"
#include "qm/app/gui/dialog/dialog_choosers.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/gui_finishededit.h"
#include "qm/app/gui/gui_scopes.h"
#include "qm/app/gui/widget/tablepanel.h"
#include "qm/core/base.h"
#include "qm/grid/gridactions.h"
#include "qm/grid/gridphotoactions.h"
#include "qm/image/geometry.h"
#include "ui_widget_session.h"

#include <QColor>
#include <QIcon>
#include <QLineEdit>
#include <QVBoxLayout>

namespace qm {

namespace {

// The batch label's colours: normal and while the cameras disagree.
const QColor k_normalColour(255, 255, 255);
const QColor k_warningColour(244, 129, 32);

// QColor::name() gives the form #rrggbb, so the warning colour becomes "color: #f48120;".
QString session_label_style(const QColor& colour) {
    return QStringLiteral("color: %1;").arg(colour.name());
}

// Whether two folder texts name the same folder once normalised.
bool same_folder(const QString& text, const folder_t& folder) {
    // Both sides are compared as normalised folder texts, because the raw text may be written
    // differently and still mean the same folder.
    FolderScope typed;
    folder_from_qstring(text, typed);
    return string_eq(folder_string(typed), folder_string(folder));
}

} // namespace

// Builds the panel, wires it and fills it once. Edits go from the fields through the commit and
// update methods into the options or the grid, and changes made elsewhere come back through
// populateOptions(), populateNumbering() and warningsUpdated(). The fields are refreshed with
// signals blocked wherever an echo would look like an edit by the operator.
SessionWidget::SessionWidget(QWidget* parent) : QWidget(parent), m_ui(new Ui::SessionWidget) {
    m_ui->setupUi(this);
    // With keyboard tracking off, a typed number is reported once it is finished. Otherwise typing
    // 120 would report 1, 12 and 120, and each new session number could reset the numbering and
    // clear the text fields.
    m_ui->spinSessionNum->setKeyboardTracking(false);
    m_ui->spinSequenceNum->setKeyboardTracking(false);
    m_ui->spinBatchNum->setKeyboardTracking(false);
    m_ui->warningBatchNum->hide();
    const QIcon clear(QStringLiteral(":/icons/v4/cross-small.svg"));
    const QIcon paste(QStringLiteral(":/icons/v4/document-task.svg"));
    for (QToolButton* button :
         {m_ui->buttonClearSessionName, m_ui->buttonClearUniqueTag, m_ui->buttonClearBarcode})
        button->setIcon(clear);
    for (QToolButton* button :
         {m_ui->buttonPasteSessionName, m_ui->buttonPasteUniqueTag, m_ui->buttonPasteBarcode})
        button->setIcon(paste);
    m_ui->warningBatchNum->setIcon(QIcon(QStringLiteral(":/icons/v4/exclamation.svg")));

    // The options pop-up: the session options in a container, shown by the Options button's menu.
    auto* container = new QWidget(this);
    auto* containerLayout = new QVBoxLayout(container);
    containerLayout->setContentsMargins(0, 0, 0, 0);
    // m_sessionOptions is a member and not a heap object. Members are destroyed before the base
    // class deletes the container, and a destroyed widget leaves its parent, so it is not deleted
    // twice.
    containerLayout->addWidget(&m_sessionOptions);
    tablepanel_options_dropdown(this, m_ui->buttonOptions, container);

    GUIApplication* gui = AppContext().gui();
    QM_ASSERT(gui != nullptr);
    if (gui) {
        Actions* actions = gui->actions();
        connect(gui, &GUIApplication::optionsChanged, this, &SessionWidget::populateOptions);
        connect(gui, &GUIApplication::numberingChanged, this, &SessionWidget::populateNumbering);
        connect(gui, &GUIApplication::warningsUpdated, this, &SessionWidget::warningsUpdated);
        // The session name and unique tag name the photos, and the folder files them: each takes
        // effect when the operator finishes it (Return, moving on to another field, a chosen entry,
        // paste, clear). A shot meanwhile uses the value in force.
        m_sessionNameEdit = FinishedEdit::watch(m_ui->textSessionName, [this] { commitSessionName(); });
        m_uniqueTagEdit = FinishedEdit::watch(m_ui->textUniqueTag, [this] { commitUniqueTag(); });
        // textEdited reports what the operator types but not setText(), so feedBarcode() can
        // rewrite the field without calling itself.
        connect(m_ui->textBarcode, &QLineEdit::textEdited, this, &SessionWidget::feedBarcode);
        connect(m_ui->textBarcode, &QLineEdit::editingFinished, this, &SessionWidget::endBarcode);
        connect(m_ui->spinSessionNum, &QSpinBox::valueChanged, this, &SessionWidget::updateSessionNum);
        connect(m_ui->spinSequenceNum, &QSpinBox::valueChanged, this, &SessionWidget::updateSequenceNum);
        connect(m_ui->spinBatchNum, &QSpinBox::valueChanged, this, &SessionWidget::updateBatchNum);
        connect(m_ui->buttonResyncBatchNum, &QPushButton::clicked, actions, &Actions::syncBatchNumber);
        // The step buttons act on the spin box and not on the options, so a step takes the same
        // way through valueChanged as a typed number.
        connect(m_ui->buttonDecrSessionNum, &QToolButton::clicked, m_ui->spinSessionNum, &QSpinBox::stepDown);
        connect(m_ui->buttonIncrSessionNum, &QToolButton::clicked, m_ui->spinSessionNum, &QSpinBox::stepUp);
        connect(m_ui->buttonDecrSequenceNum, &QToolButton::clicked, m_ui->spinSequenceNum,
                &QSpinBox::stepDown);
        connect(m_ui->buttonIncrSequenceNum, &QToolButton::clicked, m_ui->spinSequenceNum, &QSpinBox::stepUp);
        connect(m_ui->buttonDecrBatchNum, &QToolButton::clicked, m_ui->spinBatchNum, &QSpinBox::stepDown);
        connect(m_ui->buttonIncrBatchNum, &QToolButton::clicked, m_ui->spinBatchNum, &QSpinBox::stepUp);
        connect(m_ui->buttonPasteSessionName, &QToolButton::clicked, this, &SessionWidget::pasteSessionName);
        connect(m_ui->buttonPasteUniqueTag, &QToolButton::clicked, this, &SessionWidget::pasteUniqueTag);
        connect(m_ui->buttonPasteBarcode, &QToolButton::clicked, this, &SessionWidget::pasteBarcode);
        connect(m_ui->buttonClearSessionName, &QToolButton::clicked, this, &SessionWidget::clearSessionName);
        connect(m_ui->buttonClearUniqueTag, &QToolButton::clicked, this, &SessionWidget::clearUniqueTag);
        connect(m_ui->buttonClearBarcode, &QToolButton::clicked, this, &SessionWidget::clearBarcode);
        // activated is sent for a choice by the operator, even of the entry already shown, and not
        // when the list is refilled by the program.
        connect(m_ui->comboPhotoPath, &QComboBox::activated, this, &SessionWidget::commitPhotoPath);
        m_photoPathEdit = FinishedEdit::watch(m_ui->comboPhotoPath->lineEdit(), [this] { commitPhotoPath(); });
        connect(m_ui->buttonSelectPhotoPath, &QPushButton::clicked, this, &SessionWidget::selectPhotoPath);
    }

    // The signals connected above report later changes, so the present state has to be fetched
    // once here.
    populateOptions();
    populateNumbering();
    warningsUpdated(grid_warnings(AppContext().grid()));
}

SessionWidget::~SessionWidget() {
    // Closing the window, which the base class does after this body, moves the focus away: the
    // field that had it would report a finished edit to a panel that is no longer whole.
    qDeleteAll(findChildren<FinishedEdit*>());
    // The children outlive this body, as the base class deletes them. Cutting their connections to
    // the panel keeps a late signal, such as an editingFinished on losing the focus, from calling
    // a slot of a half-destroyed object.
    for (QObject* child : findChildren<QObject*>())
        child->disconnect(this);
    // Frees the structure of pointers that setupUi() filled. The widgets themselves are children
    // of the panel and go with the base class.
    delete m_ui;
}

// ---- following the options and the grid ----------------------------------------------------------

void SessionWidget::populateOptions() {
    const Options& options = AppContext().options();
    // Skips the refresh when the options have not changed since the last one, so repeated signals
    // cost little and do not rebuild the folder list.
    if (options.version == m_optionsVersion) return;
    m_optionsVersion = options.version;

    // A text being typed stays as it is: it is the operator's until they finish it. A field that
    // already holds its option keeps its cursor.
    const auto refresh = [](QLineEdit* edit, const QString& text) {
        // Qt sets the modified flag when the user types and clears it on setText(). The commit
        // methods clear it as well, which lets the next refresh write to the field again.
        if (!edit->isModified() && edit->text() != text) edit->setText(text);
    };
    refresh(m_ui->textSessionName, to_qstring(options.sessionName));
    refresh(m_ui->textUniqueTag, to_qstring(options.uniqueTag));
    const QString barcode = to_qstring(options.barcode);
    if (m_ui->textBarcode->text() != barcode) {
        m_ui->textBarcode->setText(barcode);
        // A barcode taken from the options counts as a finished entry, so the next one typed or
        // scanned replaces it instead of being added to its end.
        markBarcodeEnded();
    }

    {
        QComboBox* combo = m_ui->comboPhotoPath;
        QLineEdit* edit = combo->lineEdit();
        // Clearing and refilling the list changes the combo box and its edit many times over, and
        // these changes must not pass for edits by the operator.
        const SignalBlockers blocked{combo, edit};
        // A folder being typed stays as it is (cursor included): it is the operator's until they
        // finish or leave it. So does a text that names the stored folder, so a separator typed at
        // the end is not taken away by the refresh that follows.
        const QString typed = combo->currentText();
        // Text, flag and cursor are read before clear(), since emptying and refilling the list
        // rewrites the edit field.
        const bool modified = edit->isModified();
        const int cursor = edit->cursorPosition();
        combo->clear();
        for (u64 i = 0; i < stringarray_size(options.photoPathHistory); ++i)
            combo->addItem(to_qstring(stringarray_get(options.photoPathHistory, i)));
        const QString photoPath = folder_to_qstring(options.photoPath);
        // A current folder missing from the history is put at the top, so that the list offers it
        // too.
        if (!photoPath.isEmpty() && combo->findText(photoPath, Qt::MatchExactly | Qt::MatchCaseSensitive) < 0)
            combo->insertItem(0, photoPath);
        if (modified || (!typed.isEmpty() && same_folder(typed, options.photoPath))) {
            combo->setEditText(typed);
            // Setting the text clears the modified flag and moves the cursor, so both are restored
            // after it. Losing the flag would make the next refresh overwrite a folder that is
            // still being typed.
            edit->setModified(modified);
            edit->setCursorPosition(cursor);
        } else {
            combo->setEditText(photoPath);
        }
    }

    if (m_ui->spinSessionNum->value() != options.sessionNum) {
        // Without the blocker, setValue() would call updateSessionNum(). Should the spin box clamp
        // the value to its range, that would write the clamped number into the options and reset
        // the numbering.
        const SignalBlockers blocked{m_ui->spinSessionNum};
        m_ui->spinSessionNum->setValue(options.sessionNum);
    }
}

// Has no version check: the two numbers are compared directly each time and written to the spin
// boxes only if they differ.
void SessionWidget::populateNumbering() {
    const Options& options = AppContext().options();
    if (m_ui->spinSequenceNum->value() != options.sequenceNum) {
        // An unblocked setValue() would send the number back to the grid through
        // updateSequenceNum() as if the operator had entered it. The batch number below is guarded
        // for the same reason.
        const SignalBlockers blocked{m_ui->spinSequenceNum};
        m_ui->spinSequenceNum->setValue(options.sequenceNum);
    }
    if (m_ui->spinBatchNum->value() != options.batchNum) {
        const SignalBlockers blocked{m_ui->spinBatchNum};
        m_ui->spinBatchNum->setValue(options.batchNum);
    }
}

// Follows the grid's batch mismatch flag in both directions: the exclamation button appears and
// the label turns to the warning colour while it is set, and both go back when it clears.
void SessionWidget::warningsUpdated(const gridwarnings_t& warnings) {
    const bool mismatch = warnings.flags[GRIDWARNING_BatchNumMismatch] != 0;
    // Decided on the button's own state, so a warning that ends while the panel is hidden does not
    // show up when the panel is shown again.
    m_ui->warningBatchNum->setVisible(mismatch);
    m_ui->labelBatchNum->setStyleSheet(session_label_style(mismatch ? k_warningColour : k_normalColour));
}

// ---- commits -------------------------------------------------------------------------------------

void SessionWidget::resetNumbering() {
    AppContext app;
    const Options& options = app.options();
    if (options.resetSequenceNumOnEdit) grid_set_sequence_num(app.grid(), 1);
    if (options.resetBatchNumOnEdit) grid_set_batch_num(app.grid(), 1);
}

// Empties the options together with their fields, so that a later commit of an empty field finds
// no difference and does nothing. It does not apply the options; the caller does that afterwards.
// `sessionName` is false when the name itself was just edited, as it would otherwise wipe the new
// entry.
void SessionWidget::clearTextFields(bool sessionName) {
    Options& options = AppContext().options();
    if (sessionName) {
        string_clear(options.sessionName);
        const SignalBlockers blocked{m_ui->textSessionName};
        m_ui->textSessionName->clear();
    }
    string_clear(options.uniqueTag);
    string_clear(options.barcode);
    {
        const SignalBlockers blocked{m_ui->textUniqueTag, m_ui->textBarcode};
        m_ui->textUniqueTag->clear();
        m_ui->textBarcode->clear();
    }
    // The remembered entry has to follow the cleared field. With the old one still in
    // m_endedBarcode, feedBarcode() would compare new typing with a barcode that is no longer
    // there.
    markBarcodeEnded();
}

// Remembers the field's text as a finished entry, for feedBarcode() to tell the next entry from
// it. The text has to be in the field before the call.
void SessionWidget::markBarcodeEnded() {
    m_barcodeEnded = true;
    m_endedBarcode = m_ui->textBarcode->text();
}

void SessionWidget::commitSessionName() {
    // The flag is cleared before the update, so that a refresh set off by it may write the stored
    // name into the field.
    m_ui->textSessionName->setModified(false);
    if (m_sessionNameEdit) m_sessionNameEdit->settle();
    updateSessionName(m_ui->textSessionName->text());
}

void SessionWidget::commitUniqueTag() {
    m_ui->textUniqueTag->setModified(false);
    if (m_uniqueTagEdit) m_uniqueTagEdit->settle();
    updateUniqueTag(m_ui->textUniqueTag->text());
}

void SessionWidget::updateSessionName(const QString& text) {
    Options& options = AppContext().options();
    // The same entry can be committed more than once, for example by Return and then by leaving
    // the field. The second time ends here, without another reset of the numbering.
    if (text == to_qstring(options.sessionName)) return;
    from_qstring(text, options.sessionName);
    // The new name is already stored at this point, and apply() comes last, so the reset and the
    // cleared fields are in place when the options are applied.
    resetNumbering();
    if (options.clearTextFieldsOnEdit) clearTextFields(false);
    options.apply();
}

// Like updateSessionName(), but it leaves the other text fields alone whatever
// clearTextFieldsOnEdit says.
void SessionWidget::updateUniqueTag(const QString& text) {
    Options& options = AppContext().options();
    if (text == to_qstring(options.uniqueTag)) return;
    from_qstring(text, options.uniqueTag);
    resetNumbering();
    options.apply();
}

void SessionWidget::updateSessionNum(int sessionNum) {
    Options& options = AppContext().options();
    if (sessionNum == options.sessionNum) return;
    options.sessionNum = s32(sessionNum);
    resetNumbering();
    // A new session number starts a new session, so the name goes too, along with the tag and the
    // barcode.
    if (options.clearTextFieldsOnEdit) clearTextFields(true);
    options.apply();
}

void SessionWidget::updatePhotoPath(const QString& text) {
    Options& options = AppContext().options();
    // Has to be worked out before the next step overwrites the stored folder, as the two would
    // then match.
    const bool moved = !same_folder(text, options.photoPath);
    if (moved) {
        folder_from_qstring(text, options.photoPath);
        resetNumbering();
    }
    const string_t& path = folder_string(options.photoPath);
    // True when the current folder is not at the head of the history. With the history B, A and
    // the current folder A, choosing A again does not move anything, but A still has to be added
    // to the history. The numbering is not reset then.
    const bool unlisted = string_not_empty(path) && (stringarray_size(options.photoPathHistory) == 0 ||
                                                     string_ne(stringarray_get(options.photoPathHistory, 0), path));
    if (!moved && !unlisted) return;
    options.addPhotoPathHistory(path);
    options.save();
    options.apply();
}

void SessionWidget::updateBarcode(const QString& text) {
    AppContext app;
    Options& options = app.options();
    // Only a barcode that differs from the stored one resets the numbering and creates a record,
    // so finishing the same entry twice gives one record.
    if (text == to_qstring(options.barcode)) return;
    from_qstring(text, options.barcode);
    options.apply();
    resetNumbering();
    // The barcode comes from the text field and not from a photo, so the record gets a default
    // camera id and a rectangle of zero size.
    grid_create_barcode_record(app.grid(), CameraId(), options.barcode, String(),
                               Rect2::fromEdges(0, 0, 0, 0));
}

void SessionWidget::updateSequenceNum(int sequenceNum) {
    grid_set_sequence_num(AppContext().grid(), u32(sequenceNum));
}

void SessionWidget::updateBatchNum(int batchNum) {
    grid_set_batch_num(AppContext().grid(), u32(batchNum));
}

// ---- the barcode entry ---------------------------------------------------------------------------

void SessionWidget::feedBarcode(const QString& text) {
    // Later characters of the same entry pass untouched. The flag is set again by
    // markBarcodeEnded().
    if (!m_barcodeEnded) return;
    QString fresh;
    if (text.startsWith(m_endedBarcode))
        fresh = text.mid(m_endedBarcode.size()); // typed after the finished entry
    else if (!m_endedBarcode.startsWith(text))
        fresh = text; // the finished entry was typed over (its whole text selected) or edited inside
    m_barcodeEnded = false;
    m_endedBarcode.clear();
    const SignalBlockers blocked{m_ui->textBarcode};
    m_ui->textBarcode->setText(fresh);
}

// Runs on Return and on leaving the field. The text stays visible, but is marked as finished so
// that the next scan starts afresh.
void SessionWidget::endBarcode() {
    updateBarcode(m_ui->textBarcode->text());
    markBarcodeEnded();
}

// ---- paste and clear -----------------------------------------------------------------------------

void SessionWidget::pasteSessionName() {
    {
        // Blocked so that the emptied field in between is not seen as an edit. The block ends
        // before the commit, which then handles the pasted text once.
        const SignalBlockers blocked{m_ui->textSessionName};
        // paste() inserts at the cursor, so the old text is removed first to be replaced. If the
        // clipboard holds no text, the field stays empty and an empty name is committed.
        m_ui->textSessionName->clear();
        m_ui->textSessionName->paste();
    }
    commitSessionName();
}

void SessionWidget::pasteUniqueTag() {
    {
        const SignalBlockers blocked{m_ui->textUniqueTag};
        m_ui->textUniqueTag->clear();
        m_ui->textUniqueTag->paste();
    }
    commitUniqueTag();
}

void SessionWidget::pasteBarcode() {
    {
        const SignalBlockers blocked{m_ui->textBarcode};
        m_ui->textBarcode->clear();
        m_ui->textBarcode->paste();
    }
    // The barcode field has no FinishedEdit, so a paste does what endBarcode() does: update the
    // option, then mark the entry as finished.
    updateBarcode(m_ui->textBarcode->text());
    markBarcodeEnded();
}

void SessionWidget::clearSessionName() {
    {
        const SignalBlockers blocked{m_ui->textSessionName};
        m_ui->textSessionName->clear();
    }
    // Goes through the ordinary commit, so clearing a name resets the numbering as typing a new
    // one does, and clearing an empty field changes nothing.
    commitSessionName();
}

void SessionWidget::clearUniqueTag() {
    {
        const SignalBlockers blocked{m_ui->textUniqueTag};
        m_ui->textUniqueTag->clear();
    }
    commitUniqueTag();
}

void SessionWidget::clearBarcode() {
    {
        const SignalBlockers blocked{m_ui->textBarcode};
        m_ui->textBarcode->clear();
    }
    updateBarcode(m_ui->textBarcode->text());
    markBarcodeEnded();
}

void SessionWidget::focusBarcode() {
    // For this focus reason Qt selects the field's whole text, so what is typed or scanned next
    // replaces it.
    m_ui->textBarcode->setFocus(Qt::ShortcutFocusReason);
}

// ---- the download folder -------------------------------------------------------------------------

void SessionWidget::commitPhotoPath() {
    QComboBox* combo = m_ui->comboPhotoPath;
    // The text is the operator's no longer: with the flag cleared, the refresh in
    // populateOptions() may replace it by the stored form of the folder.
    combo->lineEdit()->setModified(false);
    if (m_photoPathEdit) m_photoPathEdit->settle();
    updatePhotoPath(combo->currentText());
}

void SessionWidget::selectPhotoPath() {
    const CurrentFolderKeeper keeper;
    const QString folder =
        dialog_choosers().choose_folder(this, tr("Select the folder to use when saving downloaded photos"),
                                        m_ui->comboPhotoPath->currentText());
    // An empty result means that no folder was chosen, and the current one stays.
    if (folder.isEmpty()) return;
    // Setting the text does not commit it, so the chosen folder is put in the field and then takes
    // the same way as a typed one.
    m_ui->comboPhotoPath->setEditText(folder);
    commitPhotoPath();
}

} // namespace qm
