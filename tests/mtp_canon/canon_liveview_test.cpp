// The Canon live view and movie hooks against the test camera's Canon body: live view switched on
// the EVF output device (the newer EVF style and the older one), frames fetched with
// GetViewFinderData and walked block by block around a JPEG made by cjpeg, the magnified view, its
// position, focus drive steps, the depth-of-field preview and movies with the Storage held on Card.

#include "canon_fixture.h"
#include "support/childprocess.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace qm::test {
namespace {

// Drives the Canon live view and movie hooks against a test body and compares the property writes
// and operations they send, in order, with the expected ones. SetUp makes a real JPEG,
// startLiveView opens a body of a given model, and liveViewOn brings the device to "on" through a
// fed event. Frames are queued as blocks, fetched by the driver and checked through
// device.camera.liveview. Property writes pile up in the body, so writes_before marks where a
// test's own writes begin and has to be moved whenever earlier ones should no longer count.
constexpr u16 OPC_GetViewFinderData = 0x9153;
constexpr u16 OPC_DriveLens = 0x9155;
constexpr u16 OPC_Zoom = 0x9158;
constexpr u16 OPC_ZoomPosition = 0x9159;
constexpr u16 PROPC_EVFOutputDevice = 0xD1B0;
constexpr u16 PROPC_EVFMode = 0xD1B1;
constexpr u16 PROPC_DepthOfFieldPreview = 0xD1B2;
constexpr u16 PROPC_EVFRecordStatus = 0xD1B8;
constexpr u16 PROPC_LvAfSystem = 0xD1BA;

// Builds a binary PPM: the text header, then three bytes per pixel, so 48 by 32 pixels give 4608
// bytes of data. Red and green change with the pixel index, which gives the JPEG some content
// beyond a flat colour.
std::string ppm(int width, int height) {
    std::string out = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    for (int i = 0; i < width * height; ++i) {
        out += char(i % 241);
        out += char(40 + i % 7);
        out += char(180);
    }
    return out;
}

// Puts blocks end to end with no terminator, unlike canon_reply. An empty list gives an empty
// reply, which one of the frame cases uses.
Bytes join(const std::vector<Bytes>& blocks) {
    Bytes out;
    for (const Bytes& block : blocks)
        out.insert(out.end(), block.begin(), block.end());
    return out;
}

// A property write as SetDevicePropValueEx carries it.
Bytes write_of(u16 code, u32 value) {
    // The first word is the length of the whole write: three words of 4 bytes, 12.
    return le32({12, code, value});
}

// Adds a JPEG and a log of new property writes to the Canon fixture. Tests call startLiveView
// first and, where frames or lens moves are needed, liveViewOn after it.
class CanonLiveViewTest : public CanonTest {
protected:
    void SetUp() override {
        CanonTest::SetUp();
        ASSERT_TRUE(m_dir.write("frame.ppm", ppm(48, 32)));
        // Needs the cjpeg tool. If it is missing or fails, the assertion in SetUp keeps the test
        // body from running with an empty image.
        const ChildResult made = run_child(
            {"cjpeg", "-quality", "85", "-outfile", m_dir.file("frame.jpg"), m_dir.file("frame.ppm")});
        ASSERT_EQ(made.status, 0) << made.err;
        std::ifstream in(m_dir.file("frame.jpg"), std::ios::binary);
        jpeg.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ASSERT_GT(jpeg.size(), 100u);
    }
    // A live view body of the model, its EVF output device at `output`; calls and writes forgotten.
    void startLiveView(const std::string& model = "Canon EOS 5D Mark IV", u32 output = 0,
                       CanonBodyOptions options = {}) {
        options.model = model;
        options.liveview = true;
        body = std::make_unique<CanonBody>(camera, options);
        // The output value is set only on a body that is meant to have the property; a test may
        // list it as removed.
        const std::vector<u16>& removed = options.removed_properties;
        if (std::find(removed.begin(), removed.end(), PROPC_EVFOutputDevice) == removed.end())
            body->setProperty(PROPC_EVFOutputDevice, output);
        ASSERT_TRUE(open());
        ASSERT_TRUE(device.is_open || mtp_device_connect(device));
        mtp_device_update(device);
        mtp_device_reset_counters(device);
        camera.clearTransactions();
        // Taken last, so that writes made by the open and the first update are left out.
        writes_before = body->propertyWrites().size();
    }
    // Live view on without a write: the camera reports it on.
    void liveViewOn() {
        // The event has to come first: with the output already at 2, the enable call finds live
        // view on and only marks it as enabled, so no write is needed.
        ASSERT_TRUE(feed({canon_value_u32(PROPC_EVFOutputDevice, 2)}));
        ASSERT_TRUE(mtp_canon_enable_liveview(device, true));
        ASSERT_TRUE(device.camera.liveview.is_enabled);
        camera.clearTransactions();
        writes_before = body->propertyWrites().size();
    }
    std::vector<Bytes> newWrites() const {
        // Copied once, so that both iterators below belong to the same vector.
        const std::vector<Bytes> all = body->propertyWrites();
        return std::vector<Bytes>(all.begin() + long(writes_before), all.end());
    }
    // The image the driver last published, taken with its byte count because JPEG data contains
    // zero bytes.
    std::string published() const {
        const buffer_t& image = device.camera.liveview.image;
        return std::string(reinterpret_cast<const char*>(buffer_ptr(image)), size_t(buffer_num_bytes(image)));
    }
    static std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
    // Gives left, top, right and bottom, so an expected right edge is x plus width and not the
    // width itself.
    static std::vector<f32> edges(const Rect2& r) { return {r.left(), r.top(), r.right(), r.bottom()}; }

