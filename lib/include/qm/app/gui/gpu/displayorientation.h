#pragma once
// Which way a view draws a photo or a live-view frame: the frame's or photo's own orientation when
// the view applies photo rotation, then the camera's when it applies camera rotation, then a mirror.
// Pure; any thread.

#include "qm/core/enums.h"

namespace qm {

class CameraMetadataRecord;
class PhotoRecord;
struct pixelinfo_t;

// frame may be null; a record counts only when valid (id >= 1).
Orientation displayOrientation(const pixelinfo_t* frame, const PhotoRecord& photo,
                               const CameraMetadataRecord& camera, bool applyPhotoRotation,
                               bool applyCameraRotation, bool mirror);

} // namespace qm
