// The error dialog.

#include "qm/app/gui/dialog/dialog_error.h"

#include "qm/app/app_resources.h"
#include "qm/app/productinfo.h"
#include "qm/core/context.h"
#include "qm/core/filedata.h"
#include "qm/core/string.h"
#include "ui_dialog_error.h"

#include <QByteArrayView>
#include <QCoreApplication>
#include <QLayout>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QStringDecoder>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

namespace qm {

namespace {

QString errordialog_header(const char* displayName, const char* version) {
    return QString::asprintf("%s %s (linux x64)\n\n", displayName ? displayName : "", version ? version : "");
}

void errordialog_append_missing(QString& text, const QString& logPath) {
    text += QString::fromUtf8("Log file does not exist: ");
    text += QLatin1Char('\n');
    text += logPath;
}

// Gives the dialog's widgets their style and places them at the dialog's size, then hands the
// still empty text view the size it will be shown at. A text view lays out its whole text again
// whenever its width changes, and a hidden view learns its size only when first shown: given the
// size first, a large log is laid out once, at the width it is shown at. Should the window still
// change size when shown, the view lays its text out again as usual.
void errordialog_settle_form(QDialog& dialog, QPlainTextEdit& view) {
    dialog.ensurePolished();
    if (QLayout* layout = dialog.layout()) layout->activate();
    QWidget* const widgets[] = {&view, view.viewport()};
    for (QWidget* widget : widgets) {
        if (!widget->testAttribute(Qt::WA_PendingResizeEvent)) continue;
        QResizeEvent event(widget->size(), QSize());
        QCoreApplication::sendEvent(widget, &event);
        widget->setAttribute(Qt::WA_PendingResizeEvent, false);
    }
}

} // namespace

QString errordialog_text(const char* displayName, const char* version, bool logLoaded, const QString& log,
                         const QString& logPath) {
    QString text = errordialog_header(displayName, version);
    if (logLoaded) {
        const qsizetype skip = log.startsWith(QChar(0xFEFF)) ? 1 : 0;
        text += QStringView(log).mid(skip);
    } else {
        errordialog_append_missing(text, logPath);
    }
    return text;
}

QString errordialog_text(const char* displayName, const char* version, bool logLoaded, QByteArrayView logUtf8,
                         const QString& logPath) {
    const QString header = errordialog_header(displayName, version);
    if (!logLoaded) {
        QString text = header;
        errordialog_append_missing(text, logPath);
        return text;
    }
    // Decoded straight behind the header into one buffer of the final size: a large log is converted
    // once and not copied again. Stateless, as QString::fromUtf8: a leading byte order mark is left
    // out and a sequence cut off at the end becomes replacement characters.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text(header.size() + decoder.requiredSpace(logUtf8.size()), Qt::Uninitialized);
    QChar* const begin = text.data();
    std::copy(header.cbegin(), header.cend(), begin);
    const QChar* const end = decoder.appendToBuffer(begin + header.size(), logUtf8);
    text.truncate(end - begin);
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

    // The whole text decoded once from the file's bytes and put into the view's document in one
    // piece, after the view has its size: a large log is converted, stored and laid out once. The
    // view's own setPlainText would pass over the whole document once more to give every character
    // the view's current format, which for a new view is the document's default anyway.
    errordialog_settle_form(*this, *m_ui->text);
    textfile_t log;
    textfile_init(log);
    const string_t& path = context_log_path();
    const bool loaded = string_length(path) > 0 && textfile_load(log, path);
    if (!loaded) m_ui->buttonBrowse->setEnabled(false);
    const string_t& logText = textfile_string(log);
    QTextDocument* document = m_ui->text->document();
    document->setPlainText(errordialog_text(
        string_cstr(info->display_name), string_cstr(info->version), loaded,
        QByteArrayView(string_cstr(logText), qsizetype(string_length(logText))), to_qstring(path)));
    textfile_term(log);
    // As after the view's own setPlainText: an unmodified text with the cursor at its start (the
    // insertion carried it to the end).
    document->setModified(false);
    m_ui->text->setTextCursor(QTextCursor(document));

    connect(m_ui->buttonBrowse, &QPushButton::clicked, this, &ErrorDialog::handleBrowse);
}

ErrorDialog::~ErrorDialog() {
    delete m_ui;
}

void ErrorDialog::handleBrowse() {
    desktop_reveal_file(context_log_path());
}

} // namespace qm
