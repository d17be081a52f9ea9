/*
 * Checks how a grid answers a peer's Synchronise request and how it takes in the reply to its own.
 * The single-grid tests push messages straight into a peer's socket and read what the grid sends
 * back from a captured wire, or look at the catalogue and the observers afterwards. The link tests
 * run two real grids, each on its own thread with its own catalogue file, and carry messages
 * between them through locked queues. There the catalogues are read from outside with sqlite3, so
 * results are waited for. A linked side has to be started before it can be connected or pinged,
 * and stopped before its assertion count means anything.
 */
#include "grid_nodemsg_fixture.h"
#include "qm/core/log.h"
#include "qm/grid/gridactions.h"
#include "qm/grid/gridmsg.h"
#include "qm/grid/gridtask.h"
#include "support/logcapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace qm;
using namespace qm::test;

namespace {

// What one array of a Synchronise reply holds: each object's key and whether it has a field.
using Entries = std::map<std::string, bool>;
// Flattens an array of objects into a map that can be compared in one expression. The mark field
// tells a full description from a brief one, because a brief object lacks it. Order is lost, and
// two objects with the same key fall together into one entry.
Entries entries(const msgdata_t* root, u16 array, u16 keyField, u16 markField) {
    Entries out;
    const msgdata_t* list = msgdata_find(root, nullptr, array);
    // An absent array and an empty one give the same result, so a caller that cares about the
    // difference has to look for the field itself.
    if (!list) return out;
    for (const msgdata_t* child = msgdata_next_child(list, nullptr); child;
         child = msgdata_next_child(list, child)) {
        string_t key{};
        msgdata_find_str_ref(child, nullptr, keyField, key);
        out[text(key)] = msgdata_find(child, nullptr, markField) != nullptr;
    }
    return out;
}

} // namespace

class GridSync : public NodeMsgTest {};

// Sends the same request in four variants to one prepared catalogue. The rows are chosen so that
// each rule shows: cameras on this node, on another node and on none; photos of this node,
// deleted, and of a node other than this one.
TEST_F(GridSync, TheReplyHoldsWhatTheRequestAsksFor) {
    PeerThread camera("qm camera");
    grid_t& grid = openWithLocal(camera);
    gridnode_t* node = peer(grid, "10.0.0.2");
    const std::string local = localId();
    gridnode_t* other = grid_network_node(grid, string_make("10.0.0.3"), true);
    ASSERT_NE(other, nullptr);
    // Camera 2 is tied to this node's row id, which makes it the camera that belongs to neither
    // the local node nor the asking peer.
    const std::string third = std::to_string(other->nodeId.value);
    sqlite3Script("INSERT INTO camera_models (id, make, model) VALUES (1, 'Nikon', 'Z 6III');"
                  "INSERT INTO cameras (id, camera_model_id, uuid, serial_number, status, node_id) VALUES "
                  "(1, 1, 'Nikon|Z 6III|1', '1', 'Ready', " +
                  local +
                  "), "
                  "(2, 1, 'Nikon|Z 6III|2', '2', 'Absent', " +
                  third +
                  "), (3, 1, 'Nikon|Z 6III|3', '3', 'Lost', NULL);"
                  "INSERT INTO camera_metadata (camera_id, name) VALUES (1, 'A'), (2, 'B'), (3, 'C');"
                  "INSERT INTO photos (uuid, node_id, location) VALUES ('p1', " +
                  local +
                  ", 'Camera'), "
                  "('p2', " +
                  local + ", 'Deleted'), ('p3', 9, 'Local Disk');");
    struct Case {
        const char* name;
        // An int and not a bool, because a field that is missing is a third state beside false and
        // true.
        int syncLocal; // -1: absent
        GridNetworkMode mode;
        bool options, paths;
        Entries cameras; // key: in full (CameraStatus present)
        Entries photos;  // key: with NodeKey
    };
    const Entries full = {{"Nikon|Z 6III|1", true}, {"Nikon|Z 6III|3", true}};
    // With the local flag all three keys are named, but only the local camera carries its status.
    // The deleted photo p2 is expected in none of the cases.
    const Entries own = {{"Nikon|Z 6III|1", true}, {"Nikon|Z 6III|2", false}, {"Nikon|Z 6III|3", false}};
    // The mode is the answering grid's own. With the flag set, a P2P node sends no options and a
    // Master sends them without its folders; with the flag false or absent, the options come with
    // the folders.
    const Case cases[] = {
        {"absent counts false", -1, GRIDNETWORKMODE_P2P, true, true, full, {{"p1", true}, {"p3", false}}},
        {"false", 0, GRIDNETWORKMODE_P2P, true, true, full, {{"p1", true}, {"p3", false}}},
        {"true from a P2P node", 1, GRIDNETWORKMODE_P2P, false, false, own, {{"p1", true}}},
        {"true from a Master", 1, GRIDNETWORKMODE_Master, true, false, own, {{"p1", true}}},
    };
    // The first served reply must carry one more than the node's present connection count, and
    // each further reply one more again.
    u32 expectedCounter = node->num_connections;
    for (const Case& c : cases) {
        grid.options.network_mode = c.mode;
        wire().sent.clear();
        MessageBox request(CAMMSG_Synchronise, MSGTYPE_Request, [&](msgbuilder_t& b) {
            // For -1 nothing is written at all, so the grid has to fall back on its default.
            if (c.syncLocal >= 0) msgbuilder_add_bool(b, GRIDFIELD_NodeSyncLocal, c.syncLocal == 1);
        });
        ASSERT_TRUE(msgsocket_forward(node->socket, grid.msgnode.id, request.msg()));
        const WireMessage* reply = wire().last(CAMMSG_Synchronise, MSGTYPE_Reply);
        ASSERT_NE(reply, nullptr) << c.name;
        ASSERT_FALSE(msg_is_nack(&reply->header)) << c.name;
        const msgdata_t* root = reply->data();
        u32 counter = 0;
        EXPECT_TRUE(msgdata_find_u32(root, nullptr, GRIDFIELD_NodeSyncVersion, counter));
        EXPECT_EQ(counter, ++expectedCounter)
            << c.name << ": the counter rises with every Synchronise served";
        const Entries nodes = entries(root, GRIDFIELD_NodeInfo, GRIDFIELD_NodeKey, GRIDFIELD_NodeUpTime);
        EXPECT_EQ(nodes, (Entries{{"10.0.0.1", true}, {"10.0.0.2", false}, {"10.0.0.3", false}}))
            << c.name << ": only the local node in full";
        const msgdata_t* options = msgdata_find(root, nullptr, CAMFIELD_OptionsInfo);
        EXPECT_EQ(options != nullptr, c.options) << c.name;
        if (options) {
            EXPECT_EQ(msgdata_find(options, nullptr, CAMFIELD_DownloadPath) != nullptr, c.paths) << c.name;
        }
        const Entries cameras = entries(root, CAMFIELD_CameraInfo, CAMFIELD_CameraKey, CAMFIELD_CameraStatus);
        EXPECT_EQ(cameras, c.cameras) << c.name;
        const Entries photos = entries(root, CAMFIELD_PhotoInfo, CAMFIELD_PhotoKey, GRIDFIELD_NodeKey);
        EXPECT_EQ(photos, c.photos) << c.name;
        // The fields stand in this order: counter, nodes, options, cameras, photos.
        std::vector<u16> order;
        for (const msgdata_t* f = msgdata_next_child(root, nullptr); f; f = msgdata_next_child(root, f)) {
            const u16 id = msgdata_field(f);
            // Other fields numbered 2000 and above are passed over, so that the order is checked
            // only for the parts named above.
            if (id < 2000 || id == GRIDFIELD_NodeSyncVersion || id == GRIDFIELD_NodeInfo) order.push_back(id);
        }
        std::vector<u16> expected = {GRIDFIELD_NodeSyncVersion, GRIDFIELD_NodeInfo};
        if (c.options) expected.push_back(CAMFIELD_OptionsInfo);
        expected.push_back(CAMFIELD_CameraInfo);
        expected.push_back(CAMFIELD_PhotoInfo);
        EXPECT_EQ(order, expected) << c.name;
    }
}

