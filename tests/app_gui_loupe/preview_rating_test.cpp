// The rating stars of the preview's information box: where they are (measured with the same font as
// the frame), what they show, and what a click on them stores in the catalogue and the photo file.

#include "preview_fixture.h"
#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gpu/gpu.h"
#include "qm/app/gui/gpu/gpunanovg.h"
#include "qm/app/gui/widget/widget_preview.h"
#include "qm/schema/records.h"
#include "qm/schema/schema_context.h"
#include "qm/vg/vg.h"
#include "qm/vg/vgtext.h"
#include "support/childprocess.h"

#include <QByteArray>
#include <QTest>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace qm::test {
namespace {

// Finds the stars by repeating the frame's own text measurements instead of using fixed
// coordinates, then counts pixels or clicks inside the resulting rectangles. A test seeds a photo,
// makes the window and shows the photo before it calls star(), because the measuring needs the
// graphics context.
class PreviewRatingTest : public PreviewTest {
protected:
    void SetUp() override {
        PreviewTest::SetUp();
        opts().setDefaults();
        // The histogram and live view are turned off to leave the information box on its own.
        // showInfo is left alone, so these tests rely on its default showing the box.
        opts().showHistogram = false;
        opts().showLiveview = false;
    }
    // Changes the catalogue row directly, without going through a click on the stars. A failed
    // ASSERT leaves only this helper, not the calling test.
    void setRating(PhotoId photoId, int rating) {
        ASSERT_TRUE(writer().execute("UPDATE photos SET rating = " + std::to_string(rating) +
                                     " WHERE id = " + std::to_string(photoId.value) + ";"));
        tick();
    }
    // The star rects as the frame lays them out: the information text measured at size 12 as the
    // frame lays it out, the star "★" at 16.8.
    Rect2 star(PhotoId photoId, int k) {
        NVGcontext* vg = gui().gpu().nanovg_ctx;
        EXPECT_NE(vg, nullptr) << "measured after a frame";
        if (!vg) return Rect2();
        const SchemaContext schema;
        const PhotoRecord photo = schema.getPhoto(photoId);
        // The UTF-8 bytes are kept in a named array because the measuring call below takes a bare
        // pointer into them.
        const QByteArray text =
            preview_info_text(photo, schema.findCameraModelByCameraId(schema.findCameraIdByPhotoId(photoId)))
                .toUtf8();
        // Save and restore keep the font, size and alignment set for measuring out of whatever is
        // drawn next with this context.
        nvgSave(vg);
        nvgFontFaceId(vg, gui().gpu().font_sans);
        nvgFontSize(vg, 12.0f);
        nvgTextAlign(vg, NVG_ALIGN_LEFT | NVG_ALIGN_TOP);
        f32 b[4] = {0, 0, 0, 0};
        nvg_text_rows_bounds(vg, 1000.0f, text.constData(), nullptr, b);
        nvgFontSize(vg, 16.8f);
        f32 s[4] = {0, 0, 0, 0};
        nvgTextBounds(vg, 0.0f, 0.0f, "\xe2\x98\x85", nullptr, s);
        nvgRestore(vg);
        // k counts from 1, and each step is a star's width plus a gap of 2. If the star measured
        // 14 wide, the step would be 16 and star 3 would span 14 + 2 * 16 = 46 to 62, its gap
        // included.
        const f32 step = (s[2] - s[0]) + 2.0f;
        return Rect2::fromEdges(14.0f + f32(k - 1) * step, 14.0f + b[3], 14.0f + f32(k) * step,
                                14.0f + b[3] + (s[3] - s[1]));
    }
    static QPoint centre(const Rect2& r) {
        return QPoint(int((r.left() + r.right()) / 2), int((r.top() + r.bottom()) / 2));
    }
    // Pixels of the star's rect that are bright on every channel but blue (white or gold).
    static int lit(const QImage& image, const Rect2& r) {
        int count = 0;
        for (int y = int(r.top()); y < int(r.bottom()); ++y)
            for (int x = int(r.left()); x < int(r.right()); ++x) {
                const QColor c = image.pixelColor(x, y);
                // The seeded photos' colour (40, 60, 160) fails both limits, so blue photo pixels
                // around a star are not counted.
                if (c.red() > 180 && c.green() > 150) ++count;
            }
        return count;
    }
    static int goldPixels(const QImage& image, const Rect2& r) {
        int count = 0;
        for (int y = int(r.top()); y < int(r.bottom()); ++y)
            for (int x = int(r.left()); x < int(r.right()); ++x) {
                const QColor c = image.pixelColor(x, y);
                // The limit on blue is what separates gold from white: a white pixel counts in
                // lit() but not here.
                if (c.red() > 200 && c.green() > 150 && c.blue() < 100) ++count;
            }
        return count;
    }
    std::string xmpRating(PhotoId photoId) {
        const std::string file = string_cstr(SchemaContext().getPhoto(photoId).filename);
        // A separate program reads the file, so the result does not depend on the application's
        // own metadata code. The -s3 option prints the bare value, hence the expected output
        // "3\n".
        const ChildResult result = run_child({"exiftool", "-s3", "-XMP:Rating", file});
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out;
    }
};

TEST_F(PreviewRatingTest, ClickingTheThirdStarRatesThreeThenClearsIt) {
    const PhotoId photoId = seedJpegPhoto(590, 390, QColor(40, 60, 160), "rated", "");
    // Starting at 2 gives a filled star beside an empty one to compare, and makes the first click
    // on star 3 a change and not a clearing.
    setRating(photoId, 2);
    makeWindow(QSize(600, 400));
    ASSERT_TRUE(showLoaded(photoId));
    NanoVGWidget* canvas = preview()->canvas();
    const Rect2 third = star(photoId, 3);
    // Stops here if measuring failed, since an empty rectangle would send the clicks to the wrong
    // place.
    ASSERT_GT(third.width(), 5.0f);

    QImage image = frame();
    // An empty star still has lit outline pixels, so the two counts are compared by ratio: with 40
    // for the empty star, the filled one needs more than 60.
    const int filled = lit(image, star(photoId, 2));
    const int empty = lit(image, third);
    EXPECT_GT(filled, empty * 3 / 2) << "rated 2: the second star filled, the third empty";

    // Hovering shows the stars up to the pointer in gold.
    mouse_move(canvas, centre(third), Qt::NoButton);
    image = frame();
    // Beating the empty star's count means the inside has turned gold, not just the outline.
    EXPECT_GT(goldPixels(image, third), empty) << "the hovered star fills in gold";
    EXPECT_GT(goldPixels(image, star(photoId, 1)), 0);
    EXPECT_EQ(goldPixels(image, star(photoId, 4)), 0);

    // A frame is drawn between press and release, so the canvas sees the button down and then up.
    // The quick click test covers both arriving before a frame.
    const auto click = [&] {
        mouse_press(canvas, centre(third), Qt::LeftButton);
        frame();
        mouse_release(canvas, centre(third), Qt::LeftButton);
        frame();
        tick();
    };
    click();
    EXPECT_EQ(sqlite3Query("SELECT rating FROM photos WHERE id = " + std::to_string(photoId.value) + ";"),
              "3\n");
    EXPECT_EQ(xmpRating(photoId), "3\n");
    click();
    EXPECT_EQ(sqlite3Query("SELECT rating FROM photos WHERE id = " + std::to_string(photoId.value) + ";"),
              "0\n")
        << "a click on the current rating clears it";
    // Clearing writes a 0 into the photo file; the tag is neither removed nor left at 3.
    EXPECT_EQ(xmpRating(photoId), "0\n");

    // A click beside the stars rates nothing.
    const QPoint beside(centre(star(photoId, 5)).x() + 40, centre(third).y());
    mouse_move(canvas, beside, Qt::NoButton);
    frame();
    mouse_press(canvas, beside, Qt::LeftButton);
    frame();
    mouse_release(canvas, beside, Qt::LeftButton);
    frame();
    tick();
    // The rating was already 0, so a hit on any star would show up as a number from 1 to 5.
    EXPECT_EQ(sqlite3Query("SELECT rating FROM photos WHERE id = " + std::to_string(photoId.value) + ";"),
              "0\n");
}

TEST_F(PreviewRatingTest, AQuickClickOnAStarRatesThePhoto) {
    const PhotoId photoId = seedJpegPhoto(590, 390, QColor(40, 60, 160), "quick", "");
    makeWindow(QSize(600, 400));
    ASSERT_TRUE(showLoaded(photoId));
    const QPoint fourth = centre(star(photoId, 4));
    ASSERT_GT(star(photoId, 4).width(), 5.0f);

    // Press and release both arrive before the next frame (a tap, a remote desktop, a tool).
    QTest::mouseClick(preview()->canvas(), Qt::LeftButton, Qt::NoModifier, fourth);
    frame();
    frame();
    tick();
    EXPECT_EQ(sqlite3Query("SELECT rating FROM photos WHERE id = " + std::to_string(photoId.value) + ";"),
              "4\n");
    EXPECT_EQ(xmpRating(photoId), "4\n");
}

TEST_F(PreviewRatingTest, RatingAboveFiveShowsFiveFilledStars) {
    const PhotoId photoId = seedJpegPhoto(590, 390, QColor(40, 60, 160), "nine", "");
    makeWindow(QSize(600, 400));
    ASSERT_TRUE(showLoaded(photoId));
    // Parks the pointer away from the stars, so no hover colouring affects the counts.
    mouse_move(preview()->canvas(), QPoint(500, 300), Qt::NoButton);
    // Taken before the rating is raised, which gives an empty fifth star to compare with the same
    // star once filled.
    const int hollow = lit(frame(), star(photoId, 5));
    setRating(photoId, 9);
    const QImage image = frame();
    const int first = lit(image, star(photoId, 1));
    const int fifth = lit(image, star(photoId, 5));
    EXPECT_GT(fifth, hollow * 3 / 2) << "the fifth star is filled";
    // The allowed difference grows with the star: for 100 lit pixels it is 100 / 5 + 2 = 22.
    EXPECT_NEAR(fifth, first, first / 5 + 2) << "all five alike";
    EXPECT_EQ(goldPixels(image, star(photoId, 5)), 0) << "white while not hovered";
}

// The information box's rows, with letters reaching down (g, y, p) over letters reaching up (N, 5),
// lie apart: each row of text is a band of its own with clear pixel rows between.
TEST_F(PreviewRatingTest, InformationRowsDoNotTouch) {
    const PhotoId photoId = seedJpegPhoto(590, 390, QColor(40, 60, 160), "Wedding", "");
    SeedCamera camera;
    camera.make = "Nikon";
    camera.model = "gypsy";
    const CameraId cameraId = seedCamera(camera);
    // The camera and exposure rows need values, because a row without text has no white pixels and
    // would leave fewer than four bands.
    ASSERT_TRUE(
        writer().execute("UPDATE photos SET camera_id = " + std::to_string(cameraId.value) +
                         ", shutter_speed = '1/125', aperture = '8', iso = '100', focal_length = '50' "
                         "WHERE id = " +
                         std::to_string(photoId.value) + ";"));
    tick();
    makeWindow(QSize(600, 400));
    ASSERT_TRUE(showLoaded(photoId));
    mouse_move(preview()->canvas(), QPoint(500, 300), Qt::NoButton);
    const QImage image = frame();
    const Rect2 firstStar = star(photoId, 1);
    ASSERT_GT(firstStar.top(), 40.0f) << "four rows above the stars";

    // Rows of the box above the stars holding white text.
    std::vector<std::pair<int, int>> bands;
    // The scan starts at the text's top edge, 14, and stops above the first star, so the stars
    // cannot count as a fifth band.
    for (int y = 14; y < int(firstStar.top()); ++y) {
        bool text = false;
        for (int x = 14; x < 300 && !text; ++x) {
            const QColor c = image.pixelColor(x, y);
            // Taking the darkest channel keeps the blue photo from passing as text: its red is
            // only 40, while white text is bright in all three.
            text = std::min({c.red(), c.green(), c.blue()}) > 100;
        }
        if (!text) continue;
        // A row directly below the last band extends it; a gap starts a new one. Text on rows 16,
        // 17, 18 and 22 gives the bands (16, 18) and (22, 22).
        if (!bands.empty() && bands.back().second >= y - 1)
            bands.back().second = y;
        else
            bands.emplace_back(y, y);
    }
    ASSERT_EQ(bands.size(), 4u) << "name, camera, size and exposure each a band of their own";
    // A difference of 3 means at least two clear rows: a band ending at 18 and the next starting
    // at 21 leave 19 and 20 empty.
    for (size_t i = 1; i < bands.size(); ++i)
        EXPECT_GE(bands[i].first - bands[i - 1].second, 3)
            << "clear rows between row " << i << " and the next";
}

} // namespace
} // namespace qm::test
