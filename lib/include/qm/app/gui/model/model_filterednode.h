#pragma once
// qm::FilteredNodeModel: a sort-filter proxy over the application's node table model that can hide
// the nodes without a connected camera (none Ready, Busy or Error: the Connected cell is 0). The
// network panel owns one. GUI thread only; columns pass unfiltered.
// - The private-node flag is kept for the network panel and takes no part in the test.

#include <QSortFilterProxyModel>

namespace qm {

class FilteredNodeModel : public QSortFilterProxyModel {
    Q_OBJECT
public:
    // Shows every node; the source is the GUI application's node model (the application must exist:
    // asserted by its accessor; without it the proxy stays empty).
    explicit FilteredNodeModel(QObject* parent = nullptr);

public slots:
    // Each stores its flag and filters the whole source again, also when unchanged.
    void showAbsent(bool show);
    void showPrivate(bool show);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    bool m_showAbsent = true;
    bool m_showPrivate = false;
};

} // namespace qm
