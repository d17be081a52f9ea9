// The filmstrip's frames under Xvfb with real photo files, listed in the catalogue or shot by
// simulated cameras: thumbnails in the three layouts (the checkerboard until a level loads), the
// photo's own rotation, the barcode outline, the stars that hover and rate, and the clicks that
// select and view through the panel's own commands.
// One windowed test per process: run by hand with --gtest_filter on a single test.

#include "filmstrip_canvas_bench.h"

#include "qm/app/gui/gpu/gpu.h"
#include "qm/app/gui/gpu/gputexture.h"
#include "qm/app/gui/gpu/gputracker.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/app/gui/model/model_photogrid.h"
#include "qm/app/gui/widget/widget_filmstrip_layout.h"
#include "qm/core/config.h"
#include "qm/image/histogram.h"
#include "qm/image/orientation.h"
#include "qm/schema/schema_context.h"
#include "support/childprocess.h"
#include "support/gui/mesa_leaks.h"

#include <QCoreApplication>
#include <QCursor>
#include <QDir>
#include <QImage>
#include <QMouseEvent>
#include <QSignalSpy>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace qm::test {
namespace {

class FilmstripCanvasTest : public FilmstripCanvasBench {
protected:
    // One 3000 x 2000 photo of the portrait colour, rated as given (SQL), shown alone in a grid of
    // two columns on a 700 x 560 panel without information boxes, the mouse off the panel, once its
    // pixels are drawn with no box over them: the rectangle of its thumbnail.
    Rect2 showOneRatedPhoto(const char* rating) {
        options().showInfo = false;
        options().gridColumns = 2;
        addPhotoFile(1, writePhoto("blue.jpg", kPortrait), 3000, 2000, "None", ", rating", rating);
        moveMouse(QPointF(-50, -50));
        showPanel(LAYOUTMODE_Grid, 700, 560);
        const Rect2 thumb =
            filmstrip_slot(LAYOUTMODE_Grid, canvasWidth(), canvasHeight(), 2, 0, 0, 3000, 2000).thumb;
        waitForColour(int(thumb.left()) + 8, int(thumb.top()) + 8, kPortrait,
                      "no box while nothing is hovered");
        return thumb;
    }
};

TEST_F(FilmstripCanvasTest, ThumbnailsOfRealFilesAppearInEveryLayout) {
    options().showInfo = false;
    options().applyPhotoRotation = true;
    options().gridColumns = 2;
    addPhotoFile(
        1, writePhoto("landscape.jpg", kLandscape), 3000, 2000, "None",
        ", barcode_location_left, barcode_location_top, barcode_location_right, barcode_location_bottom",
        ", 0.25, 0.25, 0.75, 0.75");
    addPhotoFile(2, writePhoto("portrait.jpg", kPortrait, 6), 3000, 2000, "Rotate90");
    // Nothing under the mouse.
    moveMouse(QPointF(-50, -50));

    // Grid, two columns.
    showPanel(LAYOUTMODE_Grid, 600, 420);
    const f32 cw = canvasWidth();
    const f32 ch = canvasHeight();
    const Rect2 t1 = filmstrip_slot(LAYOUTMODE_Grid, cw, ch, 2, 0, 0, 3000, 2000).thumb;
    const Rect2 t2 = filmstrip_slot(LAYOUTMODE_Grid, cw, ch, 2, 1, 0, 2000, 3000).thumb;
    const int x1 = int((t1.left() + t1.right()) / 2);
    const int y1 = int((t1.top() + t1.bottom()) / 2);
    const QImage first = frame();
    EXPECT_TRUE(checkerboard(first.pixel(x1, y1)))
        << "before its level loads: " << describe(first.pixel(x1, y1));

    waitForColour(x1, y1, kLandscape, "landscape in Grid");
    // The portrait stands tall: a point near its top lies above where a landscape picture would start.
    const Rect2 wide = filmstrip_slot(LAYOUTMODE_Grid, cw, ch, 2, 1, 0, 3000, 2000).thumb;
    const int x2 = int((t2.left() + t2.right()) / 2);
    const int y2 = int(t2.top() + 4);
    ASSERT_LT(y2, int(wide.top()));
    QImage image = waitForColour(x2, y2, kPortrait, "portrait in Grid");
    EXPECT_FALSE(near(image.pixel(int(t2.right() + 8), y1), kPortrait, 40))
        << "nothing right of the portrait";

    // The barcode outline: the location grown by 0.01, on the picture.
    // The 2-pixel stroke is centred on the edge, so one of the pixels around it is fully covered.
    const int bx = int(t1.left() + 0.24f * t1.width() + 0.5f);
    bool outlined = false;
    for (int x = bx - 2; x <= bx + 2; ++x)
        outlined = outlined || near(image.pixel(x, y1), Rgb{255, 255, 0}, 12);
    EXPECT_TRUE(outlined) << "barcode outline at " << bx << ": " << describe(image.pixel(bx, y1));
    EXPECT_TRUE(near(image.pixel(bx + 6, y1), kLandscape, 6)) << "inside the outline";
    grab(&panel(), "filmstrip_grid");

    // Horizontal: the portrait follows the landscape's right edge.
    showPanel(LAYOUTMODE_Horizontal, 900, 260);
    {
        const f32 w = canvasWidth();
        const f32 h = canvasHeight();
        const Rect2 a = filmstrip_slot(LAYOUTMODE_Horizontal, w, h, 2, 0, 0, 3000, 2000).thumb;
        const Rect2 b = filmstrip_slot(LAYOUTMODE_Horizontal, w, h, 2, 0, a.right(), 2000, 3000).thumb;
        waitForColour(int((a.left() + a.right()) / 2), int((a.top() + a.bottom()) / 2), kLandscape,
                      "landscape in Horizontal");
        waitForColour(int((b.left() + b.right()) / 2), int(b.top() + 4), kPortrait, "portrait in Horizontal");
        grab(&panel(), "filmstrip_horizontal");
    }

    // Vertical: the portrait below the landscape.
    showPanel(LAYOUTMODE_Vertical, 260, 900);
    {
        const f32 w = canvasWidth();
        const f32 h = canvasHeight();
        const Rect2 a = filmstrip_slot(LAYOUTMODE_Vertical, w, h, 2, 0, 0, 3000, 2000).thumb;
        const Rect2 b = filmstrip_slot(LAYOUTMODE_Vertical, w, h, 2, 0, a.bottom(), 2000, 3000).thumb;
        waitForColour(int((a.left() + a.right()) / 2), int((a.top() + a.bottom()) / 2), kLandscape,
                      "landscape in Vertical");
        waitForColour(int((b.left() + b.right()) / 2), int(b.bottom() - 4), kPortrait,
                      "portrait in Vertical");
        grab(&panel(), "filmstrip_vertical");
    }

    // Without the photo's rotation the portrait's pixels lie as stored: wide.
    options().applyPhotoRotation = false;
    showPanel(LAYOUTMODE_Grid, 600, 420);
    image = waitForColour(x1, y1, kLandscape, "landscape, no rotation");
    const Rect2 stored =
        filmstrip_slot(LAYOUTMODE_Grid, canvasWidth(), canvasHeight(), 2, 1, 0, 3000, 2000).thumb;
    waitForColour(int((stored.left() + stored.right()) / 2), int((stored.top() + stored.bottom()) / 2),
                  kPortrait, "portrait, no rotation");
    image = frame();
    EXPECT_FALSE(near(image.pixel(x2, y2), kPortrait, 40)) << "the stored picture is wide";
}

void set_key(const char* key, const std::string& value) {
    Config config;
    config.bind(string_make(key), string_make(""));
    config.setValue(String(value.c_str()));
}

// Adds the photos saved to disk since the last call, each with whether its file is the portrait (by
// the file's own pixels).
void addSavedPhotos(std::map<s64, bool>& saved) {
    SchemaContext schema;
    for (const auto& [photoId, location] : schema.findPhotoIdsWithLocation()) {
        (void)location;
        if (saved.count(photoId.value)) continue;
        const PhotoRecord photo = schema.getPhoto(photoId);
        if (!photo.is_saved) continue;
        const QImage file(QString::fromUtf8(string_cstr(photo.filename)));
        if (file.isNull()) continue;
        saved[photoId.value] = near(file.pixel(file.width() / 2, file.height() / 2), kPortrait, 6);
    }
}

TEST_F(FilmstripCanvasTest, ShotsOfSimulatedCamerasAppearAsThumbnailsInEveryLayout) {
    options().showInfo = false;
    options().applyPhotoRotation = true;
    options().gridColumns = 2;
    moveMouse(QPointF(-50, -50));
    const std::vector<CameraId> cameras = startRig(2);
    ASSERT_EQ(cameras.size(), 2u);
    // A camera's n-th shot is file n modulo 2 of the folder in name order: each camera's first shot
    // is the portrait, its second the landscape.
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dataFolder() + "/shots")));
    writePhoto("shots/a_landscape.jpg", kLandscape);
    writePhoto("shots/b_portrait.jpg", kPortrait, 6);
    set_key("qmcamera.test_photo_path", dataFolder() + "/shots");

    // Two shots of both cameras through the application's commands.
    gui().actions()->selectAllCameras(CameraId());
    std::map<s64, bool> saved;
    for (size_t expected = 2; expected <= 4; expected += 2) {
        gui().actions()->cameraShoot();
        ASSERT_TRUE(tickUntil([&] {
            addSavedPhotos(saved);
            return saved.size() >= expected;
        })) << saved.size()
            << " of " << expected << " photos saved";
    }
    ASSERT_EQ(saved.size(), 4u);
    int portraits = 0;
    for (const auto& [id, portrait] : saved) {
        portraits += portrait ? 1 : 0;
        const PhotoRecord photo = SchemaContext().getPhoto(PhotoId(id));
        // The download reads the size and the orientation tag from the file.
        EXPECT_EQ(photo.width, 3000u) << "photo " << id;
        EXPECT_EQ(photo.height, 2000u) << "photo " << id;
        EXPECT_EQ(photo.orientation, portrait ? ORIENTATION_Rotate90 : ORIENTATION_None) << "photo " << id;
    }
    EXPECT_EQ(portraits, 2);
    ASSERT_TRUE(tickUntil([&] { return panel().filterModel()->rowCount() == 4; }))
        << panel().filterModel()->rowCount() << " rows";

    // The thumbnails of a frame from its first row: where the layout puts each whole thumbnail,
    // a landscape 3000 x 2000 and a portrait standing tall when the photo's rotation applies.
    struct Shown {
        s64 photoId;
        bool portrait;
        Rect2 thumb;
    };
    const auto shownThumbnails = [&](LayoutMode layout) {
        std::vector<Shown> shown;
        const f32 cw = canvasWidth();
        const f32 ch = canvasHeight();
        FilteredPhotoModel& model = *panel().filterModel();
        filmstrip_walk(layout, cw, ch, 2, 0, model.rowCount(), [&](s64 row, s32 column, f32 p, Rect2& thumb) {
            const s64 id = PhotoGridModel::idFromIndex(model.index(int(row), 0)).value;
            const bool portrait = saved.at(id);
            const bool tall = portrait && options().applyPhotoRotation;
            thumb = filmstrip_slot(layout, cw, ch, 2, column, p, tall ? 2000.0f : 3000.0f,
                                   tall ? 3000.0f : 2000.0f)
                        .thumb;
            if (thumb.left() >= 0 && thumb.top() >= 0 && thumb.right() <= cw && thumb.bottom() <= ch)
                shown.push_back({id, portrait, thumb});
            return true;
        });
        return shown;
    };
    // Every whole thumbnail has its file's colour in its middle; a portrait standing tall also just
    // below its top, where a landscape picture in the same slot would not reach.
    const auto expectThumbnails = [&](LayoutMode layout, const char* name) {
        const std::vector<Shown> shown = shownThumbnails(layout);
        int tall = 0;
        int wide = 0;
        for (const Shown& s : shown) {
            const Rect2& t = s.thumb;
            const std::string what = std::string(name) + ", photo " + std::to_string(s.photoId);
            waitForColour(int((t.left() + t.right()) / 2), int((t.top() + t.bottom()) / 2),
                          s.portrait ? kPortrait : kLandscape, what.c_str());
            if (s.portrait && t.height() > t.width()) {
                waitForColour(int((t.left() + t.right()) / 2), int(t.top() + 4), kPortrait, what.c_str());
                ++tall;
            } else {
                EXPECT_GT(t.width(), t.height()) << what;
                ++wide;
            }
        }
        EXPECT_GE(tall, 1) << name << ": a portrait shown";
        EXPECT_GE(wide, 1) << name << ": a landscape shown";
        grab(&panel(), name);
    };

    // Grid: the checkerboard first, the pictures once their levels load.
    showPanel(LAYOUTMODE_Grid, 640, 700);
    {
        const std::vector<Shown> shown = shownThumbnails(LAYOUTMODE_Grid);
        ASSERT_EQ(shown.size(), 4u) << "two rows of two in the grid";
        const Rect2& t = shown.front().thumb;
        const QImage first = frame();
        const QRgb pixel = first.pixel(int((t.left() + t.right()) / 2), int((t.top() + t.bottom()) / 2));
        EXPECT_TRUE(checkerboard(pixel)) << "before its level loads: " << describe(pixel);
    }
    expectThumbnails(LAYOUTMODE_Grid, "filmstrip_shots_grid");
    showPanel(LAYOUTMODE_Horizontal, 1200, 260);
    expectThumbnails(LAYOUTMODE_Horizontal, "filmstrip_shots_horizontal");
    showPanel(LAYOUTMODE_Vertical, 260, 1000);
    expectThumbnails(LAYOUTMODE_Vertical, "filmstrip_shots_vertical");

    // Without the photo's rotation a portrait's pixels lie as stored: wide, and nothing of it where
    // its tall picture would begin.
    options().applyPhotoRotation = true;
    showPanel(LAYOUTMODE_Grid, 640, 700);
    const std::vector<Shown> tallGrid = shownThumbnails(LAYOUTMODE_Grid);
    options().applyPhotoRotation = false;
    const std::vector<Shown> wideGrid = shownThumbnails(LAYOUTMODE_Grid);
    ASSERT_EQ(wideGrid.size(), tallGrid.size());
    for (const Shown& s : wideGrid) {
        const Rect2& t = s.thumb;
        EXPECT_GT(t.width(), t.height()) << "photo " << s.photoId;
        waitForColour(int((t.left() + t.right()) / 2), int((t.top() + t.bottom()) / 2),
                      s.portrait ? kPortrait : kLandscape, "no rotation");
    }
    const QImage image = frame();
    for (size_t i = 0; i < tallGrid.size(); ++i) {
        if (!tallGrid[i].portrait) continue;
        const Rect2& tall = tallGrid[i].thumb;
        const int y = int(tall.top() + 4);
        ASSERT_LT(y, int(wideGrid[i].thumb.top())) << "the tall picture begins above the wide one";
        const QRgb pixel = image.pixel(int((tall.left() + tall.right()) / 2), y);
        EXPECT_FALSE(near(pixel, kPortrait, 40))
            << "photo " << tallGrid[i].photoId << " lies wide: " << describe(pixel);
    }
}

