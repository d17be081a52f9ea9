/*
 * Builds a small network by running one `ip` command after another, and looks after the processes
 * started in it. The constructor sends its commands through step(), which keeps the first failure
 * in m_error; from then on ok() is false, and start() and run() refuse to work. start() records
 * each process id in m_children, and running(), wait() and stop() take it out again when the
 * process is collected. The destructor stops what is left in that list before it deletes the
 * namespaces.
 */
#include "support/netns.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace qm::test {

namespace {

constexpr const char* k_prefix = "qmgrid";

// The ports the programs of the tests listen on in a node's namespace (the grid's, the external API's
// publisher and server, and a probe's). They are kept out of the ports the kernel hands to outgoing
// connections: a client that connects before its server has bound (as a ZeroMQ socket does, again and
// again) would now and then be given the server's own port, connect to itself and hold the port, and
// the server could then not bind it.
constexpr const char* k_listening_ports = "54442,54543,54544,54999";

// Error text from a command usually ends in a newline, which would break the one-line message that
// step() builds.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

std::string joined(const std::vector<std::string>& argv) {
    std::string out;
    for (const std::string& arg : argv)
        out += (out.empty() ? "" : " ") + arg;
    return out;
}

// Deletes the namespaces of test processes that no longer run ("qmgrid<pid>...").
void delete_leftovers() {
    const ChildResult list = run_child({"ip", "netns", "list"});
    if (list.status != 0) return;
    size_t at = 0;
    while (at < list.out.size()) {
        size_t end = list.out.find('\n', at);
        if (end == std::string::npos) end = list.out.size();
        std::string name = list.out.substr(at, end - at);
        at = end + 1;
        // `ip netns list` can print " (id: 0)" after a name, so the name ends at the first blank.
        name = name.substr(0, name.find(' '));
        if (name.rfind(k_prefix, 0) != 0) continue;
        // atol stops at the first character that is no digit: "qmgrid1234x0n1" gives 1234.
        const pid_t owner = pid_t(std::atol(name.c_str() + std::strlen(k_prefix)));
        // Signal 0 only asks whether the process exists. ESRCH alone means it is gone; EPERM would
        // mean that it runs under another user. This process's own earlier grids are kept, since
        // its own id is found alive.
        if (owner <= 0 || (::kill(owner, 0) != 0 && errno == ESRCH))
            run_child({"ip", "netns", "delete", name});
    }
}

} // namespace

bool netns_grid_required() {
    const char* required = std::getenv("QM_REQUIRE_NETNS");
    return required && std::string(required) == "1";
}