    TempDir m_dir;
    Bytes jpeg;
    // Number of writes already in the body's list when the part under test begins; newWrites
    // returns those after it.
    size_t writes_before = 0;
};

// ---- live view on and off ----

struct SwitchCase {
    const char* name;
    const char* model;
    u32 output; // the EVF output device before
    bool request;
    // Whether the body has the LvAfSystem property; without it the write to it must be left out.
    bool lv_af_system;
    // The exact writes in the order they must be sent. Empty means that the state already matches
    // and nothing may be written.
    std::vector<std::pair<u16, u32>> writes;
};

class CanonLiveViewSwitchTest : public CanonLiveViewTest, public testing::WithParamInterface<SwitchCase> {};

// Output 1 means opposite things in the two styles. For the older style 0 is off and 1 already
// counts as on; for the EVF style 1 is off and 2 is on. Switching on writes 2 in both, after
// LvAfSystem where that exists; switching off writes 0 or 1 by style.
const SwitchCase switch_cases[] = {
    {"OnOlderStyle",
     "Canon EOS 5D Mark IV",
     0,
     true,
     true,
     {{PROPC_LvAfSystem, 1}, {PROPC_EVFOutputDevice, 2}}},
    {"OnEvfStyle", "Canon EOS R5", 1, true, true, {{PROPC_LvAfSystem, 1}, {PROPC_EVFOutputDevice, 2}}},
    {"OnWithoutLvAfSystem", "Canon EOS R5", 0, true, false, {{PROPC_EVFOutputDevice, 2}}},
    {"OffOlderStyle", "Canon EOS 5D Mark IV", 2, false, true, {{PROPC_EVFOutputDevice, 0}}},
    {"OffEvfStyle", "Canon EOS R5", 2, false, true, {{PROPC_EVFOutputDevice, 1}}},
    {"AlreadyOnOlderStyle", "Canon EOS 5D Mark IV", 1, true, true, {}},
    {"AlreadyOffEvfStyle", "Canon EOS R5", 1, false, true, {}},
    {"AlreadyOnEvfStyle", "Canon EOS R5", 2, true, true, {}},
};

INSTANTIATE_TEST_SUITE_P(Switches, CanonLiveViewSwitchTest, testing::ValuesIn(switch_cases),
                         [](const testing::TestParamInfo<SwitchCase>& info) {
                             return std::string(info.param.name);
                         });

// The request must succeed even when no write is needed, and both the reported state and the
// wanted state must follow it.
TEST_P(CanonLiveViewSwitchTest, LiveViewIsSwitchedOnTheEvfOutputDevice) {
    const SwitchCase& c = GetParam();
    CanonBodyOptions options;
    if (!c.lv_af_system) options.removed_properties = {PROPC_LvAfSystem};
    startLiveView(c.model, c.output, options);
    EXPECT_EQ(device.canon.evf_style, std::string(c.model) == "Canon EOS R5");
    EXPECT_TRUE(mtp_device_enable_liveview(device, c.request));
    std::vector<Bytes> expected;
    for (const auto& [code, value] : c.writes)
        expected.push_back(write_of(code, value));
    EXPECT_EQ(newWrites(), expected);
    EXPECT_EQ(device.camera.liveview.is_enabled, c.request);
    // The wish is kept apart from the state the camera reports, so both are checked.
    EXPECT_EQ(device.liveview_wanted, c.request);
}

TEST_F(CanonLiveViewTest, ARefusedSwitchKeepsTheCameraState) {
    startLiveView();
    // Switching on takes two writes here. With after = 1 the first, to LvAfSystem, goes through
    // and the second, to the output device, is refused.
    camera.addFault({.operation = OPC_SetDevicePropValueEx, .after = 1, .response = 0x2019});
    EXPECT_FALSE(mtp_canon_enable_liveview(device, true)) << "the EVF output write fails";
    EXPECT_FALSE(device.camera.liveview.is_enabled);
}

// The missing property keeps the hook from being installed, and the function also refuses when
// called directly.
TEST_F(CanonLiveViewTest, WithoutTheEvfOutputDeviceThereIsNoLiveView) {
    startLiveView("Canon EOS 5D Mark IV", 0, {.removed_properties = {PROPC_EVFOutputDevice}});
    EXPECT_EQ(device.hooks.enable_liveview, nullptr);
    EXPECT_FALSE(mtp_canon_enable_liveview(device, true)) << "no EVF output device";
}

// ---- frames ----

struct FrameCase {
    const char* name;
    std::vector<Bytes> blocks;
    // Whether the frame counter goes up by one, which takes at least one image block. Two images
    // in one reply still count once.
    bool counted;
    u32 sensor_width, sensor_height;
    // Left, top, right and bottom of the focus region; its left and top also become the stored
    // live view offset.
    std::vector<f32> af;
    // The visible part of the sensor: the whole sensor normally, the focus region when zoomed.
    std::vector<f32> sensor_region;
    bool zoom;
};

class CanonLiveViewFrameTest : public CanonLiveViewTest, public testing::WithParamInterface<FrameCase> {};

// The JPEG block is added by the test where a case says "image".
const Bytes IMAGE_MARK = {0xFF};

// Block 13 holds x, y, width and height: 100, 200, 300, 400 gives the edges 100, 200, 400, 600.
// Without it the region is a fifth of the sensor, placed at the position from block 5 or else at
// the origin: 6000 by 4000 gives 1200 by 800, and at 40, 50 the right and bottom edges are 1240
// and 850. Block 14 holds the sensor size. A 5 in block 4 means zoomed, a 1 does not.
const FrameCase frame_cases[] = {
    {"EveryBlock",
     {IMAGE_MARK, canon_lv_words(4, {1}), canon_lv_words(5, {40, 50}), canon_lv_words(8, {0, 0}),
      canon_lv_words(13, {100, 200, 300, 400}), canon_lv_words(14, {6000, 4000}),
      canon_lv_words(77, {1, 2, 3})},
     true,
     6000,
     4000,
     {100, 200, 400, 600},
     {0, 0, 6000, 4000},
     false},
    {"WithoutSensorBlockTheModelSize",
     {IMAGE_MARK, canon_lv_words(13, {10, 20, 30, 40})},
     true,
     5000,
     3000,
     {10, 20, 40, 60},
     {0, 0, 5000, 3000},
     false},
    {"WithoutFrameAFifthAtThePosition",
     {IMAGE_MARK, canon_lv_words(5, {40, 50}), canon_lv_words(14, {6000, 4000})},
     true,
     6000,
     4000,
     {40, 50, 1240, 850},
     {0, 0, 6000, 4000},
     false},
    {"WithoutFrameOrPositionAFifthAtTheOrigin",
     {IMAGE_MARK, canon_lv_words(14, {6000, 4000})},
     true,
     6000,
     4000,
     {0, 0, 1200, 800},
     {0, 0, 6000, 4000},
     false},
    {"ZoomedTheSensorRegionIsTheAfRegion",
     {IMAGE_MARK, canon_lv_words(4, {5}), canon_lv_words(13, {100, 200, 300, 400}),
      canon_lv_words(14, {6000, 4000})},
     true,
     6000,
     4000,
     {100, 200, 400, 600},
     {100, 200, 400, 600},
     true},
    {"NoImageNoFrameCounted",
     {canon_lv_words(14, {6000, 4000})},
     false,
     6000,
     4000,
     {0, 0, 1200, 800},
     {0, 0, 6000, 4000},
     false},
    {"TwoImagesOneFrame",
     {IMAGE_MARK, IMAGE_MARK, canon_lv_words(14, {600, 400})},
     true,
     600,
     400,
     {0, 0, 120, 80},
     {0, 0, 600, 400},
     false},
    {"EmptyReply", {}, false, 5000, 3000, {0, 0, 1000, 600}, {0, 0, 5000, 3000}, false},
    {"BlockOfSizeZeroCountsAsEight",
     {le32({0, 99}), IMAGE_MARK, canon_lv_words(14, {6000, 4000})},
     true,
     6000,
     4000,
     {0, 0, 1200, 800},
     {0, 0, 6000, 4000},
     false},
    {"BlockOfSizeFiveCountsAsEight",
     {le32({5, 4}), IMAGE_MARK, canon_lv_words(14, {6000, 4000})},
     true,
     6000,
     4000,
     {0, 0, 1200, 800},
     {0, 0, 6000, 4000},
     false},
    {"ShortBlocksAreNotRead",
     {IMAGE_MARK, le32({12, 14, 6000}), le32({16, 13, 7, 8})},
     true,
     5000,
     3000,
     {0, 0, 1000, 600},
     {0, 0, 5000, 3000},
     false},
};

// The last three cases guard the walk itself. Sizes 0 and 5 are smaller than a header and count as
// 8, otherwise the walk would stand still or go out of step. In the last case block 14 has one of
// its two words and block 13 two of its four, so both are ignored and the defaults apply.
INSTANTIATE_TEST_SUITE_P(Frames, CanonLiveViewFrameTest, testing::ValuesIn(frame_cases),
                         [](const testing::TestParamInfo<FrameCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_P(CanonLiveViewFrameTest, FramesAreWalkedBlockByBlock) {
    const FrameCase& c = GetParam();
    startLiveView();
    // The fallback size for replies without block 14. It differs from the sizes in the blocks, so
    // a result shows which source was used.
    device.sensor_width = 5000;
    device.sensor_height = 3000;
    liveViewOn();
    // The case tables are built before SetUp has made the JPEG, so they hold a marker that is
    // replaced by the real image block here.
    std::vector<Bytes> blocks;
    for (const Bytes& block : c.blocks)
        blocks.push_back(block == IMAGE_MARK ? canon_lv_image(jpeg) : block);
    body->queueViewFinder(join(blocks));
    // The counter is compared with its value before the fetch, so only this reply is judged.
    const u32 frames = device.camera.liveview.num_frames;
    mtp_canon_get_liveview_image(device);
    EXPECT_EQ(calls(OPC_GetViewFinderData), 1u);
    EXPECT_EQ(paramsOf(OPC_GetViewFinderData), (std::vector<std::vector<u32>>{{0x00100000}}));
    EXPECT_EQ(device.camera.liveview.num_frames, frames + (c.counted ? 1 : 0));
    // Without an image there is nothing published to compare; the regions are still checked below.
    if (c.counted) {
        ASSERT_TRUE(m_dir.write("published.jpg", published()));
        EXPECT_EQ(run_child({"cmp", m_dir.file("published.jpg"), m_dir.file("frame.jpg")}).status, 0)
            << "the frame is the camera's JPEG";
    }
    const cameraliveview_t& lv = device.camera.liveview;
    EXPECT_EQ(lv.sensor_width, c.sensor_width);
    EXPECT_EQ(lv.sensor_height, c.sensor_height);
    EXPECT_EQ(edges(lv.af_region), c.af);
    EXPECT_EQ(edges(lv.sensor_region), c.sensor_region);
    EXPECT_EQ(lv.zoom_is_enabled, c.zoom);
    // Later position moves start from this offset, so it has to follow the region of the last
    // frame.
    EXPECT_EQ(device.canon.liveview_offset_x, s32(c.af[0]));
    EXPECT_EQ(device.canon.liveview_offset_y, s32(c.af[1]));
}

// The size word claims 5000 bytes more than were sent. The image must end where the reply ends,
// and the frame still counts.
TEST_F(CanonLiveViewTest, AnImageBlockClaimingMoreThanTheReplyIsCut) {
    startLiveView();
    liveViewOn();
    Bytes block = canon_lv_image(jpeg);
    const u32 claimed = u32(block.size() + 5000);
    // Overwrites just the leading size word and leaves the type and the image bytes as they were.
    std::memcpy(block.data(), &claimed, 4);
    body->queueViewFinder(block);
    mtp_canon_get_liveview_image(device);
    EXPECT_EQ(published(), text(jpeg)) << "nothing past the reply";
    EXPECT_EQ(device.camera.liveview.num_frames, 1u);
}

// Two different reasons for no frame: with live view off no request is sent at all, while with
// live view on but no frame queued the request is sent and the camera's refusal is tolerated
// without a logged error.
TEST_F(CanonLiveViewTest, NoFrameIsFetchedWhileLiveViewIsOffOrNotReady) {
    startLiveView();
    mtp_canon_get_liveview_image(device);
    EXPECT_EQ(calls(OPC_GetViewFinderData), 0u) << "live view is off";
    liveViewOn();
    LogCapture log(LOGCATEGORY_Camera);
    mtp_canon_get_liveview_image(device);
    EXPECT_EQ(calls(OPC_GetViewFinderData), 1u);
    EXPECT_EQ(device.camera.liveview.num_frames, 0u);
    EXPECT_EQ(device.minor_errors, 0) << "ObjectNotReady before the first frame is expected";
    EXPECT_TRUE(log.messages(LOGLEVEL_Error).empty()) << log.text();
}

// ---- zoom, position, focus steps, depth of field ----

TEST_F(CanonLiveViewTest, ZoomNeedsLiveViewAndAnIdleCamera) {
    startLiveView();
    EXPECT_FALSE(mtp_canon_enable_liveview_zoom(device, true)) << "live view is off";
    liveViewOn();
    EXPECT_TRUE(mtp_device_enable_liveview_zoom(device, true));
    EXPECT_TRUE(mtp_device_enable_liveview_zoom(device, false));
    // Zoom on sends 5 and zoom off sends 1; the refused call made while live view was off has left
    // no trace.
    EXPECT_EQ(paramsOf(OPC_Zoom), (std::vector<std::vector<u32>>{{5}, {1}}));
    // Status 1 makes the camera busy. The next call must fail before anything is sent, so the
    // count stays at 2.
    ASSERT_TRUE(feed({canon_camera_status(1)}));
    EXPECT_FALSE(mtp_canon_enable_liveview_zoom(device, true)) << "the camera is busy";
    EXPECT_EQ(calls(OPC_Zoom), 2u);
}

// Moves are relative to the offset of the last frame and not to the previous move, and a
// coordinate does not go below 0.
TEST_F(CanonLiveViewTest, ThePositionMovesFromTheLastFrame) {
    startLiveView();
    EXPECT_FALSE(mtp_canon_set_liveview_position(device, 1, 1)) << "live view is off";
    liveViewOn();
    body->queueViewFinder(join({canon_lv_image(jpeg), canon_lv_words(13, {100, 100, 50, 50})}));
    mtp_canon_get_liveview_image(device);
    // From the offset 100, 100 the first move gives 110 and -400, which is raised to 0. The second
    // gives 80 and 130; had it built on the first, it would have been 90 and 30.
    EXPECT_TRUE(mtp_device_set_liveview_position(device, 10, -500));
    EXPECT_TRUE(mtp_device_set_liveview_position(device, -20, 30));
    EXPECT_EQ(paramsOf(OPC_ZoomPosition), (std::vector<std::vector<u32>>{{110, 0}, {80, 130}}));
}

TEST_F(CanonLiveViewTest, FocusStepsDriveTheLens) {
    startLiveView();
    EXPECT_FALSE(mtp_canon_move_liveview_focus(device, FOCUSSTEP_Near1)) << "live view is off";
    liveViewOn();
    // Walks the steps in the order of the enum, so the parameters expected below depend on that
    // order: three near steps as 1 to 3, then the other three with bit 0x8000 added.
    for (u8 step = FOCUSSTEP_Near1; step < FOCUSSTEP_Count; ++step)
        EXPECT_TRUE(mtp_device_move_liveview_focus(device, FocusStep(step)));
    EXPECT_EQ(paramsOf(OPC_DriveLens),
              (std::vector<std::vector<u32>>{{1}, {2}, {3}, {0x8001}, {0x8002}, {0x8003}}));
    // FOCUSSTEP_Count is no step. It must raise one assertion, return false and leave the lens
    // alone, so the call count stays at 6.
    expectAssertions();
    AssertCapture asserts;
    EXPECT_FALSE(mtp_canon_move_liveview_focus(device, FOCUSSTEP_Count));
    EXPECT_EQ(asserts.count(), 1u);
    EXPECT_EQ(calls(OPC_DriveLens), 6u);
}

// The setting is written only when it differs from what the camera last reported: three calls, but
// two writes.
TEST_F(CanonLiveViewTest, DepthOfFieldIsWrittenAndShownInTheStatus) {
    startLiveView();
    liveViewOn();
    EXPECT_TRUE(mtp_device_enable_liveview_dof(device, true));
    EXPECT_TRUE(device.camera.liveview.dof_is_enabled);
    // Reads the new value back into the property. Without this the next call would have nothing to
    // tell it that the preview is already on.
    ASSERT_TRUE(mtp_canon_get_event(device)); // the camera's echo
    EXPECT_TRUE(mtp_device_enable_liveview_dof(device, true)) << "already on";
    EXPECT_TRUE(mtp_device_enable_liveview_dof(device, false));
    EXPECT_FALSE(device.camera.liveview.dof_is_enabled);
    EXPECT_EQ(newWrites(), (std::vector<Bytes>{write_of(PROPC_DepthOfFieldPreview, 1),
                                               write_of(PROPC_DepthOfFieldPreview, 0)}));
    // The status follows the camera: the preview counts only while live view is on.
    ASSERT_TRUE(feed({canon_value_u32(PROPC_DepthOfFieldPreview, 1)}));
    mtp_canon_update_liveview(device);
    EXPECT_TRUE(device.camera.liveview.dof_is_enabled);
    // The preview property itself still says 1; the shown status goes off because live view does.
    ASSERT_TRUE(feed({canon_value_u32(PROPC_EVFOutputDevice, 0)}));
    mtp_canon_update_liveview(device);
    EXPECT_FALSE(device.camera.liveview.is_enabled);
    EXPECT_FALSE(device.camera.liveview.dof_is_enabled);
}

// ---- movies ----

TEST_F(CanonLiveViewTest, AMovieHoldsTheStorageOnCardUntilItStops) {
    startLiveView();
    // Mode 2 is what makes video supported here, and the movie call below relies on it.
    ASSERT_TRUE(feed({canon_value_u32(PROPC_EVFMode, 2)})) << "movie mode: video supported";
    ASSERT_TRUE(device.camera.video.is_supported);
    const u8 storage = CAMERAPROPERTYTYPE_Storage;
    ASSERT_EQ(setting(storage), "Disk");
    ASSERT_TRUE(mtp_device_enable_video(device, true, 20));
    // The order matters: the destination goes to the card first, then live view is switched on
    // with its two writes, and recording starts last.
    EXPECT_EQ(newWrites(),
              (std::vector<Bytes>{write_of(PROPC_CaptureDestination, 1), write_of(PROPC_LvAfSystem, 1),
                                  write_of(PROPC_EVFOutputDevice, 2), write_of(PROPC_EVFRecordStatus, 4)}));
    EXPECT_TRUE(device.canon.video_destination_override);
    EXPECT_TRUE(device.camera.video.is_enabled);
    EXPECT_TRUE(device.camera.liveview.is_enabled);
    mtp_device_update(device); // the camera's echoes
    EXPECT_EQ(setting(storage), "Card");
    EXPECT_FALSE(device.camera.properties[storage].is_writeable) << "read-only while recording";
    // Clears the first task and moves the write mark, so the check after the stop sees the stop's
    // own writes.
    mtp_device_reset_counters(device);
    writes_before = body->propertyWrites().size();

    ASSERT_TRUE(mtp_device_enable_video(device, false, 21));
    // Stopping writes the record status and nothing else. The destination is not written back, so
    // the Storage stays on Card but can be changed again.
    EXPECT_EQ(newWrites(), (std::vector<Bytes>{write_of(PROPC_EVFRecordStatus, 0)}));
    EXPECT_FALSE(device.canon.video_destination_override);
    EXPECT_FALSE(device.camera.video.is_enabled);
    mtp_device_update(device);
    EXPECT_EQ(setting(storage), "Card") << "as the camera reports it";
    EXPECT_TRUE(device.camera.properties[storage].is_writeable);
}

TEST_F(CanonLiveViewTest, TheRecordStatusDecidesVideoSupportAndEndsTheOverride) {
    struct Case {
        u32 record;
        u32 mode;
        bool supported;
        bool recording;
    };
    // Record status 4 is a running recording and 3 means supported but idle. With 0 the mode
    // decides: 2 is supported, 0 is not. Status 1 with mode 0 is not supported either.
    const Case cases[] = {{4, 0, true, true},
                          {3, 0, true, false},
                          {0, 2, true, false},
                          {0, 0, false, false},
                          {1, 0, false, false}};
    startLiveView();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.record) + " " + std::to_string(c.mode));
        // Set anew in each pass, because the cases without a recording clear it.
        device.canon.video_destination_override = true;
        ASSERT_TRUE(
            feed({canon_value_u32(PROPC_EVFRecordStatus, c.record), canon_value_u32(PROPC_EVFMode, c.mode)}));
        // Cleared so that a non-zero value afterwards must come from the update. With status 4 it
        // stays 0 and the override stays set; in the other cases the override ends and the
        // destination is marked to be read again.
        prop(PROPC_CaptureDestination)->value_stale = 0;
        mtp_canon_update_video(device);
        EXPECT_EQ(prop(PROPC_CaptureDestination)->value_stale != 0, !c.recording)
            << "the capture destination is read again when the override ends";
        EXPECT_EQ(device.camera.video.is_supported, c.supported);
        EXPECT_EQ(device.camera.video.is_enabled, c.recording);
        EXPECT_EQ(device.canon.video_destination_override, c.recording)
            << "only a recording keeps the override";
    }
}

// As with live view, the hook is left out when its property is missing, and direct calls must cope
// with that: the update reports no support and the enable call returns false.
TEST_F(CanonLiveViewTest, WithoutTheRecordStatusThereIsNoVideo) {
    startLiveView("Canon EOS 5D Mark IV", 0, {.removed_properties = {PROPC_EVFRecordStatus}});
    EXPECT_EQ(device.hooks.update_video, nullptr);
    mtp_canon_update_video(device);
    EXPECT_FALSE(device.camera.video.is_supported) << "no record status";
    EXPECT_FALSE(mtp_canon_enable_video(device, true));
}

} // namespace
} // namespace qm::test
