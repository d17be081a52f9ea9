// The network panel: its form, focus chain and commands, the status box over the network service
// and the grid statistics, and the "Show absent" filter.

#include "browser_fixture.h"

#include "qm/app/app_network.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/app/gui/model/model_nodegrid.h"
#include "qm/app/gui/widget/nodedbwidget.h"
#include "qm/grid/grid.h"

#include <QAction>
#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QDataStream>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTableView>
#include <QToolButton>
#include <QWidgetAction>

#include <memory>

namespace qm::test {
namespace {

// Builds a NodeDBWidget and compares it with expected data written out as tables: the object tree
// here, then form rows, spin box ranges and status texts. An entry here gives an object's name,
// class and parent, then optionally its text and tooltip; the parent is often a layout, so the
// table also fixes where a widget sits. The status test writes figures into the grid's shared
// statistics and emits the gui signals that make the panel read them. The command test proves
// connections by taking them apart, and the filter test compares the listed addresses before and
// after clicks. One test needs no panel and checks how a DiscoveryMode is streamed and compared.
const std::vector<FormObject> kNetworkForm = {
    {"NodeDBWidget", "qm::NodeDBWidget", nullptr, "Network"},
    {"verticalLayout", "QVBoxLayout", "NodeDBWidget"},
    {"horizontalLayout_3", "QHBoxLayout", "verticalLayout"},
    {"buttonOptions", "QToolButton", "horizontalLayout_3", "", "Options"},
    {"buttonNode", "QPushButton", "horizontalLayout_3", "Selected Node"},
    {"buttonCleanNode", "QPushButton", "horizontalLayout_3", "Clean"},
    {"buttonAddNode", "QPushButton", "horizontalLayout_3", "Add Node ..."},
    {"button_cancelTransfers", "QPushButton", "horizontalLayout_3", "Cancel Transfers"},
    {"horizontalLayout_2", "QHBoxLayout", "verticalLayout"},
    {"labelSelection", "QLabel", "horizontalLayout_2"},
    {"checkShowAbsent", "QCheckBox", "horizontalLayout_2", "Show absent"},
    {"buttonShowColumns", "QPushButton", "horizontalLayout_2", "Columns",
     "Show or hide specific table columns"},
    {"buttonRefresh", "QToolButton", "horizontalLayout_2", "", "Refresh information in table"},
    {"table", "QTableView", "verticalLayout"},
    {"groupBox", "QGroupBox", "verticalLayout", "Status"},
    {"formLayout_3", "QFormLayout", "groupBox"},
    {"label_statusIcon", "QLabel", "formLayout_3", ""},
    {"label_statusNetwork", "QLabel", "formLayout_3"},
    {"label", "QLabel", "formLayout_3", "Address:"},
    {"label_statusAddress", "QLabel", "formLayout_3"},
    {"label_3", "QLabel", "formLayout_3", "Port:"},
    {"label_statusPort", "QLabel", "formLayout_3"},
    {"label_5", "QLabel", "formLayout_3", "Nodes:"},
    {"label_statusNodes", "QLabel", "formLayout_3"},
    {"label_8", "QLabel", "formLayout_3", "Cameras:"},
    {"label_statusCameras", "QLabel", "formLayout_3"},
    {"label_4", "QLabel", "formLayout_3", "Bandwidth:"},
    {"label_statusBandwidth", "QLabel", "formLayout_3"},
    {"label_6", "QLabel", "formLayout_3", "Transfers:"},
    {"label_statusTransfers", "QLabel", "formLayout_3"},
    {"label_13", "QLabel", "formLayout_3", ""},
    {"progress_transfers", "QProgressBar", "formLayout_3"},
    {"optionsLayout", "QVBoxLayout", "optionsPanel"},
    {"groupBox_2", "QGroupBox", "optionsLayout", "Local Node"},
    {"formLayout", "QFormLayout", "groupBox_2"},
    {"label_10", "QLabel", "formLayout", ""},
    {"check_networkLiveviewConsumer", "QCheckBox", "formLayout", "Listen for Live View",
     "Receive live view updates from other network nodes"},
    {"label_14", "QLabel", "formLayout", ""},
    {"check_networkPriorityMode", "QCheckBox", "formLayout", "Enable network priority",
     "Prioritise processing of network messages instead of GUI events"},
    {"label_9", "QLabel", "formLayout", "Network mode:"},
    {"combo_networkMode", "QComboBox", "formLayout"},
    {"label_2", "QLabel", "formLayout", "Sync photos:"},
    {"combo_networkTransferMode", "QComboBox", "formLayout"},
    {"groupBox_3", "QGroupBox", "optionsLayout", "Network"},
    {"formLayout_2", "QFormLayout", "groupBox_3"},
    {"label_11", "QLabel", "formLayout_2", ""},
    {"check_enableNetwork", "QCheckBox", "formLayout_2", "Enable network connection",
     "Connect/disconnect this node from the network"},
    {"label_12", "QLabel", "formLayout_2", ""},
    {"check_networkSendDiscovery", "QCheckBox", "formLayout_2", "Send discovery broadcasts"},
    {"label_NIC", "QLabel", "formLayout_2", "Interface:"},
    {"combo_NIC", "QComboBox", "formLayout_2"},
    {"label_networkPort", "QLabel", "formLayout_2", "Port:"},
    {"spin_networkPort", "QSpinBox", "formLayout_2"},
    {"label_networkDiscoveryMode", "QLabel", "formLayout_2", "Discovery mode:"},
    {"combo_networkDiscoveryMode", "QComboBox", "formLayout_2"},
    {"label_networkMulticastGroup", "QLabel", "formLayout_2", "Multicast group:"},
    {"text_networkMulticastGroup", "QLineEdit", "formLayout_2"},
    {"label_48", "QLabel", "formLayout_2", "Max transfers:"},
    {"spin_networkMaxTransfers", "QSpinBox", "formLayout_2"},
    {"label_7", "QLabel", "formLayout_2", "Transfer size:"},
    {"spin_networkTransferSize", "QSpinBox", "formLayout_2"},
    {"label_15", "QLabel", "formLayout_2", "Node timeout:"},
    {"spin_nodeTimeout", "QSpinBox", "formLayout_2"},
};

// The form row of a widget, or -1.
int row_of(QWidget* panel, const char* name) {
    // The panel has several form layouts, so each one is asked in turn. getWidgetPosition() sets
    // the row to -1 for a widget the form doesn't hold, so the first row of 0 or more comes from
    // the widget's own form.
    auto* widget = panel->findChild<QWidget*>(name);
    for (QFormLayout* form : panel->findChildren<QFormLayout*>()) {
        int row = -1;
        QFormLayout::ItemRole role;
        form->getWidgetPosition(widget, &row, &role);
        if (row >= 0) return row;
    }
    return -1;
}

TEST_F(BrowserTest, NetworkPanelFormHoldsEveryObjectInItsPlace) {
    auto panel = std::make_unique<NodeDBWidget>();
    checkForm(panel.get(), kNetworkForm);
    // The panel is never shown in this test, so this is the size the form sets and not one given
    // by a window system.
    EXPECT_EQ(panel->size(), QSize(733, 426));

    // Form rows, in order.
    const std::pair<const char*, int> rows[] = {
        {"label_statusNetwork", 0},
        {"label_statusAddress", 1},
        {"label_statusPort", 2},
        {"label_statusNodes", 3},
        {"label_statusCameras", 4},
        {"label_statusBandwidth", 5},
        {"label_statusTransfers", 6},
        {"progress_transfers", 7},
        {"check_networkLiveviewConsumer", 0},
        {"check_networkPriorityMode", 1},
        {"combo_networkMode", 2},
        {"combo_networkTransferMode", 3},
        {"check_enableNetwork", 0},
        {"check_networkSendDiscovery", 1},
        {"combo_NIC", 2},
        {"spin_networkPort", 3},
        {"combo_networkDiscoveryMode", 4},
        {"text_networkMulticastGroup", 5},
        {"spin_networkMaxTransfers", 6},
        {"spin_networkTransferSize", 7},
        {"spin_nodeTimeout", 8},
    };
    // Row numbers start again at 0 in each of the three forms, so label_statusNetwork,
    // check_networkLiveviewConsumer and check_enableNetwork all expect 0. A row added in the
    // middle of a form shifts the numbers of those after it.
    for (const auto& [name, row] : rows)
        EXPECT_EQ(row_of(panel.get(), name), row) << name;

    // Spin boxes: range, step, suffix, alignment and correction.
    const struct {
        const char* name;
        int minimum, maximum, step;
        // The suffix carries its own leading blank, because the spin box puts it straight after
        // the number, as in "64 MB".
        const char* suffix;
    } spins[] = {{"spin_networkPort", 0, 99999, 1, ""},
                 {"spin_networkMaxTransfers", 1, 999, 1, ""},
                 {"spin_networkTransferSize", 1, 95, 1, " MB"},
                 {"spin_nodeTimeout", 5, 300, 5, " seconds"}};
    for (const auto& spin : spins) {
        // The expectations below don't print which spin box they are about; the trace adds its
        // name to each failure.
        SCOPED_TRACE(spin.name);
        auto* box = panel->findChild<QSpinBox*>(spin.name);
        EXPECT_EQ(box->minimum(), spin.minimum);
        EXPECT_EQ(box->maximum(), spin.maximum);
        EXPECT_EQ(box->singleStep(), spin.step);
        EXPECT_EQ(box->suffix(), spin.suffix);
        EXPECT_EQ(box->alignment(), Qt::AlignRight | Qt::AlignVCenter);
        // In this mode a typed number outside the range goes to the nearest bound instead of back
        // to the previous value: 2 typed into spin_nodeTimeout, whose minimum is 5, becomes 5.
        EXPECT_EQ(box->correctionMode(), QAbstractSpinBox::CorrectToNearestValue);
    }
    auto* state = panel->findChild<QLabel*>("label_statusNetwork");
    EXPECT_EQ(state->font().weight(), QFont::Bold);
    EXPECT_EQ(state->sizePolicy().horizontalPolicy(), QSizePolicy::MinimumExpanding);
    EXPECT_EQ(panel->findChild<QLabel*>("label_statusIcon")->alignment(), Qt::AlignRight | Qt::AlignVCenter);
    EXPECT_EQ(panel->findChild<QWidget*>("text_networkMulticastGroup")->sizePolicy().verticalPolicy(),
              QSizePolicy::Fixed);
    EXPECT_EQ(panel->findChild<QProgressBar*>("progress_transfers")->maximum(), 100);
    // The box starts checked, so a new panel lists nodes without a connected camera too.
    EXPECT_TRUE(panel->findChild<QCheckBox*>("checkShowAbsent")->isChecked());
    // The expected number comes from the model, so the check holds however many rows the catalogue
    // gives; what it fixes is the wording and that nothing is selected at the start.
    EXPECT_EQ(
        panel->findChild<QLabel*>("labelSelection")->text(),
        QString("%1 node(s), 0 selected").arg(panel->findChild<QTableView*>("table")->model()->rowCount()))
        << "the local node is a row";

    // Items of the setting combo boxes; the discovery modes carry their value.
    EXPECT_EQ(items(panel->findChild<QComboBox*>("combo_networkMode")),
              QStringList({"P2P", "Master", "Slave"}));
    EXPECT_EQ(items(panel->findChild<QComboBox*>("combo_networkTransferMode")),
              QStringList({"None", "All", "JPEG"}));
    auto* discovery = panel->findChild<QComboBox*>("combo_networkDiscoveryMode");
    EXPECT_EQ(items(discovery), QStringList({"Manual", "Broadcast", "Multicast"}));
    // Each item's position equals its value: Manual 0, Broadcast 1, Multicast 2. The type name is
    // checked as well, because a plain int in the item data could carry the same numbers without
    // being a DiscoveryMode.
    for (int i = 0; i < 3; ++i) {
        const QVariant data = discovery->itemData(i);
        EXPECT_STREQ(data.metaType().name(), "qm::DiscoveryMode");
        EXPECT_EQ(int(data.value<DiscoveryMode>()), i);
    }

    auto* options = panel->findChild<QToolButton*>("buttonOptions");
    EXPECT_EQ(options->popupMode(), QToolButton::InstantPopup);
    // The options are a widget placed in the menu as its first action. value(0) gives null for an
    // empty menu, where [0] would read past the end, and the cast passes that null on to the
    // assertion.
    auto* action = qobject_cast<QWidgetAction*>(options->menu()->actions().value(0));
    ASSERT_NE(action, nullptr);
    // The lookup by name starts at the panel, so it also shows that the widget in the menu still
    // belongs to the panel's object tree.
    EXPECT_EQ(action->defaultWidget(), panel->findChild<QWidget*>("optionsPanel"));
    auto* table = panel->findChild<QTableView*>("table");
    // Section 2 is the address column, the one the filter test below reads; its expected lists
    // rely on this sort order.
    EXPECT_EQ(table->horizontalHeader()->sortIndicatorSection(), 2);
    EXPECT_NE(qobject_cast<NodeDBDelegate*>(table->itemDelegate()), nullptr);
}

// Covers a DiscoveryMode both wrapped in a QVariant and streamed directly, since the two ways
// write different bytes: the QVariant puts type information ahead of the value.
TEST(DiscoveryModeValue, TravelsAsOneSignedByteAndOrdersByNumber) {
    QByteArray bytes;
    {
        // The inner block ends the writing stream before the bytes are read.
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << QVariant::fromValue(DISCOVERYMODE_Multicast);
    }
    QDataStream in(bytes);
    QVariant back;
    in >> back;
    // A failed read would leave an invalid variant, whose value is 0 and so equals Manual.
    // Multicast is 2, so such a failure can't pass here.
    EXPECT_EQ(back.value<DiscoveryMode>(), DISCOVERYMODE_Multicast);
    QByteArray raw;
    {
        QDataStream out(&raw, QIODevice::WriteOnly);
        out << DISCOVERYMODE_Broadcast;
    }
    // Broadcast is 1, so the whole output is the single byte 01. Written as a 32-bit int it would
    // take four bytes, 00 00 00 01.
    EXPECT_EQ(raw, QByteArray(1, '\x01'));
    // Manual is 0 and Multicast 2, so the result is Less. A type that QVariant can't order would
    // give Unordered.
    EXPECT_EQ(QVariant::compare(QVariant::fromValue(DISCOVERYMODE_Manual),
                                QVariant::fromValue(DISCOVERYMODE_Multicast)),
              QPartialOrdering::Less);
}

TEST_F(BrowserTest, NetworkPanelFocusChainAndCommands) {
    auto panel = std::make_unique<NodeDBWidget>();
    const QStringList expected = {
        "buttonOptions",   "buttonNode",        "buttonCleanNode", "buttonAddNode", "button_cancelTransfers",
        "checkShowAbsent", "buttonShowColumns", "buttonRefresh",   "table"};
    // The number of steps comes from the list, so a name added to it also lengthens the stretch of
    // the chain that is checked.
    EXPECT_EQ(focusChain(panel.get(), "buttonOptions", int(expected.size())), expected);

    auto* actions = panel->findChild<Actions*>();
    ASSERT_NE(actions, nullptr);
    QMenu* clean = panel->findChild<QPushButton*>("buttonCleanNode")->menu();
    EXPECT_EQ(menuTexts(clean), QStringList({"Clean selected nodes", "Clean local node", "Clean remote nodes",
                                             "Clean all nodes"}));
    // Paired by index with the menu entries above: entry 1, "Clean local node", must belong to
    // nodeCleanLocal. Keep both lists in the same order.
    void (Actions::*commands[])() = {&Actions::nodeClean, &Actions::nodeCleanLocal, &Actions::nodeCleanRemote,
                                     &Actions::nodeCleanAll};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(clean->actions()[i]->parent(), panel.get());
        // disconnect() returns true only if exactly this connection existed, so the wiring is
        // proved without running a command that changes nodes. The connection is gone afterwards,
        // so a test that triggers the entry needs a new panel.
        EXPECT_TRUE(QObject::disconnect(clean->actions()[i], &QAction::triggered, actions, commands[i])) << i;
    }
    EXPECT_TRUE(QObject::disconnect(panel->findChild<QPushButton*>("buttonAddNode"), &QPushButton::clicked,
                                    actions, &Actions::nodeAdd));
    EXPECT_TRUE(QObject::disconnect(panel->findChild<QPushButton*>("button_cancelTransfers"),
                                    &QPushButton::clicked, actions, &Actions::photoCancelTransfers));
}

TEST_F(BrowserTest, StatusBoxShowsTheNetworkAndTheGridStatistics) {
    auto panel = std::make_unique<NodeDBWidget>();
    auto text = [&](const char* name) { return panel->findChild<QLabel*>(name)->text(); };
    // Down at the start: the network pixmap, no port.
    EXPECT_EQ(text("label_statusNetwork"), "Down");
    EXPECT_EQ(text("label_statusPort"), "-");
    const QImage icon = panel->findChild<QLabel*>("label_statusIcon")->pixmap().toImage();
    // Two null images compare equal, so without this check an icon missing on both sides would
    // pass the comparison below.
    EXPECT_FALSE(icon.isNull());
    EXPECT_EQ(icon, QPixmap(":/icons/v4/network.svg").toImage());

    // A reference to the application's own statistics, not a copy: assigning to it in the loop
    // changes what the panel reads.
    gridstats_t& stats = AppContext().grid().stats;
    // One step of the test: the figures to put in, the four texts they must give and whether the
    // progress bar shows.
    struct Case {
        const char* what;
        gridstats_t stats;
        const char* nodes;
        const char* cameras;
        const char* bandwidth;
        const char* transfers;
        bool barShown;
    };
    // Left at its defaults, which the texts below expect to read as zeros.
    gridstats_t quiet;
    gridstats_t busy;
    busy.nodes_connected = 2;
    busy.nodes_pending = 1;
    busy.cameras_connected = 5;
    busy.cameras_available = 6;
    busy.cameras_lost = 1;
    // The bandwidth text starts with the sum, 1.5 + 0.25 = 1.75. Both numbers are exact in binary,
    // so rounding to two decimals can't change the result.
    busy.mbps_in = 1.5f;
    busy.mbps_out = 0.25f;
    // The total appears as the pending number and the active ones in brackets, "3 pending (1
    // active)"; with a total of 0 the text is just "-".
    busy.transfers_total = 3;
    busy.transfers_active = 1;
    busy.transfer_progress = 40;
    // The order matters, because all the steps use the same panel: the last one repeats the first
    // after the busy one, so texts or a bar left over from the transfers would fail.
    const Case cases[] = {
        {"nothing going on", quiet, "0 connected (0 pending, 0 unresponsive)",
         "0 connected (0 available, 0 lost)", "0.00 MB/sec (0.00 in, 0.00 out)", "-", false},
        {"transfers and traffic", busy, "2 connected (1 pending, 0 unresponsive)",
         "5 connected (6 available, 1 lost)", "1.75 MB/sec (1.50 in, 0.25 out)", "3 pending (1 active)",
         true},
        {"transfers done", quiet, "0 connected (0 pending, 0 unresponsive)",
         "0 connected (0 available, 0 lost)", "0.00 MB/sec (0.00 in, 0.00 out)", "-", false},
    };
    // isVisible() is false for any child of a hidden window, so the panel must be shown before the
    // bar can count as visible.
    panel->show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stats = c.stats;
        // Each signal is emitted in every step, and the texts are read straight after without a
        // tick. The panel must therefore update during the emit, and no event loop run in between
        // can change the figures.
        emit gui().nodesChanged();
        emit gui().camerasChanged();
        emit gui().bandwidthChanged();
        emit gui().transfersChanged();
        EXPECT_EQ(text("label_statusNodes"), c.nodes);
        EXPECT_EQ(text("label_statusCameras"), c.cameras);
        EXPECT_EQ(text("label_statusBandwidth"), c.bandwidth);
        EXPECT_EQ(text("label_statusTransfers"), c.transfers);
        auto* bar = panel->findChild<QProgressBar*>("progress_transfers");
        EXPECT_EQ(bar->isVisible(), c.barShown);
        // The value matters only while the bar is visible; 40 is the transfer_progress of the busy
        // figures.
        if (c.barShown) {
            EXPECT_EQ(bar->value(), 40);
        }
    }
}

