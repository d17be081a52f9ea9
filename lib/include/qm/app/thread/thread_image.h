#pragma once
// The image thread ("qm image"): turns photo files into the cached texture levels and histograms
// that the views draw, pinned as resources whose ids the replies carry.
// - The handler only queues DecodeImage requests as tasks; the thread decodes the newest task
//   first and looks for new requests before each one, so the photo asked for last comes first.
// - Each request gets one reply: an ack with the ids produced (possibly none: a photo that cannot
//   be decoded still gets an ack), a nack without fields for a missing field or at the end of the
//   thread. A reply that cannot be sent releases its pins, so no resource stays pinned for nobody.
// - Before it serves requests the thread cleans the image cache folder of files that belong to no
//   photo of the catalogue; requests that arrive meanwhile are served between files.
// - The state belongs to the image thread; the pinned resources are taken by id on other threads.

#include "qm/core/base.h"
#include "qm/core/msg.h"
#include "qm/core/msgnode.h"
#include "qm/core/path.h"
#include "qm/core/task.h"
#include "qm/image/cachedimage.h"

namespace qm {

enum ImageThreadMsgId : u16 {
    IMAGEMSG_DecodeImage = 3300,
};
enum ImageThreadField : u16 {
    IMAGEFIELD_ImageFilename = 3300,     // Str, required: the photo file's path
    IMAGEFIELD_ImageUUID = 3301,         // Str, required: the photo's uuid, the key of its cache files
    IMAGEFIELD_LoadTexture0 = 3302,      // Bool, optional (false): 3302 + level, levels 0 to 8
    IMAGEFIELD_GenerateHistogram = 3311, // Bool, optional (false)
    IMAGEFIELD_TextureID0 = 3312,        // U64, reply: 3312 + level, for each level produced
    IMAGEFIELD_HistogramID = 3321,       // U64, reply: when the histogram was produced
    IMAGEFIELD_MaxTextureSize = 3322,    // any integer, required: read as unsigned 32-bit
};

// One queued decode (owned copies of the request's texts; freed by the thread).
struct imagetask_t {
    msg_t request; // the DecodeImage request's header, for the reply
    string_t filename;
    string_t uuid;
    u32 max_texture_size;
    bool histogram_wanted;
    bool levels_wanted[CACHEDIMAGE_NumLevels];
    u64 histogram_id;                     // 0 when none was produced
    u64 level_ids[CACHEDIMAGE_NumLevels]; // 0 for each level not produced
};
using imagetask_ptr = task_t<imagetask_t>*;

// The thread's state.
struct imagethread_t {
    msgbuilder_t builder{};
    folder_t cache_folder{}; // the data folder's "cache"
    tasktracker_t<imagetask_t> tasks{};
};

// The thread body; its argument is a workerargs_t holding the node.
void imagethread_main(void* arg);
// The node's handler: queues DecodeImage requests.
void imagethread_handle_message(msgnode_t& node, const msg_t* msg, void* userctx);
// Decodes the newest queued task and answers it; false when none is queued.
bool imagethread_process_one(imagethread_t& state, msgnode_t& node);
// Sends the task's reply: an ack with its ids while the task is ok, else (or when the ack cannot
// be built or sent) a nack, the task's pins being released first.
void imagethread_finish(imagethread_t& state, msgnode_t& node, imagetask_ptr task);
// Deletes the files of the cache folder that belong to no photo of the catalogue, serving queued
// requests between files; stops at end-of-messages, leaving the files not yet examined.
void imagethread_clean_cache(imagethread_t& state, msgnode_t& node);

// For tests: called on the image thread before each decode with its task, and before each cache
// file is examined with its path. Null removes a hook. Set only while no image thread runs.
void imagethread_set_decode_hook(void (*hook)(const imagetask_t& task));
void imagethread_set_clean_hook(void (*hook)(const string_t& path));

} // namespace qm
