// Live-view camera textures fed by a frame source the test plays, the input state advanced frame
// by frame, and the display orientation of photos and frames.

#include "gpu/gpu_fixture.h"

#include "qm/app/gui/gpu/displayorientation.h"
#include "qm/app/gui/gpu/gpuview.h"
#include "qm/app/gui/gpu/uistate.h"
#include "qm/core/config.h"
#include "qm/image/orientation.h"
#include "qm/schema/records.h"
#include "support/fakeclock.h"

#include <QWindow>

#include <functional>
#include <string>

namespace qm::test {
namespace {

// Checks three parts of the GUI layer that share no state with each other. For cameras, publish
// replaces the fixture's single frame and advances its stamp, and gpucamera_texture asks for that
// frame through the liveview_frame hook and uploads it when the stamp is new. For input, Qt-style
// events are handed to a UIState, beginFrame turns them into the positions and edges of one frame,
// and endFrame tells whether another frame is needed for input still waiting. The display
// orientation is checked as a plain table of cases.
class GpuCameraTest : public GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        if (HasFatalFailure()) return;
        // Leaves the frame in a state that image_term accepts, as both publish and TearDown end it
        // even when no frame was ever made.
        image_init(m_frame);
        tracker().hooks.liveview_frame = [](void* ctx, s64 camera_id, Version* stamp) -> const image_t* {
            auto* self = static_cast<GpuCameraTest*>(ctx);
            // Noted before the early return, so a test can see which camera was asked for even
            // while there is no frame.
            self->m_asked = camera_id;
            if (!self->m_hasFrame) return nullptr;
            *stamp = self->m_stamp;
            // The fixture keeps ownership; the pixels behind this pointer last until the next
            // publish or TearDown.
            return &self->m_frame;
        };
    }
    void TearDown() override {
        image_term(m_frame);
        GpuTest::TearDown();
    }
    // The camera thread publishes a new frame of width × height in colour `red`.
    void publish(u32 width, u32 height, u8 red) {
        // The old pixels are released first, because the next frame may have another size.
        image_term(m_frame);
        image_init(m_frame);
        ASSERT_TRUE(
            makeImage(m_frame, width, height, PIXELFORMAT_RGB_888, [red](u32, u32, u8* px) { px[0] = red; }));
        // Advanced only once the pixels are in place: if makeImage fails, the assertion returns
        // from publish and the old stamp stays.
        m_stamp.advance();
        m_hasFrame = true;
    }

    image_t m_frame;
    Version m_stamp;
    bool m_hasFrame = false;
    s64 m_asked = 0;
};

// Time comes from the fake clock, so the frame rate follows from exact steps. The first frame is
// at 0 ms, nine more follow up to 900 ms, and the one at 1050 ms closes the first window with ten
// frames. That frame opens the next window, which the resized frame closes at 6050 ms with a count
// of one.
TEST_F(GpuCameraTest, UploadsOnlyNewFramesInPlaceAndCountsTheLastWholeSecond) {
    FakeClock clock;
    const gputrackerstats_t& stats = tracker().stats;
    gpucamera_t* camera = gputracker_camera(tracker(), 7);
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(gputracker_camera(tracker(), 7), camera);
    EXPECT_EQ(gputracker_camera(tracker(), 0), nullptr);

    // This call also makes the tracker ask the hook, which is what sets m_asked for the next
    // check.
    EXPECT_FALSE(gputexture_is_loaded(gpucamera_texture(*camera))) << "no frame yet";
    EXPECT_EQ(m_asked, 7);

    publish(32, 16, 10);
    const gputexture_t& texture = gpucamera_texture(*camera);
    ASSERT_TRUE(gputexture_is_loaded(texture));
    // Copied by value, since the reference would show the new handle after a replacement and the
    // comparison below would prove nothing.
    const s32 id = texture.image;
    EXPECT_EQ(stats.num_uploads, 1u);
    gpucamera_texture(*camera);
    EXPECT_EQ(stats.num_uploads, 1u) << "the same frame is not uploaded again";

    // Ten frames in the first second, then one after it: the rate is ten.
    for (int i = 1; i < 10; ++i) {
        clock.advance(100, TimeUnit::Milliseconds);
        publish(32, 16, u8(10 + i));
        gpucamera_texture(*camera);
    }
    EXPECT_EQ(stats.num_uploads, 10u);
    EXPECT_EQ(camera->texture.image, id) << "same size and format: replaced in place";
    EXPECT_EQ(gpucamera_fps(*camera), 0) << "no whole second yet";
    clock.advance(150, TimeUnit::Milliseconds);
    publish(32, 16, 200);
    gpucamera_texture(*camera);
    EXPECT_EQ(gpucamera_fps(*camera), 10);

    // The feed stops: the last frame stays and so does the rate.
    clock.advance(5, TimeUnit::Seconds);
    // Polling without a new stamp neither uploads nor closes the window, although five seconds
    // have gone by.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(gputexture_is_loaded(gpucamera_texture(*camera)));
    EXPECT_EQ(gpucamera_fps(*camera), 10);
    EXPECT_EQ(stats.num_uploads, 11u);

    // A new size makes a new texture.
    publish(64, 16, 90);
    gpucamera_texture(*camera);
    EXPECT_NE(camera->texture.image, id);
    EXPECT_EQ(camera->texture.info.width, 64u);
    EXPECT_EQ(gpucamera_fps(*camera), 1) << "one frame in the window that ended";
    // The texture of the old size must be gone, or two would be counted here.
    EXPECT_EQ(stats.num_textures, 1u);
}

