// netns_run: runs a test program inside a network namespace of its own, so network tests have two
// non-loopback addresses that nobody else uses and send nothing beyond this machine.
//
//     netns_run <program> [arguments...]
//
// As root it unshares a network namespace, brings lo up and adds a veth pair holding 10.77.0.1/24
// (qmveth0) and 10.77.0.2/24 (qmveth1), both up, then runs the program with QM_NETNS=1. The `ip`
// tool is run with argument lists, never through a shell. When a step fails the program still runs,
// with QM_NETNS_UNAVAILABLE set to the reason: its network tests then skip (or fail, when
// QM_REQUIRE_NETNS=1).
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs `ip` with the arguments; the empty string on success, else the reason.
std::string run_ip(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    static char ip[] = "ip";
    argv.push_back(ip);
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::string command = "ip";
    for (const std::string& arg : args)
        command += " " + arg;
    const pid_t pid = fork();
    if (pid < 0) return command + ": fork failed: " + std::strerror(errno);
    if (pid == 0) {
        execvp("ip", argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return command + ": wait failed: " + std::strerror(errno);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::string();
    return command + " failed (status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
}

std::string make_namespace() {
    if (geteuid() != 0) return "not running as root";
    if (unshare(CLONE_NEWNET) != 0)
        return std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
    const std::vector<std::vector<std::string>> steps = {
        {"link", "set", "lo", "up"},
        {"link", "add", "qmveth0", "type", "veth", "peer", "name", "qmveth1"},
        {"addr", "add", "10.77.0.1/24", "dev", "qmveth0"},
        {"addr", "add", "10.77.0.2/24", "dev", "qmveth1"},
        {"link", "set", "qmveth0", "up"},
        {"link", "set", "qmveth1", "up"},
    };
    for (const auto& step : steps) {
        std::string failed = run_ip(step);
        if (!failed.empty()) return failed;
    }
    return std::string();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: netns_run <program> [arguments...]\n");
        return 2;
    }
    const std::string reason = make_namespace();
    if (reason.empty()) {
        setenv("QM_NETNS", "1", 1);
        unsetenv("QM_NETNS_UNAVAILABLE");
    } else {
        unsetenv("QM_NETNS");
        setenv("QM_NETNS_UNAVAILABLE", reason.c_str(), 1);
    }
    execv(argv[1], argv + 1);
    std::fprintf(stderr, "netns_run: cannot run %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
