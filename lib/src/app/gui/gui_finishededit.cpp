// A typed value applied when the operator finishes it.

#include "qm/app/gui/gui_finishededit.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFocusEvent>
#include <QLineEdit>
#include <QRadioButton>

#include <utility>

namespace qm {

namespace {

// A button that does something when pressed, not one that holds a setting.
bool is_command(const QWidget* widget) {
    return qobject_cast<const QAbstractButton*>(widget) != nullptr && qobject_cast<const QCheckBox*>(widget) == nullptr &&
           qobject_cast<const QRadioButton*>(widget) == nullptr;
}

} // namespace

FinishedEdit* FinishedEdit::watch(QLineEdit* edit, std::function<void()> commit) {
    return new FinishedEdit(edit, std::move(commit));
}

FinishedEdit::FinishedEdit(QLineEdit* edit, std::function<void()> commit)
    : QObject(edit), m_edit(edit), m_commit(std::move(commit)) {
    // An editable combo box takes the focus events first and hands them to its line edit.
    edit->installEventFilter(this);
    if (auto* combo = qobject_cast<QComboBox*>(edit->parentWidget())) combo->installEventFilter(this);
    connect(edit, &QLineEdit::editingFinished, this, &FinishedEdit::finished);
}

bool FinishedEdit::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusOut) m_reason = static_cast<QFocusEvent*>(event)->reason();
    else if (event->type() == QEvent::FocusIn) m_reason = Qt::OtherFocusReason;
    return QObject::eventFilter(watched, event);
}

void FinishedEdit::finished() {
    const bool left = !m_edit->hasFocus();
    if (left && m_reason == Qt::MouseFocusReason && is_command(QApplication::focusWidget())) {
        if (m_edit->isModified()) markPending(true);
        return;
    }
    markPending(false);
    m_commit();
}

void FinishedEdit::settle() {
    markPending(false);
}

void FinishedEdit::markPending(bool pending) {
    if (pending == m_pending) return;
    m_pending = pending;
    QFont font = m_edit->font();
    font.setItalic(pending);
    m_edit->setFont(font);
    if (pending) {
        m_toolTip = m_edit->toolTip();
        m_edit->setToolTip(tr("Not applied yet: press Return to apply it"));
    } else {
        m_edit->setToolTip(m_toolTip);
    }
}

} // namespace qm
