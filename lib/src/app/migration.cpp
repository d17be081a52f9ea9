// Importing the presets file and the camera file of the newest earlier installation into a new
// catalogue: presets with their settings, cameras with their models, metadata and groups, and the
// grid's nodes; and the mark beside the catalogue that owes the import to the next start until it
// has finished with its rows on disk.

#include "qm/app/migration.h"

#include "qm/app/app_context.h"
#include "qm/app/productinfo.h"
#include "qm/camera/camera.h"
#include "qm/core/enums.h"
#include "qm/core/file.h"
#include "qm/core/filedata.h"
#include "qm/core/json.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/core/time.h"
#include "qm/core/utf8.h"
#include "qm/db/sqlite.h"
#include "qm/schema/schema_context.h"

#include <cstring>
#include <initializer_list>

namespace qm {

namespace {

const char* const SQL_Preset = "INSERT OR REPLACE INTO camera_presets (name) VALUES (?)";
const char* const SQL_PresetSetting = "INSERT OR REPLACE INTO camera_preset_settings (preset_id, "
                                      "setting_name, setting_value) VALUES ((SELECT id "
                                      "FROM camera_presets WHERE name = ?), ?, ?)";
// The settings of the preset a replacement removes: they would otherwise stay behind under its old id.
const char* const SQL_PresetSettingsClear =
    "DELETE FROM camera_preset_settings WHERE preset_id IN (SELECT id FROM camera_presets WHERE name = ?)";
const char* const SQL_CameraModel = "INSERT OR IGNORE INTO camera_models (make, model) VALUES (?, ?)";
const char* const SQL_Camera =
    "INSERT OR IGNORE INTO cameras (camera_model_id, uuid, serial_number) VALUES ((SELECT camera_models.id "
    "FROM camera_models WHERE camera_models.make = ? AND camera_models.model = ?), ?, ?)";
const char* const SQL_CameraMetadata =
    "INSERT OR REPLACE INTO camera_metadata (camera_id, name, orientation, trigger_index, last_modified) "
    "VALUES ((SELECT cameras.id FROM cameras WHERE cameras.camera_model_id = (SELECT camera_models.id FROM "
    "camera_models WHERE camera_models.make = ? AND camera_models.model = ?) AND cameras.serial_number = ?), "
    "?, ?, ?, datetime(? / 1000000, 'unixepoch'))";
const char* const SQL_CameraGroup = "INSERT OR IGNORE INTO camera_groups (name) VALUES (?)";
const char* const SQL_GroupMembership =
    "INSERT OR IGNORE INTO camera_group_memberships (camera_id, group_id) VALUES ((SELECT cameras.id FROM "
    "cameras WHERE cameras.camera_model_id = (SELECT camera_models.id FROM camera_models WHERE "
    "camera_models.make = ? AND camera_models.model = ?) AND cameras.serial_number = ?), (SELECT "
    "camera_groups.id FROM camera_groups WHERE camera_groups.name = ?))";
// A manual node was added by the user to be dialled: it is a network node, so the node network
// service connects it.
const char* const SQL_Node =
    "INSERT OR IGNORE INTO nodes (address, endpoint, is_manual, is_network) VALUES (?1, ?2, ?3, ?3)";

// Copies the whole write-ahead log into the catalogue file; with synchronous=NORMAL (which does not
// sync a commit) the log is synced before and the file after. Its first column is 1 when another
// connection kept the checkpoint from finishing.
const char* const SQL_CheckpointFull = "PRAGMA wal_checkpoint(FULL)";

// The text of the mark of an owed import; only its being there counts.
const char* const MigrationMarkText = "the migration of earlier installations has not finished\n";

// The setting keys of a preset, in the order they are imported.
const char* const PresetSettingKeys[] = {
    "aperture",      "shutter_speed", "iso",           "exposure",    "quality",
    "metering_mode", "white_balance", "colour_temp",   "focus_mode",  "drive_mode",
    "storage",       "control_mode",  "mirror_lockup", "pixel_shift",
};

// An earlier product whose presets and camera files may be imported, newest first.
struct LegacyProduct {
    const char* folder;
    const char* prefix;
    bool sameProduct; // tried only when this product's short name contains "orvanta"
};

const LegacyProduct LegacyProducts[] = {
    {"Orvanta 4", "orvanta4", true},
    {"Tarnwell 5", "tarnwell5", false},
    {"Tarnwell 4", "tarnwell4", false},
    {"Tarnwell 3", "tarnwell3", false},
};

bool product_is_orvanta() {
    const productinfo_t* info = productinfo_get();
    return info != nullptr && string_contains(info->short_name, string_make("orvanta"));
}

void legacy_file_path(filepath_t& path, const char* folderName, const char* nameFormat, const char* prefix) {
    FolderScope folder;
    folder_set_special(folder, FOLDERKIND_AppData);
    if (!folder_not_empty(folder)) {
        filepath_clear(path);
        return;
    }
    folder_append(folder, folderName);
    filepath_join_format(path, folder, nameFormat, prefix);
}

using LegacyPathFn = void (*)(filepath_t&, const char*, const char*);

// The first earlier product's file that exists; an empty path when there is none.
void find_legacy_file(filepath_t& path, LegacyPathFn pathOf) {
    const bool sameProduct = product_is_orvanta();
    for (const LegacyProduct& product : LegacyProducts) {
        if (product.sameProduct && !sameProduct) continue;
        pathOf(path, product.folder, product.prefix);
        fileinfo_t info;
        filesys_query(info, filepath_string(path));
        if (info.exists && !info.is_dir) return;
    }
    filepath_clear(path);
}

const jsonvalue_t* member(const jsonvalue_t* object, const char* name) {
    return json_member(object, string_make(name));
}

const string_t& member_string(const jsonvalue_t* object, const char* name) {
    return json_string(member(object, name));
}

// Loads and parses the file. False, after logging loadFailed (Warning) or readFailed (Error), when
// the file cannot be read or parsed; false without a line of its own for a document without a root.
bool load_json(const filepath_t& path, JsonDocument& document, const char* loadFailed,
               const char* readFailed) {
    String text;
    if (!file_load_string(filepath_string(path), text, nullptr)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "%s", loadFailed);
        return false;
    }
    if (!json_parse(document, text)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "%s", readFailed);
        return false;
    }
    return json_root(document) != nullptr;
}

