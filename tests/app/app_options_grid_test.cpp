// The options taken over from the grid's master node and the photo folder history.

#include "app_fixture.h"

#include "qm/app/app_options.h"
#include "qm/camera/cameraoptions.h"
#include "qm/core/log.h"
#include "qm/grid/grid.h"
#include "support/logcapture.h"
#include "support/stringtext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using qm::test::text_of;

namespace qm::test {
namespace {

// Checks how the options and a grid record fill each other, how a folder enters the photo path
// history, and what apply passes on. The tests work on the one Options inside gblCtx, which SetUp
// puts back to its defaults, so a test writes only the members it cares about. makeGridOptions
// turns the options into a record and assignFrom reads one back; the tests that build a record
// release it with cameraoptions_free. The version counter shows which calls count as a change:
// assignFrom and apply advance it, adding to the history does not.
class OptionsGridTest : public AppTest {
protected:
    // The base part runs before the options are touched. The defaults set here are also expected
    // values later: GridRecordCarriesTheOptions never sets the barcode format or the live view
    // rate, yet expects QRCode and 20.
    void SetUp() override {
        AppTest::SetUp();
        options().setDefaults();
    }
    Options& options() { return gblCtx->options; }
    // Copies the list in index order, so entry 0 is the newest folder and back() the oldest.
    std::vector<std::string> history() {
        std::vector<std::string> entries;
        for (u64 i = 0; i < stringarray_size(options().photoPathHistory); ++i)
            entries.push_back(text_of(stringarray_get(options().photoPathHistory, i)));
        return entries;
    }
    // Appends straight to the list instead of calling addPhotoPathHistory, so it can build a list
    // longer than the limit of 20, which the case with thirty entries needs. /p/0 is the newest
    // and /p/(count - 1) the oldest; a count of 0 leaves the list empty.
    void setHistory(int count) {
        stringarray_clear(options().photoPathHistory);
        for (int i = 0; i < count; ++i)
            stringarray_append(options().photoPathHistory, string_make(("/p/" + std::to_string(i)).c_str()));
    }
};

TEST_F(OptionsGridTest, MasterOptionsAreTakenOverButTheBarcodeFormat) {
    Options& o = options();
    // These local values differ from the record's on purpose of the checks: true against false and
    // DataMatrix against QRCode show that the barcode pair is kept, and Studio shows that a
    // mapping missing from the record is cleared.
    o.restrictBarcodeFormat = true;
    string_copy_cstr(o.barcodeFormat, "DataMatrix");
    string_copy_cstr(o.photoMetadataCopyrightMapping, "Studio");
    gridoptions_t r;
    // The record starts from cameraoptions_init, not makeGridOptions, so the values below come
    // from the test alone and not from the local options.
    cameraoptions_init(r);
    // The doubled and the trailing slash must be gone once the path is held as a folder:
    // /shoot/day1.
    string_copy_cstr(r.download_path, "/shoot//day1/");
    string_copy_cstr(r.backup_path, "/backup");
    string_copy_cstr(r.session_name, "Day 1");
    string_copy_cstr(r.barcode_format, "QRCode");
    r.restrict_barcode_format = false;
    string_copy_cstr(r.photo_metadata_fields, "usercomment=Barcode;Artist=SessionName");
    r.auto_backup = true;
    r.add_metadata = true;
    r.session_num = 12;
    r.transfer_size = 1000;
    r.network_mode = GRIDNETWORKMODE_Slave;
    r.transfer_mode = BACKUPMODE_JPEG;
    r.liveview_consumer = true;
    // Read right before assignFrom so that only this call is measured. Taking over the whole
    // record counts as one change, however many members it sets.
    const u64 counter = o.version.counter();
    o.assignFrom(r);
    // The record is released before the checks, so the options must hold their texts without it.
    cameraoptions_free(r);

    EXPECT_EQ(o.version.counter(), counter + 1);
    EXPECT_EQ(text_of(folder_string(o.photoPath)), "/shoot/day1");
    EXPECT_EQ(text_of(folder_string(o.backupPath)), "/backup");
    EXPECT_EQ(text_of(o.sessionName), "Day 1");
    EXPECT_TRUE(o.autoBackup);
    EXPECT_TRUE(o.addMetadataToPhotos);
    EXPECT_TRUE(o.networkLiveviewConsumer);
    EXPECT_EQ(o.sessionNum, 12);
    EXPECT_EQ(o.networkTransferSize, 1000);
    EXPECT_EQ(o.networkMode, GRIDNETWORKMODE_Slave);
    EXPECT_EQ(o.networkTransferMode, BACKUPMODE_JPEG);
    EXPECT_EQ(text_of(o.photoMetadataUserCommentMapping), "Barcode") << "names compared ignoring case";
    EXPECT_EQ(text_of(o.photoMetadataArtistMapping), "SessionName");
    EXPECT_EQ(text_of(o.photoMetadataCopyrightMapping), "") << "a field the record lacks is emptied";
    EXPECT_TRUE(o.restrictBarcodeFormat) << "kept local";
    EXPECT_EQ(text_of(o.barcodeFormat), "DataMatrix") << "kept local";
}

// A master's numbers are outside input: the node timeout stays within 5 to 300 s, and a number above
// INT32_MAX is not taken.
TEST_F(OptionsGridTest, MasterNumbersOutOfRangeAreKeptOrRefused) {
    // set is a plain function pointer, so only lambdas without captures fit. member points to an
    // s32 member of Options, which lets one loop read different members through o.*c.member.
    struct Case {
        const char* what;
        void (*set)(gridoptions_t&);
        s32 Options::*member;
        s32 expected;
        bool warned;
    };
    // Two treatments are told apart. The node timeout is clamped with a warning: 0 becomes 5, and
    // 0x80000000 becomes 300, so it must be compared before it turns into a negative s32, which
    // would end at 5. The other numbers above INT32_MAX are passed over without a warning and
    // leave what was there: 7 from the loop, 20 and 52428800 from the defaults. 0x7FFFFFFF itself
    // still fits and is taken.
    const Case cases[] = {
        {"node timeout 0", [](gridoptions_t& r) { r.node_timeout = 0; }, &Options::nodeTimeout, 5, true},
        {"node timeout above 300", [](gridoptions_t& r) { r.node_timeout = 0x80000000u; },
         &Options::nodeTimeout, 300, true},
        {"node timeout 60", [](gridoptions_t& r) { r.node_timeout = 60; }, &Options::nodeTimeout, 60, false},
        {"session number above INT32_MAX", [](gridoptions_t& r) { r.session_num = 0x80000000u; },
         &Options::sessionNum, 7, false},
        {"live view rate above INT32_MAX", [](gridoptions_t& r) { r.default_liveview_fps = 0xFFFFFFFFu; },
         &Options::defaultLiveviewFPS, 20, false},
        {"transfer size above INT32_MAX", [](gridoptions_t& r) { r.transfer_size = 0x80000000u; },
         &Options::networkTransferSize, 52428800, false},
        {"session number INT32_MAX", [](gridoptions_t& r) { r.session_num = 0x7FFFFFFFu; },
         &Options::sessionNum, 0x7FFFFFFF, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Options& o = options();
        // The options are shared between the cases, so each pass undoes what the last assignFrom
        // stored. The 7 is the value a refused session number has to leave in place.
        o.setDefaults();
        o.sessionNum = 7;
        gridoptions_t r;
        // Filled from the options themselves, the record differs from them only in the number
        // c.set changes, so a warning can be traced to that number.
        o.makeGridOptions(r);
        c.set(r);
        // Constructed just before assignFrom, so that messages logged while the record was being
        // built stay out of the count.
        LogCapture log(LOGCATEGORY_App);
        o.assignFrom(r);
        cameraoptions_free(r);
        EXPECT_EQ(o.*c.member, c.expected);
        EXPECT_EQ(log.messages(LOGLEVEL_Warning).size(), c.warned ? 1u : 0u) << log.text();
    }
}

TEST_F(OptionsGridTest, HistoryPutsTheNewestFirstWithoutRepeats) {
    struct Case {
        const char* name;
        int before;
        const char* path;
        std::vector<std::string> front; // the first entries afterwards
        size_t size;
    };
    // The list holds at most 20 folders. Moving /p/2 in a list of five gives /p/2, /p/0, /p/1,
    // /p/3, /p/4, still five. The list of thirty is cut to 20 although /p/0 is already in front,
    // so the limit applies even when nothing moves. An empty path changes nothing.
    const Case cases[] = {
        {"empty path", 3, "", {"/p/0", "/p/1", "/p/2"}, 3},
        {"third entry moves to the front", 5, "/p/2", {"/p/2", "/p/0", "/p/1", "/p/3"}, 5},
        {"new entry on a full list drops the oldest", 20, "/new", {"/new", "/p/0"}, 20},
        {"other letter case is another folder", 2, "/P/0", {"/P/0", "/p/0", "/p/1"}, 3},
        {"thirty loaded entries become twenty", 30, "/p/0", {"/p/0", "/p/1"}, 20},
        {"first entry", 0, "/first", {"/first"}, 1},
    };
    for (const Case& c : cases) {
        setHistory(c.before);
        const u64 counter = options().version.counter();
        options().addPhotoPathHistory(string_make(c.path));
        const std::vector<std::string> entries = history();
        EXPECT_EQ(entries.size(), c.size) << c.name;
        // The size check above does not end the test, so the second bound keeps the loop inside a
        // list that came out too short.
        for (size_t i = 0; i < c.front.size() && i < entries.size(); ++i)
            EXPECT_EQ(entries[i], c.front[i]) << c.name;
        EXPECT_EQ(options().version.counter(), counter) << c.name;
    }
    // The table compares only the front of a list, so the far end is checked here: /p/0 to /p/19
    // plus /new makes 21, one too many.
    setHistory(20);
    options().addPhotoPathHistory(string_make("/new"));
    EXPECT_EQ(history().back(), "/p/18") << "the oldest, /p/19, dropped out";
}

TEST_F(OptionsGridTest, GridRecordCarriesTheOptions) {
    Options& o = options();
    o.autoConnect = false;
    o.restrictBarcodeFormat = true;
    o.addMetadataToPhotos = true;
    o.allowSpacesInFilename = true;
    o.sessionNum = 3;
    // The member is signed and the record's field unsigned: converted as it is, -5 would arrive as
    // 4294967291.
    o.nodeTimeout = -5;
    o.networkTransferSize = 1234;
    o.networkMaxTransfers = 2;
    o.networkMode = GRIDNETWORKMODE_Master;
    o.networkTransferMode = BACKUPMODE_All;
    o.networkLiveviewConsumer = true;
    string_copy_cstr(o.sessionName, "S");
    string_copy_cstr(o.barcodeCameraFilter, "cam.*");
    folder_set(o.backupPath, "/b");
    // No cameraoptions_init is needed here, as makeGridOptions takes the record as declared;
    // freeing it is still up to the caller.
    gridoptions_t r;
    o.makeGridOptions(r);
    EXPECT_FALSE(r.auto_connect);
    EXPECT_TRUE(r.restrict_barcode_format);
    // The barcode settings do travel in the record; it is assignFrom on the receiving side that
    // leaves them out.
    EXPECT_EQ(text_of(r.barcode_format), "QRCode");
    EXPECT_TRUE(r.add_metadata);
    EXPECT_TRUE(r.allow_spaces_in_filename);
    EXPECT_EQ(r.session_num, 3u);
    EXPECT_EQ(r.node_timeout, 5u) << "a negative number is sent as the shortest timeout, not wrapped";
    EXPECT_EQ(r.default_liveview_fps, 20u);
    // The default paths depend on the user's folders and the application name on the host, so
    // these are compared with the options instead of fixed texts.
    EXPECT_EQ(text_of(r.download_path), text_of(folder_string(o.photoPath)));
    EXPECT_EQ(text_of(r.fallback_path), text_of(folder_string(o.fallbackPath)));
    EXPECT_EQ(text_of(r.backup_path), "/b");
    EXPECT_EQ(text_of(r.filename_expression), "TWP_[S]");
    EXPECT_EQ(text_of(r.session_name), "S");
    EXPECT_EQ(text_of(r.unique_tag), "CustomTag");
    EXPECT_EQ(text_of(r.barcode_camera_filter), "cam.*");
    EXPECT_EQ(text_of(r.default_storage), "Disk");
    EXPECT_EQ(text_of(r.default_control_mode), "Both");
    EXPECT_EQ(text_of(r.application_name), text_of(o.applicationName));
    EXPECT_TRUE(r.liveview_consumer);
    EXPECT_EQ(r.transfer_size, 1234u);
    EXPECT_EQ(r.max_transfers, 2u);
    EXPECT_EQ(r.network_mode, GRIDNETWORKMODE_Master);
    EXPECT_EQ(r.transfer_mode, BACKUPMODE_All);
    cameraoptions_free(r);
}

TEST_F(OptionsGridTest, MetadataFieldsListTheMappingsByExifName) {
    struct Case {
        const char* userComment;
        const char* imageDescription;
        const char* copyright;
        const char* artist;
        const char* fields;
    };
    const Case cases[] = {
        {"Barcode", "", "", "", "UserComment=Barcode"},
        {"", "", "", "", ""},
        {"NONE", "none", "Studio", "None", "Copyright=Studio"},
        {"Barcode", "", "", "Barcode", "UserComment=Barcode;Artist=Barcode"},
        {"SessionName", "UniqueTag", "Barcode", "ApplicationName",
         "UserComment=SessionName;ImageDescription=UniqueTag;Copyright=Barcode;Artist=ApplicationName"},
    };
    for (const Case& c : cases) {
        Options& o = options();
        // All four mappings are written in each pass, so nothing that assignFrom stored in the
        // pass before can reach this one.
        string_copy_cstr(o.photoMetadataUserCommentMapping, c.userComment);
        string_copy_cstr(o.photoMetadataImageDescriptionMapping, c.imageDescription);
        string_copy_cstr(o.photoMetadataCopyrightMapping, c.copyright);
        string_copy_cstr(o.photoMetadataArtistMapping, c.artist);
        gridoptions_t r;
        o.makeGridOptions(r);
        EXPECT_EQ(text_of(r.photo_metadata_fields), c.fields);
        // The master's list comes back as the same mappings, "None" ones emptied.
        Options& back = options();
        // back names the same object as o, so the record is applied to the options it was made
        // from.
        back.assignFrom(r);
        EXPECT_EQ(text_of(back.photoMetadataCopyrightMapping),
                  std::string(c.copyright) == "Studio" || std::string(c.copyright) == "Barcode" ? c.copyright
                                                                                                : "");
        cameraoptions_free(r);
    }
}

TEST_F(OptionsGridTest, ApplyPublishesTheTransportBackendAndAdvancesTheStamp) {
    Options& o = options();
    string_copy_cstr(o.transportBackend, "ICC");
    Config follower;
    // Bound to the same key before apply runs, this second Config has no link to the options
    // except the key, so a change it sees must have been published there.
    follower.bind(string_make(OPTIONS_TransportBackendKey), string_make(OPTIONS_DefaultTransportBackend));
    const u64 counter = o.version.counter();
    o.apply();
    // Nothing changed since the first call, yet the stamp must move again: apply counts calls, not
    // differences.
    o.apply();
    EXPECT_EQ(o.version.counter(), counter + 2);
    EXPECT_TRUE(follower.isChanged());
    EXPECT_STREQ(string_cstr(follower.value()), "ICC");
}

TEST_F(OptionsGridTest, ApplyHandsTheRecordToTheRunningGrid) {
    Options& o = options();
    string_copy_cstr(o.sessionName, "Client-7");
    folder_set(o.photoPath, string_make("/shoot/today"));
    o.autoConnect = false;
    o.nodeTimeout = -5;
    o.apply();
    // A reference to the grid's own record, so the checks read what apply stored there.
    const gridoptions_t& copy = gblCtx->grid.options;
    EXPECT_EQ(text_of(copy.session_name), "Client-7");
    EXPECT_EQ(text_of(copy.download_path), "/shoot/today");
    EXPECT_FALSE(copy.auto_connect);
    EXPECT_EQ(copy.node_timeout, 5u) << "a negative number reaches the grid as the shortest timeout";

    // A later change reaches the grid only with the next apply.
    string_copy_cstr(o.sessionName, "Client-8");
    EXPECT_EQ(text_of(gblCtx->grid.options.session_name), "Client-7");
    o.apply();
    EXPECT_EQ(text_of(gblCtx->grid.options.session_name), "Client-8");
}

} // namespace
} // namespace qm::test
