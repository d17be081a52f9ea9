// The node network service's connections: one PUSH socket per remote node, the read loop of the
// incoming PULL socket, the checks every received message passes, sessions, reconnects and
// unresponsive nodes.
#include "qm/app/app_network.h"

#include "qm/core/log.h"
#include "qm/core/logtext.h"
#include "qm/core/msgnames.h"
#include "qm/core/msgnode.h"
#include "qm/core/msgsocket.h"
#include "qm/core/sendbuffers.h"
#include "qm/grid/grid.h"
#include "qm/grid/gridfields.h"
#include "qm/grid/gridnode.h"
#include "qm/schema/schema_context.h"

#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qm {

namespace {

constexpr s64 k_update_seconds = 5;
// The longest one read loop keeps reading while messages keep coming.
constexpr s64 k_read_slice_ms = 100;

std::string key_of(const string_t& text) {
    return std::string(string_cstr(text), string_length(text));
}

// The name a node gave itself, as a log line may show it.
std::string node_name(const gridnode_t* node) {
    if (!node || !node->nodeId.isValid()) return std::string();
    return loggable(SchemaContext().getNode(node->nodeId).name);
}

// A socket's first session number differs from one run of the program to the next, so that a peer
// can tell a restarted node from the one it knew.
u32 first_session() {
    static std::random_device device;
    return (u32(device()) & 0x3fffffffu) + 1;
}

// Messages from this size up are sent out of the pool; a few buffers are kept between messages.
constexpr u64 k_pooled_message_bytes = u64(1) << 20;
constexpr u32 k_pooled_idle_buffers = 4;

// The process's pool of send buffers, shared by every network service of the process; its idle
// buffers are freed by the periodic update once no large message has been sent for a while.
sendbuffers_t* send_buffers() {
    static sendbuffers_t* pool = sendbuffers_create(k_pooled_message_bytes, k_pooled_idle_buffers);
    return pool;
}

// Messages from this size up count against the bytes one node may have queued: below it, ZeroMQ's
// queue of a thousand messages holds at most a few tens of MiB.
constexpr u64 k_counted_message_bytes = u64(64) << 10;
// The bytes of counted messages that may queue for one node: as many chunks of this node's
// transfer size as any peer keeps asked for, and never below this floor.
constexpr u64 k_queued_chunks = 16;
constexpr u64 k_queued_bytes_floor = u64(64) << 20;

} // namespace

// Shared by a node's socket and each of its counted messages that ZeroMQ still holds: a message may
// be freed on ZeroMQ's I/O thread after its node is gone.
struct NodeSendQueue {
    std::atomic<u64> bytes{0};
    std::atomic<u32> refs{1};
};

