// The Sony Alpha live view, focus and power zoom against the Sony Alpha test body: the zoom window
// over the sensor, frames found behind headers of several lengths, zoom on and off, the window
// moved, focus steps, and a power zoom lens driven to its target by timed pulses.

#include "mtp_sony/sony_fixture.h"
#include "qm/core/timehooks.h"
#include "qm/mtp/sony/mtpsony.h"
#include "support/childprocess.h"
#include "support/logcapture.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace qm::test {
namespace {

// Calls the Sony live view, zoom, focus and power zoom functions on a device connected to a
// simulated camera body, then compares device state, log lines and what the camera received. The
// fixture makes a small JPEG for each test and puts waits on a test clock. startLiveView opens and
// connects the body and clears the records; liveViewOn must follow where live view has to be on.
// Tests then change the body, run cycle() so the device reads it, and make the call. Property
// writes and device commands are recorded separately, so each record has to be cleared on its own.
constexpr u16 PROP_LiveviewZoom = 0xD254;
constexpr u16 PROP_ZoomScale = 0xD25C;
constexpr u16 OP_GetObject = 0x1009;

// Packs a zoom the way the property holds it: scale in the upper 32 bits, x in bits 16 to 31, y in
// the low 16. For example scale 0 at (320, 240) gives 0x014000F0. Nothing is masked, so x and y
// must stay below 65536 or they spill into the field above.
u64 zoom_value(u64 scale, u64 x, u64 y) {
    return (scale << 32) | (x << 16) | y;
}

class SonyLiveViewTest : public SonyTest {
protected:
    void SetUp() override {
        // The base fixture goes first because m_folder and the camera objects used below belong to
        // it. If an assertion here fails, the test body is skipped but TearDown still runs, so
        // TearDown must cope with a half-finished setup.
        SonyTest::SetUp();
        const std::string ppm_path = m_folder.file("frame.ppm");
        std::string ppm = "P6\n64 48\n255\n";
        // One pass per pixel in red, green, blue order. The largest green value is 47 * 5 = 235
        // and blue runs from 200 down to 101, so all three fit in a byte. The varied content gives
        // the encoder something more than a flat picture.
        for (int i = 0; i < 64 * 48; ++i) {
            ppm += char(i % 251);
            ppm += char((i / 64) * 5);
            ppm += char(200 - i % 100);
        }
        ASSERT_TRUE(m_folder.write("frame.ppm", ppm));
        const std::string out = m_folder.file("frame.jpg");
        // The picture comes from a real encoder, so the frame has genuine markers and tables,
        // which the offset search tests depend on. cjpeg must be installed, otherwise the status
        // check below fails and prints its error output.
        const ChildResult made = run_child({"cjpeg", "-quality", "80", "-outfile", out, ppm_path});
        ASSERT_EQ(made.status, 0) << made.err;
        std::ifstream in(out, std::ios::binary);
        jpeg.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ASSERT_GT(jpeg.size(), 100u);
        // The clock pointer is set before the sleeper is installed, so a wait that reaches
        // sleep_on_clock finds a clock. g_sleeps_ms is emptied because it is shared between tests
        // and the pulse lengths are compared exactly.
        g_clock = &clock;
        g_sleeps_ms.clear();
        time_set_sleeper(sleep_on_clock);
    }
    void TearDown() override {
        // Undone in the reverse order of SetUp: the sleeper goes first, so no wait can reach it
        // after the clock pointer has been cleared.
        time_set_sleeper(nullptr);
        g_clock = nullptr;
        SonyTest::TearDown();
    }
    // A body with LiveviewZoom (the enumeration's scales) and ZoomScale on a sensor of the size.
    void startLiveView(u64 zoom, std::vector<u64> scales = {11, 20, 59}, u32 width = 6000, u32 height = 4000,
                       SonyBodyOptions options = {}) {
        // The enumeration entries carry a scale with position (0, 0), while the current value
        // passed in zoom may carry a real position. Code that picks a scale from the list
        // therefore has to take the position from the current value.
        std::vector<u64> values;
        for (const u64 scale : scales)
            values.push_back(zoom_value(scale, 0, 0));
        ASSERT_TRUE(openBody(options, [&](SonyBody& b) {
            b.setProp(
                {.code = PROP_LiveviewZoom, .type = MTPDATATYPE_UINT64, .current = zoom, .values = values});
            b.setProp({.code = PROP_ZoomScale, .type = MTPDATATYPE_UINT32, .current = 1000, .form = 0});
            // Position 50 and a speed of 0 positions per millisecond: the lens stands still
            // however long a pulse lasts. Tests that need a moving lens call setLens again
            // afterwards.
            b.setLens(50, 0.0);
        }));
        // The sensor size is placed on the device before it connects and before the first cycle,
        // so it is there when the zoom window is first worked out.
        device.sensor_width = s32(width);
        device.sensor_height = s32(height);
        ASSERT_TRUE(mtp_device_connect(device));
        cycle();
        // Connecting and the first cycle leave their own traffic behind. Clearing it here means
        // that the writes and commands a test compares come from its own calls. An ASSERT that
        // fails earlier returns from this helper but does not end the calling test.
        mtp_device_reset_counters(device);
        camera.clearTransactions();
        body->clearCommands();
    }
    void liveViewOn() {
        ASSERT_TRUE(mtp_device_enable_liveview(device, true));
        // Switching live view on may send something itself. Dropping it lets the zoom tests
        // compare writes() with an exact list.
        camera.clearTransactions();
    }
    // Rebuilds each written value from its payload, lowest byte first, and pairs it with the
    // property code from the first parameter. The bytes D0 07 00 00 become 0x7D0, which is 2000.
    // Bytes past the eighth are ignored, and the payload width is lost: a test that cares about
    // the width must look at the transaction itself.
    std::vector<std::pair<u16, u64>> writes() const {
        std::vector<std::pair<u16, u64>> out;
        for (const TestTransaction& t : camera.transactions()) {
            if (t.code != OP_SetDevicePropValueEx) continue;
            u64 bits = 0;
            for (size_t i = 0; i < t.data_out.size() && i < 8; ++i)
                bits |= u64(t.data_out[i]) << (8 * i);
            out.emplace_back(u16(t.params.at(0)), bits);
        }
        return out;
    }
    // Builds the payload the camera hands out: the given header bytes, then the whole JPEG. The
    // length of the header is therefore the offset the search has to find.
    Bytes framed(const Bytes& header) const {
        Bytes out = header;
        out.insert(out.end(), jpeg.begin(), jpeg.end());
        return out;
    }
    // Copies the image buffer by its byte count, so zero bytes inside the JPEG do not end the
    // string early.
    std::string storedFrame() const {
        const buffer_t& image = device.camera.liveview.image;
        return std::string(reinterpret_cast<const char*>(buffer_ptr(image)), size_t(buffer_num_bytes(image)));
    }
    // The stored frame and the JPEG compared by cmp.
    void expectFrameIsTheJpeg() {
        // Both pictures are written to the test's folder because cmp works on files. It exits with
        // 0 when they are identical and otherwise prints the first difference, which ends up in
        // the failure message. One lost or extra byte at either end fails too.
        ASSERT_TRUE(m_folder.write("stored.jpg", storedFrame()));
        const ChildResult same = run_child({"cmp", m_folder.file("stored.jpg"), m_folder.file("frame.jpg")});
        EXPECT_EQ(same.status, 0) << same.out << same.err;
    }
    // The power zoom task's result once it finished; -1 while it runs.
    s32 zoomResult(s32 task_id) const {
        // The first entry with the id is used, so each request in a test needs an id of its own. A
        // finished move reads 1 for success or 0 for failure, which leaves -1 free to mean that no
        // result exists yet.
        for (const mtpdevicetask_t& task : device.completed_tasks)
            if (task.task_id == task_id) return task.result;
        return -1;
    }
    Bytes jpeg;
};

// ---- geometry ----

TEST_F(SonyLiveViewTest, TheZoomWindowLiesOnTheSensor) {
    struct Case {
        const char* what;
        u32 width, height;
        u64 zoom;
        bool zoom_on;
        Rect2 region;
    };
    // The position lies on a 640 by 480 grid and scale 50 shows 10/50 of each side. On 6000 by
    // 4000 the window is 1200 by 800, and (320, 240) maps to the centre (3000, 2000), giving 2400
    // to 3600 and 1600 to 2400. At a corner the window keeps its size and is pushed back inside.
    // Scale 5 would ask for twice the sensor, so the whole sensor is expected while zoom still
    // counts as on.
    const Case cases[] = {
        {"centred", 6000, 4000, zoom_value(50, 320, 240), true, Rect2::fromEdges(2400, 1600, 3600, 2400)},
        {"top left kept inside", 6000, 4000, zoom_value(50, 0, 0), true, Rect2::fromEdges(0, 0, 1200, 800)},
        {"bottom right kept inside", 6000, 4000, zoom_value(50, 640, 480), true,
         Rect2::fromEdges(4800, 3200, 6000, 4000)},
        {"a scale below 10", 6000, 4000, zoom_value(5, 320, 240), true, Rect2::fromEdges(0, 0, 6000, 4000)},
        {"zoom off", 6000, 4000, zoom_value(0, 320, 240), false, Rect2::fromEdges(0, 0, 6000, 4000)},
        {"no sensor size", 0, 0, zoom_value(50, 320, 240), true, Rect2::fromEdges(0, 0, 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        startLiveView(c.zoom, {11, 20, 59}, c.width, c.height);
        liveViewOn();
        mtp_sony_update_liveview(device);
        const cameraliveview_t& lv = device.camera.liveview;
        EXPECT_TRUE(lv.is_enabled);
        EXPECT_EQ(lv.zoom_is_enabled, c.zoom_on);
        EXPECT_EQ(lv.sensor_width, c.width);
        EXPECT_EQ(lv.sensor_height, c.height);
        // The sensor region stays the full sensor in each case; the zoom shows in af_region alone.
        EXPECT_EQ(lv.sensor_region, Rect2::fromEdges(0, 0, f32(c.width), f32(c.height)));
        EXPECT_EQ(lv.af_region, c.region) << lv.af_region.left() << " " << lv.af_region.top() << " "
                                          << lv.af_region.right() << " " << lv.af_region.bottom();
    }
}

TEST_F(SonyLiveViewTest, AnA6000HasNoLiveView) {
    startLiveView(0, {11}, 6000, 4000, {.model = "ILCE-6000"});
    // For this model the live view hooks are left empty, so the generic enable call has nothing to
    // run and returns false. The power zoom hook is checked as well, since dropping live view must
    // not take the lens control with it.
    EXPECT_EQ(device.hooks.enable_liveview, nullptr);
    EXPECT_EQ(device.hooks.enable_liveview_zoom, nullptr);
    EXPECT_FALSE(device.camera.liveview.is_supported);
    EXPECT_FALSE(mtp_device_enable_liveview(device, true));
    EXPECT_EQ(device.hooks.powerzoom_to, mtp_sony_powerzoom_to) << "the power zoom is not live view";
}

// ---- frames ----

TEST_F(SonyLiveViewTest, TheFrameIsFoundOnceBehindItsHeader) {
    struct Case {
        size_t header;
        bool logged;
    };
    // With no header the JPEG starts at offset 0, where the device looks to begin with, so no
    // search is logged. Headers of 7 and 300 zero bytes need a search, and the log line must name
    // exactly that length.
    for (const Case c : {Case{0, false}, Case{7, true}, Case{300, true}}) {
        SCOPED_TRACE(c.header);
        restart();
        startLiveView(0);
        liveViewOn();
        body->setLiveView(framed(Bytes(c.header, 0)));
        LogCapture log(LOGCATEGORY_Camera);
        mtp_sony_get_liveview_image(device);
        const std::string found =
            "5012345] Sony live view offset found at: " + std::to_string(c.header) + " - JPEG";
        EXPECT_EQ(log.count(LOGLEVEL_Info, found.c_str()), c.logged ? 1u : 0u) << log.text();
        EXPECT_EQ(device.camera.liveview.num_frames, 1u);
        expectFrameIsTheJpeg();
        // The same payload is read a second time. The count of log lines must not grow while
        // num_frames does, which shows that the frame was taken at the held offset without a new
        // search.
        mtp_sony_get_liveview_image(device);
        EXPECT_EQ(log.count(LOGLEVEL_Info, found.c_str()), c.logged ? 1u : 0u) << "the offset is reused";
        EXPECT_EQ(device.sony.liveview_offset, c.header);
        EXPECT_EQ(device.camera.liveview.num_frames, 2u);
        expectFrameIsTheJpeg();
    }
}

TEST_F(SonyLiveViewTest, AStrayJpegStartIsSkipped) {
    startLiveView(0);
    liveViewOn();
    Bytes header(40, 0);
    // FF D8 FF looks like the start of a JPEG, but the 00 after it is no valid marker. Placed at
    // 12 in a header of 40 bytes, it has to be passed over and logged as skipped, after which the
    // search goes on to the real start at 40.
    const u8 stray[] = {0xFF, 0xD8, 0xFF, 0x00, 0x12, 0x34};
    std::copy(std::begin(stray), std::end(stray), header.begin() + 12);
    body->setLiveView(framed(header));
    LogCapture log(LOGCATEGORY_Camera);
    mtp_sony_get_liveview_image(device);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "5012345] skipping Sony live view offset at: 12 - JPEG"), 1u)
        << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "5012345] Sony live view offset found at: 40 - JPEG"), 1u)
        << log.text();
    expectFrameIsTheJpeg();
}

