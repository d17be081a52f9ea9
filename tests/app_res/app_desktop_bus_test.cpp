// The file manager on the session bus: a fake org.freedesktop.FileManager1, registered by the test
// on a bus of its own (the test runs itself again under dbus-run-session), receives the items that
// the reveal calls, browsePhotos and locateLog show.

#include "qm/app/app_cli.h"
#include "qm/app/app_options.h"
#include "qm/app/app_resources.h"

#include "app/app_fixture.h"
#include "support/childprocess.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QUrl>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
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
        if (!message.isReplyRequired()) return true;
        connection.send(message.createReply());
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

class DesktopBusTest : public AppTest {};

TEST_F(DesktopBusTest, RevealGoesToTheFileManagerOnTheSessionBus) {
    if (!getenv(kInnerRun)) {
        // Run this test again on a session bus of its own.
        char exe[4096] = {};
        ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
        setenv(kInnerRun, "1", 1);
        const ChildResult result =
            run_child({"dbus-run-session", "--", exe, "--gtest_filter=DesktopBusTest.*"});
        unsetenv(kInnerRun);
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
        return;
    }
    int argc = 1;
    char name[] = "qm_tests_app_res";
    char* argv[] = {name, nullptr};
    CLIApplication cli(argc, argv);

    QDBusConnection own = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake"));
    ASSERT_TRUE(own.isConnected());
    FakeFileManager fake;
    ASSERT_TRUE(own.registerVirtualObject(QStringLiteral("/org/freedesktop/FileManager1"), &fake));
    ASSERT_TRUE(own.registerService(QStringLiteral("org.freedesktop.FileManager1")));

    const std::string photos = m_home.dir().file("My Photos/$(touch pwned) a;b&c %20#?");
    struct Case {
        const char* method;
        std::string path;
    };
    ASSERT_TRUE(m_home.dir().write("My Photos/it's \"q\".jpg", "jpeg"));
    const Case cases[] = {
        {"ShowItems", m_home.dir().file("My Photos/it's \"q\".jpg")},
        {"ShowFolders", m_home.dir().file("My Photos")},
    };
    FakeFileManager::Call call;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const bool ok = std::string(c.method) == "ShowItems"
                            ? desktop_reveal_file(string_make(c.path.c_str()))
                            : desktop_reveal_folder(string_make(c.path.c_str()));
        EXPECT_TRUE(ok);
        ASSERT_TRUE(fake.next(call));
        EXPECT_EQ(call.method, QString::fromLatin1(c.method));
        ASSERT_EQ(call.uris.size(), 1);
        EXPECT_EQ(QUrl(call.uris[0]).toLocalFile().toStdString(), c.path);
    }

    // browsePhotos makes the missing photo folder and shows it.
    AppContext app;
    folder_set(app.options().photoPath, photos.c_str());
    cli.browsePhotos();
    EXPECT_EQ(access(photos.c_str(), F_OK), 0);
    ASSERT_TRUE(fake.next(call));
    EXPECT_EQ(call.method, QStringLiteral("ShowItems"));
    ASSERT_EQ(call.uris.size(), 1);
    EXPECT_EQ(QUrl(call.uris[0]).toLocalFile().toStdString(), photos);

    // locateLog shows the data folder, which holds the log files.
    cli.locateLog();
    ASSERT_TRUE(fake.next(call));
    EXPECT_EQ(call.method, QStringLiteral("ShowItems"));
    ASSERT_EQ(call.uris.size(), 1);
    EXPECT_EQ(QUrl(call.uris[0]).toLocalFile().toStdString(), dataFolder());

    own.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
    own.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
    EXPECT_NE(access(m_home.dir().file("pwned").c_str(), F_OK), 0);
}

} // namespace
} // namespace qm::test
