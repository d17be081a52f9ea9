// The photo backup queue: which photos are queued and how, the step that hands one photo saved here
// at a time to the backup node, its replies, AutoBackup, cancelling, the requests of other nodes and
// the queue left In Progress by an earlier run.

#include "grid_consumer_fixture.h"
#include "qm/core/log.h"
#include "qm/grid/gridactions.h"
#include "qm/grid/gridbackup.h"
#include "qm/grid/gridphoto.h"
#include "support/logcapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qm;
using namespace qm::test;

class GridBackup : public NodeMsgTest {
protected:
    std::string status(s64 photo) {
        return sqlite3("SELECT backup_status FROM photos WHERE id = " + std::to_string(photo));
    }
    // The photo rows, each "(id, uuid, node_id, location, backup_status, is_saved)" with its file.
    void photos(const std::string& rows) {
        sqlite3Script(
            "INSERT INTO photos (id, uuid, node_id, location, backup_status, is_saved) VALUES " + rows +
            ";UPDATE photos SET filename = '/shots/' || uuid || '.jpg', computed_name = 'Take ' || uuid;");
    }
    // The backup thread as the backup service registers it.
    gridnode_t* backupNode(grid_t& grid, Consumer* thread) {
        gridnode_t* node = grid_add_manual_node(grid, string_make("backup"), string_make("BACKUP"));
        EXPECT_NE(node, nullptr);
        grid_set_backup_node(grid, node);
        if (thread)
            grid_node_connect(grid, node, string_make("backup"), thread->id(), nullptr, nullptr, nullptr);
        return node;
    }
    // What went to a node on the wire, as JSON, of one message id.
    std::vector<std::string> onWire(const gridnode_t* to, u16 id) {
        std::vector<std::string> out;
        for (const WireMessage& m : wire().sent) {
            if (m.node == to && msg_id(&m.header) == id) out.push_back(m.json);
        }
        return out;
    }
    // The backup status announced last for a photo key, or "<none>".
    std::string announced(const std::string& uuid) {
        for (auto it = wire().sent.rbegin(); it != wire().sent.rend(); ++it) {
            if (msg_id(&it->header) != CAMMSG_PhotoUpdated) continue;
            string_t key{}, value{};
            if (msgdata_find_str_ref(it->data(), nullptr, CAMFIELD_PhotoKey, key) && text(key) == uuid &&
                msgdata_find_str_ref(it->data(), nullptr, CAMFIELD_PhotoBackupStatus, value))
                return text(value);
        }
        return "<none>";
    }
    static bool has(const std::string& json, const std::string& part) {
        return json.find(part) != std::string::npos;
    }
};

// The next photo to back up is looked for at every update while a backup thread is there, over a
// long day's catalogue: both queries find their rows through an index on the backup status, never by
// reading every photo row.
TEST_F(GridBackup, TheBackupQueriesFindTheirRowsThroughAnIndex) {
    for (const u32 statement : {u32(GRIDSQL_NextBackup), u32(GRIDSQL_PendingBackups)}) {
        const std::string plan = sqlite3("EXPLAIN QUERY PLAN " + text(grid_sql_text(statement)));
        EXPECT_EQ(plan.find("SCAN photos"), std::string::npos) << statement << ":\n" << plan;
        EXPECT_NE(plan.find("INDEX idx_photos_backup_status"), std::string::npos) << statement << ":\n"
                                                                                  << plan;
    }
}