// The held offset is kept only where a JPEG starts: after the camera's header changes, bytes of
// another kind at the held offset make the search start again.
TEST_F(SonyLiveViewTest, AHeldOffsetIsKeptOnlyWhereAJpegStarts) {
    // The first position inside the JPEG's tables that the former four-byte TGA rule took for an
    // image ("x 01 {1,2,3,9,10,11}", as in the standard Huffman tables).
    size_t table = 0;
    // Starts at 2 to step over the JPEG's own start marker, which also leaves 0 free to mean that
    // nothing was found. The loop ends at the first match.
    for (size_t i = 2; i + 2 < jpeg.size() && table == 0; ++i) {
        const u8 type = jpeg[i + 2];
        if (jpeg[i + 1] == 1 &&
            (type == 1 || type == 2 || type == 3 || type == 9 || type == 10 || type == 11))
            table = i;
    }
    ASSERT_NE(table, 0u) << "the JPEG has no such table bytes";
    constexpr size_t shorter = 20;
    // With a header of 20 bytes, payload position held is JPEG position held - 20, which is table.
    // The old offset then lands exactly on the table bytes. For a table at 180, held is 200, and
    // 200 - 20 is 180 again.
    const size_t held = table + shorter;
    // The header runs 60 bytes past held, so the TIFF bytes copied to held lie wholly inside it
    // and the real JPEG comes later, at held + 60. An image of another kind at the old offset must
    // not pass for the frame.
    Bytes tiff_header(held + 60, 0);
    const u8 tiff[] = {'I', 'I', 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00};
    std::copy(std::begin(tiff), std::end(tiff), tiff_header.begin() + held);
    struct Case {
        const char* name;
        Bytes header; // the second frame's header
    } cases[] = {
        {"a shorter header: the held offset falls on the JPEG's table bytes", Bytes(shorter, 0)},
        {"a longer header with a TIFF header at the held offset", tiff_header},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        startLiveView(0);
        liveViewOn();
        // The first frame makes the device hold the offset. Without it the second read would be an
        // ordinary first search and would prove nothing about giving up a held offset.
        body->setLiveView(framed(Bytes(held, 0)));
        mtp_sony_get_liveview_image(device);
        ASSERT_EQ(device.sony.liveview_offset, held);
        expectFrameIsTheJpeg();

        body->setLiveView(framed(c.header));
        // The capture starts after the first frame, so the search that found held is not counted
        // and the single expected line belongs to the second frame.
        LogCapture log(LOGCATEGORY_Camera);
        mtp_sony_get_liveview_image(device);
        const std::string found =
            "5012345] Sony live view offset found at: " + std::to_string(c.header.size()) + " - JPEG";
        EXPECT_EQ(log.count(LOGLEVEL_Info, found.c_str()), 1u) << log.text();
        EXPECT_EQ(device.sony.liveview_offset, c.header.size());
        EXPECT_EQ(device.camera.liveview.num_frames, 2u);
        expectFrameIsTheJpeg();
    }
}

