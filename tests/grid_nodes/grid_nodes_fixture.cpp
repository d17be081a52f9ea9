#include "grid_nodes_fixture.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace qm::test {

std::vector<std::string> GridNodesTest::nodeCommand(int k, const NodeSetup& setup) const {
    std::vector<std::string> argv{QM_NODE_PROGRAM,
                                  "--address",
                                  address(k),
                                  "--port",
                                  std::to_string(GRIDNODES_Port),
                                  "--network-mode",
                                  setup.mode,
                                  "--discovery",
                                  setup.discovery,
                                  "--group",
                                  setup.group,
                                  "--send-discovery",
                                  setup.sendDiscovery ? "1" : "0",
                                  "--node-timeout",
                                  std::to_string(setup.nodeTimeout),
                                  "--cameras",
                                  std::to_string(setup.cameras)};
    for (int other : setup.manual) {
        argv.push_back("--manual");
        argv.push_back(address(other));
    }
    if (setup.trace) argv.push_back("--trace");
    if (!setup.photos.empty()) {
        argv.push_back("--photos");
        argv.push_back(setup.photos);
    }
    if (!setup.transferMode.empty()) {
        argv.push_back("--transfer-mode");
        argv.push_back(setup.transferMode);
    }
    return argv;
}

bool GridNodesTest::startNode(int k, const NodeSetup& setup) {
    ::mkdir(home(k).c_str(), 0700);
    ::mkdir(dataHome(k).c_str(), 0700);
    const pid_t pid = m_grid->start(k, nodeCommand(k, setup),
                                    {"HOME=" + home(k), "XDG_DATA_HOME=" + dataHome(k)}, logPath(k));
    if (size_t(k) >= m_pids.size()) m_pids.resize(size_t(k) + 1, -1);
    m_pids[size_t(k)] = pid;
    return pid > 0;
}

int GridNodesTest::stopNode(int k) {
    if (size_t(k) >= m_pids.size() || m_pids[size_t(k)] <= 0) return -1;
    const int status = m_grid->stop(m_pids[size_t(k)], 60000);
    m_pids[size_t(k)] = -1;
    return status;
}

std::string GridNodesTest::log(int k) const {
    std::ifstream in(logPath(k), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

size_t GridNodesTest::countLine(int k, const std::string& message) const {
    std::istringstream lines(log(k));
    std::string line;
    size_t n = 0;
    while (std::getline(lines, line)) {
        const size_t at = line.find("] ");
        if (!line.empty() && line[0] == '[' && at != std::string::npos &&
            line.compare(at + 2, std::string::npos, message) == 0)
            ++n;
    }
    return n;
}

std::string GridNodesTest::sql(int k, const std::string& query) const {
    struct stat info {};
    if (::stat(catalogue(k).c_str(), &info) != 0) return "";
    const ChildResult result = run_child({"sqlite3", "-cmd", ".timeout 2000", catalogue(k), query});
    std::string out = result.out;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

std::string GridNodesTest::logs() const {
    std::string out;
    for (size_t k = 0; k < m_pids.size(); ++k) {
        const std::string text = log(int(k));
        out += "---- node " + std::to_string(k) + " ----\n" +
               (text.size() > 6000 ? "..." + text.substr(text.size() - 6000) : text);
    }
    return out;
}

} // namespace qm::test
