/*
 * Checks how the grid takes camera descriptions into the SQLite catalogue and how it writes
 * cameras and photos back out as messages. Most tests hand a JSON description to apply(), which
 * turns it into a message and passes it to grid_apply_camera; the outcome is then read with plain
 * SQL, from grid.camera_stats_dirty and from the captured log. Two tests compare bytes instead:
 * the same values go through the camera side's own writer and through the grid's, and both
 * messages must be equal. Within a test each description works on the rows the earlier ones left,
 * so the order of the calls matters, and the dirty flag is cleared before a call whose
 * announcement is judged.
 */
#include "qm/grid/gridcamera.h"

#include "grid_fixture.h"
#include "qm/camera/camera.h"
#include "qm/camera/camerafields.h"
#include "qm/camera/cameramessages.h"
#include "qm/core/json.h"
#include "qm/core/path.h"
#include "qm/core/stringarray.h"
#include "qm/grid/gridactions.h"
#include "qm/grid/gridfields.h"
#include "qm/schema/schema_context.h"
#include "support/fakeclock.h"
#include "support/logcapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace qm;
using namespace qm::test;

namespace {

// CAMERAUPDATEFLAG_Metadata is left out on purpose: only grid_write_camera writes that group, so a
// byte comparison with camera_write could not hold with it.
constexpr u32 k_all_groups =
    CAMERAUPDATEFLAG_Status | CAMERAUPDATEFLAG_Identity | CAMERAUPDATEFLAG_Battery | CAMERAUPDATEFLAG_Clock |
    CAMERAUPDATEFLAG_Autofocus | CAMERAUPDATEFLAG_Liveview | CAMERAUPDATEFLAG_Video | CAMERAUPDATEFLAG_Bulb |
    CAMERAUPDATEFLAG_MirrorLockup | CAMERAUPDATEFLAG_ShutterButton | CAMERAUPDATEFLAG_PowerZoom |
    CAMERAUPDATEFLAG_Cards | CAMERAUPDATEFLAG_PropertyValue | CAMERAUPDATEFLAG_PropertyRange;
// One bit for each property type, counted from bit 0: with three properties this would be (1 << 3)
// - 1 = 7, binary 111. The shift needs CAMERA_NUM_PROPERTIES to stay below the 32 bits of a u32.
constexpr u32 k_all_properties = (1u << CAMERA_NUM_PROPERTIES) - 1;

// A camera with a value in every field the grid stores.
void fill_camera(camera_t& c) {
    // Init comes first because the string copies below write into fields it sets up; the caller
    // releases them with camera_free.
    camera_init(c);
    string_copy_cstr(c.make, "Canon");
    string_copy_cstr(c.model, "EOS R5");
    string_copy_cstr(c.serial, "4711");
    // Built from the three strings above, so it has to follow them. The result here is "Canon|EOS
    // R5|4711", which the metadata check expects as CameraKey.
    camera_make_key(c.key, c.serial, c.make, c.model);
    c.status = CAMERASTATUS_Busy;
    c.num_cards = 2;
    c.batch_num = 7;
    // A negative offset, so that the way through the catalogue has to keep the sign.
    c.clock_offset = -1234;
    c.download_rate = 31.5f;
    c.num_photos_taken = 11;
    c.num_photos_failed = 1;
    c.num_downloads_complete = 10;
    c.num_downloads_failed = 2;
    c.num_autofocus = 5;
    c.photos_per_capture = 2;
    c.autofocus = {true, false, true};
    c.battery = {POWERSOURCE_Battery, 64};
    c.liveview.is_supported = c.liveview.zoom_is_supported = c.liveview.focus_is_supported = true;
    c.liveview.is_enabled = true;
    c.liveview.num_frames = 900;
    c.liveview.fps = 25;
    c.liveview.video_fps = 30;
    c.liveview.sensor_width = 6000;
    c.liveview.sensor_height = 4000;
    // Fractions such as 0.1f have no exact binary form. Any rounding on the way through the
    // database would change their bits and fail the byte comparison.
    c.liveview.sensor_region.set(0.1f, 0.2f, 0.9f, 0.8f);
    c.liveview.af_region.set(0.4f, 0.45f, 0.6f, 0.55f);
    c.video = {true, true, false, 4200};
    c.bulb = {true, true, false};
    c.mirror_lockup = {true, true, false};
    c.shutterbutton = {true, SHUTTERBUTTON_Half};
    c.powerzoom.is_supported = true;
    c.powerzoom.position = 40;
    c.powerzoom.target = 55;
    // Each property gets values of its own, so a mix-up between two types shows. For n = 2 the
    // range is v2, w2, the value is w2 and the property is writeable; for n = 3 the range is v3,
    // w3, but the value is empty and it is not writeable.
    for (u32 n = 0; n < CAMERA_NUM_PROPERTIES; ++n) {
        cameraproperty_t& p = c.properties[n];
        p.is_writeable = n % 2 == 0;
        const std::string a = "v" + std::to_string(n), b = "w" + std::to_string(n);
        stringarray_append(p.range, string_make(a.c_str()));
        stringarray_append(p.range, string_make(b.c_str()));
        // Property 3 keeps a range while its value is empty, which covers a setting that has
        // choices but no current value.
        string_copy_cstr(p.value, n == 3 ? "" : b.c_str());
    }
}

// A finished CameraUpdated message of one writer, as bytes.
template <typename Write> std::string message_bytes(msgbuilder_t& builder, Write write) {
    // The lock is held from here until the finished message has been copied. The returned string
    // is independent of the builder, so one builder can make several messages that are compared
    // later.
    msgbuilder_lock(builder);
    msg_t* msg = nullptr;
    // The && chain stops at the first step that fails, so write() runs only inside an object that
    // was begun, and msg is set only when the message was ended.
    const bool ok = msgbuilder_begin(builder, CAMMSG_CameraUpdated, MSGDATATYPE_Object) && write() &&
                    msgbuilder_end(builder, &msg);
    // A failed write gives an empty string instead of reading through msg. Callers must check one
    // side for emptiness, since two failed writers would compare as equal.
    std::string bytes =
        ok ? std::string(reinterpret_cast<const char*>(msg), msg_num_bytes(msg)) : std::string();
    msgbuilder_unlock(builder);
    return bytes;
}

} // namespace

