// The grid's catalogue statements: the SQL of each, by its number (GridStatement).

#include "qm/grid/grid.h"

#include "qm/core/context.h"

namespace qm {

namespace {

// Cameras that are already Lost are left out of the lost-camera update: they were announced when
// they became Lost, and taking them again would announce them again and raise the camera statistics
// flag anew, so every later update would rewrite and re-announce them.
const string_t k_sql[GRID_NUM_STATEMENTS] = {
    QM_STATIC_STRING("SELECT id FROM photos WHERE id > ?1 AND location != 'Deleted' ORDER BY id"),
    QM_STATIC_STRING("SELECT name, computed_name FROM photos WHERE id = ?1"),
    QM_STATIC_STRING(
        "SELECT p.barcode_info, p.original_name, p.filename, p.sequence_num, p.batch_num, p.computed_name, "
        "c.serial_number, cm.name AS camera_name, COALESCE(NULLIF(cm.group_name, ''), cg.name) AS group_name, n.name AS node_name FROM photos p "
        "LEFT JOIN cameras c ON p.camera_id = c.id LEFT JOIN camera_metadata cm ON c.id = cm.camera_id "
        "LEFT JOIN camera_group_memberships cgm ON c.id = cgm.camera_id LEFT JOIN camera_groups cg ON "
        "cgm.group_id = cg.id LEFT JOIN nodes n ON p.node_id = n.id WHERE p.id = ?1 LIMIT 1"),
    QM_STATIC_STRING(
        "UPDATE photos SET barcode_info = ?1, barcode_format = ?2, barcode_location_left = ?3, "
        "barcode_location_top = ?4, barcode_location_right = ?5, barcode_location_bottom = ?6, is_scanned = "
        "?7, sequence_num = ?8, batch_num = ?9 WHERE id = ?10"),
    QM_STATIC_STRING("UPDATE photos SET computed_name = ?1, name = ?2, filename = ?3 WHERE id = ?4"),
    QM_STATIC_STRING("UPDATE cameras SET status = 'Absent' WHERE status != 'Absent'"),
    QM_STATIC_STRING("UPDATE nodes SET status = 'Disconnected'"),
    QM_STATIC_STRING("UPDATE cameras SET status = 'Lost' WHERE status != 'Absent' AND status != 'Lost' AND "
                     "node_id IN (SELECT id FROM nodes WHERE is_network = 1 AND status = 'Disconnected') "
                     "RETURNING id"),
    QM_STATIC_STRING("SELECT status, COUNT(*) FROM cameras GROUP BY status"),
    QM_STATIC_STRING("SELECT status, is_network, COUNT(*) FROM nodes GROUP BY status, is_network"),
    QM_STATIC_STRING(
        "SELECT id FROM nodes WHERE is_network = 1 AND status NOT IN ('Disconnected') AND ((?1 = "
        "'P2P' AND network_mode = 'Slave') OR (?1 = 'Slave' AND network_mode != 'Master'))"),
    QM_STATIC_STRING(
        "SELECT COUNT(*) FROM nodes WHERE is_network = 1 AND status = 'Ready' AND version != ?1"),
    QM_STATIC_STRING(
        "SELECT SUM(CASE WHEN status = 'Lost' THEN 1 ELSE 0 END) AS lost_count, SUM(CASE WHEN status IN "
        "('Error', 'Busy', 'Ready') AND powersource = 'Battery' AND battery_level < 10 THEN 1 ELSE 0 END) AS "
        "low_power_count FROM cameras"),
    QM_STATIC_STRING("SELECT COUNT(DISTINCT liveview_is_enabled) > 1 AS liveview_mismatch, COUNT(DISTINCT "
                     "batch_num) > 1 AS batch_num_mismatch FROM cameras WHERE status IN ('Error', 'Busy', "
                     "'Ready')"),
    QM_STATIC_STRING(
        "SELECT cp.property_type FROM camera_properties cp JOIN cameras c ON cp.camera_id = c.id WHERE "
        "c.status IN ('Error', 'Busy', 'Ready') AND cp.value IS NOT NULL AND cp.value != '' AND cp.value != "
        "'unknown' GROUP BY cp.property_type HAVING COUNT(DISTINCT cp.value) > 1"),
    QM_STATIC_STRING("SELECT MIN(batch_num), MAX(batch_num), COUNT(*) FROM cameras WHERE status = 'Ready'"),
    QM_STATIC_STRING("UPDATE camera_metadata SET name = ?1 WHERE camera_id = ?2"),
    QM_STATIC_STRING("UPDATE camera_metadata SET group_name = ?1 WHERE camera_id = ?2"),
    QM_STATIC_STRING("UPDATE camera_metadata SET orientation = ?1 WHERE camera_id = ?2"),
    QM_STATIC_STRING("UPDATE camera_metadata SET trigger_index = ?1 WHERE camera_id = ?2"),
    QM_STATIC_STRING("UPDATE photos SET is_hidden = ?1 WHERE id = ?2"),
    QM_STATIC_STRING("UPDATE barcodes SET is_hidden = ?1 WHERE id = ?2"),
    QM_STATIC_STRING("UPDATE photos SET backup_status = ?1 WHERE id = ?2"),
    QM_STATIC_STRING("UPDATE photos SET rating = ?1 WHERE id = ?2"),
    QM_STATIC_STRING("DELETE FROM barcodes WHERE id = ?1"),
    // Only photos saved here go to this node's backup thread, and only they hold its queue: another
    // node's photos follow that node's announcements.
    QM_STATIC_STRING("SELECT id FROM photos WHERE backup_status = 'Pending' AND is_saved = 1 AND NOT EXISTS "
                     "(SELECT 1 FROM photos WHERE backup_status = 'In Progress' AND is_saved = 1) ORDER BY id "
                     "LIMIT 1"),
    QM_STATIC_STRING("SELECT id FROM photos WHERE backup_status = 'Pending'"),
    QM_STATIC_STRING("DELETE FROM photos WHERE location = 'Deleted'"),
    QM_STATIC_STRING("DELETE FROM photos"),
    QM_STATIC_STRING("UPDATE photos SET hash = ?1, num_bytes = ?2 WHERE id = ?3"),
    QM_STATIC_STRING("SELECT COUNT(*) FROM cameras"),
};

} // namespace

// Looks a statement up by position: entry n of k_sql is the text of statement number n, so the
// table must keep the order of GridStatement. A text inserted or removed in the middle shifts the
// numbers of those after it, and callers would then run the wrong SQL without an error here. Too
// many texts do not compile, but too few do, and leave zero-initialised entries at the end. For
// example, 7 gives the lost-camera update, which finds cameras only through node rows whose status
// already reads 'Disconnected'.
const string_t& grid_sql_text(u32 statement) {
    // The number is unsigned, so the upper bound is the only one to test: a -1 converted to u32
    // becomes 4294967295 and is refused as well. With the 31 texts listed, 30 is the last number
    // accepted.
    QM_ASSERT(statement < GRID_NUM_STATEMENTS);
    // The bound is tested again so that a wrong number does not read past the table even where the
    // assertion lets execution go on.
    if (statement >= GRID_NUM_STATEMENTS) return empty_string();
    // The reference points into static storage: it needs no release. Callers depend on more than
    // the wording. Parameters are bound by number, and the row id is often the last one (?10 in
    // the barcode update of photos), while one binding of ?1 serves both its uses in the network
    // mode query. Result columns have a fixed order. The lost-camera update also returns rows, the
    // ids it changed. Over no matching cameras, SUM, MIN and MAX give NULL, not 0, while COUNT
    // gives 0.
    return k_sql[statement];
}

} // namespace qm
