// The external endpoint: sockets following the options, the REP rhythm, read errors, and replies
// owed across a socket that was closed, remade or failed.

#include "app_api_fixture.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qm::test {
namespace {

using ApiEndpoint = ApiTest;

const char* const k_opened_server = "opened External API req/rep server on:  ";
const char* const k_opened_publisher = "opened External API event publisher on: ";

std::string setConfig(u32 seq, const char* value = "1") {
    return std::string("{\"msg_type\": \"Request\", \"msg_id\": \"SetConfig\", \"msg_seq_num\": ") +
           std::to_string(seq) + ", \"msg_user_id\": 0, \"ConfigKey\": \"qmtest.e\", \"ConfigValue\": \"" +
           value + "\"}";
}
const std::string k_detect =
    "{\"msg_type\": \"Request\", \"msg_id\": \"DetectCameras\", \"msg_seq_num\": 90, "
    "\"msg_user_id\": 91}";

TEST_F(ApiEndpoint, OptionsOffBindNothingOnBindThePublisherFirst) {
    m_options->enableAPI = false;
    m_external->apply();
    zmq_pollitem_t item{};
    EXPECT_FALSE(m_external->isOpen());
    EXPECT_FALSE(m_external->pollItem(item));
    EXPECT_TRUE(string_is_empty(m_external->serverEndpoint()));

    LogCapture log(LOGCATEGORY_App, LOGLEVEL_Info);
    m_options->enableAPI = true;
    m_external->apply();
    EXPECT_TRUE(m_external->isOpen());
    EXPECT_TRUE(m_external->pollItem(item));
    const std::vector<std::string> lines = log.messages(LOGLEVEL_Info);
    const std::vector<std::string> expected = {k_opened_publisher + m_publisher, k_opened_server + m_server};
    EXPECT_EQ(lines, expected) << log.text();
    // Nothing changed: nothing is opened again.
    m_external->apply();
    EXPECT_EQ(log.messages(LOGLEVEL_Info).size(), 2u);
}

TEST_F(ApiEndpoint, WithoutAZeroMQContextTheEndpointCannotOpen) {
    ExternalApi endpoint;
    endpoint.setup(m_api.get(), m_options.get(), nullptr);
    LogCapture log(LOGCATEGORY_App, LOGLEVEL_Error);
    endpoint.apply();
    endpoint.apply();
    EXPECT_FALSE(endpoint.isOpen());
    EXPECT_TRUE(endpoint.isEnabled());
    EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to open External API"), 1u) << log.text();
}

TEST_F(ApiEndpoint, AnEmptyEndpointMakesNoSocketOfThatKind) {
    m_options->apiServerEndpoint = "";
    m_external->apply();
    zmq_pollitem_t item{};
    EXPECT_TRUE(m_external->isOpen());
    EXPECT_FALSE(m_external->pollItem(item)) << "no server socket for an empty endpoint";
    EXPECT_FALSE(m_external->update());
    EXPECT_EQ(m_external->requestIn(), 0u);
    // The publisher still works.
    ApiClient peer([this] { tick(); });
    peer.subscribe(m_publisher);
    tickFor(200);
    relayEvent(2027, "CAM-E");
    EXPECT_EQ(peer.events(1).size(), 1u);
}

TEST_F(ApiEndpoint, TurningOffClosesOnceAndTurningOnBindsBothAgain) {
    ApiClient& peer = client();
    makeKey("qmtest.e");
    EXPECT_NE(peer.request(setConfig(1)), "");
    {
        LogCapture log(LOGCATEGORY_App, LOGLEVEL_Info);
        m_options->enableAPI = false;
        m_external->apply();
        m_external->apply();
        EXPECT_EQ(log.count(LOGLEVEL_Info, "closed External API"), 1u) << log.text();
        EXPECT_FALSE(m_external->isOpen());
        m_options->enableAPI = true;
        m_external->apply();
        EXPECT_EQ(log.count(LOGLEVEL_Info, k_opened_server + m_server), 1u) << log.text();
        EXPECT_EQ(log.count(LOGLEVEL_Info, k_opened_publisher + m_publisher), 1u) << log.text();
    }
    // The same endpoints, bound again at once: a client is served.
    peer.connect(m_server);
    const QJsonObject reply = parse_object(peer.request(setConfig(2)));
    EXPECT_EQ(reply.value("msg_seq_num").toInt(), 2);
    EXPECT_TRUE(reply.value("msg_result").toBool());
}

TEST_F(ApiEndpoint, ABindFailureIsLoggedAndTheEndpointReceivesNothing) {
    // Another program holds the server endpoint.
    void* other = zmq_ctx_new();
    void* holder = zmq_socket(other, ZMQ_REP);
    ASSERT_EQ(zmq_bind(holder, m_server.c_str()), 0);
    {
        LogCapture log(LOGCATEGORY_App, LOGLEVEL_Error | LOGLEVEL_Info);
        m_external->apply();
        EXPECT_EQ(
            log.count(LOGLEVEL_Error, "failed to bind External API server socket: Address already in use"),
            1u)
            << log.text();
        EXPECT_EQ(log.count(LOGLEVEL_Info, k_opened_server + m_server), 0u);
    }
    EXPECT_EQ(m_external->bindFailures(), 1u) << "the failure is not kept for the window to show";
    EXPECT_STREQ(string_cstr(m_external->lastBindFailure()), (m_server + ": Address already in use").c_str());
    EXPECT_TRUE(m_external->isOpen());
    m_external->update();
    EXPECT_EQ(m_external->requestIn(), 0u);
    EXPECT_EQ(m_external->lastReadError(), u32(EAGAIN));
    zmq_close(holder);
    zmq_ctx_term(other);
}

// ZeroMQ takes a port past 65535 modulo 65536 and would listen elsewhere than the log says: such an
// endpoint is refused as a failed bind. The log names the address actually listened on.
TEST_F(ApiEndpoint, AnEndpointZeroMQWouldMisreadIsRefusedAndTheLogNamesTheBoundAddress) {
    struct Case {
        const char* endpoint;
        bool listens;
    };
    const Case cases[] = {
        {"tcp://127.0.0.1:70000", false},
        {"tcp://127.0.0.1:abc", false},
        {":abc", false},
        {"tcp://127.0.0.1", false},
        {"ipc://", false},
        {"tcp://127.0.0.1:*", true},
        {"inproc://orvanta-api-test", true},
    };
    u32 failures = m_external->bindFailures();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint);
        EXPECT_EQ(api_endpoint_is_valid(c.endpoint), c.listens);
        LogCapture log(LOGCATEGORY_App, LOGLEVEL_Error | LOGLEVEL_Info);
        m_external->openServer(String(c.endpoint));
        std::string opened;
        for (const std::string& line : log.messages(LOGLEVEL_Info))
            if (line.rfind(k_opened_server, 0) == 0) opened = line.substr(strlen(k_opened_server));
        if (!c.listens) {
            EXPECT_EQ(m_external->bindFailures(), ++failures);
            EXPECT_EQ(opened, "") << log.text();
            EXPECT_EQ(log.messages(LOGLEVEL_Error).size(), 1u) << log.text();
            EXPECT_EQ(std::string(string_cstr(m_external->lastBindFailure())).rfind(c.endpoint, 0), 0u);
            continue;
        }
        EXPECT_EQ(m_external->bindFailures(), failures);
        if (std::string(c.endpoint).back() == '*') {
            EXPECT_EQ(opened.rfind("tcp://127.0.0.1:", 0), 0u) << log.text();
            const std::string port = opened.substr(strlen("tcp://127.0.0.1:"));
            EXPECT_FALSE(port.empty());
            EXPECT_EQ(port.find_first_not_of("0123456789"), std::string::npos) << "the log names no port: " << opened;
        } else {
            EXPECT_EQ(opened, c.endpoint);
        }
    }
}

