// Every button of every dock shows what it is: text, an icon or an arrow that stands out from the
// button's background, and a tooltip naming what a button without text does. The Dashboard's "Show
// Filters" shows its funnel beside its text. Judged from the buttons' own pictures on the virtual
// display (run under xvfb-run).

#include "mainwindow_fixture.h"

#include "qm/app/gui/dock/dock_area.h"
#include "qm/app/gui/dock/dock_manager.h"
#include "qm/app/gui/dock/dock_widget.h"

#include <QAction>
#include <QCursor>
#include <QImage>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QToolButton>

#include <cstdlib>
#include <string>

namespace qm::test {
namespace {

// The pixels that differ clearly (by more than 60 on a channel) between two pictures of one button.
QRect clear_difference(const QImage& a, const QImage& b, int* count) {
    QRect found;
    *count = 0;
    if (a.size() != b.size()) return found;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            if (std::abs(qRed(p) - qRed(q)) > 60 || std::abs(qGreen(p) - qGreen(q)) > 60 ||
                std::abs(qBlue(p) - qBlue(q)) > 60) {
                ++*count;
                found |= QRect(x, y, 1, 1);
            }
        }
    return found;
}

QImage picture(QWidget* widget) {
    return widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// Where the button's icon (or arrow) shows: the pixels it changes against the same button with a
// clear icon of the same size in its place (so the text keeps its place) and no arrow; how many in
// `count`.
QRect icon_pixels(QAbstractButton* button, int* count) {
    const QImage with = picture(button);
    auto* tool = qobject_cast<QToolButton*>(button);
    const QIcon icon = button->icon();
    const Qt::ArrowType arrow = tool ? tool->arrowType() : Qt::NoArrow;
    QPixmap clear(button->iconSize());
    clear.fill(Qt::transparent);
    button->setIcon(icon.isNull() ? QIcon() : QIcon(clear));
    if (tool) tool->setArrowType(Qt::NoArrow);
    const QImage without = picture(button);
    button->setIcon(icon);
    if (tool) tool->setArrowType(arrow);
    return clear_difference(with, without, count);
}

// Where the button's text shows: against the same button with as many spaces in its place.
QRect text_pixels(QAbstractButton* button) {
    const QImage with = picture(button);
    const QString text = button->text();
    button->setText(QString(text.size(), QLatin1Char(' ')));
    const QImage without = picture(button);
    button->setText(text);
    int count = 0;
    return clear_difference(with, without, &count);
}

// Opens the View menu from the menu bar and clicks the entry, as the operator does.
void click_view_entry(MainWindow* w, QAction* entry) {
    QMenu* view = w->findChild<QMenu*>(QStringLiteral("menuView"));
    QMenuBar* bar = w->menuBar();
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->actionGeometry(view->menuAction()).center());
    ASSERT_TRUE(QTest::qWaitFor([view] { return view->isVisible(); }, 60000)) << "the View menu did not open";
    QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, view->actionGeometry(entry).center());
    ASSERT_TRUE(QTest::qWaitFor([view] { return !view->isVisible(); }, 60000));
}

// Brings the dock to the front of its area by a click on its tab.
void click_tab(DockWidget* dock) {
    DockAreaWidget* area = dock->dockAreaWidget();
    ASSERT_NE(area, nullptr) << dock->title().toStdString();
    if (area->currentDockWidget() == dock) return;
    QTabBar* tabs = area->tabBar();
    for (int i = 0; i < tabs->count(); ++i)
        if (tabs->tabText(i) == dock->title()) {
            QTest::mouseClick(tabs, Qt::LeftButton, Qt::NoModifier, tabs->tabRect(i).center());
            return;
        }
    ADD_FAILURE() << "no tab for " << dock->title().toStdString();
}

