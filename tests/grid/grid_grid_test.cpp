/*
 * Drives a grid through opening, updating and closing on the test thread, and checks what it
 * leaves in the catalogue, in its counts and warnings, and in calls to its observers. Rows written
 * before the open show what the open resets; rows written after it are what the updates count and
 * judge. grid_update reacts to raised dirty flags, to changed tables and to elapsed time, so tests
 * set the flags by hand and move a FakeClock where timing matters. Reading results back with the
 * sqlite3 tool shows that a value reached the database and not just the grid's memory.
 */
#include "qm/grid/grid.h"

#include "grid_fixture.h"
#include "qm/core/file.h"
#include "qm/core/log.h"
#include "qm/grid/gridtask.h"
#include "qm/schema/schema_context.h"
#include "support/fakeclock.h"
#include "support/statement_runs.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace qm;
using namespace qm::test;

namespace {

// A camera row of a node with a status (model 1 is made on the way).
std::string camera_sql(int id, const char* status, const char* node = "NULL", const char* extra_columns = "",
                       const char* extra_values = "") {
    // Each call repeats the model row, so scripts for several cameras can be joined: OR IGNORE
    // lets the first one make it and the rest pass. The id also serves as serial number and as the
    // end of the uuid, which keeps both distinct per camera. The node and the extra values enter
    // the SQL as written, so text needs its own quotes, and both extra strings must open with a
    // comma, as in ", batch_num" with ", 3".
    return "INSERT OR IGNORE INTO camera_models (id, make, model) VALUES (1, 'Canon', 'EOS R5');"
           "INSERT INTO cameras (id, camera_model_id, uuid, serial_number, status, node_id" +
           std::string(extra_columns) + ") VALUES (" + std::to_string(id) + ", 1, 'Canon|EOS R5|" +
           std::to_string(id) + "', '" + std::to_string(id) + "', '" + status + "', " + node +
           std::string(extra_values) + ");";
}

// The count tells whether and how often an observer was called; the copy of the last warnings
// tells what it was given, and outlives the call.
struct ObserverLog {
    int warnings = 0;
    gridwarnings_t last;
};

// The observer's user_data must point to an ObserverLog, as the cast checks nothing. Giving each
// observer a log of its own lets one function serve several of them.
void on_warnings(void* user, const gridwarnings_t& warnings) {
    auto* log = static_cast<ObserverLog*>(user);
    log->warnings++;
    log->last = warnings;
}

// Writes the flags as one string of 0 and 1 in index order, so a single comparison covers the
// whole set and a failure shows the position that differs. Any nonzero byte reads as 1.
std::string flag_text(const gridwarnings_t& w) {
    std::string out;
    for (u32 i = 0; i < GRIDWARNING_Count; ++i)
        out += w.flags[i] ? '1' : '0';
    return out;
}

} // namespace

// Adds nothing to the fixture and only gives these tests a suite name. The framework makes a new
// fixture object per test, so each test has its own temporary home and catalogue and no rows carry
// over.
class GridObject : public GridTest {};

// The grid is made but not opened, so everything checked here has to be in place from
// construction. That matters because options are set between making the grid and opening it.
TEST_F(GridObject, NewGridHoldsTheDefaultOptionsAndNamesItsMessageNodes) {
    grid_t& grid = makeGrid();
    // 8 * 1024 * 1024 bytes, that is 8 MiB.
    EXPECT_EQ(grid.options.transfer_size, 8388608u);
    EXPECT_EQ(grid.options.max_transfers, 4u);
    EXPECT_EQ(grid.options.network_mode, GRIDNETWORKMODE_P2P);
    EXPECT_EQ(grid.options.transfer_mode, BACKUPMODE_None);
    EXPECT_FALSE(grid.options.liveview_consumer);
    EXPECT_EQ(grid.options.node_timeout, 20u) << "the camera options keep their own defaults";
    EXPECT_EQ(grid.bulb_timer_ms, -1);
    // The flags start raised so that the first updates work out these figures without waiting for
    // a change to raise them.
    EXPECT_TRUE(grid.camera_stats_dirty && grid.node_stats_dirty && grid.free_space_dirty);
    const std::pair<msgnode_t*, const char*> names[] = {{&grid.msgnode, "grid"},
                                                        {&grid.lvevent, "lvevent"},
                                                        {&grid.relayevent, "relayevent"},
                                                        {&grid.networkevent, "networkevent"}};
    // The name is looked up through the node's id instead of being read from the grid, so it
    // passes only if it was registered for that id.
    for (const auto& [node, name] : names) {
        String got;
        EXPECT_TRUE(msgnode_get_name(node->id, got)) << name;
        EXPECT_EQ(text(got), name);
        EXPECT_EQ(node->channel, nullptr) << name << " is attached only by the open";
    }
}

// Announces the warnings directly through gridtask_warnings_updated, so neither an open grid nor a
// camera row is needed. The observer without callbacks is added first, which shows that the walk
// goes on past it to the later ones.
TEST_F(GridObject, ObserversWithNullSlotsAreSkippedAndARemovedOneIsNotCalled) {
    grid_t& grid = makeGrid();
    ObserverLog first, second;
    gridobserver_t silent, a, b;
    gridobserver_init(silent);
    gridobserver_init(a);
    gridobserver_init(b);
    silent.user_data = &first; // every callback null
    a.user_data = &first;
    a.on_warnings_updated = on_warnings;
    b.user_data = &second;
    b.on_warnings_updated = on_warnings;
    grid_add_observer(grid, &silent);
    grid_add_observer(grid, &a);
    grid_add_observer(grid, &b);
    gridwarnings_t warnings;
    warnings.flags[GRIDWARNING_CameraLost] = 1;
    gridtask_warnings_updated(grid, warnings);
    EXPECT_EQ(first.warnings, 1);
    EXPECT_EQ(second.warnings, 1);
    EXPECT_EQ(second.last.flags[GRIDWARNING_CameraLost], 1);

    // The list goes from three observers to two, the silent one and a. The next announcement
    // therefore takes the first log to 2 while the second stays at 1.
    grid_remove_observer(grid, &b);
    grid_remove_observer(grid, &b); // a second removal of the same pointer does nothing
    gridtask_warnings_updated(grid, warnings);
    EXPECT_EQ(first.warnings, 2);
    EXPECT_EQ(second.warnings, 1);
    EXPECT_EQ(grid.observers.size(), 2u);
    gridobserver_term(a);
}

