// Scanning the shown photo for a barcode from the preview's toolbar: the photo's file on the barcode
// thread, or the newest live-view frame of its camera while the overlay shows it.

#include "preview_fixture.h"
#include "qm/app/app_barcode.h"
#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/widget/widget_preview.h"
#include "qm/grid/grid.h"
#include "support/childprocess.h"
#include "support/gui/liveview_feed.h"

#include <QToolButton>

#include <fstream>
#include <iterator>

namespace qm::test {
namespace {

// Presses the preview's scan button, or calls its scan method, and follows the code to where it is
// stored. External tools make a photo and a live-view frame with different codes, so the text that
// arrives tells which of the two was read. A file scan is queued and needs ticks before its result
// can be checked, while a code found in a frame is there when the call returns. Results are read
// back from the database as text.
bool tool(const std::vector<std::string>& argv) {
    const ChildResult result = run_child(argv);
    EXPECT_EQ(result.status, 0) << argv[0] << ": " << result.err;
    return result.status == 0;
}

class PreviewBarcodeTest : public PreviewTest {
protected:
    // A 1200 × 800 JPEG with a QR code of the text, checked with zbarimg; its path.
    std::string makeCard(const std::string& name, const std::string& text) {
        // The name is part of each file's path, so two cards in one test need different names, or
        // the second overwrites the first.
        const std::string ground = dataFolder() + "/" + name + "_ground.png";
        const std::string symbol = dataFolder() + "/" + name + "_symbol.png";
        const std::string file = dataFolder() + "/" + name + ".jpg";
        // EXPECT is used because the function returns a string, and ASSERT works only in functions
        // that return void. A failed tool is reported and the later steps still run.
        EXPECT_TRUE(tool({"convert", "-size", "1200x800", "gradient:#6a7f95-#d8c7a4", ground}));
        EXPECT_TRUE(tool({"zint", "-b", "QRCODE", "--scale=4", "-d", text, "-o", symbol}));
        EXPECT_TRUE(
            tool({"convert", ground, symbol, "-geometry", "+200+160", "-composite", "-quality", "92", file}));
        // With --raw the output is the bare text and a newline. Reading the card back here
        // separates a bad test image from a fault in the scan itself.
        const ChildResult read = run_child({"zbarimg", "-q", "--raw", file});
        EXPECT_EQ(read.out, text + "\n") << "the card reads back";
        return file;
    }
    PhotoId seedCardPhoto(const std::string& file, CameraId cameraId) {
        const std::string node = std::to_string(grid_local_node_id(AppContext().grid()).value);
        // The id is fixed at 70, which photoBarcode() relies on, so a test can seed only one card
        // photo. The row belongs to the local node and holds the full path of the file. It sets
        // neither barcode_info nor is_scanned, so a photo not yet scanned reads as "|0".
        EXPECT_TRUE(writer().execute("INSERT INTO photos (id, uuid, node_id, camera_id, name, computed_name, "
                                     "filename, extension, location,"
                                     " is_saved, is_image, format, width, height) VALUES (70, 'card', " +
                                     node + ", " + std::to_string(cameraId.value) + ", 'card', 'card', '" +
                                     file + "', 'jpg', 'Local Disk', 1, 1, 'JPEG', 1200, 800);"));
        // The tick lets the application take in the new row before the test views the photo.
        tick();
        return PhotoId(70);
    }
    static std::string readFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string photoBarcode() {
        // COALESCE turns a missing code into an empty text. Columns are parted by "|" and the row
        // ends in a newline, as in "SHOOT-0042|1".
        return sqlite3Query("SELECT COALESCE(barcode_info, ''), is_scanned FROM photos WHERE id = 70;");
    }
    std::string barcodeRows() { return sqlite3Query("SELECT info, origin FROM barcodes;"); }
};

TEST_F(PreviewBarcodeTest, WithoutAPhotoNothingIsScanned) {
    makeWindow();
    preview()->findChild<QToolButton*>("buttonScanBarcode")->click();
    // Nothing may even be queued, so the count is read straight after the click, without a tick.
    EXPECT_EQ(AppContext().barcode().numPending(), 0u);
    EXPECT_EQ(barcodeRows(), "");
}

TEST_F(PreviewBarcodeTest, OverlayOffScansThePhotoFileEvenWhileLiveViewRuns) {
    const std::string file = makeCard("card", "SHOOT-0042");
    const CameraId cameraId = seedLiveCamera("SER1", "one");
    const PhotoId photoId = seedCardPhoto(file, cameraId);
    makeWindow();
    preview()->viewPhoto(photoId);
    // The frame with its own code is in place before the overlay is switched off, so a scan that
    // still looked at live view would find FRAME-7.
    ASSERT_TRUE(feedPreview(cameraId, readFile(makeCard("frame", "FRAME-7"))));
    opts().showLiveview = false;
    preview()->findChild<QToolButton*>("buttonScanBarcode")->click();
    EXPECT_EQ(AppContext().barcode().numPending(), 1u) << "queued for the barcode thread";
    // The pending count falls to zero through ticks, and only then are the photo's row and the
    // barcodes table read.
    ASSERT_TRUE(tickUntil([] { return AppContext().barcode().numPending() == 0; }))
        << "the barcode thread answers";
    EXPECT_EQ(photoBarcode(), "SHOOT-0042|1\n");
    EXPECT_EQ(barcodeRows(), "SHOOT-0042|PHOTO\n") << "the photo's code, not the frame's";
}

TEST_F(PreviewBarcodeTest, OverlayOnFindsTheCodeInTheNewestFrameWithoutAFileScan) {
    const std::string file = makeCard("card", "SHOOT-0042");
    const CameraId cameraId = seedLiveCamera("SER1", "one");
    const PhotoId photoId = seedCardPhoto(file, cameraId);
    makeWindow();
    preview()->viewPhoto(photoId);
    ASSERT_TRUE(feedPreview(cameraId, readFile(makeCard("frame", "FRAME-7"))));
    // The overlay is on by default, and the frame path depends on it, so the test stops here if
    // that changes.
    ASSERT_TRUE(opts().showLiveview);
    preview()->scanBarcode();
    EXPECT_EQ(AppContext().barcode().numPending(), 0u) << "no file scan";
    // No tick comes between the call and these checks: the frame is decoded within scanBarcode().
    // The code goes to the options and the barcodes table, and the photo's own row stays
    // unscanned.
    EXPECT_EQ(string_cstr(AppContext().options().barcode), std::string("FRAME-7"));
    EXPECT_EQ(barcodeRows(), "FRAME-7|LIVEVIEW\n");
    EXPECT_EQ(photoBarcode(), "|0\n");

    // A frame without a code: the photo's file is scanned instead.
    ASSERT_TRUE(feedPreview(cameraId, feed_make_frame()));
    preview()->scanBarcode();
    EXPECT_EQ(AppContext().barcode().numPending(), 1u);
    ASSERT_TRUE(tickUntil([] { return AppContext().barcode().numPending() == 0; }));
    EXPECT_EQ(photoBarcode(), "SHOOT-0042|1\n");
    // The file's code is added as a second row and the earlier live-view row is kept.
    EXPECT_EQ(barcodeRows(), "FRAME-7|LIVEVIEW\nSHOOT-0042|PHOTO\n");

    // Live view off in the camera's record: the file again, whatever the frames.
    updateCamera(cameraId, [](CameraRecord& c) { c.liveview_is_enabled = false; });
    preview()->scanBarcode();
    // The photo is already marked as scanned, yet asking again queues it again.
    EXPECT_EQ(AppContext().barcode().numPending(), 1u);
    // Waiting for the queue to empty keeps the scan from still running when the test is torn down.
    ASSERT_TRUE(tickUntil([] { return AppContext().barcode().numPending() == 0; }));
}

} // namespace
} // namespace qm::test