// Which photo is queued, and how: saved here → Pending; another node's → asked of that node with its
// selection and key only, Pending here; no owner or this node as owner → Failed; the rest untouched.
TEST_F(GridBackup, QueuingFollowsWhereThePhotoLives) {
    PeerThread camera("qm camera");
    grid_t& grid = openWithLocal(camera);
    gridnode_t* owner = peer(grid, "10.0.0.2");
    gridnode_t* waiting = peer(grid, "10.0.0.3", "Pending");
    const std::string local = localId(), remote = std::to_string(owner->nodeId.value),
                      pending = std::to_string(waiting->nodeId.value);
    struct Case {
        const char* name;
        std::string row; // node_id, location, backup_status, is_saved
        const char* after;
        gridnode_t* askedOf; // the node sent Backup, or none
        bool written;        // the status was written (and announced)
    };
    const Case cases[] = {
        {"on the camera", local + ", 'Camera', 'None', 0", "None", nullptr, false},
        {"deleted", local + ", 'Deleted', 'None', 1", "None", nullptr, false},
        {"already Pending", local + ", 'Local Disk', 'Pending', 1", "Pending", nullptr, false},
        {"In Progress", local + ", 'Local Disk', 'In Progress', 1", "In Progress", nullptr, false},
        {"Complete", local + ", 'Local Disk', 'Complete', 1", "Complete", nullptr, false},
        {"saved here", local + ", 'Local Disk', 'None', 1", "Pending", nullptr, true},
        {"saved here, failed before", local + ", 'Local Disk', 'Failed', 1", "Pending", nullptr, true},
        {"another node's photo saved here", remote + ", 'Local Disk', 'None', 1", "Pending", nullptr, true},
        {"another node's photo", remote + ", 'Local Disk', 'None', 0", "Pending", owner, true},
        {"an owner not Ready yet: asked, not sent", pending + ", 'Local Disk', 'None', 0", "Pending", nullptr,
         true},
        {"no owner", "NULL, 'Local Disk', 'None', 0", "Failed", nullptr, true},
        {"an owner nobody knows", "99, 'Local Disk', 'Failed', 0", "Failed", nullptr, true},
        {"this node's photo, not saved", local + ", 'Local Disk', 'None', 0", "Failed", nullptr, true},
    };
    s64 id = 0;
    for (const Case& c : cases) {
        ++id;
        SCOPED_TRACE(c.name);
        const std::string uuid = "p" + std::to_string(id);
        photos("(" + std::to_string(id) + ", '" + uuid + "', " + c.row + ")");
        wire().sent.clear();
        grid_queue_backup(grid, PhotoId(id));
        EXPECT_EQ(status(id), c.after);
        const std::vector<std::string> asked = onWire(owner, CAMMSG_Backup);
        EXPECT_EQ(asked.size(), c.askedOf ? 1u : 0u);
        if (!asked.empty()) {
            EXPECT_TRUE(has(asked[0], "\"PhotoSelection\":\"Single\"")) << asked[0];
            EXPECT_TRUE(has(asked[0], "\"PhotoKey\":\"" + uuid + "\"")) << asked[0];
            for (const char* field : {"PhotoFilename", "PhotoComputedName", "BackupPath", "OverwriteBackup"})
                EXPECT_FALSE(has(asked[0], field)) << field << " in " << asked[0];
        }
        EXPECT_TRUE(onWire(waiting, CAMMSG_Backup).empty());
        // Every queued photo is announced with its new status; an untouched one is not.
        EXPECT_EQ(announced(uuid), c.written ? c.after : "<none>");
        EXPECT_EQ(camera.count(MSGTYPE_Request), 0u) << "the camera thread gets no Backup";
    }
}

