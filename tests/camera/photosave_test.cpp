/*
 * Checks photo saving, naming, renaming, hashing, rate logging and the JPEG end check against real
 * files in a temporary folder, looking at the returned values, the log lines and what is left on
 * disk. The fixture's save() and the rename() built on it leave their results in m_name and
 * m_path, which name() and path() read back. Failures are provoked by replacing system calls
 * through hooks or by putting a plain file where a folder is needed. Tear-down has to remove the
 * hooks and empty the shared members before it reads the leak count.
 */
#include "qm/camera/camera.h"
#include "qm/camera/photonaming.h"
#include "qm/core/buffer.h"
#include "qm/core/filehooks.h"
#include "qm/core/log.h"
#include "qm/core/path.h"
#include "qm/core/string.h"
#include "qm/core/time.h"
#include "qm/core/vcard.h"
#include "support/core_fixture.h"
#include "support/fakeclock.h"
#include "support/logcapture.h"
#include "support/stringtext.h"
#include "support/tempdir.h"

#include <farmhash.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

using namespace qm;
using qm::test::CoreTest;
using qm::test::ends_with;
using qm::test::FakeClock;
using qm::test::LogCapture;
using qm::test::TempDir;
using qm::test::text_of;

namespace {

bool starts_with(const std::string& text, const std::string& prefix) {
    // compare() cuts the count down to the length of the text, so a text shorter than the prefix
    // compares unequal instead of reading past its end.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Messages of one level that start with `prefix` and end with `suffix`.
size_t count_like(LogCapture& log, u32 level, const std::string& prefix, const std::string& suffix) {
    size_t n = 0;
    // The two ends are matched independently and the middle is free, which lets a line such as
    // "photo saved in 3 ms to: x" be found without knowing the measured time. An empty suffix
    // leaves the prefix to decide.
    for (const std::string& m : log.messages(level))
        if (starts_with(m, prefix) && ends_with(m, suffix)) ++n;
    return n;
}

// A buffer holding a copy of the bytes, freed with the scope.
struct Bytes : BufferScope {
    // A copy that fails is recorded as a test failure, but the constructor still finishes: the
    // fatal ASSERT macros return from the function they stand in and cannot be used in a
    // constructor.
    explicit Bytes(const std::string& text) { EXPECT_TRUE(buffer_set(*this, text.data(), text.size())); }
};

std::string read_fixture(const char* name) {
    // Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty string
    // and no error, so the caller has to check the size.
    std::ifstream in(std::string(QM_TEST_DATA) + "/camera/" + name, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Photos loaded for their hash stay in the file resource cache until the runtime ends, so leaks are
// judged by the memory report of the end instead of the block count.
class PhotoSaveTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        allowLiveBlocks();
    }
    void TearDown() override {
        // Hooks belong to the process and not to the fixture, so one left in place would make file
        // calls fail in the tests that follow.
        filehooks_reset();
        // The fixture's members are destroyed after TearDown returns, but the leak count is taken
        // inside it. Whatever they hold is given up here, or it would be reported as leaked.
        m_name = String();
        filepath_term(m_path);
        // The path is destroyed once more with the fixture, so it must be left initialised, not
        // merely terminated.
        filepath_init(m_path);
        // The base class prints the memory report during its own tear-down, so the capture has to
        // be started before that call and read after it.
        testing::internal::CaptureStdout();
        CoreTest::TearDown();
        const std::string report = testing::internal::GetCapturedStdout();
        // The comma and space belong to the pattern: "0 leaks" alone would also be found in "10
        // leaks".
        EXPECT_NE(report.find(", 0 leaks"), std::string::npos) << report;
    }
    // Saves the bytes; returns the file name and keeps the path in m_path.
    bool save(const std::string& download, const std::string& fallback, const char* name,
              const char* extension, bool keep_unique, const std::string& bytes) {
        // The buffer lives for this one call, so the checks that follow a save depend on the file
        // and not on the bytes in memory.
        Bytes buffer(bytes);
        // m_name and m_path are reused from one save to the next, so a test that needs an earlier
        // result must read it before saving again.
        return camera_save_photo(string_make(download.c_str()), string_make(fallback.c_str()),
                                 string_make(name), string_make(extension), keep_unique, m_name, m_path,
                                 buffer);
    }
    std::string name() const { return text_of(m_name); }
    std::string path() const { return filepath_cstr(m_path); }

    TempDir dir;
    String m_name;
    FilepathScope m_path;
};

TEST_F(PhotoSaveTest, SavesIntoNewSubFoldersAndLogsTheTime) {
    LogCapture log(LOGCATEGORY_Camera);
    // The extension argument replaces the one in the name, so "front/7.NEF" with ".nef" becomes
    // "front/7.nef". Neither "in" nor "in/front" exists before this call.
    ASSERT_TRUE(save(dir.file("in"), dir.file("spare"), "front/7.NEF", ".nef", true, "raw bytes"));
    EXPECT_EQ(name(), "front/7.nef");
    EXPECT_EQ(path(), dir.file("in/front/7.nef"));
    EXPECT_EQ(dir.read("in/front/7.nef"), "raw bytes");
    EXPECT_EQ(count_like(log, LOGLEVEL_Info, "photo saved in ", " ms to: " + path()), 1u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "saving photo to fallback location"), 0u);
    // The fallback folder is not even created when the first folder works.
    EXPECT_FALSE(dir.exists("spare"));
    EXPECT_EQ(dir.list("in/front"), "7.nef") << "no temporary file is left";
}

TEST_F(PhotoSaveTest, KeepUniqueNumbersTakenNamesAndLeavesThemAlone) {
    // With 7.nef and 7_1.nef taken, the next save has to step past both to 7_2.nef, and the one
    // after it to 7_3.nef.
    ASSERT_TRUE(dir.write("in/7.nef", "first"));
    ASSERT_TRUE(dir.write("in/7_1.nef", "second"));
    ASSERT_TRUE(save(dir.file("in"), "", "7", ".nef", true, "third"));
    EXPECT_EQ(name(), "7_2.nef");
    ASSERT_TRUE(save(dir.file("in"), "", "7", ".nef", true, "fourth"));
    EXPECT_EQ(name(), "7_3.nef");
    EXPECT_EQ(dir.read("in/7.nef"), "first");
    EXPECT_EQ(dir.read("in/7_1.nef"), "second");
    EXPECT_EQ(dir.read("in/7_2.nef"), "third");
    EXPECT_EQ(dir.read("in/7_3.nef"), "fourth");
}

TEST_F(PhotoSaveTest, WithoutKeepUniqueAnExistingFileIsReplacedOnlyWhole) {
    ASSERT_TRUE(dir.write("in/7.nef", "old"));
    ASSERT_TRUE(save(dir.file("in"), "", "7", ".nef", false, "new"));
    EXPECT_EQ(dir.read("in/7.nef"), "new");

    // A replacement that cannot finish leaves the old file as it was.
    filehooks().rename = [](const char*, const char*) {
        errno = EIO;
        return -1;
    };
    LogCapture log(LOGCATEGORY_Camera);
    EXPECT_FALSE(save(dir.file("in"), "", "7", ".nef", false, "newer"));
    EXPECT_EQ(dir.read("in/7.nef"), "new");
    EXPECT_EQ(dir.list("in"), "7.nef") << "no temporary file is left";
    // Both members still held the values of the successful save above, so this shows that a failed
    // save empties them and does not leave a stale name behind.
    EXPECT_EQ(name(), "");
    EXPECT_EQ(path(), "");
}

TEST_F(PhotoSaveTest, FailedSaveLeavesNoFileInEitherFolder) {
    // The hook stays in place for the second attempt too, so the save fails in the download folder
    // and again in the fallback folder. Both must end up without a temporary file and without an
    // empty file under the chosen name.
    filehooks().fsync = [](int) {
        errno = EIO;
        return -1;
    };
    EXPECT_FALSE(save(dir.file("in"), dir.file("spare"), "7", ".nef", true, "bytes"));
    EXPECT_EQ(dir.list("in"), "");
    EXPECT_EQ(dir.list("spare"), "");
}

TEST_F(PhotoSaveTest, FallbackFolderIsTriedOnceWhenTheDownloadFolderFails) {
    // Nothing can be created below a plain file, whatever rights the test runs with; removing
    // write permission from a folder would not stop a test run as root.
    ASSERT_TRUE(dir.write("file", "not a folder"));
    struct Case {
        const char* what;
        std::string download;
        std::string fallback;
        bool saved;
        // Counts attempts and not successes: the warning is expected once even when the fallback
        // folder is empty or cannot be used.
        size_t fallback_lines;
        std::string saved_at;
    };
    // The two cases that succeed use different fallback folders. In a shared one the second save
    // would find 7.nef taken and come out as 7_1.nef.
    const Case cases[] = {
        {"download folder below a file", dir.file("file/in"), dir.file("spare"), true, 1,
         dir.file("spare/7.nef")},
        {"empty download folder", "", dir.file("spare2"), true, 1, dir.file("spare2/7.nef")},
        {"both below a file", dir.file("file/in"), dir.file("file/spare"), false, 1, ""},
        {"both empty", "", "", false, 1, ""},
    };
    for (const Case& c : cases) {
        // A capture per case starts the counts from zero, so one expected line means one line from
        // this save.
        LogCapture log(LOGCATEGORY_Camera);
        EXPECT_EQ(save(c.download, c.fallback, "7", ".nef", true, "bytes"), c.saved) << c.what;
        EXPECT_EQ(log.count(LOGLEVEL_Warning, "saving photo to fallback location"), c.fallback_lines)
            << c.what << "\n"
            << log.text();
        EXPECT_EQ(path(), c.saved_at) << c.what;
        if (c.saved) {
            // Opened by the path from the table and not by the one the save returned, so a wrong
            // result cannot confirm itself.
            std::ifstream in(c.saved_at);
            EXPECT_TRUE(in.good()) << c.what;
        } else {
            EXPECT_EQ(name(), "") << c.what;
            EXPECT_EQ(count_like(log, LOGLEVEL_Error, "failed to save photo: ", ""), 1u) << c.what << "\n"
                                                                                         << log.text();
        }
    }
    EXPECT_EQ(dir.read("file"), "not a folder");
}

// A save that may replace the file of its name (a reshoot whose earlier file has that name in the
// download folder) replaces nothing in the fallback folder: a file there of the same name is another
// photo's, and the photo takes a free name beside it.
TEST_F(PhotoSaveTest, AReplacingSaveThatFallsBackNeverReplacesAFileThere) {
    ASSERT_TRUE(dir.write("file", "not a folder"));
    ASSERT_TRUE(dir.write("spare/7.nef", "another photo"));
    // keep_unique is false here, which in the download folder would allow 7.nef to be replaced. In
    // the fallback folder the save still steps to 7_1.nef.
    EXPECT_TRUE(save(dir.file("file/in"), dir.file("spare"), "7", ".nef", false, "reshoot"));
    EXPECT_EQ(dir.read("spare/7.nef").value_or(""), "another photo");
    EXPECT_EQ(path(), dir.file("spare/7_1.nef"));
    EXPECT_EQ(dir.read("spare/7_1.nef").value_or(""), "reshoot");
}
TEST_F(PhotoSaveTest, OutsideTextLandsInsideTheDownloadFolder) {
    datetime_t now;
    datetime_init(now);
    // The expansion takes the time as an argument, and a fixed one keeps the names independent of
    // when the test runs.
    datetime_set(now, 2026, 1, 2, 3, 4, 5, 0);
    struct Case {
        const char* expression;
        const char* barcode;
        const char* original;
        const char* session;
        const char* extension;
    };
    // Each row puts the path-like text into a different input: the barcode, the original name, the
    // session, the extension and finally the expression itself.
    const Case cases[] = {
        {"[Z]", "../../x", "a.jpg", "s", ".jpg"}, {"[O]", "b", "..\\a", "s", ".jpg"},
        {"[N]/[O]", "b", "a.jpg", "a/b", ".jpg"}, {"[S]", "b", "a.jpg", "s", "/../x"},
        {"../[S]", "b", "a.jpg", "s", ".jpg"},
    };
    // The closing slash matters for the prefix check below: without it a sibling folder such as
    // "in2" would pass as being inside "in".
    const std::string inside = dir.file("in") + "/";
    for (const Case& c : cases) {
        VcardScope vcard;
        String name;
        const String empty;
        // The expanded name goes straight into the save, so what is checked is the result of both
        // steps together, wherever the separators and dots are dealt with.
        camera_expand_filename_at(name, now, string_make(c.expression), empty, string_make(c.session), empty,
                                  string_make(c.barcode), empty, empty, empty, string_make(c.original),
                                  string_make(c.extension), 1, 7, 1, vcard, false);
        Bytes bytes("photo");
        // With keep_unique set, rows whose names come out alike get a numbered file instead of
        // replacing the file of an earlier row.
        ASSERT_TRUE(camera_save_photo(string_make(inside.c_str()), empty, name, string_make(c.extension),
                                      true, m_name, m_path, bytes))
            << c.expression;
        EXPECT_TRUE(starts_with(path(), inside)) << c.expression << " saved at " << path();
        // The prefix check alone would accept "in/../../x", which starts inside the folder and
        // leads out of it, so parent elements further on are ruled out as well.
        EXPECT_EQ(path().find("/../"), std::string::npos) << path();
        std::ifstream in(path());
        EXPECT_TRUE(in.good()) << path();
    }
    datetime_term(now);
}

TEST_F(PhotoSaveTest, PhotoPathsStayInsideTheirFolder) {
    const std::string folder = dir.file("in");
    struct Case {
        const char* name;
        const char* extension;
        const char* expected; // relative to the folder; "" when refused
    };
    // Both kinds of slash separate elements, leading separators are dropped, and the dots of "."
    // and ".." become underscores. In an extension the slashes are replaced too: "/../x" first
    // gets its missing dot, then its four characters before the x turn into underscores, giving
    // "b.____x". A name made of nothing but separators has no element left and is refused.
    const Case cases[] = {
        {"a/b.jpg", "", "a/b.jpg"},
        {"a/b.jpg", ".nef", "a/b.nef"},
        {"b", "jpg", "b.jpg"},
        {"/etc/x", "", "etc/x"},
        {"../../etc/x", "", "__/__/etc/x"},
        {"a/../../b", "", "a/__/__/b"},
        {"..\\x", "", "__/x"},
        {"a/./b", "", "a/_/b"},
        // A run of separators is one in the name recorded, as in the path.
        {"a//b.jpg", "", "a/b.jpg"},
        {"a\\\\/b", "", "a/b"},
        {"..//..\\\\x", "", "__/__/x"},
        {"b", "/../x", "b.____x"},
        {"", ".jpg", ""},
        {"/", "", ""},
        {"///", ".jpg", ""},
        {"\\/\\", "", ""},
    };
    for (const Case& c : cases) {
        String file_name;
        FilepathScope path;
        // Without keep_unique the call just works out the name and the path, so the folder "in"
        // does not have to exist.
        const bool made = camera_make_photo_path(string_make(folder.c_str()), string_make(c.name),
                                                 string_make(c.extension), false, file_name, path);
        EXPECT_EQ(made, *c.expected != 0) << c.name;
        // The check a rename asks before it takes a name is the save's own rule.
        EXPECT_EQ(camera_photo_name_is_usable(string_make(c.name), string_make(c.extension),
                                              string_make(folder.c_str())),
                  made)
            << c.name;
        EXPECT_EQ(text_of(file_name), c.expected) << c.name;
        // A refusal empties the path as well as the name, so a caller cannot go on with the bare
        // folder as if it were a file.
        EXPECT_EQ(filepath_cstr(path), made ? folder + "/" + c.expected : std::string()) << c.name;
    }
    EXPECT_EQ(dir.list("in"), "") << "making a path without keep_unique creates nothing";
}

// A name is refused when an element of it is longer than a file system takes (the file's with the
// extension and the longest "_<n>" a claim appends), or the whole path in the folder is; a name the
// check takes can be claimed even at its longest.
TEST_F(PhotoSaveTest, NamesLongerThanTheFileSystemTakesAreRefused) {
    const std::string folder = dir.file("in");
    // Grows by 201 bytes a step from the 4 of "/tmp": 19 steps give 3823, still below 3900, and
    // the 20th gives 4024. That leaves room for "/x.JPG" below Linux's path limit of 4096 bytes,
    // but not for the 406 bytes of the two long elements. The folder is never created, as the
    // check works on the text alone.
    const std::string deep = [] {
        std::string text = "/tmp";
        while (text.size() < 3900)
            text += "/" + std::string(200, 'd');
        return text;
    }();
    struct Case {
        const char* what;
        std::string folder;
        std::string name;
        const char* extension;
        bool usable;
    };
    // 244 bytes and the 4 of ".JPG" make 248, which leaves 7 of the 255 bytes of an element for
    // the numbering suffix. One more byte would leave 6, so the name is refused. The ".jpeg" row
    // is accepted because that extension is replaced: counted as it stands, 244 + 5 + 7 would be
    // 256.
    const std::string a244(244, 'a');
    const Case cases[] = {
        {"300-byte name", folder, std::string(300, 'a'), ".jpg", false},
        {"file name at the limit with extension and suffix", folder, a244, ".JPG", true},
        {"file name one byte over", folder, a244 + "a", ".JPG", false},
        {"the extension counts even when the name has another", folder, a244 + ".jpeg", ".JPG", true},
        {"folder element of 255 bytes", folder, std::string(255, 'f') + "/x", "", true},
        {"folder element of 256 bytes", folder, std::string(256, 'f') + "/x", "", false},
        {"short name in a deep folder", deep, "x", ".JPG", true},
        {"whole path over the limit", deep, std::string(200, 'a') + "/" + std::string(200, 'b'), ".JPG",
         false},
        {"no folder counts as the root", "", std::string(300, 'a'), "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(camera_photo_name_is_usable(string_make(c.name.c_str()), string_make(c.extension),
                                              string_make(c.folder.c_str())),
                  c.usable);
    }
    // A photo of the longest name taken is saved (its temporary file's name fits too), and so is
    // the next one, under the "_<n>" variant.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(save(folder, "", a244.c_str(), ".JPG", true, "bytes " + std::to_string(i)));
    // The second file gets the 2 bytes of "_1" on top of the 248, well within the 7 that the check
    // keeps free.
    EXPECT_EQ(dir.list("in"), a244 + ".JPG " + a244 + "_1.JPG");
    EXPECT_EQ(dir.read("in/" + a244 + "_1.JPG"), "bytes 1");
}

