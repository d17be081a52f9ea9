#pragma once
// Live-view frames for the panel tests: JPEG frames made with the cjpeg tool (libjpeg-turbo-progs)
// from a picture of the test's own, and their publication as the camera thread publishes them: a
// LiveviewUpdated event (selection "Single", the camera's key, the JPEG bytes) sent from the node of
// the dialog bench's RequestRecorder, which the grid takes for its local camera thread. The grid
// takes the frame at the next tick (at most one per camera and grid update) and the canvases decode
// it through the GUI application's tracker hook. Nothing here sleeps.

#include "support/gui/dialog_bench.h"

#include "qm/core/base.h"

#include <string>

namespace qm::test {

// An RGB colour of a test picture.
struct FeedColour {
    u8 r = 0;
    u8 g = 0;
    u8 b = 0;
};

// A width × height picture in `fill` with a `markSize` square of `mark` in its top-left corner,
// encoded by cjpeg at quality 100 (no chroma subsampling); the JPEG bytes, empty when cjpeg failed
// (also a test failure).
std::string feed_make_jpeg(int width, int height, FeedColour fill, FeedColour mark, int markSize);
// The 1200 × 800 frame of the panel tests: mid grey (128) with a 100-pixel red corner mark.
std::string feed_make_frame();
// Writes the bytes into the file; false on failure (also a test failure).
bool feed_write_file(const std::string& path, const std::string& bytes);

// Sends one LiveviewUpdated event for the camera key with the JPEG from the recorder's node; false
// when it could not be built or sent.
bool feed_publish_frame(RequestRecorder& recorder, const std::string& cameraKey, const std::string& jpeg);

} // namespace qm::test
