#pragma once
// The grid targets' node: the application's node links (AppNetwork) over an open grid with a
// catalogue in memory, made afresh for every input so that a finding reproduces from its input
// alone. This node is 127.0.0.1 on an interface of its own; photos would be saved in a temporary
// folder made for the input. Connections the node links would open are recorded, not made: a
// recorded node's socket keeps what is sent to it (its headers) and reaches no network. With
// `bind`, the incoming endpoint is bound on 127.0.0.1 (a port of the system's choosing) so that
// the node links are Up, as discovery needs; nothing else ever leaves the process.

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
    RecordingNetwork(Options& options, grid_t& grid, const ProductVersion& version, const string_t& versionText,
                     const NetworkInterfaceProvider* interfaces)
        : AppNetwork(options, grid, version, versionText, interfaces), m_grid(grid) {}
    // Records the connection and connects the grid node to a socket that keeps what is sent to it,
    // with this node's session 1.
    bool connectNode(gridnode_t* node, const string_t& endpoint) override;
    // Binds the incoming endpoint on 127.0.0.1 at a port of the system's choosing: the node links
    // are Up.
    void bindLoopback() { openAt(string_make("127.0.0.1"), 0); }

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

class FuzzNode {
public:
    explicit FuzzNode(bool bind);
    ~FuzzNode();
    FuzzNode(const FuzzNode&) = delete;
    FuzzNode& operator=(const FuzzNode&) = delete;

    // Whether the catalogue and the grid came up (and, with bind, the node links are Up); failure()
    // tells what did not.
    bool ready() const { return m_ready; }
    const std::string& failure() const { return m_failure; }
    // Serves what the handlers left for this thread's message nodes.
    void serve();

    grid_t& grid() { return *m_grid; }
    RecordingNetwork& network() { return *m_network; }

    FuzzProduct product;
    TempDir folder;
    Options options;

private:
    std::unique_ptr<grid_t> m_grid;
    std::unique_ptr<RecordingNetwork> m_network;
    bool m_ready = false;
    std::string m_failure;
};

} // namespace qm::test
