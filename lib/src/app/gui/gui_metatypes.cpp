// The record ids of the catalogue as Qt meta types.

#include "qm/app/gui/gui_metatypes.h"

#include <mutex>

namespace qm {

namespace {

// Makes the record ids of seven catalogue tables known to Qt by name and convertible to qlonglong,
// so that a QVariant holding an id can be read as a number. gui_register_metatypes calls the
// template once for each table.
template <SchemaTable T> void register_id(const char* name) {
    qRegisterMetaType<RecordId<T>>(name);
    // Qt refuses a second converter for the same pair of types with a warning, hence the test
    // first.
    if (!QMetaType::hasRegisteredConverterFunction<RecordId<T>, qlonglong>())
        QMetaType::registerConverter<RecordId<T>, qlonglong>(
            [](const RecordId<T>& id) { return qlonglong(id.value); });
}

} // namespace

void gui_register_metatypes() {
    static std::once_flag once;
    // Later calls, from whichever thread, return without registering again.
    std::call_once(once, [] {
        register_id<SCHEMATABLE_barcodes>("qm::RecordId<qm::SCHEMATABLE_barcodes>");
        register_id<SCHEMATABLE_cameras>("qm::RecordId<qm::SCHEMATABLE_cameras>");
        register_id<SCHEMATABLE_photos>("qm::RecordId<qm::SCHEMATABLE_photos>");
        register_id<SCHEMATABLE_nodes>("qm::RecordId<qm::SCHEMATABLE_nodes>");
        register_id<SCHEMATABLE_camera_presets>("qm::RecordId<qm::SCHEMATABLE_camera_presets>");
        register_id<SCHEMATABLE_camera_metadata>("qm::RecordId<qm::SCHEMATABLE_camera_metadata>");
        register_id<SCHEMATABLE_camera_properties>("qm::RecordId<qm::SCHEMATABLE_camera_properties>");
    });
}

} // namespace qm
