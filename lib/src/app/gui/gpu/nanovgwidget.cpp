/*
 * Draws a producer's interface with NanoVG in a Qt OpenGL widget and passes mouse and key input to
 * it. One NanoVG renderer, created on an offscreen surface, is used by every canvas. Event
 * handlers record input in the UI state and schedule a repaint; paintGL opens a NanoVG frame, and
 * renderFrame runs the producer between the begin and end calls of the UI state and the GPU. The
 * view is attached on the first rendered frame and detached when the context or the widget goes
 * away.
 */
#include "qm/app/gui/gpu/nanovgwidget.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/app_resources.h"
#include "qm/app/gui/gpu/gpu.h"
#include "qm/core/log.h"
#include "qm/vg/gl/vggl.h"
#include "qm/vg/vg.h"

#include <QCoreApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QWheelEvent>

#include <cmath>
#include <limits>

namespace qm {

namespace {

// State of the one shared renderer. The made flag is set even if creation fails, so it is tried
// only once, and destroyed is final, so a late paint cannot create it again.
struct sharedcontext_t {
    QOpenGLContext* context = nullptr;
    QOffscreenSurface* surface = nullptr;
    NVGcontext* vg = nullptr;
    // Has to belong to the path that created vg, because the GL2 and GL3 renderers have separate
    // delete functions.
    void (*delete_vg)(NVGcontext*) = nullptr;
    bool made = false;
    bool destroyed = false;
};

sharedcontext_t g_shared;
// Replaces the version the context reports once either number is above zero. This changes which
// NanoVG path is chosen, not the context itself.
int g_version_override[2] = {0, 0};

void sharedcontext_make(sharedcontext_t& obj) {
    obj.made = true;
    // The first call can come from a widget's initializeGL or paintGL, which go on drawing
    // afterwards, so their context is remembered here and made current again at the end.
    QOpenGLContext* previous = QOpenGLContext::currentContext();
    QSurface* previous_surface = previous ? previous->surface() : nullptr;

    obj.context = new QOpenGLContext();
    obj.surface = new QOffscreenSurface();
    // The share context has to be set before create(), which is when Qt applies it.
    obj.context->setShareContext(QOpenGLContext::globalShareContext());
    if (!obj.context->create()) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Graphics, "cannot create the shared OpenGL context");
    }
    // The created context may have another format than the one asked for, so the surface copies
    // the actual one to be compatible with it.
    obj.surface->setFormat(obj.context->format());
    obj.surface->create();
    int major = 0;
    int minor = 0;
    if (obj.context->isValid() && obj.context->makeCurrent(obj.surface)) {
        major = obj.context->format().majorVersion();
        minor = obj.context->format().minorVersion();
        if (g_version_override[0] > 0 || g_version_override[1] > 0) {
            major = g_version_override[0];
            minor = g_version_override[1];
        }
        const s32 flags = NVG_ANTIALIAS | NVG_SCISSORING;
        const char* path = nullptr;
        // Version 3.2 and up takes the GL3 path, 3.1 and 2.1 take GL2, and 1.4 gets no renderer.
        // The GL functions are loaded first because creating the renderer calls them.
        if (major > 3 || (major == 3 && minor >= 2)) {
            if (nvgLoadFunctionsGL3()) obj.vg = nvgCreateGL3(flags);
            obj.delete_vg = nvgDeleteGL3;
            path = "using GL3 path";
        } else if (major >= 2) {
            if (nvgLoadFunctionsGL2()) obj.vg = nvgCreateGL2(flags);
            obj.delete_vg = nvgDeleteGL2;
            path = "using GL2 fallback";
        }
        // Only a renderer that was made is announced: without one every canvas stays empty.
        if (path && obj.vg) {
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Graphics, "nanovg backend: GL%d.%d (%s)", major, minor,
                       path);
        } else if (path) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Graphics,
                       "renderer could not be created on the GL%d.%d path: every canvas stays empty", major,
                       minor);
        }
    }
    // Also reached when the context could not be made current: major is then still 0 and the
    // message says 0.0.
    if (major < 2) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Graphics,
                   "GPU/driver only provides OpenGL %d.%d; this app requires 2.0+", major, minor);
    }
    if (previous && previous_surface) {
        previous->makeCurrent(previous_surface);
    } else {
        obj.context->doneCurrent();
    }
}

} // namespace

// ---- shared context ----

NVGcontext* NanoVGWidget::sharedContext() {
    if (g_shared.destroyed) return nullptr;
    if (!g_shared.made) sharedcontext_make(g_shared);
    return g_shared.vg;
}