TEST_F(SonyLiveViewTest, AShortPayloadOrNoImageKeepsWhatItShould) {
    startLiveView(0);
    liveViewOn();
    // Guarantees that the next payload, 10 header bytes plus the JPEG, ends before the held offset
    // of 2000. A larger JPEG would turn the case into an ordinary wrong offset.
    ASSERT_LT(jpeg.size() + 10, 2000u);
    body->setLiveView(framed(Bytes(2000, 0)));
    mtp_sony_get_liveview_image(device);
    ASSERT_EQ(device.sony.liveview_offset, 2000u);

    // Shorter than the held offset: the offset starts again from 0 and the header is searched anew.
    body->setLiveView(framed(Bytes(10, 0)));
    LogCapture log(LOGCATEGORY_Camera);
    mtp_sony_get_liveview_image(device);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "5012345] Sony live view offset found at: 10 - JPEG"), 1u)
        << log.text();
    EXPECT_EQ(device.camera.liveview.num_frames, 2u);
    expectFrameIsTheJpeg();

    // Nothing to show: the frame before stays.
    body->setLiveView(framed(Bytes(5000, 0)));
    mtp_sony_get_liveview_image(device);
    body->setLiveView({});
    mtp_sony_get_liveview_image(device);
    body->setLiveView(framed(Bytes(10, 0)));
    camera.addFault(TestFault{.operation = OP_GetObject, .response = 0x2002});
    mtp_sony_get_liveview_image(device);
    EXPECT_EQ(device.camera.liveview.num_frames, 2u);
    expectFrameIsTheJpeg();

    mtp_device_enable_liveview(device, false);
    camera.clearTransactions();
    mtp_sony_get_liveview_image(device);
    EXPECT_TRUE(camera.transactions().empty()) << "no read while live view is off";
}

