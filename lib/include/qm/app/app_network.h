#pragma once
// The node network service: picks the local address this node announces, binds the incoming ZeroMQ
// endpoint (PULL) on that address and the grid port, keeps one outgoing PUSH socket per connected
// node, and moves grid messages between the sockets and the grid's message node.
// - One object, owned by the application context; every operation runs on the thread that runs the
//   application logic (the grid's thread). ZeroMQ carries the bytes on its own I/O thread.
// - Sends never block (ZMQ_DONTWAIT, ZMQ_IMMEDIATE, linger 0); reads happen inside the logic tick,
//   within the time the tick may wait.
// - Everything received is outside input: a message is checked whole (msg_is_valid), its sender's
//   announced address must be the address the bytes came from, and it must fit the size bound,
//   before any field of it is read.

#include "qm/core/base.h"
#include "qm/core/logtext.h"
#include "qm/core/msg.h"
#include "qm/core/productversion.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"
#include "qm/core/time.h"
#include "qm/db/sqlite.h"
#include "qm/schema/recordid.h"

#include <QHostAddress>
#include <QList>
#include <QString>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct zmq_pollitem_t;

namespace qm {

class Options;
class grid_t;
struct gridnode_t;
struct msgsocket_t;
struct NodeSendQueue; // the bytes of a node's larger messages ZeroMQ still holds (app_network_nodes.cpp)

enum NetworkStatus : u8 {
    NETWORK_Down = 0,    // no incoming endpoint
    NETWORK_Up = 1,      // incoming endpoint bound
    NETWORK_Binding = 2, // a bind is under way or has failed
};

// The senders one kind of warning was logged for, once each. Outside input chooses them (any
// address a datagram claims, every port of a host), so at most NETWORK_MaxWarnedSenders are kept:
// past that no sender counts as new — nothing more is kept or logged for new ones, their messages
// are still dropped — and the first one turned away is told in a Warning.
constexpr size_t NETWORK_MaxWarnedSenders = 1024;

class WarnedSenders {
public:
    // True the first time `key` is met while there is room (the caller then logs its warning).
    bool first(const std::string& key);
    void clear();
    size_t size() const { return m_keys.size(); }

private:
    std::unordered_set<std::string> m_keys;
    bool m_full = false;
};

// One network interface as the address choice sees it.
struct NetworkInterfaceEntry {
    int index = 0;
    QString name;            // human-readable name
    QString hardwareAddress; // "" when the interface has none (tunnels)
    bool isUp = false;
    bool isLoopback = false;
    QList<QHostAddress> addresses;
};

// Where the interfaces come from: the system's (QNetworkInterface), or a test's list.
class NetworkInterfaceProvider {
public:
    virtual ~NetworkInterfaceProvider();
    virtual QList<NetworkInterfaceEntry> interfaces() const;
};

class AppNetwork {
public:
    // Creates the ZeroMQ context ("failed to open network: %s" when it cannot: nothing is ever bound
    // then). The options, grid, version and interfaces are the caller's and must outlive the object;
    // a null provider means the system's interfaces.
    AppNetwork(Options& options, grid_t& grid, const ProductVersion& version, const string_t& versionText,
               const NetworkInterfaceProvider* interfaces = nullptr);
    AppNetwork(const AppNetwork&) = delete;
    AppNetwork& operator=(const AppNetwork&) = delete;
    // The service must be closed (reported otherwise, and closed here).
    virtual ~AppNetwork();

    // ---- the incoming endpoint ----

