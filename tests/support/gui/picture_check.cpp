// What a picture of a widget shows (picture_check.h).

#include "support/gui/picture_check.h"

#include <QAbstractButton>
#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <map>

namespace qm::test {
namespace {

// Even a one-letter text ("-") leaves at least this many pixels off the background.
constexpr int k_TextInk = 3;

// The place of `child` in a picture of `root` (scaled to the picture's pixels), cut to its parents'
// places (a child scrolled or pushed out of its parent shows only in part).
QRect place_in(const QWidget* root, const QWidget* child, const QImage& image) {
    QRect place(child->mapTo(root, QPoint(0, 0)), child->size());
    for (const QWidget* parent = child->parentWidget(); parent && parent != root; parent = parent->parentWidget())
        place &= QRect(parent->mapTo(root, QPoint(0, 0)), parent->size());
    if (place.isEmpty()) return {};
    const qreal scale = image.devicePixelRatio();
    return QRect(QPoint(int(place.x() * scale), int(place.y() * scale)),
                 QSize(int(place.width() * scale), int(place.height() * scale)));
}

// The text a widget shows, empty for widgets that show none.
QString shown_text(const QWidget* widget) {
    if (const auto* label = qobject_cast<const QLabel*>(widget)) return label->text();
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) return button->text();
    if (const auto* field = qobject_cast<const QLineEdit*>(widget)) return field->text();
    return {};
}

} // namespace

int ink_in(const QImage& image, const QRect& area) {
    const QRect inside = area.intersected(image.rect());
    if (inside.isEmpty()) return 0;
    std::map<QRgb, int> counts;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            counts[image.pixel(x, y)]++;
    int most = 0;
    for (const auto& [colour, count] : counts)
        most = std::max(most, count);
    return int(inside.width()) * int(inside.height()) - most;
}

namespace {

bool near(QRgb a, QRgb b, int tolerance) {
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

} // namespace

int frame_mismatches(const QWidget* root, const QWidget* child, const QImage& frame, const QImage& image, int step,
                     int tolerance) {
    if (image.isNull() || frame.isNull()) return -1;
    const QPoint origin = child->mapTo(root, QPoint(0, 0));
    const qreal scale = image.devicePixelRatio() / frame.devicePixelRatio();
    int mismatches = 0;
    for (int y = 0; y < frame.height(); y += step)
        for (int x = 0; x < frame.width(); x += step) {
            const QPoint at(int((origin.x() * frame.devicePixelRatio() + x) * scale),
                            int((origin.y() * frame.devicePixelRatio() + y) * scale));
            if (!image.rect().contains(at)) return -1;
            if (!near(frame.pixel(x, y), image.pixel(at), tolerance)) ++mismatches;
        }
    return mismatches;
}

int pixels_differing(const QImage& a, const QImage& b, int tolerance) {
    if (a.size() != b.size()) return -1;
    int differing = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (!near(a.pixel(x, y), b.pixel(x, y), tolerance)) ++differing;
    return differing;
}

namespace {

// The texts of the widgets inside `root` that lack ink; `checked` counts the texts looked at.
void widget_texts_not_drawn(const QWidget* root, const QImage& image, std::vector<std::string>& missing,
                            int& checked) {
    for (const QWidget* child : root->findChildren<const QWidget*>()) {
        const QString text = shown_text(child).trimmed();
        if (text.isEmpty() || !child->isVisibleTo(root)) continue;
        const QRect place = place_in(root, child, image);
        if (place.intersected(image.rect()).isEmpty()) continue;
        ++checked;
        if (ink_in(image, place) < k_TextInk)
            missing.push_back(child->objectName().toStdString() + " \"" + text.toStdString() + "\"");
    }
}

} // namespace

std::vector<std::string> texts_not_drawn(const QWidget* root, const QImage& image) {
    if (image.isNull()) return {"(no picture)"};
    std::vector<std::string> missing;
    int checked = 0;
    widget_texts_not_drawn(root, image, missing, checked);
    if (checked == 0) missing.push_back("(no text to check)");
    return missing;
}

std::vector<std::string> entries_not_drawn(const QMenu* menu, const QImage& image) {
    if (image.isNull()) return {"(no picture)"};
    std::vector<std::string> missing;
    int checked = 0;
    const qreal scale = image.devicePixelRatio();
    for (QAction* action : menu->actions()) {
        if (!action->isVisible() || action->isSeparator() || action->text().isEmpty()) continue;
        const QRect place = menu->actionGeometry(action);
        const QRect scaled(QPoint(int(place.x() * scale), int(place.y() * scale)),
                           QSize(int(place.width() * scale), int(place.height() * scale)));
        ++checked;
        if (ink_in(image, scaled) < k_TextInk) missing.push_back(action->text().toStdString());
    }
    // Entries drawn by widgets of their own (check boxes, fields) are the menu's children.
    widget_texts_not_drawn(menu, image, missing, checked);
    if (checked == 0) missing.push_back("(no entry to check)");
    return missing;
}

} // namespace qm::test