void NanoVGWidget::destroySharedContext() {
    if (g_shared.destroyed) return;
    g_shared.destroyed = true;
    if (!g_shared.made) return;
    QOpenGLContext* previous = QOpenGLContext::currentContext();
    QSurface* previous_surface = previous ? previous->surface() : nullptr;
    // The renderer's GL objects can only be deleted while its context is current, so this comes
    // before the surface and context are deleted.
    if (g_shared.vg) {
        if (g_shared.context->makeCurrent(g_shared.surface)) g_shared.delete_vg(g_shared.vg);
        g_shared.context->doneCurrent();
        g_shared.vg = nullptr;
    }
    delete g_shared.surface;
    delete g_shared.context;
    g_shared.surface = nullptr;
    g_shared.context = nullptr;
    if (previous && previous != g_shared.context && previous_surface) previous->makeCurrent(previous_surface);
}

// Has an effect only before the first sharedContext() call, since the version is read once, while
// the renderer is being made.
void NanoVGWidget::setVersionOverride(int major, int minor) {
    g_version_override[0] = major;
    g_version_override[1] = minor;
}

// ---- canvas ----

NanoVGWidget::NanoVGWidget(QWidget* parent) : QOpenGLWidget(parent), m_uistate(this) {
    gpuview_init(m_view);
    setAttribute(Qt::WA_MouseTracking);
    setFocusPolicy(Qt::StrongFocus);
    QCoreApplication* app = QCoreApplication::instance();
    // The signal is looked up by name because a plain application object does not have it, and the
    // string-based connect would then fail with a warning at run time.
    if (app && app->metaObject()->indexOfSignal("optionsChanged()") >= 0) {
        connect(app, SIGNAL(optionsChanged()), this, SLOT(populateOptions()));
    }
    readBackgroundColour();
    m_needsFrame = true;
    update();
}

NanoVGWidget::~NanoVGWidget() {
    // Detaching needs the view's arrays, so it comes before gpuview_term ends them. A widget that
    // never rendered is not attached, and the call returns at once.
    closeGPU();
    gpuview_term(m_view);
}

void NanoVGWidget::readBackgroundColour() {
    m_backgroundColour = qcolor_from_colour(AppContext().options().preview.backgroundColour);
}

void NanoVGWidget::requestUpdate() {
    // Asked while a frame runs: the frame's end schedules the one more. Asked between frames: the
    // repaint scheduled here is that frame.
    if (m_inFrame) {
        m_needsFrame = true;
    } else {
        update();
    }
}

void NanoVGWidget::populateOptions() {
    const QColor colour = qcolor_from_colour(AppContext().options().preview.backgroundColour);
    if (colour != m_backgroundColour) {
        m_backgroundColour = colour;
        update();
    }
    requestUpdate();
}

void NanoVGWidget::closeGPU() {
    if (!m_gpuAttached) return;
    // Cleared first, so that the destructor's call does nothing after aboutToBeDestroyed has
    // already detached the view. If the widget renders again later, renderFrame attaches it anew.
    m_gpuAttached = false;
    gpu_t* gpu = gpu_current();
    makeCurrent();
    if (gpu) gpu_detach(*gpu, m_view);
    doneCurrent();
    if (m_contextConnection) disconnect(m_contextConnection);
    m_contextConnection = {};
}

void NanoVGWidget::initializeGL() {
    sharedContext();
}

void NanoVGWidget::paintGL() {
    NVGcontext* vg = sharedContext();
    if (!vg) return;
    // A canvas without area waits for its first real size. Once it has painted, frames run even at
    // zero size, so renderFrame keeps releasing uses and taking in input.
    if ((width() <= 0 || height() <= 0) && !m_paintedOnce) return;
    m_paintedOnce = true;
    QOpenGLFunctions* gl = context()->functions();
    if (m_backgroundColour.alpha() > 0) {
        gl->glClearColor(m_backgroundColour.redF(), m_backgroundColour.greenF(), m_backgroundColour.blueF(),
                         m_backgroundColour.alphaF());
        gl->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    }
    // The size is in logical pixels and the ratio converts it: a width of 400 at ratio 2 covers
    // 800 device pixels.
    nvgBeginFrame(vg, static_cast<f32>(width()), static_cast<f32>(height()),
                  static_cast<f32>(devicePixelRatioF()));
    renderFrame(vg);
    nvgEndFrame(vg);
}