TEST_F(BrowserTest, ShowAbsentUncheckedHidesNodesWithoutAConnectedCamera) {
    SeedCamera ready;
    ready.serial = "N1";
    SeedCamera busy;
    busy.serial = "N2";
    busy.status = CAMERASTATUS_Busy;
    SeedCamera disconnected;
    disconnected.serial = "N3";
    disconnected.status = CAMERASTATUS_Disconnected;
    // The cameras must be in the catalogue before the script below runs, because its UPDATE
    // statements find them by serial number and would match no row otherwise.
    seedCamera(ready);
    seedCamera(busy);
    seedCamera(disconnected);
    tick();
    // Written by another process: the grid never takes the nodes up (it would lose the cameras of
    // nodes it cannot reach); the node model reads them again.
    sqlite3Script(
        "INSERT INTO nodes (address, name, is_network) VALUES ('10.77.0.2', 'Ready node', 1), "
        "('10.77.0.3', 'Busy node', 1), ('10.77.0.4', 'Idle node', 1), ('10.77.0.5', 'Empty node', 1);"
        "UPDATE cameras SET node_id = (SELECT id FROM nodes WHERE address = '10.77.0.2') WHERE serial_number "
        "= 'N1';"
        "UPDATE cameras SET node_id = (SELECT id FROM nodes WHERE address = '10.77.0.3') WHERE serial_number "
        "= 'N2';"
        "UPDATE cameras SET node_id = (SELECT id FROM nodes WHERE address = '10.77.0.4') WHERE serial_number "
        "= 'N3';");
    // Done before the panel is built, so that its first listing already has the four nodes and can
    // serve as the one to compare with.
    gui().nodeModel()->reload();
    auto panel = std::make_unique<NodeDBWidget>();
    auto* table = panel->findChild<QTableView*>("table");
    auto addresses = [&] {
        QStringList list;
        for (int row = 0; row < table->model()->rowCount(); ++row)
            list.append(table->model()->index(row, 2).data().toString());
        list.removeAll(QString()); // the local node's address may be empty
        return list;
    };
    const QStringList all = addresses();
    // Both nodes that the filter should hide have to be listed first, or their absence after the
    // click would prove nothing.
    EXPECT_TRUE(all.contains("10.77.0.4") && all.contains("10.77.0.5"));
    auto* check = panel->findChild<QCheckBox*>("checkShowAbsent");
    check->click();
    EXPECT_EQ(addresses(), QStringList({"10.77.0.2", "10.77.0.3"}))
        << sqlite3Query("SELECT n.address, COUNT(c.id) FROM nodes n LEFT JOIN cameras c ON c.node_id = n.id "
                        "AND c.status IN ('Ready', 'Busy', 'Error') GROUP BY n.id;");
    auto* label = panel->findChild<QLabel*>("labelSelection");
    // The count comes from the model and not from the two addresses, since addresses() drops rows
    // with an empty address that the label may still count.
    EXPECT_EQ(label->text(), QString("%1 node(s), 0 selected").arg(table->model()->rowCount()));
    check->click();
    // Checking the box again must bring back the same addresses in the same order.
    EXPECT_EQ(addresses(), all);
}

} // namespace
} // namespace qm::test