namespace {

// A text of `chars` characters in SQL.
std::string longText(int chars) {
    // SQLite writes two hex digits for each zero byte: 102400 characters come from
    // zeroblob(51200). The long text is thus made inside the database and the script stays short.
    // An odd count would come out one character shorter.
    return "hex(zeroblob(" + std::to_string(chars / 2) + "))";
}

// Asks the grid for its whole catalogue as a peer does and gives the reply (null when none came).
const WireMessage* askForEverything(grid_t& grid, gridnode_t* node) {
    // Emptied first, so that a reply found afterwards can only belong to this request.
    wire().sent.clear();
    MessageBox request(CAMMSG_Synchronise, MSGTYPE_Request,
                       [&](msgbuilder_t& b) { msgbuilder_add_bool(b, GRIDFIELD_NodeSyncLocal, false); });
    EXPECT_TRUE(msgsocket_forward(node->socket, grid.msgnode.id, request.msg()));
    return wire().last(CAMMSG_Synchronise, MSGTYPE_Reply);
}

} // namespace

// Rows whose texts are too long for one message stay in the catalogue for good: the reply leaves
// each of them out, says so once, and still gives every other row, so peers keep synchronising.
TEST_F(GridSync, RowsTooLongForTheReplyAreLeftOutAndTheRestIsSent) {
    PeerThread camera("qm camera");
    grid_t& grid = openWithLocal(camera);
    // The limit is lowered to 256 KiB, and a single text of 300 KiB is then too long whatever else
    // the reply holds.
    grid.sync_reply_limit = 256 * 1024;
    const std::string tooLong = longText(300 * 1024);
    gridnode_t* node = peer(grid, "10.0.0.2");
    gridnode_t* other = grid_network_node(grid, string_make("10.0.0.3"), true);
    ASSERT_NE(other, nullptr);
    const std::string local = localId();
    // The reply describes only this node in full: its own name is the node text it carries.
    sqlite3Script("UPDATE nodes SET name = " + tooLong + " WHERE id = " + local +
                  ";"
                  "INSERT INTO camera_models (id, make, model) VALUES (1, 'Nikon', 'Z 6III');"
                  "INSERT INTO cameras (id, camera_model_id, uuid, serial_number, status, node_id) VALUES "
                  "(1, 1, 'Nikon|Z 6III|1', '1', 'Ready', " +
                  local +
                  "), "
                  "(2, 1, 'Nikon|Z 6III|2', '2', 'Ready', " +
                  local +
                  "), "
                  "(3, 1, 'Nikon|Z 6III|3', '3', 'Ready', " +
                  local +
                  ");"
                  "INSERT INTO camera_metadata (camera_id, name, group_name) VALUES (1, 'A', 'left'), "
                  "(2, " +
                  tooLong + ", 'left'), (3, 'C', " + tooLong +
                  ");"
                  "INSERT INTO photos (uuid, node_id, location, name, barcode_info) VALUES "
                  "('p1', " +
                  local +
                  ", 'Local Disk', 'p1', ''), "
                  "('p2', " +
                  local + ", 'Local Disk', " + tooLong +
                  ", ''), "
                  "('p3', " +
                  local + ", 'Local Disk', 'p3', " + tooLong +
                  "), "
                  "('p4', " +
                  local + ", 'Local Disk', 'p4', '');");
    // The session name travels with the options, so this makes the options object too large as
    // well.
    string_copy(grid.options.session_name, String(std::string(300 * 1024, 's').c_str()));
    LogCapture log(LOGCATEGORY_Network, LOGLEVEL_Warning);

    const WireMessage* reply = askForEverything(grid, node);
    ASSERT_NE(reply, nullptr);
    ASSERT_FALSE(msg_is_nack(&reply->header)) << log.text();
    const msgdata_t* root = reply->data();
    EXPECT_EQ(entries(root, GRIDFIELD_NodeInfo, GRIDFIELD_NodeKey, GRIDFIELD_NodeUpTime),
              (Entries{{"10.0.0.2", false}, {"10.0.0.3", false}}));
    EXPECT_EQ(msgdata_find(root, nullptr, CAMFIELD_OptionsInfo), nullptr) << "the options do not fit either";
    // Camera 2 falls out through its name and camera 3 through its group name, so both texts have
    // to count towards a row's size.
    EXPECT_EQ(entries(root, CAMFIELD_CameraInfo, CAMFIELD_CameraKey, CAMFIELD_CameraStatus),
              (Entries{{"Nikon|Z 6III|1", true}}));
    EXPECT_EQ(entries(root, CAMFIELD_PhotoInfo, CAMFIELD_PhotoKey, GRIDFIELD_NodeKey),
              (Entries{{"p1", true}, {"p4", true}}));
    // The six are the local node, the options, cameras 2 and 3, and photos p2 and p3. One warning
    // covers them all and names the first one left out, which is the node because nodes are
    // written first.
    EXPECT_EQ(log.messages(LOGLEVEL_Warning),
              std::vector<std::string>{"Synchronise reply leaves out 6 rows that do not fit in one message "
                                       "(the first: node " +
                                       local + ")"});
}

