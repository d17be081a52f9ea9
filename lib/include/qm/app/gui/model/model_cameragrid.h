#pragma once
// qm::CameraGridModel: the table model of every camera in the catalogue, one row per cameras record
// in 31 columns: the camera, its metadata (name, group, trigger index, orientation), its node, its
// make and model and its fifteen settings. The GUI application makes the one instance. GUI thread.
// - A row's cells come from two lookups (the camera, then its settings) on first use and are
//   cached by camera id until a change of the camera, its metadata, node, model or settings drops
//   them. The Clock cell is the camera's clock when the row was read. A change notice of a model's
//   or a node's row (the catalogue rewrites a model's whenever a camera of it describes itself, a
//   node's with its state) drops nothing unless its make and model, its name, changed.
// - Name, Group, Node, Trigger Index and the settings a connected camera can write are editable: an
//   edit starts a grid action and tells the view the cell changed; the cell shows its old value
//   until the catalogue's change notice arrives.
// - Column headers carry the warning icon while the grid's warning flag of that column is set.

#include "qm/app/gui/gui_metatypes.h"
#include "qm/app/gui/model/model_sqlite.h"
#include "qm/core/enums.h"
#include "qm/db/sqlite.h"
#include "qm/schema/recordid.h"

#include <QVariant>

namespace qm {

enum CameraGridColumn : u32 {
    CAMERAGRIDCOLUMN_Status,
    CAMERAGRIDCOLUMN_Name,
    CAMERAGRIDCOLUMN_Group,
    CAMERAGRIDCOLUMN_Node,
    CAMERAGRIDCOLUMN_Make,
    CAMERAGRIDCOLUMN_Model,
    CAMERAGRIDCOLUMN_Serial,
    CAMERAGRIDCOLUMN_Power,
    CAMERAGRIDCOLUMN_UsbRate,
    CAMERAGRIDCOLUMN_Batch,
    CAMERAGRIDCOLUMN_Liveview,
    CAMERAGRIDCOLUMN_Aperture,
    CAMERAGRIDCOLUMN_ShutterSpeed,
    CAMERAGRIDCOLUMN_ISO,
    CAMERAGRIDCOLUMN_Exposure,
    CAMERAGRIDCOLUMN_Quality,
    CAMERAGRIDCOLUMN_ProgramMode,
    CAMERAGRIDCOLUMN_MeteringMode,
    CAMERAGRIDCOLUMN_WhiteBalance,
    CAMERAGRIDCOLUMN_ColourTemperature,
    CAMERAGRIDCOLUMN_FocusMode,
    CAMERAGRIDCOLUMN_DriveMode,
    CAMERAGRIDCOLUMN_Storage,
    CAMERAGRIDCOLUMN_MirrorLockup,
    CAMERAGRIDCOLUMN_PixelShiftMode,
    CAMERAGRIDCOLUMN_ControlMode,
    CAMERAGRIDCOLUMN_PowerZoom,
    CAMERAGRIDCOLUMN_NumCards,
    CAMERAGRIDCOLUMN_Clock,
    CAMERAGRIDCOLUMN_TriggerIndex,
    CAMERAGRIDCOLUMN_Orientation,
    CAMERAGRIDCOLUMN_Count
};

// The setting a column shows (the columns do not follow the settings' order: White Balance and
// Colour Temperature stand before Focus and Drive); CAMERAPROPERTYTYPE_Count for other columns.
CameraPropertyType cameragrid_column_property(u32 column);
// The index of the grid's warning flag that marks the column's header; -1 for none.
s32 cameragrid_column_warning(u32 column);

class CameraGridModel : public SqliteModel {
    Q_OBJECT
public:
    // Loads the ids, prepares the row query, the four mapping statements and the query of a model's
    // names on the GUI thread's connection, follows cameras, camera_metadata, nodes, camera_models
    // and camera_properties, and connects the GUI application's warningsUpdated (the application
    // must exist: asserted).
    explicit CameraGridModel(QObject* parent = nullptr);
    ~CameraGridModel() override;

    QVariant data(const QModelIndex& index, int role) const override;
    // The edit role starts the column's grid action (empty text refused except for Trigger Index,
    // where it and any text that is not a number give 0) and emits dataChanged for the one cell;
    // true when an action was started.
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // The camera id of any index of this model or of a proxy over it; -1 when it carries none.
    static CameraId idFromIndex(const QModelIndex& index);

    // A row's two lookups, each by the camera id: the camera with its metadata, node and model; then,
    // when a setting's cell or flag is first asked for, its settings, one row each (a camera has at
    // most one of each type). Two plain lookups by key cost a fraction of one query that pivots the
    // settings into columns, which compares every setting's name once per column.
    static constexpr const char* kRowQuery =
        "SELECT c.status, c.serial_number, c.batch_num, c.download_rate, c.powersource, c.battery_level, "
        "c.offset_from_localtime_ms, c.liveview_is_enabled, c.powerzoom_position, c.num_cards, "
        "cm.trigger_index, cm.orientation, cm.name, cm.group_name, n.name, mod.make, mod.model"
        " FROM cameras c"
        " LEFT JOIN camera_metadata cm ON cm.camera_id = c.id"
        " LEFT JOIN nodes n ON n.id = c.node_id"
        " LEFT JOIN camera_models mod ON mod.id = c.camera_model_id"
        " WHERE c.id = ?";
    static constexpr const char* kSettingsQuery =
        "SELECT property_type, value, is_writeable FROM camera_properties WHERE camera_id = ?";

public slots:
    // The grid's warning flags changed: the headers of the sections that carry a flag (0 to 25)
    // are repainted.
    void warningsUpdated();

protected:
    void clearCache() override;
    void dropCachedRows(const std::vector<s64>& ids) override;
    std::vector<s64> mapToOwnIds(SchemaTable table, const std::vector<s64>& ids) override;

private:
    struct Row {
        s64 id = -1;
        CameraStatus status = CAMERASTATUS_Absent;
        QVariant cells[CAMERAGRIDCOLUMN_Count];
        bool writeable[CAMERAPROPERTYTYPE_Count] = {};
        // The camera's row was read and its settings' cells and flags not yet.
        bool settingsPending = false;
    };

    // The row with the camera's own cells; its settings' cells and flags only as loadRow left them.
    const Row& cachedRow(s64 id) const {
        return m_cache.row(id, [this](Row& row) { loadRow(row); });
    }
    // The row with its settings read too.
    const Row& rowWithSettings(s64 id) const;
    void loadRow(Row& row) const;
    // The camera's own cells (false when it has no row), then its settings' cells and flags.
    bool readCamera(Row& row) const;
    void readSettings(Row& row) const;

    mutable DbStatement m_selectRow;
    mutable DbStatement m_selectSettings;
    DbStatement m_selectByMetadata;
    DbStatement m_selectByNode;
    DbStatement m_selectByModel;
    DbStatement m_selectByProperty;
    mutable SqliteRowCache<Row> m_cache;
};

} // namespace qm
