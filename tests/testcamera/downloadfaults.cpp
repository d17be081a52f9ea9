// The rows of the download-fault table and the checks every row makes.

#include "testcamera/downloadfaults.h"

#include "qm/camera/photonaming.h"
#include "qm/core/filehooks.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/core/thread.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/mtp/mtpobject.h"
#include "testcamera/ptpcodes.h"
#include "support/fakeclock.h"
#include "support/logcapture.h"
#include "support/sleeprecorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::test {

namespace {

using namespace ptp;

// pauses() counts only sleeps of exactly this length, so it has to equal the downloader's wait
// between attempts or rows 1 and 2 fail.
constexpr s64 PAUSE_MS = 200;
// Past the longest wait of a held photo's retry timer.
constexpr s64 RETRY_WAIT_S = 301;
// Folders under /proc: nothing can be written there, not even by root.
const char* const UNWRITABLE_DOWNLOAD = "/proc/orvanta-photos";
const char* const UNWRITABLE_FALLBACK = "/proc/orvanta-fallback";

// A file that cannot be opened reads as an empty string, the same as an empty file, so callers
// must know that a path was recorded.
std::string file_content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The files below the folder whose names start with the stem.
std::vector<std::string> files_named(const std::string& folder, const std::string& stem) {
    std::vector<std::string> out;
    std::error_code error;
    // An empty stem would match every file. The error_code overloads turn a missing folder into an
    // empty list instead of an exception.
    if (stem.empty() || !std::filesystem::exists(folder, error)) return out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
        // rfind with position 0 tests for a prefix, so partial files and other extensions of the
        // same stem are found too.
        if (entry.is_regular_file() && entry.path().filename().string().rfind(stem, 0) == 0)
            out.push_back(entry.path().string());
    }
    return out;
}

// Syncs of files fail; syncs of folders go through.
int fail_file_sync(int fd) {
    struct stat st {};
    // Tells a file from a folder by its descriptor. errno is set because a caller of the hook
    // expects the behaviour of a real fsync failure.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        errno = EIO;
        return -1;
    }
    return ::fsync(fd);
}

// Returns false, with result untouched, while the task is not among the completed ones.
bool task_result(const mtpdevice_t& device, s32 task_id, s32& result) {
    for (const mtpdevicetask_t& task : device.completed_tasks) {
        if (task.task_id == task_id) {
            result = task.result;
            return true;
        }
    }
    return false;
}

bool is_queued(const mtpdevice_t& device, const mtpobject_t* object) {
    for (const mtpdevicedownload_t& download : device.pending_downloads)
        if (download.object == object) return true;
    return false;
}

// One row for one photo: the photo made, the release operations watched, and the checks.
class Row {
public:
    // The log capture is the caller's (captures do not nest). Without `watch` the caller watches the
    // release operations itself.
    Row(DownloadFaultBody& body, const DownloadFaultKind& kind, SleepRecorder& sleeps, LogCapture& log,
        bool watch = true, const std::function<void()>& before = {})
        : m_body(body), m_kind(kind), m_sleeps(sleeps), m_log(log), m_watch(watch) {
        // Has to run before make(): a fault on the ObjectInfo read must be in place when the new
        // photo is first read.
        if (before) before();
        m_photo = kind.make();
        // The starting counts are taken after the photo is made, so later differences leave out
        // whatever making it caused, and earlier rows.
        m_failed = body.device->camera.num_downloads_failed;
        m_transfers = body.camera->count(kind.transfer);
        // The recorder is shared by all rows; clearing it keeps the pauses of earlier rows out of
        // pauses().
        m_sleeps.clear();
        if (!m_watch) return;
        // The file is examined at the moment the camera gets the call. Looking after the download
        // would be too late to tell whether the release came before the save.
        body.camera->watchCalls([this](TestCamera&, const TestCall& call) {
            if (std::find(m_kind.releases.begin(), m_kind.releases.end(), call.code) == m_kind.releases.end())
                return;
            m_releases.push_back({call.code, fileIsWhole()});
        });
    }
    ~Row() {
        // The watch holds a pointer to this row, so it must go when the row does. A row that set
        // no watch leaves the caller's alone.
        if (m_watch) m_body.camera->watchCalls({});
    }
    // A copy would share the one watch, which points at the original, and would remove it when
    // destroyed.
    Row(const Row&) = delete;
    Row& operator=(const Row&) = delete;

