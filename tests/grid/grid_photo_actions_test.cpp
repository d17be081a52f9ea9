// The grid's photo, barcode and transfer actions against a real catalogue and download folder:
// renames (also of names sent by other nodes), names from the template, barcode results and
// records, rating, hiding, deleting, rollback and the transfer table.

#include "qm/grid/gridphotoactions.h"

#include "grid_fixture.h"
#include "qm/camera/camerafields.h"
#include "qm/camera/cameramessages.h"
#include "qm/camera/photonaming.h"
#include "qm/core/buffer.h"
#include "qm/core/json.h"
#include "qm/core/log.h"
#include "qm/grid/gridactions.h"
#include "qm/grid/gridfields.h"
#include "qm/grid/gridmsg.h"
#include "qm/grid/gridnode.h"
#include "qm/grid/gridtask.h"
#include "support/childprocess.h"
#include "qm/core/msgnames.h"
#include "support/logcapture.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

using namespace qm;
using namespace qm::test;

// The wire stand-ins and handlers of this file are its own (the grid test files build together).
namespace photo_actions_tests {

namespace {

// One message handed to the network node's socket, copied into plain values so that a test can
// look at it long after the send. node holds the userctx given at connect time, which open() sets
// to m_peer, and json is the message rendered as text, so tests check members by substring.
struct Sent {
    const void* node = nullptr;
    u16 id = 0;
    std::string json;
};
// Shared by the whole file because the send callback is a plain function without a fixture. It is
// emptied in SetUp, at the end of open() and at the start of each serve(), and tests clear it
// between steps so that their counts cover one action.
std::vector<Sent> g_sent;

// Send callback of the network node's socket: it records the message instead of putting it on a
// wire and returns true, so the sender sees the send as done.
bool capture_send(msgsocket_t&, const msg_t* msg, void* userctx) {
    JsonWriter writer;
    jsonwriter_lock(writer);
    // The rendered text goes into a std::string of its own while the writer is still locked, so
    // the record does not depend on the writer's buffer after the unlock.
    Sent sent{userctx, msg_id(msg), text(msg_to_json(writer, msg, false))};
    jsonwriter_unlock(writer);
    g_sent.push_back(sent);
    return true;
}

// One request another node sends: whether it is acknowledged, and what it leaves in the catalogue.
struct ServedCase {
    const char* what;
    u16 id;
    // JSON members with a leading comma, since serve() appends them directly behind the msg_id
    // value.
    const char* members;
    bool ack;
    const char* check; // SQL, and its expected result
    const char* expected;
};

} // namespace

// Fixture for one grid with two receivers: the local node, whose messages reach a PeerThread
// standing for the camera thread, and one network node, whose messages land in g_sent. A test
// creates the PeerThread, calls open() and only then uses addPhoto(), local(), remote() or
// serve(), because these read m_grid or m_peer.
class GridPhotoActions : public GridTest {
protected:
    void SetUp() override {
        GridTest::SetUp();
        g_sent.clear();
    }
    void TearDown() override {
        // The guard covers a test that ended before it had a grid. Connected nodes are
        // disconnected before the base class takes down what they belong to.
        if (m_grid) {
            for (gridnode_t* node : m_grid->nodes) {
                if (node->num_connections > 0) grid_node_disconnect(*m_grid, node);
            }
        }
        GridTest::TearDown();
    }
    // The grid with its local node on `camera`'s thread, one Ready network node and the download
    // folder "shoot" in the test's home.
    grid_t& open(PeerThread& camera) {
        // The order matters: the grid must exist before its nodes are connected, and the network
        // node must have its row before the status update below can find it by address.
        grid_t& grid = openGrid();
        // The local node is reached through the camera thread's id, so what the grid sends to its
        // own node shows up in camera.seen() and not in g_sent.
        grid_node_connect(grid, grid.local_node, string_make("thread"), camera.id(), nullptr, nullptr,
                          nullptr);
        grid_set_local_address(grid, string_make("10.0.0.1"), string_make("tcp://10.0.0.1:54443"));
        m_peer = grid_network_node(grid, string_make("10.0.0.2"), true);
        // m_peer is passed as the userctx too, so each recorded message names its receiver and
        // sent(id, m_peer) can filter on it.
        grid_node_connect(grid, m_peer, string_make("tcp://10.0.0.2:54443"), 0, capture_send, nullptr,
                          m_peer);
        // The node's state is written straight into the catalogue, and the count of network nodes
        // is set by hand next to it, so a test starts with a Ready peer without waiting for one.
        sqlite3("UPDATE nodes SET status = 'Ready' WHERE address = '10.0.0.2'");
        grid.num_network_nodes = 1;
        string_copy_cstr(grid.options.download_path, folder().c_str());
        // Whatever connecting the nodes sent is dropped here, so a test counts only messages
        // caused by its own actions.
        g_sent.clear();
        return grid;
    }
    std::string folder() const { return m_home.dir().file("shoot"); }
    std::string local() const { return std::to_string(m_grid->local_node->nodeId.value); }
    std::string remote() const { return std::to_string(m_peer->nodeId.value); }
    // A photo row of the local node; with `file` a saved photo whose file lies in the download folder.
    void addPhoto(int id, const std::string& name, const std::string& file = "",
                  const std::string& node = "") {
        // An empty file name stands for a photo still on the camera: filename stays empty,
        // is_saved is 0 and location is 'Camera'. With a file name the row is saved, on 'Local
        // Disk', and holds the full path.
        const std::string path = file.empty() ? "" : folder() + "/" + file;
        if (!file.empty()) {
            // The content carries the photo's id, for example "photo 1", so a test can tell after
            // a move or a clash of names which photo's file it is reading.
            ASSERT_TRUE(m_home.dir().write("shoot/" + file, "photo " + std::to_string(id)));
        }
        // The parameter name goes into computed_name while the column name takes the file name.
        // Sequence and batch numbers follow from the id: photo 1 gets 11 and 21, photo 3 gets 13
        // and 23, and the expected values of the naming, barcode and rollback tests rest on this.
        // Without a node the photo belongs to the local one.
        sqlite3("INSERT INTO photos (id, uuid, computed_name, name, filename, is_saved, location, node_id, "
                "sequence_num, batch_num, extension) VALUES (" +
                std::to_string(id) + ", 'p" + std::to_string(id) + "', '" + name + "', '" + file + "', '" +
                path + "', " + (file.empty() ? "0" : "1") + ", '" + (file.empty() ? "Camera" : "Local Disk") +
                "', " + (node.empty() ? local() : node) + ", " + std::to_string(10 + id) + ", " +
                std::to_string(20 + id) + ", '.jpg')");
    }
    // Every later write of the photo's row fails, as on a full disk or a locked catalogue.
    void refuseRowUpdates(int id) {
        // RAISE(ABORT) makes the update statement fail and undoes what it changed. The condition
        // on NEW.id leaves other photos writable, and the id in the trigger's name lets a test
        // drop it again to try the same action a second time.
        sqlite3("CREATE TRIGGER refuse_" + std::to_string(id) + " BEFORE UPDATE ON photos WHEN NEW.id = " +
                std::to_string(id) + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    // Counts recorded messages with this id, requests and replies alike. Without a node the
    // receiver does not matter.
    size_t sent(u16 id, const gridnode_t* node = nullptr) const {
        size_t n = 0;
        for (const Sent& s : g_sent)
            n += s.id == id && (!node || s.node == node) ? 1 : 0;
        return n;
    }
    // Counts requests only, so replies the thread gets do not disturb the number. The thread runs
    // on its own, so a test expecting a message polls this, and a test expecting none first waits
    // a little.
    static size_t seen(PeerThread& camera, u16 id) {
        size_t n = 0;
        for (const Seen& s : camera.seen())
            n += s.type == MSGTYPE_Request && s.msg_id == id ? 1 : 0;
        return n;
    }
    // A real JPEG saved here as IMG_1.jpg, so that a rating goes into its file.
    void saveJpeg() {
        // A binary PPM of 2 by 2 pixels with a maximum of 255: 4 pixels of 3 bytes give the 12
        // bytes behind the header, all the same grey.
        ASSERT_TRUE(m_home.dir().write("in.ppm", std::string("P6\n2 2\n255\n") + std::string(12, '\x80')));
        // Writing this file first makes sure the folder exists, as cjpeg does not create
        // directories for its output file.
        ASSERT_TRUE(m_home.dir().write("shoot/.keep", ""));
        const ChildResult made =
            run_child({"cjpeg", "-outfile", folder() + "/IMG_1.jpg", m_home.dir().file("in.ppm")});
        // A failed ASSERT leaves only this helper, not the test that called it, which is why
        // callers look at HasFatalFailure() right afterwards.
        ASSERT_EQ(made.status, 0) << made.err;
    }
    static PhotoSelection single(s64 id) {
        PhotoSelection selection;
        selection.mode = PHOTOSELECTION_Single;
        selection.photoId = PhotoId(id);
        return selection;
    }
    // Sends the request (JSON members after "msg_id") from the network node and waits for this
    // node's answer; true for an ack.
    bool serve(grid_t& grid, u16 id, const std::string& members) {
        // Takes the path of a real request: JSON text is parsed and built into a binary message,
        // then forwarded from the peer's socket to the grid's message node. The answer comes back
        // through capture_send. A request that cannot be built returns false without being sent.
        JsonDocument doc;
        const std::string text = "{\"msg_type\":\"Request\",\"msg_id\":\"" +
                                 std::string(string_cstr(msg_id_name(id))) + "\"" + members + "}";
        EXPECT_TRUE(json_parse(doc, string_make(text.c_str()))) << text;
        msgbuilder_t builder;
        msgbuilder_init(builder);
        msgbuilder_lock(builder);
        const msg_t* msg = msg_from_json(builder, doc);
        // The message lies in the builder's memory, so its bytes are copied out before the builder
        // is unlocked and terminated. A null message leaves the vector empty, which is the sign of
        // failure tested below.
        std::vector<u8> bytes(msg ? msg_num_bytes(msg) : 0);
        if (msg) std::memcpy(bytes.data(), msg, bytes.size());
        msgbuilder_unlock(builder);
        msgbuilder_term(builder);
        if (bytes.empty()) return false;
        msg_t* request = reinterpret_cast<msg_t*>(bytes.data());
        // With the peer's socket as the source the reply is routed back to that peer, and so into
        // g_sent. The rising sequence number keeps successive requests apart.
        request->src_id = m_peer->socket.id;
        request->seq_num = ++m_seq;
        // Cleared before forwarding, so a reply to an earlier request with the same id cannot be
        // taken for this one's answer. Afterwards g_sent holds just what this request caused,
        // which callers rely on.
        g_sent.clear();
        EXPECT_TRUE(msgsocket_forward(m_peer->socket, grid.msgnode.id, request));
        const Sent* answer = nullptr;
        // answer points into g_sent, whose elements move when the vector grows. Polling ends with
        // the pass that finds the reply, so nothing is appended between finding it and reading it.
        pollUntil([&] {
            for (const Sent& s : g_sent) {
                if (s.id == id && s.json.find("\"msg_type\":\"Reply\"") != std::string::npos) answer = &s;
            }
            return answer != nullptr;
        });
        // Silence is a failure of its own. Without this, a case that expects a refusal would pass
        // when no reply came at all, as both give false.
        if (!answer) ADD_FAILURE() << "no answer: " << members;
        return answer && answer->json.find("\"msg_result\":true") != std::string::npos;
    }
    // Set by open() and null before it; remote() and serve() dereference it.
    gridnode_t* m_peer = nullptr;
    u32 m_seq = 0;
};

// Covers four outcomes of a local rename in turn: the current name again, a move around a taken
// file name, a photo without a file, and a move that fails. Photo 1 is carried through, so the
// last step starts from the path the second one left.
TEST_F(GridPhotoActions, RenamingMovesASavedPhotoInsideTheFolderAndTellsEveryNode) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    addPhoto(1, "IMG_0001.jpg", "IMG_0001.jpg");
    addPhoto(2, "IMG_0002.jpg");
    // Occupies the name the rename below would take first, so the photo has to go to another one.
    ASSERT_TRUE(m_home.dir().write("shoot/Take.jpg", "someone else's file"));

    LogCapture log(LOGCATEGORY_Camera, LOGLEVEL_Info);
    grid_rename_photo(grid, PhotoId(1), string_make("IMG_0001.jpg"));
    EXPECT_TRUE(log.messages(LOGLEVEL_Info).empty()) << "the current name: nothing, no log";
    EXPECT_EQ(g_sent.size(), 0u);

    // "Take" gives Take.jpg, which is taken, so the file becomes Take_1.jpg. The computed name
    // stays "Take" as asked for, while name and filename describe the file really written.
    grid_rename_photo(grid, PhotoId(1), string_make("Take"));
    EXPECT_EQ(log.count(LOGLEVEL_Info, "renaming photo to: Take"), 1u) << log.text();
    EXPECT_EQ(sqlite3("SELECT computed_name, name, filename FROM photos WHERE id = 1"),
              "Take|Take_1.jpg|" + folder() + "/Take_1.jpg");
    EXPECT_EQ(m_home.dir().read("shoot/Take_1.jpg").value_or(""), "photo 1");
    EXPECT_EQ(m_home.dir().read("shoot/Take.jpg").value_or(""), "someone else's file") << "never over a file";
    EXPECT_FALSE(m_home.dir().exists("shoot/IMG_0001.jpg"));
    // The count is asserted first, since the loop below would check nothing if no such message had
    // been sent.
    ASSERT_EQ(sent(CAMMSG_RenamePhoto, m_peer), 1u);
    for (const Sent& s : g_sent) {
        if (s.id == CAMMSG_RenamePhoto) {
            EXPECT_NE(s.json.find("\"PhotoSelection\":\"Single\""), std::string::npos) << s.json;
            EXPECT_NE(s.json.find("\"PhotoKey\":\"p1\""), std::string::npos) << s.json;
            EXPECT_NE(s.json.find("\"PhotoComputedName\":\"Take\""), std::string::npos) << s.json;
            // The camera thread learns where the file now lies: a reshoot replaces that file, not
            // whatever takes the old path later.
            EXPECT_NE(s.json.find("\"PhotoName\":\"Take_1.jpg\""), std::string::npos) << s.json;
            EXPECT_NE(s.json.find("\"PhotoFilename\":\"" + folder() + "/Take_1.jpg\""), std::string::npos)
                << s.json;
        }
    }
    EXPECT_EQ(sent(CAMMSG_PhotoUpdated), 1u);
    // The camera thread receives on its own time, so its copy is polled for, whereas messages to
    // the network node are already recorded when the call returns.
    EXPECT_TRUE(pollUntil([&] { return seen(camera, CAMMSG_RenamePhoto) == 1; })) << "the camera thread too";

    // Not saved here: the computed name only.
    g_sent.clear();
    // Photo 2 has no file to move, so the name and filename columns stay empty, which gives the
    // two empty fields in the expected row. The message leaves both members out, as it has no new
    // place to tell.
    grid_rename_photo(grid, PhotoId(2), string_make("Other"));
    EXPECT_EQ(sqlite3("SELECT computed_name, name, filename FROM photos WHERE id = 2"), "Other||");
    ASSERT_EQ(sent(CAMMSG_RenamePhoto, m_peer), 1u);
    for (const Sent& s : g_sent) {
        if (s.id == CAMMSG_RenamePhoto) {
            EXPECT_NE(s.json.find("\"PhotoComputedName\":\"Other\""), std::string::npos) << s.json;
            EXPECT_EQ(s.json.find("\"PhotoName\""), std::string::npos) << s.json;
            EXPECT_EQ(s.json.find("\"PhotoFilename\""), std::string::npos) << s.json;
        }
    }

    // A move that fails (the download folder is a file) keeps name and path, stores the computed name.
    ASSERT_TRUE(m_home.dir().write("not-a-folder", ""));
    // A regular file as the download path makes it impossible to place anything below it, so the
    // move fails whatever rights the test runs with. The photo's present file is still in the old
    // folder.
    string_copy_cstr(grid.options.download_path, m_home.dir().file("not-a-folder").c_str());
    grid_rename_photo(grid, PhotoId(1), string_make("Locked"));
    EXPECT_EQ(sqlite3("SELECT computed_name, name, filename FROM photos WHERE id = 1"),
              "Locked|Take_1.jpg|" + folder() + "/Take_1.jpg");
    EXPECT_TRUE(m_home.dir().exists("shoot/Take_1.jpg"));
}

// A rename whose row cannot be written leaves the photo where its row says it is: the file is moved
// back, and no node is told of a name the catalogue does not hold.
TEST_F(GridPhotoActions, ARenameWhoseRowCannotBeWrittenMovesTheFileBack) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    addPhoto(1, "IMG_0001.jpg", "IMG_0001.jpg");
    refuseRowUpdates(1);
    // The row refuses the new values after the file can already have been moved, so the checks
    // look at both sides: the old path holds the photo again, and Take.jpg is not left behind.
    grid_rename_photo(grid, PhotoId(1), string_make("Take"));
    EXPECT_EQ(sqlite3("SELECT computed_name, name, filename FROM photos WHERE id = 1"),
              "IMG_0001.jpg|IMG_0001.jpg|" + folder() + "/IMG_0001.jpg");
    EXPECT_EQ(m_home.dir().read("shoot/IMG_0001.jpg").value_or(""), "photo 1")
        << "the file is where its row says";
    EXPECT_FALSE(m_home.dir().exists("shoot/Take.jpg"));
    EXPECT_EQ(sent(CAMMSG_RenamePhoto, m_peer), 0u);
    EXPECT_EQ(sent(CAMMSG_PhotoUpdated), 0u);

