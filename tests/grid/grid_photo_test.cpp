#include "qm/grid/gridphoto.h"

#include "grid_nodemsg_fixture.h"
#include "qm/grid/gridnodeactions.h"
#include "qm/grid/gridphotoactions.h"
#include "qm/grid/gridtask.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace qm;
using namespace qm::test;

namespace {

// One field of a PhotoInfo description.
struct Field {
    // Selects the one value member that photo_info reads; the other members keep their defaults
    // and are ignored.
    enum Kind { Text, U32, F32, Bool } kind;
    u16 field;
    std::string text;
    u32 number = 0;
    f32 edge = 0;
    bool flag = false;
};
// The text is copied into a std::string, so a c_str() of a temporary may be passed. The pointer
// must not be null.
Field txt(u16 field, const char* value) {
    return Field{Field::Text, field, value};
}
// The braces fill only kind, field and text, in the order they are declared, so a reordering of
// the members of Field would break these helpers. The number is then set by name.
Field num(u16 field, u32 value) {
    Field f{Field::U32, field, ""};
    f.number = value;
    return f;
}
// Carries one edge of a barcode's position; NaN is passed on unchanged, which the merge table
// relies on.
Field edge(u16 field, f32 value) {
    Field f{Field::F32, field, ""};
    f.edge = value;
    return f;
}
// Sent as a real boolean field and not as a number, so that the builder's bool path is used.
Field flag(u16 field, bool value) {
    Field f{Field::Bool, field, ""};
    f.flag = value;
    return f;
}

// PhotoUpdated for `key` with the fields after the selection.
std::function<void(msgbuilder_t&)> photo_info(const char* key, std::vector<Field> fields) {
    // The field list is copied into the closure but key is kept as a bare pointer, so the caller's
    // string has to live until the message has been built. The closure changes nothing it holds
    // and can build the same message several times.
    return [key, fields](msgbuilder_t& b) {
        add_text(b, CAMFIELD_PhotoSelection, "Single");
        add_text(b, CAMFIELD_PhotoKey, key);
        // Fields go out in the order of the list, after the selection and the key that say which
        // photo they belong to.
        for (const Field& f : fields) {
            switch (f.kind) {
            case Field::Text:
                add_text(b, f.field, f.text.c_str());
                break;
            case Field::U32:
                // A builder that refuses a field fails the test here, where the cause is plain,
                // and not later as a puzzling column value.
                EXPECT_TRUE(msgbuilder_add_u32(b, f.field, f.number));
                break;
            case Field::F32:
                EXPECT_TRUE(msgbuilder_add_f32(b, f.field, f.edge));
                break;
            case Field::Bool:
                EXPECT_TRUE(msgbuilder_add_bool(b, f.field, f.flag));
                break;
            }
        }
    };
}

// NaN compares unequal to everything, itself included, so an edge of 0.25 that receives it counts
// as changed. SQLite stores a bound NaN as NULL, which is why the matching case selects IS NULL
// and expects 1.
const f32 k_nan = std::numeric_limits<f32>::quiet_NaN();

} // namespace

// Adds to the node message fixture a count of the rows written to photos, a second node and two
// cameras. A test calls open() first, then announce(), and compares writes() with announced() to
// tell a stored change from a mere repetition.
class GridPhoto : public NodeMsgTest {
protected:
    // The base set-up has to come first, since SQLite creates a trigger only on a table that
    // exists. SQLite fires the update trigger for every row an UPDATE touches, even if no value
    // differs, so a needless rewrite is counted as well.
    void SetUp() override {
        NodeMsgTest::SetUp();
        // Every row written to photos counts one.
        sqlite3Script(
            "CREATE TABLE writes (n INTEGER);"
            "CREATE TRIGGER photo_insert AFTER INSERT ON photos BEGIN INSERT INTO writes VALUES (1); END;"
            "CREATE TRIGGER photo_update AFTER UPDATE ON photos BEGIN INSERT INTO writes VALUES (1); END;");
    }
    // Opens the grid and gives it one camera on each side: 'Nikon|Z 6III|1' belongs to the local
    // node and 'Nikon|Z 6III|2' to the peer at 10.0.0.2. A CameraKey in an announcement thereby
    // also decides a node: the second key leads to camera_id 2 and the peer's node id. The node
    // ids are taken from the running grid because they are assigned there.
    grid_t& open(PeerThread& camera) {
        grid_t& grid = openWithLocal(camera);
        m_network = peer(grid, "10.0.0.2");
        sqlite3Script("INSERT INTO cameras (id, camera_model_id, uuid, serial_number, node_id) VALUES "
                      "(1, 1, 'Nikon|Z 6III|1', '1', " +
                      localId() +
                      "), "
                      "(2, 1, 'Nikon|Z 6III|2', '2', " +
                      std::to_string(m_network->nodeId.value) + ");");
        return grid;
    }
    // Hands the announcement to the grid as the event of `from`.
    void announce(gridnode_t* from, const std::function<void(msgbuilder_t&)>& fields) {
        // The box owns the message and has to stay alive for the whole dispatch.
        MessageBox box(CAMMSG_PhotoUpdated, MSGTYPE_Event, fields);
        // True is expected for every announcement, also for one that changes nothing and for one
        // whose row the database refuses. The result therefore says nothing about the row; tests
        // have to query it.
        EXPECT_TRUE(grid_dispatch(*m_grid, *from, box.msg()));
    }
    // COUNT(*) yields a number on an empty table too, so the conversion always has digits to read.
    // The count runs from the last reset(), or from SetUp if there was none.
    int writes() { return std::stoi(sqlite3("SELECT COUNT(*) FROM writes")); }
    // Counts only events, so a request with the same message id would not be mistaken for an
    // announcement.
    size_t announced() const { return wire().count(CAMMSG_PhotoUpdated, MSGTYPE_Event); }
    // Clears both counts together, because they are compared with each other. The observed
    // follow-ups in m_observed are left alone.
    void reset() {
        sqlite3("DELETE FROM writes");
        wire().sent.clear();
    }
    // Null until open() has run. Passing it to announce() makes the event come from another node.
    gridnode_t* m_network = nullptr;
};

