// The Nikon driver's live view and movie hooks against the test camera's Nikon body: the slots a
// DeviceInfo gives, live view on and off with the Storage held on the camera's memory, frames found
// inside Nikon's live view data (and frames too short to read), manual focus steps and movies.

#include "support/childprocess.h"
#include "nikon_codes.h"
#include "support/logcapture.h"
#include "mtp_generic/objects_fixture.h"
#include "qm/mtp/nikon/mtpnikon.h"
#include "testcamera/nikonbody.h"

#include <climits>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace qm::test {
namespace {

constexpr u16 OP_EndLiveView = 0x9202;
constexpr u16 OP_GetLiveViewImage = 0x9203;
constexpr u16 OP_MfDrive = 0x9204;
constexpr u16 OP_ChangeAfArea = 0x9205;
constexpr u16 OP_StartMovieRecInCard = 0x920A;
constexpr u16 OP_EndMovieRec = 0x920B;

// InitiateCaptureRecInMedia is not in this list, because startBody adds or removes it to choose
// between the two kinds of body.
const std::vector<u16> liveview_ops = {OP_StartLiveView, OP_EndLiveView,  OP_GetLiveViewImage,
                                       OP_MfDrive,       OP_ChangeAfArea, OP_StartMovieRecInCard,
                                       OP_EndMovieRec};

// Builds a binary PPM: a text header, then three bytes per pixel. Only red varies, as i % 251, so
// it stays within a byte and the rows are not copies of each other. For 64 × 48 that makes 3072
// pixels, or 9216 bytes after the header.
std::string ppm(int width, int height) {
    std::string out = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    for (int i = 0; i < width * height; ++i) {
        out += char(i % 251);
        out += char(90);
        out += char(200);
    }
    return out;
}

class NikonLiveViewTest : public ObjectsTest {
protected:
    // Makes a real JPEG with the cjpeg program, which must be installed for these tests. The
    // driver accepts a frame only where something decodes, so made-up bytes would not do as the
    // good picture.
    void SetUp() override {
        ObjectsTest::SetUp();
        const std::string source = m_dir.file("frame.ppm");
        ASSERT_TRUE(m_dir.write("frame.ppm", ppm(64, 48)));
        const std::string out = m_dir.file("frame.jpg");
        const ChildResult made = run_child({"cjpeg", "-quality", "80", "-outfile", out, source});
        ASSERT_EQ(made.status, 0) << made.err;
        std::ifstream in(out, std::ios::binary);
        jpeg.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // Catches an output file that could not be read, which would leave the vector empty and
        // let later comparisons pass on nothing.
        ASSERT_GT(jpeg.size(), 100u);
    }
    // A body listing the live view codes (InitiateCaptureRecInMedia only when `in_media`).
    void startBody(const std::string& model, bool in_media, NikonLiveViewOptions lv = {}) {
        // The order matters: the body and its live view properties must be in place before open,
        // which picks the driver's hooks from what the camera lists. Counters and transactions are
        // cleared last, so a test counts only the calls it causes itself.
        NikonBodyOptions options;
        options.model = model;
        options.extra_operations = liveview_ops;
        if (in_media) {
            options.extra_operations.push_back(OP_InitiateCaptureRecInMedia);
        } else {
            // Removed by name, so that the body takes the path on which live view must hold the
            // Storage on the camera's memory.
            options.removed_operations = {OP_InitiateCaptureRecInMedia};
        }
        body = std::make_unique<NikonBody>(camera, options);
        body->addLiveView(lv);
        ASSERT_TRUE(open());
        ASSERT_TRUE(mtp_device_connect(device));
        mtp_device_reset_counters(device);
        camera.clearTransactions();
    }
    // Gives the parameters of the first recorded transaction with this code, not the latest. A
    // test that sends the same operation again must clear the transactions first, or it sees the
    // old values. The result is empty both when nothing was sent and when the operation had no
    // parameters.
    std::vector<u32> paramsOf(u16 code) const {
        for (const TestTransaction& t : camera.transactions())
            if (t.code == code) return t.params;
        return {};
    }
    // Copies the published image into a string, so that it can be compared byte by byte with the
    // JPEG. The callers compare inside EXPECT_TRUE, which keeps binary data out of the failure
    // output.
    std::string published() const {
        const buffer_t& image = device.camera.liveview.image;
        return std::string(reinterpret_cast<const char*>(buffer_ptr(image)), size_t(buffer_num_bytes(image)));
    }
    TempDir m_dir;
    Bytes jpeg;
    // Built by startBody or by the test itself, not by SetUp, since the model and the listed codes
    // differ per test. As a member of the derived class it is destroyed before the members of the
    // base fixtures.
    std::unique_ptr<NikonBody> body;
};

// Header words: unused, unused, full 640 × 424, display 320 × 212 at (300, 200), AF 60 × 40 at (100, 80).
const std::vector<u16> header_words = {0xAAAA, 0xBBBB, 640, 424, 320, 212, 300, 200, 60, 40, 100,
                                       80,     1,      2,   3,   4,   5,   6,   7,   8,  9};

TEST_F(NikonLiveViewTest, ListedCodesChooseTheSlots) {
    // Both zoom properties are offered at once, so the zoom slot shows which one is preferred. A
    // body with only the ratio is covered further down.
    startBody("D850", false, {.zoom_area = {0, 1024}, .zoom_ratio = {0, 1, 2}, .exposure_preview = {0, 1}});
    const mtpdevicehooks_t& h = device.hooks;
    EXPECT_EQ(h.enable_liveview, &mtp_nikon_enable_liveview);
    EXPECT_EQ(h.update_liveview, &mtp_nikon_update_liveview);
    EXPECT_EQ(h.get_liveview_image, &mtp_nikon_get_liveview_image);
    EXPECT_EQ(h.enable_liveview_zoom, &mtp_nikon_enable_liveview_zoom_area)
        << "the zoom area wins over the ratio";
    EXPECT_EQ(h.set_liveview_position, &mtp_nikon_set_liveview_position);
    EXPECT_EQ(h.move_liveview_focus, &mtp_nikon_move_liveview_focus);
    EXPECT_EQ(h.enable_liveview_dof, &mtp_nikon_enable_liveview_dof);
    EXPECT_EQ(h.enable_video, &mtp_nikon_enable_video);
    EXPECT_EQ(h.update_video, &mtp_nikon_update_video);
}

TEST_F(NikonLiveViewTest, AnEntryBodyGetsLiveViewThroughTheOverrides) {
    // No live view operation is added to this body, so the slots checked below come from what the
    // driver knows about the model. Movies and zoom are not part of that and stay null.
    NikonBodyOptions options;
    options.model = "D3400";
    body = std::make_unique<NikonBody>(camera, options);
    // Opening is enough here: the slots are filled before the device is connected.
    ASSERT_TRUE(open());
    EXPECT_EQ(device.hooks.enable_liveview, &mtp_nikon_enable_liveview);
    EXPECT_EQ(device.hooks.get_liveview_image, &mtp_nikon_get_liveview_image);
    EXPECT_EQ(device.hooks.move_liveview_focus, &mtp_nikon_move_liveview_focus);
    EXPECT_EQ(device.hooks.enable_video, nullptr);
    EXPECT_EQ(device.hooks.enable_liveview_zoom, nullptr);
}

TEST_F(NikonLiveViewTest, LiveViewHoldsTheStorageOnDiskUntilItEnds) {
    // The body starts in AF mode 3, which differs from the mode 2 that live view forces, so saving
    // and restoring can be told apart.
    startBody("D850", false, {.image_sizes = {1, 2, 3}, .af_modes = {0, 1, 2, 3}, .af_mode = 3});
    LogCapture log(LOGCATEGORY_Camera);
    ASSERT_TRUE(mtp_nikon_enable_liveview(device, true));
    EXPECT_TRUE(device.camera.liveview.is_enabled);
    EXPECT_TRUE(device.nikon.storage_locked);
    EXPECT_EQ(test_value_int(camera.property(PROP_RecordingMedia)->current), 1)
        << "Disk: the camera's memory";
    EXPECT_EQ(test_value_int(camera.property(0xD1AC)->current), device.nikon.lv_image_size);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "3001234] Nikon live view size set to: 3"), 1u) << log.text();
    EXPECT_EQ(calls(OP_StartLiveView), 1u);

    // The first check forces Normal Area AF once.
    mtp_nikon_update_liveview(device);
    mtp_nikon_update_liveview(device);
    EXPECT_EQ(test_value_int(camera.property(0xD05D)->current), 2);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "3001234] Nikon live view AF area mode set to: Normal Area AF"), 1u);
    EXPECT_EQ(device.nikon.saved_af_area, 3);

    ASSERT_TRUE(mtp_nikon_enable_liveview(device, false));
    EXPECT_EQ(test_value_int(camera.property(0xD05D)->current), 3) << "the camera's own mode comes back";
    // -1 means that no mode is saved. It has to be cleared here, so that the next live view saves
    // the mode afresh.
    EXPECT_EQ(device.nikon.saved_af_area, -1);
    EXPECT_FALSE(device.nikon.storage_locked);
    EXPECT_FALSE(device.camera.liveview.is_enabled);
    EXPECT_EQ(calls(OP_EndLiveView), 1u);
}

