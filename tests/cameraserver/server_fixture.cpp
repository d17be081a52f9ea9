/*
 * Runs a camera server on a thread of its own against simulated cameras, and lets a test talk to
 * it in messages. Plugging and pulling change a table under one mutex, then raise flags and an
 * eventfd. The back end's lambdas read those flags, list the table's cameras and pass a session's
 * commands to its TestCamera. Requests go out as JSON turned into binary messages, and handle
 * files the replies by sequence number and the events in order of arrival while the test thread
 * polls. SetUp must come before start, and TearDown joins the thread before it frees the cameras
 * and back ends that the thread uses.
 */
#include "server_fixture.h"

#include "qm/camera/cameracontext.h"
#include "qm/cameraserver/cameraserver.h"
#include "qm/cameratransport/transport.h"
#include "qm/core/config.h"
#include "qm/core/json.h"
#include "qm/core/msgjson.h"
#include "qm/core/msgnames.h"
#include "qm/core/string.h"
#include "qm/core/time.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/schema/schema_context.h"
#include "qm/schema/sqltexts.h"

#include <poll.h>
#include <sqlite3.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

using qm::test::TestCallbacks;
using qm::test::TestCamera;

// Detection copies port and type into the identity it offers. The camera is owned here while
// plugged and moves to g_pulled when pulled, so its address does not change.
struct Plugged {
    qm::u32 port = 0;
    qm::TransportType type = qm::TRANSPORTTYPE_Test;
    std::unique_ptr<TestCamera> camera;
};

// The plugged cameras by path, shared by the test thread (plug, pull) and the camera thread
// (detection, sessions); one mutex guards the table, each camera guards itself.
std::mutex g_mutex;
std::map<std::string, Plugged> g_plugged;
// Sessions hold plain pointers to their camera. Destroying it at the pull would leave an open
// session with a dangling pointer, so the list is cleared only after the camera thread has been
// joined.
std::vector<std::unique_ptr<TestCamera>> g_pulled; // alive until the test ends
qm::u32 g_update_flags = 0;
int g_wake_fd = -1; // readable while g_update_flags holds flags the camera thread has not read

// Under g_mutex.
void raise_flags(qm::u32 flags) {
    // Flags gather until the next driver_update: a plug (1) and a pull (2) before one update are
    // read together as 3.
    g_update_flags |= flags;
    const uint64_t one = 1;
    // The write adds one to the eventfd's counter, and any count above zero makes it readable, so
    // the number of writes does not matter. The descriptor is -1 outside SetUp and TearDown.
    if (g_wake_fd >= 0) (void)!::write(g_wake_fd, &one, sizeof(one));
}

} // namespace

// The type is the driver's whole state. The three back ends share one table, and the type decides
// which cameras a driver lists and whether it reads the flags.
struct qm::trbackenddriver_t {
    TransportType type;
};
// The pointer is borrowed from the table and is null before a successful open and after a close.
struct qm::trsession_t {
    TestCamera* camera = nullptr;
};

