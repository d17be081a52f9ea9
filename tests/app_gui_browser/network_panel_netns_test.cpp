// The network panel on a real network: the test program runs itself inside a network namespace on
// the multi-node harness's bridge (the panel's part runs only there and is skipped elsewhere), so
// the network service binds the namespace's address.

#include "browser_fixture.h"

#include "qm/app/gui/widget/nodedbwidget.h"
#include "support/childprocess.h"
#include "support/netns.h"
#include "support/tempdir.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QInputDialog>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QTimer>

#include <cstdlib>
#include <memory>

namespace qm::test {
namespace {

// Answers the next text input dialog with the text, from a zero timer re-armed until it is open;
// the dialog's title is kept.
class TextAnswer : public QObject {
public:
    explicit TextAnswer(QString text) : m_text(std::move(text)) { arm(); }
    const QString& title() const { return m_title; }

private:
    void arm() {
        QTimer::singleShot(0, this, [this] { look(); });
    }
    void look() {
        auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr) {
            arm();
            return;
        }
        m_title = dialog->windowTitle();
        dialog->setTextValue(m_text);
        dialog->accept();
    }
    QString m_text;
    QString m_title;
};

TEST_F(BrowserTest, NetworkPanelInsideNamespace) {
    const char* peer = std::getenv("QM_BROWSER_PEER");
    if (!peer) GTEST_SKIP() << "the child part of NetworkPanelOnTheBridge.GoesReadyOnTheNamespacesAddressAndDownAgain "
                               "that runs inside its namespace";
    auto panel = std::make_unique<NodeDBWidget>();
    panel->show();
    auto text = [&](const char* name) { return panel->findChild<QLabel*>(name)->text(); };
    EXPECT_EQ(text("label_statusNetwork"), "Down");

    panel->findChild<QCheckBox*>("check_enableNetwork")->click();
    ASSERT_TRUE(tickUntil([&] { return text("label_statusNetwork") == "Ready"; }))
        << text("label_statusNetwork").toStdString();
    const QString address = text("label_statusAddress");
    EXPECT_TRUE(address.startsWith("10.77.")) << address.toStdString();
    EXPECT_EQ(text("label_statusPort"), "54442");
    EXPECT_EQ(panel->findChild<QLabel*>("label_statusIcon")->pixmap().toImage(),
              QPixmap(":/icons/v4/status.svg").toImage());
    auto* nic = panel->findChild<QComboBox*>("combo_NIC");
    EXPECT_EQ(nic->currentText(), address) << "the interface box shows the address in use";
    EXPECT_TRUE(items(nic).contains(address));

    // A node added by hand, by its address.
    {
        TextAnswer answer("10.77.1.200");
        panel->findChild<QPushButton*>("buttonAddNode")->click();
        EXPECT_EQ(answer.title(), "Add Node");
    }
    EXPECT_TRUE(tickUntil([&] {
        return sqlite3Query("SELECT is_manual, is_network FROM nodes WHERE address = '10.77.1.200';") ==
               "1|1\n";
    })) << sqlite3Query("SELECT address, is_manual, is_network FROM nodes;");

    // The headless node in the other namespace, found by discovery: a Ready row of the table, counted
    // in the Nodes row.
    auto* table = panel->findChild<QTableView*>("table");
    auto peerStatus = [&] {
        for (int row = 0; row < table->model()->rowCount(); ++row)
            if (table->model()->index(row, 2).data().toString() == peer)
                return table->model()->index(row, 0).data().toString();
        return QString();
    };
    EXPECT_TRUE(tickUntil([&] { return peerStatus() == "Ready"; })) << peerStatus().toStdString();
    EXPECT_TRUE(tickUntil([&] {
        return text("label_statusNodes").startsWith("1 connected") ||
               text("label_statusNodes").startsWith("2 connected");
    })) << text("label_statusNodes").toStdString();
    // Its two simulated cameras, in its row and in the Cameras row.
    EXPECT_TRUE(tickUntil([&] { return text("label_statusCameras") == "2 connected (2 available, 0 lost)"; }))
        << text("label_statusCameras").toStdString();

    panel->findChild<QCheckBox*>("check_enableNetwork")->click();
    ASSERT_TRUE(tickUntil([&] { return text("label_statusNetwork") == "Down"; }));
    EXPECT_EQ(text("label_statusPort"), "-");
    // While down, the interface box shows the stored address, or its first entry when that address
    // is not in the list.
    ASSERT_GT(nic->count(), 0) << "the host addresses stay listed";
    {
        options().networkAddress = address.toUtf8().constData();
        emit gui().networkChanged();
        EXPECT_EQ(nic->currentText(), address);
        options().networkAddress = "192.0.2.1";
        emit gui().networkChanged();
        EXPECT_EQ(nic->currentIndex(), 0);
    }
    EXPECT_EQ(panel->findChild<QLabel*>("label_statusIcon")->pixmap().toImage(),
              QPixmap(":/icons/v4/network.svg").toImage());
}

// The API client's lines that send one SetConfig request and wait for its reply.
std::string set_config_lines(int seq, const std::string& key, const std::string& value) {
    const std::string request = "{\\\"msg_type\\\": \\\"Request\\\", \\\"msg_id\\\": \\\"SetConfig\\\", "
                                "\\\"msg_seq_num\\\": " +
                                std::to_string(seq) + ", \\\"msg_user_id\\\": 1, \\\"ConfigKey\\\": \\\"" +
                                key + "\\\", \\\"ConfigValue\\\": \\\"" + value + "\\\"}";
    return "{\"op\": \"send\", \"text\": \"" + request + "\"}\n{\"op\": \"recv\", \"timeout\": 60000}\n";
}

TEST(NetworkPanelOnTheBridge, GoesReadyOnTheNamespacesAddressAndDownAgain) {
    NetnsGrid grid(2);
    QM_REQUIRE_NETNS_GRID(grid);
    // A headless node with networking on in the second namespace.
    TempDir peerHome;
    const pid_t peer = grid.start(1, {QM_ORVANTA6, "-c", "-g", "-a"},
                                  {"HOME=" + peerHome.path(), "XDG_DATA_HOME=" + peerHome.file("data")},
                                  peerHome.file("node.log"));
    ASSERT_GT(peer, 0);
    // Two simulated cameras on it, asked for through its external API (on its own loopback).
    const std::string photos =
        QDir(QM_TEST_DATA "/../../resources/demo-photos").canonicalPath().toStdString();
    const ChildResult api =
        grid.run(1, {python_program(), QM_API_CLIENT},
                 "{\"op\": \"connect\", \"endpoint\": \"tcp://127.0.0.1:54544\"}\n" +
                     set_config_lines(1, "qmcamera.test_photo_path", photos) +
                     set_config_lines(2, "qmcamera.num_test_devices", "2") + "{\"op\": \"quit\"}\n");
    EXPECT_EQ(api.status, 0) << api.err;
    EXPECT_EQ(api.out.find("timeout"), std::string::npos) << api.out;
    setenv("QM_BROWSER_PEER", grid.address(1).c_str(), 1);
    // The program's own path (inside `ip netns exec`, /proc/self/exe would name ip); the test
    // selection goes through the environment, which the program inherits.
    const std::string self = QFileInfo("/proc/self/exe").canonicalFilePath().toStdString();
    ASSERT_FALSE(self.empty());
    setenv("GTEST_FILTER", "BrowserTest.NetworkPanelInsideNamespace", 1);
    const ChildResult result = grid.run(0, {self});
    unsetenv("GTEST_FILTER");
    unsetenv("QM_BROWSER_PEER");
    EXPECT_EQ(grid.stop(peer, 30000), 0) << peerHome.read("node.log").value_or("");
    EXPECT_EQ(result.status, 0) << result.out.substr(result.out.size() > 20000 ? result.out.size() - 20000
                                                                               : 0)
                                << result.err.substr(result.err.size() > 8000 ? result.err.size() - 8000 : 0);
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos);
}

} // namespace
} // namespace qm::test
