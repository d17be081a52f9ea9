// The worker that stores a photo transfer's bytes: chunks written in order into the temporary file,
// then the flush, sync, the naming of the whole file and the sync of its folders.

#include "grid_transfer_store.h"

#include "qm/camera/photonaming.h"
#include "qm/core/file.h"
#include "qm/core/filehooks.h"
#include "qm/core/path.h"
#include "qm/core/sendbuffers.h"
#include "qm/core/string.h"
#include "qm/core/thread.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace qm {

namespace {

const string_t k_thread_name = QM_STATIC_STRING("qm transfer");

// Chunks of at least this size are copied into pooled memory; a few buffers stay ready between them.
constexpr u64 k_pooled_bytes = u64(1) << 20;
constexpr u32 k_pooled_idle = 6;
constexpr s64 k_trim_seconds = 30;

sendbuffers_t* pool() {
    static sendbuffers_t* shared = sendbuffers_create(k_pooled_bytes, k_pooled_idle);
    return shared;
}

struct storedchunk_t {
    sendbuffer_t* lent = nullptr; // pooled memory, given back once written
    void* pooled = nullptr;
    std::unique_ptr<u8[]> copy; // a small chunk's copy
    std::vector<u8> owned;      // bytes handed over whole
    msgkept_t kept;             // a hold on the received message the bytes came in
    u64 size = 0;

    const u8* bytes() const {
        if (lent) return static_cast<const u8*>(pooled);
        if (kept.bytes) return kept.bytes;
        return copy ? copy.get() : owned.data();
    }
    void release() {
        msgkept_release(kept);
        if (lent) sendbuffers_give_back(pooled, lent);
        lent = nullptr;
        pooled = nullptr;
        copy.reset();
        owned.clear();
        owned.shrink_to_fit();
    }
};

} // namespace

struct gridtransferstore_t {
    std::mutex mutex;
    std::condition_variable wake;
    // Shared with the worker, under the mutex.
    std::deque<storedchunk_t> chunks;
    u64 waiting = 0; // bytes queued or being written
    bool finish = false;
    bool cancel = false;
    GridStoreResult result = GRIDSTORE_Pending;
    u64 failed_written = 0;
    u64 failed_expected = 0;
    std::string error;
    // Set before the worker starts, read by it only.
    FILE* fp = nullptr;
    std::string part_path;
    std::string folder;
    std::string name; // the name meant, then (Stored) the one taken
    std::string path; // (Stored) the path taken
    // The grid thread's own.
    thread_t thread{};
    bool started = false;
    bool joined = false;
    bool request_owed = false;
};

