// The node commands: renaming, reconnecting, adding by address, removing, the network mode, cleaning
// the download folders and fetching a node's log.

#include "qm/app/app_context.h"
#include "qm/app/app_resources.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/core/string.h"
#include "qm/grid/gridnodeactions.h"
#include "qm/grid/gridtask.h"
#include "qm/schema/schema_context.h"

#include <QInputDialog>
#include <QWidget>

namespace qm {

// Activating a node has no effect.
void Actions::nodeActivate(const QModelIndex&) {}

void Actions::nodeRename() {
    if (m_nodeSelection.mode != NODESELECTION_Single || !m_nodeSelection.nodeId.isValid()) return;
    // Copied before the prompt, which keeps processing events while open, so the new name goes to
    // the node whose old name was shown.
    const NodeId nodeId = m_nodeSelection.nodeId;
    const NodeRecord node = SchemaContext().getNode(nodeId);
    const QString initial = to_qstring(node.name);
    bool ok = false;
    const QString name =
        QInputDialog::getText(dialogParent(), QStringLiteral("Rename Node"),
                              QStringLiteral("Specify new name for node:"), QLineEdit::Normal, initial, &ok);
    // The name shown, confirmed as it stands, is no new name: a rename made meanwhile elsewhere stays.
    if (!ok || name == initial) return;
    String text;
    from_qstring(name, text);
    grid_rename_node(AppContext().grid(), nodeId, text);
}

void Actions::nodeReconnect() {
    grid_reconnect_nodes(AppContext().grid(), m_nodeSelection);
}

void Actions::nodeAdd() {
    bool ok = false;
    const QString address = QInputDialog::getText(dialogParent(), QStringLiteral("Add Node"),
                                                  QStringLiteral("Specify IP address of node:"),
                                                  QLineEdit::Normal, QString(), &ok);
    // Only cancelling stops the command. The text is passed on as typed, even when empty, with no
    // check of its form here.
    if (!ok) return;
    String text;
    from_qstring(address, text);
    AppContext().network().addManualNode(text);
}

void Actions::nodeRemove() {
    grid_remove_nodes(AppContext().grid(), m_nodeSelection);
}

void Actions::nodeSetNetworkMode(GridNetworkMode mode) {
    grid_set_network_mode(AppContext().grid(), m_nodeSelection, mode);
}

void Actions::nodeClean() {
    cleanNodes(CleanSelected);
}

void Actions::nodeCleanLocal() {
    cleanNodes(CleanLocal);
}

void Actions::nodeCleanRemote() {
    cleanNodes(CleanRemote);
}

void Actions::nodeCleanAll() {
    cleanNodes(CleanAll);
}

void Actions::nodeTransferLog() {
    grid_transfer_log(AppContext().grid(), m_nodeSelection);
}

// Turns one of the Clean constants into a concrete node selection. cleanNodes calls it before its
// dialog opens, so the nodes are fixed by the time the user answers.
NodeSelection Actions::cleanSelection(int which) {
    NodeSelection selection;
    switch (which) {
    case CleanSelected:
        return m_nodeSelection;
    case CleanLocal:
        selection.mode = NODESELECTION_Single;
        selection.nodeId = grid_local_node_id(AppContext().grid());
        return selection;
    case CleanRemote: {
        selection.mode = NODESELECTION_Multiple;
        // Returns a multiple selection with an empty list, which names no node; it must not fall
        // through to the default case, which selects every node.
        if (!m_networkNodesStatement.isPrepared()) return selection;
        DbOperation operation(m_networkNodesStatement);
        // Reads one node id per row. A failed step ends the loop just as the last row does, and
        // the ids gathered so far are returned.
        for (;;) {
            const Result<DbOperation::State> step = operation.step();
            if (!step.ok || step.value != DbOperation::RowReady) break;
            const Result<long long> id = operation.getInt64(0);
            // Skips a row whose id cannot be read; the next pass steps on to the following row, so
            // this cannot loop on the same one.
            if (!id.ok) continue;
            // A zero or negative id is added as a default NodeId and not dropped, so the list has
            // one entry for each readable row.
            selection.nodeIds.push_back(id.value > 0 ? NodeId(id.value) : NodeId());
        }
        return selection;
    }
    // Serves CleanAll and also any value not listed above, so a new constant without its own case
    // would select every node.
    default:
        selection.mode = NODESELECTION_All;
        return selection;
    }
}

} // namespace qm
