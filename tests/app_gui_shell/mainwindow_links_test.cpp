// What the main window links to: the photo views of the commands objects, the preview, and the
// parents of the commands' dialogs.

#include "mainwindow_fixture.h"

#include "qm/app/app_context.h"
#include "qm/app/gui/dock/dock_area.h"
#include "qm/app/gui/dock/dock_widget.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/widget/cameradbwidget.h"
#include "qm/app/gui/widget/widget_preview.h"

#include <QCoreApplication>

#include <gmock/gmock.h>

namespace qm::test {
namespace {

class MainWindowLinksTest : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        ASSERT_TRUE(
            writer().execute("INSERT INTO photos (id, uuid, name, location, is_image, is_saved) VALUES"
                             " (1, 'p1', 'first', 'Local Disk', 1, 1),"
                             " (2, 'p2', 'second', 'Local Disk', 1, 1),"
                             " (3, 'p3', 'movie', 'Local Disk', 0, 1);"));
    }
    // A counting window handed to the GUI application in place of the fixture's.
    CountingMainWindow* makeCountingWindow() {
        dropWindow();
        auto* w = new CountingMainWindow();
        m_window.reset(w);
        gui().setMainWindowForTests(w);
        return w;
    }
    static void deliver() {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
};

TEST_F(MainWindowLinksTest, ViewingAPhotoShowsItInThePreviewAndRaisesTheDock) {
    MainWindow* w = makeWindow();
    w->show();
    DockAreaWidget* centre = dock("Preview")->dockAreaWidget();
    struct Case {
        const char* what;
        s64 photo;
        s64 shown; // the preview's photo afterwards
    };
    const Case cases[] = {
        {"an image", 1, 1}, {"another image", 2, 2}, {"not an image", 3, 2},
        {"id 0", 0, 2},     {"id -1", -1, 2},        {"not in the catalogue", 99, 2},
    };
    for (const Case& c : cases) {
        dock("Dashboard")->raise();
        w->handleViewPhoto(PhotoId(c.photo));
        EXPECT_EQ(w->previewWidget()->photoId().value, c.shown) << c.what;
        const bool viewed = c.photo == c.shown;
        EXPECT_EQ(centre->currentDockWidget(), dock(viewed ? "Preview" : "Dashboard")) << c.what;
    }

    // A closed Preview is only raised: it stays closed, the photo is shown all the same.
    dock("Preview")->toggleView(false);
    w->handleViewPhoto(PhotoId(1));
    EXPECT_TRUE(dock("Preview")->isClosed());
    EXPECT_EQ(w->previewWidget()->photoId().value, 1);
}

TEST_F(MainWindowLinksTest, TwoViewsMakeOneQueuedLinkAndTwoViewsOfTheWindow) {
    CountingMainWindow* w = makeCountingWindow();
    dock("Preview")->toggleView(false);
    Actions* actions = gui().actions();
    actions->selectPhoto(PhotoId(2));
    actions->photoView();
    actions->photoView();
    EXPECT_EQ(w->views, 0) << "the window views the photo after the command has returned";
    deliver();
    EXPECT_EQ(w->views, 2) << "one link, two views";
    EXPECT_EQ(w->previewWidget()->photoId().value, 2);
    EXPECT_TRUE(dock("Preview")->isClosed()) << "a hidden Preview stays hidden";

    // A panel's own commands object links to the same window the same way.
    Actions own;
    own.selectPhoto(PhotoId(1));
    own.photoView();
    deliver();
    EXPECT_EQ(w->views, 3);
    EXPECT_EQ(w->previewWidget()->photoId().value, 1);
}

TEST_F(MainWindowLinksTest, ViewingWithoutAWindowLinksOnceOneIsThere) {
    // A view without a main window is announced without an assertion (the fixture fails on any).
    Actions actions;
    actions.selectPhoto(PhotoId(1));
    actions.photoView();
    deliver();
    CountingMainWindow* w = makeCountingWindow();
    actions.photoView();
    deliver();
    EXPECT_EQ(w->views, 1);
    EXPECT_EQ(w->previewWidget()->photoId().value, 1);
}

TEST_F(MainWindowLinksTest, DialogsNoWidgetSentTakeTheMainWindowAsParent) {
    MainWindow* w = makeWindow();
    SeedCamera seed;
    const CameraId camera = seedCamera(seed);
    Actions actions;
    actions.selectCamera(camera);
    actions.selectPhoto(PhotoId(1));

    struct Case {
        const char* what;
        void (*run)(Actions&);
    };
    const Case cases[] = {
        {"rename prompt", [](Actions& a) { a.cameraRename(); }},
        {"format confirmation", [](Actions& a) { a.cameraFormat(); }},
        {"roll back confirmation", [](Actions& a) { a.photoDeleteAndRollback(); }},
    };
    for (const Case& c : cases) {
        TextAnswer answer(QString(), true);
        c.run(actions);
        ASSERT_TRUE(answer.answered()) << c.what;
        EXPECT_EQ(answer.parent(), w) << c.what;
    }

    // A prompt sent by a widget keeps that widget as its parent.
    QWidget sender;
    QObject::connect(&sender, &QWidget::windowTitleChanged, &actions, &Actions::cameraRename);
    TextAnswer answer(QString(), true);
    sender.setWindowTitle(QStringLiteral("sender"));
    ASSERT_TRUE(answer.answered());
    EXPECT_EQ(answer.parent(), &sender);

    // The camera panel's simulated-camera folder chooser.
    auto* cameras = qobject_cast<CameraDBWidget*>(dock("Cameras")->widget());
    ASSERT_NE(cameras, nullptr);
    TextAnswer chooser(QString(), true);
    cameras->addDebugCamera();
    ASSERT_TRUE(chooser.answered());
    EXPECT_EQ(chooser.parent(), w);
}

} // namespace
} // namespace qm::test
