/*
 * Gives the view tests real JPEG photos, hand-made input events and pixel checks. Painting is
 * pulled by the test: paintUntil grabs a frame, asks the caller's condition and ticks so that
 * replies arrive before the next frame. A seeded photo is a file in the data folder plus a
 * catalogue row naming it, both numbered by one counter. The input functions build a single Qt
 * event and send it synchronously, so the widget has handled it when they return.
 */
#include "view_bench.h"

#include "qm/app/gui/gpu/nanovgwidget.h"
#include "qm/app/gui/gui_application.h"
#include "support/gui/liveview_feed.h"
#include "support/gui/mesa_leaks.h"

#include <QApplication>
#include <QMouseEvent>
#include <QWheelEvent>

#include <chrono>

namespace qm::test {

void ViewBench::SetUp() {
    PanelBench::SetUp();
}

bool ViewBench::paintUntil(NanoVGWidget* canvas, const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < limit) {
        canvas->grabFramebuffer();
        // Asked after the frame and before the tick, so a condition that already holds costs one
        // frame. The call after the loop covers one that the last tick made true just as the time
        // ran out.
        if (done()) return true;
        tick(10);
    }
    return done();
}

PhotoId ViewBench::seedJpegPhoto(int width, int height, QColor fill, const std::string& name,
                                 const std::string& computedName, const std::string& format) {
    // Counts over the whole process, not per test. The first photo is photo1.jpg with id 1 and
    // uuid photo-1, and a failed write uses up its number too.
    static int s_count = 0;
    ++s_count;
    const std::string path = dataFolder() + "/photo" + std::to_string(s_count) + ".jpg";
    const std::string jpeg =
        feed_make_jpeg(width, height, FeedColour{u8(fill.red()), u8(fill.green()), u8(fill.blue())},
                       FeedColour{255, 0, 0}, 40);
    // The file comes before the row, so no row is written for a file that could not be.
    if (!feed_write_file(path, jpeg)) return PhotoId();
    const std::string id = std::to_string(s_count);
    const bool ok = writer().execute("INSERT INTO photos (id, uuid, name, computed_name, location, filename, "
                                     "format, width, height, is_image,"
                                     " is_saved) VALUES (" +
                                     id + ", 'photo-" + id + "', '" + name + "', '" + computedName +
                                     "', 'Local Disk', '" + path + "', '" + format + "', " +
                                     std::to_string(width) + ", " + std::to_string(height) + ", 1, 1);");
    EXPECT_TRUE(ok) << "the photo row was not written";
    return ok ? PhotoId(s_count) : PhotoId();
}

namespace {

void send_mouse(QWidget* widget, QEvent::Type type, QPoint pos, Qt::MouseButton button,
                Qt::MouseButtons buttons) {
    QMouseEvent event(type, QPointF(pos), widget->mapToGlobal(QPointF(pos)), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

} // namespace

void mouse_press(QWidget* widget, QPoint pos, Qt::MouseButton button) {
    send_mouse(widget, QEvent::MouseButtonPress, pos, button, button);
}

void mouse_move(QWidget* widget, QPoint pos, Qt::MouseButtons held) {
    send_mouse(widget, QEvent::MouseMove, pos, Qt::NoButton, held);
}

void mouse_release(QWidget* widget, QPoint pos, Qt::MouseButton button) {
    // Qt's button state describes the moment after the event, so a release reports no button held
    // while a press reports its own.
    send_mouse(widget, QEvent::MouseButtonRelease, pos, button, Qt::NoButton);
}

void mouse_double_click(QWidget* widget, QPoint pos) {
    send_mouse(widget, QEvent::MouseButtonDblClick, pos, Qt::LeftButton, Qt::LeftButton);
}

void wheel_turn(QWidget* widget, QPoint pos, int notches) {
    // Qt counts 120 units of angle for one wheel notch: 2 notches send 240, and -1 sends -120.
    QWheelEvent event(QPointF(pos), widget->mapToGlobal(QPointF(pos)), QPoint(), QPoint(0, 120 * notches),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(widget, &event);
}

::testing::AssertionResult near_colour(const QImage& image, int x, int y, QColor expected, int tolerance) {
    const QColor seen = image.pixelColor(x, y);
    // Channels are compared one by one. With a tolerance of 6 an expected 200 accepts 194 to 206.
    if (std::abs(seen.red() - expected.red()) <= tolerance &&
        std::abs(seen.green() - expected.green()) <= tolerance &&
        std::abs(seen.blue() - expected.blue()) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "pixel (" << x << ", " << y << ") is " << seen.name().toStdString() << ", expected "
           << expected.name().toStdString();
}

} // namespace qm::test