// The step hands one photo saved here at a time to the backup node, with its file, name and the
// backup options; replies set Complete or Failed and are announced; another node's photos, Pending or
// In Progress here, neither go to the backup thread nor hold the queue.
TEST_F(GridBackup, TheStepHandsOnePhotoAtATimeToTheBackupNode) {
    PeerThread camera("qm camera");
    Consumer backupThread("qm backup");
    backupThread.setHold(true);
    string_copy(makeGrid().options.backup_path, string_make("/backups/studio"));
    m_grid->options.overwrite_backup = true;
    grid_t& grid = openWithLocal(camera);
    gridnode_t* other = peer(grid, "10.0.0.2");
    const std::string local = localId(), remote = std::to_string(other->nodeId.value);
    photos("(1, 'q1', " + remote + ", 'Local Disk', 'In Progress', 0), (2, 'q2', " + remote +
           ", 'Local Disk', 'Pending', 0), (3, 'q3', " + local + ", 'Local Disk', 'Pending', 1), (4, 'q4', " +
           local + ", 'Local Disk', 'Pending', 1)");

    grid_backup_step(grid);
    EXPECT_EQ(status(3), "Pending") << "no backup node";
    gridnode_t* backup = backupNode(grid, nullptr);
    const u32 sentBefore = grid.msgnode.num_requests_sent;
    grid_backup_step(grid);
    EXPECT_EQ(status(3), "Pending") << "the backup node refused (not connected)";
    EXPECT_EQ(grid.msgnode.num_requests_sent, sentBefore);
    grid_node_connect(grid, backup, string_make("backup"), backupThread.id(), nullptr, nullptr, nullptr);

    wire().sent.clear();
    grid_update(grid); // the next update retries
    EXPECT_EQ(status(3), "In Progress");
    EXPECT_EQ(announced("q3"), "In Progress");
    ASSERT_TRUE(pollUntil([&] { return backupThread.held() == 1; }));
    const Consumer::Message request = backupThread.received(CAMMSG_Backup, MSGTYPE_Request).at(0);
    EXPECT_EQ(request.text(CAMFIELD_PhotoSelection), "Single");
    EXPECT_EQ(request.text(CAMFIELD_PhotoKey), "q3");
    EXPECT_EQ(request.text(CAMFIELD_PhotoFilename), "/shots/q3.jpg");
    EXPECT_EQ(request.text(CAMFIELD_PhotoComputedName), "Take q3");
    EXPECT_EQ(request.text(CAMFIELD_BackupPath), "/backups/studio");
    bool overwrite = false;
    EXPECT_TRUE(msgdata_find_bool(request.data(), nullptr, CAMFIELD_OverwriteBackup, overwrite));
    EXPECT_TRUE(overwrite);

    const u32 sentWhileBusy = grid.msgnode.num_requests_sent;
    grid_backup_step(grid);
    grid_backup_step(grid);
    EXPECT_EQ(grid.msgnode.num_requests_sent, sentWhileBusy) << "the second waits for the first's reply";
    EXPECT_EQ(status(4), "Pending");

    wire().sent.clear();
    backupThread.answerHeld(false);
    ASSERT_TRUE(pollUntil([&] { return status(3) == "Complete"; }));
    EXPECT_EQ(announced("q3"), "Complete") << "the backup thread's result reaches the other nodes";

    grid_backup_step(grid);
    EXPECT_EQ(status(4), "In Progress");
    ASSERT_TRUE(pollUntil([&] { return backupThread.held() == 1; }));
    wire().sent.clear();
    backupThread.answerHeld(true);
    ASSERT_TRUE(pollUntil([&] { return status(4) == "Failed"; }));
    EXPECT_EQ(announced("q4"), "Failed");

    // Nothing of this node's is left; the other node's photos stay as its announcements left them.
    const u32 sentAtEnd = grid.msgnode.num_requests_sent;
    grid_backup_step(grid);
    EXPECT_EQ(grid.msgnode.num_requests_sent, sentAtEnd);
    EXPECT_EQ(status(1), "In Progress");
    EXPECT_EQ(status(2), "Pending");
    // A failed photo can be queued again.
    grid_queue_backup(grid, PhotoId(4));
    EXPECT_EQ(status(4), "Pending");
    grid_backup_step(grid);
    EXPECT_EQ(status(4), "In Progress");
    ASSERT_TRUE(pollUntil([&] { return backupThread.held() == 1; }));
    backupThread.answerHeld(false);
    ASSERT_TRUE(pollUntil([&] { return status(4) == "Complete"; }));
    EXPECT_EQ(backupThread.assertions(), 0u);
}