// Rows that fit one by one but not all together: those that fit are sent, in order, and the reply
// stays within its limit.
TEST_F(GridSync, RowsPastTheReplysLimitAreLeftOutAndThoseBeforeAreSent) {
    PeerThread camera("qm camera");
    grid_t& grid = openWithLocal(camera);
    grid.sync_reply_limit = 256 * 1024;
    gridnode_t* node = peer(grid, "10.0.0.2");
    const std::string local = localId();
    // Two names of 100 KiB fit into 256 KiB, while a third would bring the names alone to 300 KiB.
    // Hence p1 and p2 are sent, p3 and p4 are not.
    const std::string name = longText(100 * 1024);
    std::string rows;
    // Gives the rows p1 to p4, with a comma before each row but the first.
    for (int i = 1; i <= 4; ++i)
        rows += std::string(i > 1 ? ", " : "") + "('p" + std::to_string(i) + "', " + local +
                ", 'Local Disk', " + name + ")";
    sqlite3Script("INSERT INTO photos (uuid, node_id, location, name) VALUES " + rows + ";");
    LogCapture log(LOGCATEGORY_Network, LOGLEVEL_Warning);

    const WireMessage* reply = askForEverything(grid, node);
    ASSERT_NE(reply, nullptr);
    ASSERT_FALSE(msg_is_nack(&reply->header)) << log.text();
    // Measures the finished reply, so the space taken by the other lists and by the field headers
    // counts as well.
    EXPECT_LE(msgdata_num_bytes(reply->data()), grid.sync_reply_limit);
    EXPECT_EQ(entries(reply->data(), CAMFIELD_PhotoInfo, CAMFIELD_PhotoKey, GRIDFIELD_NodeKey),
              (Entries{{"p1", true}, {"p2", true}}));
    ASSERT_EQ(log.messages(LOGLEVEL_Warning).size(), 1u) << log.text();
    EXPECT_NE(log.messages(LOGLEVEL_Warning)[0].find("leaves out 2 rows"), std::string::npos) << log.text();
}