// Runs each rule as one announcement against either an empty table or one prepared row 'p', then
// checks the columns, the number of writes and the number of events sent on.
TEST_F(GridPhoto, EachAnnouncedFieldIsMergedByItsRule) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    const std::string local = localId();
    const std::string network = std::to_string(m_network->nodeId.value);
    struct Case {
        const char* name;
        const char* existing; // columns of a row 'p' made first, or null
        // SQL literals in the order of the columns in existing, with quotes where they are text.
        // It is a std::string because some cases splice in node ids known only at run time.
        std::string values;
        bool fromNetwork;
        std::vector<Field> fields;
        // Pasted in as the SELECT list, so it may hold expressions such as IS NULL. The results
        // come back joined by '|', and a camera key has that character inside it: owner alone
        // accounts for "Nikon|Z 6III|1" in the first expected string.
        const char* columns;
        std::string expected;
        // 1 for a stored change and 0 for an announcement that left the row alone. For the local
        // sender it is also the number of events expected on the wire.
        int writes;
    };
    // Some rules to keep in mind when changing the table. A photo with is_saved 1 on the local
    // node keeps its location, node and computed name against a peer, yet takes the peer's rating,
    // hidden flag and barcode; with is_saved 0 the peer may move it. For backup_status the sender
    // counts: None turns Pending into None when it comes from the node in node_id, but leaves
    // Pending when it comes from any other. An unknown location keeps the old value, or gives
    // Camera in a new row.
    const Case cases[] = {
        {"a new photo of the camera thread takes the camera, the local node and its fields",
         nullptr,
         "",
         false,
         {txt(CAMFIELD_CameraKey, "Nikon|Z 6III|1"), txt(CAMFIELD_PhotoLocation, "Camera"),
          txt(CAMFIELD_PhotoFormat, "JPEG"), txt(CAMFIELD_PhotoComputedName, "A_0001"),
          num(CAMFIELD_PhotoRating, 4), flag(CAMFIELD_PhotoIsHidden, true)},
         "camera_id, node_id, owner, location, format, computed_name, rating, is_hidden",
         "1|" + local + "|Nikon|Z 6III|1|Camera|JPEG|A_0001|4|1",
         1},
        {"the node follows the camera without NodeKey from another node",
         nullptr,
         "",
         true,
         {txt(CAMFIELD_CameraKey, "Nikon|Z 6III|2")},
         "camera_id, node_id, location",
         "2|" + network + "|Camera",
         1},
        {"NodeKey names the node",
         nullptr,
         "",
         true,
         {txt(CAMFIELD_CameraKey, "Nikon|Z 6III|1"), txt(GRIDFIELD_NodeKey, "10.0.0.2")},
         "node_id",
         network,
         1},
        {"Complete stays against None",
         "backup_status, node_id",
         "'Complete', 1",
         true,
         {txt(CAMFIELD_PhotoBackupStatus, "None")},
         "backup_status",
         "Complete",
         0},
        {"Failed replaces Complete",
         "backup_status",
         "'Complete'",
         true,
         {txt(CAMFIELD_PhotoBackupStatus, "Failed")},
         "backup_status",
         "Failed",
         1},
        {"None leaves Failed",
         "backup_status",
         "'Failed'",
         true,
         {txt(CAMFIELD_PhotoBackupStatus, "None")},
         "backup_status",
         "Failed",
         0},
        {"None from the photo's own node leaves Failed",
         "backup_status, node_id",
         "'Failed', " + network,
         true,
         {txt(CAMFIELD_PhotoBackupStatus, "None")},
         "backup_status",
         "Failed",
         0},
        {"Pending from the photo's own node replaces Failed",
         "backup_status, node_id",
         "'Failed', " + network,
         true,
         {txt(CAMFIELD_PhotoBackupStatus, "Pending")},
         "backup_status",
         "Pending",
         1},
        {"an unknown backup status leaves the column",
         "backup_status",
         "'Pending'",
         true,
         {txt(CAMFIELD_PhotoBackupStatus, "Archived")},
         "backup_status",
         "Pending",
         0},
        {"unknown format and orientation leave the columns",
         "format, orientation",
         "'PNG', 'Rotate90'",
         true,
         {txt(CAMFIELD_PhotoFormat, "HEIF"), txt(CAMFIELD_PhotoOrientation, "Sideways")},
         "format, orientation",
         "PNG|Rotate90",
         0},
        {"an unknown location leaves the column",
         "location",
         "'Local Disk'",
         true,
         {txt(CAMFIELD_PhotoLocation, "Attic")},
         "location",
         "Local Disk",
         0},
        {"a new row with an unknown location starts on the camera",
         nullptr,
         "",
         true,
         {txt(CAMFIELD_PhotoLocation, "Attic"), num(CAMFIELD_PhotoWidth, 6000)},
         "location, width",
         "Camera|6000",
         1},
        {"a NaN barcode edge counts as a change",
         "barcode_location_left",
         "0.25",
         true,
         {edge(CAMFIELD_PhotoBarcodeLocationLeft, k_nan)},
         "barcode_location_left IS NULL",
         "1",
         1},
        {"an equal barcode edge is no change",
         "barcode_location_left",
         "0.25",
         true,
         {edge(CAMFIELD_PhotoBarcodeLocationLeft, 0.25f)},
         "barcode_location_left",
         "0.25",
         0},
        {"another node's name and filename are not this node's",
         nullptr,
         "",
         true,
         {txt(CAMFIELD_CameraKey, "Nikon|Z 6III|2"), txt(CAMFIELD_PhotoName, "IMG_0001.JPG"),
          txt(CAMFIELD_PhotoFilename, "/data/IMG_0001.JPG"), txt(CAMFIELD_PhotoLocation, "Local Disk")},
         "name IS NULL OR name = '', filename IS NULL OR filename = '', location, is_saved",
         "1|1|Local Disk|0",
         1},
        {"another node naming this node never makes a path of this node a saved photo, nor the photo its",
         nullptr,
         "",
         true,
         {txt(CAMFIELD_CameraKey, "Nikon|Z 6III|1"), txt(GRIDFIELD_NodeKey, "10.0.0.1"),
          txt(CAMFIELD_PhotoName, "passwd"), txt(CAMFIELD_PhotoFilename, "/etc/passwd"),
          txt(CAMFIELD_PhotoLocation, "Local Disk")},
         "CASE WHEN node_id > 0 THEN node_id ELSE 'none' END, name IS NULL OR name = '', filename IS NULL OR "
         "filename = '', is_saved",
         "none|1|1|0",
         1},
        {"a peer's NodeKey naming this node leaves a photo of 10.0.0.2 there",
         "node_id",
         network,
         true,
         {txt(GRIDFIELD_NodeKey, "10.0.0.1")},
         "node_id",
         network,
         0},
        {"a peer's Deleted, NodeKey and computed name leave a photo saved here as it is",
         "node_id, is_saved, location, computed_name",
         local + ", 1, 'Local Disk', 'A_0001'",
         true,
         {txt(CAMFIELD_PhotoLocation, "Deleted"), txt(GRIDFIELD_NodeKey, "10.0.0.2"),
          txt(CAMFIELD_PhotoComputedName, "B_0001")},
         "node_id, location, computed_name",
         local + "|Local Disk|A_0001",
         0},
        {"a photo saved here still takes a peer's rating, hidden flag and barcode",
         "node_id, is_saved, location",
         local + ", 1, 'Local Disk'",
         true,
         {num(CAMFIELD_PhotoRating, 3), flag(CAMFIELD_PhotoIsHidden, true), txt(CAMFIELD_PhotoBarcode, "A1")},
         "rating, is_hidden, barcode_info, location",
         "3|1|A1|Local Disk",
         1},
        {"the same announcement re-homes a photo of this node still on its camera",
         "node_id, is_saved, location, computed_name",
         local + ", 0, 'Camera', 'A_0001'",
         true,
         {txt(CAMFIELD_PhotoLocation, "Deleted"), txt(GRIDFIELD_NodeKey, "10.0.0.2"),
          txt(CAMFIELD_PhotoComputedName, "B_0001")},
         "node_id, location, computed_name",
         network + "|Deleted|B_0001",
         1},
        {"the camera thread still changes a photo saved here",
         "node_id, is_saved, location, computed_name",
         local + ", 1, 'Local Disk', 'A_0001'",
         false,
         {txt(CAMFIELD_PhotoLocation, "Deleted"), txt(CAMFIELD_PhotoComputedName, "B_0001")},
         "node_id, location, computed_name",
         local + "|Deleted|B_0001",
         1},
        {"None from the photo's own node replaces Pending",
         "backup_status, node_id",
         "'Pending', " + network,
         true,
         {txt(CAMFIELD_PhotoBackupStatus, "None")},
         "backup_status",
         "None",
         1},
        {"None from another node leaves Pending",
         "backup_status, node_id",
         "'Pending', " + local,
         true,
         {txt(CAMFIELD_PhotoBackupStatus, "None")},
         "backup_status",
         "Pending",
         0},
        {"None from the camera thread leaves Pending",
         "backup_status, node_id",
         "'Pending', " + local,
         false,
         {txt(CAMFIELD_PhotoBackupStatus, "None")},
         "backup_status",
         "Pending",
         0},
        {"None from the photo's own node leaves a running backup",
         "backup_status, node_id",
         "'In Progress', " + network,
         true,
         {txt(CAMFIELD_PhotoBackupStatus, "None")},
         "backup_status",
         "In Progress",
         0},
        {"a peer's Pending leaves the running backup of a photo saved here",
         "backup_status, node_id, is_saved, location",
         "'In Progress', " + local + ", 1, 'Local Disk'",
         true,
         {txt(CAMFIELD_PhotoBackupStatus, "Pending")},
         "backup_status",
         "In Progress",
         0},
        {"a peer's Failed leaves the finished backup of a photo saved here",
         "backup_status, node_id, is_saved, location",
         "'Complete', " + local + ", 1, 'Local Disk'",
         true,
         {txt(CAMFIELD_PhotoBackupStatus, "Failed")},
         "backup_status",
         "Complete",
         0},
        {"the photo's own node's Complete reaches this node's copy",
         "backup_status, node_id, is_saved, location",
         "'In Progress', " + network + ", 1, 'Local Disk'",
         true,
         {txt(CAMFIELD_PhotoBackupStatus, "Complete")},
         "backup_status",
         "Complete",
         1},
        {"the camera thread's photo on its disk is saved with its file",
         nullptr,
         "",
         false,
         {txt(CAMFIELD_CameraKey, "Nikon|Z 6III|1"), txt(CAMFIELD_PhotoName, "IMG_0001.JPG"),
          txt(CAMFIELD_PhotoFilename, "/data/IMG_0001.JPG"), txt(CAMFIELD_PhotoLocation, "Local Disk")},
         "name, filename, is_saved",
         "IMG_0001.JPG|/data/IMG_0001.JPG|1",
         1},
    };
    for (const Case& c : cases) {
        // Deleting fires neither trigger, and every case can use the uuid 'p' again.
        sqlite3("DELETE FROM photos");
        if (c.existing)
            sqlite3(std::string("INSERT INTO photos (uuid, ") + c.existing + ") VALUES ('p', " + c.values +
                    ")");
        // Has to follow the INSERT above, which the insert trigger has counted. Without it each
        // case with a prepared row would show one write too many.
        reset();
        announce(c.fromNetwork ? m_network : grid.local_node, photo_info("p", c.fields));
        // Filters by uuid, so a row stored under another key gives an empty result and fails the
        // case.
        EXPECT_EQ(sqlite3(std::string("SELECT ") + c.columns + " FROM photos WHERE uuid = 'p'"), c.expected)
            << c.name;
        // Checked apart from the columns, because a row rewritten with its old values would pass
        // the comparison above and still cost a write.
        EXPECT_EQ(writes(), c.writes) << c.name;
        // An announcement from another node is not echoed back to the network.
        EXPECT_EQ(announced(), c.fromNetwork ? 0u : size_t(c.writes)) << c.name;
    }

    // A photo saved here that a peer called Deleted is still listed after the next start (Deleted
    // rows are dropped when the grid opens).
    sqlite3("DELETE FROM photos");
    sqlite3("INSERT INTO photos (uuid, node_id, is_saved, location) VALUES ('s', " + local +
            ", 1, 'Local Disk')");
    announce(m_network, photo_info("s", {txt(CAMFIELD_PhotoLocation, "Deleted")}));
    // Closing and opening the same grid runs the start-up clean-up against the stored rows. Had
    // the merge accepted Deleted, the row would be gone by now and the query would find no
    // location.
    grid_close(grid);
    grid_open(grid);
    EXPECT_EQ(sqlite3("SELECT location FROM photos WHERE uuid = 's'"), "Local Disk");
}

