#pragma once
// qm::ErrorDialog: shown when the windowed program's event loop ends with an error. It names the
// product and version and shows the whole current log file, for the user to send to support, and
// can reveal the log file in the file manager ("Browse Log"). GUI thread only.

#include "qm/app/gui/dialog/dialog.h"

#include <QByteArrayView>

namespace Ui {
class ErrorDialog;
}

namespace qm {

class ErrorDialog : public Dialog {
    Q_OBJECT
public:
    explicit ErrorDialog(QWidget* parent = nullptr);
    ~ErrorDialog() override;

public slots:
    // Shows the current log file itself (not only its folder) in the file manager.
    void handleBrowse();

private:
    Ui::ErrorDialog* m_ui;
};

// The dialog's text: "<name> <version> (linux x64)", an empty line, then the log text (a leading
// UTF-8 byte order mark left out); without a log text (logLoaded false), the paragraphs
// "Log file does not exist: " and the log file's path.
QString errordialog_text(const char* displayName, const char* version, bool logLoaded, const QString& log,
                         const QString& logPath);
// The same text from the log file's UTF-8 bytes, decoded once into the result as QString::fromUtf8
// decodes them: one leading byte order mark left out, invalid or cut-off sequences made replacement
// characters.
QString errordialog_text(const char* displayName, const char* version, bool logLoaded, QByteArrayView logUtf8,
                         const QString& logPath);

} // namespace qm
