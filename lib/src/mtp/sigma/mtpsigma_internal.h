#pragma once
// What the Sigma driver's source files share. Not part of the driver's interface.

#include "qm/mtp/mtpdevice.h"
#include "qm/mtp/sigma/mtpsigma.h"

#include <initializer_list>

namespace qm {

// Little-endian numbers of a camera data group.
inline u16 get_u16(const u8* p) {
    return u16(p[0] | (p[1] << 8));
}

inline u32 get_u32(const u8* p) {
    return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24);
}

// The camera's serial number; during the setup, before the record has it, the DeviceInfo's.
const char* sigma_name(const mtpdevice_t& device);
mtpparams_t sigma_params(std::initializer_list<u32> values);
// A data-in operation into the buffer; true with the camera's OK.
bool sigma_read(mtpdevice_t& device, mtpbuffer_t& buffer, u16 operation,
                std::initializer_list<u32> params = {});
// The property values and ranges of the record marked for a refresh.
void sigma_mark_settings(mtpdevice_t& device);
// For every slot the device is done with (released): the status wait when the camera asks for it,
// then its image cleared when no other slot holds it, and the slot freed.
void sigma_clear_released(mtpdevice_t& device);
// The capture in progress ends (phase Idle, fast polling off) with the result.
void sigma_finish_capture(mtpdevice_t& device, bool success);
// Whether a status word means finished (5 or 0x8000-0x8FFF) or failed (0x6000-0x6FFF).
inline bool sigma_status_finished(u16 status) {
    return status == 5 || (status & 0xF000) == 0x8000;
}
inline bool sigma_status_error(u16 status) {
    return (status & 0xF000) == 0x6000;
}

} // namespace qm
