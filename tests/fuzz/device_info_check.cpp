// The vendor device-information target: the code lists a camera's vendor extension sends while the
// driver opens it, merged into its DeviceInfo lists: Canon's GetDeviceInfoEx (events and
// properties), Sony's GetDeviceInfoEx (protocol version and two property lists), the UMC's
// GetExtDeviceInfo (version, property and control lists) and Nikon's GetVendorPropCodes, each
// through its body of the test camera.
// Input: one byte choosing the vendor (modulo four: Canon, Sony, UMC, Nikon), then the payload the
// camera answers the vendor's operation with (the rest of the input).
// Contract: no sanitizer report and no assertion; after the open, every code of the operation,
// event and property lists is found by the DeviceInfo lookups.

#include "fuzz/fuzz_device.h"
#include "fuzz/fuzz_targets.h"

#include "qm/core/array.h"
#include "qm/mtp/mtpdeviceinfo.h"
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
    const u8 vendor = input.byte() % 4;
    const FuzzBytes payload = input.rest();
    FuzzDevice fuzz;
    std::unique_ptr<CanonBody> canon;
    std::unique_ptr<SonyBody> sony;
    std::unique_ptr<UmcBody> umc;
    std::unique_ptr<NikonBody> nikon;
    u16 operation = 0;
    switch (vendor) {
    case 0:
        canon = std::make_unique<CanonBody>(fuzz.camera);
        operation = OP_CanonGetDeviceInfoEx;
        break;
    case 1:
        sony = std::make_unique<SonyBody>(fuzz.camera);
        operation = OP_SonyGetDeviceInfoEx;
        break;
    case 2:
        umc = std::make_unique<UmcBody>(fuzz.camera);
        operation = OP_UmcGetExtDeviceInfo;
        break;
    default:
        nikon = std::make_unique<NikonBody>(fuzz.camera);
        operation = OP_NikonGetVendorPropCodes;
        break;
    }
    {
        const FuzzDeviceCloser closer(fuzz);
        fuzz.answer(operation, {payload});
        if (fuzz.open()) check_lists(check, fuzz.device.device_info);
    }
    return check.ok();
}

} // namespace qm::test
