/*
 * Feeds a grid messages as a network peer would send them and checks what comes back on the wire,
 * what lands in the catalogue tables, and what observers and the log report. Requests enter
 * through the peer's socket and their answers are read from the shared wire record, while replies
 * and events go straight to `grid_dispatch`. A test first opens the grid with its camera thread
 * through `openWithLocal` and then connects nodes with `peer`, which also empties the wire's sent
 * messages. Many cases run in tables against one grid, so the state a row leaves is the starting
 * point of the next one.
 */
#include "grid_nodemsg_fixture.h"
#include "qm/core/buffer.h"
#include "qm/core/log.h"
#include "qm/grid/gridactions.h"
#include "qm/grid/gridtask.h"
#include "support/logcapture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace qm;
using namespace qm::test;

namespace {

// The header fields a node in `mode` puts in front of its messages.
std::function<void(msgbuilder_t&)> from_peer(const char* mode,
                                             std::function<void(msgbuilder_t&)> fields = {}) {
    // An empty `fields` is allowed and adds nothing after the four header fields. The lambda keeps
    // `mode` as a bare pointer, so the text behind it has to live until the message is built; the
    // callers pass string literals.
    return [mode, fields](msgbuilder_t& b) {
        add_text(b, GRIDFIELD_NetworkAddress, "10.0.0.2");
        add_text(b, GRIDFIELD_NetworkEndpoint, "tcp://10.0.0.2:54443");
        add_text(b, GRIDFIELD_NetworkMode, mode);
        add_text(b, GRIDFIELD_NetworkVersion, "v6.7");
        if (fields) fields(b);
    };
}

// A file that cannot be opened gives an empty string instead of an error, so a comparison with
// expected non-empty content fails by itself.
std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

// `request` takes the whole route through the socket and waits for the answer. `reply` and `event`
// skip the socket and finish inside `grid_dispatch` on the test's own thread, so they also work
// for a node whose socket is detached, and they leave the wire's earlier messages in place.
class GridNodeMessages : public NodeMsgTest {
protected:
    // A request of `node` entering through its socket; its answer leaves on the wire.
    const WireMessage* request(gridnode_t* node, msg_t* msg) {
        // Emptying the record first means that a reply found below can only belong to this
        // request. It also ends the life of the message a previous call returned, because those
        // pointers lead into this vector: a test has to finish with one answer before it sends the
        // next request.
        wire().sent.clear();
        EXPECT_TRUE(msgsocket_forward(node->socket, m_grid->msgnode.id, msg));
        // A request passed on to the camera thread is answered once the camera thread has answered.
        pollUntil([&] { return wire().last(msg_id(msg), MSGTYPE_Reply) != nullptr; });
        // Null when no reply of that id has left by the time the polling stops, which is why
        // callers assert the pointer before reading from it.
        return wire().last(msg_id(msg), MSGTYPE_Reply);
    }
    const WireMessage* request(gridnode_t* node, u16 id, const std::function<void(msgbuilder_t&)>& fields) {
        // The box only has to last for this call: `wire_send` copies the whole answer, so the
        // returned message does not depend on it.
        MessageBox box(id, MSGTYPE_Request, fields);
        return request(node, box.msg());
    }
    void reply(gridnode_t* node, u16 id, const std::function<void(msgbuilder_t&)>& fields,
               bool nack = false) {
        MessageBox box(id, MSGTYPE_Reply, fields);
        // The flag is set on the finished message, so a nack can carry fields or, with an empty
        // `fields`, none.
        if (nack) box.msg()->flags |= MSGFLAG_Nack;
        grid_dispatch(*m_grid, *node, box.msg());
    }
    void event(gridnode_t* node, u16 id, const std::function<void(msgbuilder_t&)>& fields) {
        MessageBox box(id, MSGTYPE_Event, fields);
        grid_dispatch(*m_grid, *node, box.msg());
    }
};

TEST_F(GridNodeMessages, APingIsAnsweredWithItsStampAndTheCounterKeptForTheRequester) {
    PeerThread camera("qm camera");
    grid_t& grid = openWithLocal(camera);
    gridnode_t* node = peer(grid, "10.0.0.2");
    // Set by hand to a value that is easy to recognise: the answer's NodeSyncVersion is expected
    // to be exactly this number, which shows that it comes from the requesting node's own record.
    node->num_connections = 7;
    msg_t bare = header_request(GRIDMSG_NetworkPing);
    bare.flags = MSGFLAG_Untracked;
    const WireMessage* refused = request(node, &bare);
    ASSERT_NE(refused, nullptr);
    EXPECT_TRUE(msg_is_nack(&refused->header)) << "a ping without its stamp";

    MessageBox ping(GRIDMSG_NetworkPing, MSGTYPE_Request, [](msgbuilder_t& b) {
        msgbuilder_add_s64(b, GRIDFIELD_NetworkTimestamp, 1234567890123);
    });
    ping.msg()->flags |= MSGFLAG_Untracked;
    const WireMessage* answer = request(node, ping.msg());
    ASSERT_NE(answer, nullptr);
    // The flags are compared as a whole and not tested for one bit, so this also proves that the
    // nack flag is absent.
    EXPECT_EQ(msg_flags(&answer->header), u32(MSGFLAG_Untracked)) << "an untracked ack";
    s64 stamp = 0;
    u32 version = 0;
    EXPECT_TRUE(msgdata_find_s64(answer->data(), nullptr, GRIDFIELD_NetworkTimestamp, stamp));
    EXPECT_TRUE(msgdata_find_u32(answer->data(), nullptr, GRIDFIELD_NodeSyncVersion, version));
    EXPECT_EQ(stamp, 1234567890123);
    EXPECT_EQ(version, 7u);
    // The answer names the node that sends it: this is the address `openWithLocal` gave the grid,
    // not the requester's 10.0.0.2.
    EXPECT_NE(answer->json.find("\"NetworkAddress\":\"10.0.0.1\""), std::string::npos) << answer->json;
}

TEST_F(GridNodeMessages, APingReplyMeasuresTheLinkAndAMovedCounterStartsOneSynchronise) {
    PeerThread camera("qm camera");
    grid_t& grid = openWithLocal(camera);
    gridnode_t* node = peer(grid, "10.0.0.2");
    LogCapture log(LOGCATEGORY_Network, LOGLEVEL_Info);
    // `withVersion` decides whether the counter is in the message at all, so `pong(x, false, 0)`
    // means no counter and not a counter of 0.
    const auto pong = [](s64 stamp, bool withVersion, u32 version) {
        return [=](msgbuilder_t& b) {
            msgbuilder_add_s64(b, GRIDFIELD_NetworkTimestamp, stamp);
            if (withVersion) msgbuilder_add_u32(b, GRIDFIELD_NodeSyncVersion, version);
        };
    };
    // Stamps are in microseconds and `ping` in milliseconds: 250000 us ago must give at least 250.
    // The upper limit of 400 leaves 150 ms for a slow machine between building the stamp and
    // handling the reply.
    reply(node, GRIDMSG_NetworkPing, pong(time_now_us() - 250000, false, 0));
    EXPECT_GE(node->ping, 250u);
    EXPECT_LT(node->ping, 400u);
    EXPECT_EQ(wire().count(CAMMSG_Synchronise, MSGTYPE_Request), 0u) << "no counter, no synchronisation";
    // The stamp lies 5 seconds ahead, so the elapsed time is negative; it has to end as 0 and not
    // wrap round to a huge unsigned value.
    reply(node, GRIDMSG_NetworkPing, pong(time_now_us() + 5000000, false, 0));
    EXPECT_EQ(node->ping, 0u) << "a stamp from the future";
    // Now minus INT64_MAX is negative but still fits in 64 bits, so it is treated like any other
    // future stamp.
    reply(node, GRIDMSG_NetworkPing, pong(INT64_MAX, false, 0));
    EXPECT_EQ(node->ping, 0u) << "the farthest future";
    // A marker value: the replies before left 0, so only a different number can show that the next
    // reply does not write the field. Now minus INT64_MIN is larger than INT64_MAX and cannot be
    // represented.
    node->ping = 123;
    reply(node, GRIDMSG_NetworkPing, pong(INT64_MIN, false, 0));
    EXPECT_EQ(node->ping, 123u) << "a stamp whose distance does not fit leaves the ping";

    // A reply without the stamp is ignored, its counter included.
    reply(node, GRIDMSG_NetworkPing,
          [](msgbuilder_t& b) { msgbuilder_add_u32(b, GRIDFIELD_NodeSyncVersion, 9); });
    // The counter 9 would have asked for a synchronisation if it had been read. `reply` never
    // clears the wire, so these counts cover everything sent since `peer`.
    EXPECT_EQ(wire().count(CAMMSG_Synchronise, MSGTYPE_Request), 0u);

    // The counter last synchronised. A ping reply with 3 then changes nothing, 4 starts the
    // synchronisation, and 5 arrives while that one is still waiting and must not start a second.
    node->sync_version = 3;
    reply(node, GRIDMSG_NetworkPing, pong(time_now_us(), true, 3));
    EXPECT_EQ(wire().count(CAMMSG_Synchronise, MSGTYPE_Request), 0u) << "the same counter";
    reply(node, GRIDMSG_NetworkPing, pong(time_now_us(), true, 4));
    reply(node, GRIDMSG_NetworkPing, pong(time_now_us(), true, 5));
    ASSERT_EQ(wire().count(CAMMSG_Synchronise, MSGTYPE_Request), 1u) << "at most one while it is waiting";
    EXPECT_TRUE(node->sync_pending);
    EXPECT_NE(wire().last(CAMMSG_Synchronise, MSGTYPE_Request)->json.find("\"NodeSyncLocal\":true"),
              std::string::npos);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "synchronising node: 10.0.0.2"), 1u) << log.text();
    // A nack leaves the node waiting; the reply with the counter ends the wait.
    reply(node, CAMMSG_Synchronise, {}, true);
    EXPECT_TRUE(node->sync_pending);
    // The counter is taken from this reply and not from the ping that started the exchange: the
    // ping said 4, the reply says 5, and 5 is what is kept. The next ping reply with 5 therefore
    // finds nothing to do and the count stays at 1.
    reply(node, CAMMSG_Synchronise,
          [](msgbuilder_t& b) { msgbuilder_add_u32(b, GRIDFIELD_NodeSyncVersion, 5); });
    EXPECT_FALSE(node->sync_pending);
    EXPECT_EQ(node->sync_version, 5u);
    reply(node, GRIDMSG_NetworkPing, pong(time_now_us(), true, 5));
    EXPECT_EQ(wire().count(CAMMSG_Synchronise, MSGTYPE_Request), 1u);
}

