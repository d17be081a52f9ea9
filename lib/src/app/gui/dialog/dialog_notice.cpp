// The notice dialog.

#include "qm/app/gui/dialog/dialog_notice.h"

#include "qm/app/app_notice.h"
#include "qm/app/app_resources.h"
#include "qm/app/productinfo.h"
#include "qm/core/log.h"
#include "ui_dialog_notice.h"

#include <QIcon>
#include <QUrl>

namespace qm {

namespace {

constexpr int NOTICE_LogoSize = 64;

} // namespace

// Works as a list of what is allowed: http and https need a host, mailto needs a path, and every
// other scheme, such as file, is refused. Strict parsing makes malformed text invalid instead of
// repairing it.
bool notice_link_allowed(const QString& link) {
    const QUrl url(link.trimmed(), QUrl::StrictMode);
    if (!url.isValid()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("mailto")) return !url.path().isEmpty();
    return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

// True means the link was passed to the desktop, not that a page opened. A refused link is logged
// and gives false.
bool notice_open_link(const QString& link) {
    const QByteArray text = link.toUtf8();
    if (!notice_link_allowed(link)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "refused to open notice link: %s", text.constData());
        return false;
    }
    desktop_open_url(text.constData());
    return true;
}

NoticeDialog::NoticeDialog(const Notice& notice, bool fromMenu, QWidget* parent)
    : Dialog(parent, dialog_title(DIALOGKIND_Notice)), m_ui(new Ui::NoticeDialog) {
    m_ui->setupUi(this);

    const QString title = to_qstring(notice.m_title);
    setWindowTitle(title);
    m_ui->label_Title->setText(title);
    m_ui->label_Message->setTextFormat(Qt::RichText);
    m_ui->label_Message->setText(to_qstring(notice.m_message));
    // Links in the message pass the same check as the link button.
    m_ui->label_Message->setOpenExternalLinks(false);
    // With external links off, the label emits linkActivated instead of opening the link, and
    // these flags let both mouse and keyboard trigger it.
    m_ui->label_Message->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    connect(m_ui->label_Message, &QLabel::linkActivated, this,
            [](const QString& link) { notice_open_link(link); });

    const productinfo_t* info = productinfo_get();
    if (info) {
        const QIcon icon(to_qstring(info->icon_path));
        m_ui->label_Logo->setPixmap(
            icon.pixmap(QSize(NOTICE_LogoSize, NOTICE_LogoSize), QIcon::Normal, QIcon::Off));
    }
    m_ui->label_Logo->setAlignment(Qt::AlignCenter);

    // Kept in a member for handleLearnMore, which runs after the constructor has returned.
    m_link = notice.m_link;
    // No link hides the button; a link without a text of its own keeps the text from the form.
    if (string_length(m_link) == 0) {
        m_ui->button_Link->hide();
    } else if (string_length(notice.m_linkText) > 0) {
        m_ui->button_Link->setText(to_qstring(notice.m_linkText));
    }

    // Only the looks change: the button now reads Close but still runs handleRemindLater.
    if (fromMenu) {
        m_ui->check_Dismiss->hide();
        m_ui->button_Later->setText(tr("Close"));
    }

    connect(m_ui->button_Link, &QPushButton::clicked, this, &NoticeDialog::handleLearnMore);
    connect(m_ui->button_Later, &QPushButton::clicked, this, &NoticeDialog::handleRemindLater);
}

NoticeDialog::~NoticeDialog() {
    delete m_ui;
}

bool NoticeDialog::isDismissChecked() const {
    return m_ui->check_Dismiss->isChecked();
}

// The dialog closes as accepted even if the link was refused.
void NoticeDialog::handleLearnMore() {
    notice_open_link(to_qstring(m_link));
    accept();
}

// Both buttons end in accept(), so the result code cannot tell them apart; this flag does.
void NoticeDialog::handleRemindLater() {
    m_remindLater = true;
    accept();
}

} // namespace qm
