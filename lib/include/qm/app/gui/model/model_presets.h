#pragma once
// qm::CameraPresetsModel: the read-only table of the stored camera presets, one row per
// camera_presets record in 15 columns: the preset's name, then the value it stores for each of the
// 14 preset settings (empty where it stores none). Not shared: each panel or menu that lists
// presets makes its own instance, and every instance follows the catalogue alike. GUI thread.
// - A row's cells come from one query (the settings pivoted by name) on first use and are cached
//   by preset id until a change of the preset or of its settings drops them.
// - The headers are the settings' names as stored texts: they are not translated.

#include "qm/app/gui/gui_metatypes.h"
#include "qm/app/gui/model/model_sqlite.h"
#include "qm/db/sqlite.h"

#include <QVariant>

namespace qm {

enum CameraPresetsColumn : u32 {
    CAMERAPRESETSCOLUMN_Name,
    CAMERAPRESETSCOLUMN_Aperture,
    CAMERAPRESETSCOLUMN_ShutterSpeed,
    CAMERAPRESETSCOLUMN_ISO,
    CAMERAPRESETSCOLUMN_Exposure,
    CAMERAPRESETSCOLUMN_Quality,
    CAMERAPRESETSCOLUMN_MeteringMode,
    CAMERAPRESETSCOLUMN_WhiteBalance,
    CAMERAPRESETSCOLUMN_ColourTemp,
    CAMERAPRESETSCOLUMN_FocusMode,
    CAMERAPRESETSCOLUMN_DriveMode,
    CAMERAPRESETSCOLUMN_Storage,
    CAMERAPRESETSCOLUMN_ControlMode,
    CAMERAPRESETSCOLUMN_MirrorLockup,
    CAMERAPRESETSCOLUMN_PixelShift,
    CAMERAPRESETSCOLUMN_Count
};

class CameraPresetsModel : public SqliteModel {
    Q_OBJECT
public:
    // Loads the ids, prepares the row query and the setting statement on the calling (GUI)
    // thread's connection and follows camera_preset_settings.
    explicit CameraPresetsModel(QObject* parent = nullptr);
    ~CameraPresetsModel() override;

    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

protected:
    void clearCache() override;
    void dropCachedRows(const std::vector<s64>& ids) override;
    std::vector<s64> mapToOwnIds(SchemaTable table, const std::vector<s64>& ids) override;

private:
    struct Row {
        s64 id = -1;
        QVariant cells[CAMERAPRESETSCOLUMN_Count];
    };

    const Row& cachedRow(s64 id) const {
        return m_cache.row(id, [this](Row& row) { loadRow(row); });
    }
    void loadRow(Row& row) const;

    mutable DbStatement m_selectRow;
    DbStatement m_selectBySetting;
    mutable SqliteRowCache<Row> m_cache;
};

} // namespace qm
