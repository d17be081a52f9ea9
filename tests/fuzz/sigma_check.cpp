// The Sigma target: what a Sigma fp sends the driver. Input: one byte choosing the kind (modulo
// three), then chunks:
//  0  the readers of camera data: the first chunk as a data-group reply of group 1 to 4 (a second
//     byte chooses it), the second as an item list (with every item's elements at widths 1, 2, 4
//     and 8), the third as the image database's file records;
//  1  GetCamCaptStatus replies: each chunk is one reply, read through the Sigma body of the test
//     camera;
//  2  GetCamViewFrame replies while live view is on: each chunk is one frame, checked and published.
// Contract: items, elements and file records lie inside their reply and names end inside their
// record; a live-view frame published is the part of its reply that its length names.

#include "fuzz/fuzz_device.h"
#include "fuzz/fuzz_targets.h"

#include "qm/core/buffer.h"
#include "qm/mtp/sigma/mtpsigma.h"
#include "testcamera/sigmabody.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace qm::test {

namespace {

constexpr size_t MAX_REPLIES = 8;

void check_readers(FuzzCheck& check, FuzzInput& input) {
    const u32 group = 1 + input.byte() % 4;
    const FuzzBytes group_reply = input.chunk();
    sigmagroup_t fields;
    mtp_sigma_parse_group(group, group_reply.data(), group_reply.size(), fields);

    const FuzzBytes list = input.chunk();
    const u8* begin = list.data();
    const u64 size = list.size();
    std::vector<sigmaitem_t> items;
    if (mtp_sigma_parse_items(begin, size, items)) {
        check.expect(items.size() <= SIGMA_MAX_ITEMS, "an item list holds more than its bound");
        for (const sigmaitem_t& item : items) {
            if (!check.expect(item.entry + 12 <= size, "an item entry lies outside the list")) break;
            for (const u32 width : {1u, 2u, 4u, 8u}) {
                const u8* elements = nullptr;
                const u32 max_count = 64;
                if (!mtp_sigma_item_elements(begin, size, item, width, elements, max_count)) continue;
                const u64 used = u64(std::min(item.count, max_count)) * width;
                check.expect(elements >= begin && used <= u64(begin + size - elements) &&
                                 (u64(item.count) * width > 4 || elements + u64(item.count) * width <= begin + size),
                             "an item's elements lie outside the list");
            }
        }
    }

    const FuzzBytes records = input.chunk();
    std::vector<sigmafile_t> files;
    if (mtp_sigma_parse_files(records.data(), records.size(), files))
        for (const sigmafile_t& file : files)
            check.expect(std::memchr(file.name, 0, sizeof(file.name)) && file.type[4] == 0,
                         "a file record's name or type does not end inside it");
}

// The Sigma body as the target keeps it, with live view on or off (turning it on writes the
// camera's settings, which only a new body would put back).
struct SigmaFuzzBody : FuzzBody {
    SigmaFuzzBody(TestCamera& camera, bool liveview) : body(camera), liveview(liveview) {}
    bool prepare(mtpdevice_t& device) override {
        return !liveview || mtp_device_enable_liveview(device, true);
    }
    void forget() override { body.dropViewFrame(); }
    std::string leftover() const override {
        return body.hasViewFrame() ? "a view frame set on the Sigma body" : "";
    }
    SigmaBody body;
    bool liveview;
};

std::unique_ptr<FuzzBody> sigma_body(TestCamera& camera) {
    return std::make_unique<SigmaFuzzBody>(camera, false);
}

std::unique_ptr<FuzzBody> sigma_liveview_body(TestCamera& camera) {
    return std::make_unique<SigmaFuzzBody>(camera, true);
}

} // namespace

bool fuzz_sigma(const u8* data, std::size_t size, std::string* failure) {
    FuzzCheck check(failure);
    FuzzInput input(data, size);
    // The empty input, which makes what lives as long as the thread, starts the body.
    const u8 kind = size == 0 ? 1 : input.byte() % 3;
    if (kind == 0) {
        check_readers(check, input);
        return check.ok();
    }

    // The empty input, which makes what lives as long as the thread, makes both kept devices.
    if (size == 0 && !FuzzKeptDevice::begin(sigma_liveview_body, check)) return false;
    FuzzKeptDevice* fuzz = FuzzKeptDevice::begin(kind == 1 ? sigma_body : sigma_liveview_body, check);
    if (!fuzz) return false;
    SigmaBody& body = fuzz->body<SigmaFuzzBody>().body;
    mtpdevice_t& device = fuzz->device();
    if (kind == 1) {
        fuzz->answer(SIGMAOP_GetCamCaptStatus, input.chunks(MAX_REPLIES));
        for (size_t i = 0; i < MAX_REPLIES; ++i) {
            sigmacaptstatus_t status;
            mtp_sigma_capt_status(device, u8(i), status);
        }
    } else {
        for (FuzzBytes& frame : input.chunks(MAX_REPLIES)) {
            body.setViewFrame(frame);
            buffer_clear(device.camera.liveview.image);
            mtp_sigma_get_liveview_image(device);
            const u64 n = buffer_num_bytes(device.camera.liveview.image);
            check.expect(n == 0 ||
                             (frame.size() >= 10 + n &&
                              std::equal(buffer_ptr(device.camera.liveview.image),
                                         buffer_ptr(device.camera.liveview.image) + n, frame.data() + 10)),
                         "a live-view frame is not the part of its reply that its length names");
        }
    }
    fuzz->reset(check);
    return check.ok();
}

} // namespace qm::test
