// Locating the log: the panel's "Locate Log File" and the application's locateLog flush the log and
// show the data folder. A fake
// org.freedesktop.FileManager1, registered by the test on a session bus of its own (the test runs
// itself again under dbus-run-session), receives the items.

#include "qm/app/gui/widget/logwidget.h"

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
#include <sstream>
#include <unistd.h>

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

} // namespace
} // namespace qm::test
