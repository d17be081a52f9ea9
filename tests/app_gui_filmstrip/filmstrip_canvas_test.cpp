// The filmstrip's frames under Xvfb with real photo files: thumbnails in the three layouts (the
// checkerboard until a level loads), the photo's own rotation, the barcode outline, the stars that
// hover and rate, and the clicks that select and view through the panel's own commands.
// One windowed test per process: run by hand with --gtest_filter on a single test.

#include "filmstrip_fixture.h"

#include "qm/app/gui/model/model_photogrid.h"
#include "qm/app/gui/widget/widget_filmstrip_layout.h"
#include "support/childprocess.h"
#include "support/gui/mesa_leaks.h"

#include <QCoreApplication>
#include <QCursor>
#include <QDir>
#include <QImage>
#include <QMouseEvent>
#include <QSignalSpy>

#include <cstdlib>
#include <string>
#include <vector>

namespace qm::test {
namespace {

struct Rgb {
    int r, g, b;
};
constexpr Rgb kLandscape{200, 60, 30};
constexpr Rgb kPortrait{40, 160, 220};

bool near(QRgb pixel, Rgb colour, int tolerance) {
    return std::abs(qRed(pixel) - colour.r) <= tolerance && std::abs(qGreen(pixel) - colour.g) <= tolerance &&
           std::abs(qBlue(pixel) - colour.b) <= tolerance;
}

std::string describe(QRgb pixel) {
    return "(" + std::to_string(qRed(pixel)) + ", " + std::to_string(qGreen(pixel)) + ", " +
           std::to_string(qBlue(pixel)) + ")";
}

// The checkerboard's greys 0.3 and 0.5.
bool checkerboard(QRgb pixel) {
    const int r = qRed(pixel);
    return r == qGreen(pixel) && r == qBlue(pixel) && (std::abs(r - 77) <= 2 || std::abs(r - 128) <= 2);
}

class FilmstripCanvasTest : public FilmstripFixture {
protected:
    FilmstripCanvasTest() { m_windowed = true; }

    // A solid-colour 3000 × 2000 JPEG; with `exifOrientation` its EXIF orientation tag is set.
    std::string writePhoto(const std::string& name, Rgb colour, int exifOrientation = 0) {
        const std::string path = dataFolder() + "/" + name;
        QImage image(3000, 2000, QImage::Format_RGB32);
        image.fill(QColor(colour.r, colour.g, colour.b));
        EXPECT_TRUE(image.save(QString::fromStdString(path), "JPG", 95)) << path;
        if (exifOrientation) {
            const ChildResult result = run_child({"exiftool", "-q", "-overwrite_original",
                                                  "-Orientation#=" + std::to_string(exifOrientation), path});
            EXPECT_EQ(result.status, 0) << result.err;
        }
        return path;
    }
    // A saved photo row for the file.
    void addPhotoFile(int id, const std::string& path, int width, int height, const char* orientation,
                      const std::string& extra = "", const std::string& extraValues = "") {
        write(
            "INSERT INTO photos (id, uuid, location, is_saved, is_image, format, width, height, orientation,"
            " name, filename, date_added" +
            extra + ") VALUES (" + std::to_string(id) + ", 'u" + std::to_string(id) +
            "', 'Local Disk', 1, 1, 'JPEG', " + std::to_string(width) + ", " + std::to_string(height) +
            ", '" + orientation + "', 'photo" + std::to_string(id) + "', '" + path + "', '2024-01-0" +
            std::to_string(id) + "'" + extraValues + ");");
    }

    void showPanel(LayoutMode layout, int width, int height) {
        // The pointer of the X server stays off the panel: entering the canvas takes its position.
        QCursor::setPos(1279, 1023);
        options().layoutMode = layout;
        panel().move(0, 0);
        panel().resize(width, height);
        panel().show();
        QCoreApplication::processEvents();
        panel().resizeScrollbar();
        QCoreApplication::processEvents();
    }
    QImage frame() { return panel().canvas()->grabFramebuffer(); }
    f32 canvasWidth() { return f32(panel().canvas()->width()); }
    f32 canvasHeight() { return f32(panel().canvas()->height()); }

    // Paints frames and ticks until the pixel has the colour; the last frame.
    QImage waitForColour(int x, int y, Rgb colour, const char* what) {
        QImage image;
        const bool ok = tickUntil([&]() {
            image = frame();
            return near(image.pixel(x, y), colour, 6);
        });
        EXPECT_TRUE(ok) << what << ": pixel (" << x << ", " << y << ") is " << describe(image.pixel(x, y));
        return image;
    }