    // Applies the network options: closes when networking is off; otherwise keeps a bound endpoint
    // whose address is still up and whose size bound still follows networkTransferSize, or chooses
    // an address (storing it in networkAddress when that is not up) and binds
    // "tcp://<address>:<port>" (serving first what waits on the endpoint it replaces).
    void update();
    // Binds the incoming endpoint; a bind failure is logged once per endpoint (status Binding).
    void open();
    // Disconnects every network node and closes the incoming endpoint (status Down).
    void close();
    // The address to announce: the configured MAC address's interface, else the first interface with
    // a hardware address, else a tunnel, a host-only virtual machine or a link-local address (each
    // with its Warning). False when none is usable (or the configured MAC address has none).
    bool chooseAddress(const string_t& macAddress, string_t& address);
    // Whether an up interface holds the address ("network interface is down: %s" when not).
    bool isAddressUp(const string_t& address);
    bool findMacAddress(const string_t& address, string_t& macAddress, int& interfaceIndex);
    // The node panel's choices: store networkAddress / networkMACAddress (or networkPort) and apply
    // the options when they change.
    void setInterface(const string_t& address);
    void setPort(int port);

    // ---- node connections ----

    // On every logic tick: the 5-second update, then (while Up) reading for the budget, reconnecting
    // Disconnected nodes and dropping unresponsive ones. `extra` poll items (the caller's other
    // inputs) are waited on in the same poll; the read returns as soon as one of them is ready, with
    // its revents set.
    void service(s64 budget, TimeUnit unit, zmq_pollitem_t* extra = nullptr, int numExtra = 0);
    // Serves every message that waits on the incoming socket, whatever the budget, then waits for
    // more until the budget is spent (the budget bounds only the wait). Reading that goes on without
    // a pause ends after 100 ms; what still waits is read at the next call, nothing is dropped.
    void readMessages(s64 budget, TimeUnit unit, zmq_pollitem_t* extra = nullptr, int numExtra = 0);
    // Checks one received message and delivers it to the grid. The message must have passed
    // msg_is_valid (the read loop checks it) and be writable. `peerAddress` is the address the bytes
    // came from (ZeroMQ's "Peer-Address"); a message naming another sender is dropped.
    void handleMessage(msg_t* msg, const string_t& peerAddress);
    // Opens the node's PUSH socket from the local address to the endpoint and connects it to the
    // grid node (Pending, ping). False for the local node, the own address, the same endpoint again
    // or a ZeroMQ failure; false too, with one Warning per node, for a node whose address is no IPv4
    // address or an endpoint that is not on that address.
    // Virtual so that a test can record the connections instead of making them.
    virtual bool connectNode(gridnode_t* node, const string_t& endpoint);
    bool isNodeConnected(const gridnode_t* node, const string_t& endpoint) const;
    // The send function of every node's message socket (userctx: the node).
    static bool sendToNode(msgsocket_t& socket, const msg_t* msg, void* userctx);
    // The close function of every node's message socket.
    static void closeNodeSocket(gridnode_t& node);
    // The user's manual addition of a node by address.
    void addManualNode(const string_t& address);
    // The discovery check of a peer's version text: same major version as this program. An
    // incompatible endpoint is logged once until the endpoint is opened again.
    bool isCompatibleVersion(const msgdata_t* data, const string_t& endpoint);

    // ---- discovery ----

    // Fills the locked builder with this node's NetworkDiscovery message (timestamp, address,
    // endpoint, version, network mode) and gives it through `out`; false (out null) on any failure.
    bool buildDiscovery(msgbuilder_t& builder, msg_t** out);
    // Handles one received datagram's message, which must have passed msg_is_valid. `senderAddress`
    // is the address the datagram came from: a datagram naming another sender is dropped (one
    // Warning per sender). A compatible peer is added to the grid and connected to.
    void handleDiscovery(const msg_t* msg, const string_t& senderAddress);

    // ---- queries ----