// Adds to the grid fixture a short way to feed a camera description to the grid as if a given node
// had sent it. The sender matters as much as the text: the local node and a peer are allowed
// different changes.
class GridCamera : public GridTest {
protected:
    // Applies a description given as the message JSON form, from `sender`.
    void apply(grid_t& grid, const char* key, const std::string& json, gridnode_t* sender) {
        JsonDocument doc;
        // An ASSERT in this helper leaves only the helper, not the test that called it. After
        // malformed JSON the test goes on with unchanged rows, so the first failure printed is the
        // one to look at.
        ASSERT_TRUE(json_parse(doc, string_make(json.c_str()))) << json;
        msgbuilder_t builder{};
        msgbuilder_init(builder);
        msgbuilder_lock(builder);
        msg_t* msg = msg_from_json(builder, doc);
        ASSERT_NE(msg, nullptr) << json;
        // The key is passed beside the description, which is why the JSON texts in the tests carry
        // no CameraKey. The call comes before the unlock because msg was made in the locked
        // builder.
        grid_apply_camera(grid, string_make(key), sender, msg_data(msg));
        msgbuilder_unlock(builder);
        msgbuilder_term(builder);
    }
};

// The camera goes out through camera_write, into the catalogue through grid_apply_camera and out
// again through grid_write_camera. A field that is dropped, reordered or rounded at any of these
// stops makes the two messages differ.
TEST_F(GridCamera, ACameraTakenIntoTheCatalogueIsWrittenBackWithTheSameBytes) {
    grid_t& grid = openGrid();
    camera_t camera;
    fill_camera(camera);
    msgbuilder_t builder{};
    msgbuilder_init(builder);
    const std::string sent = message_bytes(builder, [&] {
        return camera_write(camera, builder, k_all_groups, k_all_properties, k_all_properties);
    });
    ASSERT_FALSE(sent.empty());

    // Cleared first, so that a true value afterwards can only come from the apply below.
    grid.camera_stats_dirty = false;
    grid_apply_camera(grid, camera.key, grid.local_node,
                      msg_data(reinterpret_cast<const msg_t*>(sent.data())));
    EXPECT_TRUE(grid.camera_stats_dirty) << "the camera was announced";
    // The lookup goes by the camera's key, which the catalogue keeps in the uuid column; the row
    // id it returns is what grid_write_camera takes.
    const CameraId id = SchemaContext().findCameraIdByUuid(camera.key);
    ASSERT_TRUE(id.isValid());

    // The same builder is used again, which is fine because sent holds its own copy of the first
    // message.
    const std::string back = message_bytes(builder, [&] {
        return grid_write_camera(grid, id, builder, k_all_groups, k_all_properties, k_all_properties);
    });
    // The sizes are compared on their own so that a missing field is told apart from a changed
    // value before the two long JSON texts are read.
    EXPECT_EQ(back.size(), sent.size());
    EXPECT_TRUE(back == sent) << "camera_write:\n"
                              << json_text(reinterpret_cast<const msg_t*>(sent.data()))
                              << "\ngrid_write_camera:\n"
                              << json_text(reinterpret_cast<const msg_t*>(back.data()));
    // Some of the settings, read one by one or with the camera's whole description.
    const struct {
        // Bit masks over the property types: whose value is written and whose range is written. In
        // each pair below the ranges are a subset of the values, for example three values (ISO,
        // aperture, quality) with the range of quality alone.
        u32 values, ranges;
    } parts[] = {{1u << CAMERAPROPERTYTYPE_ISO, 0},
                 {1u << CAMERAPROPERTYTYPE_Aperture, 1u << CAMERAPROPERTYTYPE_Aperture},
                 {(1u << CAMERAPROPERTYTYPE_ISO) | (1u << CAMERAPROPERTYTYPE_Aperture) |
                      (1u << CAMERAPROPERTYTYPE_Quality),
                  1u << CAMERAPROPERTYTYPE_Quality},
                 {k_all_properties & ~(1u << CAMERAPROPERTYTYPE_ISO), 1u << CAMERAPROPERTYTYPE_ShutterSpeed}};
    // Both writers get the same two masks, so the grid must leave out exactly the settings that
    // camera_write leaves out, and keep the same order.
    for (const auto& part : parts) {
        const std::string expected = message_bytes(builder, [&] {
            return camera_write(camera, builder,
                                CAMERAUPDATEFLAG_PropertyValue | CAMERAUPDATEFLAG_PropertyRange, part.values,
                                part.ranges);
        });
        const std::string written = message_bytes(builder, [&] {
            return grid_write_camera(grid, id, builder,
                                     CAMERAUPDATEFLAG_PropertyValue | CAMERAUPDATEFLAG_PropertyRange,
                                     part.values, part.ranges);
        });
        EXPECT_TRUE(written == expected) << part.values << "/" << part.ranges << "\n"
                                         << json_text(reinterpret_cast<const msg_t*>(expected.data())) << "\n"
                                         << json_text(reinterpret_cast<const msg_t*>(written.data()));
    }

    // Metadata, which only the grid writes, comes right after the key, from camera_metadata.
    sqlite3("UPDATE camera_metadata SET group_name = 'left', orientation = 'Rotate90', trigger_index = 3");
    // Written without message_bytes because the message is wanted as JSON text; json_text has to
    // read it before the unlock.
    msgbuilder_lock(builder);
    msg_t* msg = nullptr;
    // Cards is asked for along with the metadata to show where the metadata ends: the card count
    // must follow the trigger index directly. Both property masks are 0, so no settings are
    // written.
    ASSERT_TRUE(
        msgbuilder_begin(builder, CAMMSG_CameraUpdated, MSGDATATYPE_Object) &&
        grid_write_camera(grid, id, builder, CAMERAUPDATEFLAG_Metadata | CAMERAUPDATEFLAG_Cards, 0, 0) &&
        msgbuilder_end(builder, &msg));
    const std::string json = json_text(msg);
    msgbuilder_unlock(builder);
    // The closing brace is part of the expected text, so nothing may follow the card count. The
    // name was set neither by fill_camera nor by the UPDATE: a new camera gets its model, "EOS
    // R5", as its name.
    EXPECT_NE(
        json.find("\"CameraSelection\":\"Single\",\"CameraKey\":\"Canon|EOS R5|4711\",\"CameraName\":\"EOS "
                  "R5\",\"CameraGroup\":\"left\",\"CameraOrientation\":\"Rotate90\",\"CameraTriggerIndex\":3,"
                  "\"CameraNumCards\":2}"),
        std::string::npos)
        << json;
    msgbuilder_term(builder);
    camera_free(camera);
}

