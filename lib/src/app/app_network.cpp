// The node network service: the local address, the incoming endpoint and the update that keeps them.
#include "qm/app/app_network.h"

#include "app/app_qstring.h"
#include "qm/app/app_resources.h"
#include "qm/app/app_options.h"
#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/logtext.h"
#include "qm/core/stringarray.h"
#include "qm/grid/grid.h"
#include "qm/grid/gridfields.h"
#include "qm/grid/gridnode.h"
#include "qm/schema/schema_context.h"

#include <QNetworkInterface>

#include <zmq.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace qm {

namespace {

// The slack is 268435456 bytes, added to the transfer size by maxMessageSize. The s64 cast keeps
// that sum in 64 bits.
constexpr s64 k_max_message_slack = s64(256) << 20; // bytes beyond networkTransferSize

} // namespace

// ---- interfaces ----

NetworkInterfaceProvider::~NetworkInterfaceProvider() = default;

// Lists the interfaces anew at each call, so a card that went down shows at the next check.
// Interfaces that are down and addresses that are not IPv4 are listed too: chooseAddress and
// isAddressUp filter for themselves, while findMacAddress also accepts an interface that is down.
QList<NetworkInterfaceEntry> NetworkInterfaceProvider::interfaces() const {
    QList<NetworkInterfaceEntry> out;
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        NetworkInterfaceEntry entry;
        entry.index = iface.index();
        entry.name = iface.humanReadableName();
        entry.hardwareAddress = iface.hardwareAddress();
        entry.isUp = iface.flags().testFlag(QNetworkInterface::IsUp);
        entry.isLoopback = iface.flags().testFlag(QNetworkInterface::IsLoopBack);
        for (const QNetworkAddressEntry& address : iface.addressEntries())
            entry.addresses.append(address.ip());
        out.append(entry);
    }
    return out;
}

// ---- life cycle ----

AppNetwork::AppNetwork(Options& options, grid_t& grid, const ProductVersion& version,
                       const string_t& versionText, const NetworkInterfaceProvider* interfaces)
    : m_options(options), m_grid(grid), m_version(version), m_versionText(versionText),
      m_interfaces(interfaces ? interfaces : &m_systemInterfaces) {
    timer_init(m_updateTimer);
    // A failure here is only logged. The context then stays null, and open and connectNode return
    // before they make a socket.
    m_context = zmq_ctx_new();
    if (!m_context)
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "failed to open network: %s", strerror(errno));
}

// The order matters: zmq_ctx_term waits until every socket of the context is closed, so the
// incoming endpoint and the node sockets must go first. The status is expected to be Down already;
// otherwise close runs here as well.
AppNetwork::~AppNetwork() {
    QM_ASSERT_AS(m_status == NETWORK_Down, "m_status == NETWORK_Down");
    if (m_status != NETWORK_Down) close();
    // A node socket still open (its node was never disconnected) would hold the context's end.
    for (auto& entry : m_pushSockets)
        closePushSocket(entry.second);
    m_pushSockets.clear();
    if (m_context) zmq_ctx_term(m_context);
    timer_term(m_updateTimer);
}

// A transfer size of zero or less counts as zero. With 1048576 bytes configured the bound is
// 1048576 + 268435456 = 269484032 bytes. update compares this value with the one stored at the
// last open.
s64 AppNetwork::maxMessageSize() const {
    return s64(m_options.networkTransferSize > 0 ? m_options.networkTransferSize : 0) + k_max_message_slack;
}

// ---- update ----