TEST_F(FilmstripCanvasTest, ChangesOfAPhotoAndOfItsCameraShowInTheNextFrame) {
    options().showInfo = true;
    options().showDetails = false;
    options().showHistogram = false;
    options().applyPhotoRotation = true;
    options().applyCameraRotation = true;
    options().gridColumns = 2;
    const CameraId cameraId = seedCamera(SeedCamera{});
    ASSERT_TRUE(cameraId.isValid());
    addPhotoFile(1, writePhoto("landscape.jpg", kLandscape), 3000, 2000, "None", ", camera_id",
                 ", " + std::to_string(cameraId.value));
    moveMouse(QPointF(-50, -50));
    showPanel(LAYOUTMODE_Grid, 600, 420);
    const f32 cw = canvasWidth();
    const f32 ch = canvasHeight();
    const Rect2 t = filmstrip_slot(LAYOUTMODE_Grid, cw, ch, 2, 0, 0, 3000, 2000).thumb;
    const int y = int((t.top() + t.bottom()) / 2);
    // Right of a short name's box, inside a long one's.
    const QPoint beyondName(int(t.left() + 90), int(t.top() + 10));
    ASSERT_LT(beyondName.x(), int(t.right()) - 4);
    write("UPDATE photos SET name = 'a' WHERE id = 1;");
    waitForColour(int(t.left() + t.width() / 2), y, kLandscape, "the picture");
    QImage image = frame();
    ASSERT_TRUE(near(image.pixel(beyondName), kLandscape, 6))
        << "short name: " << describe(image.pixel(beyondName));

    // The photo's row: a longer name widens its box, a barcode location outlines it.
    write("UPDATE photos SET name = 'a much longer name of the photo', barcode_location_left = 0.25,"
          " barcode_location_top = 0.25, barcode_location_right = 0.75, barcode_location_bottom = 0.75"
          " WHERE id = 1;");
    image = frame();
    EXPECT_FALSE(near(image.pixel(beyondName), kLandscape, 20))
        << "the long name's box: " << describe(image.pixel(beyondName));
    const int bx = int(t.left() + 0.24f * t.width() + 0.5f);
    bool outlined = false;
    for (int x = bx - 2; x <= bx + 2; ++x)
        outlined = outlined || near(image.pixel(x, y), Rgb{255, 255, 0}, 12);
    EXPECT_TRUE(outlined) << "barcode outline at " << bx << ": " << describe(image.pixel(bx, y));

    // The camera's metadata: turned a quarter, the picture stands tall in its slot (no box over it;
    // the camera's turn alone, as the file tells no orientation of its own).
    options().showInfo = false;
    options().applyPhotoRotation = false;
    const Rect2 tall = filmstrip_slot(LAYOUTMODE_Grid, cw, ch, 2, 0, 0, 2000, 3000).thumb;
    const QPoint top(int((tall.left() + tall.right()) / 2), int(tall.top() + 4));
    ASSERT_LT(top.y(), int(t.top()));
    image = frame();
    EXPECT_FALSE(near(image.pixel(top), kLandscape, 40)) << "wide before the turn";
    write("UPDATE camera_metadata SET orientation = 'Rotate90' WHERE camera_id = " +
          std::to_string(cameraId.value) + ";");
    image = frame();
    EXPECT_TRUE(near(image.pixel(top), kLandscape, 6))
        << "tall after the turn: " << describe(image.pixel(top));
}

