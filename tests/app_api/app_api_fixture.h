#pragma once
// Support for the API tests.
//  - ApiClient: the pyzmq program of support/peer/api_client.py (REQ and SUB sockets), driven line
//    by line; while it waits for an answer the test's tick keeps running, so the endpoint serves.
//  - ScriptPeer: a message node on a thread of its own that stands for the script thread: it sends
//    APICommand requests to the API's node, subscribes to its events, and keeps every reply and
//    event it receives with its JSON text. Its thread can be held (as a script that sleeps holds
//    the script thread) so that it reads nothing until released.
//  - ApiTest: a grid opened on the test thread whose local node is a PeerThread "qm camera", the
//    options (API on, two free loopback endpoints), the API attached and the endpoint set up in a
//    ZeroMQ context of the test's own; tick() is the part of the logic tick that serves them.

#include "app/app_fixture.h"
#include "grid/grid_fixture.h"
#include "qm/app/app_api.h"
#include "qm/app/app_api_external.h"
#include "qm/app/app_options.h"
#include "qm/core/channel.h"
#include "qm/core/config.h"
#include "qm/core/log.h"
#include "qm/grid/gridmsg.h"
#include "support/logcapture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {

// A loopback TCP endpoint whose port was free a moment ago.
inline std::string free_endpoint() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return "tcp://127.0.0.1:" + std::to_string(port);
}

inline QJsonObject parse_object(const std::string& text) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

// How long the client waits for a reply or an event that must come; only a failing test waits it out.
constexpr int k_replyMs = 30000;

class ApiClient {
public:
    explicit ApiClient(std::function<void()> tick) : m_tick(std::move(tick)) {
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
            execl("/usr/bin/python3", "python3", "-B", QM_API_CLIENT, static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    ~ApiClient() {
        if (m_pid <= 0) return;
        const QByteArray line =
            QJsonDocument(QJsonObject{{"op", "quit"}}).toJson(QJsonDocument::Compact) + "\n";
        if (write(m_in, line.constData(), size_t(line.size())) < 0) kill(m_pid, SIGKILL);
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
            usleep(5000);
        }
    }
    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;

    // Sends one command and ticks until its answer (at most 60 s beyond the waits the command itself
    // asks of the client); an empty object on failure.
    QJsonObject command(const QJsonObject& cmd) {
        if (m_pid <= 0) return QJsonObject();
        const QByteArray line = QJsonDocument(cmd).toJson(QJsonDocument::Compact) + "\n";
        if (write(m_in, line.constData(), size_t(line.size())) != line.size()) return QJsonObject();
        const int waits = cmd.value("timeout").toInt() * std::max(1, cmd.value("count").toInt()) +
                          cmd.value("wait").toInt();
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(60) + std::chrono::milliseconds(waits);
        for (;;) {
            const size_t eol = m_buffer.find('\n');
            if (eol != std::string::npos) {
                const std::string answer = m_buffer.substr(0, eol);
                m_buffer.erase(0, eol + 1);
                return parse_object(answer);
            }
            if (std::chrono::steady_clock::now() > deadline) return QJsonObject();
            if (m_tick) m_tick();
            pollfd pfd{m_out, POLLIN, 0};
            if (poll(&pfd, 1, m_tick ? 0 : 100) <= 0) continue;
            char chunk[4096];
            const ssize_t n = read(m_out, chunk, sizeof(chunk));
            if (n <= 0) return QJsonObject();
            m_buffer.append(chunk, size_t(n));
        }
    }

    void connect(const std::string& endpoint, const char* name = "a") {
        command(
            QJsonObject{{"op", "connect"}, {"endpoint", QString::fromStdString(endpoint)}, {"name", name}});
    }
    // Subscribes to every event of the publisher at `endpoint`; returns once the connection finished
    // its handshake (at most 60 s): the subscription itself follows right behind.
    void subscribe(const std::string& endpoint) {
        const QJsonObject answer = command(QJsonObject{
            {"op", "subscribe"}, {"endpoint", QString::fromStdString(endpoint)}, {"wait", 60000}});
        EXPECT_TRUE(answer.value("connected").toBool()) << "the subscriber never connected";
    }
    void send(const std::string& text, const char* name = "a") {
        command(QJsonObject{{"op", "send"}, {"text", QString::fromStdString(text)}, {"name", name}});
    }
    void sendHex(const std::string& hex, const char* name = "a") {
        command(QJsonObject{{"op", "send"}, {"hex", QString::fromStdString(hex)}, {"name", name}});
    }
    // The reply text; "" after the timeout (the default is for a reply that must come: it only
    // bounds a failing test).
    std::string receive(int timeoutMs = k_replyMs, const char* name = "a") {
        const QJsonObject answer =
            command(QJsonObject{{"op", "recv"}, {"timeout", timeoutMs}, {"name", name}});
        return answer.value("reply").toString().toStdString();
    }
    std::string request(const std::string& text, const char* name = "a") {
        send(text, name);
        return receive(k_replyMs, name);
    }
    // Up to `count` events, each waited for at most `timeoutMs`.
    std::vector<std::string> events(int count, int timeoutMs = k_replyMs) {
        const QJsonObject answer =
            command(QJsonObject{{"op", "events"}, {"count", count}, {"timeout", timeoutMs}});
        std::vector<std::string> out;
        for (const QJsonValue& value : answer.value("events").toArray())
            out.push_back(value.toString().toStdString());
        return out;
    }

private:
    std::function<void()> m_tick;
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
};

// What a script thread received from the API.
struct ScriptSeen {
    MsgType type = MSGTYPE_Reply;
    u16 msg_id = 0;
    bool nack = false;
    std::string json; // JSONContent, when the message has it
};

class ScriptPeer {
public:
    ScriptPeer() {
        m_thread = std::thread([this] { run(); });
        while (!m_ready.load())
            std::this_thread::yield();
    }
    ~ScriptPeer() {
        release();
        msg_send_eom(m_id.load());
        if (m_thread.joinable()) m_thread.join();
    }
    ScriptPeer(const ScriptPeer&) = delete;
    ScriptPeer& operator=(const ScriptPeer&) = delete;

