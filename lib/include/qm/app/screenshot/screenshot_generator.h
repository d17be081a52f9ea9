#pragma once
// qm::ScreenshotGenerator: the documentation pictures of a screenshot run (orvanta6 -s <folder>).
// Once the main window is up it loads the demo data into the catalogue, sets the demo options and
// selections, waits until the photos' textures are loaded (at most 60 s), then plays a fixed queue
// of steps: each arranges the interface, the generator captures the main window, a dialog or one
// panel in a window of its own, adds a 56 px transparent margin with a drop shadow and writes
// "<folder>/ov6_linux_<step>.png". When the queue is done it asks the GUI application to quit.
// - GUI thread only. The main window is the Qt parent and deletes the generator; every step finds
//   what it needs (docks by title, panels by class, buttons by object name) and skips what is
//   missing, so a missing widget only leaves that part of a picture out.
// - Sequencing uses single-shot timers on the generator (500 ms between loaded tests, 200 ms from a
//   step's action to its capture, 100 ms to the next step) and a nested event loop of 500 ms while
//   a panel window settles. The output folder is never created; a file that cannot be written gives
//   no "saved" line.

#include "qm/core/base.h"

#include <QAbstractButton>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

class QPixmap;
class QImage;

namespace qm {

class MainWindow;

class ScreenshotGenerator : public QObject {
    Q_OBJECT
public:
    // What a step captures: the main window (or the dialog a step opened), or one dock panel.
    enum Target { TargetMainWindow = 0, TargetDock = 1 };

    // One entry of the queue. A name beginning with "_" is run (action and cleanup) but not
    // captured; otherwise it is also the file name's stem.
    struct Step {
        const char* name = nullptr;
        std::function<void()> action;
        int target = TargetMainWindow;
        const char* dockTitle = nullptr; // TargetDock only
        // Runs on the panel's content once its window has settled (TargetDock only); may be empty.
        std::function<void(QWidget*)> prepare;
        // The panel window's size; (-1, -1): the content's, at least 400 x 300.
        QSize size = QSize(-1, -1);
        // Undoes what the action changed; may be empty.
        std::function<void()> cleanup;
    };

    // Test seams; the default-constructed value is the program's behaviour.
    struct Seams {
        // Milliseconds since the epoch; empty: the wall clock.
        std::function<qint64()> clock;
        // Timers are queued instead of armed: fireNextTimer runs them one by one, and the panel
        // window's settling wait becomes one pass over the pending events.
        bool manualTimers = false;
        // The product identifier that decides the file prefix and the queue; empty: the product's.
        QString productIdentifier;
        // The demo data file; empty: the one of the source tree.
        QString dataPath;
    };

    // Stores the main window (also the Qt parent) and the output folder (UTF-8), builds the file
    // prefix and fills the queue.
    ScreenshotGenerator(MainWindow* mainWindow, const char* outputDir);
    ScreenshotGenerator(MainWindow* mainWindow, const char* outputDir, Seams seams);
    ~ScreenshotGenerator() override;

    // The demo set-up and the first loaded test (which may start the steps at once). Once.
    void start();

    const QString& filePrefix() const { return m_filePrefix; }
    // The queue; tests may replace it before start.
    std::vector<Step>& steps() { return m_steps; }
    // "%1/%2%3.png" of the output folder, the prefix and the step name.
    QString fileName(const char* stepName) const;

    // ---- operations shared by the steps (each tolerates a missing dock, panel or widget) ----
    void resetLayout();
    // Hides "Filmstrip" and every "Loupe " and "Live View " dock, shows and raises the dock, and
    // gives the "Camera Controls" area its size-hint width beside the rest of the window.
    void focusDock(const char* title);
    void raiseDock(const char* title);
    void hideDock(const char* title);
    void resetAndShowDock(const char* title);
    void hideAllDocks();
    void selectDemoCamera(const char* key);
    void selectDemoPhoto(const char* uuid);
    void prologue(const char* title);
    // Selects the row of the panel's first table view when its model has more rows than `row`.
    void selectTableRow(QWidget* panel, int row);
    // Checks the widget's "buttonFilters" when it is checkable and not checked.
    void checkFilterButton(QWidget* widget);
    // Pops the button's menu up under it and keeps it (and the pressed look) for the next capture;
    // nothing for a button without a menu.
    void openButtonMenu(QAbstractButton* button);
    // A new options dialog on that tab, shown, for the next capture (which closes it).
    void openOptionsTab(const char* tabName);

    // What the next capture will use.
    QWidget* popup() const { return m_popup; }
    QAbstractButton* pressedButton() const { return m_pressedButton; }
    QWidget* captureWindow() const { return m_window; }

    // Manual timers: runs the first queued timer and returns its delay in ms; -1 when none.
    int fireNextTimer();
    int pendingTimers() const { return int(m_timers.size()); }

    // A (w + 112) x (h + 112) picture: the pixmap centred in a transparent margin with a drop shadow.
    static QImage addShadow(const QPixmap& pixmap);

public slots:
    void waitForPhotosLoaded();
    void executeNext();

private:
    struct Timer {
        int delayMs;
        std::function<void()> fire;
    };

    void loadDemoData();
    void prefetchPhotos();
    bool photosLoaded();
    void captureStep(size_t index);
    QPixmap grabStep(const Step& step);
    QPixmap grabWindow(QWidget* widget);
    void paintPopup(QPixmap& pixmap);
    void arm(int delayMs, std::function<void()> fire);
    void settle(int delayMs);
    qint64 now() const;
    void addSteps();
    void applyOptions();

    QPointer<MainWindow> m_mainWindow;
    QString m_outputDir;
    QString m_filePrefix;
    std::vector<Step> m_steps;
    size_t m_index = 0;
    QPointer<QWidget> m_popup;
    QPointer<QAbstractButton> m_pressedButton;
    QPointer<QWidget> m_window;
    QPoint m_frameOrigin;
    qint64 m_startTime = 0;

    Seams m_seams;
    std::vector<Timer> m_timers;
};

} // namespace qm