// Binds the texts as parameters 1, 2, ... and runs the statement inside the transaction.
bool execute_with_texts(DbTransaction& transaction, DbStatement& statement,
                        std::initializer_list<const string_t*> texts) {
    DbOperation operation(statement);
    int index = 1;
    for (const string_t* text : texts)
        if (!operation.bindString(index++, *text)) return false;
    return transaction.execute(operation);
}

// ---- presets ----

struct PresetStatements {
    DbStatement clear;
    DbStatement preset;
    DbStatement setting;

    bool prepare(SchemaContext& schema) {
        if (!schema.isOpen()) return false;
        DbConnection& connection = schema.connection();
        return clear.prepare(connection, string_make(SQL_PresetSettingsClear)) &&
               preset.prepare(connection, string_make(SQL_Preset)) &&
               setting.prepare(connection, string_make(SQL_PresetSetting));
    }
};

// Writes one preset and its settings in one transaction: the settings of a preset it replaces go,
// then the preset row, then every setting with a non-empty text. False, with nothing written, when
// any statement or the commit fails.
bool import_preset(SchemaContext& schema, PresetStatements& statements, const string_t& name,
                   const jsonvalue_t* element) {
    DbTransaction transaction = schema.beginTransaction();
    if (!execute_with_texts(transaction, statements.clear, {&name})) return false;
    if (!execute_with_texts(transaction, statements.preset, {&name})) return false;
    for (const char* key : PresetSettingKeys) {
        const jsonvalue_t* value = member(element, key);
        if (json_type(value) != JSONTYPE_String || string_is_empty(json_string(value))) continue;
        const string_t keyText = string_make(key);
        if (!execute_with_texts(transaction, statements.setting, {&name, &keyText, &json_string(value)}))
            return false;
    }
    return transaction.commit();
}

// True when the file was read and parsed, whatever its presets gave.
bool import_presets(SchemaContext& schema, const filepath_t& path) {
    PresetStatements statements;
    if (!statements.prepare(schema)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to prepare presets migration statements");
        return false;
    }
    JsonDocument document;
    if (!load_json(path, document, "unable to load previous camera presets",
                   "unable to read previous camera presets"))
        return false;

    const jsonvalue_t* presets = member(json_root(document), "camerapresets");
    const u64 count = json_size(presets);
    for (u64 i = 0; i < count; ++i) {
        const jsonvalue_t* element = json_at(presets, i);
        if (json_type(element) != JSONTYPE_Object) continue;
        const string_t& name = member_string(element, "name");
        if (string_is_empty(name)) continue;
        if (import_preset(schema, statements, name, element))
            log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "migrated preset: %s", string_cstr(name));
        else
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "failed to migrate preset: %s", string_cstr(name));
    }
    return true;
}

// ---- cameras ----

struct LegacyCamera {
    String serial;
    String name;
    String group;
    String make;
    String model;
    String key;
    Orientation orientation = ORIENTATION_None;
    s64 triggerIndex = 0;
    s64 timestamp = 0; // microseconds since 1970
};