// Red, green and blue bins all at the clipped maximum (curves along the top edge) or all 0 (along
// the bottom edge).
struct LevelHistogram {
    histogram_t histogram{};
    explicit LevelHistogram(f32 bins) {
        histogramdata_t* data = nullptr;
        EXPECT_TRUE(histogram_lock(histogram, &data));
        for (const u32 offset : {HISTOGRAM_Luminance, HISTOGRAM_Red, HISTOGRAM_Green, HISTOGRAM_Blue}) {
            data->values[offset] = 100.0f;
            for (u32 i = 1; i < HISTOGRAM_ChannelSize; ++i)
                data->values[offset + i] = bins;
        }
        data->values[HISTOGRAM_ClippedMax] = 100.0f;
        histogram_unlock(histogram);
    }
    ~LevelHistogram() { histogram_release(histogram); }
};

TEST_F(FilmstripCanvasTest, HistogramChangesShowInTheNextFrame) {
    options().showInfo = false;
    options().showHistogram = true;
    options().gridColumns = 2;
    addPhotoFile(1, writePhoto("landscape.jpg", kLandscape), 3000, 2000, "None");
    addPhotoFile(2, writePhoto("blue.jpg", kPortrait), 3000, 2000, "None");
    moveMouse(QPointF(-50, -50));
    showPanel(LAYOUTMODE_Grid, 600, 420);
    const f32 cw = canvasWidth();
    const f32 ch = canvasHeight();
    const Rect2 t[2] = {filmstrip_slot(LAYOUTMODE_Grid, cw, ch, 2, 0, 0, 3000, 2000).thumb,
                        filmstrip_slot(LAYOUTMODE_Grid, cw, ch, 2, 1, 0, 3000, 2000).thumb};
    const Rgb picture[2] = {kLandscape, kPortrait};
    for (int i = 0; i < 2; ++i)
        waitForColour(int((t[i].left() + t[i].right()) / 2), int((t[i].top() + t[i].bottom()) / 2),
                      picture[i], "the picture");
    // Both histograms in and nothing asked of the image thread any more.
    gputracker_t& tracker = gpu_tracker(gui().gpu());
    ASSERT_TRUE(tickUntil([&] {
        frame();
        for (s64 id : {1, 2}) {
            const gpuphoto_t* photo = gputracker_photo(tracker, id);
            if (!photo || !(photo->loaded & GPUPHOTO_HistogramBit) || (photo->pending | photo->inflight) != 0)
                return false;
        }
        return true;
    })) << "the histograms load";

    // The middle of each histogram's rectangle (t.right - 59.2, t.top + 4, t.right - 4, t.top + 24):
    // under curves at the top the three fills add 0.8 to the plate; under curves at the bottom only
    // the plate (60 % black) over the picture.
    const auto middle = [&](int i) { return QPoint(int(t[i].right() - 31.6f), int(t[i].top() + 14.0f)); };
    const auto plate = [&](int i) {
        return Rgb{picture[i].r * 2 / 5, picture[i].g * 2 / 5, picture[i].b * 2 / 5};
    };
    const auto bright = [](QRgb pixel) {
        return qRed(pixel) > 200 && qGreen(pixel) > 200 && qBlue(pixel) > 200;
    };
    LevelHistogram top(100.0f);
    LevelHistogram bottom(0.0f);
    const auto expectShown = [&](const char* step, const bool full[2]) {
        const QImage image = frame();
        for (int i = 0; i < 2; ++i) {
            const QRgb pixel = image.pixel(middle(i));
            if (full[i])
                EXPECT_TRUE(bright(pixel)) << step << ", photo " << i + 1 << ": " << describe(pixel);
            else
                EXPECT_TRUE(near(pixel, plate(i), 12))
                    << step << ", photo " << i + 1 << ": " << describe(pixel);
        }
    };
    const auto setHistogram = [&](s64 id, const LevelHistogram& histogram) {
        histogram_copy(gputracker_photo(tracker, id)->histogram, histogram.histogram);
    };

    setHistogram(1, top);
    setHistogram(2, bottom);
    const bool firstFull[2] = {true, false};
    expectShown("first histograms", firstFull);
    expectShown("the same again", firstFull);
    // New histograms of both photos, as a decode reply brings them.
    setHistogram(1, bottom);
    setHistogram(2, top);
    const bool swapped[2] = {false, true};
    expectShown("swapped histograms", swapped);
    // Off: the pictures alone; on again: the histograms as they are now.
    options().showHistogram = false;
    {
        const QImage image = frame();
        for (int i = 0; i < 2; ++i)
            EXPECT_TRUE(near(image.pixel(middle(i)), picture[i], 6))
                << "histogram off, photo " << i + 1 << ": " << describe(image.pixel(middle(i)));
    }
    options().showHistogram = true;
    expectShown("histogram on again", swapped);
    grab(&panel(), "filmstrip_histograms");
}

