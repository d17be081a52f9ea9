// The bare frame the canvas benchmarks measure beside their panels: an OpenGL widget that only
// clears, painted by hand and finished (glFinish), so a frame's cost is known without the event loop.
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

} // namespace qm::bench