// ---- zoom ----

TEST_F(SonyLiveViewTest, ZoomOnChoosesItsScale) {
    struct Case {
        std::vector<u64> scales;
        u64 chosen;
    };
    // The cases settle on 40 where the list has 40 but not 59, and on 59 otherwise. With {11} the
    // value 59 is sent although the list lacks it, and with both present 59 wins.
    const Case cases[] = {
        {{11, 20, 59}, 59}, {{11, 20, 40}, 40}, {{11, 20, 40, 59}, 59}, {{11}, 59}, {{20, 30, 40}, 40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scales.size());
        restart();
        // The list also gets the current value (zoom off) appended; it switches nothing on.
        startLiveView(zoom_value(0, 320, 240), c.scales);
        liveViewOn();
        EXPECT_TRUE(mtp_device_enable_liveview_zoom(device, true));
        // The write must carry the new scale together with the old position (320, 240), and it
        // must be the sole write. The device's own copy of the value is compared below without a
        // cycle in between, so it has to be updated by the call itself.
        EXPECT_EQ(writes(),
                  (std::vector<std::pair<u16, u64>>{{PROP_LiveviewZoom, zoom_value(c.chosen, 320, 240)}}));
        EXPECT_TRUE(device.camera.liveview.zoom_is_enabled);
        EXPECT_EQ(device.sony.liveview_zoom_value, zoom_value(c.chosen, 320, 240));
    }
}

