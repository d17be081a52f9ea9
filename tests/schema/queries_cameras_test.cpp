// Camera and barcode queries through the schema context: the full camera record, the three ways of
// writing a camera, the finders, the barcode's display text and conflicts, and the column lists of
// the long tables against the schema itself.

#include "qm/schema/queries_barcodes.h"
#include "qm/schema/queries_cameras.h"
#include "qm/schema/queries_nodes.h"
#include "qm/schema/queries_photos.h"
#include "schema/queries_fixture.h"

#include <algorithm>

namespace qm::test {
namespace {

using CameraQueriesTest = QueriesTest;
using BarcodeQueriesTest = QueriesTest;

// Builds a camera in which neighbouring columns can be told apart. The counters carry different
// numbers, and each flag is the opposite of the flag before it, so binding or reading two adjacent
// columns in the wrong order changes the result. When a column is added, extend this function and
// expect_same_camera together, keeping the alternation. The id is left unset because the database
// assigns it.
CameraRecord full_camera(const char* key, CameraModelId model) {
    CameraRecord c;
    c.camera_model_id = model;
    c.uuid = key;
    // The leading zero matters: if the serial number were ever handled as a number, 0123 would
    // come back as 123.
    c.serial_number = "0123";
    c.status = CAMERASTATUS_Busy;
    c.batch_num = 5;
    // Negative and not a whole number of seconds (two hours and 3 ms), so losing the sign or
    // rounding to seconds would be noticed.
    c.offset_from_localtime_ms = -7200003;
    // This is 2 to the power 20 plus one half, which a float holds exactly, so the round trip can
    // be compared for equality.
    c.download_rate = 1048576.5f;
    c.num_photos_taken = 8;
    c.num_photos_failed = 9;
    c.num_downloads_complete = 10;
    c.num_downloads_failed = 11;
    c.num_autofocus = 12;
    c.photos_per_capture = 13;
    c.num_cards = 14;
    c.capture_is_supported = true;
    c.capture_is_enabled = false;
    c.capture_is_pending = true;
    c.autofocus_is_supported = false;
    c.autofocus_is_pending = true;
    c.autofocus_is_focused = false;
    c.powersource = POWERSOURCE_Battery;
    c.battery_level = 77;
    c.video_is_supported = true;
    c.video_is_enabled = false;
    c.video_is_pending = true;
    // Larger than 32 bits can hold, so a narrower bind or read anywhere on the way would change
    // it.
    c.video_elapsed_ms = 123456789012LL;
    c.bulb_is_supported = false;
    c.bulb_is_enabled = true;
    c.bulb_is_pending = false;
    c.mirrorlockup_is_supported = true;
    c.mirrorlockup_is_enabled = false;
    c.mirrorlockup_is_up = true;
    c.shutterbutton_is_supported = false;
    c.shutterbutton_state = SHUTTERBUTTON_Half;
    c.powerzoom_is_supported = true;
    c.powerzoom_is_pending = false;
    c.powerzoom_position = 37;
    c.powerzoom_target = 38;
    c.liveview_is_supported = true;
    c.liveview_is_zoom_supported = false;
    c.liveview_is_dof_supported = true;
    c.liveview_is_focus_supported = false;
    c.liveview_is_enabled = true;
    c.liveview_is_zoom_enabled = false;
    c.liveview_is_dof_enabled = true;
    c.liveview_num_frames = 46;
    c.liveview_fps = 47;
    c.liveview_videofps = 48;
    c.liveview_sensor_width = 49;
    c.liveview_sensor_height = 50;
    // The eight edges of the two rectangles all differ and are sums of powers of two, for example
    // 0.875 = 1/2 + 1/4 + 1/8. Floats hold them exactly, and a swapped edge or a swapped rectangle
    // cannot pass unnoticed.
    c.liveview_sensor_region = Rect2::fromEdges(0.5f, 0.25f, 0.75f, 0.875f);
    c.liveview_af_region = Rect2::fromEdges(0.0625f, 0.125f, 0.1875f, 0.3125f);
    c.node_id = NodeId(59);
    return c;
}

// Compares the stored fields one by one but leaves out the id, because the expected record is
// built by hand and has none. Tests that care about the id check it separately.
void expect_same_camera(const CameraRecord& a, const CameraRecord& b) {
    QM_EXPECT_FIELD(a, b, camera_model_id);
    QM_EXPECT_TEXT(a, b, uuid);
    QM_EXPECT_TEXT(a, b, serial_number);
    QM_EXPECT_FIELD(a, b, status);
    QM_EXPECT_FIELD(a, b, batch_num);
    QM_EXPECT_FIELD(a, b, offset_from_localtime_ms);
    QM_EXPECT_FIELD(a, b, download_rate);
    QM_EXPECT_FIELD(a, b, num_photos_taken);
    QM_EXPECT_FIELD(a, b, num_photos_failed);
    QM_EXPECT_FIELD(a, b, num_downloads_complete);
    QM_EXPECT_FIELD(a, b, num_downloads_failed);
    QM_EXPECT_FIELD(a, b, num_autofocus);
    QM_EXPECT_FIELD(a, b, photos_per_capture);
    QM_EXPECT_FIELD(a, b, num_cards);
    QM_EXPECT_FIELD(a, b, capture_is_supported);
    QM_EXPECT_FIELD(a, b, capture_is_enabled);
    QM_EXPECT_FIELD(a, b, capture_is_pending);
    QM_EXPECT_FIELD(a, b, autofocus_is_supported);
    QM_EXPECT_FIELD(a, b, autofocus_is_pending);
    QM_EXPECT_FIELD(a, b, autofocus_is_focused);
    QM_EXPECT_FIELD(a, b, powersource);
    QM_EXPECT_FIELD(a, b, battery_level);
    QM_EXPECT_FIELD(a, b, video_is_supported);
    QM_EXPECT_FIELD(a, b, video_is_enabled);
    QM_EXPECT_FIELD(a, b, video_is_pending);
    QM_EXPECT_FIELD(a, b, video_elapsed_ms);
    QM_EXPECT_FIELD(a, b, bulb_is_supported);
    QM_EXPECT_FIELD(a, b, bulb_is_enabled);
    QM_EXPECT_FIELD(a, b, bulb_is_pending);
    QM_EXPECT_FIELD(a, b, mirrorlockup_is_supported);
    QM_EXPECT_FIELD(a, b, mirrorlockup_is_enabled);
    QM_EXPECT_FIELD(a, b, mirrorlockup_is_up);
    QM_EXPECT_FIELD(a, b, shutterbutton_is_supported);
    QM_EXPECT_FIELD(a, b, shutterbutton_state);
    QM_EXPECT_FIELD(a, b, powerzoom_is_supported);
    QM_EXPECT_FIELD(a, b, powerzoom_is_pending);
    QM_EXPECT_FIELD(a, b, powerzoom_position);
    QM_EXPECT_FIELD(a, b, powerzoom_target);
    QM_EXPECT_FIELD(a, b, liveview_is_supported);
    QM_EXPECT_FIELD(a, b, liveview_is_zoom_supported);
    QM_EXPECT_FIELD(a, b, liveview_is_dof_supported);
    QM_EXPECT_FIELD(a, b, liveview_is_focus_supported);
    QM_EXPECT_FIELD(a, b, liveview_is_enabled);
    QM_EXPECT_FIELD(a, b, liveview_is_zoom_enabled);
    QM_EXPECT_FIELD(a, b, liveview_is_dof_enabled);
    QM_EXPECT_FIELD(a, b, liveview_num_frames);
    QM_EXPECT_FIELD(a, b, liveview_fps);
    QM_EXPECT_FIELD(a, b, liveview_videofps);
    QM_EXPECT_FIELD(a, b, liveview_sensor_width);
    QM_EXPECT_FIELD(a, b, liveview_sensor_height);
    QM_EXPECT_RECT(a, b, liveview_sensor_region);
    QM_EXPECT_RECT(a, b, liveview_af_region);
    QM_EXPECT_FIELD(a, b, node_id);
}

// Adds two camera models to the database so that a test can tell a replaced model id from a kept
// one. Tests write cameras through upsert, which commits each one before returning.
class CameraFixture : public QueriesTest {
protected:
    void SetUp() override {
        QueriesTest::SetUp();
        SchemaContext schema;
        DbTransaction transaction = schema.beginTransaction();
        m_model = schema.insertCameraModel(transaction, String("Canon.Inc"), String("Canon EOS R5"));
        m_otherModel = schema.insertCameraModel(transaction, String("Nikon Corporation"), String("Z 9"));
        // A fatal failure here makes GoogleTest skip the test body, so no test runs without its
        // models.
        ASSERT_TRUE(transaction.commit());
        ASSERT_TRUE(m_model.isValid());
    }
    // Each call uses its own context and transaction and commits before it returns, so later raw
    // SQL and other contexts see the row.
    CameraId upsert(const CameraRecord& camera) {
        SchemaContext schema;
        DbTransaction transaction = schema.beginTransaction();
        const CameraId id = schema.upsertCamera(transaction, camera);
        // The ASSERT macros return without a value and so cannot be used in a function that
        // returns an id; hence EXPECT.
        EXPECT_TRUE(transaction.commit());
        return id;
    }
    CameraModelId m_model, m_otherModel;
};

TEST_F(CameraFixture, FullRecordRoundTripsExactlyThroughEveryReader) {
    const CameraRecord camera = full_camera("Canon.Inc|Canon EOS R5|123", m_model);
    const CameraId id = upsert(camera);
    ASSERT_TRUE(id.isValid());
    // The photo gets id 1 as the first row of its table, and the finder by photo below relies on
    // that.
    sqlExec("INSERT INTO photos (uuid, camera_id) VALUES ('p1', " + std::to_string(id.value) + ");");

    SchemaContext schema;
    const CameraRecord back = schema.getCamera(id);
    EXPECT_EQ(back.id, id);
    // One expected record serves all three full readers: by id, by key and by photo. A reader
    // whose column list or joins differ from the others would fail on its own line.
    expect_same_camera(back, camera);
    expect_same_camera(schema.findCameraByKey(String("Canon.Inc|Canon EOS R5|123")), camera);
    expect_same_camera(schema.findCameraByPhotoId(PhotoId(1)), camera);
    EXPECT_EQ(schema.findCameraIdByUuid(String("Canon.Inc|Canon EOS R5|123")), id);
    EXPECT_EQ(text(schema.getCameraKeyById(id)), "Canon.Inc|Canon EOS R5|123");
    EXPECT_EQ(schema.findNodeIdByCameraId(id), NodeId(59));
}

TEST_F(CameraFixture, UpsertOfAStoredKeyKeepsIdAndDateAddedAndUpdateMatchesTheKey) {
    const CameraId id = upsert(full_camera("k1", m_model));
    // Sets a date that no insert in this test could produce. If either write below replaced the
    // row instead of updating it, the default would fill in a new date and the check at the end
    // would fail.
    sqlExec("UPDATE cameras SET date_added = '2001-01-01 00:00:00'");

    CameraRecord upserted = full_camera("k1", m_otherModel);
    upserted.serial_number = "999";
    // Clears a node id that was stored as 59, to show that an upsert also writes unset values
    // instead of keeping the old ones.
    upserted.node_id = NodeId();
    EXPECT_EQ(upsert(upserted), id);
    SchemaContext schema;
    expect_same_camera(schema.getCamera(id), upserted);
    EXPECT_EQ(sqlInt("SELECT node_id FROM cameras"), -1) << "an unset node id is stored as -1";
    EXPECT_EQ(schema.findNodeIdByCameraId(id), NodeId());

    CameraRecord updated = full_camera("k1", m_model);
    updated.status = CAMERASTATUS_Error;
    updated.battery_level = 3;
    DbTransaction transaction = schema.beginTransaction();
    EXPECT_EQ(schema.updateCamera(transaction, updated), id);
    // Update never inserts: an unknown key gives an invalid id, and the row count at the end stays
    // 1. Finding no match is not an error either, so the transaction stays active and the earlier
    // update is still committed.
    EXPECT_EQ(schema.updateCamera(transaction, full_camera("no such key", m_model)), CameraId());
    EXPECT_TRUE(transaction.isActive());
    ASSERT_TRUE(transaction.commit());
    expect_same_camera(schema.getCamera(id), updated);
    EXPECT_EQ(sqlText("SELECT date_added FROM cameras"), "2001-01-01 00:00:00");
    EXPECT_EQ(sqlInt("SELECT COUNT(*) FROM cameras"), 1);
}

TEST_F(CameraFixture, InsertOrIgnoreOfAStoredKeyReturnsTheStoredRowUnchanged) {
    SchemaContext schema;
    DbTransaction transaction = schema.beginTransaction();
    const CameraId id = schema.insertOrIgnoreCamera(transaction, m_model, String("k2"), String("42"));
    EXPECT_TRUE(id.isValid());
    // The second call offers another model and another serial number for key k2. The stored row
    // wins, so only the id of the first insert comes back, and model and serial number keep their
    // first values.
    EXPECT_EQ(schema.insertOrIgnoreCamera(transaction, m_otherModel, String("k2"), String("43")), id);
    ASSERT_TRUE(transaction.commit());

    const CameraRecord back = schema.getCamera(id);
    EXPECT_EQ(back.camera_model_id, m_model);
    EXPECT_EQ(text(back.serial_number), "42");
    EXPECT_EQ(back.status, CAMERASTATUS_Absent) << "schema defaults fill the other columns";
    EXPECT_EQ(back.powersource, POWERSOURCE_AC);
    EXPECT_EQ(back.powerzoom_target, -1);
}

// A missing model is a precondition that gets reported, not enforced: one assertion is recorded,
// then the row is written, the transaction commits and a valid id is returned.
TEST_F(CameraFixture, UpsertWithoutAValidModelIsReportedAndStillWritten) {
    expectAssertions();
    AssertCapture asserts;
    const CameraId id = upsert(full_camera("k3", CameraModelId()));
    EXPECT_EQ(asserts.count(), 1u);
    EXPECT_EQ(asserts.last().find("camera.camera_model_id.isValid()") != std::string::npos, true)
        << asserts.last();
    EXPECT_TRUE(id.isValid());
}

TEST_F(CameraFixture, ListFindersFollowNodesStatusesAndGroups) {
    CameraRecord a = full_camera("a", m_model), b = full_camera("b", m_model), c = full_camera("c", m_model);
    // Camera a keeps node 59 and status Busy from full_camera, b gets node 3 and Ready, and c has
    // no node. The finders below are checked against these three combinations.
    b.node_id = NodeId(3);
    b.status = CAMERASTATUS_Ready;
    c.node_id = NodeId();
    // The declarators run from left to right, so the ids ascend as ia, ib, ic. The sorted
    // comparisons below depend on this.
    const CameraId ia = upsert(a), ib = upsert(b), ic = upsert(c);
    // The groups get ids 1 and 2 in insertion order. Camera c joins "left" before camera a does,
    // so the ascending result expected below cannot simply be the order of insertion.
    sqlExec("INSERT INTO camera_groups (name) VALUES ('left'), ('right');"
            "INSERT INTO camera_group_memberships (camera_id, group_id) VALUES (" +
            std::to_string(ic.value) + ", 1), (" + std::to_string(ia.value) + ", 1), (" +
            std::to_string(ib.value) + ", 2);");

    SchemaContext schema;
    // No order is imposed on these lists: compare them sorted by camera id.
    auto withNode = schema.findCameraIdsWithNodeId();
    std::sort(withNode.begin(), withNode.end());
    // Fatal on purpose, because the following lines index into the list.
    ASSERT_EQ(withNode.size(), 3u);
    EXPECT_EQ(withNode[0], std::make_pair(ia, NodeId(59)));
    EXPECT_EQ(withNode[1], std::make_pair(ib, NodeId(3)));
    // A camera without a node is still listed, paired with an invalid node id, so callers must
    // check the second value.
    EXPECT_EQ(withNode[2], std::make_pair(ic, NodeId()));
    auto withStatus = schema.findCameraIdsWithStatus();
    std::sort(withStatus.begin(), withStatus.end());
    ASSERT_EQ(withStatus.size(), 3u);
    EXPECT_EQ(withStatus[1], std::make_pair(ib, CAMERASTATUS_Ready));
    EXPECT_EQ(schema.findCameraIdsByNodeId(NodeId(59)), std::vector<CameraId>{ia});
    EXPECT_EQ(schema.findCameraIdsByGroup(String("left")), (std::vector<CameraId>{ia, ic})) << "ascending id";
    // An unknown group name gives an empty list.
    EXPECT_TRUE(schema.findCameraIdsByGroup(String("nobody")).empty());
    auto all = schema.findRecordIds<SCHEMATABLE_cameras>();
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<CameraId>{ia, ib, ic}));
}