// Only the backup node's reply records a result; a reply without the photo's Single selection names
// nothing.
TEST_F(GridBackup, RepliesCountOnlyFromTheBackupNode) {
    PeerThread camera("qm camera");
    grid_t& grid = openWithLocal(camera);
    gridnode_t* other = peer(grid, "10.0.0.2");
    gridnode_t* backup = backupNode(grid, nullptr);
    photos("(1, 'r1', " + localId() + ", 'Local Disk', 'In Progress', 1)");
    const auto reply = [&](gridnode_t* from, const char* mode, bool nack) {
        MessageBox box(CAMMSG_Backup, MSGTYPE_Reply, [&](msgbuilder_t& b) {
            add_text(b, CAMFIELD_PhotoSelection, mode);
            add_text(b, CAMFIELD_PhotoKey, "r1");
        });
        if (nack) box.msg()->flags |= MSGFLAG_Nack;
        grid_dispatch(grid, *from, box.msg());
    };
    reply(other, "Single", false);
    EXPECT_EQ(status(1), "In Progress") << "another node";
    reply(backup, "All", false);
    EXPECT_EQ(status(1), "In Progress") << "not Single";
    reply(backup, "Single", true);
    EXPECT_EQ(status(1), "Failed");
}

// AutoBackup queues a photo newly saved here, as the camera thread announces it; without the option,
// or for a photo that was saved before, nothing is queued.
TEST_F(GridBackup, AutoBackupQueuesAPhotoNewlySavedHere) {
    PeerThread camera("qm camera");
    grid_t& grid = openWithLocal(camera);
    const auto saved = [&](const char* uuid) {
        MessageBox box(CAMMSG_PhotoUpdated, MSGTYPE_Event, [&](msgbuilder_t& b) {
            add_text(b, CAMFIELD_PhotoSelection, "Single");
            add_text(b, CAMFIELD_PhotoKey, uuid);
            add_text(b, CAMFIELD_PhotoLocation, "Local Disk");
            add_text(b, CAMFIELD_PhotoName, uuid);
            add_text(b, CAMFIELD_PhotoFilename, (std::string("/shots/") + uuid + ".jpg").c_str());
        });
        grid_dispatch(grid, *grid.local_node, box.msg());
        return sqlite3(std::string("SELECT backup_status || ' ' || is_saved FROM photos WHERE uuid = '") +
                       uuid + "'");
    };
    grid.options.auto_backup = false;
    EXPECT_EQ(saved("a1"), "None 1");
    grid.options.auto_backup = true;
    EXPECT_EQ(saved("a2"), "Pending 1");
    sqlite3("UPDATE photos SET backup_status = 'Complete' WHERE uuid = 'a2'");
    sqlite3("UPDATE photos SET filename = '/shots/moved.jpg' WHERE uuid = 'a2'");
    EXPECT_EQ(saved("a2"), "Complete 1") << "saved before: not queued again";
}

// Cancel: CancelBackup to the network nodes only; Pending photos back to None, each announced, with
// one line; an In Progress photo goes on and its reply still lands.
TEST_F(GridBackup, CancelReturnsPendingPhotosToNone) {
    PeerThread camera("qm camera");
    Consumer backupThread("qm backup");
    backupThread.setHold(true);
    LogCapture log(LOGCATEGORY_Camera);
    grid_t& grid = openWithLocal(camera);
    gridnode_t* other = peer(grid, "10.0.0.2");
    backupNode(grid, &backupThread);

    grid_cancel_backups(grid);
    ASSERT_EQ(onWire(other, CAMMSG_CancelBackup).size(), 1u);
    EXPECT_TRUE(has(onWire(other, CAMMSG_CancelBackup)[0], "\"PhotoSelection\":\"All\""));
    EXPECT_TRUE(log.messages(LOGLEVEL_Info).empty()) << log.text();

    photos("(1, 'c1', " + localId() + ", 'Local Disk', 'Pending', 1), (2, 'c2', " + localId() +
           ", 'Local Disk', 'Pending', 1), (3, 'c3', " + localId() + ", 'Local Disk', 'Pending', 1)");
    grid_backup_step(grid);
    EXPECT_EQ(status(1), "In Progress");
    ASSERT_TRUE(pollUntil([&] { return backupThread.held() == 1; }));
    wire().sent.clear();
    grid_cancel_backups(grid);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "cancelled 2 pending photo backup"), 1u) << log.text();
    EXPECT_EQ(status(2), "None");
    EXPECT_EQ(status(3), "None");
    EXPECT_EQ(announced("c2"), "None");
    EXPECT_EQ(announced("c3"), "None");
    EXPECT_EQ(status(1), "In Progress");
    backupThread.answerHeld(false);
    ASSERT_TRUE(pollUntil([&] { return status(1) == "Complete"; }));
    EXPECT_EQ(backupThread.count(CAMMSG_CancelBackup, MSGTYPE_Request), 0u);
    EXPECT_EQ(camera.count(MSGTYPE_Request), 0u);
}

