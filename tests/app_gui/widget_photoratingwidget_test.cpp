// The rating stars: geometry from the widget's font, the star under a point at the cell edges,
// clicks through QTest on the shown widget (clearing the shown rating, outside the stars, other
// buttons) and the painted stars checked on grab(), kept as PNG files in "app_gui_grabs" beside the
// test results.

#include "qm/app/gui/widget/photoratingwidget.h"

#include "support/gui/gui_session.h"
#include "support/gui/model_signals.h"

#include <QDir>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QSignalSpy>
#include <QTest>

#include <gmock/gmock.h>

#include <algorithm>
#include <memory>
#include <string>

namespace qm::test {
namespace {

using ::testing::StartsWith;

// A DejaVu Sans font, sized in points, whose line height is 20 pixels; the default font when none is.
QFont font_of_height_20() {
    QFont font(QStringLiteral("DejaVu Sans"));
    for (int quarter = 16; quarter <= 160; ++quarter) {
        font.setPointSizeF(quarter / 4.0);
        if (QFontMetrics(font).height() == 20) return font;
    }
    return QFont();
}

const QColor kHover(255, 217, 51);
const QColor kText(0, 0, 255);

class PhotoRatingWidgetTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        m_widget = std::make_unique<PhotoRatingWidget>();
        m_widget->setFont(font_of_height_20());
        QPalette palette = m_widget->palette();
        palette.setColor(QPalette::Window, Qt::white);
        palette.setColor(QPalette::WindowText, kText);
        m_widget->setPalette(palette);
        m_widget->setAutoFillBackground(true);
        m_widget->resize(m_widget->sizeHint());
    }
    void TearDown() override {
        m_widget.reset();
        GuiTest::TearDown();
    }
    // Shows the widget and waits until the platform has exposed it.
    void show() {
        m_widget->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_widget.get(), 60000));
    }
    // The grab, kept as "app_gui_grabs/<name>.png" in the working folder.
    QImage grab(const char* name) const {
        const QImage image = m_widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
        QDir().mkpath(QStringLiteral("app_gui_grabs"));
        image.save(QStringLiteral("app_gui_grabs/rating_%1.png").arg(QLatin1String(name)));
        return image;
    }

    std::unique_ptr<PhotoRatingWidget> m_widget;
};