// Reads and normalises one entry of "cameras"; false when it names no camera (empty serial number,
// make or model, before or after trimming).
bool read_camera(const jsonvalue_t* element, LegacyCamera& camera) {
    camera.serial = member_string(element, "serial_number");
    camera.name = member_string(element, "name");
    camera.group = member_string(element, "group");
    camera.make = member_string(element, "make");
    camera.model = member_string(element, "model");
    camera.triggerIndex = json_int(member(element, "trigger_index"));
    camera.timestamp = json_int(member(element, "timestamp"));
    if (camera.timestamp == 0) camera.timestamp = time_now_us();
    if (string_is_empty(camera.name)) camera.name = camera.model;
    if (string_is_empty(camera.serial) || string_is_empty(camera.make) || string_is_empty(camera.model))
        return false;

    if (!camera_normalize_serial(camera.serial) || !string_trim(camera.name, utf8_is_space) ||
        !string_trim(camera.group, utf8_is_space) || !string_trim(camera.make, utf8_is_space) ||
        !string_trim(camera.model, utf8_is_space))
        return false;
    if (string_eq(camera.make, string_make("Canon"))) camera.make = "Canon.Inc";
    if (!camera_make_key(camera.key, camera.serial, camera.make, camera.model)) return false;

    const Orientation orientation = Orientation_from_string(member_string(element, "orientation"));
    camera.orientation = orientation == ORIENTATION_Count ? ORIENTATION_None : orientation;
    return true;
}

struct CameraStatements {
    DbStatement model;
    DbStatement camera;
    DbStatement metadata;
    DbStatement group;
    DbStatement membership;

    bool prepare(SchemaContext& schema) {
        if (!schema.isOpen()) return false;
        DbConnection& connection = schema.connection();
        return model.prepare(connection, string_make(SQL_CameraModel)) &&
               camera.prepare(connection, string_make(SQL_Camera)) &&
               metadata.prepare(connection, string_make(SQL_CameraMetadata)) &&
               group.prepare(connection, string_make(SQL_CameraGroup)) &&
               membership.prepare(connection, string_make(SQL_GroupMembership));
    }
};

// Writes the camera's model, camera row, metadata and, with a group, the group and membership in
// one transaction. False, with nothing written, when any statement or the commit fails.
bool write_camera(SchemaContext& schema, CameraStatements& statements, const LegacyCamera& camera) {
    DbTransaction transaction = schema.beginTransaction();
    if (!execute_with_texts(transaction, statements.model, {&camera.make, &camera.model})) return false;
    if (!execute_with_texts(transaction, statements.camera,
                            {&camera.make, &camera.model, &camera.key, &camera.serial}))
        return false;
    {
        // The name became the model when the entry had none; trimming may have emptied it since.
        const string_t& name = string_is_empty(camera.name) ? camera.model : camera.name;
        DbOperation operation(statements.metadata);
        const bool bound = operation.bindString(1, camera.make) && operation.bindString(2, camera.model) &&
                           operation.bindString(3, camera.serial) && operation.bindString(4, name) &&
                           operation.bindString(5, Orientation_to_string(camera.orientation)) &&
                           operation.bindInt64(6, camera.triggerIndex) &&
                           operation.bindInt64(7, camera.timestamp);
        if (!bound || !transaction.execute(operation)) return false;
    }
    if (string_not_empty(camera.group)) {
        if (!execute_with_texts(transaction, statements.group, {&camera.group})) return false;
        if (!execute_with_texts(transaction, statements.membership,
                                {&camera.make, &camera.model, &camera.serial, &camera.group}))
            return false;
    }
    return transaction.commit();
}

void import_node(SchemaContext& schema, const jsonvalue_t* element) {
    const string_t& address = member_string(element, "address");
    if (string_is_empty(address)) return;
    DbStatement statement;
    if (!schema.isOpen() || !statement.prepare(schema.connection(), string_make(SQL_Node))) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to prepare node insert statement");
        return;
    }
    DbOperation operation(statement);
    const bool ok = operation.bindString(1, address) &&
                    operation.bindString(2, member_string(element, "endpoint")) &&
                    operation.bindBool(3, json_bool(member(element, "is_manual"))) && operation.execute();
    if (ok)
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "migrated node: %s", string_cstr(address));
    else
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "failed to migrate node: %s", string_cstr(address));
}