namespace {

void queue_release(NodeSendQueue* queue) {
    if (queue && queue->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete queue;
}

// One counted message's bytes: out of the send pool (`lent`) or, when null, right after this header.
struct CountedMessage {
    NodeSendQueue* queue;
    u64 size;
    sendbuffer_t* lent;
};

// ZeroMQ's free function of a counted message: its bytes leave the node's queue.
void give_back_counted(void* data, void* hint) {
    auto* message = static_cast<CountedMessage*>(hint);
    message->queue->bytes.fetch_sub(message->size, std::memory_order_relaxed);
    queue_release(message->queue);
    if (message->lent) {
        sendbuffers_give_back(data, message->lent);
        delete message;
    } else {
        std::free(message);
    }
}

// Makes `out` a copy of the message whose bytes count against the node's queue. False when out of
// memory.
bool init_counted(zmq_msg_t& out, NodeSendQueue& queue, const msg_t* msg, u64 size) {
    void* data = nullptr;
    CountedMessage* message = nullptr;
    if (sendbuffer_t* lent = sendbuffers_lend_copy(send_buffers(), msg, size, &data)) {
        message = new (std::nothrow) CountedMessage{&queue, size, lent};
        if (!message) {
            sendbuffers_give_back(data, lent);
            return false;
        }
    } else {
        message = static_cast<CountedMessage*>(std::malloc(sizeof(CountedMessage) + size_t(size)));
        if (!message) return false;
        *message = CountedMessage{&queue, size, nullptr};
        data = message + 1;
        std::memcpy(data, msg, size_t(size));
    }
    queue.refs.fetch_add(1, std::memory_order_relaxed);
    queue.bytes.fetch_add(size, std::memory_order_relaxed);
    if (zmq_msg_init_data(&out, data, size_t(size), &give_back_counted, message) != 0) {
        give_back_counted(data, message);
        return false;
    }
    return true;
}

// The ZeroMQ message being read on this thread, whose bytes a handler may keep past its handling.
thread_local zmq_msg_t* t_reading = nullptr;

void release_received(void* handle) {
    auto* copy = static_cast<zmq_msg_t*>(handle);
    zmq_msg_close(copy);
    delete copy;
}

// A second reference to the message being read: ZeroMQ shares a large message's bytes by count, so
// nothing is copied, and they live until the last reference is closed.
msgkept_t keep_received(void* userctx) {
    auto* in = static_cast<zmq_msg_t*>(userctx);
    if (!in) return msgkept_t{};
    auto* copy = new (std::nothrow) zmq_msg_t;
    if (!copy) return msgkept_t{};
    if (zmq_msg_init(copy) != 0 || zmq_msg_copy(copy, in) != 0) {
        zmq_msg_close(copy);
        delete copy;
        return msgkept_t{};
    }
    msgkept_t kept;
    kept.bytes = static_cast<const u8*>(zmq_msg_data(copy));
    kept.size = zmq_msg_size(copy);
    kept.handle = copy;
    kept.release = release_received;
    return kept;
}

void trace_message(const char* title, const msg_t* msg, const char* arg1 = nullptr,
                   const char* arg2 = nullptr) {
    String text;
    if (arg1)
        string_format(text, title, arg1, arg2 ? arg2 : "");
    else
        text = title;
    msg_dump(msg, text);
    log_print_string(LOGLEVEL_Trace, LOGCATEGORY_Network, text);
}

} // namespace

// ---- connecting ----

bool AppNetwork::mayDial(const gridnode_t& node, const string_t& endpoint) {
    // A row or a peer may name any host: only the node's own IPv4 address is ever dialled.
    const char* refusal = nullptr;
    if (!grid_is_node_address(node.address))
        refusal = "its address is not an IPv4 address";
    else if (!grid_is_node_endpoint(endpoint, node.address))
        refusal = "the endpoint is not on its address";
    if (!refusal) return true;
    if (m_refusedNodes.insert(key_of(node.address)).second)
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "not connecting GRID node %s at %s: %s",
                   string_cstr(node.address), string_cstr(endpoint), refusal);
    return false;
}

bool AppNetwork::isNodeConnected(const gridnode_t* node, const string_t& endpoint) const {
    if (!node) return false;
    if (gridnode_is_local(*node)) return true;
    return m_pushSockets.count(node) != 0 && string_eq(node->endpoint, endpoint);
}