TEST_F(NikonLiveViewTest, LiveViewSwitchingTable) {
    struct Case {
        const char* what;
        // The driver wants size 3. The second row lacks it, which is logged as an Error but does
        // not keep live view from starting.
        std::vector<s64> sizes;
        u16 start_answer;
        bool result;
        const char* error_line;
    };
    const Case cases[] = {
        {"size listed", {1, 3}, 0x2001, true, nullptr},
        {"size missing", {0, 1}, 0x2001, true, "3001234] failed to map Nikon live view size"},
        {"start refused", {3}, 0x2002, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row needs a fresh camera and device within one test, so the fixture is torn down
        // and set up by hand. The calls stay balanced, because the framework's own SetUp pairs
        // with the first TearDown here and its final TearDown with the last SetUp.
        TearDown();
        SetUp();
        startBody("D850", false, {.image_sizes = c.sizes});
        // A fault is added only for a refusal, since 0x2001 is the ordinary OK answer.
        if (c.start_answer != 0x2001)
            camera.addFault({.operation = OP_StartLiveView, .response = c.start_answer});
        LogCapture log(LOGCATEGORY_Camera);
        EXPECT_EQ(mtp_nikon_enable_liveview(device, true), c.result);
        EXPECT_EQ(device.camera.liveview.is_enabled, c.result);
        EXPECT_EQ(device.nikon.storage_locked, c.result) << "a failed start releases the lock";
        if (c.error_line) {
            EXPECT_EQ(log.count(LOGLEVEL_Error, c.error_line), 1u) << log.text();
        }
    }
}

TEST_F(NikonLiveViewTest, WithoutAStatusPropertyLiveViewCannotStart) {
    NikonBodyOptions options;
    options.model = "D850";
    options.extra_operations = liveview_ops;
    // The operations are listed but addLiveView is not called, so the body has no live view
    // properties. The driver must give up before it sends the start, as the call count of 0
    // confirms.
    body = std::make_unique<NikonBody>(camera, options);
    ASSERT_TRUE(open());
    ASSERT_TRUE(mtp_device_connect(device));
    EXPECT_FALSE(mtp_nikon_enable_liveview(device, true));
    EXPECT_EQ(calls(OP_StartLiveView), 0u);
}

// A live view property the camera describes as text is taken as one it does not have: a status
// stops live view from starting, a size is not set, zoom, exposure preview and the AF area are off
// and not written. No assertion, and one Warning per description.
TEST_F(NikonLiveViewTest, ALiveViewPropertyDescribedAsTextIsTakenAsMissing) {
    using Switch = bool (*)(mtpdevice_t&, bool);
    struct Case {
        const char* what;
        NikonLiveViewOptions lv;
        TestPropDesc text;
        const char* name;
        // Whether live view still starts: only the two status rows prevent it, and the other
        // properties are optional.
        bool starts;
        Switch refused; // a switch that must now fail without a write
    };
    const Case cases[] = {
        {"status", {}, test_prop_text(0xD1A2, "1"), "Nikon_LiveViewStatus", false, nullptr},
        {"camera status",
         {.camera_status = true},
         test_prop_text(0xD1B8, "1"),
         "Nikon_CameraLiveViewStatus",
         false,
         nullptr},
        {"image size",
         {.image_sizes = {1, 2, 3}},
         test_prop_text_enum(0xD1AC, "1", {"1", "2", "3"}),
         "Nikon_LiveViewImageSize",
         true,
         nullptr},
        {"zoom area",
         {.zoom_area = {0, 1024}},
         test_prop_text_enum(0xD1BD, "1024", {"0", "1024"}),
         "Nikon_LiveViewZoomArea",
         true,
         &mtp_nikon_enable_liveview_zoom_area},
        {"zoom ratio",
         {.zoom_ratio = {0, 1, 2}},
         test_prop_text_enum(0xD1A3, "1", {"0", "1", "2"}),
         "Nikon_LiveViewImageZoomRatio",
         true,
         &mtp_nikon_enable_liveview_zoom_ratio},
        {"exposure preview",
         {.exposure_preview = {0, 1}},
         test_prop_text_enum(0xD1A5, "1", {"0", "1"}),
         "Nikon_LiveViewExposurePreview",
         true,
         &mtp_nikon_enable_liveview_dof},
        {"AF area",
         {.af_modes = {0, 2, 3}, .af_mode = 3},
         test_prop_text_enum(0xD05D, "3", {"0", "2", "3"}),
         "Nikon_AfAtLiveView",
         true,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        renew();
        startBody("D850", true, c.lv);
        // The text description is put in only after startBody, so the device was opened and
        // connected while the code was listed as usual. The driver therefore meets the wrong type
        // when it uses the property, not when it chooses its slots.
        camera.addProperty(c.text);
        LogCapture log(LOGCATEGORY_Camera);
        const AssertCapture asserts;
        EXPECT_EQ(mtp_nikon_enable_liveview(device, true), c.starts);
        EXPECT_EQ(calls(OP_StartLiveView), c.starts ? 1u : 0u);
        // Two checks, because a driver that described the property anew each time would log its
        // Warning again.
        for (int check = 0; check < 2; ++check)
            mtp_nikon_update_liveview(device);
        const cameraliveview_t& lv = device.camera.liveview;
        EXPECT_EQ(lv.is_enabled, c.starts);
        EXPECT_FALSE(lv.zoom_is_enabled);
        EXPECT_FALSE(lv.dof_is_enabled);
        EXPECT_EQ(device.nikon.saved_af_area, -1);
        if (c.refused) {
            EXPECT_FALSE(c.refused(device, true));
        }
        // This can be zero even in the rows that start, because the body lists
        // InitiateCaptureRecInMedia and live view then has no need to switch the recording media.
        EXPECT_EQ(calls(0x1016), 0u) << "nothing written";
        EXPECT_EQ(asserts.count(), 0u) << asserts.last();
        // The whole list is compared, so exactly one Warning may come from the start, both checks
        // and the refused switch together.
        EXPECT_EQ(
            log.messages(LOGLEVEL_Warning),
            std::vector<std::string>{"3001234] " + std::string(c.name) + " is not an integer (type 0xFFFF)"})
            << log.text();
    }
}

TEST_F(NikonLiveViewTest, FramesAreFoundInsideTheLiveViewData) {
    struct Case {
        const char* what;
        s32 held_offset;
        s32 header_pos;
        size_t jpeg_at;
        s32 found; // the offset held after the frame
        bool invalid_line;
    };
    // In the row with the JPEG at 200, the held offset of 384 lies inside the picture's data, so
    // the search has to go back to an earlier position. In the last row nothing is held, so the
    // frame is searched without the line about an invalid offset.
    const Case cases[] = {
        {"held 64, header 0", 64, 0, 64, 64, false},
        {"held 128, header 8", 128, 8, 128, 128, false},
        {"held 384, header 8", 384, 8, 384, 384, false},
        {"held 384 inside a JPEG at 200", 384, 8, 200, 200, true},
        {"held 64, JPEG at 128", 64, 0, 128, 128, true},
        {"nothing held", -1, 8, 256, 256, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        startBody("D850", true);
        ASSERT_TRUE(mtp_nikon_enable_liveview(device, true));
        // Set by hand, as if an earlier frame had been found there, so each row begins from a
        // known state.
        device.nikon.lv_offset = c.held_offset;
        device.nikon.lv_header_pos = c.header_pos;
        body->queueLiveViewFrame(nikon_liveview_frame(size_t(c.header_pos), c.jpeg_at, header_words, jpeg));
        LogCapture log(LOGCATEGORY_Camera);
        mtp_nikon_get_liveview_image(device);
        EXPECT_EQ(device.nikon.lv_offset, c.found);
        EXPECT_EQ(log.count(LOGLEVEL_Info, "3001234] live view offset is invalid"), c.invalid_line ? 1u : 0u);
        if (c.found != c.held_offset) {
            // Only the start of the line is compared, since more text follows the dash.
            const std::string line =
                "3001234] Nikon live view offset found at: " + std::to_string(c.found) + " - ";
            EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
        }
        EXPECT_TRUE(published() == std::string(jpeg.begin(), jpeg.end()))
            << "the published bytes are the JPEG";
        EXPECT_EQ(device.camera.liveview.num_frames, 1u);
        const cameraliveview_t& lv = device.camera.liveview;
        EXPECT_EQ(lv.sensor_width, 640u);
        EXPECT_EQ(lv.sensor_height, 424u);
        // The header gives a centre and a size, the device keeps edges. The display area is 320 ×
        // 212 around (300, 200): left 300 - 160 = 140, top 200 - 106 = 94, right 300 + 160 = 460.
        EXPECT_EQ(lv.sensor_region.left(), 140.0f);
        EXPECT_EQ(lv.sensor_region.top(), 94.0f);
        EXPECT_EQ(lv.sensor_region.right(), 460.0f);
        // The same sum for the AF area, 60 × 40 around (100, 80): left 100 - 30 = 70 and bottom 80
        // + 20 = 100.
        EXPECT_EQ(lv.af_region.left(), 70.0f);
        EXPECT_EQ(lv.af_region.bottom(), 100.0f);
        EXPECT_EQ(device.nikon.lv_header[0], 0xAAAA);
        // Entries 0 to 3 of af_area are header words 8 to 11, converted to the host's byte order:
        // width, height, centre x, centre y.
        EXPECT_EQ(device.nikon.af_area[3], 80);
        // The last 18 bytes are kept as received: word 12 (1) is big-endian 00 01.
        const u8* raw = reinterpret_cast<const u8*>(&device.nikon.af_area[4]);
        EXPECT_EQ(raw[0], 0);
        EXPECT_EQ(raw[1], 1);
    }
}

TEST_F(NikonLiveViewTest, NothingDecodingPublishesFromTheStart) {
    startBody("D850", true);
    ASSERT_TRUE(mtp_nikon_enable_liveview(device, true));
    device.nikon.lv_offset = -1;
    // A JPEG start marker followed by garbage: detected but not decodable.
    Bytes broken = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x12, 0x34};
    Bytes frame = nikon_liveview_frame(8, 100, header_words, broken);
    // Padded with 0x11, which contains no 0xFF, so the search finds no second start marker after
    // the broken one at 100.
    frame.resize(600, 0x11);
    body->queueLiveViewFrame(frame);
    LogCapture log(LOGCATEGORY_Camera);
    mtp_nikon_get_liveview_image(device);
    // With no candidate left the driver settles on offset 0 and publishes all 600 bytes, so the
    // image has the size of the whole frame.
    EXPECT_EQ(device.nikon.lv_offset, 0);
    EXPECT_NE(log.text().find("3001234] skipping Nikon live view offset at: 100 - "), std::string::npos)
        << log.text();
    EXPECT_EQ(buffer_num_bytes(device.camera.liveview.image), frame.size());
}

// An empty or cut reply (a camera's hiccup) is dropped before any search: the offsets stay, and
// the next whole frame is published from them at once.
TEST_F(NikonLiveViewTest, FramesTooShortToReadAreDropped) {
    struct Case {
        const char* what;
        Bytes payload;
    };
    Bytes cut = nikon_liveview_frame(8, 384, header_words, jpeg);
    // The header is 21 words, or 42 bytes, starting at 8. Cutting at 38 leaves only 30 of them, so
    // the header itself cannot be read.
    cut.resize(8 + 30);
    Bytes before_offset = nikon_liveview_frame(8, 384, header_words, jpeg);
    // Here the header is complete, as it ends at byte 50, but the held offset of 384 lies beyond
    // the 200 bytes received.
    before_offset.resize(200);
    const Case cases[] = {
        {"empty reply", {}},
        {"header cut short", cut},
        {"a reply shorter than lv_offset", before_offset},
        {"a reply of exactly lv_offset bytes", nikon_liveview_frame(8, 384, header_words, {})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        startBody("D850", true);
        ASSERT_TRUE(mtp_nikon_enable_liveview(device, true));
        device.nikon.lv_offset = 384;
        device.nikon.lv_header_pos = 8;
        body->queueLiveViewFrame(c.payload);
        // Queued behind the short reply, so the second call below receives it while the offsets
        // are still those set above.
        body->queueLiveViewFrame(nikon_liveview_frame(8, 384, header_words, jpeg));
        LogCapture log(LOGCATEGORY_Camera);
        mtp_nikon_get_liveview_image(device);
        EXPECT_EQ(log.count(LOGLEVEL_Error, "3001234] Nikon live view size mismatch"), 1u) << log.text();
        EXPECT_EQ(device.camera.liveview.num_frames, 0u);
        EXPECT_TRUE(buffer_is_empty(device.camera.liveview.image));
        // A short reply must not disturb the held offsets, since losing them would cost the next
        // good frame a search.
        EXPECT_EQ(device.nikon.lv_offset, 384);
        EXPECT_EQ(device.nikon.lv_header_pos, 8);

        mtp_nikon_get_liveview_image(device); // the whole frame queued after the cut one
        EXPECT_EQ(device.camera.liveview.num_frames, 1u);
        EXPECT_TRUE(published() == std::string(jpeg.begin(), jpeg.end())) << "the next frame is the JPEG";
        EXPECT_EQ(device.nikon.lv_offset, 384);
        // Covers both calls: neither the dropped reply nor the good frame after it may log any
        // step of a search.
        for (const LogCapture::Line& line : log.lines()) {
            for (const char* searched : {"live view offset is invalid", "skipping", "found"})
                EXPECT_EQ(line.message.find(searched), std::string::npos) << line.message;
        }
    }
}

// One byte beyond the held offset: the frame is searched, and no read goes past its end.
TEST_F(NikonLiveViewTest, AFrameOneByteBeyondTheHeldOffsetIsSearchedWithoutReadingPastIt) {
    startBody("D850", true);
    ASSERT_TRUE(mtp_nikon_enable_liveview(device, true));
    device.nikon.lv_offset = 384;
    device.nikon.lv_header_pos = 8;
    Bytes frame = nikon_liveview_frame(8, 384, header_words, {});
    // The added byte is the first half of a JPEG start marker, so a search that looked for the
    // second half without checking the length would read past the end.
    frame.push_back(0xFF);
    body->queueLiveViewFrame(frame);
    LogCapture log(LOGCATEGORY_Camera);
    mtp_nikon_get_liveview_image(device);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "3001234] live view offset is invalid"), 1u) << log.text();
    EXPECT_EQ(device.nikon.lv_offset, 0) << "nothing decodes: the frame is taken from its start";
    // 384 bytes up to the held offset and the one added: the whole frame is published, just as
    // when a candidate fails to decode.
    EXPECT_EQ(buffer_num_bytes(device.camera.liveview.image), 385u);
}

TEST_F(NikonLiveViewTest, ManualFocusStepsTable) {
    startBody("D850", true);
    struct Case {
        u8 step;
        u32 direction;
        u32 amount;
    };
    // The first parameter is the direction, 1 for near and 2 for far, and the second is how far to
    // drive: 20, 80 or 800 for step sizes 1 to 3.
    const Case cases[] = {{FOCUSSTEP_Near1, 1, 20}, {FOCUSSTEP_Near2, 1, 80}, {FOCUSSTEP_Near3, 1, 800},
                          {FOCUSSTEP_Far1, 2, 20},  {FOCUSSTEP_Far2, 2, 80},  {FOCUSSTEP_Far3, 2, 800}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.step));
        // Without this, paramsOf would return the first row's {1, 20} for every later step.
        camera.clearTransactions();
        EXPECT_TRUE(mtp_nikon_move_liveview_focus(device, c.step));
        EXPECT_EQ(paramsOf(OP_MfDrive), (std::vector<u32>{c.direction, c.amount}));
    }
    camera.clearTransactions();
    expectAssertions();
    AssertCapture asserts;
    // FOCUSSTEP_Count is one past the last real step. It must raise an assertion and fail before
    // any command reaches the camera.
    EXPECT_FALSE(mtp_nikon_move_liveview_focus(device, FOCUSSTEP_Count));
    EXPECT_EQ(asserts.count(), 1u);
    EXPECT_EQ(calls(OP_MfDrive), 0u);
}

