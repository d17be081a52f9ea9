#pragma once
// qm::PhotoRatingDelegate: the in-place editor of the photo table's Rating column (column 19): a
// drop-down list of "Clear" and the ratings 1 to 5. Choosing an entry, the current one included,
// hands its value (0 to 5) to the model's setData at once and closes the editor; through the photo
// proxies this reaches the photo model, which asks the grid to store the rating. Painting is the
// styled delegate's (the model's text: the number, nothing for 0). GUI thread only; no state.

#include <QStyledItemDelegate>

namespace qm {

class PhotoRatingDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    // The photo table makes it with itself as parent and installs it on column 19.
    explicit PhotoRatingDelegate(QObject* parent = nullptr);

    // A QComboBox child of the parent with "Clear" (user role 0) and "1" to "5" (user role 1 to 5);
    // its activation commits and closes.
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    // A combo box is set, once, to the index's rating (edit role, clamped to 0..5) with its popup
    // hidden; later refreshes of the row leave the user's choice alone. Other editors are left alone.
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    // A combo box's current value (user role) goes to setData with the edit role; other editors
    // write nothing, nor does a combo box left without a pick (tablepanel_editor_untouched).
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;

private slots:
    // The sending editor (when it is a widget) is committed, then closed with no end-edit hint.
    void closeWidgetEditor();
};

} // namespace qm