bool AppNetwork::connectNode(gridnode_t* node, const string_t& endpoint) {
    if (!node || gridnode_is_local(*node)) return false;
    QM_ASSERT_AS(string_not_empty(endpoint), "string_not_empty(endpoint)");
    if (string_is_empty(endpoint)) return false;
    if (!mayDial(*node, endpoint)) return false;
    if (string_not_empty(m_localAddress) && string_eq(node->address, m_localAddress)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "GRID node clashes with local address: %s",
                   string_cstr(node->address));
        grid_remove_node(m_grid, node);
        return false;
    }
    if (m_pushSockets.count(node)) {
        if (string_eq(node->endpoint, endpoint)) return false;
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "removing stale GRID node endpoint: %s",
                   string_cstr(endpoint));
        grid_node_disconnect(m_grid, node);
        QM_ASSERT_AS(m_pushSockets.count(node) == 0, "node->socket == nullptr");
        if (m_pushSockets.count(node)) return false;
    }
    if (!m_context) return false;

    // The connection leaves from the announced address, so the peer sees the address this node
    // names in its messages.
    String target;
    if (string_not_empty(m_localAddress))
        string_format(target, "tcp://%s:0;%s", string_cstr(m_localAddress),
                      string_cstr(endpoint) + (sizeof("tcp://") - 1));
    else
        target = endpoint;

    void* socket = zmq_socket(m_context, ZMQ_PUSH);
    if (!socket) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "failed to open network dealer socket: %s - %s",
                   string_cstr(endpoint), zmq_strerror(zmq_errno()));
        return false;
    }
    int linger = 0;
    if (zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof(linger)) != 0)
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "failed to set linger socket option: %d %s",
                   zmq_errno(), zmq_strerror(zmq_errno()));
    int immediate = 1;
    if (zmq_setsockopt(socket, ZMQ_IMMEDIATE, &immediate, sizeof(immediate)) != 0)
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "failed to set immediate socket option: %d %s",
                   zmq_errno(), zmq_strerror(zmq_errno()));
    if (zmq_connect(socket, string_cstr(target)) != 0) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "failed to connect network dealer socket: %s - %s",
                   string_cstr(endpoint), zmq_strerror(zmq_errno()));
        zmq_close(socket);
        return false;
    }
    if (node->log_connections)
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "added new GRID node endpoint: %s",
                   string_cstr(endpoint));
    m_pushSockets[node] = PushSocket{socket, new NodeSendQueue};
    if (node->socket.session == 0) node->socket.session = first_session();
    grid_node_connect(m_grid, node, endpoint, 0, &AppNetwork::sendToNode, &AppNetwork::closeNodeSocket, this);
    return true;
}

void AppNetwork::closeNodeSocket(gridnode_t& node) {
    auto* self = static_cast<AppNetwork*>(node.socket_owner);
    if (!self) return;
    auto it = self->m_pushSockets.find(&node);
    if (it == self->m_pushSockets.end()) return;
    if (node.log_connections)
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "disconnecting GRID node: %s (%s)",
                   string_cstr(node.endpoint), node_name(&node).c_str());
    closePushSocket(it->second);
    self->m_pushSockets.erase(it);
    self->m_heldPings.erase(&node);
}

void AppNetwork::closePushSocket(PushSocket& push) {
    if (push.socket) zmq_close(push.socket);
    queue_release(push.queue);
    push = PushSocket{};
}

void AppNetwork::addManualNode(const string_t& address) {
    if (string_eq(address, m_localAddress)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network,
                   "manually added GRID node clashes with local address: %s", string_cstr(address));
        return;
    }
    // The address is the node's key and the host of its endpoint: only a literal IPv4 address.
    if (!grid_is_node_address(address)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network,
                   "manually added GRID node is not an IPv4 address: %s", string_cstr(address));
        return;
    }
    gridnode_t* node = grid_network_node(m_grid, address, true);
    if (!node) return;
    grid_set_manual_node(m_grid, node);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "manually added GRID node: %s", string_cstr(address));
}

// ---- sending ----

