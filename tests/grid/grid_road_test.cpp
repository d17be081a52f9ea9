// The road of a shot through the grid: the real camera server on its camera thread with three
// simulated cameras (serving JPEGs made by cjpeg) is this computer's local node; the grid detects,
// connects and shoots them, and a Shoot from another computer reaches the camera server once and is
// answered after it.
#include "qm/camera/cameracontext.h"
#include "qm/camera/cameramessages.h"
#include "qm/cameraserver/cameraserver.h"
#include "qm/cameratransport/transport.h"
#include "qm/core/config.h"
#include "qm/core/file.h"
#include "qm/core/msgnames.h"
#include "qm/core/msgnode.h"
#include "qm/core/thread.h"
#include "qm/grid/gridactions.h"
#include "qm/grid/gridmsg.h"
#include "qm/grid/gridnode.h"
#include "qm/grid/gridnodeactions.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/schema/schema_context.h"
#include "qm/schema/sqltexts.h"
#include "support/childprocess.h"
#include "support/core_fixture.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace qm;
using namespace qm::test;

// The wire stand-ins and handlers of this file are its own (the grid test files build together).
namespace road_tests {

namespace {

// The holder is bound only long enough to write, with an empty string as its default. The value
// stays set after unbind, so code that looks the key up later, on the camera thread as well, finds
// it. Values are passed as text even for counts, such as "3".
void set_key(const char* key, const std::string& value) {
    Config holder;
    holder.bind(string_make(key), string_make(""));
    holder.setValue(string_make(value.c_str()));
    holder.unbind();
}

// Builds a binary P6 image of one colour: a short text header, then three bytes for each pixel. A
// 40 by 32 image thus carries 3840 bytes after its header.
std::string ppm(int width, int height, unsigned char r, unsigned char g, unsigned char b) {
    std::string out = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    for (int i = 0; i < width * height; ++i) {
        out.push_back(char(r));
        out.push_back(char(g));
        out.push_back(char(b));
    }
    return out;
}

// What left through the network nodes' sockets: the node, the header, and for each reply the number
// of the camera server's Shoot answers logged by then.
struct Sent {
    // Kept as a bare pointer, only to be compared with what peer() returned.
    const void* node = nullptr;
    // Only the header is copied. Checks can read type, id, sequence number and the nack flag from
    // it, but no fields of the body.
    msg_t header{};
    // Stays 0 for requests and events, and for replies sent while g_log is null.
    size_t server_answers = 0;
};
std::vector<Sent> g_sent;
// Points at the running test's LogCapture, which lives on that test's stack. The test sets it back
// to null before its log goes away.
LogCapture* g_log = nullptr;

// Takes the place of a real socket's send function for the nodes peer() makes. Returning true
// tells the grid that the message has left, so the test needs no listening computer.
bool capture_send(msgsocket_t&, const msg_t* msg, void* node) {
    Sent sent;
    sent.node = node;
    std::memcpy(&sent.header, msg, sizeof(msg_t));
    // The count is taken at the moment the reply leaves. Counting after the test has finished
    // waiting could not show which of the two answers came first.
    if (msg_type(msg) == MSGTYPE_Reply && g_log)
        sent.server_answers = g_log->count(LOGLEVEL_Info, "camera response: Shoot - ok");
    g_sent.push_back(sent);
    return true;
}

} // namespace

// Runs the grid on the test thread and the camera server on m_thread. The two meet in message
// channels and in the catalogue file that both open through SchemaContext. Nothing on the grid's
// side moves unless the test thread polls, so the tests wait with pollUntil and not with plain
// sleeps.
class GridRoad : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        // Configuration keys, names and the camera thread's protocol state live until the runtime ends.
        allowLiveBlocks();
        context_setup(string_make("Orvanta 6"), string_make("v6.7"), 0);
        msg_register_names();
        g_sent.clear();
        // Three different JPEGs made by cjpeg: the photo folder's files a, b, c in sorted order.
        ASSERT_TRUE(filesys_mkdir(m_folder.file("jpegs").c_str()));
        const char* names[] = {"a.jpg", "b.jpg", "c.jpg"};
        // Width and green value change with i: 40, 48 and 56 pixels wide with green 0, 70 and 140.
        // The three files therefore differ, and a photo stored under the wrong camera's picture
        // fails the byte comparison.
        for (int i = 0; i < 3; ++i) {
            const std::string source = m_folder.file("ppm/" + std::to_string(i) + ".ppm");
            ASSERT_TRUE(
                m_folder.write("ppm/" + std::to_string(i) + ".ppm", ppm(40 + 8 * i, 32, 30, 70 * i, 200)));
            // The index in m_sources equals the file's place in the sorted folder.
            // expectFilesEqualTheirSources depends on this when it picks a source by handle.
            m_sources.push_back(m_folder.file(std::string("jpegs/") + names[i]));
            const ChildResult made =
                run_child({"cjpeg", "-quality", "85", "-outfile", m_sources.back(), source});
            ASSERT_EQ(made.status, 0) << made.err;
        }
        set_key("qmcamera.test_photo_path", m_folder.file("jpegs"));
        // No cameras exist at the start. Each test raises the count itself, just before it asks
        // for detection.
        set_key("qmcamera.num_test_devices", "0");
        set_key("qmcamera.transport_backend", "ICC"); // no real USB bus in the tests
        CameraContext options(true);
        SchemaContext schema(false);
        ASSERT_TRUE(schema.open(String(m_folder.file("catalogue.sqlite").c_str())));
        // The tables must exist before the camera thread starts, because thread_main makes a
        // SchemaContext of its own on the same catalogue.
        ASSERT_TRUE(schema.connection().execute(sqltext_schema()));
        transport_install_backend(TRANSPORTTYPE_Test, nullptr);
        transport_install_builtin_backends();