// Runs a row of descriptions against one camera and checks after each what the row holds, which
// tables were written and whether the camera was announced. Something that is already stored must
// cause neither a write nor an announcement.
TEST_F(GridCamera, ReceivedCamerasChangeOnlyWhatDiffers) {
    PeerThread cameraThread("qm camera");
    grid_t& grid = openGrid();
    // The local node is tied to a real thread, so that a Shoot for a camera of this node has
    // somewhere to arrive and can be counted.
    grid_node_connect(grid, grid.local_node, string_make("thread"), cameraThread.id(), nullptr, nullptr,
                      nullptr);
    // The triggers belong to the database, so they also fire for writes made on the grid's own
    // connection. SQLite fires an UPDATE trigger even when the new values equal the old ones, so
    // an empty writes table means that no row was touched at all.
    sqlite3Script(
        "INSERT INTO nodes (id, address, is_network) VALUES (30, '10.0.0.3', 1);"
        "CREATE TABLE writes (what TEXT);"
        "CREATE TRIGGER w1 AFTER UPDATE ON cameras BEGIN INSERT INTO writes VALUES ('camera'); END;"
        "CREATE TRIGGER w2 AFTER INSERT ON cameras BEGIN INSERT INTO writes VALUES ('camera'); END;"
        "CREATE TRIGGER w3 AFTER UPDATE ON camera_metadata BEGIN INSERT INTO writes VALUES ('metadata'); END;"
        "CREATE TRIGGER w4 AFTER INSERT ON camera_metadata BEGIN INSERT INTO writes VALUES ('metadata'); END;"
        "CREATE TRIGGER w5 AFTER UPDATE ON camera_properties BEGIN INSERT INTO writes VALUES ('property'); "
        "END;"
        "CREATE TRIGGER w6 AFTER INSERT ON camera_properties BEGIN INSERT INTO writes VALUES ('property'); "
        "END;");
    grid_set_local_address(grid, string_make("10.0.0.1"), string_make("tcp://10.0.0.1:54443"));
    gridnode_t* peer = grid_network_node(grid, string_make("10.0.0.3"), true);
    ASSERT_NE(peer, nullptr);
    const char* key = "Canon|EOS R5|1";
    // The CASE turns a missing node into 'none'. A plain NULL would make the whole concatenated
    // text NULL and hide the other columns.
    const std::string camera_sql =
        "SELECT c.status || '|' || CASE WHEN c.node_id > 0 THEN c.node_id ELSE 'none' END "
        "|| '|' || m.make || '|' || m.model || '|' || cm.name || '|' || cm.orientation || "
        "'|' || cm.trigger_index || '|' || c.powersource || '|' || c.battery_level FROM "
        "cameras c JOIN camera_models m ON c.camera_model_id = m.id JOIN camera_metadata cm "
        "ON cm.camera_id = c.id";
    const std::string local = std::to_string(grid.local_node->nodeId.value);
    struct Case {
        const char* name;
        gridnode_t* sender;
        std::string json;
        std::string camera; // the camera's row afterwards
        // Holds each kind of row once, in alphabetical order, since that is how the check below
        // reads the table. "camera,metadata" tells which tables were touched, not how often or
        // which came first.
        const char* writes; // rows written, in order
        bool announced;
        bool shoot = false; // a Shoot of the camera alone reaches this computer's camera thread
    };
    // The cases form one story and cannot be reordered: each starts from the row the one before
    // left. The battery level of 40 appears in every row after the case that sets it, and the
    // trigger index goes from -1 to 4 and then, on the peer's word, to 5. A metadata change is
    // expected to write the camera's row as well, while a power source without its level is
    // dropped whole.
    const Case cases[] = {
        {"a new camera of the local camera thread", grid.local_node,
         "{\"CameraMake\":\"Canon\",\"CameraModel\":\"EOS "
         "R5\",\"CameraSerialNumber\":\"1\",\"CameraStatus\":\"Ready\"}",
         "Ready|" + local + "|Canon|EOS R5|EOS R5|None|-1|Unknown|0", "camera,metadata", true},
        {"nothing new", grid.local_node, "{\"CameraStatus\":\"Ready\",\"CameraModel\":\"EOS R5\"}",
         "Ready|" + local + "|Canon|EOS R5|EOS R5|None|-1|Unknown|0", "", false},
        {"an unknown orientation", grid.local_node, "{\"CameraOrientation\":\"Sideways\"}",
         "Ready|" + local + "|Canon|EOS R5|EOS R5|None|-1|Unknown|0", "", false},
        {"a power source without its level", grid.local_node, "{\"CameraPowersource\":\"Battery\"}",
         "Ready|" + local + "|Canon|EOS R5|EOS R5|None|-1|Unknown|0", "", false},
        {"power source and level", grid.local_node,
         "{\"CameraPowersource\":\"Battery\",\"CameraBatterylevel\":40}",
         "Ready|" + local + "|Canon|EOS R5|EOS R5|None|-1|Battery|40", "camera", true},
        {"a trigger index and an orientation", grid.local_node,
         "{\"CameraTriggerIndex\":4,\"CameraOrientation\":\"Rotate180\"}",
         "Ready|" + local + "|Canon|EOS R5|EOS R5|Rotate180|4|Battery|40", "camera,metadata", true},
        {"a peer claiming a Ready camera of this node changes nothing", peer,
         "{\"NodeKey\":\"10.0.0.3\",\"CameraStatus\":\"Lost\"}",
         "Ready|" + local + "|Canon|EOS R5|EOS R5|Rotate180|4|Battery|40", "", false, true},
        {"a peer's metadata still counts", peer, "{\"NodeKey\":\"10.0.0.3\",\"CameraTriggerIndex\":5}",
         "Ready|" + local + "|Canon|EOS R5|EOS R5|Rotate180|5|Battery|40", "camera,metadata", true, true},
        {"lost here", grid.local_node, "{\"CameraStatus\":\"Lost\"}",
         "Lost|none|Canon|EOS R5|EOS R5|Rotate180|5|Battery|40", "camera", true},
        {"a camera lost here is taken over by the peer that announces it", peer,
         "{\"NodeKey\":\"10.0.0.3\",\"CameraStatus\":\"Ready\"}",
         "Ready|30|Canon|EOS R5|EOS R5|Rotate180|5|Battery|40", "camera", true},
        // Only this computer's camera thread makes a camera this node's: held here on a peer's word,
        // the camera would never again follow its owner's reports.
        {"a peer naming this node as the owner moves the camera nowhere", peer,
         "{\"NodeKey\":\"local\",\"CameraStatus\":\"Ready\"}",
         "Ready|30|Canon|EOS R5|EOS R5|Rotate180|5|Battery|40", "", false},
        {"nor does one naming this node's address", peer, "{\"NodeKey\":\"10.0.0.1\"}",
         "Ready|30|Canon|EOS R5|EOS R5|Rotate180|5|Battery|40", "", false},
        {"a lost camera has no node", peer, "{\"NodeKey\":\"10.0.0.3\",\"CameraStatus\":\"Lost\"}",
         "Lost|none|Canon|EOS R5|EOS R5|Rotate180|5|Battery|40", "camera", true},
        {"a range without a value change", peer,
         "{\"CameraStatus\":\"Lost\",\"CameraPropertyInfo\":[{\"CameraPropertyType\":\"ISO\","
         "\"CameraPropertyValue\":"
         "\"\",\"CameraPropertyIsWriteable\":false,\"CameraPropertyRange\":[\"100\",\"200\"]}]}",
         "Lost|none|Canon|EOS R5|EOS R5|Rotate180|5|Battery|40", "camera,property", true},
        {"the same range again", peer,
         "{\"CameraPropertyInfo\":[{\"CameraPropertyType\":\"ISO\",\"CameraPropertyValue\":\"\","
         "\"CameraPropertyRange\":[\"100\",\"200\"]}]}",
         "Lost|none|Canon|EOS R5|EOS R5|Rotate180|5|Battery|40", "", false},
        {"a setting of an unknown type", peer,
         "{\"CameraPropertyInfo\":[{\"CameraPropertyType\":\"Zoom\",\"CameraPropertyValue\":\"x\"}]}",
         "Lost|none|Canon|EOS R5|EOS R5|Rotate180|5|Battery|40", "", false},
    };
    for (const Case& c : cases) {
        // Empties the record of writes, so that the check sees only what this case caused.
        sqlite3("DELETE FROM writes");
        grid.camera_stats_dirty = false;
        apply(grid, key, c.json, c.sender);
        EXPECT_EQ(sqlite3(camera_sql), c.camera) << c.name;
        // group_concat over no rows gives NULL, which IFNULL turns into the empty text that the
        // cases without a write expect.
        EXPECT_EQ(
            sqlite3("SELECT IFNULL(group_concat(what), '') FROM (SELECT DISTINCT what FROM writes ORDER BY "
                    "what)"),
            c.writes)
            << c.name;
        EXPECT_EQ(grid.camera_stats_dirty, c.announced) << c.name;
        // Shows that the peer's claim did not redirect the camera: a Shoot for it must still go to
        // the thread of this node.
        if (c.shoot) {
            CameraSelection selection;
            selection.mode = CAMERASELECTION_Single;
            selection.cameraId = SchemaContext().findCameraIdByUuid(string_make(key));
            // The count covers the whole test, so it is taken before the Shoot and must grow by
            // exactly one.
            const size_t before = cameraThread.count(MSGTYPE_Request);
            gridtask_shoot(grid, selection, -1, empty_string());
            // The request arrives on another thread, hence the polling. Only after the count has
            // grown is the last message seen looked at.
            EXPECT_TRUE(pollUntil([&] { return cameraThread.count(MSGTYPE_Request) == before + 1; }))
                << c.name;
            EXPECT_EQ(cameraThread.seen().back().msg_id, CAMMSG_Shoot) << c.name;
        }
    }
    // cameraThread ends with this test body, so the local node is disconnected from it first.
    grid_node_disconnect(grid, grid.local_node);
    // The text before the bar is empty because the ISO value is. It is stored as an empty string
    // and not as NULL, which would have made the whole result NULL.
    EXPECT_EQ(sqlite3("SELECT value || '|' || range_json FROM camera_properties WHERE property_type = 'ISO'"),
              "|[\"100\",\"200\"]");
    // However many descriptions came in, from either sender, they all landed on the one camera and
    // the one model.
    EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM cameras"), "1");
    EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM camera_models"), "1");
}

