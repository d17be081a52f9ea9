// Backing up 100 photo files of 25 MB through the backup thread (each Backup request sent from a
// node of the benchmark's thread, timed until its reply) next to a plain copy of the same files: a
// read/write loop into a temporary file, fsync, rename. The two alternate; the copies are removed
// between rounds. Counter "ratio": the thread's time over the plain copy's (goal: at most 1.25,
// that is at least 0.8 times the throughput), with the machine load beside it.

#include "qm/app/thread/thread_backup.h"
#include "qm/app/thread/worker.h"
#include "qm/camera/camerafields.h"
#include "qm/camera/cameramessages.h"
#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/msg.h"
#include "qm/core/msgnode.h"
#include "qm/core/string.h"
#include "qm/core/thread.h"

#include <benchmark/benchmark.h>
#include "bench_support.h"

#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A set of files is 100 × 26,214,400 bytes, about 2.6 GB. The sources and both sides' latest
// copies lie side by side under one temporary root, so a run needs about 7.9 GB free there.
constexpr int NUM_FILES = 100;
constexpr size_t FILE_BYTES = 25u << 20;

// Tally of the replies to one round of requests. A refused request counts in both fields, so count
// alone tells when the round is over and failed tells whether it succeeded.
struct Replies {
    int count = 0;
    int failed = 0;
    static void handler(qm::msgnode_t&, const qm::msg_t* msg, void* ctx) {
        // ctx is the pointer given to msgnode_attach, so the Replies object must stay at the same
        // address while the client node is attached.
        auto* replies = static_cast<Replies*>(ctx);
        replies->count++;
        if (qm::msg_is_nack(msg)) replies->failed++;
    }
};

// Fills one buffer from a fixed seed, so every run copies the same bytes, and reuses it for all
// files.
bool write_sources(const std::string& folder) {
    std::vector<char> bytes(FILE_BYTES);
    std::mt19937 rng(5);
    for (char& b : bytes)
        b = char(rng());
    for (int i = 0; i < NUM_FILES; ++i) {
        const std::string path = folder + "/photo" + std::to_string(i) + ".jpg";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return false;
        // Changing the first byte makes the 100 files differ from one another without generating
        // 25 MB afresh for each: photo0 starts with 0, photo99 with 99.
        bytes[0] = char(i);
        // A short write counts as failure, and the descriptor is closed before the result is
        // looked at.
        const bool ok = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
        ::close(fd);
        if (!ok) return false;
    }
    return true;
}

// The reference: read/write loop, fsync, rename, fsync of the folder.
bool plain_copy(const std::string& from, const std::string& to, std::vector<char>& chunk) {
    const std::string temp = to + ".tmp";
    const int src = ::open(from.c_str(), O_RDONLY);
    // O_EXCL makes the copy fail if a temporary file of that name is still there, so the target
    // folder has to be cleared between rounds.
    const int dst = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    bool ok = src >= 0 && dst >= 0;
    while (ok) {
        const ssize_t n = ::read(src, chunk.data(), chunk.size());
        // Zero is the end of the file and leaves ok true; a negative result is a read error. With
        // the 1 MiB chunk, a 25 MiB file takes 25 full reads and then one that returns 0.
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = ::write(dst, chunk.data(), size_t(n)) == n;
    }
    // From here each step runs only if all before it succeeded, while the closes run regardless.
    // The data is synced before the rename, so the final name never stands for unsynced content.
    ok = ok && ::fsync(dst) == 0;
    if (src >= 0) ::close(src);
    if (dst >= 0) ::close(dst);
    ok = ok && ::rename(temp.c_str(), to.c_str()) == 0;
    const int dir = ::open(std::filesystem::path(to).parent_path().c_str(), O_RDONLY | O_DIRECTORY);
    // Syncing the folder makes the rename itself durable, not just the file's data.
    ok = ok && dir >= 0 && ::fsync(dir) == 0;
    if (dir >= 0) ::close(dir);
    return ok;
}

// Leaves an empty folder behind. The error_code overloads report failures without throwing, and a
// folder that doesn't exist is no error for remove_all.
void clear_folder(const std::string& folder) {
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    std::filesystem::create_directories(folder, error);
}

