// The canvas: the shared context made once, canvases attaching to the GPU context at their first
// frame and leaving it, the frame order its producer sees, the clear colour from the preview options
// and the input events. Frames are painted by hand (grabFramebuffer), never waited for.

#include "canvas_fixture.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gpu/gpu.h"
#include "qm/app/gui/gpu/gputexture.h"
#include "qm/app/gui/gpu/gputracker.h"
#include "qm/core/config.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/image/image.h"
#include "qm/image/pixels.h"
#include "qm/vg/vg.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QOpenGLContext>
#include <QTest>
#include <QWheelEvent>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qm::test {
namespace {

// A window holding canvases side by side, each with a recording producer.
struct TwoCanvases {
    QWidget window;
    NanoVGWidget* a;
    NanoVGWidget* b;
    RecordingProducer producer_a, producer_b;
    TwoCanvases() {
        // A layout set on the window reparents the widgets added to it, so the window owns both
        // canvases and deletes them when the struct goes out of scope.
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
    // The interface is the second base of the producer, so its address differs from that of the
    // QObject. Comparing with static_cast checks that the adjusted pointer comes back, not merely
    // a non-null one.
    EXPECT_EQ(qobject_cast<NanoVGWidget::ContentProducer*>(object),
              static_cast<NanoVGWidget::ContentProducer*>(&panel));
    EXPECT_STREQ(qobject_interface_iid<NanoVGWidget::ContentProducer*>(), "NanoVGWidget::ContentProducer");
}

TEST(CanvasTest, TwoCanvasesShareOneAttachAndDetachToNothing) {
    gpu_t& gpu = canvas_gui().gpu();
    canvas_log().clear();
    {
        // The inner scope ends the canvases' lives before the checks below it, which read what the
        // GPU context looks like once the last canvas has gone.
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
        // Two canvases attached but one line is expected: reading and logging the limit belongs to
        // the step from zero to one attached canvas, not to each attach.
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
        // Only the first canvas is painted by hand here, so the count is checked as a lower bound
        // and does not depend on whether the second has had a frame.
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
        // rfind with start position 0 can match at the beginning only, so this is a prefix test
        // that ignores whatever follows in the line.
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
    // Each frame registers the texture once. The first frame takes the count from 0 to 1; the
    // second drops the old reference and adds its own, 1 to 0 to 1, so the count stays at 1
    // instead of growing to 2.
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
    // A frame that registers nothing brings the count to 0. It has to come before gputexture_term,
    // because until then the view still refers to this local texture.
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
    // An exact 1 needs every canvas of the earlier tests to be detached by now; a canvas left
    // alive by another test would break this check.
    EXPECT_EQ(gpu.ref_count, 1);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.pixelColor(5, 5), canvas.backgroundColour());
}

TEST(CanvasTest, TheClearColourIsThePreviewBackgroundColour) {
    Options& options = AppContext().options();
    const colour_t saved_preview = options.preview.backgroundColour;
    TwoCanvases w;
    // The two options get different colours on purpose: a canvas that read the general background
    // instead of the preview one would come out green, not red.
    options.preview.backgroundColour = colour_t{1.0f, 0.0f, 0.0f, 1.0f};
    options.backgroundColour = colour_t{0.0f, 1.0f, 0.0f, 1.0f};
    emit canvas_gui().optionsChanged();
    // No events are processed between the emit and this check, so the canvases must take the new
    // colour while the signal is being delivered, not at their next frame.
    EXPECT_EQ(w.a->backgroundColour(), QColor(255, 0, 0));
    EXPECT_EQ(w.b->backgroundColour(), QColor(255, 0, 0));
    QImage image = paint_canvas(*w.b);
    EXPECT_EQ(image.pixelColor(3, 3), QColor(255, 0, 0));

    // Alpha 0 clears nothing: a canvas that keeps its content shows the earlier frame.
    w.a->setUpdateBehavior(QOpenGLWidget::PartialUpdate);
    // Puts red into the framebuffer under the new update behaviour. The next frame has blue with
    // alpha 0, so a pixel that is still red shows that the clear left the old content alone.
    paint_canvas(*w.a);
    options.preview.backgroundColour = colour_t{0.0f, 0.0f, 1.0f, 0.0f};
    emit canvas_gui().optionsChanged();
    image = paint_canvas(*w.a);
    // QColor::rgb() reports an opaque value whatever the alpha, so only red, green and blue are
    // compared.
    EXPECT_EQ(image.pixelColor(3, 3).rgb(), QColor(255, 0, 0).rgb());
    options.preview.backgroundColour = saved_preview;
    emit canvas_gui().optionsChanged();
}

TEST(CanvasTest, InputIsRoundedAndTheWheelCountsNotches) {
    // Halves go away from zero, 1.5 to 2 and -1.5 to -2, and values beyond 32 bits stop at the
    // limits instead of wrapping, 3e10 to 2147483647. The lowest value is written as a subtraction
    // because 2147483648 does not fit a 32-bit int.
    struct RoundCase {
        double value;
        s32 expected;
    } rounds[] = {{1.5, 2}, {-1.5, -2}, {1.49, 1}, {0.0, 0}, {3e10, 2147483647}, {-3e10, -2147483647 - 1}};
    for (const RoundCase& c : rounds)
        EXPECT_EQ(canvas_round_coordinate(c.value), c.expected) << c.value;

    // One notch is an angle of 120, and the quotient is rounded: 60 / 120 = 0.5 gives 1 step, 30 /
    // 120 = 0.25 gives 0. A non-zero pixel delta takes precedence over the angle, so pixel 7 with
    // angle 120 gives 7 steps.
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
    // The pointer is kept after the frame so that the events sent below can be checked in the
    // canvas's own input state. The event loop does not run between them, so no frame uses up the
    // input before it is read.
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

    // The Back button must set no double-click flag. Going through the whole array also catches a
    // flag set in the slot of another button.
    QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(4, 4), QPointF(4, 4), Qt::BackButton, Qt::BackButton,
                    Qt::NoModifier);
    QCoreApplication::sendEvent(canvas, &dbl);
    for (bool flag : seen->m_doubleClicked)
        EXPECT_FALSE(flag);