bool AppNetwork::sendToNode(msgsocket_t& socket, const msg_t* msg, void* userctx) {
    auto* node = static_cast<gridnode_t*>(userctx);
    QM_ASSERT(msg != nullptr);
    QM_ASSERT(node != nullptr);
    if (!msg || !node) return false;
    auto* self = static_cast<AppNetwork*>(node->socket_owner);
    QM_ASSERT_AS(self != nullptr, "node->socket != nullptr");
    if (!self) return false;
    auto it = self->m_pushSockets.find(node);
    QM_ASSERT_AS(it != self->m_pushSockets.end(), "node->socket != nullptr");
    if (it == self->m_pushSockets.end()) return false;
    QM_ASSERT_AS(msg_src_session(msg) == msgsocket_session(socket),
                 "msg_src_session(msg) == msgsocket_session(node->socket)");

    const msgdata_t* data = msg_data(msg);
    string_t field{};
    if (!data || !msgdata_find_str_ref(data, nullptr, GRIDFIELD_NetworkAddress, field) ||
        !msgdata_find_str_ref(data, nullptr, GRIDFIELD_NetworkEndpoint, field)) {
        QM_ASSERT_AS(false, "outgoing message contains node address");
        String text("outgoing message does not contain node address:\n");
        msg_dump(msg, text);
        log_print_string(LOGLEVEL_Error, LOGCATEGORY_Network, text);
    }

    const u32 size = msg_num_bytes(msg);
    NodeSendQueue* queue = it->second.queue;
    const bool counted = queue && size >= k_counted_message_bytes;
    if (counted) {
        // A peer that does not read what it was sent gets no more than the bound queued: past it, a
        // message is refused as one the peer cannot take now (the first always goes, whatever its size).
        const u64 held = queue->bytes.load(std::memory_order_relaxed);
        const u64 limit =
            std::max(k_queued_bytes_floor, k_queued_chunks * u64(self->m_grid.options.transfer_size));
        if (held > 0 && held + size > limit) return false;
    }
    zmq_msg_t out;
    // A larger message goes out of memory ZeroMQ gives back once sent, a large one (a photo chunk)
    // out of the send pool.
    const bool made = counted && init_counted(out, *queue, msg, size);
    if (!made) {
        if (zmq_msg_init_size(&out, size) != 0) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "failed to create network message: %s",
                       zmq_strerror(zmq_errno()));
            return false;
        }
        if (zmq_msg_size(&out) < size) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "failed to allocate network message: %s",
                       string_cstr(node->endpoint));
            zmq_msg_close(&out);
            return false;
        }
        std::memcpy(zmq_msg_data(&out), msg, size);
    }
    u8* bytes = static_cast<u8*>(zmq_msg_data(&out));
    // Requests and events go to the peer's session as this node knows it; a reply keeps the
    // requester's.
    const MsgType type = msg_type(msg);
    if (type == MSGTYPE_Request || type == MSGTYPE_Event) {
        const u32 session = node->session;
        std::memcpy(bytes + offsetof(msg_t, dst_session), &session, sizeof(session));
    }
    if (zmq_msg_send(&out, it->second.socket, ZMQ_DONTWAIT) < 0) {
        const int error = zmq_errno();
        // EAGAIN: the peer cannot take it now (not connected yet, or not reading). The grid's ping
        // at a connect meets a connection that is not up yet: it is held and leaves once it is, so
        // the peer turns Ready without waiting for the next ping round.
        if (error == EAGAIN && type == MSGTYPE_Request && msg_id(msg) == GRIDMSG_NetworkPing &&
            (msg_flags(msg) & MSGFLAG_Untracked) != 0)
            self->m_heldPings[node].assign(bytes, bytes + size);
        zmq_msg_close(&out);
        if (error != EAGAIN)
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network,
                       "failed to send network message to: %s (%s) - %d %s", string_cstr(node->endpoint),
                       node_name(node).c_str(), error, zmq_strerror(error));
        return false;
    }
    node->bytes_sent += size;
    if ((msg_flags(msg) & MSGFLAG_Untracked) == 0 && log_is_enabled(LOGLEVEL_Trace, LOGCATEGORY_Network))
        trace_message("sent network message to: %s (%s)\n", msg, string_cstr(node->endpoint),
                      node_name(node).c_str());
    return true;
}

// ---- the periodic service ----