// The second announcement finds every column already equal, so it must cause no write, no event
// and no second notice of a taken photo. Without this, nodes repeating their state would keep the
// network busy.
TEST_F(GridPhoto, TheSameAnnouncementTwiceWritesAndAnnouncesOnce) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    // One builder is used for both calls, so the two messages cannot differ by accident.
    const auto fields =
        photo_info("p1", {txt(CAMFIELD_CameraKey, "Nikon|Z 6III|1"), num(CAMFIELD_PhotoSequenceNum, 7),
                          txt(CAMFIELD_PhotoLocation, "Camera")});
    announce(grid.local_node, fields);
    announce(grid.local_node, fields);
    EXPECT_EQ(writes(), 1);
    EXPECT_EQ(announced(), 1u);
    EXPECT_EQ(m_observed.taken.size(), 1u);
    // The announcement is the stored row, with the local node's key.
    ASSERT_FALSE(wire().sent.empty());
    // The fields announced above hold no NodeKey. Finding one in the last message sent shows that
    // it was built from the stored row and not passed on as received.
    EXPECT_NE(wire().sent.back().json.find("\"NodeKey\":\"10.0.0.1\""), std::string::npos)
        << wire().sent.back().json;
}

// Keys and texts arrive from other nodes and may contain quotes, so they have to reach the
// database as data and not as part of a statement.
TEST_F(GridPhoto, APeersKeyAndTextsAreStoredAsTheyAreAndNeverRunAsSql) {
    PeerThread camera("qm camera");
    open(camera);
    // Pasted into a quoted literal, this would close the string, empty the table and comment out
    // the rest of the statement.
    const char* key = "p'); DELETE FROM photos; --";
    announce(m_network, photo_info(key, {txt(CAMFIELD_PhotoComputedName, "x' OR '1'='1"),
                                         txt(CAMFIELD_CameraKey, "' OR 1=1 --")}));
    // One row with the key and name unaltered shows that the DELETE did not run, and the trailing
    // 2 that both cameras are still there. The camera key, which would match every camera if
    // pasted into a condition, is looked up as plain text.
    EXPECT_EQ(sqlite3("SELECT uuid, computed_name, (SELECT COUNT(*) FROM cameras) FROM photos"),
              std::string(key) + "|x' OR '1'='1|2");
}