namespace {

gridtransferstore_t* make_store(gridtransferstore_t*& store) {
    if (!store) store = new (std::nothrow) gridtransferstore_t;
    return store;
}

void queue_chunk(gridtransferstore_t& store, storedchunk_t&& chunk) {
    {
        std::lock_guard<std::mutex> lock(store.mutex);
        store.waiting += chunk.size;
        store.chunks.push_back(std::move(chunk));
    }
    store.wake.notify_one();
}

// Writes the whole chunk at the file's position; false with the bytes written and the error when the
// system writes less.
bool write_all(int fd, const u8* bytes, u64 size, u64& written, int& error) {
    constexpr u64 k_most = u64(1) << 30;
    written = 0;
    while (written < size) {
        const ssize_t n = filehooks().write(fd, bytes + written, size_t(std::min(size - written, k_most)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            return false;
        }
        written += u64(n);
    }
    return true;
}

// The flush and sync of the temporary file, its naming and the folder's sync.
bool save_file(gridtransferstore_t& store, std::string& error) {
    if (std::fflush(store.fp) != 0 || filehooks().fsync(::fileno(store.fp)) != 0) {
        error = std::strerror(errno);
        return false;
    }
    String name(store.name.c_str(), store.name.size());
    FilepathScope path;
    if (!camera_name_photo_file(String(store.part_path.c_str(), store.part_path.size()),
                                String(store.folder.c_str(), store.folder.size()), true, name, path)) {
        error = "no name could be taken";
        return false;
    }
    // The folders up to the download folder, some of which the transfer may have made: until their
    // entries are on disk the file is not, so a file whose folders cannot be synced is taken back.
    if (!camera_sync_photo_folders(path, String(store.folder.c_str(), store.folder.size()), true)) {
        filesys_delete(filepath_string(path));
        camera_photo_file_recorded(filepath_string(path));
        error = "failed to sync photo folder";
        return false;
    }
    store.name.assign(string_cstr(name), string_length(name));
    store.path.assign(filepath_cstr(path), string_length(filepath_string(path)));
    filehooks().reached(FILEPOINT_FolderSynced, store.path.c_str());
    return true;
}

void store_run(void* user) {
    gridtransferstore_t& store = *static_cast<gridtransferstore_t*>(user);
    std::unique_lock<std::mutex> lock(store.mutex);
    for (;;) {
        store.wake.wait(lock, [&] { return store.cancel || store.finish || !store.chunks.empty(); });
        if (store.cancel) return;
        if (!store.chunks.empty()) {
            storedchunk_t chunk = std::move(store.chunks.front());
            store.chunks.pop_front();
            lock.unlock();
            u64 written = 0;
            int error = 0;
            const bool ok = write_all(::fileno(store.fp), chunk.bytes(), chunk.size, written, error);
            chunk.release();
            lock.lock();
            store.waiting -= chunk.size;
            if (!ok) {
                store.failed_written = written;
                store.failed_expected = chunk.size;
                store.error = std::strerror(error);
                store.result = GRIDSTORE_WriteFailed;
                return;
            }
            continue;
        }
        lock.unlock();
        std::string error;
        const bool saved = save_file(store, error);
        lock.lock();
        store.error = error;
        store.result = saved ? GRIDSTORE_Stored : GRIDSTORE_SaveFailed;
        return;
    }
}

} // namespace

bool gridstore_open_temporary(const char* path, file_t& file, std::string& temp) {
    temp.clear();
    FilepathScope made;
    filepath_temp(made, string_make(path));
    if (string_is_empty(filepath_string(made))) return false;
    filehooks().reached(FILEPOINT_NameChosen, path);
    if (!file_open(file, filepath_string(made), FILEFLAG_Write)) return false;
    temp.assign(filepath_cstr(made), string_length(filepath_string(made)));
    filehooks().reached(FILEPOINT_TempCreated, temp.c_str());
    return true;
}

sendbuffers_t* gridstore_pool() {
    return pool();
}

bool gridstore_add_copy(gridtransferstore_t*& store, const u8* bytes, u64 size) {
    if (!make_store(store)) return false;
    storedchunk_t chunk;
    chunk.size = size;
    chunk.lent = sendbuffers_lend_copy(pool(), bytes, size, &chunk.pooled);
    if (!chunk.lent && size > 0) {
        chunk.copy.reset(new (std::nothrow) u8[size_t(size)]);
        if (!chunk.copy) return false;
        std::memcpy(chunk.copy.get(), bytes, size_t(size));
    }
    queue_chunk(*store, std::move(chunk));
    return true;
}

bool gridstore_add_owned(gridtransferstore_t*& store, std::vector<u8>& bytes) {
    if (!make_store(store)) return false;
    storedchunk_t chunk;
    chunk.size = bytes.size();
    chunk.owned.swap(bytes);
    queue_chunk(*store, std::move(chunk));
    return true;
}

bool gridstore_add_kept(gridtransferstore_t*& store, msgkept_t& kept) {
    if (!make_store(store)) return false;
    storedchunk_t chunk;
    chunk.size = kept.size;
    chunk.kept = kept;
    kept = msgkept_t{};
    queue_chunk(*store, std::move(chunk));
    return true;
}

bool gridstore_start(gridtransferstore_t* store, FILE* fp, const char* part_path, const char* folder,
                     const char* name) {
    QM_ASSERT(store != nullptr && !store->started && fp != nullptr);
    if (!store || store->started || !fp) return false;
    store->fp = fp;
    store->part_path = part_path;
    store->folder = folder;
    store->name = name;
    if (!thread_create(store->thread, k_thread_name, store_run, store)) return false;
    store->started = true;
    return true;
}

bool gridstore_is_started(const gridtransferstore_t* store) {
    return store && store->started;
}

void gridstore_finish(gridtransferstore_t* store) {
    QM_ASSERT(store != nullptr);
    if (!store) return;
    {
        std::lock_guard<std::mutex> lock(store->mutex);
        store->finish = true;
    }
    store->wake.notify_one();
}

bool gridstore_is_finishing(const gridtransferstore_t* store) {
    // Written on the grid thread only, so it is read there without the lock.
    return store && store->finish;
}

u64 gridstore_num_waiting(gridtransferstore_t* store) {
    if (!store) return 0;
    std::lock_guard<std::mutex> lock(store->mutex);
    return store->waiting;
}

GridStoreResult gridstore_result(gridtransferstore_t* store) {
    if (!store) return GRIDSTORE_Pending;
    std::lock_guard<std::mutex> lock(store->mutex);
    return store->result;
}

GridStoreResult gridstore_saved_as(gridtransferstore_t* store, std::string& name, std::string& path) {
    if (!store) return GRIDSTORE_Pending;
    std::lock_guard<std::mutex> lock(store->mutex);
    if (store->result == GRIDSTORE_Stored) {
        name = store->name;
        path = store->path;
    }
    return store->result;
}

void gridstore_write_error(gridtransferstore_t* store, u64& written, u64& expected, std::string& error) {
    written = expected = 0;
    error.clear();
    if (!store) return;
    std::lock_guard<std::mutex> lock(store->mutex);
    written = store->failed_written;
    expected = store->failed_expected;
    error = store->error;
}

void gridstore_set_request_owed(gridtransferstore_t* store, bool owed) {
    if (store) store->request_owed = owed;
}

bool gridstore_request_owed(const gridtransferstore_t* store) {
    return store && store->request_owed;
}

void gridstore_wait(gridtransferstore_t* store) {
    // Told to finish, the worker ends by itself once the file is stored or has failed.
    if (!store || !store->started || !store->finish || store->joined) return;
    thread_join(store->thread, 0, TimeUnit::Infinite);
    store->joined = true;
}

void gridstore_end(gridtransferstore_t*& store, std::string* stored_path) {
    if (stored_path) stored_path->clear();
    if (!store) return;
    {
        std::lock_guard<std::mutex> lock(store->mutex);
        store->cancel = true;
    }
    store->wake.notify_one();
    if (store->started && !store->joined) thread_join(store->thread, 0, TimeUnit::Infinite);
    thread_term(store->thread);
    // Joined: a save that was under way when the cancel came has ended one way or the other.
    if (stored_path && store->result == GRIDSTORE_Stored) *stored_path = store->path;
    for (storedchunk_t& chunk : store->chunks)
        chunk.release();
    delete store;
    store = nullptr;
}

void gridstore_trim_pool() {
    // Looked at every 30 seconds at most, so that the buffers outlive the pause between two shots.
    static std::atomic<s64> s_last{0};
    const s64 now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    s64 last = s_last.load();
    if (now - last < k_trim_seconds || !s_last.compare_exchange_strong(last, now)) return;
    sendbuffers_trim_unused(pool());
}

} // namespace qm
