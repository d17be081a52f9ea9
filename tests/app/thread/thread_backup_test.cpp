// The backup thread: destinations that never leave the backup folder, the copy that never replaces
// a file without overwrite (a file appearing during the copy included), and every reply carrying
// the photo's selection and key whenever the key can be read.

#include "qm/app/thread/thread_backup.h"

#include "app/thread/thread_fixture.h"
#include "core/msgnode_fixtures.h"
#include "qm/camera/camerafields.h"
#include "qm/camera/cameramessages.h"
#include "qm/core/filehooks.h"
#include "qm/core/log.h"
#include "support/core_fixture.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qm::test {
namespace {

// GoogleTest builds a new fixture object for each test, so files made by one test are not there
// for the next.
class BackupThreadTest : public CoreTest {
protected:
    // The file hooks are set back here as well as in the tests, because a failed ASSERT leaves a
    // test before its own reset. A replaced write or fsync would otherwise stay in place for the
    // next test.
    void TearDown() override {
        filehooks_reset();
        CoreTest::TearDown();
    }
    TempDir m_dir;
};

// With -s, cmp prints nothing and answers by its exit status: 0 for equal bytes, 1 for a
// difference, more for trouble such as a missing file. A file that is not there therefore counts
// as not the same.
bool same_file(const std::string& a, const std::string& b) {
    return run_child({"cmp", "-s", a, b}).status == 0;
}

// The flush comes before the count, so that a line still on its way is not missed. The count must
// be exactly one: a message logged twice fails just like one that never came. Tests that share a
// capture between cases therefore need a different message in each.
bool has_message(LogCapture& log, u32 level, const std::string& message) {
    log_flush();
    return log.count(level, message) == 1;
}

// Checks the joining of folder and name as text: the folder is never made on disk here, so the
// results do not depend on it being there.
TEST_F(BackupThreadTest, DestinationStaysInsideTheBackupFolder) {
    struct Case {
        const char* name;
        const char* expected; // relative to the folder; null: refused
    };
    // Accepted names show that a "." element is dropped and that dots inside an element are
    // harmless. A backslash is kept in a plain name, yet ".." between backslashes and a leading
    // backslash are refused as they are with slashes. Control characters (0x01, line feed, 0x7f)
    // are refused too. In the literals the dot ends the hex escape, so "\x01.jpg" is one control
    // byte followed by ".jpg".
    const Case cases[] = {
        {"a.jpg", "a.jpg"},
        {"sess/a.jpg", "sess/a.jpg"},
        {"sess/./a.jpg", "sess/a.jpg"},
        {"..a/b..jpg", "..a/b..jpg"},
        {"a\\b.jpg", "a\\b.jpg"}, // a backslash is an ordinary character of a Linux name
        {"", nullptr},
        {"../x.jpg", nullptr},
        {"a/../../x.jpg", nullptr},
        {"a/../x.jpg", nullptr}, // no ".." element at all, even one that stays inside
        {"/x.jpg", nullptr},
        {"a\\..\\..\\x.jpg", nullptr},
        {"\\x.jpg", nullptr},
        {"..", nullptr},
        {"sess/..", nullptr},
        {"a\x01.jpg", nullptr},
        {"a\nb.jpg", nullptr},
        {"a\x7f.jpg", nullptr},
    };
    const std::string folder = m_dir.file("backup");
    for (const Case& c : cases) {
        // The preset value shows that the output is written either way: a refusal has to empty it,
        // so a caller cannot go on with an older path.
        std::string out = "unchanged";
        const bool ok = backup_destination(string_make(folder.c_str()), string_make(c.name), out);
        EXPECT_EQ(ok, c.expected != nullptr) << "name \"" << c.name << "\"";
        EXPECT_EQ(out, c.expected ? folder + "/" + c.expected : std::string()) << "name \"" << c.name << "\"";
    }
    std::string out;
    EXPECT_FALSE(backup_destination(string_t{}, string_make("a.jpg"), out)) << "no folder, no destination";
}

// The request of one case: the five fields, each left out when null.
struct BackupCase {
    // Names the case in the failure trace; it is not sent.
    const char* what;
    const char* key;
    const char* source; // relative to the test folder
    const char* name;
    const char* folder; // relative to the test folder; "" stays empty
    bool overwrite = false;
    // False leaves the flag out of the request altogether, which is a different case from sending
    // overwrite as false.
    bool withOverwrite = true;
};

// Turns the relative paths of a case into full paths under the test folder. The name is sent
// exactly as written, because the refused names must reach the thread unchanged.
void fill(Request& request, const TempDir& dir, const BackupCase& c) {
    if (c.key) request.str(CAMFIELD_PhotoKey, c.key);
    if (c.source) request.str(CAMFIELD_PhotoFilename, dir.file(c.source));
    if (c.name) request.str(CAMFIELD_PhotoComputedName, c.name);
    // An empty folder is sent as an empty string. Passing it through dir.file would name the test
    // folder itself, and the case of an empty backup folder would never be tried.
    if (c.folder) request.str(CAMFIELD_BackupPath, *c.folder ? dir.file(c.folder) : std::string());
    if (c.withOverwrite) request.boolean(CAMFIELD_OverwriteBackup, c.overwrite);
}

// The files below set up each conflict first, then one worker serves all the requests in turn, and
// the disk is checked after the last reply. Each case that writes has its own name, so no case
// changes the outcome of another.
TEST_F(BackupThreadTest, RequestsAreCopiedRefusedOrSkippedWithTheirLogLines) {
    ASSERT_TRUE(m_dir.write("photo.jpg", std::string(300000, 'p')));
    ASSERT_TRUE(m_dir.write("other.jpg", std::string(1000, 'o')));
    ASSERT_TRUE(m_dir.write("backup/kept.jpg", "the earlier backup"));
    // Much longer than the 1000 bytes that replace it, so an overwrite that kept the old tail
    // would show up in the comparison at the end.
    ASSERT_TRUE(m_dir.write("backup/replaced.jpg", std::string(500000, 'r')));
    // With busy.jpg and busy_1.jpg both taken by other photos, the search for a free name has to
    // go on to busy_2.jpg.
    ASSERT_TRUE(m_dir.write("backup/busy.jpg", "one earlier photo"));
    ASSERT_TRUE(m_dir.write("backup/busy_1.jpg", "another earlier photo"));
    // Same size, other bytes: only the content tells it apart.
    ASSERT_TRUE(m_dir.write("backup/same.jpg", std::string(300000, 'p')));
    // Differs from the photo in its last byte only, so a comparison that stops early would wrongly
    // take it for the backup. The real one is twice_1.jpg, and the search has to recognise it
    // instead of going on to twice_2.jpg.
    ASSERT_TRUE(m_dir.write("backup/twice.jpg", std::string(299999, 'p') + "q"));
    ASSERT_TRUE(m_dir.write("backup/twice_1.jpg", std::string(300000, 'p')));
    const std::string dest = m_dir.file("backup") + "/";
    // A request with the answer and the single log line it must lead to.
    struct Expect {
        BackupCase request;
        bool ack;
        u32 level;
        std::string message;
    };
    // One log capture serves the whole table and has_message wants exactly one match, so a new
    // case needs a message of its own.
    const Expect cases[] = {
        {{"sub-folder made", "k1", "photo.jpg", "sess/a.jpg", "backup"},
         true,
         LOGLEVEL_Info,
         "photo backed up: " + dest + "sess/a.jpg"},
        {{"into a folder still missing", "k2", "photo.jpg", "b.jpg", "new/backup"},
         true,
         LOGLEVEL_Info,
         "photo backed up: " + m_dir.file("new/backup") + "/b.jpg"},
        {{"empty backup folder", "k3", "photo.jpg", "c.jpg", ""},
         false,
         LOGLEVEL_Error,
         "backup directory not valid: "},
        {{"other bytes under the name", "k4", "other.jpg", "kept.jpg", "backup", false},
         true,
         LOGLEVEL_Info,
         "photo backed up: " + dest + "kept_1.jpg"},
        {{"other bytes under the name and its first free name", "k4b", "other.jpg", "busy.jpg", "backup",
          false},
         true,
         LOGLEVEL_Info,
         "photo backed up: " + dest + "busy_2.jpg"},
        {{"the photo's own bytes under the name", "k4c", "photo.jpg", "same.jpg", "backup", false},
         true,
         LOGLEVEL_Info,
         "photo already backed up: " + dest + "same.jpg"},
        {{"the photo's own bytes under a free name", "k4d", "photo.jpg", "twice.jpg", "backup", false},
         true,
         LOGLEVEL_Info,
         "photo already backed up: " + dest + "twice_1.jpg"},
        {{"existing file replaced", "k5", "other.jpg", "replaced.jpg", "backup", true},
         true,
         LOGLEVEL_Info,
         "photo backed up: " + dest + "replaced.jpg"},
        {{"missing source", "k6", "missing.jpg", "d.jpg", "backup"},
         false,
         LOGLEVEL_Error,
         "failed to back up photo: " + dest + "d.jpg"},
        {{"parent name", "k7", "photo.jpg", "../x.jpg", "backup"},
         false,
         LOGLEVEL_Error,
         "backup name not valid: ../x.jpg"},
        {{"parent inside", "k8", "photo.jpg", "a/../../x.jpg", "backup"},
         false,
         LOGLEVEL_Error,
         "backup name not valid: a/../../x.jpg"},
        {{"absolute name", "k9", "photo.jpg", "/x.jpg", "backup"},
         false,
         LOGLEVEL_Error,
         "backup name not valid: /x.jpg"},
        {{"backslash parents", "k10", "photo.jpg", "a\\..\\..\\x.jpg", "backup"},
         false,
         LOGLEVEL_Error,
         "backup name not valid: a\\..\\..\\x.jpg"},
        {{"no file fields", "k11", nullptr, nullptr, nullptr, false, false},
         false,
         LOGLEVEL_Error,
         "backup request without the photo's file fields: k11"},
        {{"no overwrite flag", "k12", "photo.jpg", "e.jpg", "backup", false, false},
         false,
         LOGLEVEL_Error,
         "backup request without the photo's file fields: k12"},
    };
    // A failed ASSERT inside the lambda leaves only the lambda, so the checks of the disk below
    // still run.
    run_on_thread([&] {
        WorkerThread worker("qm backup", &backupthread_main);
        Client client;
        LogCapture log(LOGCATEGORY_App);
        for (const Expect& c : cases) {
            SCOPED_TRACE(c.request.what);
            Request request(CAMMSG_Backup);
            fill(request, m_dir, c.request);
            // Emptied for each case, so that the wait is not met by an earlier reply and the first
            // entry belongs to this request.
            client.replies.clear();
            ASSERT_TRUE(client.send(worker.id(), 7, request.get()));
            ASSERT_TRUE(client.wait(1));
            const Reply& reply = client.replies[0];
            EXPECT_EQ(reply.nack(), !c.ack);
            // The request carries no selection, so this value is put in on the thread's side.
            // Refusals must have it too, even k11, which sends nothing but the key.
            EXPECT_EQ(reply.str(CAMFIELD_PhotoSelection), "Single")
                << "the grid settles the photo by its key";
            EXPECT_EQ(reply.str(CAMFIELD_PhotoKey), c.request.key);
            EXPECT_TRUE(has_message(log, c.level, c.message)) << log.text();
        }
    });
    EXPECT_TRUE(same_file(m_dir.file("photo.jpg"), m_dir.file("backup/sess/a.jpg")));
    EXPECT_TRUE(same_file(m_dir.file("photo.jpg"), m_dir.file("new/backup/b.jpg")));
    // A missing file reads as an empty text here, so it fails the comparison instead of being
    // taken for the kept backup.
    EXPECT_EQ(m_dir.read("backup/kept.jpg").value_or(""), "the earlier backup")
        << "never replaced without overwrite";
    EXPECT_TRUE(same_file(m_dir.file("other.jpg"), m_dir.file("backup/kept_1.jpg")));
    EXPECT_EQ(m_dir.read("backup/busy.jpg").value_or(""), "one earlier photo");
    EXPECT_EQ(m_dir.read("backup/busy_1.jpg").value_or(""), "another earlier photo");
    EXPECT_TRUE(same_file(m_dir.file("other.jpg"), m_dir.file("backup/busy_2.jpg")));
    EXPECT_FALSE(m_dir.exists("backup/same_1.jpg")) << "a photo backed up already is not copied again";
    EXPECT_FALSE(m_dir.exists("backup/twice_2.jpg")) << "a photo backed up already is not copied again";
    EXPECT_TRUE(same_file(m_dir.file("other.jpg"), m_dir.file("backup/replaced.jpg"))) << "replaced whole";
    // Both backup/../x.jpg and backup/a/../../x.jpg would end up at this path if such a name were
    // let through.
    EXPECT_FALSE(m_dir.exists("x.jpg")) << "nothing is written outside the backup folder";
    EXPECT_FALSE(m_dir.exists("backup/d.jpg"));
    EXPECT_FALSE(m_dir.exists("c.jpg"));
    const std::string left = m_dir.list("backup");
    EXPECT_EQ(left.find(".tmp"), std::string::npos) << "no temporary file is left: " << left;
}

// Tries a request with no key and one whose key is a number instead of a string. Neither key can
// be read, so the nack has nothing to name the photo by and carries no field at all, unlike the
// refusals in the test above.
TEST_F(BackupThreadTest, RequestWithoutAKeyGetsABareNack) {
    run_on_thread([&] {
        WorkerThread worker("qm backup", &backupthread_main);
        Client client;
        for (const bool mistyped : {false, true}) {
            Request request(CAMMSG_Backup);
            if (mistyped) request.u32v(CAMFIELD_PhotoKey, 3);
            // The photo is never made, but that alone would not give a bare nack: a missing source
            // with a readable key, as in k6 above, is answered with selection and key. The empty
            // field list therefore comes from the key.
            request.str(CAMFIELD_PhotoFilename, m_dir.file("a.jpg"))
                .str(CAMFIELD_PhotoComputedName, "a.jpg")
                .str(CAMFIELD_BackupPath, m_dir.file("backup"))
                .boolean(CAMFIELD_OverwriteBackup, false);
            client.replies.clear();
            ASSERT_TRUE(client.send(worker.id(), 1, request.get()));
            ASSERT_TRUE(client.wait(1));
            EXPECT_TRUE(client.replies[0].nack());
            EXPECT_TRUE(client.replies[0].fields().empty());
        }
    });
}

// The test's file seam: the first sync (the temporary copy's) lets another writer put a file at
// the destination before the copy is moved into place.
std::string g_intruderPath;
// Stands in for fsync. It acts once, while a path is set, and then passes each call on to the real
// fsync, so the copy itself goes on as usual.
int intruding_fsync(int fd) {
    if (!g_intruderPath.empty()) {
        // O_EXCL makes the open fail if the file is there already, so the intruder only ever adds
        // a new file. The folder must exist by now, since O_CREAT does not make parents.
        const int out = ::open(g_intruderPath.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (out >= 0) {
            const char text[] = "written by someone else";
            // The size less one leaves out the terminating null, so the file holds just the text
            // the tests compare with.
            EXPECT_EQ(::write(out, text, sizeof(text) - 1), ssize_t(sizeof(text) - 1));
            ::close(out);
        }
        // Cleared so that later syncs of the same copy add no second file. The empty path also
        // tells the test that the hook was reached; whether the text was written is shown by the
        // file's content.
        g_intruderPath.clear();
    }
    return ::fsync(fd);
}

// Runs the same race with both settings. Without overwrite the copy must give way and report that
// the file exists; with overwrite it must win and leave the photo's bytes.
TEST_F(BackupThreadTest, FileAppearingDuringTheCopyIsNeverReplacedWithoutOverwrite) {
    ASSERT_TRUE(m_dir.write("photo.jpg", std::string(100000, 'p')));
    // Writing this file makes the backup folder, which the intruder needs in order to create its
    // own file there.
    ASSERT_TRUE(m_dir.write("backup/.keep", ""));
    struct Case {
        bool overwrite;
        BackupCopyResult result;
        const char* content; // null: the photo's
    };
    const Case cases[] = {{false, BACKUPCOPY_Exists, "written by someone else"},
                          {true, BACKUPCOPY_Copied, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.overwrite ? "overwrite" : "no overwrite");
        const std::string dest = m_dir.file(c.overwrite ? "backup/b.jpg" : "backup/a.jpg");
        g_intruderPath = dest;
        filehooks().fsync = &intruding_fsync;
        EXPECT_EQ(backup_copy_file(m_dir.file("photo.jpg").c_str(), dest.c_str(), c.overwrite), c.result);
        // Back to the system's calls before anything is checked, so that the hook covers the copy
        // alone.
        filehooks_reset();
        EXPECT_TRUE(g_intruderPath.empty()) << "the seam ran";
        if (c.content) {
            EXPECT_EQ(m_dir.read(c.overwrite ? "backup/b.jpg" : "backup/a.jpg").value_or(""), c.content);
        } else {
            EXPECT_TRUE(same_file(m_dir.file("photo.jpg"), dest));
        }
    }
    // The whole listing is compared, so any extra file fails the test, whatever its name.
    EXPECT_EQ(m_dir.list("backup"), ".keep a.jpg b.jpg") << "no temporary file is left";
}

// A file that another writer puts under the name while the photo is copied is judged like one found
// before the copy: the photo's own bytes are its backup, other bytes leave it the next free name.
TEST_F(BackupThreadTest, AFileAppearingUnderTheNameDuringTheCopyLeavesThePhotoTheNextFreeName) {
    // The backup folder is left unmade on purpose for the rest of the test: the thread has to make
    // it before the first sync, or the intruder could not put a.jpg into it.
    ASSERT_TRUE(m_dir.write("photo.jpg", std::string(100000, 'p')));
    run_on_thread([&] {
        WorkerThread worker("qm backup", &backupthread_main);
        Client client;
        LogCapture log(LOGCATEGORY_App);
        // Path and hook are set before the request is sent, because the worker uses them on its
        // own thread as soon as it starts copying.
        g_intruderPath = m_dir.file("backup/a.jpg");
        filehooks().fsync = &intruding_fsync;
        Request request(CAMMSG_Backup);
        fill(request, m_dir, {"race", "k1", "photo.jpg", "a.jpg", "backup"});
        ASSERT_TRUE(client.send(worker.id(), 3, request.get()));
        ASSERT_TRUE(client.wait(1));
        // The direct copy in the test above ends with "exists" in this situation; the thread must
        // not pass that on as a refusal. It finds the intruder's 23 bytes in a.jpg instead of the
        // photo's 100000, moves on to a_1.jpg and answers with success.
        EXPECT_FALSE(client.replies[0].nack()) << log.text();
        EXPECT_TRUE(has_message(log, LOGLEVEL_Info, "photo backed up: " + m_dir.file("backup/a_1.jpg")))
            << log.text();
    });
    filehooks_reset();
    EXPECT_EQ(m_dir.read("backup/a.jpg").value_or(""), "written by someone else");
    EXPECT_TRUE(same_file(m_dir.file("photo.jpg"), m_dir.file("backup/a_1.jpg")));
    EXPECT_EQ(m_dir.list("backup"), "a.jpg a_1.jpg") << "no temporary file is left";
}

// The folders the file layer was asked to sync, in turn; a sync of `g_failFolder` fails.
std::vector<std::string> g_syncedFolders;
// A full path with symbolic links resolved, as recording_fsync compares it with what /proc
// reports; empty when no sync is to fail.
std::string g_failFolder;
// Stands in for fsync and sorts descriptors by type: syncs of folders are written down and may be
// made to fail, syncs of files go straight to the system.
int recording_fsync(int fd) {
    struct stat info {};
    ::fstat(fd, &info);
    if (S_ISDIR(info.st_mode)) {
        char path[4096] = {};
        // Only the descriptor is at hand, so the folder's path is read from its link under /proc.
        // readlink adds no terminating null, which is why the returned length sets the end of the
        // string.
        const ssize_t length =
            ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof(path) - 1);
        const std::string folder = length > 0 ? std::string(path, size_t(length)) : std::string();
        // Recorded before the failure is decided, so a folder whose sync fails is in the list too;
        // the third case below expects that.
        g_syncedFolders.push_back(folder);
        if (folder == g_failFolder) {
            // The caller sees what a real disk error gives: -1 with errno set to EIO.
            errno = EIO;
            return -1;
        }
    }
    return ::fsync(fd);
}

// Every folder a backup makes is synced into its parent before the photo counts as backed up, so
// that a power cut cannot take the backup's path away from a photo the catalogue calls backed up.
// A folder that cannot be synced fails the backup and takes the copy and the folders made back.
TEST_F(BackupThreadTest, FoldersABackupMakesAreSyncedIntoTheirParentsBeforeItCounts) {
    ASSERT_TRUE(m_dir.write("photo.jpg", std::string(100000, 'p')));
    ASSERT_TRUE(m_dir.write("backup/.keep", ""));
    // The paths read from /proc have symbolic links resolved. Without the same step here, a
    // temporary folder reached through a link would match none of them.
    const std::string root = std::filesystem::canonical(m_dir.file("")).string();
    struct Case {
        const char* what;
        const char* name;
        const char* folder;
        const char* fail;                // relative to the test folder; null: no sync fails
        std::vector<const char*> synced; // each synced at least once, relative to the test folder
        const char* left;                // what the test folder's "made" holds after
    };
    // The order matters, since the cases share the folder "made". The second makes it with
    // "backup" inside; the third adds "other", fails and must leave only "backup"; the fourth
    // repeats that request and ends with both. Where "made" itself is new, its parent, the test
    // folder written as "", must be synced as well.
    const Case cases[] = {
        {"sub-folders under the backup folder",
         "sess/day/a.jpg",
         "backup",
         nullptr,
         {"backup/sess/day", "backup/sess", "backup"},
         nullptr},
        {"the backup folder and its parent made too",
         "sess/b.jpg",
         "made/backup",
         nullptr,
         {"made/backup/sess", "made/backup", "made", ""},
         "backup"},
        {"a made folder that cannot be synced",
         "sess/c.jpg",
         "made/other",
         "made/other",
         {"made/other/sess", "made/other"},
         "backup"},
        {"the same backup again, the folder syncing",
         "sess/c.jpg",
         "made/other",
         nullptr,
         {"made/other/sess", "made/other", "made"},
         "backup other"},
    };
    // The empty name gives the root without a trailing slash, the form in which /proc reports it.
    const auto full = [&](const char* relative) { return *relative ? root + "/" + relative : root; };
    run_on_thread([&] {
        WorkerThread worker("qm backup", &backupthread_main);
        Client client;
        LogCapture log(LOGCATEGORY_App);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // Emptied so that each case is judged by its own syncs; a folder synced for an earlier
            // case would otherwise hide one left out now.
            g_syncedFolders.clear();
            g_failFolder = c.fail ? full(c.fail) : std::string();
            filehooks().fsync = &recording_fsync;
            Request request(CAMMSG_Backup);
            fill(request, m_dir, {c.what, "k1", "photo.jpg", c.name, c.folder});
            client.replies.clear();
            ASSERT_TRUE(client.send(worker.id(), 3, request.get()));
            ASSERT_TRUE(client.wait(1));
            // The reply has come, so the copy is over and the hook can go before the disk is
            // looked at.
            filehooks_reset();
            // Built from the path as the request spells it, not from the resolved root, because
            // the log line repeats that spelling.
            const std::string target = m_dir.file(c.folder) + "/" + c.name;
            EXPECT_EQ(client.replies[0].nack(), c.fail != nullptr) << log.text();
            for (const char* folder : c.synced) {
                // Only the presence of each folder is checked, not the order of the syncs or how
                // often they happen.
                EXPECT_NE(std::find(g_syncedFolders.begin(), g_syncedFolders.end(), full(folder)),
                          g_syncedFolders.end())
                    << "not synced: \"" << folder << "\"";
            }
            if (c.fail) {
                EXPECT_TRUE(has_message(log, LOGLEVEL_Error, "failed to back up photo: " + target))
                    << log.text();
                EXPECT_FALSE(m_dir.exists(std::string(c.folder) + "/" + c.name)) << "the copy is taken back";
                EXPECT_FALSE(m_dir.exists(c.folder)) << "the folders made are taken back";
            } else {
                EXPECT_TRUE(has_message(log, LOGLEVEL_Info, "photo backed up: " + target)) << log.text();
                EXPECT_TRUE(same_file(m_dir.file("photo.jpg"), target));
            }
            // Null in the first case, where "made" does not exist yet.
            if (c.left) {
                EXPECT_EQ(m_dir.list("made"), c.left);
            }
        }
    });
    // The fixture resets the hooks but not this name, so it is emptied here.
    g_failFolder.clear();
}

