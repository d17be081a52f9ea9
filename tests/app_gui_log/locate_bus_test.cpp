// Locating the log: the panel's "Locate Log File" and the application's locateLog flush the log and
// show the data folder. A fake
// org.freedesktop.FileManager1, registered by the test on a session bus of its own (the test runs
// itself again under dbus-run-session), receives the items. With a runtime that writes its log file,
// the error dialog's "Browse Log" shows that file itself, and the file holds every line logged
// before the file manager was asked.

#include "qm/app/gui/widget/logwidget.h"

#include "qm/app/gui/dialog/dialog_error.h"

#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "support/fakefilemanager.h"
#include "support/gui/dialog_bench.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QPushButton>
#include <QUrl>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>

namespace qm::test {
namespace {

class LocateLogBusTest : public DialogBench {};

TEST_F(LocateLogBusTest, LocateShowsTheDataFolderAndBrowseLogTheLogFile) {
    if (rerun_on_own_session_bus("LocateLogBusTest.*")) return;
    QDBusConnection own = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake"));
    ASSERT_TRUE(own.isConnected());
    FakeFileManager fake;
    ASSERT_TRUE(own.registerVirtualObject(QStringLiteral("/org/freedesktop/FileManager1"), &fake));
    ASSERT_TRUE(own.registerService(QStringLiteral("org.freedesktop.FileManager1")));

    FakeFileManager::Call call;

    gui().locateLog();
    ASSERT_TRUE(fake.next(call));
    EXPECT_EQ(call.method, QStringLiteral("ShowItems"));
    ASSERT_EQ(call.uris.size(), 1);
    EXPECT_EQ(QUrl(call.uris[0]).toLocalFile().toStdString(), dataFolder());

    // The panel's button does the same.
    LogWidget panel;
    panel.findChild<QPushButton*>("buttonBrowse")->click();
    ASSERT_TRUE(fake.next(call));
    ASSERT_EQ(call.uris.size(), 1);
    EXPECT_EQ(QUrl(call.uris[0]).toLocalFile().toStdString(), dataFolder());

    own.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
    own.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
}

// The bench with the runtime's log file open, as in the program.
class LogFileBusTest : public DialogBench {
protected:
    LogFileBusTest() { m_contextFlags = CONTEXTFLAG_OpenLog; }
    std::string logPath() const { return string_cstr(context_log_path()); }
};

// The fake file manager that also reads the log file at the moment it is called.
class LogReadingFileManager : public FakeFileManager {
public:
    explicit LogReadingFileManager(std::string logPath) : m_logPath(std::move(logPath)) {}
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        {
            std::lock_guard<std::mutex> lock(m_readMutex);
            std::ifstream in(m_logPath, std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            m_logAtCall = text.str();
        }
        return FakeFileManager::handleMessage(message, connection);
    }
    std::string logAtCall() {
        std::lock_guard<std::mutex> lock(m_readMutex);
        return m_logAtCall;
    }

private:
    std::string m_logPath;
    std::mutex m_readMutex;
    std::string m_logAtCall;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(LogFileBusTest, BrowseLogShowsTheLogFileItself) {
    if (rerun_on_own_session_bus("LogFileBusTest.BrowseLogShowsTheLogFileItself")) return;
    ASSERT_FALSE(logPath().empty()) << "the runtime opened no log file";
    QDBusConnection own = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake"));
    ASSERT_TRUE(own.isConnected());
    FakeFileManager fake;
    ASSERT_TRUE(own.registerVirtualObject(QStringLiteral("/org/freedesktop/FileManager1"), &fake));
    ASSERT_TRUE(own.registerService(QStringLiteral("org.freedesktop.FileManager1")));

    ErrorDialog dialog;
    QPushButton* browse = dialog.findChild<QPushButton*>("buttonBrowse");
    ASSERT_NE(browse, nullptr);
    ASSERT_TRUE(browse->isEnabled()) << "the log file was not loaded";
    browse->click();

    FakeFileManager::Call call;
    ASSERT_TRUE(fake.next(call));
    EXPECT_EQ(call.method, QStringLiteral("ShowItems"));
    ASSERT_EQ(call.uris.size(), 1);
    EXPECT_EQ(QUrl(call.uris[0]).toLocalFile().toStdString(), logPath());
    EXPECT_NE(QUrl(call.uris[0]).toLocalFile().toStdString(), dataFolder());

    own.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
    own.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
}

TEST_F(LogFileBusTest, LocateLogFlushesTheLogBeforeShowingTheFolder) {
    if (rerun_on_own_session_bus("LogFileBusTest.LocateLogFlushesTheLogBeforeShowingTheFolder")) return;
    ASSERT_FALSE(logPath().empty()) << "the runtime opened no log file";
    QDBusConnection own = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake"));
    ASSERT_TRUE(own.isConnected());
    LogReadingFileManager fake(logPath());
    ASSERT_TRUE(own.registerVirtualObject(QStringLiteral("/org/freedesktop/FileManager1"), &fake));
    ASSERT_TRUE(own.registerService(QStringLiteral("org.freedesktop.FileManager1")));

    // A debug line waits in the writer thread's queue; with the writer held it reaches the file
    // only through a flush.
    struct HeldWriter {
        HeldWriter() { log_hold_writer(true); }
        ~HeldWriter() { log_hold_writer(false); }
    };
    log_set_level(LOGLEVEL_Debug, LOGCATEGORY_Test, true);
    log_flush();
    HeldWriter held;
    const std::string line = "last line before locating the log caf\xC3\xA9";
    log_printf(LOGLEVEL_Debug, LOGCATEGORY_Test, "%s", line.c_str());
    ASSERT_EQ(readFile(logPath()).find(line), std::string::npos)
        << "the line reached the file without a flush: this test would show nothing";

    gui().locateLog();
    FakeFileManager::Call call;
    ASSERT_TRUE(fake.next(call));
    ASSERT_EQ(call.uris.size(), 1);
    EXPECT_EQ(QUrl(call.uris[0]).toLocalFile().toStdString(), dataFolder());
    EXPECT_NE(fake.logAtCall().find(line), std::string::npos)
        << "the line was not in the log file when the file manager was asked";

    log_set_level(LOGLEVEL_Debug, LOGCATEGORY_Test, false);
    own.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
    own.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
}

} // namespace
} // namespace qm::test