// True when the file was read and parsed, whatever its entries gave.
bool import_cameras(SchemaContext& schema, const filepath_t& path) {
    JsonDocument document;
    if (!load_json(path, document, "unable to load previous camera database",
                   "unable to read previous camera database"))
        return false;
    const jsonvalue_t* root = json_root(document);

    const jsonvalue_t* cameras = member(root, "cameras");
    const u64 numCameras = json_size(cameras);
    for (u64 i = 0; i < numCameras; ++i) {
        const jsonvalue_t* element = json_at(cameras, i);
        if (json_type(element) != JSONTYPE_Object) continue;
        LegacyCamera camera;
        if (!read_camera(element, camera)) continue;
        CameraStatements statements;
        if (!statements.prepare(schema)) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to prepare camera migration statements");
            continue;
        }
        if (write_camera(schema, statements, camera))
            log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "migrated camera: %s, %s, SN: %s",
                       string_cstr(camera.make), string_cstr(camera.model), string_cstr(camera.serial));
        else
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "failed to migrate camera: %s, %s, SN: %s",
                       string_cstr(camera.make), string_cstr(camera.model), string_cstr(camera.serial));
    }

    const jsonvalue_t* nodes = member(root, "nodes");
    const u64 numNodes = json_size(nodes);
    for (u64 i = 0; i < numNodes; ++i) {
        const jsonvalue_t* element = json_at(nodes, i);
        if (json_type(element) == JSONTYPE_Object) import_node(schema, element);
    }
    return true;
}

// ---- the mark of an owed import ----

// "<short name>_migration.pending" beside the catalogue; an empty path without a running application
// (whose options name the catalogue), a catalogue path or a product name.
void migration_mark_path(filepath_t& path) {
    if (gblCtx == nullptr) {
        filepath_clear(path);
        return;
    }
    AppContext app;
    const filepath_t& catalogue = app.options().databasePath;
    const productinfo_t* info = productinfo_get();
    if (info == nullptr || string_is_empty(info->short_name) || string_is_empty(filepath_folder(catalogue))) {
        filepath_clear(path);
        return;
    }
    filepath_join_format(path, string_cstr(filepath_folder(catalogue)), "%s_migration.pending",
                         string_cstr(info->short_name));
}

// True when the whole write-ahead log is in the catalogue file and both are synced.
bool checkpoint_catalogue(DbConnection& connection) {
    DbStatement statement(connection, string_make(SQL_CheckpointFull));
    if (!statement.isPrepared()) return false;
    DbOperation operation(statement);
    const Result<DbOperation::State> step = operation.step();
    if (!step.ok || step.value != DbOperation::RowReady) return false;
    const Result<long long> blocked = operation.getInt64(0);
    return blocked.ok && blocked.value == 0;
}

// Removes the mark of an owed import that has just run to its end, once its rows are durable in the
// catalogue file; leaves it (logged) when they cannot be made so.
void finish_owed_import(SchemaContext& schema) {
    FilepathScope mark;
    migration_mark_path(mark);
    const string_t& path = filepath_string(mark);
    if (string_is_empty(path) || !filesys_exists(path)) return;
    AppContext app;
    if (!app.db().isOpen() || !schema.isOpen()) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "migration stays pending, the database is not open: %s",
                   string_cstr(path));
        return;
    }
    if (!checkpoint_catalogue(schema.connection())) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App,
                   "failed to write migrated data to the database file, migration stays pending: %s",
                   string_cstr(path));
        return;
    }
    if (!filesys_delete(path)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to remove migration mark: %s", string_cstr(path));
        return;
    }
    // A removal that the folder loses to a power cut owes the import once more, which changes no
    // row count.
    filesys_sync_folder(filepath_folder(mark));
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "migration finished: %s", string_cstr(path));
}

} // namespace

bool migrate_legacy_data_owed(bool catalogueExisted) {
    FilepathScope mark;
    migration_mark_path(mark);
    const string_t& path = filepath_string(mark);
    if (!catalogueExisted) {
        if (string_is_empty(path) ||
            !file_save_bytes(path, MigrationMarkText, std::strlen(MigrationMarkText), FILEFLAG_SafeSave))
            log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to mark migration as pending: %s",
                       string_cstr(path));
        return true;
    }
    if (string_is_empty(path) || !filesys_exists(path)) return false;
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "migration did not finish at an earlier start: %s",
               string_cstr(path));
    return true;
}

void legacy_presets_path(filepath_t& path, const char* folderName, const char* prefix) {
    legacy_file_path(path, folderName, "%s_presets.json", prefix);
}

void legacy_db_json_path(filepath_t& path, const char* folderName, const char* prefix) {
    legacy_file_path(path, folderName, "%s_db.json", prefix);
}

void migrate_legacy_data() {
    SchemaContext schema(false);

    FilepathScope presets;
    find_legacy_file(presets, legacy_presets_path);
    if (string_not_empty(filepath_string(presets))) {
        if (import_presets(schema, presets))
            log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "migrated camera presets from: %s",
                       filepath_cstr(presets));
        else
            log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to migrate camera presets from: %s",
                       filepath_cstr(presets));
    }

    FilepathScope cameras;
    find_legacy_file(cameras, legacy_db_json_path);
    if (string_not_empty(filepath_string(cameras))) {
        if (import_cameras(schema, cameras))
            log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "migrated camera DB from: %s", filepath_cstr(cameras));
        else
            log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to migrate camera DB from: %s",
                       filepath_cstr(cameras));
    }
    finish_owed_import(schema);
}

} // namespace qm
