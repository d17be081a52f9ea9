// The Sony Alpha target: what a Sony body sends the driver, through the Sony body of the test
// camera. Input: one byte (its value modulo three chooses the kind; an even value of it divided by
// three makes the body speak protocol 300, an odd one protocol 200), then chunks:
//  0  GetDevicePropValues replies: each chunk is one all-properties reply, walked record by record,
//     and every setting (the Quality rows from image size and compression among them) refreshed
//     from what was parsed;
//  1  one description record (the first chunk), parsed for the property its code names;
//  2  live-view payloads (GetObject of the live view handle): each chunk is one frame searched for
//     its image.
// Contract: no sanitizer report and no assertion; a live-view frame published is the end of its
// payload.

#include "fuzz/fuzz_device.h"
#include "fuzz/fuzz_targets.h"

#include "qm/core/buffer.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtppropertyinfo.h"
#include "qm/mtp/sony/mtpsony.h"
#include "testcamera/sonybody.h"

#include <cstring>
#include <memory>

namespace qm::test {

namespace {

constexpr size_t MAX_REPLIES = 8;
constexpr u16 PROP_Compression = 0x5004;
constexpr u16 PROP_ImageSize = 0xD203;
constexpr u16 PROP_LiveviewZoom = 0xD254;
constexpr u16 PROP_ZoomScale = 0xD25C;

// The properties of the Sony tests' body: battery, focus mode and result, shutter speed, the two
// that make the Quality rows, and the live-view zoom.
void add_properties(SonyBody& body) {
    body.setProp({.code = 0xD218, .type = MTPDATATYPE_UINT8, .current = 57, .form = 0});
    body.setProp({.code = 0x500A, .type = MTPDATATYPE_UINT16, .current = 2, .values = {1, 2}});
    body.setProp({.code = 0xD213, .type = MTPDATATYPE_UINT16, .getset = 0, .form = 0});
    body.setProp({.code = 0xD20D, .type = MTPDATATYPE_UINT32, .current = 0x0001000F, .values = {0x0001000F, 0x000F000A}});
    body.setProp({.code = PROP_ImageSize, .type = MTPDATATYPE_UINT8, .current = 1, .values = {1, 2, 3}});
    body.setProp({.code = PROP_Compression, .type = MTPDATATYPE_UINT8, .current = 4, .values = {16, 4, 20}});
    body.setProp({.code = PROP_LiveviewZoom, .type = MTPDATATYPE_UINT64, .current = 0, .values = {0, 11ull << 32}});
    body.setProp({.code = PROP_ZoomScale, .type = MTPDATATYPE_UINT32, .current = 1000, .form = 0});
}

// The Sony body as the target keeps it, speaking protocol 300 or 200.
struct SonyFuzzBody : FuzzBody {
    SonyFuzzBody(TestCamera& camera, u16 protocol)
        : body(camera, SonyBodyOptions{.protocol_version = protocol}) {
        add_properties(body);
    }
    void forget() override { body.dropQueued(); }
    std::string leftover() const override {
        return body.numQueued() ? "replies queued on the Sony body" : "";
    }
    SonyBody body;
};

std::unique_ptr<FuzzBody> sony_body_300(TestCamera& camera) {
    return std::make_unique<SonyFuzzBody>(camera, 300);
}

std::unique_ptr<FuzzBody> sony_body_200(TestCamera& camera) {
    return std::make_unique<SonyFuzzBody>(camera, 200);
}

bool ends(const buffer_t& image, const FuzzBytes& payload) {
    const u64 n = buffer_num_bytes(image);
    return n <= payload.size() && (n == 0 || std::memcmp(buffer_ptr(image), payload.data() + payload.size() - n, n) == 0);
}

} // namespace

bool fuzz_sony(const u8* data, std::size_t size, std::string* failure) {
    FuzzCheck check(failure);
    FuzzInput input(data, size);
    const u8 first = input.byte();
    const u8 kind = first % 3;
    // The empty input, which makes what lives as long as the thread, makes both kept devices.
    if (size == 0 && !FuzzKeptDevice::begin(sony_body_200, check)) return false;
    FuzzKeptDevice* fuzz = FuzzKeptDevice::begin((first / 3) % 2 ? sony_body_200 : sony_body_300, check);
    if (!fuzz) return false;
    SonyBody& body = fuzz->body<SonyFuzzBody>().body;
    mtpdevice_t& device = fuzz->device();

    switch (kind) {
    case 0:
        for (FuzzBytes& reply : input.chunks(MAX_REPLIES)) {
            body.nextValuesPayload(std::move(reply));
            mtp_sony_read_all_properties(device);
            fuzz->refreshSettings();
        }
        break;
    case 1: {
        const FuzzBytes record = input.chunk();
        mtpbuffer_t buffer;
        mtpbuffer_init(buffer);
        buffer_t bytes{};
        buffer_init_reference(bytes, record.data(), record.size());
        if (mtpbuffer_reset(buffer) && mtpbuffer_write_buffer(buffer, bytes)) {
            mtppropertyinfo_t prop{};
            mtpprop_init(prop);
            mtpprop_set_code(prop, device.protocol, record.size() >= 2 ? u16(record[0] | (record[1] << 8)) : 0);
            u64 offset = 0;
            mtp_sony_parse_devicepropdesc(prop, device.sony.protocol_version, buffer, offset);
            check.expect(offset <= record.size(), "the description read moved past the record");
            mtpprop_free(prop);
        }
        mtpbuffer_free(buffer);
        break;
    }
    default:
        device.sensor_width = 6000;
        device.sensor_height = 4000;
        if (!check.expect(mtp_device_enable_liveview(device, true), "live view does not start")) break;
        for (FuzzBytes& frame : input.chunks(MAX_REPLIES)) {
            body.setLiveView(frame);
            buffer_clear(device.camera.liveview.image);
            mtp_sony_get_liveview_image(device);
            check.expect(ends(device.camera.liveview.image, frame), "a live-view frame is not the end of its payload");
        }
        break;
    }
    fuzz->reset(check);
    return check.ok();
}

} // namespace qm::test