// Runs the shared node cases through a Synchronise reply, so the outcome is held against the same
// expectations as the fixture sets for them. Each case makes the grid ask first, because the reply
// has to match a request that is still open.
TEST_F(GridSync, NodeInformationInAReplyIsTakenAsAnAnnouncementWouldBe) {
    PeerThread camera("qm camera");
    grid_t& grid = openWithLocal(camera);
    gridnode_t* node = peer(grid, "10.0.0.2");
    gridnode_t* other = prepareNodeCases(grid);
    u32 version = 0;
    for (const NodeInfoCase& c : nodeCases()) {
        m_observed.clear();
        // The reply answers this node's own Synchronise request, as the peer's network layer sends it.
        gridtask_synchronise_node(grid, node);
        // The captured request supplies the numbers that the reply below must carry.
        const WireMessage* asked = wire().last(CAMMSG_Synchronise, MSGTYPE_Request);
        ASSERT_NE(asked, nullptr) << c.name;
        MessageBox reply(CAMMSG_Synchronise, MSGTYPE_Reply, [&](msgbuilder_t& b) {
            // The counter is 1 in the first case and rises by one with each, so no reply repeats
            // the counter of the one before.
            msgbuilder_add_u32(b, GRIDFIELD_NodeSyncVersion, ++version);
            // The array and each object in it use the same field id, which is the shape entries()
            // walks as well.
            ASSERT_TRUE(msgbuilder_begin(b, GRIDFIELD_NodeInfo, MSGDATATYPE_Array));
            ASSERT_TRUE(msgbuilder_begin(b, GRIDFIELD_NodeInfo, MSGDATATYPE_Object));
            node_info(c)(b);
            ASSERT_TRUE(msgbuilder_end(b, nullptr));
            ASSERT_TRUE(msgbuilder_end(b, nullptr));
        });
        // A reply is matched by what it takes over from the request: sequence number and user id
        // unchanged, and the request's source as the destination.
        reply.msg()->seq_num = asked->header.seq_num;
        reply.msg()->user_id = asked->header.user_id;
        reply.msg()->dst_id = asked->header.src_id;
        wire().sent.clear();
        ASSERT_TRUE(msgsocket_forward(node->socket, grid.msgnode.id, reply.msg())) << c.name;
        EXPECT_FALSE(node->sync_pending) << c.name << ": the reply was taken";
        expectNodeCase(c);
    }
    // The node cases describe other nodes, so the local grid's own name and mode have to come
    // through the whole loop unchanged.
    EXPECT_EQ(text(grid.options.application_name).find("Five"), std::string::npos);
    EXPECT_EQ(grid.options.network_mode, GRIDNETWORKMODE_P2P);
    EXPECT_TRUE(msgsocket_is_attached(other->socket)) << "another node's word drops no connected peer";
}

// A peer with many cameras: each list of its reply is taken in with one commit, not one per row,
// and every row is still stored and told.
TEST_F(GridSync, EachListOfAReplyIsWrittenWithOneCommit) {
    // With 40 cameras and 40 photos, a commit for each row would give 80 where 2 are expected, so
    // the difference cannot be missed.
    constexpr int k_rows = 40;
    PeerThread camera("qm camera");
    grid_t& grid = openWithLocal(camera);
    gridnode_t* node = peer(grid, "10.0.0.2");
    gridtask_synchronise_node(grid, node);
    const WireMessage* asked = wire().last(CAMMSG_Synchronise, MSGTYPE_Request);
    ASSERT_NE(asked, nullptr);
    MessageBox reply(CAMMSG_Synchronise, MSGTYPE_Reply, [&](msgbuilder_t& b) {
        msgbuilder_add_u32(b, GRIDFIELD_NodeSyncVersion, 1);
        ASSERT_TRUE(msgbuilder_begin(b, CAMFIELD_CameraInfo, MSGDATATYPE_Array));
        for (int i = 0; i < k_rows; ++i) {
            ASSERT_TRUE(msgbuilder_begin(b, CAMFIELD_CameraInfo, MSGDATATYPE_Object));
            add_text(b, CAMFIELD_CameraSelection, "Single");
            add_text(b, CAMFIELD_CameraKey, ("Canon|EOS R5|" + std::to_string(i)).c_str());
            add_text(b, CAMFIELD_CameraMake, "Canon");
            add_text(b, CAMFIELD_CameraModel, "EOS R5");
            add_text(b, CAMFIELD_CameraStatus, "Ready");
            ASSERT_TRUE(msgbuilder_end(b, nullptr));
        }
        ASSERT_TRUE(msgbuilder_end(b, nullptr));
        ASSERT_TRUE(msgbuilder_begin(b, CAMFIELD_PhotoInfo, MSGDATATYPE_Array));
        for (int i = 0; i < k_rows; ++i) {
            ASSERT_TRUE(msgbuilder_begin(b, CAMFIELD_PhotoInfo, MSGDATATYPE_Object));
            add_text(b, CAMFIELD_PhotoSelection, "Single");
            add_text(b, CAMFIELD_PhotoKey, ("synced" + std::to_string(i)).c_str());
            // Each photo names its camera by key alone. The camera list stands before the photo
            // list, so the row it refers to is stored by the time the photo is.
            add_text(b, CAMFIELD_CameraKey, ("Canon|EOS R5|" + std::to_string(i)).c_str());
            add_text(b, CAMFIELD_PhotoLocation, "Camera");
            ASSERT_TRUE(msgbuilder_end(b, nullptr));
        }
        ASSERT_TRUE(msgbuilder_end(b, nullptr));
    });
    reply.msg()->seq_num = asked->header.seq_num;
    reply.msg()->user_id = asked->header.user_id;
    reply.msg()->dst_id = asked->header.src_id;
    // Both watchers are made after the request has gone out and the reply is built, so they see
    // only what taking in the reply does.
    InsertedRows inserts({SCHEMATABLE_cameras, SCHEMATABLE_photos});
    CommitCount commits;
    ASSERT_TRUE(msgsocket_forward(node->socket, grid.msgnode.id, reply.msg()));
    // Counting ends before the sqlite3 queries below.
    commits.stop();

    EXPECT_FALSE(node->sync_pending) << "the reply was taken";
    EXPECT_EQ(commits.commits(), 2) << "one commit for the cameras, one for the photos";
    EXPECT_EQ(sqlite3("SELECT count(*) FROM cameras WHERE uuid LIKE 'Canon|EOS R5|%'"),
              std::to_string(k_rows));
    // The join counts a photo only when it points at a stored camera and that camera's uuid equals
    // the photo's owner, so a lost or crossed link lowers the number.
    EXPECT_EQ(sqlite3("SELECT count(*) FROM photos p JOIN cameras c ON c.id = p.camera_id "
                      "WHERE p.uuid LIKE 'synced%' AND c.uuid = p.owner"),
              std::to_string(k_rows));
    // Row notices are handed out by dispatch, so it has to run before the inserted rows are
    // counted.
    SchemaContext().radio().dispatch();
    EXPECT_EQ(inserts.of(SCHEMATABLE_cameras).size(), size_t(k_rows)) << "one notice per camera row";
    EXPECT_EQ(inserts.of(SCHEMATABLE_photos).size(), size_t(k_rows)) << "one notice per photo row";
}

