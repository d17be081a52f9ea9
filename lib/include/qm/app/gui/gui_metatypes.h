#pragma once
// The record ids of the catalogue as Qt meta types: every table model answers the user role with its
// row's id as a qm::RecordId of its table, and the GUI application's row signals carry them.
// - Each id type is registered under the name "qm::RecordId<qm::SCHEMATABLE_<table>>", so
//   QMetaType::fromName finds it, and converts to a 64-bit integer (QVariant::toLongLong gives the
//   id).
// - gui_register_metatypes does that once per process; GUI thread (or before any GUI object exists).

#include "qm/schema/recordid.h"

#include <QMetaType>
#include <QVariant>

namespace qm {

using CameraPresetId = RecordId<SCHEMATABLE_camera_presets>;

// Registers the id types of the five tables that the table models show (barcodes, cameras, photos,
// nodes, camera_presets) and of the GUI application's signals (camera_metadata, camera_properties),
// with their names and integer conversions. Later calls do nothing.
void gui_register_metatypes();

// The id held by a value of the user role: the id when the value holds a RecordId of table T,
// normalised (0 or below gives -1); -1 for any other value.
template <SchemaTable T> RecordId<T> gui_variant_id(const QVariant& value) {
    if (value.metaType() != QMetaType::fromType<RecordId<T>>()) return RecordId<T>();
    return RecordId<T>::normalised(value.value<RecordId<T>>().value);
}

// The user-role value of an id: a RecordId of table T, -1 for an id of 0 or below.
template <SchemaTable T> QVariant gui_id_variant(s64 id) {
    return QVariant::fromValue(RecordId<T>::normalised(id));
}

} // namespace qm