TEST_F(CameraFixture, AGroupHoldsTheCamerasWhoseRecordNamesItAndImportedOnesThatNameNone) {
    // Four cameras cover the ways a record and an imported membership can combine. They are
    // created in this order, so their ids ascend, and the expected lists below are written in
    // ascending order.
    const CameraId own = upsert(full_camera("own", m_model)), moved = upsert(full_camera("moved", m_model)),
                   imported = upsert(full_camera("imported", m_model)), none = upsert(full_camera("none", m_model));
    const auto id = [](CameraId c) { return std::to_string(c.value); };
    // Existing metadata is cleared first so that only the rows given here count. "own" names left
    // and has no membership; "moved" names right but has a membership in left; "imported" has a
    // metadata row that names no group and a membership in left; "none" has a membership in left
    // and no metadata row at all.
    sqlExec("DELETE FROM camera_metadata;"
            "INSERT INTO camera_metadata (camera_id, name, group_name) VALUES (" + id(own) + ", 'A', 'left'), (" +
            id(moved) + ", 'B', 'right'), (" + id(imported) + ", 'C', '');"
            "INSERT INTO camera_groups (id, name) VALUES (1, 'left');"
            "INSERT INTO camera_group_memberships (camera_id, group_id) VALUES (" + id(moved) + ", 1), (" +
            id(imported) + ", 1), (" + id(none) + ", 1);");

    SchemaContext schema;
    // "moved" was regrouped here after the import: its own group counts, not the imported one.
    EXPECT_EQ(schema.findCameraIdsByGroup(String("left")), (std::vector<CameraId>{own, imported, none}));
    // No group row called "right" exists, so this camera is found through its metadata alone.
    EXPECT_EQ(schema.findCameraIdsByGroup(String("right")), std::vector<CameraId>{moved});
}

