// The vendor device-information target: the code lists a camera's vendor extension sends, merged
// into its DeviceInfo lists by the driver's setup (as on opening, or on DeviceInfoChanged): Canon's
// GetDeviceInfoEx (events and properties), Sony's GetDeviceInfoEx (protocol version and two
// property lists), the UMC's GetExtDeviceInfo (version, property and control lists) and Nikon's
// GetVendorPropCodes, each through its body of the test camera, and what the setup derives from
// the lists (the driver's hooks and settings, the camera's capabilities, the lists as logged).
// Input: one byte choosing the vendor (modulo four: Canon, Sony, UMC, Nikon), then the payload the
// camera answers the vendor's operation with (the rest of the input).
// Each vendor's device is opened once per thread and kept (fuzz_device.h): an input runs the
// vendor's setup on it again, and the reset puts back the lists, hooks and settings it changed.
// Contract: no sanitizer report and no assertion; after the setup, every code of the operation,
// event and property lists is found by the DeviceInfo lookups.

#include "fuzz/fuzz_device.h"
#include "fuzz/fuzz_targets.h"

#include "qm/core/array.h"
#include "qm/core/string.h"
#include "qm/mtp/canon/mtpcanon.h"
#include "qm/mtp/mtpdeviceinfo.h"
#include "qm/mtp/nikon/mtpnikon.h"
#include "qm/mtp/sony/mtpsony.h"
#include "qm/mtp/sony/mtpumc.h"
#include "testcamera/canonbody.h"
#include "testcamera/nikonbody.h"
#include "testcamera/sonybody.h"
#include "testcamera/umcbody.h"

#include <memory>

namespace qm::test {

namespace {

constexpr u16 OP_CanonGetDeviceInfoEx = 0x9108;
constexpr u16 OP_SonyGetDeviceInfoEx = 0x9202;
constexpr u16 OP_UmcGetExtDeviceInfo = 0x96FD;
constexpr u16 OP_NikonGetVendorPropCodes = 0x90CA;

// A vendor body of the test camera as the target keeps it: as the body comes, its queued replies
// dropped after every input.
template <typename Body> struct InfoFuzzBody : FuzzBody {
    explicit InfoFuzzBody(TestCamera& camera) : body(camera) {}
    void forget() override { body.dropQueued(); }
    std::string leftover() const override { return body.numQueued() ? "replies queued on the body" : ""; }
    Body body;
};

template <typename Body> std::unique_ptr<FuzzBody> make_body(TestCamera& camera) {
    return std::make_unique<InfoFuzzBody<Body>>(camera);
}

// What each vendor's inputs run on: its body, the operation the payload answers, its setup.
struct Vendor {
    FuzzBodyMaker body;
    u16 operation;
    void (*setup)(mtpdevice_t& device);
};

const Vendor VENDORS[] = {
    {make_body<CanonBody>, OP_CanonGetDeviceInfoEx, mtp_canon_setup},
    {make_body<SonyBody>, OP_SonyGetDeviceInfoEx, mtp_sony_setup},
    {make_body<UmcBody>, OP_UmcGetExtDeviceInfo, mtp_umc_setup},
    {make_body<NikonBody>, OP_NikonGetVendorPropCodes, mtp_nikon_setup},
};

void check_lists(FuzzCheck& check, const mtpdeviceinfo_t& info) {
    for (u64 i = 0; i < array_size(info.supported_operations); ++i)
        check.expect(mtpdeviceinfo_has_operation(info, array_get(info.supported_operations, i)),
                     "a listed operation is not found");
    for (u64 i = 0; i < array_size(info.supported_events); ++i)
        check.expect(mtpdeviceinfo_has_event(info, array_get(info.supported_events, i)),
                     "a listed event is not found");
    for (u64 i = 0; i < array_size(info.supported_properties); ++i)
        check.expect(mtpdeviceinfo_has_property(info, array_get(info.supported_properties, i)),
                     "a listed property is not found");
}

} // namespace

bool fuzz_device_info(const u8* data, std::size_t size, std::string* failure) {
    FuzzCheck check(failure);
    FuzzInput input(data, size);
    const Vendor& vendor = VENDORS[input.byte() % 4];
    const FuzzBytes payload = input.rest();
    // The empty input, which makes what lives as long as the thread, makes every vendor's device.
    if (size == 0)
        for (const Vendor& each : VENDORS)
            if (!FuzzKeptDevice::begin(each.body, check)) return false;
    FuzzKeptDevice* fuzz = FuzzKeptDevice::begin(vendor.body, check);
    if (!fuzz) return false;
    mtpdevice_t& device = fuzz->device();
    fuzz->answer(vendor.operation, {payload});
    vendor.setup(device);
    mtp_device_derive_capabilities(device);
    check_lists(check, device.device_info);
    // The lists as the log shows a camera's DeviceInfo of a new kind: every code by its name.
    String text;
    mtpdeviceinfo_print(device.device_info, device.protocol, text, 0);
    fuzz->reset(check);
    return check.ok();
}

} // namespace qm::test
