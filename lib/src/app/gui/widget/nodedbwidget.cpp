// The network panel and its editor.

#include "qm/app/gui/widget/nodedbwidget.h"

#include "qm/app/app_context.h"
#include "qm/app/app_network.h"
#include "qm/app/app_resources.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/gui_finishededit.h"
#include "qm/app/gui/gui_menus.h"
#include "qm/app/gui/model/model_nodegrid.h"
#include "qm/app/gui/widget/tablepanel.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"
#include "qm/grid/grid.h"

#include "ui_nodedbwidget.h"

#include <QAction>
#include <QHeaderView>
#include <QHostAddress>
#include <QItemSelectionModel>
#include <QMenu>
#include <QPixmap>

#include <mutex>

namespace qm {

namespace {

// The highest port a node can listen on.
constexpr int NODEDB_MaxPort = 65535;

// Shows a field's value as refused (red, the reason as its tooltip), or, with no reason, as fine.
void show_refused(QWidget* field, const QString& reason) {
    // An empty style sheet gives the field back its inherited look, and an empty tooltip shows
    // nothing, so one call both marks and unmarks.
    field->setStyleSheet(reason.isEmpty() ? QString() : QStringLiteral("color: rgb(230, 70, 60);"));
    field->setToolTip(reason);
}

// Whether the text is an IPv4 multicast address (224.0.0.0 to 239.255.255.255) in its four parts;
// a short form ("239.1.1") would name another address than the one the operator meant.
bool multicast_group_is_valid(const QString& text) {
    const QString trimmed = text.trimmed();
    QHostAddress address;
    // The protocol check matters beside the dot count: an IPv6 multicast address written with a
    // dotted tail has three dots too.
    return trimmed.count(QLatin1Char('.')) == 3 && address.setAddress(trimmed) &&
           address.protocol() == QAbstractSocket::IPv4Protocol && address.isMulticast();
}

// The order is the table's column order, since tablepanel_make_columns_menu numbers its entries by
// position: "Address", third here, is column 2. A title out of place would show or hide another
// column.
QStringList node_column_titles() {
    return {"Status",  "Name",     "Address",   "Mode",    "Cameras",    "Connected",
            "Photos",  "TX Rate",  "Bandwidth", "Latency", "Disk Space", "Memory Usage",
            "Version", "Platform", "Clock",     "Up Time"};
}

// The flag is a function-local static, so however many panels are built, the type is registered a
// single time.
void register_discovery_mode() {
    static std::once_flag once;
    std::call_once(once, [] { qRegisterMetaType<DiscoveryMode>("qm::DiscoveryMode"); });
}

// A text the combo does not hold gives index -1 and leaves the current choice as it was. The items
// must be filled in before this is called.
void set_node_combo_text(QComboBox* combo, const QString& text) {
    const int index = combo->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index >= 0) combo->setCurrentIndex(index);
}

} // namespace

// The mode travels as one signed byte; operator>> must read the same width, or what follows in the
// stream is misread.
QDataStream& operator<<(QDataStream& stream, DiscoveryMode value) {
    return stream << qint8(value);
}

QDataStream& operator>>(QDataStream& stream, DiscoveryMode& value) {
    qint8 byte = 0;
    stream >> byte;
    // Going through u8 undoes the sign of the stored byte: a mode of 200 is written as -56 and
    // read back as 200.
    value = DiscoveryMode(u8(byte));
    return stream;
}

