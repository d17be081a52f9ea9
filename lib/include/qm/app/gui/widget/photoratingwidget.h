#pragma once
// qm::PhotoRatingWidget: five star glyphs showing a photo's rating (0 to 5), previewing the rating
// under the mouse and reporting a click as ratingClicked. It never changes the rating itself: the
// owner passes the stored rating to setRating after the catalogue changed. GUI thread only.
// Geometry, from the widget's own font: h = QFontMetrics::height, s = int(h * 1.1); star i (0 to 4)
// lies in the cell x = i * (s + 2) to i * (s + 2) + s + 1, y = 0 to s - 1; the size hint is
// 5 * s + 10 by s. Stars of a hover preview are drawn in (255, 217, 51), every other star in the
// palette's window-text colour.

#include <QWidget>

namespace qm {

class PhotoRatingWidget : public QWidget {
    Q_OBJECT
public:
    // Rating 0, no hover, mouse tracking on, pointing-hand cursor.
    explicit PhotoRatingWidget(QWidget* parent = nullptr);

    // The rating shown while the mouse is not over a star, kept in 0..5 (above 5 gives 5, below 0
    // gives 0); a change repaints.
    void setRating(int rating);
    int rating() const { return m_rating; }

    QSize sizeHint() const override;

    // The star (0 to 4) at the point in widget coordinates; -1 outside the stars (left or right of
    // them, above the widget or at or below its height).
    int starAt(int x, int y) const;

signals:
    // The rating the user chose, 0 to 5: the clicked star's number, or 0 when that star's number is
    // the shown rating.
    void ratingClicked(int rating);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // s, the star size, from the widget's font.
    int starSize() const;

    int m_rating = 0;
    int m_hover = -1;
};

} // namespace qm
