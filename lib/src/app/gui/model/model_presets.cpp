// The camera presets table model: a preset's settings pivoted into columns by one query per preset.

#include "qm/app/gui/model/model_presets.h"

#include "app/gui/model/model_support.h"
#include "qm/app/app_presets.h"
#include "qm/core/string.h"
#include "qm/schema/schema_context.h"

#include <string>

namespace qm {

namespace {

// Shown as they stand, whatever the interface language.
const char* const kPresetHeaders[CAMERAPRESETSCOLUMN_Count] = {
    "Name",       "Aperture",      "Shutter Speed", "ISO",           "Exposure +/-",
    "Quality",    "Metering Mode", "White Balance", "Colour Temp",   "Focus Mode",
    "Drive Mode", "Storage",       "Control Mode",  "Mirror Lockup", "Pixel Shift",
};

// The name, then the stored value of each setting in column order (a preset holds at most one row
// per setting name, so the maximum is that row's value).
std::string select_preset_row_sql() {
    // Column 0 is the name and setting s goes to column s + 1. A setting added without a column
    // stops the build here instead of shifting cells.
    static_assert(u32(CAMERAPRESETSCOLUMN_Count) == u32(PRESETSETTING_Count) + 1, "one column per setting");
    std::string sql = "SELECT cp.name";
    for (u32 setting = 0; setting < PRESETSETTING_Count; ++setting) {
        // Turns rows into columns: for rows of other settings the CASE yields NULL, which MAX
        // ignores. A setting the preset lacks comes out as NULL.
        sql += ",\n       MAX(CASE WHEN cps.setting_name = '";
        // The name is pasted between quotes, not bound, so a setting name must not contain an
        // apostrophe.
        sql += presetsetting_name(setting);
        sql += "' THEN cps.setting_value END)";
    }
    // The LEFT JOIN keeps a preset that has no settings yet. GROUP BY makes an unknown id give no
    // row at all; without it the aggregates would still return one row of NULLs.
    sql += "\nFROM camera_presets cp"
           "\nLEFT JOIN camera_preset_settings cps ON cp.id = cps.preset_id"
           "\nWHERE cp.id = ?"
           "\nGROUP BY cp.id, cp.name";
    return sql;
}

} // namespace

CameraPresetsModel::CameraPresetsModel(QObject* parent)
    : SqliteModel(SCHEMATABLE_camera_presets, CAMERAPRESETSCOLUMN_Count, parent) {
    SchemaContext schema;
    if (schema.isOpen()) {
        DbConnection& connection = schema.connection();
        m_selectRow.prepare(connection, String(select_preset_row_sql().c_str()));
        // Finds the preset that a changed settings row belongs to; mapToOwnIds uses it.
        m_selectBySetting.prepare(connection,
                                  String("SELECT preset_id FROM camera_preset_settings WHERE id = ?"));
    }
    // The base hears only of camera_presets, yet all columns but the name come from the settings
    // table.
    schema.radio().addListener(this, SCHEMATABLE_camera_preset_settings);
}

CameraPresetsModel::~CameraPresetsModel() {
    m_selectRow.release();
    m_selectBySetting.release();
    m_cache.clear();
}

// Expects row.id to be set. The cells are emptied first, so every early return leaves a row of
// empty texts.
void CameraPresetsModel::loadRow(Row& row) const {
    for (u32 column = 0; column < CAMERAPRESETSCOLUMN_Count; ++column)
        row.cells[column] = QString();

    if (!m_selectRow.isPrepared()) return;
    DbOperation operation(m_selectRow);
    if (!operation.bindInt64(1, row.id)) return;
    const Result<DbOperation::State> step = operation.step();
    if (!step.ok || step.value != DbOperation::RowReady) return;

    // Query and cells share one column order, so the index serves both. No test for NULL is
    // needed: a missing setting and an empty one both show as an empty cell.
    for (u32 column = 0; column < CAMERAPRESETSCOLUMN_Count; ++column) {
        const Result<std::string_view> text = operation.getText(int(column));
        if (text.ok) row.cells[column] = QString::fromUtf8(text.value.data(), qsizetype(text.value.size()));
    }
}

QVariant CameraPresetsModel::data(const QModelIndex& index, int role) const {
    if (!isCell(index)) return QVariant();
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        // Both roles give the stored text, since no column is shown differently from its value.
        return cachedRow(rowId(index.row())).cells[index.column()];
    case Qt::TextAlignmentRole:
        return kCellAlignment;
    case Qt::UserRole:
        return gui_id_variant<SCHEMATABLE_camera_presets>(rowId(index.row()));
    default:
        return QVariant();
    }
}

QVariant CameraPresetsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // The headers are plain ASCII and skip tr, so they stay the same in every language.
    return columnHeader(section, orientation, role,
                        [&] { return QString::fromLatin1(kPresetHeaders[section]); });
}

void CameraPresetsModel::clearCache() {
    m_cache.clear();
}

void CameraPresetsModel::dropCachedRows(const std::vector<s64>& ids) {
    m_cache.drop(ids);
}

// Serves inserted and updated settings. For deleted ones the base forgets every row instead,
// because their preset can no longer be looked up.
std::vector<s64> CameraPresetsModel::mapToOwnIds(SchemaTable table, const std::vector<s64>& ids) {
    std::vector<s64> own;
    if (table == SCHEMATABLE_camera_preset_settings) model_collect_ids(m_selectBySetting, ids, own);
    return own;
}

} // namespace qm