void AppNetwork::update() {
    if (!m_options.enableNetwork) {
        // m_enabled makes the shutdown happen once: later updates with the network switched off
        // find it false and do nothing. openAt sets it as well, so an endpoint opened directly
        // through openAt is closed here too when the option is off.
        if (m_enabled) {
            m_enabled = false;
            close();
        }
        return;
    }
    m_enabled = true;

    // A changed transfer size changes the size bound, which ZeroMQ takes only when the endpoint
    // opens: the endpoint opens again as for a changed port.
    if (m_status == NETWORK_Up && m_port == m_options.networkPort &&
        string_eq(m_localAddress, m_options.networkAddress) && m_boundMessageSize == maxMessageSize()) {
        // The settings still match, but the interface may have lost the address since the bind.
        // This is checked at every update, because a bound socket does not report it.
        if (!isAddressUp(m_localAddress)) {
            // The next update chooses and binds again.
            m_enabled = false;
            close();
        }
        return;
    }

    String chosen;
    // Without a usable address nothing changes: an endpoint that is already open stays open, and
    // the next update tries again.
    if (!chooseAddress(m_options.networkMACAddress, chosen)) return;
    // A configured address that is up wins over the chosen one. Only an empty address or one that
    // is down is replaced, and the option then holds the address really used, so the comparison
    // above matches at the next update.
    if (!isAddressUp(m_options.networkAddress)) m_options.networkAddress = chosen;
    openAt(m_options.networkAddress, m_options.networkPort);
}

void AppNetwork::openAt(const string_t& address, int port) {
    m_enabled = true;
    // What already waits on an endpoint about to close is served first.
    if (m_status == NETWORK_Up) readMessages(0, TimeUnit::Zero);
    // These members change only after the read above: messages handled there are still checked
    // against the old local address. m_boundEndpoint keeps the old endpoint until closeIncoming
    // has unbound it.
    m_port = port;
    m_localAddress = address;
    string_format(m_localEndpoint, "tcp://%s:%d", string_cstr(m_localAddress), m_port);
    open();
}

// Replaces the incoming socket by one bound to m_localEndpoint. The status stays Binding on every
// failure after this point, and since update skips its work only for Up, each later update tries
// again.
void AppNetwork::open() {
    if (!m_context) return;
    m_status = NETWORK_Binding;
    m_ignoredEndpoints.clear();
    // The old socket goes first; when only the message size changed, the new one binds to the very
    // same endpoint.
    closeIncoming();

    void* socket = zmq_socket(m_context, ZMQ_PULL);
    if (!socket) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "failed to open network router socket: %s - %s",
                   string_cstr(m_localEndpoint), zmq_strerror(zmq_errno()));
        return;
    }
    // With no linger, closing the socket drops what is pending, so ending the context does not
    // wait for it.
    int linger = 0;
    if (zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof(linger)) != 0)
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "failed to set linger socket option: %d %s",
                   zmq_errno(), zmq_strerror(zmq_errno()));
    // A peer cannot make this node hold more than one photo piece and its fields: a larger message
    // ends that peer's connection only.
    const int64_t maxSize = maxMessageSize();
    if (zmq_setsockopt(socket, ZMQ_MAXMSGSIZE, &maxSize, sizeof(maxSize)) != 0)
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "failed to set message size socket option: %d %s",
                   zmq_errno(), zmq_strerror(zmq_errno()));
    // Stored even when the option was refused. Otherwise update would see a different size each
    // time and open the endpoint again at every call.
    m_boundMessageSize = maxSize;

    int bound = zmq_bind(socket, string_cstr(m_localEndpoint));
    // ZeroMQ releases a closed endpoint on its own thread: the endpoint this service itself closed a
    // moment ago is given that moment before it counts as taken.
    for (int retry = 0; bound != 0 && zmq_errno() == EADDRINUSE && retry < 20 &&
                        string_eq(m_localEndpoint, m_lastClosedEndpoint);
         ++retry) {
        // At most 20 waits of 5 ms, so this blocks the caller for about 100 ms. An endpoint held
        // by another program differs from m_lastClosedEndpoint, unless this service held it last,
        // and then fails at once.
        time_sleep(5, TimeUnit::Milliseconds);
        bound = zmq_bind(socket, string_cstr(m_localEndpoint));
    }
    if (bound != 0) {
        // The error number is taken before the log calls, which may overwrite it.
        const int error = zmq_errno();
        // Updates repeat the bind for as long as it fails, so an endpoint is reported once and
        // again only after another endpoint failed, a bind succeeded or the service closed.
        if (string_ne(m_localEndpoint, m_lastFailedEndpoint)) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "failed to bind network router socket: %s - %s",
                       string_cstr(m_localEndpoint), zmq_strerror(error));
            m_lastFailedEndpoint = m_localEndpoint;
        }
        zmq_close(socket);
        return;
    }
    m_incoming = socket;
    m_boundEndpoint = m_localEndpoint;
    // Cleared on success, so that a later failure on this same endpoint is logged again.
    m_lastFailedEndpoint = "";
    m_status = NETWORK_Up;
    String mac;
    int index = 0;
    if (findMacAddress(m_localAddress, mac, index)) {
        m_macAddress = mac;
        m_interfaceIndex = index;
    }
    // The grid is told only after the bind succeeded, so it is not given an endpoint on which
    // nobody listens.
    grid_set_local_address(m_grid, m_localAddress, m_localEndpoint);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "waiting for GRID client connection on: %s",
               string_cstr(m_localEndpoint));
}