    // Once the row can be written again, the same rename goes through.
    sqlite3("DROP TRIGGER refuse_1");
    // This also shows that nothing of the failed attempt was kept: a rename to the current name
    // does nothing, so a remembered "Take" would stop it here, and a file left over would push the
    // photo to Take_1.jpg.
    grid_rename_photo(grid, PhotoId(1), string_make("Take"));
    EXPECT_EQ(sqlite3("SELECT name, filename FROM photos WHERE id = 1"),
              "Take.jpg|" + folder() + "/Take.jpg");
    EXPECT_EQ(m_home.dir().read("shoot/Take.jpg").value_or(""), "photo 1");
    EXPECT_FALSE(m_home.dir().exists("shoot/IMG_0001.jpg"));
}

// A name sent by another node never takes the file out of the download folder.
TEST_F(GridPhotoActions, NamesFromAnotherNodeStayInsideTheDownloadFolder) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    struct Case {
        const char* name;
        const char* file; // where the photo lands, relative to the download folder
    };
    // Each ".." component becomes "_", a leading slash is dropped, and a backslash or control
    // character becomes "_". Ordinary subfolders stay, as in "g/TWP_1". For "..\x" the steps give
    // ".._x"; its last dot counts as the start of an extension, so "._x" is replaced by ".jpg" and
    // "..jpg" remains.
    const Case cases[] = {
        {"../../x", "_/_/x.jpg"},     {"/etc/x", "etc/x.jpg"},
        {"a/../../b", "a/_/_/b.jpg"}, {"..\\x", "..jpg"}, // ".._x" with its extension replaced
        {"g/TWP_1", "g/TWP_1.jpg"},   {"ctl\x01name", "ctl_name.jpg"},
    };
    int id = 1;
    for (const Case& c : cases) {
        // Every case gets a fresh photo and file, so a result cannot come from an earlier case,
        // and the content read back below proves that this photo's file was moved.
        addPhoto(id, "IMG.jpg", "IMG_" + std::to_string(id) + ".jpg");
        grid_rename_photo(grid, PhotoId(id), string_make(c.name));
        EXPECT_EQ(sqlite3("SELECT filename FROM photos WHERE id = " + std::to_string(id)),
                  folder() + "/" + c.file)
            << c.name;
        EXPECT_EQ(m_home.dir().read(std::string("shoot/") + c.file).value_or(""),
                  "photo " + std::to_string(id))
            << c.name;
        ++id;
    }
    // Taken literally, "a/../../b" would end one level above the download folder, as b.jpg in the
    // test's home.
    EXPECT_FALSE(m_home.dir().exists("x.jpg"));
    EXPECT_FALSE(m_home.dir().exists("b.jpg"));
}

