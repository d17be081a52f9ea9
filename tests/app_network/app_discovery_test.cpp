// Node discovery inside the test namespace: the manager's socket, its datagrams and the handling of
// datagrams a Python sender on 10.77.0.2 sends to this node on 10.77.0.1.
#include "app_network_fixture.h"
#include "qm/app/app_discovery.h"
#include "qm/app/platform.h"
#include "qm/core/enums.h"
#include "qm/core/log.h"
#include "qm/grid/gridfields.h"
#include "qm/grid/gridnode.h"
#include "support/childprocess.h"
#include "support/fakeclock.h"
#include "support/logcapture.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <cstring>
#include <functional>
#include <set>

using namespace qm;
using namespace qm::test;

namespace {

// The endpoints and the expected log lines in the tests spell this number out, so a change here
// has to be made there too.
constexpr int k_port = 54442;

// Takes the directory of the QM_GRID_PEER path and puts the script's name behind it:
// "/a/b/peer.py" with "datagram_sender.py" gives "/a/b/datagram_sender.py". Without a slash rfind
// returns npos, npos + 1 wraps to 0, and the bare name is left.
std::string peer_script(const char* name) {
    std::string path = QM_GRID_PEER;
    return path.substr(0, path.rfind('/') + 1) + name;
}

// The discovery datagram's fields as the sender script takes them; a null text leaves its field out.
std::string fields_json(const char* address, const char* endpoint, const char* version, const char* mode) {
    QJsonArray fields{QJsonArray{2000, "s64", 1}};
    // The test is for a null pointer, not for an empty text: "" still adds the field with an empty
    // value. The malformed-datagram test needs both forms, a missing address and an empty one.
    if (address) fields.append(QJsonArray{2002, "str", address});
    if (endpoint) fields.append(QJsonArray{2015, "str", endpoint});
    if (version) fields.append(QJsonArray{2003, "str", version});
    if (mode) fields.append(QJsonArray{2030, "str", mode});
    return QJsonDocument(fields).toJson(QJsonDocument::Compact).toStdString();
}

// Runs the datagram sender from 10.77.0.2 to this node's address; extra arguments appended.
void send_datagram(std::vector<std::string> extra, int count = 1) {
    std::vector<std::string> argv{python_program(),
                                  "-B",
                                  peer_script("datagram_sender.py"),
                                  "--port",
                                  std::to_string(k_port),
                                  "--source",
                                  "10.77.0.2",
                                  "--target",
                                  "10.77.0.1",
                                  "--count",
                                  std::to_string(count)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const ChildResult result = run_child(argv);
    // The child has ended by now, so what it sent is waiting in the manager's socket until the
    // test serves the events. A failed sender marks the test as failed but does not stop it.
    EXPECT_EQ(result.status, 0) << result.err;
}

void send_fields(const std::string& fields, int count = 1) {
    send_datagram({"--fields", fields}, count);
}

// Returns the process's one QCoreApplication, made on the first call unless another part of the
// program already made it. It is not deleted here, so the tests that follow share it.
QCoreApplication& qt_application() {
    // Qt keeps a reference to argc and the pointer to argv for the application's whole life, so
    // both must be static, not locals.
    static int argc = 1;
    static char name[] = "qm_tests_app_network";
    static char* argv[] = {name, nullptr};
    // Null here means that an instance already existed; the return below then hands out that one.
    static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    return app ? *app : *QCoreApplication::instance();
}

// A plain socket on the grid port beside the manager's (shared address), for what the manager sends.
class RawListener {
public:
    RawListener() {
        // Non-blocking, so that the reading loop in sequenceNumbers() ends with -1 when nothing is
        // queued instead of hanging the test.
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        int one = 1;
        // Has to come before bind: Linux lets two UDP sockets hold one port only if both have
        // asked to share it, and then gives a broadcast datagram to each of them.
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(k_port);
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        // gtest's ASSERT macros cannot be used in a constructor, so the outcome is kept for the
        // test to check through bound().
        m_bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    ~RawListener() { ::close(m_fd); }
    bool bound() const { return m_bound; }
    // The sequence numbers of the discovery datagrams received so far (one send may arrive twice:
    // through the loop back and through the other end of the pair).
    std::set<u32> sequenceNumbers() {
        // Larger than the biggest UDP payload, so recv never cuts a datagram short.
        u8 buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
            if (n <= 0) break;
            // Anything shorter than 64 bytes is passed over. The sequence number is in bytes 12 to
            // 15, read in the host's byte order; memcpy avoids a misaligned read from the byte
            // buffer.
            if (n >= 64) {
                u32 seq = 0;
                std::memcpy(&seq, buffer + 12, 4);
                m_seqs.insert(seq);
            }
        }
        // The set grows over the calls and is never emptied, so a number once seen stays and a
        // datagram that arrives twice counts once. A test that wants to start from nothing makes a
        // new listener.
        return m_seqs;
    }

private:
    int m_fd = -1;
    bool m_bound = false;
    std::set<u32> m_seqs;
};

// Records the platform's network permission requests.
class RecordingPlatform : public LinuxPlatform {
public:
    // Only notes the kind, as a string of its own, and does not call the base class.
    void requestNetworkPermission(const char* kind) override { requests.push_back(kind); }
    std::vector<std::string> requests;
};

// Fixture that builds the manager on first use, so a test can change m_options before its first
// manager() call. The manager stands on the node links and the grid, hence the order of removal:
// manager, then links, then grid.
class DiscoveryTest : public NetworkTest {
protected:
    void SetUp() override {
        NetworkTest::SetUp();
        // The event calls in serve() and TearDown() need an application object, so it has to exist
        // before a manager is made.
        qt_application();
        m_options->networkAddress = "10.77.0.1";
        m_options->networkDiscoveryMode = DiscoveryMode_to_string(DISCOVERYMODE_Broadcast);
    }
    void TearDown() override {
        if (m_manager) memory_free(m_manager);
        m_manager = nullptr;
        // Objects handed to deleteLater() go only when their event is delivered, and no event loop
        // runs after the test. Delivering these events here removes them before the base class
        // takes its own parts down.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        NetworkTest::TearDown();
    }
    // The node links on the namespace's real interfaces, Up, and the manager over them.
    DiscoveryManager& manager() {
        // The first call opens the grid if the test has not, makes the node links, brings them up
        // and creates the manager; later calls return the same one. After m_manager is set to null
        // the next call builds again, with whatever of m_net and the grid is still there.
        if (!m_manager) {
            if (!m_net) {
                grid_t& g = m_opened ? *m_grid : openGrid();
                m_net = std::make_unique<AppNetwork>(*m_options, g, m_version, string_make("v6.7"), nullptr);
            }
            // Runs only while a manager is being built. A test that changes the address afterwards
            // has to call m_net->update() itself before apply().
            m_net->update();
            EXPECT_EQ(m_net->status(), NETWORK_Up);
            m_manager = DiscoveryManager::create(*m_options, *m_net, *m_grid);
        }
        return *m_manager;
    }
    // Serves the Qt events, the node links and the grid for `ms` milliseconds.
    void serve(int ms) {
        // This is real time: advancing a FakeClock does not shorten the wait. The end is checked
        // between rounds, so a call can run a few milliseconds over. tick() is not called here; a
        // test calls it at the moment it has chosen.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            m_net->readMessages(2, TimeUnit::Milliseconds);
            msg_poll(0, TimeUnit::Zero);
        }
    }
    // Asks the condition first, so one that already holds returns true without serving anything.
    // Otherwise it serves in slices of 5 ms until the deadline. serve() uses m_net, so manager()
    // must have been called before.
    template <typename Done> bool serveUntil(Done done, int seconds = 5) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            serve(5);
        }
        return true;
    }
    // The answer is sqlite3's text, so tests compare it with "0" or "1", not with numbers.
    std::string nodeCount(const char* address) {
        return sqlite3(std::string("SELECT count(*) FROM nodes WHERE address = '") + address + "'");
    }
    bool connected(const char* address) {
        gridnode_t* node = grid_network_node(*m_grid, string_make(address), false);
        return node && m_net->isNodeConnected(
                           node, string_make(("tcp://" + std::string(address) + ":54442").c_str()));
    }

    // Released with memory_free by TearDown() or by the test. A test that frees it must set it to
    // null as well, or manager() would return the dead object and TearDown() would free it again.
    DiscoveryManager* m_manager = nullptr;
};