TEST_F(ApiEndpoint, ReadErrorsAreLoggedOnceWhileTheyRepeat) {
    m_external->apply();
    // A socket in the wrong state for a receive (a REQ socket that sent nothing): EFSM.
    void* wrong = zmq_socket(m_context, ZMQ_REQ);
    LogCapture log(LOGCATEGORY_App, LOGLEVEL_Warning);
    String text;
    bool received = true;
    const std::string efsm = std::string("network read error: ") + zmq_strerror(EFSM);
    struct Step {
        void* socket;
        size_t logged; // lines so far
    };
    zmq_pollitem_t item{};
    ASSERT_TRUE(m_external->pollItem(item));
    const Step steps[] = {{wrong, 1}, {wrong, 1}, {item.socket, 1}, {item.socket, 1}, {wrong, 2}};
    for (const Step& step : steps) {
        EXPECT_FALSE(m_external->receive(step.socket, text, received));
        EXPECT_FALSE(received);
        EXPECT_EQ(log.count(LOGLEVEL_Warning, efsm), step.logged) << log.text();
    }
    EXPECT_EQ(log.messages(LOGLEVEL_Warning).size(), 2u) << "EAGAIN while idle logs nothing: " << log.text();
    EXPECT_EQ(m_external->requestIn(), 0u);
    zmq_close(wrong);
}