// Each case fills one source of the name and leaves the others empty. As the cases show, [a] takes
// the node's name and falls back to the application name, [s] is the sequence number, 11 for photo
// 1, and [z] takes the photo's barcode and falls back to the one in the options. Spaces become
// underscores unless the option allows them.
TEST_F(GridPhotoActions, NamesAreComputedAgainFromTheirInputs) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    string_copy_cstr(grid.options.application_name, "App");
    string_copy_cstr(grid.options.barcode, "SESSION");
    struct Case {
        const char* what;
        const char* expression;
        const char* node_name;
        const char* barcode;
        bool spaces;
        const char* expected;
    };
    const Case cases[] = {
        {"node name", "[a]_[s]", "Node A", "", false, "Node_A_11.jpg"},
        {"application name without a node name", "[a]_[s]", "", "", false, "App_11.jpg"},
        {"spaces allowed", "[a]", "Node A", "", true, "Node A.jpg"},
        {"the photo's barcode", "[z]", "", "ORDER-1", false, "ORDER-1.jpg"},
        {"the default barcode", "[z]", "", "", false, "SESSION.jpg"},
    };
    for (const Case& c : cases) {
        // The photo is inserted anew for each case, so its computed name starts as IMG.jpg and has
        // to change. The node's name belongs to the local node, which owns the photo.
        sqlite3("DELETE FROM photos; UPDATE nodes SET name = '" + std::string(c.node_name) +
                "' WHERE id = " + local());
        addPhoto(1, "IMG.jpg");
        // The path supplies the .jpg at the end of the expected names. Photos without a filename
        // get none, as in the group and barcode tests, where the results are plain "left" and
        // "A1". is_saved stays 0, so no file has to exist there.
        sqlite3("UPDATE photos SET filename = '/elsewhere/IMG.jpg', barcode_info = '" +
                std::string(c.barcode) + "' WHERE id = 1");
        string_copy_cstr(grid.options.filename_expression, c.expression);
        grid.options.allow_spaces_in_filename = c.spaces;
        grid_recompute_photo_names(grid, single(1));
        EXPECT_EQ(sqlite3("SELECT computed_name FROM photos WHERE id = 1"), c.expected) << c.what;
    }
    // Unchanged inputs rename nothing again.
    g_sent.clear();
    // The last case left SESSION.jpg as the computed name and its inputs still apply, so the same
    // name comes out and no rename is sent.
    grid_recompute_photo_name(grid, PhotoId(1));
    EXPECT_EQ(sent(CAMMSG_RenamePhoto), 0u);
}

