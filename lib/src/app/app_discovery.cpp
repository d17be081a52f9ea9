// Node discovery: the UDP socket on the grid port, the datagram every 5 seconds and the datagrams
// of the other nodes.
#include "qm/app/app_discovery.h"

#include "app/app_qstring.h"
#include "qm/app/app_network.h"
#include "qm/app/app_options.h"
#include "qm/app/platform.h"
#include "qm/core/log.h"
#include "qm/core/memory.h"
#include "qm/grid/grid.h"

#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QUdpSocket>

#include <new>

namespace qm {

namespace {

// Lets the nodes of a grid find each other over UDP, with one socket that both sends this node's
// datagram and receives those of others. apply takes over the options and replaces the socket when
// a setting that matters has changed. tick closes it while the network is down and otherwise, once
// per timer period, opens it if needed and sends. Incoming datagrams arrive through Qt's readyRead
// signal, must each hold one whole message, and then go to the network object.
constexpr s64 k_send_period_seconds = 5;
// Set on the messages sent from here; a received message that carries it is left out of the trace
// log.
constexpr u32 k_untraced_flag = 2;

} // namespace

DiscoveryManager* DiscoveryManager::create(Options& options, AppNetwork& network, grid_t& grid) {
    void* block = memory_alloc(sizeof(DiscoveryManager), alignof(DiscoveryManager), make_tag("dsc"), 0);
    if (!block) return nullptr;
    // Ties the destructor to the block, so the manager is ended with memory_free, as
    // AppContextGlobal does, and not with delete.
    memory_set_atfree(block, &DiscoveryManager::destroy, nullptr);
    return new (block) DiscoveryManager(options, network, grid);
}

void DiscoveryManager::destroy(void* block, void*) {
    static_cast<DiscoveryManager*>(block)->~DiscoveryManager();
}

DiscoveryManager::DiscoveryManager(Options& options, AppNetwork& network, grid_t& grid)
    : QObject(nullptr), m_options(options), m_network(network), m_grid(grid) {
    timer_init(m_sendTimer);
    msgbuilder_init(m_builder);
    msgframer_init(m_framer);
}

DiscoveryManager::~DiscoveryManager() {
    // No event loop may run after the manager: the socket goes now.
    if (m_socket) {
        log_print(LOGLEVEL_Info, LOGCATEGORY_Network, "stopped listener for GRID node broadcast");
        delete m_socket;
        m_socket = nullptr;
    }
    msgframer_term(m_framer);
    msgbuilder_term(m_builder);
    timer_term(m_sendTimer);
}

// ---- options ----

void DiscoveryManager::apply() {
    if (!m_options.enableNetwork) {
        closeSocket();
        // Lets a failure be logged again after the network is switched back on. The applied
        // settings are kept: if they are unchanged by then, apply returns early and tick opens the
        // socket.
        m_errorLogged = false;
        return;
    }
    const DiscoveryMode mode = DiscoveryMode_from_string(m_options.networkDiscoveryMode);
    const int index = m_network.interfaceIndex();
    // Keeps the open socket when nothing that shapes it has changed. The group counts only in
    // multicast mode, so editing it during broadcast changes nothing.
    if (m_applied && m_port == m_options.networkPort && m_interfaceIndex == index && m_mode == mode &&
        (mode != DISCOVERYMODE_Multicast || string_eq(m_group, m_options.networkMulticastGroup)))
        return;

    closeSocket();
    m_applied = true;
    m_mode = mode;
    m_port = m_options.networkPort;
    m_interfaceIndex = index;
    m_errorLogged = false;
    if (mode == DISCOVERYMODE_Multicast) {
        m_group = m_options.networkMulticastGroup;
        // A text that is not an address gives a null destination, which open refuses before
        // joining.
        m_destination =
            QHostAddress(QString::fromUtf8(string_cstr(m_group), qsizetype(string_length(m_group))));
    } else {
        m_group = "";
        m_destination = QHostAddress(QHostAddress::Broadcast);
    }
    // With the network still down, opening is left to tick.
    if (m_network.status() == NETWORK_Up) open();
}

void DiscoveryManager::tick() {
    if (!m_options.enableNetwork || m_network.status() != NETWORK_Up) {
        closeSocket();
        return;
    }
    // The node links may have moved to another interface since the options were applied.
    if (m_network.interfaceIndex() != m_interfaceIndex) apply();
    // The timer paces opening as well as sending: after a send at second 0, the ticks up to second
    // 5 return here. A socket that failed to open is thus retried once per period, not on each
    // tick.
    if (timer_is_running(m_sendTimer)) return;
    open();
    send();
    timer_start(m_sendTimer, k_send_period_seconds, TimeUnit::Seconds);
}

// ---- the socket ----

void DiscoveryManager::open() {
    if (m_mode != DISCOVERYMODE_Broadcast && m_mode != DISCOVERYMODE_Multicast) return;
    // An open socket is kept, so tick can call this each period.
    if (m_socket) return;
    auto* socket = new QUdpSocket();
    // ShareAddress lets other sockets on this machine that also allow it bind the same port.
    if (!socket->bind(QHostAddress(QHostAddress::AnyIPv4), quint16(m_port), QAbstractSocket::ShareAddress)) {
        // Retries come every period, so the failure is logged, and the permission asked for, only
        // the first time. A successful open or changed settings clear the flag.
        if (!m_errorLogged) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Network,
                       "failed to bind UDP socket for node discovery on port %d: %s", m_port,
                       string_cstr(to_string_qm(socket->errorString())));
            if (socket->error() == QAbstractSocket::SocketAccessError)
                platform().requestNetworkPermission("udp");
        }
        m_errorLogged = true;
        delete socket;
        return;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "waiting for GRID node broadcast on port: %d", m_port);
    if (m_mode == DISCOVERYMODE_Multicast) {
        // An index without a valid interface leaves the choice to the system when joining the
        // group.
        const QNetworkInterface iface = QNetworkInterface::interfaceFromIndex(m_interfaceIndex);
        const bool joined = !m_destination.isNull() && m_destination.isMulticast() &&
                            (iface.isValid() ? socket->joinMulticastGroup(m_destination, iface)
                                             : socket->joinMulticastGroup(m_destination));
        if (!joined) {
            if (!m_errorLogged)
                log_print(LOGLEVEL_Error, LOGCATEGORY_Network, "failed to join multicast group");
            m_errorLogged = true;
            delete socket;
            return;
        }
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "listening to multicast group: %s",
                   string_cstr(m_group));
    }
    // Set only once binding and any joining have succeeded, so a non-null m_socket means one that
    // is ready for use.
    m_socket = socket;
    connect(m_socket, &QUdpSocket::readyRead, this, &DiscoveryManager::processPendingDatagrams);
    m_errorLogged = false;
}

