/*
 * Brings up one OpenGL environment for the whole test process and supplies renderers, off-screen
 * targets and pixel helpers on top of it. The harness constructor works in a fixed order:
 * environment variables, the chosen configuration, the Qt application, contexts A and B with a
 * shared surface, then the list of paths to draw with. A step that fails leaves a message and
 * returns before the harness is marked ok. Targets work on whichever context is current, so
 * makeCurrent comes first. Read-backs are turned top row first, the order the pixel helpers and
 * QImage use.
 */
#include "vgharness/glharness.h"

#include "qm/vg/gl/vggl.h"

#include <QDir>
#include <QGuiApplication>
#include <QOpenGLFunctions_2_0>
#include <QSurfaceFormat>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace qm::test {

const char* gl_path_name(GlPath path) {
    return path == GlPath::GL3 ? "GL3" : "GL2";
}

namespace {

// Qt keeps pointers to these for the application's life.
int g_argc = 1;
// A writable array, because argv holds pointers to non-const char.
char g_arg0[] = "qm_gl_tests";
char* g_argv[] = {g_arg0, nullptr};

// A value already in the environment wins, even an empty one, so a run can override the default
// from outside.
void set_default_env(const char* name, const char* value) {
    if (!std::getenv(name)) setenv(name, value, 1);
}

struct GlConfig {
    const char* name;
    const char* mesa_version; // MESA_GL_VERSION_OVERRIDE, or null
    bool core32;
    const char* paths;
};

// The paths listed here are the ones a run must draw with. The core profile drops the legacy
// functions, so core32 lists GL3 alone.
const GlConfig CONFIGS[] = {
    {"gl", nullptr, false, "GL2 GL3"}, {"gl21", "2.1", false, "GL2"},    {"gl30", "3.0", false, "GL2"},
    {"gl33", "3.3", false, "GL2 GL3"}, {"core32", nullptr, true, "GL3"},
};

} // namespace

// Mesa unloads its driver at exit, leaving its blocks to look like leaks from an unknown module.
extern "C" int __lsan_is_turned_off() {
    // LeakSanitizer calls this hook, and a nonzero result turns its leak check off.
    return 1;
}

// Built on the first call and not retried: after a failed start every later caller sees the same
// error.
GlHarness& GlHarness::instance() {
    // Never destroyed: the contexts and the driver stay until the process ends.
    static GlHarness* harness = new GlHarness();
    return *harness;
}

