// Photo transfer between nodes on one grid, with the test as the other node: it answers the grid's
// TransferPhoto requests with chunks of its own photos (or with bad replies) and sends requests to
// the grid's serving side.

#include "../../lib/src/grid/grid_transfer_store.h"
#include "grid_nodemsg_fixture.h"
#include "qm/camera/photonaming.h"
#include "qm/core/buffer.h"
#include "qm/core/config.h"
#include "qm/core/file.h"
#include "qm/core/filehooks.h"
#include "qm/core/resource.h"
#include "qm/core/path.h"
#include "qm/grid/gridactions.h"
#include "qm/grid/gridphoto.h"
#include "qm/grid/gridphotoactions.h"
#include "qm/grid/gridtask.h"
#include "qm/grid/gridtransfer.h"
#include "support/childprocess.h"
#include "support/fakeclock.h"
#include "support/logcapture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

namespace qm::test {

namespace {

constexpr u32 k_chunk = 52428800;

// Deterministic photo bytes: every photo id gives other bytes.
std::vector<u8> photo_bytes(size_t size, int seed) {
    std::vector<u32> words(size / 4 + 1);
    u32 state = 0x9E3779B9u * u32(seed + 1);
    for (u32& word : words) {
        state = state * 1664525u + 1013904223u;
        word = state;
    }
    std::vector<u8> bytes(size);
    std::memcpy(bytes.data(), words.data(), size);
    return bytes;
}

std::vector<u8> read_file(const std::string& path) {
    std::vector<u8> bytes;
    FILE* fp = std::fopen(path.c_str(), "rb");
    if (!fp) return bytes;
    struct stat info {};
    if (::fstat(::fileno(fp), &info) == 0) {
        bytes.resize(size_t(info.st_size));
        bytes.resize(std::fread(bytes.data(), 1, bytes.size(), fp));
    }
    std::fclose(fp);
    return bytes;
}

bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// How many temporary files "<name>.<uuid>.tmp" of the path's name are beside it.
size_t temporaries_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    size_t count = 0;
    std::error_code ec;
    for (const auto& item : std::filesystem::directory_iterator(folder, ec)) {
        const std::string file = item.path().filename().string();
        size_t owner = 0;
        if (filesys_is_temporary_name(file, &owner) && file.compare(0, owner, name) == 0 &&
            owner == name.size())
            ++count;
    }
    return count;
}

// One TransferPhoto request the grid sent.
struct Asked {
    std::string key;
    u32 offset = 0;
    u32 size = 0;
    u32 seq = 0;  // its sequence number, repeated by its answer
    u32 user = 0; // its user id, repeated by its answer
};

Asked asked(const WireMessage& m) {
    Asked a;
    a.seq = msg_seq_num(&m.header);
    a.user = msg_user_id(&m.header);
    string_t key{};
    EXPECT_TRUE(msgdata_find_str_ref(m.data(), nullptr, CAMFIELD_PhotoKey, key));
    a.key = text(key);
    EXPECT_TRUE(msgdata_find_u32(m.data(), nullptr, GRIDFIELD_TransferOffset, a.offset));
    EXPECT_TRUE(msgdata_find_u32(m.data(), nullptr, GRIDFIELD_TransferSize, a.size));
    return a;
}

} // namespace

class GridTransfer : public NodeMsgTest {
protected:
    // The shared file cache keeps nothing here: a photo served, hashed or saved lives only while it is
    // used, so the test's count of live blocks sees what the transfers leave.
    void SetUp() override {
        NodeMsgTest::SetUp();
        setCacheLimit("5"); // the key's entry lives as long as the runtime
        m_blocks = memory_stat(MEMSTAT_LiveBlocks);
        setCacheLimit("0");
    }
    void TearDown() override {
        setCacheLimit("5");
        NodeMsgTest::TearDown();
    }
    static void setCacheLimit(const char* value) {
        Config limit;
        limit.bind(string_make("qm.resource_cache"), string_make("5"));
        limit.setValue(string_make(value));
        limit.unbind();
    }
    grid_t& open(PeerThread& camera) {
        makeGrid();
        string_copy(m_grid->options.download_path, string_make(downloads().c_str()));
        m_grid->options.transfer_size = k_chunk;
        m_grid->options.max_transfers = 4;
        grid_t& grid = openWithLocal(camera);
        m_peer = peer(grid, "10.0.0.2");
        return grid;
    }
    std::string downloads() const { return m_home.dir().file("downloads"); }
    std::string remote() const { return std::to_string(m_peer->nodeId.value); }

    // A photo of the other node, on its disk, not saved here.
    void addRemote(int id, const std::string& name, size_t num_bytes, bool image = true,
                   const std::string& hash = "", const std::string& location = "Local Disk") {
        sqlite3("INSERT INTO photos (id, uuid, computed_name, name, filename, is_saved, is_image, location, "
                "node_id, num_bytes, hash, extension) VALUES (" +
                std::to_string(id) + ", 'p" + std::to_string(id) + "', '" + name + "', '', '', 0, " +
                (image ? "1" : "0") + ", '" + location + "', " + remote() + ", " + std::to_string(num_bytes) +
                ", '" + hash + "', '.jpg')");
    }
    gridtransfer_t* entry(int id) { return gridtask_transfer_entry(*m_grid, PhotoId(id), false); }
    // Runs the grid's passes until the photo's entry is no longer Active (its writer finished and a
    // pass recorded the result) or is gone; false after 60 seconds.
    bool stored(int id) {
        const auto done = [&] {
            const gridtransfer_t* e = entry(id);
            return !e || e->state != GRIDTRANSFER_Active;
        };
        return pollUntil([&] {
            if (done()) return true;
            grid_update(*m_grid);
            return done();
        });
    }

    std::vector<Asked> requests() const {
        std::vector<Asked> out;
        for (const WireMessage& m : wire().sent) {
            if (msg_id(&m.header) == CAMMSG_TransferPhoto && msg_type(&m.header) == MSGTYPE_Request)
                out.push_back(asked(m));
        }
        return out;
    }
    // The reply the other node sends for a photo: its key, the offset and the bytes (none: no
    // TransferData field), answering the grid's last request for the photo (none: a number no
    // request carried yet).
    void answer(const std::string& key, u32 offset, const u8* bytes, size_t count, bool withData = true,
                gridnode_t* from = nullptr) {
        Asked to;
        to.key = key;
        to.seq = m_grid->msgnode.num_requests_sent;
        for (const WireMessage& m : wire().requests) {
            if (msg_id(&m.header) != CAMMSG_TransferPhoto) continue;
            const Asked a = asked(m);
            if (a.key == key) to = a;
        }
        answerTo(to, offset, bytes, count, withData, from);
    }
    // The reply to one request, as the other node answers it.
    void answerTo(const Asked& to, u32 offset, const u8* bytes, size_t count, bool withData = true,
                  gridnode_t* from = nullptr) {
        buffer_t chunk{};
        buffer_init_reference(chunk, bytes, count);
        MessageBox box(CAMMSG_TransferPhoto, MSGTYPE_Reply, [&](msgbuilder_t& b) {
            add_text(b, CAMFIELD_PhotoSelection, "Single");
            add_text(b, CAMFIELD_PhotoKey, to.key.c_str());
            EXPECT_TRUE(msgbuilder_add_u32(b, GRIDFIELD_TransferOffset, offset));
            if (withData) {
                EXPECT_TRUE(msgbuilder_add_raw(b, GRIDFIELD_TransferData, chunk));
            }
        });
        buffer_term(chunk);
        box.msg()->seq_num = to.seq;
        box.msg()->user_id = to.user;
        grid_dispatch(*m_grid, from ? *from : *m_peer, box.msg());
    }
    // The answer to the request `to` from the photo's bytes `bytes`, as the serving node reads it.
    void serve(const Asked& to, const std::vector<u8>& bytes) {
        const size_t start = std::min<size_t>(to.offset, bytes.size());
        answerTo(to, u32(start), bytes.data() + start, std::min<size_t>(to.size, bytes.size() - start));
    }
    // Answers the last request from `bytes` as the serving node does; the size of the chunk sent.
    size_t serveLast(const std::vector<u8>& bytes) {
        const std::vector<Asked> all = requests();
        EXPECT_FALSE(all.empty());
        if (all.empty()) return 0;
        const Asked& a = all.back();
        const size_t start = std::min<size_t>(a.offset, bytes.size());
        const size_t count = std::min<size_t>(a.size, bytes.size() - start);
        answerTo(a, u32(start), bytes.data() + start, count);
        return count;
    }
    // Answers the photo's requests from `bytes` as the serving node does until every byte is here
    // (the transfer is being stored) or the transfer ends; a request that a file transfer's writer
    // holds back is waited for (the pass sends it once the writer has caught up). False after 60
    // seconds or 1000 answers.
    bool serveAll(int id, const std::vector<u8>& bytes) {
        const auto receiving = [&] {
            const gridtransfer_t* e = entry(id);
            return e && e->state == GRIDTRANSFER_Active && !gridstore_is_finishing(e->store);
        };
        for (int answers = 0; answers < 1000; ++answers) {
            if (!pollUntil([&] {
                    const std::vector<Asked> all = requests();
                    if (!receiving() || (!all.empty() && all.back().offset == entry(id)->received))
                        return true;
                    grid_update(*m_grid);
                    return false;
                }))
                return false;
            if (!receiving()) return true;
            serveLast(bytes);
        }
        return false;
    }
    // A request of `node` entering through its socket; its answer leaves on the wire.
    const WireMessage* request(gridnode_t* node, const std::function<void(msgbuilder_t&)>& fields) {
        MessageBox box(CAMMSG_TransferPhoto, MSGTYPE_Request, fields);
        wire().sent.clear();
        EXPECT_TRUE(msgsocket_forward(node->socket, m_grid->msgnode.id, box.msg()));
        pollUntil([&] { return wire().last(CAMMSG_TransferPhoto, MSGTYPE_Reply) != nullptr; });
        return wire().last(CAMMSG_TransferPhoto, MSGTYPE_Reply);
    }
    void event(gridnode_t* node, u16 id, const std::function<void(msgbuilder_t&)>& fields) {
        MessageBox box(id, MSGTYPE_Event, fields);
        grid_dispatch(*m_grid, *node, box.msg());
    }
    std::string row(int id, const std::string& columns) {
        return sqlite3("SELECT " + columns + " FROM photos WHERE id = " + std::to_string(id));
    }

    gridnode_t* m_peer = nullptr;
};

// A photo pulled chunk by chunk: into its file for a large one, saved straight from the one reply for
// a small one; the follow-up request after the last byte is answered empty and ignored.
TEST_F(GridTransfer, PhotosArriveInChunksOfTheTransferSize) {
    struct Case {
        size_t bytes;
        std::vector<size_t> chunks;
        bool toFile;
    };
    const Case cases[] = {
        {120000000, {k_chunk, k_chunk, 120000000 - 2 * size_t(k_chunk)}, true},
        {30000000, {30000000}, false},
    };
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    int id = 0;
    for (const Case& c : cases) {
        ++id;
        SCOPED_TRACE(c.bytes);
        const std::string name = "shoot/IMG_" + std::to_string(id) + ".jpg";
        const std::vector<u8> bytes = photo_bytes(c.bytes, id);
        addRemote(id, name, c.bytes);
        wire().sent.clear();
        m_observed.clear();
        LogCapture log(LOGCATEGORY_Network);
        gridtask_check_transfer(grid, PhotoId(id));
        grid_update(grid);
        ASSERT_EQ(entry(id)->state, GRIDTRANSFER_Active);
        EXPECT_EQ(entry(id)->to_file, c.toFile);
        EXPECT_EQ(log.count(LOGLEVEL_Info, "initiated photo network transfer for: " + name), 1u)
            << log.text();

        std::vector<size_t> chunks;
        while (entry(id)->received < c.bytes && entry(id)->state == GRIDTRANSFER_Active &&
               chunks.size() < 5) {
            const std::vector<Asked> all = requests();
            ASSERT_FALSE(all.empty());
            EXPECT_EQ(all.back().size, k_chunk);
            EXPECT_EQ(all.back().offset, u32(entry(id)->received));
            if (c.toFile && !chunks.empty()) {
                // Mid-way: the chunks are in a temporary file beside the name, not in memory, and
                // nothing is under the name itself.
                EXPECT_TRUE(entry(id)->data.empty());
                EXPECT_EQ(temporaries_of(downloads() + "/" + name), 1u);
                EXPECT_FALSE(exists(downloads() + "/" + name));
                grid_update(grid);
                EXPECT_EQ(grid_stats(grid).transfers_active, 1u);
                EXPECT_EQ(grid_stats(grid).transfer_progress,
                          u32(double(entry(id)->received) / c.bytes * 100));
                EXPECT_EQ(log.count(LOGLEVEL_Verbose, "photo transfer progress: " +
                                                          std::to_string(grid_stats(grid).transfer_progress) +
                                                          "%"),
                          1u)
                    << log.text();
            }
            chunks.push_back(serveLast(bytes));
        }
        EXPECT_EQ(chunks, c.chunks);
        ASSERT_TRUE(stored(id)) << log.text();
        ASSERT_EQ(entry(id)->state, GRIDTRANSFER_Complete) << log.text();
        const std::string path = downloads() + "/" + name;
        EXPECT_TRUE(read_file(path) == bytes) << "the saved file holds the photo's bytes";
        EXPECT_EQ(temporaries_of(path), 0u);
        EXPECT_FALSE(exists(downloads() + "/shoot/IMG_" + std::to_string(id) + "_1.jpg"))
            << "one file per photo";
        EXPECT_EQ(row(id, "is_saved, name, filename, num_bytes"),
                  "1|" + name + "|" + path + "|" + std::to_string(c.bytes));
        EXPECT_EQ(m_observed.saved, std::vector<PhotoId>{PhotoId(id)}) << "the saved photo's follow-up ran";
        EXPECT_EQ(log.count(LOGLEVEL_Info, "photo saved locally as: " + path), 1u) << log.text();
        bool rate = false;
        for (const std::string& line : log.messages(LOGLEVEL_Info))
            rate |= line.rfind("network transfer rate: 114.44 mbytes in ", 0) == 0 ||
                    line.rfind("network transfer rate: 28.61 mbytes in ", 0) == 0;
        EXPECT_TRUE(rate) << log.text();

        // One more request followed the last chunk; its empty answer changes nothing.
        const Asked last = requests().back();
        EXPECT_EQ(last.offset, u32(c.bytes));
        answer(last.key, last.offset, nullptr, 0);
        EXPECT_EQ(entry(id)->state, GRIDTRANSFER_Complete);
        EXPECT_EQ(log.count(LOGLEVEL_Error, "photo transfer failed for: " + name), 0u) << log.text();

        grid_update(grid);
        EXPECT_EQ(log.count(LOGLEVEL_Info, "photo transfer complete"), 1u) << log.text();
        EXPECT_TRUE(grid.transfers.empty());
        EXPECT_EQ(grid_stats(grid).transfer_progress, 0u);
        EXPECT_EQ(grid_stats(grid).transfers_total, 0u);
        grid_update(grid);
        EXPECT_EQ(log.count(LOGLEVEL_Info, "photo transfer complete"), 1u) << "said once";
    }
}