    QWheelEvent wheel(QPointF(3, 3), QPointF(3, 3), QPoint(0, 0), QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    // Qt creates events as accepted, so without this the check after sending would pass even if
    // nobody handled the wheel.
    wheel.ignore();
    QCoreApplication::sendEvent(canvas, &wheel);
    EXPECT_TRUE(wheel.isAccepted());
    EXPECT_EQ(seen->m_wheel, 1.0f);

    QKeyEvent key(QEvent::KeyPress, Qt::Key_Left, Qt::NoModifier);
    QCoreApplication::sendEvent(canvas, &key);
    EXPECT_TRUE(seen->m_keyDown[UIKEY_Left]);
    EXPECT_EQ(parent.presses, 1) << "the key also reaches the parent";
}

// Delivers Qt's pending events (repaints included) until the condition holds; at most 60 s.
bool process_until(const std::function<bool()>& condition) {
    // The condition is tested before the first wait, so one that already holds returns at once
    // with no event delivered. The time limit matters only for failing runs; a passing one ends
    // within about one 10 ms wait of the condition coming true.
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > 60000) return false;
        QTest::qWait(10);
    }
    return true;
}

// Delivers the pending events a number of rounds (frames that are due get painted).
void process_rounds(int rounds) {
    // Each round runs the event loop for 20 ms, so 20 rounds give an unwanted extra frame about
    // 400 ms to show up before a test checks that none came.
    for (int i = 0; i < rounds; ++i)
        QTest::qWait(20);
}

// Shows the window and waits until it is on the display and its own first frames are painted.
void show_and_settle(QWidget& window, const std::vector<const RecordingProducer*>& producers) {
    window.show();
    // A failing ASSERT leaves this function only; the calling test carries on, so its later checks
    // may fail as well.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 60000));
    // Every canvas paints its first frame and the one more it asked for; then nothing is due.
    for (const RecordingProducer* producer : producers)
        ASSERT_TRUE(process_until([&] { return producer->calls.size() >= 2; }));
    // Frames of all producers are summed, and the loop ends once five rounds bring no new one.
    // With one producer at 2 frames, the first pass compares 2 with 0 and goes on, the second
    // compares 2 with 2 and stops. Tests that count exact frames rely on this, since a late first
    // frame would be taken for one they caused.
    size_t before = 0;
    size_t after = 0;
    do {
        before = after;
        process_rounds(5);
        after = 0;
        for (const RecordingProducer* producer : producers)
            after += producer->calls.size();
    } while (after != before);
}