// Backup and CancelBackup from another node: decoded, carried out here, answered, never sent on to a
// third node.
TEST_F(GridBackup, RequestsFromAnotherNode) {
    PeerThread camera("qm camera");
    grid_t& grid = openWithLocal(camera);
    gridnode_t* from = peer(grid, "10.0.0.2");
    gridnode_t* third = peer(grid, "10.0.0.3");
    grid.num_network_nodes = 2;
    photos("(1, 'h1', " + localId() + ", 'Local Disk', 'None', 1), (2, 'h2', " + localId() +
           ", 'Local Disk', 'Pending', 1)");
    const auto request = [&](u16 id, const std::function<void(msgbuilder_t&)>& fields) -> const WireMessage* {
        MessageBox box(id, MSGTYPE_Request, fields);
        wire().sent.clear();
        EXPECT_TRUE(msgsocket_forward(from->socket, grid.msgnode.id, box.msg()));
        pollUntil([&] { return wire().last(id, MSGTYPE_Reply) != nullptr; });
        return wire().last(id, MSGTYPE_Reply);
    };
    struct Case {
        const char* name;
        u16 id;
        const char* mode;
        const char* key;
        bool nack;
        const char* status1;
    };
    const Case cases[] = {
        {"Backup of several", CAMMSG_Backup, "All", nullptr, true, "None"},
        {"Backup of an unknown photo", CAMMSG_Backup, "Single", "nobody", true, "None"},
        {"Backup of one photo", CAMMSG_Backup, "Single", "h1", false, "Pending"},
        {"CancelBackup of one", CAMMSG_CancelBackup, "Single", "h1", true, "Pending"},
        {"CancelBackup of all", CAMMSG_CancelBackup, "All", nullptr, false, "None"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WireMessage* answer = request(c.id, [&](msgbuilder_t& b) {
            add_text(b, CAMFIELD_PhotoSelection, c.mode);
            if (c.key) add_text(b, CAMFIELD_PhotoKey, c.key);
        });
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer->node, from);
        EXPECT_EQ(msg_is_nack(&answer->header), c.nack);
        EXPECT_EQ(status(1), c.status1);
        EXPECT_TRUE(onWire(third, CAMMSG_CancelBackup).empty());
        EXPECT_TRUE(onWire(third, CAMMSG_Backup).empty());
    }
    EXPECT_EQ(status(2), "None");
    const WireMessage bare{};
    (void)bare;
    msg_t empty = header_request(CAMMSG_Backup);
    wire().sent.clear();
    EXPECT_TRUE(msgsocket_forward(from->socket, grid.msgnode.id, &empty));
    ASSERT_TRUE(pollUntil([&] { return wire().last(CAMMSG_Backup, MSGTYPE_Reply) != nullptr; }));
    EXPECT_TRUE(msg_is_nack(&wire().last(CAMMSG_Backup, MSGTYPE_Reply)->header)) << "a Backup without data";
}