namespace {

// What the file layer was asked to sync, for the tests of durability: each call's file kind and size
// at that moment; syncs of regular files fail while `g_failFileSync` is set, writes while
// `g_failWrite` is set. Set only while no transfer's writer runs.
struct SyncCall {
    bool folder;
    u64 size;
    std::string path;
};
std::vector<SyncCall> g_syncs;
bool g_failFileSync = false;
bool g_failFolderSync = false;
bool g_failWrite = false;

// A gate that the writes of the file layer wait at while it is closed.
std::mutex g_gateMutex;
std::condition_variable g_gateChanged;
bool g_gateClosed = false;
int g_gateWaiting = 0;

ssize_t hooked_write(int fd, const void* bytes, size_t count) {
    {
        std::unique_lock<std::mutex> lock(g_gateMutex);
        ++g_gateWaiting;
        g_gateChanged.notify_all();
        g_gateChanged.wait(lock, [] { return !g_gateClosed; });
        --g_gateWaiting;
    }
    if (g_failWrite) {
        errno = ENOSPC;
        return -1;
    }
    return ::write(fd, bytes, count);
}

int recording_fsync(int fd) {
    struct stat info {};
    ::fstat(fd, &info);
    char path[4096] = {};
    const ssize_t length =
        ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof(path) - 1);
    g_syncs.push_back(
        {S_ISDIR(info.st_mode), u64(info.st_size), length > 0 ? std::string(path, size_t(length)) : ""});
    if (S_ISDIR(info.st_mode) ? g_failFolderSync : g_failFileSync) {
        errno = EIO;
        return -1;
    }
    return ::fsync(fd);
}

// Routes the file layer's syncs through recording_fsync and its writes through hooked_write for the
// scope.
struct SyncRecorder {
    explicit SyncRecorder(bool failFiles, bool failWrites = false, bool failFolders = false) {
        g_syncs.clear();
        g_failFileSync = failFiles;
        g_failFolderSync = failFolders;
        g_failWrite = failWrites;
        filehooks().fsync = recording_fsync;
        filehooks().write = hooked_write;
    }
    ~SyncRecorder() {
        filehooks_reset();
        g_failFileSync = false;
        g_failFolderSync = false;
        g_failWrite = false;
    }
};

// Holds every write of the file layer at the gate until open() (or the end of the scope, which also
// cancels the grid's transfers so that no writer outlives the hooks).
struct WriteGate {
    explicit WriteGate(grid_t& grid) : m_grid(grid) {
        std::lock_guard<std::mutex> lock(g_gateMutex);
        g_gateClosed = true;
        g_gateWaiting = 0;
        filehooks().write = hooked_write;
    }
    ~WriteGate() {
        open();
        gridtask_cancel_transfers(m_grid);
        filehooks_reset();
    }
    void open() {
        std::lock_guard<std::mutex> lock(g_gateMutex);
        g_gateClosed = false;
        g_gateChanged.notify_all();
    }
    // Whether `count` writers arrived at the gate within 60 seconds.
    bool writerWaits(int count = 1) {
        std::unique_lock<std::mutex> lock(g_gateMutex);
        return g_gateChanged.wait_for(lock, std::chrono::seconds(60),
                                      [count] { return g_gateWaiting >= count; });
    }
    grid_t& m_grid;
};

} // namespace

// Both ways of receiving (a photo held in memory, a file written chunk by chunk) sync the whole photo
// and then its folder before the photo counts as saved here; a folder the transfer made is on disk
// only once the folder holding it is synced too.
TEST_F(GridTransfer, APhotoIsSyncedWholeBeforeItCountsAsSaved) {
    struct Case {
        const char* name;
        bool image; // an image this small is held in memory, anything else goes to its file
        std::vector<std::string> folders; // synced after the photo, under the download folder ("": itself)
    };
    const Case cases[] = {
        {"IMG_1.jpg", true, {""}},
        {"CLIP_2.mov", false, {""}},
        {"made/IMG_3.jpg", true, {"/made", ""}},
        {"made/deeper/CLIP_4.mov", false, {"/made/deeper", "/made", ""}},
    };
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        const std::vector<u8> bytes = photo_bytes(3000, id);
        addRemote(id, c.name, bytes.size(), c.image);
        wire().sent.clear();
        gridtask_check_transfer(grid, PhotoId(id));
        grid_update(grid);
        ASSERT_EQ(entry(id)->state, GRIDTRANSFER_Active);
        EXPECT_EQ(entry(id)->to_file, !c.image);
        SyncRecorder syncs(false);
        serveLast(bytes);
        ASSERT_TRUE(stored(id));
        ASSERT_EQ(entry(id)->state, GRIDTRANSFER_Complete);
        bool file = false;
        std::vector<std::string> folders;
        for (const SyncCall& call : g_syncs) {
            file |= !call.folder && call.size == bytes.size();
            if (call.folder && file) folders.push_back(call.path);
        }
        EXPECT_TRUE(file) << "the whole photo was synced";
        const std::string base = std::filesystem::canonical(downloads()).string();
        for (const std::string& folder : c.folders)
            EXPECT_NE(std::find(folders.begin(), folders.end(), base + folder), folders.end())
                << "not synced after the photo: " << base + folder;
        EXPECT_TRUE(read_file(downloads() + "/" + c.name) == bytes);
        EXPECT_EQ(row(id, "is_saved"), "1");
    }
}

// A photo whose bytes cannot be written or synced, or whose folder cannot be synced, is not saved: no
// file under its name, no temporary file, the transfer Idle and the row unchanged, in memory and chunk
// by chunk alike.
TEST_F(GridTransfer, APhotoThatCannotBeWrittenOrSyncedIsNotSavedAndLeavesNoFile) {
    enum class Fails { FileSync, Write, FolderSync };
    struct Case {
        const char* name;
        bool image;
        Fails fails;
        const char* error;
    };
    const char* mismatch = "file size write mismatch: 0 (expected 3000) - No space left on device";
    const Case cases[] = {
        {"IMG_1.jpg", true, Fails::FileSync, "failed to save locally: "},
        {"CLIP_2.mov", false, Fails::FileSync, "failed to save locally: "},
        {"IMG_3.jpg", true, Fails::Write, "failed to save locally: "},
        {"CLIP_4.mov", false, Fails::Write, "photo transfer failed for: "},
        {"IMG_5.jpg", true, Fails::FolderSync, "failed to save locally: "},
        {"CLIP_6.mov", false, Fails::FolderSync, "failed to save locally: "},
        {"new/CLIP_7.mov", false, Fails::FolderSync, "failed to save locally: "},
    };
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        const std::vector<u8> bytes = photo_bytes(3000, id);
        addRemote(id, c.name, bytes.size(), c.image);
        wire().sent.clear();
        gridtask_check_transfer(grid, PhotoId(id));
        grid_update(grid);
        ASSERT_EQ(entry(id)->state, GRIDTRANSFER_Active);
        const bool failWrite = c.fails == Fails::Write;
        LogCapture log(LOGCATEGORY_Network);
        {
            SyncRecorder syncs(c.fails == Fails::FileSync, failWrite, c.fails == Fails::FolderSync);
            serveLast(bytes);
            ASSERT_TRUE(stored(id)) << log.text();
        }
        const std::string path = downloads() + "/" + c.name;
        EXPECT_EQ(entry(id)->state, GRIDTRANSFER_Idle);
        EXPECT_EQ(log.count(LOGLEVEL_Error, c.error + (failWrite && !c.image ? c.name : path)), 1u)
            << log.text();
        EXPECT_EQ(log.count(LOGLEVEL_Error, mismatch), failWrite ? 1u : 0u) << log.text();
        EXPECT_EQ(log.count(LOGLEVEL_Info, "photo saved locally as: " + path), 0u) << log.text();
        EXPECT_FALSE(exists(path));
        EXPECT_EQ(temporaries_of(path), 0u);
        EXPECT_EQ(row(id, "is_saved, filename"), "0|");
        EXPECT_TRUE(m_observed.saved.empty());
    }
}

// Two photos of one name and the same bytes (two cameras of two nodes delivering one picture): the
// file the first is saved as is not the second's copy, so the second is fetched into a file of its
// own and deleting either photo's file leaves the other's.
TEST_F(GridTransfer, AFileAnotherPhotoIsSavedAsIsNotThisPhotosCopy) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    const std::vector<u8> bytes = photo_bytes(4000, 1);
    ASSERT_TRUE(m_home.dir().write("downloads/twin.jpg", std::string(bytes.begin(), bytes.end())));
    String hash;
    ASSERT_TRUE(camera_compute_photo_hash(hash, string_make((downloads() + "/twin.jpg").c_str())));
    addRemote(1, "twin.jpg", bytes.size(), true, text(hash));
    addRemote(2, "twin.jpg", bytes.size(), true, text(hash));
    LogCapture log(LOGCATEGORY_Network);
    gridtask_check_transfer(grid, PhotoId(1));
    grid_update(grid);
    ASSERT_EQ(row(1, "is_saved, filename"), "1|" + downloads() + "/twin.jpg") << log.text();

    gridtask_check_transfer(grid, PhotoId(2));
    grid_update(grid);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "photo already transferred: twin.jpg"), 1u) << log.text();
    // Equal bytes under another photo's name are no conflict to warn of.
    const std::vector<std::string> warnings = log.messages(LOGLEVEL_Warning);
    EXPECT_TRUE(warnings.empty()) << (warnings.empty() ? std::string() : warnings.front());
    const std::vector<Asked> all = requests();
    ASSERT_EQ(all.size(), 1u) << log.text();
    EXPECT_EQ(all[0].key, "p2");
    serveLast(bytes);
    ASSERT_TRUE(stored(2)) << log.text();
    ASSERT_EQ(entry(2)->state, GRIDTRANSFER_Complete) << log.text();
    EXPECT_EQ(row(2, "is_saved, name, filename"), "1|twin_1.jpg|" + downloads() + "/twin_1.jpg");
    EXPECT_TRUE(read_file(downloads() + "/twin_1.jpg") == bytes);
    EXPECT_TRUE(read_file(downloads() + "/twin.jpg") == bytes);
}

// A file other than an image is taken as a photo's copy by its name and size alone, so one that is
// another photo's (this node's own, or another node's fetched before) must never be taken: the photo
// is fetched into a file of its own, and deleting it with its files leaves the other's file.
TEST_F(GridTransfer, AFileOfAnotherPhotoIsNotTakenForAMediaFileOfTheSameNameAndSize) {
    struct Case {
        const char* name;
        bool ownPhoto; // the file is this node's own saved photo; else another node's, fetched before
        const char* arrives;
    };
    const Case cases[] = {
        {"own.mov", true, "own_1.mov"},
        {"clip.mov", false, "clip_1.mov"},
    };
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    int base = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        base += 10;
        const int first = base + 1, second = base + 2;
        const std::vector<u8> held = photo_bytes(4000, first);
        const std::vector<u8> fetched = photo_bytes(4000, second);
        const std::string path = downloads() + "/" + c.name;
        ASSERT_TRUE(
            m_home.dir().write(std::string("downloads/") + c.name, std::string(held.begin(), held.end())));
        if (c.ownPhoto) {
            sqlite3(
                "INSERT INTO photos (id, uuid, computed_name, name, filename, is_saved, is_image, location, "
                "node_id, num_bytes, extension) VALUES (" +
                std::to_string(first) + ", 'own" + std::to_string(first) + "', '" + c.name + "', '" + c.name +
                "', '" + path + "', 1, 0, 'Local Disk', " + localId() + ", 4000, '.mov')");
        } else {
            addRemote(first, c.name, held.size(), false);
            gridtask_check_transfer(grid, PhotoId(first));
            grid_update(grid);
        }
        ASSERT_EQ(row(first, "is_saved, filename"), "1|" + path);

        addRemote(second, c.name, fetched.size(), false);
        LogCapture log(LOGCATEGORY_Network);
        wire().sent.clear();
        gridtask_check_transfer(grid, PhotoId(second));
        grid_update(grid);
        EXPECT_EQ(log.count(LOGLEVEL_Info, std::string("media already transferred: ") + c.name), 0u)
            << log.text();
        const std::vector<Asked> all = requests();
        ASSERT_EQ(all.size(), 1u) << log.text();
        EXPECT_EQ(all[0].key, "p" + std::to_string(second));
        serveLast(fetched);
        ASSERT_TRUE(stored(second)) << log.text();
        ASSERT_EQ(entry(second)->state, GRIDTRANSFER_Complete) << log.text();
        const std::string own = downloads() + "/" + c.arrives;
        EXPECT_EQ(row(second, "is_saved, name, filename"), std::string("1|") + c.arrives + "|" + own);
        EXPECT_TRUE(read_file(own) == fetched);

        MessageBox remove(CAMMSG_Delete, MSGTYPE_Request, [&](msgbuilder_t& b) {
            add_text(b, CAMFIELD_PhotoSelection, "Single");
            add_text(b, CAMFIELD_PhotoKey, ("p" + std::to_string(second)).c_str());
            EXPECT_TRUE(msgbuilder_add_bool(b, GRIDFIELD_DeleteFiles, true));
        });
        grid_dispatch(grid, *m_peer, remove.msg());
        EXPECT_FALSE(exists(own));
        EXPECT_TRUE(read_file(path) == held) << "the other photo's file stays";
        EXPECT_EQ(row(first, "is_saved, filename"), "1|" + path);
    }
}

