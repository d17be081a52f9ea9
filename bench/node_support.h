#pragma once
// Shared by the benchmarks that start the program itself as a headless node (`orvanta6 -c -a`):
//  - free_port / endpoint: a loopback port free a moment ago and its "tcp://127.0.0.1:<port>";
//  - Child: a child process with its output in a file, ended with SIGTERM and waited for;
//  - Node: the program as a headless node with the external API in a temporary home;
//  - Requester: a libzmq REQ socket that sends one text and waits for the reply;
//  - percentile: one percentile of a list of figures.
// QM_ORVANTA6 names the program (a compile definition of the benchmark).

#include "bench_support.h"

#include <zmq.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace qm::bench {

using bench_clock = std::chrono::steady_clock;

// A loopback port that was free a moment ago.
inline int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

inline std::string endpoint(int port) {
    return "tcp://127.0.0.1:" + std::to_string(port);
}

// A child process started with an argument list (no shell), its output into a file; ended with
// SIGTERM and waited for.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::string& output) {
        m_pid = fork();
        if (m_pid == 0) {
            const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
                close(fd);
            }
            for (const std::string& entry : env)
                putenv(const_cast<char*>(entry.c_str()));
            std::vector<char*> args;
            for (const std::string& arg : argv)
                args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~Child() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        int status = 0;
        const auto deadline = bench_clock::now() + std::chrono::seconds(20);
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (bench_clock::now() > deadline) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                break;
            }
            usleep(10000);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

// A node in a temporary home: the options file names the endpoints and the grid port; extra
// arguments follow "-c -a" (and "-g" with grid).
class Node {
public:
    explicit Node(bool grid, const std::vector<std::string>& extra = {}) {
        m_home = make_temp_folder("orvanta-api-bench");
        const std::string data = m_home + "/.local/share/Orvanta 6";
        mkdir((m_home + "/.local").c_str(), 0755);
        mkdir((m_home + "/.local/share").c_str(), 0755);
        mkdir(data.c_str(), 0755);
        server = endpoint(free_port());
        publisher = endpoint(free_port());
        std::ofstream(data + "/orvanta6_options.json")
            << "{\"apiServerEndpoint\": \"" << server << "\", \"apiPublisherEndpoint\": \"" << publisher
            << "\", \"networkPort\": " << free_port() << "}\n";
        std::vector<std::string> argv = {QM_ORVANTA6, "-c", "-a"};
        if (grid) argv.push_back("-g");
        argv.insert(argv.end(), extra.begin(), extra.end());
        m_child = std::make_unique<Child>(
            argv,
            std::vector<std::string>{"HOME=" + m_home, "XDG_DATA_HOME=" + m_home + "/.local/share",
                                     "QT_QPA_PLATFORM=offscreen"},
            m_home + "/node.log");
    }
    ~Node() {
        m_child.reset();
        if (!m_home.empty()) removeTree(m_home);
    }
    pid_t pid() const { return m_child ? m_child->pid() : -1; }
    std::string server;
    std::string publisher;
    std::string home() const { return m_home; }

private:
    static void removeTree(const std::string& path) {
        DIR* dir = opendir(path.c_str());
        if (dir) {
            while (dirent* entry = readdir(dir)) {
                const std::string name = entry->d_name;
                if (name == "." || name == "..") continue;
                const std::string child = path + "/" + name;
                struct stat info {};
                if (lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
                    removeTree(child);
                else
                    unlink(child.c_str());
            }
            closedir(dir);
        }
        rmdir(path.c_str());
    }

    std::string m_home;
    std::unique_ptr<Child> m_child;
};

// A REQ socket that sends one text and waits for the reply; a socket whose reply did not come is
// made anew.
class Requester {
public:
    Requester(void* context, std::string endpoint) : m_context(context), m_endpoint(std::move(endpoint)) {
        open();
    }
    ~Requester() { zmq_close(m_socket); }
    Requester(const Requester&) = delete;
    Requester& operator=(const Requester&) = delete;

    bool roundTrip(const std::string& text, std::string& reply, int timeoutMs) {
        if (zmq_send(m_socket, text.data(), text.size(), 0) < 0) return false;
        zmq_pollitem_t item{m_socket, 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, timeoutMs) <= 0) {
            zmq_close(m_socket);
            open();
            return false;
        }
        zmq_msg_t msg;
        zmq_msg_init(&msg);
        const int size = zmq_msg_recv(&msg, m_socket, 0);
        if (size >= 0) reply.assign(static_cast<const char*>(zmq_msg_data(&msg)), size_t(size));
        zmq_msg_close(&msg);
        return size >= 0;
    }

private:
    void open() {
        m_socket = zmq_socket(m_context, ZMQ_REQ);
        const int linger = 0;
        zmq_setsockopt(m_socket, ZMQ_LINGER, &linger, sizeof(linger));
        zmq_connect(m_socket, m_endpoint.c_str());
    }
    void* m_context;
    std::string m_endpoint;
    void* m_socket = nullptr;
};

} // namespace qm::bench
