#pragma once
// The barcode thread ("qm barcode"): reads one barcode from a photo file per ScanBarcode request.
// - Each request gets one reply: an ack carrying the code's text, format and location when one was
//   found; a nack without fields when a field is missing or of the wrong type, the file cannot be
//   read or decoded, or no code was found.
// - The thread's state (work images and reply builder) is touched by this thread only; its node
//   keeps no display name of its own.

#include "qm/barcode/barcodescanner.h"
#include "qm/core/base.h"
#include "qm/core/buffer.h"
#include "qm/core/msg.h"
#include "qm/core/msgnode.h"
#include "qm/image/pixels.h"

namespace qm {

enum BarcodeThreadMsgId : u16 {
    BARCODEMSG_ScanBarcode = 3100,
};
enum BarcodeThreadField : u16 {
    BARCODEFIELD_BarcodeFilename = 3100,      // Str, required: the photo file's path
    BARCODEFIELD_BarcodeInfo = 3101,          // Str, reply: the decoded text
    BARCODEFIELD_BarcodeFormat = 3102,        // Str, required (the formats to read) and reply (found)
    BARCODEFIELD_BarcodeLocationLeft = 3103,  // F32, reply: fractions of the width and height
    BARCODEFIELD_BarcodeLocationTop = 3104,   // F32
    BARCODEFIELD_BarcodeLocationRight = 3105, // F32
    BARCODEFIELD_BarcodeLocationBottom = 3106,
    BARCODEFIELD_RestrictFormat = 3107, // Bool, required: false reads every format
};

// The thread's state.
// The file bytes and the decoded pixels keep their memory between requests (sized for the largest
// photo read so far) and are released when the thread ends.
struct barcodethread_t {
    BarcodeScanner scanner;
    msgbuilder_t builder{};
    buffer_t bytes{};
    pixels_t pixels{};
};

// The thread body; its argument is a workerargs_t holding the node.
void barcodethread_main(void* arg);
// The node's handler: scans and answers each ScanBarcode request at once.
void barcodethread_handle_message(msgnode_t& node, const msg_t* msg, void* userctx);

} // namespace qm
