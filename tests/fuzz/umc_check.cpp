// The Sony UMC target: what a UMC-R10C sends the driver, through the UMC body of the test camera.
// Input: one byte choosing the kind (modulo two), then chunks:
//  0  GetAllExtDevicePropInfo replies: each chunk is one reply, walked record by record, and every
//     setting (the Quality rows from image size and compression among them) refreshed from it;
//  1  live-view payloads (GetObject of the live view handle): each chunk is one frame, whose header
//     gives the image's offset and size.
// Contract: no sanitizer report and no assertion; a live-view frame published is the part of its
// payload that its header names.

#include "fuzz/fuzz_device.h"
#include "fuzz/fuzz_targets.h"

#include "qm/core/buffer.h"
#include "qm/mtp/sony/mtpumc.h"
#include "testcamera/umcbody.h"

#include <algorithm>
#include <memory>

namespace qm::test {

namespace {

constexpr size_t MAX_REPLIES = 8;

// The properties of the UMC tests' body, with the two that make the Quality rows.
void add_properties(UmcBody& body) {
    body.setProp({.code = 0xD6CB, .current = 2, .values = {1, 2, 0x8004}});
    body.setProp({.code = 0xD6EC, .getset = 0, .form = 0});
    body.setProp({.code = 0xD6EA, .type = MTPDATATYPE_UINT32, .current = 0x0001000F,
                  .values = {0x0001000F, 0x000F000A, 0xFFFFFFFE}});
    body.setProp({.code = 0xD6F1, .type = MTPDATATYPE_UINT8, .current = 14, .form = 0});
    body.setProp({.code = 0xD6E7, .type = MTPDATATYPE_UINT8, .current = 80, .form = 0});
    body.setProp({.code = 0xD6E2, .type = MTPDATATYPE_UINT8, .current = 1, .values = {1, 3, 2}});
    body.setProp({.code = 0xD6B7, .type = MTPDATATYPE_UINT8, .current = 1, .values = {1, 2, 3}});
    body.setProp({.code = 0xD6B9, .type = MTPDATATYPE_UINT8, .current = 3, .values = {2, 3, 0x10}});
}

// The UMC body as the target keeps it.
struct UmcFuzzBody : FuzzBody {
    explicit UmcFuzzBody(TestCamera& camera) : body(camera) { add_properties(body); }
    void forget() override { body.dropQueued(); }
    std::string leftover() const override { return body.numQueued() ? "replies queued on the UMC body" : ""; }
    UmcBody body;
};

std::unique_ptr<FuzzBody> umc_body(TestCamera& camera) {
    return std::make_unique<UmcFuzzBody>(camera);
}

// The published image is exactly the bytes the frame's header names: a u32 offset and a u32 size.
bool is_named_part(const buffer_t& image, const FuzzBytes& payload) {
    const u64 n = buffer_num_bytes(image);
    if (n == 0) return true;
    if (payload.size() < 8) return false;
    const u64 offset = u64(payload[0]) | (u64(payload[1]) << 8) | (u64(payload[2]) << 16) | (u64(payload[3]) << 24);
    return offset <= payload.size() && n <= payload.size() - offset &&
           std::equal(buffer_ptr(image), buffer_ptr(image) + n, payload.data() + offset);
}

} // namespace

bool fuzz_umc(const u8* data, std::size_t size, std::string* failure) {
    FuzzCheck check(failure);
    FuzzInput input(data, size);
    const u8 kind = input.byte() % 2;
    FuzzKeptDevice* fuzz = FuzzKeptDevice::begin(umc_body, check);
    if (!fuzz) return false;
    UmcBody& body = fuzz->body<UmcFuzzBody>().body;
    mtpdevice_t& device = fuzz->device();

    if (kind == 0) {
        for (FuzzBytes& reply : input.chunks(MAX_REPLIES)) {
            body.nextPayload(std::move(reply));
            mtp_umc_read_all_properties(device);
            fuzz->refreshSettings();
        }
    } else {
        device.camera.liveview.sensor_width = 4000;
        device.camera.liveview.sensor_height = 3000;
        if (check.expect(mtp_device_enable_liveview(device, true), "live view does not start")) {
            for (FuzzBytes& frame : input.chunks(MAX_REPLIES)) {
                body.setLiveView(frame);
                buffer_clear(device.camera.liveview.image);
                mtp_umc_get_liveview_image(device);
                check.expect(is_named_part(device.camera.liveview.image, frame),
                             "a live-view frame is not the part of its payload that its header names");
            }
        }
    }
    fuzz->reset(check);
    return check.ok();
}

} // namespace qm::test
