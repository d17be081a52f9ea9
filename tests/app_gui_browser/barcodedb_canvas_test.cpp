// The barcode panel's canvas under Xvfb (one windowed test per process): the selected barcode's photo
// fitted and centred with the barcode's place, grown and kept inside the photo, outlined in yellow;
// only the background without a selection or after the barcode is deleted; with a simulated camera
// shooting a photo that holds a QR code, automatic scanning bringing the barcode's row and its
// outline, and a format restriction keeping the next QR code out; and the box of a photo shown
// turned (by its own or its camera's orientation) around the code where it shows, in the Barcodes
// panel, the Filmstrip and the Preview. Pictures of the panels for viewing.

#include "barcodedb_fixture.h"

#include "qm/app/gui/widget/widget_filmstrip.h"
#include "qm/app/gui/widget/widget_preview.h"
#include "qm/core/config.h"
#include "qm/core/string.h"
#include "support/childprocess.h"
#include "support/configset.h"
#include "support/gui/picture_check.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QCursor>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>

#include <cmath>
#include <cstdlib>

namespace qm::test {
namespace {

const Rgb kBarcodePhoto = {40, 120, 200};
const Rgb kYellow = {255, 255, 0};

class BarcodeCanvasTest : public BarcodePanelTest {
protected:
    BarcodeCanvasTest() { m_windowed = true; }

    void SetUp() override {
        BarcodePanelTest::SetUp();
        options().preview.backgroundColour = colour_t{0.2f, 0.4f, 0.6f, 1.0f};
        options().preview.applyPhotoRotation = true;
    }

    // The panel with a 400 x 300 canvas, shown.
    std::unique_ptr<BarcodeDBWidget> canvasPanel() {
        QCursor::setPos(1279, 1023);
        auto panel = std::make_unique<BarcodeDBWidget>();
        panel->canvas()->setFixedSize(400, 300);
        panel->move(0, 0);
        panel->resize(1000, 700);
        panel->show();
        QCoreApplication::processEvents();
        return panel;
    }

    // Grabs frames and ticks until every pixel has its colour; the last frame.
    QImage waitForColours(BarcodeDBWidget* panel, const std::vector<std::pair<QPoint, Rgb>>& pixels,
                          const char* what) {
        QImage image;
        std::string failure;
        const bool ok = tickUntil([&] {
            image = panel->canvas()->grabFramebuffer();
            for (const auto& [point, colour] : pixels) {
                const ::testing::AssertionResult seen = has_colour(image, point.x(), point.y(), colour, 12);
                if (!seen) {
                    failure = seen.message();
                    return false;
                }
            }
            return true;
        });
        EXPECT_TRUE(ok) << what << ": " << failure;
        return image;
    }

