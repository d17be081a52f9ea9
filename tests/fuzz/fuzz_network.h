#pragma once
// The grid targets' node: the application's node links (AppNetwork) over an open grid with a
// catalogue in memory. The node is made once per thread by its first input, with what its target
// adds (a peer, its transfer, a request awaiting its answer), and kept: after every input it is put
// back to that start (reset) at the cost of what the input changed, so that an input costs what its
// handling costs and a finding still reproduces from its input alone. In a debug build every input
// first checks that the node is at its start: the same rows in the tables written since the last
// check, the same nodes, transfers, tasks and awaited requests, the same counters and options, and
// not one tagged block more or less than at the start.
// This node is 127.0.0.1 on an interface of its own; photos would be saved in a temporary folder,
// emptied by the reset. Connections the node links would open are recorded, not made: a recorded
// node's socket keeps what is sent to it (its headers) and reaches no network. With `bind`, the
// incoming endpoint is bound on 127.0.0.1 (a port of the system's choosing) so that the node links
// are Up, as discovery needs; nothing else ever leaves the process.

#include "fuzz/fuzz_support.h"
#include "qm/app/app_network.h"
#include "qm/app/app_options.h"
#include "qm/app/productinfo.h"
#include "qm/grid/grid.h"
#include "support/tempdir.h"

#include <memory>
#include <string>
#include <vector>

namespace qm::test {

// The node links with the connections recorded instead of made.
class RecordingNetwork : public AppNetwork {
public:
    struct Connection {
        std::string address;  // the node's address
        std::string endpoint; // the endpoint it would have been connected to
    };
    RecordingNetwork(Options& options, grid_t& grid, const ProductVersion& version,
                     const string_t& versionText, const NetworkInterfaceProvider* interfaces)
        : AppNetwork(options, grid, version, versionText, interfaces), m_grid(grid) {}
    // Records the connection and connects the grid node to a socket that keeps what is sent to it,
    // with this node's session 1.
    bool connectNode(gridnode_t* node, const string_t& endpoint) override;
    // Binds the incoming endpoint on 127.0.0.1 at a port of the system's choosing: the node links
    // are Up.
    void bindLoopback() { openAt(string_make("127.0.0.1"), 0); }
    // Forgets the recorded connections and sends and what the links learned of peers.
    void forget();
    using AppNetwork::forgetPeers;

    std::vector<Connection> connections;
    std::vector<msg_t> sent; // the headers of what the grid sent to recorded nodes

private:
    grid_t& m_grid;
};

// The program's product record for the life of a node, whose options name their files after it;
// the record before is restored at the end.
class FuzzProduct {
public:
    FuzzProduct() : m_previous(productinfo_get()) { productinfo_set(&PRODUCTINFO_Orvanta); }
    ~FuzzProduct() { productinfo_set(m_previous); }
    FuzzProduct(const FuzzProduct&) = delete;
    FuzzProduct& operator=(const FuzzProduct&) = delete;

private:
    const productinfo_t* m_previous;
};

// What the reset puts back, as it was when the node was made.
struct FuzzNodeStart;

class FuzzNode;
// What a target adds to its node before the first input (a peer, a transfer in progress, a request
// awaiting its answer): it is part of the start. False when it does not come up.
using FuzzNodeSetup = bool (*)(FuzzNode& node);

class FuzzNode {
public:
    // The thread's kept node, made by the first call (with `bind` and `setup`, or again when the
    // kept one was made with other ones); in a debug build, checked to be at its start. Null, with
    // what failed recorded in `check`, when it does not come up or is not at its start.
    static FuzzNode* begin(bool bind, FuzzCheck& check, FuzzNodeSetup setup = nullptr);
    // Ends the thread's kept node. Called before the thread's core runtime ends (its catalogue
    // goes with the runtime); a node never ended lives to the end of the process.
    static void end();

    ~FuzzNode();
    FuzzNode(const FuzzNode&) = delete;
    FuzzNode& operator=(const FuzzNode&) = delete;

    // Puts the node back to its start after an input, at the cost of what the input changed. When
    // its nodes, transfers, tasks, awaited requests and recorded connections are as at the start,
    // only the grid's figures (counters, options, timers, numbers), the nodes' traffic and timers,
    // the sends beyond the start's, what the links learned of peers and the rows of the tables the
    // input wrote are put back. Otherwise the node is made again: the tasks answered, every node but
    // the local one disconnected and freed, transfers and live view entries freed, the rows put back
    // as the node was made, what the target adds added again, then its rows as they were kept. The
    // photo folder is emptied. False, with the reason in `check`, when the catalogue cannot be put
    // back.
    bool reset(FuzzCheck& check);
    // The debug check of the reset: empty when the node is at its start, else what is not. The rows
    // are compared in the tables written since they were last found as at the start.
    std::string differenceFromStart();
    // How many resets made the node again (an input changed what the start holds).
    u64 timesMadeAgain() const { return m_madeAgain; }

    // Serves what the handlers left for this thread's message nodes.
    void serve();

    grid_t& grid() { return *m_grid; }
    RecordingNetwork& network() { return *m_network; }

    FuzzProduct product;
    TempDir folder;
    Options options;

private:
    FuzzNode(bool bind, FuzzNodeSetup setup);
    void putBack();
    bool makeAgain();
    void forgetWarnings();
    void removePhotos();

    std::unique_ptr<grid_t> m_grid;
    std::unique_ptr<RecordingNetwork> m_network;
    std::unique_ptr<FuzzNodeStart> m_start;
    bool m_bind = false;
    FuzzNodeSetup m_setup = nullptr;
    u64 m_madeAgain = 0;
    bool m_ready = false;
    std::string m_failure;
};

// The grid message target's node: the thread's kept node with its peer Ready, the peer's photo in
// transfer and its log asked for (grid_msg_check.cpp).
FuzzNode* fuzz_grid_msg_node(FuzzCheck& check);

} // namespace qm::test