TEST_F(PhotoRatingWidgetTest, GeometryComesFromTheWidgetsFont) {
    ASSERT_EQ(QFontMetrics(m_widget->font()).height(), 20) << "no DejaVu Sans size gives a 20-pixel line";
    EXPECT_EQ(m_widget->sizeHint(), QSize(120, 22));
    // The cell is s + 2 = 24 pixels wide, the widget s = 22 high.
    struct Case {
        int x, y, star;
    } cases[] = {
        {0, 0, 0},    {23, 0, 0},  {24, 0, 1},  {47, 21, 1}, {48, 10, 2},
        {71, 10, 2},  {72, 10, 3}, {96, 10, 4}, {119, 0, 4}, {120, 0, -1},
        {500, 5, -1}, {-1, 5, -1}, {5, -1, -1}, {5, 21, 0},  {5, 22, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(m_widget->starAt(c.x, c.y), c.star) << "(" << c.x << ", " << c.y << ")";
}

TEST_F(PhotoRatingWidgetTest, AClickReportsTheChosenRatingAndLeavesTheShownOneToTheOwner) {
    m_widget->setRating(3);
    show();
    QSignalSpy clicked(m_widget.get(), &PhotoRatingWidget::ratingClicked);
    struct Case {
        Qt::MouseButton button;
        QPoint at;
        int emitted; // -1: nothing
    } cases[] = {
        {Qt::LeftButton, {2 * 24 + 10, 10}, 0}, // the third star, the shown rating: clears it
        {Qt::LeftButton, {4 * 24 + 10, 10}, 5},
        {Qt::LeftButton, {1, 1}, 1},             // (0, 0) would be the centre to QTest
        {Qt::LeftButton, {5 * 24 + 1, 10}, -1},  // right of the fifth star
        {Qt::LeftButton, {4 * 24 + 10, 30}, -1}, // below the widget
        {Qt::RightButton, {4 * 24 + 10, 10}, -1},
        {Qt::MiddleButton, {24, 10}, -1},
    };
    for (const Case& c : cases) {
        clicked.clear();
        QTest::mouseClick(m_widget.get(), c.button, Qt::NoModifier, c.at);
        if (c.emitted < 0) {
            EXPECT_EQ(clicked.count(), 0) << "button " << c.button << " at " << c.at.x() << "," << c.at.y();
        } else {
            ASSERT_EQ(clicked.count(), 1) << "at " << c.at.x() << "," << c.at.y();
            EXPECT_EQ(clicked.at(0).at(0).toInt(), c.emitted) << "at " << c.at.x() << "," << c.at.y();
        }
        EXPECT_EQ(m_widget->rating(), 3) << "the shown rating waits for setRating";
    }
    m_widget->setRating(5);
    clicked.clear();
    QTest::mouseClick(m_widget.get(), Qt::LeftButton, Qt::NoModifier, {4 * 24 + 10, 10});
    ASSERT_EQ(clicked.count(), 1);
    EXPECT_EQ(clicked.at(0).at(0).toInt(), 0) << "the fifth star clears a rating of 5";
    for (const auto& [given, kept] : {std::pair{7, 5}, std::pair{0, 0}, std::pair{-2, 0}, std::pair{4, 4}}) {
        m_widget->setRating(given);
        EXPECT_EQ(m_widget->rating(), kept) << "setRating(" << given << ")";
    }
}

// What one star cell of a grab shows: how much of it is covered by ink (pixels blended from the
// white background towards a colour) in the hover colour and in the text colour, in whole pixels.
struct CellInk {
    double hover = 0;
    double text = 0;
    double total() const { return hover + text; }
};

CellInk cell_ink(const QImage& image, int star) {
    CellInk ink;
    for (int y = 0; y < image.height(); ++y)
        for (int x = star * 24; x < star * 24 + 24 && x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // Blended with white, the hover colour keeps red above blue (its blue falls from 255 to
            // 51), the text colour blue above red (its red falls from 255 to 0).
            if (pixel.red() > pixel.blue() + 20)
                ink.hover += (255 - pixel.blue()) / 204.0;
            else if (pixel.blue() > pixel.red() + 20)
                ink.text += (255 - pixel.red()) / 255.0;
        }
    return ink;
}

// The stars of a grab as text, one letter per star: "H" filled in the hover colour, "T" filled in the
// text colour, "t" empty in the text colour, "?" anything else. A filled star has at least half again
// the ink of an empty one (`empty`, measured on the same widget); the cells' ink follows in brackets.
std::string stars_of(const QImage& image, double empty) {
    std::string text, inks;
    for (int star = 0; star < 5; ++star) {
        const CellInk cell = cell_ink(image, star);
        const bool filled = cell.total() >= empty * 1.5;
        if (cell.hover > 0 && cell.text == 0 && filled)
            text += 'H';
        else if (cell.text > 0 && cell.hover == 0)
            text += filled ? 'T' : 't';
        else
            text += '?';
        inks += " " + std::to_string(int(cell.hover)) + "/" + std::to_string(int(cell.text));
    }
    return text + " [" + inks.substr(1) + "]";
}

TEST_F(PhotoRatingWidgetTest, HoverPreviewsInTheHoverColourAndLeavingRestoresTheRating) {
    show();
    // The ink of an empty star: the most of the five of an unrated widget.
    const QImage unrated = grab("rated0");
    double empty = 0;
    for (int star = 0; star < 5; ++star)
        empty = std::max(empty, cell_ink(unrated, star).total());
    ASSERT_GT(empty, 10.0) << "the empty stars are not drawn";
    EXPECT_THAT(stars_of(unrated, empty), StartsWith("ttttt "));
    m_widget->setRating(3);
    EXPECT_THAT(stars_of(grab("rated3"), empty), StartsWith("TTTtt "));
    QTest::mouseMove(m_widget.get(), QPoint(24 + 12, 11));
    const QImage hovered = grab("hover2");
    EXPECT_THAT(stars_of(hovered, empty), StartsWith("HHttt "));
    // The hover colour itself, not only a blend of it.
    bool exact = false;
    for (int y = 0; y < hovered.height() && !exact; ++y)
        for (int x = 0; x < 48 && !exact; ++x)
            exact = hovered.pixelColor(x, y) == kHover;
    EXPECT_TRUE(exact) << "no pixel of the first two stars is (255, 217, 51)";
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(m_widget.get(), &leave);
    EXPECT_THAT(stars_of(grab("left"), empty), StartsWith("TTTtt "));
    m_widget->setRating(7);
    EXPECT_THAT(stars_of(grab("rated7"), empty), StartsWith("TTTTT "));
}

// The ink of a star glyph drawn into one cell as the widget draws it, in the given font.
double glyph_ink(const QFont& font, const QString& glyph) {
    QImage image(24, 22, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.setFont(font);
    painter.setPen(kText);
    painter.drawText(QRect(0, 0, 24, 22), Qt::AlignLeft | Qt::AlignVCenter, glyph);
    painter.end();
    return cell_ink(image, 0).total();
}

TEST_F(PhotoRatingWidgetTest, GlyphsAreDrawnATenthLargerThanTheWidgetsFont) {
    m_widget->setRating(5);
    show();
    const double drawn = cell_ink(grab("rated5"), 0).total();
    // The area of a glyph grows with the square of its size: about 1.21 for a tenth larger (less
    // with hinting at whole pixels), 1 unchanged, 1.44 for a fifth larger.
    const double plain = glyph_ink(m_widget->font(), QStringLiteral("\u2605"));
    ASSERT_GT(plain, 10.0);
    EXPECT_GT(drawn / plain, 1.05) << drawn << " against " << plain;
    EXPECT_LT(drawn / plain, 1.35) << drawn << " against " << plain;
}

TEST_F(PhotoRatingWidgetTest, AFontSizedInPixelsIsEnlargedWithoutAWarning) {
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(17);
    m_widget->setFont(font);
    m_widget->resize(m_widget->sizeHint());
    m_widget->setRating(2);
    QtMessageCapture messages;
    show();
    const QImage image = grab("pixelfont");
    const double empty = cell_ink(image, 4).total();
    EXPECT_GT(cell_ink(image, 0).total(), empty * 1.5) << "the filled star is not drawn";
    EXPECT_GT(empty, 10.0) << "the empty star is not drawn";
    EXPECT_GT(cell_ink(image, 0).total(), glyph_ink(font, QStringLiteral("\u2605")))
        << "the glyphs are not enlarged";
    EXPECT_THAT(messages.messages(), ::testing::IsEmpty());
}

} // namespace
} // namespace qm::test
