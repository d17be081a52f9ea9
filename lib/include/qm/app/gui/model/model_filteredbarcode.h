#pragma once
// qm::FilteredBarcodeModel: a sort-filter proxy over the application's barcode table model that can
// hide the barcodes marked hidden. The barcode panel makes and owns its own. GUI thread only; rows
// are tested on the Hidden cell the barcode model shows, columns pass unfiltered.

#include <QSortFilterProxyModel>

namespace qm {

class FilteredBarcodeModel : public QSortFilterProxyModel {
    Q_OBJECT
public:
    // Shows every barcode; the source is the GUI application's barcode model (the application must
    // exist: asserted by its accessor; without it the proxy stays empty).
    explicit FilteredBarcodeModel(QObject* parent = nullptr);

public slots:
    // Whether hidden barcodes pass; filters the whole source again, also when unchanged.
    void showHidden(bool show);

protected:
    // A row whose Hidden cell cannot be read counts as not hidden.
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    bool m_showHidden = true;
};

} // namespace qm
