/*
 * Owns the scratch images that a scan fills with its grey and halved copies, and hands them out by
 * slot number.
 */
#include "qm/barcode/barcodescanner.h"

namespace qm {

BarcodeScanner::BarcodeScanner() {
    for (pixels_t& pixels : m_work)
        pixels_init(pixels);
}

BarcodeScanner::~BarcodeScanner() {
    for (u32 i = NUM_WORK_IMAGES; i-- > 0;)
        pixels_term(m_work[i]);
}

pixels_t& BarcodeScanner::work(u32 index) {
    QM_ASSERT(index < NUM_WORK_IMAGES);
    // An index out of range falls back to slot 0 where the assert does not stop the program.
    return m_work[index < NUM_WORK_IMAGES ? index : 0];
}

} // namespace qm
