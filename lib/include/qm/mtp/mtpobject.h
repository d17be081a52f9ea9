#pragma once
// One object (photo, video) on a camera as the device keeps it: its photo record, its ObjectInfo and
// where it stands (on the camera, in the camera's memory, saved, released). The device's object list
// owns the objects; they are used on the camera thread, and on a download thread while the device is
// handed to it.

#include "qm/camera/camera.h"
#include "qm/mtp/mtpobjectinfo.h"

namespace qm {

struct mtpobject_t {
    photo_t photo{};
    mtpobjectinfo_t info{};
    bool exists = false;          // the object is on the camera
    bool in_memory = false;       // held in the camera's memory, to be released after use
    bool is_saved = false;        // its file was written
    bool is_acknowledged = false; // released or given up; never downloaded again
    u64 owner_index = 0;          // position in the device's object list
    u64 capture_index = 0;        // position within its capture, 0 for the first photo
};

// A new object (tag "mtp"): photo record and ObjectInfo initialised, flags and indices 0; null when
// memory runs out.
mtpobject_t* mtpobject_new();
void mtpobject_delete(mtpobject_t* object);

} // namespace qm
