// The program as a headless node (orvanta6 -c -a), driven from outside through its external API by
// a pyzmq client: requests and their replies, the capture road with simulated cameras, the orderly
// end on SIGTERM and on the Shutdown request, and the demo that make run shows.

#include "node_fixture.h"

#include "support/childprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace qm::test {
namespace {

const char* const FIXED_ErrorReply =
    "{ \"msg_type\": \"Reply\", \"msg_id\": 0, \"msg_seq_num\": 0, \"msg_result\": false }";

class NodeApiTest : public NodeTest {};

// A node's ports are never ones an outgoing connection can be given: its client connects before the
// node has bound them, and an attempt given the node's own port would connect to itself and hold it.
TEST(NodePorts, FreePortsLieBelowThePortsOfOutgoingConnectionsAndCanBeBound) {
    for (int round = 0; round < 20; ++round) {
        const int port = free_port();
        ASSERT_GE(port, k_lowest_test_port);
        EXPECT_LT(port, first_outgoing_port());
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(u_short(port));
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << port;
        ::close(fd);
    }
}

TEST_F(NodeApiTest, RequestsAreAnsweredAsTheClientAskedAndShutdownEndsTheNode) {
    startNode({"-c", "-a"});
    if (HasFatalFailure()) return;

    const std::vector<std::string> threads = m_node.threadNames();
    EXPECT_EQ(std::count(threads.begin(), threads.end(), "qm camera"), 1)
        << "one camera thread after the first tick";

    // Handled by the node itself: the reply repeats the client's numbers, member by member.
    EXPECT_EQ(
        m_client.request(api_request("SetConfig", 5, 9, config_members("qmimage.max_texture_size", "4096"))),
        "{\n    \"msg_type\": \"Reply\",\n    \"msg_id\": \"SetConfig\",\n    \"msg_seq_num\": 5,\n"
        "    \"msg_user_id\": 9,\n    \"msg_result\": true\n}");
    EXPECT_TRUE(m_node.waitForOutput("set config[qmimage.max_texture_size]: 4096", 30000)) << m_node.output();

    // Without "msg_type" the request is no SetConfig of the API's own: the grid answers it.
    JsonFields forwarded = json_fields(m_client.request(
        api_request("SetConfig", 6, 9, config_members("qmimage.max_texture_size", "2048"), false)));
    EXPECT_EQ(forwarded["msg_id"], "SetConfig");
    EXPECT_EQ(forwarded["msg_seq_num"], "6");
    EXPECT_EQ(forwarded["msg_user_id"], "9");
    EXPECT_EQ(forwarded["msg_result"], "false");
    EXPECT_EQ(m_node.output().find("set config[qmimage.max_texture_size]: 2048"), std::string::npos);

    // What is no request gets the fixed error reply, and the next request is served.
    struct Refused {
        const char* what;
        bool hex;
        std::string frame;
    };
    const Refused refused[] = {{"plain text", false, "hello node"}, {"zero-byte frame", true, ""}};
    for (const Refused& r : refused) {
        ASSERT_TRUE(r.hex ? m_client.sendHex(r.frame) : m_client.send(r.frame)) << r.what;
        EXPECT_EQ(m_client.receive(), FIXED_ErrorReply) << r.what;
        JsonFields next = json_fields(
            m_client.request(api_request("SetConfig", 7, 3, config_members("qmtest.after", "1"))));
        EXPECT_EQ(next["msg_result"], "true") << "the request after the " << r.what;
        EXPECT_EQ(next["msg_seq_num"], "7");
    }

    struct Failing {
        const char* msgId;
        std::string members;
    };
    const Failing failing[] = {
        {"SetActiveCamera", "\"CameraKey\": \"Nikon|Z 6 III|TEST_0_0_linux\""}, // no windowed application
        {"NoSuchMessage", ""},                                                  // no registered name
    };
    for (const Failing& f : failing) {
        JsonFields reply = json_fields(m_client.request(api_request(f.msgId, 11, 12, f.members)));
        EXPECT_EQ(reply["msg_result"], "false") << f.msgId;
        EXPECT_EQ(reply["msg_seq_num"], "11") << f.msgId;
        EXPECT_EQ(reply["msg_user_id"], "12") << f.msgId;
    }

    JsonFields shutdown = json_fields(m_client.request(api_request("Shutdown", 20, 1)));
    EXPECT_EQ(shutdown["msg_id"], "Shutdown");
    EXPECT_EQ(shutdown["msg_result"], "true");
    EXPECT_EQ(m_node.wait(30000), 0) << m_node.output();
    const std::string output = m_node.output();
    EXPECT_NE(output.find("request to shutdown application"), std::string::npos);
    EXPECT_NE(output.find("database closed"), std::string::npos);
    EXPECT_NE(output.find(", 0 leaks"), std::string::npos) << output;
}

// A node keeps a descriptor open per USB camera: whatever soft limit on open files its session gave
// it, it runs with the hard limit, so that a thousand cameras and their downloads fit.
TEST_F(NodeApiTest, TheNodeRunsWithItsOpenFileLimitRaisedToTheHardLimit) {
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_GT(own.rlim_max, rlim_t(256)) << "the test needs a hard limit above the soft one it gives";
    {
        // The node inherits this process's limits: a session's low soft limit, given back at once.
        struct Lowered {
            rlimit kept;
            ~Lowered() { setrlimit(RLIMIT_NOFILE, &kept); }
        } lowered{own};
        rlimit low = own;
        low.rlim_cur = 256;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        startNode({"-c", "-a"});
    }
    if (HasFatalFailure()) return;
    std::ifstream limits("/proc/" + std::to_string(m_node.pid()) + "/limits");
    std::string line, soft, hard;
    while (std::getline(limits, line)) {
        if (line.rfind("Max open files", 0) != 0) continue;
        std::istringstream fields(line.substr(std::string("Max open files").size()));
        fields >> soft >> hard;
    }
    const std::string expected = std::to_string(own.rlim_max);
    EXPECT_EQ(hard, expected);
    EXPECT_EQ(soft, expected) << "the soft limit the node runs with";
    EXPECT_EQ(stopNode(), 0) << m_node.output();
}

// One process per data folder: a second node started on the home of a running one ends at once with
// an Error line naming the folder, before it touches any file there, so the running node's
// downloads on their way to their names, its log and its catalogue rows stay as they were.
TEST_F(NodeApiTest, ASecondNodeOnTheSameHomeEndsAtOnceAndLeavesTheRunningNodeAlone) {
    startNode({"-c", "-a"});
    if (HasFatalFailure()) return;
    detectTestCameras(QM_DEMO_PHOTOS, 1);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(waitForQuery("SELECT status FROM cameras;", "Ready\n", 60))
        << sqlite3Query("SELECT status FROM cameras;") << m_node.output();
    // A photo of the running node on its way to its name.
    std::filesystem::create_directories(photoFolder());
    const std::string inFlight = photoFolder() + "/TWP_9.jpg.0a1b2c3d-0000-1000-8000-00163e5e6c00.tmp";
    std::ofstream(inFlight) << "half a photo";
    const std::string log = dataFolder() + "/orvanta6_log.txt";
    const auto logSize = std::filesystem::file_size(log);

    NodeProcess second;
    ASSERT_TRUE(second.start(QM_ORVANTA6, {"-c", "-a"}, m_home.home(), m_home.dir().file("second.out")));
    const int status = second.wait(30000);
    const std::string output = second.output();
    EXPECT_NE(status, -1) << "the second node still runs (or was killed): " << output;
    EXPECT_NE(status, 0) << output;
    EXPECT_NE(output.find("another Orvanta 6 is running on the data folder " + dataFolder() + " ("),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("log file opened"), std::string::npos) << output;

    EXPECT_TRUE(std::filesystem::exists(inFlight)) << "the running node's temporary file was removed";
    EXPECT_EQ(sqlite3Query("SELECT status FROM cameras;"), "Ready\n");
    EXPECT_FALSE(std::filesystem::exists(dataFolder() + "/orvanta6_history.txt"))
        << "the running node's log was moved to the history";
    EXPECT_GE(std::filesystem::file_size(log), logSize) << "the running node's log was started over";
    {
        std::ifstream lock(dataFolder() + "/orvanta6.lock");
        std::string holder;
        std::getline(lock, holder);
        EXPECT_EQ(holder, std::to_string(m_node.pid())) << "the lock file names the running node";
    }
    // The running node goes on serving and ends in order.
    EXPECT_EQ(json_fields(m_client.request(
                  api_request("SetConfig", 8, 1, config_members("qmtest.after", "1"))))["msg_result"],
              "true");
    EXPECT_EQ(stopNode(), 0) << m_node.output();
}

// The data folder is free again as soon as the node that held it has ended, in order or killed.
TEST_F(NodeApiTest, ANodeStartsOnTheHomeOfANodeThatHasEnded) {
    for (const int sig : {SIGTERM, SIGKILL}) {
        startNode({"-c", "-a"});
        if (HasFatalFailure()) return;
        m_node.signal(sig);
        EXPECT_EQ(m_node.wait(30000), sig == SIGTERM ? 0 : -1) << m_node.output();
        ASSERT_FALSE(m_node.running()) << "still running after signal " << sig;
    }
    startNode({"-c", "-a"});
    if (HasFatalFailure()) return;
    EXPECT_EQ(m_node.output().find("another Orvanta 6 is running"), std::string::npos) << m_node.output();
    EXPECT_EQ(stopNode(), 0) << m_node.output();
}

TEST_F(NodeApiTest, ShootAllWithThreeSimulatedCamerasSavesThreePhotosAndSigtermEndsInOrder) {
    startNode({"-c", "-a"});
    if (HasFatalFailure()) return;
    EXPECT_TRUE(m_node.waitForOutput("opened camera transport: USB", 30000)) << m_node.output();

    detectTestCameras(QM_DEMO_PHOTOS, 3);
    if (HasFatalFailure()) return;

    std::set<std::string> ready;
    const auto start = std::chrono::steady_clock::now();
    while (ready.size() < 3 && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
        for (const std::string& event : m_client.events(10, 500)) {
            JsonFields fields = json_fields(event);
            if (fields["msg_id"] == "CameraUpdated" && fields["CameraStatus"] == "Ready")
                ready.insert(fields["CameraKey"]);
        }
    }
    ASSERT_EQ(ready.size(), 3u) << m_node.output();

    JsonFields shoot =
        json_fields(m_client.request(api_request("Shoot", 4, 1, "\"CameraSelection\": \"All\""), 60000));
    EXPECT_EQ(shoot["msg_result"], "true") << m_node.output();

    std::set<std::string> saved;
    const auto shot = std::chrono::steady_clock::now();
    while (saved.size() < 3 && std::chrono::steady_clock::now() - shot < std::chrono::seconds(60)) {
        for (const std::string& event : m_client.events(10, 500)) {
            JsonFields fields = json_fields(event);
            if (fields["msg_id"] == "PhotoUpdated" && !fields["PhotoFilename"].empty())
                saved.insert(fields["PhotoFilename"]);
        }
    }
    EXPECT_EQ(saved.size(), 3u) << "PhotoUpdated names each saved file";
    const std::vector<std::string> files = files_with_prefix(photoFolder(), "TWP_");
    EXPECT_EQ(files.size(), 3u) << "in " << photoFolder();
    for (const std::string& path : saved)
        EXPECT_EQ(std::filesystem::path(path).parent_path().string(), photoFolder()) << path;
    EXPECT_EQ(sqlite3Query("SELECT count(*) FROM photos WHERE is_saved = 1;"), "3\n");

    EXPECT_EQ(stopNode(), 0) << m_node.output();
    const std::string output = m_node.output();
    EXPECT_NE(output.find("exit due to signal interrupt"), std::string::npos) << output;
    EXPECT_NE(output.find(", 0 leaks"), std::string::npos) << output;
    const std::optional<std::string> options =
        m_home.dir().read(".local/share/Orvanta 6/orvanta6_options.json");
    ASSERT_TRUE(options.has_value());
    EXPECT_NE(options->find("\"enableAPI\": true"), std::string::npos) << "-a is saved with the options";
    EXPECT_NE(options->find("\"sequenceNum\": 4"), std::string::npos) << "the grid's numbering is saved";
}

// A photo is released on its camera (or deleted there) once its file is saved, so the catalogue row
// is all that ties the file to its shot. The simulated cameras deliver a 60 MB photo, which takes
// them two seconds; SIGTERM comes once every download has begun. Each photo is saved whole and
// named by a row of its size.
TEST_F(NodeApiTest, PhotosStillDownloadingAtSigtermAreSavedAndCatalogued) {
    expectDownloadsAtSigtermSavedAndCatalogued({"-c", "-a"}, std::string(QM_DEMO_PHOTOS) + "/studio_01.jpg",
                                               4);
}

TEST_F(NodeApiTest, DemoCaptureShootsWithTheDemoPhotosAndReportsTheCatalogue) {
    startNode({"-c", "-a"});
    if (HasFatalFailure()) return;
    const ChildResult demo = run_child({python_program(), QM_DEMO_SCRIPT, "--server", serverEndpoint(),
                                        "--publisher", publisherEndpoint(), "--photos", QM_DEMO_PHOTOS,
                                        "--catalogue", dataFolder() + "/orvanta6_db.sqlite"});
    EXPECT_EQ(demo.status, 0) << demo.out << demo.err << m_node.output();
    size_t savedLines = 0;
    for (size_t at = demo.out.find("saved: " + photoFolder() + "/TWP_"); at != std::string::npos;
         at = demo.out.find("saved: " + photoFolder() + "/TWP_", at + 1))
        ++savedLines;
    EXPECT_EQ(savedLines, 3u) << demo.out;
    EXPECT_NE(demo.out.find("photos in the catalogue: 3"), std::string::npos) << demo.out;
    EXPECT_NE(demo.out.find("Ctrl-C"), std::string::npos) << demo.out;
    EXPECT_TRUE(m_node.running()) << "the node keeps running after the demo";
    EXPECT_EQ(stopNode(), 0) << m_node.output();
}

TEST_F(NodeApiTest, WithoutTheCommandLineFlagTheSelfTestsRunAndTheProgramShutsDown) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* expected;
    };
    const Case cases[] = {
        {{"-t"}, 0, "passed: SceneComputeLoupeUVRect\n"},
    };
    for (const Case& c : cases) {
        NodeProcess node;
        ASSERT_TRUE(node.start(QM_ORVANTA6, c.args, m_home.home(), m_home.dir().file("plain.out")));
        EXPECT_EQ(node.wait(60000), c.status) << node.output();
        const std::string output = node.output();
        EXPECT_NE(output.find(c.expected), std::string::npos) << output;
        EXPECT_NE(output.find("database closed"), std::string::npos) << "the shutdown ran: " << output;
        EXPECT_NE(output.find(", 0 leaks"), std::string::npos) << output;
    }
}

} // namespace
} // namespace qm::test