GlHarness::GlHarness() {
    // Qt picks its platform plugin while the application object is built, so this must be set
    // before then. Unlike the defaults below, it replaces any outside value.
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    set_default_env("LIBGL_ALWAYS_SOFTWARE", "1");
    if (!std::getenv("XDG_RUNTIME_DIR")) {
        // mkdtemp replaces the last six characters with random ones.
        std::string folder = "/tmp/qm-gl-runtime-" + std::string(6, 'X');
        if (mkdtemp(folder.data())) {
            chmod(folder.c_str(), 0700);
            setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
            // Removed when the process ends.
            static std::string runtime_folder;
            // A static, because std::atexit takes a plain function and the lambda can't capture.
            // It is constructed before the handler is registered, so it is still alive when the
            // handler runs.
            runtime_folder = folder;
            std::atexit([] {
                // The error_code form keeps a failed removal from throwing during exit.
                std::error_code ec;
                std::filesystem::remove_all(runtime_folder, ec);
            });
        }
    }
    const GlConfig* config = nullptr;
    if (const char* name = std::getenv("QM_GL_CONFIG")) {
        for (const GlConfig& c : CONFIGS)
            if (std::strcmp(c.name, name) == 0) config = &c;
        if (!config) {
            m_error = std::string("unknown QM_GL_CONFIG ") + name;
            return;
        }
        // Mesa reads this when it creates contexts, so it has to be set before the first one.
        if (config->mesa_version) setenv("MESA_GL_VERSION_OVERRIDE", config->mesa_version, 1);
        if (config->core32) {
            QSurfaceFormat format;
            format.setVersion(3, 2);
            format.setProfile(QSurfaceFormat::CoreProfile);
            // The application creates the global share context from the default format, so the
            // format must be in place before the application exists.
            QSurfaceFormat::setDefaultFormat(format);
        }
    }
    const char* display = std::getenv("DISPLAY");
    // Checked here because QGuiApplication aborts the process when it can't reach a display, which
    // would hide the message.
    if (!display || !*display) {
        m_error = "no X display: the OpenGL tests run under xvfb-run (make test does)";
        return;
    }
    // Only takes effect when set before the application is constructed.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    new QGuiApplication(g_argc, g_argv);

    m_a = std::make_unique<QOpenGLContext>();
    // A shares with the global context and B with A, so textures and buffers made in one can be
    // used in the others.
    m_a->setShareContext(QOpenGLContext::globalShareContext());
    if (!m_a->create()) {
        m_error = "context A could not be created";
        return;
    }
    m_surface = std::make_unique<QOffscreenSurface>();
    // The surface takes the format A really got, so that the contexts can be made current on it.
    m_surface->setFormat(m_a->format());
    m_surface->create();
    m_b = std::make_unique<QOpenGLContext>();
    m_b->setShareContext(m_a.get());
    if (!m_b->create()) {
        m_error = "context B could not be created";
        return;
    }
    if (!makeCurrentA()) {
        m_error = "context A could not be made current";
        return;
    }
    const QSurfaceFormat format = m_a->format();
    m_major = format.majorVersion();
    m_minor = format.minorVersion();
    m_core = format.profile() == QSurfaceFormat::CoreProfile;
    // Loading functions needs a current context, hence after makeCurrentA. Index 0 is GL2 and
    // index 1 is GL3.
    m_available[0] = nvgLoadFunctionsGL2();
    m_available[1] = nvgLoadFunctionsGL3();

    // A named configuration takes its paths from the table whatever the loaders reported, so a
    // path that should work but doesn't fails its tests instead of dropping out. Without one, the
    // paths that loaded are used. GL2 comes before GL3 either way.
    if (config) {
        std::istringstream words(config->paths);
        std::string word;
        while (words >> word) {
            if (word == "GL2") m_paths.push_back(GlPath::GL2);
            if (word == "GL3") m_paths.push_back(GlPath::GL3);
        }
    } else {
        if (m_available[0]) m_paths.push_back(GlPath::GL2);
        if (m_available[1]) m_paths.push_back(GlPath::GL3);
    }
    m_ok = true;
}

// The harness owns the context, and the pointer stays valid as more are added, since the vector
// moves only the owning pointers. The new context is not made current; null means creation failed.
QOpenGLContext* GlHarness::newContext() {
    auto context = std::make_unique<QOpenGLContext>();
    context->setShareContext(m_a.get());
    if (!context->create()) return nullptr;
    m_more.push_back(std::move(context));
    return m_more.back().get();
}

// A null context or a harness that stopped before creating its surface gives false instead of a
// crash.
bool GlHarness::makeCurrent(QOpenGLContext* context) {
    return context && m_surface && context->makeCurrent(m_surface.get());
}

NVGcontext* gl_create(GlPath path, s32 flags) {
    return path == GlPath::GL3 ? nvgCreateGL3(flags) : nvgCreateGL2(flags);
}

// The path must be the one the renderer was created with, since each back end frees its own data.
void gl_delete(GlPath path, NVGcontext* ctx) {
    if (path == GlPath::GL3)
        nvgDeleteGL3(ctx);
    else
        nvgDeleteGL2(ctx);
}

// Needs a current context. The stencil attachment is there because the renderer fills paths
// through the stencil buffer.
GlTarget::GlTarget(int width, int height) : m_width(width), m_height(height) {
    m_fbo = std::make_unique<QOpenGLFramebufferObject>(width, height,
                                                       QOpenGLFramebufferObject::CombinedDepthStencil);
}

void GlTarget::bind() {
    m_fbo->bind();
    QOpenGLContext::currentContext()->functions()->glViewport(0, 0, m_width, m_height);
}