void AppNetwork::closeIncoming() {
    if (!m_incoming) return;
    log_print(LOGLEVEL_Info, LOGCATEGORY_Network, "closed endpoint for GRID client connections");
    // Unbinds m_boundEndpoint, not m_localEndpoint: during openAt the latter already names the new
    // endpoint.
    zmq_unbind(m_incoming, string_cstr(m_boundEndpoint));
    zmq_close(m_incoming);
    // close leaves this value alone, so opening the same endpoint again after a full close still
    // gets the retries in open.
    m_lastClosedEndpoint = m_boundEndpoint;
    m_incoming = nullptr;
}

// Takes the service down: node sockets first, then the incoming one, then the state that describes
// them. grid_node_disconnect reaches closeNodeSocket, which erases the node's entry from
// m_pushSockets, and the assertion checks that this happened.
void AppNetwork::close() {
    for (NodeId id : SchemaContext().findNetworkNodeIds()) {
        gridnode_t* node = grid_node_by_id(m_grid, id);
        if (!node || !m_pushSockets.count(node)) continue;
        grid_node_disconnect(m_grid, node);
        QM_ASSERT_AS(m_pushSockets.count(node) == 0, "node->socket == nullptr");
    }
    // Nodes that lost their rows still hold sockets: they are closed too.
    while (!m_pushSockets.empty()) {
        // The loop takes the first entry anew each time, because disconnecting erases from the map
        // and would invalidate an iterator. An entry that is still there afterwards is removed by
        // hand, so every pass shrinks the map and the loop ends.
        gridnode_t* node = const_cast<gridnode_t*>(m_pushSockets.begin()->first);
        grid_node_disconnect(m_grid, node);
        if (m_pushSockets.count(node)) {
            closePushSocket(m_pushSockets[node]);
            m_pushSockets.erase(node);
        }
    }
    m_heldPings.clear();
    closeIncoming();
    m_status = NETWORK_Down;
    m_interfaceIndex = 0;
    m_port = 0;
    m_localAddress = "";
    m_localEndpoint = "";
    m_lastFailedEndpoint = "";
    m_macAddress = "";
    m_ignoredEndpoints.clear();
}

// Drops what was remembered about peers: warnings, the accepted version text, held pings and the
// node list. Call it after close; while a node socket is open it does nothing.
void AppNetwork::forgetPeers() {
    QM_ASSERT_AS(m_pushSockets.empty(), "m_pushSockets.empty()");
    if (!m_pushSockets.empty()) return;
    m_ignoredEndpoints.clear();
    string_term(m_compatibleVersion);
    m_rejectedSenders.clear();
    m_unaddressedSenders.clear();
    {
        // logthrottle_pass works on this same table when handleMessage reports stale messages, so
        // it is cleared under its own lock.
        std::lock_guard<std::mutex> lock(m_peerWarnings.lock);
        m_peerWarnings.senders.clear();
    }
    m_refusedNodes.clear();
    m_heldPings.clear();
    m_networkNodeIds.clear();
    // The stamp must go together with the list. With the old stamp kept, service would take the
    // emptied list as current and reconnect no node until the next write to the catalogue.
    m_networkNodeStamp = DbStamp{};
}