// One 60 × 40 canvas with a recording producer in a shown window, its first frames done.
struct ShownCanvas {
    QWidget window;
    NanoVGWidget* canvas;
    RecordingProducer producer;
    ShownCanvas() {
        // The canvas is a child of the window, which deletes it. Its geometry is set by hand, so
        // no layout changes the size after the first frames.
        canvas = new NanoVGWidget(&window);
        canvas->setContentProducer(&producer);
        canvas->setGeometry(0, 0, 60, 40);
        window.resize(60, 40);
        show_and_settle(window, {&producer});
    }
};

TEST(CanvasTest, ATextureUploadedInOneCanvasIsDrawnByTheOther) {
    TwoCanvases w;
    s32 image = 0;
    const u8 green[4] = {0, 255, 0, 255};
    // The image handle made in the first canvas's frame is used in the second's. That works only
    // if both draw with the same NanoVG context and their OpenGL contexts share textures.
    w.producer_a.draw = [&](gpu_t* gpu, gpuview_t*, UIState*) {
        image = nvgCreateImageRGBA(gpu->nanovg_ctx, 1, 1, 0, green);
    };
    paint_canvas(*w.a);
    ASSERT_NE(image, 0);
    w.producer_b.draw = [&](gpu_t* gpu, gpuview_t*, UIState*) {
        NVGcontext* vg = gpu->nanovg_ctx;
        nvgBeginPath(vg);
        nvgRect(vg, 0.0f, 0.0f, 20.0f, 20.0f);
        // The pattern stretches the single green pixel over the whole 20 × 20 rectangle, so the
        // point (10, 10) checked below lies well away from its antialiased edges.
        nvgFillPaint(vg, nvgImagePattern(vg, 0.0f, 0.0f, 20.0f, 20.0f, 0.0f, image, 1.0f));
        nvgFill(vg);
    };
    const QImage drawn = paint_canvas(*w.b);
    EXPECT_EQ(drawn.pixelColor(10, 10), QColor(0, 255, 0));
    // Deleting the image frees an OpenGL texture, which needs a current context, so it is done
    // inside a frame.
    w.producer_b.draw = [&](gpu_t* gpu, gpuview_t*, UIState*) { nvgDeleteImage(gpu->nanovg_ctx, image); };
    paint_canvas(*w.b);
}

TEST(CanvasTest, ARequestForAFrameDuringAFrameGivesExactlyOneMore) {
    ShownCanvas shown;
    RecordingProducer& producer = shown.producer;
    const size_t start = producer.calls.size();
    // The call is recorded before the drawing runs, so the size equals start + 1 during the
    // hand-painted frame alone. With start = 2, frame 3 asks for another and frame 4 does not;
    // asking in each frame would keep the canvas painting forever.
    producer.draw = [&](gpu_t*, gpuview_t*, UIState*) {
        if (producer.calls.size() == start + 1) shown.canvas->requestUpdate();
    };
    paint_canvas(*shown.canvas);
    // Checked before any event is delivered: the request must wait for a later frame and not paint
    // inside the current one.
    ASSERT_EQ(producer.calls.size(), start + 1);
    ASSERT_TRUE(process_until([&] { return producer.calls.size() >= start + 2; })) << "the frame asked for";
    process_rounds(20);
    EXPECT_EQ(producer.calls.size(), start + 2) << "exactly one more frame";
}

TEST(CanvasTest, ARequestForAFrameBetweenFramesGivesExactlyOne) {
    ShownCanvas shown;
    RecordingProducer& producer = shown.producer;
    // The second pass shows that serving one request leaves the canvas able to take the next, and
    // that it again leads to a single frame.
    for (int request = 1; request <= 2; ++request) {
        SCOPED_TRACE(request);
        const size_t start = producer.calls.size();
        shown.canvas->requestUpdate();
        ASSERT_TRUE(process_until([&] { return producer.calls.size() >= start + 1; }))
            << "the frame asked for";
        process_rounds(20);
        EXPECT_EQ(producer.calls.size(), start + 1) << "one frame, none after it";
    }
}

