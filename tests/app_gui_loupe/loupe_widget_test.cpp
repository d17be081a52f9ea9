// The loupe panel on the windowed bench: its zoom controls, what it draws of a photo, its input
// frames, its boxes, its region announcements and the photo it drops.

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gpu/gpu.h"
#include "qm/app/gui/gpu/gputexture.h"
#include "qm/app/gui/gpu/gputracker.h"
#include "qm/app/gui/widget/widget_loupe.h"
#include "qm/core/file.h"
#include "support/core_fixture.h"
#include "view_bench.h"

#include <gmock/gmock.h>

#include <QCheckBox>
#include <QLabel>
#include <QSignalSpy>
#include <QSlider>
#include <QToolButton>

namespace qm::test {
namespace {

// Drives a real loupe widget through its controls, synthetic mouse input and database changes,
// then checks the stored options, the signals and the painted pixels. A test first fills the
// loupe's options element, because the widget reads it while being built, then calls makeLoupe()
// and, where it needs pixels or input, show(). Input takes effect when the canvas paints, so
// frame() follows each press, move or wheel turn before the result is read. The helpers work on
// the one loupe held in m_loupe, so makeLoupe() has to come before them.
class LoupeTest : public ViewBench {
protected:
    // A loupe of the index in a window of its own, its canvas fixed to 800 × 600 and shown.
    LoupeWidget* makeLoupe(s32 index) {
        // Call this once per test: m_loupe keeps only the latest loupe, and TearDown() deletes
        // only that one.
        m_loupe = new LoupeWidget(index);
        m_loupe->canvas()->setFixedSize(800, 600);
        m_loupe->adjustSize();
        return m_loupe;
    }
    void TearDown() override {
        // The loupe goes before the bench is torn down, since it uses the application and GPU that
        // the bench provides. Deleting null is harmless, so a test that never built a loupe passes
        // here too.
        delete m_loupe;
        m_loupe = nullptr;
        ViewBench::TearDown();
    }
    QSlider* slider() const { return m_loupe->findChild<QSlider*>("sliderZoom"); }
    QLabel* zoomLabel() const { return m_loupe->findChild<QLabel*>("labelZoom"); }
    // Grabbing paints the canvas, so tests also call this and drop the image just to run one input
    // frame.
    QImage frame() const { return m_loupe->canvas()->grabFramebuffer(); }
    // Shows the photo and paints until its level 0 is on screen.
    bool showLoaded(PhotoId photoId) {
        m_loupe->viewPhoto(photoId);
        return paintUntil(m_loupe->canvas(), [&] {
            gpu_t& gpu = gui().gpu();
            // The tracker is asked for only while the GPU has a user. Until then, and until the
            // photo is tracked, the answer is "not yet" and painting goes on.
            if (gpu.ref_count == 0) return false;
            gpuphoto_t* gp = gputracker_photo(gpu_tracker(gpu), photoId.value);
            return gp && gputexture_is_loaded(gp->levels[0]);
        });
    }
    // Returns a reference into the live options, so tests use it both to prepare values and to
    // read what the widget wrote.
    LoupeOptions& stored(s32 index) const { return AppContext().options().loupe[size_t(index)]; }