// The order here matters: combos are filled before a choice is looked up in them, controls get
// their stored values before their signals are connected, and the table gets its model before its
// selection model is used.
NodeDBWidget::NodeDBWidget(QWidget* parent) : QWidget(parent), ui(new Ui::NodeDBWidget) {
    register_discovery_mode();
    ui->setupUi(this);
    tablepanel_options_dropdown(this, ui->buttonOptions, ui->optionsPanel);
    ui->checkShowAbsent->setChecked(true);

    ui->combo_networkMode->clear();
    // Items are added in enum order from 0, with the texts that setNetworkMode later turns back
    // into a value through GridNetworkMode_from_string.
    for (u32 mode = 0; mode < GRIDNETWORKMODE_Count; ++mode)
        ui->combo_networkMode->addItem(to_qstring(GridNetworkMode_to_string(GridNetworkMode(mode))));
    ui->combo_networkTransferMode->clear();
    for (u32 mode = 0; mode < BACKUPMODE_Count; ++mode)
        ui->combo_networkTransferMode->addItem(to_qstring(BackupMode_to_string(BackupMode(mode))));
    ui->combo_networkDiscoveryMode->clear();
    for (u32 mode = 0; mode < DISCOVERYMODE_Count; ++mode)
        ui->combo_networkDiscoveryMode->addItem(to_qstring(DiscoveryMode_to_string(DiscoveryMode(mode))),
                                                QVariant::fromValue(DiscoveryMode(mode)));

    GUIApplication* app = AppContext().gui();
    QM_ASSERT(app != nullptr);
    const Options& options = AppContext().options();

    // Set before the connections below, so loading the stored options does not run the slots that
    // write options and apply them.
    ui->check_enableNetwork->setChecked(options.enableNetwork);
    ui->check_networkSendDiscovery->setChecked(options.networkSendDiscovery);
    ui->check_networkLiveviewConsumer->setChecked(options.networkLiveviewConsumer);
    ui->check_networkPriorityMode->setChecked(options.networkPriorityMode);
    ui->spin_networkPort->setValue(options.networkPort);
    ui->spin_networkMaxTransfers->setValue(options.networkMaxTransfers);
    // The option is in bytes and the box in units of 1048576 bytes: 4194304 >> 20 shows as 4.
    // setTransferSize does the reverse.
    ui->spin_networkTransferSize->setValue(options.networkTransferSize >> 20);
    ui->spin_nodeTimeout->setValue(options.nodeTimeout);
    ui->text_networkMulticastGroup->setText(to_qstring(options.networkMulticastGroup));
    set_node_combo_text(ui->combo_networkMode, to_qstring(GridNetworkMode_to_string(options.networkMode)));
    set_node_combo_text(ui->combo_networkTransferMode,
                        to_qstring(BackupMode_to_string(options.networkTransferMode)));
    set_node_combo_text(ui->combo_networkDiscoveryMode, to_qstring(options.networkDiscoveryMode));

    // Matches the check box set above. That box is connected to the filter only further down, so
    // its first state would not reach the filter by itself.
    m_filterModel.showAbsent(true);
    m_filterModel.showPrivate(false);
    // Rows are sorted and filtered again when the source data changes, not just on this first
    // sort.
    m_filterModel.setDynamicSortFilter(true);
    m_filterModel.setSortCaseSensitivity(Qt::CaseSensitive);
    m_filterModel.sort(NODEGRIDCOLUMN_Address, Qt::AscendingOrder);

    // This sets the table's model, and with it the selection model. Connections to
    // table->selectionModel() have to come after it, because setModel() installs a new one.
    tablepanel_setup_table(ui->table, &m_filterModel, NODEGRIDCOLUMN_Address, new NodeDBDelegate(this));
    // Needs the model in place, as the header has no sections before that. With no usable saved
    // state, columns are widened to fit their titles.
    tablepanel_restore_header(ui->table->horizontalHeader(), options.nodedbState);

    // One commands object, owned by the panel, serves the node menu, the clean menu, and the add
    // and cancel buttons.
    auto* actions = new Actions(this);
    // The selected-node menu, buttonNode's drop-down and the table's context menu, keeps the commands
    // object's node selection equal to the table's selected rows.
    auto* nodeMenu = new NodeMenu(actions, this);
    ui->buttonNode->setMenu(nodeMenu);
    // Under this policy the table emits customContextMenuRequested, which the node menu answers,
    // instead of handling the event itself.
    ui->table->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(ui->table->selectionModel(), &QItemSelectionModel::selectionChanged, nodeMenu,
            &NodeMenu::setNodeSelection);
    connect(ui->table, &QWidget::customContextMenuRequested, nodeMenu, &NodeMenu::popupFromTable);
    // A model reset empties the selection without a signal. This emits selectionChanged after a
    // reset, so the node menu does not keep nodes that are no longer selected and the count label
    // follows.
    tablepanel_follow_reset(ui->table);

    tablepanel_columns_menu(this, ui->buttonShowColumns, ui->table->horizontalHeader(), node_column_titles(),
                            &NodeDBWidget::setColumnVisible);

    auto* clean = new QMenu(this);
    connect(clean->addAction(tr("Clean selected nodes")), &QAction::triggered, actions, &Actions::nodeClean);
    connect(clean->addAction(tr("Clean local node")), &QAction::triggered, actions, &Actions::nodeCleanLocal);
    connect(clean->addAction(tr("Clean remote nodes")), &QAction::triggered, actions,
            &Actions::nodeCleanRemote);
    connect(clean->addAction(tr("Clean all nodes")), &QAction::triggered, actions, &Actions::nodeCleanAll);
    // addAction() made each action a child of the menu. As children of the panel they live as long
    // as it does, and the menu still lists them.
    for (QAction* action : clean->actions())
        action->setParent(this);
    ui->buttonCleanNode->setMenu(clean);

    if (app != nullptr) {
        // The application's signals refresh the display from the current state; the slots take no
        // data from the signals and read the options, network or grid again.
        connect(app, &GUIApplication::optionsChanged, this, &NodeDBWidget::populateOptions);
        connect(app, &GUIApplication::networkChanged, this, &NodeDBWidget::updateNetwork);
        connect(app, &GUIApplication::nodesChanged, this, &NodeDBWidget::updateNodes);
        connect(app, &GUIApplication::camerasChanged, this, &NodeDBWidget::updateCameras);
        connect(app, &GUIApplication::bandwidthChanged, this, &NodeDBWidget::updateBandwidth);
        connect(app, &GUIApplication::transfersChanged, this, &NodeDBWidget::updateTransfers);
    }
    connect(ui->check_enableNetwork, &QCheckBox::toggled, this, &NodeDBWidget::enableNetwork);
    // activated and textActivated fire for the operator's choice alone, so code that refills or
    // reselects a combo does not end up in these slots.
    connect(ui->combo_networkDiscoveryMode, &QComboBox::activated, this, &NodeDBWidget::setDiscoveryMode);
    connect(ui->check_networkSendDiscovery, &QCheckBox::toggled, this, &NodeDBWidget::setSendDiscovery);
    connect(ui->check_networkLiveviewConsumer, &QCheckBox::toggled, this,
            &NodeDBWidget::setIsLiveviewConsumer);
    connect(ui->check_networkPriorityMode, &QCheckBox::toggled, this, &NodeDBWidget::setNetworkPriorityMode);
    connect(ui->combo_NIC, &QComboBox::textActivated, this, &NodeDBWidget::setNIC);
    connect(ui->combo_networkMode, &QComboBox::textActivated, this, &NodeDBWidget::setNetworkMode);
    connect(ui->combo_networkTransferMode, &QComboBox::textActivated, this, &NodeDBWidget::setTransferMode);
    if (app != nullptr) {
        // The model is looked up at each click, as it may be null at that moment. Passing this as
        // context ends the connection along with the panel.
        connect(ui->buttonRefresh, &QToolButton::clicked, this, [app] {
            if (app->nodeModel() != nullptr) app->nodeModel()->reload();
        });
    }
    connect(ui->table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &NodeDBWidget::updateSelection);
    // The label also shows the row count, which can change while the selection stays the same.
    connect(&m_filterModel, &QAbstractItemModel::rowsInserted, this, &NodeDBWidget::updateSelection);
    connect(&m_filterModel, &QAbstractItemModel::rowsRemoved, this, &NodeDBWidget::updateSelection);
    connect(ui->button_cancelTransfers, &QPushButton::clicked, actions, &Actions::photoCancelTransfers);
    // A typed value takes effect when the operator finishes it (Return, leaving the field): the node
    // never rebinds to a port or joins a group on the way. The spin arrows and keys apply at once. A
    // half-typed port left by a press on a command button stays pending, not applied.
    for (QSpinBox* spin : {ui->spin_networkMaxTransfers, ui->spin_networkTransferSize, ui->spin_nodeTimeout})
        spin->setKeyboardTracking(false);
    FinishedEdit::watch(ui->spin_networkPort);
    connect(ui->spin_networkPort, &QSpinBox::valueChanged, this, &NodeDBWidget::setPort);
    connect(ui->spin_networkMaxTransfers, &QSpinBox::valueChanged, this, &NodeDBWidget::setMaxTransfers);
    connect(ui->spin_networkTransferSize, &QSpinBox::valueChanged, this, &NodeDBWidget::setTransferSize);
    connect(ui->spin_nodeTimeout, &QSpinBox::valueChanged, this, &NodeDBWidget::setNodeTimeout);
    // editingFinished can come for a text that was not changed; setMulticastGroup compares it with
    // the stored group before applying.
    connect(ui->text_networkMulticastGroup, &QLineEdit::editingFinished, this,
            [this] { setMulticastGroup(ui->text_networkMulticastGroup->text()); });
    connect(ui->buttonAddNode, &QPushButton::clicked, actions, &Actions::nodeAdd);
    connect(ui->checkShowAbsent, &QCheckBox::toggled, &m_filterModel, &FilteredNodeModel::showAbsent);

    // The signals report later changes only, so the labels are filled once by hand.
    updateNetwork();
    updateNodes();
    updateCameras();
    updateBandwidth();
    updateTransfers();
    updateSelection();
}