TEST_F(ApiEndpoint, ASecondClientIsServedOnlyAfterTheOwedReply) {
    ApiClient& peer = client();
    makeKey("qmtest.e");
    peer.connect(m_server, "b");
    m_camera->setHold(true);
    peer.send(k_detect);
    ASSERT_TRUE(tickUntil([&] { return m_api->numPending() == 1; }));
    peer.send(setConfig(7), "b");
    EXPECT_EQ(peer.receive(300, "b"), "") << "served while a reply was owed";
    EXPECT_EQ(m_external->requestIn(), 1u);
    m_camera->answerHeld(false);
    const QJsonObject first = parse_object(peer.receive());
    EXPECT_EQ(first.value("msg_id").toString(), "DetectCameras");
    EXPECT_EQ(first.value("msg_seq_num").toInt(), 90);
    EXPECT_EQ(first.value("msg_user_id").toInt(), 91);
    EXPECT_TRUE(first.value("msg_result").toBool());
    const QJsonObject second = parse_object(peer.receive(k_replyMs, "b"));
    EXPECT_EQ(second.value("msg_seq_num").toInt(), 7);
    EXPECT_EQ(m_external->requestIn(), 2u);
    EXPECT_EQ(m_external->replyOut(), 2u);
    m_camera->setHold(false);
}

TEST_F(ApiEndpoint, APublisherChangeLeavesTheServerAndItsOwedReply) {
    ApiClient& peer = client();
    m_camera->setHold(true);
    peer.send(k_detect);
    ASSERT_TRUE(tickUntil([&] { return m_api->numPending() == 1; }));
    const std::string publisher = free_endpoint();
    {
        LogCapture log(LOGCATEGORY_App, LOGLEVEL_Info);
        m_options->apiPublisherEndpoint = publisher.c_str();
        m_external->apply();
        const std::vector<std::string> expected = {k_opened_publisher + publisher};
        EXPECT_EQ(log.messages(LOGLEVEL_Info), expected) << log.text();
    }
    m_camera->answerHeld(false);
    const QJsonObject reply = parse_object(peer.receive());
    EXPECT_EQ(reply.value("msg_seq_num").toInt(), 90);
    EXPECT_TRUE(reply.value("msg_result").toBool());
    peer.subscribe(publisher);
    tickFor(200);
    relayEvent(2027, "CAM-P");
    EXPECT_EQ(peer.events(1).size(), 1u);
    m_camera->setHold(false);
}

// A reply owed when the server socket goes away can never be sent: the new socket owes nothing, the
// next client is served at once, and the late reply is dropped.
TEST_F(ApiEndpoint, AReplyOwedOnAnOldSocketIsDroppedAndTheNewSocketServes) {
    struct Case {
        const char* name;
        std::function<std::string()> change; // gives the server endpoint afterwards
    };
    const Case cases[] = {
        {"turned off and on",
         [this] {
             m_options->enableAPI = false;
             m_external->apply();
             m_options->enableAPI = true;
             m_external->apply();
             return m_server;
         }},
        {"server endpoint changed",
         [this] {
             const std::string server = free_endpoint();
             m_options->apiServerEndpoint = server.c_str();
             m_external->apply();
             return server;
         }},
    };
    makeKey("qmtest.e");
    ApiClient& peer = client();
    u32 seq = 100;
    for (const Case& c : cases) {
        peer.connect(m_server);
        m_camera->setHold(true);
        peer.send(k_detect);
        ASSERT_TRUE(tickUntil([&] { return m_api->numPending() == 1; })) << c.name;
        const std::string server = c.change();
        EXPECT_EQ(m_external->replyOut(), m_external->requestIn()) << c.name << ": counters not aligned";
        peer.connect(server, "b");
        const QJsonObject served = parse_object(peer.request(setConfig(++seq), "b"));
        EXPECT_EQ(served.value("msg_seq_num").toInt(), int(seq)) << c.name;

        LogCapture log(LOGCATEGORY_App, LOGLEVEL_Warning);
        m_camera->answerHeld(false);
        ASSERT_TRUE(tickUntil([&] { return m_api->numPending() == 0; })) << c.name;
        EXPECT_EQ(log.count(LOGLEVEL_Warning, "dropped External API reply: its request is no longer owed"),
                  1u)
            << c.name << ": " << log.text();
        // The late reply went nowhere: the next request on the new socket gets its own reply.
        const QJsonObject next = parse_object(peer.request(setConfig(++seq), "b"));
        EXPECT_EQ(next.value("msg_seq_num").toInt(), int(seq)) << c.name;
        EXPECT_EQ(m_external->replyOut(), m_external->requestIn()) << c.name;
        m_camera->setHold(false);
        m_server = server;
    }
}

