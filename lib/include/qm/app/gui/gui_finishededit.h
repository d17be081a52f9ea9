#pragma once
// qm::FinishedEdit: a typed value that takes effect only when the operator means it.
// - Watches one line edit (a plain one, or an editable combo box's) and calls its commit at Return
//   and when the focus moves on to another field, the keyboard's Tab or another window.
// - A press on a command button (Shoot, Select …) that takes the focus from the field commits
//   nothing: the command runs with the value in force, and the typed text stays in the field, shown
//   as pending (italic, with a tooltip), until the operator finishes it.
// - Owned by the line edit (its Qt child). GUI thread only.

#include <QObject>
#include <QString>

#include <functional>

class QLineEdit;

namespace qm {

class FinishedEdit : public QObject {
    Q_OBJECT
public:
    // Watches `edit`; `commit` runs for every finished edit, the text being the edit's own.
    static FinishedEdit* watch(QLineEdit* edit, std::function<void()> commit);

    // Whether the field holds a typed text that has not been applied.
    bool pending() const { return m_pending; }
    // The typed text was applied or replaced: the pending mark goes.
    void settle();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    FinishedEdit(QLineEdit* edit, std::function<void()> commit);
    void finished();
    void markPending(bool pending);

    QLineEdit* m_edit = nullptr;
    std::function<void()> m_commit;
    QString m_toolTip;
    Qt::FocusReason m_reason = Qt::OtherFocusReason;
    bool m_pending = false;
};

} // namespace qm
