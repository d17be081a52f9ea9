// The tracker with the real image thread: photos made by the tools (cjpeg from a PPM the test
// writes, ImageMagick's grey and EXIF-turned pictures) decoded into cached levels and uploaded,
// each level with its cached file's size and its own log line.

#include "gpu/gpu_fixture.h"

#include "qm/app/thread/thread_image.h"
#include "qm/app/thread/worker.h"
#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/core/thread.h"
#include "support/childprocess.h"
#include "support/logcapture.h"

#include <string>

namespace qm::test {
namespace {

// Sends decode requests from the tracker to a running worker thread and checks what comes back on
// the test's thread. A photo row is inserted, its level bits are requested, gputracker_send passes
// them to the node that the image_node hook names, and polling takes in the reply, which lengthens
// m_loaded. The textures are then held against the cached files on disk and the captured log. The
// worker must be running before the first send, and it is joined before the base fixture is torn
// down.
class GpuImageThreadTest : public GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it is checked here
        // before a thread is started.
        if (HasFatalFailure()) return;
        // The data folder, with the image cache in it, lies in the temporary home.
        context_setup(string_make("Orvanta 6"), string_make("v6"), 0);
        thread_init(m_thread);
        msgnode_init(m_imageNode);
        worker_start(m_thread, m_imageNode, "qm image", &imagethread_main, "starting image thread");
        tracker().hooks.image_node = [](void* ctx) {
            return msgnode_id(static_cast<GpuImageThreadTest*>(ctx)->m_imageNode);
        };
    }
    void TearDown() override {
        // The worker uses its node until it ends, so it is told to stop and joined before the node
        // and the thread record are ended.
        msg_send_eom(msgnode_id(m_imageNode));
        thread_join(m_thread, 0, TimeUnit::Infinite);
        msgnode_term(m_imageNode);
        thread_term(m_thread);
        // Handles messages still waiting for the test's thread, without blocking, while the base
        // fixture's tracker still exists.
        msg_poll(0, TimeUnit::Zero);
        GpuTest::TearDown();
    }
    // Gives the size as text such as 640x480 with no line end, the same form the test builds from
    // a texture's info.
    static std::string identify(const std::string& path) {
        const ChildResult result = run_child({"identify", "-format", "%wx%h", path});
        EXPECT_EQ(result.status, 0) << path << ": " << result.err;
        return result.out;
    }
    // The cached file of a level, or the photo itself for a level 0 the cache did not write.
    std::string levelFile(const gpuphoto_t& photo, u32 level) {
        const std::string uuid(string_cstr(photo.uuid));
        const std::string cached = m_home.dataHome() + "/Orvanta 6/cache/" + std::to_string(level) + "/" +
                                   uuid + "_" + std::to_string(level) + ".jpeg";
        FILE* file = std::fopen(cached.c_str(), "rb");
        if (file) {
            std::fclose(file);
            return cached;
        }
        // Above level 0 the missing path is returned as it is, so identify fails on it and the
        // message names the file.
        return level == 0 ? std::string(filepath_cstr(photo.path)) : cached;
    }

    TempHome m_home; // made before the core context starts: the image cache lies in it
    thread_t m_thread{};
    msgnode_t m_imageNode{};
};

TEST_F(GpuImageThreadTest, EveryUploadedLevelHasItsCachedFilesSizeAndItsOwnLine) {
    LogCapture log(LOGCATEGORY_Graphics, LOGLEVEL_Verbose);
    const std::string big = folder().file("big.jpg");
    ASSERT_TRUE(writeJpeg(big, 6000, 4000));
    const std::string grey = folder().file("grey.jpg");
    ChildResult made = run_child({"convert", "-size", "640x480", "gradient:", "-colorspace", "Gray", grey});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string turned = folder().file("turned.jpg");
    made = run_child({"convert", "-size", "400x300", "gradient:red-blue", "-orient", "RightTop", turned});
    ASSERT_EQ(made.status, 0) << made.err;

    struct Case {
        std::string path;
        u32 width, height;
        u32 bits;
    };
    // The rows ask for levels 0 and 4, 0 and 2, and 0 and 1. The grey row leaves out the histogram
    // bit; since loaded must equal bits exactly, a histogram nobody asked for would fail it.
    const Case cases[] = {
        {big, 6000, 4000, 1u | (1u << 4) | GPUPHOTO_HistogramBit},
        {grey, 640, 480, 1u | (1u << 2)},
        {turned, 400, 300, 1u | 2u | GPUPHOTO_HistogramBit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        gpuphoto_t* photo = gputracker_photo(tracker(), insertPhoto(c.path, c.width, c.height));
        ASSERT_NE(photo, nullptr);
        // m_loaded keeps growing over the three photos, so the wait is for one more than before.
        const size_t before = m_loaded.size();
        gpuphoto_request(*photo, c.bits);
        gputracker_send(tracker());
        ASSERT_TRUE(pollUntil([&] { return m_loaded.size() > before; })) << "no reply from the image thread";
        EXPECT_EQ(m_loaded.size(), before + 1) << "photoLoaded once per reply";
        EXPECT_EQ(photo->loaded, c.bits);
        EXPECT_EQ(photo->failed, 0u);
        const std::string name = c.path.substr(c.path.rfind('/') + 1);
        for (u32 level = 0; level < 9; ++level) {
            if (!(c.bits & (1u << level))) continue;
            const gputexture_t& texture = photo->levels[level];
            const std::string size =
                std::to_string(texture.info.width) + "x" + std::to_string(texture.info.height);
            EXPECT_EQ(size, identify(levelFile(*photo, level))) << "level " << level;
            const std::string line =
                "created GPU texture " + std::to_string(level) + " (" + size + "): " + name;
            // One capture spans the whole loop; the file name in the line keeps the photos' level
            // 0 lines apart.
            EXPECT_EQ(log.count(LOGLEVEL_Verbose, line), 1u) << line << "\n" << log.text();
        }
    }
    EXPECT_EQ(std::string(string_cstr(context_folder())), m_home.dataHome() + "/Orvanta 6");
    // The 6000 x 4000 photo fits the 4096 limit at level 0.
    gpuphoto_t* first = gputracker_photo(tracker(), 1);
    ASSERT_NE(first, nullptr);
    // Row 1 is the first case, inserted as 6000 wide; both widths read 4096 once level 0 has
    // arrived.
    EXPECT_EQ(first->levels[0].info.width, 4096u);
    EXPECT_EQ(first->width, 4096u) << "the photo's size becomes level 0's";
}

TEST_F(GpuImageThreadTest, AMissingFileFailsItsLevelsAndStillAnnounces) {
    gpuphoto_t* photo = gputracker_photo(tracker(), insertPhoto(folder().file("gone.jpg"), 600, 400));
    ASSERT_NE(photo, nullptr);
    gpuphoto_request(*photo, 1u | GPUPHOTO_HistogramBit);
    gputracker_send(tracker());
    // The wait ends on the announcement alone, which has to come although nothing could be
    // decoded.
    ASSERT_TRUE(pollUntil([&] { return !m_loaded.empty(); }));
    EXPECT_EQ(photo->loaded, 0u);
    EXPECT_EQ(photo->failed, 1u | GPUPHOTO_HistogramBit);
}

} // namespace
} // namespace qm::test