void GlTarget::bindAndClear(int r, int g, int b, int a) {
    bind();
    QOpenGLFunctions* f = QOpenGLContext::currentContext()->functions();
    f->glClearColor(r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f);
    f->glClearStencil(0);
    // glClear obeys the stencil write mask, so a mask left by earlier drawing would keep old bits
    // alive.
    f->glStencilMask(0xffffffff);
    f->glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

QImage GlTarget::read() {
    bind();
    QOpenGLFunctions* f = QOpenGLContext::currentContext()->functions();
    QImage image(m_width, m_height, QImage::Format_RGBA8888);
    f->glPixelStorei(GL_PACK_ALIGNMENT, 1);
    std::vector<u8> rows(size_t(m_width) * size_t(m_height) * 4);
    f->glReadPixels(0, 0, m_width, m_height, GL_RGBA, GL_UNSIGNED_BYTE, rows.data());
    f->glPixelStorei(GL_PACK_ALIGNMENT, 4);
    // OpenGL returns the bottom row first, so rows are swapped: with a height of 64, image row 0
    // comes from row 63. Copying by scanLine respects the image's own row stride.
    for (int y = 0; y < m_height; y++)
        std::memcpy(image.scanLine(y), &rows[size_t(m_height - 1 - y) * size_t(m_width) * 4],
                    size_t(m_width) * 4);
    return image;
}

std::vector<u8> GlTarget::readStencil() {
    bind();
    QOpenGLFunctions* f = QOpenGLContext::currentContext()->functions();
    std::vector<u8> rows(size_t(m_width) * size_t(m_height));
    // With one byte per pixel the default alignment of 4 would pad rows: a width of 150 would take
    // 152 bytes per row and run past the buffer.
    f->glPixelStorei(GL_PACK_ALIGNMENT, 1);
    f->glReadPixels(0, 0, m_width, m_height, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, rows.data());
    f->glPixelStorei(GL_PACK_ALIGNMENT, 4);
    std::vector<u8> top_first(rows.size());
    for (int y = 0; y < m_height; y++)
        std::memcpy(&top_first[size_t(y) * size_t(m_width)],
                    &rows[size_t(m_height - 1 - y) * size_t(m_width)], size_t(m_width));
    return top_first;
}

void keep_png(const QImage& image, const std::string& name) {
    // Each configuration of a run keeps its own copies.
    const char* config = std::getenv("QM_GL_CONFIG");
    std::string safe = std::string(config ? config : "any") + "_";
    // Other characters become underscores, so "atlas GL2" under gl21 is saved as
    // gl21_atlas_GL2.png. A repeated name replaces the earlier picture. The cast matters because
    // isalnum is undefined for negative values.
    for (char c : name)
        safe += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') ? c : '_';
    const QString folder = QStringLiteral(QM_GL_SCENE_DIR);
    QDir().mkpath(folder);
    image.save(folder + "/" + QString::fromStdString(safe) + ".png");
}

// Expects four bytes per pixel in RGBA order, as read() returns, and a position inside the image.
Rgba pixel(const QImage& image, int x, int y) {
    const uchar* p = image.constScanLine(y) + x * 4;
    return {p[0], p[1], p[2], p[3]};
}

// The lowest and highest value of the channel, with both corners inclusive. An empty band returns
// the starting {255, 0}, where the minimum exceeds the maximum.
std::array<int, 2> band_range(const QImage& image, int x0, int y0, int x1, int y1, int channel) {
    std::array<int, 2> range = {255, 0};
    for (int y = y0; y <= y1; y++) {
        for (int x = x0; x <= x1; x++) {
            const int v = pixel(image, x, y)[size_t(channel)];
            range[0] = std::min(range[0], v);
            range[1] = std::max(range[1], v);
        }
    }
    return range;
}

double channel_sum(const QImage& image, int channel) {
    double sum = 0;
    for (int y = 0; y < image.height(); y++) {
        const uchar* row = image.constScanLine(y);
        for (int x = 0; x < image.width(); x++)
            sum += row[x * 4 + channel];
    }
    // The result is in units of full pixels: values 255, 255 and 51 add up to 2.2.
    return sum / 255.0;
}

unsigned gl_error() {
    QOpenGLContext* current = QOpenGLContext::currentContext();
    if (!current) return 0;
    unsigned first = 0;
    // Each call hands back one recorded error, so the loop drains them and keeps the first. The
    // limit of 16 stops it if the context goes on reporting errors.
    for (int i = 0; i < 16; i++) {
        const GLenum err = current->functions()->glGetError();
        if (err == GL_NO_ERROR) break;
        if (!first) first = err;
    }
    return first;
}

} // namespace qm::test