    bool made() const { return m_photo.object != nullptr; }
    mtpobject_t& object() { return *m_photo.object; }
    // Calls of the transfer operation since the row began.
    size_t transfers() const { return m_body.camera->count(m_kind.transfer) - m_transfers; }
    size_t pauses() const {
        const std::vector<s64> all = m_sleeps.sleeps(TimeUnit::Milliseconds);
        return size_t(std::count(all.begin(), all.end(), PAUSE_MS));
    }
    LogCapture& log() { return m_log; }

    // The photo's file holds the body's bytes.
    bool fileIsWhole() const {
        // The path test matters for an empty body: without it, the empty content read from no file
        // at all would count as a match.
        const string_t& path = mtpobject_photo(*m_photo.object).filename.path;
        return string_not_empty(path) &&
               file_content(path.cstr) == std::string(m_photo.bytes.begin(), m_photo.bytes.end());
    }

    // The three checks, with the failed turns the row expects so far; `device_failures`: the failed
    // downloads the device counted meanwhile, when other rows' photos failed too (else the row's own).
    void check(bool saved, u32 failed_turns, u32 device_failures = ~0u) {
        // Failed turns are a running total since the row began or was last rebased. Row 2 passes
        // 1, then 2 after a second failure, and still 2 once the photo is saved.
        const mtpobject_t& o = *m_photo.object;
        const photo_t& photo = mtpobject_photo(o);
        // On the camera.
        EXPECT_TRUE(m_kind.body_holds(m_photo) || fileIsWhole())
            << "the photo is neither on the camera nor saved";
        // The record.
        EXPECT_EQ(o.is_saved, saved);
        if (photo.location == PHOTOLOCATION_LocalDisk) {
            EXPECT_TRUE(o.is_saved && fileIsWhole()) << "Local Disk without the whole file";
        } else {
            EXPECT_EQ(photo.location, PHOTOLOCATION_Camera);
            EXPECT_TRUE(string_is_empty(photo.hash)) << photo.hash.cstr;
            std::string stem = photo.computed_name.cstr ? photo.computed_name.cstr : "";
            // Reduces the name to its bare stem: "a/b.c" becomes "b". The search below then finds
            // leftovers with any ending in either folder.
            stem = stem.substr(stem.rfind('/') == std::string::npos ? 0 : stem.rfind('/') + 1);
            stem = stem.substr(0, stem.rfind('.'));
            std::vector<std::string> files = files_named(m_body.download, stem);
            const std::vector<std::string> fallback = files_named(m_body.fallback, stem);
            files.insert(files.end(), fallback.begin(), fallback.end());
            // Files of other photos that were given the same name are theirs.
            for (const mtpobject_t* other : m_body.device->objects_list) {
                // The search goes by prefix, so it also returns saved files of photos whose names
                // begin alike; those are taken off the list before it must be empty.
                if (other != &o && other->is_saved && string_not_empty(mtpobject_photo(*other).filename.path))
                    std::erase(files, std::string(mtpobject_photo(*other).filename.path.cstr));
            }
            EXPECT_EQ(files, std::vector<std::string>{}) << "a file of a photo that was not saved";
        }
        if (saved) {
            EXPECT_EQ(photo.location, PHOTOLOCATION_LocalDisk);
        }
        // Reported.
        EXPECT_EQ(m_body.device->camera.num_downloads_failed - m_failed,
                  device_failures == ~0u ? failed_turns : device_failures);
        size_t lines = 0;
        const std::string failed = std::string("] failed to download: ") + photo.computed_name.cstr;
        // Matches the end of the message, so a longer name that merely begins with this one is not
        // counted. The size test comes first to keep the subtraction from wrapping.
        for (const std::string& m : m_log.messages(LOGLEVEL_Error))
            lines +=
                m.size() >= failed.size() && m.compare(m.size() - failed.size(), failed.size(), failed) == 0;
        EXPECT_EQ(lines, failed_turns) << m_log.text();
        // Released only once saved.
        for (const Release& release : m_releases)
            EXPECT_TRUE(release.whole) << "operation " << std::hex << release.code
                                       << " reached the body before the photo's file was whole";
        // Covers the whole row, since neither check() nor rebase() empties the list of releases.
        if (!saved) {
            EXPECT_TRUE(m_releases.empty()) << "an unsaved photo was released or discarded";
        }
    }