    static bool onlyBackground(const QImage& image) {
        for (int y = 0; y < image.height(); y += 3)
            for (int x = 0; x < image.width(); x += 3)
                if (!has_colour(image, x, y, kBackground, 1)) return false;
        return true;
    }
};

TEST_F(BarcodeCanvasTest, TheBarcodesPlaceIsOutlinedGrownAndKeptInsideThePhoto) {
    // A 400 x 300 photo fills the 400 x 300 canvas, so photo fractions map straight onto pixels.
    const std::string file = dataFolder() + "/coded.jpg";
    ASSERT_EQ(run_child({"convert", "-size", "400x300", "xc:rgb(40,120,200)", "-quality", "95", file}).status,
              0);
    sqlite3Script("INSERT INTO photos (uuid, name, computed_name, location, format, filename, width, height, "
                  "is_image, is_saved) VALUES ('coded', 'coded.jpg', 'coded.jpg', 'Local Disk', 'JPEG', '" +
                  file + "', 400, 300, 1, 1);\n");
    const s64 photo = std::stoll(sqlite3Query("SELECT id FROM photos WHERE uuid = 'coded';"));
    // In the middle: grown to 0.23 ... 0.52, i.e. x 92 ... 208, y 69 ... 156. At the bottom-left
    // corner: grown past the photo on two sides and clamped to x 0 ... 48, y 264 ... 300.
    const std::vector<BarcodeId> ids = seedBarcodes({
        {"MIDDLE", "QRCode", "PHOTO", "2026-01-01 10:00:01", photo, false, 0.25f, 0.25f, 0.5f, 0.5f},
        {"CORNER", "QRCode", "PHOTO", "2026-01-01 10:00:02", photo, false, 0.0f, 0.9f, 0.1f, 1.0f},
    });
    auto panel = canvasPanel();
    refresh(panel.get());
    ASSERT_EQ(panel->canvas()->size(), QSize(400, 300));

    QImage image = panel->canvas()->grabFramebuffer();
    ASSERT_EQ(image.size(), QSize(400, 300));
    EXPECT_TRUE(onlyBackground(image)) << "without a selection the canvas shows only its background";

    ASSERT_TRUE(selectBarcode(panel.get(), ids[0]));
    image = waitForColours(panel.get(),
                           {{{92, 110}, kYellow},
                            {{207, 110}, kYellow},
                            {{150, 69}, kYellow},
                            {{150, 155}, kYellow},
                            {{150, 110}, kBarcodePhoto},
                            {{60, 110}, kBarcodePhoto},
                            {{300, 250}, kBarcodePhoto}},
                           "the middle barcode");
    // Not the location itself (x 100) nor grown by a pixel count.
    EXPECT_TRUE(has_colour(image, 100, 110, kBarcodePhoto, 12));
    EXPECT_TRUE(has_colour(image, 88, 110, kBarcodePhoto, 12));
    EXPECT_EQ(frame_mismatches(panel.get(), panel->canvas(), image, picture(panel.get(), "barcode_panel")), 0)
        << "the panel's picture shows the canvas's frame";

    ASSERT_TRUE(selectBarcode(panel.get(), ids[1]));
    image = waitForColours(panel.get(),
                           {{{0, 282}, kYellow},
                            {{20, 264}, kYellow},
                            {{47, 282}, kYellow},
                            {{20, 299}, kYellow},
                            {{20, 282}, kBarcodePhoto},
                            {{150, 110}, kBarcodePhoto}},
                           "the corner barcode, clamped");

    // Deleting the shown barcode clears the panel's selection and the canvas.
    ASSERT_TRUE(triggerEntry(panel.get(), "buttonDelete", "Delete selected barcodes"));
    ASSERT_TRUE(tickUntil([&] { return table(panel.get())->model()->rowCount() == 1; }, 30));
    EXPECT_FALSE(panel->actions()->barcodeId().isValid());
    ASSERT_TRUE(tickUntil([&] { return onlyBackground(panel->canvas()->grabFramebuffer()); }, 30))
        << "the deleted barcode's photo is still drawn";
    EXPECT_TRUE(child<QLineEdit>(panel.get(), "label_barcodeInfo")->text().isEmpty());
}

TEST_F(BarcodeCanvasTest, AutoScanBringsTheQRCodeOfAShotAndARestrictionToCode128KeepsTheNextOut) {
    const std::vector<CameraId> cameras = startRig(1);
    ASSERT_EQ(cameras.size(), 1u);
    const std::string source = dataFolder() + "/source";
    const std::string download = dataFolder() + "/download";
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(source)));
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(download)));
    // A QR code made by zint, 200 x 200 at (300, 200) on an 800 x 600 picture; zbarimg reads it back.
    const std::string code = dataFolder() + "/code.png";
    const std::string shot = source + "/shot.jpg";
    ChildResult made = run_child({"zint", "-b", "58", "--scale=4", "-d", "ORV-QR-1", "-o", code});
    ASSERT_EQ(made.status, 0) << made.err;
    made =
        run_child({"convert", "-size", "800x600", "xc:rgb(40,120,200)", "(", code, "-filter", "point",
                   "-resize", "200x200", ")", "-geometry", "+300+200", "-composite", "-quality", "95", shot});
    ASSERT_EQ(made.status, 0) << made.err;
    made = run_child({"zbarimg", "-q", "--raw", shot});
    ASSERT_EQ(made.out, "ORV-QR-1\n") << made.err;
    set_config("qmcamera.test_photo_path", source);
    folder_from_qstring(QString::fromStdString(download), options().photoPath);
    options().apply();
    tick();

    auto panel = canvasPanel();
    child<QCheckBox>(panel.get(), "check_autoScanBarcode")->setChecked(true);
    ASSERT_TRUE(options().autoScanBarcode);
    tick();
    auto shootOnce = [&](int saved) {
        Actions shooter;
        shooter.selectAllCameras(cameras[0]);
        shooter.cameraShoot();
        const std::string query =
            "SELECT count(*) FROM photos WHERE is_saved = 1 AND location = 'Local Disk';";
        return tickUntil([&] { return sqlite3Query(query) == std::to_string(saved) + "\n"; });
    };
    ASSERT_TRUE(shootOnce(1));
    ASSERT_TRUE(tickUntil([&] { return table(panel.get())->model()->rowCount() == 1; }, 60))
        << sqlite3Query("SELECT * FROM barcodes;");
    EXPECT_EQ(columnTexts(panel.get(), 5), QStringList({"ORV-QR-1"}));
    EXPECT_EQ(columnTexts(panel.get(), 0), QStringList({"PHOTO"}));
    EXPECT_EQ(columnTexts(panel.get(), 4), QStringList({"QRCode"}));

    // The stored location (fractions of the photo) lies on the code's place.
    const QStringList edges =
        QString::fromStdString(
            sqlite3Query(
                "SELECT location_left, location_top, location_right, location_bottom FROM barcodes;"))
            .trimmed()
            .split('|');
    ASSERT_EQ(edges.size(), 4);
    const double left = edges[0].toDouble(), top = edges[1].toDouble(), right = edges[2].toDouble(),
                 bottom = edges[3].toDouble();
    EXPECT_NEAR(left, 300.0 / 800, 0.04);
    EXPECT_NEAR(top, 200.0 / 600, 0.05);
    EXPECT_NEAR(right, 500.0 / 800, 0.04);
    EXPECT_NEAR(bottom, 400.0 / 600, 0.05);

    // 800 x 600 on 400 x 300: scale 0.5. The outline, grown by 0.02 and mapped onto the canvas.
    const BarcodeId barcode(std::stoll(sqlite3Query("SELECT id FROM barcodes;")));
    ASSERT_TRUE(selectBarcode(panel.get(), barcode));
    EXPECT_EQ(child<QLineEdit>(panel.get(), "label_barcodeInfo")->text(), QString("ORV-QR-1"));
    const int x0 = int(std::lround((left - 0.02) * 400)), x1 = int(std::lround((right + 0.02) * 400));
    const int y0 = int(std::lround((top - 0.02) * 300)), y1 = int(std::lround((bottom + 0.02) * 300));
    const int midX = (x0 + x1) / 2, midY = (y0 + y1) / 2;
    const QImage outlined = waitForColours(panel.get(),
                   {{{x0, midY}, kYellow},
                    {{x1 - 1, midY}, kYellow},
                    {{midX, y0}, kYellow},
                    {{midX, y1 - 1}, kYellow},
                    {{40, 40}, kBarcodePhoto},
                    {{360, 260}, kBarcodePhoto}},
                   "the scanned code's outline on its photo");
    EXPECT_EQ(frame_mismatches(panel.get(), panel->canvas(), outlined, picture(panel.get(), "barcode_on_photo")), 0)
        << "the panel's picture shows the canvas's frame";

    // Restricted to Code128, the next QR photo gives no barcode.
    child<QCheckBox>(panel.get(), "check_restrictBarcodeFormat")->setChecked(true);
    ASSERT_TRUE(pickInList(child<QComboBox>(panel.get(), "combo_barcodeFormat"), "Code128"));
    ASSERT_TRUE(options().restrictBarcodeFormat);
    ASSERT_STREQ(options().barcodeFormat.cstr, "Code128");
    tick();
    ASSERT_TRUE(shootOnce(2));
    tick();
    EXPECT_EQ(sqlite3Query("SELECT count(*) FROM barcodes;"), "1\n");
    EXPECT_EQ(sqlite3Query("SELECT count(*) FROM photos WHERE is_saved = 1 AND barcode_info IS NOT NULL AND "
                           "barcode_info != '';"),
              "1\n");
    EXPECT_EQ(table(panel.get())->model()->rowCount(), 1);
}

