// Stepping a camera setting through its range by a number of entries.

#include "mtpdevice_internal.h"
#include "qm/core/log.h"

namespace qm {

bool mtp_device_step_property(mtpdevice_t& device, u8 type, s32 delta) {
    QM_ASSERT_AS(CameraPropertyType_is_valid(type), "CameraPropertyType_is_valid(type)");
    if (!CameraPropertyType_is_valid(type) || !mtp_device_is_usable(device)) {
        return false;
    }
    return device.camera_properties[type].step(device, delta);
}

} // namespace qm
