// File resources: a loaded or mapped file in slot 0 of the resource named by its path, loaded again
// only when the file on disk changed.
#include "qm/core/resource.h"

#include "qm/core/filedata.h"
#include "qm/core/log.h"
#include "qm/core/memory.h"
#include "qm/core/string.h"

#include <cstddef>
#include <type_traits>

namespace qm {

namespace {

// The file object of slot 0: the file content and, when known, the stamp of the file it came from.
struct fileobject_t {
    filebuffer_t file;
    bool stamped = false;
    filestamp_t stamp;

    fileobject_t() { filebuffer_init(file); }
    ~fileobject_t() { filebuffer_term(file); }
    fileobject_t(const fileobject_t&) = delete;
    fileobject_t& operator=(const fileobject_t&) = delete;
};

static_assert(std::is_standard_layout_v<fileobject_t>, "the file content is the file object's first field");

fileobject_t* object_of(filebuffer_t* file) {
    return reinterpret_cast<fileobject_t*>(file);
}

// The slot's release function: drops the file object's reference.
void release_file_object(void* data, void*) {
    memory_free(data);
}

bool stamp_matches(const fileobject_t& object, const filestamp_t& now) {
    return object.stamped && object.stamp.size == now.size && object.stamp.mtime_ns == now.mtime_ns;
}

// Ends the write cycle of slot 0. With the file object given by fileresource_lock: stores it (with
// the stamp when known; without one the next load reads the file again) and acquires slot 0 again.
// With null (or another object): drops the file object, leaves the slot empty and returns false.
bool unlock_slot(fileresource_t& obj, filebuffer_t* file, s64 timestamp, const Version& version,
                 const filestamp_t* stamp) {
    QM_ASSERT(obj.ptr != nullptr);
    if (!obj.ptr) return false;
    QM_ASSERT_AS(file == nullptr || file == obj.ptr, "ptr == nullptr || ptr == obj.ptr");
    fileobject_t* object = object_of(obj.ptr);
    obj.ptr = nullptr;
    if (file == nullptr || file != &object->file) {
        resource_unlock(obj.handle, 0, nullptr, 0, version, release_file_object, nullptr);
        memory_free(object);
        obj.timestamp = 0;
        obj.version.renew();
        return false;
    }
    object->stamped = stamp != nullptr;
    object->stamp = stamp ? *stamp : filestamp_t{};
    resource_unlock(obj.handle, 0, object, u64(timestamp), version, release_file_object, nullptr);
    return fileresource_acquire(obj);
}

} // namespace

// ---- handles ----

void resource_handle_init(fileresource_t& obj) {
    resource_init(obj.handle);
    obj.ptr = nullptr;
    obj.timestamp = 0;
    obj.version.renew();
}

void resource_handle_release(fileresource_t& obj) {
    if (obj.ptr) fileresource_unacquire(obj);
    resource_close(obj.handle);
    obj.timestamp = 0;
    obj.version.renew();
}

void resource_handle_free(fileresource_t& obj) {
    resource_handle_release(obj);
    resource_term(obj.handle);
}

const filebuffer_t* fileresource_data(const fileresource_t& obj) {
    QM_ASSERT(fileresource_is_valid(obj));
    return obj.ptr;
}

// ---- read and write cycles of slot 0 ----

bool fileresource_acquire(fileresource_t& obj) {
    QM_ASSERT(obj.ptr == nullptr);
    if (obj.ptr) return true; // already holds the acquired content
    void* data = nullptr;
    u64 size = 0;
    Version version;
    if (!resource_acquire(obj.handle, 0, &data, &size, &version)) return false;
    if (!data) {
        resource_release(obj.handle, 0);
        return false;
    }
    obj.ptr = &static_cast<fileobject_t*>(data)->file;
    obj.timestamp = s64(size);
    obj.version = version;
    return true;
}

void fileresource_unacquire(fileresource_t& obj) {
    QM_ASSERT(obj.ptr != nullptr);
    if (!obj.ptr) return;
    resource_release(obj.handle, 0);
    obj.ptr = nullptr;
    obj.timestamp = 0;
    obj.version.renew();
}

bool fileresource_lock(fileresource_t& obj, filebuffer_t** file, s64* timestamp, Version* version) {
    QM_ASSERT(obj.ptr == nullptr);
    if (obj.ptr) return false; // the handle's own read access would keep the writer waiting forever
    void* data = nullptr;
    u64 size = 0;
    Version stamp;
    if (!resource_lock(obj.handle, 0, &data, &size, &stamp)) return false;
    if (!data) {
        data = memory_new<fileobject_t>(make_tag("res"), 0);
        size = 0;
        if (!data) {
            resource_unlock(obj.handle, 0, nullptr, 0, stamp, nullptr, nullptr);
            return false;
        }
    }
    obj.ptr = &static_cast<fileobject_t*>(data)->file;
    if (file) *file = obj.ptr;
    if (timestamp) *timestamp = s64(size);
    if (version) *version = stamp;
    return true;
}

bool fileresource_unlock(fileresource_t& obj, filebuffer_t* file, s64 timestamp, const Version& version) {
    return unlock_slot(obj, file, timestamp, version, nullptr);
}

// ---- load and save ----

bool fileresource_load(fileresource_t& obj, const string_t& path) {
    resource_handle_release(obj);
    if (string_is_empty(path) || !resource_open_named(obj.handle, path)) return false;
    const char* cpath = string_cstr(path);
    filestamp_t now;

    // A copy in memory of the file as it is now is used as it is.
    if (fileresource_acquire(obj)) {
        if (!filestamp_query(cpath, now)) {
            log_printf(LOGLEVEL_Verbose, LOGCATEGORY_File, "file resource no longer exists: %s", cpath);
            fileresource_unacquire(obj);
            return false;
        }
        if (stamp_matches(*object_of(obj.ptr), now)) return true;
        fileresource_unacquire(obj);
    }

    filebuffer_t* file = nullptr;
    s64 timestamp = 0;
    Version version;
    if (!fileresource_lock(obj, &file, &timestamp, &version)) return false;
    fileobject_t* object = object_of(file);
    const bool had_content = timestamp != 0 || object->stamped;
    if (had_content) QM_ASSERT_AS(timestamp == file->timestamp, "timestamp == file_timestamp(*ptr)");
    // Another thread may have loaded the current file meanwhile.
    if (had_content) {
        if (!filestamp_query(cpath, now)) {
            log_printf(LOGLEVEL_Verbose, LOGCATEGORY_File, "file resource not found: %s", cpath);
            unlock_slot(obj, nullptr, 0, version, nullptr);
            return false;
        }
        if (stamp_matches(*object, now)) return unlock_slot(obj, file, timestamp, version, &now);
    }
    // The stamp is that of the opened file before its content is read: a change in between is seen
    // by the next load.
    if (!filebuffer_map(*file, cpath, &now)) {
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_File, "file resource not found: %s", cpath);
        unlock_slot(obj, nullptr, 0, version, nullptr);
        return false;
    }
    if (had_content) version.advance();
    return unlock_slot(obj, file, file->timestamp, version, &now);
}