TEST_F(SonyLiveViewTest, ZoomOffKeepsThePositionAndAMatchingStateWritesNothing) {
    // The body starts with scale 50, so zoom is already on once live view is. Asking for zoom on
    // then succeeds without a write, and scale 50 is not replaced by a preferred scale.
    startLiveView(zoom_value(50, 320, 240));
    EXPECT_FALSE(mtp_sony_enable_liveview_zoom(device, false)) << "live view is off";
    liveViewOn();
    EXPECT_TRUE(mtp_sony_enable_liveview_zoom(device, true));
    EXPECT_TRUE(writes().empty()) << "already on";
    EXPECT_TRUE(mtp_sony_enable_liveview_zoom(device, false));
    // 0x14000F0 is scale 0 with x 0x140 = 320 and y 0xF0 = 240: switching off clears the scale and
    // leaves the position for the next time.
    EXPECT_EQ(writes(), (std::vector<std::pair<u16, u64>>{{PROP_LiveviewZoom, 0x14000F0}}));
    EXPECT_FALSE(device.camera.liveview.zoom_is_enabled);
}

TEST_F(SonyLiveViewTest, ThePollKeepsTheZoomAlive) {
    startLiveView(zoom_value(0, 320, 240));
    liveViewOn();
    ASSERT_TRUE(mtp_sony_enable_liveview_zoom(device, true));
    camera.clearTransactions();
    cycle();
    const std::pair<u16, u64> again{PROP_LiveviewZoom, zoom_value(59, 320, 240)};
    std::vector<std::pair<u16, u64>> sent = writes();
    // Counts this one value instead of comparing the whole list, so other writes made during the
    // poll do not matter.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), again), 1) << "rewritten once per poll";

    // The body is told not to shoot, which leaves the capture pending during the next cycle. The
    // zoom value must then not be sent again.
    body->setShoots(false);
    ASSERT_TRUE(mtp_device_capture(device, String("shoot"), 4));
    camera.clearTransactions();
    cycle();
    sent = writes();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), again), 0) << "not while a capture is pending";
}