// A camera's group can come from two places: group_name in its name record, or a membership that
// points to a row of camera_groups. The first wins when it is not empty, and the second fills in
// otherwise.
TEST_F(GridPhotoActions, ARecomputedNameTakesTheGroupTheCameraCarries) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    string_copy_cstr(grid.options.filename_expression, "[g]");
    sqlite3("INSERT INTO camera_models (id, make, model) VALUES (1, 'Nikon', 'Z 6 III');"
            "INSERT INTO cameras (id, camera_model_id, uuid, serial_number) VALUES (1, 1, 'c1', '1');"
            "INSERT INTO camera_groups (id, name) VALUES (1, 'imported')");
    struct Case {
        const char* what;
        const char* group;  // the camera's own group, NULL for no name record
        bool imported;      // a membership of group "imported" from an earlier installation
        const char* expected;
    };
    const Case cases[] = {
        {"the camera's group", "left", false, "left"},
        {"its own group over an imported one", "left", true, "left"},
        {"an imported group when it names none", "", true, "imported"},
        {"an imported group without a name record", nullptr, true, "imported"},
    };
    for (const Case& c : cases) {
        sqlite3("DELETE FROM photos; DELETE FROM camera_metadata; DELETE FROM camera_group_memberships");
        // A null group inserts no name record at all, while an empty one inserts a record with an
        // empty group. These are separate cases because a lookup that needs the record would lose
        // the imported group in the second.
        if (c.group)
            sqlite3("INSERT INTO camera_metadata (camera_id, name, group_name) VALUES (1, 'A', '" +
                    std::string(c.group) + "')");
        if (c.imported) sqlite3("INSERT INTO camera_group_memberships (camera_id, group_id) VALUES (1, 1)");
        addPhoto(1, "IMG.jpg");
        // addPhoto() sets no camera, so the link the group is found through is added here.
        sqlite3("UPDATE photos SET camera_id = 1 WHERE id = 1");
        grid_recompute_photo_names(grid, single(1));
        EXPECT_EQ(sqlite3("SELECT computed_name FROM photos WHERE id = 1"), c.expected) << c.what;
    }
}

// Runs one photo through the results a barcode scan can give, then creates records that belong to
// no photo. The template is [z], so a stored barcode must also show up in the computed name.
TEST_F(GridPhotoActions, BarcodeResultsAndRecords) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    string_copy_cstr(grid.options.filename_expression, "[z]");
    // The edges are left 1, top 2, right 3 and bottom 4; the stored record is compared on left and
    // bottom, hence 1.0 and 4.0.
    const Rect2 area = Rect2::fromEdges(1, 2, 3, 4);
    struct Case {
        const char* what;
        const char* setup; // SQL run on photo 1 before the result
        bool found;
        const char* text;
        bool reset;
        bool written;
        const char* row; // barcode_info, is_scanned, sequence_num, batch_num after it
    };
    // Photo 1 starts with 11 and 21. Only a barcode that is found and stored resets these numbers,
    // to 1 and 1. A result of "not found" leaves them alone even with the resets asked for, and so
    // does a barcode the photo already has together with its record. A barcode without its record
    // is written again, so the missing record is made.
    const Case cases[] = {
        {"found on a new photo", "", true, "A1", false, true, "A1|1|11|21"},
        {"found with both resets", "", true, "A1", true, true, "A1|1|1|1"},
        {"not found on a photo never scanned: marked scanned", "", false, "", true, true, "|1|11|21"},
        {"not found, scanned, no barcode: skipped", "UPDATE photos SET is_scanned = 1", false, "", false,
         false, "|1|11|21"},
        {"the same barcode with its record: skipped",
         "UPDATE photos SET is_scanned = 1, barcode_info = 'A1'; INSERT INTO barcodes (uuid, info, origin, "
         "photo_id) VALUES ('b', 'A1', 'PHOTO', 1)",
         true, "A1", true, false, "A1|1|11|21"},
        {"the same barcode without a record: stored", "UPDATE photos SET is_scanned = 1, barcode_info = 'A1'",
         true, "A1", false, true, "A1|1|11|21"},
        {"not found after a barcode: cleared", "UPDATE photos SET is_scanned = 1, barcode_info = 'A1'", false,
         "", true, true, "|1|11|21"},
    };
    for (const Case& c : cases) {
        sqlite3("DELETE FROM photos; DELETE FROM barcodes;");
        addPhoto(1, "IMG.jpg");
        if (*c.setup) sqlite3(c.setup);
        g_sent.clear();
        // The one flag of the case is passed for both the sequence and the batch reset, so the two
        // numbers change together or not at all.
        grid_set_photo_barcode(grid, PhotoId(1), c.found, string_make(c.text), string_make("QRCode"), area,
                               c.reset, c.reset);
        EXPECT_EQ(sqlite3("SELECT barcode_info, is_scanned, sequence_num, batch_num FROM photos"), c.row)
            << c.what;
        // The announcement doubles as the sign that the row was written: a skipped result must
        // stay silent, or nodes would be told of a change that never took place.
        EXPECT_EQ(sent(CAMMSG_PhotoUpdated) > 0, c.written) << c.what;
        if (c.written && c.found) {
            // Reading the whole table without a condition would show a second line if the record
            // had been made twice.
            EXPECT_EQ(sqlite3("SELECT info, origin, photo_id, location_left, location_bottom FROM barcodes"),
                      "A1|PHOTO|1|1.0|4.0")
                << c.what << ": the update step makes the row once";
            EXPECT_EQ(sqlite3("SELECT computed_name FROM photos"), "A1") << c.what << ": named again";
        }
    }

    // Typed and live view barcodes.
    sqlite3("DELETE FROM barcodes;");
    LogCapture log(LOGCATEGORY_Camera, LOGLEVEL_Info | LOGLEVEL_Warning);
    // An unset camera id marks a barcode that was typed in: origin APP and camera -1. With a
    // camera the origin is LIVEVIEW. Neither has a photo, so photo_id is -1 in both, and an empty
    // text is refused without a row.
    EXPECT_TRUE(grid_create_barcode_record(grid, CameraId(), string_make("T1"), string_make("QRCode"), area));
    EXPECT_TRUE(grid_create_barcode_record(grid, CameraId(3), string_make("L1"), string_make("EAN13"), area));
    EXPECT_FALSE(grid_create_barcode_record(grid, CameraId(3), string_make(""), string_make("EAN13"), area));
    EXPECT_EQ(sqlite3("SELECT info, origin, photo_id, camera_id FROM barcodes ORDER BY id"),
              "T1|APP|-1|-1\nL1|LIVEVIEW|-1|3");
    EXPECT_EQ(log.count(LOGLEVEL_Info, "created barcode record: T1"), 1u) << log.text();
    // With inserts refused the function must return false and log a warning, so a caller is not
    // told that a record exists.
    sqlite3("CREATE TRIGGER refuse BEFORE INSERT ON barcodes BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    EXPECT_FALSE(
        grid_create_barcode_record(grid, CameraId(), string_make("T2"), string_make("QRCode"), area));
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "failed to insert barcode into database"), 1u) << log.text();
}