// Brings up the harness but makes no GL context current and no GPU record, as the input tests draw
// nothing.
class UIStateTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        GlHarness& harness = GlHarness::instance();
        ASSERT_TRUE(harness.ok()) << harness.error();
    }
};

TEST_F(UIStateTest, FramesSampleInputAndWorkOutEdges) {
    QWindow window;
    window.resize(200, 100);
    // Made with neither widget nor window; the window is set by hand below, and its 200 x 100 size
    // is what the first frame must report.
    UIState state(nullptr);
    state.m_window = &window;

    // One row is one frame: input runs before beginFrame, check between beginFrame and endFrame.
    // The rows share a single UIState, so each starts from where the one before left the mouse,
    // buttons and keys, and their order cannot be changed freely.
    struct Frame {
        const char* what;
        std::function<void(UIState&)> input;
        std::function<void(const UIState&)> check;
        bool more = false; // the frame's end took in input for one more frame
    };
    const QPointF origin(10, 10);
    const QPointF dbl(12, 14);
    const Frame frames[] = {
        {"a press, a move and a release between frames: the press reaches this frame, at its point",
         [&](UIState& s) {
             // The moves and the release come after the press, so they wait: this frame shows the
             // mouse at (10, 10), and endFrame returns true because the release is still to be
             // delivered.
             s.mousePress(origin, Qt::LeftButton);
             s.setMousePos(QPointF(13, 11));
             s.setMousePos(QPointF(14, 12));
             s.mouseRelease(QPointF(14, 12), Qt::NoButton);
         },
         [&](const UIState& s) {
             EXPECT_TRUE(s.pressed(UIBUTTON_Left));
             EXPECT_EQ(s.m_pressPos[UIBUTTON_Left], origin);
             EXPECT_EQ(s.m_mousePos, origin);
             EXPECT_EQ(s.m_width, 200.0f);
             EXPECT_EQ(s.m_height, 100.0f);
         },
         true},
        {"the release reaches the next frame, at its point", [](UIState&) {},
         [](const UIState& s) {
             EXPECT_TRUE(s.released(UIBUTTON_Left));
             EXPECT_EQ(s.m_mousePos, QPointF(14, 12));
             // From the press at (10, 10) to the release at (14, 12) gives (4, 2); the moves held
             // back earlier are part of it.
             EXPECT_EQ(s.m_mouseDelta, QPointF(4, 2));
             EXPECT_EQ(s.m_pressPos[UIBUTTON_Left], QPointF(10, 10)) << "where the button went down";
         }},
        {"a double click between frames (press, release, double click, release): the first press",
         [&](UIState& s) {
             // Four button events arrive at once and are spread over four frames, one edge in
             // each. The three rows after this one add no input and only take the next event, so
             // more stays true until the last release.
             s.mousePress(dbl, Qt::LeftButton);
             s.mouseRelease(dbl, Qt::NoButton);
             s.mouseDoubleClick(dbl, Qt::LeftButton, Qt::LeftButton);
             s.mouseRelease(dbl, Qt::NoButton);
         },
         [](const UIState& s) {
             EXPECT_TRUE(s.pressed(UIBUTTON_Left));
             EXPECT_FALSE(s.m_doubleClicked[UIBUTTON_Left]);
         },
         true},
        {"its first release", [](UIState&) {},
         [](const UIState& s) {
             EXPECT_TRUE(s.released(UIBUTTON_Left));
             EXPECT_FALSE(s.m_doubleClicked[UIBUTTON_Left]);
         },
         true},
        {"the double click's press carries the flag", [](UIState&) {},
         [&](const UIState& s) {
             EXPECT_TRUE(s.pressed(UIBUTTON_Left));
             EXPECT_TRUE(s.m_doubleClicked[UIBUTTON_Left]);
             EXPECT_EQ(s.m_doubleClickPos[UIBUTTON_Left], dbl);
         },
         true},
        {"its release", [](UIState&) {},
         [](const UIState& s) {
             EXPECT_TRUE(s.released(UIBUTTON_Left));
             EXPECT_FALSE(s.m_doubleClicked[UIBUTTON_Left]);
         }},
        {"the double click lasts one frame; Return goes down", [](UIState& s) { s.keyPress(Qt::Key_Return); },
         [](const UIState& s) {
             // The flag belongs to the frame of the second press alone; it must not linger while
             // other input comes in.
             EXPECT_FALSE(s.m_doubleClicked[UIBUTTON_Left]);
             EXPECT_TRUE(s.m_keyDown[UIKEY_Return]);
             EXPECT_TRUE(s.m_keyChanged[UIKEY_Return]);
         }},
        {"held: changed in the first frame only", [](UIState&) {},
         [](const UIState& s) {
             EXPECT_TRUE(s.m_keyDown[UIKEY_Return]);
             EXPECT_FALSE(s.m_keyChanged[UIKEY_Return]);
         }},
        {"released; Enter is not tracked",
         [](UIState& s) {
             s.keyRelease(Qt::Key_Return);
             // Qt reports the keypad's Enter apart from Return. The loop over all keys in the
             // check shows that it is not taken for another one either.
             s.keyPress(Qt::Key_Enter);
         },
         [](const UIState& s) {
             EXPECT_FALSE(s.m_keyDown[UIKEY_Return]);
             EXPECT_TRUE(s.m_keyChanged[UIKEY_Return]);
             for (u32 k = 0; k < UIKEY_Count; ++k)
                 EXPECT_FALSE(s.m_keyDown[k]) << "key " << k;
         }},
        {"right button down: pressed here, at the mouse",
         [](UIState& s) { s.mousePress(QPointF(50, 60), Qt::RightButton); },
         [](const UIState& s) {
             EXPECT_TRUE(s.pressed(UIBUTTON_Right));
             EXPECT_EQ(s.m_pressPos[UIBUTTON_Right], QPointF(50, 60));
             // The mouse was last at (12, 14), so a press at (50, 60) without a move before it
             // still gives a delta of (38, 46).
             EXPECT_EQ(s.m_mouseDelta, QPointF(38, 46)) << "from where the double click left it";
         }},
        {"dragging: down without an edge, the delta of this frame, wheel steps summed",
         [](UIState& s) {
             s.setMousePos(QPointF(55, 58));
             s.wheel(QPointF(55, 58), 1.0f);
             s.wheel(QPointF(55, 58), 2.0f);
         },
         [](const UIState& s) {
             EXPECT_TRUE(s.m_buttonDown[UIBUTTON_Right]);
             EXPECT_FALSE(s.m_buttonChanged[UIBUTTON_Right]);
             // (55, 58) less the last frame's (50, 60). The press position below stays put during
             // the drag, so a total distance can be worked out from it.
             EXPECT_EQ(s.m_mouseDelta, QPointF(5, -2));
             EXPECT_EQ(s.m_wheel, 3.0f);
             EXPECT_EQ(s.m_pressPos[UIBUTTON_Right], QPointF(50, 60));
         }},
        {"the wheel is cleared; the button goes up",
         [](UIState& s) { s.mouseRelease(QPointF(55, 58), Qt::NoButton); },
         [](const UIState& s) {
             EXPECT_EQ(s.m_wheel, 0.0f);
             EXPECT_TRUE(s.released(UIBUTTON_Right));
             EXPECT_EQ(s.m_mouseDelta, QPointF(0, 0));
             EXPECT_GE(s.m_time, s.m_frameTime);
         }},
    };
    // The return value of endFrame is compared in each row, so both a lost event and a needless
    // extra frame fail the row.
    for (const Frame& frame : frames) {
        SCOPED_TRACE(frame.what);
        frame.input(state);
        state.beginFrame();
        frame.check(state);
        EXPECT_EQ(state.endFrame(), frame.more);
    }

    // Input that comes while a frame runs (from a menu the frame opened) is the next frame's.
    state.mousePress(origin, Qt::LeftButton);
    state.beginFrame();
    EXPECT_TRUE(state.pressed(UIBUTTON_Left));
    // Arrives between beginFrame and endFrame, so the running frame must keep its press and the
    // release must not be dropped at its end.
    state.mouseRelease(QPointF(20, 20), Qt::NoButton);
    EXPECT_TRUE(state.endFrame()) << "the release waits for the next frame";
    state.beginFrame();
    EXPECT_TRUE(state.released(UIBUTTON_Left));
    EXPECT_EQ(state.m_mousePos, QPointF(20, 20));
    // Nothing is queued any more, so no further frame is asked for.
    EXPECT_FALSE(state.endFrame());
}

