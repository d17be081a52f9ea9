// The node links' side of node discovery: the datagram this node announces itself with, and the
// handling of a datagram another node (or this one) sent.
#include "qm/app/app_network.h"

#include "qm/app/app_options.h"
#include "qm/core/log.h"
#include "qm/core/logtext.h"
#include "qm/core/productversion.h"
#include "qm/grid/grid.h"
#include "qm/grid/gridfields.h"
#include "qm/grid/gridnode.h"
#include "qm/schema/schema_context.h"

#include <string>

namespace qm {

// Builds the announcement that handleDiscovery reads on the other side. Returns true only with a
// message in out; on failure out is null. After close the address and endpoint are empty, and a
// receiver drops such a datagram.
bool AppNetwork::buildDiscovery(msgbuilder_t& builder, msg_t** out) {
    QM_ASSERT(out != nullptr);
    if (!out) return false;
    *out = nullptr;
    // The chain stops at the first step that fails, so a message missing a field is never
    // finished.
    const bool built = msgbuilder_begin(builder, GRIDMSG_NetworkDiscovery, MSGDATATYPE_Object) &&
                       msgbuilder_add_s64(builder, GRIDFIELD_NetworkTimestamp, time_now_us()) &&
                       msgbuilder_add_str(builder, GRIDFIELD_NetworkAddress, m_localAddress) &&
                       msgbuilder_add_str(builder, GRIDFIELD_NetworkEndpoint, m_localEndpoint) &&
                       msgbuilder_add_str(builder, GRIDFIELD_NetworkVersion, m_versionText) &&
                       msgbuilder_add_str(builder, GRIDFIELD_NetworkMode,
                                          GridNetworkMode_to_string(m_options.networkMode)) &&
                       msgbuilder_end(builder, out);
    if (!built) *out = nullptr;
    return *out != nullptr;
}

void AppNetwork::handleDiscovery(const msg_t* msg, const string_t& senderAddress) {
    QM_ASSERT(msg != nullptr);
    // Nothing is handled before the endpoint is bound.
    if (!msg || m_status != NETWORK_Up || msg_id(msg) != GRIDMSG_NetworkDiscovery) return;
    const msgdata_t* data = msg_data(msg);
    if (!data) return;

    // Address and endpoint come from outside: a datagram without them is dropped.
    string_t address{};
    string_t endpoint{};
    if (!msgdata_find_str_ref(data, nullptr, GRIDFIELD_NetworkAddress, address) ||
        !msgdata_find_str_ref(data, nullptr, GRIDFIELD_NetworkEndpoint, endpoint) ||
        string_is_empty(address) || string_is_empty(endpoint))
        return;

    // The sender is the host the datagram came from: it must name itself, and its endpoint must lie
    // on that host, so no host can add rows for others or make this node connect elsewhere.
    if (!string_eq(address, senderAddress) || !grid_is_node_endpoint(endpoint, senderAddress)) {
        // The key is the address the datagram came from, not the one it claims, which a sender
        // could change each time. handleMessage uses the same set, so one warning covers both ways
        // in.
        if (m_rejectedSenders.first(std::string(string_cstr(senderAddress), string_length(senderAddress))))
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network,
                       "dropping GRID node discovery from %s: it names the sender %s (%s)",
                       string_cstr(senderAddress), loggable(address).c_str(), loggable(endpoint).c_str());
        return;
    }

    // Version and announced mode are checked before the node is looked up, so an incompatible peer
    // does not get a node created.
    if (!isCompatibleVersion(data, endpoint)) return;
    string_t versionText{};
    if (!msgdata_find_str_ref(data, nullptr, GRIDFIELD_NetworkVersion, versionText))
        versionText = QM_STATIC_STRING("unknown");

    string_t modeName{};
    const bool hasMode = msgdata_find_str_ref(data, nullptr, GRIDFIELD_NetworkMode, modeName);
    // The Count value stands for a mode that was not announced.
    GridNetworkMode mode = hasMode ? GridNetworkMode_from_string(modeName) : GRIDNETWORKMODE_Count;
    if (hasMode && !grid_mode_is_compatible(m_grid, mode)) return;

    gridnode_t* node = grid_network_node(m_grid, address, true);
    if (!node) return;
    // For a node already known, the stored mode fills the gap. A node without a valid id keeps
    // Count.
    if (!hasMode && node->nodeId.isValid()) mode = SchemaContext().getNode(node->nodeId).network_mode;

    // The greeting and the version check run only while the count is still 0, so repeated
    // announcements do not fill the log.
    if (node->discovery_count++ == 0) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "discovered GRID node at: %s (version %s)",
                   string_cstr(endpoint), loggable(versionText).c_str());
        if (string_ne(versionText, m_versionText)) {
            ProductVersion peer;
            ProductVersion own;
            // The error is a notice only and the connection goes on. Minor 4 against minor 3 is
            // reported; a difference beyond the minor number is not.
            if (productversion_parse(peer, versionText) && productversion_parse(own, m_versionText) &&
                (peer.major != own.major || peer.minor != own.minor))
                log_printf(LOGLEVEL_Error, LOGCATEGORY_Network,
                           "GRID node version mismatch for: %s - %s (expected %s)", string_cstr(endpoint),
                           loggable(versionText).c_str(), string_cstr(m_versionText));
        }
    }

    // The mode is tested again because it may have come from the stored row. The local node counts
    // as connected, so this node does not dial itself; a known node with a new endpoint does not,
    // and connectNode replaces its socket.
    if (grid_mode_is_compatible(m_grid, mode) && !isNodeConnected(node, endpoint))
        connectNode(node, endpoint);
}

} // namespace qm
