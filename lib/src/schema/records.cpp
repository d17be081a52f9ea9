// The record types' destructors (each class is polymorphic; the texts release themselves).

#include "qm/schema/records.h"

namespace qm {

BarcodeRecord::~BarcodeRecord() = default;
CameraRecord::~CameraRecord() = default;
CameraMetadataRecord::~CameraMetadataRecord() = default;
CameraModelRecord::~CameraModelRecord() = default;
CameraPropertyRecord::~CameraPropertyRecord() = default;
NodeRecord::~NodeRecord() = default;
PhotoRecord::~PhotoRecord() = default;

} // namespace qm