NetnsGrid::NetnsGrid(int count, int subnet) : m_subnet(subnet) {
    static int s_serial = 0;
    // The serial keeps several grids of one process apart: process 1234 makes "qmgrid1234x0", then
    // "qmgrid1234x1". delete_leftovers() reads the id back from this form, so both must change
    // together.
    m_prefix = std::string(k_prefix) + std::to_string(::getpid()) + "x" + std::to_string(s_serial++);
    if (::geteuid() != 0) {
        m_error = "ip netns add: not running as root";
        return;
    }
    delete_leftovers();
    m_bridge = m_prefix + "b";
    // The name is cleared on failure so that the destructor does not try to delete a namespace
    // this grid did not make.
    if (!step({"ip", "netns", "add", m_bridge})) {
        m_bridge.clear();
        return;
    }
    // With snooping off the bridge floods multicast to every port instead of only to those it has
    // seen join a group.
    if (!step({"ip", "-n", m_bridge, "link", "set", "lo", "up"}) ||
        !step({"ip", "-n", m_bridge, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0"}) ||
        !step({"ip", "-n", m_bridge, "link", "set", "br0", "up"}))
        return;
    for (int k = 0; k < count; ++k) {
        const std::string ns = m_prefix + "n" + std::to_string(k);
        if (!step({"ip", "netns", "add", ns})) return;
        // Recorded as soon as the namespace exists, so the destructor also deletes a node whose
        // later steps failed.
        m_nodes.push_back(ns);
        const std::string port = "p" + std::to_string(k);
        // The order matters: the pair must exist before its ends are set up, and eth0 must be up
        // before a route can use it. The shell is there for the redirection, which has to open the
        // /proc file inside the node's namespace.
        if (!step({"ip", "-n", ns, "link", "add", "eth0", "type", "veth", "peer", "name", port, "netns",
                   m_bridge}) ||
            !step({"ip", "-n", ns, "link", "set", "lo", "up"}) ||
            !step({"ip", "netns", "exec", ns, "sh", "-c",
                   std::string("echo ") + k_listening_ports + " > /proc/sys/net/ipv4/ip_local_reserved_ports"}) ||
            !step({"ip", "-n", ns, "addr", "add", address(k) + "/24", "dev", "eth0"}) ||
            !step({"ip", "-n", ns, "link", "set", "eth0", "up"}) ||
            !step({"ip", "-n", ns, "route", "add", "default", "dev", "eth0"}) ||
            !step({"ip", "-n", m_bridge, "link", "set", port, "master", "br0"}) ||
            !step({"ip", "-n", m_bridge, "link", "set", port, "up"}))
            return;
    }
}

NetnsGrid::~NetnsGrid() {
    // Loops over a copy because stop() erases from m_children. The processes go first, since a
    // namespace lives on while a process is still in it.
    for (pid_t pid : std::vector<pid_t>(m_children))
        stop(pid, 3000);
    for (const std::string& ns : m_nodes)
        run_child({"ip", "netns", "delete", ns});
    if (!m_bridge.empty()) run_child({"ip", "netns", "delete", m_bridge});
}

std::string NetnsGrid::address(int k) const {
    return "10.77." + std::to_string(m_subnet) + "." + std::to_string(k + 1);
}

bool NetnsGrid::step(const std::vector<std::string>& argv) {
    if (!m_error.empty()) return false;
    const ChildResult result = run_child(argv);
    if (result.status == 0) return true;
    m_error = joined(argv) + ": " +
              (result.err.empty() ? "exit status " + std::to_string(result.status) : trimmed(result.err));
    return false;
}

pid_t NetnsGrid::start(int k, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& logPath) {
    if (!ok() || k < 0 || k >= count() || argv.empty()) return -1;
    // `ip netns exec` turns into the program by exec, so the process id returned here is the
    // program's own and signals reach it.
    std::vector<std::string> full{"ip", "netns", "exec", nodeNamespace(k)};
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (std::string& arg : full)
        args.push_back(arg.data());
    args.push_back(nullptr);

    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // An inherited entry is dropped when `env` has the same name, so the child sees one value
        // and not two.
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& extra : env)
            replaced = replaced || extra.substr(0, extra.find('=')) == name;
        if (!replaced) envText.push_back(entry);
    }
    // All entries are in place before pointers to their text are taken; a later insert could move
    // the strings and leave envp dangling.
    envText.insert(envText.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& entry : envText)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    // Appending lets several programs share one log. The descriptor itself closes on exec, while
    // its copies on 1 and 2 stay open.
    const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fd, 1);
    posix_spawn_file_actions_adddup2(&actions, fd, 2);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fd);
    // This catches a failure to start `ip`; a program that `ip` cannot find still yields a process
    // id and shows up as an early exit.
    if (spawned != 0) return -1;
    m_children.push_back(pid);
    return pid;
}

// Finding the process ended also collects it, and its exit status is dropped: a later wait() or
// stop() returns -1. Call wait() first when the status matters.
bool NetnsGrid::running(pid_t pid) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == 0) return true;
    if (done == pid) {
        for (auto it = m_children.begin(); it != m_children.end(); ++it)
            if (*it == pid) {
                m_children.erase(it);
                break;
            }
    }
    return false;
}

int NetnsGrid::wait(pid_t pid, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            for (auto it = m_children.begin(); it != m_children.end(); ++it)
                if (*it == pid) {
                    m_children.erase(it);
                    break;
                }
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (done < 0) return -1;
        // The check follows waitpid, so even a timeout of 0 looks once. stop() may add its own
        // 3000 ms of grace to the caller's wait.
        if (std::chrono::steady_clock::now() > deadline) {
            stop(pid, 3000);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int NetnsGrid::stop(pid_t pid, int graceMs) {
    bool known = false;
    for (auto it = m_children.begin(); it != m_children.end(); ++it)
        if (*it == pid) {
            // Taken out before the signal is sent; an id that is not in the list is never
            // signalled, as the kernel may have given it to another process.
            m_children.erase(it);
            known = true;
            break;
        }
    if (!known) return -1;
    ::kill(pid, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A program that handles SIGTERM and exits with 0 gives 0; one that the signal itself ends
    // gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ChildResult NetnsGrid::run(int k, const std::vector<std::string>& argv, const std::string& input) {
    if (!ok() || k < 0 || k >= count()) return ChildResult{};
    std::vector<std::string> full{"ip", "netns", "exec", nodeNamespace(k)};
    full.insert(full.end(), argv.begin(), argv.end());
    // run_child hands back a finished result, so nothing is added to m_children.
    return run_child(full, input);
}

} // namespace qm::test
