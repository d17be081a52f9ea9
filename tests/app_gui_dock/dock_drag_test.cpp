// Docks and areas moved with the mouse through the real widgets: tabs reordered along their tab bar,
// one dock dragged out of its area onto another area's targets, beside it, to the window's edges or
// out to float, floating docks and areas dragged back by their title, Escape during a drag; every
// arrangement a drag makes saved, the window rebuilt and the state restored.

#include "dock_fixture.h"

#include <QAction>
#include <QApplication>
#include <QDockWidget>
#include <QMainWindow>
#include <QScreen>
#include <QTabBar>
#include <QTest>

#include <functional>

namespace qm::test {
namespace {

QRect global_rect(const QWidget* widget) {
    return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
}

// Where an area lies on the screen: its QDockWidget (docked or floating), or the central area.
QRect area_rect(const DockAreaWidget* area) {
    return global_rect(area->holder() ? static_cast<const QWidget*>(area->holder()) : area);
}

// A spot on the area's title bar that no tab or button covers.
QPoint free_spot(const DockAreaWidget* area) {
    const QWidget* bar = area->titleBar();
    int right = bar->width();
    for (const QWidget* child : bar->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (child != area->tabBar() && child->isVisible()) right = qMin(right, child->x());
    }
    return QPoint((area->tabBar()->geometry().right() + right) / 2, bar->height() / 2);
}

// Each area with its docks in tab order (closed ones marked), its front dock and its side.
std::vector<std::string> area_lines(const DockManager& manager) {
    std::vector<std::string> lines;
    for (const DockAreaWidget* area : manager.dockAreas()) {
        std::string line;
        for (const DockWidget* dock : area->dockWidgets()) {
            if (!line.empty()) line += ",";
            line += dock->title().toStdString() + (dock->isClosed() ? "(closed)" : "");
        }
        const DockWidget* front = area->currentDockWidget();
        line += " | front=" + (front ? front->title().toStdString() : std::string("-"));
        lines.push_back(line + " | " + area_side(manager, area));
    }
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

enum class Grip { Tab, Title };
enum class Drop {
    OnArea,     // a target of the area that holds the target dock
    WindowEdge, // a target at that edge of the window
    Outside,    // a point outside the window and every area
    Escape,     // over a target of the target dock's area, then Escape, then released
    NoTargets,  // no overlay over the target dock's area (no drag, or one that only moves a window),
                // then released there
};

// One area lies on a side of another (the areas that hold the two docks).
struct Relation {
    const char* dock;
    const char* how; // "left of", "right of", "above", "below"
    const char* other;
};

struct Row {
    const char* name;
    std::function<void(DockManager&)> setup; // on the default layout, before the press
    Grip grip;
    const char* dragged; // the dock whose tab is pressed, or whose area's title bar
    Drop drop;
    const char* target; // the dock whose area is the target (OnArea, Escape, NoTargets)
    const char* mark;   // the target's mark on the overlay (OnArea, WindowEdge, Escape)
    // The areas that must be there afterwards (area_lines), and how some lie; none: the arrangement
    // is the one after the press (the press brings the pressed tab to the front, as a click does).
    std::vector<std::string> areas;
    std::vector<Relation> relations;
};

// The drop targets' marks on an overlay.
const char* const CENTRE = "dropTargetCenter";
const char* const LEFT = "dropTargetLeft";
const char* const RIGHT = "dropTargetRight";
const char* const TOP = "dropTargetTop";
const char* const BOTTOM = "dropTargetBottom";

class DockDragTest : public DockTest {
protected:
    DockAreaWidget* areaOf(const char* title) { return dock(title)->dockAreaWidget(); }

    // Floats the dock in a window of a known place and size, beside the manager's window.
    void floatAt(const char* title) {
        dock(title)->setFloating();
        settle();
        areaOf(title)->holder()->setGeometry(1250, 100, 420, 300);
        settle();
    }

    // Moves the pointer onto the mark of that target in the overlay of that name, checking that the
    // overlay lies over the expected rectangle; false (with a failure) when no such mark shows.
    bool moveOntoMark(MouseDrag& mouse, const char* overlayName, const QRect& over, const char* markName) {
        QWidget* overlay = shown_window(overlayName);
        if (!overlay) {
            ADD_FAILURE() << "no " << overlayName << " shown during the drag";
            return false;
        }
        EXPECT_EQ(overlay->geometry(), over) << overlayName << " lies over the area under the pointer";
        QWidget* mark = overlay->findChild<QWidget*>(QLatin1String(markName));
        if (!mark || mark->isHidden()) {
            ADD_FAILURE() << "no target " << markName << " on the " << overlayName;
            return false;
        }
        mouse.moveTo(mark->mapToGlobal(mark->rect().center()));
        return true;
    }

    // Runs the drag of the row; returns the arrangement right after the press.
    std::string drag(const Row& row) {
        DockAreaWidget* from = areaOf(row.dragged);
        QWidget* source = row.grip == Grip::Tab ? static_cast<QWidget*>(from->tabBar()) : from->titleBar();
        const QPoint local = row.grip == Grip::Tab
                                 ? from->tabBar()->tabRect(from->index(dock(row.dragged))).center()
                                 : free_spot(from);
        EXPECT_EQ(source->childAt(local), nullptr)
            << "the press lands on the tab bar or the title bar itself";
        MouseDrag mouse(source, local);
        settle();
        const std::string pressed = describe_arrangement(*m_manager);
        // Out of the title bar, past the drag distance.
        const QPoint start = mouse.at();
        mouse.moveTo(start +
                     QPoint(5, from->titleBar()->height() + 3 * QApplication::startDragDistance() + 20));
        settle();

        const QRect window = global_rect(m_manager->innerWindow());
        switch (row.drop) {
        case Drop::OnArea:
        case Drop::Escape: {
            const QRect target = area_rect(areaOf(row.target));
            mouse.moveTo(target.center());
            settle();
            if (moveOntoMark(mouse, "dockAreaOverlay", target, row.mark)) settle();
            if (row.drop == Drop::Escape) {
                mouse.escape();
                settle();
                EXPECT_EQ(shown_window("dockAreaOverlay"), nullptr) << "Escape takes the overlays away";
                EXPECT_EQ(shown_window("dockWindowOverlay"), nullptr);
                EXPECT_EQ(shown_window("dockDragPreview"), nullptr);
                // Further moves do nothing until the button is released.
                mouse.moveTo(window.center() + QPoint(0, 100));
                settle();
                EXPECT_EQ(shown_window("dockAreaOverlay"), nullptr) << "a cancelled drag stays cancelled";
            }
            break;
        }
        case Drop::WindowEdge:
            mouse.moveTo(window.center());
            settle();
            if (moveOntoMark(mouse, "dockWindowOverlay", window, row.mark)) settle();
            break;
        case Drop::Outside:
            mouse.moveTo(window.topRight() + QPoint(300, 150));
            settle();
            break;
        case Drop::NoTargets:
            mouse.moveTo(area_rect(areaOf(row.target)).center());
            settle();
            EXPECT_EQ(shown_window("dockAreaOverlay"), nullptr) << "no drop targets";
            EXPECT_EQ(shown_window("dockWindowOverlay"), nullptr);
            EXPECT_EQ(shown_window("dockDragPreview"), nullptr);
            break;
        }
        m_dropPoint = mouse.at();
        mouse.release();
        settle();
        return pressed;
    }

    QPoint m_dropPoint;
};

bool lies(const QRect& a, const std::string& how, const QRect& b) {
    if (how == "left of") return a.right() < b.left();
    if (how == "right of") return a.left() > b.right();
    if (how == "above") return a.bottom() < b.top();
    if (how == "below") return a.top() > b.bottom();
    ADD_FAILURE() << "unknown relation " << how;
    return false;
}

// The central area after one of its docks left.
// clang-format off
const char* const CENTRE_WITHOUT_PREVIEW =
    "CentralWidget,Dashboard,Photos,Cameras,Barcodes(closed),Backup(closed),Network | front=Photos | centre";
const char* const CENTRE_WITHOUT_PHOTOS =
    "CentralWidget,Dashboard,Preview,Cameras,Barcodes(closed),Backup(closed),Network | front=Cameras | centre";
// Preview floated before the drag: the Dashboard stayed in front.
const char* const CENTRE_AFTER_FLOATING_PREVIEW =
    "CentralWidget,Dashboard,Photos,Cameras,Barcodes(closed),Backup(closed),Network | front=Dashboard | centre";
// clang-format on

void open_presets(DockManager& manager) {
    manager.findDockWidget(QStringLiteral("Presets"))->toggleView(true);
}

TEST_F(DockDragTest, EveryDragLandsWhereItsTargetSaysAndTheStateKeepsIt) {
    auto floatPreview = [this](DockManager&) { floatAt("Preview"); };
    // One row per drag, kept as written.
    // clang-format off
    const Row rows[] = {
        {"a tab onto the centre of another area", nullptr, Grip::Tab, "Preview", Drop::OnArea, "Filmstrip",
         CENTRE, {"Filmstrip,Log(closed),Preview | front=Preview | bottom", CENTRE_WITHOUT_PREVIEW},
         {}},
        {"a tab beside another area, on its left", nullptr, Grip::Tab, "Preview", Drop::OnArea, "Filmstrip",
         LEFT, {"Preview | front=Preview | bottom", CENTRE_WITHOUT_PREVIEW},
         {{"Preview", "left of", "Filmstrip"}}},
        {"a tab beside another area, on its right", nullptr, Grip::Tab, "Preview", Drop::OnArea, "Filmstrip",
         RIGHT, {"Preview | front=Preview | bottom"}, {{"Preview", "right of", "Filmstrip"}}},
        {"a tab beside another area, above it", nullptr, Grip::Tab, "Preview", Drop::OnArea, "Filmstrip",
         TOP, {"Preview | front=Preview | bottom"},
         {{"Preview", "above", "Filmstrip"}, {"Preview", "below", "CentralWidget"}}},
        {"a tab beside another area, below it", nullptr, Grip::Tab, "Preview", Drop::OnArea, "Filmstrip",
         BOTTOM, {"Preview | front=Preview | bottom"}, {{"Preview", "below", "Filmstrip"}}},
        {"a tab beside the central area, on its left: next to the centre", nullptr, Grip::Tab, "Photos",
         Drop::OnArea, "Dashboard", LEFT, {"Photos | front=Photos | left", CENTRE_WITHOUT_PHOTOS},
         {{"Photos", "left of", "CentralWidget"}, {"Photos", "right of", "Camera Controls"}}},
        {"a tab beside the central area, on its right: next to the centre", open_presets, Grip::Tab, "Photos",
         Drop::OnArea, "Dashboard", RIGHT, {"Photos | front=Photos | right"},
         {{"Photos", "right of", "CentralWidget"}, {"Photos", "left of", "Presets"}}},
        {"a tab beside the central area, above it", nullptr, Grip::Tab, "Photos", Drop::OnArea, "Dashboard",
         TOP, {"Photos | front=Photos | top"}, {{"Photos", "above", "CentralWidget"}}},
        {"a tab beside the central area, below it: next to the centre", nullptr, Grip::Tab, "Photos",
         Drop::OnArea, "Dashboard", BOTTOM, {"Photos | front=Photos | bottom"},
         {{"Photos", "below", "CentralWidget"}, {"Photos", "above", "Filmstrip"}}},
        {"a tab at the window's left edge: outside the areas there", nullptr, Grip::Tab, "Photos",
         Drop::WindowEdge, nullptr, LEFT, {"Photos | front=Photos | left", CENTRE_WITHOUT_PHOTOS},
         {{"Photos", "left of", "Camera Controls"}}},
        {"a tab at the window's right edge: outside the areas there", open_presets, Grip::Tab, "Photos",
         Drop::WindowEdge, nullptr, RIGHT, {"Photos | front=Photos | right"},
         {{"Photos", "right of", "Presets"}}},
        {"a tab at the window's top edge", nullptr, Grip::Tab, "Photos", Drop::WindowEdge, nullptr,
         TOP, {"Photos | front=Photos | top"}, {{"Photos", "above", "CentralWidget"}}},
        {"a tab at the window's bottom edge: outside the areas there", nullptr, Grip::Tab, "Photos",
         Drop::WindowEdge, nullptr, BOTTOM, {"Photos | front=Photos | bottom"},
         {{"Photos", "below", "Filmstrip"}}},
        {"a tab out of the window floats at the drop point", nullptr, Grip::Tab, "Preview", Drop::Outside, nullptr,
         nullptr, {"Preview | front=Preview | floating", CENTRE_WITHOUT_PREVIEW}, {}},
        {"the only dock of an area out of the window: the area floats", nullptr, Grip::Tab, "Camera Controls",
         Drop::Outside, nullptr, nullptr, {"Camera Controls | front=Camera Controls | floating"}, {}},
        {"the only dock of an area onto the central area: its area goes", nullptr, Grip::Tab, "Camera Controls",
         Drop::OnArea, "Dashboard", CENTRE,
         {"CentralWidget,Dashboard,Preview,Photos,Cameras,Barcodes(closed),Backup(closed),Network,Camera Controls"
          " | front=Camera Controls | centre"},
         {}},
        {"a tab back onto the centre of its own area", nullptr, Grip::Tab, "Preview", Drop::OnArea, "Preview",
         CENTRE, {}, {}},
        {"Escape during the drag", nullptr, Grip::Tab, "Preview", Drop::Escape, "Filmstrip", LEFT, {},
         {}},
        {"a floating dock by its title onto the centre of an area", floatPreview, Grip::Title, "Preview",
         Drop::OnArea, "Filmstrip", CENTRE,
         {"Filmstrip,Log(closed),Preview | front=Preview | bottom", CENTRE_AFTER_FLOATING_PREVIEW}, {}},
        {"a floating dock by its tab beside an area", floatPreview, Grip::Tab, "Preview", Drop::OnArea, "Filmstrip",
         RIGHT, {"Preview | front=Preview | bottom"}, {{"Preview", "right of", "Filmstrip"}}},
        {"a floating dock by its title beside the central area", floatPreview, Grip::Title, "Preview",
         Drop::OnArea, "Dashboard", LEFT, {"Preview | front=Preview | left"},
         {{"Preview", "left of", "CentralWidget"}, {"Preview", "right of", "Camera Controls"}}},
        {"a floating dock by its title to the window's top edge", floatPreview, Grip::Title, "Preview",
         Drop::WindowEdge, nullptr, TOP, {"Preview | front=Preview | top"}, {}},
        {"a floating dock by its title out of every target stays floating where it was moved", floatPreview,
         Grip::Title, "Preview", Drop::Outside, nullptr, nullptr, {"Preview | front=Preview | floating"},
         {}},
        {"a floating area of two docks by its title onto the central area", [this](DockManager&) {
             dock("Log")->toggleView(true);
             areaOf("Filmstrip")->setFloating();
             settle();
             areaOf("Filmstrip")->holder()->setGeometry(1250, 100, 420, 300);
         },
         Grip::Title, "Filmstrip", Drop::OnArea, "Dashboard", CENTRE,
         {"CentralWidget,Dashboard,Preview,Photos,Cameras,Barcodes(closed),Backup(closed),Network,Filmstrip,Log"
          " | front=Log | centre"},
         {}},
        {"a tab onto the centre of a floating area", floatPreview, Grip::Tab, "Photos", Drop::OnArea, "Preview",
         CENTRE,
         {"Preview,Photos | front=Photos | floating",
          "CentralWidget,Dashboard,Cameras,Barcodes(closed),Backup(closed),Network | front=Cameras | centre"},
         {}},
        {"a tab out of a floating area of two docks floats on its own", [this](DockManager& manager) {
             floatAt("Preview");
             manager.addDockWidgetTabToArea(dock("Photos"), areaOf("Preview"));
             settle();
         },
         Grip::Tab, "Photos", Drop::Outside, nullptr, nullptr,
         {"Preview | front=Preview | floating", "Photos | front=Photos | floating"}, {}},
        {"a docked area by its title to the window's top edge", nullptr, Grip::Title, "Filmstrip",
         Drop::WindowEdge, nullptr, TOP, {"Filmstrip,Log(closed) | front=Filmstrip | top"}, {}},
        {"a docked area by its title beside another area", [this](DockManager& manager) {
             // Wide enough for a free part of its title bar.
             manager.setSplitterSizes(areaOf("Camera Controls"), {400, manager.width() - 400});
         },
         Grip::Title, "Camera Controls", Drop::OnArea,
         "Filmstrip", RIGHT, {"Camera Controls | front=Camera Controls | bottom"},
         {{"Camera Controls", "right of", "Filmstrip"}}},
        {"a docked area by its title out of the window floats", nullptr, Grip::Title, "Filmstrip", Drop::Outside,
         nullptr, nullptr, {"Filmstrip,Log(closed) | front=Filmstrip | floating"}, {}},
        {"the central area's title bar does not move it", nullptr, Grip::Title, "Dashboard", Drop::NoTargets,
         "Filmstrip", nullptr, {}, {}},
        {"a dock that may not move stays in its area", [this](DockManager&) {
             dock("Preview")->setFeature(DockWidget::DockWidgetMovable, false);
         },
         Grip::Tab, "Preview", Drop::NoTargets, "Filmstrip", nullptr, {}, {}},
        {"a floating window whose dock may not move only moves", [this](DockManager&) {
             floatAt("Preview");
             dock("Preview")->setFeature(DockWidget::DockWidgetMovable, false);
         },
         Grip::Title, "Preview", Drop::NoTargets, "Filmstrip", nullptr, {"Preview | front=Preview | floating"}, {}},
        {"a dock that may not float stays when dropped out of the window", [this](DockManager&) {
             dock("Preview")->setFeature(DockWidget::DockWidgetFloatable, false);
         },
         Grip::Tab, "Preview", Drop::Outside, nullptr, nullptr, {}, {}},
    };
    // clang-format on

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_manager.reset();
        defaultLayout();
        if (row.setup) row.setup(*m_manager);
        settle();

        const std::string pressed = drag(row);
        const std::string dropped = describe_arrangement(*m_manager);
        const std::vector<std::string> lines = area_lines(*m_manager);
        if (row.areas.empty()) {
            EXPECT_EQ(dropped, pressed) << "the drag changed nothing";
        }
        for (const std::string& expected : row.areas) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end())
                << "expected area: " << expected << "\nareas:\n"
                << joined(lines);
        }
        for (const Relation& relation : row.relations) {
            EXPECT_TRUE(
                lies(area_rect(areaOf(relation.dock)), relation.how, area_rect(areaOf(relation.other))))
                << relation.dock << " " << relation.how << " " << relation.other << "\n"
                << dropped;
        }
        if ((row.drop == Drop::Outside || row.drop == Drop::NoTargets) && !row.areas.empty()) {
            const DockAreaWidget* floated = areaOf(row.dragged);
            EXPECT_TRUE(floated->isFloating());
            EXPECT_TRUE(area_rect(floated).contains(m_dropPoint)) << "the window lies under the drop point";
        }
        for (DockAreaWidget* area : m_manager->dockAreas())
            EXPECT_GT(area->dockWidgetsCount(), 0) << "no area without docks";
        for (const char* window : {"dockAreaOverlay", "dockWindowOverlay", "dockDragPreview"})
            EXPECT_EQ(shown_window(window), nullptr) << window << " still shown after the drop";

