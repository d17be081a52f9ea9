// The image thread: DecodeImage requests queued and decoded newest first, and the image cache
// cleaning at the start.

#include "qm/app/thread/thread_image.h"

#include "qm/app/thread/worker.h"
#include "qm/core/context.h"
#include "qm/core/file.h"
#include "qm/core/log.h"
#include "qm/core/path.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"
#include "qm/core/time.h"
#include "qm/image/imagecontext.h"
#include "qm/image/imageresource.h"
#include "qm/schema/schema_context.h"

#include <atomic>
#include <string>
#include <unordered_set>

namespace qm {

namespace {

// Both hooks are null until set. They are stored with release and loaded with acquire, so a setter
// may run on another thread while the image thread works.
std::atomic<void (*)(const imagetask_t&)> s_decodeHook{nullptr};
std::atomic<void (*)(const string_t&)> s_cleanHook{nullptr};

// Releases the strings that imagethread_handle_message initialised. It has to run before
// tasktracker_discard, since the payload lives in the task.
void free_texts(imagetask_ptr task) {
    imagetask_t& payload = *task_obj(task);
    string_term(payload.filename);
    string_term(payload.uuid);
}

// Answers and forgets a task whose answers are all in.
void finish_and_discard(imagethread_t& state, msgnode_t& node, imagetask_ptr task) {
    // The answer comes first because it still needs the request and the ids held in the payload.
    imagethread_finish(state, node, task);
    free_texts(task);
    tasktracker_discard(state.tasks, task);
}

// Serves new requests and queued tasks until none is left or end-of-messages arrived.
void serve_queue(imagethread_t& state, msgnode_t& node) {
    while (!msg_quit_requested()) {
        // The zero timeout takes in waiting messages without blocking. A request that arrived
        // during the last decode is thus queued before the next task is chosen, and can go ahead
        // of older ones.
        msg_poll(0, TimeUnit::Zero);
        if (msg_quit_requested() || !imagethread_process_one(state, node)) return;
    }
}

// Every queued task answered with a nack.
void cancel_all(imagethread_t& state, msgnode_t& node) {
    // The loop ends because finish_and_discard removes the task it is given.
    while (array_not_empty(state.tasks.tasks)) {
        imagetask_ptr task = array_get(state.tasks.tasks, array_size(state.tasks.tasks) - 1);
        task_cancel(task);
        finish_and_discard(state, node, task);
    }
}

// The uuid part of a cache file's name ("<uuid>_<level>.jpeg", "<uuid>_h.json"): the name without
// its extension up to its last "_". False when there is no "_" or it comes first.
bool cache_file_uuid(const string_t& path, std::string& uuid) {
    FilepathScope file;
    filepath_set(file, path);
    const string_t& stem = filepath_stem(file);
    const std::string text(string_cstr(stem), string_length(stem));
    // Searching from the end lets the uuid hold "_" itself: "a_b_2.jpeg" has the stem "a_b_2" and
    // gives "a_b".
    const size_t mark = text.rfind('_');
    if (mark == std::string::npos || mark == 0) return false;
    uuid = text.substr(0, mark);
    return true;
}

// The catalogue's photo uuids as their cache files carry them: made file-name safe the way the
// cached image names its files (a peer's uuid may hold "/", "\", ".." or control characters).
bool read_photo_uuids(std::unordered_set<std::string>& uuids) {
    SchemaContext schema;
    // A closed catalogue must not look like an empty one: with an empty set, the cleaning would
    // treat each cache file as stale.
    if (!schema.isOpen()) return false;
    for (const PhotoId id : schema.findRecordIds<SCHEMATABLE_photos>()) {
        String uuid = schema.getPhotoUuidById(id);
        filename_sanitize(uuid);
        if (string_not_empty(uuid)) uuids.emplace(string_cstr(uuid), string_length(uuid));
    }
    return true;
}

// Used when the ids will not reach the requester. Each nonzero id is acquired into a scope handle
// that ends with its block, and is then set to 0 so that a second call passes over it.
void release_pins(imagetask_t& payload) {
    for (u64& id : payload.level_ids) {
        if (id == 0) continue;
        ImageresourceScope handle;
        imageresource_acquire(handle, id);
        id = 0;
    }
    if (payload.histogram_id != 0) {
        HistogramresourceScope handle;
        histogramresource_acquire(handle, payload.histogram_id);
        payload.histogram_id = 0;
    }
}

// Zero ids are left out of the reply. If only level 1 was loaded, the object holds the field
// IMAGEFIELD_TextureID0 + 1 and no other texture id. A payload without ids still gives an ack,
// with an empty object.
bool send_ids(imagethread_t& state, msgnode_t& node, const imagetask_t& payload) {
    msgbuilder_t& builder = state.builder;
    msgbuilder_lock(builder);
    msg_t* reply = nullptr;
    bool built = msgbuilder_begin(builder, IMAGEMSG_DecodeImage, MSGDATATYPE_Object);
    for (u32 level = 0; built && level < CACHEDIMAGE_NumLevels; ++level) {
        if (payload.level_ids[level] != 0)
            built = msgbuilder_add_u64(builder, u16(IMAGEFIELD_TextureID0 + level), payload.level_ids[level]);
    }
    if (built && payload.histogram_id != 0)
        built = msgbuilder_add_u64(builder, IMAGEFIELD_HistogramID, payload.histogram_id);
    built = built && msgbuilder_end(builder, &reply);
    const bool sent = built && msgnode_send_ack(node, &payload.request, reply);
    msgbuilder_unlock(builder);
    return sent;
}

} // namespace

// Attaches the node, cleans the cache if its folder exists, then waits for requests until
// end-of-messages. Requests are also served during the cleaning, between files.
void imagethread_main(void* arg) {
    const workerargs_t* args = static_cast<const workerargs_t*>(arg);
    QM_ASSERT_AS(args != nullptr, "ctx != nullptr");
    if (!args) return;
    QM_ASSERT_AS(args->node != nullptr, "args.node != nullptr");
    if (!args->node) return;
    // The record lives on the starter's stack until the node is attached: read it first.
    msgnode_t& node = *args->node;

    imagethread_t state;
    msgbuilder_init(state.builder);
    folder_init(state.cache_folder);
    folder_set_joined(state.cache_folder, context_folder(), string_make("cache"));
    ImageContext image(true);
    msgnode_set_name(msgnode_id(node), string_make("imagethread"));
    if (msgnode_attach(node, &imagethread_handle_message, &state)) {
        fileinfo_t info;
        filesys_query(info, folder_string(state.cache_folder));
        if (info.exists && info.is_dir) imagethread_clean_cache(state, node);
        // The outer poll sleeps until something arrives, and serve_queue then works without
        // sleeping until the queue is empty.
        while (!msg_quit_requested()) {
            msg_poll(0, TimeUnit::Infinite);
            serve_queue(state, node);
        }
        // Tasks still queued at the end are answered here, while the builder and the tracker they
        // need still exist.
        cancel_all(state, node);
    } else {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to attach worker node: %u", msgnode_id(node));
    }
    QM_ASSERT(array_is_empty(state.tasks.tasks));
    tasktracker_term(state.tasks);
    folder_term(state.cache_folder);
    msgbuilder_term(state.builder);
    msgnode_detach(node);
}

// Only fills in a task and leaves it in the tracker; the decoding happens later in
// imagethread_process_one. A request that cannot be served is answered before this returns.
void imagethread_handle_message(msgnode_t& node, const msg_t* msg, void* userctx) {
    if (!worker_accept(node, msg, userctx)) return;
    imagethread_t& state = *static_cast<imagethread_t*>(userctx);
    imagetask_ptr task = tasktracker_new(state.tasks);
    if (!task) {
        msgnode_send_nack(node, msg, nullptr);
        return;
    }
    imagetask_t& payload = *task_obj(task);
    // The message is copied into the task because the answer goes out after this handler has
    // returned.
    payload.request = *msg;
    payload.max_texture_size = CACHEDIMAGE_MaxTextureSize;
    // Both strings are initialised before the request is checked, so that free_texts can also run
    // for a refused one.
    string_init(payload.filename);
    string_init(payload.uuid);
    const bool served = msg_id(msg) == IMAGEMSG_DecodeImage;
    QM_ASSERT_AS(served, "false");
    const msgdata_t* root = msg_data(msg);
    // The filename, the uuid and the size limit are required. The histogram and level flags are
    // optional and count as false when absent.
    if (served && root && msgdata_find_str(root, nullptr, IMAGEFIELD_ImageFilename, payload.filename) &&
        msgdata_find_str(root, nullptr, IMAGEFIELD_ImageUUID, payload.uuid) &&
        msgdata_find_u32(root, nullptr, IMAGEFIELD_MaxTextureSize, payload.max_texture_size)) {
        if (!msgdata_find_bool(root, nullptr, IMAGEFIELD_GenerateHistogram, payload.histogram_wanted))
            payload.histogram_wanted = false;
        for (u32 level = 0; level < CACHEDIMAGE_NumLevels; ++level) {
            if (!msgdata_find_bool(root, nullptr, u16(IMAGEFIELD_LoadTexture0 + level),
                                   payload.levels_wanted[level]))
                payload.levels_wanted[level] = false;
        }
        // Left queued: the thread's loop decodes it.
        return;
    }
    // A refused request is marked as failed and takes the same way out as a decoded one, so it
    // gets its nack and leaves the queue.
    if (task_decr(task, true)) finish_and_discard(state, node, task);
}

// Gives false only when the queue is empty, which ends serve_queue. A task whose image did not
// load still gives true, so the tasks behind it get their turn.
bool imagethread_process_one(imagethread_t& state, msgnode_t& node) {
    if (array_is_empty(state.tasks.tasks)) return false;
    // The last entry is the newest request.
    imagetask_ptr task = array_get(state.tasks.tasks, array_size(state.tasks.tasks) - 1);
    imagetask_t& payload = *task_obj(task);
    if (auto hook = s_decodeHook.load(std::memory_order_acquire)) hook(payload);
    {
        // The cached image's scope ends before the answer is sent; only the ids in the payload are
        // carried on.
        CachedimageScope cached;
        cachedimage_load(cached, state.cache_folder, payload.filename, payload.uuid,
                         payload.max_texture_size);
        // An id of 0 marks a part that was not asked for, and both send_ids and release_pins skip
        // it.
        payload.histogram_id = payload.histogram_wanted ? cachedimage_histogram(cached) : 0;
        for (u32 level = 0; level < CACHEDIMAGE_NumLevels; ++level)
            payload.level_ids[level] = payload.levels_wanted[level] ? cachedimage_level(cached, level) : 0;
    }
    if (task_decr(task, false)) finish_and_discard(state, node, task);
    return true;
}

// The ids either go out with the ack or are released before the nack. A reply that fails to build
// or send therefore takes the nack path too, even when the decode succeeded.
void imagethread_finish(imagethread_t& state, msgnode_t& node, imagetask_ptr task) {
    QM_ASSERT(task != nullptr);
    if (!task) return;
    imagetask_t& payload = *task_obj(task);
    if (task_result(task) && send_ids(state, node, payload)) return;
    release_pins(payload);
    msgnode_send_nack(node, &payload.request, nullptr);
}

// Deletes the cache files whose uuid is not in the catalogue, and those whose name holds no uuid.
// End-of-messages stops it early, leaving the remaining files as they are.
void imagethread_clean_cache(imagethread_t& state, msgnode_t& node) {
    timer_t watch{};
    timer_start(watch, 0, TimeUnit::Infinite);
    std::unordered_set<std::string> uuids;
    if (!read_photo_uuids(uuids)) {
        log_print(LOGLEVEL_Warning, LOGCATEGORY_Image, "image cache not cleaned: the catalogue is not open");
        return;
    }
    stringarray_t files;
    stringarray_init(files);
    filesys_list(folder_string(state.cache_folder), true, files);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Image,
               "image cache checked in %.2f secs (%llu cached, %llu photos in db)",
               double(timer_elapsed_float(watch, TimeUnit::Seconds)),
               (unsigned long long)stringarray_size(files), (unsigned long long)uuids.size());
    u64 kept = 0;
    u64 deleted = 0;
    std::string uuid;
    for (u64 i = 0; i < stringarray_size(files); ++i) {
        const string_t& path = stringarray_get(files, i);
        if (auto hook = s_cleanHook.load(std::memory_order_acquire)) hook(path);
        // The wait of up to 10 ms lets requests in before each file. With no messages, 1,000 files
        // add about 10 seconds in all.
        msg_poll(10, TimeUnit::Milliseconds);
        // Leaves the loop rather than the function, so that the totals are logged and the file
        // list is released.
        if (msg_quit_requested()) break;
        serve_queue(state, node);
        // End-of-messages may also have arrived inside serve_queue, so it is checked again before
        // a file is deleted.
        if (msg_quit_requested()) break;
        if (!cache_file_uuid(path, uuid)) {
            log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Image, "deleting unrecognised cache file: %s",
                       string_cstr(path));
            // Only successful deletions are counted, so kept and deleted together can come to less
            // than the number of files listed.
            if (filesys_delete(path)) deleted++;
        } else if (uuids.count(uuid) != 0) {
            kept++;
        } else {
            log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Image, "deleting stale image cache: %s",
                       string_cstr(path));
            if (filesys_delete(path)) deleted++;
        }
    }
    // The time runs from the start of the function and includes the requests served between files.
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Image, "image cache cleaned in %.2f secs (kept %llu, deleted %llu)",
               double(timer_elapsed_float(watch, TimeUnit::Seconds)), (unsigned long long)kept,
               (unsigned long long)deleted);
    stringarray_term(files);
}

// The hook runs on the image thread just before each queued task is decoded; null turns it off.
void imagethread_set_decode_hook(void (*hook)(const imagetask_t& task)) {
    s_decodeHook.store(hook, std::memory_order_release);
}

// The hook gets the path of each listed file before the poll that precedes its check; null turns
// it off.
void imagethread_set_clean_hook(void (*hook)(const string_t& path)) {
    s_cleanHook.store(hook, std::memory_order_release);
}

} // namespace qm