TEST_F(NikonLiveViewTest, ZoomPositionAndExposurePreview) {
    // The list leaves out 1024, the preferred zoom area. Of the three entries the middle one is
    // 256, which is the value expected below.
    startBody("D850", true, {.zoom_area = {0, 256, 512}, .exposure_preview = {0, 1}});
    ASSERT_TRUE(mtp_nikon_enable_liveview(device, true));
    // Before any frame the position moves from 0.
    EXPECT_TRUE(mtp_nikon_set_liveview_position(device, 5, 6));
    EXPECT_EQ(paramsOf(OP_ChangeAfArea), (std::vector<u32>{5, 6}));
    // 1024 is not listed: switching on writes the middle entry.
    EXPECT_TRUE(mtp_nikon_enable_liveview_zoom_area(device, true));
    EXPECT_EQ(test_value_int(camera.property(0xD1BD)->current), 256);
    EXPECT_TRUE(device.camera.liveview.zoom_is_enabled);
    body->queueLiveViewFrame(nikon_liveview_frame(8, 384, header_words, jpeg));
    // The centres used for positions come from the frame header, so a frame has to be read before
    // the moves below mean anything.
    mtp_nikon_get_liveview_image(device);
    // Zoomed, with a display area smaller than the full image: the AF region is the sensor region.
    EXPECT_EQ(device.camera.liveview.af_region.left(), device.camera.liveview.sensor_region.left());
    EXPECT_EQ(device.camera.liveview.af_region.bottom(), device.camera.liveview.sensor_region.bottom());
    // A ChangeAfArea was already sent before the frame, and paramsOf would return that one.
    camera.clearTransactions();
    EXPECT_TRUE(mtp_nikon_set_liveview_position(device, 10, -20));
    // The display area's centre is (300, 200), so a move of (10, -20) gives (310, 180).
    EXPECT_EQ(paramsOf(OP_ChangeAfArea), (std::vector<u32>{310, 180})) << "display-area centre when zoomed";
    EXPECT_TRUE(mtp_nikon_enable_liveview_zoom_area(device, false));
    EXPECT_EQ(test_value_int(camera.property(0xD1BD)->current), 0);
    camera.clearTransactions();
    EXPECT_TRUE(mtp_nikon_set_liveview_position(device, 1, 2));
    // With zoom off the base changes back to the AF area's centre: (100, 80) plus (1, 2) gives
    // (101, 82).
    EXPECT_EQ(paramsOf(OP_ChangeAfArea), (std::vector<u32>{101, 82})) << "AF-area centre";

    EXPECT_TRUE(mtp_nikon_enable_liveview_dof(device, true));
    EXPECT_TRUE(device.camera.liveview.dof_is_enabled) << "shown at once";
}

