#pragma once
// Other computers of the grid stood in for by a recording send function: each joins as the grid
// makes a network node (a row by its address), is linked through a socket whose messages never
// leave the process, and is marked Ready as a peer that answered its ping. Every request the grid
// sends to one of them is kept in order, with the node it went to. Pings and the bench's marker
// request (the bench's own, told by the test) are left out.

#include "qm/core/msg.h"
#include "qm/grid/grid.h"
#include "qm/schema/recordid.h"

#include <functional>
#include <string>
#include <vector>

namespace qm::test {

class FakePeers {
public:
    struct Sent {
        NodeId node;
        std::string name; // the registered message name
        std::string json; // the message in its JSON form
    };

    // Whether a request (its name and JSON form) is the bench's marker.
    using MarkerTest = std::function<bool(const std::string& name, const std::string& json)>;

    // `execute` writes the row's status, as the bench's catalogue writer does.
    FakePeers(grid_t& grid, std::function<bool(const std::string& sql)> execute, MarkerTest isMarker);
    // Disconnects the peers still linked.
    ~FakePeers();
    FakePeers(const FakePeers&) = delete;
    FakePeers& operator=(const FakePeers&) = delete;

    // Adds and links a network node of that address; an invalid id when it could not.
    NodeId connect(const char* address);
    // The requests sent to the peers since the last call, in the order they left.
    std::vector<Sent> take();
    // The requests of the last `take` as "node id: name" texts.
    static std::vector<std::string> lines(const std::vector<Sent>& sent);

private:
    static bool send(msgsocket_t& socket, const msg_t* msg, void* userctx);

    grid_t& m_grid;
    std::function<bool(const std::string&)> m_execute;
    std::vector<Sent> m_sent;
    std::vector<NodeId> m_nodes;
};

} // namespace qm::test