TEST_F(CameraFixture, StatusTextOutsideTheListReadsAsNoStatus) {
    // The row refers to model 1, the first one inserted by SetUp. The columns not listed here are
    // filled by the schema's defaults.
    pythonRows(R"({"ignore_checks": true, "rows": [{"table": "cameras", "values":
        {"camera_model_id": 1, "uuid": "py", "serial_number": "1", "status": "Asleep", "powersource": "Solar",
         "shutterbutton_state": null, "node_id": null, "liveview_af_region_right": 0.5}}]})");
    SchemaContext schema;
    const auto withStatus = schema.findCameraIdsWithStatus();
    ASSERT_EQ(withStatus.size(), 1u);
    EXPECT_EQ(withStatus[0].second, CAMERASTATUS_Count);
    const CameraRecord c = schema.findCameraByKey(String("py"));
    EXPECT_EQ(c.status, CAMERASTATUS_Count);
    // Unlisted text does not map the same way for every enum: "Asleep" gives the status Count
    // value, while "Solar" gives the power source Unknown. A NULL shutter button state also reads
    // as Count.
    EXPECT_EQ(c.powersource, POWERSOURCE_Unknown);
    EXPECT_EQ(c.shutterbutton_state, SHUTTERBUTTON_Count);
    EXPECT_EQ(c.node_id, NodeId());
    // Only the right edge was written, and the left one still reads as 0. Each edge has its own
    // column and is read independently of the others.
    EXPECT_EQ(c.liveview_af_region.right(), 0.5f);
    EXPECT_EQ(c.liveview_af_region.left(), 0.0f);
}

