#pragma once
// Drives the application's own modal dialogs from the tests: a step runs once a widget it matches is
// the active modal widget (inside that widget's nested event loop), looked for by a zero timer that
// is re-armed until the widget is there, so nothing waits on the clock. Steps run in the order they
// were queued; a test checks `done()` to know every step ran.

#include <QApplication>
#include <QMessageBox>
#include <QObject>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <functional>
#include <utility>

namespace qm::test {

class ModalSteps : public QObject {
public:
    using Match = std::function<bool(QWidget* modal)>;
    using Step = std::function<void(QWidget* modal)>;

    ~ModalSteps() override { m_steps.clear(); }

    // Runs `step` when the active modal widget is `widget`.
    void on(QWidget* widget, Step step) {
        queue([widget](QWidget* modal) { return modal == widget; }, std::move(step));
    }
    // Runs `step` when the active modal widget is a message box.
    void onMessageBox(Step step) {
        queue([](QWidget* modal) { return qobject_cast<QMessageBox*>(modal) != nullptr; }, std::move(step));
    }

    bool done() const { return m_steps.empty(); }
    int pending() const { return int(m_steps.size()); }

private:
    void queue(Match match, Step step) {
        m_steps.push_back({std::move(match), std::move(step)});
        arm();
    }
    void arm() {
        if (m_armed || m_steps.empty()) return;
        m_armed = true;
        QTimer::singleShot(0, this, [this] {
            m_armed = false;
            look();
        });
    }
    void look() {
        if (m_steps.empty()) return;
        QWidget* modal = QApplication::activeModalWidget();
        if (modal && m_steps.front().first(modal)) {
            const Step step = std::move(m_steps.front().second);
            m_steps.pop_front();
            arm(); // the step may open a nested modal widget that the next step answers
            step(modal);
            return;
        }
        arm();
    }

    std::deque<std::pair<Match, Step>> m_steps;
    bool m_armed = false;
};

} // namespace qm::test