// A photo whose file is here already is marked saved without a request; one whose file here differs
// is fetched under a new name.
TEST_F(GridTransfer, FilesAlreadyHereAreTakenWithoutATransfer) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    const std::vector<u8> bytes = photo_bytes(4000, 1);
    const std::vector<u8> other = photo_bytes(4000, 2);
    ASSERT_TRUE(m_home.dir().write("downloads/same.jpg", std::string(bytes.begin(), bytes.end())));
    ASSERT_TRUE(m_home.dir().write("downloads/differs.jpg", std::string(other.begin(), other.end())));
    ASSERT_TRUE(m_home.dir().write("downloads/suffixed.jpg", std::string(other.begin(), other.end())));
    ASSERT_TRUE(m_home.dir().write("downloads/suffixed_1.jpg", std::string(bytes.begin(), bytes.end())));
    ASSERT_TRUE(m_home.dir().write("downloads/clip.mov", std::string(4000, 'm')));
    String hash, otherHash;
    ASSERT_TRUE(camera_compute_photo_hash(hash, string_make((downloads() + "/same.jpg").c_str())));
    ASSERT_TRUE(camera_compute_photo_hash(otherHash, string_make((downloads() + "/differs.jpg").c_str())));

    addRemote(1, "same.jpg", bytes.size(), true, text(hash));
    addRemote(2, "differs.jpg", bytes.size(), true, text(hash));
    addRemote(3, "suffixed.jpg", bytes.size(), true, text(hash));
    addRemote(4, "clip.mov", 4000, false);
    LogCapture log(LOGCATEGORY_Network);
    for (int id = 1; id <= 4; ++id)
        gridtask_check_transfer(grid, PhotoId(id));
    grid_update(grid);

    EXPECT_EQ(log.count(LOGLEVEL_Info, "photo already transferred: same.jpg"), 1u) << log.text();
    EXPECT_EQ(row(1, "is_saved, name, filename"), "1|same.jpg|" + downloads() + "/same.jpg");
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "photo exists locally but with different hash: differs.jpg - " +
                                              text(hash) + " vs " + text(otherHash)),
              1u)
        << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "photo already transferred (with new suffix): suffixed_1.jpg"), 1u)
        << log.text();
    EXPECT_EQ(row(3, "is_saved, name, filename"), "1|suffixed_1.jpg|" + downloads() + "/suffixed_1.jpg");
    EXPECT_EQ(log.count(LOGLEVEL_Info, "media already transferred: clip.mov"), 1u) << log.text();
    EXPECT_EQ(row(4, "is_saved"), "1");

    // Only the differing photo is fetched, under a new name; the file here stays as it was.
    const std::vector<Asked> all = requests();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].key, "p2");
    EXPECT_EQ(entry(1)->state, GRIDTRANSFER_Idle);
    EXPECT_EQ(entry(4)->state, GRIDTRANSFER_Idle);
    serveLast(bytes);
    ASSERT_TRUE(stored(2)) << log.text();
    ASSERT_EQ(entry(2)->state, GRIDTRANSFER_Complete) << log.text();
    EXPECT_TRUE(read_file(downloads() + "/differs_1.jpg") == bytes);
    EXPECT_TRUE(read_file(downloads() + "/differs.jpg") == other);
    EXPECT_EQ(row(2, "is_saved, name"), "1|differs_1.jpg");

    // An empty file under the name is someone's: it stays, and the photo takes the next name.
    gridtask_cancel_transfers(grid);
    ASSERT_TRUE(m_home.dir().write("downloads/empty.jpg", ""));
    addRemote(6, "empty.jpg", bytes.size(), true, text(hash));
    log.clear();
    wire().sent.clear();
    gridtask_check_transfer(grid, PhotoId(6));
    grid_update(grid);
    ASSERT_EQ(requests().size(), 1u);
    answer("p6", 0, bytes.data(), bytes.size());
    ASSERT_TRUE(stored(6)) << log.text();
    ASSERT_EQ(entry(6)->state, GRIDTRANSFER_Complete) << log.text();
    EXPECT_TRUE(exists(downloads() + "/empty.jpg"));
    EXPECT_TRUE(read_file(downloads() + "/empty.jpg").empty());
    EXPECT_TRUE(read_file(downloads() + "/empty_1.jpg") == bytes);
    EXPECT_EQ(row(6, "name"), "empty_1.jpg");
}

// A photo whose file its transfer has stored whole under a name, the program ending before the row
// says so (a crash or a kill), is found under that name at the next start and not fetched again:
// also a file other than an image, which the transfer stored under "<stem>_<n>" because another
// file had its name.
TEST_F(GridTransfer, APhotoStoredRightBeforeACrashIsFoundUnderTheNameItTookNotFetchedAgain) {
    struct Case {
        const char* name;
        bool image;
        bool taken; // another file has the photo's name
        const char* arrives;
    };
    const Case cases[] = {
        {"clip.mov", false, false, "clip.mov"},
        {"busy.mov", false, true, "busy_1.mov"},
        {"busy.jpg", true, true, "busy_1.jpg"},
    };
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    grid.options.transfer_size = 1000;
    int id = 0;
    for (const Case& c : cases) {
        ++id;
        SCOPED_TRACE(c.name);
        const std::vector<u8> bytes = photo_bytes(2500, id);
        ASSERT_TRUE(m_home.dir().write("hash.bin", std::string(bytes.begin(), bytes.end())));
        String hash;
        ASSERT_TRUE(camera_compute_photo_hash(hash, string_make(m_home.dir().file("hash.bin").c_str())));
        if (c.taken) {
            ASSERT_TRUE(m_home.dir().write(std::string("downloads/") + c.name, "another file"));
        }
        addRemote(id, c.name, bytes.size(), c.image, c.image ? text(hash) : "");
        LogCapture log(LOGCATEGORY_Network);
        gridtask_check_transfer(grid, PhotoId(id));
        wire().sent.clear();
        grid_update(grid);
        ASSERT_TRUE(serveAll(id, bytes)) << log.text();
        // The writer stores the file; no pass records it before the program ends.
        ASSERT_TRUE(pollUntil([&] { return gridstore_result(entry(id)->store) != GRIDSTORE_Pending; }));
        std::string stored, storedPath;
        ASSERT_EQ(gridstore_saved_as(entry(id)->store, stored, storedPath), GRIDSTORE_Stored);
        ASSERT_EQ(stored, c.arrives);
        // What the next run starts from: the file under its name, the row not saved, no memory of the
        // names the ended run took.
        // (A cancel would delete the file it names: the run ends with its entries as they are.)
        camera_photo_file_recorded(String(storedPath.c_str()));
        for (auto& item : grid.transfers) {
            gridtransfer_discard(*static_cast<gridtransfer_t*>(item.second));
            memory_free(item.second);
        }
        grid.transfers.clear();
        ASSERT_TRUE(std::filesystem::exists(storedPath));
        ASSERT_EQ(row(id, "is_saved"), "0");

        log.clear();
        wire().sent.clear();
        gridtask_check_transfer(grid, PhotoId(id));
        grid_update(grid);
        EXPECT_EQ(requests().size(), 0u) << "fetched again: " << log.text();
        EXPECT_EQ(row(id, "is_saved, name, filename"),
                  std::string("1|") + c.arrives + "|" + downloads() + "/" + c.arrives)
            << log.text();
        EXPECT_TRUE(read_file(downloads() + "/" + c.arrives) == bytes);
        gridtask_cancel_transfers(grid);
    }
    std::vector<std::string> files;
    for (const auto& item : std::filesystem::directory_iterator(downloads()))
        files.push_back(item.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files,
              (std::vector<std::string>{"busy.jpg", "busy.mov", "busy_1.jpg", "busy_1.mov", "clip.mov"}))
        << "one file of each photo";
}

// A transfer's file takes its name only when it is stored whole: the photo's name or, when a file
// has it, the first free "<stem>_<n>". Two transfers of one name running at once never share a
// name, and nothing under a name is written before its file is whole.
TEST_F(GridTransfer, TransfersOfOneNameTakeFreeNamesOnlyWhenWhole) {
    struct Case {
        const char* name;         // the photo's name
        bool taken;               // a file of other bytes is under that name already
        bool othersRunning;       // another photo of that name is being fetched at the same time
        const char* otherArrives; // the name the other photo is saved under (stored first)
        const char* arrives;      // the name the photo is saved under
    };
    const Case cases[] = {
        {"plain.mov", false, false, "", "plain.mov"},
        {"shot.mov", true, false, "", "shot_1.mov"},
        {"busy.mov", true, true, "busy_1.mov", "busy_2.mov"},
        {"both.mov", false, true, "both.mov", "both_1.mov"},
    };
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    const std::vector<u8> takenBytes = photo_bytes(3000, 9);
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int photo = ++id;
        const int other = 100 + photo;
        const std::vector<u8> bytes = photo_bytes(4000, photo);
        const std::vector<u8> otherBytes = photo_bytes(4000, other);
        const std::string named = downloads() + "/" + c.name;
        if (c.taken) {
            ASSERT_TRUE(m_home.dir().write(std::string("downloads/") + c.name,
                                           std::string(takenBytes.begin(), takenBytes.end())));
        }
        LogCapture log(LOGCATEGORY_Network);
        if (c.othersRunning) {
            addRemote(other, c.name, otherBytes.size(), false);
            gridtask_check_transfer(grid, PhotoId(other));
            grid_update(grid);
            ASSERT_EQ(entry(other)->state, GRIDTRANSFER_Active) << log.text();
        }
        addRemote(photo, c.name, bytes.size(), false);
        gridtask_check_transfer(grid, PhotoId(photo));
        grid_update(grid);
        ASSERT_EQ(entry(photo)->state, GRIDTRANSFER_Active) << log.text();
        // Half of each has arrived: only temporary files hold it.
        answer("p" + std::to_string(photo), 0, bytes.data(), 2000);
        if (c.othersRunning) answer("p" + std::to_string(other), 0, otherBytes.data(), 2000);
        EXPECT_EQ(temporaries_of(named), c.othersRunning ? 2u : 1u);
        EXPECT_EQ(exists(named), c.taken);
        if (c.othersRunning) {
            answer("p" + std::to_string(other), 2000, otherBytes.data() + 2000, 2000);
            ASSERT_TRUE(stored(other)) << log.text();
            ASSERT_EQ(entry(other)->state, GRIDTRANSFER_Complete) << log.text();
            EXPECT_TRUE(read_file(downloads() + "/" + c.otherArrives) == otherBytes);
            EXPECT_EQ(row(other, "name"), c.otherArrives);
        }
        answer("p" + std::to_string(photo), 2000, bytes.data() + 2000, 2000);
        ASSERT_TRUE(stored(photo)) << log.text();
        ASSERT_EQ(entry(photo)->state, GRIDTRANSFER_Complete) << log.text();
        EXPECT_EQ(row(photo, "is_saved, name"), std::string("1|") + c.arrives);
        EXPECT_TRUE(read_file(downloads() + "/" + c.arrives) == bytes);
        if (c.taken) {
            EXPECT_TRUE(read_file(named) == takenBytes);
        }
        EXPECT_EQ(temporaries_of(named), 0u) << "nothing of the transfers is left";
        const std::string stem(c.name, std::strlen(c.name) - 4);
        const int next = (c.taken ? 1 : 0) + (c.othersRunning ? 1 : 0) + 1;
        EXPECT_FALSE(exists(downloads() + "/" + stem + "_" + std::to_string(next) + ".mov"));
    }
}

// Holds a transfer's writer right after its file took its name, before it reports, until released.
struct HeldAfterNaming {
    static inline std::mutex lock;
    static inline std::condition_variable changed;
    static inline bool held = false;
    static inline bool released = false;
    static void reached(FilePoint point, const char*) {
        if (point != FILEPOINT_Renamed) return;
        std::unique_lock<std::mutex> guard(lock);
        held = true;
        changed.notify_all();
        changed.wait_for(guard, std::chrono::seconds(60), [] { return released; });
    }
    static void release() {
        std::lock_guard<std::mutex> guard(lock);
        released = true;
        changed.notify_all();
    }
};

// A photo of the same name and bytes as one whose file was just named by its writer, who has not
// reported yet, is never given that file: it is fetched and saved under a name of its own.
TEST_F(GridTransfer, AFileNamedByAWriterThatHasNotReportedIsNeverAnotherPhotosCopy) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    const std::vector<u8> bytes = photo_bytes(4000, 1);
    const std::vector<u8> other = photo_bytes(3000, 2);
    ASSERT_TRUE(m_home.dir().write("downloads/twin.jpg", std::string(other.begin(), other.end())));
    ASSERT_TRUE(m_home.dir().write("downloads/bytes.jpg", std::string(bytes.begin(), bytes.end())));
    String hash;
    ASSERT_TRUE(camera_compute_photo_hash(hash, string_make((downloads() + "/bytes.jpg").c_str())));
    ASSERT_EQ(::unlink((downloads() + "/bytes.jpg").c_str()), 0);
    addRemote(1, "twin.jpg", bytes.size(), false);
    LogCapture log(LOGCATEGORY_Network);
    gridtask_check_transfer(grid, PhotoId(1));
    grid_update(grid);
    ASSERT_EQ(entry(1)->state, GRIDTRANSFER_Active) << log.text();
    HeldAfterNaming::held = false;
    HeldAfterNaming::released = false;
    filehooks().reached = HeldAfterNaming::reached;
    // A failed assertion below never leaves the writer held.
    const std::unique_ptr<void, void (*)(void*)> releaseAtEnd(&HeldAfterNaming::held,
                                                              [](void*) { HeldAfterNaming::release(); });
    answer("p1", 0, bytes.data(), bytes.size());
    {
        std::unique_lock<std::mutex> guard(HeldAfterNaming::lock);
        ASSERT_TRUE(HeldAfterNaming::changed.wait_for(guard, std::chrono::seconds(60),
                                                      [] { return HeldAfterNaming::held; }));
    }
    ASSERT_TRUE(read_file(downloads() + "/twin_1.jpg") == bytes) << "the writer named its file";

    // The twin is examined while the writer has not reported.
    addRemote(2, "twin.jpg", bytes.size(), true, text(hash));
    gridtask_check_transfer(grid, PhotoId(2));
    grid_update(grid);
    EXPECT_EQ(row(2, "is_saved"), "0") << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "photo already transferred (with new suffix): twin_1.jpg"), 0u)
        << log.text();
    ASSERT_NE(entry(2), nullptr);
    EXPECT_EQ(entry(2)->state, GRIDTRANSFER_Active) << "the twin is fetched\n" << log.text();

    HeldAfterNaming::release();
    ASSERT_TRUE(stored(1)) << log.text();
    filehooks_reset();
    EXPECT_EQ(row(1, "is_saved, name"), "1|twin_1.jpg");
    answer("p2", 0, bytes.data(), bytes.size());
    ASSERT_TRUE(stored(2)) << log.text();
    EXPECT_EQ(row(2, "is_saved, name"), "1|twin_2.jpg");
    EXPECT_TRUE(read_file(downloads() + "/twin_2.jpg") == bytes);
    EXPECT_TRUE(read_file(downloads() + "/twin.jpg") == other);
}

// A photo this node's camera has just saved, whose row the camera thread's report has not written
// yet, owns its file already: another node's photo of the same name and bytes is fetched into a file
// of its own, and once the report is recorded the file is simply the saved photo's.
TEST_F(GridTransfer, AFileThisNodesCameraSavedBeforeItsReportIsNeverAnotherPhotosCopy) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    const std::vector<u8> bytes = photo_bytes(4000, 1);
    buffer_t data{};
    buffer_init_reference(data, bytes.data(), bytes.size());
    String name;
    FilepathScope path;
    const bool saved = camera_save_photo(string_make(downloads().c_str()), string_make(downloads().c_str()),
                                         string_make("twin"), string_make(".jpg"), true, name, path, data);
    buffer_term(data);
    ASSERT_TRUE(saved);
    const std::string own = downloads() + "/twin.jpg";
    ASSERT_EQ(std::string(filepath_cstr(path)), own);
    String hash;
    ASSERT_TRUE(camera_compute_photo_hash(hash, string_make(own.c_str())));

    addRemote(1, "twin.jpg", bytes.size(), true, text(hash));
    LogCapture log(LOGCATEGORY_Network);
    gridtask_check_transfer(grid, PhotoId(1));
    grid_update(grid);
    EXPECT_EQ(row(1, "is_saved"), "0") << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "photo already transferred: twin.jpg"), 0u) << log.text();
    ASSERT_EQ(requests().size(), 1u) << "the other node's photo is fetched\n" << log.text();

    // The camera thread's report of its photo arrives.
    MessageBox report(CAMMSG_PhotoUpdated, MSGTYPE_Event, [&](msgbuilder_t& b) {
        add_text(b, CAMFIELD_PhotoKey, "own");
        add_text(b, CAMFIELD_PhotoComputedName, "twin");
        add_text(b, CAMFIELD_PhotoName, "twin.jpg");
        add_text(b, CAMFIELD_PhotoFilename, own.c_str());
        add_text(b, CAMFIELD_PhotoLocation, "Local Disk");
    });
    const PhotoId ownId = grid_record_photo(grid, string_make("own"), grid.local_node, report.data());
    ASSERT_TRUE(ownId.isValid());
    EXPECT_EQ(sqlite3("SELECT is_saved, filename FROM photos WHERE uuid = 'own'"), "1|" + own);
    EXPECT_FALSE(camera_photo_file_unrecorded(string_make(own.c_str())))
        << "a recorded photo's file is the catalogue's to answer for";

    serveLast(bytes);
    ASSERT_TRUE(stored(1)) << log.text();
    EXPECT_EQ(row(1, "is_saved, filename"), "1|" + downloads() + "/twin_1.jpg");
    EXPECT_TRUE(read_file(own) == bytes);
    EXPECT_TRUE(read_file(downloads() + "/twin_1.jpg") == bytes);
}