// The full-row statements select the schema's own columns in the schema's order.
TEST_F(CameraQueriesTest, FullRowStatementsSelectEveryColumnInTableOrder) {
    SchemaContext schema;
    GetCameraStatement camera;
    GetPhotoStatement photo;
    GetNodeStatement node;
    GetBarcodeStatement barcode;
    // Pairs a prepared statement with the table whose columns it has to select.
    struct Case {
        DbStatement* statement;
        const char* table;
        const char* skipped; // the column the record does not hold
    };
    // The skipped name is removed from the schema's list before comparing, so a column that a
    // record leaves out on purpose does not count as missing.
    const Case cases[] = {{&camera, "cameras", "date_added"},
                          {&photo, "photos", "date_added"},
                          {&node, "nodes", ""},
                          {&barcode, "barcodes", ""}};
    // Preparing is enough here: SQLite knows the result columns of a prepared statement without
    // any parameter being bound or any row being read.
    ASSERT_TRUE(camera.prepare(schema.connection()));
    ASSERT_TRUE(photo.prepare(schema.connection()));
    ASSERT_TRUE(node.prepare(schema.connection()));
    ASSERT_TRUE(barcode.prepare(schema.connection()));
    for (const Case& c : cases) {
        std::vector<std::string> expected;
        sqlite3_stmt* info = nullptr;
        sqlite3_prepare_v2(schema.connection().sqlDb(),
                           ("SELECT name FROM pragma_table_info('" + std::string(c.table) + "')").c_str(), -1,
                           &info, nullptr);
        while (sqlite3_step(info) == SQLITE_ROW) {
            // Copied into a string at once, because SQLite's text pointer is valid only until the
            // next step or the finalize.
            const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(info, 0));
            if (name != c.skipped) expected.push_back(name);
        }
        sqlite3_finalize(info);
        std::vector<std::string> selected;
        for (int i = 0; i < sqlite3_column_count(c.statement->sqlStatement()); ++i)
            selected.push_back(sqlite3_column_name(c.statement->sqlStatement(), i));
        // Comparing the vectors checks names, number and order together. A column added to the
        // schema but not to the statement fails here with the table's name.
        EXPECT_EQ(selected, expected) << c.table;
    }
    // The statements are released while the context, whose connection they were prepared on, is
    // still alive.
    camera.release();
    photo.release();
    node.release();
    barcode.release();
}