    // A Download request for the photo runs as a task on a download thread; its result.
    s32 requestDownload(s32 task_id) {
        mtpdevice_t& device = *m_body.device;
        EXPECT_TRUE(mtp_device_request_download(device, m_photo.object, task_id));
        download_on_thread(device);
        // Stays -1 if the task never ended, which differs from both results the rows expect: 1 for
        // saved and 0 for failed.
        s32 result = -1;
        EXPECT_TRUE(task_result(device, task_id, result)) << "task " << task_id << " never ended";
        return result;
    }

    // Counts failures and their lines from here on.
    void rebase() {
        // Needed when the photo's name or object changes, because check() looks for error lines
        // under the current name. Transfers and releases keep counting from the start of the row.
        m_failed = m_body.device->camera.num_downloads_failed;
        m_log.clear();
    }
    // The photo is the device's new object from here on (the camera's photo read again).
    void follow(mtpobject_t* object) { m_photo.object = object; }

    // The photo saved by the way the table expects after a failure: a camera-memory photo by the
    // retry timer, a card photo by a Download request.
    void saveLater() {
        mtpdevice_t& device = *m_body.device;
        if (m_kind.in_memory) {
            // Moving the clock alone queues nothing: the poll cycle has to run afterwards for the
            // timer to be seen, and only then is there a download to run.
            m_body.clock->advance(RETRY_WAIT_S, TimeUnit::Seconds);
            m_body.cycle();
            EXPECT_TRUE(is_queued(device, m_photo.object)) << "the retry timer queues the held photo";
            download_on_thread(device);
        } else {
            // Task ids start at 901 and grow with each request, so they never meet the 77 that row
            // 2 uses.
            EXPECT_EQ(requestDownload(++m_next_task), 1);
        }
    }

private:
    // Records whether the file was whole when the call arrived, not when the row is checked.
    struct Release {
        u16 code = 0;
        bool whole = false;
    };
    DownloadFaultBody& m_body;
    // Held by reference, like the body, recorder and log, so all of them must outlive the row.
    const DownloadFaultKind& m_kind;
    SleepRecorder& m_sleeps;
    LogCapture& m_log;
    bool m_watch = true;
    FaultPhoto m_photo;
    u32 m_failed = 0;
    size_t m_transfers = 0;
    std::vector<Release> m_releases;
    s32 m_next_task = 900;
};

// One refused transfer is made good within the same download: one pause, no failed turn, and no
// sign of a communication problem on the device or in the log.
void transfer_error_once(DownloadFaultBody& b, const DownloadFaultKind& k, SleepRecorder& sleeps) {
    SCOPED_TRACE("1. transfer error once");
    LogCapture log(LOGCATEGORY_Camera);
    Row row(b, k, sleeps, log);
    ASSERT_TRUE(row.made());
    b.camera->addFault(TestFault{.operation = k.transfer, .times = 1, .response = RC_GeneralError});
    download_on_thread(*b.device);
    row.check(true, 0);
    EXPECT_EQ(row.pauses(), 1u);
    for (const std::string& m : row.log().messages(LOGLEVEL_Error))
        EXPECT_EQ(m.find("communication issues detected"), std::string::npos) << m;
    EXPECT_FALSE(b.device->has_communication_issues);
}