void DiscoveryManager::closeSocket() {
    if (!m_socket) return;
    log_print(LOGLEVEL_Info, LOGCATEGORY_Network, "stopped listener for GRID node broadcast");
    dropSocket();
}

// Drops the socket without the log line of closeSocket, for send failures that log their own
// error. Disconnecting keeps late signals from the manager, and deleteLater allows the drop even
// while one of the socket's own signals is being handled.
void DiscoveryManager::dropSocket() {
    if (!m_socket) return;
    m_socket->disconnect(this);
    m_socket->close();
    m_socket->deleteLater();
    m_socket = nullptr;
}

// ---- sending ----

void DiscoveryManager::send() {
    if (m_mode == DISCOVERYMODE_Manual || !m_socket || !m_options.networkSendDiscovery) return;
    // In P2P and Slave mode a node that has found the grid stops announcing itself; a Master always
    // announces.
    if (m_options.networkMode != GRIDNETWORKMODE_Master && grid_stats(m_grid).nodes_connected > 1) return;

    // The builder stays locked while its message is numbered, flagged and copied into the
    // datagram; both ways out unlock it.
    msgbuilder_lock(m_builder);
    msg_t* msg = nullptr;
    if (!m_network.buildDiscovery(m_builder, &msg) || !msg) {
        msgbuilder_unlock(m_builder);
        dropSocket();
        log_print(LOGLEVEL_Error, LOGCATEGORY_Network, "failed to build node discovery message");
        return;
    }
    msg->seq_num = m_counter++;
    msg->msg_type = MSGTYPE_Event;
    msg->flags = k_untraced_flag;

    QNetworkDatagram datagram(QByteArray(reinterpret_cast<const char*>(msg), qsizetype(msg->num_bytes)),
                              m_destination, quint16(m_port));
    // Without a positive index the system picks the interface to send from.
    if (m_interfaceIndex > 0) datagram.setInterfaceIndex(uint(m_interfaceIndex));
    const qint64 written = m_socket->writeDatagram(datagram);
    msgbuilder_unlock(m_builder);
    // An error or a short write drops the socket; tick opens a new one when the next period
    // begins.
    if (written != qint64(datagram.data().size())) {
        dropSocket();
        log_print(LOGLEVEL_Error, LOGCATEGORY_Network, "failed to send client discovery message");
    }
}