TEST_F(GridCamera, PhotosOnTheCameraFollowItsNodeAndANanRateAlwaysCountsAsChanged) {
    grid_t& grid = openGrid();
    sqlite3Script("INSERT INTO nodes (id, address, is_network) VALUES (30, '10.0.0.3', 1);");
    gridnode_t* peer = grid_network_node(grid, string_make("10.0.0.3"), true);
    apply(grid, "Canon|EOS R5|2",
          "{\"NodeKey\":\"10.0.0.3\",\"CameraMake\":\"Canon\",\"CameraModel\":\"EOS "
          "R5\",\"CameraStatus\":\"Ready\"}",
          peer);
    const std::string id = sqlite3("SELECT id FROM cameras");
    // One photo still on the camera's card and one already saved to disk, both starting at node
    // 30. Only their location differs, so it alone decides which of them follows the camera.
    sqlite3Script("INSERT INTO photos (uuid, camera_id, node_id, location) VALUES ('on card', " + id +
                  ", 30, 'Camera'), ('saved', " + id + ", 30, 'Local Disk');");
    // Absent takes the node away from the camera, just as Lost does in the test above.
    apply(grid, "Canon|EOS R5|2", "{\"CameraStatus\":\"Absent\"}", peer);
    EXPECT_EQ(
        sqlite3("SELECT group_concat(uuid || ':' || CASE WHEN node_id > 0 THEN node_id ELSE 'none' END) FROM "
                "(SELECT * FROM photos ORDER BY id)"),
        "on card:none,saved:30")
        << "a photo still on the camera has no node once the camera has none";

    // The first rate of 1.5 differs from the stored one and is announced; sending 1.5 again is the
    // control that shows an ordinary number settles.
    grid.camera_stats_dirty = false;
    apply(grid, "Canon|EOS R5|2", "{\"CameraDownloadRate\":1.5}", peer);
    EXPECT_TRUE(grid.camera_stats_dirty);
    grid.camera_stats_dirty = false;
    apply(grid, "Canon|EOS R5|2", "{\"CameraDownloadRate\":1.5}", peer);
    EXPECT_FALSE(grid.camera_stats_dirty) << "the same rate is no change";

    // The JSON form has no NaN: build the description directly.
    msgbuilder_t builder{};
    msgbuilder_init(builder);
    // Round 0 replaces 1.5, which would be a change under any comparison. Round 1 sends NaN once
    // more: NaN is unequal to everything, itself included, so it must be announced again.
    for (int round = 0; round < 2; ++round) {
        msgbuilder_lock(builder);
        msg_t* msg = nullptr;
        ASSERT_TRUE(msgbuilder_begin(builder, CAMMSG_CameraUpdated, MSGDATATYPE_Object) &&
                    msgbuilder_add_f32(builder, CAMFIELD_CameraDownloadRate, std::nanf("")) &&
                    msgbuilder_end(builder, &msg));
        grid.camera_stats_dirty = false;
        grid_apply_camera(grid, string_make("Canon|EOS R5|2"), peer, msg_data(msg));
        msgbuilder_unlock(builder);
        EXPECT_TRUE(grid.camera_stats_dirty) << "round " << round << ": NaN counts as changed";
    }
    msgbuilder_term(builder);
}

