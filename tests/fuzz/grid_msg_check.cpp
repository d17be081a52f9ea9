// The grid message target: messages as another node's bytes arrive (msg_from_bytes, msg_is_valid,
// the read loop's own steps), through the node links' checks of the sender (AppNetwork::
// handleMessage) into the grid's dispatch of requests, replies and events. The peer is 127.0.0.2,
// Ready, with its session 500 to this node's session 1, and one transfer of its photo (id 1, 6000
// bytes, 4096 per chunk) in progress, so that chunk replies reach the transfer's receiving side, and
// the user has asked for the peer's log. What the node sends the peer leaves in the same order for
// every input (an untracked ping with sequence number 0, the chunk request 1 with user id 0, a second
// ping 2, the TransferLog request 3 with user id 0): a reply that repeats a request's numbers
// answers it, as the peer's would. The peer, its photo, transfer and log request are part of the
// thread's kept node: added once, put back after every input.
// Input: chunks, each the bytes of one message (at most eight); the grid's pass runs after each that
// changed something (the catalogue, what the grid received, what the node sent or connected).
// Contract: the node links connect (recorded, never made) only to the peer, at an endpoint on its
// address.

#include "fuzz/fuzz_network.h"
#include "fuzz/fuzz_targets.h"

#include "qm/core/context.h"
#include "qm/core/msg.h"
#include "qm/grid/gridnode.h"
#include "qm/grid/gridtask.h"
#include "qm/schema/schema_context.h"
#include "support/tempdir.h"

#include <sqlite3.h>

#include <cstring>

namespace qm::test {

namespace {

constexpr size_t MAX_MESSAGES = 8;
const char k_peer[] = "127.0.0.2";

// The runtime's folder, where the node saves a peer's log, is a temporary one made once for the
// process (set when the runtime has none), so that no input writes into the user's folders or the
// current one.
void use_temporary_folder() {
    static const TempDir data;
    if (string_not_empty(context_folder())) return;
    const ScopedEnv home("XDG_DATA_HOME", data.path());
    context_setup(string_make("Orvanta 6"), string_make("v6.7"), 0);
}

// The peer and its photo in the catalogue, the peer connected (recorded), the transfer begun and the
// peer's log asked for.
bool add_peer(FuzzNode& node) {
    grid_t& grid = node.grid();
    gridnode_t* peer = grid_network_node(grid, string_make(k_peer), true);
    if (!peer || !peer->nodeId.isValid()) return false;
    node.network().connectNode(peer, string_make("tcp://127.0.0.2:54442"));
    peer->session = 500;
    const std::string id = std::to_string(peer->nodeId.value);
    const std::string sql =
        "UPDATE nodes SET status = 'Ready' WHERE id = " + id +
        "; INSERT INTO photos (id, uuid, computed_name, name, filename, is_saved, is_image, location, "
        "node_id, "
        "num_bytes, hash, extension) VALUES (1, 'p1', 'shoot/IMG_1.jpg', '', '', 0, 1, 'Local Disk', " +
        id + ", 6000, '', '.jpg');";
    if (!SchemaContext().connection().execute(string_make(sql.c_str()))) return false;
    gridtask_check_transfer(grid, PhotoId(1));
    grid_update(grid);
    node.serve();
    // The user asks for the peer's log.
    NodeSelection peer_only;
    peer_only.mode = NODESELECTION_Single;
    peer_only.nodeId = peer->nodeId;
    grid_transfer_log(grid, peer_only);
    node.serve();
    return true;
}

// A count that moves whenever a message changed what the grid's pass reads: the catalogue's rows, the
// messages the grid's message node received, what the node sent or connected.
u64 activity(FuzzNode& node) {
    const msgnode_t& grid = node.grid().msgnode;
    return u64(sqlite3_total_changes64(SchemaContext(false).connection().sqlDb())) + grid.num_requests_received +
           grid.num_replies_received + grid.num_events_received + node.network().sent.size() +
           node.network().connections.size();
}

void run_messages(FuzzNode& node, FuzzInput& input, FuzzCheck& check) {
    for (const FuzzBytes& bytes : input.chunks(MAX_MESSAGES)) {
        // As the read loop takes a message: aligned, found whole, checked whole, its in-process
        // addresses cleared.
        std::vector<u64> aligned((bytes.size() + sizeof(u64) - 1) / sizeof(u64) + 1);
        if (!bytes.empty()) std::memcpy(aligned.data(), bytes.data(), bytes.size());
        msg_t* msg = msg_from_bytes(aligned.data(), bytes.size());
        if (!msg || !msg_is_valid(msg)) continue;
        msg->src_id = 0;
        msg->dst_id = 0;
        const u64 before = activity(node);
        node.network().handleMessage(msg, string_make(k_peer));
        node.serve();
        // The grid's pass follows a message that changed something it reads (one the node links
        // refused changed nothing).
        if (activity(node) == before) continue;
        grid_update(node.grid());
        node.serve();
    }
    const std::string endpoint_prefix = std::string("tcp://") + k_peer + ":";
    for (const RecordingNetwork::Connection& connection : node.network().connections) {
        check.expect(connection.address == k_peer, "a message connects another node: " + connection.address);
        check.expect(connection.endpoint.compare(0, endpoint_prefix.size(), endpoint_prefix) == 0,
                     "a message connects to an endpoint off its sender: " + connection.endpoint);
    }
}

} // namespace

FuzzNode* fuzz_grid_msg_node(FuzzCheck& check) {
    use_temporary_folder();
    return FuzzNode::begin(false, check, add_peer);
}

bool fuzz_grid_msg(const u8* data, std::size_t size, std::string* failure) {
    FuzzCheck check(failure);
    FuzzInput input(data, size);
    FuzzNode* node = fuzz_grid_msg_node(check);
    if (!node) return false;
    run_messages(*node, input, check);
    node->reset(check);
    return check.ok();
}

} // namespace qm::test
