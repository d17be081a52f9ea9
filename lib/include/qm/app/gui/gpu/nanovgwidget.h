#pragma once
// The one canvas of the windowed application: an OpenGL widget that clears to the preview's
// background colour, runs one frame of the GPU context and hands the drawing to its content producer
// (the panel that owns it). GUI thread only.
// - Every canvas draws with the one renderer context of the shared OpenGL context (made at the
//   first paint, sharing objects with every canvas), so a texture made while painting one canvas is
//   drawn by all. OpenGL older than 2.0, or a renderer that cannot be made (functions that do not
//   load, a shader that does not compile: an Error in the log), leaves it without a renderer:
//   canvases then paint nothing.
// - A canvas attaches to the GUI application's GPU context at its first frame and detaches when its
//   OpenGL context is about to be destroyed or the canvas is; the next frame attaches again.
// - Frames come from Qt repaints only: input events, requestUpdate, option changes. requestUpdate
//   gives one frame; asked for while a frame runs it gives exactly one more after it. An input event
//   gives a frame of its own and one more; a click quicker than a frame gives the frame of its press
//   and then, by itself, the frame of its release.
// - The shared context is torn down by destroySharedContext when the GUI application quits (after
//   the last canvas detached, while the application object still exists); canvases paint nothing
//   afterwards.

#include "qm/app/gui/gpu/gpuview.h"
#include "qm/app/gui/gpu/uistate.h"
#include "qm/core/base.h"

#include <QColor>
#include <QOpenGLWidget>
#include <QtPlugin>

namespace qm {

struct gpu_t;
struct NVGcontext;

class NanoVGWidget : public QOpenGLWidget {
    Q_OBJECT
public:
    // What a panel implements to draw into its canvas. render runs inside the canvas's frame: its
    // OpenGL context current, the renderer between begin and end frame at the canvas's size and
    // pixel ratio, the background cleared, the pulse set, the GPU frame begun, `view` empty and
    // `uistate` advanced. The producer draws with gpu->nanovg_ctx and the fonts gpu holds, and lists
    // every texture and histogram it draws in `view`; it may call requestUpdate for one more frame
    // but never paints another canvas from inside.
    class ContentProducer {
    public:
        virtual ~ContentProducer() = default;
        virtual void render(gpu_t* gpu, gpuview_t* view, UIState* uistate) = 0;
    };

    explicit NanoVGWidget(QWidget* parent = nullptr);
    ~NanoVGWidget() override;

    // Not owned; the panel sets it right after placing the canvas in its layout.
    void setContentProducer(ContentProducer* producer) { m_producer = producer; }
    ContentProducer* contentProducer() const { return m_producer; }
    bool isGpuAttached() const { return m_gpuAttached; }
    const QColor& backgroundColour() const { return m_backgroundColour; }

    // The shared OpenGL context's renderer: made on the first call; null after the teardown or
    // without OpenGL 2.0. The context current before the call is current again after it.
    static NVGcontext* sharedContext();
    // Tears the shared context down (the GUI application's quit, after every canvas detached);
    // later calls of sharedContext give null. A second call does nothing.
    static void destroySharedContext();
    // For tests: the OpenGL version the shared context reports is replaced by this one when the
    // context is made (0 keeps the driver's).
    static void setVersionOverride(int major, int minor);

public slots:
    void requestUpdate();
    void populateOptions();
    void closeGPU();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void initializeGL() override;
    void paintGL() override;
    // One frame of the GPU context with the producer's drawing (the renderer's frame is open).
    virtual void renderFrame(NVGcontext* vg);

private:
    void readBackgroundColour();
    void frameAsked();

    ContentProducer* m_producer = nullptr;
    bool m_gpuAttached = false;
    bool m_needsFrame = false;
    bool m_paintedOnce = false;
    bool m_inFrame = false; // renderFrame runs
    QColor m_backgroundColour{0, 0, 0, 255};
    gpuview_t m_view{};
    UIState m_uistate;
    QMetaObject::Connection m_contextConnection;
};

// A position coordinate rounded to the nearest whole number, halves away from zero, clamped to the
// 32-bit range.
s32 canvas_round_coordinate(f64 value);
// The wheel steps of an event: the vertical pixel delta when not 0, else the angle delta in eighths
// of a degree turned into 15-degree notches.
f32 canvas_wheel_steps(s32 pixel_delta_y, s32 angle_delta_y);

} // namespace qm

#define QM_NANOVGWIDGET_CONTENTPRODUCER_IID "NanoVGWidget::ContentProducer"
Q_DECLARE_INTERFACE(qm::NanoVGWidget::ContentProducer, QM_NANOVGWIDGET_CONTENTPRODUCER_IID)
