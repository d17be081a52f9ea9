// The incoming endpoint: update, open and close with real sockets in the test's network namespace.
#include "app_network_fixture.h"
#include "qm/core/log.h"
#include "support/fakeclock.h"
#include "support/logcapture.h"

#include <zmq.h>

using namespace qm;
using namespace qm::test;

namespace {

// Drives the incoming endpoint through update(), service() and close() on real sockets, while the
// interface list comes from the fixture's fake. Tests change the options, the list or the clock,
// let the network react, and compare its status, its addresses and the log. A change takes effect
// at the next update and not when it is made.
class AppNetworkEndpoint : public NetworkTest {};

} // namespace

TEST_F(AppNetworkEndpoint, UpdateBindsTheConfiguredAddressWhenUpElseTheChosenOne) {
    QM_REQUIRE_NETNS();
    // Each case listens on a port of its own: ZeroMQ lets go of a closed listener in the background,
    // so binding the same address and port again at once may find it still taken.
    struct Case {
        const char* configured;
        const char* bound;
        const char* mac;
        int index;
        int port;
    };
    for (const Case& c : {Case{"", "10.77.0.1", "AA:00:00:00:00:01", 2, 54442},
                          Case{"10.77.0.2", "10.77.0.2", "AA:00:00:00:00:02", 3, 54443},
                          Case{"10.77.0.9", "10.77.0.1", "AA:00:00:00:00:01", 2, 54444}}) {
        SCOPED_TRACE(c.configured);
        m_options->networkAddress = c.configured;
        m_options->networkPort = c.port;
        LogCapture log(LOGCATEGORY_Network);
        net().update();
        const std::string endpoint = std::string("tcp://") + c.bound + ":" + std::to_string(c.port);
        EXPECT_EQ(net().status(), NETWORK_Up);
        // The bound address is written back to the options, replacing even a configured one. Each
        // case therefore sets the address anew before its update.
        EXPECT_EQ(text(m_options->networkAddress), c.bound);
        EXPECT_EQ(text(net().localEndpoint()), endpoint);
        // The grid keeps its own copy of address and endpoint, which must agree with the
        // network's.
        EXPECT_EQ(text(grid().local_address), c.bound);
        EXPECT_EQ(text(grid().local_endpoint), endpoint);
        EXPECT_EQ(text(net().macAddress()), c.mac);
        EXPECT_EQ(net().interfaceIndex(), c.index);
        EXPECT_EQ(log.count(LOGLEVEL_Info, "waiting for GRID client connection on: " + endpoint), 1u)
            << log.text();
        net().close();
        EXPECT_EQ(net().status(), NETWORK_Down);
        EXPECT_EQ(log.count(LOGLEVEL_Info, "closed endpoint for GRID client connections"), 1u);
        // Closing also clears the address and port, so no old endpoint can be read while the
        // status is Down.
        EXPECT_EQ(text(net().localAddress()), "");
        EXPECT_EQ(net().port(), 0);
    }
}

TEST_F(AppNetworkEndpoint, AVanishedAddressClosesAtTheNextUpdateAndTheServiceBindsAgain) {
    QM_REQUIRE_NETNS();
    // Set up before the first service call, so that the 5-second interval is measured on the fake
    // clock from the start.
    FakeClock clock;
    net().service(0, TimeUnit::Milliseconds);
    ASSERT_EQ(net().status(), NETWORK_Up);
    ASSERT_EQ(text(net().localAddress()), "10.77.0.1");

    m_fake.list.removeAt(1); // qmveth0 and its address are gone
    LogCapture log(LOGCATEGORY_Network);
    net().service(0, TimeUnit::Milliseconds);
    EXPECT_EQ(net().status(), NETWORK_Up) << "nothing changes before the 5-second update";

    clock.advance(5, TimeUnit::Seconds);
    net().service(0, TimeUnit::Milliseconds);
    // The update that finds the address gone only closes; a new address is not bound until the
    // update after it.
    EXPECT_EQ(net().status(), NETWORK_Down);
    EXPECT_EQ(log.count(LOGLEVEL_Error, "network interface is down: 10.77.0.1"), 1u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "closed endpoint for GRID client connections"), 1u);

    clock.advance(5, TimeUnit::Seconds);
    net().service(0, TimeUnit::Milliseconds);
    EXPECT_EQ(net().status(), NETWORK_Up);
    EXPECT_EQ(text(net().localAddress()), "10.77.0.2");
    EXPECT_EQ(text(m_options->networkAddress), "10.77.0.2");
}

