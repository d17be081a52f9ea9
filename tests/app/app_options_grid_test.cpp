// The options taken over from the grid's master node and the photo folder history.

#include "app_fixture.h"

#include "qm/app/app_options.h"
#include "qm/camera/cameraoptions.h"
#include "qm/grid/grid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::test {
namespace {

std::string text(const string_t& value) {
    return string_cstr(value);
}

class OptionsGridTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        options().setDefaults();
    }
    Options& options() { return gblCtx->options; }
    std::vector<std::string> history() {
        std::vector<std::string> entries;
        for (u64 i = 0; i < stringarray_size(options().photoPathHistory); ++i)
            entries.push_back(text(stringarray_get(options().photoPathHistory, i)));
        return entries;
    }
    void setHistory(int count) {
        stringarray_clear(options().photoPathHistory);
        for (int i = 0; i < count; ++i)
            stringarray_append(options().photoPathHistory, string_make(("/p/" + std::to_string(i)).c_str()));
    }
};

TEST_F(OptionsGridTest, MasterOptionsAreTakenOverButTheBarcodeFormat) {
    Options& o = options();
    o.restrictBarcodeFormat = true;
    string_copy_cstr(o.barcodeFormat, "DataMatrix");
    string_copy_cstr(o.photoMetadataCopyrightMapping, "Studio");
    gridoptions_t r;
    cameraoptions_init(r);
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
    const u64 counter = o.version.counter();
    o.assignFrom(r);
    cameraoptions_free(r);

    EXPECT_EQ(o.version.counter(), counter + 1);
    EXPECT_EQ(text(folder_string(o.photoPath)), "/shoot/day1");
    EXPECT_EQ(text(folder_string(o.backupPath)), "/backup");
    EXPECT_EQ(text(o.sessionName), "Day 1");
    EXPECT_TRUE(o.autoBackup);
    EXPECT_TRUE(o.addMetadataToPhotos);
    EXPECT_TRUE(o.networkLiveviewConsumer);
    EXPECT_EQ(o.sessionNum, 12);
    EXPECT_EQ(o.networkTransferSize, 1000);
    EXPECT_EQ(o.networkMode, GRIDNETWORKMODE_Slave);
    EXPECT_EQ(o.networkTransferMode, BACKUPMODE_JPEG);
    EXPECT_EQ(text(o.photoMetadataUserCommentMapping), "Barcode") << "names compared ignoring case";
    EXPECT_EQ(text(o.photoMetadataArtistMapping), "SessionName");
    EXPECT_EQ(text(o.photoMetadataCopyrightMapping), "") << "a field the record lacks is emptied";
    EXPECT_TRUE(o.restrictBarcodeFormat) << "kept local";
    EXPECT_EQ(text(o.barcodeFormat), "DataMatrix") << "kept local";
}

TEST_F(OptionsGridTest, HistoryPutsTheNewestFirstWithoutRepeats) {
    struct Case {
        const char* name;
        int before;
        const char* path;
        std::vector<std::string> front; // the first entries afterwards
        size_t size;
    };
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
        for (size_t i = 0; i < c.front.size() && i < entries.size(); ++i)
            EXPECT_EQ(entries[i], c.front[i]) << c.name;
        EXPECT_EQ(options().version.counter(), counter) << c.name;
    }
    setHistory(20);
    options().addPhotoPathHistory(string_make("/new"));
    EXPECT_EQ(history().back(), "/p/18") << "the oldest, /p/19, dropped out";
}

} // namespace
} // namespace qm::test
