// The dialog base and the about box.

#include "qm/app/gui/dialog/dialog_about.h"

#include "qm/app/productinfo.h"
#include "qm/core/string.h"
#include "support/gui/dialog_bench.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>

namespace qm::test {
namespace {

using DialogBaseTest = DialogBench;
using AboutDialogTest = DialogBench;

// The two escaped bytes are one accented letter in UTF-8, so a title decoded in another encoding
// would come out as two characters and fail the comparison.
TEST_F(DialogBaseTest, HasNoHelpButtonAndKeepsItsTitleUntranslated) {
    Dialog dialog(nullptr, "Add New Camera Preset \xC3\xA9");
    const Qt::WindowFlags flags = dialog.windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowSystemMenuHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowContextHelpButtonHint));
    EXPECT_EQ(dialog.windowType(), Qt::Dialog);
    EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8("Add New Camera Preset \xC3\xA9"));
    // A class without its own Q_OBJECT reports the name of its base, so this fails if the macro is
    // lost from Dialog.
    EXPECT_STREQ(dialog.metaObject()->className(), "qm::Dialog");
}

TEST_F(DialogBaseTest, TitlesTheDialogsPassToTheBase) {
    EXPECT_STREQ(dialog_title(DIALOGKIND_About), "About");
    EXPECT_STREQ(dialog_title(DIALOGKIND_Options), "Options");
    // The count value is one past the real kinds and must give an empty string; EXPECT_STREQ would
    // tell a null pointer from it.
    EXPECT_STREQ(dialog_title(DIALOGKIND_Count), "");
}

TEST_F(AboutDialogTest, ShowsTheProductsTitleVersionLogoAndSupportLink) {
    AboutDialog about;
    const productinfo_t* info = productinfo_get();
    ASSERT_NE(info, nullptr);
    const QString support = QString::fromUtf8(string_cstr(info->support_url));
    EXPECT_TRUE(support.startsWith("https://quenmora.com/")) << support.toStdString();

    EXPECT_EQ(about.windowTitle(), "About Orvanta 6");
    EXPECT_TRUE(about.isModal());
    EXPECT_EQ(about.size(), QSize(276, 229));
    EXPECT_FALSE(about.windowFlags().testFlag(Qt::WindowContextHelpButtonHint));

    auto* version = about.findChild<QLabel*>("label_version");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->text(), "v6.7");

    auto* logo = about.findChild<QLabel*>("label_logo");
    ASSERT_NE(logo, nullptr);
    const QPixmap pixmap = logo->pixmap();
    EXPECT_FALSE(pixmap.isNull()) << "the logo resource did not load";
    EXPECT_LE(pixmap.width(), 384);
    EXPECT_LE(pixmap.height(), 128);
    // The logo is fitted into 384 x 128 with at least one side touching its limit. A 600 x 100
    // picture scaled in proportion would become 384 x 64, a square one 128 x 128.
    EXPECT_TRUE(pixmap.width() == 384 || pixmap.height() == 128)
        << pixmap.width() << " x " << pixmap.height();
    EXPECT_EQ(logo->alignment(), Qt::AlignHCenter | Qt::AlignVCenter);

    auto* link = about.findChild<QLabel*>("label_supportWebsite");
    ASSERT_NE(link, nullptr);
    // One arg call fills both %1 places, so the target and the visible text must be the same
    // address.
    EXPECT_EQ(link->text(), QString("<CENTER><A href=\"%1\">%1</A></CENTER>").arg(support));
    // With this set QLabel opens a clicked link itself; otherwise it would only emit
    // linkActivated.
    EXPECT_TRUE(link->openExternalLinks());

    auto* credits = about.findChild<QLabel*>("label_17");
    ASSERT_NE(credits, nullptr);
    EXPECT_EQ(credits->text().count(QRegularExpression("<p align=\"center\">")), 2);
    EXPECT_TRUE(credits->wordWrap());
    grab(&about, "about_dialog");
}

TEST_F(AboutDialogTest, WithoutParentItIsATopLevelWindow) {
    AboutDialog about;
    EXPECT_TRUE(about.isWindow());
    EXPECT_EQ(about.parentWidget(), nullptr);
    EXPECT_EQ(about.objectName(), "AboutDialog");
    EXPECT_NE(about.findChild<QLabel*>("label_3"), nullptr);
    EXPECT_EQ(about.findChild<QLabel*>("label_3")->text(), "Version:");
}

// A bare quote in the address would end the HREF attribute early, so quotes and ampersands must be
// escaped in both the target and the visible text. A null address gives an empty link and not a
// crash.
TEST_F(AboutDialogTest, SupportLinkEscapesMarkup) {
    EXPECT_EQ(about_support_link("https://example.com/a?b=1&c=\"2\""),
              "<CENTER><A href=\"https://example.com/a?b=1&amp;c=&quot;2&quot;\">"
              "https://example.com/a?b=1&amp;c=&quot;2&quot;</A></CENTER>");
    EXPECT_EQ(about_support_link(nullptr), "<CENTER><A href=\"\"></A></CENTER>");
}

TEST_F(AboutDialogTest, OkOnlyHidesAndTheSameBoxShowsAgain) {
    QWidget parent;
    // The parent owns the box and deletes it when the test ends, so there is no delete here.
    auto* about = new AboutDialog(&parent);
    // QPointer turns null when its object is destroyed. It must be checked before the box is used
    // again, as a raw pointer would not reveal that OK had deleted it.
    QPointer<AboutDialog> guard(about);
    about->show();
    ASSERT_TRUE(about->isVisible());
    auto* ok = about->findChild<QPushButton*>("button_OK");
    ASSERT_NE(ok, nullptr);
    EXPECT_TRUE(ok->isDefault());
    ok->click();
    EXPECT_FALSE(about->isVisible());
    EXPECT_FALSE(guard.isNull()) << "OK destroyed the box";
    // Showing the same object a second time proves that hiding it left its labels and title
    // intact.
    about->show();
    EXPECT_TRUE(about->isVisible());
    EXPECT_EQ(about->findChild<QLabel*>("label_version")->text(), "v6.7");
    EXPECT_EQ(about->windowTitle(), "About Orvanta 6");
}

} // namespace
} // namespace qm::test