TEST_F(AppNetworkEndpoint, ATakenPortIsLoggedOnceRetriedQuietlyAndBoundWhenFree) {
    QM_REQUIRE_NETNS();
    // A separate context makes this socket an outside owner of the port, independent of the
    // network under test.
    void* context = zmq_ctx_new();
    void* other = zmq_socket(context, ZMQ_PULL);
    // With linger 0, ending the context does not wait for unsent messages.
    int linger = 0;
    zmq_setsockopt(other, ZMQ_LINGER, &linger, sizeof(linger));
    ASSERT_EQ(zmq_bind(other, "tcp://10.77.0.1:54442"), 0);

    LogCapture log(LOGCATEGORY_Network);
    for (int i = 0; i < 3; ++i) {
        net().update();
        // A failed bind leaves the status at Binding, not Down, and every further update tries
        // again.
        EXPECT_EQ(net().status(), NETWORK_Binding);
    }
    const std::vector<std::string> errors = log.messages(LOGLEVEL_Error);
    ASSERT_EQ(errors.size(), 1u) << log.text();
    // Searching backwards from position 0 can only match at the start, so this tests the prefix.
    // The reason after the dash is left open.
    EXPECT_EQ(errors[0].rfind("failed to bind network router socket: tcp://10.77.0.1:54442 - ", 0), 0u)
        << errors[0];

    zmq_close(other);
    // The context can end only after its socket is closed, and this call waits for that, so the
    // port is free for the next update.
    zmq_ctx_term(context);
    net().update();
    EXPECT_EQ(net().status(), NETWORK_Up);
    EXPECT_EQ(log.messages(LOGLEVEL_Error).size(), 1u);
}

TEST_F(AppNetworkEndpoint, SwitchingNetworkingOffClosesTheEndpoint) {
    QM_REQUIRE_NETNS();
    net().update();
    ASSERT_EQ(net().status(), NETWORK_Up);
    m_options->enableNetwork = false;
    LogCapture log(LOGCATEGORY_Network);
    net().update();
    EXPECT_EQ(net().status(), NETWORK_Down);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "closed endpoint for GRID client connections"), 1u);
    // A second update with networking off finds nothing open and must not log another close.
    net().update();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "closed endpoint for GRID client connections"), 1u) << "closed once";
}

TEST_F(AppNetworkEndpoint, InterfaceAndPortChoicesAreStoredAndApplied) {
    QM_REQUIRE_NETNS();
    net().update();
    ASSERT_EQ(text(net().localAddress()), "10.77.0.1");

    // The counter shows whether the options were applied: it must grow after a real change and
    // stay the same after a call without effect.
    u64 stamp = m_options->version.counter();
    // Stores the address together with the MAC address of its interface. The endpoint itself moves
    // at the following update.
    net().setInterface(string_make("10.77.0.2"));
    EXPECT_EQ(text(m_options->networkAddress), "10.77.0.2");
    EXPECT_EQ(text(m_options->networkMACAddress), "AA:00:00:00:00:02");
    EXPECT_GT(m_options->version.counter(), stamp) << "the options were applied";
    net().update();
    EXPECT_EQ(text(net().localEndpoint()), "tcp://10.77.0.2:54442");

    // Three calls that must change nothing: the interface already set, an address on no interface,
    // and the current port.
    stamp = m_options->version.counter();
    net().setInterface(string_make("10.77.0.2"));
    net().setInterface(string_make("10.77.0.77")); // on no interface
    net().setPort(54442);                          // the port in use
    EXPECT_EQ(m_options->version.counter(), stamp);
    EXPECT_EQ(m_options->networkPort, 54442);

    net().setPort(54443);
    EXPECT_EQ(m_options->networkPort, 54443);
    EXPECT_GT(m_options->version.counter(), stamp);
    net().update();
    EXPECT_EQ(text(net().localEndpoint()), "tcp://10.77.0.2:54443");
}

TEST_F(AppNetworkEndpoint, TheReadLoopReturnsWhenOneOfTheCallersInputsIsReady) {
    QM_REQUIRE_NETNS();
    net().update();
    ASSERT_EQ(net().status(), NETWORK_Up);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The byte is written before the wait begins, so the pipe is readable from the start.
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    // With a null socket ZeroMQ polls the plain file descriptor instead.
    zmq_pollitem_t extra{nullptr, fds[0], ZMQ_POLLIN, 0};
    const auto start = std::chrono::steady_clock::now();
    net().service(20, TimeUnit::Seconds, &extra, 1);
    // The wait may last 20 seconds, so ending in under 10 means the input woke it, with room for a
    // slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "the wait ended early";
    // The result is reported in the caller's own item, so the caller can tell which input was
    // ready.
    EXPECT_EQ(extra.revents & ZMQ_POLLIN, ZMQ_POLLIN);
    ::close(fds[0]);
    ::close(fds[1]);
}