// The header must be saved while ui still leads to the table. Clearing the pointer afterwards
// makes updateNetwork and saveHeaderState return early if they are called later in the teardown.
NodeDBWidget::~NodeDBWidget() {
    saveHeaderState();
    delete ui;
    ui = nullptr;
}

void NodeDBWidget::populateOptions() {
    const Options& options = AppContext().options();
    if (options.nodeTimeout != ui->spin_nodeTimeout->value()) {
        // Without the blocker, setValue would send the stored timeout back through setNodeTimeout
        // as if the operator had entered it.
        const QSignalBlocker blocker(ui->spin_nodeTimeout);
        ui->spin_nodeTimeout->setValue(options.nodeTimeout);
    }
    // No blocker is needed here: setCurrentIndex does not emit textActivated, the signal that
    // setNetworkMode listens to.
    set_node_combo_text(ui->combo_networkMode, to_qstring(GridNetworkMode_to_string(options.networkMode)));
}

// Rewrites the status labels and rebuilds the address list from the network's present state. A
// status without a case leaves the status text and icon as they were.
void NodeDBWidget::updateNetwork() {
    if (ui == nullptr) return;
    const AppNetwork& network = AppContext().network();
    switch (network.status()) {
    case NETWORK_Down:
        ui->label_statusNetwork->setText(QStringLiteral("Down"));
        ui->label_statusIcon->setPixmap(AppContext().resources().filePixmap(":/icons/v4/network.svg"));
        break;
    case NETWORK_Up:
        ui->label_statusNetwork->setText(QStringLiteral("Ready"));
        ui->label_statusIcon->setPixmap(AppContext().resources().filePixmap(":/icons/v4/status.svg"));
        break;
    case NETWORK_Binding:
        ui->label_statusNetwork->setText(QStringLiteral("Error"));
        ui->label_statusIcon->setPixmap(AppContext().resources().filePixmap(":/icons/v4/status-busy.svg"));
        break;
    default:
        break;
    }
    ui->label_statusAddress->setText(to_qstring(network.localAddress()));
    // Port 0 stands for no port to show, so a dash takes its place.
    ui->label_statusPort->setText(network.port() == 0 ? QStringLiteral("-")
                                                      : QString::number(network.port()));

    // Clearing the list loses the current choice, so it is looked up again below: the address in
    // use while the network is up, otherwise the one in the options.
    ui->combo_NIC->clear();
    const Stringarray& addresses = network.hostAddresses();
    for (u64 i = 0; i < stringarray_size(addresses); ++i)
        ui->combo_NIC->addItem(to_qstring(stringarray_get(addresses, i)));
    set_node_combo_text(ui->combo_NIC, network.status() == NETWORK_Up
                                           ? to_qstring(network.localAddress())
                                           : to_qstring(AppContext().options().networkAddress));
    updateBandwidth();
}