// A pass examines at most networkMaxTransfers queued photos; photos not on their node's disk, or of a
// node that is not Ready, are not fetched.
TEST_F(GridTransfer, APassStartsAtMostTheMaximumAndSkipsWhatCannotBeFetched) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    for (int id = 1; id <= 6; ++id)
        addRemote(id, "IMG_" + std::to_string(id) + ".jpg", 1000);
    for (int id = 1; id <= 6; ++id)
        gridtask_check_transfer(grid, PhotoId(id));
    grid_update(grid);
    EXPECT_EQ(requests().size(), 4u);
    int active = 0, queued = 0;
    for (int id = 1; id <= 6; ++id) {
        active += entry(id)->state == GRIDTRANSFER_Active ? 1 : 0;
        queued += entry(id)->state == GRIDTRANSFER_Queued ? 1 : 0;
    }
    EXPECT_EQ(active, 4);
    EXPECT_EQ(queued, 2);
    EXPECT_EQ(grid_stats(grid).transfers_active, 4u);
    EXPECT_EQ(grid_stats(grid).transfers_total, 6u);
    wire().sent.clear();
    grid_update(grid);
    EXPECT_EQ(requests().size(), 0u) << "four are active already";

    gridtask_cancel_transfers(grid);
    addRemote(7, "ON_CARD.jpg", 1000, true, "", "Camera");
    addRemote(8, "NOT_READY.jpg", 1000);
    gridnode_t* busy = peer(grid, "10.0.0.3", "Busy");
    sqlite3("UPDATE photos SET node_id = " + std::to_string(busy->nodeId.value) + " WHERE id = 8");
    addRemote(9, "READY.jpg", 1000);
    // Offsets travel as 32-bit numbers: a file of 4 GiB or more could never arrive, so it is not begun.
    addRemote(10, "HUGE.mov", size_t(5) << 30, false);
    LogCapture log(LOGCATEGORY_Network);
    for (int id = 7; id <= 10; ++id)
        gridtask_check_transfer(grid, PhotoId(id));
    wire().sent.clear();
    grid_update(grid);
    EXPECT_EQ(entry(7)->state, GRIDTRANSFER_Idle);
    EXPECT_EQ(entry(8)->state, GRIDTRANSFER_Idle);
    EXPECT_EQ(entry(9)->state, GRIDTRANSFER_Active);
    EXPECT_EQ(entry(10)->state, GRIDTRANSFER_Idle);
    EXPECT_EQ(
        log.count(LOGLEVEL_Warning, "photo too large for a network transfer: HUGE.mov (5368709120 bytes)"),
        1u)
        << log.text();
    EXPECT_FALSE(exists(downloads() + "/HUGE.mov"));
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0].key, "p9");
}

// Bad or late replies: each fails the transfer (Idle, no file left) or is ignored, as it deserves.
TEST_F(GridTransfer, BadRepliesFailTheTransferAndLateOnesAreIgnored) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    gridnode_t* stranger = peer(grid, "10.0.0.9");
    struct Case {
        const char* what;
        bool image;
        size_t bytes;
        std::function<void(const std::string&)> reply;
        GridTransferState state;
        const char* warning;
        u64 received = 0; // the bytes the transfer holds when the reply comes
    };
    const std::vector<u8> big = photo_bytes(60000000, 3);
    const Case cases[] = {
        {"an offset mismatch", true, 1000, [&](const std::string& key) { answer(key, 7, big.data(), 10); },
         GRIDTRANSFER_Idle, "photo transfer offset mismatch: 0 vs 7"},
        {"the wrapped offset past 4 GiB", false, 5000,
         [&](const std::string& key) { answer(key, 0, big.data(), 10); }, GRIDTRANSFER_Idle,
         "photo transfer offset mismatch: 4294967296 vs 0", u64(1) << 32},
        {"a chunk past 4 GiB", false, 5000,
         [&](const std::string& key) { answer(key, 0xFFFFFFF0u, big.data(), 32); }, GRIDTRANSFER_Idle,
         "photo transfer exceeds 4294967295 bytes", 0xFFFFFFF0u},
        {"an owner that serves far past the photo's size", false, 1000,
         [&](const std::string& key) { answer(key, 0, big.data(), k_chunk); }, GRIDTRANSFER_Idle,
         "photo transfer exceeds its size: 52428800 (expected 1000)"},
        {"no data at offset 0 (the serving node's nack)", false, 1000,
         [&](const std::string& key) { answer(key, 0, nullptr, 0); }, GRIDTRANSFER_Idle, ""},
        {"no TransferData field", true, 1000,
         [&](const std::string& key) { answer(key, 0, nullptr, 0, false); }, GRIDTRANSFER_Idle, ""},
        {"a chunk larger than asked for", true, 1000,
         [&](const std::string& key) { answer(key, 0, big.data(), k_chunk + 1); }, GRIDTRANSFER_Idle,
         "photo transfer chunk larger than asked for: 52428801 (asked 52428800)"},
        {"a field-less nack", false, 1000,
         [&](const std::string&) {
             MessageBox box(CAMMSG_TransferPhoto, MSGTYPE_Reply, nullptr);
             box.msg()->flags |= MSGFLAG_Nack;
             grid_dispatch(*m_grid, *m_peer, box.msg());
         },
         GRIDTRANSFER_Active, ""},
        {"a reply from another node", true, 1000,
         [&](const std::string& key) { answer(key, 0, big.data(), 1000, true, stranger); },
         GRIDTRANSFER_Active, ""},
    };
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        const std::string name = "IMG_" + std::to_string(id) + (c.image ? ".jpg" : ".mov");
        addRemote(id, name, c.bytes, c.image);
        wire().sent.clear();
        gridtask_check_transfer(grid, PhotoId(id));
        grid_update(grid);
        ASSERT_EQ(entry(id)->state, GRIDTRANSFER_Active);
        if (c.received) entry(id)->received = c.received;
        LogCapture log(LOGCATEGORY_Network);
        c.reply("p" + std::to_string(id));
        EXPECT_EQ(entry(id)->state, c.state) << log.text();
        if (*c.warning) {
            EXPECT_EQ(log.count(LOGLEVEL_Warning, c.warning), 1u) << log.text();
        }
        if (c.state == GRIDTRANSFER_Idle) {
            EXPECT_EQ(log.count(LOGLEVEL_Error, "photo transfer failed for: " + name), 1u) << log.text();
            EXPECT_FALSE(exists(downloads() + "/" + name)) << "no file is left of a failed transfer";
            EXPECT_EQ(temporaries_of(downloads() + "/" + name), 0u);
        } else {
            EXPECT_EQ(log.text(), "");
        }
        EXPECT_EQ(row(id, "is_saved"), "0");
        gridtask_cancel_transfers(grid);
    }

    // A file that grew a little since it was announced (a rating written into it) arrives whole, and
    // its size is corrected.
    {
        addRemote(10, "RATED.mov", 1000, false);
        wire().sent.clear();
        gridtask_check_transfer(grid, PhotoId(10));
        grid_update(grid);
        ASSERT_EQ(entry(10)->state, GRIDTRANSFER_Active);
        LogCapture log(LOGCATEGORY_Network);
        answer("p10", 0, big.data(), 4000);
        ASSERT_EQ(entry(10)->state, GRIDTRANSFER_Active) << log.text();
        ASSERT_EQ(requests().back().offset, 4000u);
        answer("p10", 4000, nullptr, 0);
        ASSERT_TRUE(stored(10)) << log.text();
        EXPECT_EQ(entry(10)->state, GRIDTRANSFER_Complete) << log.text();
        EXPECT_EQ(log.count(LOGLEVEL_Warning, "photo transfer size mismatch: 4000 (expected 1000)"), 1u)
            << log.text();
        EXPECT_EQ(row(10, "num_bytes, is_saved"), "4000|1");
        EXPECT_TRUE(
            std::equal(big.begin(), big.begin() + 4000, read_file(downloads() + "/RATED.mov").begin()));
        gridtask_cancel_transfers(grid);
    }

    // A transfer held in memory never grows past 100 MiB, whatever the other node sends.
    grid.options.transfer_size = 60000000;
    addRemote(20, "GROWS.jpg", 100000000);
    wire().sent.clear();
    gridtask_check_transfer(grid, PhotoId(20));
    grid_update(grid);
    LogCapture log(LOGCATEGORY_Network);
    answer("p20", 0, big.data(), 60000000);
    ASSERT_EQ(entry(20)->state, GRIDTRANSFER_Active);
    answer("p20", 60000000, big.data(), 50000000 > big.size() ? big.size() : 50000000);
    EXPECT_EQ(entry(20)->state, GRIDTRANSFER_Idle);
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "photo transfer exceeds 104857600 bytes in memory"), 1u)
        << log.text();
    EXPECT_TRUE(entry(20)->data.empty());

    // Replies for entries that are no longer active.
    log.clear();
    answer("p20", 0, big.data(), 10);
    gridtask_check_transfer(grid, PhotoId(20));
    ASSERT_EQ(entry(20)->state, GRIDTRANSFER_Queued);
    answer("p20", 0, big.data(), 10);
    EXPECT_EQ(log.count(LOGLEVEL_Verbose, "ignoring photo transfer reply for cancelled transfer"), 2u)
        << log.text();
    EXPECT_EQ(entry(20)->state, GRIDTRANSFER_Queued);
}

// A file that grew past the size its record gives (a rating written into it on its node, which this
// node has not heard of) is fetched whole even when that size falls on a chunk boundary: a chunk as
// long as asked for that reaches the recorded size may not be the file's end, so the answer to the
// next request decides. A file of exactly its recorded size is saved once that answer is empty.
TEST_F(GridTransfer, AFileThatGrewPastItsRecordedSizeArrivesWholeAlsoOnAChunkBoundary) {
    struct Case {
        const char* name;
        bool image;
        size_t recorded;
        size_t bytes;
    };
    const Case cases[] = {
        {"GROWN.mov", false, 2000, 2001},
        {"GROWN.jpg", true, 2000, 2001},
        {"EXACT.jpg", true, 2000, 2000},
    };
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    grid.options.transfer_size = 1000;
    int id = 0;
    for (const Case& c : cases) {
        ++id;
        SCOPED_TRACE(c.name);
        const std::vector<u8> bytes = photo_bytes(c.bytes, id);
        addRemote(id, c.name, c.recorded, c.image);
        gridtask_check_transfer(grid, PhotoId(id));
        wire().sent.clear();
        grid_update(grid);
        LogCapture log(LOGCATEGORY_Network);
        ASSERT_TRUE(serveAll(id, bytes)) << log.text();
        ASSERT_TRUE(stored(id)) << log.text();

        ASSERT_EQ(entry(id)->state, GRIDTRANSFER_Complete) << log.text();
        EXPECT_TRUE(read_file(downloads() + "/" + c.name) == bytes)
            << "the file whole, not cut at its recorded size";
        EXPECT_EQ(row(id, "is_saved, num_bytes"), "1|" + std::to_string(c.bytes));
        gridtask_cancel_transfers(grid);
    }
}

// A transfer into a file that is cancelled, reset or fails leaves no temporary file and nothing
// under the photo's name; a reset puts the node's active transfers back in the queue.
TEST_F(GridTransfer, ANodeThatGoesAwayRequeuesItsTransfersAndLeavesNoPartialFile) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    const std::vector<u8> bytes = photo_bytes(3000, 5);
    addRemote(1, "CLIP_1.mov", bytes.size(), false);
    addRemote(2, "IMG_2.jpg", bytes.size());
    gridtask_check_transfer(grid, PhotoId(1));
    gridtask_check_transfer(grid, PhotoId(2));
    grid_update(grid);
    ASSERT_EQ(entry(1)->state, GRIDTRANSFER_Active);
    ASSERT_EQ(entry(2)->state, GRIDTRANSFER_Active);
    const std::vector<Asked> first = requests();
    ASSERT_EQ(first.size(), 2u);
    // Half of the clip arrives.
    answer("p1", 0, bytes.data(), 1500);
    ASSERT_EQ(entry(1)->received, 1500u);
    EXPECT_FALSE(exists(downloads() + "/CLIP_1.mov")) << "no partial file has the clip's name";
    EXPECT_EQ(temporaries_of(downloads() + "/CLIP_1.mov"), 1u);

    LogCapture log(LOGCATEGORY_Network);
    grid_node_disconnect(grid, m_peer);
    EXPECT_EQ(entry(1)->state, GRIDTRANSFER_Queued);
    EXPECT_EQ(entry(2)->state, GRIDTRANSFER_Queued);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "reset pending transfer for photo: CLIP_1.mov"), 1u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "reset pending transfer for photo: IMG_2.jpg"), 1u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "interrupted 2 pending photo transfers"), 1u) << log.text();
    EXPECT_FALSE(exists(downloads() + "/CLIP_1.mov"));
    EXPECT_EQ(temporaries_of(downloads() + "/CLIP_1.mov"), 0u);
    EXPECT_EQ(entry(1)->received, 0u);

    // Back again: the clip starts over under its own name and ends as one file.
    const std::string endpoint = "tcp://10.0.0.2:54443";
    grid_node_connect(grid, m_peer, string_make(endpoint.c_str()), 0, wire_send, nullptr, m_peer);
    sqlite3("UPDATE nodes SET status = 'Ready' WHERE address = '10.0.0.2'");
    wire().sent.clear();
    grid_update(grid);
    ASSERT_EQ(requests().size(), 2u);
    answer("p1", 0, bytes.data(), bytes.size());
    ASSERT_TRUE(stored(1)) << log.text();
    ASSERT_EQ(entry(1)->state, GRIDTRANSFER_Complete) << log.text();
    EXPECT_TRUE(read_file(downloads() + "/CLIP_1.mov") == bytes);
    EXPECT_FALSE(exists(downloads() + "/CLIP_1_1.mov"));
    EXPECT_EQ(temporaries_of(downloads() + "/CLIP_1.mov"), 0u);

    // Cancelled mid-way: nothing of it is left either.
    addRemote(3, "CLIP_3.mov", bytes.size(), false);
    gridtask_check_transfer(grid, PhotoId(3));
    grid_update(grid);
    ASSERT_EQ(entry(3)->state, GRIDTRANSFER_Active);
    answer("p3", 0, bytes.data(), 100);
    EXPECT_EQ(temporaries_of(downloads() + "/CLIP_3.mov"), 1u);
    gridtask_cancel_transfers(grid);
    EXPECT_FALSE(exists(downloads() + "/CLIP_3.mov"));
    EXPECT_EQ(temporaries_of(downloads() + "/CLIP_3.mov"), 0u);
    EXPECT_TRUE(read_file(downloads() + "/CLIP_1.mov") == bytes) << "a finished transfer's file stays";
}

