// Whole-file loading, text files and file buffers (read or mapped).
#include "qm/core/filedata.h"

#include "file_internal.h"
#include "qm/core/buffer.h"
#include "qm/core/file.h"
#include "qm/core/log.h"
#include "qm/core/memory.h"
#include "qm/core/string.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

// A mapped file: the mapped bytes and the descriptor that keeps them.
struct filemapping_t {
    void* address = nullptr;
    u64 length = 0;        // the file's bytes
    u64 mapped_length = 0; // the bytes actually mapped (whole pages)
    // The descriptor stays open as long as the mapping and is closed with it in
    // filebuffer_release; -1 means there is none to close.
    int fd = -1;
    bool owns_fd = false;
    // Device and inode identify the mapped file whatever happens to its path. filebuffer_release
    // unregisters the same pair that map_file registered, even when the path has since been
    // renamed or replaced.
    dev_t dev = 0;
    ino_t ino = 0;
};

namespace {

// An err of 0 means the read stopped without a system error, so the text names an early end of
// file instead.
void log_short_read(u64 count, u64 size, int err, const char* path) {
    const std::string text = err ? file_error_text(err) : std::string("unexpected end of file");
    log_printf(LOGLEVEL_Error, LOGCATEGORY_File,
               "failed to load file (size mismatch: %llu, expected %llu, err %s): %s",
               (unsigned long long)count, (unsigned long long)size, text.c_str(), path);
}

// Reads size bytes of the open file into memory the caller provides. Logs a short read.
bool read_exact(file_t& file, const char* path, void* into, u64 size, u64* count) {
    const size_t n = std::fread(into, 1, size_t(size), file.fp);
    *count = n;
    if (n == size) return true;
    // A short fread is either an error or the end of the file. Only ferror tells them apart, and
    // errno has a meaning here only in the first case.
    log_short_read(n, size, std::ferror(file.fp) ? errno : 0, path);
    return false;
}

// The same from a descriptor.
bool read_exact(int fd, const char* path, void* into, u64 size, u64* count) {
    u8* at = static_cast<u8*>(into);
    u64 n = 0;
    int err = 0;
    // One read may deliver fewer bytes than asked for, so each call goes on at offset n: of 10000
    // bytes, a first read of 4096 leaves 5904 to ask for.
    while (n < size) {
        const ssize_t got = ::read(fd, at + n, size_t(size - n));
        if (got > 0) {
            n += u64(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            // A return of 0 is the end of the file and leaves err at 0; for a failure errno is
            // kept before a later call can change it.
            err = got < 0 ? errno : 0;
            break;
        }
    }
    *count = n;
    if (n == size) return true;
    log_short_read(n, size, err, path);
    return false;
}

void log_zero_sized(const char* path) {
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_File, "file is zero sized: %s", path);
}

void log_lock_failed(u64 size, const char* path) {
    log_printf(LOGLEVEL_Error, LOGCATEGORY_File, "failed to lock buffer for file load (%llu bytes): %s",
               (unsigned long long)size, path);
}

// Maps the whole open file read-only; the mapping takes the descriptor over. False (the descriptor
// still the caller's) when it cannot be mapped.
bool map_file(filebuffer_t& obj, int fd, const struct stat& st) {
    QM_ASSERT(obj.mapping == nullptr);
    // mmap rejects a length of 0, and a mapping already held would be lost with its descriptor if
    // it were overwritten here.
    if (obj.mapping != nullptr || st.st_size <= 0) return false;
    const u64 length = u64(st.st_size);
    void* address = ::mmap(nullptr, size_t(length), PROT_READ, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) return false;
    filemapping_t* mapping = memory_new<filemapping_t>(make_tag("fpm"), 0);
    // Without the record nothing would remember the mapping, so it is undone; the caller can then
    // still read the file through fd.
    if (!mapping) {
        ::munmap(address, size_t(length));
        return false;
    }
    const u64 page = u64(::sysconf(_SC_PAGESIZE));
    mapping->address = address;
    mapping->length = length;
    // Rounds up to whole pages: with pages of 4096 bytes, a length of 5000 gives 9095 / 4096 = 2
    // pages, so 8192.
    mapping->mapped_length = (length + page - 1) / page * page;
    mapping->fd = fd;
    mapping->owns_fd = true;
    mapping->dev = st.st_dev;
    mapping->ino = st.st_ino;
    // While the pair is registered, a save through file_save_direct that does not append replaces
    // the file by a rename instead of writing into the mapped bytes.
    filemap_register(st.st_dev, st.st_ino);
    obj.mapping = mapping;
    buffer_reference(obj.buffer, address, length);
    obj.timestamp = s64(st.st_mtim.tv_sec);
    return true;
}

// Reads the whole open file into the buffer: its size as fstat gave it.
bool read_file(filebuffer_t& obj, int fd, const struct stat& st, const char* path) {
    const u64 size = st.st_size > 0 ? u64(st.st_size) : 0;
    if (size == 0) {
        log_zero_sized(path);
        buffer_clear(obj.buffer);
        obj.timestamp = s64(st.st_mtim.tv_sec);
        return true;
    }
    u8* into = nullptr;
    if (!buffer_lock_for_overwrite(obj.buffer, size, &into)) {
        log_lock_failed(size, path);
        return false;
    }
    u64 count = 0;
    const bool ok = read_exact(fd, path, into, size, &count);
    // The lock is released after a failed read as well, with the number of bytes that really
    // arrived.
    buffer_unlock(obj.buffer, count);
    if (!ok) return false;
    obj.timestamp = s64(st.st_mtim.tv_sec);
    return true;
}

} // namespace