TEST_F(GridNodeMessages, OptionsAreTakenOnlyFromAMasterAndNeverItsFolders) {
    PeerThread camera("qm camera");
    grid_t& grid = openWithLocal(camera);
    gridnode_t* node = peer(grid, "10.0.0.2");
    // Known starting values, so that a session or folder taken over from the peer can be told from
    // one that was kept.
    string_copy_cstr(grid.options.session_name, "Spring");
    string_copy_cstr(grid.options.download_path, "/srv/shoot");
    const auto options = [](const char* session, const char* folder, s64 timeout) {
        return [=](msgbuilder_t& b) {
            // A negative timeout leaves the field out, because 0 is itself a value worth sending.
            // The signed 64-bit parameter has room for -1 as well as for 0x80000000, which fits
            // the u32 field but not an s32.
            if (timeout >= 0) {
                EXPECT_TRUE(msgbuilder_add_u32(b, CAMFIELD_NodeTimeout, u32(timeout)));
            }
            add_text(b, CAMFIELD_PhotoSessionName, session);
            add_text(b, CAMFIELD_DownloadPath, folder);
        };
    };
    struct Case {
        const char* name;
        const char* mode;
        const char* session;
        const char* folder;
        const char* sessionAfter;
        int observers;
        s64 timeout = -1;         // NodeTimeout sent, or none
        u32 timeoutAfter = 20;    // the grid's node timeout afterwards
        const char* warning = ""; // the one Warning the options give
    };
    // The order matters, since the grid's options carry over from row to row. The second row sets
    // the session to Summer, which is why the third counts as unchanged. Later rows repeat Summer
    // and notify only because the timeout moves: 20 to 5, then 5 to 300, then 300 to 45.
    const Case cases[] = {
        {"a P2P node's options change nothing", "P2P", "Summer", "/tmp", "Spring", 0},
        {"a Master's options without its folder", "Master", "Summer", "/tmp", "Summer", 1},
        {"unchanged options", "Master", "Summer", "/srv/shoot", "Summer", 0},
        {"a different folder alone is no change", "Master", "Summer", "/home", "Summer", 0},
        // A node timeout out of the panel's range is clamped: 0 would drop every peer at every look.
        {"a Master's node timeout of 0", "Master", "Summer", "/srv/shoot", "Summer", 1, 0, 5,
         "node timeout out of range: 0 (5 used)"},
        {"a Master's node timeout above INT32_MAX", "Master", "Summer", "/srv/shoot", "Summer", 1, 0x80000000,
         300, "node timeout out of range: 2147483648 (300 used)"},
        {"a Master's node timeout in range", "Master", "Summer", "/srv/shoot", "Summer", 1, 45, 45},
    };
    for (const Case& c : cases) {
        // Only the callbacks are reset between cases, not the options. The log capture is new for
        // each case too, so a warning cannot be counted against a later row.
        m_observed.clear();
        LogCapture log(LOGCATEGORY_Camera, LOGLEVEL_Warning);
        const WireMessage* answer =
            request(node, CAMMSG_SetOptions, from_peer(c.mode, options(c.session, c.folder, c.timeout)));
        ASSERT_NE(answer, nullptr) << c.name;
        // Options that are ignored are still acknowledged: the P2P row gets a plain ack, although
        // nothing was taken from it.
        EXPECT_FALSE(msg_is_nack(&answer->header)) << c.name;
        EXPECT_EQ(text(grid.options.session_name), c.sessionAfter) << c.name;
        EXPECT_EQ(text(grid.options.download_path), "/srv/shoot") << c.name;
        EXPECT_EQ(m_observed.options, c.observers) << c.name;
        EXPECT_EQ(grid.options.node_timeout, c.timeoutAfter) << c.name;
        const std::vector<std::string> warnings = log.messages(LOGLEVEL_Warning);
        // Both lists are compared in full, so a row without an expected warning also fails when
        // any warning at that level appears.
        EXPECT_EQ(warnings, *c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{})
            << c.name;
    }
    msg_t bare = header_request(CAMMSG_SetOptions);
    const WireMessage* refused = request(node, &bare);
    ASSERT_NE(refused, nullptr);
    EXPECT_TRUE(msg_is_nack(&refused->header)) << "options without data";

    // The camera thread's own options (its node is not another computer) are taken whole.
    MessageBox local(CAMMSG_SetOptions, MSGTYPE_Request, options("Autumn", "/srv/autumn", -1));
    // Dispatched as coming from the local node, and without the mode field that `from_peer` adds:
    // for this sender the Master rule does not apply and the folder is taken as well.
    grid_dispatch(grid, *grid.local_node, local.msg());
    EXPECT_EQ(text(grid.options.download_path), "/srv/autumn");
    // The camera thread receives its messages on its own time, so the count is polled and not read
    // once.
    ASSERT_TRUE(pollUntil([&] {
        size_t n = 0;
        for (const Seen& s : camera.seen())
            n += s.msg_id == CAMMSG_SetOptions ? 1 : 0;
        return n >= 2;
    })) << "passed on to the camera thread";
}

