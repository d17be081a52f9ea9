#pragma once
// Support for the node network tests.
//  - FakeInterfaces: a network interface list the test writes (index, name, MAC, up, addresses).
//  - netns_ready(): whether the test program runs inside the network namespace made by
//    support/netns_run (10.77.0.1 on qmveth0 and 10.77.0.2 on qmveth1); the tests that need real
//    sockets skip without it (fail with QM_REQUIRE_NETNS=1).
//  - GridPeer: the pyzmq capture node of support/peer/grid_peer.py, driven line by line.

#include "app/app_fixture.h"
#include "grid/grid_fixture.h"
#include "qm/app/app_network.h"
#include "qm/app/app_options.h"
#include "qm/core/config.h"
#include "qm/core/memory.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace qm::test {

// Whether the text starts with the prefix, and how many of the lines do.
inline bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

inline size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return starts_with(l, prefix); }));
}

// What the options need of the runtime (the product record, the transport key whose master lives
// until the runtime ends); the blocks made here are added to the count checked at the end.
inline void app_network_setup(u64& blocks) {
    const u64 before = memory_stat(MEMSTAT_LiveBlocks);
    productinfo_set(&test_productinfo());
    {
        Config key;
        key.bind(string_make(OPTIONS_TransportBackendKey), string_make(OPTIONS_DefaultTransportBackend));
    }
    blocks += memory_stat(MEMSTAT_LiveBlocks) - before;
}

inline NetworkInterfaceEntry make_interface(int index, const char* name, const char* mac, bool up,
                                            std::vector<const char*> addresses) {
    NetworkInterfaceEntry entry;
    entry.index = index;
    entry.name = QString::fromUtf8(name);
    entry.hardwareAddress = QString::fromUtf8(mac);
    entry.isUp = up;
    for (const char* address : addresses)
        entry.addresses.append(QHostAddress(QString::fromUtf8(address)));
    entry.isLoopback = !entry.addresses.isEmpty() && entry.addresses.front().isLoopback();
    return entry;
}

class FakeInterfaces : public NetworkInterfaceProvider {
public:
    QList<NetworkInterfaceEntry> interfaces() const override { return list; }
    QList<NetworkInterfaceEntry> list;
};

// The interfaces of the test namespace as the tests describe them.
inline FakeInterfaces namespace_interfaces() {
    FakeInterfaces fake;
    fake.list = {make_interface(1, "lo", "00:00:00:00:00:00", true, {"127.0.0.1", "::1"}),
                 make_interface(2, "qmveth0", "AA:00:00:00:00:01", true, {"10.77.0.1"}),
                 make_interface(3, "qmveth1", "AA:00:00:00:00:02", true, {"10.77.0.2"})};
    return fake;
}

// Empty when the namespace is there; else why not.
inline std::string netns_missing() {
    const char* inside = std::getenv("QM_NETNS");
    if (inside && std::string(inside) == "1") return std::string();
    const char* reason = std::getenv("QM_NETNS_UNAVAILABLE");
    return reason ? reason : "not started through netns_run";
}

inline bool netns_required() {
    const char* required = std::getenv("QM_REQUIRE_NETNS");
    return required && std::string(required) == "1";
}

#define QM_REQUIRE_NETNS()                                                                                   \
    do {                                                                                                     \
        const std::string missing = ::qm::test::netns_missing();                                             \
        if (!missing.empty()) {                                                                              \
            if (::qm::test::netns_required()) FAIL() << "network namespace unavailable: " << missing;        \
            GTEST_SKIP() << "network namespace unavailable: " << missing;                                    \
        }                                                                                                    \
    } while (0)

