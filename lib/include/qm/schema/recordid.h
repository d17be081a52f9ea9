#pragma once
// qm::RecordId: the typed 64-bit row id of one catalogue table (the template argument names the
// table). -1 is unset; only ids above 0 are valid. Ids read from the database go through
// RecordId::normalised (or db_read_id), so an id read back is either valid or -1. A plain value:
// any thread may copy it.

#include "qm/core/base.h"
#include "qm/core/enums.h"
#include "qm/db/sqlite.h"

#include <compare>
#include <cstddef>
#include <functional>

namespace qm {

template <SchemaTable T> class RecordId {
public:
    static constexpr SchemaTable table = T;

    // Unset (-1).
    constexpr RecordId() = default;
    // Holds the value as given (0 or a negative value is kept, and is not valid).
    constexpr explicit RecordId(s64 id) : value(id) {}

    // A value read from the database: below 1 becomes -1.
    static constexpr RecordId normalised(s64 id) { return RecordId(id < 1 ? -1 : id); }

    constexpr bool isValid() const { return value > 0; }

    friend constexpr bool operator==(const RecordId&, const RecordId&) = default;
    friend constexpr auto operator<=>(const RecordId&, const RecordId&) = default;

    s64 value = -1;
};

using BarcodeId = RecordId<SCHEMATABLE_barcodes>;
using CameraMetadataId = RecordId<SCHEMATABLE_camera_metadata>;
using CameraModelId = RecordId<SCHEMATABLE_camera_models>;
using CameraPropertyId = RecordId<SCHEMATABLE_camera_properties>;
using CameraId = RecordId<SCHEMATABLE_cameras>;
using NodeId = RecordId<SCHEMATABLE_nodes>;
using PhotoId = RecordId<SCHEMATABLE_photos>;

// Reads a column of the operation's current row as an id of table T, normalised: SQL NULL, 0 and
// negative values give -1. ok false (and id -1) when the column cannot be read.
template <SchemaTable T> Result<RecordId<T>> db_read_id(const DbOperation& operation, int column) {
    const Result<long long> read = operation.getInt64(column);
    return Result<RecordId<T>>(RecordId<T>::normalised(read.ok ? read.value : -1), read.ok);
}

} // namespace qm

// Ids are used as keys of hashed containers.
template <qm::SchemaTable T> struct std::hash<qm::RecordId<T>> {
    std::size_t operator()(const qm::RecordId<T>& id) const noexcept {
        return std::hash<qm::s64>{}(id.value);
    }
};