TEST_F(ApiEndpoint, AFailedReplyRemakesTheServerSocket) {
    makeKey("qmtest.e");
    ApiClient& peer = client();
    m_camera->setHold(true);
    peer.send(k_detect);
    ASSERT_TRUE(tickUntil([&] { return m_api->numPending() == 1; }));
    // Something answered on the socket behind the endpoint's back: its own send now fails.
    zmq_pollitem_t item{};
    ASSERT_TRUE(m_external->pollItem(item));
    ASSERT_EQ(zmq_send(item.socket, "x", 1, 0), 1);
    EXPECT_EQ(peer.receive(), "x");
    {
        LogCapture log(LOGCATEGORY_App, LOGLEVEL_Warning | LOGLEVEL_Info);
        m_camera->answerHeld(false);
        ASSERT_TRUE(tickUntil([&] { return m_api->numPending() == 0; }));
        EXPECT_EQ(log.count(LOGLEVEL_Warning,
                            std::string("failed to send External API message: ") + zmq_strerror(EFSM)),
                  1u)
            << log.text();
        EXPECT_EQ(log.count(LOGLEVEL_Info, k_opened_server + m_server), 1u) << log.text();
    }
    zmq_pollitem_t remade{};
    ASSERT_TRUE(m_external->pollItem(remade));
    EXPECT_NE(remade.socket, item.socket);
    EXPECT_EQ(m_external->replyOut(), m_external->requestIn());
    peer.connect(m_server);
    const QJsonObject reply = parse_object(peer.request(setConfig(5)));
    EXPECT_EQ(reply.value("msg_seq_num").toInt(), 5);
    m_camera->setHold(false);
}

TEST_F(ApiEndpoint, TheServerSocketLingersSoALastReplyStillLeaves) {
    makeKey("qmtest.e");
    ApiClient& peer = client();
    zmq_pollitem_t item{};
    ASSERT_TRUE(m_external->pollItem(item));
    int linger = -1;
    size_t size = sizeof(linger);
    ASSERT_EQ(zmq_getsockopt(item.socket, ZMQ_LINGER, &linger, &size), 0);
    EXPECT_EQ(linger, 100);
    // The reply is sent and the socket closed in the same tick, as at shutdown.
    peer.send(setConfig(8));
    ASSERT_TRUE(tickUntil([&] { return m_external->replyOut() == 1; }));
    m_external->close();
    const QJsonObject reply = parse_object(peer.receive());
    EXPECT_EQ(reply.value("msg_seq_num").toInt(), 8);
}

TEST_F(ApiEndpoint, RequestsAnsweredAtOnceAreAllServedInOneUpdate) {
    makeKey("qmtest.e");
    // Three clients of this process on an in-process endpoint: a request is on the server's socket
    // once its send returns, so all three wait for the one update below.
    const char* const endpoint = "inproc://api-requests";
    m_options->apiServerEndpoint = endpoint;
    m_external->apply();
    struct Clients {
        std::vector<void*> sockets;
        ~Clients() {
            for (void* socket : sockets)
                zmq_close(socket);
        }
    } clients;
    const std::string request = setConfig(1);
    for (int i = 0; i < 3; ++i) {
        void* socket = zmq_socket(m_context, ZMQ_REQ);
        ASSERT_NE(socket, nullptr);
        clients.sockets.push_back(socket);
        const int linger = 0;
        ASSERT_EQ(zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof(linger)), 0);
        ASSERT_EQ(zmq_connect(socket, endpoint), 0) << zmq_strerror(zmq_errno());
        ASSERT_EQ(zmq_send(socket, request.data(), request.size(), 0), int(request.size()));
    }
    EXPECT_TRUE(m_external->update()) << "the update does not say it took requests";
    EXPECT_EQ(m_external->requestIn(), 3u);
    EXPECT_EQ(m_external->replyOut(), 3u);
    EXPECT_FALSE(m_external->update()) << "no request waits any more";
    for (size_t i = 0; i < clients.sockets.size(); ++i) {
        zmq_pollitem_t item{clients.sockets[i], 0, ZMQ_POLLIN, 0};
        ASSERT_EQ(zmq_poll(&item, 1, 0), 1) << "client " << i << " has no reply";
        char reply[4096];
        const int size = zmq_recv(clients.sockets[i], reply, sizeof(reply), 0);
        ASSERT_GT(size, 0) << "client " << i;
        EXPECT_EQ(parse_object(std::string(reply, size_t(std::min<int>(size, sizeof(reply))))).value("msg_seq_num").toInt(), 1)
            << "client " << i;
    }
}