// ---- the local address ----

bool AppNetwork::chooseAddress(const string_t& macAddress, string_t& address) {
    string_copy(address, empty_string());
    // Refilled on each call with every usable address, including link-local ones, even when no
    // address is chosen in the end.
    stringarray_clear(m_hostAddresses);
    const QHostAddress linkLocalNet(QStringLiteral("169.254.0.0"));
    const QHostAddress virtualNet(QStringLiteral("192.168.56.0"));
    const QString wantedMac = to_qstring(macAddress);

    QString general, mac, tunnel, virtualMachine, linkLocal;
    const QList<NetworkInterfaceEntry> list = m_interfaces->interfaces();
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Network, "found %d network interfaces to check",
               int(list.size()));
    for (const NetworkInterfaceEntry& iface : list) {
        // Named byte arrays keep the text alive for the log calls below, which take raw pointers
        // into it.
        const QByteArray hw = iface.hardwareAddress.toUtf8();
        const QByteArray name = iface.name.toUtf8();
        for (const QHostAddress& ip : iface.addresses) {
            const QString text = ip.toString();
            const QByteArray textBytes = text.toUtf8();
            if (ip.isLoopback() || ip.protocol() != QAbstractSocket::IPv4Protocol ||
                ip == QHostAddress(QHostAddress::LocalHost)) {
                log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Network,
                           "ignoring host address (unusable): %s (%s, %s)", textBytes.constData(),
                           hw.constData(), name.constData());
                continue;
            }
            if (!iface.isUp) {
                log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Network,
                           "ignoring host address (down):     %s (%s, %s)", textBytes.constData(),
                           hw.constData(), name.constData());
                continue;
            }
            stringarray_append(m_hostAddresses, to_string_qm(text));
            if (ip.isInSubnet(linkLocalNet, 16)) {
                if (linkLocal.isEmpty()) linkLocal = text;
            } else if (ip.isInSubnet(virtualNet, 24)) {
                if (virtualMachine.isEmpty()) virtualMachine = text;
            } else if (!iface.hardwareAddress.isEmpty()) {
                if (general.isEmpty()) general = text;
                if (mac.isEmpty() && !wantedMac.isEmpty() &&
                    iface.hardwareAddress.compare(wantedMac, Qt::CaseInsensitive) == 0)
                    mac = text;
            } else if (tunnel.isEmpty()) {
                tunnel = text;
            }
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Network,
                       "checking host address (up):       %s (%s, %s)%s%s%s%s", textBytes.constData(),
                       hw.constData(), name.constData(), general == text ? "+" : "",
                       virtualMachine == text ? "v" : "", tunnel == text ? "t" : "", mac == text ? "*" : "");
        }
    }

    QString result;
    if (!mac.isEmpty()) {
        result = mac;
    } else if (wantedMac.isEmpty()) {
        if (!general.isEmpty()) {
            result = general;
        } else if (!tunnel.isEmpty()) {
            result = tunnel;
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network,
                       "local IP address is on an interface without a hardware address (VPN or tunnel): %s",
                       tunnel.toUtf8().constData());
        } else if (!virtualMachine.isEmpty()) {
            result = virtualMachine;
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network,
                       "local IP address indicates possible virtual machine network: %s",
                       virtualMachine.toUtf8().constData());
        } else if (!linkLocal.isEmpty()) {
            result = linkLocal;
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network,
                       "local IP address indicates possible problem with network connectivity: %s",
                       linkLocal.toUtf8().constData());
        }
    }
    if (result.isEmpty()) return false;
    string_copy(address, to_string_qm(result));
    return true;
}

