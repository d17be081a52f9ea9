// The Nikon target: what a Nikon body sends the driver, through the Nikon body of the test camera.
// Input: one byte choosing the kind (modulo two), then chunks:
//  0  GetEvent replies: each chunk is one reply (a u16 count, then u16 code and u32 parameter
//     records), polled and handled;
//  1  GetLiveViewImage replies while live view is on: each chunk is one frame, its header read and
//     its JPEG searched for.
// Contract: no sanitizer report and no assertion; a live-view frame published is the end of its
// reply.

#include "fuzz/fuzz_device.h"
#include "fuzz/fuzz_targets.h"

#include "qm/core/buffer.h"
#include "qm/mtp/nikon/mtpnikon.h"
#include "testcamera/nikonbody.h"

#include <cstring>
#include <memory>
#include <vector>

namespace qm::test {

namespace {

constexpr size_t MAX_REPLIES = 8;
constexpr u16 OP_DeviceReady = 0x90C8;
constexpr u16 OP_StartLiveView = 0x9201;
constexpr u16 OP_EndLiveView = 0x9202;
constexpr u16 PROP_LiveViewStatus = 0xD1A2;

// The Nikon body as the target keeps it: with the live view and movie operations, and capture onto
// the card.
struct NikonFuzzBody : FuzzBody {
    explicit NikonFuzzBody(TestCamera& camera) : camera(camera), body(camera, options()) {
        body.addLiveView();
    }
    static NikonBodyOptions options() {
        NikonBodyOptions options;
        options.extra_operations = {0x9201, 0x9202, 0x9203, 0x9204, 0x9205, 0x920A, 0x920B, 0x9207};
        return options;
    }
    // Live view started or stopped is put back (its status property off); DeviceReady changes nothing.
    void forget() override {
        body.dropQueued();
        camera.setPropertyValue(PROP_LiveViewStatus, test_int(MTPDATATYPE_UINT8, 0));
    }
    bool forgets(u16 code) const override {
        return code == OP_StartLiveView || code == OP_EndLiveView || code == OP_DeviceReady;
    }
    std::string leftover() const override {
        return body.numQueued() ? "replies queued on the Nikon body" : "";
    }
    TestCamera& camera;
    NikonBody body;
};

std::unique_ptr<FuzzBody> nikon_body(TestCamera& camera) {
    return std::make_unique<NikonFuzzBody>(camera);
}

} // namespace

bool fuzz_nikon(const u8* data, std::size_t size, std::string* failure) {
    FuzzCheck check(failure);
    FuzzInput input(data, size);
    const u8 kind = input.byte() % 2;
    FuzzKeptDevice* fuzz = FuzzKeptDevice::begin(nikon_body, check);
    if (!fuzz) return false;
    NikonBody& body = fuzz->body<NikonFuzzBody>().body;
    mtpdevice_t& device = fuzz->device();

    if (kind == 0) {
        for (FuzzBytes& reply : input.chunks(MAX_REPLIES)) {
            body.nextEventPayload(std::move(reply));
            mtp_nikon_poll_events(device);
        }
    } else if (check.expect(mtp_nikon_enable_liveview(device, true), "live view does not start")) {
        // The body answers with its queued frames in turn.
        const std::vector<FuzzBytes> frames = input.chunks(MAX_REPLIES);
        for (const FuzzBytes& frame : frames)
            body.queueLiveViewFrame(frame);
        for (const FuzzBytes& frame : frames) {
            buffer_clear(device.camera.liveview.image);
            mtp_nikon_get_liveview_image(device);
            const u64 n = buffer_num_bytes(device.camera.liveview.image);
            check.expect(n <= frame.size() &&
                             (n == 0 || std::memcmp(buffer_ptr(device.camera.liveview.image),
                                                    frame.data() + frame.size() - n, n) == 0),
                         "a live-view frame is not the end of its reply");
        }
    }
    fuzz->reset(check);
    return check.ok();
}

} // namespace qm::test
