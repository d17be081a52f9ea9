#pragma once
// Which way a view draws a photo or a live-view frame: the frame's or photo's own orientation when
// the view applies photo rotation, then the camera's when it applies camera rotation, then a mirror;
// and where a place in the stored image shows once the image is drawn that way. Pure; any thread.

#include "qm/core/enums.h"

namespace qm {

class CameraMetadataRecord;
class PhotoRecord;
class Rect2;
struct pixelinfo_t;

// frame may be null; a record counts only when valid (id >= 1).
Orientation displayOrientation(const pixelinfo_t* frame, const PhotoRecord& photo,
                               const CameraMetadataRecord& camera, bool applyPhotoRotation,
                               bool applyCameraRotation, bool mirror);

// A place in the stored image, in its units (0 to 1 across each of its axes, before any turn), where
// it shows when the image is drawn into `to` with the orientation: the image's width stretches over
// `to`'s height when the orientation exchanges the axes.
Rect2 displayPlace(const Rect2& unitPlace, const Rect2& to, Orientation orientation);

} // namespace qm