namespace {

using namespace qm;

// A session without a camera gets an empty set of callbacks, which makes command, read and write
// answer 0x2002 and the latch do nothing.
TestCallbacks callbacks_of(trsession_t* s) {
    return s->camera ? s->camera->callbacks() : TestCallbacks{};
}

// The type is a template argument so that driver_create can use it without a capture, as
// captureless lambdas convert to plain function pointers.
template <TransportType Type> trbackend_t make_backend() {
    trbackend_t b{};
    b.driver_create = [] { return new trbackenddriver_t{Type}; };
    b.driver_destroy = [](trbackenddriver_t* d) { delete d; };
    b.driver_open = [](trbackenddriver_t*) { return true; };
    b.driver_close = [](trbackenddriver_t*) {};
    b.driver_update = [](trbackenddriver_t* d) {
        // Reading clears the flags, so one driver alone may do it. If the USB or ICC driver took
        // them as well, the Test driver could miss a change.
        if (d->type != TRANSPORTTYPE_Test) return u32(0);
        std::lock_guard<std::mutex> lock(g_mutex);
        const u32 flags = g_update_flags;
        g_update_flags = 0;
        uint64_t count = 0;
        // Reading sets the eventfd's counter back to zero. It happens under the same lock as the
        // clearing of the flags, so a plug in between cannot lose its wake-up.
        if (g_wake_fd >= 0) (void)!::read(g_wake_fd, &count, sizeof(count));
        return flags;
    };
    // The test's plugs and pulls make the descriptor readable.
    b.driver_wait = [](trbackenddriver_t* d, trwait_t& wait) {
        // Having nothing to wait for counts as success, so the result is false only when adding
        // the descriptor fails.
        return d->type != TRANSPORTTYPE_Test || g_wake_fd < 0 || trwait_add_fd(wait, g_wake_fd, POLLIN);
    };
    b.driver_detect = [](trbackenddriver_t* d, array_t<pnpid_t>& out) {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (const auto& [path, plugged] : g_plugged) {
            if (plugged.type != d->type) continue;
            pnpid_t id;
            pnpid_init(id);
            id.type = d->type;
            id.port = plugged.port;
            // The path is the key by which session_open finds the camera again.
            string_copy_cstr(id.path, path.c_str());
            array_append(out, id);
        }
        return true;
    };
    b.driver_accept = [](trbackenddriver_t*, const pnpid_t&) { return true; };
    b.session_create = [] { return new trsession_t; };
    b.session_destroy = [](trsession_t* s) { delete s; };
    b.session_open = [](trsession_t* s, const pnpid_t& id) {
        std::lock_guard<std::mutex> lock(g_mutex);
        // The camera may have been pulled since detection; the lookup then finds nothing and the
        // open fails.
        auto it = g_plugged.find(string_cstr(id.path));
        s->camera = it == g_plugged.end() ? nullptr : it->second.camera.get();
        return s->camera != nullptr;
    };
    b.session_close = [](trsession_t* s, bool) { s->camera = nullptr; };
    // The camera's events reach the transport's queue as a back end's receive path would put them.
    b.session_update = [](trsession_t* s, array_t<mtpdeviceevent_t>& events) {
        mtpdeviceevent_t event;
        // Drains all waiting events in one call. A closed session has no camera and adds none.
        while (s->camera && s->camera->popEvent(event))
            array_append(events, event);
        return u32(0);
    };
    b.command = [](trsession_t* s, MtpProtocol p, u16 code, const mtpparams_t& params, mtpparams_t& response,
                   u32& tid) {
        // The table's mutex is not taken here: the session has its own pointer, and a pulled
        // camera is kept alive in g_pulled.
        const TestCallbacks cb = callbacks_of(s);
        return cb.command ? cb.command(p, code, params, response, tid, cb.user) : u16(0x2002);
    };
    b.read = [](trsession_t* s, MtpProtocol p, u16 code, const mtpparams_t& params, mtpparams_t& response,
                u32& tid, mtpbuffer_t& data) {
        const TestCallbacks cb = callbacks_of(s);
        return cb.read ? cb.read(p, code, params, response, tid, data, cb.user) : u16(0x2002);
    };
    b.write = [](trsession_t* s, MtpProtocol p, u16 code, const mtpparams_t& params, mtpparams_t& response,
                 u32& tid, mtpbuffer_t& data) {
        const TestCallbacks cb = callbacks_of(s);
        return cb.write ? cb.write(p, code, params, response, tid, data, cb.user) : u16(0x2002);
    };
    b.engage_latch = [](trsession_t* s, s32 latch) {
        const TestCallbacks cb = callbacks_of(s);
        if (cb.engage_latch) cb.engage_latch(latch, cb.user);
    };
    return b;
}

const trbackend_t g_usb = make_backend<TRANSPORTTYPE_USB>();
const trbackend_t g_icc = make_backend<TRANSPORTTYPE_ICC>();
const trbackend_t g_test = make_backend<TRANSPORTTYPE_Test>();

} // namespace