TEST_F(PhotoSaveTest, ConcurrentSavesOfOneNameGetDistinctCompleteFiles) {
    constexpr int THREADS = 8;
    constexpr int SAVES = 20;
    const std::string folder = dir.file("in");
    // One list per thread, sized before any thread starts: each thread appends to its own element
    // and none of them moves, so no lock is needed.
    std::vector<std::vector<std::pair<std::string, std::string>>> saved(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // The index is captured by value because the loop goes on changing it. The rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < SAVES; ++i) {
                // Distinct content of distinct sizes, so a mix-up shows.
                const std::string bytes(size_t(1000 + t * 97 + i), char('A' + t));
                // The i part stays below 97, so the lengths of different threads do not overlap:
                // 1000 to 1019 for the first and 1097 to 1116 for the second, before the digits of
                // i are added.
                Bytes buffer(bytes + std::to_string(i));
                // Local results and not the fixture's m_name and m_path, which the threads would
                // overwrite for each other.
                String name;
                FilepathScope path;
                // A save that fails is simply not recorded; it shows after the join as a list
                // shorter than 20.
                if (camera_save_photo(string_make(folder.c_str()), string_make(""), string_make("shot"),
                                      string_make(".jpg"), true, name, path, buffer))
                    saved[t].emplace_back(filepath_cstr(path), bytes + std::to_string(i));
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    std::set<std::string> paths;
    for (const auto& list : saved) {
        EXPECT_EQ(list.size(), size_t(SAVES));
        for (const auto& [file, bytes] : list) {
            // insert() reports false when the path is in the set already, which means that two
            // saves were given the same file.
            EXPECT_TRUE(paths.insert(file).second) << "two saves got " << file;
            std::ifstream in(file, std::ios::binary);
            std::stringstream content;
            content << in.rdbuf();
            EXPECT_EQ(content.str(), bytes) << file;
        }
    }
    EXPECT_EQ(paths.size(), size_t(THREADS * SAVES));
}

// ---- renames ----

class PhotoRenameTest : public PhotoSaveTest {
protected:
    // The new name is relative to the folder "in" and gets ".jpg", while `current` is the full
    // path of the photo to move. The results land in m_name and m_path, as with save().
    bool rename(const char* name, bool keep_unique, const std::string& current) {
        return camera_rename_photo(string_make(dir.file("in").c_str()), string_make(name),
                                   string_make(".jpg"), keep_unique, string_make(current.c_str()), m_name,
                                   m_path);
    }
};

TEST_F(PhotoRenameTest, RenameNeverReplacesAnotherFile) {
    ASSERT_TRUE(dir.write("in/a.jpg", "photo a"));
    ASSERT_TRUE(dir.write("in/b.jpg", "photo b"));
    LogCapture log(LOGCATEGORY_Camera);

    // Without keep_unique a taken name makes the rename fail. This differs from save(), where the
    // same flag value lets the existing file be replaced.
    EXPECT_FALSE(rename("b", false, dir.file("in/a.jpg")));
    EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to rename photo: " + dir.file("in/b.jpg")), 1u) << log.text();
    EXPECT_EQ(name(), "");
    EXPECT_EQ(path(), "");
    EXPECT_EQ(dir.read("in/a.jpg"), "photo a");
    EXPECT_EQ(dir.read("in/b.jpg"), "photo b");

    ASSERT_TRUE(rename("b", true, dir.file("in/a.jpg")));
    EXPECT_EQ(name(), "b_1.jpg");
    EXPECT_EQ(log.count(LOGLEVEL_Info, "photo renamed to: " + dir.file("in/b_1.jpg")), 1u) << log.text();
    EXPECT_EQ(dir.read("in/b_1.jpg"), "photo a");
    EXPECT_EQ(dir.read("in/b.jpg"), "photo b");
    EXPECT_FALSE(dir.exists("in/a.jpg"));

    // The photo sits at b_1.jpg after the step above, so the move starts there. The folder "sub"
    // does not exist yet and has to be created by the rename.
    ASSERT_TRUE(rename("sub/c", false, dir.file("in/b_1.jpg")));
    EXPECT_EQ(dir.read("in/sub/c.jpg"), "photo a");
}

TEST_F(PhotoRenameTest, RenameToItsOwnNameKeepsThePhoto) {
    ASSERT_TRUE(dir.write("in/a.jpg", "photo a"));
    // The name is taken, but by the photo itself. With keep_unique a plain "is it there" check
    // would turn a.jpg into a_1.jpg.
    for (bool keep_unique : {false, true}) {
        ASSERT_TRUE(rename("a", keep_unique, dir.file("in/a.jpg")));
        EXPECT_EQ(name(), "a.jpg");
        EXPECT_EQ(dir.list("in"), "a.jpg");
    }
}

TEST_F(PhotoRenameTest, FailedRenameLeavesNothingBehind) {
    LogCapture log(LOGCATEGORY_Camera);
    // The target name is free and the source is missing, so the failure comes from the move
    // itself. An empty file left under b.jpg would show in the listing below.
    EXPECT_FALSE(rename("b", true, dir.file("in/missing.jpg")));
    EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to rename photo: " + dir.file("in/b.jpg")), 1u) << log.text();
    EXPECT_EQ(dir.list("in"), "");
    EXPECT_EQ(path(), "");
}

// ---- hashes ----

std::string farmhash_text(const std::string& bytes) {
    char text[16];
    // The expected text comes straight from the FarmHash library, whose Fingerprint functions give
    // the same value on every platform. The padded format keeps leading zeros: 0xABC becomes
    // "00000ABC".
    std::snprintf(text, sizeof(text), "%08X", util::Fingerprint32(bytes.data(), bytes.size()));
    return text;
}

TEST_F(PhotoSaveTest, HashIsTheFingerprintInEightUpperCaseDigits) {
    // Some short text whose fingerprint has a leading zero digit.
    std::string leading_zero;
    // A value below 0x10000000 has zero as the first of its eight digits. About one hash in
    // sixteen does, so the search ends after a few candidates.
    for (int i = 0; leading_zero.empty(); ++i) {
        const std::string candidate = "photo " + std::to_string(i);
        if (util::Fingerprint32(candidate.data(), candidate.size()) < 0x10000000u) leading_zero = candidate;
    }
    const std::string inputs[] = {"", "a", leading_zero, std::string(100000, '\xAB')};
    for (const std::string& input : inputs) {
        LogCapture log(LOGCATEGORY_Camera);
        Bytes bytes(input);
        String hash;
        EXPECT_TRUE(camera_hash_photo_buffer(hash, string_make("p.jpg"), bytes));
        EXPECT_EQ(text_of(hash), farmhash_text(input)) << input.size() << " bytes";
        EXPECT_EQ(count_like(log, LOGLEVEL_Info, "computed hash in ",
                             " ms for photo: p.jpg - " + farmhash_text(input)),
                  1u)
            << log.text();
    }
    // Confirms that the chosen input really exercises the padding; without a leading zero, a hash
    // printed without padding would pass unnoticed.
    EXPECT_EQ(farmhash_text(leading_zero)[0], '0');
}

TEST_F(PhotoSaveTest, HashOfASavedFileEqualsTheHashOfItsBytes) {
    const std::string bytes = "saved photo bytes";
    ASSERT_TRUE(save(dir.file("in"), "", "7", ".jpg", true, bytes));
    String hash;
    {
        // This capture listens to the general category, where the verbose hash line is logged, and
        // not to the camera category used by most tests here.
        LogCapture log(LOGCATEGORY_General);
        ASSERT_TRUE(camera_compute_photo_hash(hash, m_path.path));
        EXPECT_EQ(count_like(log, LOGLEVEL_Verbose, "filesys hash (", " ms): " + path()), 1u) << log.text();
    }
    EXPECT_EQ(text_of(hash), farmhash_text(bytes));

    // The same file changed on disk is hashed again from its new content.
    ASSERT_TRUE(dir.write("in/7.jpg", "other bytes"));
    // `hash` still holds the first result, so a value remembered for this path would show as a
    // mismatch with the new content.
    ASSERT_TRUE(camera_compute_photo_hash(hash, m_path.path));
    EXPECT_EQ(text_of(hash), farmhash_text("other bytes"));
}

TEST_F(PhotoSaveTest, ASavedPhotoIsHashedFromTheFileOnDisk) {
    std::string bytes(1 << 20, '\0');
    // 131 is odd, so the pattern runs through all 256 byte values before it repeats.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 131 + 7);
    ASSERT_TRUE(save(dir.file("in"), "", "9", ".jpg", true, bytes));

    // One byte changed in place: same size, and the nanosecond time of change put back.
    struct stat before {};
    ASSERT_EQ(::stat(path().c_str(), &before), 0);
    {
        // Opening for both reading and writing keeps the existing content; an output-only stream
        // would cut the file to nothing.
        std::fstream file(path(), std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(file.is_open());
        file.seekp(std::streamoff(bytes.size() / 2));
        // XOR with a value other than zero is certain to change the byte. The change is made in
        // the string too, so that the expected hash is that of the edited file.
        bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x5A);
        file.put(bytes[bytes.size() / 2]);
    }
    // utimensat() takes the access time first and the modification time second.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path().c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(path().c_str(), &after), 0);
    // These are preconditions of the test: if the size or the time differed, a cached hash could
    // be dropped for that reason and the check below would prove nothing.
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    String hash;
    ASSERT_TRUE(camera_compute_photo_hash(hash, m_path.path));
    EXPECT_EQ(text_of(hash), farmhash_text(bytes));
}

TEST_F(PhotoSaveTest, SavingAPhotoKeepsNoCopyOfItInMemory) {
    const size_t size = 8u << 20;
    const std::string bytes(size, '\x42');
    // Read after the 8 MiB string has been made, so that string does not count as growth whether
    // or not the statistic covers it.
    const u64 live_before = memory_stat(MEMSTAT_LiveBytes);
    {
        Bytes photo(bytes);
        ASSERT_TRUE(camera_save_photo(string_make(dir.file("in").c_str()), string_make(""),
                                      string_make("big"), string_make(".raw"), true, m_name, m_path, photo));
    }
    // Names, paths and log lines are small; a kept copy of the photo would be its whole size.
    EXPECT_LT(memory_stat(MEMSTAT_LiveBytes), live_before + size / 2);
    EXPECT_EQ(std::filesystem::file_size(path()), size);
}

TEST_F(PhotoSaveTest, HashOfAMissingFileFails) {
    LogCapture log(LOGCATEGORY_Camera);
    // The starting text shows that a failed hash leaves the caller's value as it was instead of
    // clearing it.
    String hash("kept");
    EXPECT_FALSE(camera_compute_photo_hash(hash, string_make(dir.file("missing.jpg").c_str())));
    EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to compute hash for photo: " + dir.file("missing.jpg")), 1u)
        << log.text();
    EXPECT_EQ(text_of(hash), "kept");
}

// ---- download rate ----

TEST_F(PhotoSaveTest, DownloadRateIsLoggedAndStoredAndZeroForNoTime) {
    struct Case {
        s64 elapsed_ms;
        u64 bytes;
        f32 rate;
        const char* line;
    };
    // In the first row 2 MiB in half a second make 4 per second; in the second, 3 << 19 bytes are
    // 1.5 MiB, and over two seconds that is 0.75. The rows with no elapsed time must give zero,
    // where a plain division would give infinity or, for no bytes, not a number.
    const Case cases[] = {
        {500, 2u << 20, 4.0f, "123] USB download rate: 2.00 mbytes in 500.00 ms (4.00 mbytes/sec)"},
        {2000, 3u << 19, 0.75f, "123] USB download rate: 1.50 mbytes in 2000.00 ms (0.75 mbytes/sec)"},
        {0, 5u << 20, 0.0f, "123] USB download rate: 5.00 mbytes in 0.00 ms (0.00 mbytes/sec)"},
        {0, 0, 0.0f, "123] USB download rate: 0.00 mbytes in 0.00 ms (0.00 mbytes/sec)"},
    };
    camera_t camera;
    camera_init(camera);
    string_copy_cstr(camera.serial, "123");
    for (const Case& c : cases) {
        // The fake clock has to be in place before the timer starts, so that the elapsed time is
        // exactly what advance() adds.
        FakeClock clock;
        LogCapture log(LOGCATEGORY_Camera);
        // Qualified because POSIX has a global timer_t too, and the plain name would be ambiguous
        // with the using directive above.
        qm::timer_t watch{};
        timer_start(watch, 0, TimeUnit::Infinite);
        clock.advance(c.elapsed_ms, TimeUnit::Milliseconds);
        // An impossible rate shows whether the call stores its result. Without it the last row
        // would pass on the zero left by the row before.
        camera.download_rate = -1.0f;
        const f32 rate = camera_log_download_rate(camera, watch, c.bytes);
        EXPECT_TRUE(std::isfinite(rate));
        EXPECT_FLOAT_EQ(rate, c.rate) << c.line;
        EXPECT_FLOAT_EQ(camera.download_rate, c.rate) << c.line;
        EXPECT_EQ(log.count(LOGLEVEL_Info, c.line), 1u) << log.text();
    }
    camera_free(camera);
}

// ---- the JPEG end marker ----

TEST_F(PhotoSaveTest, JpegWithoutEndMarkerIsSavedWithAWarning) {
    // gradient_16x16.jpg: cjpeg -quality 80 of a 16x16 gradient.
    const std::string jpeg = read_fixture("gradient_16x16.jpg");
    // Also catches a fixture that could not be read, which arrives here as an empty string. Half
    // of more than 400 bytes still leaves the cut file with its JPEG beginning.
    ASSERT_GT(jpeg.size(), 400u);
    struct Case {
        const char* what;
        std::string bytes;
        bool warned;
    };
    // The marker need not be the last thing in the file, so padding after it brings no warning.
    // Data that is no JPEG is not judged, although it is saved as .jpg.
    const Case cases[] = {
        {"whole file", jpeg, false},
        {"file with trailing bytes", jpeg + std::string(64, '\0'), false},
        {"file cut short (head -c)", jpeg.substr(0, jpeg.size() / 2), true},
        {"not a JPEG", std::string(300, 'x'), false},
    };
    for (const Case& c : cases) {
        LogCapture log(LOGCATEGORY_Camera);
        ASSERT_TRUE(save(dir.file("in"), "", "7", ".jpg", true, c.bytes)) << c.what;
        EXPECT_EQ(dir.read("in/" + name()), c.bytes) << c.what;
        // Built after the save because it needs the path just returned: the four files come out as
        // 7.jpg, 7_1.jpg and so on. The cut file is still saved whole; the warning does not make
        // the save fail.
        const std::string warning = "photo may be corrupted, no JPEG end marker within " +
                                    std::to_string(c.bytes.size()) + " bytes: " + path();
        EXPECT_EQ(log.count(LOGLEVEL_Warning, warning), c.warned ? 1u : 0u) << c.what << "\n" << log.text();
    }
}

} // namespace
