/*
 * Works out how a stored image is turned or mirrored for display and where a part of it then
 * lands. The first function folds photo, camera and mirror orientations into one, in that order;
 * the second carries a rectangle in unit coordinates through such an orientation.
 */
#include "qm/app/gui/gpu/displayorientation.h"

#include "qm/image/geometry.h"
#include "qm/image/orientation.h"
#include "qm/image/pixels.h"
#include "qm/schema/records.h"

namespace qm {

Orientation displayOrientation(const pixelinfo_t* frame, const PhotoRecord& photo,
                               const CameraMetadataRecord& camera, bool applyPhotoRotation,
                               bool applyCameraRotation, bool mirror) {
    Orientation orientation = ORIENTATION_None;
    if (applyPhotoRotation) {
        // A frame's own orientation wins even when it is ORIENTATION_None.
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

Rect2 displayPlace(const Rect2& unitPlace, const Rect2& to, Orientation orientation) {
    // The stored image at the size it is drawn: then one scale serves both axes.
    const bool swaps = orientation_swaps_axes(orientation);
    const f32 w = swaps ? to.height() : to.width();
    const f32 h = swaps ? to.width() : to.height();
    // For a 200 by 100 target and swapped axes, w is 100 and h is 200.
    return Rect2::fromEdges(unitPlace.left() * w, unitPlace.top() * h, unitPlace.right() * w,
                            unitPlace.bottom() * h)
        .transformed(Rect2::fromSize(w, h), to, orientation);
}

} // namespace qm
