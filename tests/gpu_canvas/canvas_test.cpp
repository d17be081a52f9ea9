// The canvas: the shared context made once, canvases attaching to the GPU context at their first
// frame and leaving it, the frame order its producer sees, the clear colour from the preview options
// and the input events. Frames are painted by hand (grabFramebuffer), never waited for.

#include "canvas_fixture.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gpu/gpu.h"
#include "qm/core/config.h"
#include "qm/core/log.h"
#include "qm/core/string.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QWheelEvent>

#include <memory>
#include <string>

namespace qm::test {
namespace {

// A window holding canvases side by side, each with a recording producer.
struct TwoCanvases {
    QWidget window;
    NanoVGWidget* a;
    NanoVGWidget* b;
    RecordingProducer producer_a, producer_b;
    TwoCanvases() {
        auto* layout = new QHBoxLayout(&window);
        a = new NanoVGWidget();
        b = new NanoVGWidget();
        layout->addWidget(a);
        layout->addWidget(b);
        a->setContentProducer(&producer_a);
        b->setContentProducer(&producer_b);
        window.resize(200, 100);
        window.show();
    }
};

std::string config_value(const char* key_name) {
    Config key;
    key.bind(String(key_name), String("8192"));
    return string_cstr(key.value());
}

TEST(CanvasTest, AProducerPanelAnswersTheInterfaceCast) {
    RecordingProducer panel;
    QObject* object = &panel;
    EXPECT_EQ(qobject_cast<NanoVGWidget::ContentProducer*>(object),
              static_cast<NanoVGWidget::ContentProducer*>(&panel));
    EXPECT_STREQ(qobject_interface_iid<NanoVGWidget::ContentProducer*>(), "NanoVGWidget::ContentProducer");
}

TEST(CanvasTest, TwoCanvasesShareOneAttachAndDetachToNothing) {
    gpu_t& gpu = canvas_gui().gpu();
    canvas_log().clear();
    {
        TwoCanvases w;
        paint_canvas(*w.a);
        paint_canvas(*w.b);
        ASSERT_NE(NanoVGWidget::sharedContext(), nullptr) << canvas_log().text();
        EXPECT_EQ(gpu.ref_count, 2);
        EXPECT_GT(gpu.max_texture_size, 0u);
        EXPECT_EQ(config_value("qmimage.max_texture_size"), std::to_string(gpu.max_texture_size));
        EXPECT_TRUE(gpu.tracker.is_started);
        const std::string line =
            "renderer: QtOpenGL (max texture size " + std::to_string(gpu.max_texture_size) + ")";
        EXPECT_EQ(canvas_log().count(LOGLEVEL_Info, line), 1u) << canvas_log().text();
        EXPECT_EQ(gpu_max_texture_size(gpu), gpu.max_texture_size);
        ASSERT_FALSE(w.producer_a.calls.empty());
        ASSERT_FALSE(w.producer_b.calls.empty());
    }
    EXPECT_EQ(gpu.ref_count, 0);
    EXPECT_EQ(gpu.max_texture_size, 0u);
    EXPECT_EQ(gpu.nanovg_ctx, nullptr);
    EXPECT_EQ(gpu.font_sans, -1);
    EXPECT_EQ(gpu.font_mono, -1);

    // Attaching again reads the limit again and logs it again.
    canvas_log().clear();
    {
        TwoCanvases w;
        paint_canvas(*w.a);
        EXPECT_GE(gpu.ref_count, 1);
        EXPECT_GT(gpu.max_texture_size, 0u);
        EXPECT_EQ(canvas_log().messages(LOGLEVEL_Info).size(), 1u) << canvas_log().text();
    }
    EXPECT_EQ(gpu.ref_count, 0);
}

TEST(CanvasTest, TheSharedContextIsMadeOnceWithItsPathLogged) {
    TwoCanvases w;
    paint_canvas(*w.a);
    ASSERT_NE(NanoVGWidget::sharedContext(), nullptr);
    size_t backend_lines = 0;
    for (const LogCapture::Line& line : canvas_log().lines()) {
        if (line.message.rfind("nanovg backend: GL", 0) == 0) backend_lines++;
    }
    // The capture may have been cleared after the first paint of the run; never more than one.
    EXPECT_LE(backend_lines, 1u);
}

TEST(CanvasTest, OneFrameRunsInOrderForTheProducer) {
    gpu_t& gpu = canvas_gui().gpu();
    TwoCanvases w;
    gputexture_t texture;
    gputexture_init(texture);
    texture.view_refcount = 0;
    w.producer_a.draw = [&](gpu_t*, gpuview_t* view, UIState*) { gpuview_use_texture(*view, &texture); };
    paint_canvas(*w.a);
    EXPECT_EQ(texture.view_refcount, 1) << "the frame's reference is held until the next frame";
    paint_canvas(*w.a);
    ASSERT_GE(w.producer_a.calls.size(), 2u);
    for (const RecordingProducer::Call& call : w.producer_a.calls) {
        EXPECT_TRUE(call.active);
        EXPECT_EQ(call.view_textures, 0u) << "the previous frame's references are released before render";
        EXPECT_TRUE(call.has_vg);
        EXPECT_GE(call.ref_count, 1);
    }
    EXPECT_EQ(texture.view_refcount, 1);
    EXPECT_FALSE(gpu.is_active);
    w.producer_a.draw = nullptr;
    paint_canvas(*w.a);
    EXPECT_EQ(texture.view_refcount, 0);
    gputexture_term(texture);
}

TEST(CanvasTest, ACanvasWithoutProducerStillClearsAndAttaches) {
    gpu_t& gpu = canvas_gui().gpu();
    NanoVGWidget canvas;
    canvas.resize(40, 30);
    canvas.show();
    const QImage image = paint_canvas(canvas);
    EXPECT_EQ(gpu.ref_count, 1);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.pixelColor(5, 5), canvas.backgroundColour());
}

TEST(CanvasTest, TheClearColourIsThePreviewBackgroundColour) {
    Options& options = AppContext().options();
    const colour_t saved_preview = options.preview.backgroundColour;
    TwoCanvases w;
    options.preview.backgroundColour = colour_t{1.0f, 0.0f, 0.0f, 1.0f};
    options.backgroundColour = colour_t{0.0f, 1.0f, 0.0f, 1.0f};
    emit canvas_gui().optionsChanged();
    EXPECT_EQ(w.a->backgroundColour(), QColor(255, 0, 0));
    EXPECT_EQ(w.b->backgroundColour(), QColor(255, 0, 0));
    QImage image = paint_canvas(*w.b);
    EXPECT_EQ(image.pixelColor(3, 3), QColor(255, 0, 0));

    // Alpha 0 clears nothing: a canvas that keeps its content shows the earlier frame.
    w.a->setUpdateBehavior(QOpenGLWidget::PartialUpdate);
    paint_canvas(*w.a);
    options.preview.backgroundColour = colour_t{0.0f, 0.0f, 1.0f, 0.0f};
    emit canvas_gui().optionsChanged();
    image = paint_canvas(*w.a);
    EXPECT_EQ(image.pixelColor(3, 3).rgb(), QColor(255, 0, 0).rgb());
    options.preview.backgroundColour = saved_preview;
    emit canvas_gui().optionsChanged();
}

TEST(CanvasTest, InputIsRoundedAndTheWheelCountsNotches) {
    struct RoundCase {
        double value;
        s32 expected;
    } rounds[] = {{1.5, 2}, {-1.5, -2}, {1.49, 1}, {0.0, 0}, {3e10, 2147483647}, {-3e10, -2147483647 - 1}};
    for (const RoundCase& c : rounds)
        EXPECT_EQ(canvas_round_coordinate(c.value), c.expected) << c.value;

    struct WheelCase {
        s32 pixel;
        s32 angle;
        f32 steps;
    } wheels[] = {{0, 120, 1.0f}, {0, 60, 1.0f}, {0, 30, 0.0f}, {0, -120, -1.0f}, {7, 120, 7.0f}};
    for (const WheelCase& c : wheels)
        EXPECT_EQ(canvas_wheel_steps(c.pixel, c.angle), c.steps) << c.pixel << " " << c.angle;
}

// A parent that counts the key presses reaching it.
class KeyParent : public QWidget {
public:
    int presses = 0;
    void keyPressEvent(QKeyEvent*) override { presses++; }
};

TEST(CanvasTest, EventsReachTheInputStateAndAskForFrames) {
    KeyParent parent;
    auto* canvas = new NanoVGWidget(&parent);
    RecordingProducer producer;
    UIState* seen = nullptr;
    producer.draw = [&](gpu_t*, gpuview_t*, UIState* uistate) { seen = uistate; };
    canvas->setContentProducer(&producer);
    canvas->resize(50, 50);
    parent.resize(50, 50);
    parent.show();
    paint_canvas(*canvas);
    ASSERT_NE(seen, nullptr);

    QMouseEvent move(QEvent::MouseMove, QPointF(1.5, -1.5), QPointF(1.5, -1.5), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(canvas, &move);
    EXPECT_EQ(seen->m_mousePos, QPointF(2, -2));

    QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(4, 4), QPointF(4, 4), Qt::BackButton, Qt::BackButton,
                    Qt::NoModifier);
    QCoreApplication::sendEvent(canvas, &dbl);
    for (bool flag : seen->m_doubleClicked)
        EXPECT_FALSE(flag);

    QWheelEvent wheel(QPointF(3, 3), QPointF(3, 3), QPoint(0, 0), QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    wheel.ignore();
    QCoreApplication::sendEvent(canvas, &wheel);
    EXPECT_TRUE(wheel.isAccepted());
    EXPECT_EQ(seen->m_wheel, 1.0f);

    QKeyEvent key(QEvent::KeyPress, Qt::Key_Left, Qt::NoModifier);
    QCoreApplication::sendEvent(canvas, &key);
    EXPECT_TRUE(seen->m_keyDown[UIKEY_Left]);
    EXPECT_EQ(parent.presses, 1) << "the key also reaches the parent";
}

TEST(CanvasTest, AMaxTextureSizeReadWhileDetachedIsReportedAsZero) {
    gpu_t& gpu = canvas_gui().gpu();
    ASSERT_EQ(gpu.ref_count, 0);
    const u32 before = assert_thread_count();
    EXPECT_EQ(gpu_max_texture_size(gpu), 0u);
    EXPECT_EQ(assert_thread_count(), before + 1);
    EXPECT_NE(std::string(assert_thread_last()).find("ASSERT: obj.ref_count > 0"), std::string::npos);
}

TEST(CanvasTest, NestedFramesAreReported) {
    gpu_t& gpu = canvas_gui().gpu();
    const u32 before = assert_thread_count();
    gpu_begin(gpu);
    gpu_begin(gpu);
    EXPECT_EQ(assert_thread_count(), before + 1);
    EXPECT_NE(std::string(assert_thread_last()).find("ASSERT: obj.is_active == false"), std::string::npos);
    gpu_end(gpu);
    EXPECT_FALSE(gpu.is_active);
}

} // namespace
} // namespace qm::test