// Pixels of the hover colour of filled stars, (255, 217, 51), around a star centre.
int hoverPixels(const QImage& image, const StarRow& row, int centre) {
    int count = 0;
    for (int y = row.top; y <= row.bottom; ++y)
        for (int x = centre - 4; x <= centre + 4 && x < image.width(); ++x)
            count += near(image.pixel(x, y), Rgb{255, 217, 51}, 6) ? 1 : 0;
    return count;
}

// A shoot's photos come in before their sizes are known (drawn square until then) and the newest is
// viewed; once the sizes arrive the strip holds fewer of them, and the newest still lies whole inside
// the canvas, its right edge clear of the canvas's edge.
TEST_F(FilmstripCanvasTest, TheNewestPhotoStaysWholeInViewWhenThePhotoSizesArrive) {
    options().showInfo = false;
    options().showHistogram = false;
    options().reverseSort = false;
    moveMouse(QPointF(-50, -50));
    const std::string older = writePhoto("older.jpg", kLandscape);
    const std::string newest = writePhoto("newest.jpg", kPortrait); // a 3:2 landscape in the other colour
    for (int id = 1; id <= 9; ++id)
        addPhotoFile(id, id == 9 ? newest : older, 0, 0, "None");
    showPanel(LAYOUTMODE_Horizontal, 1000, 200);
    FilteredPhotoModel& model = *panel().filterModel();
    ASSERT_EQ(model.rowCount(), 9);
    ASSERT_EQ(PhotoGridModel::idFromIndex(model.index(8, 0)), PhotoId(9)) << "the newest comes last";
    panel().viewPhoto(PhotoId(9));
    write("UPDATE photos SET width = 3000, height = 2000;");
    ASSERT_FLOAT_EQ(panel().maxAspectRatio(), 1.5f);

    // The newest photo's run of pixels along the strip's middle row, once its picture has loaded.
    const int cw = int(canvasWidth());
    const int y = int(canvasHeight()) / 2;
    int left = -1;
    int right = -1;
    QImage image;
    const bool drawn = tickUntil([&] {
        image = frame();
        left = right = -1;
        for (int x = 0; x < cw; ++x) {
            if (!near(image.pixel(x, y), kPortrait, 8)) continue;
            if (left < 0) left = x;
            right = x;
        }
        return left >= 0 && right > left;
    });
    grab(&panel(), "filmstrip_newest_in_view");
    ASSERT_TRUE(drawn) << "the newest photo is not drawn in the " << cw << " pixels of the canvas";
    // Whole: the picture is as wide as a 3:2 thumbnail of the strip, and the canvas goes on after it.
    const f32 thumbWidth = (canvasHeight() - 2 * FILMSTRIP_Margin) * 1.5f;
    EXPECT_GE(right - left + 1, int(thumbWidth) - 4) << "from " << left << " to " << right;
    EXPECT_LT(right, cw - 2) << "the newest photo reaches the canvas's right edge at " << right;
    EXPECT_FALSE(near(image.pixel(right + 2, y), kPortrait, 8));
}

