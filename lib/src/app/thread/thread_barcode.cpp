// The barcode thread: ScanBarcode requests read, decoded, scanned and answered one at a time.

#include "qm/app/thread/thread_barcode.h"

#include "qm/app/thread/worker.h"
#include "qm/barcode/barcodescan.h"
#include "qm/core/buffer.h"
#include "qm/core/filedata.h"
#include "qm/core/string.h"
#include "qm/image/geometry.h"
#include "qm/image/imagecontext.h"
#include "qm/image/pixels.h"

namespace qm {

namespace {

// Loads and decodes the file into pixels; the loaders and decoders log their failures.
// Both keep their blocks: a block large enough is written again without being allocated or cleared.
bool decode_file(const string_t& path, buffer_t& bytes, pixels_t& pixels) {
    if (!file_load_buffer(path, bytes, nullptr)) return false;
    ImageFormat format = IMAGEFORMAT_Unknown;
    return ImageContext(true).decode(bytes, format, pixels);
}

// Gives false when the reply could not be built or sent, and imagethread-style fallback is left to
// the caller: barcodethread_handle_message then answers the request with a nack.
bool send_found(barcodethread_t& state, msgnode_t& node, const msg_t* request, const string_t& info,
                const string_t& format, const Rect2& location) {
    msgbuilder_t& builder = state.builder;
    // The lock is held until the ack has been sent, because the reply comes out of this builder.
    // There is no return before the unlock, so a failed step cannot leave the builder locked.
    msgbuilder_lock(builder);
    msg_t* reply = nullptr;
    // The chain stops at the first step that fails. The reply is then still null, and the check of
    // built below keeps it from being sent.
    const bool built = msgbuilder_begin(builder, BARCODEMSG_ScanBarcode, MSGDATATYPE_Object) &&
                       msgbuilder_add_str(builder, BARCODEFIELD_BarcodeInfo, info) &&
                       msgbuilder_add_str(builder, BARCODEFIELD_BarcodeFormat, format) &&
                       msgbuilder_add_f32(builder, BARCODEFIELD_BarcodeLocationLeft, location.left()) &&
                       msgbuilder_add_f32(builder, BARCODEFIELD_BarcodeLocationTop, location.top()) &&
                       msgbuilder_add_f32(builder, BARCODEFIELD_BarcodeLocationRight, location.right()) &&
                       msgbuilder_add_f32(builder, BARCODEFIELD_BarcodeLocationBottom, location.bottom()) &&
                       msgbuilder_end(builder, &reply);
    const bool sent = built && msgnode_send_ack(node, request, reply);
    msgbuilder_unlock(builder);
    return sent;
}

} // namespace

// The state lives on this stack and is handed to the handler as its userctx, so it is torn down
// only after worker_run has returned.
void barcodethread_main(void* arg) {
    barcodethread_t state;
    msgbuilder_init(state.builder);
    buffer_init(state.bytes);
    pixels_init(state.pixels);
    worker_run(static_cast<const workerargs_t*>(arg), nullptr, &barcodethread_handle_message, &state,
               nullptr);
    pixels_term(state.pixels);
    buffer_term(state.bytes);
    msgbuilder_term(state.builder);
}

// Once worker_accept has let a message through, each path ends in one of worker_reject, a nack or
// the ack from send_found.
void barcodethread_handle_message(msgnode_t& node, const msg_t* msg, void* userctx) {
    if (!worker_accept(node, msg, userctx)) return;
    if (msg_id(msg) != BARCODEMSG_ScanBarcode) {
        worker_reject(node, msg);
        return;
    }
    barcodethread_t& state = *static_cast<barcodethread_t*>(userctx);
    const msgdata_t* root = msg_data(msg);
    string_t path{};
    string_t formats{};
    bool restrictFormat = false;
    // All three fields are required, even the format list of a request that does not restrict the
    // format.
    if (!root || !msgdata_find_str_ref(root, nullptr, BARCODEFIELD_BarcodeFilename, path) ||
        !msgdata_find_str_ref(root, nullptr, BARCODEFIELD_BarcodeFormat, formats) ||
        !msgdata_find_bool(root, nullptr, BARCODEFIELD_RestrictFormat, restrictFormat)) {
        msgnode_send_nack(node, msg, nullptr);
        return;
    }
    // Without the restriction the list is emptied, so the scan gets no formats whatever the
    // request named.
    if (!restrictFormat) formats = string_t{};

    String info;
    String format;
    Rect2 location;
    const bool found = decode_file(path, state.bytes, state.pixels) &&
                       barcodethread_scan_image(state.scanner, state.pixels, formats, info, format, location);
    // The buffers are shared by successive requests, so they are emptied here after a failure as
    // well as after a success.
    buffer_clear(state.bytes);
    pixels_clear(state.pixels);
    // One nack covers a file that did not load or decode, a scan that found nothing and a reply
    // that could not be sent.
    if (!found || !send_found(state, node, msg, info, format, location))
        msgnode_send_nack(node, msg, nullptr);
}

} // namespace qm