TEST_F(SonyLiveViewTest, TheWindowMovesInsideTheGrid) {
    struct Case {
        const char* what;
        s32 dx, dy;
        u64 x, y;
    };
    // Moves are given in sensor pixels and turned into grid steps: 600 * 640 / 6000 = 64 gives x
    // 384, and -300 * 480 / 4000 = -36 gives y 204. Larger moves stop at the edges 0 and 640, or 0
    // and 480, instead of failing.
    const Case cases[] = {
        {"by sensor pixels", 600, -300, 384, 204},
        {"past the left and bottom", -100000, 100000, 0, 480},
        {"past the right and top", 100000, -100000, 640, 0},
    };
    startLiveView(zoom_value(50, 320, 240));
    liveViewOn();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the centre again, because the write of the case before has moved
        // the window. The cycle lets the device read the reset value before the move is computed
        // from it.
        body->setValue(PROP_LiveviewZoom, zoom_value(50, 320, 240));
        cycle();
        camera.clearTransactions();
        EXPECT_TRUE(mtp_device_set_liveview_position(device, c.dx, c.dy));
        EXPECT_EQ(writes(),
                  (std::vector<std::pair<u16, u64>>{{PROP_LiveviewZoom, zoom_value(50, c.x, c.y)}}));
    }
    body->setValue(PROP_LiveviewZoom, zoom_value(0, 320, 240));
    cycle();
    camera.clearTransactions();
    EXPECT_FALSE(mtp_sony_set_liveview_position(device, 10, 10)) << "zoom is off";
    body->setValue(PROP_LiveviewZoom, zoom_value(50, 320, 240));
    cycle();
    camera.clearTransactions();
    // Zoom is on again at this point, so the absent width is the one reason left to refuse. The
    // conversion from sensor pixels to grid steps divides by it.
    device.camera.liveview.sensor_width = 0;
    EXPECT_FALSE(mtp_sony_set_liveview_position(device, 10, 10)) << "no sensor size";
    EXPECT_TRUE(writes().empty());
}

// A zoom the camera describes as text is no zoom: no window on the sensor, zoom cannot be switched or
// moved and nothing is written, said once per description, and the camera's bytes raise no assertion.
TEST_F(SonyLiveViewTest, AZoomDescribedAsTextIsNoZoom) {
    ASSERT_TRUE(openBody({}, [](SonyBody& b) {
        b.setProp({.code = PROP_LiveviewZoom, .type = MTPDATATYPE_STR, .values = {0}, .text = "0"});
    }));
    device.sensor_width = 6000;
    device.sensor_height = 4000;
    // Connecting takes place inside the checked block, so a warning given at that early point is
    // counted too. The two passes below repeat the calls to show that the warning is not given
    // again for the same description.
    expect_one_warning("5012345] SonyAlpha_LiveviewZoom is not an integer (type 0xFFFF)", [&](LogCapture&) {
        ASSERT_TRUE(mtp_device_connect(device));
        cycle();
        liveViewOn();
        for (int pass = 0; pass < 2; ++pass) {
            mtp_sony_update_liveview(device);
            EXPECT_FALSE(device.camera.liveview.zoom_is_enabled);
            EXPECT_EQ(device.camera.liveview.af_region, Rect2::fromEdges(0, 0, 6000, 4000));
            EXPECT_FALSE(mtp_sony_enable_liveview_zoom(device, true));
            // Switching off is refused as well, although zoom already reads as off. With an
            // integer property a matching state returns true, so false here means that the
            // property cannot be used at all.
            EXPECT_FALSE(mtp_sony_enable_liveview_zoom(device, false));
            EXPECT_FALSE(mtp_sony_set_liveview_position(device, 600, -300));
            EXPECT_FALSE(device.camera.liveview.zoom_is_enabled);
        }
        EXPECT_TRUE(writes().empty());
    });
}

// ---- focus ----

