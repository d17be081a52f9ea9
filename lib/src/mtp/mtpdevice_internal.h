#pragma once
// Shared by the device core's source files.

#include "mtpdevice_text.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/mtp/mtpdevice.h"

namespace qm {

constexpr u16 OP_GetObjectInfo = 0x1008;
// The size an object of 4 GiB or more is announced with: PTP cannot read it whole.
constexpr u32 SIZE_TooLarge = 0xFFFFFFFF;

// The property's name in the device's code space, or its code as "%04x" in `fallback`.
const char* mtp_device_property_name(mtpdevice_t& device, u16 code, DeviceText& fallback);

// Sets the status; raises the status bit when it changed.
void mtp_device_set_status(mtpdevice_t& device, CameraStatus status);

// Drive mode back to what it was before a capture overrode it.
void mtp_device_restore_drive_mode(mtpdevice_t& device);

// Appends {task id, result} to the finished tasks and raises the tasks bit.
void mtp_device_record_task(mtpdevice_t& device, s32 task_id, bool result);

// The first object of the capture the object belongs to: walking back through objects_list over
// `capture_index` photos; videos, which a capture does not count, are stepped over. Null when that
// object is not a capture's first (the camera reported objects the count does not explain).
mtpobject_t* mtp_device_capture_first(mtpdevice_t& device, const mtpobject_t& object);

// Frees every object and the card enumeration (term).
void mtp_device_free_objects(mtpdevice_t& device);
// Empties the card enumeration (connect).
void mtp_device_forget_card(mtpdevice_t& device);
// Queues the held camera-memory photo again once its retry timer ran out (update cycle).
void mtp_device_requeue_held(mtpdevice_t& device);

} // namespace qm