// Whether the frame's yellow box surrounds the QR code's dark modules where they show: yellow on
// each of the code's four sides, and none away from it (on another corner of the photo).
::testing::AssertionResult box_surrounds_code(const QImage& frame) {
    const auto dark = [](QRgb p) { return qRed(p) < 60 && qGreen(p) < 60 && qBlue(p) < 60; };
    const auto yellow = [](QRgb p) { return qRed(p) > 200 && qGreen(p) > 200 && qBlue(p) < 90; };
    QRect modules;
    for (int y = 0; y < frame.height(); ++y)
        for (int x = 0; x < frame.width(); ++x)
            if (dark(frame.pixel(x, y))) modules |= QRect(x, y, 1, 1);
    if (modules.isEmpty()) return ::testing::AssertionFailure() << "no code shows";
    const int margin = std::max(10, modules.width() / 2);
    const QRect near = modules.adjusted(-margin, -margin, margin, margin);
    bool left = false, right = false, top = false, bottom = false;
    for (int y = 0; y < frame.height(); ++y)
        for (int x = 0; x < frame.width(); ++x) {
            if (!yellow(frame.pixel(x, y))) continue;
            if (!near.contains(x, y))
                return ::testing::AssertionFailure()
                       << "yellow at (" << x << ", " << y << "), away from the code at (" << modules.x()
                       << ", " << modules.y() << ", " << modules.width() << " x " << modules.height() << ")";
            const bool across = x >= modules.left() && x <= modules.right();
            const bool along = y >= modules.top() && y <= modules.bottom();
            left = left || (x < modules.left() && along);
            right = right || (x > modules.right() && along);
            top = top || (y < modules.top() && across);
            bottom = bottom || (y > modules.bottom() && across);
        }
    if (left && right && top && bottom) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the box does not surround the code at (" << modules.x() << ", " << modules.y() << ", "
           << modules.width() << " x " << modules.height() << "): left " << left << ", right " << right
           << ", top " << top << ", bottom " << bottom;
}

TEST_F(BarcodeCanvasTest, TheBoxOfATurnedPhotoSurroundsTheCodeWhereItIsShown) {
    PreviewOptions& preview = options().preview;
    preview.showInfo = false;
    preview.showHistogram = false;
    preview.showLiveview = false;
    preview.showGrid = false;
    preview.showHighlights = false;
    FilmstripOptions& filmstrip = options().filmstrip;
    filmstrip.showInfo = false;
    filmstrip.showHistogram = false;
    filmstrip.applyPhotoRotation = true;
    filmstrip.layoutMode = LAYOUTMODE_Grid;
    filmstrip.gridColumns = 1;
    SeedCamera seeded;
    const CameraId camera = seedCamera(seeded);

    // The three panels, each in a window of its own.
    auto barcodes = canvasPanel();
    auto previewPanel = std::make_unique<PreviewWidget>();
    previewPanel->canvas()->setFixedSize(400, 300);
    previewPanel->move(0, 720);
    previewPanel->show();
    auto strip = std::make_unique<FilmstripWidget>();
    strip->move(1020, 0);
    strip->resize(260, 700);
    strip->show();
    QCoreApplication::processEvents();

    struct Case {
        const char* what;
        const char* orientation; // the photo's, as its record and its file's EXIF tag give it
        int exif;
        const char* cameraTurn; // the camera's orientation, applied with "applyCameraRotation"
    };
    const Case cases[] = {
        {"upright", "None", 1, "None"},
        {"a quarter turn clockwise", "Rotate90", 6, "None"},
        {"a half turn", "Rotate180", 3, "None"},
        {"a quarter turn anticlockwise", "Rotate270", 8, "None"},
        {"an upright photo of a camera turned a quarter", "None", 1, "Rotate90"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool cameraTurned = std::string(c.cameraTurn) != "None";
        preview.applyCameraRotation = cameraTurned;
        filmstrip.applyCameraRotation = cameraTurned;
        ASSERT_TRUE(writer().execute("DELETE FROM barcodes; DELETE FROM photos; UPDATE camera_metadata SET "
                                     "orientation = '" +
                                     std::string(c.cameraTurn) +
                                     "' WHERE camera_id = " + std::to_string(camera.value) + ";"));
        tick();

        // A JPEG of the QR fixture with the EXIF tag, listed as a saved photo of the camera.
        const std::string file = dataFolder() + "/turned" + std::to_string(++n) + ".jpg";
        ASSERT_EQ(
            run_child({"convert", QM_TEST_DATA "/barcode/qr_top_left.png", "-quality", "95", file}).status,
            0);
        const ChildResult tagged = run_child(
            {"exiftool", "-q", "-overwrite_original", "-Orientation#=" + std::to_string(c.exif), file});
        ASSERT_EQ(tagged.status, 0) << tagged.err;
        ASSERT_TRUE(writer().execute("INSERT INTO photos (uuid, name, location, format, filename, width, "
                                     "height, orientation, is_image, "
                                     "is_saved, camera_id) VALUES ('turned" +
                                     std::to_string(n) + "', 'turned.jpg', 'Local Disk', 'JPEG', '" + file +
                                     "', 480, 360, '" + c.orientation + "', 1, 1, " +
                                     std::to_string(camera.value) + ");"));
        tick();
        const PhotoId photo(std::stoll(sqlite3Query("SELECT id FROM photos;")));
        previewPanel->viewPhoto(photo);

        // Scan Image for Barcode, then the barcode's row.
        QTest::mouseClick(previewPanel->findChild<QToolButton*>(QStringLiteral("buttonScanBarcode")),
                          Qt::LeftButton);
        ASSERT_TRUE(tickUntil([&] { return sqlite3Query("SELECT count(*) FROM barcodes;") == "1\n"; }))
            << "the scan found no code";
        const BarcodeId barcode(std::stoll(sqlite3Query("SELECT id FROM barcodes;")));
        QTableView* rows = table(barcodes.get());
        ASSERT_TRUE(tickUntil([&] { return rows->model()->rowCount() == 1; }, 30));
        const QRect cell = rows->visualRect(rows->model()->index(0, 0));
        QTest::mouseClick(rows->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
        ASSERT_EQ(barcodes->actions()->barcodeId(), barcode);

        const struct {
            const char* panel;
            NanoVGWidget* canvas;
        } canvases[] = {{"Barcodes", barcodes->canvas()},
                        {"Filmstrip", strip->canvas()},
                        {"Preview", previewPanel->canvas()}};
        for (const auto& shown : canvases) {
            SCOPED_TRACE(shown.panel);
            // Frames until the photo and a box show, then the box is judged.
            QImage frame;
            const bool drawn = tickUntil([&] {
                frame = shown.canvas->grabFramebuffer();
                bool code = false, box = false;
                for (int y = 0; y < frame.height() && !(code && box); y += 2)
                    for (int x = 0; x < frame.width(); x += 2) {
                        const QRgb p = frame.pixel(x, y);
                        code = code || (qRed(p) < 60 && qGreen(p) < 60 && qBlue(p) < 60);
                        box = box || (qRed(p) > 200 && qGreen(p) > 200 && qBlue(p) < 90);
                    }
                return code && box;
            });
            ASSERT_TRUE(drawn) << "neither the photo nor a box showed";
            EXPECT_TRUE(box_surrounds_code(frame));
            grab(shown.canvas, std::string("turned_") + shown.panel + "_" + std::to_string(n));
        }
    }
}

} // namespace
} // namespace qm::test
