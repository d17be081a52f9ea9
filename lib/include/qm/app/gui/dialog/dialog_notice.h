#pragma once
// qm::NoticeDialog: shows the published notice that the notice service holds: its title, its
// message (rich text), the product's logo and, when the notice has a link, a button that opens it.
// Shown automatically at start (with "Do not show this notice again" and "Remind Me Later"), or
// from the menu (no dismiss box; the later button says "Close"). The caller records the answer
// (qm::Notice::markShown) for the automatic form only. GUI thread only.
// - The notice comes from outside: only http, https and mailto links are opened, whether from the
//   link button or from a link in the message; others are logged and refused.

#include "qm/app/gui/dialog/dialog.h"
#include "qm/core/string.h"

namespace Ui {
class NoticeDialog;
}

namespace qm {

class Notice;

class NoticeDialog : public Dialog {
    Q_OBJECT
public:
    NoticeDialog(const Notice& notice, bool fromMenu, QWidget* parent = nullptr);
    ~NoticeDialog() override;

    // The state of "Do not show this notice again".
    bool isDismissChecked() const;
    // Whether the dialog was closed with "Remind Me Later".
    bool isRemindLater() const { return m_remindLater; }

    // Opens the notice's link (when it is allowed), then accepts the dialog.
    virtual void handleLearnMore();
    // Remembers the choice, then accepts the dialog.
    virtual void handleRemindLater();

private:
    Ui::NoticeDialog* m_ui;
    String m_link;
    bool m_remindLater = false;
};

// Whether a notice's link may be opened: an http, https or mailto address.
bool notice_link_allowed(const QString& link);
// Opens the link with the desktop's default handler when it is allowed; logs and refuses others.
bool notice_open_link(const QString& link);

} // namespace qm