void BM_BackupHundredPhotosOf25MB(benchmark::State& state) {
    const std::string root = qm::bench::make_temp_folder("qm-backup-bench");
    const std::string sources = root + "/sources";
    const std::string ours = root + "/ours";
    const std::string reference = root + "/reference";
    std::filesystem::create_directories(sources);
    // This exit comes before the thread and nodes are set up, so only the folder is left to
    // remove.
    if (root.empty() || !write_sources(sources)) {
        state.SkipWithError("cannot write the source files");
        std::filesystem::remove_all(root);
        return;
    }
    qm::thread_t thread;
    qm::thread_init(thread);
    qm::msgnode_t worker;
    qm::msgnode_init(worker);
    qm::worker_start(thread, worker, "qm backup", &qm::backupthread_main, "starting backup thread");
    qm::msgnode_t client;
    qm::msgnode_init(client);
    Replies replies;
    qm::msgnode_attach(client, &Replies::handler, &replies);
    qm::msgbuilder_t builder;
    qm::msgbuilder_init(builder);
    std::vector<char> chunk(1u << 20);

    auto through_thread = [&] {
        // Resets the tally in place; the handler keeps its pointer to this same object.
        replies = Replies{};
        // All 100 requests are queued before any reply is awaited, so the time covers the whole
        // batch, not a round trip per file.
        for (int i = 0; i < NUM_FILES; ++i) {
            const std::string source = sources + "/photo" + std::to_string(i) + ".jpg";
            const std::string name = "session/photo" + std::to_string(i) + ".jpg";
            qm::msgbuilder_lock(builder);
            qm::msg_t* request = nullptr;
            // The chain stops at the first step that fails, and request is set by msgbuilder_end
            // before it is sent. Sequence numbers run from 1 to 100 in each round.
            const bool sent =
                qm::msgbuilder_begin(builder, qm::CAMMSG_Backup, qm::MSGDATATYPE_Object) &&
                qm::msgbuilder_add_str(builder, qm::CAMFIELD_PhotoSelection, qm::string_make("Single")) &&
                qm::msgbuilder_add_str(builder, qm::CAMFIELD_PhotoKey, qm::string_make(name.c_str())) &&
                qm::msgbuilder_add_str(builder, qm::CAMFIELD_PhotoFilename,
                                       qm::string_make(source.c_str())) &&
                qm::msgbuilder_add_str(builder, qm::CAMFIELD_PhotoComputedName,
                                       qm::string_make(name.c_str())) &&
                qm::msgbuilder_add_str(builder, qm::CAMFIELD_BackupPath, qm::string_make(ours.c_str())) &&
                qm::msgbuilder_add_bool(builder, qm::CAMFIELD_OverwriteBackup, false) &&
                qm::msgbuilder_end(builder, &request) &&
                qm::msgnode_send_request(client, qm::msgnode_id(worker), qm::u32(i + 1), request);
            // Unlocked before the result is checked, so the early return doesn't leave the builder
            // locked.
            qm::msgbuilder_unlock(builder);
            if (!sent) return false;
        }
        // Replies are counted by the handler, so the loop polls until all 100 have come, however
        // many a single poll delivers.
        while (replies.count < NUM_FILES)
            qm::msg_poll(0, qm::TimeUnit::Infinite);
        return replies.failed == 0;
    };
    auto plain = [&] {
        // plain_copy doesn't create folders, and clear_folder removes session along with the old
        // copies, so it is made anew each round.
        std::filesystem::create_directories(reference + "/session");
        for (int i = 0; i < NUM_FILES; ++i) {
            if (!plain_copy(sources + "/photo" + std::to_string(i) + ".jpg",
                            reference + "/session/photo" + std::to_string(i) + ".jpg", chunk))
                return false;
        }
        return true;
    };
    // Each side first removes the copies of its last round (both sides alike), then copies.
    bool ours_done = false;
    // The flags skip the clearing in the first round, when there is nothing to remove. They are
    // set before the copying starts, so a round that fails halfway is still cleared by the next.
    bool reference_done = false;
    qm::bench::measure(
        state,
        [&] {
            if (ours_done) clear_folder(ours);
            ours_done = true;
            return through_thread();
        },
        [&] {
            if (reference_done) clear_folder(reference);
            reference_done = true;
            return plain();
        });

    qm::msgbuilder_term(builder);
    qm::msgnode_detach(client);
    qm::msgnode_term(client);
    // The worker is told to end and joined before its node is terminated, because the thread was
    // started with a reference to that node. The folder goes last, when no thread can still be
    // writing into it.
    qm::msg_send_eom(qm::msgnode_id(worker));
    qm::thread_join(thread, 0, qm::TimeUnit::Infinite);
    qm::msgnode_term(worker);
    qm::thread_term(thread);
    std::filesystem::remove_all(root);
}
// Wall time is needed because the copying happens on the backup thread, which this thread's CPU
// time would miss. The iteration count is fixed since each round moves gigabytes.
BENCHMARK(BM_BackupHundredPhotosOf25MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
QM_BENCH_HEADLINE(BM_BackupHundredPhotosOf25MB,
                  {.counter = "ratio",
                   .reference = "a read/write loop, fsync and rename of the same 100 files",
                   .goal = "<= 1.25"});

} // namespace

int main(int argc, char** argv) {
    // The context has to be up before the benchmark creates its nodes and thread, and is taken
    // down only after they are gone.
    qm::context_init();
    qm::log_set_level(qm::LOGLEVEL_Info, qm::LOGCATEGORY_App, false);
    const int status = qm::bench::run_benchmarks(argc, argv);
    qm::context_term();
    return status;
}
