#pragma once
// Decoded images and histograms shared between threads through the shared resources (resource.h):
// an image lives in slot 1, a histogram in slot 3 of the resource named by a file's path.
// - A handle belongs to one thread. It holds nothing, a read acquisition (after read, acquire,
//   unlock with a datum, load, save) or a write lock (between lock and unlock, on one thread).
// - A datum made by a lock is a block of tag "res" whose release function ends the image (or frees
//   the histogram's data); the slot's release function frees the block.
// - The stamp is the slot's size word: the whole-second modification time of the file the image
//   came from, 0 when no file backs it. Whether a file is unchanged is decided as file resources
//   decide it (size and modification time to the nanosecond), not by that stamp.
// - Pins hand a held datum to another thread (the image thread to the GPU layer): pin here, then
//   acquire with the id there; an id opens once.

#include "qm/core/base.h"
#include "qm/core/config.h"
#include "qm/core/enums.h"
#include "qm/core/resource.h"

namespace qm {

struct histogram_t;
struct image_t;
struct pixels_t;

constexpr u32 IMAGERESOURCE_Slot = 1;
constexpr u32 HISTOGRAMRESOURCE_Slot = 3;

struct imageresource_t {
    resource_t resource;
    image_t* ptr = nullptr; // the datum held (acquired or locked), null when none
    u64 stamp = 0;          // the slot's size word (file time in whole seconds)
    Version version;        // the slot's stamp as last seen
    bool is_locked = false; // ptr is a write lock, not a read acquisition
};

struct histogramresource_t {
    resource_t resource;
    histogram_t* ptr = nullptr;
    u64 stamp = 0;
    Version version;
    bool is_locked = false;
};

// ---- image handles: life cycle ----

// No resource, no datum, stamp 0.
void imageresource_init(imageresource_t& obj);
// Drops the held datum, closes the resource, stamp 0, a new version; the handle ends.
void imageresource_term(imageresource_t& obj);
// The same, leaving the handle ready to be used again. A handle still holding a write lock is
// reported (it must be unlocked first) and its slot emptied.
void imageresource_close(imageresource_t& obj);

// ---- image handles: queries ----

inline bool imageresource_is_valid(const imageresource_t& obj) {
    return obj.ptr != nullptr;
}
// The datum held; reported when none is held (the result is then null).
image_t* imageresource_get(const imageresource_t& obj);
inline u64 imageresource_stamp(const imageresource_t& obj) {
    return obj.stamp;
}
// The pin id of the resource while a datum is held (it opens once, on any thread); else 0.
u64 imageresource_pin(imageresource_t& obj);

// ---- image handles: reading ----

// Acquires slot 1 of the open resource for reading. An empty slot is released again and gives
// false; otherwise the handle holds the image, its stamp and version.
bool imageresource_read(imageresource_t& obj);
// Ends the read acquisition; stamp 0, a new version.
void imageresource_release(imageresource_t& obj);
// Closes what the handle holds, opens the resource pinned under the id and reads slot 1. False for
// an unknown or already opened id, or an empty slot.
bool imageresource_acquire(imageresource_t& obj, u64 pin);

// ---- image handles: writing ----

// Locks slot 1 of the open resource for writing (waiting for readers to leave) and gives its image,
// stamp and version (each out parameter may be null); an empty slot gets a new image. False when the
// handle has no resource or no image can be made (nothing is then locked).
bool imageresource_lock(imageresource_t& obj, image_t** image, u64* stamp, Version* version);
// Ends the write. With the locked image: stores it with the stamp and version, then reads the slot
// again (the result is that read's). With null (or another image, which is reported): frees the
// locked image, leaves the slot empty and returns false.
bool imageresource_unlock(imageresource_t& obj, image_t* image, u64 stamp, const Version& version);

// ---- image handles: files ----

// Makes the handle hold the decoded image of the file. An image already in slot 1 that was decoded
// from the file as it is now is used as it is; otherwise the file is loaded through its file
// resource and decoded on this thread's image context (logged "decoded %ux%u %s in %.2f ms: %s",
// Verbose). Two threads asking at once decode once. False for an empty path, a missing file
// (a cached image of a deleted file is not used) or bytes that do not decode (the slot is then
// emptied).
bool imageresource_load(imageresource_t& obj, const string_t& path);
// Makes the file and the cached image of its path agree: slot 1 takes the format and a shared copy
// of the pixels; JPEG pixels are encoded and saved to the path with the file save flags
// (filedata.h) and held with the saved file's stamp. Other formats, or a failed encode or save,
// write no file and hold the pixels with stamp 0. The result is that of reading the slot again
// (false too when the path is empty or the pixels cannot be shared).
bool imageresource_save(imageresource_t& obj, const string_t& path, u32 flags, ImageFormat format,
                        const pixels_t& pixels);

// ---- histogram handles: the same over slot 3 ----

void histogramresource_init(histogramresource_t& obj);
void histogramresource_term(histogramresource_t& obj);
void histogramresource_close(histogramresource_t& obj);
inline bool histogramresource_is_valid(const histogramresource_t& obj) {
    return obj.ptr != nullptr;
}
histogram_t* histogramresource_get(const histogramresource_t& obj);
inline u64 histogramresource_stamp(const histogramresource_t& obj) {
    return obj.stamp;
}
u64 histogramresource_pin(histogramresource_t& obj);
bool histogramresource_read(histogramresource_t& obj);
void histogramresource_release(histogramresource_t& obj);
bool histogramresource_acquire(histogramresource_t& obj, u64 pin);
// A new histogram is empty (no data).
bool histogramresource_lock(histogramresource_t& obj, histogram_t** histogram, u64* stamp, Version* version);
bool histogramresource_unlock(histogramresource_t& obj, histogram_t* histogram, u64 stamp,
                              const Version& version);

// ---- scope holders ----

class ImageresourceScope : public imageresource_t {
public:
    ImageresourceScope() { imageresource_init(*this); }
    ~ImageresourceScope() { imageresource_term(*this); }
    ImageresourceScope(const ImageresourceScope&) = delete;
    ImageresourceScope& operator=(const ImageresourceScope&) = delete;
};

class HistogramresourceScope : public histogramresource_t {
public:
    HistogramresourceScope() { histogramresource_init(*this); }
    ~HistogramresourceScope() { histogramresource_term(*this); }
    HistogramresourceScope(const HistogramresourceScope&) = delete;
    HistogramresourceScope& operator=(const HistogramresourceScope&) = delete;
};

} // namespace qm
