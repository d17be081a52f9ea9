/*
 * Gives the docking tests a process-wide Qt application, synthetic mouse drags and a manager to
 * work on. The first SetUp creates the application and later ones reuse it, while each test builds
 * its own manager and TearDown deletes it. MouseDrag keeps its pointer in global coordinates and
 * converts it for the pressed widget at every event.
 */
#include "dock_fixture.h"

#include "qm/app/gui/dock/dock_config.h"

#include <QApplication>
#include <QLabel>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

namespace qm::test {

namespace {

// A screen of 1920 x 1200 at (0, 0): the manager's window and the windows floated beside it lie on
// it, as on a studio's monitor.
void ensure_application() {
    if (QApplication::instance()) return;
    static const std::string config = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                                      "/qm_dock_screen_" + std::to_string(getpid()) + ".json";
    {
        // The inner block closes the stream, so the whole file is on disk before the platform
        // plugin reads it.
        std::ofstream out(config);
        out << R"({"screens": [{"name": "Studio", "x": 0, "y": 0, "width": 1920, "height": 1200,)"
               R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
    }
    setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).c_str(), 1);
    // QApplication keeps references to argc and argv, so they must live as long as it does.
    static int argc = 1;
    static char name[] = "qm_tests_app_gui_dock";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
    std::remove(config.c_str());
}

// The application goes at the end of the test program, before the process ends.
class DockEnvironment : public ::testing::Environment {
public:
    // Deleting null does nothing, so a run in which no test made an application ends well too.
    void TearDown() override { delete QApplication::instance(); }
};

const ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new DockEnvironment);

} // namespace

QWidget* shown_window(const char* name) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && widget->objectName() == QLatin1String(name)) return widget;
    }
    return nullptr;
}

MouseDrag::MouseDrag(QWidget* source, const QPoint& local)
    : m_source(source), m_at(source->mapToGlobal(local)) {
    QTest::mousePress(source, Qt::LeftButton, Qt::NoModifier, local);
}

void MouseDrag::moveTo(const QPoint& global) {
    m_at = global;
    QTest::mouseMove(m_source, local());
}

void MouseDrag::release() {
    QTest::mouseRelease(m_source, Qt::LeftButton, Qt::NoModifier, local());
}

void MouseDrag::escape() {
    QTest::keyClick(m_source, Qt::Key_Escape);
}

QPoint MouseDrag::local() const {
    // QTest takes the point (0, 0) for the widget's centre.
    QPoint point = m_source->mapFromGlobal(m_at);
    // A press at the widget's top left corner would jump to its middle, so (0, 0) becomes (0, 1),
    // one pixel lower.
    return point.isNull() ? QPoint(0, 1) : point;
}

void DockTest::SetUp() {
    CoreTest::SetUp();
    ensure_application();
    apply_application_dock_config();
}

void DockTest::TearDown() {
    // The manager goes first and settle() then runs its deferred deletions, so they are done
    // before the base class finishes the test.
    m_manager.reset();
    settle();
    CoreTest::TearDown();
}

DockManager& DockTest::shownManager() {
    // The new manager is constructed before the assignment deletes an old one; a test that
    // rebuilds its window resets m_manager first, so that two never exist together.
    m_manager = std::make_unique<DockManager>();
    m_manager->resize(1200, 800);
    m_manager->show();
    settle();
    return *m_manager;
}

DockManager& DockTest::defaultLayout() {
    DockManager& manager = shownManager();
    build_default_layout(manager, false);
    settle();
    return manager;
}

DockWidget* DockTest::dock(const char* title) const {
    return m_manager->findDockWidget(QString::fromUtf8(title));
}

DockWidget* DockTest::labelDock(DockManager& manager, const char* title) {
    DockWidget* dock = manager.createDockWidget(QString::fromUtf8(title));
    auto* label = new QLabel(QString::fromUtf8(title));
    label->setMinimumSize(100, 60);
    dock->setWidget(label);
    return dock;
}

} // namespace qm::test
