#pragma once
// Camera presets: named sets of camera settings stored in the catalogue (camera_presets and
// camera_preset_settings) and applied to the selected cameras in one step.
// - qm::Presets is a member of the application context. Its statements belong to the database
//   connection of the thread that prepared them (the GUI thread): every call runs there.
// - Adding under a stored name replaces that preset in the same transaction, so a failed addition
//   leaves the stored preset whole. Removing deletes the preset's settings with it (the catalogue
//   keeps foreign keys off).

#include "qm/core/base.h"
#include "qm/core/config.h"
#include "qm/core/string.h"
#include "qm/db/sqlite.h"

namespace qm {

class Actions;

// The settings a preset can hold, in the order they are stored.
enum PresetSetting : u8 {
    PRESETSETTING_Aperture,
    PRESETSETTING_ShutterSpeed,
    PRESETSETTING_ISO,
    PRESETSETTING_Exposure,
    PRESETSETTING_Quality,
    PRESETSETTING_MeteringMode,
    PRESETSETTING_WhiteBalance,
    PRESETSETTING_ColourTemperature,
    PRESETSETTING_FocusMode,
    PRESETSETTING_DriveMode,
    PRESETSETTING_Storage,
    PRESETSETTING_ControlMode,
    PRESETSETTING_MirrorLockup,
    PRESETSETTING_PixelShift,
    PRESETSETTING_Count
};

// The stored setting_name of a setting ("aperture" … "pixel_shift"); empty beyond the table.
const char* presetsetting_name(u32 setting);
// The camera property (CameraPropertyType) a setting sets; CAMERAPROPERTYTYPE_Count beyond the table.
u8 presetsetting_property(u32 setting);

// A named preset: the name and one value text per setting (empty: not part of the preset).
class CameraPreset {
public:
    virtual ~CameraPreset() = default;

    String name;
    String settings[PRESETSETTING_Count];
};

class Presets {
public:
    Presets() = default;
    Presets(const Presets&) = delete;
    Presets& operator=(const Presets&) = delete;
    // Releases the statements.
    virtual ~Presets();

    // Prepares the statements on the calling thread's connection; one that fails stays unprepared
    // (logged by the database layer) and the operations that need it report it.
    void prepare();
    // Releases the statements (before the connection closes).
    void release();

    // Whether a preset of that name is stored; false when the statement is not prepared or fails.
    bool exists(const string_t& name);
    // Stores the preset, replacing one of the same name, in one transaction: on success logs
    // "removed preset: %s" and "added preset: %s" and advances `version` once; on failure logs
    // "failed to add preset: %s" (Warning) and nothing stored changes. An empty name does nothing.
    void add(const CameraPreset& preset);
    // Deletes the preset and its settings in one transaction; logs "removed preset: %s" and
    // advances `version` also when no preset had the name; a failure logs "failed to remove
    // preset: %s" (Warning). An empty name does nothing.
    void remove(const string_t& name);
    // Applies the stored settings of the preset to the cameras the commands object has selected: each
    // row with a known setting_name and a value goes to that property's set command, in the order
    // the catalogue returns the rows; logs "applying preset: %lld". An id below 1 does nothing. Lives
    // with the commands (the windowed program's library), which it calls.
    void apply(s64 presetId, Actions& actions);

    // Advanced by every successful addition and removal.
    Version version;

private:
    // Deletes the settings and the row of a preset inside the caller's transaction.
    bool removeRows(DbTransaction& transaction, const string_t& name);

    DbStatement m_exists;
    DbStatement m_delete;
    DbStatement m_insert;
    DbStatement m_insertSetting;
    DbStatement m_selectSettings;
    DbStatement m_deleteSettings;
};

} // namespace qm