        // The node is made here and not in the thread: its id is needed below for waiting and for
        // connecting the grid, and thread_main runs the server on it.
        msgnode_init(m_server);
        m_serverId = msgnode_id(m_server);
        thread_init(m_thread);
        ASSERT_TRUE(thread_create(m_thread, String("qm camera"), thread_main, this));
        // Set only after the thread was really created, so that TearDown does not join a thread
        // that never began.
        m_running = true;
        // Gives the server up to 20 seconds to attach its node, so the grid connects to a node
        // that is already being served.
        msgnode_wait_attached(m_serverId, 20, TimeUnit::Seconds);

        m_grid = std::make_unique<grid_t>();
        grid_open(*m_grid);
        // The local node is reached by message node id inside the process, with no send callback.
        // peer() does the reverse: id 0 and a callback.
        grid_node_connect(*m_grid, m_grid->local_node, string_make("thread"), m_serverId, nullptr, nullptr,
                          nullptr);
        gridoptions_t options_record;
        // The options are changed in a private copy and handed over as a whole by
        // grid_set_options. The copy owns its strings, so it is freed afterwards.
        cameraoptions_init(options_record);
        ASSERT_TRUE(cameraoptions_copy(options_record, m_grid->options));
        string_copy_cstr(options_record.download_path, m_folder.file("photos").c_str());
        string_copy_cstr(options_record.fallback_path, m_folder.file("fallback").c_str());
        // Without this the first test could not see cameras that are detected but not yet
        // connected.
        options_record.auto_connect = false;
        ASSERT_TRUE(grid_set_options(*m_grid, options_record));
        cameraoptions_free(options_record);
    }
    // GoogleTest calls TearDown even when SetUp stopped at a failed assertion, hence the checks of
    // m_grid and m_running. The grid is closed while the camera server still runs; only then is
    // the server ended and its node released.
    void TearDown() override {
        if (m_grid) {
            for (gridnode_t* node : m_grid->nodes) {
                if (node->num_connections > 0) grid_node_disconnect(*m_grid, node);
            }
            grid_close(*m_grid);
            m_grid.reset();
        }
        if (m_running) {
            // The end message has to go out before the join, because the join waits without a time
            // limit.
            msg_send_eom(m_serverId);
            thread_join(m_thread, -1, TimeUnit::Infinite);
            // One pass without waiting takes what the camera thread still sent to this thread
            // before it ended.
            msg_poll(0, TimeUnit::Milliseconds);
        }
        msgnode_term(m_server);
        thread_term(m_thread);
        // Keys outlive the test, so the count and the folder are put back for whichever test runs
        // next in this process.
        set_key("qmcamera.num_test_devices", "0");
        set_key("qmcamera.test_photo_path", "");
        transport_install_backend(TRANSPORTTYPE_Test, nullptr);
        SchemaContext(false).close();
        CameraContext().close();
        MtpContext(false).close();
        CoreTest::TearDown();
    }

    // Static, because the thread takes a plain function and a user pointer; the pointer brings the
    // fixture back. The schema context is declared before the server and so outlives it.
    // cameraserver_run holds the thread until the server is told to end.
    static void thread_main(void* user) {
        auto* self = static_cast<GridRoad*>(user);
        SchemaContext schema(true);
        cameraserver_t server;
        cameraserver_init(server);
        cameraserver_run(server, self->m_server);
        cameraserver_term(server);
        MtpContext(false).close();
    }

    // Serves the test thread's channels until `done` holds or 30 seconds have passed.
    template <typename Done> bool pollUntil(Done done) {
        // A steady clock keeps the limit right when the system time is changed. The condition is
        // tested before the deadline, so one that already holds returns true without a single
        // poll.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            msg_poll(5, TimeUnit::Milliseconds);
        }
        return true;
    }

    // Reads the catalogue afresh at each call, so a condition given to pollUntil sees rows the
    // camera thread has written in the meantime.
    std::vector<CameraRecord> cameras() const {
        const SchemaContext schema;
        std::vector<CameraRecord> out;
        for (CameraId id : schema.findRecordIds<SCHEMATABLE_cameras>())
            out.push_back(schema.getCamera(id));
        return out;
    }
    size_t readyCameras() const {
        size_t n = 0;
        for (const CameraRecord& camera : cameras())
            n += camera.status == CAMERASTATUS_Ready ? 1 : 0;
        return n;
    }
    std::vector<PhotoRecord> savedPhotos() const {
        const SchemaContext schema;
        std::vector<PhotoRecord> out;
        for (PhotoId id : schema.findRecordIds<SCHEMATABLE_photos>()) {
            const PhotoRecord photo = schema.getPhoto(id);
            // Both marks are needed: a photo that is not yet saved, or one saved but recorded at
            // another location, is not counted.
            if (photo.is_saved && photo.location == PHOTOLOCATION_LocalDisk) out.push_back(photo);
        }
        return out;
    }
    // Every saved photo equals the file the simulated camera served for its object handle
    // ("TEST_<handle>.jpg": the folder's file of index handle modulo 3).
    void expectFilesEqualTheirSources(const std::vector<PhotoRecord>& photos) {
        for (const PhotoRecord& photo : photos) {
            const std::string original = string_cstr(photo.original_name);
            ASSERT_EQ(original.rfind("TEST_", 0), 0u) << original;
            // std::stoul stops at the first character that is no digit. For "TEST_4.jpg" it reads
            // 4 from "4.jpg", and 4 % 3 = 1 selects b.jpg.
            const size_t handle = size_t(std::stoul(original.substr(5)));
            // cmp ends with status 0 only when both files are equal byte for byte.
            const ChildResult same = run_child({"cmp", string_cstr(photo.filename), m_sources[handle % 3]});
            EXPECT_EQ(same.status, 0) << original << ": " << same.out << same.err;
        }
    }
    // A network node connected as the ZeroMQ layer connects it, Ready.
    gridnode_t* peer(const char* address) {
        gridnode_t* node = grid_network_node(*m_grid, string_make(address), true);
        EXPECT_NE(node, nullptr);
        const std::string endpoint = std::string("tcp://") + address + ":54443";
        grid_node_connect(*m_grid, node, string_make(endpoint.c_str()), 0, capture_send, nullptr, node);
        // No other computer answers in this test, so the row is set to Ready by hand, in a
        // transaction that must commit.
        NodeRecord row = SchemaContext().getNode(node->nodeId);
        row.status = GRIDNODESTATUS_Ready;
        DbTransaction transaction = SchemaContext().beginTransaction();
        SchemaContext().updateNode(transaction, row);
        EXPECT_TRUE(transaction.commit());
        return node;
    }

    TempDir m_folder;
    std::vector<std::string> m_sources;
    msgnode_t m_server{};
    u32 m_serverId = 0;
    thread_t m_thread{};
    bool m_running = false;
    std::unique_ptr<grid_t> m_grid;
};

