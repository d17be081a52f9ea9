#pragma once
// Helpers of the dialog tests: acting on the next modal dialog from inside its own event loop.

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace qm::test {

// Runs `act` on the active modal dialog as soon as there is one: a zero timer, re-armed until the
// dialog's own event loop runs it (no wait on the clock). A dialog that never opens is a failure.
inline void whenModal(std::function<void(QDialog*)> act) {
    QTimer* timer = new QTimer;
    timer->setInterval(0);
    auto left = std::make_shared<int>(100000);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, act, left] {
        QDialog* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (dialog && dialog->isVisible()) {
            timer->stop();
            timer->deleteLater();
            act(dialog);
        } else if (--*left == 0) {
            timer->stop();
            timer->deleteLater();
            ADD_FAILURE() << "no modal dialog opened";
        }
    });
    timer->start();
}

// Presses Escape in the dialog.
inline void pressEscape(QWidget* widget) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
}

} // namespace qm::test