// Docked into a squarer area the strip becomes a grid; with many columns asked for on a narrow
// canvas it shows fewer, so each 3:2 picture stays at least 100 pixels wide.
TEST_F(FilmstripCanvasTest, GridThumbnailsKeepAReadableSizeInANarrowPanel) {
    options().showInfo = false;
    options().showHistogram = false;
    options().gridColumns = 8;
    moveMouse(QPointF(-50, -50));
    const std::string path = writePhoto("landscape.jpg", kLandscape);
    for (int id = 1; id <= 8; ++id)
        addPhotoFile(id, path, 3000, 2000, "None");
    showPanel(LAYOUTMODE_Automatic, 560, 420);
    ASSERT_EQ(panel().resolvedLayout(), LAYOUTMODE_Grid);

    // The longest run of the pictures' colour along any row, and the runs in that row.
    int widest = 0;
    int runs = 0;
    const bool drawn = tickUntil([&] {
        const QImage image = frame();
        widest = 0;
        runs = 0;
        for (int y = 0; y < image.height(); ++y) {
            int run = 0;
            int longest = 0;
            int count = 0;
            for (int x = 0; x <= image.width(); ++x) {
                if (x < image.width() && near(image.pixel(x, y), kLandscape, 8)) {
                    if (run++ == 0) ++count;
                    longest = std::max(longest, run);
                } else {
                    run = 0;
                }
            }
            if (longest > widest) {
                widest = longest;
                runs = count;
            }
        }
        return runs >= 2;
    });
    grab(&panel(), "filmstrip_narrow_grid");
    ASSERT_TRUE(drawn) << "no row of pictures drawn";
    EXPECT_GE(widest, 98) << "pictures " << widest << " pixels wide";
    EXPECT_GE(runs, 2) << "still a grid of several columns";
    EXPECT_LT(runs, 8) << "fewer columns than asked for on this canvas";
}