// Photo 1 has a real JPEG and photo 2 has no file, so one call covers both the embedded rating and
// a row on its own. Hiding is checked on the same photos as a change that stays on this node.
TEST_F(GridPhotoActions, RatingHidingAndTheirNodes) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    saveJpeg();
    if (HasFatalFailure()) return;
    sqlite3("INSERT INTO photos (id, uuid, computed_name, filename, is_saved, location, node_id) VALUES (1, "
            "'p1', "
            "'IMG_1', '" +
            folder() + "/IMG_1.jpg', 1, 'Local Disk', " + local() +
            "), (2, 'p2', 'IMG_2', '', 0, 'Camera', " + local() + ");");
    // The trigger adds a line for each row whose rating is updated, even to the same value, so it
    // reveals writes that reading the rating could not.
    sqlite3(
        "CREATE TABLE writes (n); CREATE TRIGGER count_rating AFTER UPDATE OF rating ON photos BEGIN INSERT "
        "INTO writes VALUES (1); END;");

    PhotoSelection both;
    both.mode = PHOTOSELECTION_Multiple;
    both.photoIds = {PhotoId(1), PhotoId(2)};
    // 9 is limited to 5, the highest rating. The next call with 5 therefore changes nothing: the
    // trigger counts 2 writes, one per photo, yet the request goes to the network node both times.
    grid_set_photo_rating(grid, both, 9);
    grid_set_photo_rating(grid, both, 5);
    EXPECT_EQ(sqlite3("SELECT rating FROM photos ORDER BY id"), "5\n5");
    EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM writes"), "2") << "the same rating twice writes once";
    const ChildResult exif = run_child({"exiftool", "-s3", "-XMP:Rating", folder() + "/IMG_1.jpg"});
    EXPECT_EQ(exif.out, "5\n") << exif.err;
    EXPECT_EQ(sent(CAMMSG_SetPhotoRating, m_peer), 2u);
    // Nothing can be polled for when no message is expected, so the camera thread gets 50 ms in
    // which a wrongly sent one could arrive.
    pollFor(50);
    EXPECT_EQ(seen(camera, CAMMSG_SetPhotoRating), 0u) << "network nodes only";

    // Hiding: nothing sent; a failing write rolls every one back.
    g_sent.clear();
    PhotoSelection all;
    all.mode = PHOTOSELECTION_All;
    grid_set_photos_hidden(grid, all, true);
    EXPECT_EQ(sqlite3("SELECT is_hidden FROM photos ORDER BY id"), "1\n1");
    EXPECT_EQ(g_sent.size(), 0u);
    // Only photo 2 refuses the change. Photo 1 could be written, so its value staying 1 shows that
    // the selection is written as a whole or not at all.
    sqlite3("CREATE TRIGGER refuse BEFORE UPDATE OF is_hidden ON photos WHEN NEW.id = 2 BEGIN SELECT "
            "RAISE(ABORT, 'refused'); END;");
    grid_set_photos_hidden(grid, all, false);
    EXPECT_EQ(sqlite3("SELECT is_hidden FROM photos ORDER BY id"), "1\n1");
    pollFor(50);
    EXPECT_EQ(seen(camera, CAMMSG_SetPhotoRating), 0u);
}

// A rating written into a photo's file changes its bytes: the row takes the file's new hash and size,
// so that what this node announces (and answers a Synchronise with) describes the file another node
// fetches, and a node that finds that file at its next start knows it as this photo.
TEST_F(GridPhotoActions, ARatingWrittenIntoAPhotosFileGivesItsRowTheFilesNewHashAndSize) {
    // The cases build on each other: both rate the same file, and the second starts from the bytes
    // the first one left.
    struct Case {
        const char* what;
        bool fromNetwork; // the rating comes in a SetPhotoRating of another node
        u32 rating;
    };
    const Case cases[] = {
        {"rated here", false, 3},
        {"rated by another node", true, 5},
    };
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    saveJpeg();
    if (HasFatalFailure()) return;
    const std::string path = folder() + "/IMG_1.jpg";
    // The file's hash and size as the transfer compares them.
    const auto facts = [&](std::string& size) {
        // The file is read again on each call, so the result describes what is on disk now. The
        // hash is returned and the size comes back through the parameter.
        const std::string bytes = m_home.dir().read("shoot/IMG_1.jpg").value_or("");
        size = std::to_string(bytes.size());
        buffer_t held{};
        // The buffer only refers to the bytes of the string, so the string has to stay alive and
        // unchanged until buffer_term.
        buffer_init_reference(held, bytes.data(), bytes.size());
        String hash;
        camera_hash_photo_buffer(hash, string_make("IMG_1.jpg"), held);
        buffer_term(held);
        return text(hash);
    };
    std::string size;
    // facts() fills size as a side effect and must run before the insert below, which uses both
    // values to give the row a correct start.
    std::string original = facts(size);
    sqlite3(
        "INSERT INTO photos (id, uuid, computed_name, name, filename, is_saved, is_image, location, node_id, "
        "hash, num_bytes) VALUES (1, 'p1', 'IMG_1.jpg', 'IMG_1.jpg', '" +
        path + "', 1, 1, 'Local Disk', " + local() + ", '" + original + "', " + size + ")");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_sent.clear();
        if (c.fromNetwork) {
            EXPECT_TRUE(serve(grid, CAMMSG_SetPhotoRating,
                              R"(,"PhotoSelection":"Single","PhotoKey":"p1","PhotoRating":)" +
                                  std::to_string(c.rating)));
        } else {
            grid_set_photo_rating(grid, single(1), s32(c.rating));
        }
        const ChildResult exif = run_child({"exiftool", "-s3", "-XMP:Rating", path});
        ASSERT_EQ(exif.out, std::to_string(c.rating) + "\n") << exif.err;
        std::string bytes;
        const std::string hash = facts(bytes);
        // If the bytes had not changed, the old hash in the row would match as well and the next
        // check would prove nothing.
        ASSERT_NE(hash, original) << "the rating changed the file's bytes";
        EXPECT_EQ(sqlite3("SELECT hash, num_bytes FROM photos WHERE id = 1"), hash + "|" + bytes);
        if (!c.fromNetwork) {
            // The loop keeps the last match, so the test looks at the final announcement, the one
            // whose values other nodes are left with.
            const Sent* announced = nullptr;
            for (const Sent& s : g_sent)
                if (s.id == CAMMSG_PhotoUpdated) announced = &s;
            ASSERT_NE(announced, nullptr);
            EXPECT_NE(announced->json.find("\"PhotoHash\":\"" + hash + "\""), std::string::npos)
                << announced->json;
            EXPECT_NE(announced->json.find("\"PhotoFilesize\":" + bytes), std::string::npos)
                << announced->json;
        }
        // The next case compares against this file, so its rating has to change the bytes once
        // more.
        original = hash;
    }
}

