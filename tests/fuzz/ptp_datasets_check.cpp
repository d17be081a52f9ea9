// The PTP data sets target: a camera's DeviceInfo, ObjectInfo, persistent unique object id and
// DevicePropDesc (with the expansion of a Range) over one container payload.
// Input: one byte choosing the protocol the object and the property are read in (modulo the
// protocols), then the payload.
// Contract: no reader moves its offset past the payload; a description read again from the same
// bytes gives the same result; an expanded Range lists at most MTP_RANGE_MAX_VALUES values, each
// within its minimum and maximum, in rising order.

#include "fuzz/fuzz_targets.h"

#include "qm/core/buffer.h"
#include "qm/core/enums.h"
#include "qm/core/string.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpdeviceinfo.h"
#include "qm/mtp/mtpobjectinfo.h"
#include "qm/mtp/mtppropertyinfo.h"

namespace qm::test {

namespace {

bool is_signed(u16 type) {
    return type == MTPDATATYPE_INT8 || type == MTPDATATYPE_INT16 || type == MTPDATATYPE_INT32 ||
           type == MTPDATATYPE_INT64;
}

// A value of the Range's type as a number that orders like the type's values.
s64 ordered(u64 bits, u16 type) {
    const u32 width = MtpDataType_width(type);
    const u64 mask = width >= 8 ? ~u64(0) : (u64(1) << (8 * width)) - 1;
    bits &= mask;
    if (is_signed(type)) {
        const u64 sign = u64(1) << (8 * width - 1);
        return s64((bits ^ sign) - sign);
    }
    return s64(bits ^ (u64(1) << 63)); // unsigned order kept in the signed range
}

void check_range(FuzzCheck& check, const mtpdataset_t& dataset) {
    if (dataset.form != MTPPROPERTYFORM_Range) return;
    const MtpValue& values = dataset.values;
    const u64 count = mtpvalue_array_size(values);
    check.expect(count <= MTP_RANGE_MAX_VALUES, "an expanded Range holds too many values");
    const u16 type = dataset.min_value.type;
    if (count == 0 || !MtpDataType_width(type)) return;
    const s64 low = ordered(dataset.min_value.bits, type);
    const s64 high = ordered(dataset.max_value.bits, type);
    s64 previous = 0;
    for (u64 i = 0; i < count; ++i) {
        const s64 v = ordered(u64(mtpvalue_array_get_int64(values, i)), type);
        if (!check.expect(v >= low && (i == 0 || v <= high), "an expanded Range value lies outside it")) return;
        if (!check.expect(i == 0 || v > previous, "an expanded Range does not rise")) return;
        previous = v;
    }
}

} // namespace

bool fuzz_ptp_datasets(const u8* data, std::size_t size, std::string* failure) {
    FuzzCheck check(failure);
    FuzzInput input(data, size);
    const u8 protocol = u8(input.byte() % MTPPROTOCOL_Count);
    const FuzzBytes payload = input.rest();

    mtpbuffer_t buffer;
    mtpbuffer_init(buffer);
    buffer_t bytes{};
    buffer_init_reference(bytes, payload.data(), payload.size());
    const bool stored = mtpbuffer_reset(buffer) && mtpbuffer_write_buffer(buffer, bytes) &&
                        mtpbuffer_payload_size(buffer) == payload.size();
    if (!check.expect(stored, "the payload was not stored")) {
        mtpbuffer_free(buffer);
        return false;
    }
    const u64 end = payload.size();

    mtpdeviceinfo_t device{};
    mtpdeviceinfo_init(device);
    u64 offset = 0;
    if (mtpbuffer_read_deviceinfo(device, buffer, offset))
        check.expect(device.serial_start <= device.serial_end && device.serial_end <= end,
                     "the serial number lies outside the payload");
    check.expect(offset <= end, "the DeviceInfo read moved past the payload");
    mtpdeviceinfo_free(device);

    mtpobjectinfo_t object{};
    mtpobjectinfo_init(object);
    offset = 0;
    mtpbuffer_read_objectinfo(object, protocol, 1, buffer, offset);
    check.expect(offset <= end, "the ObjectInfo read moved past the payload");
    offset = 0;
    if (mtpbuffer_read_puoid(object, buffer, offset))
        check.expect(string_length(object.persistent_id) == 32, "a persistent id is not 32 digits");
    check.expect(offset <= end, "the persistent id read moved past the payload");
    mtpobjectinfo_free(object);

    // The description names the property it was asked for: the record takes the payload's code.
    mtppropertyinfo_t prop{};
    mtpprop_init(prop);
    mtpprop_set_code(prop, protocol, end >= 2 ? u16(payload[0] | (payload[1] << 8)) : 0);
    offset = 0;
    const bool described = mtpbuffer_read_devicepropdesc(prop, buffer, offset);
    check.expect(offset <= end, "the DevicePropDesc read moved past the payload");
    if (described) check_range(check, prop.dataset);
    offset = 0;
    check.expect(mtpbuffer_read_devicepropdesc(prop, buffer, offset) == described,
                 "the same description read again gives another result");
    mtpdataset_expand_range(prop.dataset);
    if (described) check_range(check, prop.dataset);
    mtpprop_free(prop);

    mtpbuffer_free(buffer);
    return check.ok();
}

} // namespace qm::test