// A client that writes ZeroMQ's wire protocol by hand (version 3.0, no security, a REQ socket), so
// that it can announce a frame of any length without sending its bytes.
struct WireClient {
    int fd = -1;
    explicit WireClient(const std::string& endpoint) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(u16(std::stoi(endpoint.substr(endpoint.rfind(':') + 1))));
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~WireClient() {
        if (fd >= 0) ::close(fd);
    }
    WireClient(const WireClient&) = delete;
    WireClient& operator=(const WireClient&) = delete;

    bool write(const std::string& bytes) {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // The greeting and the READY command with the socket type.
    bool handshake() {
        std::string greeting(64, '\0');
        greeting[0] = char(0xFF);
        greeting[9] = 0x7F;
        greeting[10] = 3;
        std::memcpy(&greeting[12], "NULL", 4);
        const std::string ready =
            std::string("\x05READY") + "\x0bSocket-Type" + std::string("\0\0\0\x03", 4) + "REQ";
        return write(greeting) && write(std::string{'\x04', char(ready.size())} + ready);
    }
    // The header of a last frame of `size` bytes: the long form, its length in eight bytes.
    bool announce(u64 size) {
        std::string header(9, '\0');
        header[0] = 0x02;
        for (int i = 0; i < 8; ++i)
            header[size_t(8 - i)] = char((size >> (8 * i)) & 0xFF);
        return write(header);
    }
    // Reads and drops what the server sends until it ends the connection; false when it has not
    // within the time a reply is given.
    bool endedByServer() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_replyMs);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd item{fd, POLLIN, 0};
            if (poll(&item, 1, 100) <= 0) continue;
            char bytes[256];
            const ssize_t n = recv(fd, bytes, sizeof(bytes), 0);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
        }
        return false;
    }
};

// A frame longer than any request is refused as it is announced, before its bytes are taken: the
// client that sent it loses its connection, nothing reaches the API, and the next client is served.
TEST_F(ApiEndpoint, AFrameLongerThanAnyRequestEndsOnlyItsClientsConnection) {
    makeKey("qmtest.e");
    m_external->apply();
    WireClient wire(m_server);
    ASSERT_GE(wire.fd, 0) << "no connection to " << m_server;
    ASSERT_TRUE(wire.handshake());
    ASSERT_TRUE(wire.announce(u64(API_MAX_REQUEST_BYTES) + 1));
    EXPECT_TRUE(wire.endedByServer()) << "the connection stayed open for the frame's bytes";
    tick();
    EXPECT_EQ(m_external->requestIn(), 0u) << "the frame reached the endpoint";
    const QJsonObject reply = parse_object(client().request(setConfig(5)));
    EXPECT_EQ(reply.value("msg_seq_num").toInt(), 5);
    EXPECT_TRUE(reply.value("msg_result").toBool()) << "the next client was not served";
    EXPECT_EQ(m_external->requestIn(), 1u);
}

// A subscriber socket of the test on the endpoint's publisher: a stalled one takes at most one
// event into its own queue and never reads, so the publisher's queue for it fills.
struct TestSubscriber {
    void* socket = nullptr;
    TestSubscriber(void* context, const std::string& endpoint, bool stalled) {
        socket = zmq_socket(context, ZMQ_SUB);
        const int one = 1, linger = 0;
        if (stalled) {
            zmq_setsockopt(socket, ZMQ_RCVHWM, &one, sizeof(one));
            zmq_setsockopt(socket, ZMQ_RCVBUF, &one, sizeof(one));
        }
        zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof(linger));
        zmq_setsockopt(socket, ZMQ_SUBSCRIBE, "", 0);
        EXPECT_EQ(zmq_connect(socket, endpoint.c_str()), 0) << zmq_strerror(zmq_errno());
    }
    ~TestSubscriber() { zmq_close(socket); }
    TestSubscriber(const TestSubscriber&) = delete;
    TestSubscriber& operator=(const TestSubscriber&) = delete;
    // The frames waiting now, taken without waiting.
    std::vector<std::string> take() {
        std::vector<std::string> frames;
        char frame[512];
        int size = 0;
        while ((size = zmq_recv(socket, frame, sizeof(frame), ZMQ_DONTWAIT)) >= 0)
            frames.emplace_back(frame, size_t(std::min<int>(size, sizeof(frame))));
        return frames;
    }
};