// The information box's rows (name, size, exposure), letters reaching down over letters reaching up,
// lie apart: each row is a band of white pixels of its own with clear pixel rows between, and the
// stars (five filled, solid glyphs) follow below the last row.
TEST_F(FilmstripCanvasTest, InformationRowsDoNotTouch) {
    options().showInfo = true;
    options().showDetails = true;
    options().gridColumns = 2;
    addPhotoFile(1, writePhoto("blue.jpg", kPortrait), 3000, 2000, "None",
                 ", shutter_speed, aperture, iso, focal_length, rating", ", '1/125', '8', '100', '50', 5");
    moveMouse(QPointF(-50, -50));
    showPanel(LAYOUTMODE_Grid, 700, 560);
    const Rect2 t = filmstrip_slot(LAYOUTMODE_Grid, canvasWidth(), canvasHeight(), 2, 0, 0, 3000, 2000).thumb;
    const QImage image =
        waitForColour(int(t.right()) - 8, int(t.bottom()) - 8, kPortrait, "the photo's pixels");
    grab(&panel(), "filmstrip_information_rows");

    const std::vector<std::pair<int, int>> bands = white_bands(image, t, 200);
    // Name, size, exposure and the stars; the camera row is empty for a photo without a camera.
    std::string found;
    for (const auto& [top, bottom] : bands)
        found += " " + std::to_string(top) + ".." + std::to_string(bottom);
    ASSERT_EQ(bands.size(), 4u) << "each row a band of its own; bands of white rows:" << found;
    for (size_t i = 1; i < bands.size(); ++i)
        EXPECT_GE(bands[i].first - bands[i - 1].second, 3)
            << "clear pixel rows between band " << i << " (" << bands[i - 1].first << ".."
            << bands[i - 1].second << ") and the next (" << bands[i].first << ".." << bands[i].second << ")";
}

