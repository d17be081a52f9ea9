#pragma once
// Shared resources: loaded data that threads share by name instead of loading it twice.
// - A resource has a name (for files, the path) and RESOURCE_NumSlots numbered slots; each slot holds
//   one block of data with a size, a version stamp and a release function. Any thread may open a
//   resource and get a handle (resource_t); a handle belongs to one thread at a time.
// - Readers acquire a slot in parallel; one writer at a time locks it, and only while no reader
//   holds it. A handle's first access to a slot gives it a hold on that slot (bit n of its mask).
// - When the last holder lets a slot go, its data is kept in the cache list of that slot number
//   (length: the setting "qm.resource_cache", default 5, oldest purged first), so that the next open
//   of the name finds it. A resource lives while a handle, a cache entry or a pin refers to it.
// - A pin parks a handle's holds under a 64-bit id that any thread turns back into a handle, once.
// - File resources (fileresource_t) keep a loaded or mapped file in slot 0 and load it again only
//   when the file changed on disk (size or modification time to the nanosecond).
// Lock order: the cache lock (trimming, flushing) and the pin lock (pinning) are each taken before
// slot mutexes; a slot mutex is never held while another of these locks is taken, and the name lock
// is taken alone. Release functions run without any of these locks held.

#include "qm/core/config.h"
#include "qm/core/memory.h"