TEST_F(UIStateTest, WithoutWindowOrWidgetFramesAndMappingAreReported) {
    // The assertions below are provoked on purpose: they are announced to the fixture and their
    // text is captured, and the calls are expected to return normally afterwards.
    expectAssertions();
    AssertCapture capture;
    UIState state(nullptr);
    state.beginFrame();
    EXPECT_NE(capture.last().find("m_window != nullptr || m_widget != nullptr"), std::string::npos)
        << capture.last();
    const QPointF point(12.7, 3.2);
    // With nothing to map through, the point comes back unchanged, its fractions included.
    EXPECT_EQ(state.mapToGlobal(point), point);
    EXPECT_NE(capture.last().find("ASSERT: false"), std::string::npos) << capture.last();

    QWindow window;
    window.setGeometry(100, 50, 200, 100);
    state.m_window = &window;
    const u32 before = capture.count();
    // The fractions are cut off, not rounded: (12.7, 3.2) is mapped as (12, 3). The wanted value
    // comes from the window itself, so it does not depend on where the window system really placed
    // it.
    EXPECT_EQ(state.mapToGlobal(point), QPointF(window.mapToGlobal(QPoint(12, 3))));
    EXPECT_EQ(capture.count(), before);
}

// Covers which source counts and in what order the turns are combined. The records without an id
// are invalid but still carry an orientation, so using one by mistake would change the result
// instead of passing unnoticed.
TEST_F(CoreTest, DisplayOrientationCombinesPhotoCameraAndMirror) {
    PhotoRecord photo;
    photo.id = PhotoId(3);
    photo.orientation = ORIENTATION_Rotate90;
    PhotoRecord noPhoto;
    noPhoto.orientation = ORIENTATION_Rotate180;
    CameraMetadataRecord camera;
    camera.id = CameraMetadataId(2);
    camera.orientation = ORIENTATION_Rotate180;
    CameraMetadataRecord noCamera;
    noCamera.orientation = ORIENTATION_Rotate90;
    pixelinfo_t frame;
    // Differs from the orientation of every record above, so the row with a frame shows clearly
    // which source was taken.
    pixelinfo_set(frame, 10, 10, PIXELFORMAT_RGB_888, ORIENTATION_FlipY);

    struct Case {
        const pixelinfo_t* frame;
        const PhotoRecord* photo;
        const CameraMetadataRecord* camera;
        bool photoRotation, cameraRotation, mirror;
        Orientation want;
        const char* what;
    };
    // The three flags are photoRotation, cameraRotation and mirror. The first row has them all off
    // and wants no turn although both records have one. In the last row the mirror is combined
    // after the rotations; a quarter turn and a flip give different results when swapped, so that
    // order matters.
    const Case cases[] = {
        {nullptr, &photo, &camera, false, false, false, ORIENTATION_None, "nothing applied"},
        {nullptr, &photo, &camera, true, false, false, ORIENTATION_Rotate90, "the photo's"},
        {&frame, &photo, &camera, true, false, false, ORIENTATION_FlipY, "the frame's wins"},
        {nullptr, &noPhoto, &camera, true, false, false, ORIENTATION_None, "an invalid photo counts nothing"},
        {nullptr, &photo, &camera, false, true, false, ORIENTATION_Rotate180, "the camera's"},
        {nullptr, &photo, &noCamera, false, true, false, ORIENTATION_None,
         "an invalid camera counts nothing"},
        {nullptr, &photo, &camera, true, true, false,
         orientation_combine(ORIENTATION_Rotate90, ORIENTATION_Rotate180), "photo then camera"},
        {nullptr, &photo, &camera, false, false, true, ORIENTATION_FlipX, "mirrored"},
        {nullptr, &photo, &camera, true, true, true,
         orientation_combine(orientation_combine(ORIENTATION_Rotate90, ORIENTATION_Rotate180),
                             ORIENTATION_FlipX),
         "all three"},
    };
    // A failing row does not stop the loop, and its description is printed to tell the rows apart.
    for (const Case& c : cases)
        EXPECT_EQ(
            displayOrientation(c.frame, *c.photo, *c.camera, c.photoRotation, c.cameraRotation, c.mirror),
            c.want)
            << c.what;
}

} // namespace
} // namespace qm::test
