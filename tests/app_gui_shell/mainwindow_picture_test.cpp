// The whole main window drawn on the virtual display (run under xvfb-run): its picture is kept for
// viewing. (The test program's one include of the Mesa leak note is in app_run_test.cpp.)

#include "dock_layout.h"
#include "mainwindow_fixture.h"

#include "qm/app/gui/dock/dock_area.h"
#include "qm/app/gui/dock/dock_manager.h"
#include "qm/app/gui/dock/dock_widget.h"

#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QSet>
#include <QTest>

namespace qm::test {
namespace {

class MainWindowPictureTest : public MainWindowTest {
protected:
    MainWindowPictureTest() { m_windowed = true; }
};

TEST_F(MainWindowPictureTest, WholeWindowOnTheVirtualDisplay) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (xvfb-run)";
    MainWindow* w = makeWindow();
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w, 30000)) << "the main window was never shown";
    settle();
    for (int round = 0; round < 5; ++round)
        tick();
    settle();

    const QSize available = QGuiApplication::primaryScreen()->availableGeometry().size();
    EXPECT_LE(w->frameGeometry().width(), available.width());
    EXPECT_LE(w->frameGeometry().height(), available.height());
    const bool wide = available.width() >= 1500;
    DockAreaWidget* right = dock("Loupe 1")->dockAreaWidget();
    EXPECT_EQ(area_side(*w->dockManager(), right), wide ? "right" : "hidden") << available.width();
    EXPECT_EQ(area_side(*w->dockManager(), dock("Camera Controls")->dockAreaWidget()), "left");
    EXPECT_EQ(area_side(*w->dockManager(), dock("Filmstrip")->dockAreaWidget()), "bottom");

    const std::string path = grab(w, wide ? "main_window_wide" : "main_window");
    ASSERT_FALSE(path.empty());
    const QImage picture(QString::fromStdString(path));
    ASSERT_FALSE(picture.isNull());
    EXPECT_EQ(picture.size(), w->size() * w->devicePixelRatio());
    // Panels, tabs and text: a drawn window, not one flat colour.
    QSet<QRgb> colours;
    for (int y = 0; y < picture.height(); y += 7)
        for (int x = 0; x < picture.width(); x += 7)
            colours.insert(picture.pixel(x, y));
    EXPECT_GT(colours.size(), 8) << "the picture is nearly blank";
}

} // namespace
} // namespace qm::test