// ---- the datagram and its period ----

TEST_F(DiscoveryTest, DatagramsGoOutEveryFiveSecondsCountingFromZero) {
    QM_REQUIRE_NETNS();
    FakeClock clock;
    // Bound before the first tick(), so that datagram 0 cannot be missed.
    RawListener raw;
    ASSERT_TRUE(raw.bound());
    manager().apply();
    ASSERT_TRUE(manager().isListening());
    manager().tick();
    ASSERT_TRUE(serveUntil([&] { return raw.sequenceNumbers().count(0) == 1; })) << "no first datagram";
    // The period is tried from both sides: nothing at 4.9 s, number 1 at 4.9 + 0.1 = 5.0 s, number
    // 2 after 5 s more.
    clock.advance(4900, TimeUnit::Milliseconds);
    manager().tick();
    serve(300);
    EXPECT_EQ(raw.sequenceNumbers(), std::set<u32>({0})) << "a datagram before the 5 s were over";
    clock.advance(100, TimeUnit::Milliseconds);
    manager().tick();
    ASSERT_TRUE(serveUntil([&] { return raw.sequenceNumbers().count(1) == 1; }));
    clock.advance(5, TimeUnit::Seconds);
    manager().tick();
    ASSERT_TRUE(serveUntil([&] { return raw.sequenceNumbers().count(2) == 1; }));
    EXPECT_EQ(raw.sequenceNumbers(), std::set<u32>({0, 1, 2}));
    // The counter holds the next number to send: 3 after 0, 1 and 2.
    EXPECT_EQ(manager().datagramCounter(), 3u);
}

