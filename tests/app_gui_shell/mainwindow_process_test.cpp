// The window state survives the process: this test program runs itself twice as a child, once to
// arrange, save a workspace and close, once to start again from the settings file the first left.

#include "dock_layout.h"
#include "mainwindow_fixture.h"

#include "qm/app/gui/dock/dock_manager.h"
#include "qm/app/gui/dock/dock_widget.h"
#include "qm/core/log.h"
#include "support/childprocess.h"
#include "support/tempdir.h"

#include <QFile>

#include <gmock/gmock.h>
#include <QMenu>

#include <cstdlib>
#include <sstream>

namespace qm::test {
namespace {

using ::testing::HasSubstr;

const char* const kChildMode = "QM_MAINWINDOW_CHILD"; // "save" or "load"
const char* const kChildState = "QM_MAINWINDOW_STATE";

std::string describe_window(MainWindow* w, const QStringList& entries, const std::string& arrangement) {
    std::ostringstream out;
    const QRect g = w->geometry();
    out << "geometry " << g.x() << "," << g.y() << " " << g.width() << "x" << g.height() << "\n";
    out << "workspaces " << entries.join(QStringLiteral("|")).toStdString() << "\n";
    out << arrangement;
    return out.str();
}

// The part between the markers a child printed.
std::string section(const std::string& out, const std::string& name) {
    const std::string begin = "<<<" + name + "\n", end = ">>>" + name + "\n";
    const size_t from = out.find(begin);
    const size_t to = out.find(end);
    if (from == std::string::npos || to == std::string::npos || to < from) return "(missing " + name + ")";
    return out.substr(from + begin.size(), to - from - begin.size());
}

// The description's line of one dock.
std::string dock_line(const std::string& description, const std::string& title) {
    std::istringstream in(description);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(title + ": ", 0) == 0) return line;
    return "(no line of " + title + ")";
}

void print_section(const std::string& name, const std::string& text) {
    console_printf("<<<%s\n%s>>>%s\n", name.c_str(), text.c_str(), name.c_str());
}

// The child: "save" arranges the window, saves the workspace "Work", changes the arrangement again
// and closes it; "load" starts
// from the settings file and reports what it shows, then what "Work" shows. Skipped unless the
// parent test runs it.
TEST_F(MainWindowChildTest, ChildOfTheFreshProcessTest) {
    const char* mode = std::getenv(kChildMode);
    const char* state = std::getenv(kChildState);
    ASSERT_TRUE(mode && state);
    const QString statePath = QString::fromUtf8(state);
    const QString settings = QString::fromStdString(dataFolder()) + QStringLiteral("/orvanta6_uistate.ini");
    if (std::string(mode) == "load") {
        ASSERT_TRUE(QFile::copy(statePath, settings));
    }

    MainWindow* w = makeWindow();
    w->show();
    settle();
    if (std::string(mode) == "save") {
        dock("Network")->toggleView(false);
        dock("Log")->toggleView(true);
        w->setGeometry(40, 30, 1100, 720);
        settle();
        {
            TextAnswer answer(QStringLiteral("Work"));
            w->saveLayout();
            ASSERT_TRUE(answer.answered());
        }
        dock("Log")->toggleView(false);
        dock("Photos")->toggleView(false);
        w->setGeometry(40, 30, 1100, 720);
        settle();
        print_section("shown", describe_window(w, layoutEntries(), arrangement()));
        ASSERT_TRUE(w->close());
        ASSERT_TRUE(QFile::copy(settings, statePath));
        return;
    }
    print_section("shown", describe_window(w, layoutEntries(), arrangement()));
    QList<QAction*> entries = w->layoutMenu()->actions();
    ASSERT_EQ(entries.size(), 3);
    entries[2]->trigger();
    settle();
    print_section("work", arrangement());
}

// The parent only starts the two children and compares what they printed: it needs no window of its
// own.
TEST(MainWindowProcessTest, FreshProcessShowsTheSavedArrangement) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no X display: the main window's tests run under xvfb-run";
    TempDir dir;
    const std::string state = dir.file("uistate.ini");
    auto run = [&](const char* mode) {
        ScopedEnv childMode(kChildMode, std::string(mode));
        ScopedEnv childState(kChildState, state);
        return run_child({"/proc/self/exe", "--gtest_filter=MainWindowChildTest.ChildOfTheFreshProcessTest"});
    };
    const ChildResult saved = run("save");
    ASSERT_EQ(saved.status, 0) << saved.out << saved.err;
    ASSERT_TRUE(dir.exists("uistate.ini")) << saved.out;
    const ChildResult loaded = run("load");
    ASSERT_EQ(loaded.status, 0) << loaded.out << loaded.err;

    const std::string before = section(saved.out, "shown");
    EXPECT_THAT(before, HasSubstr("workspaces Default|-|Work\n"));
    EXPECT_THAT(before, HasSubstr("geometry 40,30 1100x720\n"));
    EXPECT_THAT(dock_line(before, "Photos"), HasSubstr("open=0"));
    EXPECT_EQ(section(loaded.out, "shown"), before) << "the same geometry, workspaces and arrangement";

    // "Work" is the arrangement it was saved with: Network closed, Log open and in front, Photos open.
    const std::string work = section(loaded.out, "work");
    EXPECT_THAT(dock_line(work, "Network"), HasSubstr("open=0"));
    EXPECT_THAT(dock_line(work, "Log"), HasSubstr("front=1 open=1"));
    EXPECT_THAT(dock_line(work, "Photos"), HasSubstr("open=1"));
}

} // namespace
} // namespace qm::test