// Follows one session through the catalogue and the log: detect, connect, shoot, clean, then a
// Shoot that comes in from a peer. The steps build on each other, and the log counts are running
// totals over the whole test.
TEST_F(GridRoad, ThreeSimulatedCamerasAreDetectedConnectedAndShotThroughTheGrid) {
    grid_t& grid = *m_grid;
    LogCapture log(LOGCATEGORY_Camera, LOGLEVEL_Info | LOGLEVEL_Warning | LOGLEVEL_Error);
    g_log = &log;
    set_key("qmcamera.num_test_devices", "3");
    grid_detect_cameras(grid);
    ASSERT_TRUE(pollUntil([&] { return cameras().size() == 3; })) << log.text();
    EXPECT_EQ(readyCameras(), 0u) << "the options say: no automatic connection";

    CameraSelection all;
    all.mode = CAMERASELECTION_All;
    grid_connect(grid, all);
    ASSERT_TRUE(pollUntil([&] { return readyCameras() == 3; })) << log.text();

    grid_shoot(grid, all);
    ASSERT_TRUE(pollUntil([&] { return savedPhotos().size() == 3; })) << log.text();
    std::vector<PhotoRecord> photos = savedPhotos();
    expectFilesEqualTheirSources(photos);
    // One Shoot of three cameras gives one answer, not three.
    EXPECT_EQ(log.count(LOGLEVEL_Info, "camera response: Shoot - ok"), 1u) << log.text();

    // Cleaning this computer, which has no network address: the camera server forgets the session's
    // photo objects too.
    ASSERT_TRUE(string_is_empty(grid.local_address));
    NodeSelection self;
    self.mode = NODESELECTION_Single;
    self.nodeId = grid.local_node->nodeId;
    grid_clean_node(grid, self);
    // Cleaning crosses to the camera thread, so its log line has to be waited for.
    EXPECT_TRUE(pollUntil([&] {
        return log.count(LOGLEVEL_Info, "cleaning 3 photo objects from store") == 1;
    })) << log.text();
    EXPECT_TRUE(savedPhotos().empty());

    // A Shoot of all cameras from another computer: to the camera server once, to no other node,
    // answered after the camera server's answer, with its result.
    gridnode_t* requester = peer("10.0.0.2");
    gridnode_t* other = peer("10.0.0.3");
    // Drops whatever was sent while the two peers were connected. From here on g_sent holds only
    // what the incoming Shoot causes.
    g_sent.clear();
    msgbuilder_lock(grid.builder);
    msg_t* built = nullptr;
    ASSERT_TRUE(grid_msg_begin(grid, grid.builder, CAMMSG_Shoot));
    ASSERT_TRUE(grid_write_camera_selection(grid, grid.builder, all));
    ASSERT_TRUE(grid_msg_end(grid, grid.builder, MSGTYPE_Request, &built));
    // The built message lies in the shared builder, so its bytes are copied out before the lock is
    // released and another message can overwrite them.
    std::vector<u8> bytes(msg_num_bytes(built));
    std::memcpy(bytes.data(), built, bytes.size());
    msgbuilder_unlock(grid.builder);
    msg_t* request = reinterpret_cast<msg_t*>(bytes.data());
    // The request must look as if it came through the requester's socket, since the answer is
    // expected to go back there. The sequence number 41 is freely chosen and has to return
    // unchanged in the reply.
    request->src_id = requester->socket.id;
    request->seq_num = 41;
    ASSERT_TRUE(msgsocket_forward(requester->socket, grid.msgnode.id, request));

    auto replies = [&] {
        std::vector<Sent> out;
        for (const Sent& sent : g_sent)
            if (msg_type(&sent.header) == MSGTYPE_Reply) out.push_back(sent);
        return out;
    };
    ASSERT_TRUE(pollUntil([&] { return !replies().empty(); })) << log.text();
    // The reply and the saved files are waited for separately; the answer to a Shoot does not show
    // that the photos are on disk yet.
    ASSERT_TRUE(pollUntil([&] { return savedPhotos().size() == 3; })) << log.text();
    const std::vector<Sent> answered = replies();
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].node, requester);
    EXPECT_EQ(msg_id(&answered[0].header), CAMMSG_Shoot);
    EXPECT_EQ(msg_seq_num(&answered[0].header), 41u);
    EXPECT_FALSE(msg_is_nack(&answered[0].header));
    // The first answer belongs to grid_shoot above, the second to this request. A reply sent too
    // early would have recorded 1.
    EXPECT_EQ(answered[0].server_answers, 2u) << "answered only after the camera server's answer";
    EXPECT_EQ(log.count(LOGLEVEL_Info, "camera response: Shoot - ok"), 2u)
        << "the camera server shot once more";
    for (const Sent& sent : g_sent) {
        EXPECT_FALSE(msg_type(&sent.header) == MSGTYPE_Request && msg_id(&sent.header) == CAMMSG_Shoot)
            << "a served Shoot is never passed on to another computer";
        (void)other;
    }
    expectFilesEqualTheirSources(savedPhotos());
    g_log = nullptr;
}