TEST_F(SonyLiveViewTest, FocusStepsSendTheirValues) {
    startLiveView(0);
    // Near steps are negative numbers in 16 bits: 0xFFFE is -2, 0xFFFC is -4 and 0xFFFA is -6. Far
    // steps are the same sizes with a positive sign.
    const std::pair<FocusStep, u64> cases[] = {{FOCUSSTEP_Near1, 0xFFFE}, {FOCUSSTEP_Near2, 0xFFFC},
                                               {FOCUSSTEP_Near3, 0xFFFA}, {FOCUSSTEP_Far1, 2},
                                               {FOCUSSTEP_Far2, 4},       {FOCUSSTEP_Far3, 6}};
    for (const auto& [step, sent] : cases) {
        SCOPED_TRACE(int(step));
        body->clearCommands();
        EXPECT_TRUE(mtp_sony_move_liveview_focus(device, step));
        EXPECT_EQ(body->commands(), (std::vector<SonyCommand>{{0xD2D1, sent, 2}}));
    }
    // A step of 6 must be refused with exactly one assertion and no command. The test announces
    // the assertion first, then captures it so that it can be counted.
    expectAssertions();
    body->clearCommands();
    AssertCapture asserts;
    EXPECT_FALSE(mtp_sony_move_liveview_focus(device, 6));
    EXPECT_EQ(asserts.count(), 1u);
    EXPECT_TRUE(body->commands().empty());
}

// ---- power zoom ----

TEST_F(SonyLiveViewTest, ConnectSetsTheZoomScaleWhenThereIsAPowerZoom) {
    for (const bool commands : {true, false}) {
        SCOPED_TRACE(commands ? "SendDeviceCommand" : "no SendDeviceCommand");
        restart();
        ASSERT_TRUE(openBody(
            {.removed_operations = commands ? std::vector<u16>{} : std::vector<u16>{OP_SendDeviceCommand}},
            [](SonyBody& b) {
                b.setProp({.code = PROP_ZoomScale, .type = MTPDATATYPE_UINT32, .current = 1000, .form = 0});
            }));
        // Cleared between opening and connecting, so the recorded traffic is that of the connect
        // call. The scale starts at 1000, which makes the write of 2000 a real change.
        camera.clearTransactions();
        ASSERT_TRUE(mtp_device_connect(device));
        const std::pair<u16, u64> scale{PROP_ZoomScale, 2000};
        const auto sent = writes();
        EXPECT_EQ(std::count(sent.begin(), sent.end(), scale), commands ? 1 : 0);
        if (commands) {
            size_t width = 0;
            // The value alone cannot show the width, since 2000 sent in two bytes would be rebuilt
            // to the same number. The payload size is therefore read from the transaction.
            for (const TestTransaction& t : camera.transactions())
                if (t.code == OP_SetDevicePropValueEx && t.params.at(0) == PROP_ZoomScale)
                    width = t.data_out.size();
            EXPECT_EQ(width, 4u) << "a UINT32";
        }
    }
}

TEST_F(SonyLiveViewTest, PowerZoomPulsesByDistance) {
    struct Case {
        s32 target;
        std::vector<SonyCommand> sent;
        std::vector<s64> waits;
        bool finished;
    };
    // The lens is at 50, and a target up to 2 away counts as reached. Beyond that the pulse grows
    // with the distance: 3 away gives 1 ms, 6 gives 25 ms, 15 gives 50 ms and 40 gives 100 ms. The
    // first command sets the direction, 1 upwards or 255 (-1 in a byte) downwards, and the 0 after
    // the wait stops the lens.
    const Case cases[] = {
        {52, {}, {}, true},
        {48, {}, {}, true},
        {53, {{0xD2DD, 1, 1}, {0xD2DD, 0, 1}}, {1}, false},
        {44, {{0xD2DD, 255, 1}, {0xD2DD, 0, 1}}, {25}, false},
        {65, {{0xD2DD, 1, 1}, {0xD2DD, 0, 1}}, {50}, false},
        {10, {{0xD2DD, 255, 1}, {0xD2DD, 0, 1}}, {100}, false},
    };
    startLiveView(0); // the lens stands at 50 and does not move
    s32 task = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        body->clearCommands();
        g_sleeps_ms.clear();
        // A fresh id per case keeps zoomResult from finding the result of an earlier move.
        ++task;
        ASSERT_TRUE(mtp_device_powerzoom_to(device, c.target, task));
        EXPECT_EQ(body->commands(), c.sent);
        EXPECT_EQ(g_sleeps_ms, c.waits);
        EXPECT_EQ(zoomResult(task), c.finished ? 1 : -1);
        if (!c.finished) {
            body->clearCommands();
            cycle();
            EXPECT_TRUE(body->commands().empty()) << "the lens has not moved and the 2 s wait runs";
            // One millisecond more than the 2 s wait. The next cycle then stops waiting for the
            // lens and sends the same pulse again, since the distance has not changed.
            clock.advance(2001, TimeUnit::Milliseconds);
            cycle();
            EXPECT_EQ(body->commands(), c.sent) << "the wait ended: the next pulse";
            EXPECT_EQ(device.sony.powerzoom_reversals, 1) << "one direction so far";
            ASSERT_TRUE(mtp_device_powerzoom_stop(device));
            EXPECT_EQ(zoomResult(task), 1);
            EXPECT_EQ(device.camera.powerzoom.target, -1);
        }
        mtp_device_reset_counters(device);
    }
}