// ---- barcodes ----

BarcodeRecord full_barcode(const char* uuid, const char* info) {
    // Some fields are set to values that must not come back: the hidden flag and the display text
    // are both decided elsewhere when the row is inserted. Photo 11 and camera 10 differ, so
    // swapping the two columns is noticed.
    BarcodeRecord b;
    b.uuid = uuid;
    b.is_hidden = true; // never written: the schema's default holds
    b.info = info;
    b.format = "QRCode";
    b.display_text = "ignored";
    b.origin = "LIVEVIEW";
    b.location = Rect2::fromEdges(0.1f, 0.2f, 0.3f, 0.4f);
    b.photo_id = PhotoId(11);
    b.camera_id = CameraId(10);
    return b;
}

TEST_F(BarcodeQueriesTest, RecordRoundTripsWithCameraAndPhotoInTheirColumns) {
    SchemaContext schema;
    DbTransaction transaction = schema.beginTransaction();
    const BarcodeId id = schema.insertBarcode(transaction, full_barcode("bc-1", "12345"));
    ASSERT_TRUE(transaction.commit());
    ASSERT_TRUE(id.isValid());

    const BarcodeRecord back = schema.getBarcode(id);
    // Built again from the same arguments, so the fields that are stored as given can be compared
    // one by one. The flag, the display text and the date are checked separately because they do
    // not come from the record.
    const BarcodeRecord expected = full_barcode("bc-1", "12345");
    EXPECT_EQ(back.id, id);
    QM_EXPECT_TEXT(back, expected, uuid);
    EXPECT_FALSE(back.is_hidden);
    QM_EXPECT_TEXT(back, expected, info);
    QM_EXPECT_TEXT(back, expected, format);
    EXPECT_EQ(text(back.display_text), "12345") << "the display text comes from the info";
    EXPECT_FALSE(text(back.date_added).empty());
    QM_EXPECT_TEXT(back, expected, origin);
    QM_EXPECT_RECT(back, expected, location);
    EXPECT_EQ(back.photo_id, PhotoId(11));
    EXPECT_EQ(back.camera_id, CameraId(10));
    // Read with plain SQL as well: if the writer and the reader both swapped the two columns, the
    // round trip above would still pass.
    EXPECT_EQ(sqlInt("SELECT camera_id FROM barcodes"), 10);
    EXPECT_EQ(sqlInt("SELECT photo_id FROM barcodes"), 11);
    EXPECT_EQ(schema.findBarcodeIdByPhotoId(PhotoId(11)), id);
    EXPECT_EQ(schema.findPhotoIdByBarcodeId(id), PhotoId(11));
}