bool fileresource_stamp(const fileresource_t& obj, filestamp_t& out) {
    if (!obj.ptr) return false;
    const fileobject_t& object = *object_of(obj.ptr);
    if (!object.stamped) return false;
    out = object.stamp;
    return true;
}

bool fileresource_load(fileresource_t& obj, const char* path) {
    const string_t text = string_make(path ? path : "");
    return fileresource_load(obj, text);
}

bool fileresource_save(fileresource_t& obj, const string_t& path, u32 flags, const buffer_t& buffer) {
    resource_handle_release(obj);
    if (string_is_empty(path) || !resource_open_named(obj.handle, path)) return false;
    filebuffer_t* file = nullptr;
    s64 timestamp = 0;
    Version version;
    if (!fileresource_lock(obj, &file, &timestamp, &version)) return false;
    if (!filebuffer_save(*file, path, buffer, flags)) {
        unlock_slot(obj, nullptr, 0, version, nullptr);
        return false;
    }
    filestamp_t now;
    const bool stamped = filestamp_query(string_cstr(path), now);
    version.advance();
    return unlock_slot(obj, file, file->timestamp, version, stamped ? &now : nullptr);
}

bool fileresource_save(fileresource_t& obj, const char* path, u32 flags, const buffer_t& buffer) {
    const string_t text = string_make(path ? path : "");
    return fileresource_save(obj, text, flags, buffer);
}

} // namespace qm
