// The file manager on the session bus: a fake org.freedesktop.FileManager1, registered by the test
// on a bus of its own (the test runs itself again under dbus-run-session), receives the items that
// the reveal calls, browsePhotos and locateLog show. Outside such a bus a test program looks for
// none.

#include "qm/app/app_cli.h"
#include "qm/app/app_options.h"
#include "qm/app/app_resources.h"

#include "app/app_fixture.h"
#include "support/desktopstandin.h"
#include "support/fakefilemanager.h"
#include "support/tempdir.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QUrl>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>

namespace qm::test {
namespace {

class DesktopBusTest : public AppTest {};

TEST_F(DesktopBusTest, RevealGoesToTheFileManagerOnTheSessionBus) {
    if (rerun_on_own_session_bus("DesktopBusTest.*")) return;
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

TEST(NoSessionBusTest, ConnectingToTheSessionBusStartsNoProgramToFindOne) {
    // The bus address the test program runs with, which the stand-in would hide.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::optional<std::string> given =
        address != nullptr ? std::optional<std::string>(address) : std::nullopt;
    // A dbus-launch that records being run, found on PATH by a search for one.
    DesktopStandIn standIn({"dbus-launch"});
    ScopedEnv asGiven("DBUS_SESSION_BUS_ADDRESS", given);
    // The search runs only where an X display is named (as under xvfb-run).
    const char* display = std::getenv("DISPLAY");
    ScopedEnv named("DISPLAY", std::string(display != nullptr && *display != 0 ? display : ":0"));
    int argc = 1;
    char name[] = "qm_tests_app_res";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    const QString connection = QStringLiteral("probe");
    QDBusConnection::connectToBus(QDBusConnection::SessionBus, connection);
    QDBusConnection::disconnectFromBus(connection);
    EXPECT_FALSE(standIn.take("dbus-launch").has_value())
        << "the test program forked itself to look for a bus";
}

} // namespace
} // namespace qm::test