void NanoVGWidget::renderFrame(NVGcontext* vg) {
    if (!vg) return;
    gpu_t* gpu = gpu_current();
    QM_ASSERT_AS(gpu != nullptr, "gpu != nullptr");
    if (!gpu) return;
    if (!m_gpuAttached) {
        m_gpuAttached = true;
        gpu_attach(*gpu, m_view, vg);
        m_contextConnection =
            connect(context(), &QOpenGLContext::aboutToBeDestroyed, this, &NanoVGWidget::closeGPU);
    }
    m_inFrame = true;
    m_uistate.beginFrame();
    gpu_begin(*gpu);
    // The previous frame's uses are given back before the producer registers new ones, so a
    // texture it no longer draws loses this view's count before gpu_update runs.
    gpuview_release_textures(m_view);
    gpuview_release_histograms(m_view);
    if (m_producer) {
        nvgPulse(gpu->nanovg_ctx, m_uistate.m_pulse);
        m_producer->render(gpu, &m_view, &m_uistate);
    }
    gpu_update(*gpu);
    gpu_end(*gpu);
    // Input that waited for this frame to end is seen by the next one.
    if (m_uistate.endFrame()) m_needsFrame = true;
    m_inFrame = false;
    // The flag is reset before update(), so one request leads to one further frame and not to an
    // endless chain of repaints.
    if (m_needsFrame) {
        m_needsFrame = false;
        update();
    }
}

// ---- input ----

s32 canvas_round_coordinate(f64 value) {
    // NaN would pass both limit checks below, and converting it to an integer is undefined.
    if (std::isnan(value)) return 0;
    const f64 rounded = std::round(value);
    // The limits are tested before the cast because an out-of-range conversion is undefined: 1e12
    // returns the largest s32. Halves round away from zero, so -2.5 becomes -3.
    if (rounded >= static_cast<f64>(std::numeric_limits<s32>::max())) return std::numeric_limits<s32>::max();
    if (rounded <= static_cast<f64>(std::numeric_limits<s32>::min())) return std::numeric_limits<s32>::min();
    return static_cast<s32>(rounded);
}

f32 canvas_wheel_steps(s32 pixel_delta_y, s32 angle_delta_y) {
    if (pixel_delta_y != 0) return static_cast<f32>(pixel_delta_y);
    // Angle deltas are in eighths of a degree and a common wheel notch is 15 degrees, so 120 gives
    // 15 and then 1 step. Because of the two roundings 60 still counts as 1 (7.5 to 8, 0.53 to 1),
    // while 59 gives 0 (7.375 to 7, 0.47 to 0).
    const f64 eighths = std::round(static_cast<f64>(angle_delta_y) * 0.125);
    return static_cast<f32>(std::round(eighths / 15.0));
}

namespace {

QPointF rounded_point(const QPointF& point) {
    return QPointF(canvas_round_coordinate(point.x()), canvas_round_coordinate(point.y()));
}

} // namespace

// Setting the flag as well as calling update() gives two frames for input that arrives between
// frames: the first sees the change, the second sees the button or key as settled.
void NanoVGWidget::frameAsked() {
    m_needsFrame = true;
    update();
}

void NanoVGWidget::mousePressEvent(QMouseEvent* event) {
    m_uistate.mousePress(rounded_point(event->position()), event->buttons());
    frameAsked();
}

void NanoVGWidget::mouseReleaseEvent(QMouseEvent* event) {
    m_uistate.mouseRelease(rounded_point(event->position()), event->buttons());
    frameAsked();
}

void NanoVGWidget::mouseDoubleClickEvent(QMouseEvent* event) {
    m_uistate.mouseDoubleClick(rounded_point(event->position()), event->buttons(), event->button());
    frameAsked();
}

void NanoVGWidget::mouseMoveEvent(QMouseEvent* event) {
    m_uistate.setMousePos(rounded_point(event->position()));
    frameAsked();
}

void NanoVGWidget::wheelEvent(QWheelEvent* event) {
    m_uistate.wheel(event->position(), canvas_wheel_steps(event->pixelDelta().y(), event->angleDelta().y()));
    event->accept();
    frameAsked();
}

void NanoVGWidget::keyPressEvent(QKeyEvent* event) {
    m_uistate.keyPress(event->key());
    frameAsked();
    // The base class ignores the key event, so it still reaches the parent widget after being
    // recorded here.
    QOpenGLWidget::keyPressEvent(event);
}

void NanoVGWidget::keyReleaseEvent(QKeyEvent* event) {
    m_uistate.keyRelease(event->key());
    frameAsked();
    QOpenGLWidget::keyReleaseEvent(event);
}

void NanoVGWidget::enterEvent(QEnterEvent* event) {
    m_uistate.setMousePos(rounded_point(event->position()));
    frameAsked();
}

void NanoVGWidget::leaveEvent(QEvent*) {
    // A leave event carries no position, so the global cursor position is mapped instead. It can
    // lie outside the widget, which tells the producer that nothing is hovered any more.
    m_uistate.setMousePos(mapFromGlobal(QCursor::pos()));
    frameAsked();
}

void NanoVGWidget::showEvent(QShowEvent* event) {
    QOpenGLWidget::showEvent(event);
    frameAsked();
}

} // namespace qm