// Fills a photo_t and a PhotoRecord with the same values and expects photo_write and
// grid_write_photo to give the same bytes. A field added to one writer has to be added to the
// other, and to both sides here.
TEST_F(GridCamera, APhotoRowIsWrittenAsThePhotoRecordIs) {
    grid_t& grid = openGrid();
    struct Case {
        const char* name;
        bool extras; // name, file name, hash, barcode and scan flag set
        BackupStatus backup;
    };
    // The first case leaves the optional fields as the initialisers set them, so it compares how
    // the two writers treat unset values. The last one combines filled fields with a backup status
    // that is not set.
    const Case cases[] = {{"plain", false, BACKUPSTATUS_None},
                          {"everything", true, BACKUPSTATUS_Complete},
                          {"no backup status", true, PHOTO_BACKUPSTATUS_NotSet}};
    msgbuilder_t builder{};
    msgbuilder_init(builder);
    for (const Case& c : cases) {
        photo_t photo;
        photo_init(photo);
        PhotoRecord row;
        // Sets one text on both sides at once, so that the two cannot drift apart through a typing
        // slip in the test.
        auto both = [&](string_t& field, String& column, const char* value) {
            string_copy_cstr(field, value);
            column = value;
        };
        both(photo.key, row.uuid, "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
        both(photo.owner, row.owner, "Canon|EOS R5|1");
        both(photo.original_name, row.original_name, "IMG_0001.CR3");
        both(photo.original_path, row.original_path, "/DCIM/100CANON/IMG_0001.CR3");
        both(photo.computed_name, row.computed_name, "Shoot_0001");
        both(photo.date_captured, row.date_captured, "2026-12-13 18:00:00");
        both(photo.origin, row.origin, "ui");
        both(photo.aperture, row.aperture, "f/8");
        both(photo.shutter_speed, row.shutter_speed, "1/125");
        both(photo.iso, row.iso, "100");
        both(photo.focal_length, row.focal_length, "50mm");
        both(photo.session_name, row.session_name, "Session");
        both(photo.persistent_id, row.persistent_id, "0x0001");
        photo.location = row.location = PHOTOLOCATION_LocalDisk;
        photo.format = row.format = IMAGEFORMAT_Raw;
        photo.orientation = row.orientation = ORIENTATION_Rotate90;
        photo.width = row.width = 8192;
        photo.height = row.height = 5464;
        // The two structures name this field differently, filesize and num_bytes, but it must come
        // out as the same message field.
        photo.filesize = row.num_bytes = 45000000;
        photo.is_hidden = row.is_hidden = true;
        photo.sequence_num = row.sequence_num = 12;
        photo.batch_num = row.batch_num = 3;
        photo.session_num = row.session_num = 2;
        // 0x10001 is 65537, one bit more than 16 bits can hold, so a writer that cut the id short
        // would be noticed.
        photo.storage_id = row.storage_id = 0x10001;
        photo.rating = 4;
        row.rating = 4;
        photo.backup_status = row.backup_status = c.backup;
        if (c.extras) {
            both(photo.name, row.name, "Shoot_0001_A");
            // The file name is set through filepath_set and not as a plain string, so it cannot go
            // through the helper above.
            filepath_set(photo.filename, "/shots/Shoot_0001_A.CR3");
            row.filename = "/shots/Shoot_0001_A.CR3";
            both(photo.hash, row.hash, "0A1B2C3D");
            both(photo.barcode_info, row.barcode_info, "SKU-1");
            both(photo.barcode_format, row.barcode_format, "QRCode");
            photo.barcode_location.set(0.1f, 0.2f, 0.3f, 0.4f);
            row.barcode_location.set(0.1f, 0.2f, 0.3f, 0.4f);
            photo.is_scanned = row.is_scanned = true;
        }
        // message_bytes puts a CameraUpdated header on both messages although they describe a
        // photo. That does no harm here, because the header is the same on both sides and only the
        // photo's fields can differ.
        const std::string expected = message_bytes(builder, [&] { return photo_write(photo, builder); });
        const std::string got = message_bytes(builder, [&] { return grid_write_photo(grid, builder, row); });
        // Without this check two writers that both failed would each give an empty string and pass
        // as equal.
        EXPECT_FALSE(expected.empty()) << c.name;
        EXPECT_TRUE(got == expected) << c.name << "\n"
                                     << json_text(reinterpret_cast<const msg_t*>(expected.data())) << "\n"
                                     << json_text(reinterpret_cast<const msg_t*>(got.data()));
        photo_free(photo);
    }
    msgbuilder_term(builder);
}

TEST_F(GridCamera, ANewCameraWithoutMakeAndModelIsNotStored) {
    grid_t& grid = openGrid();
    grid.camera_stats_dirty = false;
    // The key contains a make, but the description gives only the model. The grid does not take
    // the missing make out of the key, so there is nothing to store the camera under.
    apply(grid, "Nikon|Z9|5", "{\"CameraStatus\":\"Ready\",\"CameraModel\":\"Z9\"}", grid.local_node);
    EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM cameras"), "0");
    // A refused camera must not leave a model row behind either.
    EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM camera_models"), "0");
    EXPECT_FALSE(grid.camera_stats_dirty) << "nothing stored, nothing announced";
    // The same key with both fields is stored, so the earlier refusal leaves no mark on the
    // camera.
    apply(grid, "Nikon|Z9|5", "{\"CameraStatus\":\"Ready\",\"CameraMake\":\"Nikon\",\"CameraModel\":\"Z9\"}",
          grid.local_node);
    EXPECT_EQ(
        sqlite3("SELECT c.uuid || '|' || m.make || '|' || m.model || '|' || c.status FROM cameras c JOIN "
                "camera_models m ON c.camera_model_id = m.id"),
        "Nikon|Z9|5|Nikon|Z9|Ready");
    EXPECT_TRUE(grid.camera_stats_dirty);
}

// A peer's camera key reaches the log escaped, so it cannot start a line of its own, and a peer that
// keeps sending such cameras writes one warning a minute and then their count; this node's own
// camera thread is warned about every time.
TEST_F(GridCamera, APeersCameraWithoutMakeIsWarnedAboutEscapedAndOnceAMinute) {
    // Created before the grid does any work, so that the one-minute limit on warnings runs on this
    // clock and the test can move it forward without waiting.
    FakeClock clock;
    grid_t& grid = openGrid();
    gridnode_t* peer = grid_network_node(grid, string_make("10.0.0.2"), true);
    ASSERT_NE(peer, nullptr);
    LogCapture log(LOGCATEGORY_Camera, LOGLEVEL_Warning);
    // Of these 1000 refusals the first is written and 999 are held back, which is the number the
    // summary must give a minute later.
    for (int i = 0; i < 1000; ++i)
        apply(grid, "x\n[Error] forged line", "{\"CameraStatus\":\"Ready\"}", peer);
    // The doubled backslash stands for the four characters \x0a in the log: the line feed in the
    // key comes out as text instead of ending the line.
    const std::string warning = "GRID camera without make and model not stored: x\\x0a[Error] forged line";
    EXPECT_EQ(log.count(LOGLEVEL_Warning, warning), 1u) << log.text();
    EXPECT_EQ(log.lines().size(), 1u) << "one line, and no forged one\n" << log.text();

    // A full minute passes, so the next refusal writes two lines: the count of those held back,
    // and then its own warning again, which brings the total for that warning to 2.
    clock.advance(1, TimeUnit::Minutes);
    apply(grid, "x\n[Error] forged line", "{\"CameraStatus\":\"Ready\"}", peer);
    EXPECT_EQ(log.count(LOGLEVEL_Warning,
                        "GRID cameras without make and model: 999 more from 10.0.0.2 in the last minute"),
              1u)
        << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Warning, warning), 2u) << log.text();

    log.clear();
    // The local node has no such limit: three refusals, three warnings.
    for (int i = 0; i < 3; ++i)
        apply(grid, "Nikon|Z9|5", "{\"CameraStatus\":\"Ready\"}", grid.local_node);
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "GRID camera without make and model not stored: Nikon|Z9|5"), 3u)
        << log.text();
    EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM cameras"), "0");
}

