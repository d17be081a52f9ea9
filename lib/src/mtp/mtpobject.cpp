// Allocation of the device's object records.

#include "qm/mtp/mtpobject.h"

#include <new>

namespace qm {

mtpobject_t* mtpobject_new() {
    auto* object = new (std::nothrow) mtpobject_t;
    if (!object) {
        return nullptr;
    }
    photo_init(object->photo);
    mtpobjectinfo_init(object->info);
    return object;
}

void mtpobject_delete(mtpobject_t* object) {
    if (!object) {
        return;
    }
    photo_free(object->photo);
    mtpobjectinfo_free(object->info);
    delete object;
}

} // namespace qm
