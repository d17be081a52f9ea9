// A typed value applied when the operator finishes it.

#include "qm/app/gui/gui_finishededit.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>

#include <utility>

namespace qm {

namespace {

// A button that does something when pressed, not one that holds a setting.
bool is_command(const QWidget* widget) {
    return qobject_cast<const QAbstractButton*>(widget) != nullptr && qobject_cast<const QCheckBox*>(widget) == nullptr &&
           qobject_cast<const QRadioButton*>(widget) == nullptr;
}

// The control a mouse press that takes the focus away lands on: the new focus widget after a press
// on it; for a field of a drop-down that the press closes, the widget under the pointer.
QWidget* pressed_control(Qt::FocusReason reason) {
    if (reason == Qt::MouseFocusReason) return QApplication::focusWidget();
    if (reason == Qt::PopupFocusReason && QGuiApplication::mouseButtons() != Qt::NoButton)
        return QApplication::widgetAt(QCursor::pos());
    return nullptr;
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

FinishedEdit* FinishedEdit::watch(QSpinBox* spin) {
    return new FinishedEdit(spin);
}

FinishedEdit::FinishedEdit(QSpinBox* spin)
    : QObject(spin), m_edit(spin->findChild<QLineEdit*>()), m_spin(spin) {
    spin->setKeyboardTracking(false);
    spin->installEventFilter(this);
    // Return, an arrow, a finished edit or a value set by the program: nothing is pending any more.
    connect(spin, &QSpinBox::valueChanged, this, &FinishedEdit::settle);
    connect(spin, &QAbstractSpinBox::editingFinished, this, &FinishedEdit::settle);
}

bool FinishedEdit::eventFilter(QObject* watched, QEvent* event) {
    if (m_spin != nullptr && watched == m_spin) return spinEvent(event);
    if (event->type() == QEvent::FocusOut) m_reason = static_cast<QFocusEvent*>(event)->reason();
    else if (event->type() == QEvent::FocusIn) m_reason = Qt::OtherFocusReason;
    return QObject::eventFilter(watched, event);
}

void FinishedEdit::finished() {
    const bool left = !m_edit->hasFocus();
    if (left && is_command(pressed_control(m_reason))) {
        if (m_edit->isModified()) markPending(true);
        return;
    }
    markPending(false);
    m_commit();
}

bool FinishedEdit::spinEvent(QEvent* event) {
    if (m_forwarding) return false;
    switch (event->type()) {
    case QEvent::Hide:
        // Hidden (its drop-down closing), the spin box would interpret the text: a pending one stays.
        return m_pending;
    case QEvent::FocusOut: {
        // Left for a command, or left already (the window losing the focus too): the spin box would
        // interpret the text here, so only its line edit learns that the focus went.
        const bool typed = m_pending || m_edit->isModified();
        const bool command = typed && is_command(pressed_control(static_cast<QFocusEvent*>(event)->reason()));
        if (!m_away && !command) return false;
        QCoreApplication::sendEvent(m_edit, event);
        m_spin->update();
        m_away = true;
        markPending(true);
        return true;
    }
    case QEvent::FocusIn:
        m_away = false;
        [[fallthrough]];
    case QEvent::Show: {
        if (!m_pending) return false;
        // Shown or taking the focus, the spin box shows its value again: the typed text stays,
        // still pending.
        const QString typed = m_edit->text();
        m_forwarding = true;
        QCoreApplication::sendEvent(m_spin, event);
        m_forwarding = false;
        if (m_edit->text() != typed) {
            const QSignalBlocker blocker(m_spin);
            m_edit->setText(typed);
        }
        m_edit->setModified(true);
        return true;
    }
    default:
        return false;
    }
}

void FinishedEdit::settle() {
    m_away = false;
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