// ---- loading ----

bool file_load_buffer(const char* path, buffer_t& buffer, s64* timestamp) {
    path = path ? path : "";
    FileScope file;
    if (!file_open(file, path, FILEFLAG_Read)) return false;
    const u64 size = file.size;
    if (size == 0) {
        log_zero_sized(path);
        buffer_clear(buffer);
        if (timestamp) *timestamp = file.timestamp;
        return true;
    }
    u8* into = nullptr;
    if (!buffer_lock_for_overwrite(buffer, size, &into)) {
        log_lock_failed(size, path);
        return false;
    }
    u64 count = 0;
    const bool ok = read_exact(file, path, into, size, &count);
    // The buffer is unlocked before the result is looked at, so a failed read leaves its partial
    // content to the caller while *timestamp stays untouched.
    buffer_unlock(buffer, count);
    if (!ok) return false;
    if (timestamp) *timestamp = file.timestamp;
    return true;
}

bool file_load_buffer(const string_t& path, buffer_t& buffer, s64* timestamp) {
    return file_load_buffer(string_cstr(path), buffer, timestamp);
}

bool file_load_string(const char* path, string_t& text, s64* timestamp) {
    path = path ? path : "";
    FileScope file;
    if (!file_open(file, path, FILEFLAG_Read)) return false;
    const u64 size = file.size;
    if (size == 0) {
        log_zero_sized(path);
        string_clear(text);
        if (timestamp) *timestamp = file.timestamp;
        return true;
    }
    char* into = nullptr;
    if (!string_lock_for_overwrite(text, size, &into)) {
        log_lock_failed(size, path);
        return false;
    }
    u64 count = 0;
    const bool ok = read_exact(file, path, into, size, &count);
    // The search covers only the bytes that were read; the rest of the locked memory was not
    // filled by this load.
    const void* zero = std::memchr(into, 0, size_t(count));
    if (zero) {
        const u64 cut = u64(static_cast<const char*>(zero) - into);
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_File, "text file holds a zero byte, text ends at %llu: %s",
                   (unsigned long long)cut, path);
        // The text ends before its first zero byte and the load still succeeds: in the five bytes
        // a, b, 0, c, d the zero is at 2, so the length becomes 2.
        count = cut;
    }
    string_unlock(text, count);
    if (!ok) return false;
    if (timestamp) *timestamp = file.timestamp;
    return true;
}

bool file_load_string(const string_t& path, string_t& text, s64* timestamp) {
    return file_load_string(string_cstr(path), text, timestamp);
}

// ---- text files ----

void textfile_init(textfile_t& obj) {
    string_init(obj.text);
    string_set_flags(obj.text, 0, BUFFERFLAG_FreeOnClear);
    obj.timestamp = 0;
}

void textfile_term(textfile_t& obj) {
    string_term(obj.text);
    obj.timestamp = 0;
}

bool textfile_load(textfile_t& obj, const char* path) {
    // Text and timestamp are reset first, so neither survives from an earlier load when the open
    // fails. For the same reason path must not point into obj.text.
    string_clear(obj.text);
    obj.timestamp = 0;
    return file_load_string(path, obj.text, &obj.timestamp);
}

bool textfile_load(textfile_t& obj, const string_t& path) {
    return textfile_load(obj, string_cstr(path));
}

// ---- file buffers ----

void filebuffer_init(filebuffer_t& obj) {
    buffer_init(obj.buffer);
    buffer_set_tag(obj.buffer, make_tag("fp "));
    buffer_set_flags(obj.buffer, 0, BUFFERFLAG_FreeOnClear);
    obj.timestamp = 0;
    obj.mapping = nullptr;
}