TEST(CanvasTest, APressAndReleaseBetweenFramesReachTwoFramesInOrder) {
    ShownCanvas shown;
    RecordingProducer& producer = shown.producer;
    struct Seen {
        bool pressed;
        bool released;
        QPointF mouse;
    };
    std::vector<Seen> seen;
    producer.draw = [&](gpu_t*, gpuview_t*, UIState* ui) {
        seen.push_back({ui->pressed(UIBUTTON_Left), ui->released(UIBUTTON_Left), ui->m_mousePos});
    };
    // Gives the index of the first frame in which the chosen flag was set, or -1 if there was
    // none. The member pointer lets one search serve both the press and the release.
    const auto frame_with = [&](bool Seen::*edge) {
        for (size_t i = 0; i < seen.size(); ++i)
            if (seen[i].*edge) return int(i);
        return -1;
    };

    // A click quicker than a frame, then no event at all: the canvas paints both frames by itself.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(12, 8), shown.canvas->mapToGlobal(QPointF(12, 8)),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    // The buttons argument is the state after the event, hence no button for the release while the
    // press lists the left one.
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(30, 20),
                        shown.canvas->mapToGlobal(QPointF(30, 20)), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    // Both events are delivered back to back without running the event loop, so no frame can fall
    // between them. The canvas has to hold the release, with its position, for a second frame;
    // handling both at once would lose the press or its point (12, 8).
    QCoreApplication::sendEvent(shown.canvas, &press);
    QCoreApplication::sendEvent(shown.canvas, &release);
    ASSERT_TRUE(process_until([&] { return frame_with(&Seen::released) >= 0; }))
        << "the release never reached a frame";
    const int pressed = frame_with(&Seen::pressed);
    const int released = frame_with(&Seen::released);
    ASSERT_GE(pressed, 0) << "the press never reached a frame";
    EXPECT_LT(pressed, released) << "the press comes first";
    EXPECT_EQ(seen[size_t(pressed)].mouse, QPointF(12, 8)) << "the press frame sees the press point";
    EXPECT_EQ(seen[size_t(released)].mouse, QPointF(30, 20)) << "the release frame sees the release point";
    EXPECT_FALSE(seen[size_t(pressed)].released);
}

TEST(CanvasTest, AZeroSizeCanvasThatNeverPaintedStaysDetached) {
    gpu_t& gpu = canvas_gui().gpu();
    // The count is taken relative to its value at the start, so the test does not depend on how
    // many canvases are attached.
    const s32 attached = gpu.ref_count;
    QWidget window;
    auto* canvas = new NanoVGWidget(&window);
    RecordingProducer producer;
    canvas->setContentProducer(&producer);
    canvas->setGeometry(0, 0, 0, 0);
    window.resize(50, 50);
    window.show();
    // Painting by hand and then running the events covers both ways a frame could start; neither
    // may attach the canvas or reach the producer while it has no area.
    paint_canvas(*canvas);
    process_rounds(5);
    EXPECT_FALSE(canvas->isGpuAttached());
    EXPECT_EQ(gpu.ref_count, attached);
    EXPECT_TRUE(producer.calls.empty());

    // Given a size, it attaches and draws.
    canvas->setGeometry(0, 0, 30, 30);
    paint_canvas(*canvas);
    EXPECT_TRUE(canvas->isGpuAttached());
    EXPECT_EQ(gpu.ref_count, attached + 1);
    EXPECT_GE(producer.calls.size(), 1u);
}

TEST(CanvasTest, AnOptionsChangeRepaintsEveryCanvas) {
    Options& options = AppContext().options();
    const colour_t saved = options.preview.backgroundColour;
    QWidget window;
    auto* layout = new QHBoxLayout(&window);
    auto* a = new NanoVGWidget();
    auto* b = new NanoVGWidget();
    layout->addWidget(a);
    layout->addWidget(b);
    RecordingProducer producer_a, producer_b;
    a->setContentProducer(&producer_a);
    b->setContentProducer(&producer_b);
    window.resize(120, 60);
    show_and_settle(window, {&producer_a, &producer_b});

    // Taken after the window has settled, so a higher count comes from the options change and not
    // from a frame still due from showing the window.
    const size_t frames_a = producer_a.calls.size();
    const size_t frames_b = producer_b.calls.size();
    options.preview.backgroundColour = colour_t{0.0f, 0.0f, 1.0f, 1.0f};
    emit canvas_gui().optionsChanged();
    // Each canvas is compared with its own count; a sum would also pass if one canvas painted
    // twice and the other not at all.
    EXPECT_TRUE(process_until([&] {
        return producer_a.calls.size() > frames_a && producer_b.calls.size() > frames_b;
    })) << "both canvases painted again";
    EXPECT_EQ(paint_canvas(*a).pixelColor(5, 5), QColor(0, 0, 255));
    EXPECT_EQ(paint_canvas(*b).pixelColor(5, 5), QColor(0, 0, 255));
    options.preview.backgroundColour = saved;
    emit canvas_gui().optionsChanged();
}