namespace qm::test {

// Prepares everything but does not run the camera thread, so a test can plug cameras or set
// options before it calls start.
void ServerTest::SetUp() {
    CoreTest::SetUp();
    // Configuration keys, names and per-thread protocol state live until the runtime ends.
    allowLiveBlocks();
    msg_register_names();
    set_key("qmcamera.transport_backend", "USB");
    CameraContext options(true);
    SchemaContext schema(false);
    ASSERT_TRUE(schema.open(String(m_folder.file("catalogue.sqlite").c_str())));
    // The tables must exist before the camera thread opens its schema context and before query or
    // setMetadata open the same file.
    ASSERT_TRUE(schema.connection().execute(sqltext_schema()));
    transport_install_backend(TRANSPORTTYPE_USB, &g_usb);
    transport_install_backend(TRANSPORTTYPE_ICC, &g_icc);
    transport_install_backend(TRANSPORTTYPE_Test, &g_test);
    g_update_flags = 0;
    // The descriptor must not block: driver_update reads it whether or not anything was written,
    // and a blocking read of a zero counter would hang the camera thread while it holds g_mutex.
    g_wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(g_wake_fd, 0);
    msgnode_init(m_client);
    ASSERT_TRUE(msgnode_attach(m_client, handle, this));
    msgnode_init(m_server);
    // The server's node is attached on the camera thread, so the test addresses it by this id.
    m_server_id = msgnode_id(m_server);
    thread_init(m_thread);
}

void ServerTest::TearDown() {
    // After the join nothing on the camera thread uses the nodes, cameras, descriptor or back ends
    // released below.
    stop();
    msgnode_unsubscribe(m_client, m_server_id);
    msgnode_detach(m_client);
    msgnode_term(m_client);
    msgnode_term(m_server);
    thread_term(m_thread);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_plugged.clear();
        g_pulled.clear();
        if (g_wake_fd >= 0) ::close(g_wake_fd);
        // The number of a closed descriptor can be given out again, so it is forgotten to keep
        // raise_flags from writing to a stranger's file.
        g_wake_fd = -1;
    }
    for (TransportType type : {TRANSPORTTYPE_USB, TRANSPORTTYPE_ICC, TRANSPORTTYPE_Test})
        transport_install_backend(type, nullptr);
    SchemaContext(false).close();
    CameraContext().close();
    MtpContext(false).close();
    CoreTest::TearDown();
}

TestCamera& ServerTest::plug(const std::string& path, u32 port, const std::string& serial,
                             const std::function<void(TestCamera&)>& setup, TransportType type) {
    return plugBody(
        path, port,
        [&](TestCamera& camera) {
            if (setup) setup(camera);
            // The info is read back after setup has run, so its changes survive, except for the
            // three identity fields set here. With serial "1000" the camera matches key("1000"),
            // "Generic|PTP Camera|1000".
            TestDeviceInfo info = camera.deviceInfo();
            info.manufacturer = "Generic";
            info.model = "PTP Camera";
            info.serial_number = serial;
            camera.setDeviceInfo(info);
            camera.addStorage(TestStorageInfo{});
        },
        type);
}

TestCamera& ServerTest::plugBody(const std::string& path, u32 port,
                                 const std::function<void(TestCamera&)>& setup, TransportType type) {
    auto camera = std::make_unique<TestCamera>();
    // The camera is finished before it enters the table, so detection on the camera thread cannot
    // meet a half-made one.
    setup(*camera);
    std::lock_guard<std::mutex> lock(g_mutex);
    Plugged& p = g_plugged[path];
    p.port = port;
    p.type = type;
    p.camera = std::move(camera);
    // Raised under the lock that covers the table change: whoever reads the flag and then detects
    // will find the camera.
    raise_flags(1);
    return *p.camera;
}

// The camera changes owner but is not destroyed, so references the test got from plug stay valid.
// An unknown path fails the test and raises no flag.
void ServerTest::unplug(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_plugged.find(path);
    ASSERT_NE(it, g_plugged.end()) << path;
    // A session that still points to this camera must see it fail, so it is disconnected before it
    // leaves the table.
    it->second.camera->disconnect();
    g_pulled.push_back(std::move(it->second.camera));
    g_plugged.erase(it);
    raise_flags(2);
}