TEST_F(GridNodeMessages, NodeRequestsNeedTheirSelectionAndValues) {
    PeerThread camera("qm camera");
    grid_t& grid = openWithLocal(camera);
    gridnode_t* node = peer(grid, "10.0.0.2");
    struct Case {
        const char* name;
        u16 id;
        std::function<void(msgbuilder_t&)> fields;
        int nack; // 1: refused, 0: acknowledged, -1: either
    };
    // Each row goes through the same peer, and the last one removes that peer, so new rows belong
    // before it.
    const Case cases[] = {
        {"RenameNode of All", CAMMSG_RenameNode,
         [](msgbuilder_t& b) {
             add_text(b, GRIDFIELD_NodeSelection, "All");
             add_text(b, GRIDFIELD_NodeName, "B");
         },
         true},
        {"RenameNode without a name", CAMMSG_RenameNode,
         [](msgbuilder_t& b) {
             add_text(b, GRIDFIELD_NodeSelection, "Single");
             add_text(b, GRIDFIELD_NodeKey, "10.0.0.2");
         },
         true},
        {"RenameNode of an unknown node", CAMMSG_RenameNode,
         [](msgbuilder_t& b) {
             add_text(b, GRIDFIELD_NodeKey, "10.9.9.9");
             add_text(b, GRIDFIELD_NodeName, "B");
         },
         true},
        {"SetNetworkMode with an unknown mode name", CAMMSG_SetNetworkMode,
         [](msgbuilder_t& b) {
             add_text(b, GRIDFIELD_NodeSelection, "All");
             add_text(b, GRIDFIELD_NodeNetworkMode, "Overlord");
         },
         false},
        {"SetNetworkMode without a mode", CAMMSG_SetNetworkMode,
         [](msgbuilder_t& b) { add_text(b, GRIDFIELD_NodeSelection, "All"); }, 1},
        {"RemoveNode without a selection", CAMMSG_RemoveNode,
         [](msgbuilder_t& b) { add_text(b, GRIDFIELD_NodeSelection, "None"); }, 1},
        {"CleanNode without a selection", CAMMSG_CleanNode,
         [](msgbuilder_t& b) {
             // Multiple with an empty key list selects no node, and that is refused just as the
             // selection None is.
             add_text(b, GRIDFIELD_NodeKeys, "");
             add_text(b, GRIDFIELD_NodeSelection, "Multiple");
         },
         true},
        // Carried out here (the sender itself is among the nodes removed, and still gets its
        // answer), never sent on. Last: the sender is gone afterwards.
        {"RemoveNode", CAMMSG_RemoveNode,
         [](msgbuilder_t& b) { add_text(b, GRIDFIELD_NodeSelection, "All"); }, 0},
    };
    for (const Case& c : cases) {
        const WireMessage* answer = request(node, c.id, c.fields);
        ASSERT_NE(answer, nullptr) << c.name;
        if (c.nack >= 0) {
            EXPECT_EQ(msg_is_nack(&answer->header), c.nack == 1) << c.name;
        }
        // `request` cleared the wire just before, so any request with this id would be the served
        // one travelling on to the network.
        EXPECT_EQ(wire().count(c.id, MSGTYPE_Request), 0u) << c.name << ": a served request is not sent on";
    }
    // The request with the mode Overlord was acknowledged and its selection All included this
    // node, so the ack alone says little. This row shows that the unknown name was not stored.
    EXPECT_EQ(sqlite3("SELECT network_mode FROM nodes WHERE id = " + localId()), "P2P");
}