TEST_F(DiscoveryTest, OwnDatagramFindsTheLocalNodeLoggedOnceNeverConnected) {
    QM_REQUIRE_NETNS();
    FakeClock clock;
    LogCapture log(LOGCATEGORY_Network);
    manager().apply();
    // Two sends 5 s apart, so the node hears itself at least twice and a second log line would
    // have its chance to appear.
    for (int i = 0; i < 2; ++i) {
        manager().tick();
        serve(200);
        clock.advance(5, TimeUnit::Seconds);
    }
    const std::string line = "discovered GRID node at: tcp://10.77.0.1:54442 (version v6.7)";
    ASSERT_TRUE(serveUntil([&] { return log.count(LOGLEVEL_Info, line) >= 1; })) << log.text();
    serve(200);
    EXPECT_EQ(log.count(LOGLEVEL_Info, line), 1u) << log.text();
    // Shows that both datagrams were handled although only one was logged. It asks for at least 2
    // because one send can arrive twice.
    EXPECT_EQ(grid_local_node(*m_grid)->discovery_count >= 2, true);
    EXPECT_EQ(nodeCount("10.77.0.1"), "0") << "the own address got a row of its own";
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "GRID node clashes with local address: 10.77.0.1"), 0u);
}

TEST_F(DiscoveryTest, TraceShowsReceivedDatagramsUnlessUntraced) {
    QM_REQUIRE_NETNS();
    LogCapture log(LOGCATEGORY_Network);
    manager().apply();
    ASSERT_TRUE(manager().isListening());
    const std::string fields = fields_json("10.77.0.2", "tcp://10.77.0.2:54442", "v6.7", "P2P");
    send_datagram({"--fields", fields, "--flags", "0"});
    ASSERT_TRUE(serveUntil([&] { return connected("10.77.0.2"); }));
    // Counts the Trace messages that begin with this text; rfind with position 0 looks at the
    // start only.
    const auto traced = [&] {
        size_t n = 0;
        for (const std::string& m : log.messages(LOGLEVEL_Trace))
            n += m.rfind("received discovery message:", 0) == 0;
        return n;
    };
    EXPECT_EQ(traced(), 1u) << log.text();
    EXPECT_NE(log.text().find("NetworkEndpoint: \"tcp://10.77.0.2:54442\""), std::string::npos) << log.text();
    send_datagram({"--fields", fields, "--flags", "2"});
    // A dump that must not come gives nothing to wait for, so the test serves for a fixed time and
    // then counts again.
    serve(300);
    EXPECT_EQ(traced(), 1u) << "an untraced datagram was dumped";
}

// ---- handling ----