    NetworkStatus status() const { return m_status; }
    int interfaceIndex() const { return m_interfaceIndex; }
    int port() const { return m_port; }
    const String& localAddress() const { return m_localAddress; }
    const String& localEndpoint() const { return m_localEndpoint; }
    // The process's one ZeroMQ context (the external API's sockets live in it too); null when it
    // could not be made.
    void* zmqContext() const { return m_context; }
    const String& macAddress() const { return m_macAddress; }
    const Stringarray& hostAddresses() const { return m_hostAddresses; }
    // The largest message accepted from a peer: networkTransferSize + 256 MiB.
    s64 maxMessageSize() const;

protected:
    // Binds the incoming endpoint on `address` and `port` as update() binds the address it chooses,
    // without the choice: for a test's loopback address, which the choice never takes.
    void openAt(const string_t& address, int port);
    // Forgets what the service learned of peers while it ran: the senders and nodes warned about
    // once, the endpoints found incompatible, the version text found compatible, the per-peer
    // warning throttle, the held pings and the network node ids read. The incoming endpoint stays
    // bound; node sockets must be closed first (reported otherwise, and nothing is forgotten).
    void forgetPeers();

private:
    void closeIncoming();
    // Whether this node may dial the node at the endpoint: its address is an IPv4 address and the
    // endpoint lies on it. A refusal is logged once per node.
    bool mayDial(const gridnode_t& node, const string_t& endpoint);
    // Sends the held connect pings whose connection has come up since.
    void sendHeldPings();
    // Serves the messages that wait, in one catalogue batch, until none waits or the slice ends;
    // true when the slice ended.
    bool readWaiting(timer_t& slice);
    // Receives one message when one waits; false when nothing was received.
    bool readOne();
    // The bytes of a peer that are no message: the peer's node (by the address the bytes came from)
    // is disconnected.
    void dropCorrupt(const string_t& peerAddress);

    Options& m_options;
    grid_t& m_grid;
    const ProductVersion& m_version;
    String m_versionText;
    NetworkInterfaceProvider m_systemInterfaces;
    const NetworkInterfaceProvider* m_interfaces;

    NetworkStatus m_status = NETWORK_Down;
    bool m_enabled = false;
    void* m_context = nullptr;
    void* m_incoming = nullptr;
    int m_interfaceIndex = 0;
    int m_port = 0;
    String m_localAddress;
    String m_localEndpoint;
    String m_lastFailedEndpoint;
    String m_boundEndpoint;      // what the incoming socket is bound to
    String m_lastClosedEndpoint; // the incoming endpoint closed last (ZeroMQ may still hold it briefly)
    String m_macAddress;
    Stringarray m_hostAddresses;
    timer_t m_updateTimer{};
    WarnedSenders m_ignoredEndpoints;   // endpoints of an incompatible version, told once
    String m_compatibleVersion;         // the version text last found compatible
    WarnedSenders m_rejectedSenders;    // addresses warned about once
    WarnedSenders m_unaddressedSenders; // addresses warned about once
    logthrottle_t m_peerWarnings;       // per-message warnings, at most one a minute per peer and kind
    std::unordered_set<std::string> m_refusedNodes; // node addresses warned about once
    // The ping that met a connection not yet up, per node: it leaves once the connection is.
    std::unordered_map<gridnode_t*, std::vector<u8>> m_heldPings;
    s64 m_boundMessageSize = 0; // the size bound the incoming socket was opened with
    // Each connected node's PUSH socket, and the bytes of its larger messages that ZeroMQ still
    // holds (handed to the socket, not yet written to the connection): at most a bound of them
    // queue for one node, so a peer that stops reading cannot take this node's memory.
    struct PushSocket {
        void* socket = nullptr;
        NodeSendQueue* queue = nullptr;
    };
    std::unordered_map<const gridnode_t*, PushSocket> m_pushSockets;
    // Closes a node's PUSH socket (the messages it still holds are dropped) and lets go of its queue.
    static void closePushSocket(PushSocket& push);
    int m_lastReadError = 0;
    // The ids of the network nodes rows, read again only when the catalogue changed (its stamp).
    std::vector<NodeId> m_networkNodeIds;
    DbStamp m_networkNodeStamp;
};

} // namespace qm