// The counters hold the next number to use. A new photo with number n raises a counter to n + 1 if
// that is higher, whichever node announced it, so that numbers already taken are not given out
// again.
TEST_F(GridPhoto, ANewPhotoRaisesTheCountersButNeverLowersThem) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    struct Case {
        const char* key;
        u32 sequence, batch;
        // Expected values after the announcement; they build on the previous case, so the order of
        // the table matters.
        u32 nextSequence, nextBatch;
    };
    // From 12 and 3, the photo with sequence 41 and batch 2 gives 42 and 3: 41 + 1 is above 12,
    // while 2 + 1 is no higher than 3. The next one, with 5 and 9, leaves 42 and raises the batch
    // to 10.
    grid.sequence_num = 12;
    grid.batch_num = 3;
    const Case cases[] = {
        {"p41", 41, 2, 42, 3},
        {"p5", 5, 9, 42, 10},
        // A known photo with a higher number leaves them.
        {"p5", 90, 90, 42, 10},
        // The counters stay within the options' range (0 .. INT32_MAX) and never wrap.
        {"top", 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF},
        {"beyond", 0xFFFFFFFE, 0xFFFFFFFE, 0x7FFFFFFF, 0x7FFFFFFF},
        {"last", 0xFFFFFFFF, 0xFFFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF},
    };
    // After "top" both counters stand at the maximum, where the later cases would pass without
    // doing anything; hence the return to 12. For 0xFFFFFFFF the plain sum n + 1 wraps to 0 in 32
    // bits, which would wrongly leave the counter at 12 instead of 0x7FFFFFFF.
    for (const Case& c : cases) {
        // Each of the numbers past the range is met from a low counter.
        if (c.sequence > 0x7FFFFFFF) grid.sequence_num = grid.batch_num = 12;
        announce(m_network, photo_info(c.key, {num(CAMFIELD_PhotoSequenceNum, c.sequence),
                                               num(CAMFIELD_PhotoBatchNum, c.batch)}));
        EXPECT_EQ(grid_sequence_num(grid), c.nextSequence) << c.key;
        EXPECT_EQ(grid_batch_num(grid), c.nextBatch) << c.key;
    }
    // Six announcements but five photos, since "p5" came twice and was new only the first time.
    EXPECT_EQ(m_observed.taken.size(), 5u);
}

