/*
 * Builds test pictures, has the cjpeg tool encode them, and sends the result as a live-view event
 * from a recorder's node. A frame starts as a PPM text header with raw RGB bytes, goes through a
 * temporary folder that is removed again, and comes back as a string of JPEG bytes. That string is
 * what feed_publish_frame expects. Failures on the way to the JPEG are reported to the running
 * test, while a failed publication is told only by the return value.
 */
#include "support/gui/liveview_feed.h"

#include "qm/core/buffer.h"
#include "qm/core/msg.h"
#include "qm/core/msgnode.h"
#include "qm/core/string.h"
#include "qm/camera/camerafields.h"
#include "qm/camera/cameramessages.h"
#include "support/childprocess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace qm::test {

std::string feed_make_jpeg(int width, int height, FeedColour fill, FeedColour mark, int markSize) {
    std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    // Three bytes a pixel: the 1200 × 800 frame takes 2,880,000 bytes after its 16-byte header.
    ppm.reserve(ppm.size() + size_t(width) * size_t(height) * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // With a `markSize` of 100 the mark covers x and y from 0 to 99; the pixel at x = 100
            // is already `fill`.
            const FeedColour& c = (x < markSize && y < markSize) ? mark : fill;
            ppm.push_back(char(c.r));
            ppm.push_back(char(c.g));
            ppm.push_back(char(c.b));
        }
    }
    static int s_count = 0;
    // The process id keeps test programs running side by side apart, the counter keeps the calls
    // within one process apart.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() /
        ("qm_feed_" + std::to_string(getpid()) + "_" + std::to_string(++s_count));
    std::error_code error;
    // create_directory also returns false for a folder that exists already, so old files are never
    // mixed in.
    if (!std::filesystem::create_directory(folder, error)) {
        ADD_FAILURE() << "no temporary folder for cjpeg: " << folder;
        return {};
    }
    const std::string in = (folder / "frame.ppm").string();
    const std::string out = (folder / "frame.jpg").string();
    std::string jpeg;
    if (feed_write_file(in, ppm)) {
        const ChildResult result =
            run_child({"cjpeg", "-quality", "100", "-sample", "1x1", "-outfile", out, in});
        if (result.status != 0) {
            // No early return here: the folder below must still be removed.
            ADD_FAILURE() << "cjpeg failed: " << result.err;
        } else {
            std::ifstream file(out, std::ios::binary);
            std::stringstream bytes;
            bytes << file.rdbuf();
            jpeg = bytes.str();
        }
    }
    std::filesystem::remove_all(folder, error);
    EXPECT_FALSE(jpeg.empty()) << "cjpeg made no JPEG";
    return jpeg;
}

std::string feed_make_frame() {
    return feed_make_jpeg(1200, 800, FeedColour{128, 128, 128}, FeedColour{255, 0, 0}, 100);
}

bool feed_write_file(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), std::streamsize(bytes.size()));
    // Closing flushes the buffered bytes, so a write that fails only then still shows in the state
    // tested next.
    file.close();
    EXPECT_TRUE(file.good()) << "could not write " << path;
    return file.good();
}

bool feed_publish_frame(RequestRecorder& recorder, const std::string& cameraKey, const std::string& jpeg) {
    msgbuilder_t builder{};
    msgbuilder_init(builder);
    buffer_t frame{};
    buffer_init(frame);
    buffer_append_bytes(frame, jpeg.data(), jpeg.size());
    bool sent = false;
    msgbuilder_lock(builder);
    msg_t* event = nullptr;
    // The chain stops at the first step that fails and leaves `sent` false; the clean-up below
    // runs either way. The event comes out of the builder, so it is sent before the builder is
    // unlocked and ended.
    if (msgbuilder_begin(builder, CAMMSG_LiveviewUpdated, MSGDATATYPE_Object) &&
        msgbuilder_add_str(builder, CAMFIELD_CameraSelection, String("Single")) &&
        msgbuilder_add_str(builder, CAMFIELD_CameraKey, String(cameraKey.c_str())) &&
        msgbuilder_add_raw(builder, CAMFIELD_CameraLiveviewImage, frame) && msgbuilder_end(builder, &event) &&
        event)
        sent = msgnode_send_event(recorder.node(), event);
    msgbuilder_unlock(builder);
    buffer_term(frame);
    msgbuilder_term(builder);
    return sent;
}

} // namespace qm::test