void filebuffer_release(filebuffer_t& obj) {
    // The buffer may refer to the mapped bytes, so it has to let go of them before munmap takes
    // them away.
    buffer_clear(obj.buffer);
    if (filemapping_t* mapping = obj.mapping) {
        ::munmap(mapping->address, size_t(mapping->length));
        if (mapping->owns_fd && mapping->fd >= 0) ::close(mapping->fd);
        filemap_unregister(mapping->dev, mapping->ino);
        memory_free(mapping);
        // A null mapping makes a second release harmless, which filebuffer_map relies on when it
        // releases again after a failure.
        obj.mapping = nullptr;
    }
    obj.timestamp = 0;
}

void filebuffer_term(filebuffer_t& obj) {
    filebuffer_release(obj);
    buffer_term(obj.buffer);
}

// Maps files above FILEBUFFER_MapThreshold and reads the others. What obj held is released first,
// so after a failure it is empty and does not go back to its former content.
bool filebuffer_map(filebuffer_t& obj, const char* path, filestamp_t* stamp) {
    path = path ? path : "";
    filebuffer_release(obj);
    // One descriptor gives the file's state and its content, so the two always belong together.
    const int fd = *path ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        // An empty path never reached open, so errno says nothing about it and is tested only once
        // that case is ruled out.
        if (*path == 0 || errno == ENOENT || errno == ENOTDIR) {
            log_printf(LOGLEVEL_Verbose, LOGCATEGORY_File, "file does not exist: %s", path);
        } else {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_File, "failed to open file: %s", path);
        }
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        // When fstat fails, st is still zeroed, so this is false and the general message is used.
        // The check is needed because a folder can be opened with O_RDONLY.
        const bool folder = S_ISDIR(st.st_mode);
        ::close(fd);
        log_printf(LOGLEVEL_Error, LOGCATEGORY_File,
                   folder ? "file is actually a directory: %s" : "failed to open file: %s", path);
        return false;
    }
    if (stamp) {
        // The stamp is filled before the content is loaded, so it can be set even when the
        // function returns false later.
        stamp->size = st.st_size > 0 ? u64(st.st_size) : 0;
        // Joins seconds and nanoseconds: 2 s and 5 ns give 2000000005. filestamp_query uses the
        // same formula, so stamps from both can be compared.
        stamp->mtime_ns = s64(st.st_mtim.tv_sec) * 1000000000 + s64(st.st_mtim.tv_nsec);
    }
    // A negative st_size becomes a huge u64 and passes the first test; the second one rejects it.
    if (u64(st.st_size) > FILEBUFFER_MapThreshold && st.st_size > 0) {
        // After success the mapping owns fd, so it must not be closed here. After a failure fd is
        // still at the start of the file, since mmap does not move it, and read_file gets the
        // whole content.
        if (map_file(obj, fd, st)) return true;
        filebuffer_release(obj);
    }
    const bool ok = read_file(obj, fd, st, path);
    ::close(fd);
    if (!ok) filebuffer_release(obj);
    return ok;
}

bool filebuffer_map(filebuffer_t& obj, const char* path) {
    return filebuffer_map(obj, path, nullptr);
}

bool filebuffer_map(filebuffer_t& obj, const string_t& path) {
    return filebuffer_map(obj, string_cstr(path), nullptr);
}

bool filestamp_query(const char* path, filestamp_t& out) {
    struct stat st {};
    if (!path || ::stat(path, &st) != 0 || S_ISDIR(st.st_mode)) return false;
    out.size = st.st_size > 0 ? u64(st.st_size) : 0;
    out.mtime_ns = s64(st.st_mtim.tv_sec) * 1000000000 + s64(st.st_mtim.tv_nsec);
    return true;
}

bool filebuffer_save(filebuffer_t& obj, const string_t& path, const buffer_t& buffer, u32 flags) {
    // Ends this object's own mapping, so that it does not push the save onto the rename route. The
    // buffer argument must not be obj.buffer or refer into that mapping, because both are gone
    // before its bytes are read.
    filebuffer_release(obj);
    if (!file_save_bytes(path, buffer.ptr, buffer.num_bytes, flags)) return false;
    // Both flag sets are kept across buffer_copy_owned and put back afterwards, so the object
    // keeps the settings it had.
    const u32 memory_flags = obj.buffer.memory_flags;
    const u32 buffer_flags = obj.buffer.flags;
    if (!buffer_copy_owned(obj.buffer, buffer)) return false;
    buffer_set_flags(obj.buffer, memory_flags, buffer_flags);
    fileinfo_t info;
    filesys_query(info, path);
    QM_ASSERT(info.exists);
    QM_ASSERT(info.is_dir == false);
    obj.timestamp = info.timestamp;
    return true;
}

} // namespace qm