// The serving side: chunks of a photo saved here, the offset clamped to the file's length, and a nack
// with an empty chunk at offset 0 for a photo that is not saved here.
TEST_F(GridTransfer, RequestsAreServedFromTheSavedFile) {
    PeerThread camera("qm camera");
    open(camera);
    const std::vector<u8> bytes = photo_bytes(5000, 7);
    ASSERT_TRUE(m_home.dir().write("downloads/HERE.jpg", std::string(bytes.begin(), bytes.end())));
    sqlite3("INSERT INTO photos (id, uuid, computed_name, name, filename, is_saved, location, node_id, "
            "num_bytes) "
            "VALUES (1, 'here', 'HERE.jpg', 'HERE.jpg', '" +
            downloads() + "/HERE.jpg', 1, 'Local Disk', " + localId() + ", 5000)");
    sqlite3("INSERT INTO photos (id, uuid, computed_name, name, filename, is_saved, location, node_id, "
            "num_bytes) "
            "VALUES (2, 'card', 'CARD.jpg', '', '', 0, 'Camera', " +
            localId() + ", 5000)");
    struct Case {
        const char* key;
        s64 offset; // -1: left out
        s64 size;   // -1: left out
        bool ack;
        u32 servedOffset;
        size_t servedBytes;
        std::vector<std::pair<u32, std::string>> logs;
    };
    const Case cases[] = {
        {"here", 0, 2000, true, 0, 2000, {}},
        {"here", 4000, 2000, true, 4000, 1000, {}},
        {"here", 5000, 2000, true, 5000, 0, {}},
        {"here",
         9000,
         2000,
         true,
         5000,
         0,
         {{LOGLEVEL_Warning, "photo transfer offset clamped to file size"}}},
        {"here", 0, -1, false, 0, 0, {{LOGLEVEL_Error, "failed to handle photo transfer request: HERE.jpg"}}},
        {"card",
         0,
         2000,
         false,
         0,
         0,
         {{LOGLEVEL_Warning, "transfer request for photo that is not downloaded: CARD.jpg"},
          {LOGLEVEL_Error, "failed to handle photo transfer request: CARD.jpg"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " at " + std::to_string(c.offset));
        LogCapture log(LOGCATEGORY_Network);
        const WireMessage* reply = request(m_peer, [&](msgbuilder_t& b) {
            add_text(b, CAMFIELD_PhotoSelection, "Single");
            add_text(b, CAMFIELD_PhotoKey, c.key);
            if (c.offset >= 0) {
                EXPECT_TRUE(msgbuilder_add_u32(b, GRIDFIELD_TransferOffset, u32(c.offset)));
            }
            if (c.size >= 0) {
                EXPECT_TRUE(msgbuilder_add_u32(b, GRIDFIELD_TransferSize, u32(c.size)));
            }
        });
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(msg_is_nack(&reply->header), !c.ack);
        u32 offset = 99;
        buffer_t data{};
        string_t key{};
        ASSERT_TRUE(msgdata_find_u32(reply->data(), nullptr, GRIDFIELD_TransferOffset, offset));
        ASSERT_TRUE(msgdata_find_raw_ref(reply->data(), nullptr, GRIDFIELD_TransferData, data));
        ASSERT_TRUE(msgdata_find_str_ref(reply->data(), nullptr, CAMFIELD_PhotoKey, key));
        EXPECT_EQ(text(key), c.key);
        EXPECT_EQ(offset, c.servedOffset);
        ASSERT_EQ(buffer_num_bytes(data), c.servedBytes);
        EXPECT_TRUE(c.servedBytes == 0 || std::equal(buffer_ptr(data), buffer_ptr(data) + c.servedBytes,
                                                     bytes.begin() + c.servedOffset));
        for (const auto& line : c.logs)
            EXPECT_EQ(log.count(line.first, line.second), 1u) << log.text();
        if (c.logs.empty()) {
            EXPECT_EQ((log.messages(LOGLEVEL_Warning).size() + log.messages(LOGLEVEL_Error).size()), 0u)
                << log.text();
        }
    }
}

// Chunks of pooled size are read from the file as they are asked for, one after the other out of
// the same memory; a saved photo whose file is gone is answered with the nack.
TEST_F(GridTransfer, LargeChunksAreReadFromTheFileAndAMissingFileIsNacked) {
    PeerThread camera("qm camera");
    open(camera);
    constexpr size_t MiB = size_t(1) << 20;
    const std::vector<u8> bytes = photo_bytes(3 * MiB, 8);
    ASSERT_TRUE(m_home.dir().write("downloads/BIG.jpg", std::string(bytes.begin(), bytes.end())));
    const std::string gone = downloads() + "/GONE.jpg";
    sqlite3("INSERT INTO photos (id, uuid, computed_name, name, filename, is_saved, location, node_id, "
            "num_bytes) VALUES (1, 'big', 'BIG.jpg', 'BIG.jpg', '" +
            downloads() + "/BIG.jpg', 1, 'Local Disk', " + localId() + ", " + std::to_string(bytes.size()) +
            "), (2, 'gone', 'GONE.jpg', 'GONE.jpg', '" + gone + "', 1, 'Local Disk', " + localId() +
            ", 5000)");
    struct Case {
        const char* key;
        u32 offset;
        u32 size;
        bool ack;
        size_t servedBytes;
        std::vector<std::string> errors;
        u32 transferSize = k_chunk; // this node's own networkTransferSize
        size_t warnings = 0;
    };
    const Case cases[] = {
        {"big", u32(MiB + 3), u32(2 * MiB), true, 2 * MiB - 3, {}},
        // Never more than this node asks for itself, whatever the request asks; a size above what one
        // message carries is warned about.
        {"big", 0, 0xFFFFFFFFu, true, MiB, {}, u32(MiB), 1},
        {"big", u32(2 * MiB), u32(2 * MiB), true, MiB, {}},
        {"big", 0, u32(2 * MiB), true, 2 * MiB, {}},
        {"gone",
         0,
         u32(2 * MiB),
         false,
         0,
         {"failed to load photo contents from: " + gone,
          "failed to handle photo transfer request: GONE.jpg"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " at " + std::to_string(c.offset) + " for " +
                     std::to_string(c.size));
        m_grid->options.transfer_size = c.transferSize;
        LogCapture log(LOGCATEGORY_Network);
        const WireMessage* reply = request(m_peer, [&](msgbuilder_t& b) {
            add_text(b, CAMFIELD_PhotoSelection, "Single");
            add_text(b, CAMFIELD_PhotoKey, c.key);
            EXPECT_TRUE(msgbuilder_add_u32(b, GRIDFIELD_TransferOffset, c.offset));
            EXPECT_TRUE(msgbuilder_add_u32(b, GRIDFIELD_TransferSize, c.size));
        });
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(msg_is_nack(&reply->header), !c.ack);
        buffer_t data{};
        ASSERT_TRUE(msgdata_find_raw_ref(reply->data(), nullptr, GRIDFIELD_TransferData, data));
        ASSERT_EQ(buffer_num_bytes(data), c.servedBytes);
        if (c.ack) {
            EXPECT_TRUE(
                std::equal(buffer_ptr(data), buffer_ptr(data) + c.servedBytes, bytes.begin() + c.offset));
        }
        for (const std::string& line : c.errors)
            EXPECT_EQ(log.count(LOGLEVEL_Error, line), 1u) << log.text();
        EXPECT_EQ(log.messages(LOGLEVEL_Error).size(), c.errors.size()) << log.text();
        EXPECT_EQ(log.messages(LOGLEVEL_Warning).size(), c.warnings) << log.text();
    }
}

// A peer's requests that cannot be served as asked (without an offset, past the file's end, for a
// photo not downloaded here, for a file that is gone) are answered each time as before, but what is
// logged of them is written once a minute per peer and kind, then with the count of the rest, so a
// peer that repeats one fills no log.
TEST_F(GridTransfer, APeersRepeatedUnservableRequestsAreLoggedOnceAMinute) {
    FakeClock clock;
    PeerThread camera("qm camera");
    open(camera);
    const std::vector<u8> bytes = photo_bytes(5000, 7);
    ASSERT_TRUE(m_home.dir().write("downloads/HERE.jpg", std::string(bytes.begin(), bytes.end())));
    const std::string gone = downloads() + "/GONE.jpg";
    sqlite3("INSERT INTO photos (id, uuid, computed_name, name, filename, is_saved, location, node_id, "
            "num_bytes) VALUES (1, 'here', 'HERE.jpg', 'HERE.jpg', '" +
            downloads() + "/HERE.jpg', 1, 'Local Disk', " + localId() +
            ", 5000), (2, 'card', 'CARD.jpg', '', '', 0, 'Camera', " + localId() +
            ", 5000), (3, 'gone', 'GONE.jpg', 'GONE.jpg', '" + gone + "', 1, 'Local Disk', " + localId() +
            ", 5000)");
    struct Case {
        const char* key;
        s64 offset; // -1: left out
        bool ack;
        std::vector<std::pair<u32, std::string>> lines; // each written once
    };
    const Case cases[] = {
        {"here", -1, false, {{LOGLEVEL_Error, "failed to handle photo transfer request: HERE.jpg"}}},
        {"here", 9000, true, {{LOGLEVEL_Warning, "photo transfer offset clamped to file size"}}},
        {"card",
         0,
         false,
         {{LOGLEVEL_Warning, "transfer request for photo that is not downloaded: CARD.jpg"},
          {LOGLEVEL_Error, "failed to handle photo transfer request: CARD.jpg"}}},
        {"gone",
         0,
         false,
         {{LOGLEVEL_Error, "failed to load photo contents from: " + gone},
          {LOGLEVEL_Error, "failed to handle photo transfer request: GONE.jpg"}}},
    };
    const auto ask = [&](const Case& c) {
        const WireMessage* reply = request(m_peer, [&](msgbuilder_t& b) {
            add_text(b, CAMFIELD_PhotoSelection, "Single");
            add_text(b, CAMFIELD_PhotoKey, c.key);
            if (c.offset >= 0) {
                EXPECT_TRUE(msgbuilder_add_u32(b, GRIDFIELD_TransferOffset, u32(c.offset)));
                EXPECT_TRUE(msgbuilder_add_u32(b, GRIDFIELD_TransferSize, 2000));
            }
        });
        return reply != nullptr && msg_is_nack(&reply->header) == !c.ack;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " at " + std::to_string(c.offset));
        LogCapture log(LOGCATEGORY_Network);
        for (int n = 0; n < 50; ++n)
            ASSERT_TRUE(ask(c)) << "request " << n << " was not answered as before";
        for (const auto& line : c.lines)
            EXPECT_EQ(log.count(line.first, line.second), 1u) << log.text();
        EXPECT_EQ((log.messages(LOGLEVEL_Warning).size() + log.messages(LOGLEVEL_Error).size()),
                  c.lines.size())
            << log.text();
    }
    // A minute later the first kind is written again, with the count of what was held back.
    clock.advance(1, TimeUnit::Minutes);
    LogCapture log(LOGCATEGORY_Network);
    ASSERT_TRUE(ask(cases[0]));
    EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to handle photo transfer request: HERE.jpg"), 1u)
        << log.text();
    EXPECT_EQ((log.messages(LOGLEVEL_Warning).size() + log.messages(LOGLEVEL_Error).size()), 2u)
        << log.text();
    size_t counted = 0;
    for (const std::string& m : log.messages(LOGLEVEL_Warning))
        counted += m.find(": 49 more from 10.0.0.2 in the last minute") != std::string::npos ? 1 : 0;
    EXPECT_EQ(counted, 1u) << log.text();
}

// One message field carries at most MSGDATA_MAX_BYTES: a transfer size above the largest is brought
// down to it, and a photo larger than one message goes in chunks of the largest size both ways.
TEST_F(GridTransfer, TheLargestTransferSizeFitsOneMessageBothWays) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    {
        LogCapture log(LOGCATEGORY_Network, LOGLEVEL_Warning);
        gridoptions_t options;
        cameraoptions_init(options);
        ASSERT_TRUE(cameraoptions_copy(options, grid.options));
        options.transfer_size = 999u << 20;
        ASSERT_TRUE(grid_set_options(grid, options));
        cameraoptions_free(options);
        EXPECT_EQ(grid.options.transfer_size, GRIDTRANSFER_MaxChunkBytes);
        EXPECT_EQ(log.count(LOGLEVEL_Warning, "networkTransferSize out of range: 1047527424, using " +
                                                  std::to_string(GRIDTRANSFER_MaxChunkBytes)),
                  1u)
            << log.text();
    }
    const size_t size = size_t(MSGDATA_MAX_BYTES) + 501; // more than one message carries
    const std::vector<u8> bytes = photo_bytes(size, 3);

    // Served: the chunk of the largest size leaves as one valid message.
    ASSERT_TRUE(m_home.dir().write("downloads/HUGE.jpg", std::string(bytes.begin(), bytes.end())));
    sqlite3("INSERT INTO photos (id, uuid, computed_name, name, filename, is_saved, location, node_id, "
            "num_bytes) VALUES (1, 'huge', 'HUGE.jpg', 'HUGE.jpg', '" +
            downloads() + "/HUGE.jpg', 1, 'Local Disk', " + localId() + ", " + std::to_string(size) + ")");
    const WireMessage* reply = request(m_peer, [&](msgbuilder_t& b) {
        add_text(b, CAMFIELD_PhotoSelection, "Single");
        add_text(b, CAMFIELD_PhotoKey, "huge");
        EXPECT_TRUE(msgbuilder_add_u32(b, GRIDFIELD_TransferOffset, 0));
        EXPECT_TRUE(msgbuilder_add_u32(b, GRIDFIELD_TransferSize, GRIDTRANSFER_MaxChunkBytes));
    });
    ASSERT_NE(reply, nullptr);
    EXPECT_FALSE(msg_is_nack(&reply->header));
    EXPECT_TRUE(msg_is_valid(reinterpret_cast<const msg_t*>(reply->bytes.data())));
    buffer_t served{};
    ASSERT_TRUE(msgdata_find_raw_ref(reply->data(), nullptr, GRIDFIELD_TransferData, served));
    ASSERT_EQ(buffer_num_bytes(served), size_t(GRIDTRANSFER_MaxChunkBytes));
    EXPECT_TRUE(std::equal(buffer_ptr(served), buffer_ptr(served) + buffer_num_bytes(served), bytes.begin()));
    wire().sent.clear();

    // Fetched: asked for in chunks of the largest size, stored whole.
    addRemote(2, "shoot/HUGE_2.jpg", size);
    gridtask_check_transfer(grid, PhotoId(2));
    grid_update(grid);
    ASSERT_EQ(entry(2)->state, GRIDTRANSFER_Active);
    std::vector<size_t> chunks;
    while (entry(2)->received < size && entry(2)->state == GRIDTRANSFER_Active && chunks.size() < 3) {
        EXPECT_EQ(requests().back().size, GRIDTRANSFER_MaxChunkBytes);
        chunks.push_back(serveLast(bytes));
    }
    EXPECT_EQ(chunks, (std::vector<size_t>{GRIDTRANSFER_MaxChunkBytes, size - GRIDTRANSFER_MaxChunkBytes}));
    ASSERT_TRUE(stored(2));
    EXPECT_EQ(entry(2)->state, GRIDTRANSFER_Complete);
    EXPECT_TRUE(read_file(downloads() + "/shoot/HUGE_2.jpg") == bytes);
}

// Another node cannot make a file of this computer a saved photo by announcing it as this node's:
// the announced file is never served.
TEST_F(GridTransfer, AFileNamedByAnotherNodeIsNeverServed) {
    PeerThread camera("qm camera");
    open(camera);
    ASSERT_TRUE(m_home.dir().write("secret.txt", "not a photo"));
    const std::string secret = m_home.dir().file("secret.txt");
    event(m_peer, CAMMSG_PhotoUpdated, [&](msgbuilder_t& b) {
        add_text(b, CAMFIELD_PhotoSelection, "Single");
        add_text(b, CAMFIELD_PhotoKey, "forged");
        add_text(b, GRIDFIELD_NodeKey, "10.0.0.1");
        add_text(b, CAMFIELD_PhotoLocation, "Local Disk");
        add_text(b, CAMFIELD_PhotoName, "secret.txt");
        add_text(b, CAMFIELD_PhotoFilename, secret.c_str());
    });
    ASSERT_EQ(sqlite3("SELECT count(*) FROM photos WHERE uuid = 'forged'"), "1");
    EXPECT_EQ(sqlite3("SELECT is_saved, filename FROM photos WHERE uuid = 'forged'"), "0|");
    LogCapture log(LOGCATEGORY_Network);
    const WireMessage* reply = request(m_peer, [&](msgbuilder_t& b) {
        add_text(b, CAMFIELD_PhotoSelection, "Single");
        add_text(b, CAMFIELD_PhotoKey, "forged");
        EXPECT_TRUE(msgbuilder_add_u32(b, GRIDFIELD_TransferOffset, 0));
        EXPECT_TRUE(msgbuilder_add_u32(b, GRIDFIELD_TransferSize, 1000));
    });
    ASSERT_NE(reply, nullptr);
    EXPECT_TRUE(msg_is_nack(&reply->header));
    buffer_t data{};
    ASSERT_TRUE(msgdata_find_raw_ref(reply->data(), nullptr, GRIDFIELD_TransferData, data));
    EXPECT_EQ(buffer_num_bytes(data), 0u);
    EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to load photo contents from: " + secret), 0u) << log.text();
}

// A transfer timed at 0 ms has the rate 0, logged and stored (never an infinite one).
TEST_F(GridTransfer, ATransferTimedAtZeroHasTheRateZero) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    const std::vector<u8> bytes = photo_bytes(2048, 9);
    addRemote(1, "FAST.jpg", bytes.size());
    FakeClock clock;
    LogCapture log(LOGCATEGORY_Network);
    gridtask_check_transfer(grid, PhotoId(1));
    grid_update(grid);
    serveLast(bytes);
    ASSERT_TRUE(stored(1)) << log.text();
    ASSERT_EQ(entry(1)->state, GRIDTRANSFER_Complete) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "network transfer rate: 0.00 mbytes in 0.00 ms (0.00 mbytes/sec)"), 1u)
        << log.text();
    EXPECT_EQ(sqlite3("SELECT transfer_rate FROM nodes WHERE id = " + remote()), "0.0");
}

} // namespace qm::test