    u32 id() const { return m_id.load(); }
    // The router channel of the peer's thread, through which the API's messages reach it.
    const channel_t* channel() const { return m_channel.load(); }
    // Sends an APICommand request carrying `json` (or, with `msgId` other than APICommand, a request
    // of that id carrying it) to the API's node.
    void sendCommand(u32 api, const std::string& json, u16 msgId = APIMSG_APICommand) {
        post([api, json, msgId](msgnode_t& node) {
            msgbuilder_t builder{};
            msgbuilder_init(builder);
            msgbuilder_lock(builder);
            msg_t* msg = nullptr;
            const String text(json.c_str());
            EXPECT_TRUE(msgbuilder_begin(builder, msgId, MSGDATATYPE_Object) &&
                        msgbuilder_add_str(builder, APIFIELD_JSONContent, text) &&
                        msgbuilder_end(builder, &msg));
            if (msg) {
                EXPECT_TRUE(msgnode_send_request(node, api, 0, msg));
            }
            msgbuilder_unlock(builder);
            msgbuilder_term(builder);
        });
    }
    void subscribe(u32 api) {
        post([this, api](msgnode_t& node) {
            if (msgnode_subscribe(node, api)) m_subscribedTo = api;
        });
    }
    std::vector<ScriptSeen> seen() {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }
    size_t count(MsgType type) {
        size_t n = 0;
        for (const ScriptSeen& s : seen())
            n += s.type == type ? 1 : 0;
        return n;
    }
    // Runs until the job ran on the peer's thread (at most 60 seconds).
    void sync() {
        std::atomic<bool> done{false};
        post([&done](msgnode_t&) { done.store(true); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // Holds the peer's thread until release(): returns once the thread is held (at most 60 seconds),
    // so that from then on nothing reads its channel.
    void hold() {
        post([this](msgnode_t&) {
            std::unique_lock lock(m_holdMutex);
            m_held = true;
            m_holdChanged.notify_all();
            m_holdChanged.wait(lock, [this] { return m_released; });
        });
        std::unique_lock lock(m_holdMutex);
        m_holdChanged.wait_for(lock, std::chrono::seconds(60), [this] { return m_held; });
    }
    void release() {
        std::lock_guard lock(m_holdMutex);
        m_released = true;
        m_holdChanged.notify_all();
    }

private:
    void post(std::function<void(msgnode_t&)> job) {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    static void handler(msgnode_t&, const msg_t* msg, void* ctx) {
        auto* self = static_cast<ScriptPeer*>(ctx);
        ScriptSeen seen{msg_type(msg), msg_id(msg), msg_is_nack(msg), {}};
        string_t text{};
        const msgdata_t* cursor = nullptr;
        if (msg_data(msg) && msgdata_find_str_ref(msg_data(msg), &cursor, APIFIELD_JSONContent, text))
            seen.json.assign(string_cstr(text), string_length(text));
        std::lock_guard lock(self->m_mutex);
        self->m_seen.push_back(seen);
    }
    void run() {
        context_init();
        {
            msgnode_t node{};
            msgnode_init(node);
            msgnode_attach(node, handler, this);
            m_channel.store(node.channel);
            m_id.store(node.id);
            m_ready.store(true);
            while (!msg_quit_requested()) {
                std::deque<std::function<void(msgnode_t&)>> jobs;
                {
                    std::lock_guard lock(m_mutex);
                    jobs.swap(m_jobs);
                }
                for (auto& job : jobs)
                    job(node);
                msg_poll(2, TimeUnit::Milliseconds);
            }
            if (m_subscribedTo != 0) msgnode_unsubscribe(node, m_subscribedTo);
            msgnode_detach(node);
            msgnode_term(node);
        }
        context_term();
    }

    std::thread m_thread;
    std::atomic<bool> m_ready{false};
    std::atomic<u32> m_id{0};
    std::atomic<const channel_t*> m_channel{nullptr};
    std::mutex m_mutex;
    std::mutex m_holdMutex;
    std::condition_variable m_holdChanged;
    bool m_held = false;
    bool m_released = false;
    std::deque<std::function<void(msgnode_t&)>> m_jobs;
    std::vector<ScriptSeen> m_seen;
    u32 m_subscribedTo = 0; // the peer's thread only
};

// The grid's request handlers in these tests, so what the API forwards meets a known grid:
// - SetSequenceNum (2003): needs PhotoSequenceNum (1096), stores it as the grid's number and answers
//   with a reply carrying it back; without it the request is refused (a failure reply).
// - DetectCameras (2008): passed on to the local node (the camera thread) and answered when it has
//   answered.
// - NetworkPing (2001): answered with an untracked reply, as the grid answers a ping.
inline void api_test_network_ping(grid_t& grid, gridnode_t&, const msg_t* request, gridtask_t* task) {
    if (!task_decr(task, false)) return;
    msg_t reply = header_request(2001, MSGTYPE_Reply);
    reply.flags = MSGFLAG_Untracked;
    grid_send_ack(grid, request, &reply);
}
inline void api_test_set_sequence_num(grid_t& grid, gridnode_t&, const msg_t* request, gridtask_t* task) {
    u32 number = 0;
    const msgdata_t* data = msg_data(request);
    if (!data || !msgdata_find_u32(data, nullptr, 1096, number)) {
        grid_task_release(grid, task, false);
        return;
    }
    grid.sequence_num = number;
    if (!task_decr(task, false)) return;
    msgbuilder_lock(grid.builder);
    msg_t* reply = nullptr;
    const bool built = grid_msg_begin(grid, grid.builder, 2003) &&
                       msgbuilder_add_u32(grid.builder, 1096, number) &&
                       grid_msg_end(grid, grid.builder, MSGTYPE_Reply, &reply);
    if (built) grid_send_ack(grid, request, reply);
    msgbuilder_unlock(grid.builder);
    if (!built) grid_send_nack(grid, request, nullptr);
}
inline void api_test_detect_cameras(grid_t& grid, gridnode_t&, const msg_t*, gridtask_t* task) {
    task_incr(task);
    msg_t request = header_request(2008);
    const bool sent = grid.local_node &&
                      msgnode_send_request(grid.msgnode, grid.local_node->dst_id, task->mapping, &request);
    if (!sent) task_decr(task, true);
    grid_task_release(grid, task, sent);
}
inline const gridhandlers_t& api_test_handlers() {
    static const gridhandlers_t table = [] {
        gridhandlers_t t{};
        t.request[grid_handler_index(2003)] = api_test_set_sequence_num;
        t.request[grid_handler_index(2008)] = api_test_detect_cameras;
        t.request[grid_handler_index(2001)] = api_test_network_ping;
        return t;
    }();
    return table;
}

class ApiTest : public GridTest {
protected:
    void SetUp() override {
        GridTest::SetUp();
        productinfo_set(&test_productinfo());
        {
            // The options bind the transport key; its master lives until the runtime ends.
            const u64 before = memory_stat(MEMSTAT_LiveBlocks);
            Config key;
            key.bind(string_make(OPTIONS_TransportBackendKey), string_make(OPTIONS_DefaultTransportBackend));
            key.unbind();
            m_blocks += memory_stat(MEMSTAT_LiveBlocks) - before;
        }
        m_options = std::make_unique<Options>();
        m_options->setDefaults();
        m_options->enableAPI = true;
        m_server = free_endpoint();
        m_publisher = free_endpoint();
        m_options->apiServerEndpoint = m_server.c_str();
        m_options->apiPublisherEndpoint = m_publisher.c_str();
        m_context = zmq_ctx_new();
        m_camera = std::make_unique<PeerThread>("qm camera");
        grid_t& grid = openGrid();
        grid.handlers = &api_test_handlers();
        grid_node_connect(grid, grid.local_node, string_make("thread"), m_camera->id(), nullptr, nullptr,
                          nullptr);
        m_api = std::make_unique<Api>();
        m_external = std::make_unique<ExternalApi>();
        m_external->setup(m_api.get(), m_options.get(), m_context);
        m_api->attach(grid, m_external.get(), *m_options);
    }
    void TearDown() override {
        m_client.reset();
        if (m_external) m_external->close();
        if (m_api) m_api->shutdown();
        m_script.reset();
        m_external.reset();
        m_api.reset();
        // As the network layer does when it stops: every connected node is disconnected.
        if (m_grid) {
            for (gridnode_t* node : m_grid->nodes) {
                if (node->num_connections > 0 && node->dst_id != 0) grid_node_disconnect(*m_grid, node);
            }
        }
        m_camera.reset();
        if (m_context) zmq_ctx_term(m_context);
        m_options.reset();
        GridTest::TearDown();
        productinfo_set(nullptr);
    }

    // The part of the logic tick that serves the API: the channel, the endpoint, the channel again,
    // then a short wait for input on the request socket.
    // Binds a configuration key so that its master (which lives until the runtime ends) is made
    // before the test's blocks are counted.
    // Its value is then k_untouchedValue, longer than any value a test stores.
    static constexpr const char* k_untouchedValue = "untouched-value-of-a-test-key-0123456789";
    void makeKey(const char* key) {
        const u64 before = memory_stat(MEMSTAT_LiveBlocks);
        Config config;
        config.bind(string_make(key), empty_string());
        config.setValue(string_make(k_untouchedValue));
        config.unbind();
        m_blocks += memory_stat(MEMSTAT_LiveBlocks) - before;
    }

    void tick() {
        msg_poll(0, TimeUnit::Zero);
        m_external->update();
        msg_poll(0, TimeUnit::Zero);
        zmq_pollitem_t item{};
        if (m_external->pollItem(item))
            zmq_poll(&item, 1, 1);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void tickFor(int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end)
            tick();
    }
    // Ticks until `done` holds; false after 60 seconds.
    template <typename Done> bool tickUntil(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            tick();
        }
        return true;
    }

    // The endpoint opened on the options, and a client connected to both sockets.
    ApiClient& client() {
        if (!m_client) {
            m_external->apply();
            m_client = std::make_unique<ApiClient>([this] { tick(); });
            m_client->connect(m_server);
            m_client->subscribe(m_publisher);
        }
        return *m_client;
    }
    ScriptPeer& script() {
        if (!m_script) m_script = std::make_unique<ScriptPeer>();
        return *m_script;
    }

    // The text of a request: its header members, then the field members given as JSON text.
    static std::string requestText(const char* type, const char* id, u32 seq, u32 user,
                                   const std::string& fields = std::string()) {
        std::string text = "{";
        if (type) text += std::string("\"msg_type\": \"") + type + "\", ";
        text += std::string("\"msg_id\": \"") + id + "\", \"msg_seq_num\": " + std::to_string(seq) +
                ", \"msg_user_id\": " + std::to_string(user);
        if (!fields.empty()) text += ", " + fields;
        return text + "}";
    }

    // An event from the grid's "relayevent" node: `id` with CameraKey `key`.
    void relayEvent(u16 id, const char* key, u32 flags = 0) {
        msgbuilder_t builder{};
        msgbuilder_init(builder);
        msgbuilder_lock(builder);
        msg_t* msg = nullptr;
        ASSERT_TRUE(msgbuilder_begin(builder, id, MSGDATATYPE_Object) &&
                    msgbuilder_add_str(builder, APIFIELD_CameraKey, string_make(key)) &&
                    msgbuilder_end(builder, &msg));
        msg->flags = flags;
        EXPECT_TRUE(msgnode_send_event(m_grid->relayevent, msg));
        msgbuilder_unlock(builder);
        msgbuilder_term(builder);
    }

    std::unique_ptr<Options> m_options;
    std::string m_server;
    std::string m_publisher;
    void* m_context = nullptr;
    std::unique_ptr<PeerThread> m_camera;
    std::unique_ptr<Api> m_api;
    std::unique_ptr<ExternalApi> m_external;
    std::unique_ptr<ApiClient> m_client;
    std::unique_ptr<ScriptPeer> m_script;
};

} // namespace qm::test