void NodeDBWidget::updateNodes() {
    const gridstats_t& stats = grid_stats(AppContext().grid());
    // Each arg() fills the lowest-numbered marker left, so the calls must stay in the order
    // connected, pending, unresponsive.
    ui->label_statusNodes->setText(tr("%1 connected (%2 pending, %3 unresponsive)")
                                       .arg(stats.nodes_connected)
                                       .arg(stats.nodes_pending)
                                       .arg(stats.nodes_unresponsive));
}

void NodeDBWidget::updateCameras() {
    const gridstats_t& stats = grid_stats(AppContext().grid());
    ui->label_statusCameras->setText(tr("%1 connected (%2 available, %3 lost)")
                                         .arg(stats.cameras_connected)
                                         .arg(stats.cameras_available)
                                         .arg(stats.cameras_lost));
}

void NodeDBWidget::updateBandwidth() {
    const gridstats_t& stats = grid_stats(AppContext().grid());
    // The sum is formed before rounding, so it can differ from the parts as shown: 1.004 in and
    // 1.004 out read 1.00 and 1.00, with a total of 2.01.
    ui->label_statusBandwidth->setText(tr("%1 MB/sec (%2 in, %3 out)")
                                           .arg(double(stats.mbps_in) + double(stats.mbps_out), 0, 'f', 2)
                                           .arg(double(stats.mbps_in), 0, 'f', 2)
                                           .arg(double(stats.mbps_out), 0, 'f', 2));
}