// The follow-up belongs to the moment a photo becomes saved, not to each report that calls it
// saved. Four reports of one photo are sent: on the camera, on the disk, the same again, and on
// the disk with a rating.
TEST_F(GridPhoto, ThePhotoSavedHereRunsItsFollowUpOnce) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    const std::vector<Field> onDisk = {txt(CAMFIELD_CameraKey, "Nikon|Z 6III|1"),
                                       txt(CAMFIELD_PhotoFilename, "/data/IMG_0001.JPG"),
                                       txt(CAMFIELD_PhotoLocation, "Local Disk")};
    announce(grid.local_node, photo_info("p1", {txt(CAMFIELD_CameraKey, "Nikon|Z 6III|1"),
                                                txt(CAMFIELD_PhotoLocation, "Camera")}));
    EXPECT_TRUE(m_observed.saved.empty());
    // Cleared so that the check below proves that the saving itself set the flag.
    grid.free_space_dirty = false;
    announce(grid.local_node, photo_info("p1", onDisk));
    ASSERT_EQ(m_observed.saved.size(), 1u);
    EXPECT_TRUE(grid.free_space_dirty);
    announce(grid.local_node, photo_info("p1", onDisk));
    // Differs from the stored row, so it is written; the photo is already saved, however, so the
    // follow-up must not run again.
    std::vector<Field> rated = onDisk;
    rated.push_back(num(CAMFIELD_PhotoRating, 5));
    announce(grid.local_node, photo_info("p1", rated));
    EXPECT_EQ(m_observed.saved.size(), 1u) << "saved once";
    EXPECT_EQ(sqlite3("SELECT is_saved, rating FROM photos"), "1|5");
    // The photo was new only at the first of the four reports.
    EXPECT_EQ(m_observed.taken.size(), 1u);
}

// A Delete that comes while the camera thread downloads the photo (the camera thread cannot delete
// it then) is not undone by the camera thread's report of the saved file: the row stays Deleted and
// not saved, nothing follows as for a saved photo, the file goes when the photo was deleted with its
// files, and the camera thread is asked again to delete the camera's copy.
TEST_F(GridPhoto, APhotoDeletedWhileItDownloadsStaysDeleted) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    TempDir dir;
    int index = 0;
    // Both ways of deleting share every step; only the fate of the file on the disk differs at the
    // end.
    for (const bool files : {true, false}) {
        SCOPED_TRACE(files ? "deleted with its files" : "files kept");
        const std::string key = "p" + std::to_string(index);
        const std::string file = dir.file("IMG_" + std::to_string(index) + ".JPG");
        announce(grid.local_node, photo_info(key.c_str(), {txt(CAMFIELD_CameraKey, "Nikon|Z 6III|1"),
                                                           txt(CAMFIELD_PhotoLocation, "Camera")}));
        // The grid's calls take the row id, which the database assigns, and not the uuid used in
        // announcements.
        const PhotoId id(std::stoll(sqlite3("SELECT id FROM photos WHERE uuid = '" + key + "'")));
        // Counts the Delete requests that have reached the camera thread so far. The list of seen
        // messages keeps growing over both rounds, so the checks compare with the count taken
        // before the delete.
        const auto deletes = [&] {
            size_t n = 0;
            for (const Seen& s : camera.seen())
                n += s.type == MSGTYPE_Request && s.msg_id == CAMMSG_Delete ? 1 : 0;
            return n;
        };
        const size_t before = deletes();
        PhotoSelection selection;
        selection.mode = PHOTOSELECTION_Single;
        selection.photoId = id;
        grid_delete_photos(grid, selection, files);
        // The request is received on another thread, so its arrival is polled for. It is an ASSERT
        // because the later check for a second request makes sense only after the first has
        // arrived.
        ASSERT_TRUE(pollUntil([&] { return deletes() == before + 1; }));

        // The download the camera thread was busy with ends.
        ASSERT_TRUE(dir.write("IMG_" + std::to_string(index) + ".JPG", "the photo's bytes"));
        m_observed.saved.clear();
        // The late report names the same photo as saved, with its file. For a row that is not
        // Deleted this would set is_saved and start the follow-up.
        announce(grid.local_node, photo_info(key.c_str(), {txt(CAMFIELD_CameraKey, "Nikon|Z 6III|1"),
                                                           txt(CAMFIELD_PhotoFilename, file.c_str()),
                                                           txt(CAMFIELD_PhotoLocation, "Local Disk")}));
        EXPECT_EQ(sqlite3("SELECT location, is_saved FROM photos WHERE id = " + std::to_string(id.value)),
                  "Deleted|0");
        EXPECT_TRUE(m_observed.saved.empty()) << "nothing follows as for a saved photo";
        // With files true the file just written has to be gone, with false it has to remain.
        EXPECT_EQ(dir.exists("IMG_" + std::to_string(index) + ".JPG"), !files);
        // One request came from the delete itself and one from the report of the saved file. The
        // second is needed since the camera thread could not act on the first while downloading.
        EXPECT_TRUE(pollUntil([&] { return deletes() == before + 2; }))
            << "the camera's copy is to be deleted again";
        // Gives the second round its own key and file name, so nothing left by the first can
        // affect it.
        ++index;
    }
}