TEST_F(BarcodeQueriesTest, DisplayTextOfAVcardListsItsValues) {
    // The string holds 44 characters, not fifty. With the 7 characters of "VCARD, " in front the
    // display text reaches 51, just past the limit, so the TEL value after it is left out.
    const std::string fifty = std::string(44, 'x');
    struct Case {
        const char* name;
        std::string info;
        std::string display;
    };
    // Text that is not a vCard is shown unchanged. For a vCard the BEGIN, VERSION and END lines
    // are dropped and the other values are joined, with either kind of line ending. The length is
    // looked at between values and no value is cut: 7 + 40 = 47 still admits ", abcdefghij", which
    // makes 59, and then TEL is left out. VERSION is matched by exact case, so "version:3.0"
    // contributes its value.
    const Case cases[] = {
        {"plain number", "4006381333931", "4006381333931"},
        {"vcard", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ada Lovelace\r\nTEL:+44 20 7946 0000\r\nEND:VCARD\r\n",
         "VCARD, Ada Lovelace, +44 20 7946 0000"},
        {"long first value", "BEGIN:VCARD\nVERSION:4.0\nFN:" + fifty + "\nTEL:1\nEND:VCARD\n",
         "VCARD, " + fifty},
        {"stops past fifty bytes",
         "BEGIN:VCARD\nFN:0123456789012345678901234567890123456789\nORG:abcdefghij\nTEL:9\nEND:VCARD\n",
         "VCARD, 0123456789012345678901234567890123456789, abcdefghij"},
        {"lower-case version", "BEGIN:VCARD\nversion:3.0\nFN:A\nEND:VCARD\n", "VCARD, 3.0, A"},
    };
    SchemaContext schema;
    // Numbers the uuids u0, u1 and so on, because a repeated uuid would make the insert fail.
    int n = 0;
    for (const Case& c : cases) {
        DbTransaction transaction = schema.beginTransaction();
        // The temporary uuid string lives until the end of this whole statement, so its pointer
        // remains valid throughout the insert.
        const BarcodeId id = schema.insertBarcode(
            transaction, full_barcode(("u" + std::to_string(n++)).c_str(), c.info.c_str()));
        ASSERT_TRUE(transaction.commit()) << c.name;
        EXPECT_EQ(text(schema.getBarcode(id).display_text), c.display) << c.name;
    }
}