TEST_F(GridCamera, ASettingsListOfValuesLongerThanAnyCameraDescribesIsNotTaken) {
    grid_t& grid = openGrid();
    gridnode_t* peer = grid_network_node(grid, string_make("10.0.0.3"), true);
    ASSERT_NE(peer, nullptr);
    LogCapture log(LOGCATEGORY_Camera, LOGLEVEL_Warning);
    // A peer's description of its camera whose ISO setting lists `count` values, each `value`.
    auto description = [](size_t count, const std::string& value) {
        // Everything but the list is a valid description, so only the length of the list can
        // decide whether it is taken.
        std::string json =
            "{\"CameraMake\":\"Canon\",\"CameraModel\":\"EOS R5\",\"CameraSerialNumber\":\"1\","
            "\"CameraStatus\":\"Ready\",\"NodeKey\":\"10.0.0.3\",\"CameraPropertyInfo\":[{"
            "\"CameraPropertyType\":\"ISO\",\"CameraPropertyValue\":\"" +
            value + "\",\"CameraPropertyRange\":[";
        // The comma goes in front of every value but the first: two values of 100 give
        // ["100","100"].
        for (size_t i = 0; i < count; ++i)
            json += (i ? ",\"" : "\"") + value + "\"";
        return json + "]}]}";
    };
    // Reads the length of the stored list instead of its text, which would have tens of thousands
    // of entries.
    const std::string iso = "SELECT value || '|' || json_array_length(range_json) FROM camera_properties "
                            "WHERE property_type = 'ISO'";
    // The most values a PTP enumeration can carry are taken.
    apply(grid, "Canon|EOS R5|1", description(65535, "100"), peer);
    // 65535 is the largest number a 16-bit count can hold. Such a list is stored whole and causes
    // no warning.
    EXPECT_EQ(sqlite3(iso), "100|65535");
    EXPECT_EQ(log.lines().size(), 0u) << log.text();
    // One more is a list no camera sends: the value is taken, the list is not.
    apply(grid, "Canon|EOS R5|1", description(65536, "200"), peer);
    // The new value 200 stands beside the old list of 65535 entries: the range that is too long is
    // skipped and leaves the stored one as it was, while the rest of the description still counts.
    EXPECT_EQ(sqlite3(iso), "200|65535");
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "camera setting's values not taken: ISO (65536 values)"), 1u)
        << log.text();
}

