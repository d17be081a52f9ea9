#pragma once
// The multi-node tests: capture nodes as separate processes of the headless program
// (`orvanta6 -c -a -g`), each in its own network namespace on one bridge (support/netns.h), found by
// one another through discovery. A node's options file is written before it starts; its simulated
// cameras and every command go through its external API, with one API client running inside the
// node's namespace (the API keeps its loopback endpoints: each namespace has its own loopback). Its
// log (standard output) and its catalogue are read from outside, with deadlines and no timed
// assertions.

#include "app_node/node_fixture.h"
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

// Files of the tests: their bytes, a JPEG of the demo photos padded to a size, FarmHash's text of
// bytes as the catalogue stores it, the regular files under a folder (the non-empty lines of a text:
// lines_of, app_node/node_fixture.h).
std::vector<char> read_bytes(const std::string& path);
std::string demo_photo(const char* name);
bool write_padded_jpeg(const std::string& path, size_t size);
std::string hash_text(const std::vector<char>& bytes);
void list_files(const std::string& folder, std::vector<std::string>& out);
// The fields of one row the sqlite3 tool printed ('|' between them).
std::vector<std::string> row_fields(const std::string& row);

// How one node runs: its options file and its simulated cameras.
struct NodeSetup {
    std::string discovery = "Broadcast"; // networkDiscoveryMode
    std::string group = "239.4.6.8";     // networkMulticastGroup
    std::string mode = "P2P";            // networkMode
    bool sendDiscovery = true;           // networkSendDiscovery
    int nodeTimeout = 20;                // nodeTimeout, seconds
    std::string transferMode = "None";   // networkTransferMode
    long long transferSize = 0;          // networkTransferSize, bytes; 0 for the default
    std::string backupPath;              // backupPath; "" for none
    bool autoBackup = false;             // autoBackup
    int cameras = 2;                     // simulated cameras
    std::string photos;                  // the folder the simulated cameras deliver; "" for none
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
    std::string dataFolder(int k) const { return dataHome(k) + "/Orvanta 6"; }
    std::string optionsPath(int k) const { return dataFolder(k) + "/orvanta6_options.json"; }
    std::string downloadFolder(int k) const { return home(k) + "/Pictures/Orvanta 6"; }
    std::string logPath(int k) const { return m_dir.file("node" + std::to_string(k) + ".log"); }
    std::string catalogue(int k) const { return dataFolder(k) + "/orvanta6_db.sqlite"; }
    std::string peerScript(const char* name) const { return std::string(QM_PEER_DIR) + "/" + name; }

    // The program and arguments of every node.
    std::vector<std::string> nodeCommand() const;
    // Writes `setup` as node k's options file and starts node k (its own HOME and XDG_DATA_HOME);
    // once its API answers, its simulated cameras are set up and detected. False when it cannot
    // start or its API never answers.
    bool startNode(int k, const NodeSetup& setup);
    // Starts node k again with the options file it has (the same HOME) and sets its cameras up again.
    bool restartNode(int k);
    // Points node k's simulated cameras at its setup's folder and detects them: config keys live in
    // the process, so a restarted node needs them again.
    bool setUpCameras(int k);
    // Ends node k with SIGTERM; its exit status. An orderly end logs "database closed".
    int stopNode(int k);
    // Kills node k (SIGKILL) and reaps it.
    void killNode(int k);
    pid_t pid(int k) const { return size_t(k) < m_pids.size() ? m_pids[size_t(k)] : -1; }

    // One request through node k's API: the reply's members ("" members when it never came).
    JsonFields request(int k, const std::string& msgId, const std::string& members = "");
    bool requestOk(int k, const std::string& msgId, const std::string& members = "") {
        return request(k, msgId, members)["msg_result"] == "true";
    }
    // Whether node k's API published an event `msgId` whose member `keyName` is `key` (every event
    // received so far is kept).
    bool sawEvent(int k, const std::string& msgId, const std::string& keyName, const std::string& key);

    // The node's log so far (every run of it).
    std::string log(int k) const;
    // The number of log lines of node k whose message (the text after "] ") is exactly `message`.
    size_t countLine(int k, const std::string& message) const;
    // The number of log lines of node k that hold `text` right after the level and thread.
    size_t linesWith(int k, const std::string& text) const;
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
    std::vector<NodeSetup> m_setups;
    // Declared after the grid: the clients end before the namespaces go.
    std::vector<std::unique_ptr<ApiClient>> m_clients;
    std::vector<std::vector<std::string>> m_events;
    int m_seq = 0;

private:
    bool launch(int k);
};

} // namespace qm::test
