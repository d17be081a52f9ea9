/*
 * Links network nodes to a grid through a send function that records requests instead of
 * transmitting them. The constructor points the file-level sink at the object's own list; connect
 * makes a node, links it and marks its row Ready; requests the grid then sends to it collect in
 * that list until take empties it. The destructor unlinks the peers before it clears the sink.
 */
#include "support/gui/fake_peers.h"

#include "qm/core/json.h"
#include "qm/core/msgjson.h"
#include "qm/core/msgnames.h"
#include "qm/grid/gridfields.h"

#include <gtest/gtest.h>

namespace qm::test {

namespace {

// The send function carries the node, not the recorder: one recorder at a time.
std::vector<FakePeers::Sent>* g_sink = nullptr;
FakePeers::MarkerTest g_isMarker;

} // namespace

FakePeers::FakePeers(grid_t& grid, std::function<bool(const std::string&)> execute, MarkerTest isMarker)
    : m_grid(grid), m_execute(std::move(execute)) {
    EXPECT_EQ(g_sink, nullptr) << "one set of fake peers at a time";
    // The address stays good for the object's whole life, because take swaps the contents out and
    // leaves the vector itself in place.
    g_sink = &m_sent;
    g_isMarker = std::move(isMarker);
    // No answer comes back from these peers: the reply timer must not end their link mid-test.
    m_grid.options.node_timeout = 24 * 3600;
}

FakePeers::~FakePeers() {
    // Ids are kept instead of pointers, so a node the grid no longer has, or one already unlinked,
    // is simply passed over.
    for (const NodeId id : m_nodes) {
        gridnode_t* node = grid_node_by_id(m_grid, id);
        if (node && node->num_connections > 0 && msgsocket_is_attached(node->socket))
            grid_node_disconnect(m_grid, node);
    }
    g_sink = nullptr;
    g_isMarker = nullptr;
}

NodeId FakePeers::connect(const char* address) {
    gridnode_t* node = grid_network_node(m_grid, string_make(address), true);
    EXPECT_NE(node, nullptr) << address;
    if (!node) return NodeId();
    const std::string endpoint = std::string("tcp://") + address + ":54443";
    // The last argument comes back as `userctx` in send, which reads the node's id from it.
    grid_node_connect(m_grid, node, string_make(endpoint.c_str()), 0, &FakePeers::send, nullptr, node);
    const NodeId id = node->nodeId;
    EXPECT_TRUE(id.isValid()) << address;
    EXPECT_TRUE(m_execute("UPDATE nodes SET status = 'Ready' WHERE id = " + std::to_string(id.value) + ";"));
    m_nodes.push_back(id);
    return id;
}

std::vector<FakePeers::Sent> FakePeers::take() {
    std::vector<Sent> sent;
    sent.swap(m_sent);
    return sent;
}

std::vector<std::string> FakePeers::lines(const std::vector<Sent>& sent) {
    std::vector<std::string> lines;
    for (const Sent& one : sent)
        lines.push_back(std::to_string(one.node.value) + ": " + one.name);
    return lines;
}

bool FakePeers::send(msgsocket_t&, const msg_t* msg, void* userctx) {
    // A message that is left out gets the same answer as a recorded one.
    if (!g_sink || msg_type(msg) != MSGTYPE_Request || msg_id(msg) == GRIDMSG_NetworkPing) return true;
    Sent sent;
    sent.node = static_cast<const gridnode_t*>(userctx)->nodeId;
    sent.name = string_cstr(msg_id_name(msg_id(msg)));
    JsonWriter writer;
    jsonwriter_lock(writer);
    sent.json = string_cstr(msg_to_json(writer, msg, false));
    jsonwriter_unlock(writer);
    if (!g_isMarker || !g_isMarker(sent.name, sent.json)) g_sink->push_back(sent);
    return true;
}

} // namespace qm::test