TEST_F(BarcodeQueriesTest, StoredUuidOrUnknownOriginFailsAndKeepsTheStoredRow) {
    SchemaContext schema;
    {
        DbTransaction transaction = schema.beginTransaction();
        ASSERT_TRUE(schema.insertBarcode(transaction, full_barcode("dup", "first")).isValid());
        ASSERT_TRUE(transaction.commit());
    }
    struct Case {
        const char* name;
        const char* uuid;
        const char* origin;
    };
    // Each case has a single reason to fail: the first repeats a stored uuid, and the others use
    // new uuids with an origin that is not accepted.
    const Case cases[] = {
        {"stored uuid", "dup", "APP"}, {"unknown origin", "new", "SCANNER"}, {"empty origin", "new2", ""}};
    for (const Case& c : cases) {
        BarcodeRecord record = full_barcode(c.uuid, "second");
        record.origin = c.origin;
        // Every case needs its own transaction, because a failed insert also makes the commit
        // fail. This differs from updateCamera, where finding no row leaves the transaction
        // usable.
        DbTransaction transaction = schema.beginTransaction();
        EXPECT_EQ(schema.insertBarcode(transaction, record), BarcodeId()) << c.name;
        EXPECT_FALSE(transaction.commit()) << c.name;
    }
    // The single row with its first info shows that the colliding insert neither added a row nor
    // overwrote the stored one.
    EXPECT_EQ(sqlInt("SELECT COUNT(*) FROM barcodes"), 1);
    EXPECT_EQ(sqlText("SELECT info FROM barcodes"), "first");
}

} // namespace
} // namespace qm::test
