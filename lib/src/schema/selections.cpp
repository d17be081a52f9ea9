// Selections: reset, clear, the validity test and whether a photo selection takes in a photo.

#include "qm/schema/selections.h"

#include <algorithm>

namespace qm {

// Leaves barcodeIds as it is, so the list outlives a reset; clear() is the call that empties it
// too.
void BarcodeSelection::reset() {
    mode = BARCODESELECTION_None;
    barcodeId = BarcodeId();
}

void BarcodeSelection::clear() {
    reset();
    barcodeIds.clear();
}

// The group name goes together with the mode and the single id, while cameraIds stays until
// clear().
void CameraSelection::reset() {
    mode = CAMERASELECTION_None;
    cameraId = CameraId();
    string_clear(group);
}

void CameraSelection::clear() {
    reset();
    cameraIds.clear();
}

void NodeSelection::reset() {
    mode = NODESELECTION_None;
    nodeId = NodeId();
}

void NodeSelection::clear() {
    reset();
    nodeIds.clear();
}

// Single needs a valid id and Multiple a non-empty list. Modes not named here count as valid
// without a look at either field.
bool NodeSelection::isValid() const {
    switch (mode) {
    case NODESELECTION_None:
        return false;
    case NODESELECTION_Single:
        return nodeId.isValid();
    case NODESELECTION_Multiple:
        return !nodeIds.empty();
    default:
        return true;
    }
}

void PhotoSelection::reset() {
    mode = PHOTOSELECTION_None;
    photoId = PhotoId();
}

void PhotoSelection::clear() {
    reset();
    photoIds.clear();
}

bool PhotoSelection::isValid() const {
    switch (mode) {
    case PHOTOSELECTION_None:
        return false;
    case PHOTOSELECTION_Single:
        return photoId.isValid();
    case PHOTOSELECTION_Multiple:
        return !photoIds.empty();
    default:
        return true;
    }
}

// An invalid id is turned away first, so even the All mode does not hold it.
bool PhotoSelection::holds(PhotoId id) const {
    if (!id.isValid()) return false;
    switch (mode) {
    case PHOTOSELECTION_Single:
        return photoId == id;
    case PHOTOSELECTION_Multiple:
        // A linear search, so the cost grows with the length of the list.
        return std::find(photoIds.begin(), photoIds.end(), id) != photoIds.end();
    case PHOTOSELECTION_All:
        return true;
    // None ends here, and so does a mode without a case above: isValid() can accept such a mode
    // while holds() still answers false.
    default:
        return false;
    }
}

bool BarcodeSelection::isValid() const {
    switch (mode) {
    case BARCODESELECTION_None:
        return false;
    case BARCODESELECTION_Single:
        return barcodeId.isValid();
    case BARCODESELECTION_Multiple:
        return !barcodeIds.empty();
    default:
        return true;
    }
}

bool CameraSelection::isValid() const {
    switch (mode) {
    case CAMERASELECTION_None:
        return false;
    case CAMERASELECTION_Single:
        return cameraId.isValid();
    // A group is chosen by name, so an empty name selects nothing.
    case CAMERASELECTION_Group:
        return string_not_empty(group);
    case CAMERASELECTION_Multiple:
        return !cameraIds.empty();
    default:
        return true;
    }
}

} // namespace qm