    void sendMouse(QEvent::Type type, const QPointF& pos, Qt::MouseButton button, Qt::MouseButtons buttons) {
        NanoVGWidget* canvas = panel().canvas();
        QMouseEvent event(type, pos, canvas->mapToGlobal(pos), button, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(canvas, &event);
    }
    void moveMouse(const QPointF& pos) { sendMouse(QEvent::MouseMove, pos, Qt::NoButton, Qt::NoButton); }
    // A click over two frames: pressed in the first, released in the second.
    void click(const QPointF& pos, Qt::MouseButton button) {
        moveMouse(pos);
        sendMouse(QEvent::MouseButtonPress, pos, button, button);
        frame();
        sendMouse(QEvent::MouseButtonRelease, pos, button, Qt::NoButton);
        frame();
    }
};

TEST_F(FilmstripCanvasTest, ThumbnailsOfRealFilesAppearInEveryLayout) {
    options().showInfo = false;
    options().applyPhotoRotation = true;
    options().gridColumns = 2;
    addPhotoFile(
        1, writePhoto("landscape.jpg", kLandscape), 3000, 2000, "None",
        ", barcode_location_left, barcode_location_top, barcode_location_right, barcode_location_bottom",
        ", 0.25, 0.25, 0.75, 0.75");
    addPhotoFile(2, writePhoto("portrait.jpg", kPortrait, 6), 3000, 2000, "Rotate90");
    // Nothing under the mouse.
    moveMouse(QPointF(-50, -50));

    // Grid, two columns.
    showPanel(LAYOUTMODE_Grid, 600, 420);
    const f32 cw = canvasWidth();
    const f32 ch = canvasHeight();
    const Rect2 t1 = filmstrip_slot(LAYOUTMODE_Grid, cw, ch, 2, 0, 0, 3000, 2000).thumb;
    const Rect2 t2 = filmstrip_slot(LAYOUTMODE_Grid, cw, ch, 2, 1, 0, 2000, 3000).thumb;
    const int x1 = int((t1.left() + t1.right()) / 2);
    const int y1 = int((t1.top() + t1.bottom()) / 2);
    const QImage first = frame();
    EXPECT_TRUE(checkerboard(first.pixel(x1, y1)))
        << "before its level loads: " << describe(first.pixel(x1, y1));

    waitForColour(x1, y1, kLandscape, "landscape in Grid");
    // The portrait stands tall: a point near its top lies above where a landscape picture would start.
    const Rect2 wide = filmstrip_slot(LAYOUTMODE_Grid, cw, ch, 2, 1, 0, 3000, 2000).thumb;
    const int x2 = int((t2.left() + t2.right()) / 2);
    const int y2 = int(t2.top() + 4);
    ASSERT_LT(y2, int(wide.top()));
    QImage image = waitForColour(x2, y2, kPortrait, "portrait in Grid");
    EXPECT_FALSE(near(image.pixel(int(t2.right() + 8), y1), kPortrait, 40))
        << "nothing right of the portrait";

    // The barcode outline: the location grown by 0.01, on the picture.
    // The 2-pixel stroke is centred on the edge, so one of the pixels around it is fully covered.
    const int bx = int(t1.left() + 0.24f * t1.width() + 0.5f);
    bool outlined = false;
    for (int x = bx - 2; x <= bx + 2; ++x)
        outlined = outlined || near(image.pixel(x, y1), Rgb{255, 255, 0}, 12);
    EXPECT_TRUE(outlined) << "barcode outline at " << bx << ": " << describe(image.pixel(bx, y1));
    EXPECT_TRUE(near(image.pixel(bx + 6, y1), kLandscape, 6)) << "inside the outline";
    grab(&panel(), "filmstrip_grid");

    // Horizontal: the portrait follows the landscape's right edge.
    showPanel(LAYOUTMODE_Horizontal, 900, 260);
    {
        const f32 w = canvasWidth();
        const f32 h = canvasHeight();
        const Rect2 a = filmstrip_slot(LAYOUTMODE_Horizontal, w, h, 2, 0, 0, 3000, 2000).thumb;
        const Rect2 b = filmstrip_slot(LAYOUTMODE_Horizontal, w, h, 2, 0, a.right(), 2000, 3000).thumb;
        waitForColour(int((a.left() + a.right()) / 2), int((a.top() + a.bottom()) / 2), kLandscape,
                      "landscape in Horizontal");
        waitForColour(int((b.left() + b.right()) / 2), int(b.top() + 4), kPortrait, "portrait in Horizontal");
        grab(&panel(), "filmstrip_horizontal");
    }

    // Vertical: the portrait below the landscape.
    showPanel(LAYOUTMODE_Vertical, 260, 900);
    {
        const f32 w = canvasWidth();
        const f32 h = canvasHeight();
        const Rect2 a = filmstrip_slot(LAYOUTMODE_Vertical, w, h, 2, 0, 0, 3000, 2000).thumb;
        const Rect2 b = filmstrip_slot(LAYOUTMODE_Vertical, w, h, 2, 0, a.bottom(), 2000, 3000).thumb;
        waitForColour(int((a.left() + a.right()) / 2), int((a.top() + a.bottom()) / 2), kLandscape,
                      "landscape in Vertical");
        waitForColour(int((b.left() + b.right()) / 2), int(b.bottom() - 4), kPortrait,
                      "portrait in Vertical");
        grab(&panel(), "filmstrip_vertical");
    }

    // Without the photo's rotation the portrait's pixels lie as stored: wide.
    options().applyPhotoRotation = false;
    showPanel(LAYOUTMODE_Grid, 600, 420);
    image = waitForColour(x1, y1, kLandscape, "landscape, no rotation");
    const Rect2 stored =
        filmstrip_slot(LAYOUTMODE_Grid, canvasWidth(), canvasHeight(), 2, 1, 0, 3000, 2000).thumb;
    waitForColour(int((stored.left() + stored.right()) / 2), int((stored.top() + stored.bottom()) / 2),
                  kPortrait, "portrait, no rotation");
    image = frame();
    EXPECT_FALSE(near(image.pixel(x2, y2), kPortrait, 40)) << "the stored picture is wide";
}

// The band of rows and the columns of the five stars under a hovered photo's information box,
// found from the white glyph pixels in the box's column.
struct StarRow {
    int top = -1, bottom = -1;
    std::vector<int> centres; // x of each star
};
StarRow findStars(const QImage& image, const Rect2& t) {
    // Glyph pixels, the thin outlines of the empty stars included, are light on the dark box.
    auto white = [](QRgb p) { return qRed(p) > 120 && qGreen(p) > 120 && qBlue(p) > 120; };
    const int left = int(t.left()) + 2;
    const int right = std::min(int(t.right()) - 2, left + 160);
    // Bands of rows holding white pixels; the stars are the last band.
    std::vector<std::pair<int, int>> bands;
    for (int y = int(t.top()) + 2; y < int(t.bottom()) - 2; ++y) {
        bool any = false;
        for (int x = left; x < right && !any; ++x)
            any = white(image.pixel(x, y));
        if (!any) continue;
        if (!bands.empty() && bands.back().second == y - 1) {
            bands.back().second = y;
        } else {
            bands.push_back({y, y});
        }
    }
    StarRow row;
    if (bands.empty()) return row;
    row.top = bands.back().first;
    row.bottom = bands.back().second;
    int start = -1;
    for (int x = left; x <= right; ++x) {
        bool any = false;
        for (int y = row.top; y <= row.bottom && !any; ++y)
            any = x < right && white(image.pixel(x, y));
        if (any && start < 0) start = x;
        if (!any && start >= 0) {
            row.centres.push_back((start + x - 1) / 2);
            start = -1;
        }
    }
    return row;
}

// Pixels of the hover colour of filled stars, (255, 217, 51), around a star centre.
int hoverPixels(const QImage& image, const StarRow& row, int centre) {
    int count = 0;
    for (int y = row.top; y <= row.bottom; ++y)
        for (int x = centre - 4; x <= centre + 4 && x < image.width(); ++x)
            count += near(image.pixel(x, y), Rgb{255, 217, 51}, 6) ? 1 : 0;
    return count;
}

TEST_F(FilmstripCanvasTest, StarsHoverAndRateAndClicksSelectThroughThePanelsActions) {
    options().showInfo = false;
    options().gridColumns = 2;
    addPhotoFile(1, writePhoto("blue.jpg", kPortrait), 3000, 2000, "None", ", rating", ", 3");
    moveMouse(QPointF(-50, -50));
    showPanel(LAYOUTMODE_Grid, 700, 560);
    const Rect2 t = filmstrip_slot(LAYOUTMODE_Grid, canvasWidth(), canvasHeight(), 2, 0, 0, 3000, 2000).thumb;
    ASSERT_LT(t.bottom(), canvasHeight());
    const QPointF centre((t.left() + t.right()) / 2, (t.top() + t.bottom()) / 2);
    waitForColour(int(t.left()) + 8, int(t.top()) + 8, kPortrait, "no box while nothing is hovered");

    // Hovering the photo shows its box with the details and five stars, three of them filled.
    moveMouse(centre);
    QImage image = frame();
    EXPECT_FALSE(near(image.pixel(int(t.left()) + 8, int(t.top()) + 8), kPortrait, 20)) << "the box darkens";
    // The three filled stars are solid glyphs one star cell apart; the hollow ones follow at the
    // same spacing.
    StarRow stars = findStars(image, t);
    ASSERT_GE(stars.centres.size(), 3u) << "star row " << stars.top << ".." << stars.bottom;
    const int cell = stars.centres[1] - stars.centres[0];
    EXPECT_NEAR(stars.centres[2] - stars.centres[1], cell, 1);
    ASSERT_GT(cell, 8);
    stars.centres.resize(5);
    for (int i = 1; i < 5; ++i)
        stars.centres[i] = stars.centres[0] + i * cell;
    for (int centreX : stars.centres)
        EXPECT_EQ(hoverPixels(image, stars, centreX), 0) << "no star hovered";

    // On the second star: two filled in the hover colour, the others white.
    const int starY = (stars.top + stars.bottom) / 2;
    moveMouse(QPointF(stars.centres[1], starY));
    image = frame();
    grab(&panel(), "filmstrip_stars");
    for (int i = 0; i < 5; ++i) {
        if (i < 2) {
            EXPECT_GT(hoverPixels(image, stars, stars.centres[i]), 4) << "star " << i;
        } else {
            EXPECT_EQ(hoverPixels(image, stars, stars.centres[i]), 0) << "star " << i;
        }
    }

    // Viewing reports once per commands object that the main window is not there to show photos.
    expectAssertions();
    // Clicking the third star of a photo rated 3 clears the rating in the catalogue.
    QSignalSpy viewed(panel().actions(), &Actions::viewPhoto);
    const PhotoId appSelection = gui().actions()->photoId();
    click(QPointF(stars.centres[2], starY), Qt::LeftButton);
    EXPECT_EQ(sqlite3Query("SELECT rating FROM photos WHERE id = 1;"), "0\n");
    EXPECT_EQ(viewed.count(), 0) << "a star click only rates";
    EXPECT_EQ(panel().currentPhotoId(), PhotoId());

    // A right click selects the photo for its menu.
    click(QPointF(t.right() - 10, t.bottom() - 10), Qt::RightButton);
    EXPECT_EQ(panel().actions()->photoId(), PhotoId(1));
    EXPECT_EQ(viewed.count(), 0);
    EXPECT_EQ(panel().currentPhotoId(), PhotoId());

    // A left click elsewhere on the photo makes it current, selects and views it.
    click(QPointF(t.right() - 10, t.bottom() - 10), Qt::LeftButton);
    EXPECT_EQ(panel().currentPhotoId(), PhotoId(1));
    ASSERT_EQ(viewed.count(), 1);
    EXPECT_EQ(viewed.at(0).at(0).value<PhotoId>(), PhotoId(1));
    EXPECT_EQ(gui().actions()->photoId(), appSelection) << "the application's selection stays";

    // The current photo keeps its outline when the mouse leaves.
    moveMouse(QPointF(-50, -50));
    image = frame();
    const QRgb outline = image.pixel(int(t.left()), int(centre.y()));
    EXPECT_TRUE(near(outline, Rgb{181, 181, 255}, 30)) << "current outline " << describe(outline);

    // Information on and details off: a photo that is not hovered shows its name alone.
    options().showInfo = true;
    options().showDetails = false;
    image = frame();
    EXPECT_FALSE(near(image.pixel(int(t.left()) + 8, int(t.top()) + 8), kPortrait, 20)) << "the name's box";
    EXPECT_TRUE(near(image.pixel(stars.centres[0], starY), kPortrait, 6)) << "no stars without details";
    // Details on: every photo shows the four lines and the stars.
    options().showDetails = true;
    image = frame();
    EXPECT_FALSE(near(image.pixel(stars.centres[0], starY), kPortrait, 20)) << "stars with details";
}

} // namespace
} // namespace qm::test
