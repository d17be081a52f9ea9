#pragma once
// What a picture of a widget shows: the texts of its labels, buttons and menu entries each leave
// ink where the widget placed them, so a picture that lost a text (drawn nowhere, drawn blank or
// never painted) is told from one that shows it.

#include <QImage>
#include <QRect>

#include <string>
#include <vector>

class QMenu;
class QWidget;

namespace qm::test {

// How many pixels of `area` of the picture differ from the colour most of the area has (0 for an
// area outside the picture).
int ink_in(const QImage& image, const QRect& area);
// The texts of the visible labels, buttons and fields inside `root` whose place in `image` (a
// picture of `root`) holds too little ink for a text; empty when every text shows. A null picture,
// or one of a widget without such texts, gives one entry saying so.
std::vector<std::string> texts_not_drawn(const QWidget* root, const QImage& image);
// The same for the entries of a menu (a picture of the open menu), those drawn by widgets of their
// own included.
std::vector<std::string> entries_not_drawn(const QMenu* menu, const QImage& image);
// How many of the sampled pixels (every `step`-th in both directions) of `frame`, a picture of
// `child` alone (a canvas's frame), differ by more than `tolerance` in a channel from the same place
// in `image`, a picture of `root`; -1 for a null picture or a child that does not show in it.
int frame_mismatches(const QWidget* root, const QWidget* child, const QImage& frame, const QImage& image,
                     int step = 7, int tolerance = 12);
// How many pixels of two pictures of one size differ by more than `tolerance` in a channel (-1
// when their sizes differ).
int pixels_differing(const QImage& a, const QImage& b, int tolerance = 12);

} // namespace qm::test
