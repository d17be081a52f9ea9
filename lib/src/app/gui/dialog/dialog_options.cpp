// The options window.

#include "qm/app/gui/dialog/dialog_options.h"

#include "qm/app/app_api_external.h"
#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/app_resources.h"
#include "qm/app/gui/dialog/dialog_choosers.h"
#include "qm/app/gui/dialog/dialog_filenamepreview.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/gui_scopes.h"
#include "qm/app/productinfo.h"
#include "qm/core/base.h"
#include "qm/core/file.h"
#include "qm/core/path.h"
#include "ui_dialog_options.h"

#include <QDir>
#include <QFileInfo>
#include <QSignalBlocker>

namespace qm {

namespace {

// The camera interface choice: item text (shown as it stands) and option value.
struct transportchoice_t {
    const char* text;
    // Ties an item to the option: populateOptions finds the item by this value and handleApply
    // writes it back, so it must equal the stored text exactly.
    const char* value;
};

constexpr transportchoice_t OPTIONSDIALOG_Transports[] = {
    {"Apple ImageCaptureCore", "ICC"},
    {"Direct USB", "USB"},
};

Options& options() {
    return AppContext().options();
}

// The camera of the application's selection (the invalid id without the GUI application).
CameraId selected_camera() {
    // Read anew on each call, so a preview uses the camera selected at that moment.
    GUIApplication* gui = AppContext().gui();
    return gui ? gui->actions()->cameraId() : CameraId();
}

} // namespace

// Builds and connects the widgets but loads no option values; show() does that through
// populateOptions. The handlers are already connected by then, so filling the fields can trigger
// them.
OptionsDialog::OptionsDialog(QWidget* parent)
    : Dialog(parent, dialog_title(DIALOGKIND_Options)), m_ui(new Ui::OptionsDialog) {
    QM_ASSERT(AppContext().gui() != nullptr);
    const productinfo_t* info = productinfo_get();
    const productinfo_t empty{};
    if (!info) info = &empty;

    setWindowTitle(tr("%1 Options").arg(to_qstring(info->display_name)));
    m_ui->setupUi(this);
    // The slot is passed as text, so its name and parameter must match handleShortcutEdited. A
    // mismatch compiles and shows up only at run time.
    shortcuteditor_build(m_shortcutEditor, m_ui->tree_shortcuts, m_ui->check_legacyShortcuts,
                         m_ui->label_shortcutStatus, this, SLOT(handleShortcutEdited(QKeySequence)));
    // The address is placed in markup twice, as target and as visible text, so it is escaped
    // first; an & in it would otherwise be read as markup.
    m_ui->label_DocsWebsite->setText(
        QStringLiteral("<A href=\"%1\">%1</A>").arg(to_qstring(info->documentation_url).toHtmlEscaped()));
    m_ui->label_DocsWebsite->setOpenExternalLinks(true);
    m_ui->tabs->setCurrentIndex(0);
    // Must be filled before populateOptions looks up the stored transport among the items.
    for (const transportchoice_t& choice : OPTIONSDIALOG_Transports)
        m_ui->combo_transportBackend->addItem(QString::fromUtf8(choice.text),
                                              QString::fromUtf8(choice.value));

    connect(m_ui->buttonOK, &QPushButton::clicked, this, &OptionsDialog::accept);
    // Goes straight to reject: text and tick box edits stay in the widgets until handleApply, so
    // cancelling drops them.
    connect(m_ui->buttonCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_ui->buttonApply, &QPushButton::clicked, this, &OptionsDialog::handleApply);
    connect(m_ui->buttonSelectPhotoPath, &QPushButton::clicked, this, &OptionsDialog::handleSelectPhotoPath);
    connect(m_ui->buttonSelectCustomEditor, &QPushButton::clicked, this,
            &OptionsDialog::handleSelectCustomEditor);
    connect(m_ui->check_useCustomEditor, &QRadioButton::toggled, this, &OptionsDialog::handleEditor);
    connect(m_ui->radioEditorDefault, &QRadioButton::toggled, this, &OptionsDialog::handleEditor);
    connect(m_ui->buttonResetOptions, &QPushButton::clicked, this, &OptionsDialog::handleReset);
    connect(m_ui->text_filenameExpression, &QLineEdit::textChanged, this,
            &OptionsDialog::handleFilenameExpression);
    connect(m_ui->text_filenameValidation, &QLineEdit::textChanged, this,
            &OptionsDialog::handleFilenameValidation);
    connect(m_ui->check_legacyShortcuts, &QCheckBox::toggled, this, &OptionsDialog::handleLegacyShortcuts);
    connect(m_ui->buttonResetShortcuts, &QPushButton::clicked, this, &OptionsDialog::handleResetShortcuts);
}

OptionsDialog::~OptionsDialog() {
    delete m_ui;
}

namespace {

// Whether photos can be saved in `folder`: it is a writable folder, or the nearest folder that
// exists on its way is one (the save makes the rest).
bool folder_can_be_written(const QString& folder) {
    // Made absolute and freed of ".." parts so that each step up in the loop below reaches the
    // real parent.
    QFileInfo info(QDir::cleanPath(QDir(folder).absolutePath()));
    // With /data/photos/2024/june where only /data/photos exists, the loop climbs from june to
    // 2024 to photos and then tests photos.
    while (!info.exists()) {
        const QString parent = info.absolutePath();
        // A root is its own parent. Without this check the loop would never end when even the root
        // does not exist.
        if (parent == info.absoluteFilePath()) return false;
        info = QFileInfo(parent);
    }
    // If the nearest existing entry is a file, no folder can be made below it, so isDir refuses
    // it.
    return info.isDir() && info.isWritable();
}

} // namespace

// Refills the fields on each showing, so edits left from a cancelled session are replaced by the
// current options.
void OptionsDialog::show() {
    populateOptions();
    QDialog::show();
}

// A refused apply keeps the window open, so the user can correct the field.
void OptionsDialog::accept() {
    if (!handleApply()) return;
    QDialog::accept();
}

void OptionsDialog::populateOptions() {
    Options& opts = options();
    {
        const QSignalBlocker blocker(m_ui->combo_photoPath);
        m_ui->combo_photoPath->clear();
        for (u64 i = 0; i < stringarray_size(opts.photoPathHistory); ++i)
            m_ui->combo_photoPath->addItem(to_qstring(stringarray_get(opts.photoPathHistory, i)));
        const QString photoPath = folder_to_qstring(opts.photoPath);
        // The current folder is put at the top if the history lacks it. Case counts: /Photos and
        // /photos are two entries.
        if (!photoPath.isEmpty() &&
            m_ui->combo_photoPath->findText(photoPath, Qt::MatchExactly | Qt::MatchCaseSensitive) < 0)
            m_ui->combo_photoPath->insertItem(0, photoPath);
        m_ui->combo_photoPath->setEditText(photoPath);
        // Read back from the widget so that handleApply compares like with like: a difference then
        // means an edit, not a change made by the widget or the conversion.
        m_shownPhotoPath = m_ui->combo_photoPath->currentText();
    }

    m_ui->text_filenameExpression->setText(to_qstring(opts.filenameExpression));
    m_shownFilenameExpression = m_ui->text_filenameExpression->text();
    m_ui->text_filenameValidation->setText(to_qstring(opts.filenameValidation));
    m_ui->text_customEditor->setText(to_qstring(opts.customEditor));
    m_ui->text_apiServerEndpoint->setText(to_qstring(opts.apiServerEndpoint));
    m_ui->text_apiPublisherEndpoint->setText(to_qstring(opts.apiPublisherEndpoint));

    m_ui->check_autoLoadScript->setChecked(opts.autoLoadScript);
    // Qt does not let the checked button of an exclusive group be unchecked directly, so the
    // wanted button is checked instead of clearing the other.
    if (opts.useCustomEditor)
        m_ui->check_useCustomEditor->setChecked(true);
    else
        m_ui->radioEditorDefault->setChecked(true);
    m_ui->check_enableAPI->setChecked(opts.enableAPI);
    m_ui->check_apiLiveviewConsumer->setChecked(opts.apiLiveviewConsumer);
    m_ui->check_checkForUpdates->setChecked(opts.checkForUpdates);
    m_ui->check_startMinimised->setChecked(opts.startMinimised);
    m_ui->check_showDropboxWarning->setChecked(opts.showDropboxWarning);
    m_ui->check_showAutoScanBarcodeWarning->setChecked(opts.showAutoScanBarcodeWarning);
    m_ui->check_validateFilenames->setChecked(opts.validateFilenames);

    shortcuteditor_populate(m_shortcutEditor, opts);

    // findData gives -1 for a value that is not in the list, and the combo box then keeps its
    // present item. "USB" gives 1.
    const int transport = m_ui->combo_transportBackend->findData(to_qstring(opts.transportBackend));
    if (transport >= 0) m_ui->combo_transportBackend->setCurrentIndex(transport);

    // Called by hand because setText and setChecked emit signals only on a change. With unchanged
    // values the preview would otherwise miss a newly selected camera, and an empty expression
    // would get no status on the first fill.
    handleEditor(m_ui->check_useCustomEditor->isChecked());
    handleFilenameExpression(m_ui->text_filenameExpression->text());
    handleFilenameValidation(m_ui->text_filenameValidation->text());
}

// Returns the message for the first check that fails, with field pointing to the widget at fault.
// If all checks pass, it returns an empty string and sets field to null. It only reads the widgets
// and changes no option.
QString OptionsDialog::refusal(QWidget*& field) const {
    const QString folder = m_ui->combo_photoPath->currentText().trimmed();
    // field is set before each check, so an early return already names the right widget.
    field = m_ui->combo_photoPath;
    if (folder.isEmpty()) return tr("Choose a download folder: photos need a folder to be saved in.");
    if (!folder_can_be_written(folder))
        return tr("The download folder \"%1\" cannot be written. Choose a folder you may write to.").arg(folder);
    const struct {
        QLineEdit* edit;
        QString what;
    } endpoints[] = {{m_ui->text_apiServerEndpoint, tr("API server endpoint")},
                     {m_ui->text_apiPublisherEndpoint, tr("API publisher endpoint")}};
    for (const auto& endpoint : endpoints) {
        field = endpoint.edit;
        const QString text = endpoint.edit->text().trimmed();
        // An empty endpoint is accepted; only text that is present has to be valid.
        if (!text.isEmpty() && !api_endpoint_is_valid(text.toUtf8().constData()))
            return tr("The %1 \"%2\" is not an address to listen on. Write it as tcp://address:port with a "
                      "port from 1 to 65535 (or *), ipc://path or inproc://name.")
                .arg(endpoint.what, text);
    }
    field = m_ui->text_customEditor;
    // The program is required only while the custom editor is chosen. Only an empty text is
    // refused; whether the program exists is not tested.
    if (m_ui->check_useCustomEditor->isChecked() && m_ui->text_customEditor->text().trimmed().isEmpty())
        return tr("Choose the program for \"Use Custom Editor\", or use the default editor.");
    field = nullptr;
    return QString();
}

// All checks come before the first write, so a refusal leaves every option untouched. On success
// the options are written, saved and applied, and the window stays open unless accept() called
// this.
bool OptionsDialog::handleApply() {
    QWidget* field = nullptr;
    const QString refused = refusal(field);
    if (!refused.isEmpty()) {
        if (field) {
            // Climbs from the field to the window. indexOf gives -1 for a widget that is not a tab
            // page, so only the page holding the field is brought forward, and it has to be
            // visible for the focus to be seen.
            for (QWidget* w = field->parentWidget(); w; w = w->parentWidget())
                if (const int tab = m_ui->tabs->indexOf(w); tab >= 0) m_ui->tabs->setCurrentIndex(tab);
            field->setFocus(Qt::OtherFocusReason);
        }
        dialog_choosers().ask_warning(this, tr("Options not applied"), refused, QMessageBox::Ok, QMessageBox::Ok);
        return false;
    }
    Options& opts = options();
    // The grid (another node's options, a program of this computer) may have set the folder and
    // the template since the window was filled: only the operator's edits here replace them.
    const QString expression = m_ui->text_filenameExpression->text();
    // If the window was filled with "A", the option has since become "B" and the field still reads
    // "A", the two texts here are equal and "B" stays.
    if (expression != m_shownFilenameExpression) from_qstring(expression, opts.filenameExpression);
    from_qstring(m_ui->text_filenameValidation->text(), opts.filenameValidation);
    from_qstring(m_ui->text_customEditor->text(), opts.customEditor);
    from_qstring(m_ui->text_apiServerEndpoint->text(), opts.apiServerEndpoint);
    from_qstring(m_ui->text_apiPublisherEndpoint->text(), opts.apiPublisherEndpoint);

    const QString folder = m_ui->combo_photoPath->currentText();
    // An untouched folder adds nothing to the history either.
    if (folder != m_shownPhotoPath) {
        folder_from_qstring(folder, opts.photoPath);
        opts.addPhotoPathHistory(folder_string(opts.photoPath));
    }

    opts.autoLoadScript = m_ui->check_autoLoadScript->isChecked();
    opts.useCustomEditor = m_ui->check_useCustomEditor->isChecked();
    opts.enableAPI = m_ui->check_enableAPI->isChecked();
    opts.apiLiveviewConsumer = m_ui->check_apiLiveviewConsumer->isChecked();
    opts.checkForUpdates = m_ui->check_checkForUpdates->isChecked();
    opts.startMinimised = m_ui->check_startMinimised->isChecked();
    opts.showDropboxWarning = m_ui->check_showDropboxWarning->isChecked();
    opts.showAutoScanBarcodeWarning = m_ui->check_showAutoScanBarcodeWarning->isChecked();
    opts.validateFilenames = m_ui->check_validateFilenames->isChecked();

    shortcuteditor_apply(m_shortcutEditor, opts);

    const QString transport = m_ui->combo_transportBackend->currentData().toString();
    // The data is empty when no item is current; the stored transport is then kept.
    if (!transport.isEmpty()) from_qstring(transport, opts.transportBackend);

    // Both calls come after the last field is written, so they see the complete new set.
    opts.save();
    opts.apply();
    // What was just applied becomes the new baseline. Without this, a second Apply would count the
    // same text as a fresh edit and overwrite a value set elsewhere in between.
    m_shownFilenameExpression = expression;
    m_shownPhotoPath = folder;
    return true;
}

void OptionsDialog::handleSelectPhotoPath() {
    const CurrentFolderKeeper keeper;
    const QString folder =
        dialog_choosers().choose_folder(this, tr("Select the folder to use when saving downloaded photos"),
                                        m_ui->combo_photoPath->currentText());
    // Changes only the field; the option follows in handleApply. An empty result means the user
    // cancelled.
    if (!folder.isEmpty()) m_ui->combo_photoPath->setEditText(folder);
}

void OptionsDialog::handleSelectCustomEditor() {
    const CurrentFolderKeeper keeper;
    const Options& opts = options();
    QString start = QStringLiteral(OPTIONSDIALOG_ProgramsFolder);
    // Starts in the folder of the stored editor if that folder still exists, otherwise in the
    // default programs folder. A path typed but not applied is not considered.
    if (string_not_empty(opts.customEditor)) {
        FilepathScope editor;
        filepath_set(editor, opts.customEditor);
        const string_t& folder = filepath_folder(editor);
        if (string_not_empty(folder) && filesys_exists(folder)) start = to_qstring(folder);
    }
    const QString file = dialog_choosers().choose_file(this, tr("Select the external editor"), start);
    if (file.isEmpty()) return;
    FilepathScope chosen;
    filepath_from_qstring(file, chosen);
    m_ui->text_customEditor->setText(filepath_to_qstring(chosen));
}

void OptionsDialog::handleEditor(bool isChecked) {
    (void)isChecked;
    // Both radio buttons are connected here, and their arguments have opposite meanings, so the
    // state is read from the button itself.
    const bool custom = m_ui->check_useCustomEditor->isChecked();
    m_ui->text_customEditor->setEnabled(custom);
    m_ui->buttonSelectCustomEditor->setEnabled(custom);
}

void OptionsDialog::handleReset() {
    const QMessageBox::StandardButton answer = dialog_choosers().ask_warning(
        this, tr("Reset All Options"), tr("This will reset all options to their default values."),
        QMessageBox::Reset | QMessageBox::Cancel, QMessageBox::Cancel);
    // Anything but Reset, including closing the question, leaves the options alone.
    if (answer != QMessageBox::Reset) return;
    // Acts on the application's options directly, not on the widgets, so the fields must be filled
    // again. That also renews the shown texts that handleApply compares with.
    options().setDefaults();
    populateOptions();
}

void OptionsDialog::handleFilenameExpression(const QString& text) {
    // Only the expression comes from the field; session, sequence and the other values are the
    // stored options, so edits not yet applied do not show in the preview.
    m_ui->labelFilenamePreview->setText(filenamepreview_text(text, selected_camera(), options()));
}

void OptionsDialog::handleFilenameValidation(const QString& text) {
    m_ui->labelFilenameValidationStatus->setText(filenamepreview_validation_status(text));
}

void OptionsDialog::handleShortcutEdited(const QKeySequence& keySequence) {
    // sender() tells which shortcut field was edited. It is set only while a signal is being
    // delivered, so this slot must not be called directly.
    shortcuteditor_edited(m_shortcutEditor, sender(), keySequence);
}

void OptionsDialog::handleLegacyShortcuts(bool isChecked) {
    shortcuteditor_legacy_toggled(m_shortcutEditor, isChecked);
}

void OptionsDialog::handleResetShortcuts() {
    // Works on the editor only; the options receive the shortcuts through shortcuteditor_apply in
    // handleApply.
    shortcuteditor_reset(m_shortcutEditor);
}

} // namespace qm