void AppNetwork::service(s64 budget, TimeUnit unit, zmq_pollitem_t* extra, int numExtra) {
    if (!timer_is_running(m_updateTimer)) {
        sendbuffers_trim_unused(send_buffers());
        update();
        timer_start(m_updateTimer, k_update_seconds, TimeUnit::Seconds);
    }
    if (m_status != NETWORK_Up) {
        // Nothing to read: the caller's inputs still get the tick's wait.
        if (extra && numExtra > 0)
            zmq_poll(extra, numExtra, long(time_convert(budget, unit, TimeUnit::Milliseconds)));
        return;
    }
    sendHeldPings();
    readMessages(budget, unit, extra, numExtra);

    // The rows are read again only after some write to the catalogue; the list is copied, as
    // connecting and disconnecting write node rows.
    SchemaContext schema;
    const DbStamp stamp = schema.isOpen() ? schema.connection().changeStamp() : DbStamp{};
    if (!stamp.same(m_networkNodeStamp)) {
        m_networkNodeIds = schema.findNetworkNodeIds();
        m_networkNodeStamp = stamp;
    }
    const std::vector<NodeId> ids = m_networkNodeIds;
    for (NodeId id : ids) {
        gridnode_t* node = grid_node_by_id(m_grid, id);
        if (!node || gridnode_is_local(*node)) continue;
        if (grid_node_should_reconnect(m_grid, node)) {
            // A node is dialled at its known endpoint when that lies on its own address; otherwise
            // at its address on this node's port.
            String endpoint = node->endpoint;
            if (string_not_empty(endpoint) && !mayDial(*node, endpoint)) string_clear(endpoint);
            if (string_is_empty(endpoint))
                string_format(endpoint, "tcp://%s:%d", string_cstr(node->address), m_port);
            if (node->log_connections)
                log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "reconnecting node: %s (%s)",
                           string_cstr(endpoint), node_name(node).c_str());
            connectNode(node, endpoint);
        } else if (grid_node_is_timed_out(m_grid, node)) {
            if (node->log_connections)
                log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "disconnecting unresponsive node: %s (%s)",
                           string_cstr(node->endpoint), node_name(node).c_str());
            grid_node_disconnect(m_grid, node);
        }
    }
}

void AppNetwork::sendHeldPings() {
    for (auto it = m_heldPings.begin(); it != m_heldPings.end();) {
        gridnode_t* node = it->first;
        auto socket = m_pushSockets.find(node);
        const std::vector<u8>& bytes = it->second;
        const int sent = socket == m_pushSockets.end()
                             ? -1
                             : zmq_send(socket->second.socket, bytes.data(), bytes.size(), ZMQ_DONTWAIT);
        if (sent < 0 && socket != m_pushSockets.end() && zmq_errno() == EAGAIN) {
            ++it;
            continue;
        }
        if (sent >= 0) node->bytes_sent += u32(bytes.size());
        it = m_heldPings.erase(it);
    }
}

// ---- receiving ----

void AppNetwork::readMessages(s64 budget, TimeUnit unit, zmq_pollitem_t* extra, int numExtra) {
    if (!m_incoming) return;
    timer_t budgetTimer{};
    timer_init(budgetTimer);
    timer_start(budgetTimer, budget, unit);
    // Whatever the budget, every waiting message is read; a peer that never stops sending is read
    // for one slice, and the rest waits for the next tick.
    timer_t sliceTimer{};
    timer_init(sliceTimer);
    timer_start(sliceTimer, k_read_slice_ms, TimeUnit::Milliseconds);
    std::vector<zmq_pollitem_t> items(size_t(1 + (extra && numExtra > 0 ? numExtra : 0)));
    for (;;) {
        if (readWaiting(sliceTimer)) break;
        if (!timer_is_running(budgetTimer)) break;
        const s64 remaining = timer_remaining(budgetTimer, TimeUnit::Milliseconds);
        QM_ASSERT_AS(remaining >= 0, "remaining >= 0");
        items[0] = zmq_pollitem_t{m_incoming, 0, ZMQ_POLLIN, 0};
        for (size_t i = 1; i < items.size(); ++i) {
            items[i] = extra[i - 1];
            items[i].revents = 0;
        }
        const int ready = zmq_poll(items.data(), int(items.size()), long(remaining > 0 ? remaining : 0));
        if (ready <= 0) break;
        bool extraReady = false;
        for (size_t i = 1; i < items.size(); ++i) {
            extra[i - 1].revents = items[i].revents;
            extraReady = extraReady || items[i].revents != 0;
        }
        if (extraReady) break;
    }
    timer_term(sliceTimer);
    timer_term(budgetTimer);
}