// A name given to a photo of this node while its camera thread downloads it (and so keeps the old
// one) is not undone by the camera thread's reports: the row keeps it while the download runs, and
// the file saved under the old name is renamed to it once the photo is saved.
TEST_F(GridPhoto, ANameGivenDuringThePhotosDownloadIsKeptAndItsFileRenamedOnceSaved) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    TempDir dir;
    // The grid has to download into the directory this test writes to, because the renamed file is
    // expected there.
    string_copy_cstr(grid.options.download_path, dir.file("").c_str());
    struct Case {
        const char* what;
        bool cameraTookTheName; // the camera thread's reports carry the new name
    };
    const Case cases[] = {{"the camera thread was busy", false}, {"the camera thread took the name", true}};
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string key = "n" + std::to_string(index);
        const std::string old = "IMG_" + std::to_string(index);
        const std::string wanted = "Smith_" + std::to_string(index);
        // In round 0 the names are IMG_0, Smith_0 and a reported IMG_0; in round 1 the camera
        // thread reports Smith_1, the wanted name itself, and there is nothing left to rename.
        const std::string reported = c.cameraTookTheName ? wanted : old;
        announce(grid.local_node, photo_info(key.c_str(), {txt(CAMFIELD_CameraKey, "Nikon|Z 6III|1"),
                                                           txt(CAMFIELD_PhotoComputedName, old.c_str()),
                                                           txt(CAMFIELD_PhotoLocation, "Camera")}));
        const std::string id = sqlite3("SELECT id FROM photos WHERE uuid = '" + key + "'");
        // Changes the row at once, as the next check shows, while the file does not exist yet.
        grid_rename_photo(grid, PhotoId(std::stoll(id)), String(wanted.c_str()));
        EXPECT_EQ(sqlite3("SELECT computed_name FROM photos WHERE id = " + id), wanted);

        // Still downloading: the camera thread reports the photo with the name it has.
        announce(grid.local_node, photo_info(key.c_str(), {txt(CAMFIELD_CameraKey, "Nikon|Z 6III|1"),
                                                           txt(CAMFIELD_PhotoComputedName, reported.c_str()),
                                                           txt(CAMFIELD_PhotoLocation, "Camera")}));
        // Under the plain merge the report's computed name would overwrite the column, since the
        // local node may change it; the waiting name has to win.
        EXPECT_EQ(sqlite3("SELECT computed_name FROM photos WHERE id = " + id), wanted);

        // Saved under the name the camera thread had.
        ASSERT_TRUE(dir.write(reported + ".JPG", "the photo's bytes"));
        announce(grid.local_node,
                 photo_info(key.c_str(), {txt(CAMFIELD_CameraKey, "Nikon|Z 6III|1"),
                                          txt(CAMFIELD_PhotoComputedName, reported.c_str()),
                                          txt(CAMFIELD_PhotoName, (reported + ".JPG").c_str()),
                                          txt(CAMFIELD_PhotoFilename, dir.file(reported + ".JPG").c_str()),
                                          txt(CAMFIELD_PhotoLocation, "Local Disk")}));
        // Name, filename and computed name must agree: in round 0 a report of IMG_0.JPG ends as
        // Smith_0.JPG in all of them, with is_saved 1.
        EXPECT_EQ(sqlite3("SELECT computed_name, name, filename, is_saved FROM photos WHERE id = " + id),
                  wanted + "|" + wanted + ".JPG|" + dir.file(wanted + ".JPG") + "|1");
        // Comparing the contents shows that the file was moved and not merely created anew.
        EXPECT_EQ(dir.read(wanted + ".JPG").value_or(""), "the photo's bytes");
        // If the camera thread took the name, no file was ever written under the old one and the
        // check would prove nothing.
        if (!c.cameraTookTheName) {
            EXPECT_FALSE(dir.exists(old + ".JPG"));
        }
        ++index;
    }
}

