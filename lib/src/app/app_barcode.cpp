// The barcode service: photo scans sent to the barcode thread and their replies recorded through the
// grid; live-view frames scanned at once.

#include "qm/app/app_barcode.h"

#include "qm/app/app_context.h"
#include "qm/app/thread/thread_barcode.h"
#include "qm/barcode/barcodescan.h"
#include "qm/core/file.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/grid/gridactions.h"
#include "qm/grid/gridphotoactions.h"
#include "qm/image/geometry.h"
#include "qm/image/image.h"
#include "qm/schema/schema_context.h"
#include "qm/schema/selections.h"

namespace qm {

namespace {

using barcodetask_ptr = task_t<barcodetask_t>*;

// The live task of a mapping; null for none (a reply after the discard, or a stray user id).
barcodetask_ptr find_task(const tasktracker_t<barcodetask_t>& tracker, u32 mapping) {
    // Mapping 0 stands for no task, and the search needs the tasks sorted by mapping, so an
    // unsorted array counts as no match.
    u64 index = 0;
    if (mapping == 0 || !tracker.tasks.is_sorted || !array_find(tracker.tasks, mapping, &index))
        return nullptr;
    return array_get(tracker.tasks, index);
}

// Sets the option "barcode" to the found text and applies the options when it changed.
void take_barcode_option(const string_t& text) {
    Options& options = AppContext().options();
    if (string_eq(options.barcode, text)) return;
    options.barcode = text;
    options.apply();
}

} // namespace

Barcode::Barcode() {
    msgnode_init(m_node);
    msgbuilder_init(m_builder);
}

Barcode::~Barcode() {
    // The requests go first, while the node still exists to be detached and the tracker can still
    // release its tasks.
    discardRequests();
    msgnode_term(m_node);
    msgbuilder_term(m_builder);
    QM_ASSERT(array_is_empty(m_requests.tasks));
    tasktracker_term(m_requests);
}

// The node keeps a pointer to this object for handleReply, so the object must stay where it is
// until discardRequests detaches it. If attaching fails, m_attached stays false and a later call
// can try again.
void Barcode::attach() {
    QM_ASSERT(!m_attached);
    if (m_attached) return;
    msgnode_set_name(msgnode_id(m_node), string_make("barcode"));
    m_attached = msgnode_attach(m_node, &Barcode::handleReply, this);
}

u64 Barcode::numPending() const {
    return array_size(m_requests.tasks);
}

// Sends the mapping as the message's user id; handle gets it back with the reply and finds the
// task by it. The photo's path and the current format options travel in the message.
bool Barcode::sendRequest(u32 target, u32 mapping, const string_t& path) {
    const Options& options = AppContext().options();
    // The lock covers building and sending, because the request comes out of the shared builder.
    // The chain stops at the first step that fails and still reaches the unlock.
    msgbuilder_lock(m_builder);
    msg_t* request = nullptr;
    const bool sent =
        msgbuilder_begin(m_builder, BARCODEMSG_ScanBarcode, MSGDATATYPE_Object) &&
        msgbuilder_add_str(m_builder, BARCODEFIELD_BarcodeFilename, path) &&
        msgbuilder_add_str(m_builder, BARCODEFIELD_BarcodeFormat, options.barcodeFormat) &&
        msgbuilder_add_bool(m_builder, BARCODEFIELD_RestrictFormat, options.restrictBarcodeFormat) &&
        msgbuilder_end(m_builder, &request) && msgnode_send_request(m_node, target, mapping, request);
    msgbuilder_unlock(m_builder);
    return sent;
}

// Only starts the scan: the result comes later as a reply, which handle passes to record. A photo
// without a readable path on disk gets no task.
void Barcode::requestScan(PhotoId photoId) {
    if (!photoId.isValid()) return;

    // A photo of another node has no file here: a scan could only erase the barcode its node found.
    const PhotoRecord photo = SchemaContext().getPhoto(photoId);
    if (string_is_empty(photo.filename) || !filesys_exists(photo.filename)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "cannot scan barcode, photo file not found: %s",
                   string_cstr(string_is_empty(photo.filename) ? photo.name : photo.filename));
        return;
    }

    // A target set for tests takes the place of the barcode thread, which is then not started.
    const u32 target =
        m_targetForTests != 0 ? m_targetForTests : msgnode_id(AppContext().logic().startBarcodeThread());

    barcodetask_ptr task = tasktracker_new(m_requests);
    if (!task) {
        log_print(LOGLEVEL_Error, LOGCATEGORY_App, "failed to create barcode request");
        return;
    }
    // Stored before sending, since the reply carries no photo id that handle would read: record
    // takes it from the task.
    task_obj(task)->photoId = photoId;

    // No reply will come for a request that was not sent. Its pending count is therefore taken
    // down here as for a refusal, and at zero the task is dropped, so numPending does not go on
    // counting it.
    if (!sendRequest(target, task->mapping, photo.filename)) {
        task_decr(task, true);
        log_print(LOGLEVEL_Error, LOGCATEGORY_App, "failed to send barcode request");
    }
    if (task->num_pending == 0) tasktracker_discard(m_requests, task);
}

// Makes a separate request for each photo, so one that cannot be scanned does not hold up the
// rest. An invalid selection or another mode scans nothing.
void Barcode::scanPhotos(const PhotoSelection& selection) {
    if (!selection.isValid()) return;
    switch (selection.mode) {
    case PHOTOSELECTION_Single:
        requestScan(selection.photoId);
        break;
    case PHOTOSELECTION_Multiple:
        for (const PhotoId id : selection.photoIds)
            requestScan(id);
        break;
    case PHOTOSELECTION_All:
        for (const PhotoId id : SchemaContext().findRecordIds<SCHEMATABLE_photos>())
            requestScan(id);
        break;
    default:
        break;
    }
}