    LoupeWidget* m_loupe = nullptr;
};

TEST_F(LoupeTest, ButtonsAndSliderWriteTheirOwnZoomInMemoryOnly) {
    // Element 0 gets a value that no step below writes by chance, so a loupe of index 1 that wrote
    // to the wrong element would show up at the end.
    stored(0).zoom = 150;
    LoupeWidget* loupe = makeLoupe(1);
    QSignalSpy optionsChanged(&gui(), &GUIApplication::optionsChanged);
    auto* incr = loupe->findChild<QToolButton*>("buttonIncrZoom");
    auto* decr = loupe->findChild<QToolButton*>("buttonDecrZoom");
    ASSERT_NE(incr, nullptr);
    ASSERT_NE(decr, nullptr);
    struct Case {
        s32 from;
        QToolButton* button;
        s32 to;
    };
    // Rows start both on a step and between steps, and at both limits, where the click must leave
    // the value as it is. The second row starts at 100, where the first one ended, so setValue()
    // signals no change there and the stored 100 comes from the click before.
    const Case cases[] = {
        {95, incr, 100},  {100, incr, 125}, {105, incr, 125}, {100, decr, 90},  {95, decr, 90},
        {125, decr, 100}, {110, decr, 100}, {20, decr, 20},   {400, incr, 400}, {390, incr, 400},
    };
    for (const Case& c : cases) {
        slider()->setValue(c.from);
        EXPECT_EQ(stored(1).zoom, c.from) << "the slider stores its value";
        c.button->click();
        EXPECT_EQ(slider()->value(), c.to) << "from " << c.from;
        EXPECT_EQ(stored(1).zoom, c.to) << "from " << c.from;
        EXPECT_EQ(zoomLabel()->text(), QString::asprintf("%d %%", c.to));
    }
    EXPECT_EQ(stored(0).zoom, 150) << "the other loupe's element is untouched";
    EXPECT_EQ(optionsChanged.count(), 0) << "the options are not announced";
    EXPECT_FALSE(filesys_exists(filepath_string(AppContext().options().optionsPath)))
        << "the options are not saved";
}

TEST_F(LoupeTest, ConstructionTakesControlsAndFocusFromItsElement) {
    // The element is reset and filled before makeLoupe(), because the constructor is what copies
    // it into the controls. Values set later would not be what this test checks.
    stored(1) = LoupeOptions{};
    stored(1).showPhotoName = true;
    stored(1).showInfo = false;
    stored(1).centerX = 0.25f;
    stored(1).centerY = 0.75f;
    stored(1).zoom = 275;
    LoupeWidget* loupe = makeLoupe(1);
    EXPECT_TRUE(loupe->findChild<QCheckBox*>("checkShowPhotoName")->isChecked());
    EXPECT_FALSE(loupe->findChild<QCheckBox*>("checkShowInfo")->isChecked());
    EXPECT_EQ(slider()->value(), 275);
    EXPECT_FLOAT_EQ(loupe->focusPoint().x(), 0.25f);
    EXPECT_FLOAT_EQ(loupe->focusPoint().y(), 0.75f);
    loupe->findChild<QCheckBox*>("checkShowInfo")->setChecked(true);
    EXPECT_TRUE(stored(1).showInfo) << "a check box writes its key at once";
    EXPECT_EQ(loupe->windowTitle(), QString("Loupe"));
}

TEST_F(LoupeTest, PhotoAtFullSizeSitsCentredInTheCanvasFromLevelZeroOnly) {
    const PhotoId photoId = seedJpegPhoto(400, 300, QColor(0, 200, 0), "", "centred");
    LoupeWidget* loupe = makeLoupe(0);
    loupe->show();
    ASSERT_TRUE(showLoaded(photoId)) << "level 0 never arrived";
    const QImage image = frame();
    // At 100 % the 400 × 300 photo leaves (800 - 400) / 2 = 200 pixels left and right and (600 -
    // 300) / 2 = 150 above and below. It covers x 200 to 600 and y 150 to 450, and the points
    // below sit just inside and outside those edges.
    ASSERT_EQ(image.size(), QSize(800, 600));
    EXPECT_TRUE(near_colour(image, 220, 170, QColor(255, 0, 0))) << "the corner mark at the top left";
    EXPECT_TRUE(near_colour(image, 400, 300, QColor(0, 200, 0)));
    EXPECT_TRUE(near_colour(image, 598, 448, QColor(0, 200, 0)));
    EXPECT_TRUE(near_colour(image, 243, 300, QColor(0, 200, 0))) << "the mark ends 40 pixels in";
    for (const QPoint outside : {QPoint(198, 300), QPoint(602, 300), QPoint(400, 148), QPoint(400, 452),
                                 QPoint(5, 5), QPoint(795, 595)})
        EXPECT_TRUE(near_colour(image, outside.x(), outside.y(), QColor(0, 0, 0), 0)) << "background outside";
    // The region is what the canvas covers, in units of the photo's size, and may reach beyond 0
    // to 1. The canvas is 800 / 400 = 2 photo widths wide, so around the focus 0.5 it runs from
    // -0.5 to 1.5, and the same holds for the height.
    EXPECT_TRUE(loupe->region() == Rect2::fromEdges(-0.5f, -0.5f, 1.5f, 1.5f));
    EXPECT_FLOAT_EQ(loupe->focusPoint().x(), 0.5f);
    EXPECT_FLOAT_EQ(loupe->focusPoint().y(), 0.5f);
    gpuphoto_t* gp = gputracker_photo(gpu_tracker(gui().gpu()), photoId.value);
    ASSERT_NE(gp, nullptr);
    // The value is a mask with one bit per level, so 1 means level 0 and no other.
    EXPECT_EQ(gpuphoto_loadedbits(*gp), 1u) << "only level 0 was asked for";
    EXPECT_EQ(gp->failed, 0u);
    EXPECT_EQ(gp->pending | gp->inflight, 0u);
}

TEST_F(LoupeTest, MouseZoomMovesTheSliderWithoutStoringTheZoom) {
    stored(0).zoom = 200;
    LoupeWidget* loupe = makeLoupe(0);
    loupe->show();
    NanoVGWidget* canvas = loupe->canvas();
    // No photo is viewed in this test: mouse zoom works on an empty loupe too.
    frame();
    ASSERT_EQ(slider()->value(), 200);

    mouse_press(canvas, QPoint(100, 100), Qt::MiddleButton);
    frame();
    EXPECT_EQ(slider()->value(), 100) << "the middle button resets to 100 %";
    EXPECT_EQ(zoomLabel()->text(), QString("100 %"));
    mouse_release(canvas, QPoint(100, 100), Qt::MiddleButton);
    frame();
    EXPECT_EQ(slider()->value(), 100);

    wheel_turn(canvas, QPoint(100, 100), 1);
    frame();
    EXPECT_EQ(slider()->value(), 90) << "a wheel step up zooms out by 10 %";
    frame();
    EXPECT_EQ(slider()->value(), 90) << "the wheel counts in its own frame only";

    mouse_press(canvas, QPoint(100, 100), Qt::RightButton);
    // A frame between press and move lets the canvas see the button down at the start point, so
    // the 20 pixels that follow count as a drag.
    frame();
    mouse_move(canvas, QPoint(100, 120), Qt::RightButton);
    frame();
    // The drag scales the current zoom: 90 × 1.2 = 108, not 90 + 20 = 110.
    EXPECT_EQ(slider()->value(), 108) << "a right drag of 20 pixels down zooms by 20 %";
    EXPECT_EQ(zoomLabel()->text(), QString("108 %"));
    mouse_release(canvas, QPoint(100, 120), Qt::RightButton);
    frame();

    // Setting the slider from outside stores the zoom, as the buttons test shows, but the painted
    // frame moves the slider without that store. The element still holds the 200 it started with.
    EXPECT_EQ(stored(0).zoom, 200) << "mouse zooming leaves the stored zoom";
    loupe->findChild<QToolButton*>("buttonIncrZoom")->click();
    // The step starts from the slider's 108, not from the stored 200, so the next multiple is 125.
    EXPECT_EQ(stored(0).zoom, 125) << "the next button press stores from the slider";
}

TEST_F(LoupeTest, LeftDragPansClampsAndAnnouncesTheRegion) {
    const PhotoId photoId = seedJpegPhoto(400, 300, QColor(0, 0, 200), "", "pan");
    stored(0).zoom = 400;
    LoupeWidget* loupe = makeLoupe(0);
    loupe->show();
    ASSERT_TRUE(showLoaded(photoId));
    NanoVGWidget* canvas = loupe->canvas();
    // The spies are attached after the loupe is shown, because showing announces the region as
    // well and would upset the counts.
    QSignalSpy regionChanged(loupe, &LoupeWidget::regionChanged);
    QSignalSpy loupeUpdated(&gui(), &GUIApplication::loupeUpdated);
    // At 400 % the photo is 1600 × 1200 pixels and the canvas shows half of it each way: 0.5 ±
    // 0.25.
    EXPECT_TRUE(loupe->region() == Rect2::fromEdges(0.25f, 0.25f, 0.75f, 0.75f));

    // The pointer comes over the canvas first, as a person's does.
    mouse_move(canvas, QPoint(400, 300), Qt::NoButton);
    frame();
    mouse_press(canvas, QPoint(400, 300), Qt::LeftButton);
    frame();
    EXPECT_EQ(regionChanged.count(), 0) << "a press alone moves nothing";
    // 80 pixels right at 400 % of a 400-pixel-wide photo: 80 / 1600 of its width back.
    mouse_move(canvas, QPoint(480, 300), Qt::LeftButton);
    frame();
    // The focus moves against the pointer: 0.5 - 80 / 1600 = 0.45. The region keeps its width of
    // 0.5 and shifts along, to 0.2 and 0.7.
    EXPECT_NEAR(loupe->focusPoint().x(), 0.45f, 1e-5f);
    EXPECT_NEAR(loupe->focusPoint().y(), 0.5f, 1e-5f);
    EXPECT_NEAR(loupe->region().left(), 0.2f, 1e-5f);
    EXPECT_NEAR(loupe->region().right(), 0.7f, 1e-5f);
    EXPECT_EQ(regionChanged.count(), 1);
    EXPECT_EQ(loupeUpdated.count(), 1) << "relayed as the application's loupeUpdated";
    EXPECT_NEAR(stored(0).centerX, 0.45f, 1e-5f);
    EXPECT_NEAR(stored(0).centerY, 0.5f, 1e-5f);

    // Far beyond the edge: held at half the region's size from it.
    mouse_move(canvas, QPoint(480 + 1600, 300 + 1200), Qt::LeftButton);
    frame();
    // Unclamped, the focus would be 0.45 - 1 = -0.55. Half the region is 0.25, the smallest focus
    // that keeps the region's edge on the photo's edge.
    EXPECT_NEAR(loupe->focusPoint().x(), 0.25f, 1e-5f);
    EXPECT_NEAR(loupe->focusPoint().y(), 0.25f, 1e-5f);
    EXPECT_NEAR(stored(0).centerX, 0.25f, 1e-5f);
    EXPECT_EQ(regionChanged.count(), 2);
    // The region is the photo's top-left quarter, so the corner mark is in the canvas's corner,
    // four times larger.
    const QImage image = frame();
    // The mark's 40 pixels become 160 at 400 %, so 150 is still inside it and 170 is past it.
    EXPECT_TRUE(near_colour(image, 150, 150, QColor(255, 0, 0)));
    EXPECT_TRUE(near_colour(image, 170, 300, QColor(0, 0, 200)));
    EXPECT_EQ(regionChanged.count(), 2) << "an unchanged region is not announced again";
    mouse_release(canvas, QPoint(2080, 1500), Qt::LeftButton);
    frame();
}

TEST_F(LoupeTest, NameAndInfoBoxesShowWhenSwitchedOnAndNotEmpty) {
    // A white photo filling the canvas at 400 %: the boxes darken the white to 40 %.
    const PhotoId named = seedJpegPhoto(400, 300, QColor(255, 255, 255), "", "computed name");
    const PhotoId unnamed = seedJpegPhoto(400, 300, QColor(255, 255, 255), "", "");
    stored(0).zoom = 400;
    LoupeWidget* loupe = makeLoupe(0);
    loupe->show();
    ASSERT_TRUE(showLoaded(named));
    // 255 × 0.4 = 102. Both test points must lie in a box but clear of its text, or the colour
    // would not be the plain box colour.
    const QColor white(255, 255, 255), box(102, 102, 102);
    const QPoint nameMargin(11, 11), infoMargin(11, 588);
    QImage image = frame();
    EXPECT_TRUE(near_colour(image, nameMargin.x(), nameMargin.y(), white)) << "no name box while off";
    EXPECT_TRUE(near_colour(image, infoMargin.x(), infoMargin.y(), white)) << "no info box while off";

    loupe->findChild<QCheckBox*>("checkShowPhotoName")->setChecked(true);
    image = frame();
    EXPECT_TRUE(near_colour(image, nameMargin.x(), nameMargin.y(), box)) << "the name box at the top left";
    EXPECT_TRUE(near_colour(image, infoMargin.x(), infoMargin.y(), white));

    loupe->findChild<QCheckBox*>("checkShowInfo")->setChecked(true);
    image = frame();
    EXPECT_TRUE(near_colour(image, infoMargin.x(), infoMargin.y(), box)) << "the info box at the bottom left";
    // The centre stays white, so the boxes darken only their own corners and not the whole photo.
    EXPECT_TRUE(near_colour(image, 400, 300, white));
    grab(loupe, "loupe_boxes");

    // This photo has neither a name nor a computed name. Both boxes stay switched on, so only the
    // empty text can make the name box vanish. Waiting for its level 0 keeps the white check from
    // reading an unloaded canvas.
    ASSERT_TRUE(showLoaded(unnamed));
    image = frame();
    EXPECT_TRUE(near_colour(image, nameMargin.x(), nameMargin.y(), white)) << "an empty name shows no box";
    EXPECT_TRUE(near_colour(image, infoMargin.x(), infoMargin.y(), box));
}

TEST_F(LoupeTest, ShowingAndHidingAnnounceAndTheHighlightTickFollowsVisibility) {
    LoupeWidget* loupe = makeLoupe(0);
    QSignalSpy regionChanged(loupe, &LoupeWidget::regionChanged);
    // The option is set before show(), so the first painted frame already finds it on.
    AppContext().options().preview.showHighlights = true;
    loupe->show();
    EXPECT_EQ(regionChanged.count(), 1) << "showing announces the region";
    frame();
    EXPECT_TRUE(loupe->isTickConnected()) << "visible with highlights on: the tick repaints";
    loupe->hide();
    EXPECT_EQ(regionChanged.count(), 2) << "hiding announces the region";
    EXPECT_FALSE(loupe->isTickConnected()) << "hidden: the connection goes";
    loupe->show();
    // The connection is made while painting, not by show(), so a frame is needed. Hiding is
    // different: it drops the connection at once, as no further frame would come to do it.
    EXPECT_FALSE(loupe->isTickConnected()) << "reconnected only at the next frame";
    frame();
    EXPECT_TRUE(loupe->isTickConnected());
    AppContext().options().preview.showHighlights = false;
    frame();
    EXPECT_FALSE(loupe->isTickConnected()) << "the option off removes the connection";
}

TEST_F(LoupeTest, PhotoOrphanedDeletedOrRemovedEmptiesTheLoupe) {
    struct Case {
        const char* change;
        bool kept;
    };
    // Only the two locations 'Orphaned' and 'Deleted' and the removal of the row empty the loupe.
    // Another location or another changed column must leave the photo in place. %1 takes the
    // photo's id.
    const Case cases[] = {
        {"UPDATE photos SET location = 'Orphaned' WHERE id = %1;", false},
        {"UPDATE photos SET location = 'Deleted' WHERE id = %1;", false},
        {"UPDATE photos SET location = 'Camera' WHERE id = %1;", true},
        {"UPDATE photos SET name = 'renamed' WHERE id = %1;", true},
        {"DELETE FROM photos WHERE id = %1;", false},
    };
    LoupeWidget* loupe = makeLoupe(0);
    tick();
    for (const Case& c : cases) {
        // Each row gets two new photos, since the row before has changed or deleted its own.
        const PhotoId photoId = seedJpegPhoto(40, 30, QColor(0, 0, 0), "p", "p");
        const PhotoId other = seedJpegPhoto(40, 30, QColor(0, 0, 0), "q", "q");
        tick();
        loupe->viewPhoto(photoId);
        // The other photo is changed first, while the loupe still holds its photo. In the opposite
        // order an emptied loupe could not show that the id is compared.
        ASSERT_TRUE(writer().execute(QString(c.change).arg(other.value).toStdString()));
        tick();
        EXPECT_EQ(loupe->photoId(), photoId) << "another photo's change: " << c.change;
        ASSERT_TRUE(writer().execute(QString(c.change).arg(photoId.value).toStdString()));
        // The write reaches the loupe only with the tick, so the id is read after it.
        tick();
        EXPECT_EQ(loupe->photoId(), c.kept ? photoId : PhotoId()) << c.change;
    }
}

TEST_F(LoupeTest, NullPhotoLoadedIsABrokenPrecondition) {
    expectAssertions();
    LoupeWidget* loupe = makeLoupe(0);
    // The capture starts after the loupe is built, so it counts the assertions of the call alone.
    // A count of 1 also means that the handler returns after the failed check without running into
    // a second one.
    AssertCapture asserts;
    loupe->handlePhotoLoaded(nullptr);
    EXPECT_EQ(asserts.count(), 1u);
    EXPECT_THAT(asserts.last(), ::testing::HasSubstr("ASSERT: gp != nullptr"));
}

} // namespace
} // namespace qm::test