// A name given while the camera thread downloads the photo stands only in the catalogue row (the
// grid's word for it lives in memory): every state of the row that is ever committed once the photo
// is saved carries that name, so that a power cut at any moment never leaves a saved row named as
// the camera thread had it, with nothing left to rename it. A write that fails keeps the file where
// the row still names it, and the name waits for the next report.
TEST_F(GridPhoto, ASavedPhotoIsNeverCommittedUnderTheNameItsRenameReplaced) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    TempDir dir;
    // The rename works on real files here, so the download path has to be the temporary directory
    // that holds them.
    string_copy_cstr(grid.options.download_path, dir.file("").c_str());
    // Every state a photo row is committed in.
    sqlite3Script("CREATE TABLE states (computed_name TEXT, name TEXT, is_saved INTEGER);"
                  "CREATE TRIGGER photo_state AFTER UPDATE ON photos BEGIN INSERT INTO states VALUES "
                  "(NEW.computed_name, NEW.name, NEW.is_saved); END;");
    const std::string key = "k0";
    announce(grid.local_node, photo_info(key.c_str(), {txt(CAMFIELD_CameraKey, "Nikon|Z 6III|1"),
                                                       txt(CAMFIELD_PhotoComputedName, "IMG_0"),
                                                       txt(CAMFIELD_PhotoLocation, "Camera")}));
    const std::string id = sqlite3("SELECT id FROM photos WHERE uuid = '" + key + "'");
    grid_rename_photo(grid, PhotoId(std::stoll(id)), String("Smith_0"));
    // Sends the same report of the saved file each time it is called, still with the old name
    // IMG_0: once while the database refuses writes and once after.
    const auto saved = [&] {
        announce(grid.local_node,
                 photo_info(key.c_str(),
                            {txt(CAMFIELD_CameraKey, "Nikon|Z 6III|1"),
                             txt(CAMFIELD_PhotoComputedName, "IMG_0"), txt(CAMFIELD_PhotoName, "IMG_0.JPG"),
                             txt(CAMFIELD_PhotoFilename, dir.file("IMG_0.JPG").c_str()),
                             txt(CAMFIELD_PhotoLocation, "Local Disk")}));
    };
    ASSERT_TRUE(dir.write("IMG_0.JPG", "the photo's bytes"));

    // The catalogue refuses every write: the saved row is not stored, the file stays where the
    // camera thread saved it, and the name still waits.
    sqlite3("DELETE FROM states");
    // ABORT undoes the whole UPDATE, so the row stays exactly as the rename left it: on the
    // camera, not saved, named Smith_0.
    sqlite3Script("CREATE TRIGGER refuse BEFORE UPDATE ON photos BEGIN SELECT RAISE(ABORT, 'full'); END;");
    saved();
    EXPECT_EQ(sqlite3("SELECT location, is_saved, computed_name FROM photos WHERE id = " + id),
              "Camera|0|Smith_0");
    // The file may be moved only if the row can follow. Otherwise the camera thread's next report
    // would name a file that is no longer there.
    EXPECT_EQ(dir.read("IMG_0.JPG").value_or(""), "the photo's bytes");
    EXPECT_FALSE(dir.exists("Smith_0.JPG"));
    // The map is keyed by the row id. Its entry has to survive the failed write, because it is
    // what makes the next report rename the file.
    EXPECT_EQ(grid.names_to_apply.count(std::stoll(id)), 1u) << "the name no longer waits";

    // Then the camera thread reports it again and the catalogue takes it.
    sqlite3Script("DROP TRIGGER refuse;");
    // The identical report now succeeds and takes the whole path: row stored, file renamed,
    // waiting name dropped.
    saved();
    EXPECT_EQ(sqlite3("SELECT computed_name, name, filename, is_saved FROM photos WHERE id = " + id),
              "Smith_0|Smith_0.JPG|" + dir.file("Smith_0.JPG") + "|1");
    EXPECT_EQ(dir.read("Smith_0.JPG").value_or(""), "the photo's bytes");
    EXPECT_FALSE(dir.exists("IMG_0.JPG"));
    // Grouping folds equal states into one line, so several updates are allowed as long as they
    // agree. A single saved state holding IMG_0 would add a line and fail. A log row written by an
    // update that is rolled back disappears with it, so the refused attempt leaves no trace here.
    EXPECT_EQ(sqlite3("SELECT computed_name, name FROM states WHERE is_saved = 1 GROUP BY 1, 2"),
              "Smith_0|Smith_0.JPG")
        << "a saved state of the row named the photo as the camera thread had it";
    // Once applied, the name must not linger, or it could override a later change.
    EXPECT_EQ(grid.names_to_apply.count(std::stoll(id)), 0u);
}

// A name given to a photo of this node during its download is held only while the photo can still be
// saved: once the photo is deleted, or every photo row is cleaned away, nothing will ever take the
// name, and the grid holds none for it (over a long day of renames and deletes, nothing piles up).
TEST_F(GridPhoto, ANameWaitingForADownloadGoesWithThePhoto) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    // The two ways in which a photo can stop being able to receive its name.
    enum class Goes { Deleted, Cleaned };
    struct Case {
        const char* what;
        Goes goes;
    };
    const Case cases[] = {{"the photo is deleted", Goes::Deleted},
                          {"every photo row is cleaned", Goes::Cleaned}};
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string key = "w" + std::to_string(index);
        announce(grid.local_node, photo_info(key.c_str(), {txt(CAMFIELD_CameraKey, "Nikon|Z 6III|1"),
                                                           txt(CAMFIELD_PhotoComputedName, "IMG_1"),
                                                           txt(CAMFIELD_PhotoLocation, "Camera")}));
        const PhotoId id(std::stoll(sqlite3("SELECT id FROM photos WHERE uuid = '" + key + "'")));
        grid_rename_photo(grid, id, String("Smith_1"));
        // Asserted first, as the final count of 0 would otherwise hold even if no name had ever
        // been kept.
        ASSERT_EQ(grid.names_to_apply.count(id.value), 1u) << "the name waits for the download";

        // The row survives as Deleted in this branch, so the waiting name has to be dropped
        // although its photo id still exists.
        if (c.goes == Goes::Deleted) {
            PhotoSelection selection;
            selection.mode = PHOTOSELECTION_Single;
            selection.photoId = id;
            grid_delete_photos(grid, selection, false);
            ASSERT_EQ(sqlite3("SELECT location FROM photos WHERE id = " + std::to_string(id.value)),
                      "Deleted");
        } else {
            // The selection names the peer, yet the photo belongs to the local node; the check
            // that follows shows that the rows of photos go all the same, and the waiting names
            // have to go with them.
            NodeSelection selection;
            selection.mode = NODESELECTION_Single;
            selection.nodeId = m_network->nodeId;
            grid_clean_node(grid, selection);
            ASSERT_EQ(sqlite3("SELECT COUNT(*) FROM photos"), "0");
        }
        EXPECT_EQ(grid.names_to_apply.count(id.value), 0u) << "a name no photo will take is still held";
        // A key of its own per round keeps a row left as Deleted by the first from being taken for
        // the second's photo.
        ++index;
    }
}