void transfer_error_every_time(DownloadFaultBody& b, const DownloadFaultKind& k, SleepRecorder& sleeps) {
    SCOPED_TRACE("2. transfer error every time");
    LogCapture log(LOGCATEGORY_Camera);
    Row row(b, k, sleeps, log);
    ASSERT_TRUE(row.made());
    // With times at -1 the fault stays until clearFaults(), so both the first download and the
    // Download request below run into it.
    b.camera->addFault(TestFault{.operation = k.transfer, .times = -1, .response = RC_GeneralError});
    download_on_thread(*b.device);
    // Counted before the Download request, which makes transfers of its own.
    EXPECT_EQ(row.transfers(), 3u) << "three attempts";
    EXPECT_EQ(row.pauses(), 2u) << "200 ms apart";
    row.check(false, 1);
    EXPECT_FALSE(row.object().is_acknowledged);
    EXPECT_EQ(row.requestDownload(77), 0) << "a Download request fails while the fault lasts";
    row.check(false, 2);
    // Has to come before saveLater(), whose card path transfers the photo again.
    b.camera->clearFaults();
    row.saveLater();
    row.check(true, 2);
}

// The camera sends half the size its ObjectInfo gives, 500 bytes of 1000 for example. Since
// check() compares the file with the full body, saving the half would fail the row.
void short_transfer_once(DownloadFaultBody& b, const DownloadFaultKind& k, SleepRecorder& sleeps) {
    SCOPED_TRACE("3. short transfer once");
    LogCapture log(LOGCATEGORY_Camera);
    Row row(b, k, sleeps, log);
    ASSERT_TRUE(row.made());
    b.camera->addFault(TestFault{.operation = k.transfer,
                                 .times = 1,
                                 .data = TestDataPhase::Short,
                                 .data_bytes = mtpobject_info(row.object()).num_bytes / 2});
    download_on_thread(*b.device);
    row.check(true, 0);
}

void camera_gone(DownloadFaultBody& b, const DownloadFaultKind& k, SleepRecorder& sleeps) {
    SCOPED_TRACE("4. camera gone mid-transfer");
    LogCapture log(LOGCATEGORY_Camera);
    Row row(b, k, sleeps, log);
    ASSERT_TRUE(row.made());
    b.camera->addFault(TestFault{.operation = k.transfer, .disconnect = true});
    download_on_thread(*b.device);
    row.check(false, 1);
    // The camera must be back before saveLater(). The row goes on with the same photo object
    // across the reconnect.
    b.camera->reconnect();
    row.saveLater();
    row.check(true, 1);
}

// Rows 5 and 6: the save fails; the held bytes (camera memory) or a Download request (card) save it
// once the cause is gone.
void save_fails(DownloadFaultBody& b, const DownloadFaultKind& k, SleepRecorder& sleeps, bool folders) {
    SCOPED_TRACE(folders ? "5. download folder and fallback unwritable"
                         : "6. save failing at the sync of its file");
    LogCapture log(LOGCATEGORY_Camera);
    Row row(b, k, sleeps, log);
    ASSERT_TRUE(row.made());
    if (folders) {
        b.set_folders(UNWRITABLE_DOWNLOAD, UNWRITABLE_FALLBACK);
    } else {
        filehooks().fsync = fail_file_sync;
    }
    download_on_thread(*b.device);
    // The cause is removed as soon as the download ends; left in place, it would make the later
    // save fail as well.
    if (folders) {
        b.set_folders(b.download, b.fallback);
    } else {
        filehooks_reset();
    }
    row.check(false, 1);
    // Taken after the failed save, so any transfer counted beyond it belongs to saveLater(). For a
    // camera-memory photo there must be none.
    const size_t transferred = row.transfers();
    row.saveLater();
    row.check(true, 1);
    if (k.in_memory) {
        EXPECT_EQ(row.transfers(), transferred) << "saved from the bytes held";
    }
}