// Deletes single photos first and then rolls back from photo 3 on, with a file behind each row so
// that both the catalogue and the folder can be checked.
TEST_F(GridPhotoActions, DeletingAndRollingBack) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    for (int id = 1; id <= 5; ++id)
        addPhoto(id, "IMG_" + std::to_string(id), "IMG_" + std::to_string(id) + ".jpg");
    // Photo 2 is marked deleted while its file still exists, which makes visible whether a second
    // delete reaches for the file.
    sqlite3("UPDATE photos SET location = 'Deleted' WHERE id = 2");
    // Values far from those of the photos, so the rollback must change them, and the log can be
    // checked for the old as well as the new number.
    grid.sequence_num = 40;
    grid.batch_num = 50;

    LogCapture log(LOGCATEGORY_Camera, LOGLEVEL_Info);
    grid_delete_photos(grid, single(1), true);
    grid_delete_photos(grid, single(2), true);
    EXPECT_EQ(sent(CAMMSG_Delete, m_peer), 2u) << "sent also for an already deleted photo";
    EXPECT_FALSE(m_home.dir().exists("shoot/IMG_1.jpg"));
    EXPECT_TRUE(m_home.dir().exists("shoot/IMG_2.jpg")) << "an already deleted photo's file is not touched";
    EXPECT_EQ(log.count(LOGLEVEL_Info, "file deleted: " + folder() + "/IMG_1.jpg"), 1u) << log.text();
    EXPECT_EQ(sqlite3("SELECT location, is_saved FROM photos WHERE id = 1"), "Deleted|0");
    for (const Sent& s : g_sent) {
        if (s.id == CAMMSG_Delete) {
            EXPECT_NE(s.json.find("\"DeleteFiles\":true"), std::string::npos) << s.json;
        }
    }

    // A later photo of another camera goes too: rollback takes every later photo.
    g_sent.clear();
    log.clear();
    // Photos 3, 4 and 5 go, and the counters return to the numbers of photo 3 itself, 10 + 3 = 13
    // and 20 + 3 = 23, so the next shot can take its place. The other node gets one Delete for the
    // whole rollback, not one per photo.
    grid_rollback_photos(grid, single(3));
    EXPECT_EQ(sqlite3("SELECT id, location FROM photos ORDER BY id"),
              "1|Deleted\n2|Deleted\n3|Deleted\n4|Deleted\n5|Deleted");
    for (int id = 3; id <= 5; ++id)
        EXPECT_FALSE(m_home.dir().exists("shoot/IMG_" + std::to_string(id) + ".jpg")) << id;
    EXPECT_EQ(grid.sequence_num, 13u);
    EXPECT_EQ(grid.batch_num, 23u);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "photo sequence number reset from 40 to: 13"), 1u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "photo batch number reset from 50 to: 23"), 1u) << log.text();
    EXPECT_EQ(sent(CAMMSG_Delete, m_peer), 1u);
    EXPECT_EQ(sent(CAMMSG_SetSequenceNum, m_peer), 1u);
    EXPECT_EQ(sent(CAMMSG_SetBatchNum, m_peer), 1u);
    EXPECT_TRUE(pollUntil([&] { return seen(camera, CAMMSG_SetBatchNum) == 1; }));
}

// A Delete whose row cannot be written leaves the file the row still names as saved.
TEST_F(GridPhotoActions, ADeleteWhoseRowCannotBeWrittenKeepsTheFile) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    addPhoto(1, "IMG_1", "IMG_1.jpg");
    refuseRowUpdates(1);
    LogCapture log(LOGCATEGORY_Camera, LOGLEVEL_Info);
    // A deleted file cannot be brought back the way a moved one can, so the row has to be written
    // before the file is touched. With the row refused, the file and its saved state must both
    // still be there.
    grid_delete_photos(grid, single(1), true);
    EXPECT_EQ(sqlite3("SELECT location, is_saved FROM photos WHERE id = 1"), "Local Disk|1");
    EXPECT_EQ(m_home.dir().read("shoot/IMG_1.jpg").value_or(""), "photo 1")
        << "the file is where its row says";
    EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to delete photo: " + folder() + "/IMG_1.jpg"), 1u)
        << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "file deleted: " + folder() + "/IMG_1.jpg"), 0u) << log.text();

    // Once the row can be written again, the same Delete goes through.
    sqlite3("DROP TRIGGER refuse_1");
    grid_delete_photos(grid, single(1), true);
    EXPECT_EQ(sqlite3("SELECT location, is_saved FROM photos WHERE id = 1"), "Deleted|0");
    EXPECT_FALSE(m_home.dir().exists("shoot/IMG_1.jpg"));
}

// Served requests run inside the tick's batch, where a written row is committed only when the
// batch ends: a file goes only once the row that allows it is committed (read here on another
// connection, as a crash of the node at that moment would leave it), so that a crash in between never
// leaves a saved row naming a deleted file. A commit that fails keeps the files. Parameter: whether
// the catalogue refuses the commit.
class GridPhotoCommit : public GridPhotoActions, public ::testing::WithParamInterface<bool> {};