void ServerTest::unplugAll() {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto& [path, plugged] : g_plugged) {
        plugged.camera->disconnect();
        g_pulled.push_back(std::move(plugged.camera));
    }
    g_plugged.clear();
    // One flag for all of them, raised after the table is empty, so a single detection sees every
    // camera gone.
    raise_flags(2);
}

int ServerTest::backendFd() {
    return g_wake_fd;
}

bool ServerTest::threadEnded() const {
    return !thread_is_running(m_thread);
}

TestCamera& ServerTest::camera(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // A path that is not plugged makes at() throw; a pulled camera can no longer be reached this
    // way.
    return *g_plugged.at(path).camera;
}

void ServerTest::thread_main(void* user) {
    auto* self = static_cast<ServerTest*>(user);
    SchemaContext schema(true);
    cameraserver_t server;
    cameraserver_init(server);
    cameraserver_run(server, self->m_server);
    cameraserver_term(server);
    MtpContext(false).close();
    // Counted last, so it shows the nodes that the server's term and the closing of the protocol
    // state left attached. The test may read it after stop has joined the thread.
    self->m_nodes_left = msgchannel_num_attached();
}

void ServerTest::start() {
    ASSERT_FALSE(m_running);
    // Subscribed before the camera thread runs: the events of its first turn (the cameras it finds at
    // once) reach the test however soon the thread gets to them.
    ASSERT_TRUE(msgnode_subscribe(m_client, m_server_id));
    ASSERT_TRUE(thread_create(m_thread, String("qm camera"), thread_main, this));
    m_running = true;
    // Without this wait a test's first request could be sent before the server's node is attached.
    msgnode_wait_attached(m_server_id, 60, TimeUnit::Seconds);
}

void ServerTest::stop() {
    // TearDown calls this even when the test has already stopped the server, so a second call does
    // nothing.
    if (!m_running) return;
    m_running = false;
    msg_send_eom(m_server_id);
    thread_join(m_thread, -1, TimeUnit::Infinite);
    // Hands over what the camera thread sent before it ended, without waiting for more.
    msg_poll(0, TimeUnit::Milliseconds);
}

// Handlers run inside msg_poll on the test thread, so the condition can read the stored replies
// and events without a lock.
bool ServerTest::waitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        msg_poll(5, TimeUnit::Milliseconds);
    }
    // The last poll may have brought the awaited message just as the time ran out, so the
    // condition is checked once more.
    return condition();
}

void ServerTest::handle(msgnode_t&, const msg_t* msg, void* userctx) {
    auto* self = static_cast<ServerTest*>(userctx);
    Received r;
    const u8* bytes = reinterpret_cast<const u8*>(msg);
    // The whole message is copied, so a Received stays usable after this handler has returned.
    r.bytes.assign(bytes, bytes + msg_num_bytes(msg));
    JsonWriter writer;
    jsonwriter_lock(writer);
    r.json = string_cstr(msg_to_json(writer, msg, false));
    jsonwriter_unlock(writer);
    if (msg_type(msg) == MSGTYPE_Reply) {
        // A second reply to one request is counted, not kept: the first one stands.
        if (self->m_reply_counts[msg_seq_num(msg)]++ == 0) self->m_replies[msg_seq_num(msg)] = std::move(r);
    } else {
        self->m_events.push_back(std::move(r));
    }
}

u32 ServerTest::send(const std::string& json) {
    std::string text = json;
    const size_t brace = text.find('{');
    // {"msg_id":"SetOptions"} becomes {"msg_type":"Request","msg_id":"SetOptions"}. Because of the
    // comma, the object passed in needs at least one member.
    text.insert(brace + 1, "\"msg_type\":\"Request\",");
    JsonDocument doc;
    EXPECT_TRUE(json_parse(doc, string_make(text.c_str()))) << text;
    msgbuilder_t builder;
    msgbuilder_init(builder);
    msgbuilder_lock(builder);
    msg_t* msg = msg_from_json(builder, doc);
    EXPECT_NE(msg, nullptr) << text;
    // Read before sending, because the counter's value at that moment is the sequence number the
    // reply will carry.
    const u32 seq = m_client.num_requests_sent;
    const bool sent = msg && msgnode_send_request(m_client, m_server_id, 7, msg);
    EXPECT_TRUE(sent) << text;
    msgbuilder_unlock(builder);
    msgbuilder_term(builder);
    return seq;
}