namespace qm::test {

// A photo given up while its node was away is queued again when the node, back, announces it
// unchanged (as its Synchronise does).
TEST_F(GridTransfer, APhotoGivenUpWhileItsNodeWasAwayIsQueuedAgainWhenTheNodeAnnouncesIt) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    grid.options.transfer_mode = BACKUPMODE_All;
    addRemote(1, "IMG_1.jpg", 1000);
    sqlite3("UPDATE nodes SET status = 'Disconnected' WHERE address = '10.0.0.2'");
    gridtask_check_transfer(grid, PhotoId(1));
    grid_update(grid);
    ASSERT_EQ(entry(1)->state, GRIDTRANSFER_Idle);
    grid_update(grid);
    ASSERT_EQ(entry(1), nullptr);

    sqlite3("UPDATE nodes SET status = 'Ready' WHERE address = '10.0.0.2'");
    event(m_peer, CAMMSG_PhotoUpdated, [&](msgbuilder_t& b) {
        add_text(b, CAMFIELD_PhotoSelection, "Single");
        add_text(b, CAMFIELD_PhotoKey, "p1");
        add_text(b, GRIDFIELD_NodeKey, "10.0.0.2");
    });
    ASSERT_NE(entry(1), nullptr);
    EXPECT_EQ(entry(1)->state, GRIDTRANSFER_Queued);
    wire().sent.clear();
    grid_update(grid);
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0].key, "p1");
}

} // namespace qm::test

namespace qm::test {

// A computed name announced by another node never places the photo outside the download folder.
TEST_F(GridTransfer, APhotoIsSavedInsideTheDownloadFolderWhateverItsName) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    const std::vector<u8> bytes = photo_bytes(1000, 11);
    addRemote(1, "../../escape.jpg", bytes.size());
    addRemote(2, "/abs/olute.mov", bytes.size(), false);
    for (int id = 1; id <= 2; ++id)
        gridtask_check_transfer(grid, PhotoId(id));
    grid_update(grid);
    for (const Asked& a : requests())
        answer(a.key, 0, bytes.data(), bytes.size());
    ASSERT_TRUE(stored(1));
    ASSERT_TRUE(stored(2));
    ASSERT_EQ(entry(1)->state, GRIDTRANSFER_Complete);
    ASSERT_EQ(entry(2)->state, GRIDTRANSFER_Complete);
    EXPECT_EQ(row(1, "name, filename"), "_/_/escape.jpg|" + downloads() + "/_/_/escape.jpg");
    EXPECT_EQ(row(2, "name, filename"), "abs/olute.mov|" + downloads() + "/abs/olute.mov");
    EXPECT_TRUE(read_file(downloads() + "/_/_/escape.jpg") == bytes);
    EXPECT_FALSE(exists(m_home.dir().file("escape.jpg")));
    EXPECT_FALSE(exists("/abs/olute.mov"));
}

} // namespace qm::test

namespace qm::test {

// A photo whose every byte is here is stored by its writer while the grid goes on: it no longer
// counts against networkMaxTransfers (only against a bound of its own), its follow-up answer is
// ignored, and a reset of its node leaves it to finish.
TEST_F(GridTransfer, APhotoBeingStoredLetsTheNextTransferStartAndOutlivesAResetOfItsNode) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    grid.options.max_transfers = 2;
    for (int id = 1; id <= 4; ++id)
        addRemote(id, "IMG_" + std::to_string(id) + ".jpg", 3000);
    WriteGate gate(grid);
    for (int id = 1; id <= 4; ++id)
        gridtask_check_transfer(grid, PhotoId(id));
    wire().sent.clear();
    grid_update(grid);
    std::vector<int> started;
    for (const Asked& a : requests())
        started.push_back(std::stoi(a.key.substr(1)));
    ASSERT_EQ(started.size(), 2u);

    // The first photo arrives whole; its writer is held at the gate.
    const int first = started[0];
    const std::vector<u8> firstBytes = photo_bytes(3000, first);
    answer("p" + std::to_string(first), 0, firstBytes.data(), firstBytes.size());
    ASSERT_TRUE(gate.writerWaits());
    EXPECT_EQ(entry(first)->state, GRIDTRANSFER_Active);
    wire().sent.clear();
    grid_update(grid);
    ASSERT_EQ(requests().size(), 1u) << "a third transfer starts beside the one being stored";
    const int third = std::stoi(requests()[0].key.substr(1));
    EXPECT_NE(third, started[1]);
    EXPECT_EQ(requests()[0].offset, 0u);
    EXPECT_EQ(grid_stats(grid).transfers_active, 3u);

    // The second arrives whole too: two being stored is the bound, so the fourth waits.
    const int second = started[1];
    const std::vector<u8> secondBytes = photo_bytes(3000, second);
    answer("p" + std::to_string(second), 0, secondBytes.data(), secondBytes.size());
    wire().sent.clear();
    grid_update(grid);
    EXPECT_EQ(requests().size(), 0u);
    const int fourth = 10 - first - second - third;
    EXPECT_EQ(entry(fourth)->state, GRIDTRANSFER_Queued);

    // The answer to the first photo's follow-up request changes nothing.
    LogCapture log(LOGCATEGORY_Network);
    answer("p" + std::to_string(first), 3000, nullptr, 0);
    EXPECT_EQ(entry(first)->state, GRIDTRANSFER_Active);
    EXPECT_EQ((log.messages(LOGLEVEL_Warning).size() + log.messages(LOGLEVEL_Error).size()), 0u)
        << log.text();

    // The node goes away: only the transfer still receiving goes back to the queue.
    grid_node_disconnect(grid, m_peer);
    EXPECT_EQ(entry(first)->state, GRIDTRANSFER_Active);
    EXPECT_EQ(entry(second)->state, GRIDTRANSFER_Active);
    EXPECT_EQ(entry(third)->state, GRIDTRANSFER_Queued);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "interrupted 1 pending photo transfers"), 1u) << log.text();

    gate.open();
    ASSERT_TRUE(stored(first)) << log.text();
    ASSERT_TRUE(stored(second)) << log.text();
    for (const int id : {first, second}) {
        SCOPED_TRACE(id);
        const std::string name = "IMG_" + std::to_string(id) + ".jpg";
        EXPECT_EQ(entry(id)->state, GRIDTRANSFER_Complete);
        EXPECT_TRUE(read_file(downloads() + "/" + name) == photo_bytes(3000, id));
        EXPECT_EQ(temporaries_of(downloads() + "/" + name), 0u);
        EXPECT_EQ(row(id, "is_saved, name"), "1|" + name);
        EXPECT_EQ(log.count(LOGLEVEL_Info, "photo saved locally as: " + downloads() + "/" + name), 1u)
            << log.text();
    }
}

// A photo deleted here while it is fetched is not saved here after all: a transfer still receiving
// stops at once (what arrives later is ignored), and one whose writer is storing the file removes it
// when the writer reports. The row stays Deleted and not saved.
TEST_F(GridTransfer, APhotoDeletedWhileItIsFetchedIsNotSavedHere) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    struct Case {
        const char* what;
        const char* name;
        bool image;
        bool storing; // deleted while its writer stores it (else while it receives)
        bool files;   // Delete with its files
    };
    const Case cases[] = {
        {"a clip half received", "CLIP_1.mov", false, false, true},
        {"a photo asked for", "IMG_2.jpg", true, false, false},
        {"a photo being stored", "IMG_3.jpg", true, true, true},
        {"a clip being stored, files kept", "CLIP_4.mov", false, true, false},
    };
    int id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<u8> bytes = photo_bytes(3000, id);
        addRemote(id, c.name, bytes.size(), c.image);
        const std::string key = "p" + std::to_string(id);
        LogCapture log(LOGCATEGORY_Network);
        {
            WriteGate gate(grid);
            gridtask_check_transfer(grid, PhotoId(id));
            wire().sent.clear();
            grid_update(grid);
            ASSERT_EQ(entry(id)->state, GRIDTRANSFER_Active);
            if (c.storing) {
                answer(key, 0, bytes.data(), bytes.size());
                ASSERT_TRUE(gate.writerWaits());
            } else if (!c.image) {
                gate.open();
                answer(key, 0, bytes.data(), 1500);
                ASSERT_EQ(entry(id)->received, 1500u);
            }
            PhotoSelection selection;
            selection.mode = PHOTOSELECTION_Single;
            selection.photoId = PhotoId(id);
            gridtask_delete_photos(grid, selection, c.files);
            if (!c.storing) {
                EXPECT_EQ(entry(id)->state, GRIDTRANSFER_Idle);
                EXPECT_EQ(
                    log.count(LOGLEVEL_Info, std::string("cancelled transfer of deleted photo: ") + c.name),
                    1u)
                    << log.text();
                // The answer already on its way changes nothing.
                const u32 offset = c.image ? 0 : 1500;
                answer(key, offset, bytes.data() + offset, bytes.size() - offset);
                EXPECT_EQ(entry(id)->state, GRIDTRANSFER_Idle);
            }
            gate.open();
            ASSERT_TRUE(stored(id)) << log.text();
            EXPECT_EQ(entry(id)->state, GRIDTRANSFER_Idle);
        }
        if (c.storing) {
            EXPECT_EQ(log.count(LOGLEVEL_Info,
                                std::string("photo deleted during its transfer, not saved: ") + c.name),
                      1u)
                << log.text();
        }
        EXPECT_FALSE(exists(downloads() + "/" + c.name)) << "no file of a deleted photo is left here";
        EXPECT_EQ(temporaries_of(downloads() + "/" + c.name), 0u);
        EXPECT_EQ(row(id, "location, is_saved"), "Deleted|0");
        EXPECT_EQ(
            log.count(LOGLEVEL_Info, std::string("photo saved locally as: ") + downloads() + "/" + c.name),
            0u)
            << log.text();
        ++id;
    }
}

namespace {

// Notes that a transfer's writer gave its file the photo's name; never holds it.
struct NamedByWriter {
    static inline std::mutex lock;
    static inline std::condition_variable changed;
    static inline bool named = false;
    static void reached(FilePoint point, const char*) {
        if (point != FILEPOINT_Renamed) return;
        std::lock_guard<std::mutex> guard(lock);
        named = true;
        changed.notify_all();
    }
    static bool wait() {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(60), [] { return named; });
    }
};

} // namespace

