#pragma once
// The OpenGL test harness for the renderer's back end and the GPU views (runs under Xvfb with
// Mesa's software rasteriser):
//  - GlHarness: one QGuiApplication per process (made after Qt::AA_ShareOpenGLContexts), context A
//    (the renderer's home: shares with the global share context, current on an offscreen surface),
//    context B (a canvas-like context sharing with A) and on request more contexts of the group.
//    Made on first use and kept until the process ends (Mesa unloads its driver at exit).
//  - The configuration of a run, QM_GL_CONFIG: "gl" (Mesa's default, 4.5 compatibility: paths GL2
//    and GL3), "gl21" and "gl30" (MESA_GL_VERSION_OVERRIDE: path GL2), "gl33" (GL2 and GL3),
//    "core32" (a 3.2 core profile as the default surface format: GL3). The paths named are those the
//    run must draw with; a missing one is a failure, never a skip. Without a configuration, every
//    path the context offers. Software rendering on the xcb platform, with a temporary
//    XDG_RUNTIME_DIR; leak detection is off (Mesa unloads its driver at exit).
//  - GlTarget: a framebuffer object with a combined depth-stencil attachment (the offscreen surface
//    has none) in the current context, read back with the top row first.
//  - Checks of exact pixels, coverage sums and PNG copies of every read-back, kept under the build
//    folder for review.

#include "qm/vg/vg.h"

#include <QImage>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>
#include <QOffscreenSurface>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace qm::test {

enum class GlPath { GL2, GL3 };
const char* gl_path_name(GlPath path);

class GlHarness {
public:
    // The process's harness, made on first use; ok() is false (with the reason) when no display or
    // no OpenGL context could be had.
    static GlHarness& instance();
    bool ok() const { return m_ok; }
    const std::string& error() const { return m_error; }

    QOpenGLContext* contextA() { return m_a.get(); }
    QOpenGLContext* contextB() { return m_b.get(); }
    // A further context of the share group, owned by the harness.
    QOpenGLContext* newContext();
    // Makes the context current on the harness's offscreen surface.
    bool makeCurrent(QOpenGLContext* context);
    bool makeCurrentA() { return makeCurrent(m_a.get()); }
    QOpenGLFunctions* gl() { return QOpenGLContext::currentContext()->functions(); }

    int majorVersion() const { return m_major; }
    int minorVersion() const { return m_minor; }
    bool coreProfile() const { return m_core; }

    // The paths this run must draw with, or every path available without a configuration.
    const std::vector<GlPath>& paths() const { return m_paths; }
    // Whether the path's function table loaded for context A.
    bool available(GlPath path) const { return m_available[path == GlPath::GL3]; }

private:
    GlHarness();
    bool m_ok = false;
    std::string m_error;
    std::unique_ptr<QOffscreenSurface> m_surface;
    std::unique_ptr<QOpenGLContext> m_a, m_b;
    std::vector<std::unique_ptr<QOpenGLContext>> m_more;
    int m_major = 0, m_minor = 0;
    bool m_core = false;
    std::array<bool, 2> m_available{};
    std::vector<GlPath> m_paths;
};

// The renderer context of a path (created with context A or a group context current), or null.
NVGcontext* gl_create(GlPath path, s32 flags);
void gl_delete(GlPath path, NVGcontext* ctx);

// A framebuffer of width × height device pixels in the current context.
class GlTarget {
public:
    GlTarget(int width, int height);
    bool valid() const { return m_fbo && m_fbo->isValid(); }
    // Binds it, sets the viewport and clears colour and stencil (colour 0..255, stencil 0).
    void bindAndClear(int r, int g, int b, int a);
    void bind();
    // The colour pixels, top row first (RGBA8888).
    QImage read();
    // The stencil values, top row first.
    std::vector<u8> readStencil();
    int width() const { return m_width; }
    int height() const { return m_height; }

private:
    int m_width, m_height;
    std::unique_ptr<QOpenGLFramebufferObject> m_fbo;
};

// Keeps the image as "<build>/tests/vg_gl_scenes/<configuration>_<name>.png" for review; the name
// is made safe.
void keep_png(const QImage& image, const std::string& name);

using Rgba = std::array<int, 4>;
Rgba pixel(const QImage& image, int x, int y);
// The smallest and largest value of one channel over the pixels x0..x1, y0..y1 (inclusive): a band
// along an edge has one coverage value all along it.
std::array<int, 2> band_range(const QImage& image, int x0, int y0, int x1, int y1, int channel);
// The sum of one channel over the image, divided by 255 (the covered area for a white shape on black).
double channel_sum(const QImage& image, int channel);
// Drains the current context's GL errors; the first one, or 0.
unsigned gl_error();

} // namespace qm::test