void NodeDBWidget::updateTransfers() {
    const gridstats_t& stats = grid_stats(AppContext().grid());
    // The total decides whether the bar is visible. With nothing pending, the old progress value
    // stays in the hidden bar until the next transfer sets it.
    if (stats.transfers_total != 0) {
        ui->label_statusTransfers->setText(
            tr("%1 pending (%2 active)").arg(stats.transfers_total).arg(stats.transfers_active));
        ui->progress_transfers->setValue(int(stats.transfer_progress));
        ui->progress_transfers->show();
    } else {
        ui->label_statusTransfers->setText(QStringLiteral("-"));
        ui->progress_transfers->hide();
    }
}

void NodeDBWidget::enableNetwork(bool enable) {
    Options& options = AppContext().options();
    // A value equal to the stored one ends here, so options.apply() runs for real changes only.
    // The other option setters with this comparison follow the same rule.
    if (options.enableNetwork == enable) return;
    options.enableNetwork = enable;
    options.apply();
}

void NodeDBWidget::setSendDiscovery(bool send) {
    Options& options = AppContext().options();
    if (options.networkSendDiscovery == send) return;
    options.networkSendDiscovery = send;
    options.apply();
}

void NodeDBWidget::setIsLiveviewConsumer(bool consumer) {
    Options& options = AppContext().options();
    if (options.networkLiveviewConsumer == consumer) return;
    options.networkLiveviewConsumer = consumer;
    options.apply();
}

void NodeDBWidget::setNetworkPriorityMode(bool priority) {
    Options& options = AppContext().options();
    if (options.networkPriorityMode == priority) return;
    options.networkPriorityMode = priority;
    options.apply();
}

// The address goes to the network object rather than into the options here. Choosing the same
// entry again calls setInterface again, as nothing is compared first.
void NodeDBWidget::setNIC(const QString& address) {
    String text;
    from_qstring(address, text);
    AppContext().network().setInterface(text);
}

// 65535 is passed on and 65536 is refused. A refused number stays in the box, marked, while the
// network is not told of it.
void NodeDBWidget::setPort(int port) {
    // The box takes five digits, so a port past the last one shows as refused instead of being cut.
    if (port > NODEDB_MaxPort) {
        show_refused(ui->spin_networkPort, tr("A port is a number from 0 to %1: %2 is not applied.")
                                               .arg(NODEDB_MaxPort)
                                               .arg(port));
        return;
    }
    show_refused(ui->spin_networkPort, QString());
    AppContext().network().setPort(port);
}

void NodeDBWidget::setMaxTransfers(int maxTransfers) {
    Options& options = AppContext().options();
    if (options.networkMaxTransfers == maxTransfers) return;
    options.networkMaxTransfers = maxTransfers;
    options.apply();
}

void NodeDBWidget::setTransferSize(int transferSize) {
    Options& options = AppContext().options();
    // Turns the box's units into bytes: 4 << 20 is 4194304. The largest input that stays positive
    // in s32 is 2047, giving 2146435072.
    const s32 bytes = s32(u32(transferSize) << 20);
    if (options.networkTransferSize == bytes) return;
    options.networkTransferSize = bytes;
    options.apply();
}

void NodeDBWidget::setNodeTimeout(int nodeTimeout) {
    Options& options = AppContext().options();
    if (options.nodeTimeout == nodeTimeout) return;
    options.nodeTimeout = nodeTimeout;
    options.apply();
}

