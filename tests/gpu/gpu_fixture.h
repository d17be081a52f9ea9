#pragma once
// Support for the GPU layer's tests: a fixture with the GL harness's context A current, a renderer
// context of the run's first path set into a GPU context as a canvas's first attach would set it
// (NanoVG context, texture limit, one canvas counted, the tracker started), and a catalogue in a
// temporary folder on the test's thread. A stand-in for the image thread answers DecodeImage
// requests on the test's thread with real cached levels of the photo files; photos are written as
// JPEG files by cjpeg from a PPM the test writes.

#include "vgharness/glharness.h"

#include "qm/app/gui/gpu/gpu.h"
#include "qm/app/gui/gpu/gputexture.h"
#include "qm/core/msg.h"
#include "qm/core/msgnode.h"
#include "qm/image/image.h"
#include "qm/schema/records.h"
#include "qm/vg/gl/vggl.h"
#include "support/core_fixture.h"
#include "support/tempdir.h"

#include <functional>
#include <string>
#include <vector>

namespace qm::test {

// DecodeImage's numbers as the tests check them on the wire.
enum : u16 {
    DECODE_Msg = 3300,
    DECODE_Filename = 3300,
    DECODE_Uuid = 3301,
    DECODE_LoadTexture0 = 3302,
    DECODE_Histogram = 3311,
    DECODE_TextureID0 = 3312,
    DECODE_HistogramID = 3321,
    DECODE_MaxTextureSize = 3322,
};

// One field of a received request: its id, type and value as text.
struct WireField {
    u16 id;
    u8 type;
    std::string value;
};

// Plays the image thread on the test's thread: every DecodeImage request is recorded and answered
// by `answer` (by default: the cached levels the request asks for, from cachedimage_load).
class StandInImageNode {
public:
    struct Request {
        u32 user_id = 0;
        std::vector<WireField> fields;
    };
    // What to answer: the ids to send per level (0: leave the field out), the histogram id, nack.
    struct Answer {
        u64 level_ids[9] = {};
        u64 histogram_id = 0;
        bool nack = false;
        bool hold = false; // answer later, with answerHeld
    };

    explicit StandInImageNode(const std::string& cache_folder);
    ~StandInImageNode();
    u32 id() const { return msgnode_id(m_node); }

    // The default answer: real cached levels of the file (and the histogram when asked for).
    Answer cachedLevels(const Request& request);
    std::function<Answer(const Request&)> answer;

    const std::vector<Request>& requests() const { return m_requests; }
    // Answers the held requests (in the order they came) with the given answer.
    void answerHeld(const Answer& answer);
    // Answers the oldest held request only.
    void answerFirstHeld(const Answer& answer);
    size_t numHeld() const { return m_held.size(); }

private:
    static void handle(msgnode_t& node, const msg_t* msg, void* user);
    void reply(const msg_t* request, const Answer& answer);

    std::string m_cacheFolder;
    msgnode_t m_node{};
    msgbuilder_t m_builder{};
    std::vector<Request> m_requests;
    std::vector<std::vector<u8>> m_held; // copies of held requests
};

class GpuTest : public CoreTest {
protected:
    void SetUp() override;
    void TearDown() override;

    gpu_t& gpu() { return m_gpu; }
    gputracker_t& tracker() { return m_gpu.tracker; }
    NVGcontext* vg() { return m_vg; }
    TempDir& folder() { return m_folder; }

    // A photo row (is_image, the file and a new uuid, width × height); its id.
    s64 insertPhoto(const std::string& filename, u32 width, u32 height, bool is_image = true);
    // Writes a JPEG of width × height (a gradient, or grey) with cjpeg; true on success.
    bool writeJpeg(const std::string& path, u32 width, u32 height, bool grey = false);
    // Polls the test thread's messages until the condition holds or 30 s passed.
    bool pollUntil(const std::function<bool()>& condition);
    // An image of the pixel format with each pixel (x, y) set from the function (RGBA bytes; grey
    // takes the red byte, RGB drops alpha).
    static bool makeImage(image_t& image, u32 width, u32 height, PixelFormat format,
                          const std::function<void(u32, u32, u8*)>& rgba);
    // One frame's purge, as a canvas frame ends.
    void sendAndPurge();

    std::vector<gpuphoto_t*> m_loaded; // photoLoaded announcements
    GlPath m_path = GlPath::GL2;

private:
    gpu_t m_gpu;
    NVGcontext* m_vg = nullptr;
    TempDir m_folder;
};

} // namespace qm::test
