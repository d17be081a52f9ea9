// The language dialog.

#include "qm/app/gui/dialog/dialog_language.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/app_resources.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/productinfo.h"
#include "ui_dialog_language.h"

#include <QEvent>
#include <QIcon>

namespace qm {

// The order is the combo box's row order, and row 0 is the fallback when the stored language
// matches no entry. Texts are UTF-8. The code is compared exactly with the language option and
// passed to installTranslators, so changing one stops a stored option from matching.
const languageentry_t LANGUAGE_Entries[LANGUAGE_Count] = {
    {"English", "en"},
    {"Čeština (Czech)", "cs"},
    {"Dansk (Danish)", "da"},
    {"Deutsch (German)", "de"},
    {"Español (Spanish)", "es"},
    {"Français (French)", "fr"},
    {"Italiano (Italian)", "it"},
    {"Nederlands (Dutch)", "nl"},
    {"Norsk Nynorsk (Norwegian)", "nn"},
    {"Polski (Polish)", "pl"},
    {"Português Brasil (Portuguese)", "pt_BR"},
    {"Suomi (Finnish)", "fi"},
    {"Svenska (Swedish)", "sv"},
    {"Türkçe (Turkish)", "tr"},
    {"Русский (Russian)", "ru"},
    {"한국어 (Korean)", "ko"},
    {"日本語 (Japanese)", "ja"},
    {"简体中文 (Chinese Simplified)", "zh_CN"},
    {"繁體中文 (Chinese Traditional)", "zh_TW"},
};

namespace {

constexpr int LANGUAGE_LogoSize = 64;

// Does nothing when there is no GUI application.
void install_translators(const QString& code) {
    if (GUIApplication* gui = AppContext().gui()) gui->installTranslators(code);
}

} // namespace

LanguageDialog::LanguageDialog(QWidget* parent)
    : Dialog(parent, dialog_title(DIALOGKIND_Language)), m_ui(new Ui::LanguageDialog) {
    m_ui->setupUi(this);

    if (const productinfo_t* info = productinfo_get()) {
        const QIcon icon(to_qstring(info->icon_path));
        m_ui->label_logo->setPixmap(
            icon.pixmap(QSize(LANGUAGE_LogoSize, LANGUAGE_LogoSize), QIcon::Normal, QIcon::Off));
    }
    m_ui->label_logo->setAlignment(Qt::AlignCenter);

    for (const languageentry_t& entry : LANGUAGE_Entries)
        m_ui->combo_language->addItem(QString::fromUtf8(entry.text), QString::fromUtf8(entry.code));

    const QString option = to_qstring(AppContext().options().language);
    // A stored "de" selects row 3. An empty or unknown option leaves row 0, English.
    int row = 0;
    for (int i = 0; i < LANGUAGE_Count; ++i)
        if (!option.isEmpty() && option == QString::fromUtf8(LANGUAGE_Entries[i].code)) row = i;
    m_ui->combo_language->setCurrentIndex(row);
    // Read back from the combo box after the row is set, so with an unknown option it holds the
    // fallback's code and not the option's text.
    m_initialLanguage = language();

    // A restart is offered only when the dialog has a parent window.
    m_offerRestart = parent != nullptr;
    m_ui->buttonRestart->setVisible(m_offerRestart);
    m_ui->buttonRestart->setEnabled(false);
    m_ui->labelRestartHint->hide();

    // Connected after the combo box is filled and its row set, so opening the dialog installs no
    // translators.
    connect(m_ui->combo_language, &QComboBox::currentIndexChanged, this, &LanguageDialog::handleComboChanged);
    connect(m_ui->buttonRestart, &QPushButton::clicked, this, &LanguageDialog::handleRestartClicked);
    connect(m_ui->buttonOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_ui->buttonCancel, &QPushButton::clicked, this, &QDialog::reject);
}

LanguageDialog::~LanguageDialog() {
    // Each choice is installed at once as a preview, so leaving without accepting has to replace
    // it here. This comes before the delete because a LanguageChange event it causes may still
    // reach changeEvent, which uses the form.
    if (result() != QDialog::Accepted && !m_initialLanguage.isEmpty()) install_translators(QString());
    delete m_ui;
    m_ui = nullptr;
}

QString LanguageDialog::language() const {
    if (!m_ui) return QString();
    return m_ui->combo_language->currentData(Qt::UserRole).toString();
}

// Opened on "de", choosing "fr" enables the restart button and shows the hint; going back to "de"
// undoes both. The translators are installed either way.
void LanguageDialog::handleComboChanged(int) {
    const QString code = language();
    const bool changed = code != m_initialLanguage;
    if (m_offerRestart) {
        m_ui->buttonRestart->setEnabled(changed);
        m_ui->labelRestartHint->setVisible(changed);
    }
    install_translators(code);
}

void LanguageDialog::handleRestartClicked() {
    // Set before accept() so that the flag is in place when the dialog finishes.
    restartRequested = true;
    accept();
}

// Installing translators makes Qt send LanguageChange, and the form's texts are then set again in
// the new language while the dialog stays open.
void LanguageDialog::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange && m_ui) m_ui->retranslateUi(this);
    QWidget::changeEvent(event);
}

} // namespace qm
