#pragma once
// The multi-node tests: capture nodes as separate processes, each in its own network namespace on one
// bridge (support/netns.h), found by one another through discovery. A node's program and arguments
// come from nodeCommand, the one place that names the program; its log (standard output) and its
// catalogue are read from outside, with deadlines and no timed assertions.

#include "support/childprocess.h"
#include "support/netns.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {

constexpr int GRIDNODES_Port = 54442;

// Polls `done` every 100 ms until it holds or `seconds` have passed; whether it held.
inline bool poll_until(const std::function<bool()>& done, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// How one node runs.
struct NodeSetup {
    std::string discovery = "Broadcast"; // networkDiscoveryMode
    std::string group = "239.4.6.8";     // networkMulticastGroup
    std::string mode = "P2P";            // networkMode
    bool sendDiscovery = true;           // networkSendDiscovery
    int nodeTimeout = 20;                // nodeTimeout, seconds
    int cameras = 2;                     // simulated cameras
    std::vector<int> manual;             // nodes added by hand (by index)
    bool trace = false;                  // Trace logging of the Network category
    std::string photos;                  // the folder the simulated cameras deliver; "" for none
    std::string transferMode;            // networkTransferMode; "" for the default
};

class GridNodesTest : public ::testing::Test {
protected:
    // Makes `count` namespaces; the test skips or fails (QM_REQUIRE_NETNS=1) when it cannot.
    void makeGrid(int count) { m_grid = std::make_unique<NetnsGrid>(count); }
    NetnsGrid& grid() { return *m_grid; }

    std::string address(int k) const { return m_grid->address(k); }
    std::string endpoint(int k) const { return "tcp://" + address(k) + ":" + std::to_string(GRIDNODES_Port); }
    std::string home(int k) const { return m_dir.file("node" + std::to_string(k)); }
    std::string dataHome(int k) const { return home(k) + "/data"; }
    std::string logPath(int k) const { return m_dir.file("node" + std::to_string(k) + ".log"); }
    std::string catalogue(int k) const { return dataHome(k) + "/Orvanta 6/orvanta6_db.sqlite"; }
    std::string peerScript(const char* name) const { return std::string(QM_PEER_DIR) + "/" + name; }

    // The program and arguments that run node k as `setup` says.
    std::vector<std::string> nodeCommand(int k, const NodeSetup& setup) const;
    // Starts node k (its own HOME and XDG_DATA_HOME); false when it cannot start.
    bool startNode(int k, const NodeSetup& setup);
    // Ends node k in order; its exit status.
    int stopNode(int k);

    // The node's log so far.
    std::string log(int k) const;
    // The number of log lines of node k whose message (the text after "] ") is exactly `message`.
    size_t countLine(int k, const std::string& message) const;
    // One SQL query on node k's catalogue with the sqlite3 tool ("" while the file is not there).
    std::string sql(int k, const std::string& query) const;
    // The status of the node row of `address` in node k's catalogue.
    std::string nodeStatus(int k, const std::string& rowAddress) const {
        return sql(k, "SELECT status FROM nodes WHERE address = '" + rowAddress + "'");
    }

    static bool waitFor(const std::function<bool()>& done, int seconds) { return poll_until(done, seconds); }

    // Tails of every node's log, for failure messages.
    std::string logs() const;

    TempDir m_dir;
    std::unique_ptr<NetnsGrid> m_grid;
    std::vector<pid_t> m_pids;
};

} // namespace qm::test