// The pyzmq peer: a child process fed JSON commands, answering each with one JSON line.
class GridPeer {
public:
    GridPeer() {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            ::close(in[0]);
            ::close(in[1]);
            ::close(out[0]);
            ::close(out[1]);
            execl("/usr/bin/python3", "python3", "-B", QM_GRID_PEER, static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    ~GridPeer() {
        if (m_pid > 0) {
            command(QJsonObject{{"op", "quit"}});
            ::close(m_in);
            ::close(m_out);
            int status = 0;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (waitpid(m_pid, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(m_pid, SIGKILL);
                    waitpid(m_pid, &status, 0);
                    break;
                }
                usleep(10000);
            }
        }
    }
    GridPeer(const GridPeer&) = delete;
    GridPeer& operator=(const GridPeer&) = delete;

    // Sends one command and waits for its answer (at most 60 s beyond the wait the command itself asks
    // of the peer); an empty object on failure.
    QJsonObject command(const QJsonObject& cmd) {
        if (m_pid <= 0) return QJsonObject();
        const QByteArray line = QJsonDocument(cmd).toJson(QJsonDocument::Compact) + "\n";
        if (write(m_in, line.constData(), size_t(line.size())) != line.size()) return QJsonObject();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60) +
                              std::chrono::milliseconds(cmd.value("timeout").toInt());
        for (;;) {
            const size_t eol = m_buffer.find('\n');
            if (eol != std::string::npos) {
                const std::string answer = m_buffer.substr(0, eol);
                m_buffer.erase(0, eol + 1);
                return QJsonDocument::fromJson(QByteArray::fromStdString(answer)).object();
            }
            if (std::chrono::steady_clock::now() > deadline) return QJsonObject();
            pollfd pfd{m_out, POLLIN, 0};
            if (poll(&pfd, 1, 100) <= 0) continue;
            char chunk[4096];
            const ssize_t n = read(m_out, chunk, sizeof(chunk));
            if (n <= 0) return QJsonObject();
            m_buffer.append(chunk, size_t(n));
        }
    }

    // Binds the peer's incoming socket on 10.77.0.2 (on a free port unless one is given); its
    // endpoint.
    std::string bind(const char* address = "10.77.0.2", int port = 0) {
        QJsonObject cmd{{"op", "bind"}, {"address", address}};
        if (port > 0) cmd.insert("port", port);
        const QJsonObject answer = command(cmd);
        m_endpoint = answer.value("endpoint").toString().toStdString();
        return m_endpoint;
    }
    void unbind() { command(QJsonObject{{"op", "unbind"}}); }
    // Connects the peer's outgoing socket to `endpoint`, leaving from `source`.
    void connect(const std::string& endpoint, const char* source = "10.77.0.2") {
        command(QJsonObject{
            {"op", "connect"}, {"endpoint", QString::fromStdString(endpoint)}, {"source", source}});
    }
    void disconnect() { command(QJsonObject{{"op", "disconnect"}}); }
    // Waits (at most 60 s, or `timeoutMs`) until `count` connections to the incoming socket
    // finished their handshake since the bind: the node's socket towards the peer is up.
    bool waitConnected(int count = 1, int timeoutMs = 60000) {
        return command(QJsonObject{{"op", "connected"}, {"count", count}, {"timeout", timeoutMs}})
            .value("connected")
            .toBool();
    }

    // One message; `fields` entries are [id, kind, value]. With `count`, that many at once, their
    // sequence numbers counting up from `seq`.
    void send(u16 msgId, u32 type, u32 srcSession, u32 dstSession, const QJsonArray& fields, u32 seq = 1,
              u32 user = 0, u32 flags = 0, int count = 1) {
        QJsonObject cmd{{"op", "send"},
                        {"msg_id", msgId},
                        {"type", int(type)},
                        {"flags", int(flags)},
                        {"seq_num", qint64(seq)},
                        {"user_id", qint64(user)},
                        {"src_session", qint64(srcSession)},
                        {"dst_session", qint64(dstSession)},
                        {"fields", fields},
                        {"count", count}};
        command(cmd);
    }
    void sendRaw(const std::string& hex) {
        command(QJsonObject{{"op", "sendraw"}, {"hex", QString::fromStdString(hex)}});
    }
    void sendZeros(qint64 size) { command(QJsonObject{{"op", "sendzeros"}, {"size", size}}); }
    // The next message the peer received (an empty object after the timeout; the default is for a
    // message that must come: it only bounds a failing test).
    QJsonObject receive(int timeoutMs = 30000) {
        return command(QJsonObject{{"op", "recv"}, {"timeout", timeoutMs}}).value("msg").toObject();
    }

    // The header fields a node sends: address, endpoint, version and mode.
    QJsonArray header(const char* address = "10.77.0.2", const char* version = "v6.7",
                      const char* mode = "P2P", std::string endpoint = std::string()) const {
        if (endpoint.empty()) endpoint = m_endpoint;
        QJsonArray fields{QJsonArray{2002, "str", address},
                          QJsonArray{2015, "str", QString::fromStdString(endpoint)}};
        if (mode) fields.append(QJsonArray{2030, "str", mode});
        if (version) fields.append(QJsonArray{2003, "str", version});
        return fields;
    }
    const std::string& endpoint() const { return m_endpoint; }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
    std::string m_endpoint;
};

// A grid opened on the test thread, options with networking on and the namespace's interfaces
// (qmveth0 10.77.0.1 and qmveth1 10.77.0.2, described by a fake the test may change).
class NetworkTest : public GridTest {
protected:
    void SetUp() override {
        GridTest::SetUp();
        app_network_setup(m_blocks);
        m_options = std::make_unique<Options>();
        m_options->setDefaults();
        m_options->enableNetwork = true;
        productversion_parse(m_version, "v6.7");
        m_fake = namespace_interfaces();
    }
    void TearDown() override {
        if (m_net) {
            m_net->close();
            m_net.reset();
        }
        m_options.reset();
        GridTest::TearDown();
    }
    AppNetwork& net() {
        if (!m_net) {
            grid_t& grid = m_opened ? *m_grid : openGrid();
            m_net = std::make_unique<AppNetwork>(*m_options, grid, m_version, string_make("v6.7"), &m_fake);
        }
        return *m_net;
    }
    grid_t& grid() {
        net();
        return *m_grid;
    }
    // Reads and serves for `ms` milliseconds.
    void pump(int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            net().readMessages(5, TimeUnit::Milliseconds);
            msg_poll(0, TimeUnit::Zero);
        }
    }
    // Reads and serves until `done` holds (at most 60 seconds).
    template <typename Done> bool pumpUntil(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            net().readMessages(5, TimeUnit::Milliseconds);
            msg_poll(0, TimeUnit::Zero);
        }
        return true;
    }
    // The program ends and starts again: the service and the grid are closed, and a new grid opens
    // from the catalogue with a new service on it, brought up; whether it is up.
    bool restart() {
        if (m_net) {
            m_net->close();
            m_net.reset();
        }
        if (m_grid && m_opened) grid_close(*m_grid);
        m_grid.reset();
        m_opened = false;
        net().update();
        return net().status() == NETWORK_Up;
    }
    // A column of the nodes row of an address, read by the sqlite3 tool ("" without a row).
    std::string nodeColumn(const char* address, const char* column) {
        return sqlite3(std::string("SELECT ") + column + " FROM nodes WHERE address = '" + address + "'");
    }

    std::unique_ptr<Options> m_options;
    ProductVersion m_version;
    FakeInterfaces m_fake;
    std::unique_ptr<AppNetwork> m_net;
};

} // namespace qm::test
