// The raw SQLite side of the table model benchmarks: the photo table's row as the photo model
// shows it, and a connection set up as the catalogue's own (WAL, normal synchronous).
#pragma once

#include <sqlite3.h>

#include <string>

namespace qm::bench {

// The photo row's columns, joined with its camera and node; the caller adds the WHERE clause.
inline const char* const kPhotoRowSelect =
    "SELECT p.location, p.name, p.computed_name, cm.name, n.name, p.batch_num, p.session_num, "
    "p.session_name, p.width || 'x' || p.height, p.format, p.aperture, p.shutter_speed, p.iso, "
    "p.focal_length, p.num_bytes, p.date_captured, p.date_added, p.barcode_info, p.backup_status, "
    "p.rating, p.is_hidden, p.is_image, p.is_saved FROM photos p "
    "LEFT JOIN camera_metadata cm ON p.camera_id = cm.camera_id LEFT JOIN nodes n ON p.node_id = n.id ";

// A connection to the catalogue file with the catalogue's journal and sync settings; null when it
// cannot be opened. Closed with sqlite3_close.
inline sqlite3* open_reference_connection(const std::string& file) {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    return db;
}

} // namespace qm::bench
