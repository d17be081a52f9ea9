// The tray icon in a real system tray: trayer, a small tray host, runs on a virtual display of the
// test's own (xvfb-run), so no other test sharing the display meets a tray; this test program is the
// child that starts the windowed program minimised (-m) there. Skipped without a display or without
// trayer.

#include "app_node/node_fixture.h"
#include "qm/app/app_args.h"
#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/gui_mainwindow.h"
#include "qm/core/log.h"
#include "support/childprocess.h"
#include "support/gui/dialog_bench.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace qm::test {
namespace {

using ::testing::HasSubstr;

const char* const kTrayChild = "QM_TRAY_CHILD";

// The program's path in PATH; empty when it is not there.
std::string find_in_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (folder.empty()) continue;
        const std::filesystem::path candidate = std::filesystem::path(folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::string();
}

// The value of a "Name: value" line of xwininfo's report ("" when missing).
std::string report_value(const std::string& report, const std::string& name) {
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(name + ":");
        if (at == std::string::npos) continue;
        std::string value = line.substr(at + name.size() + 1);
        value.erase(0, value.find_first_not_of(' '));
        return value.substr(0, value.find(' '));
    }
    return std::string();
}

class NoSound : public SoundPlayer {
public:
    void play(Sound, QSoundEffect&) override {}
};

// The child: its own display, trayer on it, the windowed program's start with -m.
class TrayChildTest : public DialogBench {
protected:
    TrayChildTest() { m_windowed = true; }
    void SetUp() override {
        if (!std::getenv(kTrayChild)) {
            m_skipped = true;
            GTEST_SKIP() << "the child part of the tray host test";
        }
        DialogBench::SetUp();
        string_set_cstr(AppContext().options().language, "en");
        gui().setSoundPlayer(&m_sound);
        gui().setLogicTickForTests([](u64, TimeUnit) { return 0u; });
    }
    void TearDown() override {
        if (m_skipped) return;
        gui().setSoundPlayer(nullptr);
        gui().setLogicTickForTests(nullptr);
        m_trayer.signal(SIGTERM);
        if (m_trayer.wait(30000) == -1 && m_trayer.running()) ADD_FAILURE() << "trayer did not end";
        DialogBench::TearDown();
    }

    // Serves events until `done` answers true; false after `seconds` or when trayer ended.
    bool serveUntil(const std::function<bool()>& done, int seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline || !m_trayer.running()) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        return true;
    }

    bool m_skipped = false;
    NodeProcess m_trayer;
    NoSound m_sound;
    TempDir m_work;
};

// The tray icon's native window: the window of the hidden widget Qt embeds in the tray.
QWidget* tray_icon_window() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (QByteArray(widget->metaObject()->className()) == "QSystemTrayIconSys" ||
            widget->objectName() == QLatin1String("QSystemTrayIconSys"))
            return widget;
    return nullptr;
}

TEST_F(TrayChildTest, ChildOfTheTrayHostTest) {
    ASSERT_TRUE(m_trayer.start(find_in_path("trayer"),
                               {"--edge", "top", "--align", "right", "--widthtype", "request"}, m_work.path(),
                               m_work.file("trayer.out")));
    ASSERT_TRUE(serveUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 30))
        << "no system tray within 30 s; trayer said: " << m_trayer.output();

    // The program's own command line: -m.
    static char program[] = "orvanta6";
    static char minimised[] = "-m";
    static char* argv[] = {program, minimised, nullptr};
    ASSERT_TRUE(args_parse(2, argv));
    ASSERT_TRUE(args_minimised());

    LogCapture log(LOGCATEGORY_App);
    bool started = false;
    bool windowVisible = true;
    bool iconVisible = false;
    QString toolTip;
    QStringList entries;
    std::string iconReport;
    std::string iconFailure;
    QObject::connect(&gui(), &GUIApplication::appStart, &gui(), [&] {
        started = true;
        QTimer::singleShot(0, &gui(), [&] {
            QSystemTrayIcon* tray = gui().trayIcon();
            if (!tray) {
                iconFailure = "no tray icon";
                gui().requestQuit();
                return;
            }
            // The tray host embeds the icon's window: its X parent is no longer the root window and
            // the window is mapped. xwininfo reads both from the X server.
            QWidget* icon = nullptr;
            const bool embedded = serveUntil(
                [&] {
                    icon = tray_icon_window();
                    if (!icon) return false;
                    const ChildResult report =
                        run_child({"xwininfo", "-children", "-id", std::to_string(icon->winId())});
                    const ChildResult state = run_child({"xwininfo", "-id", std::to_string(icon->winId())});
                    iconReport = report.out + state.out;
                    const std::string parent = report_value(report.out, "Parent window id");
                    const std::string root = report_value(report.out, "Root window id");
                    return !parent.empty() && parent != root &&
                           report_value(state.out, "Map State") == "IsViewable";
                },
                30);
            if (!embedded)
                iconFailure = icon ? "the icon's window was not embedded in the tray" : "no icon window";
            windowVisible = gui().mainWindow() && gui().mainWindow()->isVisible();
            iconVisible = tray->isVisible();
            toolTip = tray->toolTip();
            if (tray->contextMenu())
                for (QAction* action : tray->contextMenu()->actions())
                    entries << (action->isSeparator() ? QStringLiteral("-") : action->text());
            gui().requestQuit();
        });
    });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, &gui(), [] {
        ADD_FAILURE() << "the event loop did not end within 90 s";
        QCoreApplication::exit(0);
    });
    watchdog.start(90000);
    const int result = gui().run();
    watchdog.stop();
    static char* plain[] = {program, nullptr};
    args_parse(1, plain);

    EXPECT_EQ(result, 0);
    ASSERT_TRUE(started) << "appStart was not emitted";
    EXPECT_EQ(iconFailure, "") << iconReport;
    EXPECT_TRUE(iconVisible);
    EXPECT_EQ(toolTip, "Orvanta 6");
    EXPECT_EQ(entries, (QStringList{"Show Window", "Browse Photos", "Locate Log File", "-", "Exit"}));
    EXPECT_FALSE(windowVisible) << "a minimised start with a system tray stays hidden";
    EXPECT_TRUE(gui().hidesToTray());
    const std::vector<std::string> warnings = log.messages(LOGLEVEL_Warning);
    EXPECT_EQ(std::find(warnings.begin(), warnings.end(), "no system tray: showing main window"),
              warnings.end())
        << log.text();
}

TEST(TrayHostTest, TheIconShowsInTheTrayAndAMinimisedStartStaysHidden) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no X display: the tray test runs under xvfb-run";
    // Both are in tools/debian-packages.txt.
    ASSERT_FALSE(find_in_path("trayer").empty()) << "trayer (a system tray host) is not installed";
    ASSERT_FALSE(find_in_path("xwininfo").empty()) << "xwininfo (x11-utils) is not installed";
    ScopedEnv child(kTrayChild, std::string("1"));
    // The icon goes to the X tray, not to a tray service of a session bus.
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::string("disabled:"));
    const ChildResult result = run_child({"xvfb-run", "-a", "-s", "-screen 0 1280x1024x24",
                                          std::filesystem::read_symlink("/proc/self/exe").string(),
                                          "--gtest_filter=TrayChildTest.ChildOfTheTrayHostTest"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("[  PASSED  ] 1 test")) << result.out;
}

} // namespace
} // namespace qm::test