// A text longer than the catalogue takes, from another computer's description or request, is
// refused with its message; one of exactly that length is still taken.
TEST_F(GridNodeMessages, TextsLongerThanTheCatalogueTakesAreRefused) {
    PeerThread cameraThread("qm camera");
    grid_t& grid = openWithLocal(cameraThread);
    gridnode_t* node = peer(grid, "10.0.0.2");
    // The uuid has to equal the CameraKey the events below carry, and the camera belongs to the
    // sending peer through `node_id`. The metadata row starts with one-letter texts, so a changed
    // length is easy to see.
    sqlite3Script("INSERT INTO camera_models (id, make, model) VALUES (1, 'Nikon', 'Z 6III');"
                  "INSERT INTO cameras (id, camera_model_id, uuid, serial_number, status, node_id) VALUES "
                  "(1, 1, 'Nikon|Z 6III|1', '1', 'Ready', " +
                  std::to_string(node->nodeId.value) +
                  ");"
                  "INSERT INTO camera_metadata (camera_id, name, group_name) VALUES (1, 'A', 'G');");
    using Fields = std::function<void(msgbuilder_t&, const char*)>;
    struct Case {
        const char* name;
        MsgType type;
        u16 id;
        Fields fields; // with the text to carry
        // Reads the length of the column the text would end in, so that results of 64 KB need not
        // be compared or printed.
        std::string query;
    };
    const auto camera = [](u16 field) -> Fields {
        return [field](msgbuilder_t& b, const char* text) {
            add_text(b, CAMFIELD_CameraSelection, "Single");
            add_text(b, CAMFIELD_CameraKey, "Nikon|Z 6III|1");
            add_text(b, field, text);
        };
    };
    // No photo p1 exists at first. The first photo row creates it with its accepted text, and the
    // barcode row then updates that same photo.
    const auto photo = [](u16 field) -> Fields {
        return [field](msgbuilder_t& b, const char* text) {
            add_text(b, CAMFIELD_PhotoSelection, "Single");
            add_text(b, CAMFIELD_PhotoKey, "p1");
            add_text(b, CAMFIELD_CameraKey, "Nikon|Z 6III|1");
            add_text(b, field, text);
        };
    };
    const Case cases[] = {
        {"a camera's name", MSGTYPE_Event, CAMMSG_CameraUpdated, camera(CAMFIELD_CameraName),
         "SELECT length(name) FROM camera_metadata WHERE camera_id = 1"},
        {"a camera's group", MSGTYPE_Event, CAMMSG_CameraUpdated, camera(CAMFIELD_CameraGroup),
         "SELECT length(group_name) FROM camera_metadata WHERE camera_id = 1"},
        {"a photo's original name", MSGTYPE_Event, CAMMSG_PhotoUpdated, photo(CAMFIELD_PhotoOriginalName),
         "SELECT length(original_name) FROM photos WHERE uuid = 'p1'"},
        {"a photo's barcode", MSGTYPE_Event, CAMMSG_PhotoUpdated, photo(CAMFIELD_PhotoBarcode),
         "SELECT length(barcode_info) FROM photos WHERE uuid = 'p1'"},
        {"a node's name", MSGTYPE_Event, CAMMSG_NodeUpdated,
         [](msgbuilder_t& b, const char* text) {
             add_text(b, GRIDFIELD_NodeSelection, "Single");
             add_text(b, GRIDFIELD_NodeKey, "10.0.0.2");
             add_text(b, GRIDFIELD_NodeNetworkMode, "P2P");
             add_text(b, GRIDFIELD_NodeName, text);
         },
         "SELECT length(name) FROM nodes WHERE address = '10.0.0.2'"},
        {"a rename of this node", MSGTYPE_Request, CAMMSG_RenameNode,
         [](msgbuilder_t& b, const char* text) {
             add_text(b, GRIDFIELD_NodeSelection, "Single");
             add_text(b, GRIDFIELD_NodeKey, "10.0.0.1");
             add_text(b, GRIDFIELD_NodeName, text);
         },
         "SELECT length(name) FROM nodes WHERE address = 'local' OR is_network = 0"},
        {"a rename of a camera", MSGTYPE_Request, CAMMSG_RenameCamera, camera(CAMFIELD_CameraName),
         "SELECT length(name) FROM camera_metadata WHERE camera_id = 1"},
    };
    // One byte over the bound and exactly at it: 65537 and 65536 bytes. The letters are plain
    // ASCII, so SQLite's `length`, which counts characters, gives the same number as the size in
    // bytes.
    const std::string tooLong(GRID_MAX_TEXT_BYTES + 1, 'n');
    const std::string longest(GRID_MAX_TEXT_BYTES, 'n');
    LogCapture log(LOGCATEGORY_Network, LOGLEVEL_Warning);
    for (const Case& c : cases) {
        // The over-long text goes first, while a column may still hold something shorter. Were it
        // cut to 65536 bytes and stored, the length would change and the check would fail; after
        // the longest text the two lengths would be equal and the mistake would not show.
        for (const std::string* text : {&tooLong, &longest}) {
            const bool taken = text == &longest;
            // Read anew for each text, so a refusal is checked against whatever the earlier rows
            // left. Where the row does not exist yet, it has to be missing afterwards as well.
            const std::string before = sqlite3(c.query);
            const auto fields = [&](msgbuilder_t& b) { c.fields(b, text->c_str()); };
            if (c.type == MSGTYPE_Request) {
                const WireMessage* answer = request(node, c.id, fields);
                ASSERT_NE(answer, nullptr) << c.name;
                EXPECT_EQ(msg_is_nack(&answer->header), !taken) << c.name << (taken ? " at the bound" : "");
            } else {
                event(node, c.id, fields);
            }
            // A request is carried out on this computer's camera thread: its answer comes after.
            if (taken) pollUntil([&] { return sqlite3(c.query) == std::to_string(text->size()); });
            // Only an accepted text is waited for. A refusal changes nothing, so there is no state
            // to poll for and the column is compared at once.
            EXPECT_EQ(sqlite3(c.query), taken ? std::to_string(text->size()) : before)
                << c.name << (taken ? ": a text at the bound is taken" : ": an over-long text is refused");
        }
    }
    // The warning quotes the first row of the table, the camera's name. Putting another row first
    // would change the text expected here.
    EXPECT_EQ(
        log.count(LOGLEVEL_Warning,
                  "GRID camera information from 10.0.0.2 refused: CameraName is longer than 65536 bytes"),
        1u)
        << "the first refusal of the minute is warned about\n"
        << log.text();
}