bool AppNetwork::readWaiting(timer_t& slice) {
    // The rows the messages write cost one commit, not one each (the photo updates of another node's
    // thousand cameras come a message each); the batch ends before any wait, so no writer of this
    // process waits on it longer than the slice.
    SchemaContext schema(false);
    std::optional<DbBatch> batch;
    if (schema.isOpen()) batch.emplace(schema.connection());
    while (readOne()) {
        if (!timer_is_running(slice)) return true;
    }
    return false;
}

bool AppNetwork::readOne() {
    zmq_msg_t in;
    zmq_msg_init(&in);
    if (zmq_msg_recv(&in, m_incoming, ZMQ_DONTWAIT) < 0) {
        const int error = zmq_errno();
        if (error != 0 && error != EBADF && error != EAGAIN && error != m_lastReadError) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "network read error: %s", zmq_strerror(error));
            m_lastReadError = error;
        }
        zmq_msg_close(&in);
        return false;
    }
    const char* peer = zmq_msg_gets(&in, "Peer-Address");
    const string_t peerAddress = string_make(peer ? peer : "");
    u8* bytes = static_cast<u8*>(zmq_msg_data(&in));
    const size_t size = zmq_msg_size(&in);
    // The header is read in place: bytes that ZeroMQ did not align are copied first.
    std::vector<u64> aligned;
    if (reinterpret_cast<uintptr_t>(bytes) % alignof(u64) != 0) {
        aligned.resize((size + sizeof(u64) - 1) / sizeof(u64));
        std::memcpy(aligned.data(), bytes, size);
        bytes = reinterpret_cast<u8*>(aligned.data());
    }
    // Nothing of a message is read before the whole of it is checked.
    msg_t* msg = msg_from_bytes(bytes, size);
    if (!msg || !msg_is_valid(msg)) {
        dropCorrupt(peerAddress);
        zmq_msg_close(&in);
        return true;
    }
    msg->src_id = 0;
    msg->dst_id = 0;
    if ((msg_flags(msg) & MSGFLAG_Untracked) == 0) {
        if (msg_type(msg) == MSGTYPE_Request)
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "network request: %s",
                       string_cstr(msg_id_name(msg_id(msg))));
        if (log_is_enabled(LOGLEVEL_Trace, LOGCATEGORY_Network))
            trace_message("received network message:\n", msg);
    }
    t_reading = &in;
    handleMessage(msg, peerAddress);
    t_reading = nullptr;
    zmq_msg_close(&in);
    return true;
}

void AppNetwork::dropCorrupt(const string_t& peerAddress) {
    gridnode_t* node =
        string_not_empty(peerAddress) ? grid_network_node(m_grid, peerAddress, false) : nullptr;
    if (node && !gridnode_is_local(*node) && m_pushSockets.count(node)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "corrupt data detected from node: %s",
                   string_cstr(node->endpoint));
        grid_node_disconnect(m_grid, node);
        return;
    }
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "corrupt data detected from node: %s",
               string_cstr(peerAddress));
}

