#pragma once
// qm::BarcodeGridModel: the read-only table model of every barcode in the catalogue, one row per
// barcodes record in 7 columns: where it came from, its photo and camera, when it was added, its
// format, its text and whether it is hidden. The GUI application makes the one instance. GUI thread.
// - A row's cells come from one query on first use and are cached by barcode id until a change of
//   the barcode, of its photo or of its camera's metadata drops them.
// - Every cell is a text except Hidden, a boolean; NULL reads as an empty text.

#include "qm/app/gui/gui_metatypes.h"
#include "qm/app/gui/model/model_sqlite.h"
#include "qm/db/sqlite.h"
#include "qm/schema/recordid.h"

#include <QVariant>

namespace qm {

enum BarcodeGridColumn : u32 {
    BARCODEGRIDCOLUMN_Origin,
    BARCODEGRIDCOLUMN_Photo,
    BARCODEGRIDCOLUMN_Camera,
    BARCODEGRIDCOLUMN_Added,
    BARCODEGRIDCOLUMN_Format,
    BARCODEGRIDCOLUMN_Info,
    BARCODEGRIDCOLUMN_Hidden,
    BARCODEGRIDCOLUMN_Count
};

class BarcodeGridModel : public SqliteModel {
    Q_OBJECT
public:
    // Loads the ids, prepares the row query and the two mapping statements on the GUI thread's
    // connection and follows photos and camera_metadata.
    explicit BarcodeGridModel(QObject* parent = nullptr);
    ~BarcodeGridModel() override;

    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // The barcode id of any index of this model or of a proxy over it; -1 when it carries none.
    static BarcodeId idFromIndex(const QModelIndex& index);

protected:
    void clearCache() override;
    void dropCachedRows(const std::vector<s64>& ids) override;
    std::vector<s64> mapToOwnIds(SchemaTable table, const std::vector<s64>& ids) override;

private:
    struct Row {
        s64 id = -1;
        QVariant cells[BARCODEGRIDCOLUMN_Count];
    };

    const Row& cachedRow(s64 id) const {
        return m_cache.row(id, [this](Row& row) { loadRow(row); });
    }
    void loadRow(Row& row) const;

    mutable DbStatement m_selectRow;
    DbStatement m_selectByPhoto;
    DbStatement m_selectByMetadata;
    mutable SqliteRowCache<Row> m_cache;
};

} // namespace qm