Received ServerTest::request(const std::string& json) {
    const u32 seq = send(json);
    EXPECT_TRUE(waitFor([&] { return hasReply(seq); })) << "no reply to " << json;
    // The check matters: indexing the map with a missing number would add an empty entry, and
    // hasReply would then be true.
    return hasReply(seq) ? m_replies[seq] : Received{};
}

Received ServerTest::requestHeaderOnly(u16 id) {
    msg_t header{};
    header.marker = MSG_MARKER;
    // The length covers the header alone, which is how the message says it has no data.
    header.num_bytes = sizeof(msg_t);
    header.msg_id = id;
    const u32 seq = m_client.num_requests_sent;
    EXPECT_TRUE(msgnode_send_request(m_client, m_server_id, 7, &header));
    EXPECT_TRUE(waitFor([&] { return hasReply(seq); }));
    return hasReply(seq) ? m_replies[seq] : Received{};
}

std::vector<Received> ServerTest::events(u16 id) const {
    std::vector<Received> out;
    for (const Received& e : m_events)
        if (msg_id(e.msg()) == id) out.push_back(e);
    return out;
}

void ServerTest::setOptions(const std::string& members) {
    // The members come without braces and must not be empty, as a comma precedes them.
    const Received r = request("{\"msg_id\":\"SetOptions\"," + members + "}");
    ASSERT_FALSE(r.bytes.empty());
    ASSERT_FALSE(msg_is_nack(r.msg())) << members;
}

std::vector<std::string> ServerTest::query(const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    // A read-only connection of its own, so a query cannot change the catalogue that the camera
    // thread is using.
    if (sqlite3_open_v2(m_folder.file("catalogue.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        ADD_FAILURE() << "cannot open the catalogue";
        // SQLite usually gives a handle even when the open fails, and it has to be closed too.
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(stmt, 0);
            rows.push_back(text ? reinterpret_cast<const char*>(text) : "");
        }
    } else {
        ADD_FAILURE() << sqlite3_errmsg(db) << ": " << sql;
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

void ServerTest::setMetadata(const std::string& serial, const std::string& group, s32 trigger_index) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(m_folder.file("catalogue.sqlite").c_str(), &db), SQLITE_OK);
    // The camera thread may be writing to the same file, so a locked database is retried for up to
    // five seconds.
    sqlite3_busy_timeout(db, 5000);
    const std::string camera = "(SELECT id FROM cameras WHERE uuid = ?1)";
    // The insert makes the row if there is none, and the update then fills it in either case. The
    // camera must already be in the cameras table; otherwise the update matches no row and still
    // ends with SQLITE_DONE.
    for (const std::string& sql :
         {"INSERT OR IGNORE INTO camera_metadata (camera_id) VALUES (" + camera + ")",
          "UPDATE camera_metadata SET group_name = ?2, trigger_index = ?3 WHERE camera_id = " + camera}) {
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        const std::string k = key(serial);
        sqlite3_bind_text(stmt, 1, k.c_str(), -1, SQLITE_TRANSIENT);
        // The insert has one parameter and the update three, so the count tells which statement
        // this is.
        if (sqlite3_bind_parameter_count(stmt) >= 3) {
            sqlite3_bind_text(stmt, 2, group.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(stmt, 3, trigger_index);
        }
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sqlite3_errmsg(db);
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
}

bool is_plain_ack(const Received& reply, u16 id) {
    // An empty Received, as request returns after a timeout, has no header to read, so it is ruled
    // out first.
    if (reply.bytes.empty() || msg_is_nack(reply.msg()) || msg_id(reply.msg()) != id) return false;
    const msgdata_t* root = msg_data(reply.msg());
    return root && msgdata_type(root) == MSGDATATYPE_Object && msgdata_next_child(root, nullptr) == nullptr;
}

} // namespace qm::test
