#pragma once
// The menu bar reached from the keyboard, as the operator does: Alt and a menu's key open it, the
// arrow keys move to an entry and Return triggers it. Waits only for the menu to show (60 s at most,
// reached by a failing run alone).

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QString>
#include <QTest>
#include <QWidget>

namespace qm::test {

// The menu that Alt and the key opened; null when none opened.
inline QMenu* open_menu_with_alt(QWidget* window, Qt::Key key) {
    QTest::keyClick(window, key, Qt::AltModifier);
    QMenu* open = nullptr;
    const bool shown = QTest::qWaitFor(
        [&] {
            open = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            return open != nullptr && open->isVisible();
        },
        60000);
    return shown ? open : nullptr;
}

// Opens the menu and triggers the entry with this text by arrow keys and Return. False when the
// menu did not open or holds no such entry (the menu is closed again).
inline bool trigger_menu_entry_by_keys(QWidget* window, Qt::Key menuKey, const QString& entry) {
    QMenu* menu = open_menu_with_alt(window, menuKey);
    if (!menu) return false;
    for (int step = 0; step <= menu->actions().size(); ++step) {
        if (menu->activeAction() && menu->activeAction()->text() == entry) {
            QTest::keyClick(menu, Qt::Key_Return);
            return true;
        }
        QTest::keyClick(menu, Qt::Key_Down);
    }
    menu->close();
    return false;
}

} // namespace qm::test