namespace {

// Stands for the external API's relay on the test thread: counts the PhotoUpdated events it hears.
void count_relayed(msgnode_t&, const msg_t* msg, void* count) {
    if (msg_type(msg) == MSGTYPE_Event && msg_id(msg) == CAMMSG_PhotoUpdated) ++*static_cast<size_t*>(count);
}

// Vectors keep repeated ids, so a photo told twice shows up as an extra entry.
struct PhotoCounts {
    std::vector<PhotoId> taken, saved;
};

} // namespace

// Compares four records of the same three photos: catalogue rows, the grid's counters, observer
// calls and relayed events. The triggers sit in the database itself, so writes from the camera
// thread are counted along with the grid's own.
TEST_F(GridRoad, ShotPhotosAreRecordedOnceWithTheirCountersObserversAndRelayedChanges) {
    grid_t& grid = *m_grid;
    LogCapture log(LOGCATEGORY_Camera, LOGLEVEL_Info | LOGLEVEL_Warning | LOGLEVEL_Error);
    // Every write of a photos row counts one.
    ASSERT_TRUE(SchemaContext().connection().execute(string_make(
        "CREATE TABLE photo_writes (n INTEGER);"
        "CREATE TRIGGER photo_insert AFTER INSERT ON photos BEGIN INSERT INTO photo_writes VALUES (1); END;"
        "CREATE TRIGGER photo_update AFTER UPDATE ON photos BEGIN INSERT INTO photo_writes VALUES (1); "
        "END;")));
    PhotoCounts counts;
    gridobserver_t observer;
    gridobserver_init(observer);
    observer.user_data = &counts;
    // Lambdas without captures turn into plain function pointers; the counters reach them through
    // user_data.
    observer.on_photo_taken = [](void* c, PhotoId id) { static_cast<PhotoCounts*>(c)->taken.push_back(id); };
    observer.on_photo_saved = [](void* c, PhotoId id) { static_cast<PhotoCounts*>(c)->saved.push_back(id); };
    grid_add_observer(grid, &observer);
    size_t relayed = 0;
    msgnode_t relay{};
    // The relay is initialised, attached with its handler, then subscribed. The end of the test
    // undoes these steps in reverse.
    msgnode_init(relay);
    msgnode_attach(relay, count_relayed, &relayed);
    msgnode_subscribe(relay, grid.relayevent.id);
    gridnode_t* api = grid_add_manual_node(grid, string_make("api"), string_make("API"));
    ASSERT_NE(api, nullptr);
    gridnode_set_relay(*api);

    set_key("qmcamera.num_test_devices", "3");
    grid_detect_cameras(grid);
    ASSERT_TRUE(pollUntil([&] { return cameras().size() == 3; })) << log.text();
    CameraSelection all;
    all.mode = CAMERASELECTION_All;
    grid_connect(grid, all);
    ASSERT_TRUE(pollUntil([&] { return readyCameras() == 3; })) << log.text();
    for (const CameraRecord& camera : cameras())
        EXPECT_EQ(camera.node_id, grid.local_node->nodeId) << string_cstr(camera.uuid);
    grid_shoot(grid, all);
    // Rows and observer calls are separate results, so both must be complete before anything is
    // compared.
    ASSERT_TRUE(pollUntil([&] { return savedPhotos().size() == 3 && counts.saved.size() == 3; }))
        << log.text();
    // Let the camera server's last announcements arrive.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    // Polling goes on for 300 milliseconds after the expected state is reached, so that a surplus
    // notice has time to arrive and fail the test.
    while (std::chrono::steady_clock::now() < settle)
        msg_poll(5, TimeUnit::Milliseconds);

    const std::vector<PhotoRecord> photos = savedPhotos();
    ASSERT_EQ(photos.size(), 3u);
    u32 sequence = 0, batch = 0;
    for (const PhotoRecord& photo : photos) {
        EXPECT_EQ(photo.node_id, grid.local_node->nodeId);
        EXPECT_FALSE(std::string(string_cstr(photo.filename)).empty());
        // The grid holds the next number to give out. If the highest sequence number among the
        // photos is 3, grid_sequence_num must be 4; the batch number follows the same rule.
        sequence = std::max(sequence, photo.sequence_num);
        batch = std::max(batch, photo.batch_num);
    }
    expectFilesEqualTheirSources(photos);
    EXPECT_EQ(grid_sequence_num(grid), sequence + 1);
    EXPECT_EQ(grid_batch_num(grid), batch + 1);
    // The order in which cameras finish is not fixed, so ids are sorted before comparing.
    // Duplicates are kept and make the comparison fail.
    auto sorted = [](std::vector<PhotoId> ids) {
        std::sort(ids.begin(), ids.end(), [](PhotoId a, PhotoId b) { return a.value < b.value; });
        return ids;
    };
    std::vector<PhotoId> ids;
    for (const PhotoRecord& photo : photos)
        ids.push_back(photo.id);
    EXPECT_EQ(sorted(counts.taken), sorted(ids)) << "photo taken once per photo";
    EXPECT_EQ(sorted(counts.saved), sorted(ids)) << "photo saved once per photo";
    // Each change written is announced once to the relay.
    DbStatement writes;
    ASSERT_TRUE(
        writes.prepare(SchemaContext().connection(), string_make("SELECT COUNT(*) FROM photo_writes")));
    size_t written = 0;
    {
        DbOperation operation(writes);
        const Result<DbOperation::State> step = operation.step();
        ASSERT_TRUE(step.ok && step.value == DbOperation::RowReady);
        written = size_t(operation.getUInt(0).value);
    }
    // Each photo needs at least one write. How many more there are is left open; what counts is
    // that the relay heard exactly as many events.
    EXPECT_GE(written, 3u);
    EXPECT_EQ(relayed, written);

    // The observer and the counters are locals of this test, so the grid and the relay must let go
    // of them before it returns.
    grid_remove_observer(grid, &observer);
    msgnode_unsubscribe(relay, grid.relayevent.id);
    msgnode_detach(relay);
    msgnode_term(relay);
}

} // namespace road_tests
