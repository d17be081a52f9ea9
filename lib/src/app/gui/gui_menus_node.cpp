// The node context menu.

#include "qm/app/app_resources.h"
#include "qm/app/gui/gui_menus.h"
#include "qm/schema/records.h"
#include "qm/schema/schema_context.h"

#include <QAbstractItemView>
#include <QIcon>

namespace qm {

// Builds the node context menu and keeps its entries in step with the node selection held by
// Actions. Slots that receive a node or a table selection first store it in Actions, then call
// updateForSelection, which reads it back and switches the entries; aboutToShow runs the same
// refresh. m_cache holds the id, kind and network flag last applied, so an unchanged selection
// leaves the entries alone. Commands go to Actions without a node argument, so the selection must
// be stored there before an entry is triggered.
NodeMenu::NodeMenu(Actions* actions, QWidget* parent) : QMenu(parent), m_actions(actions) {
    QM_ASSERT(actions != nullptr);
    clearCache();
    const auto add = [this](const char* icon, const QString& text, void (Actions::*slot)()) {
        QAction* action = addAction(QIcon(QString::fromLatin1(icon)), text);
        connect(action, &QAction::triggered, m_actions, slot);
        return action;
    };
    m_rename = add(":/icons/v4/edit-signiture.svg", tr("Rename"), &Actions::nodeRename);
    m_reconnect = add(":/icons/v4/network-wireless.svg", tr("Reconnect"), &Actions::nodeReconnect);
    m_clean = add(":/icons/v4/cross.svg", tr("Clean"), &Actions::nodeClean);
    m_remove = add(":/icons/v4/minus.svg", tr("Remove Node"), &Actions::nodeRemove);
    m_transferLog = add(":/icons/v4/drive-download.svg", tr("Transfer Log"), &Actions::nodeTransferLog);
    m_networkModeMenu = new QMenu(tr("Set Network Mode"), this);
    addMenu(m_networkModeMenu)->setIcon(QIcon(QStringLiteral(":/icons/v4/computer-network.svg")));
    // Runs after the last entry is added, since it walks the actions present at that moment. The
    // entries must start disabled: updateForSelection leaves them as they are while there is
    // neither a valid selection nor a cached one.
    disableAll();
    connect(this, &QMenu::aboutToShow, this, &NodeMenu::updateForSelection);
    updateNetworkModeMenu();
}

void NodeMenu::clearCache() {
    m_cache = Cache();
}

void NodeMenu::disableAll() {
    for (QAction* action : actions())
        action->setEnabled(false);
}

void NodeMenu::setNode(NodeId nodeId) {
    m_actions->selectNode(nodeId);
    updateForSelection();
}

void NodeMenu::setNodeSelection(const QItemSelection& selected, const QItemSelection&) {
    m_actions->selectNodeList(menu_selection_rows(sender(), selected));
    updateForSelection();
}

void NodeMenu::popupFromTable(const QPoint& pos) {
    QAbstractItemView* view = menu_popup_view(sender());
    if (view == nullptr) return;
    m_actions->selectNodeList(menu_view_rows(view));
    updateForSelection();
    popup(view->viewport()->mapToGlobal(pos));
}

void NodeMenu::updateNetworkModeMenu() {
    m_networkModeMenu->clear();
    for (const GridNetworkMode mode : {GRIDNETWORKMODE_P2P, GRIDNETWORKMODE_Master, GRIDNETWORKMODE_Slave}) {
        QAction* action = m_networkModeMenu->addAction(to_qstring(GridNetworkMode_to_string(mode)));
        // The mode travels in the action's data, where setNetworkMode reads it back through
        // sender().
        action->setData(QVariant::fromValue(mode));
        connect(action, &QAction::triggered, this, &NodeMenu::setNetworkMode);
    }
}

void NodeMenu::setNetworkMode() {
    // Without a signal from a QAction there is no mode to read, so a direct call does nothing.
    const auto* action = qobject_cast<const QAction*>(sender());
    if (action == nullptr) return;
    m_actions->nodeSetNetworkMode(action->data().value<GridNetworkMode>());
}

void NodeMenu::updateForSelection() {
    const NodeSelection& selection = m_actions->nodeSelection();
    const NodeId nodeId = selection.nodeId;
    if (!nodeId.isValid()) {
        // With no id cached the entries are off already, so they are switched only on the way from
        // a valid selection to none.
        if (m_cache.id > 0) {
            clearCache();
            disableAll();
        }
        return;
    }
    const bool single = selection.mode == NODESELECTION_Single;
    Cache next;
    next.id = nodeId.value;
    next.kind = u8(selection.mode);
    // Only a single node's own state decides entries; a node without a row is not a network node.
    next.network = single && SchemaContext().getNode(nodeId).is_network;
    if (m_cache.id == next.id && m_cache.kind == next.kind && m_cache.network == next.network) return;
    m_cache = next;

    m_clean->setEnabled(true);
    m_networkModeMenu->menuAction()->setEnabled(true);
    m_rename->setEnabled(single);
    // A single local node gives false: Clean and Rename are on, Reconnect, Remove Node and
    // Transfer Log off. A selection of several nodes gives true whatever the nodes are, and only
    // Rename is off.
    const bool remote = !single || next.network;
    m_reconnect->setEnabled(remote);
    m_remove->setEnabled(remote);
    m_transferLog->setEnabled(remote);
}

} // namespace qm
