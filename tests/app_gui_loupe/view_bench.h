#pragma once
// The bench of the loupe and live view panel tests: the panel bench on the windowed platform (the
// canvases draw with Mesa under Xvfb; one windowed test per process), with photo seeding, input and
// pixel helpers. A frame is painted by hand with the canvas's grabFramebuffer,
// so every step is one frame, never a wait on the clock.

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "support/gui/panel_bench.h"

#include <QColor>
#include <QImage>
#include <QPoint>

#include <functional>
#include <string>

#include <gtest/gtest.h>

class QWidget;

namespace qm {
class NanoVGWidget;
}

namespace qm::test {

class ViewBench : public PanelBench {
protected:
    ViewBench() { m_windowed = true; }
    void SetUp() override;

    // Paints frames (each with a tick that delivers replies) until `done` holds; whether it did
    // (at most 60 s by the clock).
    bool paintUntil(NanoVGWidget* canvas, const std::function<bool()>& done);

    // A photo row of the catalogue for a JPEG file made with cjpeg: width × height in `fill` with a
    // 40-pixel red corner mark; its id.
    PhotoId seedJpegPhoto(int width, int height, QColor fill, const std::string& name,
                          const std::string& computedName, const std::string& format = "JPEG");
};

// ---- input on a canvas (sent straight to the widget, as the window system would) ----
void mouse_press(QWidget* widget, QPoint pos, Qt::MouseButton button);
void mouse_move(QWidget* widget, QPoint pos, Qt::MouseButtons held);
void mouse_release(QWidget* widget, QPoint pos, Qt::MouseButton button);
void mouse_double_click(QWidget* widget, QPoint pos);
void wheel_turn(QWidget* widget, QPoint pos, int notches);

// ---- pixels ----
// Every channel within `tolerance` of the expected colour.
::testing::AssertionResult near_colour(const QImage& image, int x, int y, QColor expected, int tolerance = 6);
// The green of the test photos' fill.
const QColor k_green(0, 200, 0);

// ---- options ----
// The started application's preview options.
inline PreviewOptions& opts() {
    return AppContext().options().preview;
}

} // namespace qm::test
