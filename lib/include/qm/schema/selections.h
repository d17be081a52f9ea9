#pragma once
// Selections: what a command applies to, one type per table that commands address. A selection
// names no row (None), one row (Single: the single id), several rows (Multiple: the id list, valid
// ids only), every row (All) or, for cameras, the cameras of a named group (Group). A new selection
// is None with id -1, an empty list and an empty group. Plain values owned by one thread at a time.
//
// Setting a selection is done by assigning its fields: Single sets the mode and the id and empties
// the list; Multiple sets the mode, id -1 and the list; All and None set the mode with id -1 and an
// empty list; Group sets the mode and the group name. The camera, node and photo modes have text
// forms (enums.h), which the grid messages carry.

#include "qm/core/base.h"
#include "qm/core/enums.h"
#include "qm/core/string.h"
#include "qm/schema/recordid.h"

#include <vector>

namespace qm {

// Barcode selections have no text form.
enum BarcodeSelectionMode : u8 {
    BARCODESELECTION_None,
    BARCODESELECTION_Single,
    BARCODESELECTION_Multiple,
    BARCODESELECTION_All,
    BARCODESELECTION_Count
};

class BarcodeSelection {
public:
    // Mode None and id -1; the id list keeps its contents.
    void reset();
    // Mode None, id -1 and an empty list (its storage kept).
    void clear();
    // As NodeSelection::isValid.
    bool isValid() const;

    BarcodeSelectionMode mode = BARCODESELECTION_None;
    BarcodeId barcodeId;
    std::vector<BarcodeId> barcodeIds;
};

class CameraSelection {
public:
    // Mode None, id -1 and an empty group; the id list keeps its contents.
    void reset();
    // Mode None, id -1, an empty list (its storage kept) and an empty group.
    void clear();
    // As NodeSelection::isValid; a Group needs a non-empty group name.
    bool isValid() const;

    CameraSelectionMode mode = CAMERASELECTION_None;
    CameraId cameraId;
    std::vector<CameraId> cameraIds;
    String group; // the group name in mode Group
};

class NodeSelection {
public:
    void reset();
    void clear();
    // False for None; for Single whether the id is valid; for Multiple whether the list holds an id;
    // true for All.
    bool isValid() const;

    NodeSelectionMode mode = NODESELECTION_None;
    NodeId nodeId;
    std::vector<NodeId> nodeIds;
};

class PhotoSelection {
public:
    void reset();
    void clear();
    // As NodeSelection::isValid.
    bool isValid() const;
    // Whether the selection takes in that photo: the one of a Single, one listed in a Multiple,
    // any valid id for All; none for None.
    bool holds(PhotoId id) const;

    PhotoSelectionMode mode = PHOTOSELECTION_None;
    PhotoId photoId;
    std::vector<PhotoId> photoIds;
};

} // namespace qm