        // Saved, the window rebuilt, restored: the same arrangement.
        const QByteArray state = m_manager->saveState(0);
        m_manager.reset();
        defaultLayout();
        EXPECT_TRUE(m_manager->restoreState(state, 0));
        settle();
        EXPECT_EQ(describe_arrangement(*m_manager), dropped) << "restored in a rebuilt window";
    }
}

std::vector<std::string> titles(const DockAreaWidget* area) {
    std::vector<std::string> out;
    for (const DockWidget* dock : area->dockWidgets())
        out.push_back(dock->title().toStdString());
    return out;
}

TEST_F(DockDragTest, ReorderingTabsChangesTheOrderInTheSavedState) {
    struct Case {
        const char* dragged;
        const char* onto; // pointer on its far side
        std::vector<std::string> order;
    };
    const Case cases[] = {
        {"Preview",
         "Cameras",
         {"CentralWidget", "Dashboard", "Photos", "Cameras", "Preview", "Barcodes", "Backup", "Network"}},
        {"Network",
         "Dashboard",
         {"CentralWidget", "Network", "Dashboard", "Preview", "Photos", "Cameras", "Barcodes", "Backup"}},
        {"Photos",
         "Preview",
         {"CentralWidget", "Dashboard", "Photos", "Preview", "Cameras", "Barcodes", "Backup", "Network"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dragged);
        m_manager.reset();
        defaultLayout();
        DockAreaWidget* centre = m_manager->centralArea();
        QTabBar* bar = centre->tabBar();
        const QRect from = bar->tabRect(centre->index(dock(c.dragged)));
        const QRect onto = bar->tabRect(centre->index(dock(c.onto)));
        const QPoint end(onto.x() < from.x() ? onto.left() + 3 : onto.right() - 3, from.center().y());
        MouseDrag mouse(bar, from.center());
        for (int step = 1; step <= 4; ++step)
            mouse.moveTo(bar->mapToGlobal(from.center() + (end - from.center()) * step / 4));
        settle();
        EXPECT_EQ(shown_window("dockDragPreview"), nullptr) << "a drag along the tab bar takes no dock out";
        mouse.release();
        settle();

        EXPECT_EQ(titles(centre), c.order);
        EXPECT_EQ(centre->currentDockWidget(), dock(c.dragged)) << "the dragged tab stays in front";
        for (int i = 0; i < bar->count(); ++i)
            EXPECT_EQ(bar->tabText(i).toStdString(), c.order[size_t(i)]) << "tab " << i;

        const QByteArray state = m_manager->saveState(0);
        // The titles follow one another in the new order (the area's front dock is named before them).
        qsizetype at = 0;
        for (const std::string& title : c.order) {
            at = state.indexOf(saved_text(QString::fromStdString(title)), at);
            ASSERT_GE(at, 0) << title << " in its new place in the saved state";
        }
        const std::string arranged = describe_arrangement(*m_manager);
        m_manager.reset();
        defaultLayout();
        EXPECT_TRUE(m_manager->restoreState(state, 0));
        settle();
        EXPECT_EQ(titles(m_manager->centralArea()), c.order);
        EXPECT_EQ(describe_arrangement(*m_manager), arranged);
    }
}

// A dock dragged out and dropped floats in a window of its docked size; near a screen edge that
// window is moved (and if need be shrunk) so it lies whole on the screen, never beyond its edges.
TEST_F(DockDragTest, AWindowFloatedByADropStaysOnTheScreen) {
    struct Case {
        const char* name;
        QPoint drop;
        bool underDrop; // room enough: the window stays where the drop put it
    };
    const Case cases[] = {
        {"near the bottom", QPoint(1500, 1150), false},
        {"near the right edge", QPoint(1915, 200), false},
        {"near the bottom right corner", QPoint(1915, 1195), false},
        {"with room around it", QPoint(1400, 150), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_manager.reset();
        defaultLayout();
        DockAreaWidget* from = areaOf("Camera Controls");
        const QSize docked = from->holder()->size();
        ASSERT_GT(docked.height(), 400) << "a tall side area";
        QTabBar* bar = from->tabBar();
        MouseDrag mouse(bar, bar->tabRect(from->index(dock("Camera Controls"))).center());
        const QPoint start = mouse.at();
        mouse.moveTo(start + QPoint(5, from->titleBar()->height() + 3 * QApplication::startDragDistance() + 20));
        settle();
        mouse.moveTo(c.drop);
        settle();
        mouse.release();
        settle();

        DockAreaWidget* floated = areaOf("Camera Controls");
        ASSERT_TRUE(floated->isFloating());
        const QRect screen = floated->holder()->screen()->availableGeometry();
        const QRect frame = floated->holder()->frameGeometry();
        EXPECT_TRUE(screen.contains(frame)) << "frame " << frame.x() << "," << frame.y() << " "
                                            << frame.width() << "x" << frame.height();
        if (c.underDrop) {
            EXPECT_TRUE(frame.contains(c.drop)) << "the window lies under the drop point";
            EXPECT_EQ(floated->holder()->size(), docked) << "and keeps its docked size";
        }
    }
}

// The main window leaves full screen on Escape; during a drag Escape only cancels the drag.
TEST_F(DockDragTest, EscapeCancelsTheDragAndNoShortcutOnEscapeFires) {
    defaultLayout();
    QAction leave(QStringLiteral("Exit Full Screen"));
    leave.setShortcut(QKeySequence(Qt::Key_Escape));
    leave.setShortcutContext(Qt::ApplicationShortcut);
    m_manager->addAction(&leave);
    int fired = 0;
    QObject::connect(&leave, &QAction::triggered, [&] { ++fired; });

    DockAreaWidget* centre = m_manager->centralArea();
    QTabBar* bar = centre->tabBar();
    MouseDrag mouse(bar, bar->tabRect(centre->index(dock("Photos"))).center());
    mouse.moveTo(area_rect(areaOf("Filmstrip")).center());
    settle();
    ASSERT_NE(shown_window("dockAreaOverlay"), nullptr);
    mouse.escape();
    settle();
    EXPECT_EQ(shown_window("dockAreaOverlay"), nullptr) << "the drag was cancelled";
    EXPECT_EQ(fired, 0) << "the shortcut on Escape stayed quiet";
    mouse.release();
    settle();
    EXPECT_EQ(dock("Photos")->dockAreaWidget(), centre);

    // Without a drag the shortcut works as before.
    QTest::keyClick(bar, Qt::Key_Escape);
    EXPECT_EQ(fired, 1);
}

} // namespace
} // namespace qm::test