// Goes straight to the schema without a grid. updateCameraState is given a record in which
// everything has changed, and may write the state but not the columns that say which camera this
// is and where it belongs.
TEST_F(GridCamera, AStateUpdateLeavesKeySerialModelAndNodeAlone) {
    sqlite3Script("INSERT INTO camera_models (id, make, model) VALUES (1, 'Canon', 'EOS R5');"
                  "INSERT INTO nodes (id, address, is_network) VALUES (4, '10.0.0.4', 1);"
                  "INSERT INTO cameras (id, camera_model_id, uuid, serial_number, status, node_id) VALUES "
                  "(1, 1, 'Canon|EOS R5|1', '1', 'Ready', 4);");
    const SchemaContext schema;
    CameraRecord camera = schema.getCamera(CameraId(1));
    // These four changes have to be ignored; the final query must still show the key, the serial
    // number, model 1 and node 4 from the INSERT.
    camera.uuid = "other";
    camera.serial_number = "2";
    camera.camera_model_id = CameraModelId(9);
    camera.node_id = NodeId(8);
    camera.status = CAMERASTATUS_Busy;
    camera.battery_level = 33;
    // Quarters have an exact binary form, so SQLite prints 0.25 and 1.0 and the result can be
    // compared as text.
    camera.liveview_af_region.set(0.25f, 0.5f, 0.75f, 1.0f);
    DbTransaction transaction = schema.beginTransaction();
    // Returns the id of the camera it updated. The change becomes visible to the query below only
    // through the commit that follows.
    EXPECT_EQ(schema.updateCameraState(transaction, camera), CameraId(1));
    ASSERT_TRUE(transaction.commit());
    EXPECT_EQ(
        sqlite3("SELECT uuid || '|' || serial_number || '|' || camera_model_id || '|' || node_id || '|' || "
                "status || '|' || battery_level || '|' || liveview_af_region_left || '|' || "
                "liveview_af_region_bottom FROM cameras"),
        "Canon|EOS R5|1|1|1|4|Busy|33|0.25|1.0");
}