void object_info_fails_once(DownloadFaultBody& b, const DownloadFaultKind& k, SleepRecorder& sleeps) {
    SCOPED_TRACE("8. ObjectInfo read fails once");
    LogCapture log(LOGCATEGORY_Camera);
    // The fault goes in through the row's before hook, since making the photo is what triggers the
    // ObjectInfo read. That made() holds shows the handle was read a second time.
    Row row(b, k, sleeps, log, true, [&] {
        b.camera->addFault(TestFault{.operation = OP_GetObjectInfo, .times = 1, .response = RC_DeviceBusy});
    });
    ASSERT_TRUE(row.made()) << "the handle is read again at the next poll";
    download_on_thread(*b.device);
    row.check(true, 0);
}

// The lines of the level that hold the text.
size_t lines_with(LogCapture& log, u32 level, const std::string& text) {
    size_t n = 0;
    for (const std::string& m : log.messages(level))
        n += m.find(text) != std::string::npos;
    return n;
}

// Makes the row's photo and holds it: its save fails while the folders take nothing.
void hold(DownloadFaultBody& b, Row& row) {
    // The folders stay unwritable on return, so the caller must set them back before the photo can
    // be saved.
    b.set_folders(UNWRITABLE_DOWNLOAD, UNWRITABLE_FALLBACK);
    download_on_thread(*b.device);
    EXPECT_EQ(b.device->held_object, &row.object());
}

void deleted_while_waiting(DownloadFaultBody& b, const DownloadFaultKind& k, SleepRecorder& sleeps) {
    SCOPED_TRACE("9. deleted while it waits behind a held photo");
    LogCapture log(LOGCATEGORY_Camera);
    // The deleted photo is released on purpose: the release watch would take it for the held one's.
    Row row(b, k, sleeps, log, false);
    ASSERT_TRUE(row.made());
    const u32 failed = b.device->camera.num_downloads_failed;
    hold(b, row);
    // Made only after the first photo is held, so that it queues behind it and cannot start.
    const FaultPhoto waiting = k.make();
    ASSERT_NE(waiting.object, nullptr);
    ASSERT_TRUE(is_queued(*b.device, waiting.object));
    EXPECT_FALSE(mtp_device_downloads_ready(*b.device)) << "it waits behind the held photo";
    // Equality with this number at the end proves two things: the held photo was saved without a
    // new transfer, and the deleted one was never fetched.
    const size_t transfers = row.transfers();
    EXPECT_TRUE(mtp_device_delete_object(*b.device, waiting.object));
    EXPECT_FALSE(is_queued(*b.device, waiting.object));
    b.set_folders(b.download, b.fallback);
    row.check(false, 1);
    row.saveLater();
    row.check(true, 1);
    EXPECT_EQ(row.transfers(), transfers) << "the deleted photo was never transferred";
    EXPECT_FALSE(waiting.object->is_saved);
    EXPECT_EQ(lines_with(log, LOGLEVEL_Error, "] failed to download: "), 1u) << "the held photo's only";
    EXPECT_EQ(b.device->camera.num_downloads_failed - failed, 1u) << "the held photo's only";
}

void cleaned_while_held(DownloadFaultBody& b, const DownloadFaultKind& k, SleepRecorder& sleeps) {
    SCOPED_TRACE("10. clean while a photo is held");
    LogCapture log(LOGCATEGORY_Camera);
    Row row(b, k, sleeps, log);
    ASSERT_TRUE(row.made());
    hold(b, row);
    // Clearing has to spare the held photo, whose bytes are not saved yet: it remains the only
    // object, and one warning says so.
    EXPECT_TRUE(mtp_device_clear_objects(*b.device));
    EXPECT_EQ(lines_with(log, LOGLEVEL_Warning, "not cleared"), 1u) << log.text();
    ASSERT_EQ(array_size(b.device->objects_list), 1u) << "every other photo is forgotten";
    EXPECT_EQ(array_get(b.device->objects_list, 0), &row.object());
    b.set_folders(b.download, b.fallback);
    row.check(false, 1);
    row.saveLater();
    row.check(true, 1);
}