// Behaves like a full disk: nothing is written, and errno says there is no space left.
ssize_t failing_write(int, const void*, size_t) {
    errno = ENOSPC;
    return -1;
}

// Covers a destination that does not exist and one that is to be overwritten: the first must stay
// absent and the second must keep its old bytes, even though replacing it was allowed.
TEST_F(BackupThreadTest, FailedWriteLeavesTheDestinationAsItWas) {
    ASSERT_TRUE(m_dir.write("photo.jpg", std::string(3000000, 'p')));
    ASSERT_TRUE(m_dir.write("backup/earlier.jpg", "the earlier backup"));
    struct Case {
        const char* name;
        bool overwrite;
        const char* content; // null: no file
    };
    const Case cases[] = {{"backup/new.jpg", false, nullptr},
                          {"backup/earlier.jpg", true, "the earlier backup"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        filehooks().write = &failing_write;
        EXPECT_EQ(backup_copy_file(m_dir.file("photo.jpg").c_str(), m_dir.file(c.name).c_str(), c.overwrite),
                  BACKUPCOPY_Failed);
        filehooks_reset();
        // Compared as optionals, so that a missing file and an empty one are told apart: an empty
        // new.jpg left behind would fail.
        EXPECT_EQ(m_dir.read(c.name), c.content ? std::optional<std::string>(c.content) : std::nullopt);
    }
    EXPECT_EQ(m_dir.list("backup"), "earlier.jpg") << "no temporary file is left";
    // With the system's writes again, the copy goes through whole.
    EXPECT_EQ(backup_copy_file(m_dir.file("photo.jpg").c_str(), m_dir.file("backup/new.jpg").c_str(), false),
              BACKUPCOPY_Copied);
    EXPECT_TRUE(same_file(m_dir.file("photo.jpg"), m_dir.file("backup/new.jpg")));
}

} // namespace
} // namespace qm::test
