#include "fuzz/fuzz_network.h"

#include "qm/core/msgnode.h"
#include "qm/core/productversion.h"
#include "qm/core/time.h"
#include "qm/grid/gridnode.h"
#include "qm/schema/schema_context.h"
#include "qm/schema/sqltexts.h"

#include <cstring>

namespace qm::test {

namespace {

// One interface, up, that holds 127.0.0.1: the node's address is up while the node links run.
class FuzzInterfaces : public NetworkInterfaceProvider {
public:
    QList<NetworkInterfaceEntry> interfaces() const override {
        NetworkInterfaceEntry entry;
        entry.index = 2;
        entry.name = QStringLiteral("fuzz0");
        entry.hardwareAddress = QStringLiteral("AA:00:00:00:00:01");
        entry.isUp = true;
        entry.isLoopback = false;
        entry.addresses.append(QHostAddress(QStringLiteral("127.0.0.1")));
        return {entry};
    }
};

const FuzzInterfaces& fuzz_interfaces() {
    static const FuzzInterfaces interfaces;
    return interfaces;
}

const ProductVersion& fuzz_version() {
    static const ProductVersion version = [] {
        ProductVersion parsed;
        productversion_parse(parsed, string_make("v6.7"));
        return parsed;
    }();
    return version;
}

bool keep_sent(msgsocket_t&, const msg_t* msg, void* userctx) {
    msg_t header;
    std::memcpy(&header, msg, sizeof(header));
    // The socket's context is its grid node, whose owner is the recording node links.
    const auto* node = static_cast<const gridnode_t*>(userctx);
    static_cast<RecordingNetwork*>(node->socket_owner)->sent.push_back(header);
    return true;
}

} // namespace

bool RecordingNetwork::connectNode(gridnode_t* node, const string_t& endpoint) {
    if (!node || gridnode_is_local(*node)) return false;
    connections.push_back({std::string(string_cstr(node->address), string_length(node->address)),
                           std::string(string_cstr(endpoint), string_length(endpoint))});
    if (node->num_connections > 0) return true;
    // The socket counts its attachments from 0: this node's session with the peer is 1, the same for
    // every input (the program starts from a random session).
    grid_node_connect(m_grid, node, endpoint, 0, keep_sent, nullptr, this);
    return true;
}

FuzzNode::FuzzNode(bool bind) : m_grid(std::make_unique<grid_t>()) {
    options.setDefaults();
    options.enableNetwork = true;
    // A catalogue of its own for every input: the grid's handlers prepare the catalogue's statements
    // as an input reaches them, and a kept catalogue would keep them from one input to the next.
    SchemaContext schema(false);
    if (!schema.open(string_make(":memory:")) || !schema.connection().execute(sqltext_schema())) {
        m_failure = "the catalogue does not open";
        return;
    }
    grid_t& g = *m_grid;
    string_copy_cstr(g.options.download_path, folder.file("photos").c_str());
    g.options.transfer_size = 4096;
    grid_open(g);
    grid_set_local_address(g, string_make("127.0.0.1"), string_make("tcp://127.0.0.1:54442"));
    m_network = std::make_unique<RecordingNetwork>(options, g, fuzz_version(), string_make("v6.7"),
                                                   &fuzz_interfaces());
    if (bind) m_network->bindLoopback();
    m_ready = !bind || m_network->status() == NETWORK_Up;
    if (!m_ready) m_failure = "the node links are not Up on 127.0.0.1";
}

FuzzNode::~FuzzNode() {
    grid_t& g = *m_grid;
    if (m_network) m_network->close();
    for (gridnode_t* node : g.nodes)
        if (node->num_connections > 0) grid_node_disconnect(g, node);
    serve();
    if (g.local_node) grid_close(g);
    m_network.reset();
    m_grid.reset();
    SchemaContext(false).close();
}

void FuzzNode::serve() {
    for (int round = 0; round < 4; ++round)
        msg_poll(0, TimeUnit::Zero);
}

} // namespace qm::test