TEST_F(DiscoveryTest, VersionsDecideBetweenIgnoringAndConnecting) {
    QM_REQUIRE_NETNS();
    struct Case {
        const char* version;
        bool connects;
        std::string infoLine;  // logged once for two datagrams
        std::string errorLine; // logged once for two datagrams
    };
    const std::string endpoint = "tcp://10.77.0.2:54442";
    // The node itself is v6.7. Another major version or an unreadable one is ignored, v6.9 is
    // connected but reported as an error, and v6.7-beta-3 counts as v6.7 and connects without one.
    const Case cases[] = {
        {"v7.0", false, "ignoring v7 GRID node at: " + endpoint + " (incompatible version v7.0)", ""},
        {"banana", false, "ignoring GRID node at: " + endpoint + " (version unknown)", ""},
        {"v6.9", true, "discovered GRID node at: " + endpoint + " (version v6.9)",
         "GRID node version mismatch for: " + endpoint + " - v6.9 (expected v6.7)"},
        {"v6.7-beta-3", true, "discovered GRID node at: " + endpoint + " (version v6.7-beta-3)", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        LogCapture log(LOGCATEGORY_Network);
        manager().apply();
        send_fields(fields_json("10.77.0.2", endpoint.c_str(), c.version, "P2P"), 2);
        if (c.connects) {
            ASSERT_TRUE(serveUntil([&] { return connected("10.77.0.2"); })) << log.text();
        }
        // Leaves time for the second datagram, which must not add a second log line, and for a
        // wrong connection in the cases that expect none.
        serve(300);
        EXPECT_EQ(connected("10.77.0.2"), c.connects);
        EXPECT_EQ(nodeCount("10.77.0.2"), c.connects ? "1" : "0");
        EXPECT_EQ(log.count(LOGLEVEL_Info, c.infoLine), 1u) << log.text();
        const size_t expectedErrors = c.errorLine.empty() ? 0u : 1u;
        // Counts all errors, not just the expected line, so an unforeseen one fails the case too.
        EXPECT_EQ(log.messages(LOGLEVEL_Error).size(), expectedErrors) << log.text();
        if (expectedErrors) {
            EXPECT_EQ(log.count(LOGLEVEL_Error, c.errorLine), 1u) << log.text();
        }
        // The next case meets a fresh grid, node links and manager.
        memory_free(m_manager);
        m_manager = nullptr;
        m_net->close();
        m_net.reset();
        grid_close(*m_grid);
        m_grid.reset();
        // Makes the next manager() call open the grid again instead of using the pointer that was
        // just reset.
        m_opened = false;
        // The row outlives the closed grid, and left in place it would make the sender a known
        // node in the next case.
        sqlite3("DELETE FROM nodes WHERE address = '10.77.0.2'");
    }
}

TEST_F(DiscoveryTest, NetworkModesOfTheSenderAndOfItsStoredRow) {
    QM_REQUIRE_NETNS();
    // A Slave that says so, and one that does not but is stored as a Slave: both ignored by a P2P
    // node; a Master is taken.
    sqlite3("INSERT INTO nodes (address, network_mode, is_network) VALUES ('10.77.0.3', 'Slave', 1)");
    ASSERT_EQ(nodeCount("10.77.0.3"), "1");
    manager().apply();
    send_fields(fields_json("10.77.0.2", "tcp://10.77.0.2:54442", "v6.7", "Slave"));
    serve(300);
    EXPECT_FALSE(connected("10.77.0.2"));
    EXPECT_EQ(nodeCount("10.77.0.2"), "0");

    // 10.77.0.3 is not on the pair: the stored row is checked through a datagram sent from it.
    run_child({"ip", "addr", "add", "10.77.0.3/24", "dev", "qmveth1"});
    // The null mode leaves that field out of the datagram, so only the stored row can tell that
    // this sender is a Slave.
    send_datagram({"--source", "10.77.0.3", "--fields",
                   fields_json("10.77.0.3", "tcp://10.77.0.3:54442", "v6.7", nullptr)});
    serve(300);
    EXPECT_FALSE(connected("10.77.0.3")) << "a stored Slave without a mode in its datagram was taken";

    // The same address was refused as a Slave above: the refusal must not stick once it calls
    // itself Master.
    send_fields(fields_json("10.77.0.2", "tcp://10.77.0.2:54442", "v6.7", "Master"));
    EXPECT_TRUE(serveUntil([&] { return connected("10.77.0.2"); }));
}

TEST_F(DiscoveryTest, DatagramsNamingAnotherSenderAreDroppedWithOneWarning) {
    QM_REQUIRE_NETNS();
    LogCapture log(LOGCATEGORY_Network);
    manager().apply();
    struct Case {
        const char* address;
        const char* endpoint;
    };
    // All of these are sent from 10.77.0.2. The third entry has a proper endpoint first and a
    // foreign one behind the semicolon, so looking at the first endpoint alone would let it
    // through.
    const Case cases[] = {
        {"10.77.0.9", "tcp://10.77.0.9:54442"}, // another host altogether
        {"10.77.0.2", "tcp://10.77.0.9:54442"}, // own address, another host's endpoint
        {"10.77.0.2", "tcp://10.77.0.2:54442;10.77.0.9:1"},
        {"10.77.0.2", "ipc:///tmp/x"},
    };
    for (const Case& c : cases)
        send_fields(fields_json(c.address, c.endpoint, "v6.7", "P2P"), 2);
    serve(400);
    EXPECT_EQ(sqlite3("SELECT count(*) FROM nodes WHERE address LIKE '10.77.0.%'"), "0");
    EXPECT_FALSE(connected("10.77.0.2"));
    size_t warnings = 0;
    for (const std::string& m : log.messages(LOGLEVEL_Warning))
        warnings += m.rfind("dropping GRID node discovery from 10.77.0.2:", 0) == 0;
    // Four cases sent twice make eight datagrams, yet one warning: it is counted per real sender,
    // whatever address the datagrams claim.
    EXPECT_EQ(warnings, 1u) << log.text();
    // The sender naming itself is still heard.
    send_fields(fields_json("10.77.0.2", "tcp://10.77.0.2:54442", "v6.7", "P2P"));
    EXPECT_TRUE(serveUntil([&] { return connected("10.77.0.2"); }));
}

// A host can name a new sender in every datagram (every port of its address here): the warning of
// an incompatible version is logged once for each of the first ones only, then one Warning says the
// rest go without; nothing more is kept for them.
TEST_F(DiscoveryTest, SendersWithoutNumberAreWarnedAboutOnlyUpToTheLimit) {
    QM_REQUIRE_NETNS();
    LogCapture log(LOGCATEGORY_Network);
    manager().apply();
    const auto ignored = [&] {
        size_t n = 0;
        for (const std::string& m : log.messages(LOGLEVEL_Info))
            n += m.rfind("ignoring v7 GRID node at: tcp://10.77.0.2:", 0) == 0;
        return n;
    };
    // In rounds small enough for the socket's buffer, each served before the next is sent.
    constexpr size_t k_round = 100;
    // One round more than the limit, so the last 100 senders are certain to be beyond it.
    const size_t total = NETWORK_MaxWarnedSenders + k_round;
    for (size_t sent = 0; sent < total; sent += k_round) {
        // {n} becomes the port, counted up from --number-from: the first round starts at 10000,
        // the second at 10100, so no sender repeats.
        send_datagram({"--fields", fields_json("10.77.0.2", "tcp://10.77.0.2:{n}", "v7.0", "P2P"),
                       "--number-from", std::to_string(10000 + sent)},
                      int(k_round));
        // Capped at the limit: were it 256, the rounds would expect 100, 200, 256 and 256. Once
        // the cap is reached the wait can end before the round has been served, which is why the
        // final counts are taken only after a later datagram has got through.
        const size_t expected = std::min(sent + k_round, NETWORK_MaxWarnedSenders);
        ASSERT_TRUE(serveUntil([&] { return ignored() == expected; }, 60)) << sent << ": " << ignored();
    }
    const std::string full = std::to_string(NETWORK_MaxWarnedSenders) +
                             " GRID senders warned about: further ones are dropped without a warning";
    ASSERT_TRUE(serveUntil([&] { return log.count(LOGLEVEL_Warning, full) == 1; }, 60)) << log.text();
    // A datagram after the last round is served after all of it.
    send_fields(fields_json("10.77.0.2", "tcp://10.77.0.2:54442", "v6.7", "P2P"));
    EXPECT_TRUE(serveUntil([&] { return connected("10.77.0.2"); }, 60))
        << "a compatible sender is still heard";
    EXPECT_EQ(ignored(), NETWORK_MaxWarnedSenders);
    EXPECT_EQ(log.count(LOGLEVEL_Warning, full), 1u);
}

TEST_F(DiscoveryTest, MalformedDatagramsAreDroppedAndAProperPeerIsStillFound) {
    QM_REQUIRE_NETNS();
    LogCapture log(LOGCATEGORY_Network);
    manager().apply();
    const std::string good = fields_json("10.77.0.2", "tcp://10.77.0.2:54442", "v6.7", "P2P");
    // 10 + 2048 = 2058 characters. It begins like the v6.7-beta-3 that is accepted elsewhere, so
    // its length is what sets it apart.
    const std::string longVersion = "v6.7-beta-" + std::string(2048, '7');
    // Each entry spoils one thing: the bytes of a good datagram, its message id, one of its
    // fields, or the whole content through --hex.
    const std::vector<std::vector<std::string>> cases = {
        {"--fields", good, "--corrupt", "truncated"},
        {"--fields", good, "--corrupt", "marker"},
        {"--fields", good, "--corrupt", "size"},
        {"--fields", good, "--corrupt", "tree"},
        {"--fields", good, "--corrupt", "trailing"},
        {"--fields", good, "--msg-id", "2001"},
        {"--fields", fields_json(nullptr, "tcp://10.77.0.2:54442", "v6.7", "P2P")}, // no address
        {"--fields", fields_json("10.77.0.2", nullptr, "v6.7", "P2P")},             // no endpoint
        {"--fields", fields_json("", "tcp://10.77.0.2:54442", "v6.7", "P2P")},      // empty address
        {"--fields", fields_json("10.77.0.2", "", "v6.7", "P2P")},                  // empty endpoint
        {"--fields", fields_json("10.77.0.2", "tcp://10.77.0.2:54442", longVersion.c_str(), "P2P")},
        {"--hex", "716d0000"},
        {"--hex", ""},
    };
    for (const auto& extra : cases)
        send_datagram(extra);
    serve(400);
    EXPECT_EQ(nodeCount("10.77.0.2"), "0") << log.text();
    EXPECT_FALSE(connected("10.77.0.2"));
    send_fields(good);
    EXPECT_TRUE(serveUntil([&] { return connected("10.77.0.2"); })) << log.text();
    // One line in the whole log, so none of the thirteen datagrams before the good one was
    // reported as a discovery.
    EXPECT_EQ(log.count(LOGLEVEL_Info, "discovered GRID node at: tcp://10.77.0.2:54442 (version v6.7)"), 1u);
}

// ---- sending rules ----

TEST_F(DiscoveryTest, WhoSends) {
    QM_REQUIRE_NETNS();
    struct Case {
        const char* name;
        const char* discoveryMode;
        GridNetworkMode networkMode;
        bool sendDiscovery;
        bool peerReady; // another node Ready beside the local one
        bool listens;
        bool sends;
    };
    // Listening follows the discovery mode alone. Sending also needs the send option, and a P2P
    // node falls silent once another node is Ready, while a Master goes on.
    const Case cases[] = {
        {"broadcast", "Broadcast", GRIDNETWORKMODE_P2P, true, false, true, true},
        {"manual", "Manual", GRIDNETWORKMODE_P2P, true, false, false, false},
        {"send off", "Broadcast", GRIDNETWORKMODE_P2P, false, false, true, false},
        {"P2P in a grid", "Broadcast", GRIDNETWORKMODE_P2P, true, true, true, false},
        {"Master in a grid", "Broadcast", GRIDNETWORKMODE_Master, true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new listener for each case, so numbers seen in an earlier one do not count.
        RawListener raw;
        m_options->networkDiscoveryMode = c.discoveryMode;
        m_options->networkSendDiscovery = c.sendDiscovery;
        m_options->networkMode = c.networkMode;
        manager().apply();
        if (c.peerReady) {
            sqlite3("INSERT INTO nodes (address, status, is_network) VALUES ('10.77.0.5', 'Ready', 1)");
            sqlite3("UPDATE nodes SET status = 'Ready' WHERE id = " +
                    std::to_string(grid_local_node_id(*m_grid).value));
            // The rows were changed directly in the database, so the grid's counts are marked
            // stale for grid_update() to take them again. This has to happen before tick(), which
            // decides whether to send.
            m_grid->node_stats_dirty = true;
            grid_update(*m_grid);
            ASSERT_GE(grid_stats(*m_grid).nodes_connected, 2u);
        }
        manager().tick();
        EXPECT_EQ(manager().isListening(), c.listens);
        serve(300);
        // Read before the peer sends below, as its datagram could otherwise be taken for one of
        // the manager's.
        EXPECT_EQ(!raw.sequenceNumbers().empty(), c.sends);
        // Heard all the same while listening.
        send_fields(fields_json("10.77.0.2", "tcp://10.77.0.2:54442", "v6.7", "P2P"));
        if (c.listens) {
            EXPECT_TRUE(serveUntil([&] { return connected("10.77.0.2"); }));
        } else {
            serve(300);
            EXPECT_FALSE(connected("10.77.0.2"));
            EXPECT_EQ(nodeCount("10.77.0.2"), "0");
        }
        memory_free(m_manager);
        m_manager = nullptr;
        m_net->close();
        m_net.reset();
        grid_close(*m_grid);
        m_grid.reset();
        m_opened = false;
        sqlite3("DELETE FROM nodes WHERE address IN ('10.77.0.2', '10.77.0.5')");
    }
}

// ---- bind and join failures, option changes ----

TEST_F(DiscoveryTest, TakenPortIsLoggedOnceRetriedQuietlyAndRecovers) {
    QM_REQUIRE_NETNS();
    FakeClock clock;
    LogCapture log(LOGCATEGORY_Network);
    // Bound without SO_REUSEADDR, so the manager cannot get the port even though its own socket
    // shares the address.
    const int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(k_port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

    manager().apply();
    // Each tick falls 5 s after the one before, so the bind is tried again while the error must
    // stay at one line.
    for (int i = 0; i < 3; ++i) {
        manager().tick();
        clock.advance(5, TimeUnit::Seconds);
    }
    EXPECT_FALSE(manager().isListening());
    size_t failures = 0;
    for (const std::string& m : log.messages(LOGLEVEL_Error))
        failures += m.rfind("failed to bind UDP socket for node discovery on port 54442: ", 0) == 0;
    EXPECT_EQ(failures, 1u) << log.text();
    EXPECT_TRUE(manager().hasLoggedError());

    ::close(blocker);
    // The clock was moved 5 s on after the last failed try, so this tick tries again; no apply()
    // is needed to recover.
    manager().tick();
    EXPECT_TRUE(manager().isListening());
    EXPECT_EQ(log.count(LOGLEVEL_Info, "waiting for GRID node broadcast on port: 54442"), 1u) << log.text();
    EXPECT_FALSE(manager().hasLoggedError());
}

TEST_F(DiscoveryTest, MulticastJoinFailureIsLoggedOnceAndAGroupChangeRecovers) {
    QM_REQUIRE_NETNS();
    FakeClock clock;
    LogCapture log(LOGCATEGORY_Network);
    m_options->networkDiscoveryMode = "Multicast";
    m_options->networkMulticastGroup = "10.1.2.3";
    manager().apply();
    for (int i = 0; i < 3; ++i) {
        manager().tick();
        clock.advance(5, TimeUnit::Seconds);
    }
    EXPECT_FALSE(manager().isListening());
    EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to join multicast group"), 1u) << log.text();

    m_options->networkMulticastGroup = "239.4.6.8";
    manager().apply();
    EXPECT_TRUE(manager().isListening());
    EXPECT_EQ(log.count(LOGLEVEL_Info, "listening to multicast group: 239.4.6.8"), 1u) << log.text();
    EXPECT_EQ(manager().destination().toString().toStdString(), "239.4.6.8");
}

TEST_F(DiscoveryTest, ChangedOptionsStopAndReopenTheListener) {
    QM_REQUIRE_NETNS();
    LogCapture log(LOGCATEGORY_Network);
    const std::string stopped = "stopped listener for GRID node broadcast";
    manager().apply();
    ASSERT_TRUE(manager().isListening());
    manager().apply();
    EXPECT_EQ(log.count(LOGLEVEL_Info, stopped), 0u) << "unchanged options reopened the socket";

    struct Change {
        const char* name;
        std::function<void(Options&)> change;
        std::string opened; // the Info line of the new socket
    };
    // The changes add up, as m_options is not set back between them: the group change only shows
    // because the mode change before it chose Multicast. The mode entry expects the group the
    // options already hold.
    const Change changes[] = {
        {"port", [](Options& o) { o.networkPort = 54443; }, "waiting for GRID node broadcast on port: 54443"},
        {"mode", [](Options& o) { o.networkDiscoveryMode = "Multicast"; },
         "listening to multicast group: 239.4.6.8"},
        {"group", [](Options& o) { o.networkMulticastGroup = "239.4.6.9"; },
         "listening to multicast group: 239.4.6.9"},
    };
    size_t stops = 0;
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        c.change(*m_options);
        manager().apply();
        // Each change must close the old socket exactly once. gtest evaluates its arguments once,
        // so the increment here counts once too.
        EXPECT_EQ(log.count(LOGLEVEL_Info, stopped), ++stops) << log.text();
        EXPECT_TRUE(manager().isListening());
        EXPECT_EQ(log.count(LOGLEVEL_Info, c.opened), 1u) << log.text();
    }
    // The node links move to the other interface: the listener follows.
    const int before = manager().interfaceIndex();
    m_options->networkAddress = "10.77.0.2";
    // The node links have to move first: apply() takes the interface from them, not from the
    // address option.
    m_net->update();
    ASSERT_NE(m_net->interfaceIndex(), before);
    manager().apply();
    EXPECT_EQ(manager().interfaceIndex(), m_net->interfaceIndex());
    EXPECT_EQ(log.count(LOGLEVEL_Info, stopped), ++stops) << log.text();
    EXPECT_TRUE(manager().isListening());

    m_options->enableNetwork = false;
    manager().apply();
    EXPECT_FALSE(manager().isListening());
    // The fifth stop, after three option changes and the move to the other interface; this time
    // nothing is opened again.
    EXPECT_EQ(log.count(LOGLEVEL_Info, stopped), ++stops);
}

TEST_F(DiscoveryTest, DestroyingTheManagerClosesTheSocketAtOnce) {
    QM_REQUIRE_NETNS();
    LogCapture log(LOGCATEGORY_Network);
    manager().apply();
    ASSERT_TRUE(manager().isListening());
    memory_free(m_manager);
    m_manager = nullptr;
    EXPECT_EQ(log.count(LOGLEVEL_Info, "stopped listener for GRID node broadcast"), 1u) << log.text();
    // No event loop runs afterwards: the port is free right away for a socket that does not share it.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(k_port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // This socket does not ask to share the address, so the bind succeeds only if no other socket
    // still holds the port.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << strerror(errno);
    ::close(fd);
}

// Linux asks nobody for network access; the hook is called after a socket-access error all the
// same. The test drops its own right to bind low ports to get one.
TEST_F(DiscoveryTest, AccessErrorCallsThePermissionHookWithUdp) {
    QM_REQUIRE_NETNS();
    RecordingPlatform recorder;
    platform_set(&recorder);
    // Ports below 1024 need CAP_NET_BIND_SERVICE by default, so binding 999 without it fails with
    // an access error.
    m_options->networkPort = 999;
    // Built while the right is still there, so that only apply() runs without it.
    manager();
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface holds 64 capability bits in two 32-bit halves, so the kernel
    // reads and writes two entries. CAP_NET_BIND_SERVICE is bit 10, in the first.
    __user_cap_data_struct data[2]{};
    ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
    __user_cap_data_struct dropped[2] = {data[0], data[1]};
    // Cleared in the effective set only. The permitted set keeps it, which is what allows the
    // second capset to bring it back.
    dropped[0].effective &= ~(1u << CAP_NET_BIND_SERVICE);
    ASSERT_EQ(syscall(SYS_capset, &header, dropped), 0);
    manager().apply();
    syscall(SYS_capset, &header, data);
    // The recorder is a local of this test, so the platform must let go of it before the function
    // ends.
    platform_set(nullptr);
    EXPECT_FALSE(manager().isListening());
    EXPECT_EQ(recorder.requests, std::vector<std::string>({"udp"}));
}

} // namespace