// ---- two grids over a loopback link ----

namespace {

// One grid on a thread of its own with its own catalogue file, linked to one other grid: what the
// grid sends to its network node is handed to the other side, which forwards it through its socket
// for the sender, as the ZeroMQ layer does.
class Side {
public:
    Side(const std::string& address, const std::string& dbPath) : m_address(address), m_dbPath(dbPath) {}
    // Destroying a std::thread that is still joinable ends the program, so the destructor joins it
    // even when a test leaves early.
    ~Side() { stop(); }

    void start(Side* other) {
        // Set before the thread exists, because run() reads it at once to name its network node.
        m_other = other;
        m_thread = std::thread([this] { run(); });
        std::unique_lock lock(m_mutex);
        // Returns only when the grid is open and its network node exists, so jobs queued
        // afterwards have both to work on.
        m_cv.wait(lock, [this] { return m_ready; });
    }
    void stop() {
        // Makes a second call harmless: the tests stop each side themselves and the destructor
        // calls this again.
        if (!m_thread.joinable()) return;
        m_quit.store(true);
        m_thread.join();
    }
    // Runs `job` on the side's thread and waits for it.
    void run(const std::function<void(grid_t&, gridnode_t*)>& job) {
        // The queued job refers to this flag and to the caller's job by reference. That holds
        // because the call does not return before the job has run. It must come from another
        // thread than the side's own, between start() and stop(); otherwise nobody would run the
        // job and the wait would not end.
        std::atomic<bool> done{false};
        {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back([&](grid_t& grid, gridnode_t* node) {
                job(grid, node);
                done.store(true);
            });
        }
        while (!done.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void connect() {
        run([this](grid_t& grid, gridnode_t* node) {
            // The last argument becomes the node's socket owner, which is how send() finds its way
            // back to this object.
            grid_node_connect(grid, node, string_make(("tcp://" + m_other->m_address + ":54443").c_str()), 0,
                              send, nullptr, this);
        });
    }
    // The ping the grid update sends every two seconds.
    void ping() {
        run([](grid_t& grid, gridnode_t*) { gridtask_ping(grid); });
    }
    void disconnect() {
        run([](grid_t& grid, gridnode_t* node) { grid_node_disconnect(grid, node); });
    }
    // Has a value only after stop(): the count is stored when the side's thread has closed its
    // grid and catalogue, and reads 0 before that.
    u32 assertions() const { return m_asserts.load(); }
    std::string counts() const {
        return m_address + ": sent " + std::to_string(m_sent.load()) + ", received " +
               std::to_string(m_received.load()) + ", forwarded " + std::to_string(m_forwarded.load()) + "\n";
    }
    const std::string& address() const { return m_address; }

private:
    // Called on the sending side's thread while its grid works. It only copies the message into
    // the other side's queue; the receiving thread forwards it on its next pass.
    static bool send(msgsocket_t&, const msg_t* msg, void* userctx) {
        auto* node = static_cast<gridnode_t*>(userctx);
        auto* self = static_cast<Side*>(node->socket_owner);
        if (!self || !self->m_other) return false;
        Side* other = self->m_other;
        self->m_sent.fetch_add(1);
        // Storage in 64-bit words keeps the copy aligned for the later cast to msg_t. The size is
        // rounded up: 20 bytes need (20 + 7) / 8 = 3 words.
        std::vector<u64> bytes((msg_num_bytes(msg) + 7) / 8);
        std::memcpy(bytes.data(), msg, msg_num_bytes(msg));
        // Takes the receiver's lock only. The sender holds no lock of its own here, since run()
        // releases it before running jobs, so two sides sending at once do not block each other.
        std::lock_guard lock(other->m_mutex);
        other->m_inbox.push_back(std::move(bytes));
        return true;
    }
    // The whole life of a side happens on this one thread: runtime, catalogue, grid, then the same
    // in reverse. The nested blocks fix that order, so the grid is gone before the catalogue
    // closes and the runtime ends last.
    void run() {
        context_init();
        {
            // Opened before the catalogue and read after it is closed, so assertions raised while
            // closing are counted too.
            AssertCapture capture;
            ASSERT_TRUE(SchemaContext(false).open(string_make(m_dbPath.c_str())));
            {
                grid_t grid;
                grid_open(grid);
                grid_set_local_address(grid, string_make(m_address.c_str()),
                                       string_make(("tcp://" + m_address + ":54443").c_str()));
                gridnode_t* node = grid_network_node(grid, string_make(m_other->m_address.c_str()), true);
                // Set by hand, as there is no network layer here to do it.
                grid.num_network_nodes = 1;
                {
                    std::lock_guard lock(m_mutex);
                    // Written under the lock that start() waits with, so the wake-up cannot slip
                    // in between its check and its sleep.
                    m_ready = true;
                }
                m_cv.notify_all();
                while (!m_quit.load()) {
                    std::deque<std::function<void(grid_t&, gridnode_t*)>> jobs;
                    std::deque<std::vector<u64>> inbox;
                    {
                        std::lock_guard lock(m_mutex);
                        // The queues are emptied by swapping and worked through without the lock.
                        // Other threads can go on adding meanwhile, and a job may itself lead to
                        // send().
                        jobs.swap(m_jobs);
                        // What arrives before the node is connected waits, as a connection would.
                        if (msgsocket_is_attached(node->socket)) inbox.swap(m_inbox);
                    }
                    // Jobs run before the messages taken in the same pass. When a connect job runs
                    // here, messages that were waiting for it are picked up in the next pass.
                    for (auto& job : jobs)
                        job(grid, node);
                    for (auto& bytes : inbox)
                        msgsocket_forward(node->socket, grid.msgnode.id,
                                          reinterpret_cast<msg_t*>(bytes.data()));
                    // Serves the grid's own channels and, by waiting up to a millisecond, keeps
                    // the loop from spinning.
                    msg_poll(1, TimeUnit::Milliseconds);
                }
                if (node->num_connections > 0) grid_node_disconnect(grid, node);
                grid_close(grid);
            }
            SchemaContext(false).close();
            // Comes after the closing calls above, so the stored number is final.
            m_asserts.store(capture.count());
        }
        context_term();
    }

    std::string m_address;
    std::string m_dbPath;
    Side* m_other = nullptr;
    std::thread m_thread;
    // Guards m_ready, m_jobs and m_inbox, which are touched by more than one thread. The numbers
    // and the quit flag are atomics instead.
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_ready = false;
    std::atomic<bool> m_quit{false};
    std::atomic<u32> m_asserts{0};
    std::atomic<u32> m_sent{0}, m_received{0}, m_forwarded{0};
    std::deque<std::function<void(grid_t&, gridnode_t*)>> m_jobs;
    std::deque<std::vector<u64>> m_inbox;
};

} // namespace

// Looks at both catalogues with a separate sqlite3 process, so a test sees only what a side has
// committed to its file, not what its grid holds in memory.
class GridSyncLink : public GridTest {
protected:
    std::string dbFile(const char* name) const { return m_home.dir().file(name); }
    std::string sql(const std::string& path, const std::string& query) const {
        const ChildResult result = run_sqlite3(path, query);
        EXPECT_EQ(result.status, 0) << result.err;
        std::string out = result.out;
        // Only the line ends at the very end are cut. Those between rows stay, which is why
        // expected texts for several rows contain \n.
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    void script(const std::string& path, const std::string& text) const {
        const ChildResult result = run_sqlite3(path, "", text);
        EXPECT_EQ(result.status, 0) << result.err;
    }
    // Polls until `query` on `path` gives `expected`; false after 60 seconds.
    bool waitFor(const std::string& path, const std::string& query, const std::string& expected) {
        // The query runs at least once. This thread serves no grid, so a plain sleep between tries
        // is enough.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (sql(path, query) != expected) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
};

// Both sides begin with a camera and photos the other has never heard of. After connecting and one
// ping each, the rows must have crossed in both directions, each marked with the node it came
// from.
TEST_F(GridSyncLink, TwoGridsLearnEachOthersNodesCamerasAndPhotos) {
    const std::string a = dbFile("a.sqlite"), b = dbFile("b.sqlite");
    const std::string schema = text(sqltext_schema());
    // Each catalogue holds its own node's camera and photos, as an earlier run left them.
    const auto own = [&](const std::string& path, const char* serial, const char* photo) {
        script(path, schema);
        script(path,
               std::string("INSERT INTO camera_models (id, make, model) VALUES (1, 'Nikon', 'Z 6III');"
                           "INSERT INTO cameras (id, camera_model_id, uuid, serial_number, status) VALUES "
                           "(1, 1, 'Nikon|Z 6III|") +
                   serial + "', '" + serial +
                   "', 'Ready');"
                   "INSERT INTO camera_metadata (camera_id, name) VALUES (1, 'Cam " +
                   serial +
                   "');INSERT INTO photos (uuid, owner, camera_id, location, sequence_num) VALUES ('" +
                   photo + "', 'Nikon|Z 6III|" + serial + "', 1, 'Local Disk', 4), ('" + photo +
                   "-gone', 'Nikon|Z 6III|" + serial + "', 1, 'Deleted', 5);");
    };
    // Each catalogue also gets a photo marked Deleted, such as pa-gone. It appears in neither
    // expected list, so it must not cross over and must also be gone from its own catalogue.
    own(a, "11", "pa");
    own(b, "22", "pb");
    LogCapture log(LOGCATEGORY_Network, LOGLEVEL_Info);
    // Both objects exist before either is started, because each needs the address of the other.
    // They are declared after the log, so their threads have ended when the log goes away.
    Side sideA("10.0.0.1", a), sideB("10.0.0.2", b);
    sideA.start(&sideB);
    sideB.start(&sideA);
    // The camera thread reports its camera again and owns the photos (grid_open made the local row).
    for (const std::string& path : {a, b})
        script(
            path,
            "UPDATE cameras SET status = 'Ready', node_id = (SELECT id FROM nodes WHERE address = 'local' OR "
            "is_network = 0 "
            "ORDER BY id LIMIT 1); UPDATE photos SET node_id = (SELECT node_id FROM cameras WHERE id = 1);");
    // The two connects do not happen at the same moment. What one side sends early stays in the
    // other's inbox until that side is connected too.
    sideA.connect();
    sideB.connect();
    sideA.ping();
    sideB.ping();

    const std::string nodes = "SELECT address FROM nodes WHERE is_network = 1 ORDER BY address";
    // Only network nodes are joined, so a photo of the catalogue's own node finds no match and is
    // shown as local.
    const std::string photos =
        "SELECT p.uuid || '@' || IFNULL(n.address, 'local') FROM photos p LEFT JOIN nodes n "
        "ON n.id = p.node_id AND n.is_network = 1 ORDER BY p.uuid";
    const std::string cameras =
        "SELECT c.uuid || '@' || IFNULL(n.address, 'local') FROM cameras c LEFT JOIN nodes n "
        "ON n.id = c.node_id AND n.is_network = 1 ORDER BY c.uuid";
    // Photos are the last list in a reply. Once they are stored, nodes and cameras are already
    // there, and the checks that follow need no waiting.
    EXPECT_TRUE(waitFor(a, photos, "pa@local\npb@10.0.0.2"))
        << sql(a, photos) << log.text() << sideA.counts() << sideB.counts() << sql(a, "SELECT * FROM nodes")
        << "\n"
        << sql(b, "SELECT * FROM nodes");
    EXPECT_TRUE(waitFor(b, photos, "pa@10.0.0.1\npb@local")) << sql(b, photos);
    EXPECT_EQ(sql(a, nodes), "10.0.0.2");
    EXPECT_EQ(sql(b, nodes), "10.0.0.1");
    EXPECT_EQ(sql(a, cameras), "Nikon|Z 6III|11@local\nNikon|Z 6III|22@10.0.0.2");
    EXPECT_EQ(sql(b, cameras), "Nikon|Z 6III|11@10.0.0.1\nNikon|Z 6III|22@local");
    EXPECT_EQ(
        sql(a,
            "SELECT name FROM camera_metadata WHERE camera_id = (SELECT id FROM cameras WHERE serial_number "
            "= '22')"),
        "Cam 22");
    EXPECT_EQ(sql(a, "SELECT address FROM nodes WHERE status = 'Ready'"), "10.0.0.2");
    // Each side asks once, although both connected and both sent a ping.
    EXPECT_EQ(log.count(LOGLEVEL_Info, "synchronising node: 10.0.0.2"), 1u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "synchronising node: 10.0.0.1"), 1u) << log.text();

    // A new photo on B and a reconnect of A: the counters moved, so A asks again and gets it.
    script(b,
           "INSERT INTO photos (uuid, owner, camera_id, node_id, location) SELECT 'pb2', uuid, id, node_id, "
           "'Local Disk' FROM cameras WHERE serial_number = '22';");
    sideA.disconnect();
    sideA.connect();
    sideA.ping();
    EXPECT_TRUE(waitFor(a, "SELECT COUNT(*) FROM photos WHERE uuid = 'pb2'", "1")) << log.text();
    // One request from the first connection and one from the reconnect; the ping after it must not
    // cause a third.
    EXPECT_EQ(log.count(LOGLEVEL_Info, "synchronising node: 10.0.0.2"), 2u) << log.text();
    // The sides have to be stopped first, otherwise the counts below would still be 0.
    sideA.stop();
    sideB.stop();
    EXPECT_EQ(sideA.assertions(), 0u);
    EXPECT_EQ(sideB.assertions(), 0u);
}

// Covers a camera that appears when the first synchronisation is already over. B can then learn of
// it only from what A passes on after its own camera event, and that must be enough to store make
// and model.
TEST_F(GridSyncLink, ACameraThatComesToANodeAfterTheLinkReachesTheOtherNodeWithItsMakeAndModel) {
    const std::string a = dbFile("a.sqlite"), b = dbFile("b.sqlite");
    const std::string schema = text(sqltext_schema());
    script(a, schema);
    script(b, schema);
    LogCapture log(LOGCATEGORY_Camera, LOGLEVEL_Warning);
    Side sideA("10.0.0.1", a), sideB("10.0.0.2", b);
    sideA.start(&sideB);
    sideB.start(&sideA);
    sideA.connect();
    sideB.connect();
    sideA.ping();
    sideB.ping();
    const std::string ready = "SELECT status FROM nodes WHERE is_network = 1";
    // Both sides must see each other as Ready before any camera row is written.
    ASSERT_TRUE(waitFor(a, ready, "Ready")) << sql(a, "SELECT * FROM nodes");
    ASSERT_TRUE(waitFor(b, ready, "Ready")) << sql(b, "SELECT * FROM nodes");

    // A camera is switched on at A: its camera thread writes the rows, then reports the camera, as
    // the camera server does, with its state and identity but no name.
    struct Case {
        const char* serial;
        const char* name; // a name A's catalogue already holds (a camera that comes back), or none
    };
    // The first camera has no earlier name, so its metadata holds the model name. The second keeps
    // "Left rail", which the event does not mention and B must still receive.
    const Case cases[] = {{"31", nullptr}, {"32", "Left rail"}};
    for (const Case& c : cases) {
        const std::string key = std::string("Canon|EOS R5|") + c.serial;
        // The model row has the fixed id 7 and is there already in the second round, hence the OR
        // IGNORE.
        script(a, "INSERT OR IGNORE INTO camera_models (id, make, model) VALUES (7, 'Canon', 'EOS R5');"
                  "INSERT INTO cameras (camera_model_id, uuid, serial_number) VALUES (7, '" +
                      key + "', '" + c.serial +
                      "');"
                      "INSERT INTO camera_metadata (camera_id, name) SELECT id, '" +
                      (c.name ? c.name : "EOS R5") + "' FROM cameras WHERE uuid = '" + key + "';");
        // The event is built and dispatched on A's own thread, where its grid lives, and is given
        // to the local node as the camera server's events would be.
        sideA.run([&](grid_t& grid, gridnode_t*) {
            MessageBox event(CAMMSG_CameraUpdated, MSGTYPE_Event, [&](msgbuilder_t& builder) {
                add_text(builder, CAMFIELD_CameraSelection, "Single");
                add_text(builder, CAMFIELD_CameraKey, key.c_str());
                add_text(builder, CAMFIELD_CameraStatus, "Ready");
                add_text(builder, CAMFIELD_CameraSerialNumber, c.serial);
                add_text(builder, CAMFIELD_CameraMake, "Canon");
                add_text(builder, CAMFIELD_CameraModel, "EOS R5");
                msgbuilder_add_u32(builder, CAMFIELD_CameraNumCards, 2);
            });
            EXPECT_TRUE(grid_dispatch(grid, *grid.local_node, event.msg()));
        });
        // Joins every table the camera needs on B. If the model, the node or the metadata row is
        // missing, the query returns nothing and the wait goes on.
        const std::string stored =
            "SELECT m.make || ' ' || m.model || ' ' || c.serial_number || ' ' || c.status || ' ' || "
            "c.num_cards "
            "|| ' ' || n.address || ' ' || cm.name FROM cameras c JOIN camera_models m ON m.id = "
            "c.camera_model_id JOIN nodes n ON n.id = c.node_id JOIN camera_metadata cm ON cm.camera_id = "
            "c.id "
            "WHERE c.uuid = '" +
            key + "'";
        const std::string expected =
            std::string("Canon EOS R5 ") + c.serial + " Ready 2 10.0.0.1 " + (c.name ? c.name : "EOS R5");
        EXPECT_TRUE(waitFor(b, stored, expected)) << c.serial << ": " << sql(b, stored) << log.text();
    }
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "GRID camera without make and model not stored: Canon|EOS R5|31"),
              0u)
        << log.text();
    sideA.stop();
    sideB.stop();
    EXPECT_EQ(sideA.assertions(), 0u);
    EXPECT_EQ(sideB.assertions(), 0u);
}

// Calls grid_apply_synced directly with one options object and changes only the sender's mode
// between calls, so any difference in the result comes from the mode.
TEST_F(GridSync, ASynchronisedOptionsObjectCountsOnlyFromAMasterAndNeverBringsItsFolders) {
    PeerThread camera("qm camera");
    grid_t& grid = openWithLocal(camera);
    gridnode_t* node = peer(grid, "10.0.0.2");
    string_copy_cstr(grid.options.session_name, "Spring");
    string_copy_cstr(grid.options.download_path, "/srv/shoot");
    MessageBox reply(CAMMSG_Synchronise, MSGTYPE_Reply, [](msgbuilder_t& b) {
        ASSERT_TRUE(msgbuilder_begin(b, CAMFIELD_OptionsInfo, MSGDATATYPE_Object));
        add_text(b, CAMFIELD_PhotoSessionName, "Summer");
        add_text(b, CAMFIELD_DownloadPath, "/home/peer");
        add_text(b, CAMFIELD_ApplicationName, "Peer");
        ASSERT_TRUE(msgbuilder_end(b, nullptr));
    });
    // Points into the reply's own bytes, so the reply has to live as long as the loop below uses
    // it.
    const msgdata_t* options = msgdata_find(reply.data(), nullptr, CAMFIELD_OptionsInfo);
    ASSERT_NE(options, nullptr);
    struct Case {
        const char* mode;
        const char* sessionAfter;
        int observers;
    };
    // The Master case stands last on purpose of the check: it changes the session name for good,
    // and a later case expecting "Spring" would fail.
    const Case cases[] = {{"P2P", "Spring", 0}, {"Slave", "Spring", 0}, {"Master", "Summer", 1}};
    for (const Case& c : cases) {
        // The mode is changed only in the sender's catalogue row, so it is that row which has to
        // decide whether the options count.
        sqlite3(std::string("UPDATE nodes SET network_mode = '") + c.mode + "' WHERE address = '10.0.0.2'");
        m_observed.clear();
        // True means that the field was of a kind this function handles. It is returned for P2P
        // and Slave too, where nothing is changed and no observer is told.
        EXPECT_TRUE(grid_apply_synced(grid, *node, options)) << c.mode;
        EXPECT_EQ(text(grid.options.session_name), c.sessionAfter) << c.mode;
        EXPECT_EQ(text(grid.options.download_path), "/srv/shoot") << c.mode;
        EXPECT_EQ(text(grid.options.application_name).find("Peer"), std::string::npos) << c.mode;
        EXPECT_EQ(m_observed.options, c.observers) << c.mode;
    }
    // Another id is not applied.
    MessageBox other(CAMMSG_Synchronise, MSGTYPE_Reply,
                     [](msgbuilder_t& b) { msgbuilder_add_u32(b, GRIDFIELD_NodeSyncVersion, 3); });
    // The counter is a valid part of a reply, but it is no object to apply here, so the call must
    // answer false.
    EXPECT_FALSE(
        grid_apply_synced(grid, *node, msgdata_find(other.data(), nullptr, GRIDFIELD_NodeSyncVersion)));
}