// Two of three photos are deleted inside an open batch and the state is looked at twice: within
// the batch, where file and committed row must already agree, and after its end. Photo 3 is not
// selected and must come through unchanged in both runs.
TEST_P(GridPhotoCommit, AFileIsDeletedOnlyOnceItsRowIsCommittedAlsoInsideABatch) {
    const bool refused = GetParam();
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    for (int id = 1; id <= 3; ++id)
        addPhoto(id, "IMG_" + std::to_string(id), "IMG_" + std::to_string(id) + ".jpg");
    SchemaContext schema;
    ::sqlite3* db = schema.connection().sqlDb();
    // SQLite turns a commit into a rollback when this hook returns non-zero. The updates
    // themselves succeed, so the failure shows up only at the commit, unlike with the trigger used
    // elsewhere.
    if (refused)
        sqlite3_commit_hook(
            db, [](void*) { return 1; }, nullptr); // a commit turns into a rollback
    LogCapture log(LOGCATEGORY_Camera, LOGLEVEL_Info);
    PhotoSelection some;
    some.mode = PHOTOSELECTION_Multiple;
    some.photoIds = {PhotoId(1), PhotoId(2)};
    {
        // Opened before the delete, so the delete's writes join this batch. The inner block ends
        // it before the hook is removed.
        DbBatch batch(schema.connection());
        grid_delete_photos(grid, some, true);
        // Read while the batch is still open, so the rows show what is committed at this moment
        // and not what the batch will write later.
        const std::string rows = sqlite3("SELECT id, location, is_saved FROM photos ORDER BY id");
        for (int id = 1; id <= 2; ++id) {
            // The files must already be gone here if commits are allowed, so the delete cannot
            // leave its commit to the end of the batch. With commits refused they must still
            // exist.
            const bool gone = !m_home.dir().exists("shoot/IMG_" + std::to_string(id) + ".jpg");
            EXPECT_EQ(gone, !refused) << id;
            if (gone) {
                EXPECT_NE(rows.find(std::to_string(id) + "|Deleted|0"), std::string::npos) << rows;
            }
        }
    }
    // Removed only after the batch has closed, so its closing commit meets the refusal too. Later
    // statements on this connection can commit again.
    sqlite3_commit_hook(db, nullptr, nullptr);
    EXPECT_EQ(sqlite3("SELECT id, location, is_saved FROM photos ORDER BY id"),
              refused ? "1|Local Disk|1\n2|Local Disk|1\n3|Local Disk|1"
                      : "1|Deleted|0\n2|Deleted|0\n3|Local Disk|1");
    for (int id = 1; id <= 2; ++id) {
        const std::string file = folder() + "/IMG_" + std::to_string(id) + ".jpg";
        EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to delete photo: " + file), refused ? 1u : 0u)
            << log.text();
        EXPECT_EQ(log.count(LOGLEVEL_Info, "file deleted: " + file), refused ? 0u : 1u) << log.text();
    }
    EXPECT_TRUE(m_home.dir().exists("shoot/IMG_3.jpg"));
}

// The same rule for a rating: its bytes go into the JPEG only when the row is committed. Otherwise
// a refused commit would leave a file that carries a rating, and a hash, its row does not know.
TEST_P(GridPhotoCommit, ARatingReachesTheFileOnlyOnceItsRowIsCommittedAlsoInsideABatch) {
    const bool refused = GetParam();
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    saveJpeg();
    if (HasFatalFailure()) return;
    const std::string before = m_home.dir().read("shoot/IMG_1.jpg").value_or("");
    sqlite3("INSERT INTO photos (id, uuid, computed_name, filename, is_saved, location, node_id) VALUES (1, "
            "'p1', "
            "'IMG_1', '" +
            folder() + "/IMG_1.jpg', 1, 'Local Disk', " + local() + ")");
    SchemaContext schema;
    ::sqlite3* db = schema.connection().sqlDb();
    if (refused)
        sqlite3_commit_hook(
            db, [](void*) { return 1; }, nullptr);
    {
        DbBatch batch(schema.connection());
        grid_set_photo_rating(grid, single(1), 4);
        // Any difference from the bytes read at the start counts as a rewrite, so the check does
        // not depend on how the rating is embedded.
        const bool rewritten = m_home.dir().read("shoot/IMG_1.jpg").value_or("") != before;
        EXPECT_EQ(rewritten, !refused);
        if (rewritten) {
            EXPECT_EQ(sqlite3("SELECT rating FROM photos WHERE id = 1"), "4")
                << "the file is rated before its row";
        }
    }
    sqlite3_commit_hook(db, nullptr, nullptr);
    // The insert gives no rating, so 0 is the value the row falls back to when the commit is
    // refused.
    EXPECT_EQ(sqlite3("SELECT rating FROM photos WHERE id = 1"), refused ? "0" : "4");
    EXPECT_EQ(sent(CAMMSG_SetPhotoRating, m_peer), refused ? 0u : 1u) << "a rating not stored is not sent";
}

// Runs each GridPhotoCommit test twice, false first, and names the runs after the fate of the
// commit rather than after a bare index.
INSTANTIATE_TEST_SUITE_P(Commit, GridPhotoCommit, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Refused" : "Committed";
                         });

// Four photos each stand for one case: remote and wanted, remote but deleted, remote but already
// saved here, and local. Only the first needs a transfer.
TEST_F(GridPhotoActions, TransfersAreQueuedOnlyForRemotePhotosNotHereAndCancelled) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    addPhoto(1, "REMOTE_1", "", remote());
    addPhoto(2, "REMOTE_2", "", remote());
    sqlite3("UPDATE photos SET location = 'Deleted' WHERE id = 2");
    addPhoto(3, "REMOTE_3", "R3.jpg", remote()); // saved here already
    addPhoto(4, "LOCAL_4");

    LogCapture log(LOGCATEGORY_Camera, LOGLEVEL_Info);
    PhotoSelection all;
    all.mode = PHOTOSELECTION_All;
    grid_check_transfers(grid, all);
    // The log gives the number of photos looked at, all 4, while the table gets an entry just for
    // photo 1.
    EXPECT_EQ(log.count(LOGLEVEL_Info, "checking for transfer: 4 photos"), 1u) << log.text();
    ASSERT_EQ(grid.transfers.size(), 1u);
    // With false the entry is only looked up; with true a missing one is created, which the lines
    // further down use to set up states by hand. Photo id 0 gets no entry even with true.
    gridtransfer_t* entry = gridtask_transfer_entry(grid, PhotoId(1), false);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->state, GRIDTRANSFER_Queued);
    EXPECT_EQ(sent(CAMMSG_PhotoUpdated), 0u) << "the update step runs unannounced";
    EXPECT_EQ(gridtask_transfer_entry(grid, PhotoId(0), true), nullptr);

    // A second check leaves a queued entry as it is.
    gridtask_check_transfer(grid, PhotoId(1));
    EXPECT_EQ(grid.transfers.size(), 1u);

    // Photos 3 and 4 get entries the check did not make: one complete, one holding 100 received
    // bytes. Together with the queued photo 1 that leaves two transfers pending, hence the count
    // of 2, and the complete one goes from the table without being logged as cancelled.
    gridtask_transfer_entry(grid, PhotoId(3), true)->state = GRIDTRANSFER_Complete;
    gridtask_transfer_entry(grid, PhotoId(4), true)->data.assign(100, 1);
    log.clear();
    gridtask_cancel_transfers(grid);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "cancelled pending transfer for photo: REMOTE_1"), 1u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "cancelled pending transfer for photo: LOCAL_4"), 1u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "cancelled pending transfer for photo: REMOTE_3"), 0u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "cancelled 2 pending photo transfers"), 1u)
        << "the transfer already complete is not counted as cancelled\n"
        << log.text();
    EXPECT_TRUE(grid.transfers.empty());
}

