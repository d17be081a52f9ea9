// The Fujifilm target: what a Fujifilm body sends the driver, through the Fujifilm body of the test
// camera. Input: one byte choosing the kind (modulo four), then chunks:
//  0  GetDevicePropDesc replies: each chunk is one description, read through the Fujifilm hook for
//     the property its code names (the aperture list and the settable flags applied);
//  1  an aperture list text as the camera writes it (the first chunk, up to its first zero byte);
//  2  GetDevicePropValue replies of the focus area: each chunk is one reply, read as the area;
//  3  the object poll: GetObjectHandles replies, with the first chunk answering GetObjectInfo of
//     whatever handle is listed.
// Contract: no sanitizer report and no assertion; an aperture list read holds at least one value.

#include "fuzz/fuzz_device.h"
#include "fuzz/fuzz_targets.h"

#include "qm/mtp/fujifilm/mtpfujifilm.h"
#include "qm/mtp/mtppropertyinfo.h"
#include "testcamera/fujifilmbody.h"

#include <memory>

namespace qm::test {

namespace {

constexpr size_t MAX_REPLIES = 8;
constexpr u16 OP_GetNumObjects = 0x1006;
constexpr u16 OP_GetObjectHandles = 0x1007;
constexpr u16 OP_GetObjectInfo = 0x1008;
constexpr u16 OP_GetDevicePropDesc = 0x1014;
constexpr u16 OP_GetDevicePropValue = 0x1015;

u16 code_of(const FuzzBytes& payload) {
    return payload.size() >= 2 ? u16(payload[0] | (payload[1] << 8)) : 0;
}

// The Fujifilm body as the target keeps it.
struct FujifilmFuzzBody : FuzzBody {
    explicit FujifilmFuzzBody(TestCamera& camera) : body(camera) {}
    FujifilmBody body;
};

std::unique_ptr<FuzzBody> fujifilm_body(TestCamera& camera) {
    return std::make_unique<FujifilmFuzzBody>(camera);
}

} // namespace

bool fuzz_fujifilm(const u8* data, std::size_t size, std::string* failure) {
    FuzzCheck check(failure);
    FuzzInput input(data, size);
    const u8 kind = input.byte() % 4;
    if (kind == 1) {
        const String text = fuzz_text(input.chunk());
        std::vector<u16> apertures;
        if (mtp_fujifilm_parse_apertures(string_cstr(text), apertures))
            check.expect(!apertures.empty(), "an aperture list read holds no value");
        return check.ok();
    }

    FuzzKeptDevice* fuzz = FuzzKeptDevice::begin(fujifilm_body, check);
    if (!fuzz) return false;
    mtpdevice_t& device = fuzz->device();
    switch (kind) {
    case 0:
        for (const FuzzBytes& payload : input.chunks(MAX_REPLIES)) {
            fuzz->answer(OP_GetDevicePropDesc, {payload});
            mtppropertyinfo_t* prop = mtp_device_find_property(device, code_of(payload));
            if (prop) {
                mtp_fujifilm_read_devicepropdesc(device, *prop);
                continue;
            }
            mtppropertyinfo_t local{};
            mtpprop_init(local);
            mtpprop_set_code(local, device.protocol, code_of(payload));
            mtp_fujifilm_read_devicepropdesc(device, local);
            mtpprop_free(local);
        }
        fuzz->refreshSettings();
        break;
    case 2:
        for (const FuzzBytes& payload : input.chunks(MAX_REPLIES)) {
            fuzz->answer(OP_GetDevicePropValue, {payload});
            mtp_fujifilm_read_focus_area(device);
        }
        break;
    default: {
        fuzz->answer(OP_GetObjectInfo, {input.chunk()});
        const std::vector<FuzzBytes> replies = input.chunks(MAX_REPLIES);
        fuzz->answer(OP_GetObjectHandles, replies);
        fuzz->addOperation(OP_GetNumObjects, TestDirection::None, [](TestCamera&, TestCall& call) -> u16 {
            call.response_params = {1};
            return 0x2001;
        });
        for (size_t i = 0; i < replies.size(); ++i) {
            device.fujifilm.object_poll = true;
            mtp_fujifilm_poll_events(device);
        }
        break;
    }
    }
    fuzz->reset(check);
    return check.ok();
}

} // namespace qm::test