TEST_F(FilmstripCanvasTest, StarsHoverAndRateAndClicksSelectThroughThePanelsActions) {
    const Rect2 t = showOneRatedPhoto(", 3");
    ASSERT_LT(t.bottom(), canvasHeight());
    const QPointF centre((t.left() + t.right()) / 2, (t.top() + t.bottom()) / 2);

    // Hovering the photo shows its box with the details and five stars, three of them filled.
    moveMouse(centre);
    QImage image = frame();
    EXPECT_FALSE(near(image.pixel(int(t.left()) + 8, int(t.top()) + 8), kPortrait, 20)) << "the box darkens";
    // The three filled stars are solid glyphs one star cell apart; the hollow ones follow at the
    // same spacing.
    StarRow stars = findStars(image, t);
    ASSERT_GE(stars.centres.size(), 3u) << "star row " << stars.top << ".." << stars.bottom;
    const int cell = stars.centres[1] - stars.centres[0];
    EXPECT_NEAR(stars.centres[2] - stars.centres[1], cell, 1);
    ASSERT_GT(cell, 8);
    stars.centres.resize(5);
    for (int i = 1; i < 5; ++i)
        stars.centres[i] = stars.centres[0] + i * cell;
    for (int centreX : stars.centres)
        EXPECT_EQ(hoverPixels(image, stars, centreX), 0) << "no star hovered";

    // On the second star: two filled in the hover colour, the others white.
    const int starY = (stars.top + stars.bottom) / 2;
    moveMouse(QPointF(stars.centres[1], starY));
    image = frame();
    grab(&panel(), "filmstrip_stars");
    for (int i = 0; i < 5; ++i) {
        if (i < 2) {
            EXPECT_GT(hoverPixels(image, stars, stars.centres[i]), 4) << "star " << i;
        } else {
            EXPECT_EQ(hoverPixels(image, stars, stars.centres[i]), 0) << "star " << i;
        }
    }

    // Clicking the third star of a photo rated 3 clears the rating in the catalogue.
    QSignalSpy viewed(panel().actions(), &Actions::viewPhoto);
    const PhotoId appSelection = gui().actions()->photoId();
    click(QPointF(stars.centres[2], starY), Qt::LeftButton);
    EXPECT_EQ(sqlite3Query("SELECT rating FROM photos WHERE id = 1;"), "0\n");
    EXPECT_EQ(viewed.count(), 0) << "a star click only rates";
    EXPECT_EQ(panel().currentPhotoId(), PhotoId());

    // A right click selects the photo for its menu.
    click(QPointF(t.right() - 10, t.bottom() - 10), Qt::RightButton);
    EXPECT_EQ(panel().actions()->photoId(), PhotoId(1));
    EXPECT_EQ(viewed.count(), 0);
    EXPECT_EQ(panel().currentPhotoId(), PhotoId());

    // A left click elsewhere on the photo makes it current, selects and views it.
    click(QPointF(t.right() - 10, t.bottom() - 10), Qt::LeftButton);
    EXPECT_EQ(panel().currentPhotoId(), PhotoId(1));
    ASSERT_EQ(viewed.count(), 1);
    EXPECT_EQ(viewed.at(0).at(0).value<PhotoId>(), PhotoId(1));
    EXPECT_EQ(gui().actions()->photoId(), appSelection) << "the application's selection stays";

    // The current photo keeps its outline when the mouse leaves.
    moveMouse(QPointF(-50, -50));
    image = frame();
    const QRgb outline = image.pixel(int(t.left()), int(centre.y()));
    EXPECT_TRUE(near(outline, Rgb{181, 181, 255}, 30)) << "current outline " << describe(outline);

    // Information on and details off: a photo that is not hovered shows its name alone.
    options().showInfo = true;
    options().showDetails = false;
    image = frame();
    EXPECT_FALSE(near(image.pixel(int(t.left()) + 8, int(t.top()) + 8), kPortrait, 20)) << "the name's box";
    EXPECT_TRUE(near(image.pixel(stars.centres[0], starY), kPortrait, 6)) << "no stars without details";
    // Details on: every photo shows the four lines and the stars.
    options().showDetails = true;
    image = frame();
    EXPECT_FALSE(near(image.pixel(stars.centres[0], starY), kPortrait, 20)) << "stars with details";
}

