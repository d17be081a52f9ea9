#pragma once
// qm::FinishedEdit: a typed value that takes effect only when the operator means it.
// - Watches one line edit (a plain one, or an editable combo box's) and calls its commit at Return
//   and when the focus moves on to another field, the keyboard's Tab or another window.
// - A press on a command button (Shoot, Select …) that takes the focus from the field, or that
//   closes the drop-down holding the field, commits nothing: the command runs with the value in
//   force, and the typed text stays in the field, shown as pending (italic, with a tooltip), until
//   the operator finishes it.
// - A spin box that applies its value when finished (keyboard tracking off) follows the same rule:
//   its typed text is interpreted at Return and when the focus moves on to another field, and stays
//   pending, uninterpreted, when a press on a command button takes the focus. Its arrows and keys
//   apply at once, as before.
// - Owned by the line edit or the spin box (its Qt child). GUI thread only.

#include <QObject>
#include <QString>

#include <functional>

class QLineEdit;
class QEvent;
class QSpinBox;

namespace qm {

class FinishedEdit : public QObject {
    Q_OBJECT
public:
    // Watches `edit`; `commit` runs for every finished edit, the text being the edit's own.
    static FinishedEdit* watch(QLineEdit* edit, std::function<void()> commit);
    // Watches the spin box; its own valueChanged applies the value.
    static FinishedEdit* watch(QSpinBox* spin);

    // Whether the field holds a typed text that has not been applied.
    bool pending() const { return m_pending; }
    // The typed text was applied or replaced: the pending mark goes.
    void settle();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    FinishedEdit(QLineEdit* edit, std::function<void()> commit);
    explicit FinishedEdit(QSpinBox* spin);
    void finished();
    // The spin box's focus changes, showing and hiding; true when the event was handled here.
    bool spinEvent(QEvent* event);
    void markPending(bool pending);

    QLineEdit* m_edit = nullptr;
    QSpinBox* m_spin = nullptr;
    bool m_forwarding = false; // an event handed on to the spin box from the filter
    // The spin box was left with its text pending and has not taken the focus again.
    bool m_away = false;
    std::function<void()> m_commit;
    QString m_toolTip;
    Qt::FocusReason m_reason = Qt::OtherFocusReason;
    bool m_pending = false;
};

} // namespace qm
