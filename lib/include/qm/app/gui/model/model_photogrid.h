#pragma once
// qm::PhotoGridModel: the table model of every photo in the catalogue, one row per photos record in
// 23 columns (place, names, camera, node, numbering, exposure, file, dates, barcode, backup state,
// rating and flags). The GUI application makes the one instance; the photo panels, proxies and
// commands share it. GUI thread only.
// - A row's cells are read with one query on first use and cached by photo id until a change drops
//   them. A photo the query does not find shows the start values (empty texts, zeros, false,
//   location Camera, backup None) until the next change.
// - A reload reads every row's cells in one query; the rows the catalogue reports inserted or
//   updated are read again in one query for all of them, before the model's signals.
// - Only Rating is editable: an edit asks the grid for the rating and changes nothing here; the new
//   value arrives with the change notice.
// - Camera renames (camera_metadata) and node renames refresh the rows of their photos; a node's row
//   rewritten with its own name refreshes nothing.

#include "qm/app/gui/gui_metatypes.h"
#include "qm/app/gui/model/model_sqlite.h"
#include "qm/db/sqlite.h"
#include "qm/schema/recordid.h"

#include <QVariant>

namespace qm {

enum PhotoGridColumn : u32 {
    PHOTOGRIDCOLUMN_Location,
    PHOTOGRIDCOLUMN_Name,
    PHOTOGRIDCOLUMN_NameAndLocation,
    PHOTOGRIDCOLUMN_Camera,
    PHOTOGRIDCOLUMN_Node,
    PHOTOGRIDCOLUMN_Batch,
    PHOTOGRIDCOLUMN_SessionNum,
    PHOTOGRIDCOLUMN_SessionName,
    PHOTOGRIDCOLUMN_Size,
    PHOTOGRIDCOLUMN_Format,
    PHOTOGRIDCOLUMN_Aperture,
    PHOTOGRIDCOLUMN_ShutterSpeed,
    PHOTOGRIDCOLUMN_ISO,
    PHOTOGRIDCOLUMN_FocalLength,
    PHOTOGRIDCOLUMN_Filesize,
    PHOTOGRIDCOLUMN_Captured,
    PHOTOGRIDCOLUMN_Added,
    PHOTOGRIDCOLUMN_Barcode,
    PHOTOGRIDCOLUMN_Backup,
    PHOTOGRIDCOLUMN_Rating,
    PHOTOGRIDCOLUMN_Hidden,
    PHOTOGRIDCOLUMN_IsImage,
    PHOTOGRIDCOLUMN_IsSaved,
    PHOTOGRIDCOLUMN_Count
};

class PhotoGridModel : public SqliteModel {
    Q_OBJECT
public:
    // Loads the ids, prepares the row query and the two mapping statements on the GUI thread's
    // connection and follows photos, camera_metadata and nodes.
    explicit PhotoGridModel(QObject* parent = nullptr);
    ~PhotoGridModel() override;

    QVariant data(const QModelIndex& index, int role) const override;
    // Rating (column 19), edit role, a row of this model with an id above 0: asks the grid for the
    // value clamped to 0..5 and returns true. Anything else is refused (false, nothing sent).
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // The photo id of any index of this model or of a proxy over it; -1 when it carries none.
    static PhotoId idFromIndex(const QModelIndex& index);
    // The value data() gives for a cell of this model in the display role, held by the row cache
    // (read now when the row is not cached); null for the Rating column (its display value is made
    // on request) and for an index that is not a cell of this model. Valid until the next change
    // of the catalogue or reload.
    const QVariant* displayValue(const QModelIndex& index) const;
    // Whether the display text of cell `left` sorts before that of cell `right` as a sort-filter
    // proxy compares two texts (with the case sensitivity, or locale-aware). Two dates of the form
    // "YYYY-MM-DD HH:MM:SS" in one column compare by their digits, in the same order. `handled` is
    // false (and so is the answer) when either is not a text cell of this model.
    bool textLessThan(const QModelIndex& left, const QModelIndex& right, Qt::CaseSensitivity cs,
                      bool localeAware, bool& handled) const;

protected:
    void clearCache() override;
    void dropCachedRows(const std::vector<s64>& ids) override;
    void fillCache() override;
    void fillCachedRows(const std::vector<s64>& ids) override;
    std::vector<s64> mapToOwnIds(SchemaTable table, const std::vector<s64>& ids) override;

private:
    struct Row {
        s64 id = -1;
        PhotoLocation location = PHOTOLOCATION_Camera;
        BackupStatus backupStatus = BACKUPSTATUS_None;
        // The Captured and Added texts as sort keys (date_sort_key in the model's code); -1 when
        // the text has another form.
        s64 capturedKey = -1;
        s64 addedKey = -1;
        QVariant cells[PHOTOGRIDCOLUMN_Count];
    };

    const Row& cachedRow(s64 id) const {
        return m_cache.row(id, [this](Row& row) { loadRow(row); });
    }
    // The cached row shown at a row of the model (0 to rowCount - 1).
    const Row& rowAt(int row) const {
        return m_cache.rowAt(size_t(row), size_t(rowCount()), rowId(row), rowListGeneration(),
                             [this](Row& cached) { loadRow(cached); });
    }
    // The texts read by one fill, kept by their bytes (defined with the model's code).
    struct TextPool;

    // The start values of every cell; the cells of the operation's current row over them. With a
    // pool, the columns whose values repeat from photo to photo (place, camera, node, session,
    // size, format, exposure, capture date, backup) share the pool's strings.
    static void startRow(Row& row);
    static void readRow(const DbOperation& operation, Row& row, TextPool* pool);
    // The cells of the row's photo read with the row query.
    void loadRow(Row& row) const;
    // Caches every row the operation steps to (their ids in the last column) that is not cached
    // yet; with `listedOnly`, only the rows of listed ids.
    void fillFrom(DbOperation& operation, bool listedOnly);

    mutable DbStatement m_selectRow;
    DbStatement m_selectAll;
    DbStatement m_selectSome;
    DbStatement m_selectByMetadata;
    DbStatement m_selectByNode;
    mutable SqliteRowCache<Row> m_cache;
};

} // namespace qm
