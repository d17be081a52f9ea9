// Locating the log: the panel's "Locate Log File" and the application's locateLog flush the log and
// show the data folder. A fake
// org.freedesktop.FileManager1, registered by the test on a session bus of its own (the test runs
// itself again under dbus-run-session), receives the items.

#include "qm/app/gui/widget/logwidget.h"

#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "support/childprocess.h"
#include "support/gui/dialog_bench.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QPushButton>
#include <QUrl>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace qm::test {
namespace {

const char kInnerRun[] = "ORVANTA_TEST_SESSION_BUS";

// Records every call it receives: the method and the first argument's URIs.
class FakeFileManager : public QDBusVirtualObject {
public:
    struct Call {
        QString method;
        QStringList uris;
    };
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        Call call{message.member(), {}};
        if (!message.arguments().isEmpty()) call.uris = message.arguments().first().toStringList();
        m_calls.push_back(call);
        if (message.isReplyRequired()) connection.send(message.createReply());
        return true;
    }
    QString introspect(const QString&) const override { return QString(); }
    // Waits for the next call (up to 60 seconds, serving Qt's events meanwhile).
    bool next(Call& call) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (!m_calls.empty()) {
                    call = m_calls.front();
                    m_calls.erase(m_calls.begin());
                    return true;
                }
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            usleep(10000);
        }
        return false;
    }

private:
    std::mutex m_mutex;
    std::vector<Call> m_calls;
};

class LocateLogBusTest : public DialogBench {};

TEST_F(LocateLogBusTest, LocateShowsTheDataFolderAndBrowseLogTheLogFile) {
    if (!getenv(kInnerRun)) {
        char exe[4096] = {};
        ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
        setenv(kInnerRun, "1", 1);
        const ChildResult result =
            run_child({"dbus-run-session", "--", exe, "--gtest_filter=LocateLogBusTest.*"});
        unsetenv(kInnerRun);
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
        return;
    }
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

} // namespace
} // namespace qm::test
