#pragma once
// The barcode service: the part of the application context through which barcode scans are asked
// for. Photo scans go as ScanBarcode requests to the barcode thread ("qm barcode", started when
// first needed); the replies come back to the service's node "barcode" and the result is recorded
// through the grid (the photo's row, its new name, every node told). A scan of a live-view frame
// runs at once on the calling thread and stores a barcode record.
// - Everything here runs on the thread that runs the application logic (the thread that attached
//   the node): the tracker, the builder and the scanner are touched by that thread only.
// - One task per request in flight, its mapping sent as the request's user id; a reply settles
//   only its own task. discardRequests fails every task still in flight, so later replies find
//   nothing and change nothing.

#include "qm/barcode/barcodescanner.h"
#include "qm/core/base.h"
#include "qm/core/msg.h"
#include "qm/core/msgnode.h"
#include "qm/core/task.h"
#include "qm/schema/recordid.h"

namespace qm {

class PhotoSelection;
struct image_t;

// The payload of one scan request: the photo whose file is scanned (-1 until set).
struct barcodetask_t {
    PhotoId photoId;
};

class Barcode {
public:
    // Scanner made, node and builder initialised, an empty tracker whose first mapping is 1.
    Barcode();
    // Discards what is still in flight, ends the node and the builder; the tracker must be empty.
    virtual ~Barcode();
    Barcode(const Barcode&) = delete;
    Barcode& operator=(const Barcode&) = delete;

    // Names the node "barcode" and attaches it to the calling thread with handleReply; called once
    // by the application logic's start-up.
    void attach();
    // Asks the barcode thread to scan the file of one photo (started when it is not running). Ids
    // below 1 do nothing. A photo whose file is not on this computer (a photo of another node) is
    // not scanned: "cannot scan barcode, photo file not found: %s" (Warning), nothing sent and
    // nothing recorded, so the barcode its own node found stays. "failed to create barcode request"
    // when no task can be made, "failed to send barcode request" when the request cannot be built
    // or sent (its task dropped).
    void requestScan(PhotoId photoId);
    // One requestScan per selected photo: Single its id, Multiple each id in the selection's order,
    // All every photo of the catalogue in the catalogue's order; nothing for an invalid selection.
    void scanPhotos(const PhotoSelection& selection);
    // Scans a decoded image (a live-view frame) now, on the calling thread. Found: the option
    // "barcode" takes the text (the options applied when it changed), the next sequence and batch
    // numbers become 1 when the options reset them on edit, and a barcode record is stored (origin
    // "LIVEVIEW" for a camera id of 1 or more, "APP" below). Not found: "no barcode found" (Info),
    // nothing stored.
    bool scanImage(const image_t& image, CameraId cameraId);
    // The node's handler: settles the task of a ScanBarcode reply and records the photo's result
    // (a nack or a reply without text or format records it as scanned without a barcode).
    static void handleReply(msgnode_t& node, const msg_t* msg, void* userctx);
    // Fails and frees every task in flight ("discarding %llu barcode scan requests", Warning, when
    // there are any) and detaches the node. Called by the application logic's shutdown and again by
    // the destructor.
    void discardRequests();

    // Scan requests in flight.
    u64 numPending() const;
    u32 nodeId() const { return msgnode_id(m_node); }
    // For tests: the node the requests go to in place of the barcode thread's (0: the barcode
    // thread, started when needed).
    void setTargetForTests(u32 nodeId) { m_targetForTests = nodeId; }

private:
    void handle(const msg_t* msg);
    void record(PhotoId photoId, bool ack, const msg_t* msg);
    bool sendRequest(u32 target, u32 mapping, const string_t& path);

    msgnode_t m_node{};
    msgbuilder_t m_builder{};
    tasktracker_t<barcodetask_t> m_requests{};
    BarcodeScanner m_scanner;
    bool m_attached = false;
    u32 m_targetForTests = 0;
};

} // namespace qm