// The rows mix several statuses so that each reset has something to change, while camera 4 is
// Absent already. The local row exists beforehand with an old version, so the open has to find it
// by its address and bring it up to date instead of adding a second one.
TEST_F(GridObject, OpenResetsCamerasNodesAndDeletedPhotosAndWritesTheLocalRow) {
    sqlite3Script("INSERT INTO nodes (id, address, status, is_network, version) VALUES "
                  "(1, 'local', 'Ready', 0, 'v1'), (2, '10.0.0.2', 'Ready', 1, 'v6.7'), "
                  "(3, '10.0.0.3', 'Pending', 1, 'v6.7');" +
                  camera_sql(1, "Ready", "1") + camera_sql(2, "Lost", "2") + camera_sql(3, "Busy", "3") +
                  camera_sql(4, "Absent") +
                  "INSERT INTO photos (uuid, location) VALUES ('p1', 'Deleted'), ('p2', 'Local Disk'), "
                  "('p3', 'Deleted'), ('p4', 'Camera');");
    grid_t& grid = makeGrid();
    // Set before the open, because the open writes the application name into the local row.
    string_copy_cstr(grid.options.application_name, "Studio Left");
    // Reading the time on both sides of the open gives a range for init_ms, whose exact value the
    // test cannot know.
    const s64 before = time_now_ms();
    grid_open(grid);
    const s64 after = time_now_ms();

    EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM cameras WHERE status != 'Absent'"), "0");
    EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM cameras"), "4");
    EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM nodes WHERE status != 'Disconnected'"), "0");
    // The inner SELECT orders the rows by id before their uuids are joined. Photos p1 and p3 are
    // Deleted and go; p2 and p4 stay, although p4 is still on the camera.
    EXPECT_EQ(sqlite3("SELECT group_concat(uuid) FROM (SELECT uuid FROM photos ORDER BY id)"), "p2,p4");
    // The version v1 of the stored row gives way to v6.7, the version the fixture passed to the
    // core runtime. The platform part ties this check to Linux.
    EXPECT_EQ(sqlite3("SELECT name || '|' || version || '|' || platform FROM nodes WHERE address = 'local'"),
              "Studio Left|v6.7|linux");
    const s64 init_ms = std::stoll(sqlite3("SELECT init_ms FROM nodes WHERE address = 'local'"));
    EXPECT_GE(init_ms, before);
    EXPECT_LE(init_ms, after);

    ASSERT_NE(grid.local_node, nullptr);
    EXPECT_EQ(grid.local_node->nodeId.value, 1);
    EXPECT_TRUE(grid.local_node->is_local);
    EXPECT_FALSE(grid.local_node->is_network);
    ASSERT_EQ(grid.nodes.size(), 3u) << "the local row finds the local node again";
    // No order of the nodes is assumed: each one is compared with the catalogue row of its own id.
    // The address map must lead to the same object as the list, or a lookup and a walk over the
    // nodes would see different state.
    for (gridnode_t* node : grid.nodes) {
        if (node == grid.local_node) continue;
        EXPECT_TRUE(node->is_network) << text(node->address);
        EXPECT_FALSE(node->is_local);
        EXPECT_EQ(text(node->address),
                  sqlite3("SELECT address FROM nodes WHERE id = " + std::to_string(node->nodeId.value)));
        EXPECT_EQ(grid.nodes_by_address.at(String(node->address)), node);
    }
    EXPECT_NE(grid.msgnode.channel, nullptr);
    EXPECT_NE(grid.networkevent.channel, nullptr);
}

// With no row to find, the open has to insert the local row itself and take over its new id. The
// row must not be marked as a network node, since the network queries pick their rows by
// is_network = 1.
TEST_F(GridObject, OpenOfAnEmptyCatalogueAddsTheLocalRow) {
    grid_t& grid = openGrid();
    ASSERT_NE(grid.local_node, nullptr);
    EXPECT_TRUE(grid.local_node->nodeId.isValid());
    EXPECT_EQ(sqlite3("SELECT address || '|' || is_network || '|' || platform FROM nodes"), "local|0|linux");
    EXPECT_EQ(grid_local_node_id(grid), grid.local_node->nodeId);
    EXPECT_TRUE(grid_is_local_node_id(grid, grid.local_node->nodeId));
    // Nodes without a row carry the id -1, so that value must not pass for the local node.
    EXPECT_FALSE(grid_is_local_node_id(grid, NodeId(-1)));
}

// An entry's position is its statement's index in the grid, so adding, moving or rewording a
// statement means changing the entry at the same place here. The numbers in the failure messages
// count from 1, the indexes from 0.
TEST_F(GridObject, StatementsCarryTheirSqlAndArePrepared) {
    // The catalogue queries the grid runs, as its readers and writers rely on them.
    const char* expected[GRID_NUM_STATEMENTS] = {
        "SELECT id FROM photos WHERE id > ?1 AND location != 'Deleted' ORDER BY id",
        "SELECT name, computed_name FROM photos WHERE id = ?1",
        "SELECT p.barcode_info, p.original_name, p.filename, p.sequence_num, p.batch_num, p.computed_name, "
        "c.serial_number, cm.name AS camera_name, COALESCE(NULLIF(cm.group_name, ''), cg.name) AS group_name, "
        "n.name AS node_name FROM photos p "
        "LEFT JOIN cameras c ON p.camera_id = c.id LEFT JOIN camera_metadata cm ON c.id = cm.camera_id LEFT "
        "JOIN camera_group_memberships cgm ON c.id = cgm.camera_id LEFT JOIN camera_groups cg ON "
        "cgm.group_id "
        "= cg.id LEFT JOIN nodes n ON p.node_id = n.id WHERE p.id = ?1 LIMIT 1",
        "UPDATE photos SET barcode_info = ?1, barcode_format = ?2, barcode_location_left = ?3, "
        "barcode_location_top = ?4, barcode_location_right = ?5, barcode_location_bottom = ?6, is_scanned = "
        "?7, sequence_num = ?8, batch_num = ?9 WHERE id = ?10",
        "UPDATE photos SET computed_name = ?1, name = ?2, filename = ?3 WHERE id = ?4",
        "UPDATE cameras SET status = 'Absent' WHERE status != 'Absent'",
        "UPDATE nodes SET status = 'Disconnected'",
        "UPDATE cameras SET status = 'Lost' WHERE status != 'Absent' AND status != 'Lost' AND node_id IN "
        "(SELECT id FROM nodes WHERE is_network = 1 AND status = 'Disconnected') RETURNING id",
        "SELECT status, COUNT(*) FROM cameras GROUP BY status",
        "SELECT status, is_network, COUNT(*) FROM nodes GROUP BY status, is_network",
        "SELECT id FROM nodes WHERE is_network = 1 AND status NOT IN ('Disconnected') AND ((?1 = 'P2P' AND "
        "network_mode = 'Slave') OR (?1 = 'Slave' AND network_mode != 'Master'))",
        "SELECT COUNT(*) FROM nodes WHERE is_network = 1 AND status = 'Ready' AND version != ?1",
        "SELECT SUM(CASE WHEN status = 'Lost' THEN 1 ELSE 0 END) AS lost_count, SUM(CASE WHEN status IN "
        "('Error', 'Busy', 'Ready') AND powersource = 'Battery' AND battery_level < 10 THEN 1 ELSE 0 END) AS "
        "low_power_count FROM cameras",
        "SELECT COUNT(DISTINCT liveview_is_enabled) > 1 AS liveview_mismatch, COUNT(DISTINCT batch_num) > 1 "
        "AS "
        "batch_num_mismatch FROM cameras WHERE status IN ('Error', 'Busy', 'Ready')",
        "SELECT cp.property_type FROM camera_properties cp JOIN cameras c ON cp.camera_id = c.id WHERE "
        "c.status "
        "IN ('Error', 'Busy', 'Ready') AND cp.value IS NOT NULL AND cp.value != '' AND cp.value != 'unknown' "
        "GROUP BY cp.property_type HAVING COUNT(DISTINCT cp.value) > 1",
        "SELECT MIN(batch_num), MAX(batch_num), COUNT(*) FROM cameras WHERE status = 'Ready'",
        "UPDATE camera_metadata SET name = ?1 WHERE camera_id = ?2",
        "UPDATE camera_metadata SET group_name = ?1 WHERE camera_id = ?2",
        "UPDATE camera_metadata SET orientation = ?1 WHERE camera_id = ?2",
        "UPDATE camera_metadata SET trigger_index = ?1 WHERE camera_id = ?2",
        "UPDATE photos SET is_hidden = ?1 WHERE id = ?2",
        "UPDATE barcodes SET is_hidden = ?1 WHERE id = ?2",
        "UPDATE photos SET backup_status = ?1 WHERE id = ?2",
        "UPDATE photos SET rating = ?1 WHERE id = ?2",
        "DELETE FROM barcodes WHERE id = ?1",
        "SELECT id FROM photos WHERE backup_status = 'Pending' AND is_saved = 1 AND NOT EXISTS (SELECT 1 FROM "
        "photos WHERE backup_status = 'In Progress' AND is_saved = 1) ORDER BY id LIMIT 1",
        "SELECT id FROM photos WHERE backup_status = 'Pending'",
        "DELETE FROM photos WHERE location = 'Deleted'",
        "DELETE FROM photos",
        "UPDATE photos SET hash = ?1, num_bytes = ?2 WHERE id = ?3",
        "SELECT COUNT(*) FROM cameras",
    };
    // Opened before the check because the open is what prepares the statements.
    grid_t& grid = openGrid();
    for (u32 i = 0; i < GRID_NUM_STATEMENTS; ++i) {
        EXPECT_EQ(text(grid.statements[i].sql()), expected[i]) << "statement " << i + 1;
        EXPECT_TRUE(grid.statements[i].isPrepared()) << "statement " << i + 1;
    }
    // Closed by hand so that the released statements can still be inspected while the grid object
    // lives. Lowering m_opened keeps TearDown from closing it a second time.
    grid_close(grid);
    m_opened = false;
    for (u32 i = 0; i < GRID_NUM_STATEMENTS; ++i)
        EXPECT_FALSE(grid.statements[i].isPrepared()) << "statement " << i + 1 << " is released by the close";
}