// Scans on the calling thread with the object's own scanner, without a task or a message. When
// nothing is found, the options, the numbers and the grid stay as they were.
bool Barcode::scanImage(const image_t& image, CameraId cameraId) {
    AppContext app;
    Options& options = app.options();
    String formats;
    // The format list stays empty unless the option restricts it.
    if (options.restrictBarcodeFormat) formats = options.barcodeFormat;
    String text;
    String format;
    Rect2 location;
    if (!barcodethread_scan_image(m_scanner, image_pixels(image), formats, text, format, location)) {
        log_print(LOGLEVEL_Info, LOGCATEGORY_App, "no barcode found");
        return false;
    }
    take_barcode_option(text);
    grid_t& grid = app.grid();
    // Numbering restarts at 1 here, whereas record sets 2: a live-view frame is not a photo and
    // uses up no number.
    if (options.resetSequenceNumOnEdit) grid_set_sequence_num(grid, 1);
    if (options.resetBatchNumOnEdit) grid_set_batch_num(grid, 1);
    // Reads the barcode back from the options, so take_barcode_option has to come first.
    grid_create_barcode_record(grid, cameraId, options.barcode, format, location);
    return true;
}

// Static, as the message node calls it with the pointer given in attach. Messages other than a
// reply to a barcode scan are dropped.
void Barcode::handleReply(msgnode_t&, const msg_t* msg, void* userctx) {
    QM_ASSERT(msg != nullptr);
    QM_ASSERT(userctx != nullptr);
    if (!msg || !userctx) return;
    QM_ASSERT(msg_type(msg) == MSGTYPE_Reply);
    QM_ASSERT(msg_id(msg) == BARCODEMSG_ScanBarcode);
    if (msg_type(msg) != MSGTYPE_Reply || msg_id(msg) != BARCODEMSG_ScanBarcode) return;
    static_cast<Barcode*>(userctx)->handle(msg);
}

void Barcode::handle(const msg_t* msg) {
    barcodetask_ptr task = find_task(m_requests, msg_user_id(msg));
    if (!task) return;
    // A task with nothing pending, such as a cancelled one, must not be counted down again.
    if (task->num_pending == 0) return;
    if (task_decr(task, msg_is_nack(msg))) {
        // The photo id and the result are read from the task, so recording has to come before the
        // discard.
        record(task_obj(task)->photoId, task_result(task), msg);
        tasktracker_discard(m_requests, task);
    }
}

// Writes the outcome either way: a refused scan or a reply without data is recorded as no barcode,
// with empty texts and an empty location.
void Barcode::record(PhotoId photoId, bool ack, const msg_t* msg) {
    QM_ASSERT(photoId.isValid());
    if (!photoId.isValid()) return;
    AppContext app;
    Options& options = app.options();
    String text;
    String format;
    f32 left = 0.0f, top = 0.0f, right = 0.0f, bottom = 0.0f;
    bool found = false;
    const msgdata_t* root = ack ? msg_data(msg) : nullptr;
    if (root) {
        // Both text and format are needed. A reply with a text but no format counts as not found,
        // and the text already read is cleared below.
        found = msgdata_find_str(root, nullptr, BARCODEFIELD_BarcodeInfo, text) &&
                msgdata_find_str(root, nullptr, BARCODEFIELD_BarcodeFormat, format);
        msgdata_find_f32(root, nullptr, BARCODEFIELD_BarcodeLocationLeft, left);
        msgdata_find_f32(root, nullptr, BARCODEFIELD_BarcodeLocationTop, top);
        msgdata_find_f32(root, nullptr, BARCODEFIELD_BarcodeLocationRight, right);
        msgdata_find_f32(root, nullptr, BARCODEFIELD_BarcodeLocationBottom, bottom);
    }
    if (!found) {
        text = String();
        format = String();
    }
    const Rect2 location = found ? Rect2::fromEdges(left, top, right, bottom) : Rect2::fromEdges(0, 0, 0, 0);

    grid_t& grid = app.grid();
    if (found) {
        take_barcode_option(text);
        // The scanned photo itself takes number 1: the next one is 2.
        if (options.resetSequenceNumOnEdit) grid_set_sequence_num(grid, 2);
        if (options.resetBatchNumOnEdit) grid_set_batch_num(grid, 2);
    }
    // For a found barcode the grid gets the option's text, which take_barcode_option has just
    // brought in line with the reply.
    grid_set_photo_barcode(grid, photoId, found, found ? static_cast<const string_t&>(options.barcode) : text,
                           format, location, options.resetSequenceNumOnEdit, options.resetBatchNumOnEdit);

    const PhotoRecord photo = SchemaContext().getPhoto(photoId);
    if (found) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "scanned barcode from photo: \"%s\" - %s",
                   string_cstr(text), string_cstr(photo.name));
    } else {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "no barcode found: %s", string_cstr(photo.name));
    }
}

void Barcode::discardRequests() {
    const u64 pending = array_size(m_requests.tasks);
    if (pending > 0) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "discarding %llu barcode scan requests",
                   static_cast<unsigned long long>(pending));
        // Cancels every task before the first one is discarded.
        for (u64 i = 0; i < array_size(m_requests.tasks); ++i)
            task_cancel(array_get(m_requests.tasks, i));
        // Takes the first entry each time, since a discard shortens the array: three tasks leave
        // two, one and none. A rising index would skip entries.
        while (!array_is_empty(m_requests.tasks))
            tasktracker_discard(m_requests, array_get(m_requests.tasks, 0));
    }
    // Clearing the flag makes a second call harmless, such as the one from the destructor, and
    // lets attach be used again.
    if (m_attached) {
        msgnode_detach(m_node);
        m_attached = false;
    }
}

} // namespace qm