// Cancelling the transfers while a photo's writer is storing it (the file already under the
// photo's name, or about to be, before a pass records it) leaves nothing of it behind: the photo
// stays not saved here, and the Transfer that follows fetches it into its own name again instead of
// leaving a second copy beside a file that no row names.
TEST_F(GridTransfer, ATransferCancelledWhileItsFileIsStoredLeavesNoCopyBehind) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    struct Case {
        const char* name;
        bool image; // held in memory until its last byte; else written chunk by chunk
    };
    const Case cases[] = {{"IMG_1.jpg", true}, {"CLIP_2.mov", false}};
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        const std::vector<u8> bytes = photo_bytes(3000, id);
        const std::string key = "p" + std::to_string(id);
        const std::string path = downloads() + "/" + c.name;
        addRemote(id, c.name, bytes.size(), c.image);
        LogCapture log(LOGCATEGORY_Network);
        gridtask_check_transfer(grid, PhotoId(id));
        wire().sent.clear();
        grid_update(grid);
        ASSERT_EQ(entry(id)->state, GRIDTRANSFER_Active) << log.text();
        NamedByWriter::named = false;
        filehooks().reached = NamedByWriter::reached;
        {
            // The hook goes once the cancel has joined the writer, also after a failed assertion.
            const std::unique_ptr<grid_t, void (*)(grid_t*)> cancelAtEnd(&grid, [](grid_t* g) {
                gridtask_cancel_transfers(*g);
                filehooks_reset();
            });
            answer(key, 0, bytes.data(), bytes.size());
            ASSERT_TRUE(NamedByWriter::wait()) << log.text();
        }
        EXPECT_TRUE(grid.transfers.empty());
        EXPECT_FALSE(exists(path)) << "a cancelled transfer leaves no file under the photo's name";
        EXPECT_EQ(temporaries_of(path), 0u);
        EXPECT_EQ(row(id, "is_saved"), "0");

        // Transfer again: one file, under the photo's own name.
        gridtask_check_transfer(grid, PhotoId(id));
        wire().sent.clear();
        grid_update(grid);
        ASSERT_NE(entry(id), nullptr) << log.text();
        ASSERT_EQ(entry(id)->state, GRIDTRANSFER_Active) << log.text();
        answer(key, 0, bytes.data(), bytes.size());
        ASSERT_TRUE(stored(id)) << log.text();
        EXPECT_EQ(entry(id)->state, GRIDTRANSFER_Complete) << log.text();
        EXPECT_EQ(row(id, "is_saved, filename"), "1|" + path);
        EXPECT_TRUE(read_file(path) == bytes);
        const std::string stem = path.substr(0, path.rfind('.'));
        EXPECT_FALSE(exists(stem + "_1" + path.substr(path.rfind('.')))) << "one copy of the photo";
        EXPECT_EQ(temporaries_of(path), 0u);
        gridtask_cancel_transfers(grid);
    }
}

// The program ends while photos whose every byte is here are still being stored: closing the grid
// waits for their writers and records them, so each is whole under its name and saved in the
// catalogue, with no temporary file left, whether it was held in memory or written chunk by chunk.
TEST_F(GridTransfer, PhotosBeingStoredWhenTheGridClosesAreSavedAndRecorded) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    struct Case {
        int id;
        const char* name;
        bool image; // held in memory until its last byte; else written chunk by chunk
    };
    const Case cases[] = {{1, "IMG_1.jpg", true}, {2, "CLIP_2.mov", false}};
    for (const Case& c : cases)
        addRemote(c.id, c.name, 3000, c.image);
    LogCapture log(LOGCATEGORY_Network);
    {
        WriteGate gate(grid);
        for (const Case& c : cases)
            gridtask_check_transfer(grid, PhotoId(c.id));
        wire().sent.clear();
        grid_update(grid);
        for (const Case& c : cases) {
            ASSERT_EQ(entry(c.id)->state, GRIDTRANSFER_Active) << c.name << "\n" << log.text();
            const std::vector<u8> bytes = photo_bytes(3000, c.id);
            answer("p" + std::to_string(c.id), 0, bytes.data(), bytes.size());
            ASSERT_TRUE(gridstore_is_finishing(entry(c.id)->store)) << c.name << ": every byte is here";
        }
        ASSERT_TRUE(gate.writerWaits(2)) << log.text();
        gate.open();
        grid_close(grid);
        EXPECT_TRUE(grid.transfers.empty());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string path = downloads() + "/" + c.name;
            EXPECT_EQ(row(c.id, "is_saved, filename"), "1|" + path) << log.text();
            EXPECT_TRUE(read_file(path) == photo_bytes(3000, c.id)) << "the saved file is whole";
            EXPECT_EQ(temporaries_of(path), 0u);
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(row(c.id, "is_saved"), "1") << "a grid that was closed cancels nothing afterwards";
        EXPECT_TRUE(exists(downloads() + "/" + c.name));
    }
}

// A rating written into the photo's file while it is fetched in chunks starts the transfer over, so
// the photo saved here is one version of the file, never the first chunks of the old one followed by
// the rest of the new one; the answer to the request made before the rating is dropped, whether it
// comes before the transfer starts again or after.
TEST_F(GridTransfer, ARatingDuringATransferStartsItOverSoThePhotoIsOneVersionOfItsFile) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    grid.options.transfer_size = 1000;
    const bool lateAnswers[] = {false, true};
    int id = 1;
    for (const bool late : lateAnswers) {
        SCOPED_TRACE(late ? "the old answer comes after the new start" : "the old answer comes first");
        const std::string name = "IMG_" + std::to_string(id) + ".jpg";
        const std::vector<u8> before = photo_bytes(2500, id);
        const std::vector<u8> rated = photo_bytes(2500, id + 10); // the file after the rating
        addRemote(id, name, before.size());
        LogCapture log(LOGCATEGORY_Network);
        gridtask_check_transfer(grid, PhotoId(id));
        wire().sent.clear();
        grid_update(grid);
        ASSERT_EQ(serveLast(before), 1000u);
        ASSERT_EQ(requests().back().offset, 1000u) << "the second chunk is asked for";
        const Asked beforeRating = requests().back();

        gridtask_set_photo_rating(grid, PhotoId(id), 4);
        EXPECT_EQ(entry(id)->state, GRIDTRANSFER_Queued);
        EXPECT_EQ(log.count(LOGLEVEL_Info, "restarting photo transfer after its file changed: " + name), 1u)
            << log.text();
        // The node that holds the file answers the request made before the rating from the new file.
        if (!late) answerTo(beforeRating, 1000, rated.data() + 1000, 1000);
        wire().sent.clear();
        grid_update(grid);
        ASSERT_EQ(entry(id)->state, GRIDTRANSFER_Active);
        ASSERT_EQ(requests().size(), 1u);
        EXPECT_EQ(requests()[0].offset, 0u) << "the transfer starts over";
        if (late) {
            answerTo(beforeRating, 1000, rated.data() + 1000, 1000);
            EXPECT_EQ(entry(id)->state, GRIDTRANSFER_Active) << "the old answer does not fail the transfer";
            EXPECT_EQ(entry(id)->received, 0u);
        }
        for (int guard = 0; guard < 10 && entry(id)->received < rated.size(); ++guard)
            serveLast(rated);
        ASSERT_TRUE(stored(id)) << log.text();
        EXPECT_EQ(entry(id)->state, GRIDTRANSFER_Complete) << log.text();
        EXPECT_TRUE(read_file(downloads() + "/" + name) == rated) << "the photo is the rated file, whole";
        ++id;
    }
}

// A rating that reaches the photo's row while its writer stores the fetched file (every byte is here,
// so the transfer no longer starts over) goes into the file once the photo is recorded as saved here,
// and the row takes the rewritten file's hash and size: the copy here never shows another rating than
// its row. A rating the row already had when the transfer began is the fetched file's own: that file
// is kept byte for byte.
TEST_F(GridTransfer, ARatingGivenWhileTheFileIsStoredGoesIntoTheSavedFile) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    enum class Rated { Here, ByItsNode, NotMeanwhile };
    struct Case {
        const char* what;
        Rated rated;
        u32 before; // the row's rating when the transfer begins
        u32 after;  // the row's rating once the photo is saved here
    };
    const Case cases[] = {
        {"rated here", Rated::Here, 0, 4},
        {"rated on its node and announced", Rated::ByItsNode, 1, 3},
        {"not rated meanwhile", Rated::NotMeanwhile, 2, 2},
    };
    ASSERT_TRUE(m_home.dir().write("in.ppm", std::string("P6\n2 2\n255\n") + std::string(12, '\x80')));
    const ChildResult made =
        run_child({"cjpeg", "-outfile", m_home.dir().file("source.jpg"), m_home.dir().file("in.ppm")});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::vector<u8> fetched = read_file(m_home.dir().file("source.jpg"));
    ASSERT_FALSE(fetched.empty());
    // A file's hash as the rows record it.
    const auto hash_of = [](const std::string& name, const std::vector<u8>& bytes) {
        buffer_t held{};
        buffer_init_reference(held, bytes.data(), bytes.size());
        String hash;
        camera_hash_photo_buffer(hash, String(name.c_str()), held);
        buffer_term(held);
        return text(hash);
    };
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        const std::string name = "IMG_" + std::to_string(id) + ".jpg";
        const std::string key = "p" + std::to_string(id);
        const std::string path = downloads() + "/" + name;
        addRemote(id, name, fetched.size(), true, hash_of(name, fetched));
        sqlite3("UPDATE photos SET rating = " + std::to_string(c.before) +
                " WHERE id = " + std::to_string(id));
        LogCapture log(LOGCATEGORY_Network);
        {
            WriteGate gate(grid);
            gridtask_check_transfer(grid, PhotoId(id));
            wire().sent.clear();
            grid_update(grid);
            ASSERT_EQ(entry(id)->state, GRIDTRANSFER_Active) << log.text();
            serveLast(fetched);
            ASSERT_TRUE(gate.writerWaits()) << log.text();
            ASSERT_TRUE(gridstore_is_finishing(entry(id)->store)) << "every byte is here, being stored";

            if (c.rated == Rated::Here) {
                gridtask_set_photo_rating(grid, PhotoId(id), s32(c.after));
            } else if (c.rated == Rated::ByItsNode) {
                event(m_peer, CAMMSG_PhotoUpdated, [&](msgbuilder_t& b) {
                    add_text(b, CAMFIELD_PhotoSelection, "Single");
                    add_text(b, CAMFIELD_PhotoKey, key.c_str());
                    add_text(b, GRIDFIELD_NodeKey, "10.0.0.2");
                    EXPECT_TRUE(msgbuilder_add_u32(b, CAMFIELD_PhotoRating, c.after));
                });
            }
            ASSERT_EQ(row(id, "rating"), std::to_string(c.after));
            EXPECT_EQ(entry(id)->state, GRIDTRANSFER_Active) << "the transfer is not started over";

            gate.open();
            ASSERT_TRUE(stored(id)) << log.text();
            ASSERT_EQ(entry(id)->state, GRIDTRANSFER_Complete) << log.text();
        }
        ASSERT_EQ(row(id, "is_saved, filename"), "1|" + path);
        const std::vector<u8> saved = read_file(path);
        if (c.rated == Rated::NotMeanwhile) {
            EXPECT_TRUE(saved == fetched) << "the fetched file is kept as it came";
        } else {
            EXPECT_FALSE(saved == fetched) << "the rating was written into the saved file";
            const ChildResult exif = run_child({"exiftool", "-s3", "-XMP:Rating", path});
            EXPECT_EQ(exif.out, std::to_string(c.after) + "\n") << "the saved file's rating\n" << exif.err;
        }
        EXPECT_EQ(row(id, "hash, num_bytes"), hash_of(name, saved) + "|" + std::to_string(saved.size()))
            << "the row describes the file saved here";
    }
}

// The answer to a chunk request of a transfer that ended since (cancelled by the operator, or
// failed and cleared from the table by a pass) still comes after the photo is asked for again. It
// answers the old request, not the new transfer's: taken as the new one's it would fail the new
// transfer at its own answer, or save the file as it was before a rating written into it on its
// node, when one chunk holds the photo.
TEST_F(GridTransfer, AnAnswerToARequestOfAnEndedTransferIsNeverTakenByTheNextTransfer) {
    enum class Ends { Cancelled, SaveFailedAndPassed };
    struct Case {
        const char* what;
        bool image;
        size_t bytes;
        u32 chunk;
        bool rated; // the file changed on its node before the photo is asked for again
        Ends ends;
    };
    const Case cases[] = {
        {"cancelled after its first request, photo of three chunks", true, 2500, 1000, false,
         Ends::Cancelled},
        {"cancelled after its first request, clip of three chunks", false, 2500, 1000, false,
         Ends::Cancelled},
        {"cancelled, photo of one chunk rated since", true, 1000, k_chunk, true, Ends::Cancelled},
        {"its save failed and a pass emptied the table", true, 3000, k_chunk, false,
         Ends::SaveFailedAndPassed},
    };
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        grid.options.transfer_size = c.chunk;
        const std::string name = "IMG_" + std::to_string(id) + (c.image ? ".jpg" : ".mov");
        const std::vector<u8> before = photo_bytes(c.bytes, id);
        const std::vector<u8> after = c.rated ? photo_bytes(c.bytes, id + 10) : before;
        addRemote(id, name, c.bytes, c.image);
        LogCapture log(LOGCATEGORY_Network);
        gridtask_check_transfer(grid, PhotoId(id));
        wire().sent.clear();
        grid_update(grid);
        ASSERT_EQ(entry(id)->state, GRIDTRANSFER_Active) << log.text();
        if (c.ends == Ends::SaveFailedAndPassed) {
            {
                SyncRecorder syncs(true);
                serveLast(before);
                ASSERT_TRUE(stored(id)) << log.text();
            }
            ASSERT_EQ(entry(id)->state, GRIDTRANSFER_Idle) << log.text();
            grid_update(grid);
            ASSERT_EQ(entry(id), nullptr) << "the pass emptied the table";
        } else {
            gridtask_cancel_transfers(grid);
            ASSERT_TRUE(grid.transfers.empty());
        }
        // The request still unanswered: the first one, or the one that followed the last chunk.
        const Asked old = requests().back();

        // Transfer again: a new request for the first chunk.
        gridtask_check_transfer(grid, PhotoId(id));
        wire().sent.clear();
        grid_update(grid);
        ASSERT_NE(entry(id), nullptr);
        ASSERT_EQ(entry(id)->state, GRIDTRANSFER_Active) << log.text();
        ASSERT_EQ(requests().size(), 1u);
        const Asked first = requests().back();
        EXPECT_EQ(first.offset, 0u);

        // The other node answers both requests in turn, the old one from the file as it was then.
        serve(old, before);
        EXPECT_EQ(entry(id)->state, GRIDTRANSFER_Active) << "the old answer is not this transfer's\n"
                                                         << log.text();
        EXPECT_EQ(entry(id)->received, 0u) << "no byte of the old answer is taken";
        serve(first, after);
        ASSERT_TRUE(serveAll(id, after)) << log.text();
        ASSERT_TRUE(stored(id)) << log.text();
        EXPECT_EQ(entry(id)->state, GRIDTRANSFER_Complete) << log.text();
        EXPECT_EQ(log.count(LOGLEVEL_Error, "photo transfer failed for: " + name), 0u) << log.text();
        EXPECT_TRUE(read_file(downloads() + "/" + name) == after)
            << "the photo is the file as the new transfer asked for it";
        EXPECT_EQ(row(id, "is_saved"), "1");
        gridtask_cancel_transfers(grid);
    }
}

