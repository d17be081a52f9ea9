// The stored address of the product-information record.

#include "qm/app/productinfo.h"

#include <atomic>

namespace qm {

namespace {
std::atomic<const productinfo_t*> s_productinfo{nullptr};
} // namespace

void productinfo_set(const productinfo_t* info) {
    s_productinfo.store(info, std::memory_order_release);
}

const productinfo_t* productinfo_get() {
    return s_productinfo.load(std::memory_order_acquire);
}

} // namespace qm
