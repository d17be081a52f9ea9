/*
 * A dock is a titled frame around one content widget that lives as a tab in an area. Its closed
 * flag, its toggle action and the viewToggled signal change together in setClosedState, while the
 * area's refresh makes the change visible and is up to the caller. Placing and floating are left
 * to the manager.
 */
#include "qm/app/gui/dock/dock_widget.h"

#include "dock_private.h"
#include "qm/app/gui/dock/dock_area.h"
#include "qm/core/log.h"

#include <QAction>
#include <QDockWidget>
#include <QVBoxLayout>

namespace qm {

// Starts without a parent and without an area; the manager keeps it in its list from creation on.
DockWidget::DockWidget(const QString& title, DockManager* manager) : QFrame(nullptr), m_manager(manager) {
    setObjectName(title);
    setWindowTitle(title);
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    m_toggleViewAction = new QAction(title, this);
    m_toggleViewAction->setCheckable(true);
    m_toggleViewAction->setChecked(true);
    // Connected to triggered, not toggled: setChecked in setClosedState does not emit triggered,
    // so it cannot call back into toggleView.
    connect(m_toggleViewAction, &QAction::triggered, this, &DockWidget::toggleView);
}

DockWidget::~DockWidget() {
    // The manager clears this pointer in its own destructor, so a dock that goes with it leaves
    // the list alone.
    if (m_manager) m_manager->m_docks.removeOne(this);
    if (m_area) m_area->removeDockWidget(this);
}

void DockWidget::setFeature(DockWidgetFeature feature, bool on) {
    m_features.setFlag(feature, on);
    if (m_area) m_area->refresh();
}

void DockWidget::setMinimumSizeHintMode(MinimumSizeHintMode mode) {
    m_sizeHintMode = mode;
    updateGeometry();
}

QSize DockWidget::minimumSizeHint() const {
    if (m_sizeHintMode == MinimumSizeHintFromContent && m_widget) {
        return m_widget->minimumSizeHint().expandedTo(m_widget->minimumSize());
    }
    // A small fixed size, so that by default wide content does not keep the area from being made
    // narrow.
    return QSize(60, 40);
}

void DockWidget::setWidget(QWidget* widget) {
    if (!widget) {
        QM_ASSERT_FAIL("widget != nullptr");
        return;
    }
    if (m_widget && m_widget != widget) {
        QWidget* old = takeWidget();
        old->hide();
    }
    m_widget = widget;
    if (widget->parentWidget() != this) widget->setParent(this);
    // Setting the same widget again does not add it to the layout twice.
    if (m_layout->indexOf(widget) < 0) m_layout->addWidget(widget);
    widget->show();
    updateGeometry();
}

// Hands the widget back hidden and without a parent, so the caller owns it from then on.
QWidget* DockWidget::takeWidget() {
    QWidget* widget = m_widget;
    if (!widget) return nullptr;
    m_layout->removeWidget(widget);
    if (widget->parentWidget() == this) widget->setParent(nullptr);
    widget->hide();
    m_widget = nullptr;
    updateGeometry();
    return widget;
}

bool DockWidget::isFloating() const {
    return m_area && m_area->isFloating();
}

void DockWidget::setClosedState(bool closed) {
    if (m_closed == closed) return;
    m_closed = closed;
    m_toggleViewAction->setChecked(!closed);
    emit viewToggled(!closed);
}

void DockWidget::toggleView(bool open) {
    // The click has already unchecked the action, so it is checked again to match the dock, which
    // stays open.
    if (!open && !m_features.testFlag(DockWidgetClosable)) {
        m_toggleViewAction->setChecked(true);
        return;
    }
    // Read before setClosedState changes it, to tell a real reopening from a mere bringing to
    // front.
    bool was_closed = m_closed;
    if (!m_area) {
        setClosedState(!open);
        return;
    }
    if (open) {
        setClosedState(false);
        m_area->m_current = m_area->index(this);
        m_area->refresh();
        if (was_closed && m_area->isFloating()) m_area->holder()->show();
        // Its tab joins the others: the area widens if they no longer fit.
        if (was_closed && m_manager) m_manager->fitShortenedTabsLater();
    } else {
        // The dock stays in its area while closed, so it reopens in the same place.
        setClosedState(true);
        m_area->refresh();
    }
}

// QWidget::raise is not virtual, so a call through a QWidget pointer does not reach this one.
void DockWidget::raise() {
    if (!m_area || m_closed) return;
    m_area->setCurrentDockWidget(this);
    if (m_area->isFloating()) {
        m_area->holder()->raise();
        m_area->holder()->activateWindow();
    }
}

void DockWidget::setFloating() {
    if (!m_manager || !m_area) return;
    if (!m_features.testFlag(DockWidgetFloatable)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "dock \"%s\" may not float", qPrintable(title()));
        return;
    }
    m_manager->floatDock(this);
}

} // namespace qm
