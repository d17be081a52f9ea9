// The preview panel's form, toolbar, slots and the main window's part: what each change of the
// catalogue or the options does to the shown photo and to the frames the canvas is asked for.

#include "preview_fixture.h"
#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/gui_mainwindow.h"
#include "qm/app/gui/widget/widget_loupe.h"
#include "qm/app/gui/widget/widget_preview.h"
#include "qm/app/gui/widget/widget_previewoptions.h"
#include "qm/schema/schema_context.h"

#include <QFrame>
#include <QMenu>
#include <QSignalSpy>
#include <QToolButton>
#include <QWidgetAction>

#include <string>
#include <vector>

namespace qm::test {
namespace {

// The two catalogue helpers write the row with SQL and then tick, so the change has reached the
// panel by the time they return and a test can check the preview on its next line.
class PreviewWidgetTest : public PreviewTest {
protected:
    // Gives null for a name that no tool button has. The form test checks for that once for every
    // name, and the other tests use the pointer as it comes.
    QToolButton* button(const char* name) const { return preview()->findChild<QToolButton*>(name); }
    // The photo's row belongs to the camera.
    void assignCamera(PhotoId photoId, CameraId cameraId) {
        EXPECT_TRUE(writer().execute("UPDATE photos SET camera_id = " + std::to_string(cameraId.value) +
                                     " WHERE id = " + std::to_string(photoId.value) + ";"));
        tick();
    }
    void setLocation(PhotoId photoId, const char* location) {
        // The location is pasted between single quotes, so it must not hold a quote itself. A
        // failed write is reported, but the tick still runs and the test goes on.
        EXPECT_TRUE(writer().execute(std::string("UPDATE photos SET location = '") + location +
                                     "' WHERE id = " + std::to_string(photoId.value) + ";"));
        tick();
    }
};

TEST_F(PreviewWidgetTest, FormToolbarAndDropDowns) {
    // The options have to be set before makeWindow, because the toggles take their state from them
    // when the panel is built. Two are on and two off, so a toolbar that ignored the options would
    // fail on either pair.
    opts().showInfo = false;
    opts().showGrid = true;
    opts().showHistogram = true;
    opts().showHighlights = false;
    makeWindow();
    PreviewWidget* panel = preview();
    EXPECT_EQ(panel->windowTitle(), QString("Form"));
    const char* const tips[][2] = {
        {"buttonOptions", "Options"},
        {"buttonInfo", "Show Photo Information"},
        {"buttonHighlights", "Show Colour Clipping Highlights"},
        {"buttonGrid", "Show Grid Lines"},
        {"buttonHistogram", "Show Photo Histogram"},
        {"buttonLiveview", "Live View Overlay Options"},
        {"buttonScanBarcode", "Scan Image for Barcode"},
    };
    for (const auto& tip : tips) {
        QToolButton* b = button(tip[0]);
        // Stops here on a missing button, since the next lines dereference it. The name is
        // streamed to tell which row of the table failed.
        ASSERT_NE(b, nullptr) << tip[0];
        EXPECT_EQ(b->toolTip(), QString(tip[1])) << tip[0];
        EXPECT_TRUE(b->text().isEmpty()) << tip[0];
    }
    // The toggles show the options they were built with.
    EXPECT_FALSE(button("buttonInfo")->isChecked());
    EXPECT_TRUE(button("buttonGrid")->isChecked());
    EXPECT_TRUE(button("buttonHistogram")->isChecked());
    EXPECT_FALSE(button("buttonHighlights")->isChecked());
    EXPECT_FALSE(button("buttonOptions")->isCheckable());
    // Each drop-down is one widget action in an instant-popup menu holding its form.
    const std::pair<const char*, QWidget*> dropDowns[] = {{"buttonOptions", panel->optionsWidget()},
                                                          {"buttonLiveview", panel->liveviewOptionsWidget()}};
    // The form may lie at any depth inside the action's default widget, so only ancestry is
    // checked. The asserts before it keep a missing menu, an empty action list or another kind of
    // action from being dereferenced.
    for (const auto& [name, form] : dropDowns) {
        QToolButton* b = button(name);
        EXPECT_EQ(b->popupMode(), QToolButton::InstantPopup) << name;
        ASSERT_NE(b->menu(), nullptr) << name;
        ASSERT_EQ(b->menu()->actions().size(), 1) << name;
        auto* action = qobject_cast<QWidgetAction*>(b->menu()->actions().first());
        ASSERT_NE(action, nullptr) << name;
        ASSERT_NE(action->defaultWidget(), nullptr) << name;
        EXPECT_TRUE(action->defaultWidget()->isAncestorOf(form)) << name;
    }
    EXPECT_TRUE(panel->findChild<QFrame*>("frameContent")->isAncestorOf(panel->canvas()));
    // The main window's part: the preview, loupes 0 and 1 and the filmstrip.
    MainWindow* window = m_window->window();
    EXPECT_EQ(gui().mainWindow(), window);
    EXPECT_EQ(window->loupeWidget(0)->loupeIndex(), 0);
    EXPECT_EQ(window->loupeWidget(1)->loupeIndex(), 1);
    // 2 and -1 lie just outside the two valid indexes, one at each end, and give null.
    EXPECT_EQ(window->loupeWidget(2), nullptr);
    EXPECT_EQ(window->loupeWidget(-1), nullptr);
    EXPECT_NE(window->filmstripWidget(), nullptr);
    EXPECT_EQ(panel->parent(), window);
}

TEST_F(PreviewWidgetTest, ToolbarClickStoresAnnouncesAndIsNotRefreshedFromTheOptions) {
    makeWindow();
    // Frames still due from building the window are worked off first. Otherwise repaintsOnDelivery
    // below could count one of those as the click's frame.
    ASSERT_TRUE(settle());
    QSignalSpy optionsChanged(&gui(), &GUIApplication::optionsChanged);
    // The click inverts the option, so the expected true holds only if the grid starts off.
    ASSERT_FALSE(opts().showGrid);
    button("buttonGrid")->click();
    EXPECT_TRUE(opts().showGrid);
    EXPECT_EQ(optionsChanged.count(), 1);
    EXPECT_TRUE(repaintsOnDelivery()) << "the click asks for a frame";

    struct Case {
        const char* button;
        bool PreviewOptions::*option;
    };
    const Case cases[] = {{"buttonInfo", &PreviewOptions::showInfo},
                          {"buttonHistogram", &PreviewOptions::showHistogram},
                          {"buttonHighlights", &PreviewOptions::showHighlights}};
    // The expected value is the inverse of what was there before the click, so these three cases
    // do not depend on the options' defaults.
    for (const Case& c : cases) {
        const bool before = opts().*c.option;
        button(c.button)->click();
        EXPECT_EQ(opts().*c.option, !before) << c.button;
    }
    // One announcement from the grid button and one from each of the three cases: 1 + 3 = 4. A
    // click that announced twice would go past it.
    EXPECT_EQ(optionsChanged.count(), 4);

    // Another panel changes the options: the toolbar keeps what the operator clicked.
    opts().showGrid = false;
    // The click left button and option equal. Flipping the option behind the button's back makes
    // them differ, and they must still differ after the signal.
    opts().showInfo = !opts().showInfo;
    emit gui().optionsChanged();
    EXPECT_TRUE(button("buttonGrid")->isChecked());
    EXPECT_NE(button("buttonInfo")->isChecked(), opts().showInfo);
}

TEST_F(PreviewWidgetTest, ViewPhotoReachesBothLoupesAndAutoViewFollowsTheOption) {
    const PhotoId first = seedJpegPhoto(300, 200, QColor(0, 0, 200), "first", "");
    const PhotoId second = seedJpegPhoto(300, 200, QColor(0, 200, 0), "second", "");
    makeWindow();
    preview()->viewPhoto(first);
    EXPECT_EQ(preview()->photoId(), first);
    EXPECT_EQ(loupe(0)->photoId(), first);
    EXPECT_EQ(loupe(1)->photoId(), first);

    // The option is changed without emitting optionsChanged, here and below, so the panel has to
    // read it when a photo is saved or the tick ends, not keep a copy.
    opts().autoViewPhoto = false;
    emit gui().photoSaved(second);
    // A saved photo is taken up only when the tick ends. Without this signal the checks below
    // would pass whatever the option says.
    emit gui().tickEnd();
    EXPECT_EQ(preview()->photoId(), first) << "autoViewPhoto off keeps the old photo";
    EXPECT_EQ(loupe(0)->photoId(), first);
    EXPECT_EQ(loupe(1)->photoId(), first);

    opts().autoViewPhoto = true;
    emit gui().photoSaved(second);
    emit gui().tickEnd();
    EXPECT_EQ(preview()->photoId(), second);
    EXPECT_EQ(loupe(0)->photoId(), second);
    EXPECT_EQ(loupe(1)->photoId(), second);

    // An id of 0 or below shows none, and is passed on as it is.
    preview()->viewPhoto(PhotoId(0));
    EXPECT_EQ(preview()->photoId().value, 0);
    EXPECT_EQ(loupe(1)->photoId().value, 0);

    // Without a main window the preview still shows the photo.
    gui().setMainWindowForTests(nullptr);
    // The loupes still hold the 0 from the step before, which shows that the preview reaches them
    // through the application's main window and not through pointers of its own.
    preview()->viewPhoto(first);
    EXPECT_EQ(preview()->photoId(), first);
    EXPECT_EQ(loupe(0)->photoId().value, 0);
    // The window pointer is state of the application object, so it is put back before the test
    // ends.
    gui().setMainWindowForTests(m_window->window());
}

// A shot of every camera saves a photo for each in one tick: the last one saved is shown when the
// tick ends; one that left the catalogue or the disk before then is not shown, and none replaces a
// photo the operator chose meanwhile.
TEST_F(PreviewWidgetTest, OfThePhotosSavedInOneTickTheLastIsShownWhenTheTickEnds) {
    std::vector<PhotoId> photos;
    for (const char* name : {"one", "two", "three", "four"})
        photos.push_back(seedJpegPhoto(300, 200, QColor(0, 0, 200), name, ""));
    makeWindow();
    opts().autoViewPhoto = true;
    // A known starting photo, so that "nothing shown yet" can be told from "the wrong one shown"
    // in the checks that follow.
    preview()->viewPhoto(photos[0]);

    emit gui().photoSaved(photos[1]);
    emit gui().photoSaved(photos[2]);
    EXPECT_EQ(preview()->photoId(), photos[0]) << "shown before the tick ended";
    emit gui().tickEnd();
    EXPECT_EQ(preview()->photoId(), photos[2]);
    EXPECT_EQ(loupe(0)->photoId(), photos[2]);
    EXPECT_EQ(loupe(1)->photoId(), photos[2]);

    // The statements contain the photo ids, so the table can be built only after seeding. Neither
    // photo is the one on show, so the preview staying at photos[2] cannot come from clearing it.
    const struct {
        const char* what;
        PhotoId photo;
        std::string sql;
    } gone[] = {
        {"deleted", photos[1], "DELETE FROM photos WHERE id = " + std::to_string(photos[1].value) + ";"},
        {"moved to Deleted", photos[3],
         "UPDATE photos SET location = 'Deleted' WHERE id = " + std::to_string(photos[3].value) + ";"},
    };
    for (const auto& c : gone) {
        // The order matters: the photo is announced while its row is still good, the row then
        // goes, and only after that does the tick end. The panel must therefore look at the photo
        // again at the end of the tick.
        emit gui().photoSaved(c.photo);
        ASSERT_TRUE(writer().execute(c.sql)) << c.sql;
        dispatch();
        emit gui().tickEnd();
        EXPECT_EQ(preview()->photoId(), photos[2]) << c.what << " before the tick ended, yet shown";
    }

    emit gui().photoSaved(photos[2]);
    // The operator's choice comes after the save and before the end of the tick, so it must drop
    // the photo that is still waiting.
    preview()->viewPhoto(photos[0]);
    emit gui().tickEnd();
    EXPECT_EQ(preview()->photoId(), photos[0]) << "the operator's choice was replaced";
    // Also runs what may have been queued in the event loop, in case a replacement arrives late.
    QCoreApplication::processEvents();
    EXPECT_EQ(preview()->photoId(), photos[0]);
}

TEST_F(PreviewWidgetTest, PhotoChangesClearOrRedrawOnlyTheShownPhoto) {
    const PhotoId shown = seedJpegPhoto(300, 200, QColor(0, 0, 200), "shown", "");
    const PhotoId other = seedJpegPhoto(300, 200, QColor(0, 200, 0), "other", "");
    makeWindow();
    // Loaded first, so that no reply of the image thread asks for frames of its own.
    ASSERT_TRUE(showLoaded(shown));
    ASSERT_TRUE(settle());

    struct Case {
        PhotoId photo;
        const char* location;
        bool stays;
        bool redraws;
    };
    // The rows build on each other. The shown photo starts on the local disk, goes to the camera
    // and back, and is deleted last because that clears the preview for whatever would follow.
    const Case cases[] = {
        {other, "Deleted", true, false},   // another photo: ignored
        {shown, "Camera", true, true},     // still shown, redrawn
        {shown, "Local Disk", true, true}, // Camera to Local Disk: stays
        {shown, "Deleted", false, true},   // cleared
    };
    for (const Case& c : cases) {
        // Each round starts with no frame due, so a repaint seen below belongs to this round's
        // change.
        ASSERT_TRUE(settle());
        setLocation(c.photo, c.location);
        EXPECT_EQ(preview()->photoId() == shown, c.stays) << c.location;
        EXPECT_EQ(repaintsOnDelivery(), c.redraws) << c.location;
    }

    preview()->viewPhoto(other);
    setLocation(other, "Orphaned");
    EXPECT_FALSE(preview()->photoId().isValid()) << "an orphaned photo is not shown";

    // The row still says Deleted from the table above, yet the check after the tick expects the
    // photo on show: viewPhoto takes the id it is given, and it is a later change of the row that
    // clears it.
    preview()->viewPhoto(shown);
    ASSERT_TRUE(settle());
    // Removing the row is tried apart from moving the photo to Deleted, first for a photo that is
    // not shown and then for the one that is.
    ASSERT_TRUE(writer().execute("DELETE FROM photos WHERE id = " + std::to_string(other.value) + ";"));
    tick();
    EXPECT_EQ(preview()->photoId(), shown);
    EXPECT_FALSE(repaintsOnDelivery()) << "another photo's deletion asks for nothing";
    ASSERT_TRUE(writer().execute("DELETE FROM photos WHERE id = " + std::to_string(shown.value) + ";"));
    tick();
    EXPECT_FALSE(preview()->photoId().isValid());
    EXPECT_TRUE(repaintsOnDelivery());
}

TEST_F(PreviewWidgetTest, CameraChangesRedrawOnlyWithTheOverlayAndMetadataAlways) {
    const CameraId camera = seedLiveCamera("SER1", "one");
    const CameraId stranger = seedLiveCamera("SER2", "two");
    const PhotoId photo = seedJpegPhoto(300, 200, QColor(0, 0, 200), "p", "");
    assignCamera(photo, camera);
    makeWindow();
    preview()->viewPhoto(photo);
    const CameraMetadataId metadata = SchemaContext().findCameraMetadataIdByPhotoId(photo);
    // With an invalid id the metadata cases below would not be about this photo at all.
    ASSERT_TRUE(metadata.isValid());

    struct Case {
        bool showLiveview;
        const char* what;
        std::function<void()> change;
        bool redraws;
    };
    // The signals are emitted directly, with no change to the catalogue, so only the panel's own
    // slots are at work. A camera update needs both the photo's camera and the overlay; a metadata
    // update needs only the photo's metadata, as the fourth case shows with the overlay off.
    const Case cases[] = {
        {true, "its camera", [&] { emit gui().cameraUpdated(camera); }, true},
        {false, "its camera, overlay off", [&] { emit gui().cameraUpdated(camera); }, false},
        {true, "another camera", [&] { emit gui().cameraUpdated(stranger); }, false},
        {false, "its metadata, overlay off", [&] { emit gui().cameraMetadataUpdated(metadata); }, true},
        {true, "another metadata",
         [&] { emit gui().cameraMetadataUpdated(CameraMetadataId(metadata.value + 100)); }, false},
    };
    for (const Case& c : cases) {
        opts().showLiveview = c.showLiveview;
        ASSERT_TRUE(settle()) << c.what;
        c.change();
        EXPECT_EQ(repaintsOnDelivery(), c.redraws) << c.what;
    }
}

TEST_F(PreviewWidgetTest, HighlightPulseFollowsTheOptionAndVisibility) {
    const PhotoId photo = seedJpegPhoto(300, 200, QColor(0, 0, 200), "p", "");
    makeWindow();
    ASSERT_TRUE(showLoaded(photo));
    ASSERT_TRUE(settle());
    EXPECT_FALSE(preview()->isPulseConnected());
    tick();
    EXPECT_FALSE(repaintsOnDelivery()) << "without the highlight the tick asks for nothing";

    button("buttonHighlights")->click();
    // The pulse is connected while a frame is drawn, not by the click, so one frame has to pass
    // before the check. The same holds for dropping it at the end of this test.
    frame();
    EXPECT_TRUE(preview()->isPulseConnected());
    ASSERT_TRUE(settle());
    tick();
    EXPECT_TRUE(repaintsOnDelivery()) << "the tick animates the pulse";

    // Hidden behind another tab: no frame from the tick.
    preview()->hide();
    // Hiding drops the connection at once, with no frame in between.
    EXPECT_FALSE(preview()->isPulseConnected());
    // The first tick and delivery work off whatever the hiding left behind. Only then is the count
    // taken, and the second tick must add nothing to it.
    tick();
    deliverEvents();
    const int hiddenFrames = frames();
    tick();
    deliverEvents();
    EXPECT_EQ(frames(), hiddenFrames);
    // Shown again, the next frame connects it again.
    preview()->show();
    frame();
    EXPECT_TRUE(preview()->isPulseConnected());

    button("buttonHighlights")->click();
    frame();
    EXPECT_FALSE(preview()->isPulseConnected()) << "the option off drops the connection";
}

} // namespace
} // namespace qm::test
