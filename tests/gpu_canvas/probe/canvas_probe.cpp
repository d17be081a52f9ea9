// The canvas probe: a windowed program with two canvases, run by the canvas tests as a child process
// (under the test's virtual display, with the OpenGL version Mesa reports set from outside). It
// shows both canvases in one window, paints each once, closes them and quits as the GUI
// application quits, then reports on standard error, one "probe: <key> <value>" line each:
//   current-kept   1 when a context current before the shared context was made is current after
//   line           each start-up line of the shared context (backend, driver refusal or a renderer
//                  that could not be made), after its level
//   renders        producer calls over both canvases
//   attached       canvases counted by the GPU context while both are shown
//   painted        1 when a canvas shows the background colour (red)
//   fonts          the ids of "sans" and "mono" while attached (-1: not loaded)
//   asserts        assertions reported during the whole run
// Arguments: [major minor] replaces the OpenGL version the shared context reads; "spoil-shader"
// spoils the renderer's fragment program, so that the renderer cannot be made.
// With the argument "late-reply" it instead shows a photo of the catalogue in one canvas, waits
// until the image thread's reply (the decoded level, pinned for the canvas) has reached the GUI
// thread, closes the canvas before that reply was served and quits, reporting:
//   late-reply     1 when the reply was waiting when the canvas closed
//   asserts        as above

#include "program/canvas_program.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gpu/gpu.h"
#include "qm/app/gui/gpu/gputexture.h"
#include "qm/app/gui/gpu/nanovgwidget.h"
#include "qm/core/msgnode.h"
#include "qm/core/string.h"
#include "qm/core/time.h"
#include "qm/schema/schema_context.h"
#include "qm/vg/gl/vggltesting.h"
#include "qm/vg/vg.h"
#include "qm/vg/vgtext.h"

#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QImage>
#include <QOffscreenSurface>
#include <QOpenGLContext>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

class CountingProducer : public QWidget, public qm::NanoVGWidget::ContentProducer {
public:
    // Writes a line in each interface font (a font that is not loaded draws nothing).
    void render(qm::gpu_t* gpu, qm::gpuview_t*, qm::UIState*) override {
        renders++;
        for (qm::s32 font : {gpu->font_sans, gpu->font_mono}) {
            qm::nvgFontFaceId(gpu->nanovg_ctx, font);
            qm::nvgFontSize(gpu->nanovg_ctx, 14.0f);
            qm::nvgFillColor(gpu->nanovg_ctx, qm::nvgRGBAf(1.0f, 1.0f, 1.0f, 1.0f));
            qm::nvgText(gpu->nanovg_ctx, 10.0f, 30.0f, "Orvanta", nullptr);
        }
    }
    int renders = 0;
};

// Makes the shared context while a context of its own is current; true when that one is current
// again afterwards.
bool shared_context_keeps_current() {
    QOpenGLContext own;
    QOffscreenSurface surface;
    if (!own.create()) return false;
    surface.setFormat(own.format());
    surface.create();
    if (!own.makeCurrent(&surface)) return false;
    qm::NanoVGWidget::sharedContext();
    const bool kept = QOpenGLContext::currentContext() == &own;
    own.doneCurrent();
    return kept;
}

// Asks for level 0 of one photo at every frame.
class PhotoProducer : public QWidget, public qm::NanoVGWidget::ContentProducer {
public:
    void render(qm::gpu_t* gpu, qm::gpuview_t*, qm::UIState*) override {
        if (qm::gpuphoto_t* photo = qm::gputracker_photo(qm::gpu_tracker(*gpu), photoId))
            qm::gpuphoto_level0(*photo);
    }
    qm::s64 photoId = 0;
};

// A JPEG of the size in the home folder, in the catalogue; its id (0 on failure).
qm::s64 insert_photo(const std::string& path) {
    QImage image(600, 400, QImage::Format_RGB888);
    image.fill(QColor(40, 90, 160));
    if (!image.save(QString::fromStdString(path), "JPEG")) return 0;
    qm::PhotoRecord record;
    qm::string_set_uuid(record.uuid);
    record.filename = qm::String(path.c_str());
    record.name = qm::String("photo");
    record.width = 600;
    record.height = 400;
    record.location = qm::PHOTOLOCATION_LocalDisk;
    record.is_saved = true;
    qm::SchemaContext schema;
    qm::DbTransaction transaction = schema.beginTransaction();
    const qm::PhotoId id = schema.insertPhoto(transaction, record);
    return transaction.commit() ? id.value : 0;
}

