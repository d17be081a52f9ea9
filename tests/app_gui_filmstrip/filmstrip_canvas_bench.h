#pragma once
// The filmstrip's canvas on the windowed platform (Xvfb, one windowed test per process): real photo
// files listed in the catalogue, the panel shown, frames painted by hand (grabFramebuffer), mouse
// events sent to the canvas as the window system sends them, and the pixel checks of the frames.

#include "filmstrip_fixture.h"

#include "qm/app/gui/gpu/nanovgwidget.h"
#include "qm/image/geometry.h"
#include "support/childprocess.h"

#include <QCoreApplication>
#include <QCursor>
#include <QImage>
#include <QMouseEvent>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace qm::test {

struct Rgb {
    int r, g, b;
};
constexpr Rgb kLandscape{200, 60, 30};
constexpr Rgb kPortrait{40, 160, 220};

inline bool near(QRgb pixel, Rgb colour, int tolerance) {
    return std::abs(qRed(pixel) - colour.r) <= tolerance && std::abs(qGreen(pixel) - colour.g) <= tolerance &&
           std::abs(qBlue(pixel) - colour.b) <= tolerance;
}

inline std::string describe(QRgb pixel) {
    return "(" + std::to_string(qRed(pixel)) + ", " + std::to_string(qGreen(pixel)) + ", " +
           std::to_string(qBlue(pixel)) + ")";
}

// The checkerboard's greys 0.3 and 0.5.
inline bool checkerboard(QRgb pixel) {
    const int r = qRed(pixel);
    return r == qGreen(pixel) && r == qBlue(pixel) && (std::abs(r - 77) <= 2 || std::abs(r - 128) <= 2);
}

class FilmstripCanvasBench : public FilmstripFixture {
protected:
    FilmstripCanvasBench() { m_windowed = true; }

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

// The band of rows and the columns of the five stars under a hovered photo's information box,
// found from the white glyph pixels in the box's column.
struct StarRow {
    int top = -1, bottom = -1;
    std::vector<int> centres; // x of each star
};
// Glyph pixels, the thin outlines of the empty stars included, are light on the dark box.
inline bool glyph_white(QRgb p) {
    return qRed(p) > 120 && qGreen(p) > 120 && qBlue(p) > 120;
}

// The bands of rows (first, last) of the photo's rect that hold white glyph pixels in the columns
// from the rect's left edge up to `width` pixels right of it, top to bottom.
inline std::vector<std::pair<int, int>> white_bands(const QImage& image, const Rect2& t, int width) {
    const int left = int(t.left()) + 2;
    const int right = std::min(int(t.right()) - 2, left + width);
    std::vector<std::pair<int, int>> bands;
    for (int y = int(t.top()) + 2; y < int(t.bottom()) - 2; ++y) {
        bool any = false;
        for (int x = left; x < right && !any; ++x)
            any = glyph_white(image.pixel(x, y));
        if (!any) continue;
        if (!bands.empty() && bands.back().second == y - 1) {
            bands.back().second = y;
        } else {
            bands.push_back({y, y});
        }
    }
    return bands;
}

inline StarRow findStars(const QImage& image, const Rect2& t) {
    const int left = int(t.left()) + 2;
    const int right = std::min(int(t.right()) - 2, left + 160);
    // The stars are the last band.
    const std::vector<std::pair<int, int>> bands = white_bands(image, t, 160);
    StarRow row;
    if (bands.empty()) return row;
    row.top = bands.back().first;
    row.bottom = bands.back().second;
    int start = -1;
    for (int x = left; x <= right; ++x) {
        bool any = false;
        for (int y = row.top; y <= row.bottom && !any; ++y)
            any = x < right && glyph_white(image.pixel(x, y));
        if (any && start < 0) start = x;
        if (!any && start >= 0) {
            row.centres.push_back((start + x - 1) / 2);
            start = -1;
        }
    }
    return row;
}

} // namespace qm::test