// A node that asks the owner of a photo to back it up announces the photo Pending; the owner announces
// the backup running and its result. The two come from different peers, and nothing orders them here:
// the asking node's Pending, read after the owner's word, never takes the photo back to Pending (no one
// would announce it again). The owner's own Pending still counts (it runs a failed backup again), and so
// does the asking node's while nothing is known of the backup yet.
TEST_F(GridBackup, AnAskingNodesPendingNeverOvertakesTheOwnersWord) {
    PeerThread camera("qm camera");
    grid_t& grid = openWithLocal(camera);
    gridnode_t* owner = peer(grid, "10.0.0.2");
    gridnode_t* asker = peer(grid, "10.0.0.3");
    grid.num_network_nodes = 2;
    struct Word {
        gridnode_t* from;
        const char* status;
        const char* after; // the photo's status here once it is read
    };
    struct Case {
        const char* name;
        std::vector<Word> words;
    };
    const Case cases[] = {
        {"the asker's Pending after the owner's Complete",
         {{owner, "In Progress", "In Progress"},
          {owner, "Complete", "Complete"},
          {asker, "Pending", "Complete"}}},
        {"the asker's Pending after the owner's Failed",
         {{owner, "In Progress", "In Progress"}, {owner, "Failed", "Failed"}, {asker, "Pending", "Failed"}}},
        {"the asker's Pending while the owner runs the backup",
         {{owner, "In Progress", "In Progress"},
          {asker, "Pending", "In Progress"},
          {owner, "Complete", "Complete"}}},
        {"the asker's Pending first",
         {{asker, "Pending", "Pending"},
          {owner, "In Progress", "In Progress"},
          {owner, "Complete", "Complete"}}},
        {"the owner runs a failed backup again",
         {{owner, "Failed", "Failed"}, {owner, "Pending", "Pending"}, {owner, "Complete", "Complete"}}},
        {"another try asked after a failure shows once the owner runs it",
         {{owner, "Failed", "Failed"}, {asker, "Pending", "Failed"}, {owner, "In Progress", "In Progress"}}},
    };
    s64 id = 0;
    for (const Case& c : cases) {
        ++id;
        SCOPED_TRACE(c.name);
        const std::string uuid = "o" + std::to_string(id);
        // The copy this node holds of the owner's photo.
        photos("(" + std::to_string(id) + ", '" + uuid + "', " + std::to_string(owner->nodeId.value) +
               ", 'Local Disk', 'None', 1)");
        for (const Word& word : c.words) {
            // As each node announces it: the owner names itself as the photo's node, the asker does not.
            MessageBox box(CAMMSG_PhotoUpdated, MSGTYPE_Event, [&](msgbuilder_t& b) {
                add_text(b, CAMFIELD_PhotoSelection, "Single");
                add_text(b, CAMFIELD_PhotoKey, uuid.c_str());
                if (word.from == owner) add_text(b, GRIDFIELD_NodeKey, "10.0.0.2");
                add_text(b, CAMFIELD_PhotoBackupStatus, word.status);
            });
            EXPECT_TRUE(grid_dispatch(grid, *word.from, box.msg()));
            EXPECT_EQ(status(id), word.after)
                << word.status << " from " << (word.from == owner ? "the owner" : "the asker");
        }
    }
}

// Photos saved here that an earlier run left In Progress go back to Pending when the grid opens, so
// the queue goes on; another node's photo keeps what its owner announced.
TEST_F(GridBackup, AQueueLeftInProgressGoesOnAfterARestart) {
    sqlite3Script("INSERT INTO nodes (id, address, is_network) VALUES (1, 'local', 0), (2, '10.0.0.2', 1);");
    photos("(1, 's1', 1, 'Local Disk', 'In Progress', 1), (2, 's2', 1, 'Local Disk', 'Pending', 1), "
           "(3, 's3', 2, 'Local Disk', 'In Progress', 0)");
    PeerThread camera("qm camera");
    Consumer backupThread("qm backup");
    grid_t& grid = openWithLocal(camera);
    EXPECT_EQ(status(1), "Pending");
    EXPECT_EQ(status(3), "In Progress");
    backupNode(grid, &backupThread);
    grid_backup_step(grid);
    EXPECT_EQ(status(1), "In Progress");
    ASSERT_TRUE(pollUntil([&] { return status(1) == "Complete"; }));
    grid_backup_step(grid);
    ASSERT_TRUE(pollUntil([&] { return status(2) == "Complete"; }));
    EXPECT_EQ(status(3), "In Progress");
}
