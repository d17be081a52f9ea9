// What the canvas benchmarks share: the bare frame they measure beside their panels (an OpenGL
// widget that only clears), and two ways to paint a canvas at once, finished with glFinish, so a
// frame's cost is known without the event loop (a plain repaint stops drawing after a few rounds
// under Xvfb).
#pragma once

#include <QOpenGLFunctions>
#include <QOpenGLWidget>

namespace qm::bench {

class ClearingWidget : public QOpenGLWidget {
public:
    void frame() {
        makeCurrent();
        paintGL();
        context()->functions()->glFinish();
        doneCurrent();
    }

protected:
    void paintGL() override {
        QOpenGLFunctions* gl = context()->functions();
        gl->glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        gl->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    }
};

// Paints the widget as its paint event does (its framebuffer bound, the viewport over the whole
// widget) and waits for the GPU; no read-back. The framebuffer must already have the widget's size
// (a grab_finished since the last resize).
struct PaintAccess : QOpenGLWidget {
    using QOpenGLWidget::paintGL;
};
inline void paint_finished(QOpenGLWidget& widget) {
    widget.makeCurrent();
    QOpenGLFunctions* gl = widget.context()->functions();
    const qreal ratio = widget.devicePixelRatioF();
    gl->glViewport(0, 0, int(widget.width() * ratio), int(widget.height() * ratio));
    void (QOpenGLWidget::*paint)() = &PaintAccess::paintGL;
    (widget.*paint)();
    gl->glFinish();
    widget.doneCurrent();
}

// Paints the widget through its framebuffer grab (the framebuffer made at the widget's size, its
// paint, the read-back) and waits for the GPU.
inline void grab_finished(QOpenGLWidget& widget) {
    widget.grabFramebuffer();
    widget.makeCurrent();
    widget.context()->functions()->glFinish();
    widget.doneCurrent();
}

} // namespace qm::bench
