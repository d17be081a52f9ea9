#include "qm/app/gui/gpu/displayorientation.h"

#include "qm/image/orientation.h"
#include "qm/image/pixels.h"
#include "qm/schema/records.h"

namespace qm {

Orientation displayOrientation(const pixelinfo_t* frame, const PhotoRecord& photo,
                               const CameraMetadataRecord& camera, bool applyPhotoRotation,
                               bool applyCameraRotation, bool mirror) {
    Orientation orientation = ORIENTATION_None;
    if (applyPhotoRotation) {
        if (frame) {
            orientation = frame->orientation;
        } else if (photo.isValid()) {
            orientation = photo.orientation;
        }
    }
    if (applyCameraRotation && camera.id.isValid())
        orientation = orientation_combine(orientation, camera.orientation);
    if (mirror) orientation = orientation_combine(orientation, ORIENTATION_FlipX);
    return orientation;
}

} // namespace qm
