// The about box.

#include "qm/app/gui/dialog/dialog_about.h"

#include "qm/app/app_resources.h"
#include "qm/app/productinfo.h"
#include "qm/core/string.h"
#include "ui_dialog_about.h"

#include <QIcon>
#include <QShowEvent>

namespace qm {

namespace {

// The logo's size on the box.
constexpr int ABOUT_LogoWidth = 384;
constexpr int ABOUT_LogoHeight = 128;

} // namespace

QString about_support_link(const char* address) {
    const QString text = QString::fromUtf8(address ? address : "").toHtmlEscaped();
    return QStringLiteral("<CENTER><A href=\"%1\">%1</A></CENTER>").arg(text);
}

AboutDialog::AboutDialog(QWidget* parent)
    : Dialog(parent, dialog_title(DIALOGKIND_About)), m_ui(new Ui::AboutDialog) {
    const productinfo_t* info = productinfo_get();
    QM_ASSERT(info != nullptr);
    const productinfo_t empty{};
    if (!info) info = &empty;

    setWindowTitle(tr("About %1").arg(to_qstring(info->display_name)));
    m_ui->setupUi(this);
    m_ui->label_version->setText(to_qstring(info->version));

    const QIcon logo(to_qstring(info->logo_path));
    m_ui->label_logo->setPixmap(
        logo.pixmap(QSize(ABOUT_LogoWidth, ABOUT_LogoHeight), QIcon::Normal, QIcon::Off));
    m_ui->label_logo->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);

    m_ui->label_supportWebsite->setText(about_support_link(string_cstr(info->support_url)));
    m_ui->label_supportWebsite->setOpenExternalLinks(true);

    connect(m_ui->button_OK, &QPushButton::clicked, this, &QWidget::close);
}

AboutDialog::~AboutDialog() {
    delete m_ui;
}

void AboutDialog::showEvent(QShowEvent* event) {
    Dialog::showEvent(event);
    // A window's layout does not grow it for text that wraps onto more lines: the box takes the
    // height its labels need at its width (styled and polished by now), so the credits show whole.
    const int width = qMax(this->width(), minimumSizeHint().width());
    const int height = heightForWidth(width);
    if (height <= 0) return;
    setMinimumHeight(height);
    resize(width, qMax(height, this->height()));
}

} // namespace qm
