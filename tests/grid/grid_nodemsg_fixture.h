#pragma once
// Support for the tests of the grid's photo records, node messages and events.
//  - Wire: what left through the sockets of network nodes connected with `wire_send`.
//  - NodeInfoCase, nodeCases: what a peer may say about nodes, sent in a NodeUpdated event or a
//    Synchronise reply, and what each case leaves in the nodes table.
//  - Observed: an observer that counts its callbacks.
//  - NodeMsgTest: the grid with its local node on a camera thread, the grid's own address set, and
//    network nodes whose sockets write to the wire.

#include "grid_fixture.h"
#include "qm/camera/camerafields.h"
#include "qm/camera/cameramessages.h"
#include "qm/core/json.h"
#include "qm/grid/gridfields.h"
#include "qm/grid/gridnode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace qm::test {

struct WireMessage {
    const void* node = nullptr;
    msg_t header{};
    std::string json;      // for messages up to 1 MB
    std::vector<u8> bytes; // the whole message
    const msgdata_t* data() const { return msg_data(reinterpret_cast<const msg_t*>(bytes.data())); }
};
struct Wire {
    std::vector<WireMessage> sent;
    // Every request that left since the test began, also when a test clears `sent`.
    std::vector<WireMessage> requests;
    // The last message of a kind, or null.
    const WireMessage* last(u16 id, MsgType type) const {
        for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
            if (msg_id(&it->header) == id && msg_type(&it->header) == type) return &*it;
        }
        return nullptr;
    }
    size_t count(u16 id, MsgType type) const {
        size_t n = 0;
        for (const WireMessage& m : sent)
            n += msg_id(&m.header) == id && msg_type(&m.header) == type ? 1 : 0;
        return n;
    }
};
inline Wire& wire() {
    static Wire w;
    return w;
}
inline bool wire_send(msgsocket_t&, const msg_t* msg, void* userctx) {
    WireMessage m;
    m.node = userctx;
    std::memcpy(&m.header, msg, sizeof(msg_t));
    if (msg_num_bytes(msg) <= (1u << 20)) m.json = json_text(msg);
    m.bytes.assign(reinterpret_cast<const u8*>(msg), reinterpret_cast<const u8*>(msg) + msg_num_bytes(msg));
    if (msg_type(msg) == MSGTYPE_Request) wire().requests.push_back(m);
    wire().sent.push_back(m);
    return true;
}

// A NodeUpdated (or a Synchronise reply's NodeInfo) about one node, sent by 10.0.0.2.
struct NodeInfoCase {
    const char* name;
    const char* key;
    const char* mode;
    const char* endpoint; // NodeEndpoint, or none
    bool single;          // with NodeSelection "Single"
    const char* row;      // "name|mode|endpoint" of the key's row afterwards ("" none, "local" unchanged)
    bool known = false;   // the grid has a node of that key
    const char* rowKey = nullptr; // the address of the row to look at, when not the key
};

inline std::function<void(msgbuilder_t&)> node_info(const NodeInfoCase& c) {
    return [c](msgbuilder_t& b) {
        if (c.single) add_text(b, GRIDFIELD_NodeSelection, "Single");
        add_text(b, GRIDFIELD_NodeKey, c.key);
        if (c.endpoint) add_text(b, GRIDFIELD_NodeEndpoint, c.endpoint);
        add_text(b, GRIDFIELD_NodeNetworkMode, c.mode);
        add_text(b, GRIDFIELD_NodeName, "Five");
    };
}

// What 10.0.0.2 may say about nodes, with this node at 10.0.0.1, 10.0.0.3 connected at
// "tcp://10.0.0.3:54443" and 10.0.0.7 known; the last case moves 10.0.0.2 itself.
inline std::vector<NodeInfoCase> nodeCases() {
    return {
        {"a P2P node is added", "10.0.0.5", "P2P", nullptr, true, "Five|P2P|", true},
        {"a Slave this P2P node does not accept is not added", "10.0.0.6", "Slave", nullptr, true, ""},
        {"a known node is updated whatever its mode", "10.0.0.7", "Slave", nullptr, true, "Five|Slave|",
         true},
        {"without its selection nothing happens", "10.0.0.4", "P2P", nullptr, false, ""},
        {"this node is not described by another", "10.0.0.1", "Master", nullptr, true, "", true},
        {"the local key is this node too", "local", "Master", nullptr, true, "local", true},
        {"a host name is no key", "example.com", "P2P", "tcp://example.com:54443", true, ""},
        {"the relay's key is no key", "api", "P2P", nullptr, true, ""},
        {"the backup's key is no key", "backup", "P2P", nullptr, true, ""},
        {"an address out of range is no key", "10.0.0.300", "P2P", nullptr, true, ""},
        {"an endpoint on another host is not taken", "10.0.0.8", "P2P", "tcp://10.0.0.99:1", true,
         "Five|P2P|", true},
        {"an endpoint without a port is not taken", "10.0.0.5", "P2P", "tcp://10.0.0.5", true, "Five|P2P|",
         true},
        {"a node without an endpoint takes one on its address", "10.0.0.5", "P2P", "tcp://10.0.0.5:54450",
         true, "Five|P2P|tcp://10.0.0.5:54450", true},
        {"another node's word moves no known endpoint", "10.0.0.5", "P2P", "tcp://10.0.0.5:54451", true,
         "Five|P2P|tcp://10.0.0.5:54450", true},
        {"another node's word moves no connected peer", "10.0.0.3", "P2P", "tcp://10.0.0.3:60000", true,
         "Five|P2P|tcp://10.0.0.3:54443", true},
        {"another node's word sets no connected peer's mode", "10.0.0.3", "Slave", nullptr, true,
         "Five|P2P|tcp://10.0.0.3:54443", true},
        {"a node's own new port is taken", "10.0.0.2", "P2P", "tcp://10.0.0.2:60001", true,
         "Five|P2P|tcp://10.0.0.2:60001", true},
    };
}