// The photo and camera requests another node sends: decoded, refused without their Single selection
// or value, and carried out by the same route functions (their names kept inside the folder).
TEST_F(GridPhotoActions, RequestsFromAnotherNode) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    addPhoto(1, "IMG_1.jpg", "IMG_1.jpg");
    addPhoto(2, "IMG_2.jpg", "IMG_2.jpg");
    // The camera belongs to the local node and has a name record, since the camera cases below
    // read their results from camera_metadata.
    sqlite3Script(
        "INSERT INTO camera_models (id, make, model) VALUES (1, 'Canon', 'EOS R5');"
        "INSERT INTO cameras (id, camera_model_id, uuid, serial_number, node_id) VALUES (1, 1, 'cam-a', "
        "'1', " +
        local() + "); INSERT INTO camera_metadata (camera_id, name) VALUES (1, 'A');");
    // The cases run in order on one catalogue that is not reset, so each expected value includes
    // what earlier ones did. The refused renames come before the one that moves photo 1, and photo
    // 2's rating is read before it is deleted. A rating of 9 is stored as 5, and an unknown
    // orientation name is acknowledged with "None" in the row.
    const ServedCase cases[] = {
        {"RenamePhoto of All is refused", CAMMSG_RenamePhoto,
         R"(,"PhotoSelection":"All","PhotoComputedName":"X")", false,
         "SELECT computed_name FROM photos WHERE id = 1", "IMG_1.jpg"},
        {"RenamePhoto without a name is refused", CAMMSG_RenamePhoto,
         R"(,"PhotoSelection":"Single","PhotoKey":"p1")", false,
         "SELECT computed_name FROM photos WHERE id = 1", "IMG_1.jpg"},
        {"RenamePhoto out of the folder stays inside", CAMMSG_RenamePhoto,
         R"(,"PhotoSelection":"Single","PhotoKey":"p1","PhotoComputedName":"../../x")", true,
         "SELECT instr(filename, '/shoot/_/_/x.jpg') > 0 FROM photos WHERE id = 1", "1"},
        {"SetPhotoRating", CAMMSG_SetPhotoRating,
         R"(,"PhotoSelection":"Single","PhotoKey":"p1","PhotoRating":9)", true,
         "SELECT rating FROM photos WHERE id = 1", "5"},
        {"SetPhotoRating of All is refused", CAMMSG_SetPhotoRating,
         R"(,"PhotoSelection":"All","PhotoRating":1)", false, "SELECT rating FROM photos WHERE id = 2", "0"},
        {"Delete without DeleteFiles deletes the file too", CAMMSG_Delete,
         R"(,"PhotoSelection":"Single","PhotoKey":"p2")", true,
         "SELECT location, is_saved FROM photos WHERE id = 2", "Deleted|0"},
        {"RenameCamera of All is refused", CAMMSG_RenameCamera,
         R"(,"CameraSelection":"All","CameraName":"Z")", false, "SELECT name FROM camera_metadata", "A"},
        {"RenameCamera", CAMMSG_RenameCamera,
         R"(,"CameraSelection":"Single","CameraKey":"cam-a","CameraName":"Front")", true,
         "SELECT name FROM camera_metadata", "Front"},
        {"SetCameraOrientation with an unknown name is acknowledged", CAMMSG_SetCameraOrientation,
         R"(,"CameraSelection":"All","CameraOrientation":"Sideways")", true,
         "SELECT orientation FROM camera_metadata", "None"},
        {"SetCameraTriggerIndex", CAMMSG_SetCameraTriggerIndex,
         R"(,"CameraSelection":"All","CameraTriggerIndex":4)", true,
         "SELECT trigger_index FROM camera_metadata", "4"},
        {"SetCameraGroup", CAMMSG_SetCameraGroup, R"(,"CameraSelection":"All","CameraGroup":"left")", true,
         "SELECT group_name FROM camera_metadata", "left"},
    };
    for (const ServedCase& c : cases) {
        EXPECT_EQ(serve(grid, c.id, c.members), c.ack) << c.what;
        EXPECT_EQ(sqlite3(c.check), c.expected) << c.what;
        // g_sent still holds all that the request caused, as serve() clears it only at its start.
        // A request with the same id going out would return to the node that sent it, and two
        // nodes could pass it back and forth without end.
        for (const Sent& s : g_sent) {
            EXPECT_FALSE(s.id == c.id && s.json.find("\"msg_type\":\"Request\"") != std::string::npos)
                << c.what << ": a served request is not sent back";
        }
    }
    EXPECT_FALSE(m_home.dir().exists("shoot/IMG_2.jpg"));
    EXPECT_FALSE(m_home.dir().exists("x.jpg"));
}

// The camera thread holds only the photos of this node's cameras: a request on one photo of another
// node is carried out without asking it, and answered as done; one on a photo of this node still
// waits for the camera thread's word.
TEST_F(GridPhotoActions, ASinglePhotoOfAnotherNodeIsNotTheCameraThreadsConcern) {
    PeerThread camera("qm camera");
    // The thread now refuses what it is asked, so an acknowledged request shows that it was not
    // asked.
    camera.setNack(true); // it holds none of the photos below
    grid_t& grid = open(camera);
    addPhoto(1, "B_1.jpg", "B_1.jpg", remote());
    addPhoto(2, "B_2.jpg", "B_2.jpg", remote());
    addPhoto(3, "A_3.jpg", "A_3.jpg");
    addPhoto(4, "A_4.jpg", "A_4.jpg");
    // The files of photos 1 and 2 lie here although the photos belong to the other node, so there
    // is real work to do for them. For this node's photos the refusal only decides the answer: the
    // request is not acknowledged, yet the catalogue already holds "mine" and "Deleted".
    const ServedCase cases[] = {
        {"RenamePhoto of another node's photo", CAMMSG_RenamePhoto,
         R"(,"PhotoSelection":"Single","PhotoKey":"p1","PhotoComputedName":"look")", true,
         "SELECT computed_name FROM photos WHERE id = 1", "look"},
        {"Delete of another node's photo", CAMMSG_Delete,
         R"(,"PhotoSelection":"Single","PhotoKey":"p2","DeleteFiles":true)", true,
         "SELECT location FROM photos WHERE id = 2", "Deleted"},
        {"RenamePhoto of this node's photo", CAMMSG_RenamePhoto,
         R"(,"PhotoSelection":"Single","PhotoKey":"p3","PhotoComputedName":"mine")", false,
         "SELECT computed_name FROM photos WHERE id = 3", "mine"},
        {"Delete of this node's photo", CAMMSG_Delete,
         R"(,"PhotoSelection":"Single","PhotoKey":"p4","DeleteFiles":true)", false,
         "SELECT location FROM photos WHERE id = 4", "Deleted"},
    };
    for (const ServedCase& c : cases) {
        EXPECT_EQ(serve(grid, c.id, c.members), c.ack) << c.what;
        EXPECT_EQ(sqlite3(c.check), c.expected) << c.what;
    }
    // Each answer came after every request the camera thread was sent: it heard only of this node's.
    EXPECT_EQ(seen(camera, CAMMSG_RenamePhoto), 1u);
    EXPECT_EQ(seen(camera, CAMMSG_Delete), 1u);
    EXPECT_FALSE(m_home.dir().exists("shoot/B_2.jpg"));
}

} // namespace photo_actions_tests
