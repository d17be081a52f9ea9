#pragma once
// A dock of the docking layer: a titled frame that holds one content widget and lives as a tab of
// a dock area (qm::DockAreaWidget) that its qm::DockManager places. The title is also the object
// name, under which saved arrangements name the dock; it is never translated.
// - GUI thread only. Made by qm::DockManager::createDockWidget, owned by its area (and with it by
//   the manager); the content widget is owned by the dock while it holds it.
// - A closed dock keeps its place in its area: its tab and content are hidden, and an area whose
//   docks are all closed is hidden. Opening it again shows it in the same place as the front tab.

#include <QFrame>
#include <QPointer>

class QAction;
class QVBoxLayout;

namespace qm {

class DockAreaWidget;
class DockManager;

class DockWidget : public QFrame {
    Q_OBJECT
public:
    enum DockWidgetFeature {
        DockWidgetClosable = 0x1,  // the user and toggleView may close it
        DockWidgetFloatable = 0x2, // it may leave the manager's window as a floating area
        NoTab = 0x4,               // its area shows no tab for it (the central placeholder)
        DockWidgetMovable = 0x8,   // the user may drag it (by its tab, or with its area by the title
                                   // bar) to another place; its tab can be reordered either way
    };
    Q_DECLARE_FLAGS(DockWidgetFeatures, DockWidgetFeature)

    enum MinimumSizeHintMode {
        MinimumSizeHintFromDockWidget, // the dock's own small minimum: it may be made smaller than its
                                       // content
        MinimumSizeHintFromContent,    // the content's minimum size (hint) is the dock's
    };

    ~DockWidget() override;

    QString title() const { return objectName(); }
    DockManager* dockManager() const { return m_manager; }
    // The area the dock is a tab of; null only while it is being moved between areas.
    DockAreaWidget* dockAreaWidget() const { return m_area; }

    DockWidgetFeatures features() const { return m_features; }
    void setFeature(DockWidgetFeature feature, bool on);

    MinimumSizeHintMode minimumSizeHintMode() const { return m_sizeHintMode; }
    void setMinimumSizeHintMode(MinimumSizeHintMode mode);
    QSize minimumSizeHint() const override;

    // Puts a content widget into the dock, never wrapped in a scroll area; the dock becomes its
    // parent. A previous, different content is released to the caller (unparented, hidden). Also
    // puts back a content that other code had taken into a layout of its own.
    void setWidget(QWidget* widget);
    // The content widget (null when none, or when it was destroyed).
    QWidget* widget() const { return m_widget; }
    // Takes the content out of the dock: it is unparented and hidden and belongs to the caller.
    QWidget* takeWidget();

    // Whether the dock is closed (its view toggled off).
    bool isClosed() const { return m_closed; }
    // Whether the dock's area is a floating window.
    bool isFloating() const;
    // A checkable action titled like the dock, checked while the dock is open; triggering it toggles
    // the view. Owned by the dock.
    QAction* toggleViewAction() const { return m_toggleViewAction; }

public slots:
    // Opens the dock (as the front tab of its area, the area shown) or closes it. A dock without
    // the Closable feature stays open.
    void toggleView(bool open = true);
    // Makes the dock the front tab of its area and brings a floating area's window forward; a
    // closed dock stays closed.
    void raise();
    // Moves the dock into a floating window: its area itself when the dock is the area's only dock,
    // else a new area of its own. Nothing happens for a dock without the Floatable feature.
    void setFloating();

signals:
    // The dock was opened (true) or closed (false).
    void viewToggled(bool open);

private:
    friend class DockManager;
    friend class DockAreaWidget;
    DockWidget(const QString& title, DockManager* manager);
    void setClosedState(bool closed);

    DockManager* m_manager = nullptr;
    DockAreaWidget* m_area = nullptr;
    QVBoxLayout* m_layout = nullptr;
    QPointer<QWidget> m_widget;
    QAction* m_toggleViewAction = nullptr;
    DockWidgetFeatures m_features =
        DockWidgetFeatures(DockWidgetClosable | DockWidgetFloatable | DockWidgetMovable);
    MinimumSizeHintMode m_sizeHintMode = MinimumSizeHintFromDockWidget;
    bool m_closed = false;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(DockWidget::DockWidgetFeatures)

} // namespace qm