// A 2 × 2 image of one colour, uploaded as the texture.
bool upload_colour(gputexture_t& texture, u8 red, u8 green, u8 blue) {
    // The && chain skips the remaining steps after the first failure, while both objects are
    // initialised and terminated on every path. Unlocking happens only after a successful lock,
    // and before the pixels are handed to the image.
    pixels_t pixels;
    pixels_init(pixels);
    u64 stride = 0;
    u8* ptr = nullptr;
    bool ok = pixels_alloc(pixels, 2, 2, PIXELFORMAT_RGBA_8888, ORIENTATION_None) &&
              pixels_lock(pixels, nullptr, &stride, &ptr);
    if (ok) {
        for (u32 y = 0; y < 2; ++y)
            for (u32 x = 0; x < 2; ++x) {
                // The stride is the row length in bytes as the lock reports it and may be more
                // than 2 × 4 = 8, so rows are reached through it: pixel (1, 1) starts at stride +
                // 4.
                u8* px = ptr + y * stride + x * 4;
                px[0] = red, px[1] = green, px[2] = blue, px[3] = 255;
            }
        pixels_unlock(pixels);
    }
    image_t image;
    image_init(image);
    ok = ok && image_set(image, IMAGEFORMAT_JPEG, pixels);
    ok = ok && gputexture_upload(texture, image);
    image_term(image);
    pixels_term(pixels);
    return ok;
}

TEST(CanvasTest, ACanvasThatLosesItsContextLeavesAndComesBackWithoutTheOthersLosingTextures) {
    gpu_t& gpu = canvas_gui().gpu();
    // The counts below are absolute, so no other canvas may be attached when the test starts.
    ASSERT_EQ(gpu.ref_count, 0);
    // The canvases live in separate windows so that moving the first one leaves the second's
    // window and context untouched.
    QWidget first, second;
    first.resize(60, 40);
    second.resize(60, 40);
    auto* a = new NanoVGWidget(&first);
    auto* b = new NanoVGWidget(&second);
    a->setGeometry(0, 0, 60, 40);
    b->setGeometry(0, 0, 60, 40);
    RecordingProducer producer_a, producer_b;
    a->setContentProducer(&producer_a);
    b->setContentProducer(&producer_b);
    first.show();
    second.show();
    paint_canvas(*a);

    // A photo level of the tracker, uploaded while the second canvas paints.
    gpuphoto_t* asset = nullptr;
    producer_b.draw = [&](gpu_t* g, gpuview_t*, UIState*) {
        asset = gputracker_new_asset(gpu_tracker(*g));
        ASSERT_NE(asset, nullptr);
        EXPECT_TRUE(upload_colour(asset->levels[0], 255, 0, 255));
    };
    paint_canvas(*b);
    ASSERT_EQ(gpu.ref_count, 2);
    ASSERT_NE(asset, nullptr);

    // Moved into another window, the first canvas's context is destroyed and made anew.
    QWidget third;
    third.resize(60, 40);
    third.show();
    bool lost = false;
    // Connected before the move, because afterwards context() returns a different object. The
    // signal fires while setParent runs, so the flag can be read right after it.
    QObject::connect(a->context(), &QOpenGLContext::aboutToBeDestroyed, [&] { lost = true; });
    // With this attribute on, QOpenGLWidget keeps its context when it moves to another top-level
    // window. It is off just for the move, to force the context to be destroyed, and back on at
    // once because the setting holds for the whole application.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts, false);
    a->setParent(&third);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts, true);
    EXPECT_TRUE(lost) << "the context went with the move";
    EXPECT_FALSE(a->isGpuAttached()) << "closeGPU ran when the context went";
    EXPECT_EQ(gpu.ref_count, 1);
    // QWidget::setParent hides the widget, so it must be shown again before it can paint normally.
    a->show();
    EXPECT_TRUE(gputexture_is_loaded(asset->levels[0])) << "the other canvas's textures stay";

    producer_b.draw = [&](gpu_t* g, gpuview_t* view, UIState*) {
        gputexture_t& texture = gputexture_touch(asset->levels[0]);
        gpuview_use_texture(*view, &texture);
        NVGcontext* vg = g->nanovg_ctx;
        nvgBeginPath(vg);
        nvgRect(vg, 0.0f, 0.0f, 20.0f, 20.0f);
        nvgFillPaint(vg,
                     nvgImagePattern(vg, 0.0f, 0.0f, 20.0f, 20.0f, 0.0f, gputexture_image(texture), 1.0f));
        nvgFill(vg);
    };
    // The colour matches the one uploaded before the move, so the texture's content has survived
    // and not just its loaded state.
    EXPECT_EQ(paint_canvas(*b).pixelColor(10, 10), QColor(255, 0, 255));
    producer_b.draw = nullptr;

    const size_t frames = producer_a.calls.size();
    paint_canvas(*a);
    EXPECT_TRUE(a->isGpuAttached()) << "attached again at its next frame";
    EXPECT_EQ(gpu.ref_count, 2);
    EXPECT_EQ(producer_a.calls.size(), frames + 1);
    EXPECT_TRUE(gputexture_is_loaded(asset->levels[0]));
    // An empty frame makes the second canvas's view drop its reference to the texture before the
    // asset is handed back below.
    paint_canvas(*b);
    gputracker_release_asset(gpu_tracker(gpu), asset);
}

