// The main window's docks and default arrangement, on a wide and a narrow screen.

#include "dock_layout.h"
#include "mainwindow_fixture.h"

#include "qm/app/gui/dock/dock_area.h"
#include "qm/app/gui/dock/dock_manager.h"
#include "qm/app/gui/dock/dock_widget.h"
#include "qm/app/gui/widget/widget_filmstrip.h"
#include "qm/app/gui/widget/widget_loupe.h"
#include "qm/app/gui/widget/widget_preview.h"
#include "support/childprocess.h"
#include "support/tempdir.h"

#include <QAction>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QTest>

#include <cstdio>
#include <filesystem>
#include <cstdlib>

#include <gmock/gmock.h>

namespace qm::test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Carries the screen size from the parent test to the child. QM_MAINWINDOW_CHILD only lets the
// child run; without this second variable the child fails at its first assertion.
const char* const kChildScreen = "QM_MAINWINDOW_SCREEN";

QStringList titles(const QList<DockWidget*>& docks) {
    QStringList out;
    for (const DockWidget* d : docks)
        out << d->title();
    return out;
}

// Run by FirstStartShowsTheDefaultArrangement on a display of its own; the environment gives the
// screen's width and height ("1920x1080").
TEST_F(MainWindowChildTest, ChildOfTheScreenTest) {
    const char* size = std::getenv(kChildScreen);
    ASSERT_NE(size, nullptr);
    int width = 0, height = 0;
    // Both numbers have to parse: "1280x800" gives width 1280 and height 800, while "1280" alone
    // fills one field and ends the test.
    ASSERT_EQ(std::sscanf(size, "%dx%d", &width, &height), 2) << size;
    // The expectations for the right side split at 1500 pixels, so the 1920 case counts as wide
    // and the 1280 case as narrow.
    const bool wide = width >= 1500;
    MainWindow* w = makeWindow();
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w, 30000)) << "the main window was never shown";
    settle();
    // The expectations further down depend on the screen size, so a display of another size ends
    // the test here rather than failing later in a confusing place.
    ASSERT_EQ(QGuiApplication::primaryScreen()->availableGeometry().size(), QSize(width, height))
        << "the display is not the one asked for";
    DockManager* manager = w->dockManager();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(w->centralWidget(), manager);
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Orvanta 6"));

    // Every panel in a dock titled (and named) with its fixed title.
    struct Panel {
        const char* title;
        const char* className;
    };
    const Panel panels[] = {{"Preview", "qm::PreviewWidget"},
                            {"Dashboard", "qm::DashboardWidget"},
                            {"Photos", "qm::PhotoDBWidget"},
                            {"Cameras", "qm::CameraDBWidget"},
                            {"Barcodes", "qm::BarcodeDBWidget"},
                            {"Backup", "qm::BackupWidget"},
                            {"Network", "qm::NodeDBWidget"},
                            {"Camera Controls", "qm::CameraControls"},
                            {"Script Controls", "qm::ScriptControls"},
                            {"Presets", "qm::PresetControls"},
                            {"Session", "qm::SessionWidget"},
                            {"Trigger Controls", "qm::TriggerControls"},
                            {"Filmstrip", "qm::FilmstripWidget"},
                            {"Log", "qm::LogWidget"},
                            {"Loupe 1", "qm::LoupeWidget"},
                            {"Loupe 2", "qm::LoupeWidget"},
                            {"Live View 1", "qm::LiveviewWidget"},
                            {"Live View 2", "qm::LiveviewWidget"},
                            {"Live View 3", "qm::LiveviewWidget"},
                            {"Live View 4", "qm::LiveviewWidget"}};
    for (const Panel& panel : panels) {
        DockWidget* d = dock(panel.title);
        // A missing dock ends the test, because the following lines use the pointer.
        ASSERT_NE(d, nullptr) << panel.title;
        EXPECT_EQ(d->objectName(), QString::fromUtf8(panel.title));
        EXPECT_EQ(d->toggleViewAction()->text(), QString::fromUtf8(panel.title));
        EXPECT_EQ(d->minimumSizeHintMode(), DockWidget::MinimumSizeHintFromContent) << panel.title;
        ASSERT_NE(d->widget(), nullptr) << panel.title;
        EXPECT_STREQ(d->widget()->metaObject()->className(), panel.className) << panel.title;
    }
    // The window's accessors must give the very objects that the docks hold. The loupe index
    // counts from 0 while the titles count from 1, so index 0 belongs to "Loupe 1".
    EXPECT_EQ(w->loupeWidget(0), dock("Loupe 1")->widget());
    EXPECT_EQ(w->loupeWidget(1), dock("Loupe 2")->widget());
    EXPECT_EQ(w->loupeWidget(0)->loupeIndex(), 0);
    EXPECT_EQ(w->loupeWidget(1)->loupeIndex(), 1);
    EXPECT_EQ(w->previewWidget(), dock("Preview")->widget());
    EXPECT_EQ(w->filmstripWidget(), dock("Filmstrip")->widget());

    // The central placeholder.
    DockWidget* central = manager->centralWidget();
    ASSERT_NE(central, nullptr);
    EXPECT_EQ(central->objectName(), QStringLiteral("CentralWidget"));
    EXPECT_TRUE(central->features().testFlag(DockWidget::NoTab));
    auto* label = qobject_cast<QLabel*>(central->widget());
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QStringLiteral("Dock area"));
    EXPECT_EQ(label->alignment(), Qt::AlignCenter);

    // Centre: Dashboard in front of Preview, Photos, Cameras and Network.
    DockAreaWidget* centre = manager->centralArea();
    // The lists are compared in order, so a dock at another tab position fails just as a missing
    // one does.
    EXPECT_THAT(titles(centre->openedDockWidgets()),
                ElementsAreArray({"CentralWidget", "Dashboard", "Preview", "Photos", "Cameras", "Network"}));
    EXPECT_EQ(centre->currentDockWidget(), dock("Dashboard"));
    EXPECT_THAT(titles(centre->dockWidgets()),
                ElementsAreArray({"CentralWidget", "Dashboard", "Preview", "Photos", "Cameras", "Barcodes",
                                  "Backup", "Network"}))
        << "the barcode and backup docks wait closed among the centre's tabs";
    EXPECT_TRUE(dock("Barcodes")->isClosed());
    EXPECT_TRUE(dock("Backup")->isClosed());
    EXPECT_EQ(area_side(*manager, dock("Camera Controls")->dockAreaWidget()), "left");
    EXPECT_EQ(dock("Camera Controls")->dockAreaWidget()->currentDockWidget(), dock("Camera Controls"));
    DockAreaWidget* bottom = dock("Filmstrip")->dockAreaWidget();
    EXPECT_EQ(area_side(*manager, bottom), "bottom");
    EXPECT_THAT(titles(bottom->dockWidgets()), ElementsAreArray({"Filmstrip", "Log"}));
    EXPECT_TRUE(dock("Log")->isClosed());

    // Right: every dock there, only Loupe 1 (front) and Live View 1 open on a wide screen.
    DockAreaWidget* right = dock("Presets")->dockAreaWidget();
    // This order holds on both screens; the width only decides which of these docks are open.
    EXPECT_THAT(titles(right->dockWidgets()),
                ElementsAreArray({"Presets", "Session", "Trigger Controls", "Script Controls", "Loupe 1",
                                  "Loupe 2", "Live View 1", "Live View 2", "Live View 3", "Live View 4"}));
    if (wide) {
        EXPECT_EQ(area_side(*manager, right), "right");
        EXPECT_THAT(titles(right->openedDockWidgets()), ElementsAreArray({"Loupe 1", "Live View 1"}));
        EXPECT_EQ(right->currentDockWidget(), dock("Loupe 1"));
    } else {
        // With all its docks closed the area has nothing to show, and area_side is expected to
        // report that instead of a side.
        EXPECT_EQ(area_side(*manager, right), "hidden");
        EXPECT_TRUE(right->openedDockWidgets().isEmpty());
    }

    // The window fits the screen it was first shown on.
    EXPECT_LE(w->frameGeometry().width(), width);
    EXPECT_LE(w->frameGeometry().height(), height);
}

