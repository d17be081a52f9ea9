// Scanning the selected photo for a barcode: the barcode thread reads the QR code of a JPEG on this
// node's disk and the photo's row keeps its text and format.

#include "commands_fixture.h"

#include "qm/app/app_barcode.h"
#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "support/childprocess.h"
#include "support/tempdir.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qm::test {

namespace {

bool tool(const std::vector<std::string>& argv) {
    const ChildResult result = run_child(argv);
    EXPECT_EQ(result.status, 0) << argv[0] << ": " << result.err;
    return result.status == 0;
}

} // namespace

TEST_F(CommandsTest, ScanningAPhotoStoresTheTextOfItsQrCodeInItsRow) {
    // A QR card on a plain ground, as a JPEG in the download folder.
    TempDir work;
    const std::string ground = work.file("ground.png");
    const std::string symbol = work.file("symbol.png");
    const std::string folder = m_home.home() + "/photos";
    std::filesystem::create_directories(folder);
    const std::string file = folder + "/card.jpg";
    ASSERT_TRUE(tool({"convert", "-size", "1200x900", "gradient:#6a7f95-#d8c7a4", ground}));
    ASSERT_TRUE(tool({"zint", "-b", "QRCODE", "--scale=4", "-d", "SHOOT-0042", "-o", symbol}));
    ASSERT_TRUE(
        tool({"convert", ground, symbol, "-geometry", "+200+160", "-composite", "-quality", "92", file}));
    Options& options = AppContext().options();
    folder_set(options.photoPath, folder.c_str());
    options.apply();

    const std::string node = std::to_string(m_localNode.value);
    ASSERT_TRUE(writer().execute(
        "INSERT INTO photos (id, uuid, node_id, name, computed_name, filename, extension, location, is_saved,"
        " format) VALUES (1, 'p1', " +
        node + ", 'card', 'card', '" + file +
        "', 'jpg', 'Local Disk', 1, 'JPEG'),"
        " (2, 'p2', " +
        node + ", 'other', 'other', '" + file + "', 'jpg', 'Local Disk', 1, 'JPEG');"));

    Actions actions;
    // Nothing selected: nothing is scanned.
    actions.photoScanBarcode();
    EXPECT_EQ(AppContext().barcode().numPending(), 0U);

    actions.selectPhoto(PhotoId(1));
    actions.photoScanBarcode();
    EXPECT_EQ(AppContext().barcode().numPending(), 1U);
    ASSERT_TRUE(tickUntil([] { return AppContext().barcode().numPending() == 0; }))
        << "the barcode thread answers";
    EXPECT_EQ(sqlite3Query("SELECT barcode_info, barcode_format, is_scanned FROM photos WHERE id = 1;"),
              "SHOOT-0042|QRCode|1\n");
    EXPECT_EQ(sqlite3Query("SELECT COALESCE(barcode_info, ''), is_scanned FROM photos WHERE id = 2;"), "|0\n")
        << "only the selected photo is scanned";
}

} // namespace qm::test