// A photo of this node deleted with its files during its download leaves word that the file its
// camera thread saves next goes too. Once every photo row is cleaned away no row is left for that
// file to be reported under (a file reported afterwards is a new photo with an id of its own), and
// the grid holds nothing for it.
TEST_F(GridPhoto, AFileWaitingToBeDeletedIsForgottenWithTheCleanedRows) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    announce(grid.local_node, photo_info("c0", {txt(CAMFIELD_CameraKey, "Nikon|Z 6III|1"),
                                                txt(CAMFIELD_PhotoLocation, "Camera")}));
    // Read before the clean-up, since the id can no longer be looked up once the row is gone.
    const PhotoId id(std::stoll(sqlite3("SELECT id FROM photos WHERE uuid = 'c0'")));
    PhotoSelection photo;
    photo.mode = PHOTOSELECTION_Single;
    photo.photoId = id;
    // Passing true asks for the file to go too. None has been saved yet, so the wish is kept in
    // files_to_delete under the row id.
    grid_delete_photos(grid, photo, true);
    ASSERT_EQ(sqlite3("SELECT location FROM photos WHERE id = " + std::to_string(id.value)), "Deleted");
    ASSERT_EQ(grid.files_to_delete.count(id.value), 1u) << "the file of the download goes when saved";

    NodeSelection node;
    node.mode = NODESELECTION_Single;
    node.nodeId = m_network->nodeId;
    // Empties photos, after which no report can match the remembered id. An entry left behind
    // would stay in memory for good.
    grid_clean_node(grid, node);
    ASSERT_EQ(sqlite3("SELECT COUNT(*) FROM photos"), "0");
    EXPECT_TRUE(grid.files_to_delete.empty()) << "a file no row will name is still waited for";
}

// A failed insert has to end the handling of the photo: no valid id, no notice of a taken or saved
// photo, no event and no change to the counters.
TEST_F(GridPhoto, ANewRowThatCannotBeWrittenHasNoIdAndNothingFollows) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    // Refuses only the uuid 'bad', before the row is inserted.
    sqlite3Script("CREATE TRIGGER refuse BEFORE INSERT ON photos WHEN NEW.uuid = 'bad' "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    grid.sequence_num = 1;
    // Calls grid_record_photo directly, because the returned id is what matters and a dispatch
    // does not hand it back. The fields would trigger every follow-up if the row were stored.
    MessageBox box(
        CAMMSG_PhotoUpdated, MSGTYPE_Event,
        photo_info("bad",
                   {txt(CAMFIELD_CameraKey, "Nikon|Z 6III|1"), num(CAMFIELD_PhotoSequenceNum, 30),
                    txt(CAMFIELD_PhotoFilename, "/data/x.jpg"), txt(CAMFIELD_PhotoLocation, "Local Disk")}));
    EXPECT_FALSE(grid_record_photo(grid, string_make("bad"), grid.local_node, box.data()).isValid());
    EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM photos"), "0");
    EXPECT_TRUE(m_observed.taken.empty());
    EXPECT_TRUE(m_observed.saved.empty());
    EXPECT_EQ(announced(), 0u);
    // Sequence number 30 would have raised the counter from 1 to 31.
    EXPECT_EQ(grid_sequence_num(grid), 1u) << "the counters follow only stored photos";
}

// Calls the follow-up of a saved photo directly on a prepared row. Only a scanned photo touches
// the session barcode and the counters, but every saved photo marks the free space for a new
// reading.
TEST_F(GridPhoto, ASavedScannedPhotoSetsTheSessionBarcodeAndResetsTheCounters) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    struct Case {
        const char* name;
        const char* sessionBarcode;
        bool scanned, resetSequence, resetBatch;
        const char* barcodeAfter;
        // How often the options are reported as changed: once when the session barcode is
        // replaced, and not at all when it is already equal.
        int optionsCalls;
        u32 sequenceAfter, batchAfter;
    };
    // The row has sequence 5 and batch 2 while the counters stand at 40 and 20. A reset sets them
    // to 5 + 1 = 6 and 2 + 1 = 3, lower than before, unlike the arrival of a new photo, which only
    // ever raises them. Each reset option acts on its own counter alone.
    const Case cases[] = {
        {"a differing barcode becomes the session barcode", "ORDER-1", true, false, false, "ORDER-9", 1, 40,
         20},
        {"an equal barcode leaves the options, the reset options set the counters outright", "ORDER-9", true,
         true, true, "ORDER-9", 0, 6, 3},
        {"only the sequence number resets", "ORDER-9", true, true, false, "ORDER-9", 0, 6, 20},
        {"a photo that was not scanned changes neither", "ORDER-1", false, true, true, "ORDER-1", 0, 40, 20},
    };
    for (const Case& c : cases) {
        sqlite3("DELETE FROM photos");
        // The id is set to 1 explicitly so that the call below can name the photo without a query.
        sqlite3(std::string("INSERT INTO photos (id, uuid, is_saved, is_scanned, barcode_info, sequence_num, "
                            "batch_num) VALUES (1, 'p', 1, ") +
                (c.scanned ? "1" : "0") + ", 'ORDER-9', 5, 2)");
        string_copy_cstr(grid.options.barcode, c.sessionBarcode);
        grid.options.reset_sequence_num_on_edit = c.resetSequence;
        grid.options.reset_batch_num_on_edit = c.resetBatch;
        // All of this state is changed by the call, so it is set again for each case; otherwise
        // the 6 and 3 of one case would carry over into the next.
        grid.sequence_num = 40;
        grid.batch_num = 20;
        grid.free_space_dirty = false;
        // Makes the counts of option changes and saved photos those of this case alone.
        m_observed.clear();
        gridtask_photo_saved(grid, PhotoId(1));
        EXPECT_EQ(text(grid.options.barcode), c.barcodeAfter) << c.name;
        EXPECT_EQ(m_observed.options, c.optionsCalls) << c.name;
        EXPECT_EQ(grid_sequence_num(grid), c.sequenceAfter) << c.name;
        EXPECT_EQ(grid_batch_num(grid), c.batchAfter) << c.name;
        EXPECT_TRUE(grid.free_space_dirty) << c.name;
        // The photo is reported as saved once in every case, whether or not it was scanned.
        EXPECT_EQ(m_observed.saved, std::vector<PhotoId>{PhotoId(1)}) << c.name;
    }
}