// Positions come from other nodes and the API unchecked: each coordinate is added in 64 bits and
// kept within the header's u16 range before it becomes the command's parameter.
TEST_F(NikonLiveViewTest, PositionsFromOutsideAreClampedToTheHeadersRange) {
    startBody("D850", true);
    ASSERT_TRUE(mtp_nikon_enable_liveview(device, true));
    body->queueLiveViewFrame(nikon_liveview_frame(8, 384, header_words, jpeg));
    mtp_nikon_get_liveview_image(device);
    const s32 base_x = 100, base_y = 80; // the AF-area centre of the header
    // The expected values below are worked out from this centre, so the test stops here if the
    // header was read differently.
    ASSERT_EQ(device.nikon.af_area[2], base_x);
    ASSERT_EQ(device.nikon.af_area[3], base_y);
    struct Case {
        s32 x, y;
        std::vector<u32> params;
    };
    // INT_MAX + 100 does not fit in 32 bits and must end at 65535 instead of wrapping to a
    // negative number. -101 + 100 is -1, just below the range, and becomes 0 while y keeps its 80.
    // The last row stays inside the range: (105, 77).
    const Case cases[] = {
        {INT_MAX, INT_MAX, {65535, 65535}},
        {INT_MIN, INT_MIN, {0, 0}},
        {-base_x - 1, 0, {0, u32(base_y)}},
        {5, -3, {u32(base_x + 5), u32(base_y - 3)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + ", " + std::to_string(c.y));
        camera.clearTransactions();
        EXPECT_TRUE(mtp_nikon_set_liveview_position(device, c.x, c.y));
        EXPECT_EQ(paramsOf(OP_ChangeAfArea), c.params);
    }
}

TEST_F(NikonLiveViewTest, ZoomRatioWritesTheLastEntryAndMissingPreviewValuesAreLogged) {
    // The ratio list ends in 5, the value that switching on has to write. The exposure preview
    // list has no 1, so there is nothing to write for "on" and the switch must fail.
    startBody("D850", true, {.zoom_ratio = {0, 3, 5}, .exposure_preview = {0, 2}});
    ASSERT_TRUE(mtp_nikon_enable_liveview(device, true));
    EXPECT_EQ(device.hooks.enable_liveview_zoom, &mtp_nikon_enable_liveview_zoom_ratio);
    EXPECT_TRUE(mtp_nikon_enable_liveview_zoom_ratio(device, true));
    EXPECT_EQ(test_value_int(camera.property(0xD1A3)->current), 5);
    LogCapture log(LOGCATEGORY_Camera);
    EXPECT_FALSE(mtp_nikon_enable_liveview_dof(device, true));
    EXPECT_EQ(log.count(LOGLEVEL_Error, "3001234] failed to map Nikon live view exposure preview"), 1u);
}

TEST_F(NikonLiveViewTest, AMovieWaitsForTheCameraWhenLiveViewWasOff) {
    struct Case {
        const char* what;
        std::vector<u16> answers;
        bool recording;
    };
    const Case cases[] = {
        {"ready at once", {0x2001}, true},
        {"busy, then ready", {0x2019, 0x2001}, true},
        {"general error", {0x2002}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        startBody("D850", false);
        device.camera.video.is_supported = true;
        // Live view is off at this point, so the movie has to start it first and can only begin
        // once the camera reports that it is ready.
        ASSERT_TRUE(mtp_device_enable_video(device, true, 7));
        EXPECT_TRUE(device.camera.liveview.is_enabled);
        EXPECT_TRUE(device.camera.video.is_pending) << "the start waits for DeviceReady";
        EXPECT_EQ(calls(OP_StartMovieRecInCard), 0u);
        body->readyAnswers(c.answers);
        // One check for each queued answer: a busy answer leaves the movie pending, and the answer
        // after it settles the matter.
        for (size_t i = 0; i < c.answers.size(); ++i)
            mtp_nikon_check_device_state(device);
        EXPECT_FALSE(device.camera.video.is_pending);
        EXPECT_EQ(device.camera.video.is_enabled, c.recording);
        EXPECT_EQ(body->recording(), c.recording);
        // True in all rows, but for different reasons: after an error live view is still on and
        // holds the memory, while a running movie holds the card.
        EXPECT_EQ(device.nikon.storage_locked, true) << "live view holds the memory, or the movie the card";
        if (!c.recording) continue;
        // Live view had set this property to 1, so the movie has to switch it to 0 before
        // recording to the card.
        EXPECT_EQ(test_value_int(camera.property(PROP_RecordingMedia)->current), 0) << "Card";
        // A routine check during a recording must not end it or change its state.
        mtp_nikon_update_video(device);
        EXPECT_TRUE(device.camera.video.is_enabled);
        ASSERT_TRUE(mtp_device_enable_video(device, false, 8));
        EXPECT_FALSE(body->recording());
        EXPECT_EQ(calls(OP_EndMovieRec), 1u);
        EXPECT_FALSE(device.camera.liveview.is_enabled) << "live view was started for the movie";
        EXPECT_FALSE(device.nikon.storage_locked);
    }
}

TEST_F(NikonLiveViewTest, AMovieStartsAtOnceWithLiveViewOnAndAFailedStopChangesNothing) {
    startBody("D850", true);
    device.camera.video.is_supported = true;
    ASSERT_TRUE(mtp_nikon_enable_liveview(device, true));
    // Live view already runs, so the movie does not go through the pending state that the previous
    // test covers.
    ASSERT_TRUE(mtp_device_enable_video(device, true, 7));
    EXPECT_FALSE(device.camera.video.is_pending);
    EXPECT_TRUE(device.camera.video.is_enabled);
    EXPECT_TRUE(body->recording());
    // Only the first stop meets this fault. The second one further down goes through, which shows
    // that a refused stop can be repeated.
    camera.addFault({.operation = OP_EndMovieRec, .response = 0x2002});
    mtp_device_enable_video(device, false, 8);
    EXPECT_TRUE(device.camera.video.is_enabled) << "a failed stop leaves the movie running";
    EXPECT_TRUE(device.nikon.storage_locked);
    EXPECT_TRUE(device.camera.liveview.is_enabled);
    ASSERT_TRUE(mtp_device_enable_video(device, false, 9));
    EXPECT_FALSE(device.camera.video.is_enabled);
    EXPECT_TRUE(device.camera.liveview.is_enabled) << "live view was on before the movie";
    // On this body live view needs no lock of its own, so the lock belonged to the movie and goes
    // with it although live view stays on.
    EXPECT_FALSE(device.nikon.storage_locked);
}

TEST_F(NikonLiveViewTest, TheStatusCheckFollowsTheCamera) {
    startBody("D850", false,
              {.camera_status = true,
               .zoom_ratio = {0, 1},
               .exposure_preview = {0, 1},
               .af_modes = {0, 2, 3},
               .af_mode = 3});
    // CameraLiveViewStatus stands in for LiveViewStatus.
    ASSERT_TRUE(mtp_nikon_enable_liveview(device, true));
    // The body raises this status when live view starts, and here it is the only status property
    // the driver can go by.
    EXPECT_EQ(test_value_int(camera.property(0xD1B8)->current), 1);

    // A busy camera: nothing is read or written.
    body->readyAnswers({0x2019});
    camera.clearTransactions();
    mtp_nikon_update_liveview(device);
    EXPECT_EQ(camera.transactions().size(), 1u) << "only DeviceReady";
    EXPECT_EQ(device.nikon.saved_af_area, -1);

    // Zoom and exposure preview are read from their properties; Normal Area AF forced once.
    camera.setPropertyValue(0xD1A3, test_int(MTPDATATYPE_UINT8, 1));
    camera.setPropertyValue(0xD1A5, test_int(MTPDATATYPE_UINT8, 1));
    mtp_nikon_update_liveview(device);
    // A reference and not a copy, so the last expectations of this test see the state after the
    // next check.
    const cameraliveview_t& lv = device.camera.liveview;
    EXPECT_TRUE(lv.is_enabled);
    EXPECT_TRUE(lv.zoom_is_enabled);
    EXPECT_TRUE(lv.dof_is_enabled);
    EXPECT_EQ(test_value_int(camera.property(0xD05D)->current), 2);

    // The camera left live view on its own: the lock goes, everything shows off.
    camera.setPropertyValue(0xD1B8, test_int(MTPDATATYPE_UINT8, 0));
    mtp_nikon_update_liveview(device);
    EXPECT_FALSE(lv.is_enabled);
    EXPECT_FALSE(lv.zoom_is_enabled);
    EXPECT_FALSE(lv.dof_is_enabled);
    // This body holds the Storage for live view, so the lock has to go when live view ends, even
    // if no command of the driver ended it.
    EXPECT_FALSE(device.nikon.storage_locked);
}

TEST_F(NikonLiveViewTest, AnAfModeOutsideTheListIsLoggedAndLiveViewGoesOn) {
    // The list has no 2, the value of Normal Area AF, so the driver cannot force it.
    startBody("D850", true, {.af_modes = {0, 1, 3}, .af_mode = 3});
    ASSERT_TRUE(mtp_nikon_enable_liveview(device, true));
    LogCapture log(LOGCATEGORY_Camera);
    mtp_nikon_update_liveview(device);
    EXPECT_EQ(log.count(LOGLEVEL_Error, "3001234] failed to map Nikon live view AF area mode"), 1u)
        << log.text();
    EXPECT_TRUE(device.camera.liveview.is_enabled);
    EXPECT_EQ(device.nikon.saved_af_area, 3) << "saved before the write, whatever its outcome";
    ASSERT_TRUE(mtp_nikon_enable_liveview(device, false));
    // The mode never left 3. The restore still has to run, because it also clears the saved mode.
    EXPECT_EQ(test_value_int(camera.property(0xD05D)->current), 3);
    EXPECT_EQ(device.nikon.saved_af_area, -1);
}

TEST_F(NikonLiveViewTest, TheFoundOffsetSurvivesAReconnect) {
    startBody("D850", true);
    ASSERT_TRUE(mtp_nikon_enable_liveview(device, true));
    // The offset 450 is found by searching this frame, so the value checked after the reconnect
    // cannot be a default.
    body->queueLiveViewFrame(nikon_liveview_frame(8, 450, header_words, jpeg));
    mtp_nikon_get_liveview_image(device);
    ASSERT_EQ(device.nikon.lv_offset, 450);
    // Closing and connecting must leave the offset alone, so the first frame afterwards needs no
    // new search.
    mtp_nikon_close(device);
    ASSERT_TRUE(mtp_nikon_connect(device));
    EXPECT_EQ(device.nikon.lv_offset, 450);
}

// The road of a D850 (no InitiateCaptureRecInMedia): live view through the device's own cycle at 20
// frames a second, the magnified view, a focus-point move and a movie, then the Storage writeable.
TEST_F(NikonLiveViewTest, RoadOfLiveViewAndAMovie) {
    startBody("D850", false, {.zoom_area = {0, 1024}, .af_modes = {0, 2}});
    // One queued frame serves the whole loop below: the body gives it again for each later
    // request, or nine frames could not be counted.
    body->queueLiveViewFrame(nikon_liveview_frame(8, 384, header_words, jpeg));
    ASSERT_TRUE(mtp_device_enable_liveview(device, true));
    EXPECT_TRUE(device.nikon.storage_locked);
    camera_set_liveview_fps(device, 20, 20);
    // At 20 frames a second one frame is due every 50 ms, so ten rounds of 50 ms give about ten.
    // At least nine are asked for, which leaves room for a round without a frame.
    for (int i = 0; i < 10; ++i) {
        mtp_device_update(device);
        clock.advance(50, TimeUnit::Milliseconds);
    }
    EXPECT_GE(device.camera.liveview.num_frames, 9u);
    EXPECT_TRUE(published() == std::string(jpeg.begin(), jpeg.end()));
    // While live view holds the Storage on the camera's memory, the property must not be offered
    // as writeable.
    EXPECT_FALSE(device.camera_properties[CAMERAPROPERTYTYPE_Storage].base->is_writeable);

    ASSERT_TRUE(mtp_device_enable_liveview_zoom(device, true));
    EXPECT_EQ(test_value_int(camera.property(0xD1BD)->current), 1024);
    ASSERT_TRUE(mtp_device_set_liveview_position(device, 4, 4));
    // Zoomed, so the move starts at the display area's centre: (300, 200) plus (4, 4).
    EXPECT_EQ(paramsOf(OP_ChangeAfArea), (std::vector<u32>{304, 204}));

    ASSERT_TRUE(mtp_device_enable_video(device, true, 21));
    EXPECT_TRUE(device.camera.video.is_enabled);
    EXPECT_TRUE(body->recording());
    ASSERT_TRUE(mtp_device_enable_video(device, false, 22));
    EXPECT_FALSE(body->recording());

    // Live view was on before the movie and outlived it, so it is ended here on its own, and the
    // lock goes with it.
    ASSERT_TRUE(mtp_device_enable_liveview(device, false));
    EXPECT_FALSE(device.nikon.storage_locked);
    // The lock is gone already, but the property's writeable flag is expected to follow with an
    // update of the device, so time is moved on before it runs.
    clock.advance(10, TimeUnit::Seconds);
    mtp_device_update(device);
    EXPECT_TRUE(device.camera_properties[CAMERAPROPERTYTYPE_Storage].base->is_writeable);
}

TEST_F(NikonLiveViewTest, TheVideoCheckKeepsTheLockLiveViewHolds) {
    struct Case {
        const char* what;
        bool in_media;
        bool locked_after;
    };
    // No movie runs in either row. On the memory-only body the lock belongs to live view and must
    // survive the video check; on the card body it can only be left from a movie, so the check
    // releases it.
    const Case cases[] = {
        {"memory-only body: live view holds the lock", false, true},
        {"card body: the movie's lock goes", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        startBody("D850", c.in_media);
        ASSERT_TRUE(mtp_nikon_enable_liveview(device, true));
        // Set by hand, because live view on the card body does not take the lock itself.
        device.nikon.storage_locked = true;
        mtp_nikon_update_video(device);
        EXPECT_EQ(device.nikon.storage_locked, c.locked_after);
        EXPECT_FALSE(device.camera.video.is_enabled);
    }
}

} // namespace
} // namespace qm::test
