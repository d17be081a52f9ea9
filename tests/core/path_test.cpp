/*
 * Checks that raw text becomes a normalised path and that the full path, folder, name, stem and
 * extension stay in step through setting, joining, renaming and copying. Tables of input and
 * expected text run through reused path and folder objects, which several tests first fill with
 * other text so that leftovers show up. Folders follow their own rules: a trailing separator is
 * dropped from a folder but empties a file path. The special-folder tests change environment
 * variables and the current folder, which belong to the whole process, so those changes must end
 * before later checks run.
 */
#include "qm/core/path.h"

#include "qm/core/file.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "support/core_fixture.h"
#include "support/logcapture.h"
#include "support/stringtext.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <climits>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {
namespace {

using qm::test::text_of;
using test::LogCapture;
using test::ScopedEnv;
using test::TempDir;
using test::TempHome;

class PathTest : public test::CoreTest {};

// The expected parts overlap: name is stem followed by ext, and ext carries its own dot. For
// "a/b/c.tar.gz" the split falls at the last dot, giving "c.tar" and ".gz".
struct Parts {
    const char* path;
    const char* folder;
    const char* name;
    const char* stem;
    const char* ext;
};

// Uses EXPECT rather than ASSERT, so one wrong part doesn't hide the others; context tells which
// input failed.
void expect_parts(const filepath_t& p, const Parts& want, const std::string& context) {
    EXPECT_EQ(text_of(filepath_string(p)), want.path) << context;
    EXPECT_EQ(text_of(filepath_folder(p)), want.folder) << context;
    EXPECT_EQ(text_of(filepath_name(p)), want.name) << context;
    EXPECT_EQ(text_of(filepath_stem(p)), want.stem) << context;
    EXPECT_EQ(text_of(filepath_ext(p)), want.ext) << context;
    // EXPECT_STREQ compares the characters; EXPECT_EQ on two char pointers would compare
    // addresses.
    EXPECT_STREQ(filepath_cstr(p), want.path) << context;
}

TEST_F(PathTest, SetNormalisesAndSplitsIntoFiveParts) {
    struct Case {
        const char* input;
        Parts want;
    };
    // A ".." removes the folder before it, is dropped at the root and is kept at the start of a
    // relative path. Backslashes become separators, yet "a\..\b" keeps its ".." as "a/../b",
    // unlike "a/../b.txt", which collapses to "b.txt". A leading dot starts a stem, not an
    // extension, so ".profile" has no ext, while "archive." has the ext ".". Input ending in a
    // separator names no file and leaves the five parts empty, but "a/.." becomes ".".
    const Case cases[] = {
        {"a//b/./c.tar.gz", {"a/b/c.tar.gz", "a/b", "c.tar.gz", "c.tar", ".gz"}},
        {"dir/", {"", "", "", "", ""}},
        {"", {"", "", "", "", ""}},
        {"/", {"", "", "", "", ""}},
        {"a/../b.txt", {"b.txt", "", "b.txt", "b", ".txt"}},
        {"a\\b.txt", {"a/b.txt", "a", "b.txt", "b", ".txt"}},
        {"a\\..\\b", {"a/../b", "a/..", "b", "b", ""}},
        {"/x/.profile", {"/x/.profile", "/x", ".profile", ".profile", ""}},
        {"x/..hidden.jpg", {"x/..hidden.jpg", "x", "..hidden.jpg", "..hidden", ".jpg"}},
        {"/../etc/x.conf", {"/etc/x.conf", "/etc", "x.conf", "x", ".conf"}},
        {"../up/f", {"../up/f", "../up", "f", "f", ""}},
        {"/f.txt", {"/f.txt", "/", "f.txt", "f", ".txt"}},
        {"archive.", {"archive.", "", "archive.", "archive", "."}},
        {"a/..", {".", "", ".", ".", ""}},
        {"a/b/../..", {".", "", ".", ".", ""}},
        {"./a/./b/../c", {"a/c", "a", "c", "c", ""}},
    };
    FilepathScope p;
    for (const auto& c : cases) {
        // Fills the parts first, so the cases that expect empty strings prove that old content is
        // overwritten.
        filepath_set(p, "stale/old.name");
        filepath_set(p, c.input);
        expect_parts(p, c.want, std::string("input: ") + c.input);
    }
    String from_string("q//r.txt");
    filepath_set(p, from_string);
    expect_parts(p, {"q/r.txt", "q", "r.txt", "r", ".txt"}, "string_t input");
}

TEST_F(PathTest, JoinInsertsOneSeparatorAndAnAbsoluteNameReplaces) {
    struct Case {
        const char* folder;
        const char* name;
        const char* path;
        const char* parent;
    };
    // The joined text is normalised as a whole: "a/./b" with "../c.txt" loses both "." and "b" and
    // gives "a/c.txt". An empty folder adds no separator, which would otherwise turn "c.txt" into
    // an absolute path. The name "sub/" ends in a separator, so the result is empty just as when
    // such a path is set directly.
    const Case cases[] = {
        {"a/b", "/c.txt", "/c.txt", "/"},
        {"a/b", "c.txt", "a/b/c.txt", "a/b"},
        {"a/b/", "c.txt", "a/b/c.txt", "a/b"},
        {"", "c.txt", "c.txt", ""},
        {"/", "c", "/c", "/"},
        {"a/./b", "../c.txt", "a/c.txt", "a"},
        {"a", "sub/", "", ""},
    };
    FilepathScope p;
    for (const auto& c : cases) {
        filepath_join(p, c.folder, c.name);
        EXPECT_EQ(text_of(filepath_string(p)), c.path) << c.folder << " + " << c.name;
        EXPECT_EQ(text_of(filepath_folder(p)), c.parent) << c.folder << " + " << c.name;

        // The overload taking a folder object must agree with the text one, even though folder_set
        // has already normalised the folder, for example "a/b/" to "a/b".
        FolderScope folder;
        folder_set(folder, c.folder);
        filepath_join(p, folder, c.name);
        EXPECT_EQ(text_of(filepath_string(p)), c.path) << "folder_t " << c.folder << " + " << c.name;
    }
    // The name is formatted before it is joined: 7 under %04d gives "0007", hence "IMG_0007.jpg".
    filepath_join_format(p, "/photos", "%s_%04d.%s", "IMG", 7, "jpg");
    expect_parts(p, {"/photos/IMG_0007.jpg", "/photos", "IMG_0007.jpg", "IMG_0007", ".jpg"}, "join_format");
    filepath_format(p, "%s/%d.txt", "/log", 3);
    EXPECT_EQ(text_of(filepath_string(p)), "/log/3.txt");
}

TEST_F(PathTest, SetNameAndSetExtKeepTheOtherParts) {
    struct Case {
        const char* path;
        const char* name; // null: change the extension instead
        const char* ext;
        const char* expected;
    };
    // A new name replaces only the stem, so "photo.jpg" with "IMG_1" keeps ".jpg", while
    // ".profile" is all stem and becomes "rc". The dot of a new extension is optional, and an
    // empty extension removes the old one together with its dot. An empty path has no name to
    // extend and stays empty.
    const Case cases[] = {
        {"x/photo.jpg", "IMG_1", nullptr, "x/IMG_1.jpg"},
        {"photo.jpg", "IMG_1", nullptr, "IMG_1.jpg"},
        {"/x/.profile", "rc", nullptr, "/x/rc"},
        {"x/photo.jpg", nullptr, "png", "x/photo.png"},
        {"x/photo.jpg", nullptr, ".png", "x/photo.png"},
        {"x/photo.jpg", nullptr, "", "x/photo"},
        {"x/photo", nullptr, "cr3", "x/photo.cr3"},
        {"x/.profile", nullptr, "bak", "x/.profile.bak"},
        {"", nullptr, "png", ""},
    };
    FilepathScope p;
    for (const auto& c : cases) {
        filepath_set(p, c.path);
        // Read before the change, so the last check compares the folder with its earlier value and
        // not with a literal.
        const std::string folder = text_of(filepath_folder(p));
        if (c.name)
            filepath_set_name(p, c.name);
        else
            filepath_set_ext(p, c.ext);
        EXPECT_EQ(text_of(filepath_string(p)), c.expected) << c.path;
        EXPECT_EQ(text_of(filepath_folder(p)), folder) << c.path;
    }
    filepath_set(p, "x/photo.jpg");
    filepath_set_ext(p, "png");
    expect_parts(p, {"x/photo.png", "x", "photo.png", "photo", ".png"}, "parts after set_ext");
}

TEST_F(PathTest, CopyAndClearCoverAllParts) {
    FilepathScope a, b;
    filepath_set(a, "/d/e.f");
    filepath_copy(b, a);
    expect_parts(b, {"/d/e.f", "/d", "e.f", "e", ".f"}, "copy");
    // Clearing the source after the copy shows that the copy doesn't depend on the source's text.
    filepath_clear(a);
    expect_parts(a, {"", "", "", "", ""}, "clear");
    expect_parts(b, {"/d/e.f", "/d", "e.f", "e", ".f"}, "copy after clearing the source");
}

// Checks the layout only: 36 characters, with dashes at indexes 8, 13, 18 and 23 and hex digits
// elsewhere. Version and variant digits are not examined.
bool is_uuid(const std::string& s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // The cast matters because isxdigit is undefined for negative values, which a plain char
        // above 0x7F can have.
        if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

TEST_F(PathTest, TempSiblingCarriesAFreshUuid) {
    FilepathScope a, b;
    filepath_temp(a, string_make("/d/options.json"));
    filepath_temp(b, string_make("/d/options.json"));
    const std::string first = text_of(filepath_string(a));
    const std::string prefix = "/d/options.json.";
    // The sibling is the whole path, a dot, 36 characters of UUID and ".tmp": 16 + 36 + 4 = 56
    // here. This has to be an ASSERT because the substr calls below rely on the length.
    ASSERT_EQ(first.size(), prefix.size() + 36 + 4) << first;
    EXPECT_EQ(first.substr(0, prefix.size()), prefix);
    EXPECT_TRUE(is_uuid(first.substr(prefix.size(), 36))) << first;
    EXPECT_EQ(first.substr(first.size() - 4), ".tmp");
    EXPECT_EQ(text_of(filepath_folder(a)), "/d");
    // Two calls for the same path must give different names, so two writers don't share one
    // temporary file.
    EXPECT_NE(first, text_of(filepath_string(b)));
    // With no file to sit beside, the result is empty rather than a bare suffix.
    filepath_temp(a, string_make(""));
    EXPECT_TRUE(string_is_empty(filepath_string(a)));
}

// The suffix takes 41 bytes: a dot, 36 for the UUID and 4 for ".tmp". With NAME_MAX at 255 that
// leaves 214 bytes of the original name. In the third case 213 letters and a two-byte character
// make 215 bytes; cutting at 214 would split the character, so only 213 are kept. In the fourth
// the character ends exactly at byte 214 and stays.
TEST_F(PathTest, TempSiblingOfALongNameStillFitsTheFileSystem) {
    struct Case {
        std::string name;
        size_t kept; // bytes of the name the sibling keeps
    };
    const std::string two = "\xC3\xA9"; // one character of two bytes
    const Case cases[] = {
        {std::string(NAME_MAX - 41, 'a'), NAME_MAX - 41},             // fits as it is
        {std::string(NAME_MAX, 'b'), NAME_MAX - 41},                  // cut to fit
        {std::string(NAME_MAX - 42, 'c') + two, NAME_MAX - 42},       // never inside a character
        {std::string(NAME_MAX - 43, 'd') + two + "e", NAME_MAX - 41}, // a whole character kept
    };
    for (const Case& c : cases) {
        FilepathScope temp;
        filepath_temp(temp, string_make(("/d/" + c.name).c_str()));
        const std::string text = text_of(filepath_string(temp));
        // Skips the three bytes of "/d/", since the limit applies to the name alone and not to the
        // path.
        const std::string name = text.substr(3);
        EXPECT_LE(name.size(), size_t(NAME_MAX)) << c.name.size();
        EXPECT_EQ(name.substr(0, c.kept), c.name.substr(0, c.kept)) << c.name.size();
        EXPECT_EQ(name.size(), c.kept + 41) << c.name.size();
        // Receives the length of the original name's part, which lets a caller recover that part
        // from a temporary name.
        size_t owner = 0;
        EXPECT_TRUE(filesys_is_temporary_name(name, &owner)) << c.name.size();
        EXPECT_EQ(owner, c.kept);
    }
}

TEST_F(PathTest, ExecutablePathIsTheRunningProgram) {
    FilepathScope exe;
    filepath_executable(exe);
    // readlink writes no terminator, so the buffer is zeroed and one byte is held back from the
    // size passed.
    char buffer[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", buffer, sizeof(buffer) - 1), 0);
    EXPECT_EQ(text_of(filepath_string(exe)), buffer);
    // Ties the test to the name of the built program; renaming that target means changing this
    // text too.
    EXPECT_EQ(text_of(filepath_name(exe)), "qm_tests_core");
}

TEST_F(PathTest, FolderSetRemovesTheTrailingSeparator) {
    struct Case {
        const char* input;
        const char* expected;
    };
    // The root keeps its separator because it is the whole path. A folder that resolves to
    // nothing, such as "." or "a/..", is stored as empty text, whereas a file path set to "a/.."
    // becomes ".".
    const Case cases[] = {
        {"/", "/"}, {"a/./b/", "a/b"}, {"a/b", "a/b"},    {"", ""},     {".", ""},
        {"./", ""}, {"//x//", "/x"},   {"a\\b\\", "a/b"}, {"a/..", ""}, {"/..", "/"},
    };
    FolderScope f;
    for (const auto& c : cases) {
        folder_set(f, "stale");
        folder_set(f, c.input);
        EXPECT_EQ(text_of(folder_string(f)), c.expected) << c.input;
        EXPECT_EQ(folder_not_empty(f), c.expected[0] != 0) << c.input;
    }
}

TEST_F(PathTest, FolderAppendJoinsInFolderForm) {
    struct Case {
        const char* base;
        const char* relative;
        const char* expected;
    };
    // Going up from "a" ends in empty text, but going up past the root stays at "/". An absolute
    // second part replaces the base, and an empty one leaves it as it was.
    const Case cases[] = {
        {"a/b", "c/d", "a/b/c/d"}, {"a/b", "..", "a"}, {"a", "..", ""},      {"a", "/abs", "/abs"},
        {"", "x/", "x"},           {"/", "x", "/x"},   {"/a", "../..", "/"}, {"a", "", "a"},
    };
    FolderScope f, copy;
    for (const auto& c : cases) {
        folder_set(f, c.base);
        folder_append(f, c.relative);
        EXPECT_EQ(text_of(folder_string(f)), c.expected) << c.base << " + " << c.relative;
        // The one-step form must give the same result as folder_set followed by folder_append.
        folder_set_joined(copy, c.base, c.relative);
        EXPECT_EQ(text_of(folder_string(copy)), c.expected) << "joined " << c.base << " + " << c.relative;
    }
    folder_copy(copy, f);
    EXPECT_EQ(text_of(folder_string(copy)), text_of(folder_string(f)));
    folder_clear(copy);
    EXPECT_FALSE(folder_not_empty(copy));
    EXPECT_STREQ(folder_cstr(copy), "");
}

// Presets the folder to "unchanged", so callers can tell a kind that sets empty text from one that
// leaves the folder alone.
std::string special(FolderKind kind) {
    FolderScope f;
    folder_set(f, "unchanged");
    folder_set_special(f, kind);
    return text_of(folder_string(f));
}

TEST_F(PathTest, SpecialFoldersFollowTheEnvironment) {
    TempHome home;
    const std::string data = home.dataHome();
    struct Case {
        FolderKind kind;
        std::string expected;
    };
    // The per-user applications folder is derived from the data folder, while the shared one is a
    // fixed system path. Kind 10 must leave the preset text untouched.
    const Case cases[] = {
        {FOLDERKIND_Home, home.home()},
        {FOLDERKIND_AppData, data},
        {FOLDERKIND_ApplicationSupport, data},
        {FOLDERKIND_UserApplications, data + "/applications"},
        {FOLDERKIND_Applications, "/usr/share/applications"},
        {FolderKind(10), "unchanged"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(special(c.kind), c.expected) << int(c.kind);

    {
        // Each block ends its override's lifetime before the next begins. Without the variable,
        // the data folder falls back to ".local/share" under the home folder.
        ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
        EXPECT_EQ(special(FOLDERKIND_AppData), home.home() + "/.local/share");
    }
    {
        // A relative value is treated as if the variable were unset, so the data folder doesn't
        // depend on the current folder.
        ScopedEnv xdg("XDG_DATA_HOME", "relative/data");
        EXPECT_EQ(special(FOLDERKIND_AppData), home.home() + "/.local/share");
    }
    {
        // This variable takes precedence over the ordinary home folder.
        ScopedEnv snap("SNAP_USER_COMMON", "/snap/orvanta/common");
        EXPECT_EQ(special(FOLDERKIND_Home), "/snap/orvanta/common");
    }
    {
        // With neither variable to build on, both kinds must become empty and not keep the preset
        // text.
        ScopedEnv no_home("HOME", std::nullopt);
        ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
        EXPECT_EQ(special(FOLDERKIND_Home), "");
        EXPECT_EQ(special(FOLDERKIND_AppData), "");
    }
    {
        // The value goes through folder form, which drops the trailing separator.
        ScopedEnv tmp("TMPDIR", "/var/tmp/");
        EXPECT_EQ(special(FOLDERKIND_Temp), "/var/tmp");
    }
    {
        // A variable that is set but empty counts as missing, so "/tmp" is used.
        ScopedEnv tmp("TMPDIR", "");
        EXPECT_EQ(special(FOLDERKIND_Temp), "/tmp");
    }
}

TEST_F(PathTest, SpecialFoldersOfTheProgramAndTheProcess) {
    FilepathScope exe;
    filepath_executable(exe);
    const std::string exe_folder = text_of(filepath_folder(exe));
    EXPECT_EQ(special(FOLDERKIND_Executable), exe_folder);
    // The bundle is the parent of the program's folder: for a program in "/opt/app/bin" it would
    // be "/opt/app".
    EXPECT_EQ(special(FOLDERKIND_Bundle), exe_folder.substr(0, exe_folder.rfind('/')));

    // A build run in place has no <prefix>/share/orvanta6: the source tree's resources serve.
    FolderScope source_root;
    folder_set_joined(source_root, QM_TEST_DATA, "../..");
    EXPECT_EQ(special(FOLDERKIND_BundleResources), std::string(folder_cstr(source_root)) + "/resources");

    TempDir dir;
    // The current folder belongs to the whole process, so it is remembered here and put back at
    // the end for the tests that follow.
    char old[PATH_MAX] = {};
    ASSERT_NE(getcwd(old, sizeof(old)), nullptr);
    filesys_set_current_folder(dir.path().c_str());
    char real[PATH_MAX] = {};
    // getcwd reports a path with symbolic links resolved, so the temporary folder's path has to be
    // resolved before the two are compared.
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    EXPECT_EQ(special(FOLDERKIND_Current), real);
    filesys_set_current_folder(string_make(old));
    // Also shows that the folder is looked up on each call and not kept from the first one.
    EXPECT_EQ(special(FOLDERKIND_Current), old);
}

TEST_F(PathTest, OutsideNamesStayInsideTheirFolder) {
    struct Case {
        const char* name;
        bool accepted;
        const char* path; // when accepted
    };
    // Each separator or control character becomes one underscore and each ".." becomes two, so
    // "../../" turns into six. The pair is replaced inside a name as well, which costs
    // "photo..jpg" its extension. A single "." survives that step but names the folder itself, so
    // it is refused, as is an empty name.
    const Case cases[] = {
        {"IMG_0001.JPG", true, "/shoot/IMG_0001.JPG"},
        {"../../etc/passwd", true, "/shoot/______etc_passwd"},
        {"/etc/passwd", true, "/shoot/_etc_passwd"},
        {"a\\b.jpg", true, "/shoot/a_b.jpg"},
        {"line\nbreak\x7f.jpg", true, "/shoot/line_break_.jpg"},
        {"..", true, "/shoot/__"},
        {"photo..jpg", true, "/shoot/photo__jpg"},
        {".profile", true, "/shoot/.profile"},
        {".", false, ""},
        {"", false, ""},
    };
    FolderScope folder;
    folder_set(folder, "/shoot");
    FilepathScope p;
    for (const auto& c : cases) {
        LogCapture log(LOGCATEGORY_File, LOGLEVEL_Error);
        // The earlier path must not survive a refusal, or a caller that ignores the result would
        // go on to use the wrong file.
        filepath_set(p, "/previous/path");
        EXPECT_EQ(filepath_join_outside_name(p, folder, string_make(c.name)), c.accepted) << c.name;
        // Checked for refused names too, where the path must be empty.
        EXPECT_EQ(text_of(filepath_string(p)), c.path) << c.name;
        if (c.accepted) {
            EXPECT_EQ(text_of(filepath_folder(p)), "/shoot") << c.name;
            EXPECT_TRUE(log.messages(LOGLEVEL_Error).empty()) << log.text();
        } else {
            // A refusal logs exactly one error, with the name as it was given and not in its
            // cleaned form.
            EXPECT_EQ(log.count(LOGLEVEL_Error,
                                std::string("refused file name that leaves its folder: /shoot : ") + c.name),
                      1u)
                << log.text();
        }
    }
    // With an empty folder the result is the cleaned name alone, with no leading separator that
    // would make it absolute.
    FolderScope relative;
    folder_set(relative, "");
    EXPECT_TRUE(filepath_join_outside_name(p, relative, string_make("x/y")));
    EXPECT_EQ(text_of(filepath_string(p)), "x_y");
}

TEST_F(PathTest, SanitizeLeavesOrdinaryNamesAlone) {
    struct Case {
        const char* input;
        const char* expected;
    };
    // Pairs of dots are taken from the left, so "..." becomes two underscores and one remaining
    // dot. The bytes of non-ASCII letters pass through unchanged.
    const Case cases[] = {
        {"DSC_0042.ARW", "DSC_0042.ARW"},
        {"Grüße 2024.jpg", "Grüße 2024.jpg"},
        {"a/b\\c", "a_b_c"},
        {"...", "__."},
        {"tab\there", "tab_here"},
    };
    for (const auto& c : cases) {
        String name(c.input);
        filename_sanitize(name);
        EXPECT_EQ(text_of(name), c.expected) << c.input;
    }
}

} // namespace
} // namespace qm
