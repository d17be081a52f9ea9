// The error dialog.

#include "qm/app/gui/dialog/dialog_error.h"

#include "qm/app/app_resources.h"
#include "qm/app/productinfo.h"
#include "qm/core/context.h"
#include "qm/core/filedata.h"
#include "qm/core/string.h"
#include "ui_dialog_error.h"

namespace qm {

QString errordialog_text(const char* displayName, const char* version, bool logLoaded, const QString& log,
                         const QString& logPath) {
    QString text =
        QString::asprintf("%s %s (linux x64)\n", displayName ? displayName : "", version ? version : "");
    text += QLatin1Char('\n');
    if (logLoaded) {
        const qsizetype skip = log.startsWith(QChar(0xFEFF)) ? 1 : 0;
        text += QStringView(log).mid(skip);
    } else {
        text += QString::fromUtf8("Log file does not exist: ");
        text += QLatin1Char('\n');
        text += logPath;
    }
    return text;
}

ErrorDialog::ErrorDialog(QWidget* parent)
    : Dialog(parent, dialog_title(DIALOGKIND_Error)), m_ui(new Ui::ErrorDialog) {
    const productinfo_t* info = productinfo_get();
    QM_ASSERT(info != nullptr);
    const productinfo_t empty{};
    if (!info) info = &empty;
    const QString name = to_qstring(info->display_name);

    setWindowTitle(tr("%1 Error").arg(name));
    m_ui->setupUi(this);
    m_ui->labelTitle->setText(tr("An error has caused %1 to close").arg(name));

    // One setPlainText of the whole text: a large log is laid out once.
    textfile_t log;
    textfile_init(log);
    const string_t& path = context_log_path();
    const bool loaded = string_length(path) > 0 && textfile_load(log, path);
    if (!loaded) m_ui->buttonBrowse->setEnabled(false);
    m_ui->text->setPlainText(errordialog_text(string_cstr(info->display_name), string_cstr(info->version),
                                              loaded, loaded ? to_qstring(textfile_string(log)) : QString(),
                                              to_qstring(path)));
    textfile_term(log);

    connect(m_ui->buttonBrowse, &QPushButton::clicked, this, &ErrorDialog::handleBrowse);
}

ErrorDialog::~ErrorDialog() {
    delete m_ui;
}

void ErrorDialog::handleBrowse() {
    desktop_reveal_file(context_log_path());
}

} // namespace qm
