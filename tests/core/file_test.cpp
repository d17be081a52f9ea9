/*
 * Checks file operations against a real temporary folder: queries, renames, copies, deletes,
 * listings, loads, saves and mapped file buffers. A typical test writes its starting files through
 * TempDir, calls the functions of qm, then compares the bytes on disk, the returned values and the
 * log lines held by a LogCapture. Failures that a disk will not produce on demand are made by
 * putting a lambda in filehooks(), which sets errno and returns -1 in place of the system call.
 * Those hooks, and the counters and event lists they write to, are shared state outside the
 * fixture, so TearDown resets the hooks and the tests clear the counters and lists themselves.
 * Several tests walk a table of cases in which a later row relies on what an earlier row left on
 * disk, so the order of rows matters.
 */
#include "qm/core/file.h"

#include "qm/core/buffer.h"
#include "qm/core/filedata.h"
#include "qm/core/filehooks.h"
#include "qm/core/log.h"
#include "qm/core/path.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"
#include "support/core_fixture.h"
#include "support/logcapture.h"
#include "support/stringtext.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <thread>
#include <vector>
#include <vector>

namespace qm {
namespace {

using qm::test::bytes_of;
using qm::test::text_of;
using test::AssertCapture;
using test::LogCapture;
using test::TempDir;

// googletest builds a new fixture object for each test, so each test starts with its own TempDir
// and cannot see files another test wrote.
class FileTest : public test::CoreTest {
protected:
    void TearDown() override {
        // A hook put in by a test would outlive it and make the next test's writes or renames
        // fail, so the reset comes here, where it runs even after an ASSERT has left the test
        // early.
        filehooks_reset();
        test::CoreTest::TearDown();
    }
    std::string path(const std::string& name) const { return dir.file(name); }
    TempDir dir;
};

// The errno a test's exclusive rename fails with.
int s_refusal = 0;

void set_mtime(const std::string& file, time_t seconds) {
    // The first entry is the access time, the second the modification time. The extra half second
    // shows what becomes of the fraction: fields in whole seconds must give just `seconds`, while
    // a nanosecond stamp must end in 500000000.
    timespec times[2] = {{seconds, 0}, {seconds, 500000000}};
    // ASSERT_EQ returns from this helper alone. The calling test is marked as failed but runs on.
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// The names in the folder that look like temporary siblings.
std::vector<std::string> temp_files(const TempDir& dir, const std::string& sub = "") {
    std::vector<std::string> out;
    // The listing is one string with a space between names, so the split below holds only while
    // test files have no spaces in their names.
    std::string names = dir.list(sub);
    size_t pos = 0;
    while (pos < names.size()) {
        size_t end = names.find(' ', pos);
        // The last name has no space after it. Its end is then the length of the string, and pos =
        // end + 1 goes past that length and ends the loop.
        if (end == std::string::npos) end = names.size();
        const std::string name = names.substr(pos, end - pos);
        // The length test comes first so that substr never gets a start before the beginning of a
        // short name. A file called just ".tmp" is not counted.
        if (name.size() > 4 && name.substr(name.size() - 4) == ".tmp") out.push_back(name);
        pos = end + 1;
    }
    return out;
}

// ---- queries and file-system operations ----

TEST_F(FileTest, QueryReportsFilesFoldersAndMissingPaths) {
    ASSERT_TRUE(dir.write("five.bin", "12345"));
    set_mtime(path("five.bin"), 1700000000);
    LogCapture log(LOGCATEGORY_File, LOGLEVEL_Trace);
    struct Case {
        std::string path;
        fileinfo_t expected;
    };
    // A folder reports size 0 and time 0 although the file system has values for both. A missing
    // path and an empty one give the same all-false, all-zero result.
    const Case cases[] = {
        {path("five.bin"), {true, false, 5, 1700000000}},
        {dir.path(), {true, true, 0, 0}},
        {path("missing"), {false, false, 0, 0}},
        {"", {false, false, 0, 0}},
    };
    for (const auto& c : cases) {
        fileinfo_t info;
        filesys_query(info, c.path.c_str());
        EXPECT_EQ(info.exists, c.expected.exists) << c.path;
        EXPECT_EQ(info.is_dir, c.expected.is_dir) << c.path;
        EXPECT_EQ(info.size, c.expected.size) << c.path;
        EXPECT_EQ(info.timestamp, c.expected.timestamp) << c.path;
        EXPECT_EQ(filesys_exists(c.path.c_str()), c.expected.exists) << c.path;
    }
    // The loop asks twice about this path, through filesys_query and through filesys_exists, and
    // each of the two calls leaves one trace line.
    EXPECT_EQ(log.count(LOGLEVEL_Trace, "filesys query: " + path("five.bin")), 2u) << log.text();
}

TEST_F(FileTest, RenameReplacesTheTargetAndIsQuietForAMissingSource) {
    ASSERT_TRUE(dir.write("a", "new"));
    ASSERT_TRUE(dir.write("b", "old"));
    LogCapture log(LOGCATEGORY_File);
    // A missing source is a plain false with nothing logged, while the rename into a missing
    // folder further down is logged as an error. Callers can thus try a rename without first
    // checking that the source is there.
    EXPECT_FALSE(filesys_rename(path("missing").c_str(), path("b").c_str()));
    EXPECT_TRUE(log.lines().empty()) << log.text();

    // The same operation through the overload that takes String instead of a C string.
    EXPECT_TRUE(filesys_rename(string_make(path("a").c_str()), string_make(path("b").c_str())));
    EXPECT_EQ(dir.read("b"), "new");
    EXPECT_FALSE(dir.exists("a"));
    EXPECT_EQ(log.count(LOGLEVEL_Trace, "filesys rename: " + path("a") + " -> " + path("b")), 1u);

    EXPECT_FALSE(filesys_rename(path("b").c_str(), path("no/such/folder/b").c_str()));
    // The number and the text in the message are those of errno, here ENOENT. The expected lines
    // in these tests are therefore tied to Linux error numbers and their English texts.
    EXPECT_EQ(log.count(LOGLEVEL_Error, "file rename error: generic : 2 (No such file or directory)"), 1u)
        << log.text();
    EXPECT_EQ(dir.read("b"), "new");
}

TEST_F(FileTest, ExclusiveMoveTakesOnlyAFreeNameAndNeverReplacesAFile) {
    ASSERT_TRUE(dir.write("taken", "keep me"));
    // err is the value filesys_move_exclusive returns: 0 for a move that was made, otherwise the
    // errno of the refusal.
    struct Case {
        std::string to;
        int err;
    };
    const Case cases[] = {
        {path("free"), 0},
        {path("taken"), EEXIST},
        {path("."), EEXIST}, // a folder has the name too
        {path("no/such/folder/x"), ENOENT},
        {"", ENOENT},
    };
    for (const Case& c : cases) {
        // Written again in each round, because the row that succeeds takes the file away and the
        // next row needs a source.
        ASSERT_TRUE(dir.write("whole", "new bytes"));
        EXPECT_EQ(filesys_move_exclusive(path("whole").c_str(), c.to.c_str()), c.err) << c.to;
        // A refused move leaves the file under its old name.
        EXPECT_EQ(dir.exists("whole"), c.err != 0) << c.to;
    }
    EXPECT_EQ(dir.read("free"), "new bytes");
    EXPECT_EQ(dir.read("taken"), "keep me");
}

TEST_F(FileTest, ExclusiveMoveFallsBackToALinkWhereTheFileSystemCannotRenameThatWay) {
    ASSERT_TRUE(dir.write("taken", "keep me"));
    for (const int refusal : {EINVAL, ENOSYS, EOPNOTSUPP}) {
        // The lambda captures nothing. The errno it must fail with reaches it through s_refusal,
        // which is set just below, before the first move calls the hook.
        filehooks().rename_exclusive = [](const char*, const char*) {
            errno = s_refusal;
            return -1;
        };
        s_refusal = refusal;
        ASSERT_TRUE(dir.write("whole", "new bytes"));
        // The way through a link must keep the promise of the exclusive rename: a taken name gives
        // EEXIST, and both files stay as they were.
        EXPECT_EQ(filesys_move_exclusive(path("whole").c_str(), path("taken").c_str()), EEXIST) << refusal;
        EXPECT_EQ(dir.read("taken"), "keep me") << refusal;
        EXPECT_EQ(dir.read("whole"), "new bytes") << refusal;
        EXPECT_EQ(filesys_move_exclusive(path("whole").c_str(), path("free").c_str()), 0) << refusal;
        EXPECT_EQ(dir.read("free"), "new bytes") << refusal;
        // A link gives the file a second name, so the old name has to be removed as a separate
        // step for the result to be a move.
        EXPECT_FALSE(dir.exists("whole")) << "the old name goes: " << refusal;
        // Frees the name for the next errno in the list. Otherwise the second round would get
        // EEXIST where it expects 0.
        ASSERT_EQ(::unlink(path("free").c_str()), 0);
    }
    // Any other failure is reported as it is, without a link.
    filehooks().rename_exclusive = [](const char*, const char*) {
        errno = EIO;
        return -1;
    };
    // The last round moved "whole" away, so an attempt to link it would end in ENOENT. Getting the
    // hook's EIO back shows that the error was passed on directly.
    EXPECT_EQ(filesys_move_exclusive(path("whole").c_str(), path("free").c_str()), EIO);
    EXPECT_FALSE(dir.exists("free"));
}

TEST_F(FileTest, ConcurrentExclusiveMovesToOneNameHaveOneWinner) {
    constexpr int k_movers = 8;
    for (int i = 0; i < k_movers; ++i)
        ASSERT_TRUE(dir.write("copy" + std::to_string(i), "copy " + std::to_string(i)));
    // Several threads add to these two counters, so they are atomic. googletest checks are left to
    // the main thread, after the joins.
    std::atomic<int> winners{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> movers;
    for (int i = 0; i < k_movers; ++i)
        movers.emplace_back([&, i] {
            // The index i is captured by value because the loop changes it while the threads
            // start. The rest is captured by reference, which holds because the threads are joined
            // before the test returns.
            const int err =
                filesys_move_exclusive(path("copy" + std::to_string(i)).c_str(), path("name").c_str());
            if (err == 0) ++winners;
            if (err == EEXIST) ++refused;
        });
    for (std::thread& mover : movers)
        mover.join();
    EXPECT_EQ(winners.load(), 1);
    // With eight movers, seven must see EEXIST. A loser with some other errno would be counted
    // nowhere and leave the sum at six or less.
    EXPECT_EQ(refused.load(), k_movers - 1);
    const auto bytes = dir.read("name");
    ASSERT_TRUE(bytes.has_value());
    // rfind with position 0 can match only at the start, so this is a test for the prefix "copy ".
    // Which mover won is left open.
    EXPECT_EQ(bytes->rfind("copy ", 0), 0u) << *bytes;
}

TEST_F(FileTest, TemporaryNamesAreOnlyThoseOfTheProgramsOwnSaves) {
    struct Case {
        const char* name;
        bool temporary;
        // The length of the file name the temporary belongs to, without the dot that follows it.
        // "TWP_1.jpg.part" gives 9, the length of "TWP_1.jpg".
        size_t owner_length;
    };
    // Two forms count as temporary: a name followed by a dot, a UUID and ".tmp", or a name
    // followed by ".part". Hexadecimal digits may be upper or lower case, and there must be at
    // least one character before the suffix, so ".part" alone is refused.
    const Case cases[] = {
        {"TWP_1.jpg.0a1b2c3d-0000-1000-8000-00163e5e6c00.tmp", true, 9},
        {"orvanta6_options.json.0A1B2C3D-0000-1000-8000-00163E5E6C00.tmp", true, 21},
        {"TWP_1.jpg.part", true, 9},
        {"notes.tmp", false, 0},
        {"TWP_1.jpg.0a1b2c3d-0000-1000-8000-00163e5e6c0.tmp", false, 0},  // one digit short
        {"TWP_1.jpg.0a1b2c3d-0000-1000-8000-00163e5e6c0g.tmp", false, 0}, // not a digit
        {"TWP_1.jpg_0a1b2c3d-0000-1000-8000-00163e5e6c00.tmp", false, 0}, // no dot before it
        {".0a1b2c3d-0000-1000-8000-00163e5e6c00.tmp", false, 0},          // no name it was for
        {".part", false, 0},
        {"TWP_1.jpg", false, 0},
    };
    for (const Case& c : cases) {
        // The start value 99 is no expected length, so a rejected name passes only if the function
        // itself writes 0 to the out-parameter.
        size_t owner = 99;
        EXPECT_EQ(filesys_is_temporary_name(c.name, &owner), c.temporary) << c.name;
        EXPECT_EQ(owner, c.owner_length) << c.name;
    }
}

TEST_F(FileTest, LeftoverRemovalTakesOnlyTemporaryFilesAndTheEmptyClaimsBesideThem) {
    const std::string uuid = "0a1b2c3d-0000-1000-8000-00163e5e6c00";
    struct Case {
        std::string name;
        std::string bytes;
        bool removed;
    };
    // The two suffixes follow different rules. A UUID ".tmp" goes whatever stands beside it, as B
    // shows. A ".part" goes only with an empty file of its owner's name beside it, as D shows
    // against E and F. An empty file goes only when a temporary for it exists, so C.jpg stays.
    const Case cases[] = {
        {"A.jpg." + uuid + ".tmp", "half a photo", true},
        {"A.jpg", "", true}, // an older version's claim beside a temporary file
        {"B.jpg." + uuid + ".tmp", "a whole copy", true},
        {"B.jpg", "the photo", false}, // a photo is never touched
        {"C.jpg", "", false},          // an empty file with nothing beside it may be the user's
        {"D.jpg.part", "part of a transfer", true},
        {"D.jpg", "", true},
        {"E.jpg.part", "a file of another program", false}, // no empty claim beside it
        {"E.jpg", "the photo", false},
        {"F.part", "another program's download", false},
        {"front/G.nef." + uuid + ".tmp", "in a sub-folder", true},
        {"front/G.nef", "", true},
        {"notes.tmp", "the user's", false},
    };
    for (const Case& c : cases)
        ASSERT_TRUE(dir.write("photos/" + c.name, c.bytes)) << c.name;
    // A link is never followed: the folder it points to is not this folder's.
    ASSERT_TRUE(dir.write("elsewhere/H.jpg." + uuid + ".tmp", "not ours to judge"));
    // Set inside the folder that is cleaned recursively. Following it would delete a file whose
    // name passes the temporary test, so the check on "elsewhere" below would catch it.
    ASSERT_EQ(::symlink(path("elsewhere").c_str(), path("photos/linked").c_str()), 0);

    // The expected count comes from the table, and removed claims count like removed temporaries:
    // two files for A, one for B, two for D and two for G make 7.
    u32 expected = 0;
    for (const Case& c : cases)
        expected += c.removed ? 1 : 0;
    EXPECT_EQ(filesys_remove_leftovers(path("photos").c_str(), true), expected);
    for (const Case& c : cases)
        EXPECT_EQ(dir.exists("photos/" + c.name), !c.removed) << c.name;
    EXPECT_TRUE(dir.exists("elsewhere/H.jpg." + uuid + ".tmp"));
    // Nothing is left to remove the second time.
    EXPECT_EQ(filesys_remove_leftovers(path("photos").c_str(), true), 0u);

    // Without sub-folders only the folder's own files go.
    ASSERT_TRUE(dir.write("data/options.json." + uuid + ".tmp", "{}"));
    ASSERT_TRUE(dir.write("data/sub/I.jpg." + uuid + ".tmp", "stays"));
    // The slash at the end of the folder path is accepted. The result is 1, since the file in
    // "data/sub" is neither removed nor counted.
    EXPECT_EQ(filesys_remove_leftovers((path("data") + "/").c_str(), false), 1u);
    EXPECT_TRUE(dir.exists("data/sub/I.jpg." + uuid + ".tmp"));
    // A missing folder gives 0, the same answer as a folder with nothing to remove.
    EXPECT_EQ(filesys_remove_leftovers(path("missing").c_str(), true), 0u);
}

TEST_F(FileTest, CopyOverwritesTheTargetThroughATemporarySibling) {
    ASSERT_TRUE(dir.write("from", "fresh bytes"));
    ASSERT_TRUE(dir.write("to", "previous"));
    // A mode that differs from the usual one for new files, so the check on st_mode shows that the
    // target takes the permissions of the source.
    ASSERT_EQ(chmod(path("from").c_str(), 0640), 0);
    LogCapture log(LOGCATEGORY_File);
    // filesys_copy takes the target first and the source second, the reverse of filesys_rename.
    // Swapping them would overwrite the source.
    EXPECT_TRUE(filesys_copy(path("to").c_str(), path("from").c_str()));
    EXPECT_EQ(dir.read("to"), "fresh bytes");
    EXPECT_EQ(dir.read("from"), "fresh bytes");
    EXPECT_EQ(log.count(LOGLEVEL_Trace, "filesys copy: " + path("from") + " -> " + path("to")), 1u)
        << log.text();
    EXPECT_TRUE(temp_files(dir).empty());
    struct stat st {};
    ASSERT_EQ(stat(path("to").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // Unlike filesys_rename, a copy from a missing source is logged as an error.
    EXPECT_FALSE(filesys_copy(path("to").c_str(), path("missing").c_str()));
    EXPECT_EQ(log.count(LOGLEVEL_Error, "file copy error: generic : 2 (No such file or directory)"), 1u);
    // A folder cannot be copied with this call. It fails with EISDIR, number 21, instead of
    // copying the tree.
    EXPECT_FALSE(filesys_copy(path("to").c_str(), dir.path().c_str()));
    EXPECT_EQ(log.count(LOGLEVEL_Error, "file copy error: generic : 21 (Is a directory)"), 1u) << log.text();
}

TEST_F(FileTest, FailedCopyLeavesTheTargetAsItWas) {
    // 3 << 20 is 3145728 bytes, far more than the old target holds, so the source and the target
    // cannot be mistaken for each other.
    ASSERT_TRUE(dir.write("from", std::string(3 << 20, 'n')));
    ASSERT_TRUE(dir.write("to", "the good copy"));
    // No write gets through, as on a full disk. The copy must then remove its temporary and never
    // reach the step that replaces the target.
    filehooks().write = [](int, const void*, size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    LogCapture log(LOGCATEGORY_File);
    EXPECT_FALSE(filesys_copy(path("to").c_str(), path("from").c_str()));
    EXPECT_EQ(dir.read("to"), "the good copy");
    EXPECT_TRUE(temp_files(dir).empty()) << dir.list();
    EXPECT_EQ(log.count(LOGLEVEL_Error, "file copy error: generic : 28 (No space left on device)"), 1u)
        << log.text();
}

TEST_F(FileTest, DeleteRemovesFilesAndFoldersButNotWhatALinkPointsTo) {
    ASSERT_TRUE(dir.write("file", "x"));
    ASSERT_TRUE(dir.write("tree/a/b/c.txt", "deep"));
    ASSERT_TRUE(dir.write("kept/inside.txt", "keep me"));
    ASSERT_EQ(symlink(path("kept").c_str(), path("link").c_str()), 0);
    LogCapture log(LOGCATEGORY_File);
    // Deleting something that is not there returns false without a log line, and so does the empty
    // path.
    EXPECT_FALSE(filesys_delete(path("missing").c_str()));
    EXPECT_FALSE(filesys_delete(""));
    EXPECT_TRUE(log.lines().empty()) << log.text();

    EXPECT_TRUE(filesys_delete(path("file").c_str()));
    EXPECT_EQ(log.count(LOGLEVEL_Trace, "filesys delete: " + path("file")), 1u);
    EXPECT_TRUE(filesys_delete(string_make(path("tree").c_str())));
    // A folder is logged with its own wording, once for the top of the tree.
    EXPECT_EQ(log.count(LOGLEVEL_Trace, "filesys delete dir: " + path("tree")), 1u) << log.text();
    // The link points to a folder. Only the link itself may go, which the last check proves by
    // reading the file inside "kept".
    EXPECT_TRUE(filesys_delete(path("link").c_str()));
    EXPECT_FALSE(dir.exists("file"));
    EXPECT_FALSE(dir.exists("tree"));
    EXPECT_FALSE(dir.exists("link"));
    EXPECT_EQ(dir.read("kept/inside.txt"), "keep me");
}

TEST_F(FileTest, MkdirCreatesParentsAndIsQuietForAnExistingFolder) {
    ASSERT_TRUE(dir.write("plain", "x"));
    LogCapture log(LOGCATEGORY_File, LOGLEVEL_Error);
    struct Case {
        // One row of the table. result is true when the call made a folder; a folder that already
        // exists gives false but is no error, so error stays null.
        std::string path;
        bool result;
        const char* error; // expected Error line, or null
    };
    // The rows build on each other: the first creates a/b/c, and the next two find it there, once
    // with a slash at the end. A doubled slash is tolerated, so "x//y/" makes x/y, which is
    // checked after the loop.
    const Case cases[] = {
        {path("a/b/c"), true, nullptr},
        {path("a/b/c"), false, nullptr},
        {path("a/b/c/"), false, nullptr},
        {path("x//y/"), true, nullptr},
        {dir.path(), false, nullptr},
        {"", false, nullptr},
        {path("plain/sub"), false, "file mkdir error: generic : 20 (Not a directory)"},
    };
    for (const auto& c : cases) {
        // Lines from the row before would otherwise spoil both the count of one and the check for
        // an empty log.
        log.clear();
        EXPECT_EQ(filesys_mkdir(c.path.c_str()), c.result) << c.path;
        if (c.error)
            EXPECT_EQ(log.count(LOGLEVEL_Error, c.error), 1u) << c.path << "\n" << log.text();
        else
            EXPECT_TRUE(log.lines().empty()) << c.path << "\n" << log.text();
    }
    struct stat st {};
    EXPECT_TRUE(stat(path("x/y").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

TEST_F(FileTest, FolderSyncSyncsTheFolderItselfAndLogsWhatFails) {
    ASSERT_TRUE(dir.write("plain", "x"));
    // Both are static so that the lambda below can use them without capturing anything.
    static int s_fsyncErrno = 0;
    static std::vector<std::string> synced;
    filehooks().fsync = [](int fd) {
        struct stat st {};
        fstat(fd, &st);
        // fstat tells what the descriptor stands for, so the list shows whether the folder itself
        // was synced or a file in it.
        synced.push_back(S_ISDIR(st.st_mode) ? "folder" : "file");
        if (s_fsyncErrno == 0) return ::fsync(fd);
        errno = s_fsyncErrno;
        return -1;
    };
    struct Case {
        const char* what;
        std::string folder;
        int fsyncErrno; // what the folder's fsync fails with; 0 when it succeeds
        bool result;
        std::vector<std::string> synced;
        std::string error; // the expected Error line; "" for none
    };
    // EINVAL counts as success, since a file system that cannot sync folders is no failure of the
    // caller. For the missing folder and the plain file the expected list is empty: the error
    // comes before fsync is reached. The empty path fails with no log line.
    const Case cases[] = {
        {"a folder", dir.path(), 0, true, {"folder"}, ""},
        {"a file system that cannot sync folders", dir.path(), EINVAL, true, {"folder"}, ""},
        {"a failing sync",
         dir.path(),
         EIO,
         false,
         {"folder"},
         "folder sync error: " + dir.path() + " : 5 (Input/output error)"},
        {"a missing folder",
         path("missing"),
         0,
         false,
         {},
         "folder sync error: " + path("missing") + " : 2 (No such file or directory)"},
        {"a file",
         path("plain"),
         0,
         false,
         {},
         "folder sync error: " + path("plain") + " : 20 (Not a directory)"},
        {"no path", "", 0, false, {}, ""},
    };
    LogCapture log(LOGCATEGORY_File, LOGLEVEL_Error);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        synced.clear();
        // The hook reads this during the call on the next line. With 0 the real fsync runs.
        s_fsyncErrno = c.fsyncErrno;
        EXPECT_EQ(filesys_sync_folder(c.folder.c_str()), c.result);
        EXPECT_EQ(synced, c.synced);
        if (c.error.empty())
            EXPECT_TRUE(log.lines().empty()) << log.text();
        else
            EXPECT_EQ(log.count(LOGLEVEL_Error, c.error), 1u) << log.text();
    }
}

TEST_F(FileTest, FreeSpaceIsKnownForExistingPathsOnly) {
    EXPECT_GT(filesys_free_space(dir.path().c_str()), 0u);
    // Zero means unknown as well as full, so a caller cannot tell the two apart from the result
    // alone.
    EXPECT_EQ(filesys_free_space(""), 0u);
    EXPECT_EQ(filesys_free_space(path("missing/x").c_str()), 0u);
}

TEST_F(FileTest, ListGivesSortedFilesAndNeverFollowsFolderLinks) {
    ASSERT_TRUE(dir.write("b.txt", "b"));
    ASSERT_TRUE(dir.write("a.txt", "a"));
    ASSERT_TRUE(dir.write("sub/deep/c.txt", "c"));
    ASSERT_TRUE(dir.write("sub/b.txt", "b"));
    ASSERT_EQ(mkdir(path("empty").c_str(), 0777), 0);
    // A link back to the top folder. A recursive listing that followed it would find the same
    // files again and again under longer and longer paths.
    ASSERT_EQ(symlink(dir.path().c_str(), path("sub/loop").c_str()), 0);
    ASSERT_EQ(symlink(path("a.txt").c_str(), path("z_link").c_str()), 0);
    ASSERT_EQ(symlink(path("missing").c_str(), path("dangling").c_str()), 0);

    struct Case {
        bool recursive;
        std::vector<std::string> expected;
    };
    // A link to a file is listed under its own name, as z_link. The dangling link, the link to a
    // folder and the folders themselves do not appear in either list.
    const Case cases[] = {
        {false, {path("a.txt"), path("b.txt"), path("z_link")}},
        {true, {path("a.txt"), path("b.txt"), path("sub/b.txt"), path("sub/deep/c.txt"), path("z_link")}},
    };
    for (const auto& c : cases) {
        Stringarray list;
        EXPECT_TRUE(filesys_list(dir.path().c_str(), c.recursive, list));
        std::vector<std::string> got;
        for (u64 i = 0; i < stringarray_size(list); ++i)
            got.push_back(text_of(stringarray_get(list, i)));
        EXPECT_EQ(got, c.expected) << "recursive " << c.recursive;
        // The flag is part of the result: the list is marked as sorted, in line with the order
        // compared above.
        EXPECT_TRUE(list.array.is_sorted);
    }
    Stringarray none;
    EXPECT_FALSE(filesys_list(path("a.txt").c_str(), true, none));
    // An existing folder without files also gives false, so false means that nothing was listed
    // and does not prove an error.
    EXPECT_FALSE(filesys_list(path("empty").c_str(), true, none));
    EXPECT_FALSE(filesys_list(path("missing").c_str(), false, none));
    EXPECT_EQ(stringarray_size(none), 0u);
}

// ---- open files ----

TEST_F(FileTest, OpenChoosesTheModeAndRecordsSizeAndTime) {
    ASSERT_TRUE(dir.write("data", "0123456789"));
    set_mtime(path("data"), 1600000000);
    LogCapture log(LOGCATEGORY_File);
    FileScope file;
    ASSERT_TRUE(file_open(file, path("data").c_str(), FILEFLAG_Read));
    EXPECT_TRUE(file_is_open(file));
    EXPECT_EQ(file_size(file), 10u);
    EXPECT_EQ(file.timestamp, 1600000000);
    EXPECT_EQ(file.flags, u32(FILEFLAG_Read));
    // Four zeroed bytes for a read of three leave a terminator in place, which EXPECT_STREQ needs.
    char first[4] = {};
    EXPECT_EQ(std::fread(first, 1, 3, file_handle(file)), 3u);
    EXPECT_STREQ(first, "012");
    EXPECT_EQ(log.count(LOGLEVEL_Trace, "filesys open (mode rb): " + path("data")), 1u) << log.text();

    // The object still holds the file opened for reading. file_open must cope with that and give
    // it the new handle.
    ASSERT_TRUE(file_open(file, path("data").c_str(), FILEFLAG_Write | FILEFLAG_Append));
    std::fputs("AB", file_handle(file));
    // fputs only fills the stdio buffer, so the two letters are sure to be on disk only after the
    // close. The object then goes back to size 0.
    file_close(file);
    EXPECT_FALSE(file_is_open(file));
    EXPECT_EQ(file.size, 0u);
    EXPECT_EQ(dir.read("data"), "0123456789AB");
    EXPECT_EQ(log.count(LOGLEVEL_Trace, "filesys open (mode ab): " + path("data")), 1u);

    // Write without Append opens with "wb", which empties the file at once, so closing without a
    // write leaves zero bytes.
    ASSERT_TRUE(file_open(file, string_make(path("data").c_str()), FILEFLAG_Write));
    file_close(file);
    EXPECT_EQ(dir.read("data"), "");
    EXPECT_EQ(log.count(LOGLEVEL_Trace, "filesys open (mode wb): " + path("data")), 1u);
}

TEST_F(FileTest, OpenFailsWithTheReasonLogged) {
    ASSERT_TRUE(dir.write("sub/x", "x"));
    struct Case {
        std::string path;
        u32 flags;
        u32 level;
        std::string message;
    };
    // The level depends on the reason: a missing file is an ordinary outcome and logged as
    // Verbose, while a folder in place of a file or a path that cannot be created is an Error.
    const Case cases[] = {
        {path("missing"), FILEFLAG_Read, LOGLEVEL_Verbose, "file does not exist: " + path("missing")},
        {path("sub"), FILEFLAG_Read, LOGLEVEL_Error, "file is actually a directory: " + path("sub")},
        {path("nofolder/new"), FILEFLAG_Write, LOGLEVEL_Error,
         "failed to open file: " + path("nofolder/new")},
    };
    for (const auto& c : cases) {
        LogCapture log(LOGCATEGORY_File);
        FileScope file;
        EXPECT_FALSE(file_open(file, c.path.c_str(), c.flags)) << c.path;
        EXPECT_FALSE(file_is_open(file));
        EXPECT_EQ(log.count(c.level, c.message), 1u) << log.text();
    }
    // Without FILEFLAG_CreateFolders a failed open for writing must not leave the parent folder
    // behind.
    EXPECT_FALSE(dir.exists("nofolder"));
}

TEST_F(FileTest, OpenWithCreateFoldersMakesTheMissingFolders) {
    FileScope file;
    ASSERT_TRUE(file_open(file, path("new/deep/file.txt").c_str(), FILEFLAG_Write | FILEFLAG_CreateFolders));
    std::fputs("hello", file_handle(file));
    file_close(file);
    EXPECT_EQ(dir.read("new/deep/file.txt"), "hello");
}

TEST_F(FileTest, SizeAndHandleOfAClosedFileAreReported) {
    expectAssertions();
    AssertCapture asserts;
    FileScope file;
    EXPECT_EQ(file_size(file), 0u);
    EXPECT_EQ(file_handle(file), nullptr);
    // One assertion from each of the two calls. They still return, with 0 and a null handle, so a
    // caller that goes on after the assertion gets defined values.
    EXPECT_EQ(asserts.count(), 2u);
    EXPECT_NE(asserts.last().find("obj.fp != nullptr"), std::string::npos) << asserts.last();
}

// ---- loading ----

TEST_F(FileTest, LoadReadsTheWholeFileWithItsTime) {
    // The length is given because of the zero byte in the middle: a plain C string would end after
    // its first two bytes. Loading into a buffer must keep that byte.
    ASSERT_TRUE(dir.write("photo.jpg", std::string("\xFF\xD8\x00\x01 bytes", 9)));
    set_mtime(path("photo.jpg"), 1650000000);
    BufferScope buffer;
    s64 timestamp = 0;
    ASSERT_TRUE(file_load_buffer(path("photo.jpg").c_str(), buffer, &timestamp));
    EXPECT_EQ(bytes_of(buffer), std::string("\xFF\xD8\x00\x01 bytes", 9));
    EXPECT_EQ(timestamp, 1650000000);

    ASSERT_TRUE(dir.write("text.json", "{\"a\":1}"));
    String loaded;
    // The timestamp argument may be null when the caller does not need it.
    ASSERT_TRUE(file_load_string(string_make(path("text.json").c_str()), loaded, nullptr));
    EXPECT_EQ(text_of(loaded), "{\"a\":1}");
    EXPECT_EQ(string_length(loaded), 7u);
}

// A load writes the file's bytes over whatever the destination held: its own block when that has
// room, a new block otherwise; a block shared with a copy is never written.
TEST_F(FileTest, LoadGivesExactlyTheFilesBytesWhateverTheDestinationHeld) {
    const std::string small = "short file";
    std::string large(300000, '\0');
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = char('a' + i % 26);
    ASSERT_TRUE(dir.write("small.txt", small));
    ASSERT_TRUE(dir.write("large.txt", large));
    struct Case {
        const char* what;
        std::string before; // the destination's content before the load
        bool shared;        // a copy holds the destination's block
        const char* file;
        // A reference to small or large above, which both outlive the table, so the 300000 bytes
        // are not copied for each row.
        const std::string& expected;
    };
    // The fourth row separates room from ownership: a block of 400000 bytes could hold the file,
    // but a copy shares it, so the load must take another block.
    const Case cases[] = {
        {"empty into small", "", false, "small.txt", small},
        {"longer own block reused", std::string(5000, 'X'), false, "small.txt", small},
        {"shorter own block grown", "previous text", false, "large.txt", large},
        {"shared block left to its copy", std::string(400000, 'Y'), true, "large.txt", large},
        {"shared block, shorter file", std::string(5000, 'Z'), true, "small.txt", small},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        String loaded(c.before.c_str());
        String copy;
        if (c.shared) {
            copy = loaded;
            // Copying shares the block, and the case depends on it. Without this check the later
            // test of the copy would also pass for two separate blocks and prove nothing.
            ASSERT_EQ(copy.mem, loaded.mem) << "the copy does not share the block";
        }
        ASSERT_TRUE(file_load_string(path(c.file).c_str(), loaded, nullptr));
        EXPECT_EQ(string_length(loaded), c.expected.size());
        // Compared inside EXPECT_TRUE so that a failure prints a sentence and not up to 300000
        // characters twice.
        EXPECT_TRUE(text_of(loaded) == c.expected) << "the loaded text is not the file's";
        // The terminator must follow the new text directly. In a reused longer block the byte at
        // that place was an 'X' before the load.
        EXPECT_EQ(string_cstr(loaded)[c.expected.size()], 0);
        if (c.shared) {
            EXPECT_TRUE(text_of(copy) == c.before) << "the load wrote into a shared block";
        }

        BufferScope buffer;
        BufferScope buffer_copy;
        // The first row leaves the buffer as it was constructed, so the load also meets a
        // destination that was never filled.
        if (!c.before.empty()) {
            ASSERT_TRUE(buffer_set(buffer, c.before.data(), c.before.size()));
        }
        if (c.shared) {
            ASSERT_TRUE(buffer_copy_owned(buffer_copy, buffer));
            ASSERT_EQ(buffer_copy.mem, buffer.mem) << "the copy does not share the block";
        }
        ASSERT_TRUE(file_load_buffer(path(c.file).c_str(), buffer, nullptr));
        EXPECT_TRUE(bytes_of(buffer) == c.expected) << "the loaded buffer is not the file's bytes";
        if (c.shared) {
            EXPECT_TRUE(bytes_of(buffer_copy) == c.before) << "the load wrote into a shared block";
        }
    }
}

// A file that reads shorter than its size (a kernel attribute file announces a whole page) fails
// the load, and what was read is all the destination shows: nothing of its earlier content.
TEST_F(FileTest, AShortReadFailsAndShowsOnlyTheBytesRead) {
    const char* attribute = "/sys/devices/system/cpu/online";
    struct stat st {};
    std::string actual;
    {
        FILE* fp = std::fopen(attribute, "rb");
        if (!fp || ::stat(attribute, &st) != 0) {
            if (fp) std::fclose(fp);
            // FAIL leaves the test at once, which is why an open handle is closed in the line
            // before it.
            FAIL() << attribute << " is not readable: every Linux machine has it";
        }
        char chunk[4096];
        size_t n = 0;
        // The true length is found by reading until fread gives 0, since the size from stat is the
        // very number that cannot be relied on here.
        while ((n = std::fread(chunk, 1, sizeof chunk, fp)) > 0)
            actual.append(chunk, n);
        std::fclose(fp);
    }
    ASSERT_FALSE(actual.empty()) << attribute << " reads empty";
    // The test needs a file that holds less than it announces. If that stopped being so, both
    // loads would succeed and the expectations below would make no sense.
    ASSERT_GT(u64(st.st_size), actual.size()) << attribute << " no longer announces more than it holds";

    LogCapture log(LOGCATEGORY_File, LOGLEVEL_Error);
    // Longer than the content of the attribute, so any part of the old text that survived the load
    // would show up as a run of 'X'.
    String loaded(std::string(8192, 'X').c_str());
    EXPECT_FALSE(file_load_string(attribute, loaded, nullptr));
    EXPECT_EQ(text_of(loaded), actual);
    EXPECT_EQ(string_length(loaded), actual.size());

    BufferScope buffer;
    ASSERT_TRUE(buffer_set(buffer, std::string(8192, 'X').data(), 8192));
    EXPECT_FALSE(file_load_buffer(attribute, buffer, nullptr));
    EXPECT_EQ(bytes_of(buffer), actual);

    // Built from the measured values. If the file held 4 bytes and announced 4096, the line would
    // read "size mismatch: 4, expected 4096".
    const std::string mismatch = "failed to load file (size mismatch: " + std::to_string(actual.size()) +
                                 ", expected " + std::to_string(st.st_size) +
                                 ", err unexpected end of file): " + attribute;
    // One line for the load into a String and one for the load into a buffer.
    EXPECT_EQ(log.count(LOGLEVEL_Error, mismatch), 2u) << log.text();
}

TEST_F(FileTest, LoadingAZeroSizeFileGivesEmptyContent) {
    ASSERT_TRUE(dir.write("empty", ""));
    set_mtime(path("empty"), 1234567890);
    LogCapture log(LOGCATEGORY_File, LOGLEVEL_Warning);
    BufferScope buffer;
    buffer_set(buffer, "previous", 8);
    s64 timestamp = 0;
    // A file of zero size is a success with a warning. The old content is dropped and the file's
    // time is still handed out, unlike a missing file, which leaves the destination alone.
    EXPECT_TRUE(file_load_buffer(path("empty").c_str(), buffer, &timestamp));
    EXPECT_EQ(buffer_num_bytes(buffer), 0u);
    EXPECT_EQ(timestamp, 1234567890);

    String loaded("previous");
    EXPECT_TRUE(file_load_string(path("empty").c_str(), loaded, nullptr));
    EXPECT_TRUE(string_is_empty(loaded));
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "file is zero sized: " + path("empty")), 2u) << log.text();
}

TEST_F(FileTest, LoadOfAMissingFileFailsQuietly) {
    LogCapture log(LOGCATEGORY_File, LOGLEVEL_Verbose);
    BufferScope buffer;
    buffer_set(buffer, "kept", 4);
    EXPECT_FALSE(file_load_buffer(path("missing").c_str(), buffer, nullptr));
    // The load fails before it touches the destination, so a caller can keep using what it had.
    EXPECT_EQ(bytes_of(buffer), "kept");
    EXPECT_EQ(log.count(LOGLEVEL_Verbose, "file does not exist: " + path("missing")), 1u);
    TextfileScope textfile;
    EXPECT_FALSE(textfile_load(textfile, path("missing").c_str()));
    EXPECT_EQ(textfile.timestamp, 0);
}

TEST_F(FileTest, TextEndsAtAZeroByteOfTheFile) {
    // Seven bytes with a zero at index 3. As text the file is cut to "abc" and the load still
    // returns true; the warning is the one sign that four bytes were left out.
    ASSERT_TRUE(dir.write("nul.txt", std::string("abc\0def", 7)));
    LogCapture log(LOGCATEGORY_File, LOGLEVEL_Warning);
    String loaded;
    EXPECT_TRUE(file_load_string(path("nul.txt").c_str(), loaded, nullptr));
    EXPECT_EQ(text_of(loaded), "abc");
    EXPECT_EQ(string_length(loaded), 3u);
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "text file holds a zero byte, text ends at 3: " + path("nul.txt")),
              1u);
}

TEST_F(FileTest, TextfileHoldsTheTextAndItsTime) {
    ASSERT_TRUE(dir.write("notes.txt", "line one\nline two\n"));
    set_mtime(path("notes.txt"), 1500000000);
    TextfileScope textfile;
    ASSERT_TRUE(textfile_load(textfile, string_make(path("notes.txt").c_str())));
    EXPECT_EQ(text_of(textfile_string(textfile)), "line one\nline two\n");
    EXPECT_EQ(textfile.timestamp, 1500000000);
    // After this the object is empty again, text and time both, as the two checks below confirm.
    textfile_term(textfile);
    EXPECT_TRUE(string_is_empty(textfile_string(textfile)));
    EXPECT_EQ(textfile.timestamp, 0);
}

// ---- saving ----

TEST_F(FileTest, SaversWriteTextMarkersAsAsked) {
    struct Case {
        const char* name;
        std::string data;
        u32 flags;
        bool as_string;
        std::string expected;
    };
    // file_save_string puts the UTF-8 mark in front even with flags 0, while file_save_bytes does
    // so only for FILEFLAG_Utf8Bom. FILEFLAG_Text drops a zero at the end, so 4 bytes become 3,
    // but keeps one in the middle. The mark and "abc" are separate literals because a, b and c are
    // hexadecimal digits and would be read as part of the escape \xBF.
    const Case cases[] = {
        {"string", "abc", 0, true,
         "\xEF\xBB\xBF"
         "abc"},
        {"string_safe", "abc", FILEFLAG_SafeSave, true,
         "\xEF\xBB\xBF"
         "abc"},
        {"text", std::string("abc\0", 4), FILEFLAG_Text, false, "abc"},
        {"text_safe", std::string("abc\0", 4), FILEFLAG_Text | FILEFLAG_SafeSave, false, "abc"},
        {"text_inner_nul", std::string("a\0b", 3), FILEFLAG_Text, false, std::string("a\0b", 3)},
        {"text_empty", "", FILEFLAG_Text, false, ""},
        {"binary", std::string("ab\0", 3), 0, false, std::string("ab\0", 3)},
        {"bom", "x", FILEFLAG_Utf8Bom, false,
         "\xEF\xBB\xBF"
         "x"},
    };
    for (const auto& c : cases) {
        bool ok;
        if (c.as_string)
            ok = file_save_string(string_make(path(c.name).c_str()), string_make(c.data.c_str()), c.flags);
        else
            ok = file_save_bytes(path(c.name).c_str(), c.data.data(), c.data.size(), c.flags);
        EXPECT_TRUE(ok) << c.name;
        EXPECT_EQ(dir.read(c.name), c.expected) << c.name;
    }
    EXPECT_TRUE(temp_files(dir).empty()) << dir.list();
}

TEST_F(FileTest, SafeSaveReplacesTheTargetAndKeepsItsPermissions) {
    ASSERT_TRUE(dir.write("options.json", "old"));
    // The replacement is a new file and would not have these permissions by itself, so the saver
    // has to carry 0600 over from the old target.
    ASSERT_EQ(chmod(path("options.json").c_str(), 0600), 0);
    struct stat before {};
    ASSERT_EQ(stat(path("options.json").c_str(), &before), 0);
    LogCapture log(LOGCATEGORY_File, LOGLEVEL_Warning | LOGLEVEL_Error);
    const std::string content(100000, 'n');
    EXPECT_TRUE(
        file_save_bytes(path("options.json").c_str(), content.data(), content.size(), FILEFLAG_SafeSave));
    EXPECT_EQ(dir.read("options.json"), content);
    struct stat after {};
    ASSERT_EQ(stat(path("options.json").c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 0777, 0600u);
    // A changed inode number proves that another file took over the name. Writing into the old one
    // would risk a half-written file after a crash.
    EXPECT_NE(after.st_ino, before.st_ino) << "the target must be replaced, not rewritten";
    EXPECT_TRUE(temp_files(dir).empty()) << dir.list();
    EXPECT_TRUE(log.lines().empty()) << log.text();
}

// Calls seen by an injected hook; reset by each case.
int g_calls = 0;

TEST_F(FileTest, FailedSafeSaveKeepsTheOldContentAndLeavesNothingBehind) {
    struct Case {
        const char* name;
        // Installs the row's hook. It runs after the reset in the loop, so a row sees its own hook
        // and nothing from the row before.
        std::function<void()> inject;
        std::string warning;
        std::string error_prefix;
    };
    // The rows follow the steps of a safe save: write, sync, rename. A failure in the first two is
    // warned about as a failed save to the temporary, a failure in the third as a failed rename.
    const Case cases[] = {
        {"write fails",
         [] {
             filehooks().write = [](int, const void*, size_t) -> ssize_t {
                 errno = ENOSPC;
                 return -1;
             };
         },
         "failed to save to temp filename: ",
         "failed to save file (size mismatch: 0, expected 70000, err No space"},
        {"write stops half way",
         [] {
             filehooks().write = [](int fd, const void* bytes, size_t count) -> ssize_t {
                 // The first call takes half of the 70000 bytes, which is a short write and no
                 // error. The saver must ask again for the rest, and that second call fails, hence
                 // 35000 in the expected message.
                 if (g_calls++ == 0) return ::write(fd, bytes, count / 2);
                 errno = EIO;
                 return -1;
             };
         },
         "failed to save to temp filename: ",
         "failed to save file (size mismatch: 35000, expected 70000, err"},
        {"sync fails",
         [] {
             filehooks().fsync = [](int) {
                 errno = EIO;
                 return -1;
             };
         },
         "failed to save to temp filename: ", "failed to sync file (err Input/output error): "},
        {"rename fails",
         [] {
             filehooks().rename = [](const char*, const char*) {
                 errno = EACCES;
                 return -1;
             };
         },
         "failed to rename from temp filename: ", "file rename error: generic : 13 (Permission denied)"},
        {"rename stays busy",
         [] {
             filehooks().rename = [](const char*, const char*) {
                 ++g_calls;
                 errno = EBUSY;
                 return -1;
             };
         },
         "failed to rename from temp filename: ",
         "file rename error: generic : 16 (Device or resource busy)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(dir.write("target", "the old complete content"));
        filehooks_reset();
        // Two of the hooks count their calls, and the write hook decides by the count whether it
        // is the first one.
        g_calls = 0;
        c.inject();
        LogCapture log(LOGCATEGORY_File, LOGLEVEL_Warning | LOGLEVEL_Error);
        const std::string content(70000, 'x');
        EXPECT_FALSE(
            file_save_bytes(path("target").c_str(), content.data(), content.size(), FILEFLAG_SafeSave));
        // Back to the real calls before the outcome is examined.
        filehooks_reset();
        EXPECT_EQ(dir.read("target"), "the old complete content");
        EXPECT_TRUE(temp_files(dir).empty()) << dir.list();
        const auto warnings = log.messages(LOGLEVEL_Warning);
        // Just one warning per failed save, and it names the target the caller asked for, not the
        // temporary.
        ASSERT_EQ(warnings.size(), 1u) << log.text();
        EXPECT_EQ(warnings[0], c.warning + path("target"));
        bool found = false;
        // Compared by the start of the line alone, which leaves open how it goes on, such as the
        // rest of the errno text.
        for (const auto& e : log.messages(LOGLEVEL_Error))
            found = found || e.rfind(c.error_prefix, 0) == 0;
        EXPECT_TRUE(found) << log.text();
    }
    // g_calls is set to 0 for each row, so the value here belongs to the last row. "rename stays
    // busy" has to remain the last one for this check to hold.
    EXPECT_EQ(g_calls, 3) << "a busy rename is tried three times";
}

TEST_F(FileTest, SafeSaveRetriesARenameThatWasBusyOnce) {
    ASSERT_TRUE(dir.write("target", "old"));
    g_calls = 0;
    filehooks().rename = [](const char* from, const char* to) {
        // The count goes up after the comparison, so the first call fails with EBUSY and the
        // second reaches the real rename. That gives the 2 checked below.
        if (g_calls++ == 0) {
            errno = EBUSY;
            return -1;
        }
        return ::rename(from, to);
    };
    EXPECT_TRUE(file_save_bytes(path("target").c_str(), "new", 3, FILEFLAG_SafeSave));
    EXPECT_EQ(g_calls, 2);
    EXPECT_EQ(dir.read("target"), "new");
    EXPECT_TRUE(temp_files(dir).empty());
}

TEST_F(FileTest, SafeSaveSyncsTheFileBeforeTheRenameAndTheFolderAfter) {
    static std::vector<std::string> events;
    // The list is static so that the hooks can reach it without captures. It would keep its
    // entries if the test ran again in the same process.
    events.clear();
    filehooks().fsync = [](int fd) {
        struct stat st {};
        fstat(fd, &st);
        events.push_back(S_ISDIR(st.st_mode) ? "sync folder" : "sync file");
        return ::fsync(fd);
    };
    filehooks().rename = [](const char* from, const char* to) {
        events.push_back("rename");
        return ::rename(from, to);
    };
    EXPECT_TRUE(file_save_bytes(path("target").c_str(), "content", 7, FILEFLAG_SafeSave));
    // The order is what makes the save survive a crash. The bytes must be on disk before the name
    // points to them, and syncing the folder afterwards makes the rename itself lasting.
    EXPECT_EQ(events, (std::vector<std::string>{"sync file", "rename", "sync folder"}));
}

TEST_F(FileTest, SafeSaveIntoAMissingFolderFailsUnlessAskedToCreateIt) {
    LogCapture log(LOGCATEGORY_File, LOGLEVEL_Warning | LOGLEVEL_Error);
    EXPECT_FALSE(file_save_bytes(path("missing/target").c_str(), "abc", 3, FILEFLAG_SafeSave));
    EXPECT_FALSE(dir.exists("missing"));
    // Neither the folder nor a stray temporary may appear in the parent.
    EXPECT_EQ(dir.list(), "");
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "failed to save to temp filename: " + path("missing/target")), 1u)
        << log.text();
    EXPECT_EQ(log.messages(LOGLEVEL_Warning).size(), 1u);

    // The same save with FILEFLAG_CreateFolders added. The temporary is looked for inside the new
    // folder, since it stands beside its target.
    EXPECT_TRUE(file_save_bytes(path("missing/target").c_str(), "abc", 3,
                                FILEFLAG_SafeSave | FILEFLAG_CreateFolders));
    EXPECT_EQ(dir.read("missing/target"), "abc");
    EXPECT_TRUE(temp_files(dir, "missing").empty());
}

TEST_F(FileTest, SafeSaveWithoutATargetNameFails) {
    LogCapture log(LOGCATEGORY_File, LOGLEVEL_Warning);
    EXPECT_FALSE(file_save_bytes("", "abc", 3, FILEFLAG_SafeSave));
    // The message ends in the target's path, which is empty here, so nothing follows the colon and
    // the space.
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "failed to get temp filename: "), 1u) << log.text();
}

TEST_F(FileTest, SafeSaveOverAFolderFails) {
    ASSERT_EQ(mkdir(path("folder").c_str(), 0777), 0);
    LogCapture log(LOGCATEGORY_File, LOGLEVEL_Error);
    // The folder must be noticed and reported as such, and no temporary may stay beside it.
    EXPECT_FALSE(file_save_bytes(path("folder").c_str(), "abc", 3, FILEFLAG_SafeSave));
    EXPECT_EQ(log.count(LOGLEVEL_Error, "file is actually a directory: " + path("folder")), 1u) << log.text();
    EXPECT_TRUE(temp_files(dir).empty());
}

TEST_F(FileTest, DirectSaveReportsAShortWrite) {
    g_calls = 0;
    filehooks().write = [](int fd, const void* bytes, size_t) -> ssize_t {
        // Lets 4 of the 10 bytes through, then the disk is full. The message must give both
        // numbers and the reason, taken from the errno of the second call.
        if (g_calls++ == 0) return ::write(fd, bytes, 4);
        errno = ENOSPC;
        return -1;
    };
    LogCapture log(LOGCATEGORY_File, LOGLEVEL_Error);
    EXPECT_FALSE(file_save_bytes(path("direct").c_str(), "0123456789", 10, 0));
    EXPECT_EQ(
        log.count(LOGLEVEL_Error, "failed to save file (size mismatch: 4, expected 10, err No space left on "
                                  "device): " +
                                      path("direct")),
        1u)
        << log.text();
}

TEST_F(FileTest, AppendFileAddsTheSourceBytesOnly) {
    ASSERT_TRUE(dir.write("history", "old\n"));
    ASSERT_TRUE(dir.write("log", "new\n"));
    ASSERT_TRUE(dir.write("empty", ""));
    // The target comes first, the source second. The source is left as it is and its bytes go to
    // the end of the target.
    EXPECT_TRUE(file_append_file(string_make(path("history").c_str()), string_make(path("log").c_str())));
    EXPECT_EQ(dir.read("history"), "old\nnew\n");
    // An empty source is a success that does nothing, so the target is not even created.
    EXPECT_TRUE(file_append_file(string_make(path("fresh").c_str()), string_make(path("empty").c_str())));
    EXPECT_FALSE(dir.exists("fresh"));
    EXPECT_FALSE(
        file_append_file(string_make(path("history").c_str()), string_make(path("missing").c_str())));
    EXPECT_EQ(dir.read("history"), "old\nnew\n");
}

// ---- file buffers ----

void make_sparse(const std::string& file, u64 size, char last) {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data, so a file above the mapping threshold costs hardly any
    // disk space. The gap reads as zero bytes.
    ASSERT_EQ(ftruncate(fd, off_t(size)), 0);
    // The last byte is the marker that shows whether the whole length was reached. size must be at
    // least 1, because size - 1 on an unsigned 0 would wrap to a huge offset.
    ASSERT_EQ(pwrite(fd, &last, 1, off_t(size - 1)), 1);
    close(fd);
}

TEST_F(FileTest, FilesAboveTheThresholdAreMappedOthersRead) {
    struct Case {
        u64 size;
        bool mapped;
    };
    // The limit itself is still read into memory; mapping starts one byte above it.
    const Case cases[] = {{FILEBUFFER_MapThreshold + 1, true}, {FILEBUFFER_MapThreshold, false}, {10, false}};
    for (const auto& c : cases) {
        make_sparse(path("big"), c.size, 'Z');
        set_mtime(path("big"), 1111111111);
        FilebufferScope fb;
        ASSERT_TRUE(filebuffer_map(fb, path("big").c_str())) << c.size;
        // A mapping pointer that is not null is how a caller can tell a mapped file from one that
        // was read.
        EXPECT_EQ(fb.mapping != nullptr, c.mapped) << c.size;
        const buffer_t& bytes = filebuffer_buffer(fb);
        ASSERT_EQ(buffer_num_bytes(bytes), c.size);
        EXPECT_EQ(buffer_ptr(bytes)[c.size - 1], 'Z');
        EXPECT_EQ(buffer_ptr(bytes)[0], 0);
        EXPECT_EQ(fb.timestamp, 1111111111);
        // Release must clear the mapping, the bytes and the time in the same way for both kinds.
        filebuffer_release(fb);
        EXPECT_EQ(fb.mapping, nullptr);
        EXPECT_EQ(buffer_num_bytes(filebuffer_buffer(fb)), 0u);
        EXPECT_EQ(fb.timestamp, 0);
    }
}

TEST_F(FileTest, AMappedFileIsReplacedByRenameNeverRewritten) {
    make_sparse(path("big"), FILEBUFFER_MapThreshold + 1, 'A');
    FilebufferScope fb;
    ASSERT_TRUE(filebuffer_map(fb, path("big").c_str()));
    ASSERT_NE(fb.mapping, nullptr);
    struct stat before {};
    ASSERT_EQ(stat(path("big").c_str(), &before), 0);

    LogCapture log(LOGCATEGORY_File, LOGLEVEL_Error);
    FileScope file;
    // Opening for writing would truncate the file under the reader, and touching mapped pages past
    // the new end raises SIGBUS. So the open is refused while the mapping exists.
    EXPECT_FALSE(file_open(file, path("big").c_str(), FILEFLAG_Write));
    EXPECT_EQ(log.count(LOGLEVEL_Error, "file is mapped and cannot be rewritten in place: " + path("big")),
              1u)
        << log.text();

    // A plain save of the mapped file goes through a rename: the reader keeps its bytes.
    EXPECT_TRUE(file_save_bytes(path("big").c_str(), "small", 5, 0));
    EXPECT_EQ(dir.read("big"), "small");
    struct stat after {};
    ASSERT_EQ(stat(path("big").c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    // FILEBUFFER_MapThreshold is the index of the last byte, as the file is one byte longer. The
    // old file has lost its name, but the mapping keeps its contents alive.
    EXPECT_EQ(buffer_ptr(filebuffer_buffer(fb))[FILEBUFFER_MapThreshold], 'A');
    EXPECT_TRUE(temp_files(dir).empty());

    // Once released, the new file is an ordinary file again.
    filebuffer_release(fb);
    EXPECT_TRUE(file_save_bytes(path("big").c_str(), "again", 5, 0));
    struct stat last {};
    ASSERT_EQ(stat(path("big").c_str(), &last), 0);
    // The same inode as before shows that this save wrote into the existing file, so the detour
    // through a rename ends with the mapping.
    EXPECT_EQ(last.st_ino, after.st_ino);
    EXPECT_EQ(dir.read("big"), "again");
}

TEST_F(FileTest, FilebufferSaveSharesTheSavedBlock) {
    BufferScope source;
    buffer_set(source, "histogram", 9);
    FilebufferScope fb;
    ASSERT_TRUE(filebuffer_save(fb, string_make(path("h.json").c_str()), source, FILEFLAG_SafeSave));
    EXPECT_EQ(dir.read("h.json"), "histogram");
    // Equal pointers mean that the buffer holds the saved block itself and no second copy of the
    // bytes. The tag and the flag below belong to fb's own view of that block.
    EXPECT_EQ(fb.buffer.mem, source.mem);
    EXPECT_EQ(fb.buffer.tag, make_tag("fp "));
    EXPECT_EQ(fb.buffer.flags & BUFFERFLAG_FreeOnClear, u32(BUFFERFLAG_FreeOnClear));
    EXPECT_GT(fb.timestamp, 0);
    EXPECT_EQ(bytes_of(filebuffer_buffer(fb)), "histogram");

    // fb still holds the result of the save before. A failed save must empty it and not leave
    // bytes that do not match a file on disk.
    EXPECT_FALSE(
        filebuffer_save(fb, string_make(path("no/folder/h.json").c_str()), source, FILEFLAG_SafeSave));
    EXPECT_EQ(buffer_num_bytes(filebuffer_buffer(fb)), 0u);
    EXPECT_EQ(fb.timestamp, 0);
}

} // namespace
} // namespace qm

TEST_F(FileTest, AFileBufferGivesTheStateOfTheFileItHolds) {
    constexpr s64 seconds = 1111111111;
    // Comes to 1111111111500000000, which fits a signed 64-bit number. The stamp keeps the half
    // second, while fb.timestamp further down is the whole seconds alone.
    constexpr s64 mtime_ns = seconds * 1000000000 + 500000000; // set_mtime's half second
    struct Case {
        const char* name;
        u64 size;
        bool mapped;
    } cases[] = {{"read", 10, false}, {"mapped", FILEBUFFER_MapThreshold + 1, true}, {"empty", 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // make_sparse needs at least one byte to write its marker, so the empty file is made
        // another way.
        if (c.size == 0) {
            ASSERT_TRUE(dir.write(c.name, ""));
        } else {
            make_sparse(path(c.name), c.size, 'Q');
        }
        set_mtime(path(c.name), seconds);
        // Values that match no expected result, so a stamp that was not filled in would be
        // noticed.
        filestamp_t stamp{7, 7};
        FilebufferScope fb;
        ASSERT_TRUE(filebuffer_map(fb, path(c.name).c_str(), &stamp));
        EXPECT_EQ(stamp.size, c.size);
        EXPECT_EQ(stamp.mtime_ns, mtime_ns);
        filestamp_t queried;
        // Asking by path must give the same state as the one returned with the bytes, so the two
        // can be compared to find out whether a file has changed.
        ASSERT_TRUE(filestamp_query(path(c.name).c_str(), queried));
        EXPECT_EQ(queried.size, stamp.size);
        EXPECT_EQ(queried.mtime_ns, stamp.mtime_ns);
        EXPECT_EQ(fb.mapping != nullptr, c.mapped);
        ASSERT_EQ(buffer_num_bytes(filebuffer_buffer(fb)), c.size);
        // For the empty file size - 1 would wrap, and there is no last byte to look at.
        if (c.size) {
            EXPECT_EQ(buffer_ptr(filebuffer_buffer(fb))[c.size - 1], 'Q');
        }
        EXPECT_EQ(fb.timestamp, seconds);
    }

    ASSERT_EQ(mkdir(path("folder").c_str(), 0777), 0);
    // The third row relies on the regular file "read" left by the loop above. A path that goes
    // through a file is reported like a missing one, at Verbose, and so is the empty path.
    struct Failure {
        std::string path;
        LogLevel level;
        std::string line;
    } failures[] = {
        {path("missing"), LOGLEVEL_Verbose, "file does not exist: " + path("missing")},
        {path("missing/inside"), LOGLEVEL_Verbose, "file does not exist: " + path("missing/inside")},
        {path("read/inside"), LOGLEVEL_Verbose, "file does not exist: " + path("read/inside")},
        {path("folder"), LOGLEVEL_Error, "file is actually a directory: " + path("folder")},
        {"", LOGLEVEL_Verbose, "file does not exist: "},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.path);
        LogCapture log(LOGCATEGORY_File, LOGLEVEL_Verbose);
        filestamp_t stamp{7, 7};
        FilebufferScope fb;
        EXPECT_FALSE(filebuffer_map(fb, f.path.c_str(), &stamp));
        EXPECT_EQ(log.count(f.level, f.line), 1u) << log.text();
        EXPECT_EQ(buffer_num_bytes(filebuffer_buffer(fb)), 0u);
        EXPECT_EQ(fb.mapping, nullptr);
        // A failed call leaves the caller's stamp as it was, so an old state cannot be mistaken
        // for a new one of size 0.
        EXPECT_EQ(stamp.size, 7u) << "no state for a file not read";
        filestamp_t queried;
        EXPECT_FALSE(filestamp_query(f.path.c_str(), queried));
    }
}