TEST(CanvasTest, TheLastCanvasLeavingDiscardsTheRequestsOut) {
    gpu_t& gpu = canvas_gui().gpu();
    ASSERT_EQ(gpu.ref_count, 0);
    log_set_level(LOGLEVEL_Warning, LOGCATEGORY_App, true);
    // It has no parent, so the test owns the canvas and can choose the moment it leaves by
    // deleting it.
    auto* canvas = new NanoVGWidget();
    RecordingProducer producer;
    canvas->setContentProducer(&producer);
    canvas->resize(40, 30);
    canvas->show();
    gpuphoto_t* asset = nullptr;
    // Each run of this drawing makes another asset and another request. The exact counts of 1
    // below hold because one frame is painted and the event loop does not run before the canvas is
    // deleted.
    producer.draw = [&](gpu_t* g, gpuview_t*, UIState*) {
        asset = gputracker_new_asset(gpu_tracker(*g));
        ASSERT_NE(asset, nullptr);
        gpuphoto_set_file(*asset, String("/nonexistent/photo.jpg"));
        gpuphoto_request(*asset, 1u);
    };
    paint_canvas(*canvas); // the request goes out at the end of the frame
    ASSERT_EQ(array_size(gpu.tracker.requests.tasks), 1u);
    ASSERT_NE(asset, nullptr);
    // Its owner hands the asset back; it waits for its request, which the last canvas discards.
    gputracker_release_asset(gpu.tracker, asset);
    // Emptied just before the delete, so the lines counted below come from the canvas leaving.
    canvas_log().clear();
    delete canvas;
    EXPECT_EQ(gpu.ref_count, 0);
    size_t discards = 0;
    for (const LogCapture::Line& line : canvas_log().lines()) {
        if (line.category == "App" && line.level == "Warning" &&
            line.message == "discarding 1 GPU photo requests")
            discards++;
    }
    EXPECT_EQ(discards, 1u) << canvas_log().text();
    EXPECT_EQ(array_size(gpu.tracker.requests.tasks), 0u);
}

TEST(CanvasTest, AMaxTextureSizeReadWhileDetachedIsReportedAsZero) {
    gpu_t& gpu = canvas_gui().gpu();
    ASSERT_EQ(gpu.ref_count, 0);
    // The assertion counter runs on through the tests of the thread, so the difference is checked.
    // A failed assertion is reported without ending the process, and the call still returns, here
    // with 0.
    const u32 before = assert_thread_count();
    EXPECT_EQ(gpu_max_texture_size(gpu), 0u);
    EXPECT_EQ(assert_thread_count(), before + 1);
    EXPECT_NE(std::string(assert_thread_last()).find("ASSERT: obj.ref_count > 0"), std::string::npos);
}

TEST(CanvasTest, NestedFramesAreReported) {
    gpu_t& gpu = canvas_gui().gpu();
    const u32 before = assert_thread_count();
    gpu_begin(gpu);
    // The second begin finds the frame already active and adds one report. The active state is a
    // flag and not a depth, so the single gpu_end below closes the frame despite two begins.
    gpu_begin(gpu);
    EXPECT_EQ(assert_thread_count(), before + 1);
    EXPECT_NE(std::string(assert_thread_last()).find("ASSERT: obj.is_active == false"), std::string::npos);
    gpu_end(gpu);
    EXPECT_FALSE(gpu.is_active);
}

} // namespace
} // namespace qm::test