// The index is ignored because the option holds the mode as text. A valid group in the field is
// taken along, so mode and group take effect in one apply(); an invalid one leaves the stored
// group alone.
void NodeDBWidget::setDiscoveryMode(int) {
    Options& options = AppContext().options();
    from_qstring(ui->combo_networkDiscoveryMode->currentText(), options.networkDiscoveryMode);
    if (multicast_group_is_valid(ui->text_networkMulticastGroup->text()))
        from_qstring(ui->text_networkMulticastGroup->text(), options.networkMulticastGroup);
    options.apply();
}

void NodeDBWidget::setMulticastGroup(const QString& group) {
    if (!multicast_group_is_valid(group)) {
        show_refused(ui->text_networkMulticastGroup,
                     tr("\"%1\" is not a multicast group: write an IPv4 address from 224.0.0.0 to "
                        "239.255.255.255. It is not applied.")
                         .arg(group));
        return;
    }
    // The mark is cleared before the comparison, so typing the stored group again after a refused
    // one also removes the red.
    show_refused(ui->text_networkMulticastGroup, QString());
    Options& options = AppContext().options();
    if (group == to_qstring(options.networkMulticastGroup)) return;
    from_qstring(group, options.networkMulticastGroup);
    options.apply();
}

void NodeDBWidget::setNetworkMode(const QString& mode) {
    String text;
    from_qstring(mode, text);
    // The text comes from the combo, which GridNetworkMode_to_string filled, so the two
    // conversions must remain inverses of each other.
    const GridNetworkMode value = GridNetworkMode_from_string(text);
    Options& options = AppContext().options();
    if (value == options.networkMode) return;
    options.networkMode = value;
    options.apply();
}

void NodeDBWidget::setTransferMode(const QString& mode) {
    String text;
    from_qstring(mode, text);
    // BackupMode_from_string has to understand the texts BackupMode_to_string put in the combo.
    const BackupMode value = BackupMode_from_string(text);
    Options& options = AppContext().options();
    if (value == options.networkTransferMode) return;
    options.networkTransferMode = value;
    options.apply();
}

void NodeDBWidget::setColumnVisible(bool visible) {
    // sender() identifies the Columns menu action and thereby the column. Called directly rather
    // than by a signal, this finds no action, changes nothing and saves nothing.
    if (tablepanel_set_column_visible(ui->table->horizontalHeader(), sender(), visible)) saveHeaderState();
}

void NodeDBWidget::updateSelection() {
    // Counts the rows that pass the filter, so hiding absent nodes lowers the number.
    const int rows = m_filterModel.rowCount();
    const int selected = tablepanel_selected_rows(ui->table);
    ui->labelSelection->setText(tr("%n node(s), %1 selected", nullptr, rows).arg(selected));
}

// Stores the header layout in the options object without calling apply(). It runs after a column
// is shown or hidden and once more from the destructor.
void NodeDBWidget::saveHeaderState() {
    if (ui == nullptr) return;
    tablepanel_save_header(ui->table->horizontalHeader(), AppContext().options().nodedbState);
}

// ---- the editor ----

NodeDBDelegate::NodeDBDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

NodeDBDelegate::~NodeDBDelegate() = default;

QWidget* NodeDBDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                      const QModelIndex& index) const {
    // Arms the single fill that setEditorData does for the new editor.
    m_populateEditor = true;
    return QStyledItemDelegate::createEditor(parent, option, index);
}

void NodeDBDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    // The view calls this again when the row's data changes while the editor is open. Filling just
    // once keeps such an update from overwriting what the operator is typing.
    if (!m_populateEditor) return;
    m_populateEditor = false;
    QStyledItemDelegate::setEditorData(editor, index);
    // Has to follow the fill: it records the value now shown, which setModelData uses to tell an
    // edit from an editor left alone.
    tablepanel_editor_filled(editor);
}

void NodeDBDelegate::setModelData(QWidget* editor, QAbstractItemModel* model,
                                  const QModelIndex& index) const {
    // Left without an edit: the name shown at opening may be stale by now.
    if (tablepanel_editor_untouched(editor)) return;
    QStyledItemDelegate::setModelData(editor, model, index);
}

} // namespace qm