// One screen for the child. The name becomes the suffix of the test's name, so it may hold only
// letters, digits and underscores; the size must have the form that the child's sscanf reads.
struct ScreenCase {
    const char* name;
    const char* size;
};

// A plain parameterised fixture: the parent process starts neither the application nor a window,
// it only launches the child and judges its output.
class MainWindowScreenTest : public ::testing::TestWithParam<ScreenCase> {};

// Each screen is a virtual display of its own (xvfb-run), with this program as the child that
// checks the arrangement.
TEST_P(MainWindowScreenTest, FirstStartShowsTheDefaultArrangement) {
    const ScreenCase& screen = GetParam();
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no X display: the main window's tests run under xvfb-run";
    ScopedEnv childScreen(kChildScreen, std::string(screen.size));
    // The value does not matter, since MainWindowChildTest::SetUp only asks whether the variable
    // is set.
    ScopedEnv child("QM_MAINWINDOW_CHILD", std::string("screen"));
    // For the wide case the server gets "-screen 0 1920x1080x24", where 24 is the colour depth.
    // The -a switch picks a free display number, so runs side by side do not collide, and the
    // /proc/self/exe link leads to the running test program itself.
    const ChildResult result =
        run_child({"xvfb-run", "-a", "-s", std::string("-screen 0 ") + screen.size + "x24",
                   std::filesystem::read_symlink("/proc/self/exe").string(),
                   "--gtest_filter=MainWindowChildTest.ChildOfTheScreenTest"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // A status of 0 also comes from a child whose test was skipped or whose filter matched
    // nothing, so the summary has to name one passed test.
    EXPECT_THAT(result.out, HasSubstr("[  PASSED  ] 1 test")) << result.out;
}

INSTANTIATE_TEST_SUITE_P(Screens, MainWindowScreenTest,
                         ::testing::Values(ScreenCase{"Wide", "1920x1080"}, ScreenCase{"Narrow", "1280x800"}),
                         [](const ::testing::TestParamInfo<ScreenCase>& info) { return info.param.name; });

TEST_F(MainWindowTest, ADockWithoutTitleOrPanelIsRefused) {
    // The refused calls raise assertions, and the fixture fails a test on one that was not
    // announced, so this comes first.
    expectAssertions();
    MainWindow* w = makeWindow();
    QWidget panel;
    EXPECT_EQ(create_dock_widget(nullptr, "X", &panel), nullptr);
    EXPECT_EQ(create_dock_widget(w->dockManager(), nullptr, &panel), nullptr);
    EXPECT_EQ(create_dock_widget(w->dockManager(), "X", nullptr), nullptr);
    // A refusal must not leave a half-made dock behind under the wanted title.
    EXPECT_EQ(w->dock(QStringLiteral("X")), nullptr);
    // A title the window already has is refused by the docking layer.
    EXPECT_EQ(create_dock_widget(w->dockManager(), "Photos", &panel), nullptr);
}

} // namespace
} // namespace qm::test