bool AppNetwork::isAddressUp(const string_t& address) {
    // An empty address means none was configured yet, so it returns before the error is logged.
    if (string_is_empty(address)) return false;
    const QHostAddress wanted(to_qstring(address));
    for (const NetworkInterfaceEntry& iface : m_interfaces->interfaces()) {
        if (!iface.isUp) continue;
        for (const QHostAddress& ip : iface.addresses)
            if (!wanted.isNull() && ip.isEqual(wanted)) return true;
    }
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "network interface is down: %s", string_cstr(address));
    return false;
}

bool AppNetwork::findMacAddress(const string_t& address, string_t& macAddress, int& interfaceIndex) {
    const QHostAddress wanted(to_qstring(address));
    if (wanted.isNull()) return false;
    for (const NetworkInterfaceEntry& iface : m_interfaces->interfaces()) {
        for (const QHostAddress& ip : iface.addresses) {
            if (!ip.isEqual(wanted)) continue;
            interfaceIndex = iface.index;
            // An interface without a hardware address still counts as found and gives an empty MAC
            // address.
            string_copy(macAddress, to_string_qm(iface.hardwareAddress));
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "MAC address: %s (%s)", string_cstr(macAddress),
                       string_cstr(address));
            return true;
        }
    }
    return false;
}

void AppNetwork::setInterface(const string_t& address) {
    String mac;
    int index = 0;
    if (!findMacAddress(address, mac, index)) return;
    // Both values are compared, so choosing the current interface again does not apply the
    // options. An empty MAC address stored here makes chooseAddress pick by class.
    if (string_eq(m_options.networkAddress, address) && string_eq(m_options.networkMACAddress, mac)) return;
    m_options.networkAddress = address;
    m_options.networkMACAddress = mac;
    m_options.apply();
}

void AppNetwork::setPort(int port) {
    // Compared with the port in use, not with the option; after close that is 0. The socket is not
    // touched here: update sees the changed option and opens the endpoint again.
    if (port == m_port) return;
    m_options.networkPort = port;
    m_options.apply();
}

// ---- warned senders ----

bool WarnedSenders::first(const std::string& key) {
    if (m_keys.count(key) != 0) return false;
    // Keys come from the network, so the set is bounded. Once it is full, known and new keys alike
    // return false, and the notice below is logged once until clear.
    if (m_keys.size() < NETWORK_MaxWarnedSenders) {
        m_keys.insert(key);
        return true;
    }
    if (!m_full) {
        m_full = true;
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network,
                   "%zu GRID senders warned about: further ones are dropped without a warning",
                   NETWORK_MaxWarnedSenders);
    }
    return false;
}

void WarnedSenders::clear() {
    m_keys.clear();
    m_full = false;
}

// ---- versions ----

bool AppNetwork::isCompatibleVersion(const msgdata_t* data, const string_t& endpoint) {
    static const string_t unknown = QM_STATIC_STRING("unknown");
    string_t text = unknown;
    if (data) msgdata_find_str_ref(data, nullptr, GRIDFIELD_NetworkVersion, text);
    // Every message of a peer carries the same text: the one last found compatible is not parsed again.
    if (string_not_empty(m_compatibleVersion) && string_eq(text, m_compatibleVersion)) return true;
    ProductVersion peer;
    const bool parsed = productversion_parse(peer, text);
    // Only the major number decides: a peer with major 2 and minor 9 suits a node with major 2 and
    // minor 1, one with major 3 does not. Text that cannot be parsed is refused.
    if (parsed && peer.major == m_version.major) {
        m_compatibleVersion = text;
        return true;
    }
    const std::string key(string_cstr(endpoint), string_length(endpoint));
    if (m_ignoredEndpoints.first(key)) {
        if (parsed)
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Network,
                       "ignoring v%d GRID node at: %s (incompatible version %s)", int(peer.major),
                       loggable(endpoint).c_str(), loggable(text).c_str());
        else
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "ignoring GRID node at: %s (version unknown)",
                       loggable(endpoint).c_str());
    }
    return false;
}

} // namespace qm