TEST_F(SonyLiveViewTest, PowerZoomReachesItsTargetOrGivesUp) {
    struct Case {
        const char* what;
        u32 start;
        double per_ms;
        s32 target;
        bool success;
        bool cancelled;
    };
    // At 0.1 positions per millisecond a 100 ms pulse moves the lens 10 positions, so it can
    // settle near the target. At 3.0 even the 25 ms pulse seen for a distance of 6 would move it
    // 75 positions, so a target 10 away is overshot again and again until the move is given up.
    const Case cases[] = {
        {"a moving lens", 10, 0.1, 80, true, false},
        {"a moving lens going wide", 90, 0.1, 20, true, false},
        {"an overshooting lens", 50, 3.0, 60, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        startLiveView(0);
        body->setLens(c.start, c.per_ms);
        // The device must have read the new lens position before the request, because direction
        // and pulse length are worked out from it.
        cycle();
        ASSERT_EQ(device.camera.powerzoom.position, s32(c.start));
        LogCapture log(LOGCATEGORY_Camera);
        ASSERT_TRUE(mtp_device_powerzoom_to(device, c.target, 21));
        // The limit of 100 rounds makes a move that does not end fail the check below instead of
        // hanging the test.
        for (int round = 0; round < 100 && device.camera.powerzoom.is_pending; ++round)
            cycle();
        EXPECT_FALSE(device.camera.powerzoom.is_pending);
        EXPECT_EQ(zoomResult(21), c.success ? 1 : 0);
        if (c.success) {
            // The same tolerance of 2 that ends a move. The position is cast to signed before the
            // subtraction, so a lens just below the target gives a small negative number.
            EXPECT_LE(std::abs(s32(body->lensPosition()) - c.target), 2);
        }
        EXPECT_EQ(log.count(LOGLEVEL_Info, "5012345] Sony powerzoom cancelled after 6 loops"),
                  c.cancelled ? 1u : 0u)
            << log.text();
        EXPECT_EQ(device.camera.powerzoom.target, -1);
        EXPECT_EQ(device.sony.powerzoom_direction, 6);
        EXPECT_FALSE(body->commands().empty());
        EXPECT_EQ(body->commands().back(), (SonyCommand{0xD2DD, 0, 1})) << "the lens is left stopped";
    }
}

TEST_F(SonyLiveViewTest, ARefusedPulseFailsTheMoveAndCloseClearsTheTarget) {
    startLiveView(0);
    // The refusal hits the pulse and not the request: the call returns true because the move was
    // accepted, and the failure arrives as the task's result 0.
    camera.addFault(TestFault{.operation = OP_SendDeviceCommand, .response = 0x2002});
    EXPECT_TRUE(mtp_device_powerzoom_to(device, 90, 31)) << "the request itself is taken";
    EXPECT_EQ(zoomResult(31), 0);
    EXPECT_FALSE(device.camera.powerzoom.is_pending);
    mtp_device_reset_counters(device);

    ASSERT_TRUE(mtp_device_powerzoom_to(device, 90, 32));
    // Confirms that the move is still under way, so the -1 and the stopped timer afterwards are
    // the work of mtp_sony_close and not of a move that had already ended.
    ASSERT_EQ(device.camera.powerzoom.target, 90);
    mtp_sony_close(device);
    EXPECT_EQ(device.camera.powerzoom.target, -1);
    EXPECT_FALSE(timer_is_running(device.sony.powerzoom_timer));
}

} // namespace
} // namespace qm::test