struct Observed {
    gridobserver_t observer{};
    std::vector<PhotoId> taken, saved;
    int options = 0;
    std::string barcode;
    Observed(const Observed&) = delete;
    Observed& operator=(const Observed&) = delete;
    void clear() {
        taken.clear();
        saved.clear();
        options = 0;
        barcode.clear();
    }
    Observed() {
        gridobserver_init(observer);
        observer.user_data = this;
        observer.on_photo_taken = [](void* self, PhotoId id) {
            static_cast<Observed*>(self)->taken.push_back(id);
        };
        observer.on_photo_saved = [](void* self, PhotoId id) {
            static_cast<Observed*>(self)->saved.push_back(id);
        };
        observer.on_options_updated = [](void* self, const gridoptions_t& o) {
            static_cast<Observed*>(self)->options++;
            static_cast<Observed*>(self)->barcode = text(o.barcode);
        };
    }
};

class NodeMsgTest : public GridTest {
protected:
    void SetUp() override {
        GridTest::SetUp();
        wire().sent.clear();
        wire().requests.clear();
    }
    void TearDown() override {
        if (m_grid) {
            grid_remove_observer(*m_grid, &m_observed.observer);
            for (gridnode_t* node : m_grid->nodes) {
                if (node->num_connections > 0) grid_node_disconnect(*m_grid, node);
            }
        }
        GridTest::TearDown();
    }
    // The grid, its local node on `camera`'s thread, its address 10.0.0.1 and the counting observer.
    grid_t& openWithLocal(PeerThread& camera) {
        grid_t& grid = openGrid();
        grid_node_connect(grid, grid.local_node, string_make("thread"), camera.id(), nullptr, nullptr,
                          nullptr);
        grid_set_local_address(grid, string_make("10.0.0.1"), string_make("tcp://10.0.0.1:54443"));
        grid_add_observer(grid, &m_observed.observer);
        return grid;
    }
    // A network node connected as the ZeroMQ layer connects it, then set to `status`.
    gridnode_t* peer(grid_t& grid, const char* address, const char* status = "Ready") {
        gridnode_t* node = grid_network_node(grid, string_make(address), true);
        EXPECT_NE(node, nullptr);
        const std::string endpoint = std::string("tcp://") + address + ":54443";
        grid_node_connect(grid, node, string_make(endpoint.c_str()), 0, wire_send, nullptr, node);
        sqlite3("UPDATE nodes SET status = '" + std::string(status) + "' WHERE address = '" + address + "'");
        grid.num_network_nodes = 1; // as the node statistics count it
        wire().sent.clear();
        return node;
    }
    std::string localId() const { return std::to_string(m_grid->local_node->nodeId.value); }

    // What the cases of nodeCases() start from: 10.0.0.3 connected (returned) and 10.0.0.7 known.
    gridnode_t* prepareNodeCases(grid_t& grid) {
        gridnode_t* other = peer(grid, "10.0.0.3");
        sqlite3Script("INSERT INTO nodes (address, name, network_mode, is_network) VALUES "
                      "('10.0.0.7', 'Old', 'P2P', 1);");
        m_localRow = sqlite3("SELECT IFNULL(name, '') || '|' || network_mode || '|' || IFNULL(endpoint, '') "
                             "FROM nodes WHERE address = 'local'");
        return other;
    }
    // The nodes row and node of a case once its information was sent, and no options changed.
    void expectNodeCase(const NodeInfoCase& c) {
        const std::string key = c.rowKey ? c.rowKey : c.key;
        EXPECT_EQ(sqlite3("SELECT IFNULL(name, '') || '|' || network_mode || '|' || IFNULL(endpoint, '') "
                          "FROM nodes WHERE address = '" +
                          key + "'"),
                  std::string(c.row) == "local" ? m_localRow : c.row)
            << c.name;
        if (!c.known) {
            EXPECT_EQ(grid_network_node(*m_grid, string_make(c.key), false), nullptr)
                << c.name << ": no node";
        }
        EXPECT_EQ(m_observed.options, 0) << c.name;
    }

    Observed m_observed;
    std::string m_localRow; // the local row before the node cases
};

} // namespace qm::test