// Publishes probes until an event has reached each subscriber (its subscription has arrived).
bool join(ExternalApi& external, std::initializer_list<TestSubscriber*> subscribers) {
    for (TestSubscriber* subscriber : subscribers) {
        bool joined = false;
        for (int i = 0; i < 3000 && !joined; ++i) {
            external.publish(string_make("{\"probe\": 1}"));
            zmq_pollitem_t item{subscriber->socket, 0, ZMQ_POLLIN, 0};
            joined = zmq_poll(&item, 1, 10) > 0;
        }
        if (!joined) return false;
    }
    return true;
}

// The events the publisher queues for one subscriber, and enough events to fill that queue for a
// subscriber that stops reading several times over.
constexpr u32 k_publisher_queue = 50000;
constexpr u32 k_flood_events = 200000;
std::string flood_event(u32 n) {
    return "{\"msg_type\": \"Event\", \"msg_id\": \"PhotoUpdated\", \"n\": " + std::to_string(n) +
           ", \"PhotoKey\": \"" + std::string(60, 'k') + "\"}";
}

// A subscriber that stops reading never holds up the sender: each event is handed on at once and
// counted as sent. What the stalled subscriber's full queue loses is its own loss, which the
// publisher does not learn of: nothing is counted or reported as dropped for it.
TEST_F(ApiEndpoint, ASubscriberThatStopsReadingNeverHoldsUpTheSender) {
    m_external->apply();
    TestSubscriber stalled(m_context, m_publisher, true);
    ASSERT_TRUE(join(*m_external, {&stalled}));
    const u32 sentBefore = m_external->eventsOut();

    LogCapture log(LOGCATEGORY_App, LOGLEVEL_Warning);
    for (u32 i = 0; i < k_flood_events; ++i)
        m_external->publish(string_make(flood_event(i).c_str()));
    m_external->update();
    EXPECT_EQ(m_external->eventsOut() - sentBefore, k_flood_events) << "each event is sent";
    EXPECT_EQ(m_external->eventsDropped(), 0u);
    EXPECT_TRUE(log.messages(LOGLEVEL_Warning).empty()) << log.text();
}

// One subscriber that stops reading costs the others nothing: a subscriber that reads receives every
// event, also those the stalled one's full queue lost.
TEST_F(ApiEndpoint, ASubscriberThatStopsReadingCutsNoOtherSubscriberOff) {
    m_external->apply();
    TestSubscriber stalled(m_context, m_publisher, true);
    TestSubscriber reader(m_context, m_publisher, false);
    ASSERT_TRUE(join(*m_external, {&stalled, &reader}));
    reader.take();

    u32 received = 0;
    auto count = [&received](const std::vector<std::string>& frames) {
        for (const std::string& frame : frames)
            received += frame.find("\"n\": ") != std::string::npos ? 1 : 0;
        return std::any_of(frames.begin(), frames.end(), [](const std::string& frame) {
            return frame.find("\"last\"") != std::string::npos;
        });
    };
    // Waits for the reader's next frames (until the deadline); whether the last event came.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_replyMs);
    auto await = [&] {
        zmq_pollitem_t item{reader.socket, 0, ZMQ_POLLIN, 0};
        return std::chrono::steady_clock::now() < deadline && zmq_poll(&item, 1, 100) > 0 &&
               count(reader.take());
    };
    for (u32 i = 0; i < k_flood_events; ++i) {
        m_external->publish(string_make(flood_event(i).c_str()));
        count(reader.take());
        // The reader keeps well within its own queue, also while ZeroMQ's thread falls behind.
        while (i + 1 - received > k_publisher_queue / 5 && std::chrono::steady_clock::now() < deadline)
            await();
    }
    m_external->publish(string_make("{\"last\": 1}"));
    bool last = false;
    while (!last && std::chrono::steady_clock::now() < deadline)
        last = await();
    ASSERT_TRUE(last) << "the reader never received the last event; it received " << received << " of "
                      << k_flood_events;
    EXPECT_EQ(received, k_flood_events);
}

} // namespace
} // namespace qm::test