// Makes the catalogue refuse the update and checks that the camera, its photos and the
// announcement stay in step: either all of them change or none does.
TEST_F(GridCamera, ACameraWhoseRowsCannotBeStoredIsNotAnnouncedAndItsPhotosStay) {
    grid_t& grid = openGrid();
    sqlite3Script("INSERT INTO nodes (id, address, is_network) VALUES (30, '10.0.0.3', 1);");
    gridnode_t* peer = grid_network_node(grid, string_make("10.0.0.3"), true);
    apply(grid, "Canon|EOS R5|2",
          "{\"NodeKey\":\"10.0.0.3\",\"CameraMake\":\"Canon\",\"CameraModel\":\"EOS "
          "R5\",\"CameraStatus\":\"Ready\"}",
          peer);
    const std::string id = sqlite3("SELECT id FROM cameras");
    // The trigger is added after the camera was stored and makes each UPDATE of cameras fail from
    // here on. Photos may still be updated, so a photo that lost its node would show that the grid
    // went on after the failure.
    sqlite3Script(
        "INSERT INTO photos (uuid, camera_id, node_id, location) VALUES ('on card', " + id +
        ", 30, 'Camera');"
        "CREATE TRIGGER refuse BEFORE UPDATE ON cameras BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    grid.camera_stats_dirty = false;
    // Had it been stored, Lost would have taken node 30 from the camera and from the photo on its
    // card.
    apply(grid, "Canon|EOS R5|2", "{\"CameraStatus\":\"Lost\"}", peer);
    EXPECT_FALSE(grid.camera_stats_dirty) << "nothing was stored, so nothing is announced";
    EXPECT_EQ(sqlite3("SELECT status || '|' || node_id FROM cameras"), "Ready|30");
    EXPECT_EQ(sqlite3("SELECT node_id FROM photos"), "30") << "the photo stays with the camera's stored node";
}

// Camera rows stay for good and the grid's statistics and warnings read them all, so another
// computer's word makes a new camera only while the catalogue holds fewer than GRID_MAX_CAMERAS (one
// warning until one can be made again). Cameras already known still follow their peers, and this
// computer's camera thread always has its cameras stored.
TEST_F(GridCamera, AnotherComputerMakesNoNewCameraOnceTheCatalogueHoldsTheMost) {
    grid_t& grid = openGrid();
    sqlite3Script("INSERT INTO nodes (id, address, is_network) VALUES (30, '10.0.0.3', 1);");
    gridnode_t* peer = grid_network_node(grid, string_make("10.0.0.3"), true);
    ASSERT_NE(peer, nullptr);
    // One camera short of the most.
    sqlite3Script("INSERT INTO camera_models (id, make, model) VALUES (1, 'Canon', 'EOS R5');"
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                  std::to_string(GRID_MAX_CAMERAS - 1) +
                  ") INSERT INTO cameras (camera_model_id, uuid, serial_number) "
                  "SELECT 1, 'Canon|EOS R5|' || i, i FROM n;"
                  "INSERT INTO camera_metadata (camera_id, name) SELECT id, 'EOS R5' FROM cameras;");
    const std::string all = std::to_string(GRID_MAX_CAMERAS);
    // Gives a complete description, with make, model and a name, so that a refusal can only come
    // from the full catalogue.
    const auto described = [](const char* make, const char* model) {
        return std::string("{\"NodeKey\":\"10.0.0.3\",\"CameraStatus\":\"Ready\",\"CameraMake\":\"") + make +
               "\",\"CameraModel\":\"" + model + "\",\"CameraName\":\"x\"}";
    };
    LogCapture log(LOGCATEGORY_Camera, LOGLEVEL_Warning);
    // The script left GRID_MAX_CAMERAS - 1 rows, so this camera takes the last free place and must
    // not cause a warning.
    apply(grid, "Nikon|Z9|1", described("Nikon", "Z9"), peer);
    EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM cameras"), all) << "the last camera that fits is stored";
    // 39 more new cameras, each with a key and model of its own. All are refused, but only the
    // first of them, Z2, is named in the log.
    for (int n = 2; n <= 40; ++n) {
        const std::string key = "Nikon|Z" + std::to_string(n) + "|" + std::to_string(n);
        const std::string model = "Z" + std::to_string(n);
        apply(grid, key.c_str(), described("Nikon", model.c_str()), peer);
    }
    EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM cameras"), all) << "a full catalogue takes no new camera";
    // The two models are the EOS R5 from the script and the Z9 that still fitted; none of the
    // refused cameras added one.
    EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM camera_models"), "2") << "nor its model";
    EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM camera_metadata"), all) << "nor its name";
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "GRID camera not stored: the catalogue holds " + all +
                                              " cameras already: Nikon|Z2|2"),
              1u)
        << log.text();
    EXPECT_EQ(log.lines().size(), 1u) << "warned once\n" << log.text();

    // One of the rows made by the script. The description needs no make or model because the
    // camera is already known, and following it adds no row.
    apply(grid, "Canon|EOS R5|7", "{\"NodeKey\":\"10.0.0.3\",\"CameraStatus\":\"Ready\"}", peer);
    EXPECT_EQ(sqlite3("SELECT status || '|' || node_id FROM cameras WHERE uuid = 'Canon|EOS R5|7'"),
              "Ready|30")
        << "a known camera still follows its peer";

    // The local camera is stored past the limit, so the catalogue now holds GRID_MAX_CAMERAS + 1
    // cameras.
    apply(grid, "Sony|A1|1", "{\"CameraStatus\":\"Ready\",\"CameraMake\":\"Sony\",\"CameraModel\":\"A1\"}",
          grid.local_node);
    EXPECT_EQ(sqlite3("SELECT status FROM cameras WHERE uuid = 'Sony|A1|1'"), "Ready")
        << "this computer's own camera is always stored";

    // Once there is room again, a new camera from the peer is stored, and a full catalogue is warned
    // about again.
    sqlite3Script("DELETE FROM cameras WHERE uuid IN ('Canon|EOS R5|1', 'Canon|EOS R5|2');");
    // Two rows were deleted from GRID_MAX_CAMERAS + 1, which leaves one free place. Z2, refused
    // before, now takes it, and that success allows the next warning.
    apply(grid, "Nikon|Z2|2", described("Nikon", "Z2"), peer);
    EXPECT_EQ(sqlite3("SELECT status FROM cameras WHERE uuid = 'Nikon|Z2|2'"), "Ready");
    // The catalogue is full again, so Z3 is refused once more, this time with a warning that names
    // it.
    apply(grid, "Nikon|Z3|3", described("Nikon", "Z3"), peer);
    EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM cameras WHERE uuid = 'Nikon|Z3|3'"), "0");
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "GRID camera not stored: the catalogue holds " + all +
                                              " cameras already: Nikon|Z3|3"),
              1u)
        << log.text();
    // Two lines for the whole test, one for each time the catalogue became full for the peer;
    // neither the known camera nor the local one added any.
    EXPECT_EQ(log.lines().size(), 2u) << log.text();
}