TEST_F(GridNodeMessages, EventsNeedTheirSelectionAndKey) {
    PeerThread camera("qm camera");
    PeerThread relayThread("qm relay");
    grid_t& grid = openWithLocal(camera);
    gridnode_t* node = peer(grid, "10.0.0.2");
    sqlite3Script("INSERT INTO cameras (id, camera_model_id, uuid, serial_number, status) VALUES "
                  "(1, 1, 'Nikon|Z 6III|1', '1', 'Disconnected');"
                  "INSERT INTO camera_metadata (camera_id, name) VALUES (1, 'A');"
                  "INSERT INTO camera_models (id, make, model) VALUES (1, 'Nikon', 'Z 6III');");
    // A null `mode` or `key` leaves that field out of the message, which is different from sending
    // it empty.
    const auto photo = [](const char* mode, const char* key) {
        return [=](msgbuilder_t& b) {
            if (mode) add_text(b, CAMFIELD_PhotoSelection, mode);
            if (key) add_text(b, CAMFIELD_PhotoKey, key);
            add_text(b, CAMFIELD_CameraKey, "Nikon|Z 6III|1");
        };
    };
    event(node, CAMMSG_PhotoUpdated, photo(nullptr, "p1"));
    event(node, CAMMSG_PhotoUpdated, photo("All", "p1"));
    event(node, CAMMSG_PhotoUpdated, photo("Single", nullptr));
    // One check covers the three events before it: no selection, the selection All, and Single
    // without a key. The camera key was valid in all three, so it cannot be the reason.
    EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM photos"), "0");
    event(node, CAMMSG_PhotoUpdated, photo("Single", "p1"));
    // The photo is tied to camera 1, which was found through the CameraKey in the event.
    EXPECT_EQ(sqlite3("SELECT uuid, camera_id FROM photos"), "p1|1");

    const auto camera_status = [](const char* mode, const char* status) {
        return [=](msgbuilder_t& b) {
            if (mode) add_text(b, CAMFIELD_CameraSelection, mode);
            add_text(b, CAMFIELD_CameraKey, "Nikon|Z 6III|1");
            add_text(b, CAMFIELD_CameraStatus, status);
        };
    };
    event(node, CAMMSG_CameraUpdated, camera_status(nullptr, "Ready"));
    event(node, CAMMSG_CameraUpdated, camera_status("Group", "Ready"));
    EXPECT_EQ(sqlite3("SELECT status FROM cameras"), "Disconnected");
    // Busy and not Ready, so that the stored status cannot come from one of the two events refused
    // above.
    event(node, CAMMSG_CameraUpdated, camera_status("Single", "Busy"));
    EXPECT_EQ(sqlite3("SELECT status FROM cameras"), "Busy");

    // NodeUpdated: a node this node would accept, or one it knows already, keyed by its IPv4 address;
    // another node's word never moves a peer's endpoint.
    gridnode_t* other = prepareNodeCases(grid);
    LogCapture log(LOGCATEGORY_Network, LOGLEVEL_Warning);
    for (const NodeInfoCase& c : nodeCases()) {
        // `expectNodeCase` demands that no options callback came, so the count has to start at 0
        // for each row.
        m_observed.clear();
        event(node, CAMMSG_NodeUpdated, node_info(c));
        expectNodeCase(c);
    }
    EXPECT_EQ(log.count(LOGLEVEL_Warning,
                        "GRID node information from 10.0.0.2 refused: the node key is no IPv4 address"),
              1u)
        << "one Warning per sender\n"
        << log.text();
    // Two rows described this node itself, by its address and as "local", with the name Five and
    // the mode Master. Neither may reach the grid's own options.
    EXPECT_EQ(text(grid.options.application_name).find("Five"), std::string::npos);
    EXPECT_EQ(grid.options.network_mode, GRIDNETWORKMODE_P2P);
    // The grid update lets go of peers of a mode it does not accept: the connected peer stays.
    grid.node_stats_dirty = true;
    grid_update(grid);
    EXPECT_TRUE(msgsocket_is_attached(other->socket)) << "another node's word drops no connected peer";
    EXPECT_EQ(sqlite3("SELECT endpoint || '|' || network_mode || '|' || status FROM nodes WHERE id = " +
                      std::to_string(other->nodeId.value)),
              "tcp://10.0.0.3:54443|P2P|Ready");
    EXPECT_FALSE(msgsocket_is_attached(node->socket)) << "a node's own new port connects it again there";

    // The grid holds a bounded number of network nodes: a new key beyond it is refused, warned once.
    u32 count = 0;
    for (const gridnode_t* n : grid.nodes)
        count += n->is_network ? 1 : 0;
    for (u32 i = 0; count < GRID_MAX_NETWORK_NODES; ++i, ++count) {
        const std::string address = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        ASSERT_NE(grid_network_node(grid, string_make(address.c_str()), true), nullptr) << address;
    }
    for (const char* key : {"10.0.0.9", "10.0.0.10"}) {
        // The case is a temporary, which is fine because `node_info` copies it into the function
        // it returns.
        event(node, CAMMSG_NodeUpdated, node_info({"beyond the bound", key, "P2P", nullptr, true, ""}));
        EXPECT_EQ(sqlite3(std::string("SELECT COUNT(*) FROM nodes WHERE address = '") + key + "'"), "0")
            << key;
    }
    size_t refusals = 0;
    for (const std::string& line : log.messages(LOGLEVEL_Warning))
        refusals += line.rfind("GRID node refused: ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(refusals, 1u) << log.text();
    EXPECT_EQ(
        log.count(LOGLEVEL_Warning, "GRID node refused: the grid holds 256 network nodes already: 10.0.0.9"),
        1u);

    // A received OptionsUpdated changes nothing.
    string_copy_cstr(grid.options.session_name, "Spring");
    event(node, CAMMSG_OptionsUpdated,
          [](msgbuilder_t& b) { add_text(b, CAMFIELD_PhotoSessionName, "Summer"); });
    EXPECT_EQ(text(grid.options.session_name), "Spring");
    EXPECT_EQ(m_observed.options, 0);

    // RelayCustomText reaches the relay and never goes back to the network.
    gridnode_t* relay = grid_add_manual_node(grid, string_make("api"), string_make("API"));
    // Copied into a local so that the relay thread uses a plain number and does not read the grid
    // from another thread.
    const u32 relayEvents = grid.relayevent.id;
    std::atomic<bool> subscribed{false};
    relayThread.post([relayEvents, &subscribed](msgnode_t& n) {
        msgnode_subscribe(n, relayEvents);
        subscribed.store(true);
    });
    // Without this wait the event could be sent before the subscription exists, and the relay
    // thread would never see it.
    ASSERT_TRUE(pollUntil([&] { return subscribed.load(); })) << "the relay thread subscribed";
    grid.relay_node = relay;
    wire().sent.clear();
    event(node, CAMMSG_RelayCustomText, [](msgbuilder_t& b) { add_text(b, GRIDFIELD_CustomText, "lights"); });
    // An event without its text must not be passed on, so of these two only the first may reach
    // the relay.
    event(node, CAMMSG_RelayCustomText, [](msgbuilder_t&) {});
    ASSERT_TRUE(pollUntil([&] { return relayThread.count(MSGTYPE_Event) >= 1; }));
    // The loop above stops at the first event. This extra time gives a wrongly forwarded second
    // one the chance to arrive before the count is required to be exactly 1.
    pollFor(30);
    EXPECT_EQ(relayThread.count(MSGTYPE_Event), 1u);
    EXPECT_EQ(wire().count(CAMMSG_RelayCustomText, MSGTYPE_Event), 0u);
    grid.relay_node = nullptr;
    std::atomic<bool> done{false};
    relayThread.post([&](msgnode_t& n) {
        msgnode_unsubscribe(n, relayEvents);
        done.store(true);
    });
    // The posted function refers to `done` on this stack, so the test may not return before it has
    // run.
    ASSERT_TRUE(pollUntil([&] { return done.load(); }));
}

// With the runtime's log file open in the data folder.
class GridNodeLog : public GridNodeMessages {
protected:
    // Set in the constructor because gtest constructs the fixture before it calls `SetUp`, so the
    // flag is in place by then.
    GridNodeLog() { m_contextFlags = CONTEXTFLAG_OpenLog; }
};

TEST_F(GridNodeLog, TheLogIsSentFromItsTailAndStoredUnderASafeName) {
    PeerThread camera("qm camera");
    grid_t& grid = openWithLocal(camera);
    gridnode_t* node = peer(grid, "10.0.0.2");
    const std::string logPath = text(context_log_path());
    const auto ask = [](const char* key) {
        return [=](msgbuilder_t& b) {
            add_text(b, GRIDFIELD_NodeSelection, "Single");
            add_text(b, GRIDFIELD_NodeKey, key);
        };
    };
    struct Case {
        const char* name;
        size_t size;
    };
    // 20 MiB is 20971520 bytes, of which the last 8388608 are expected; 1000 bytes are under that
    // limit and come back complete.
    const Case cases[] = {{"a 20 MiB log gives its last 8 MiB", 20u << 20},
                          {"a short log is sent whole", 1000}};
    for (const Case& c : cases) {
        // Writes out what the runtime still holds before the file is replaced, so that older lines
        // do not land behind the test's content.
        log_flush();
        {
            // The stream lives in its own block: leaving it flushes and closes the file, so the
            // request below reads all of the content.
            std::ofstream out(logPath, std::ios::binary | std::ios::trunc);
            std::string content(c.size, '\0');
            // The `i * 7` part alone would repeat every 26 bytes. Adding `i / 4093` moves the
            // pattern on by one letter every 4093 bytes, so a block cut at the wrong offset does
            // not pass for the right one.
            for (size_t i = 0; i < c.size; ++i)
                content[i] = char('a' + (i * 7 + i / 4093) % 26);
            out << content;
        }
        const WireMessage* answer = request(node, CAMMSG_TransferLog, ask("10.0.0.1"));
        ASSERT_NE(answer, nullptr) << c.name;
        ASSERT_FALSE(msg_is_nack(&answer->header)) << c.name;
        // `tail` gives an independent result for the same limit. It runs after the answer has
        // arrived, so both look at the file in nearly the same state.
        const ChildResult tail = run_child({"tail", "-c", "8388608", logPath});
        buffer_t bytes{};
        ASSERT_TRUE(msgdata_find_raw_ref(answer->data(), nullptr, GRIDFIELD_TransferData, bytes)) << c.name;
        // The runtime's own lines may land in the file after the test's bytes.
        EXPECT_EQ(buffer_num_bytes(bytes), std::min<size_t>(tail.out.size(), 8388608)) << c.name;
        EXPECT_GE(buffer_num_bytes(bytes), std::min<size_t>(c.size, 8388608)) << c.name;
        EXPECT_TRUE(std::string(reinterpret_cast<const char*>(buffer_ptr(bytes)), buffer_num_bytes(bytes)) ==
                    tail.out)
            << c.name;
        string_t key{};
        EXPECT_TRUE(msgdata_find_str_ref(answer->data(), nullptr, GRIDFIELD_NodeKey, key));
        EXPECT_EQ(text(key), "10.0.0.1");
    }
    const WireMessage* other = request(node, CAMMSG_TransferLog, ask("10.0.0.2"));
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(msg_is_nack(&other->header)) << "a node not selected acknowledges";
    // An ack may have no data at all; that is tested first, so the search runs only when there is
    // data to look in.
    EXPECT_EQ(msg_data(&other->header) == nullptr ||
                  !msgdata_find(other->data(), nullptr, GRIDFIELD_TransferData),
              true);
    log_flush();
    { std::ofstream truncate(logPath, std::ios::binary | std::ios::trunc); }
    const WireMessage* empty = request(node, CAMMSG_TransferLog, ask("10.0.0.1"));
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(msg_is_nack(&empty->header)) << "an empty log";

    // The operator's side: the answer to this node's own request is stored in the data folder, named
    // after the node that answered, under a name that stays there.
    sqlite3("UPDATE nodes SET name = 'Studio: A/../x' WHERE address = '10.0.0.2'");
    peer(grid, "10.0.0.3");
    const std::string folder = text(context_folder());
    // The name 'Studio: A/../x' becomes Studio__A____x: the colon and the space give two
    // underscores, and the slash, two dots and slash give four. The address keeps its dots.
    const std::string stored = folder + "/" + text(context_app_id()) + "_log_10.0.0.2_Studio__A____x.txt";
    const std::string lines = "remote lines\n";
    // One byte more than the 8 MiB a node sends of its log, so it is the smallest size that has to
    // be refused.
    const std::string tooLarge((8u << 20) + 1, 'x');
    // Only the pointer to the data is kept, and null leaves the field out. `lines` and `tooLarge`
    // therefore have to outlive each function made here, which they do as locals of the test.
    const auto logReply = [](const char* mode, const char* key, const std::string* data) {
        return [=](msgbuilder_t& b) {
            add_text(b, GRIDFIELD_NodeSelection, mode);
            add_text(b, GRIDFIELD_NodeKey, key);
            if (data) {
                buffer_t bytes{};
                buffer_init_reference(bytes, data->data(), data->size());
                EXPECT_TRUE(msgbuilder_add_raw(b, GRIDFIELD_TransferData, bytes));
            }
        };
    };
    // Asks the node for its log and lets it answer with `fields`.
    const auto askAndAnswer = [&](const std::function<void(msgbuilder_t&)>& fields) {
        NodeSelection selection;
        selection.mode = NODESELECTION_Single;
        selection.nodeId = node->nodeId;
        wire().sent.clear();
        grid_transfer_log(grid, selection);
        const WireMessage* asked = wire().last(CAMMSG_TransferLog, MSGTYPE_Request);
        // Inside a lambda a failed ASSERT leaves only the lambda, so the test itself would go on
        // with its next step.
        ASSERT_NE(asked, nullptr);
        MessageBox answer(CAMMSG_TransferLog, MSGTYPE_Reply, fields);
        // The sequence number, user id and source of the recorded request are copied over so that
        // the grid can match the answer to the request it is waiting on.
        answer.msg()->seq_num = asked->header.seq_num;
        answer.msg()->user_id = asked->header.user_id;
        answer.msg()->dst_id = asked->header.src_id;
        // Goes through the socket and not through `reply`, because the pending request is settled
        // on this route.
        EXPECT_TRUE(msgsocket_forward(node->socket, grid.msgnode.id, answer.msg()));
        // Holds for the refused answers too: content that is not stored still ends the wait, so
        // nothing is left pending for the next case.
        EXPECT_TRUE(array_is_empty(node->pending_requests)) << "the answer settled the request";
    };
    LogCapture log(LOGCATEGORY_Network, LOGLEVEL_Info);
    struct Refused {
        const char* name;
        std::function<void(msgbuilder_t&)> fields;
    };
    const Refused refused[] = {
        {"another mode", logReply("All", "10.0.0.2", &lines)},
        {"no data", logReply("Single", "10.0.0.2", nullptr)},
        {"another node's name", logReply("Single", "10.0.0.3", &lines)},
        {"more than a node sends", logReply("Single", "10.0.0.2", &tooLarge)},
    };
    // These rows have to run before the accepted answer, since the check counts all files with
    // _log_ in their name and expects none.
    for (const Refused& r : refused) {
        askAndAnswer(r.fields);
        // `grep -c` prints 0 but exits with a failure when nothing matches; `|| true` keeps that
        // from making the command itself fail.
        const ChildResult files = run_child({"sh", "-c", "ls '" + folder + "' | grep -c _log_ || true"});
        EXPECT_EQ(files.out, "0\n") << r.name << ": nothing stored";
    }
    askAndAnswer(logReply("Single", "10.0.0.2", &lines));
    EXPECT_EQ(file_bytes(stored), lines);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "remote node log transferred to: " + stored), 1u) << log.text();
    // A folder in the file's place: the save fails and says so.
    ASSERT_EQ(::unlink(stored.c_str()), 0);
    // A directory cannot be opened as a file for writing, so this makes the save fail whatever
    // rights the test runs with. The file stored before has to be unlinked first, or `mkdir` would
    // find the name taken.
    ASSERT_EQ(::mkdir(stored.c_str(), 0755), 0);
    askAndAnswer(logReply("Single", "10.0.0.2", &lines));
    EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to save remote node log file: " + stored), 1u) << log.text();
}
