// The Rating column's drop-down editor.

#include "qm/app/gui/widget/photoratingdelegate.h"

#include "qm/app/gui/widget/tablepanel.h"

#include <QComboBox>

#include <algorithm>

namespace qm {

namespace {

// Marks a combo box this delegate has filled, so a refresh of its row does not overwrite the choice.
const char* const kFilledProperty = "qmRatingFilled";

} // namespace

PhotoRatingDelegate::PhotoRatingDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

QWidget* PhotoRatingDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                           const QModelIndex&) const {
    auto* combo = new QComboBox(parent);
    combo->addItem(QIcon(), tr("Clear"), 0);
    for (int rating = 1; rating <= 5; ++rating)
        combo->addItem(QIcon(), QString::number(rating), rating);
    connect(combo, &QComboBox::activated, this, &PhotoRatingDelegate::closeWidgetEditor);
    return combo;
}

void PhotoRatingDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    auto* combo = qobject_cast<QComboBox*>(editor);
    if (!combo || combo->property(kFilledProperty).toBool()) return;
    combo->setCurrentIndex(std::clamp(index.data(Qt::EditRole).toInt(), 0, 5));
    combo->hidePopup();
    combo->setProperty(kFilledProperty, true);
    tablepanel_editor_filled(combo);
}

void PhotoRatingDelegate::setModelData(QWidget* editor, QAbstractItemModel* model,
                                       const QModelIndex& index) const {
    auto* combo = qobject_cast<QComboBox*>(editor);
    if (!combo || !model) return;
    // Left without a pick: the rating shown at opening may be stale by now.
    if (tablepanel_editor_untouched(combo)) return;
    model->setData(index, combo->currentData(Qt::UserRole), Qt::EditRole);
}

void PhotoRatingDelegate::closeWidgetEditor() {
    auto* editor = qobject_cast<QWidget*>(sender());
    if (!editor) return;
    tablepanel_editor_picked(editor);
    emit commitData(editor);
    emit closeEditor(editor, QAbstractItemDelegate::NoHint);
}

} // namespace qm
