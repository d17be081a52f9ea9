#pragma once
// The work images of one barcode scanning thread: the first holds the 8-bit grey copy of the image
// being scanned, the other two take the halved copies in turn. Each thread that scans (the barcode
// thread, the camera protocol's threads, the barcode service on the GUI thread) owns one scanner
// and uses it on that thread only. The buffers keep their memory between scans.

#include "qm/core/base.h"
#include "qm/image/pixels.h"

namespace qm {

class BarcodeScanner {
public:
    static constexpr u32 NUM_WORK_IMAGES = 3;

    // All three work images initialised and empty.
    BarcodeScanner();
    // Releases the work images, the last first.
    virtual ~BarcodeScanner();
    BarcodeScanner(const BarcodeScanner&) = delete;
    BarcodeScanner& operator=(const BarcodeScanner&) = delete;

    // Work image 0 (the grey copy), 1 or 2 (the halved copies). An index above 2 is asserted and
    // gives work image 0.
    pixels_t& work(u32 index);

private:
    pixels_t m_work[NUM_WORK_IMAGES];
};

} // namespace qm
