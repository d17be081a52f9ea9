// The discovery target: UDP datagrams as other computers' discovery sends them, through the check
// the discovery manager makes of every datagram (one whole, valid message) and the node links'
// handling of it, on a node whose links are Up on 127.0.0.1; every datagram comes from 127.0.0.2.
// Input: chunks, each one datagram (at most eight).
// Contract: the node links connect (recorded, never made) only to the sender, at an endpoint on
// the sender's address.

#include "fuzz/fuzz_network.h"
#include "fuzz/fuzz_targets.h"

#include "qm/app/app_discovery.h"
#include "qm/core/msgframer.h"

#include <cstring>

namespace qm::test {

namespace {

constexpr size_t MAX_DATAGRAMS = 8;
const char k_sender[] = "127.0.0.2";

} // namespace

namespace {

void run_datagrams(FuzzNode& node, FuzzInput& input, FuzzCheck& check) {
    msgframer_t framer{};
    msgframer_init(framer);
    for (const FuzzBytes& datagram : input.chunks(MAX_DATAGRAMS)) {
        // As the manager reads a datagram: straight into the cleared framer.
        msgframer_clear(framer);
        u8* into = nullptr;
        if (!msgframer_lock(framer, datagram.empty() ? 1 : datagram.size(), &into)) continue;
        if (!datagram.empty()) std::memcpy(into, datagram.data(), datagram.size());
        msgframer_unlock(framer, datagram.size());
        if (datagram.empty()) continue;
        if (const msg_t* msg = discovery_datagram_message(framer, datagram.size()))
            node.network().handleDiscovery(msg, string_make(k_sender));
        node.serve();
    }
    msgframer_term(framer);
    const std::string endpoint_prefix = std::string("tcp://") + k_sender + ":";
    for (const RecordingNetwork::Connection& connection : node.network().connections) {
        check.expect(connection.address == k_sender,
                     "a datagram connects another node than its sender: " + connection.address);
        check.expect(connection.endpoint.compare(0, endpoint_prefix.size(), endpoint_prefix) == 0,
                     "a datagram connects to an endpoint off its sender: " + connection.endpoint);
    }
}

} // namespace

bool fuzz_discovery(const u8* data, std::size_t size, std::string* failure) {
    FuzzCheck check(failure);
    FuzzInput input(data, size);
    FuzzNode* node = FuzzNode::begin(true, check);
    if (!node) return false;
    run_datagrams(*node, input, check);
    node->reset(check);
    return check.ok();
}

} // namespace qm::test
