#pragma once
// qm::NodeDBWidget: the "Network" panel: a sortable table of the grid's nodes (its own
// qm::FilteredNodeModel over the application's node model), the node command buttons, a Columns menu,
// a "Show absent" filter, a status box of the local node's network (state, address, port, node and
// camera counts, bandwidth, transfers) and an Options drop-down with every setting of the local node
// and its network connection.
// - Commands go through the panel's own qm::Actions, whose node selection is the table's selected
//   rows. Each setting control writes its option and applies the options (an unchanged value writes
//   nothing); the network service and the grid take them up on their next tick. The port, transfer,
//   timeout and multicast fields take a typed value when the operator finishes it (Return, leaving
//   the field), never a value on the way; the spin boxes' arrows apply at once. A port past 65535 or
//   a multicast group that is not an IPv4 multicast address is shown red with the reason as its
//   tooltip and not applied. The header's state
//   lives in "nodedbState", stored without applying the options.
// - The status box follows the GUI application's networkChanged, nodesChanged, camerasChanged,
//   bandwidthChanged and transfersChanged signals.
// qm::NodeDBDelegate: fills an opened editor once, so a refresh of its row never overwrites what is
// being typed. GUI thread only.

#include "qm/app/gui/model/model_filterednode.h"
#include "qm/core/enums.h"

#include <QDataStream>
#include <QMetaType>
#include <QStyledItemDelegate>
#include <QWidget>

namespace Ui {
class NodeDBWidget;
}

namespace qm {

// A discovery mode travels in a data stream as one signed byte; the meta-type is "qm::DiscoveryMode".
QDataStream& operator<<(QDataStream& stream, DiscoveryMode value);
QDataStream& operator>>(QDataStream& stream, DiscoveryMode& value);

class NodeDBWidget : public QWidget {
    Q_OBJECT
public:
    // Builds the form and its menus, sets the controls from the options (writing nothing), restores
    // the header from "nodedbState" and shows the network's state. The GUI application must exist
    // (asserted).
    explicit NodeDBWidget(QWidget* parent = nullptr);
    // Saves the header state into its option, then goes.
    ~NodeDBWidget() override;

public slots:
    // Follows the options that may change elsewhere: the node timeout and the network mode.
    void populateOptions();
    // The state row with its icon, the address, the port and the interface list.
    void updateNetwork();
    void updateNodes();
    void updateCameras();
    void updateBandwidth();
    void updateTransfers();
    // The boolean settings: stored and applied only when they change.
    void enableNetwork(bool enable);
    void setSendDiscovery(bool send);
    void setIsLiveviewConsumer(bool consumer);
    void setNetworkPriorityMode(bool priority);
    // The interface of that address (its address and hardware address), through the network service.
    void setNIC(const QString& address);
    // Through the network service: nothing when it is the port in use.
    void setPort(int port);
    void setMaxTransfers(int maxTransfers);
    // Megabytes in the box, bytes in the option.
    void setTransferSize(int transferSize);
    void setNodeTimeout(int nodeTimeout);
    // Stores the chosen mode's text and the multicast group as it stands.
    void setDiscoveryMode(int index);
    void setMulticastGroup(const QString& group);
    void setNetworkMode(const QString& mode);
    void setTransferMode(const QString& mode);
    void setColumnVisible(bool visible);
    // "%n node(s), %1 selected".
    void updateSelection();

private:
    void saveHeaderState();

    Ui::NodeDBWidget* ui = nullptr;
    FilteredNodeModel m_filterModel;
};

class NodeDBDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit NodeDBDelegate(QObject* parent = nullptr);
    ~NodeDBDelegate() override;

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    // The inherited fill, once per opened editor.
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    // The inherited store, except for an editor left without an edit (tablepanel_editor_untouched).
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;

private:
    mutable bool m_populateEditor = true;
};

} // namespace qm

Q_DECLARE_METATYPE(qm::DiscoveryMode)
