// Camera presets in the catalogue: the statements, adding, replacing and removing.

#include "qm/app/app_presets.h"

#include "qm/core/enums.h"
#include "qm/core/log.h"
#include "qm/schema/schema_context.h"

namespace qm {

namespace {

// Stores named camera presets in the catalogue as one row per preset plus one row per non-empty
// setting. prepare() sets up the statements that exists(), add() and remove() bind a name to, so
// it has to run first; until then those methods refuse to work. add() and remove() share
// removeRows() and make their changes inside one transaction, so a preset is changed as a whole or
// left as it was. version advances only after a successful commit.
struct presetsetting_t {
    const char* name;
    u8 property;
};

// The position in this table is the setting number, which also indexes CameraPreset::settings, so
// the rows must stay in the order of that numbering. The names are written to the setting_name
// column: renaming one leaves rows already stored under the old name unmatched.
const presetsetting_t PRESET_Settings[PRESETSETTING_Count] = {
    {"aperture", CAMERAPROPERTYTYPE_Aperture},
    {"shutter_speed", CAMERAPROPERTYTYPE_ShutterSpeed},
    {"iso", CAMERAPROPERTYTYPE_ISO},
    {"exposure", CAMERAPROPERTYTYPE_Exposure},
    {"quality", CAMERAPROPERTYTYPE_Quality},
    {"metering_mode", CAMERAPROPERTYTYPE_MeteringMode},
    {"white_balance", CAMERAPROPERTYTYPE_WhiteBalance},
    {"colour_temp", CAMERAPROPERTYTYPE_ColourTemperature},
    {"focus_mode", CAMERAPROPERTYTYPE_FocusMode},
    {"drive_mode", CAMERAPROPERTYTYPE_DriveMode},
    {"storage", CAMERAPROPERTYTYPE_Storage},
    {"control_mode", CAMERAPROPERTYTYPE_ControlMode},
    {"mirror_lockup", CAMERAPROPERTYTYPE_MirrorLockup},
    {"pixel_shift", CAMERAPROPERTYTYPE_PixelShiftMode},
};

// Each newline inside these statements ends the SQL comment before it. Without the one after "--
// name" the closing bracket would become part of the comment and the statement would not parse.
const char* const SQL_Exists = "SELECT EXISTS(SELECT 1 FROM camera_presets WHERE name = ? -- name\n)";
const char* const SQL_Delete = "DELETE FROM camera_presets WHERE name = ? -- name\n";
const char* const SQL_Insert = "INSERT INTO camera_presets (name) VALUES (? -- name\n)";
// The preset is found by name, not by id, so its row has to be inserted before its settings;
// otherwise the inner SELECT yields NULL as preset_id.
const char* const SQL_InsertSetting =
    "INSERT OR REPLACE INTO camera_preset_settings (preset_id, setting_name, setting_value)\n"
    "VALUES ((SELECT id FROM camera_presets WHERE name = ? -- preset name\n),\n"
    "        ? -- setting_name\n,\n"
    "        ? -- setting_value\n)";
const char* const SQL_SelectSettings = "SELECT setting_name, -- 0\n"
                                       "       setting_value -- 1\n"
                                       "FROM camera_preset_settings WHERE preset_id = ? -- preset_id\n";
// The settings of a preset go with it: the catalogue keeps foreign keys off.
const char* const SQL_DeleteSettings =
    "DELETE FROM camera_preset_settings\n"
    "WHERE preset_id IN (SELECT id FROM camera_presets WHERE name = ? -- name\n)";

// Serves the statements whose one parameter is the name, bound at position 1. A failed bind
// returns false before anything is executed.
bool run_with_name(DbTransaction& transaction, DbStatement& statement, const string_t& name) {
    DbOperation operation(statement);
    return operation.bindString(1, name) && transaction.execute(operation);
}

} // namespace

const char* presetsetting_name(u32 setting) {
    return setting < PRESETSETTING_Count ? PRESET_Settings[setting].name : "";
}

// A number past the table gives CAMERAPROPERTYTYPE_Count, which no row of the table uses, so
// callers can tell it from a real property.
u8 presetsetting_property(u32 setting) {
    return setting < PRESETSETTING_Count ? PRESET_Settings[setting].property : u8(CAMERAPROPERTYTYPE_Count);
}

Presets::~Presets() {
    release();
}

void Presets::prepare() {
    DbConnection& connection = SchemaContext(false).connection();
    m_exists.prepare(connection, string_make(SQL_Exists));
    m_delete.prepare(connection, string_make(SQL_Delete));
    m_insert.prepare(connection, string_make(SQL_Insert));
    m_insertSetting.prepare(connection, string_make(SQL_InsertSetting));
    m_selectSettings.prepare(connection, string_make(SQL_SelectSettings));
    m_deleteSettings.prepare(connection, string_make(SQL_DeleteSettings));
}

void Presets::release() {
    m_deleteSettings.release();
    m_selectSettings.release();
    m_insertSetting.release();
    m_insert.release();
    m_delete.release();
    m_exists.release();
}

// False means either that no such preset was found or that the lookup failed: an unprepared
// statement, a failed bind and a failed step all end the same way.
bool Presets::exists(const string_t& name) {
    if (!m_exists.isPrepared()) return false;
    DbOperation operation(m_exists);
    if (!operation.bindString(1, name)) return false;
    const Result<DbOperation::State> step = operation.step();
    if (!step.ok || step.value != DbOperation::RowReady) return false;
    const Result<long long> found = operation.getInt64(0);
    return found.ok && found.value == 1;
}

bool Presets::removeRows(DbTransaction& transaction, const string_t& name) {
    // The settings go first because their DELETE looks up the preset id by name. With the preset
    // row already gone it would match nothing and leave the settings orphaned.
    return run_with_name(transaction, m_deleteSettings, name) && run_with_name(transaction, m_delete, name);
}

void Presets::add(const CameraPreset& preset) {
    if (string_is_empty(preset.name)) return;
    if (!m_insert.isPrepared() || !m_insertSetting.isPrepared() || !m_delete.isPrepared() ||
        !m_deleteSettings.isPrepared()) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "preset insertion statements not prepared");
        return;
    }
    DbConnection* connection = m_insert.connection();
    bool ok = connection != nullptr;
    if (ok) {
        // The transaction lives only inside this block, so a rollback is over before the result is
        // logged below.
        DbTransaction transaction = connection->beginTransaction();
        // Removing the old rows first makes add() a replacement too: settings of an earlier preset
        // with this name do not survive into the new one.
        ok = transaction.isActive() && removeRows(transaction, preset.name) &&
             run_with_name(transaction, m_insert, preset.name);
        for (u32 setting = 0; ok && setting < PRESETSETTING_Count; ++setting) {
            // An empty setting gets no row, so a preset with just "iso" and "quality" filled in
            // stores two setting rows.
            if (string_is_empty(preset.settings[setting])) continue;
            DbOperation operation(m_insertSetting);
            ok = operation.bindString(1, preset.name) &&
                 operation.bindString(2, string_make(PRESET_Settings[setting].name)) &&
                 operation.bindString(3, preset.settings[setting]) && transaction.execute(operation);
        }
        // Anything short of complete is rolled back when the transaction goes.
        ok = ok && transaction.commit();
    }
    if (!ok) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "failed to add preset: %s", string_cstr(preset.name));
        return;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "removed preset: %s", string_cstr(preset.name));
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "added preset: %s", string_cstr(preset.name));
    // Reached only after the commit, so whoever compares versions never sees a change for a preset
    // that was rolled back.
    version.advance();
}

void Presets::remove(const string_t& name) {
    if (string_is_empty(name)) return;
    if (!m_delete.isPrepared() || !m_deleteSettings.isPrepared()) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "preset removal statements not prepared");
        return;
    }
    DbConnection* connection = m_delete.connection();
    bool ok = connection != nullptr;
    if (ok) {
        DbTransaction transaction = connection->beginTransaction();
        ok = transaction.isActive() && removeRows(transaction, name) && transaction.commit();
    }
    if (!ok) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "failed to remove preset: %s", string_cstr(name));
        return;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "removed preset: %s", string_cstr(name));
    version.advance();
}

} // namespace qm