// The table is dropped before the open, so preparing the property query fails there and the grid
// has to carry on without it. Cameras 1 and 2 differ in live view to give a neighbouring warning
// something to report.
TEST_F(GridObject, AStatementThatFailsToPrepareSkipsOnlyItsStep) {
    // Without camera_properties the property warning cannot be read; the others still are.
    sqlite3Script("DROP TABLE camera_properties;" +
                  camera_sql(1, "Ready", "NULL", ", liveview_is_enabled", ", 1") +
                  camera_sql(2, "Ready", "NULL", ", liveview_is_enabled", ", 0"));
    grid_t& grid = openGrid();
    m_checkAsserts = true;
    EXPECT_FALSE(grid.statements[GRIDSQL_PropertyMismatch].isPrepared());
    EXPECT_TRUE(grid.statements[GRIDSQL_CameraMismatch].isPrepared());
    // The open made every camera Absent; two connected cameras come back, differing in live view.
    sqlite3("UPDATE cameras SET status = 'Ready'");
    // The camera count depends on this flag, and a write by the outside tool is not relied on to
    // raise it.
    grid.camera_stats_dirty = true;
    grid_update(grid);
    // Two connected cameras hold the values 1 and 0, so COUNT(DISTINCT liveview_is_enabled) is 2,
    // which is above 1 and sets the flag.
    EXPECT_EQ(grid.warnings.flags[GRIDWARNING_LiveviewMismatch], 1);
    EXPECT_EQ(grid.stats.cameras_connected, 2u);
}

// Covers the ways to reach a node: by address, by id, as a network node and as an in-process one.
// The network row is written before the open, which turns it into a node, so the lookups that must
// not create anything can find it.
TEST_F(GridObject, NodeLookups) {
    sqlite3Script("INSERT INTO nodes (address, is_network) VALUES ('10.0.0.7', 1);");
    grid_t& grid = openGrid();
    const gridnode_t* local = grid.local_node;
    ASSERT_NE(local, nullptr);
    // From here on the local node answers to two addresses, the given one and "local". Looking its
    // address up by id gives the real one.
    grid_set_local_address(grid, string_make("192.168.1.20"), string_make("tcp://192.168.1.20:54443"));
    EXPECT_EQ(text(grid_node_address_by_id(grid, local->nodeId)), "192.168.1.20");

    // The id is read from the catalogue and not from the grid, which gives the lookups below an
    // independent value to match.
    const NodeId network = SchemaContext().findNodeIdByAddress(string_make("10.0.0.7"));
    struct Case {
        const char* address;
        bool create;
        const gridnode_t* expected; // null: none; nullptr with `any`: some node
        bool any;
    };
    // An empty address yields no node even when creating is allowed, and an unknown one yields
    // none when it is not. The local address with creating allowed must return the existing node,
    // or the machine would appear twice.
    const Case cases[] = {
        {"", true, nullptr, false},           {"192.168.1.20", false, local, false},
        {"192.168.1.20", true, local, false}, {"local", false, local, false},
        {"10.0.0.99", false, nullptr, false},
    };
    for (const Case& c : cases) {
        gridnode_t* got = grid_find_or_add_node(grid, string_make(c.address), c.create, true, false);
        EXPECT_EQ(got, c.expected) << "address \"" << c.address << "\"";
    }
    EXPECT_EQ(grid_node_id_by_address(grid, string_make("192.168.1.20")), local->nodeId);
    EXPECT_EQ(grid_node_id_by_address(grid, string_make("10.0.0.7")), network);
    EXPECT_FALSE(grid_node_id_by_address(grid, string_make("")).isValid());
    EXPECT_EQ(text(grid_node_address_by_id(grid, network)), "10.0.0.7");
    // Creating is off, so a result proves that the open had already loaded this node from its row.
    gridnode_t* peer = grid_network_node(grid, string_make("10.0.0.7"), false);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->nodeId, network);
    EXPECT_EQ(grid_node_by_id(grid, network), peer);
    EXPECT_EQ(grid_node_by_id(grid, NodeId(0)), nullptr);

    // In-process nodes have no row.
    gridnode_t* api = grid_add_manual_node(grid, string_make("api"), string_make("API"));
    ASSERT_NE(api, nullptr);
    // Adding the same address again returns the first node, so a caller may repeat the call
    // without making a duplicate.
    EXPECT_EQ(grid_add_manual_node(grid, string_make("api"), string_make("API")), api);
    EXPECT_EQ(api->nodeId.value, -1);
    EXPECT_FALSE(api->is_network);
    EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM nodes WHERE address = 'api'"), "0");

    // A new network address gets its row.
    gridnode_t* fresh = grid_network_node(grid, string_make("10.0.0.8"), true);
    // Unlike the in-process node above, a network node is kept in the catalogue, so a valid id and
    // a row with is_network = 1 must both exist as soon as the call returns.
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(fresh->nodeId.isValid());
    EXPECT_EQ(sqlite3("SELECT is_network FROM nodes WHERE id = " + std::to_string(fresh->nodeId.value)), "1");
}

