#pragma once
// Taking over what earlier installations left behind, once: the catalogue is copied when this
// product's catalogue file does not exist yet, and the presets and camera files are imported at
// that start and at every later start until an import has finished with its rows on disk (a start
// that crashed, was killed or lost power inside it leaves it owed). The earlier products live in
// sub-folders of the user's data folder (FOLDERKIND_AppData): "Tarnwell 6" (whose catalogue has this
// product's schema), "Orvanta 4", "Tarnwell 5", "Tarnwell 4" and "Tarnwell 3" (whose presets and
// camera files are imported). Every entry point runs on the thread that runs the application logic,
// at start-up; every failure is logged (category App) and start-up goes on. The earlier products'
// files are only read.

#include "qm/core/base.h"
#include "qm/core/path.h"

namespace qm {

// When the application context's catalogue file does not exist and this product's identifier
// contains "orvanta", copies "tarnwell6_db.sqlite" of the folder "Tarnwell 6" to it (when that
// file exists). The copy is read through SQLite, so rows still in the source's write-ahead log are
// included, into a temporary sibling that is renamed into place only when whole; the source is
// opened read-only and never checkpointed. Logs "migrated camera DB from: <source>" or, leaving no
// file behind, "failed to migrate camera DB from: <source>".
void migrate_camera_db();

// Whether the import (migrate_legacy_data) is owed at this start; called before migrate_camera_db
// and qm::Db::open. When the catalogue file did not exist, first marks the import as owed: the file
// "<short name>_migration.pending" beside the catalogue, saved whole and synced with its folder
// before the catalogue (or its copy) can appear, and returns true; a mark that cannot be saved is
// logged and the import is owed all the same. Otherwise true only when an earlier start's mark is
// still there: that start ended before its import had finished, whatever of it the catalogue holds.
bool migrate_legacy_data_owed(bool catalogueExisted);

// Imports the newest earlier presets file and camera file into the catalogue opened on this
// thread's schema context (qm::Db::open). Each file is the first that exists in the order
// "Orvanta 4" (only when this product's identifier contains "orvanta"), "Tarnwell 5", "Tarnwell 4",
// "Tarnwell 3"; a kind of file that exists nowhere is not imported and nothing is logged about it.
// Every preset (its row and its settings) and every camera (model, camera, metadata, group and
// membership) is written in one transaction: a failed one leaves nothing of itself behind. A preset
// of an existing name replaces the stored one and its settings; a camera, model, group or node that
// is stored already is kept; camera metadata is replaced. Importing the same files again changes no
// table's row count, so an import a start left half done is completed by running it again.
// When the import was marked as owed (migrate_legacy_data_owed) and the catalogue service is open,
// the rows are then checkpointed into the catalogue file itself and synced, and only after that the
// mark is removed and its folder synced; a mark that stays (a closed catalogue, a failed checkpoint
// or removal, logged) owes the import to the next start.
void migrate_legacy_data();

// "<prefix>_presets.json" in the folder `folderName` of the user's data folder.
void legacy_presets_path(filepath_t& path, const char* folderName, const char* prefix);
// "<prefix>_db.json" in the folder `folderName` of the user's data folder.
void legacy_db_json_path(filepath_t& path, const char* folderName, const char* prefix);

} // namespace qm