void renamed_unusable(DownloadFaultBody& b, const DownloadFaultKind& k, SleepRecorder& sleeps) {
    SCOPED_TRACE("11. renamed to a name no save can use");
    LogCapture log(LOGCATEGORY_Camera);
    Row row(b, k, sleeps, log);
    ASSERT_TRUE(row.made());
    photo_t& photo = mtpobject_photo(row.object());
    // 300 characters exceed the 255 bytes that common Linux file systems allow for a file name.
    const String unusable(std::string(300, 'a').c_str());
    EXPECT_FALSE(camera_photo_name_is_usable(unusable, photo.extension, String(b.download.c_str())))
        << "a rename to it is refused";
    // Given the name anyway: every save fails and the photo stays on the camera, to be saved once
    // it has a name again.
    const String usable(photo.computed_name);
    // Writes the record directly, past the name check tested above, so that the save itself meets
    // the bad name.
    string_copy(photo.computed_name, unusable);
    download_on_thread(*b.device);
    row.check(false, 1);
    string_copy(photo.computed_name, usable);
    // The failure so far was logged under the unusable name, while check() now looks for the
    // usable one; starting both counts afresh makes them agree at 0.
    row.rebase();
    row.saveLater();
    row.check(true, 0);
}

void unanswered_look_at_connect(DownloadFaultBody& b, const DownloadFaultKind& k, SleepRecorder& sleeps) {
    SCOPED_TRACE("12. the look at camera memory at connect answered Device_Busy");
    LogCapture log(LOGCATEGORY_Camera);
    Row row(b, k, sleeps, log);
    ASSERT_TRUE(row.made());
    hold(b, row);
    // The close tries the held bytes once more, and leaves the photo on the camera.
    mtp_device_close(*b.device);
    b.set_folders(b.download, b.fallback);
    // Two failed turns: one from hold() and one from the extra try during the close.
    row.check(false, 2);
    // Set between close and connect, so that it meets the first ObjectInfo read of the new
    // connection.
    b.camera->addFault(TestFault{.operation = OP_GetObjectInfo, .times = 1, .response = RC_DeviceBusy});
    ASSERT_TRUE(mtp_device_connect(*b.device));
    mtpobject_t* again = cycle_until_queued(b);
    ASSERT_NE(again, nullptr) << "read at a later poll";
    // The reconnected device has a new object for the photo. The row keeps the original bytes, so
    // the file is still compared with the same body.
    row.follow(again);
    row.rebase();
    download_on_thread(*b.device);
    row.check(true, 0);
}

// Takes all kinds at once because a single close must deal with every waiting photo.
void closed_while_waiting(DownloadFaultBody& b, const std::vector<DownloadFaultKind>& kinds,
                          SleepRecorder& sleeps) {
    SCOPED_TRACE("7. closed while the download waits");
    LogCapture log(LOGCATEGORY_Camera);
    // Rows cannot be copied or moved, so the vector holds pointers to them.
    std::vector<std::unique_ptr<Row>> rows;
    for (const DownloadFaultKind& k : kinds) {
        SCOPED_TRACE(k.name);
        // No row sets a watch of its own here; the one below covers the release operations of all
        // kinds together.
        rows.push_back(std::make_unique<Row>(b, k, sleeps, log, false));
        ASSERT_TRUE(rows.back()->made());
    }
    // Nothing is released or discarded at the close; each photo still owed is a failed download.
    std::vector<u16> sent;
    b.camera->watchCalls([&](TestCamera&, const TestCall& call) {
        for (const DownloadFaultKind& k : kinds)
            if (std::find(k.releases.begin(), k.releases.end(), call.code) != k.releases.end())
                sent.push_back(call.code);
    });
    mtp_device_close(*b.device);
    // The watch refers to locals of this function and must be gone before it returns.
    b.camera->watchCalls({});
    EXPECT_EQ(sent, std::vector<u16>{}) << "released or discarded at the close";
    for (size_t i = 0; i < kinds.size(); ++i) {
        SCOPED_TRACE(kinds[i].name);
        Row& row = *rows[i];
        // With three kinds the device counts 3 failed downloads, yet each photo has just one error
        // line of its own.
        row.check(false, 1, u32(kinds.size()));
        const std::string warning = std::string("] photo not saved, left on the camera: ") +
                                    mtpobject_photo(row.object()).computed_name.cstr;
        size_t lines = 0;
        for (const std::string& m : log.messages(LOGLEVEL_Warning))
            lines += m.find(warning) != std::string::npos;
        // The warning is expected for camera-memory photos only; a card photo left behind gets the
        // error line but no warning.
        EXPECT_EQ(lines, kinds[i].in_memory ? 1u : 0u) << log.text();
    }
}

} // namespace