void AppNetwork::handleMessage(msg_t* msg, const string_t& peerAddress) {
    QM_ASSERT(msg != nullptr);
    if (!msg) return;
    const msgdata_t* data = msg_data(msg);
    string_t address{};
    string_t endpoint{};
    if (!data || !msgdata_find_str_ref(data, nullptr, GRIDFIELD_NetworkAddress, address) ||
        !msgdata_find_str_ref(data, nullptr, GRIDFIELD_NetworkEndpoint, endpoint) ||
        string_is_empty(address) || string_is_empty(endpoint)) {
        // Once per sender address: a host sending such messages cannot flood the log.
        if (m_unaddressedSenders.first(key_of(peerAddress))) {
            String text("incoming message does not contain node address:\n");
            msg_dump(msg, text);
            log_print_string(LOGLEVEL_Warning, LOGCATEGORY_Network, text);
        }
        return;
    }

    // The sender is the host the bytes came from: its announced address and the host of its
    // endpoint must both be that address, so no host can make this node connect elsewhere.
    if (!string_eq(address, peerAddress) || !grid_is_node_endpoint(endpoint, peerAddress)) {
        if (m_rejectedSenders.first(key_of(peerAddress)))
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network,
                       "dropping GRID message from %s: it names the sender %s (%s)", string_cstr(peerAddress),
                       loggable(address).c_str(), loggable(endpoint).c_str());
        return;
    }

    if (!isCompatibleVersion(data, endpoint)) return;

    string_t modeName{};
    GridNetworkMode mode = GRIDNETWORKMODE_Count; // unknown: accepted by every mode but Slave
    const bool hasMode = msgdata_find_str_ref(data, nullptr, GRIDFIELD_NetworkMode, modeName);
    if (hasMode) mode = GridNetworkMode_from_string(modeName);
    gridnode_t* node = grid_network_node(m_grid, address, grid_mode_is_compatible(m_grid, mode));
    if (!node) return;
    if (!hasMode && node->nodeId.isValid()) mode = SchemaContext().getNode(node->nodeId).network_mode;
    if (!grid_mode_is_compatible(m_grid, mode)) return;

    const bool isLocal = gridnode_is_local(*node);
    if (!isLocal && !isNodeConnected(node, endpoint) && !connectNode(node, endpoint)) return;

    const string_t& msgName = msg_id_name(msg_id(msg));
    const string_t& kindName = MsgType_to_string(msg_type(msg));
    if (isLocal) {
        // Another host cannot get here (its address is checked above); a message naming this node's
        // own address from this node's address is dropped.
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "ignoring rogue %s %s from %s (%s %s)",
                   string_cstr(msgName), string_cstr(kindName), loggable(address).c_str(),
                   loggable(endpoint).c_str(), string_cstr(GridNetworkMode_to_string(mode)));
        return;
    }

    const u32 own = msgsocket_session(node->socket);
    const u32 src = msg_src_session(msg);
    const u32 dst = msg_dst_session(msg);
    if (src != 0 && dst == own && src != node->session) {
        // The peer started a new session: what it was asked before will never be answered.
        grid_node_reset_session(m_grid, node);
        grid_node_lose_cameras(m_grid, node);
        node->session = src;
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "established new node session: %u -> %u, %s (%s)",
                   unsigned(node->session), unsigned(own), string_cstr(endpoint), node_name(node).c_str());
    }

    const MsgType type = msg_type(msg);
    bool deliver = false;
    if (src != 0 && own != 0) {
        if (type == MSGTYPE_Reply)
            deliver = dst == own;
        else
            deliver = msg_id(msg) == GRIDMSG_NetworkPing || dst == own;
    }
    if (!deliver) {
        if (logthrottle_pass(m_peerWarnings, address, LOGCATEGORY_Network, "ignoring stale messages"))
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network,
                       "ignoring stale %s %s for session: %u -> %u (expected %u -> %u), %s (%s)",
                       string_cstr(msgName), string_cstr(kindName), unsigned(src), unsigned(dst),
                       unsigned(node->session), unsigned(own), string_cstr(endpoint),
                       node_name(node).c_str());
        return;
    }
    msgsocket_forward_keepable(node->socket, msgnode_id(m_grid.msgnode), msg, keep_received, t_reading);
}

} // namespace qm
