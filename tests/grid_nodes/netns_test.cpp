// The multi-node harness itself: what a node namespace looks like from inside, and that nothing
// outlives the harness.
#include "grid_nodes_fixture.h"

#include <signal.h>
#include <unistd.h>

using namespace qm::test;

namespace {

// A listed namespace stands either alone on its line or followed by a space and more text. The
// first search finds the second form. The other finds the bare name, with a newline added at both
// ends so that the first and last lines match as well.
bool namespace_exists(const std::string& name) {
    const ChildResult list = run_child({"ip", "netns", "list"});
    return (list.out + "\n").find(name + " ") != std::string::npos ||
           ("\n" + list.out).find("\n" + name + "\n") != std::string::npos;
}

TEST(NetnsGrid, NodesShareOneBroadcastDomainWithTheirOwnAddresses) {
    NetnsGrid grid(2, 7);
    QM_REQUIRE_NETNS_GRID(grid);
    EXPECT_NE(grid.nodeNamespace(0).find(std::to_string(::getpid())), std::string::npos)
        << "names must carry the process id: " << grid.nodeNamespace(0);
    // The second constructor argument becomes the third octet and a node's index plus one the
    // last, so node 1 of grid 7 has 10.77.7.2.
    EXPECT_EQ(grid.address(1), "10.77.7.2");

    const ChildResult addresses = grid.run(1, {"ip", "-4", "-o", "addr", "show"});
    EXPECT_NE(addresses.out.find("eth0    inet 10.77.7.2/24"), std::string::npos) << addresses.out;
    EXPECT_NE(addresses.out.find("lo    inet 127.0.0.1/8"), std::string::npos) << addresses.out;
    const ChildResult routes = grid.run(1, {"ip", "route", "show", "default"});
    // With the device directly after "default" there is no gateway in the route.
    EXPECT_NE(routes.out.find("default dev eth0"), std::string::npos) << routes.out;

    // A datagram to 255.255.255.255 from node 0 reaches node 1 over the bridge.
    TempDir dir;
    const std::string script = std::string(QM_PEER_DIR) + "/datagram_sender.py";
    const pid_t listener =
        grid.start(1, {python_program(), "-B", script, "--listen", "0.0.0.0:54999", "--seconds", "20"}, {},
                   dir.file("listener.log"));
    ASSERT_GT(listener, 0);
    // UDP does not resend, so the broadcast may go out only once the listener reports itself
    // ready. A log that cannot be read yet counts as empty and is polled again.
    ASSERT_TRUE(poll_until(
        [&] { return dir.read("listener.log").value_or("").find("listening") != std::string::npos; }, 20));
    const ChildResult sent = grid.run(0, {python_program(), "-B", script, "--port", "54999", "--broadcast",
                                          "--source", grid.address(0), "--hex", "00112233"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_TRUE(poll_until(
        [&] {
            return dir.read("listener.log").value_or("").find("\"from\": \"10.77.7.1\"") != std::string::npos;
        },
        20))
        << dir.read("listener.log").value_or("");
}

// A client that connects to a node's API before the node has bound it tries again and again; no
// attempt may be given the API's own port as its source, or it connects to itself, holds the port and
// the node cannot bind it. Tried on the loopback address of a fresh namespace with every source port
// the kernel hands out in turn.
TEST(NetnsGrid, ConnectionsToAPortNobodyListensOnNeverGetThatPortAsTheirOwn) {
    NetnsGrid grid(1, 8);
    QM_REQUIRE_NETNS_GRID(grid);
    // Python runs the else of a for loop only when no break left it, so the refusal line is
    // printed only if all 40000 connects failed. Closing each socket gives its port back for later
    // attempts.
    const std::string script = "import socket\n"
                               "for attempt in range(40000):\n"
                               "    s = socket.socket()\n"
                               "    try:\n"
                               "        s.connect(('127.0.0.1', 54544))\n"
                               "        print('connected to itself from', s.getsockname()[1]); break\n"
                               "    except OSError:\n"
                               "        pass\n"
                               "    finally:\n"
                               "        s.close()\n"
                               "else:\n"
                               "    print('refused every time')\n";
    const ChildResult tried = grid.run(0, {python_program(), "-B", "-c", script});
    EXPECT_EQ(tried.status, 0) << tried.err;
    EXPECT_EQ(tried.out, "refused every time\n");
}

TEST(NetnsGrid, EndsItsProcessesAndDeletesItsNamespacesWhenItGoes) {
    // Names and pid are kept outside the block because they are checked after the grid's
    // destructor has run. The log's directory also outlives the grid, and so the process writing
    // there.
    std::vector<std::string> names;
    pid_t sleeper = -1;
    TempDir dir;
    {
        NetnsGrid grid(2);
        QM_REQUIRE_NETNS_GRID(grid);
        names = {grid.nodeNamespace(0), grid.nodeNamespace(1)};
        for (const std::string& name : names)
            EXPECT_TRUE(namespace_exists(name)) << name;
        sleeper = grid.start(0, {"sleep", "600"}, {}, dir.file("sleep.log"));
        ASSERT_GT(sleeper, 0);
        EXPECT_TRUE(grid.running(sleeper));
    }
    // Signal 0 delivers nothing and only asks whether the pid exists. An unreaped child would
    // still count as existing, so this also requires the harness to have collected it.
    EXPECT_NE(::kill(sleeper, 0), 0) << "the started process outlived the harness";
    for (const std::string& name : names)
        EXPECT_FALSE(namespace_exists(name)) << name << " outlived the harness";
}

TEST(NetnsGrid, AStoppedProcessReportsItsExitStatus) {
    NetnsGrid grid(1);
    QM_REQUIRE_NETNS_GRID(grid);
    TempDir dir;
    const pid_t done = grid.start(0, {python_program(), "-c", "raise SystemExit(3)"}, {}, dir.file("a.log"));
    ASSERT_GT(done, 0);
    EXPECT_EQ(grid.wait(done, 10000), 3);
    const pid_t endless = grid.start(0, {"sleep", "600"}, {}, dir.file("b.log"));
    ASSERT_GT(endless, 0);
    // A process that dies from a signal has no exit code of its own, hence -1 here against the 3
    // above.
    EXPECT_EQ(grid.stop(endless, 2000), -1) << "ended by a signal";
    EXPECT_FALSE(grid.running(endless));
}

TEST(NetnsGrid, AFailedStepNamesItsCommandAndLeavesNothingBehind) {
    // The requirement is checked on a grid without nodes, because the failure of the grid below is
    // the expected result and must not pass for a machine that cannot run these tests.
    NetnsGrid probe(0);
    QM_REQUIRE_NETNS_GRID(probe);
    std::string name;
    {
        NetnsGrid bad(1, 300); // 10.77.300.1 is no address
        EXPECT_FALSE(bad.ok());
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(bad.error().rfind("ip -n ", 0), 0u) << bad.error();
        EXPECT_NE(bad.error().find("addr add 10.77.300.1/24 dev eth0: "), std::string::npos) << bad.error();
        ASSERT_EQ(bad.count(), 1);
        name = bad.nodeNamespace(0);
        // The namespace is created before the address step fails, so there is something left for
        // the destructor to delete although setup never finished.
        EXPECT_TRUE(namespace_exists(name));
        TempDir dir;
        EXPECT_EQ(bad.start(0, {"sleep", "600"}, {}, dir.file("x.log")), -1)
            << "a broken grid starts nothing";
    }
    EXPECT_FALSE(namespace_exists(name));
}

} // namespace
