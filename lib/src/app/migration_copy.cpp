// Copying the sibling family's version-6 catalogue into place before this product's catalogue is
// opened for the first time. The source runs in write-ahead-log mode, so committed rows may still
// sit in its "-wal" file: the copy reads it through SQLite's online backup into a temporary sibling
// of the target, which is renamed into place only when the backup has finished.

#include "qm/app/migration.h"

#include "qm/app/app_context.h"
#include "qm/app/productinfo.h"
#include "qm/core/file.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/db/sqlite.h"

#include <sqlite3.h>

namespace qm {

namespace {

// How long the backup waits for a writer of the source that holds its lock.
constexpr int SourceBusyTimeoutMs = 5000;

bool product_takes_over_sibling() {
    const productinfo_t* info = productinfo_get();
    return info != nullptr && string_contains(info->short_name, string_make("orvanta"));
}

// Removes the temporary copy (it has no journal beside it).
void remove_partial_copy(const string_t& path) {
    filesys_delete(path);
}

// Copies every page of the database `source` (its write-ahead log included) into a new file at
// `target`. The source is opened read-only, so it is neither written nor checkpointed. The copy
// keeps no rollback journal: a copy that does not finish is deleted whole, and one cut off by a kill
// or a power cut is a temporary file the next start removes, with nothing left beside it. False
// (logged in the DB category) when the source cannot be opened or read, for example when no "-shm"
// file can be made beside it, or when the target cannot be written.
bool backup_database(const string_t& source, const string_t& target) {
    sqlite_acquire();
    sqlite3* src = nullptr;
    sqlite3* dst = nullptr;
    bool ok = false;
    int rc = sqlite3_open_v2(string_cstr(source), &src, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) {
        db_log_error(src, nullptr, rc, string_t{}, "failed to open database for copying: %s",
                     string_cstr(source));
    } else if ((rc = sqlite3_open_v2(string_cstr(target), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                     nullptr)) != SQLITE_OK) {
        db_log_error(dst, nullptr, rc, string_t{}, "failed to create database copy: %s", string_cstr(target));
    } else if ((rc = sqlite3_exec(dst, "PRAGMA journal_mode = OFF", nullptr, nullptr, nullptr)) !=
               SQLITE_OK) {
        db_log_error(dst, nullptr, rc, string_t{}, "failed to start database copy: %s", string_cstr(target));
    } else {
        sqlite3_busy_timeout(src, SourceBusyTimeoutMs);
        sqlite3_backup* backup = sqlite3_backup_init(dst, "main", src, "main");
        if (backup == nullptr) {
            db_log_error(dst, nullptr, sqlite3_errcode(dst), string_t{}, "failed to start database copy: %s",
                         string_cstr(source));
        } else {
            const int step = sqlite3_backup_step(backup, -1);
            rc = sqlite3_backup_finish(backup);
            if (step != SQLITE_DONE) {
                // The error of a failed read belongs to the source connection.
                sqlite3* failed = sqlite3_errcode(src) != SQLITE_OK ? src : dst;
                db_log_error(failed, nullptr, step, string_t{}, "failed to copy database: %s",
                             string_cstr(source));
            } else if (rc != SQLITE_OK) {
                db_log_error(dst, nullptr, rc, string_t{}, "failed to finish database copy: %s",
                             string_cstr(source));
            } else {
                ok = true;
            }
        }
    }
    if (dst != nullptr && sqlite3_close(dst) != SQLITE_OK) {
        db_log_error(dst, nullptr, sqlite3_errcode(dst), string_t{}, "failed to close database copy: %s",
                     string_cstr(target));
        sqlite3_close_v2(dst);
        ok = false;
    }
    if (src != nullptr) sqlite3_close_v2(src);
    sqlite_release();
    return ok;
}

// Copies the source database to the target through a temporary sibling; false, with no file left
// behind, when any step fails.
bool copy_database(const string_t& source, const filepath_t& target) {
    FilepathScope temporary;
    filepath_temp(temporary, filepath_string(target));
    const string_t& temporaryPath = filepath_string(temporary);
    if (!backup_database(source, temporaryPath)) {
        remove_partial_copy(temporaryPath);
        return false;
    }
    if (!filesys_rename(temporaryPath, filepath_string(target))) {
        remove_partial_copy(temporaryPath);
        return false;
    }
    // A folder that cannot be synced is logged and ignored: the rename itself has happened.
    filesys_sync_folder(filepath_folder(target));
    return true;
}

} // namespace

void migrate_camera_db() {
    AppContext app;
    const filepath_t& target = app.options().databasePath;
    if (string_is_empty(filepath_string(target)) || filesys_exists(filepath_string(target))) return;
    if (!product_takes_over_sibling()) return;

    FolderScope folder;
    folder_set_special(folder, FOLDERKIND_AppData);
    if (!folder_not_empty(folder)) return;
    folder_append(folder, "Tarnwell 6");
    FilepathScope source;
    filepath_join_format(source, folder, "%s_db.sqlite", "tarnwell6");
    fileinfo_t info;
    filesys_query(info, filepath_string(source));
    if (!info.exists || info.is_dir) return;

    if (copy_database(filepath_string(source), target))
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "migrated camera DB from: %s", filepath_cstr(source));
    else
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to migrate camera DB from: %s",
                   filepath_cstr(source));
}

} // namespace qm
