#pragma once
// qm::test::NetnsGrid: several "computers" on one local network for the multi-node tests. A bridge
// namespace holds the bridge; each node namespace is joined to it by a veth pair ("eth0" inside,
// 10.77.<subnet>.<k + 1>/24, loopback up, a default route on eth0 so 255.255.255.255 leaves it).
// Programs run inside with `ip netns exec` from an argument list, never through a shell.
//  - Namespace names carry the test process's id, so parallel test programs never meet; leftovers of
//    test processes that no longer run are deleted when a grid is made.
//  - The object is the scope guard: its destructor ends the processes it started (by their ids) and
//    deletes its namespaces, a failed assertion included.
//  - Making namespaces needs root and `ip`; when they cannot be made, QM_REQUIRE_NETNS_GRID skips the
//    test with "network namespaces unavailable: <command>: <error>", or fails it when the
//    environment says QM_REQUIRE_NETNS=1 (CI).

#include "support/childprocess.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace qm::test {

class NetnsGrid {
public:
    // Makes the bridge and `count` node namespaces on 10.77.<subnet>.0/24; check ok() / error().
    NetnsGrid(int count, int subnet = 1);
    ~NetnsGrid();
    NetnsGrid(const NetnsGrid&) = delete;
    NetnsGrid& operator=(const NetnsGrid&) = delete;

    bool ok() const { return m_error.empty(); }
    // "<command>: <error>" of the step that failed; empty when all is well.
    const std::string& error() const { return m_error; }

    int count() const { return int(m_nodes.size()); }
    // The namespace name and the address of node k (0-based).
    const std::string& nodeNamespace(int k) const { return m_nodes[size_t(k)]; }
    std::string address(int k) const;

    // Starts a program inside node k: `argv` as given (the program looked up in PATH), `env` entries
    // "NAME=value" added to this process's environment, standard output and error appended to
    // `logPath`. The process id, or -1.
    pid_t start(int k, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const std::string& logPath);
    // Ends one started process: SIGTERM, then SIGKILL after `graceMs`. Its exit status (-1 when
    // killed by a signal or unknown).
    int stop(pid_t pid, int graceMs = 5000);
    // Waits up to `timeoutMs` for a started process to end by itself, then ends it as stop does. Its
    // exit status (-1 when it had to be ended or was killed by a signal).
    int wait(pid_t pid, int timeoutMs);
    // Whether a started process still runs.
    bool running(pid_t pid);
    // Runs a program inside node k to its end.
    ChildResult run(int k, const std::vector<std::string>& argv, const std::string& input = std::string());

private:
    bool step(const std::vector<std::string>& argv);

    std::string m_prefix;
    std::string m_bridge;
    std::vector<std::string> m_nodes;
    std::vector<pid_t> m_children;
    int m_subnet = 1;
    std::string m_error;
};

// Whether the environment asks for namespaces to be there (QM_REQUIRE_NETNS=1).
bool netns_grid_required();

} // namespace qm::test

#define QM_REQUIRE_NETNS_GRID(grid)                                                                          \
    do {                                                                                                     \
        if (!(grid).ok()) {                                                                                  \
            if (::qm::test::netns_grid_required())                                                           \
                FAIL() << "network namespaces unavailable: " << (grid).error();                              \
            GTEST_SKIP() << "network namespaces unavailable: " << (grid).error();                            \
        }                                                                                                    \
    } while (0)