namespace qm {

struct filebuffer_t;
struct filestamp_t;
struct resourceimpl_t;

constexpr u32 RESOURCE_NumSlots = 9;

// A handle on one resource. Zero-initialised: no resource, no slots.
struct resource_t {
    resourceimpl_t* impl = nullptr;
    u32 mask = 0; // bit n set while this handle holds slot n
};

// ---- resources: life cycle ----

void resource_init(resource_t& obj);
// The same as resource_close.
void resource_term(resource_t& obj);
// Closes the handle, then binds it to the resource of the name, making the resource on first use.
// False for an empty name or when the resource cannot be allocated (the handle is then empty).
bool resource_open_named(resource_t& obj, const string_t& name);
bool resource_open(resource_t& obj, const string_t& name);
// Gives back the handle's slot holds (a slot whose last holder leaves is cached, or its data
// released) and its reference on the resource, then trims the caches to their length. An empty
// handle: nothing. A handle must not close while it still has a slot acquired or locked.
void resource_close(resource_t& obj);

// ---- resources: slot access ----
// Every out parameter may be null. The version is the stamp stored with the data.

// Read access: waits while a writer has the slot locked, then counts one reader and gives the slot's
// data, size and version. False only when the handle has no resource (or the slot is out of range).
bool resource_acquire(resource_t& obj, u32 slot, void** data, u64* size, Version* version);
// Ends one read access and wakes a waiting writer.
void resource_release(resource_t& obj, u32 slot);
// Write access: waits while the slot is locked or read, then locks it and gives its data, size and
// version. False only when the handle has no resource.
bool resource_lock(resource_t& obj, u32 slot, void** data, u64* size, Version* version);
// Stores new content and ends the write; wakes every waiter. The release function (with its userctx)
// is kept only with non-null data and must be the one already stored when the slot held data. The
// previous data is not released here: replacing it is the caller's business.
void resource_unlock(resource_t& obj, u32 slot, void* data, u64 size, const Version& version,
                     atfree_fn function, void* userctx);

// ---- pins ----

// Parks the handle's slot holds and a reference on its resource under an id (the table index in
// the low 32 bits, the slot mask in the high 32 bits); the handle keeps its own holds. 0 when the
// handle has no resource or the table is full.
u64 resource_pin(resource_t& obj);
// Closes the handle, then binds it to the pinned resource of the id with the pinned holds. An id
// opens once. False for id 0, an unknown or already opened id, and an id whose high half is not the
// mask stored with the pin (a forged id never takes another pin's holds).
bool resource_open_pinned(resource_t& obj, u64 id);

// ---- the caches ----

// Turns caching off for the rest of the run and purges every cached slot (called when the
// application quits).
void resource_cache_flush();

// ---- scope holder ----

class ResourceScope : public resource_t {
public:
    ResourceScope() { resource_init(*this); }
    ~ResourceScope() { resource_term(*this); }
    ResourceScope(const ResourceScope&) = delete;
    ResourceScope& operator=(const ResourceScope&) = delete;
};

// ---- file resources ----
// The resource named by a file's path holds in slot 0 a filebuffer_t (a block of tag "res") with
// the file's content, the whole-second modification time as the slot's size, and a version stamp
// whose counter advances with every reload or save. Slot 0 of a file resource is used only through
// these functions.

struct fileresource_t {
    resource_t handle;
    filebuffer_t* ptr = nullptr; // slot 0's file content while this handle has it acquired
    s64 timestamp = 0;           // the file's modification time in whole seconds since 1970
    Version version;             // slot 0's stamp as last seen
};

// Empty handle, ptr null, timestamp 0.
void resource_handle_init(fileresource_t& obj);
// Ends an acquisition of slot 0, closes the handle, timestamp 0, a fresh version stamp.
void resource_handle_free(fileresource_t& obj);
// The same, leaving the handle ready to be opened again.
void resource_handle_release(fileresource_t& obj);

inline bool fileresource_is_valid(const fileresource_t& obj) {
    return obj.ptr != nullptr;
}
// The acquired file content; reported when the handle holds none (the result is then null).
const filebuffer_t* fileresource_data(const fileresource_t& obj);
inline s64 fileresource_timestamp(const fileresource_t& obj) {
    return obj.timestamp;
}
inline const Version& fileresource_version(const fileresource_t& obj) {
    return obj.version;
}

// Acquires slot 0 for reading. False (nothing acquired) when the slot holds no file content.
bool fileresource_acquire(fileresource_t& obj);
void fileresource_unacquire(fileresource_t& obj);
// Locks slot 0 for writing and gives its file object (a new, empty one when it held none), the
// stored timestamp and the version. False when the handle has no resource or no file object can be
// made (the slot is then unlocked again).
bool fileresource_lock(fileresource_t& obj, filebuffer_t** file, s64* timestamp, Version* version);
// Stores the file object given by fileresource_lock (or, with null, drops it and leaves the slot
// empty, returning false) with its timestamp and version, then acquires slot 0 for reading; the
// result is that of the acquisition. Content stored this way is loaded again by the next
// fileresource_load.
bool fileresource_unlock(fileresource_t& obj, filebuffer_t* file, s64 timestamp, const Version& version);

// Makes the handle hold an acquired, current copy of the file: a copy already in memory is used
// when the file's size and modification time are unchanged, otherwise the file is loaded (or mapped)
// again and the version counter advances. False for an empty path, a missing file or a failed load
// (the slot is then emptied).
bool fileresource_load(fileresource_t& obj, const string_t& path);
bool fileresource_load(fileresource_t& obj, const char* path);
// The state of the file (size, nanosecond modification time) the acquired content was loaded or
// saved as; false when the handle holds no content or its state is not known.
bool fileresource_stamp(const fileresource_t& obj, filestamp_t& out);
// Saves the buffer to the file (filebuffer_save with the flags) and leaves the handle holding the
// new content acquired, with an advanced version counter. On failure the slot is emptied.
bool fileresource_save(fileresource_t& obj, const string_t& path, u32 flags, const buffer_t& buffer);
bool fileresource_save(fileresource_t& obj, const char* path, u32 flags, const buffer_t& buffer);

class FileresourceScope : public fileresource_t {
public:
    FileresourceScope() { resource_handle_init(*this); }
    ~FileresourceScope() { resource_handle_free(*this); }
    FileresourceScope(const FileresourceScope&) = delete;
    FileresourceScope& operator=(const FileresourceScope&) = delete;
};

} // namespace qm