// The stars of a star row that are drawn filled: a filled star is solid around its centre, an empty
// one only an outline.
int filledStars(const QImage& image, const StarRow& row) {
    const int y = (row.top + row.bottom) / 2;
    int filled = 0;
    for (int centre : row.centres) {
        int solid = 0;
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx)
                solid += glyph_white(image.pixel(centre + dx, y + dy)) ? 1 : 0;
        filled += solid > 12 ? 1 : 0; // about 21 of the 25 pixels filled, 1 empty
    }
    return filled;
}

// Two quick clicks on the third star of a photo rated 2 rate it 3 and clear it again, whether or not
// the catalogue's notice of the first change reached the panel between them; after the first click
// the stars show the stored 3 (the mouse on the photo, off the stars).
TEST_F(FilmstripCanvasTest, ASecondClickOnTheSameStarClearsTheRatingWhetherOrNotTheChangeWasNoticed) {
    const Rect2 t = showOneRatedPhoto(", 2");
    ASSERT_LT(t.bottom(), canvasHeight());
    const QPointF centre((t.left() + t.right()) / 2, (t.top() + t.bottom()) / 2);

    // Hovering the photo shows its stars; the five cells lie one star cell apart.
    moveMouse(centre);
    StarRow stars = findStars(frame(), t);
    ASSERT_GE(stars.centres.size(), 2u) << "star row " << stars.top << ".." << stars.bottom;
    const int cell = stars.centres[1] - stars.centres[0];
    ASSERT_GT(cell, 8);
    stars.centres.resize(5);
    for (int i = 1; i < 5; ++i)
        stars.centres[i] = stars.centres[0] + i * cell;
    ASSERT_EQ(filledStars(frame(), stars), 2) << "a photo rated 2";
    const QPointF third(stars.centres[2], (stars.top + stars.bottom) / 2);

    struct Case {
        const char* name;
        bool noticeBetween; // the catalogue's change notices are handed out between the clicks
    };
    for (const Case& c :
         {Case{"no notice between the clicks", false}, Case{"a notice between the clicks", true}}) {
        SCOPED_TRACE(c.name);
        write("UPDATE photos SET rating = 2 WHERE id = 1;");
        click(third, Qt::LeftButton);
        ASSERT_EQ(sqlite3Query("SELECT rating FROM photos WHERE id = 1;"), "3\n");
        if (c.noticeBetween) dispatch();
        moveMouse(centre);
        EXPECT_EQ(filledStars(frame(), stars), 3) << "the stars show the stored rating";
        click(third, Qt::LeftButton);
        EXPECT_EQ(sqlite3Query("SELECT rating FROM photos WHERE id = 1;"), "0\n")
            << "the second click clears the rating the first one set";
    }
}

} // namespace
} // namespace qm::test