// The node must still be usable in memory when its row cannot be written, with an invalid id as
// the sign that it has none. TearDown still checks the assertion count, so the refusal may not
// raise an assertion either.
TEST_F(GridObject, ANodeWhoseRowIsRefusedHasNoValidId) {
    grid_t& grid = openGrid();
    // A trigger belongs to the database and not to the connection that made it, so it also aborts
    // the insert the grid makes on its own connection. It is added after the open, which needs to
    // insert the local row.
    sqlite3("CREATE TRIGGER refuse BEFORE INSERT ON nodes BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    gridnode_t* node = grid_network_node(grid, string_make("10.0.0.5"), true);
    ASSERT_NE(node, nullptr);
    EXPECT_FALSE(node->nodeId.isValid());
    // Found again by address with creating off: the refused insert did not make the grid drop the
    // node, and a later call gets the same one.
    EXPECT_EQ(grid_network_node(grid, string_make("10.0.0.5"), false), node);
    EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM nodes WHERE address = '10.0.0.5'"), "0");
}

// The same rule exists twice, as grid_mode_is_compatible in code and as SQL in the
// incompatible-node query. The first half fixes the function's answers in a table, the second uses
// the function to judge the query, so a change to one without the other fails here.
TEST_F(GridObject, ModeRuleAndTheIncompatibleNodeQueryAgree) {
    // Every mode against every peer mode (3 is no mode at all).
    struct Case {
        GridNetworkMode own;
        // Kept as a plain number so that the table can hold 3, for which there is no enumerator.
        u32 peer;
        bool compatible;
    };
    // Read by own mode: Master accepts every peer, P2P refuses only peer 2, and Slave accepts only
    // peer 1. The unknown value 3 is therefore refused by Slave alone.
    const Case cases[] = {
        {GRIDNETWORKMODE_P2P, 0, true},    {GRIDNETWORKMODE_P2P, 1, true},
        {GRIDNETWORKMODE_P2P, 2, false},   {GRIDNETWORKMODE_P2P, 3, true},
        {GRIDNETWORKMODE_Master, 0, true}, {GRIDNETWORKMODE_Master, 1, true},
        {GRIDNETWORKMODE_Master, 2, true}, {GRIDNETWORKMODE_Master, 3, true},
        {GRIDNETWORKMODE_Slave, 0, false}, {GRIDNETWORKMODE_Slave, 1, true},
        {GRIDNETWORKMODE_Slave, 2, false}, {GRIDNETWORKMODE_Slave, 3, false},
    };
    grid_t& grid = openGrid();
    for (const Case& c : cases) {
        grid.options.network_mode = c.own;
        EXPECT_EQ(grid_mode_is_compatible(grid, GridNetworkMode(c.peer)), c.compatible)
            << "own " << c.own << " peer " << c.peer;
    }

    // Network rows in every mode and status, and an in-process one that must never be picked.
    std::string rows;
    int n = 0;
    for (const char* mode : {"P2P", "Master", "Slave"})
        for (const char* status : {"Disconnected", "Pending", "Ready", "Busy"})
            rows += "INSERT INTO nodes (address, status, network_mode, is_network) VALUES ('10.0.1." +
                    std::to_string(++n) + "', '" + status + "', '" + mode + "', 1);";
    rows +=
        "INSERT INTO nodes (address, status, network_mode, is_network) VALUES ('x', 'Ready', 'Slave', 0);";
    sqlite3Script(rows);
    // Changing the option on the open grid is enough, because the function reads it at each call
    // and the query receives the mode as a parameter.
    for (GridNetworkMode own : {GRIDNETWORKMODE_P2P, GRIDNETWORKMODE_Master, GRIDNETWORKMODE_Slave}) {
        grid.options.network_mode = own;
        // The expected ids come from walking the rows with the function, the others from the
        // query. Own mode P2P should reject the three Slave rows that are not Disconnected, own
        // mode Slave the six such rows in P2P or Slave, and Master none.
        std::set<s64> expected, got;
        SchemaContext schema;
        for (const auto& [id, address] : schema.findNodeIdsWithAddress()) {
            const NodeRecord row = schema.getNode(id);
            if (row.is_network && row.status != GRIDNODESTATUS_Disconnected &&
                !grid_mode_is_compatible(grid, row.network_mode))
                expected.insert(id.value);
        }
        DbOperation operation(grid.statements[GRIDSQL_IncompatibleNodes]);
        // The query compares its parameter with the names stored in the rows, so the mode is bound
        // as text and not as its number.
        ASSERT_TRUE(operation.bindString(1, GridNetworkMode_to_string(own)));
        for (auto step = operation.step(); step.ok && step.value == DbOperation::RowReady;
             step = operation.step())
            got.insert(operation.getInt64(0).value);
        EXPECT_EQ(got, expected) << "own mode " << text(GridNetworkMode_to_string(own));
        // Two empty sets would compare equal and prove nothing, so an empty expectation is
        // accepted for Master only.
        EXPECT_FALSE(expected.empty() && own != GRIDNETWORKMODE_Master) << "the rows cover a rejection";
    }
}

// Raises one flag at a time and checks that only its own figures move. This keeps an update cheap,
// but it also means that code changing cameras or nodes has to raise the matching flag for the
// counts to follow.
TEST_F(GridObject, CountsAreRecomputedOnlyWhileTheirFlagIsRaised) {
    FakeClock clock; // the local row's figures are written by the first update only
    grid_t& grid = openGrid();
    // Uses up the flags that a new grid starts with and gets the local row's figures written, so
    // that neither disturbs the steps below.
    grid_update(grid);
    sqlite3Script("INSERT INTO nodes (address, status, is_network) VALUES ('10.0.0.2', 'Ready', 1), "
                  "('10.0.0.3', 'Pending', 1), ('10.0.0.4', 'Error', 1), ('10.0.0.5', 'Disconnected', 1);" +
                  camera_sql(1, "Ready") + camera_sql(2, "Busy") + camera_sql(3, "Error") +
                  camera_sql(4, "Disconnected") + camera_sql(5, "Lost") + camera_sql(6, "Absent"));
    // Lowered by hand, since writing the local row in the first update may have raised a flag
    // again.
    grid.node_stats_dirty = false;
    grid.camera_stats_dirty = false;
    grid_update(grid);
    EXPECT_EQ(grid.stats.cameras_connected, 0u) << "no flag, no count";
    EXPECT_EQ(grid.stats.nodes_connected, 0u);

    grid.node_stats_dirty = true;
    grid_update(grid);
    EXPECT_FALSE(grid.node_stats_dirty);
    // Of the four network rows one is pending and two count as connected. The Disconnected one is
    // in neither figure but still belongs to the total of 4, while the local row is left out of
    // it.
    EXPECT_EQ(grid.stats.nodes_connected, 2u);
    EXPECT_EQ(grid.stats.nodes_pending, 1u);
    EXPECT_EQ(grid.num_network_nodes, 4u);
    EXPECT_EQ(grid.stats.cameras_connected, 0u) << "the camera flag is still down";

    grid.camera_stats_dirty = true;
    grid_update(grid);
    EXPECT_FALSE(grid.camera_stats_dirty);
    // Ready, Busy and Error are the statuses that count as connected, here one camera each. The
    // Absent camera adds to none of the three figures.
    EXPECT_EQ(grid.stats.cameras_connected, 3u);
    EXPECT_EQ(grid.stats.cameras_available, 4u);
    EXPECT_EQ(grid.stats.cameras_lost, 1u);
}

// Each camera tests one condition of the query. Camera 1 sits on a disconnected network node and
// becomes Lost; camera 2 is Absent, camera 3 is on a Ready node, camera 4 is on a node that is not
// a network one, and camera 5 has no node, so these four keep their status.
TEST_F(GridObject, CamerasOfDisconnectedNetworkNodesBecomeLostOnceAndAreAnnounced) {
    FakeClock clock; // the local row's figures are written by the first update only
    grid_t& grid = openGrid();
    grid_update(grid);
    // The node ids start at 20 to keep clear of the local row that the open has added.
    sqlite3Script(
        "INSERT INTO nodes (id, address, status, is_network) VALUES (20, '10.0.0.2', 'Disconnected', 1),"
        "(21, '10.0.0.3', 'Ready', 1), (22, 'manual', 'Disconnected', 0);" +
        camera_sql(1, "Ready", "20") + camera_sql(2, "Absent", "20") + camera_sql(3, "Ready", "21") +
        camera_sql(4, "Ready", "22") + camera_sql(5, "Ready"));
    // With the node flag down beforehand, finding it raised after the update can only come from
    // the announcement.
    grid.node_stats_dirty = false;
    grid.camera_stats_dirty = true;
    grid_update(grid);
    EXPECT_EQ(
        sqlite3(
            "SELECT group_concat(x, ' ') FROM (SELECT id || ':' || status AS x FROM cameras ORDER BY id)"),
        "1:Lost 2:Absent 3:Ready 4:Ready 5:Ready");
    // The same update that marks the camera already counts it as lost, so the figure does not lag
    // one update behind the row.
    EXPECT_EQ(grid.stats.cameras_lost, 1u);
    EXPECT_TRUE(grid.camera_stats_dirty && grid.node_stats_dirty) << "the lost camera was announced";

    // The next update finds no newly lost camera: nothing is rewritten or announced again.
    sqlite3("CREATE TABLE writes (id INTEGER); CREATE TRIGGER count_writes AFTER UPDATE ON cameras "
            "BEGIN INSERT INTO writes VALUES (NEW.id); END;");
    // The query leaves out cameras that are Lost already, so camera 1 no longer matches. The
    // trigger would record even a write of the same status, which reading the status back could
    // not show.
    grid_update(grid);
    EXPECT_FALSE(grid.camera_stats_dirty) << "an already lost camera is not announced again";
    EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM writes"), "0");
    EXPECT_EQ(grid.stats.cameras_lost, 1u);
}

// Each case is a set of rows and the exact flags it should raise, so a flag raised too many fails
// as well as a missing one. Several cases come in pairs around a limit: a battery level of 9 warns
// and 10 does not, as the query asks for less than 10.
TEST_F(GridObject, WarningsFollowTheCatalogue) {
    struct Case {
        const char* name;
        std::string sql;
        // Indexes into the flags array. Property warnings have one flag per property type, found
        // by adding the type to GRIDWARNING_Property.
        std::vector<u32> flags;
    };
    // The property cases count distinct usable values per type. Apertures f/4 and f/8 make 2 and
    // warn, two RAW qualities make 1 and do not. Values that are empty, NULL or 'unknown' are left
    // out first, so 'App' next to '' and 'unknown' is still 1.
    const Case cases[] = {
        {"nothing", "", {}},
        {"low battery",
         camera_sql(1, "Ready", "NULL", ", powersource, battery_level", ", 'Battery', 9"),
         {GRIDWARNING_LowBattery}},
        {"battery at 10",
         camera_sql(1, "Busy", "NULL", ", powersource, battery_level", ", 'Battery', 10"),
         {}},
        {"low level on AC", camera_sql(1, "Ready", "NULL", ", powersource, battery_level", ", 'AC', 1"), {}},
        {"low battery, not connected",
         camera_sql(1, "Disconnected", "NULL", ", powersource, battery_level", ", 'Battery', 1"),
         {}},
        {"lost", camera_sql(1, "Lost"), {GRIDWARNING_CameraLost}},
        {"other version",
         "INSERT INTO nodes (address, status, is_network, version) VALUES ('10.0.0.2', 'Ready', 1, 'v6.6');",
         {GRIDWARNING_NodeVersion}},
        {"other version, not ready",
         "INSERT INTO nodes (address, status, is_network, version) VALUES ('10.0.0.2', 'Pending', 1, "
         "'v6.6');",
         {}},
        {"same version",
         "INSERT INTO nodes (address, status, is_network, version) VALUES ('10.0.0.2', 'Ready', 1, 'v6.7');",
         {}},
        {"live view differs",
         camera_sql(1, "Ready", "NULL", ", liveview_is_enabled", ", 1") +
             camera_sql(2, "Error", "NULL", ", liveview_is_enabled", ", 0"),
         {GRIDWARNING_LiveviewMismatch}},
        {"batch differs",
         camera_sql(1, "Ready", "NULL", ", batch_num", ", 3") +
             camera_sql(2, "Ready", "NULL", ", batch_num", ", 4"),
         {GRIDWARNING_BatchNumMismatch}},
        {"batch differs on an absent camera",
         camera_sql(1, "Ready", "NULL", ", batch_num", ", 3") +
             camera_sql(2, "Absent", "NULL", ", batch_num", ", 4"),
         {}},
        {"aperture and ISO differ",
         camera_sql(1, "Ready") + camera_sql(2, "Ready") +
             "INSERT INTO camera_properties (camera_id, property_type, value) VALUES (1, 'Aperture', 'f/4'), "
             "(2, 'Aperture', 'f/8'), (1, 'ISO', '100'), (2, 'ISO', '200'), (1, 'Quality', 'RAW'), "
             "(2, 'Quality', 'RAW');",
         {u32(GRIDWARNING_Property) + CAMERAPROPERTYTYPE_Aperture,
          u32(GRIDWARNING_Property) + CAMERAPROPERTYTYPE_ISO}},
        {"empty and unknown values do not count",
         camera_sql(1, "Ready") + camera_sql(2, "Ready") + camera_sql(3, "Ready") +
             "INSERT INTO camera_properties (camera_id, property_type, value) VALUES (1, 'ControlMode', "
             "'App'), "
             "(2, 'ControlMode', ''), (3, 'ControlMode', 'unknown'), (1, 'Storage', 'Card'), "
             "(2, 'Storage', NULL);",
         {}},
        {"control mode differs",
         camera_sql(1, "Ready") + camera_sql(2, "Busy") +
             "INSERT INTO camera_properties (camera_id, property_type, value) VALUES (1, 'ControlMode', "
             "'App'), "
             "(2, 'ControlMode', 'Camera');",
         {u32(GRIDWARNING_Property) + CAMERAPROPERTYTYPE_ControlMode}},
    };
    for (const Case& c : cases) {
        // Clears the rows of the previous case but keeps the local row, which the next open finds
        // and reuses.
        sqlite3Script(
            "DELETE FROM camera_properties; DELETE FROM cameras; DELETE FROM nodes WHERE address != "
            "'local';" +
            c.sql);
        // A new grid per case starts without raised warnings, so the observer count speaks for
        // this case alone. It is separate from the fixture's grid, which is why the loop closes it
        // itself.
        grid_t grid;
        ObserverLog log;
        gridobserver_t observer;
        gridobserver_init(observer);
        observer.user_data = &log;
        observer.on_warnings_updated = on_warnings;
        grid_add_observer(grid, &observer);
        grid_open(grid);
        // The open made every camera Absent and every node Disconnected: put the statuses back.
        sqlite3Script(
            "DELETE FROM camera_properties; DELETE FROM cameras; DELETE FROM nodes WHERE address != "
            "'local';" +
            c.sql);
        grid_update(grid);
        // Only the listed flags are set, so the comparison relies on a new gridwarnings_t starting
        // with its flags at 0.
        gridwarnings_t expected;
        for (u32 flag : c.flags)
            expected.flags[flag] = 1;
        EXPECT_EQ(flag_text(grid.warnings), flag_text(expected)) << c.name;
        // One call is expected however many flags changed: the case with aperture and ISO raises
        // two and still calls the observer once. A case without flags equals the starting state
        // and calls nobody.
        EXPECT_EQ(log.warnings, c.flags.empty() ? 0 : 1) << c.name;
        grid_update(grid);
        EXPECT_EQ(log.warnings, c.flags.empty() ? 0 : 1) << c.name << ": unchanged warnings call no observer";
        grid_close(grid);
    }
}

// Follows a single warning up and down again with two observers, to show that each gets exactly
// one call per change and that both directions count.
TEST_F(GridObject, OneChangedWarningCallsEveryObserverOnce) {
    grid_t& grid = openGrid();
    ObserverLog first, second;
    gridobserver_t a, b;
    gridobserver_init(a);
    gridobserver_init(b);
    a.user_data = &first;
    a.on_warnings_updated = on_warnings;
    b.user_data = &second;
    b.on_warnings_updated = on_warnings;
    grid_add_observer(grid, &a);
    grid_add_observer(grid, &b);
    grid_update(grid);
    // The first update reads the warnings but finds them all at 0, as they were, so nobody is
    // told.
    EXPECT_EQ(first.warnings + second.warnings, 0);
    sqlite3Script(camera_sql(1, "Lost"));
    grid_update(grid);
    EXPECT_EQ(first.warnings, 1);
    EXPECT_EQ(second.warnings, 1);
    EXPECT_EQ(second.last.flags[GRIDWARNING_CameraLost], 1);
    // The accessor must give the same set that the observers were handed, so a late reader and an
    // observer agree.
    EXPECT_EQ(flag_text(grid_warnings(grid)), flag_text(second.last));
    // With no camera left, SQL's SUM over no rows gives NULL and not 0. The flag still has to end
    // at 0, which the next update shows.
    sqlite3("DELETE FROM cameras");
    grid_update(grid);
    EXPECT_EQ(first.warnings, 2) << "a byte going back to 0 is a change too";
    EXPECT_EQ(second.last.flags[GRIDWARNING_CameraLost], 0);
}

// No dirty flag is touched here: the grid has to notice by itself that the catalogue changed,
// whether the write came through its own thread's connection or through another one.
TEST_F(GridObject, WarningsFollowWritesOfThisThreadAndOfAnotherConnection) {
    grid_t& grid = openGrid();
    ObserverLog log;
    gridobserver_t observer;
    gridobserver_init(observer);
    observer.user_data = &log;
    observer.on_warnings_updated = on_warnings;
    grid_add_observer(grid, &observer);
    grid_update(grid);
    SchemaContext schema;
    DbConnection other; // as the camera thread's connection
    ASSERT_TRUE(other.open(string_make(dbPath().c_str())));
    // The call counts are running totals, so a step that changes no warning repeats the number of
    // the step before it.
    struct Step {
        const char* name;
        DbConnection* connection; // null: no write
        std::string sql;
        int lost; // the expected Lost byte
        int calls; // observer calls so far
    };
    // The write to the nodes table is there because it changes the database without changing any
    // warning: reading again is fine, calling the observer is not, and the total stays at 3.
    const Step steps[] = {
        {"quiet", nullptr, "", 0, 0},
        {"lost, written here", &schema.connection(), camera_sql(1, "Lost"), 1, 1},
        {"quiet after a change", nullptr, "", 1, 1},
        {"found, written elsewhere", &other, "UPDATE cameras SET status = 'Ready'", 0, 2},
        {"lost, written elsewhere", &other, "UPDATE cameras SET status = 'Lost'", 1, 3},
        {"another table written elsewhere", &other, "UPDATE nodes SET name = 'n' WHERE address = 'local'", 1, 3},
        {"gone, written here", &schema.connection(), "DELETE FROM cameras", 0, 4},
    };
    for (const Step& step : steps) {
        if (step.connection) {
            ASSERT_TRUE(step.connection->execute(string_make(step.sql.c_str()))) << step.name;
        }
        // The first update picks up the change. The second must find nothing new, so a warning
        // announced twice would push the call count past the expected total.
        grid_update(grid);
        grid_update(grid);
        EXPECT_EQ(grid.warnings.flags[GRIDWARNING_CameraLost], step.lost) << step.name;
        EXPECT_EQ(log.warnings, step.calls) << step.name;
    }
    // Closed before the test ends, as TearDown compares the number of live memory blocks with the
    // one at the start.
    EXPECT_TRUE(other.close());
    // The observer is a local variable, while the fixture closes the grid only in TearDown, after
    // it has gone out of scope.
    grid_remove_observer(grid, &observer);
}

// Counts how often two queries run instead of looking only at their results, because needless
// readings would leave every flag right and go unnoticed. Each step names one write and the number
// of readings it may cost.
TEST_F(GridObject, TheWarningsAreReadAgainOnlyWhenTheTablesTheyReadChange) {
    FakeClock clock; // no figure of the local node is measured again meanwhile
    // Four cameras agree on the aperture; camera 3 has another ISO, camera 4 is not in use.
    std::string script;
    for (int id = 1; id <= 4; ++id)
        script += camera_sql(id, "Ready");
    script +=
        "INSERT INTO camera_properties (camera_id, property_type, value) VALUES (1, 'Aperture', 'f/4'), "
        "(2, 'Aperture', 'f/4'), (3, 'Aperture', 'f/4'), (4, 'Aperture', 'f/4'), (1, 'ISO', '100'), "
        "(2, 'ISO', '100'), (3, 'ISO', '200'), (4, 'ISO', '100');";
    sqlite3Script(script);
    grid_t& grid = openGrid();
    SchemaContext schema;
    // The connection of the test thread, the one the grid itself uses; StatementRuns watches the
    // grid's queries on it.
    DbConnection& here = schema.connection();
    // The open made every camera Absent.
    ASSERT_TRUE(here.execute(QM_STATIC_STRING("UPDATE cameras SET status = 'Ready' WHERE id != 4")));
    DbConnection other; // as the camera thread's connection, or another program's
    ASSERT_TRUE(other.open(string_make(dbPath().c_str())));
    // The first update writes the local node's figures after its warnings; the second reads them
    // again for that.
    grid_update(grid);
    // Afterwards the warnings are settled, so the counters made below start at 0 with no reading
    // still due.
    grid_update(grid);
    // The cameras' warnings stand for the three queries every reading runs; the settings' comparison
    // runs only when the settings or the cameras in use changed.
    StatementRuns runs(here.sqlDb(), {text(grid_sql_text(GRIDSQL_CameraWarnings)),
                                      text(grid_sql_text(GRIDSQL_PropertyMismatch))});
    const u32 aperture = u32(GRIDWARNING_Property) + CAMERAPROPERTYTYPE_Aperture;
    const u32 iso = u32(GRIDWARNING_Property) + CAMERAPROPERTYTYPE_ISO;
    // Both numbers are totals since the counters were made: read for the camera warnings, compared
    // for the comparison of the settings. A step that may cost nothing repeats the numbers before
    // it.
    struct Step {
        const char* name;
        DbConnection* connection; // null: no write
        const char* sql;
        int read, compared; // runs so far
        std::vector<u32> flags;
    };
    // Turning cameras 1 and 3 Busy rereads the warnings but compares no settings, since the same
    // three cameras stay in use. Next, camera 3 leaves and 4 joins: still three, so a mere count
    // would miss it, yet the settings must be compared. The ISO values go from 100, 100, 200 to
    // 100, 100, 100 and the flag falls. Setting camera 2 to f/8 then raises the aperture flag
    // until the other connection puts f/4 back.
    const Step steps[] = {
        {"quiet", nullptr, "", 0, 0, {iso}},
        {"a photo written here", &here, "INSERT INTO photos (uuid, camera_id) VALUES ('p1', 1)", 0, 0, {iso}},
        {"the photo's rating", &here, "UPDATE photos SET rating = 3", 0, 0, {iso}},
        {"the cameras' counters move",
         &here,
         "UPDATE cameras SET num_photos_taken = num_photos_taken + 1",
         1,
         0,
         {iso}},
        {"cameras in use turn busy",
         &here,
         "UPDATE cameras SET status = 'Busy' WHERE id IN (1, 3)",
         2,
         0,
         {iso}},
        {"the odd camera leaves as another comes",
         &here,
         "UPDATE cameras SET status = CASE id WHEN 3 THEN 'Disconnected' WHEN 4 THEN 'Ready' ELSE status END",
         3,
         1,
         {}},
        {"a setting written here",
         &here,
         "UPDATE camera_properties SET value = 'f/8' WHERE camera_id = 2 AND property_type = 'Aperture'",
         4,
         2,
         {aperture}},
        {"quiet again", nullptr, "", 4, 2, {aperture}},
        {"a setting written elsewhere",
         &other,
         "UPDATE camera_properties SET value = 'f/4' WHERE camera_id = 2 AND property_type = 'Aperture'",
         5,
         3,
         {}},
        {"a node written here", &here, "UPDATE nodes SET name = 'studio' WHERE address = 'local'", 6, 3, {}},
        {"the cameras' counters move again", &here, "UPDATE cameras SET num_photos_failed = 1", 7, 3, {}},
    };
    for (const Step& step : steps) {
        if (step.connection) {
            ASSERT_TRUE(step.connection->execute(string_make(step.sql))) << step.name;
        }
        // A single update per step has to both notice the write and show its result.
        grid_update(grid);
        // Index 0 is the camera query and index 1 the property comparison, in the order in which
        // they were given to StatementRuns.
        EXPECT_EQ(runs.runs(0), step.read) << step.name;
        EXPECT_EQ(runs.runs(1), step.compared) << step.name;
        gridwarnings_t expected;
        for (u32 flag : step.flags)
            expected.flags[flag] = 1;
        EXPECT_EQ(flag_text(grid.warnings), flag_text(expected)) << step.name;
    }
    EXPECT_TRUE(other.close());
}

// Takes the local node away from an open grid and checks that an update does without it, then puts
// it back to show that the skipped work is caught up and not lost.
TEST_F(GridObject, WithoutALocalNodeNoFiguresAreWrittenAndTheVersionWarningStaysOff) {
    FakeClock clock;
    sqlite3Script(
        "INSERT INTO nodes (address, status, is_network, version) VALUES ('10.0.0.2', 'Ready', 1, 'v1');");
    grid_t& grid = makeGrid();
    const std::string downloads = m_home.dir().file("shots/today");
    string_copy_cstr(grid.options.download_path, downloads.c_str());
    grid_open(grid);
    // The open set this node to Disconnected, and the version query looks at Ready nodes only. Its
    // version v1 differs from the runtime's v6.7, so the warning would be due if there were a
    // local node.
    sqlite3("UPDATE nodes SET status = 'Ready' WHERE address = '10.0.0.2'");
    gridnode_t* local = grid.local_node;
    grid.local_node = nullptr;
    grid_update(grid);
    EXPECT_EQ(grid.warnings.flags[GRIDWARNING_NodeVersion], 0);
    // Both figures still hold 0, so the update wrote neither free space nor memory. The download
    // folder is missing for the same reason, as it is made on the way to measuring the free space.
    EXPECT_EQ(sqlite3("SELECT disk_space || '|' || mem_usage FROM nodes WHERE address = 'local'"), "0|0");
    EXPECT_FALSE(filesys_exists(downloads.c_str()));
    grid.local_node = local;
    grid_update(grid);
    EXPECT_EQ(grid.warnings.flags[GRIDWARNING_NodeVersion], 1);
}

// The two figures of the local row follow different rules, free space a flag and memory a clock
// and a threshold. Writing a marker of 1 into disk_space shows later whether that column was
// touched.
TEST_F(GridObject, LocalRowTakesFreeSpaceAfterTheFlagAndMemoryWhenItMovedOncePerSecond) {
    FakeClock clock;
    // The allocator holds well over 64 KiB, so the first update stores the memory figure.
    void* held = memory_alloc(100000, 0, make_tag("tst"), 0);
    grid_t& grid = makeGrid();
    const std::string downloads = m_home.dir().file("shots/2026/today");
    string_copy_cstr(grid.options.download_path, downloads.c_str());
    grid_open(grid);
    const std::string local = std::to_string(grid.local_node->nodeId.value);
    // Lowered so that a raised node flag after the update can only stem from the write of the
    // local row.
    grid.node_stats_dirty = grid.camera_stats_dirty = false;

    grid_update(grid);
    EXPECT_TRUE(filesys_exists(downloads.c_str())) << "the download folder is made with its parents";
    const u64 space = filesys_free_space(downloads.c_str());
    const s64 stored = std::stoll(sqlite3("SELECT disk_space FROM nodes WHERE id = " + local));
    // Other programs may use the volume between the two measurements, so the figures only have to
    // agree within 64 MiB.
    EXPECT_NEAR(double(stored), double(space), 64.0 * 1024 * 1024) << "the volume's free space";
    EXPECT_GT(stored, 0);
    EXPECT_FALSE(grid.free_space_dirty);
    EXPECT_TRUE(grid.node_stats_dirty) << "the written row is announced";
    EXPECT_EQ(u64(std::stoll(sqlite3("SELECT mem_usage FROM nodes WHERE id = " + local))),
              grid.memory_stats.live_bytes);

    // Free space is measured again only after the flag; memory only once a second, and only when it
    // moved by more than 64 KiB.
    sqlite3("UPDATE nodes SET disk_space = 1, mem_usage = mem_usage + 1000 WHERE id = " + local);
    grid.node_stats_dirty = false;
    // Just past the one-second limit, so the memory is due to be looked at again and only the size
    // of the move can hold the write back. The 1000 bytes added to the row are far below 65536.
    clock.advance(1100, TimeUnit::Milliseconds);
    grid_update(grid);
    EXPECT_EQ(sqlite3("SELECT disk_space FROM nodes WHERE id = " + local), "1");
    EXPECT_FALSE(grid.node_stats_dirty) << "a small move writes nothing";

    // 200000 bytes are more than the 65536 that a move must exceed, so from here only the time is
    // missing.
    void* block = memory_alloc(200000, 0, make_tag("tst"), 0);
    ASSERT_NE(block, nullptr);
    grid_update(grid);
    EXPECT_FALSE(grid.node_stats_dirty) << "the second has not passed yet";
    clock.advance(1100, TimeUnit::Milliseconds);
    grid_update(grid);
    EXPECT_TRUE(grid.node_stats_dirty);
    EXPECT_EQ(u64(std::stoll(sqlite3("SELECT mem_usage FROM nodes WHERE id = " + local))),
              grid.memory_stats.live_bytes);
    // The marker is still there although the row has just been written for its memory, so that
    // write leaves the free space alone.
    EXPECT_EQ(sqlite3("SELECT disk_space FROM nodes WHERE id = " + local), "1");
    memory_free(block);

    // The clock has not moved since the last update, so a raised flag gets the free space measured
    // without waiting for the next second.
    grid.free_space_dirty = true;
    grid_update(grid);
    EXPECT_NE(sqlite3("SELECT disk_space FROM nodes WHERE id = " + local), "1");
    // Both test blocks have to be freed before TearDown, which expects as many live blocks as at
    // the start.
    memory_free(held);
}

// Bytes are collected on the nodes during a window, then turned into rates and reset to 0 when the
// window closes. The counters are set by hand here, so no real traffic is needed and the rates
// come out exact.
TEST_F(GridObject, BandwidthIsMeasuredPerSecondAndWrittenOnlyOnChange) {
    FakeClock clock;
    sqlite3Script("INSERT INTO nodes (address, is_network) VALUES ('10.0.0.2', 1);");
    grid_t& grid = openGrid();
    gridnode_t* peer = grid_network_node(grid, string_make("10.0.0.2"), false);
    ASSERT_NE(peer, nullptr);
    gridnode_t* api = grid_add_manual_node(grid, string_make("api"), string_make("API"));
    const std::string peerId = std::to_string(peer->nodeId.value);
    // Rates as an earlier run could have left them. They differ from 0, so the first update has to
    // write the row to bring it back to 0.
    sqlite3("UPDATE nodes SET mps_in = 3.5, mps_out = 3.5");

    // The first window has no length: rates 0, nothing divided by 0.
    peer->bytes_received = 1000;
    grid_update(grid);
    EXPECT_EQ(grid.stats.mbps_in, 0.0f);
    EXPECT_EQ(grid.stats.mbps_out, 0.0f);
    EXPECT_EQ(peer->bytes_received, 0u);
    EXPECT_EQ(sqlite3("SELECT mps_in FROM nodes WHERE id = " + peerId), "0.0");

    sqlite3("CREATE TABLE writes (id INTEGER); CREATE TRIGGER count_writes AFTER UPDATE ON nodes "
            "BEGIN INSERT INTO writes VALUES (NEW.id); END;");
    peer->bytes_received = 3000000;
    peer->bytes_sent = 500000;
    api->bytes_received = 1000000;
    // Half a second is short of the window's length, so the bytes must stay on the node and go on
    // adding up.
    clock.advance(500, TimeUnit::Milliseconds);
    grid_update(grid);
    EXPECT_EQ(peer->bytes_received, 3000000u) << "the window is still open";

    // 5.5 seconds have passed in all, but the bytes are divided by 1 second. The peer's 3000000
    // and the in-process node's 1000000 give 4.0 in, and 500000 gives 0.5 out, so the unit is a
    // million bytes per second. Without the cap the first would be about 0.73.
    clock.advance(5, TimeUnit::Seconds); // the window is capped at one second
    grid.node_stats_dirty = false;
    grid_update(grid);
    EXPECT_FALSE(grid.node_stats_dirty) << "new rates are not announced";
    EXPECT_FLOAT_EQ(grid.stats.mbps_in, 4.0f);
    EXPECT_FLOAT_EQ(grid.stats.mbps_out, 0.5f);
    EXPECT_EQ(peer->bytes_received, 0u);
    EXPECT_EQ(api->bytes_received, 0u);
    // The row shows the peer's own 3.0 and not the total of 4.0. The in-process node has no row,
    // so its share appears in the grid's total only.
    EXPECT_EQ(sqlite3("SELECT mps_in || '|' || mps_out FROM nodes WHERE id = " + peerId), "3.0|0.5");
    EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM writes WHERE id = " + peerId), "1");

    // The same byte counts over exactly one second give the same rates as before, so the trigger's
    // count for this row has to stay at 1.
    peer->bytes_received = 3000000;
    peer->bytes_sent = 500000;
    clock.advance(1, TimeUnit::Seconds);
    grid_update(grid);
    EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM writes WHERE id = " + peerId), "1")
        << "unchanged rates are not written";
    // The in-process node received nothing in this window, so the total falls from 4.0 to the
    // peer's 3.0 even though no row was written.
    EXPECT_FLOAT_EQ(grid.stats.mbps_in, 3.0f);
}

// The round shows only through its timer, as this grid has no network node to ping. The first
// update starts it, and later updates leave it running until it has expired.
TEST_F(GridObject, PingRoundEveryTwoSeconds) {
    FakeClock clock;
    grid_t& grid = openGrid();
    grid_update(grid);
    EXPECT_TRUE(timer_is_running(grid.ping_timer));
    EXPECT_EQ(timer_remaining(grid.ping_timer, TimeUnit::Milliseconds), 2000);
    clock.advance(1500, TimeUnit::Milliseconds);
    grid_update(grid);
    EXPECT_EQ(timer_remaining(grid.ping_timer, TimeUnit::Milliseconds), 500);
    // 1500 and 600 make 2100 ms, so the round is 100 ms overdue. The new one gets the full 2000 ms
    // from this update and not the 1900 that a fixed schedule would leave.
    clock.advance(600, TimeUnit::Milliseconds);
    grid_update(grid);
    EXPECT_EQ(timer_remaining(grid.ping_timer, TimeUnit::Milliseconds), 2000) << "a new round started";
}

// The stamp moves even when an update finds nothing to do, so it tells that an update ran and not
// that something changed.
TEST_F(GridObject, EveryUpdateBumpsTheChangeStamp) {
    grid_t& grid = openGrid();
    const u64 before = grid.version.counter();
    grid_update(grid);
    grid_update(grid);
    EXPECT_EQ(grid.version.counter(), before + 2);
}

TEST_F(GridObject, EmptyLocalAddressIsReported) {
    grid_t& grid = makeGrid();
    // Made before the call so that the assertion it provokes is caught and can be read here.
    AssertCapture capture;
    grid_set_local_address(grid, string_make(""), string_make("tcp://1.2.3.4:5"));
    EXPECT_EQ(capture.count(), 1u);
    // Looks for the text of the failed condition, so another assertion raised by the same call
    // would not pass. Renaming the parameter ip_address would break this check.
    EXPECT_NE(capture.last().find("string_not_empty(ip_address)"), std::string::npos);
    // The assertion is wanted here, so TearDown's check for unexpected ones is switched off for
    // this test. The check for live blocks still applies.
    m_checkAsserts = false;
}
