// The Canon target: what a Canon body sends the driver, through the Canon body of the test camera.
// Input: one byte choosing the kind (modulo three), then chunks:
//  0  GetEvent replies: each chunk is one reply, decoded record by record (objects, transfers,
//     property values and allowed values, camera status);
//  1  GetViewFinderData replies while live view is on: each chunk is one reply, walked block by
//     block (image, zoom, position, focus, AF frame, sensor size);
//  2  the DevicePropDesc of a standard property, read through the Canon hook (the first chunk).
// Contract: no sanitizer report and no assertion; a live-view frame published lies within the
// reply it came from.

#include "fuzz/fuzz_device.h"
#include "fuzz/fuzz_targets.h"

#include "qm/core/buffer.h"
#include "qm/mtp/canon/mtpcanon.h"
#include "qm/mtp/mtppropertyinfo.h"
#include "testcamera/canonbody.h"

#include <memory>

namespace qm::test {

namespace {

constexpr u16 OP_GetDevicePropDesc = 0x1014;
constexpr u16 PROP_EVFOutputDevice = 0xD1B0;
constexpr size_t MAX_REPLIES = 8;

// The Canon body as the target keeps it: with live view (its EVF output on the camera) or without.
struct CanonFuzzBody : FuzzBody {
    CanonFuzzBody(TestCamera& camera, bool liveview) : body(camera, CanonBodyOptions{.liveview = liveview}) {
        if (liveview) body.setProperty(PROP_EVFOutputDevice, 0);
    }
    void forget() override { body.dropQueued(); }
    std::string leftover() const override {
        return body.numQueued() ? "replies queued on the Canon body" : "";
    }
    CanonBody body;
};

std::unique_ptr<FuzzBody> canon_body(TestCamera& camera) {
    return std::make_unique<CanonFuzzBody>(camera, false);
}

std::unique_ptr<FuzzBody> canon_liveview_body(TestCamera& camera) {
    return std::make_unique<CanonFuzzBody>(camera, true);
}

} // namespace

bool fuzz_canon(const u8* data, std::size_t size, std::string* failure) {
    FuzzCheck check(failure);
    FuzzInput input(data, size);
    const u8 kind = input.byte() % 3;
    // The empty input, which makes what lives as long as the thread, makes both kept devices.
    if (size == 0 && !FuzzKeptDevice::begin(canon_liveview_body, check)) return false;
    FuzzKeptDevice* fuzz = FuzzKeptDevice::begin(kind == 1 ? canon_liveview_body : canon_body, check);
    if (!fuzz) return false;
    CanonBody& body = fuzz->body<CanonFuzzBody>().body;
    mtpdevice_t& device = fuzz->device();

    switch (kind) {
    case 0:
        for (FuzzBytes& reply : input.chunks(MAX_REPLIES)) {
            body.nextEventPayload(std::move(reply));
            mtp_canon_get_event(device);
        }
        break;
    case 1: {
        // The camera reports its EVF output on the computer, so live view starts without a write.
        FuzzBytes on = canon_value_u32(PROP_EVFOutputDevice, 2);
        const FuzzBytes end = canon_terminator();
        on.insert(on.end(), end.begin(), end.end());
        body.nextEventPayload(on);
        mtp_canon_get_event(device);
        if (!check.expect(mtp_canon_enable_liveview(device, true), "live view does not start")) break;
        for (const FuzzBytes& reply : input.chunks(MAX_REPLIES)) {
            body.queueViewFinder(reply);
            buffer_clear(device.camera.liveview.image);
            mtp_canon_get_liveview_image(device);
            check.expect(buffer_num_bytes(device.camera.liveview.image) <= reply.size(),
                         "a live-view frame is longer than its reply");
        }
        break;
    }
    default: {
        const FuzzBytes payload = input.chunk();
        mtppropertyinfo_t prop{};
        mtpprop_init(prop);
        mtpprop_set_code(prop, MTPPROTOCOL_Canon, payload.size() >= 2 ? u16(payload[0] | (payload[1] << 8)) : 0);
        fuzz->answer(OP_GetDevicePropDesc, {payload});
        mtp_canon_read_devicepropdesc(device, prop);
        mtpprop_free(prop);
        break;
    }
    }
    fuzz->reset(check);
    return check.ok();
}

} // namespace qm::test