// Waits (at most 60 s) until a message waits in this thread's channels, without serving it.
bool message_waiting() {
    QElapsedTimer timer;
    timer.start();
    while (qm::msg_wait_begin()) {
        qm::msg_wait_end();
        if (timer.elapsed() > 60000) return false;
        qm::time_sleep(10, qm::TimeUnit::Milliseconds);
    }
    return true;
}

// The canvas closes while the image thread's reply waits unserved; then the program quits.
int run_late_reply(qm::test::CanvasProgram& program) {
    using namespace qm;
    const u32 asserts_before = assert_thread_count();
    bool waiting = false;
    {
        QWidget window;
        auto* layout = new QHBoxLayout(&window);
        auto* canvas = new NanoVGWidget();
        layout->addWidget(canvas);
        PhotoProducer producer;
        producer.photoId = insert_photo(program.home->home() + "/photo.jpg");
        canvas->setContentProducer(&producer);
        window.resize(160, 120);
        window.show();
        if (producer.photoId > 0) {
            canvas->grabFramebuffer();
            waiting = msgnode_num_outstanding(program.gui->gpu().tracker.node) == 1 && message_waiting();
        }
        delete canvas;
    }
    qm::test::canvas_program_quit(program);
    fprintf(stderr, "probe: late-reply %d\n", waiting ? 1 : 0);
    fprintf(stderr, "probe: asserts %u\n", assert_thread_count() - asserts_before);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    using namespace qm;
    using namespace qm::test;
    if (argc == 3) NanoVGWidget::setVersionOverride(atoi(argv[1]), atoi(argv[2]));
    if (argc == 2 && std::string(argv[1]) == "spoil-shader") vggl_spoil_fragment_shader_for_tests(true);
    int qt_argc = 1;
    CanvasProgram program;
    if (!canvas_program_start(program, qt_argc, argv)) {
        canvas_program_quit(program);
        return 2;
    }
    if (argc == 2 && std::string(argv[1]) == "late-reply") return run_late_reply(program);
    const u32 asserts_before = assert_thread_count();
    AppContext().options().preview.backgroundColour = colour_t{1.0f, 0.0f, 0.0f, 1.0f};

    const bool kept = shared_context_keeps_current();
    int renders = 0;
    int attached = 0;
    int fonts[2] = {-1, -1};
    bool painted = false;
    {
        QWidget window;
        auto* layout = new QHBoxLayout(&window);
        auto* a = new NanoVGWidget();
        auto* b = new NanoVGWidget();
        layout->addWidget(a);
        layout->addWidget(b);
        CountingProducer producer_a, producer_b;
        a->setContentProducer(&producer_a);
        b->setContentProducer(&producer_b);
        window.resize(160, 80);
        window.show();
        for (NanoVGWidget* canvas : {a, b}) {
            const QImage image = canvas->grabFramebuffer();
            if (!image.isNull() && image.pixelColor(4, 4) == QColor(255, 0, 0)) painted = true;
        }
        attached = program.gui->gpu().ref_count;
        fonts[0] = program.gui->gpu().font_sans;
        fonts[1] = program.gui->gpu().font_mono;
        renders = producer_a.renders + producer_b.renders;
        delete a;
        delete b;
    }
    std::string lines;
    for (const LogCapture::Line& line : program.log->lines()) {
        if (line.message.rfind("nanovg backend:", 0) == 0 || line.message.rfind("GPU/driver", 0) == 0 ||
            line.message.rfind("renderer could not be created", 0) == 0)
            lines += "probe: line " + line.level + " " + line.message + "\n";
    }
    canvas_program_quit(program);
    fprintf(stderr, "probe: current-kept %d\n%sprobe: renders %d\nprobe: attached %d\nprobe: painted %d\n",
            kept ? 1 : 0, lines.c_str(), renders, attached, painted ? 1 : 0);
    fprintf(stderr, "probe: fonts %d %d\n", fonts[0], fonts[1]);
    fprintf(stderr, "probe: asserts %u\n", assert_thread_count() - asserts_before);
    return 0;
}