// Runs a single download turn and returns when it is over. A failed ASSERT in here ends only this
// helper, so the caller's own checks still run.
void download_on_thread(mtpdevice_t& device) {
    thread_t thread;
    thread_init(thread);
    ASSERT_TRUE(thread_create(
        thread, String("download"),
        [](void* user) {
            mtp_device_download_next(*static_cast<mtpdevice_t*>(user));
            MtpContext(false).close();
        },
        &device));
    // Waiting for the thread lets callers read the device's state and counters without racing the
    // download, and keeps the device pointer valid for the thread.
    ASSERT_TRUE(thread_join(thread, 0, TimeUnit::Infinite));
    thread_term(thread);
}

// Looks at the newest object only: if that one is not queued the result is null, even when older
// photos still wait.
mtpobject_t* last_queued_object(mtpdevice_t& device) {
    if (array_is_empty(device.objects_list)) return nullptr;
    mtpobject_t* last = array_get(device.objects_list, array_size(device.objects_list) - 1);
    return is_queued(device, last) ? last : nullptr;
}

mtpobject_t* cycle_until_queued(const DownloadFaultBody& body, int cycles) {
    mtpobject_t* object = nullptr;
    // Polls at least once before looking and stops at the first queued photo; null means that none
    // turned up within the given number of cycles.
    for (int i = 0; i < cycles && object == nullptr; ++i) {
        body.cycle();
        object = last_queued_object(*body.device);
    }
    return object;
}

std::function<bool(const FaultPhoto&)> camera_holds(TestCamera& camera) {
    // The returned function keeps a reference, so the camera must outlive it.
    return [&camera](const FaultPhoto& photo) {
        const std::optional<TestObject> held = camera.object(mtpobject_info(*photo.object).handle);
        // The handle alone is not enough: the bytes must match too, or another object under the
        // same handle would pass for the photo.
        return held && *held->bytes == photo.bytes;
    };
}

void run_download_faults(DownloadFaultBody& body, const std::vector<DownloadFaultKind>& kinds) {
    SleepRecorder sleeps;
    for (const DownloadFaultKind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        // The rows run on one device, each from the state the last one left, so every row must
        // clear its faults and restore the folders. A failed ASSERT ends its own row; the next
        // still runs.
        transfer_error_once(body, kind, sleeps);
        transfer_error_every_time(body, kind, sleeps);
        short_transfer_once(body, kind, sleeps);
        camera_gone(body, kind, sleeps);
        save_fails(body, kind, sleeps, true);
        save_fails(body, kind, sleeps, false);
        if (kind.reads_again) object_info_fails_once(body, kind, sleeps);
        // Needs a kind that can be held and whose next photo queues behind the held one; without
        // both there is nothing waiting to delete.
        if (kind.in_memory && kind.queues_behind_held) deleted_while_waiting(body, kind, sleeps);
        if (kind.in_memory) cleaned_while_held(body, kind, sleeps);
        renamed_unusable(body, kind, sleeps);
        if (kind.looks_at_connect) unanswered_look_at_connect(body, kind, sleeps);
    }
    // Comes last because it closes the device and does not connect it again, unlike row 12.
    closed_while_waiting(body, kinds, sleeps);
}

} // namespace qm::test
