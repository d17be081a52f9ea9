// The row of rating stars.

#include "qm/app/gui/widget/photoratingwidget.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace qm {

namespace {

// Draws a row of stars for a rating from 0 to 5 and reports clicks on it. Mouse moves set the
// hovered star, which paintEvent shows as a preview in place of the rating. A click only emits
// ratingClicked; the shown rating changes when setRating is called.
constexpr int kStars = 5;
const QColor kHoverColour(255, 217, 51, 255);

} // namespace

PhotoRatingWidget::PhotoRatingWidget(QWidget* parent) : QWidget(parent) {
    // Without tracking, move events come only while a button is held, and the preview would not
    // follow the pointer.
    setMouseTracking(true);
    setCursor(Qt::PointingHandCursor);
}

void PhotoRatingWidget::setRating(int rating) {
    rating = std::clamp(rating, 0, kStars);
    if (rating == m_rating) return;
    m_rating = rating;
    update();
}

int PhotoRatingWidget::starSize() const {
    return int(QFontMetrics(font()).height() * 1.1);
}

QSize PhotoRatingWidget::sizeHint() const {
    const int s = starSize();
    return QSize(kStars * s + 2 * kStars, s);
}

int PhotoRatingWidget::starAt(int x, int y) const {
    if (y < 0 || y >= height() || x < 0) return -1;
    // Cells are starSize() + 2 wide: at size 17, x 18 is star 0, 19 is star 1, and 95 is past the
    // last.
    const int star = x / (starSize() + 2);
    return star < kStars ? star : -1;
}

void PhotoRatingWidget::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const QPoint position = event->position().toPoint();
    const int star = starAt(position.x(), position.y());
    if (star < 0) return;
    // Clicking the star that equals the rating clears it: at rating 3, the third star sends 0.
    emit ratingClicked(star + 1 == m_rating ? 0 : star + 1);
}

void PhotoRatingWidget::mouseMoveEvent(QMouseEvent* event) {
    const QPoint position = event->position().toPoint();
    const int star = starAt(position.x(), position.y());
    if (star == m_hover) return;
    m_hover = star;
    update();
}

void PhotoRatingWidget::leaveEvent(QEvent*) {
    if (m_hover == -1) return;
    m_hover = -1;
    update();
}

void PhotoRatingWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    // The glyphs a tenth larger than the font; a font sized in pixels has no point size to scale.
    QFont glyphs = painter.font();
    if (glyphs.pointSizeF() > 0)
        glyphs.setPointSizeF(glyphs.pointSizeF() * 1.1);
    else if (glyphs.pixelSize() > 0)
        glyphs.setPixelSize(int(glyphs.pixelSize() * 1.1));
    painter.setFont(glyphs);

    const int s = starSize();
    const bool hovering = m_hover >= 0;
    // At rating 4 with the second star hovered, two stars are filled.
    const int filled = hovering ? m_hover + 1 : m_rating;
    const QColor text = palette().color(QPalette::WindowText);
    for (int star = 0; star < kStars; ++star) {
        painter.setPen(hovering && star < filled ? kHoverColour : text);
        const QRect cell(star * (s + 2), 0, s + 2, s);
        painter.drawText(cell, Qt::AlignLeft | Qt::AlignVCenter,
                         star < filled ? QStringLiteral("\u2605") : QStringLiteral("\u2606"));
    }
}

} // namespace qm
