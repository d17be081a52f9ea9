#pragma once
// Node discovery: every node with grid networking on sends one NetworkDiscovery message per UDP
// datagram every 5 seconds, to the broadcast address or a multicast group on the grid port, and
// listens on that port for the datagrams of the others; AppNetwork builds each datagram and handles
// each received one (it adds the peer to the grid and connects to it).
// - One object, owned by the application context (a tagged block "dsc", no Qt parent), driven by
//   the application logic: apply when the options changed, tick on every logic tick. Everything runs
//   on the thread of the Qt event loop that also runs the logic; the socket's readyRead is delivered
//   there.
// - The socket exists only while networking is on, the node links are Up and the mode is Broadcast
//   or Multicast. A bind or join failure is logged once until the options change and retried quietly
//   on later ticks.
// - Every datagram is outside input: it is checked whole (msg_is_valid) before any field is read,
//   and a datagram that names another sender than the address it came from is dropped.

#include "qm/core/base.h"
#include "qm/core/enums.h"
#include "qm/core/msg.h"
#include "qm/core/msgframer.h"
#include "qm/core/string.h"
#include "qm/core/time.h"

#include <QHostAddress>
#include <QObject>

class QUdpSocket;

namespace qm {

class AppNetwork;
class Options;
class grid_t;

// The message of one received datagram of `size` bytes, which the framer holds (read into it
// between msgframer_lock and msgframer_unlock): exactly one whole message that passes msg_is_valid,
// dumped at Trace (Network) unless it is untraced. Null for anything else, which is dropped unread.
msg_t* discovery_datagram_message(msgframer_t& framer, u64 size);

class DiscoveryManager : public QObject {
    Q_OBJECT

public:
    // Allocates (tagged memory, tag "dsc", release function destroy) and constructs the manager
    // without a Qt parent; null when the allocation fails. The caller drops it with memory_free.
    // The options, node links and grid are the caller's and must outlive the manager.
    static DiscoveryManager* create(Options& options, AppNetwork& network, grid_t& grid);
    // The release function of the manager's block: runs the destructor.
    static void destroy(void* block, void* context);

    DiscoveryManager(Options& options, AppNetwork& network, grid_t& grid);
    DiscoveryManager(const DiscoveryManager&) = delete;
    DiscoveryManager& operator=(const DiscoveryManager&) = delete;
    // Closes the socket ("stopped listener for GRID node broadcast" when there is one).
    ~DiscoveryManager() override;

    // Takes the options over (enableNetwork, networkDiscoveryMode, networkMulticastGroup,
    // networkPort, and the node links' interface index): a change of port, mode, group or interface
    // closes the socket and opens it again (when the node links are Up); nothing changed, nothing
    // done. Called by the application logic whenever the options changed.
    void apply();
    // On every run of the logic tick: while networking is on and the node links are Up, every 5
    // seconds opens the socket when needed (a failed bind or join is retried here) and sends one
    // datagram; otherwise closes the socket.
    void tick();
    // Creates and binds the socket (shared address, IPv4 any-address, the grid port) and, for
    // Multicast, joins the group on the stored interface. Nothing in mode Manual or with a socket.
    void open();
    // Sends one datagram (sequence number = the datagram counter, then counted up). Nothing in mode
    // Manual, without a socket, with networkSendDiscovery off, or when this node is not Master and
    // more than one node is connected. A failed write or build deletes the socket (the next tick
    // opens it again).
    void send();

    // ---- queries ----

    DiscoveryMode mode() const { return m_mode; }
    int port() const { return m_port; }
    int interfaceIndex() const { return m_interfaceIndex; }
    const String& group() const { return m_group; }
    const QHostAddress& destination() const { return m_destination; }
    // Whether a socket is open (bound, and joined in Multicast).
    bool isListening() const { return m_socket != nullptr; }
    // The sequence number of the next datagram.
    u32 datagramCounter() const { return m_counter; }
    // Whether a bind or join failure has been logged since the options last changed.
    bool hasLoggedError() const { return m_errorLogged; }

public slots:
    // Reads every pending datagram: each must hold exactly one complete, valid message; it is then
    // traced (Trace, Network category, unless untraced) and handed to AppNetwork::handleDiscovery.
    void processPendingDatagrams();

private:
    // Closes the socket (deleted later by the event loop), logging the stop; nothing without one.
    void closeSocket();
    // Drops the socket at once after a failure, without the stop line.
    void dropSocket();

    Options& m_options;
    AppNetwork& m_network;
    grid_t& m_grid;
    DiscoveryMode m_mode = DISCOVERYMODE_Manual;
    int m_port = 0;
    int m_interfaceIndex = 0;
    bool m_applied = false; // options taken over at least once
    String m_group;
    timer_t m_sendTimer{};
    msgbuilder_t m_builder{};
    QUdpSocket* m_socket = nullptr;
    bool m_errorLogged = false;
    u32 m_counter = 0;
    msgframer_t m_framer{};
    QHostAddress m_destination;
};

} // namespace qm
