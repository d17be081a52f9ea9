// The main window's default layout built through the docking layer, in this process and in probe
// processes of their own: the state and perspectives written by one process and read by the next,
// and the layout's picture on the virtual display.

#include "dock_fixture.h"

#include "support/childprocess.h"
#include "support/tempdir.h"
#include "support/filetext.h"

#include <QFile>
#include <QImage>
#include <QTabBar>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qm::test {
namespace {

class DockLayoutTest : public DockTest {};

// The description's docks (area, tab, front, open, floating) and the sides of its areas, without
// the areas' sizes.
std::string docks_and_sides(const std::string& description) {
    std::istringstream lines(description);
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("area ", 0) == 0) line = line.substr(0, line.find(" size="));
        out += line + "\n";
    }
    return out;
}

std::vector<std::string> visible_tabs(const DockAreaWidget* area) {
    std::vector<std::string> tabs;
    for (int i = 0; i < area->tabBar()->count(); ++i) {
        if (area->tabBar()->isTabVisible(i)) tabs.push_back(area->tabBar()->tabText(i).toStdString());
    }
    return tabs;
}

TEST_F(DockLayoutTest, DefaultLayoutShowsItsTabsSidesFrontTabsAndVisibility) {
    struct Case {
        bool wide;
        std::vector<std::string> rightTabs; // open tabs of the right area, "hidden" side when none
        const char* rightFront;
    };
    const Case cases[] = {
        {false, {}, nullptr},
        {true, {"Loupe 1", "Live View 1"}, "Loupe 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wide ? "wide screen" : "narrow screen");
        m_manager.reset();
        DockManager& manager = shownManager();
        DockAreaWidget* centre = build_default_layout(manager, c.wide);
        settle();
        auto dock = [&](const char* title) { return manager.findDockWidget(QString::fromUtf8(title)); };

        EXPECT_EQ(centre, manager.centralArea());
        EXPECT_EQ(visible_tabs(centre),
                  (std::vector<std::string>{"Dashboard", "Preview", "Photos", "Cameras", "Network"}));
        EXPECT_EQ(centre->currentDockWidget(), dock("Dashboard"));
        EXPECT_TRUE(dock("Barcodes")->isClosed());
        EXPECT_TRUE(dock("Backup")->isClosed());
        EXPECT_EQ(dock("Barcodes")->dockAreaWidget(), centre) << "a closed dock keeps its area";

        DockAreaWidget* left = dock("Camera Controls")->dockAreaWidget();
        EXPECT_EQ(area_side(manager, left), "left");
        EXPECT_EQ(left->currentDockWidget(), dock("Camera Controls"));

        DockAreaWidget* bottom = dock("Filmstrip")->dockAreaWidget();
        EXPECT_EQ(area_side(manager, bottom), "bottom");
        EXPECT_EQ(visible_tabs(bottom), std::vector<std::string>{"Filmstrip"});
        EXPECT_EQ(dock("Log")->dockAreaWidget(), bottom);
        EXPECT_TRUE(dock("Log")->isClosed());

        DockAreaWidget* right = dock("Presets")->dockAreaWidget();
        EXPECT_EQ(dock("Live View 4")->dockAreaWidget(), right);
        EXPECT_EQ(right->dockWidgetsCount(), 10);
        if (c.rightFront) {
            EXPECT_EQ(area_side(manager, right), "right");
            EXPECT_EQ(visible_tabs(right), c.rightTabs);
            EXPECT_EQ(right->currentDockWidget(), dock(c.rightFront));
        } else {
            EXPECT_EQ(area_side(manager, right), "hidden") << "nothing shows on the right";
            EXPECT_EQ(right->currentDockWidget(), nullptr);
        }
        // Every dock's toggle-view action says whether it shows.
        for (DockWidget* each : manager.dockWidgets()) {
            EXPECT_EQ(each->toggleViewAction()->isChecked(), !each->isClosed())
                << each->title().toStdString();
        }
    }
}

TEST_F(DockLayoutTest, AFreshProcessRestoresTheArrangementAndPerspectiveTheFirstWrote) {
    TempDir dir;
    const std::string ini = dir.path() + "/orvanta6_uistate.ini";
    const std::string saved = dir.path() + "/saved.txt", loaded = dir.path() + "/loaded.txt";
    ChildResult first = run_child({QM_DOCK_PROBE, "-platform", "offscreen", "save", ini, saved});
    ASSERT_EQ(first.status, 0) << first.err;
    ChildResult second = run_child({QM_DOCK_PROBE, "-platform", "offscreen", "load", ini, loaded});
    ASSERT_EQ(second.status, 0) << second.err;

    std::string written = read_file(saved), read = read_file(loaded);
    size_t split = read.find("--\n");
    ASSERT_NE(split, std::string::npos) << read;
    EXPECT_EQ(read.substr(0, split), written) << "restored from the docking state";
    EXPECT_EQ(read.substr(split + 3), written) << "opened from the perspective";
    // The rearrangement shows in the description, so the equality above is not the default layout's.
    EXPECT_NE(written.find("Session: area=Session tab=0 front=1 open=1 floating=1"), std::string::npos)
        << written;
    EXPECT_NE(written.find("Photos: area=CentralWidget tab=3 front=0 open=0"), std::string::npos) << written;
    EXPECT_NE(written.find("area Barcodes: side=right"), std::string::npos) << written;
    EXPECT_NE(written.find("area Camera Controls: side=left size=300x"), std::string::npos) << written;
}

// A window state saved by the previous release, which kept in the state the places the window held
// for areas that were gone (tests/data/app_gui_dock: its probe's save, with one more area made and
// emptied again, and the arrangement it described), is restored to that arrangement, from the
// state and from its perspective: every dock in its area, tab and state, every area on its side,
// the left one as wide as it was.
TEST_F(DockLayoutTest, AStateThePreviousReleaseSavedRestoresItsArrangement) {
    TempDir dir;
    const std::string ini = dir.path() + "/orvanta6_uistate.ini", loaded = dir.path() + "/loaded.txt";
    const std::string data = std::string(QM_TEST_DATA) + "/app_gui_dock/";
    std::filesystem::copy_file(data + "previous_release_uistate.ini", ini);
    const std::string arrangement = read_file(data + "previous_release_arrangement.txt");
    ASSERT_NE(arrangement.find("Network: area=CentralWidget tab=6 front=1"), std::string::npos) << arrangement;

    ChildResult load = run_child({QM_DOCK_PROBE, "-platform", "offscreen", "load", ini, loaded});
    ASSERT_EQ(load.status, 0) << load.err;
    const std::string read = read_file(loaded);
    const size_t split = read.find("--\n");
    ASSERT_NE(split, std::string::npos) << read;
    for (const std::string& restored : {read.substr(0, split), read.substr(split + 3)}) {
        EXPECT_EQ(docks_and_sides(restored), docks_and_sides(arrangement)) << read;
        EXPECT_NE(restored.find("area Camera Controls: side=left size=300x"), std::string::npos) << restored;
    }
}

TEST_F(DockLayoutTest, DefaultLayoutPictureOnTheVirtualDisplayIsKeptAsPng) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no X display: the tests run under xvfb-run";
    const std::string png = std::string(QM_BUILD_DIR) + "/dock_default_layout.png";
    const std::string described = std::string(QM_BUILD_DIR) + "/dock_default_layout.txt";
    std::remove(png.c_str());
    ChildResult probe = run_child({QM_DOCK_PROBE, "-platform", "xcb", "picture", png, described});
    ASSERT_EQ(probe.status, 0) << probe.err;

    QImage picture(QString::fromStdString(png));
    ASSERT_FALSE(picture.isNull()) << png;
    EXPECT_EQ(picture.size(), QSize(1200, 800));
    // Not a blank picture: the tabs and labels draw in several colours.
    QSet<QRgb> colours;
    for (int y = 0; y < picture.height(); y += 7) {
        for (int x = 0; x < picture.width(); x += 7)
            colours.insert(picture.pixel(x, y));
    }
    EXPECT_GT(colours.size(), 3);
    std::string text = read_file(described);
    EXPECT_NE(text.find("Dashboard: area=CentralWidget tab=1 front=1 open=1"), std::string::npos) << text;
    EXPECT_NE(text.find("area Camera Controls: side=left"), std::string::npos) << text;
    EXPECT_NE(text.find("area Filmstrip: side=bottom"), std::string::npos) << text;
    EXPECT_NE(text.find("area Presets: side=hidden"), std::string::npos) << text;
    // Every shown title bar has its tabs laid out (a tab bar filled while hidden once kept height 0).
    int bars = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("tab bar ", 0) != 0) continue;
        ++bars;
        EXPECT_EQ(line.find("height 0"), std::string::npos) << line;
    }
    EXPECT_EQ(bars, 3) << text;
}

} // namespace
} // namespace qm::test