TEST_F(MainWindowTest, EveryButtonShowsWhatItIsAndNamesItInItsTooltip) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (xvfb-run)";
    MainWindow* w = makeWindow();
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w, 60000)) << "the main window was never shown";
    // No button is hovered.
    QCursor::setPos(1279, 1023);

    // Every dock opened from the View menu.
    QMenu* view = w->findChild<QMenu*>(QStringLiteral("menuView"));
    ASSERT_NE(view, nullptr);
    QList<DockWidget*> docks;
    for (QAction* entry : view->actions()) {
        if (entry->isSeparator() || !entry->isVisible() || !entry->isCheckable()) continue;
        DockWidget* d = dock(entry->text().toUtf8().constData());
        if (!d) continue;
        docks.append(d);
        if (!entry->isChecked()) click_view_entry(w, entry);
        EXPECT_FALSE(d->isClosed()) << d->title().toStdString();
    }
    ASSERT_GE(docks.size(), 20);

    int checked = 0;
    for (DockWidget* d : docks) {
        click_tab(d);
        QWidget* panel = d->widget();
        ASSERT_NE(panel, nullptr) << d->title().toStdString();
        ASSERT_TRUE(QTest::qWaitFor([panel] { return panel->isVisible(); }, 60000))
            << d->title().toStdString();
        for (QAbstractButton* button : panel->findChildren<QAbstractButton*>()) {
            if (!button->isVisible()) continue;
            if (!qobject_cast<QToolButton*>(button) && !qobject_cast<QPushButton*>(button)) continue;
            const std::string where = d->title().toStdString() + " / " + button->objectName().toStdString();
            SCOPED_TRACE(where);
            ++checked;
            auto* tool = qobject_cast<QToolButton*>(button);
            const bool arrow = tool && tool->arrowType() != Qt::NoArrow;
            const bool shown =
                !button->text().isEmpty() &&
                (!tool || tool->toolButtonStyle() != Qt::ToolButtonIconOnly || button->icon().isNull());
            EXPECT_TRUE(shown || !button->icon().isNull() || arrow) << "neither text, icon nor arrow";
            if (shown) continue;
            EXPECT_FALSE(button->toolTip().isEmpty()) << "a button without text names itself in its tooltip";
            int count = 0;
            icon_pixels(button, &count);
            EXPECT_GE(count, 10) << "the icon does not stand out from the button (" << count << " pixels)";
        }
    }
    EXPECT_GT(checked, 60) << "buttons checked";

    // The Dashboard's "Show Filters": the funnel beside the text, not over it; where the row has no
    // room for the whole text, the funnel alone (the text in its tooltip), never a cut text.
    click_tab(dock("Dashboard"));
    auto* filters = dock("Dashboard")->widget()->findChild<QToolButton*>(QStringLiteral("buttonFilters"));
    ASSERT_NE(filters, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([filters] { return filters->isVisible(); }, 60000));
    EXPECT_EQ(filters->text(), "Show Filters");
    int iconCount = 0;
    const QRect icon = icon_pixels(filters, &iconCount);
    const QRect text = text_pixels(filters);
    EXPECT_GE(iconCount, 10) << "the funnel does not show";
    if (filters->toolButtonStyle() == Qt::ToolButtonIconOnly) {
        EXPECT_EQ(filters->toolTip(), "Show Filters");
        EXPECT_TRUE(text.isEmpty()) << "text pixels beside the funnel alone";
        grab(filters, "dashboard_show_filters");
        return;
    }
    EXPECT_GE(filters->width(), filters->sizeHint().width()) << "the text is cut";
    EXPECT_FALSE(text.isEmpty()) << "the text does not show";
    EXPECT_FALSE(icon.intersects(text))
        << "the funnel (" << icon.x() << ", " << icon.y() << ", " << icon.width() << " x " << icon.height()
        << ") lies on the text (" << text.x() << ", " << text.y() << ", " << text.width() << " x "
        << text.height() << ")";
    grab(filters, "dashboard_show_filters");
}

} // namespace
} // namespace qm::test