// The node that holds a photo reads every chunk of one transfer from the version of the file that
// the transfer's first chunk came from. A rating told by a third node rewrites the file here at a
// moment the fetching node does not learn of (nothing is passed on to other nodes while a network
// node's request is served), so a chunk read from the file as it is would join the rest of the new
// file to the start of the old one. A transfer begun again from its first byte takes the rated file.
TEST_F(GridTransfer, EveryChunkOfATransferComesFromTheFileVersionOfItsFirstChunk) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    gridnode_t* rater = peer(grid, "10.0.0.3");
    const std::string path = downloads() + "/IMG_1.jpg";
    ASSERT_TRUE(m_home.dir().write("in.ppm", std::string("P6\n2 2\n255\n") + std::string(12, '\x80')));
    ASSERT_TRUE(m_home.dir().write("downloads/.keep", ""));
    const ChildResult made = run_child({"cjpeg", "-outfile", path, m_home.dir().file("in.ppm")});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::vector<u8> before = read_file(path);
    sqlite3("INSERT INTO photos (id, uuid, computed_name, name, filename, is_saved, is_image, location, "
            "node_id, num_bytes) VALUES (1, 'p1', 'IMG_1.jpg', 'IMG_1.jpg', '" +
            path + "', 1, 1, 'Local Disk', " + localId() + ", " + std::to_string(before.size()) + ")");
    constexpr u32 k_piece = 64;
    // The chunk at `offset` as the fetching node gets it: appended to `into`; false at the end.
    const auto chunk = [&](u32 offset, std::vector<u8>& into) {
        const WireMessage* reply = request(m_peer, [&](msgbuilder_t& b) {
            add_text(b, CAMFIELD_PhotoSelection, "Single");
            add_text(b, CAMFIELD_PhotoKey, "p1");
            EXPECT_TRUE(msgbuilder_add_u32(b, GRIDFIELD_TransferOffset, offset));
            EXPECT_TRUE(msgbuilder_add_u32(b, GRIDFIELD_TransferSize, k_piece));
        });
        buffer_t data{};
        u32 served = 0;
        if (!reply || msg_is_nack(&reply->header) ||
            !msgdata_find_u32(reply->data(), nullptr, GRIDFIELD_TransferOffset, served) ||
            !msgdata_find_raw_ref(reply->data(), nullptr, GRIDFIELD_TransferData, data)) {
            ADD_FAILURE() << "no chunk at " << offset;
            return false;
        }
        EXPECT_EQ(served, offset);
        const u8* bytes = static_cast<const u8*>(buffer_ptr(data));
        into.insert(into.end(), bytes, bytes + buffer_num_bytes(data));
        return buffer_num_bytes(data) > 0;
    };
    const auto rest = [&](std::vector<u8>& into) {
        for (int guard = 0; guard < 1000 && chunk(u32(into.size()), into);)
            ++guard;
    };

    std::vector<u8> fetched;
    ASSERT_TRUE(chunk(0, fetched));
    ASSERT_TRUE(chunk(k_piece, fetched));
    wire().sent.clear();
    MessageBox rate(CAMMSG_SetPhotoRating, MSGTYPE_Request, [&](msgbuilder_t& b) {
        add_text(b, CAMFIELD_PhotoSelection, "Single");
        add_text(b, CAMFIELD_PhotoKey, "p1");
        EXPECT_TRUE(msgbuilder_add_u32(b, CAMFIELD_PhotoRating, 4));
    });
    grid_dispatch(grid, *rater, rate.msg());
    const std::vector<u8> rated = read_file(path);
    ASSERT_FALSE(rated == before) << "the rating is written into the file";
    EXPECT_EQ(wire().count(CAMMSG_SetPhotoRating, MSGTYPE_Request), 0u) << "the fetching node is not told";
    EXPECT_EQ(wire().count(CAMMSG_PhotoUpdated, MSGTYPE_Event), 0u) << "the fetching node is not told";
    rest(fetched);
    EXPECT_TRUE(fetched == before) << "the transfer is the file it began with, whole: " << fetched.size()
                                   << " bytes of " << before.size() << " before the rating, " << rated.size()
                                   << " after";

    EXPECT_TRUE(grid.served.empty()) << "the file is let go once the transfer's end is answered";

    std::vector<u8> again;
    rest(again);
    EXPECT_TRUE(again == rated) << "a transfer begun again is the rated file, whole";

    // A transfer the node leaves unfinished holds its file only until the node goes away.
    std::vector<u8> left;
    ASSERT_TRUE(chunk(0, left));
    EXPECT_EQ(grid.served.size(), 1u);
    gridtransfer_reset_node(grid, *m_peer);
    EXPECT_TRUE(grid.served.empty());
}

// A file transfer whose writer falls behind asks for the next chunk only once the writer has caught
// up: at most two chunks wait in memory, and every chunk is still asked for exactly once.
TEST_F(GridTransfer, AFileTransferWaitsForItsWriterBeforeAskingForMore) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    grid.options.transfer_size = 1000;
    const std::vector<u8> bytes = photo_bytes(6000, 4);
    addRemote(1, "CLIP_1.mov", bytes.size(), false);
    WriteGate gate(grid);
    gridtask_check_transfer(grid, PhotoId(1));
    wire().sent.clear();
    grid_update(grid);
    ASSERT_EQ(requests().size(), 1u);
    serveLast(bytes);
    ASSERT_TRUE(gate.writerWaits());
    serveLast(bytes);
    ASSERT_EQ(requests().back().offset, 2000u) << "two chunks may wait";
    serveLast(bytes);
    EXPECT_EQ(requests().back().offset, 2000u) << "a third one may not";
    EXPECT_EQ(entry(1)->received, 3000u);
    grid_update(grid);
    EXPECT_EQ(requests().back().offset, 2000u) << "the writer is still held";

    gate.open();
    ASSERT_TRUE(pollUntil([&] {
        grid_update(grid);
        return requests().back().offset == 3000u;
    }));
    // The last chunk is as long as asked for: the empty answer after it ends the file.
    ASSERT_TRUE(serveAll(1, bytes));
    ASSERT_TRUE(stored(1));
    ASSERT_EQ(entry(1)->state, GRIDTRANSFER_Complete);
    EXPECT_TRUE(read_file(downloads() + "/CLIP_1.mov") == bytes);
    std::vector<u32> offsets;
    for (const Asked& a : requests())
        offsets.push_back(a.offset);
    EXPECT_EQ(offsets, (std::vector<u32>{0, 1000, 2000, 3000, 4000, 5000, 6000}));
}

// A photo renamed while it is fetched (the operator's rename, or its node's after a barcode scan)
// is saved here under its new name: its file is named after the name in force when the transfer
// is recorded, whether the rename came while the bytes arrived or while its writer stored them.
TEST_F(GridTransfer, APhotoRenamedWhileItIsFetchedIsSavedUnderItsNewName) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    grid.options.transfer_size = 1000;
    struct Case {
        const char* what;
        const char* name;
        const char* renamed;
        bool image;   // held in memory until its last byte; else written chunk by chunk
        bool storing; // renamed while its writer stores it (else while it receives)
    };
    const Case cases[] = {
        {"a clip half received", "CLIP_1.mov", "SMITH_1.mov", false, false},
        {"a clip being stored", "CLIP_2.mov", "SMITH_2.mov", false, true},
        {"a photo half received", "IMG_3.jpg", "SMITH_3.jpg", true, false},
        {"a photo being stored", "IMG_4.jpg", "SMITH_4.jpg", true, true},
    };
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        // A last chunk shorter than asked for: the transfer ends with it, no empty answer after.
        const std::vector<u8> bytes = photo_bytes(2500, id);
        addRemote(id, c.name, bytes.size(), c.image);
        LogCapture log(LOGCATEGORY_Network);
        {
            WriteGate gate(grid);
            if (!c.storing) gate.open();
            gridtask_check_transfer(grid, PhotoId(id));
            wire().sent.clear();
            grid_update(grid);
            ASSERT_EQ(entry(id)->state, GRIDTRANSFER_Active) << log.text();
            serveLast(bytes);
            if (c.storing) {
                serveLast(bytes);
                serveLast(bytes);
                ASSERT_EQ(entry(id)->received, bytes.size());
                ASSERT_TRUE(gate.writerWaits());
            }
            grid_rename_photo(grid, PhotoId(id), string_make(c.renamed));
            gate.open();
            while (entry(id)->state == GRIDTRANSFER_Active && entry(id)->received < bytes.size()) {
                ASSERT_TRUE(pollUntil([&] {
                    grid_update(grid);
                    return requests().back().offset == entry(id)->received;
                }));
                serveLast(bytes);
            }
            ASSERT_TRUE(stored(id)) << log.text();
            ASSERT_EQ(entry(id)->state, GRIDTRANSFER_Complete) << log.text();
        }
        const std::string path = downloads() + "/" + c.renamed;
        EXPECT_EQ(row(id, "computed_name, name, filename, is_saved"),
                  std::string(c.renamed) + "|" + c.renamed + "|" + path + "|1");
        EXPECT_TRUE(read_file(path) == bytes);
        EXPECT_FALSE(exists(downloads() + "/" + c.name)) << "no file keeps the name given up";
        EXPECT_EQ(temporaries_of(path), 0u);
    }
}

} // namespace qm::test

namespace qm::test {

// A peer that comes back with a new session (a restarted node) has the whole node timeout to answer
// a ping: it is not dropped, and its new transfers interrupted, for the silence of its old session.
TEST_F(GridTransfer, APeerThatStartsANewSessionIsNotDroppedForItsOldSessionsSilence) {
    FakeClock clock;
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    ASSERT_EQ(grid.options.node_timeout, 20u);
    clock.advance(19, TimeUnit::Seconds);
    ASSERT_FALSE(grid_node_is_timed_out(grid, m_peer));
    grid_node_reset_session(grid, m_peer);
    clock.advance(19, TimeUnit::Seconds);
    EXPECT_FALSE(grid_node_is_timed_out(grid, m_peer));
    clock.advance(1, TimeUnit::Seconds);
    EXPECT_TRUE(grid_node_is_timed_out(grid, m_peer)) << "a silent new session times out all the same";
}

} // namespace qm::test

namespace qm::test {

namespace {

// Received messages as the network layer hands them in: each reply's bytes live in a block of their
// own that the grid may keep (counted), and the block the reply was read from is overwritten and
// freed once the forward returns, so a chunk used after its handling without a hold is caught.
struct Holds {
    std::atomic<int> made{0};
    std::atomic<int> released{0};
    bool refuse = false; // every hold asked for fails: the grid copies

    struct Block {
        Holds* owner;
        std::vector<u8> bytes;
    };
    static msgkept_t keep(void* userctx) {
        auto* source = static_cast<Block*>(userctx);
        if (source->owner->refuse) return msgkept_t{};
        auto* held = new Block{source->owner, source->bytes};
        source->owner->made++;
        msgkept_t kept;
        kept.bytes = held->bytes.data();
        kept.size = held->bytes.size();
        kept.handle = held;
        kept.release = [](void* handle) {
            auto* block = static_cast<Block*>(handle);
            block->owner->released++;
            std::fill(block->bytes.begin(), block->bytes.end(), u8(0xDD));
            delete block;
        };
        return kept;
    }
};

} // namespace

// Chunks reach the writer in the messages they arrived in, without a copy, for both ways of
// receiving; each hold is given up once its bytes are written, or when the transfer is dropped; a
// hold that cannot be made falls back to a copy.
TEST_F(GridTransfer, ReceivedChunksAreWrittenFromTheMessagesTheyArrivedIn) {
    struct Case {
        const char* name;
        bool image; // held in memory until the last chunk; otherwise written chunk by chunk
        bool refuse;
        int droppedAfter; // chunks received before the node goes away; 0: none
    };
    const Case cases[] = {
        {"IMG_1.jpg", true, false, 0},  {"CLIP_2.mov", false, false, 0}, {"IMG_3.jpg", true, true, 0},
        {"CLIP_4.mov", false, true, 0}, {"IMG_5.jpg", true, false, 2},   {"CLIP_6.mov", false, false, 2},
    };
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    grid.options.transfer_size = 1000;
    int id = 0;
    for (const Case& c : cases) {
        ++id;
        SCOPED_TRACE(c.name);
        Holds holds;
        holds.refuse = c.refuse;
        const std::vector<u8> bytes = photo_bytes(3500, id);
        addRemote(id, c.name, bytes.size(), c.image);
        LogCapture log(LOGCATEGORY_Network);
        gridtask_check_transfer(grid, PhotoId(id));
        wire().sent.clear();
        grid_update(grid);
        int chunks = 0;
        while (entry(id)->state == GRIDTRANSFER_Active && entry(id)->received < bytes.size()) {
            if (c.droppedAfter > 0 && chunks == c.droppedAfter) break;
            // A file transfer asks for the next chunk once its writer has caught up: passes run
            // until it does.
            ASSERT_TRUE(pollUntil([&] {
                if (wire().last(CAMMSG_TransferPhoto, MSGTYPE_Request)) return true;
                grid_update(grid);
                return wire().last(CAMMSG_TransferPhoto, MSGTYPE_Request) != nullptr;
            })) << log.text();
            const WireMessage* wanted = wire().last(CAMMSG_TransferPhoto, MSGTYPE_Request);
            const u32 offset = asked(*wanted).offset;
            ASSERT_EQ(offset, entry(id)->received);
            const size_t count = std::min<size_t>(1000, bytes.size() - offset);
            buffer_t chunk{};
            buffer_init_reference(chunk, bytes.data() + offset, count);
            MessageBox box(CAMMSG_TransferPhoto, MSGTYPE_Reply, [&](msgbuilder_t& b) {
                add_text(b, CAMFIELD_PhotoSelection, "Single");
                add_text(b, CAMFIELD_PhotoKey, ("p" + std::to_string(id)).c_str());
                EXPECT_TRUE(msgbuilder_add_u32(b, GRIDFIELD_TransferOffset, offset));
                EXPECT_TRUE(msgbuilder_add_raw(b, GRIDFIELD_TransferData, chunk));
            });
            buffer_term(chunk);
            // The reply as it arrives: its own block, answering the request on the wire.
            auto* received = new Holds::Block{&holds, {}};
            const u8* start = reinterpret_cast<const u8*>(box.msg());
            received->bytes.assign(start, start + msg_num_bytes(box.msg()));
            msg_t* reply = reinterpret_cast<msg_t*>(received->bytes.data());
            reply->seq_num = wanted->header.seq_num;
            reply->user_id = wanted->header.user_id;
            reply->dst_id = wanted->header.src_id;
            reply->dst_session = wanted->header.src_session;
            reply->src_session = m_peer->session;
            wire().sent.clear();
            EXPECT_TRUE(
                msgsocket_forward_keepable(m_peer->socket, m_grid->msgnode.id, reply, Holds::keep, received));
            std::fill(received->bytes.begin(), received->bytes.end(), u8(0xEE));
            delete received;
            ++chunks;
        }
        EXPECT_EQ(holds.made.load(), c.refuse ? 0 : chunks) << "one hold per chunk, no copy";
        const std::string path = downloads() + "/" + c.name;
        if (c.droppedAfter > 0) {
            grid_node_disconnect(grid, m_peer);
            EXPECT_EQ(entry(id)->state, GRIDTRANSFER_Queued);
            EXPECT_EQ(holds.released.load(), holds.made.load()) << "a dropped transfer gives up its holds";
            EXPECT_FALSE(exists(path));
            EXPECT_EQ(temporaries_of(path), 0u);
            gridtask_cancel_transfers(grid);
            grid_update(grid);
            m_peer = peer(grid, "10.0.0.2");
            continue;
        }
        ASSERT_TRUE(stored(id)) << log.text();
        ASSERT_EQ(entry(id)->state, GRIDTRANSFER_Complete) << log.text();
        EXPECT_TRUE(read_file(path) == bytes) << "the file holds the photo's bytes, not the freed blocks'";
        EXPECT_EQ(holds.released.load(), holds.made.load()) << "every hold is given up once written";
        EXPECT_EQ(row(id, "is_saved, name"), std::string("1|") + c.name);
        gridtask_cancel_transfers(grid);
        grid_update(grid);
    }
}

} // namespace qm::test