// ---- receiving ----

msg_t* discovery_datagram_message(msgframer_t& framer, u64 size) {
    // Exactly one whole, valid message per datagram; anything else is dropped unread.
    msg_t* msg = msgframer_next(framer);
    // The size in the message must equal that of the datagram: 120 bytes received with a message
    // of 100 are dropped, as is a message cut short.
    if (!msg || msg_num_bytes(msg) != size || !msg_is_valid(msg)) return nullptr;
    if (!(msg_flags(msg) & k_untraced_flag) && log_is_enabled(LOGLEVEL_Trace, LOGCATEGORY_Network)) {
        String text("received discovery message:\n");
        msg_dump(msg, text);
        log_print_string(LOGLEVEL_Trace, LOGCATEGORY_Network, text);
    }
    return msg;
}

void DiscoveryManager::processPendingDatagrams() {
    // The socket is tested again in each round, so the loop ends if it was dropped while a message
    // was handled.
    while (m_socket && m_socket->hasPendingDatagrams()) {
        // Clears what the last datagram left, so bytes of two datagrams never join into one
        // message.
        msgframer_clear(m_framer);
        const qint64 pending = m_socket->pendingDatagramSize();
        u8* into = nullptr;
        // An empty datagram has size 0 and still has to be read, or it would stay at the head of
        // the queue; one byte of room is enough for that.
        const u64 room = pending > 0 ? u64(pending) : 1;
        if (!msgframer_lock(m_framer, room, &into)) {
            // No room for it: the datagram is read past and dropped.
            m_socket->receiveDatagram(0);
            continue;
        }
        QHostAddress sender;
        const qint64 received = m_socket->readDatagram(reinterpret_cast<char*>(into), qint64(room), &sender);
        // Unlocks with the count really received, 0 after an error, before the loop can move on to
        // the next datagram.
        msgframer_unlock(m_framer, received > 0 ? u64(received) : 0);
        if (received <= 0) continue;
        const msg_t* msg = discovery_datagram_message(m_framer, u64(received));
        if (!msg) continue;
        // An IPv4 sender reported in its IPv6-mapped form is turned back into plain IPv4, so the
        // network gets one spelling for it. Other addresses pass unchanged.
        QHostAddress ipv4 = sender;
        bool isIpv4 = false;
        const quint32 raw = sender.toIPv4Address(&isIpv4);
        if (isIpv4) ipv4 = QHostAddress(raw);
        m_network.handleDiscovery(msg, to_string_qm(ipv4.toString()));
    }
}

} // namespace qm
