#pragma once
// The application object of the windowed program: a QApplication that is also a listener of the
// catalogue's changes. Exactly one exists while the program runs with windows; the application logic
// creates it on the main thread (the GUI thread) and reaches it through qm::AppContext::gui().
// - Everything here runs on the GUI thread. Database changes and the grid's observer callbacks
//   reach it inside the logic tick, on that thread, and leave it as Qt signals; nothing is locked.
// - The shared table models are made by createModels (without Qt parent) and deleted in reverse
//   order by deleteModels; outside that span their accessors give null.
// - run is the windowed program's life: translations and the first-run language prompt, the main
//   window (made and owned here), the tray icon, the sounds, the 30 ms update tick, the restored
//   photo selection, then the event loop. Every way out (the tray's Exit, the tick's end of the
//   program after SIGINT or SIGTERM, a restart, the API's shutdown) ends in handleQuit once the
//   event loop ends; quit() itself is called at most once. A quit asked for before the event loop
//   runs (in a box shown at start) ends the boxes open then, and run returns without the loop.

#include "qm/app/app_logic.h"
#include "qm/app/gui/gpu/gpu.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/app/gui/gui_metatypes.h"
#include "qm/app/gui/gui_sound.h"
#include "qm/core/time.h"
#include "qm/db/radio.h"
#include "qm/grid/grid.h"
#include "qm/schema/recordid.h"

#include <QApplication>
#include <QSoundEffect>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTranslator>

#include <functional>

class QMenu;

namespace qm {

class BarcodeGridModel;
class CameraGridModel;
class CameraLostDialog;
class CameraGroupsModel;
class MainWindow;
class NodeGridModel;
class PhotoGridModel;
struct gpuphoto_t;

class GUIApplication : public QApplication, public DbListener {
    Q_OBJECT
public:
    // Constructs the Qt application with the program's arguments (by reference, as Qt keeps them),
    // registers the record id types, connects its own reactions, adds its grid observer to the
    // application context's grid and subscribes to every catalogue table on this thread's radio.
    GUIApplication(int& argc, char** argv);
    // Runs handleQuit again (a second run finds nothing left to release); the listener base then
    // unsubscribes.
    ~GUIApplication() override;

    // The start-up sequence, the event loop and its exit code. A code other than 0 flushes the log
    // file and shows the error dialog before it is returned.
    int run();
    // The tray icon with its menu ("Show Window", "Browse Photos", "Locate Log File", "Exit");
    // the program no longer ends with its last window. run calls it once.
    void createTrayIcon();
    // Logs "restart requested", asks the program's entry point to start it again once it has ended
    // and requests the quit through the event loop.
    void requestRestart();
    // The application-wide filter: a mouse wheel over a combo box is swallowed, so no combo box
    // changes its value under the wheel; every other event passes.
    bool eventFilter(QObject* watched, QEvent* event) override;

    // Whether the main window's close only hides it: the program started minimised (option
    // startMinimised or -m) and a system tray shows the icon to come back through. Without a tray
    // the window is shown and its close ends the program.
    bool hidesToTray() const { return m_hidesToTray; }
    QSystemTrayIcon* trayIcon() const { return m_trayIcon; }
    CameraLostDialog* cameraLostDialog() const { return m_cameraLostDialog; }
    const QTimer& updateTimer() const { return m_updateTimer; }
    // Sets the sources of the three effects from a folder ("barcode.wav", "photo.wav", "lost.wav"),
    // each played once per request; run uses the resources folder. An effect whose file is missing
    // stays unloaded and its plays are skipped.
    void loadSounds(const QString& folder);
    QSoundEffect& sound(Sound sound);

    // The one GPU context of the canvases, initialised at construction. Its tracker reaches the
    // image thread through the application logic (started on the first request), announces each
    // consumed reply as photoLoaded and reads live-view frames from the grid; a photo saved or
    // updated is read again by its GPU object, which forgets the levels that failed before.
    gpu_t& gpu() { return m_gpu; }
    // The application-wide commands and selections (the main window's, the shortcuts', the control
    // panels'); made with the application, without a Qt parent.
    Actions* actions() { return &m_actions; }

    // The shared models, each without parent, in this order: barcodes, cameras, nodes, photos, camera
    // groups. Models that exist are kept (a second call makes nothing).
    void createModels();
    // Deletes the shared models in the reverse order of their creation; the accessors give null.
    void deleteModels();

    BarcodeGridModel* barcodeModel() const { return m_barcodeModel; }
    CameraGridModel* cameraModel() const { return m_cameraModel; }
    NodeGridModel* nodeModel() const { return m_nodeModel; }
    PhotoGridModel* photoModel() const { return m_photoModel; }
    CameraGroupsModel* cameraGroupsModel() const { return m_cameraGroupsModel; }

    // The catalogue's row changes, turned into the row signals below (one signal per id, in list
    // order; an id of 0 or below becomes -1). Tables without a signal family give nothing.
    void dbInserted(SchemaTable table, const std::vector<s64>& rowIds) override;
    void dbUpdated(SchemaTable table, const std::vector<s64>& rowIds) override;
    void dbDeleted(SchemaTable table, const std::vector<s64>& rowIds) override;

    // Installs the translations of a locale (empty: the option "language", else the system's locale
    // with "_" between its parts): "qmlib_<locale>.qm" from the translations folder of the resources
    // (qmlib_de_DE.qm, then qmlib_de.qm, then qmlib.qm), and for a language other than "en" Qt's own
    // "qtbase_<locale>.qm", looked up in that folder and then in Qt's. Every widget then receives
    // QEvent::LanguageChange. A missing file logs a Warning and leaves English texts.
    void installTranslators(const QString& locale);
    // The locale installed last; empty before the first installTranslators.
    const QString& locale() const { return m_locale; }
    // The folder the application's translations are read from ("<resources>/translations").
    static QString translationsFolder();

    // The player the sounds go through; null puts the application's own back (it plays an effect
    // only when it is loaded). The player stays the caller's.
    void setSoundPlayer(SoundPlayer* player);

    // The main window; none until run makes it (or a test hands one over) and again after the quit.
    MainWindow* mainWindow() const { return m_mainWindow; }
    // For tests: hands over a main window (null takes it back); it stays the caller's.
    void setMainWindowForTests(MainWindow* window);

    // ---- test seams ----
    // The logic tick the update runs (duration, unit; the change bits); null: the application
    // logic's.
    using logictick_fn = std::function<u32(u64 duration, TimeUnit unit)>;
    void setLogicTickForTests(logictick_fn tick) { m_logicTick = std::move(tick); }
    // Whether a system tray is there; null: the desktop's answer.
    void setTrayProbeForTests(std::function<bool()> probe) { m_trayProbe = std::move(probe); }
    // How many times this object asked the event loop to end (QCoreApplication::quit, or before the
    // loop runs QCoreApplication::exit).
    u32 quitCalls() const { return m_quitCalls; }

public slots:
    // The quit request: closes the main window when there is one; the first request also asks the
    // event loop to end (QCoreApplication::quit), later ones do not. Before the event loop runs,
    // the first request ends the loops of the boxes open then (QCoreApplication::exit), and run
    // releases the GUI and returns 0 without entering the event loop.
    void requestQuit();
    // Releases the GUI when the event loop ends (aboutToQuit) and again at destruction: the grid
    // observer, the resource cache, the camera-lost dialog, the main window (saving its state when
    // no quit saved it yet), the models, the timer, the shared canvas context and the GPU context.
    // A second run does nothing harmful.
    void handleQuit();
    // One update tick: the logic tick (with a 16 ms budget in network priority mode, where ticks run
    // back to back; else none and every 30 ms), the end of the program, the first tick's updater,
    // warnings and notice, the change signals, the camera-lost alarm, then tickBegin, tick and
    // tickEnd. While the first tick's boxes are open, a timer of its own runs further ticks at the
    // update timer's interval (when that timer runs).
    void handleUpdate();
    // Connected to photoUpdated; it does nothing.
    void wakeScreensaver();
    // The tray icon's Trigger opens its menu at the mouse; other reasons are ignored.
    void handleTrayActivated(QSystemTrayIcon::ActivationReason reason);
    // Hides the Dock icon while the program lives on in the tray.
    void handleLastWindowClosed();
    // Play the barcode or photo effect when its option (playBarcodeSound, playPhotoSound) is on.
    void handleBarcodeInserted();
    void handlePhotoInserted();
    // Shows the main window, raises and activates it.
    void showWindow();
    // Flushes the log file and shows the data folder, which holds the log files, in the file manager;
    // when no file manager can be started, a warning box names the log file instead.
    void locateLog();
    // Play the camera-lost, barcode or photo effect when it is loaded; no option is consulted.
    void playCameraLostSound();
    void playBarcodeSound();
    void playPhotoSound();

signals:
    void appStart();
    void tickBegin();
    void tick();
    void tickEnd();
    void optionsChanged();
    void numberingChanged();
    void nodesChanged();
    void camerasChanged();
    void networkChanged();
    void bandwidthChanged();
    void transfersChanged();
    void statusMessage(const char* cstr);
    void photoSaved(qm::PhotoId photoId);
    void photoTaken(qm::PhotoId photoId);
    void filenameValidationFailed(qm::PhotoId photoId);
    void photoLoaded(qm::gpuphoto_t* photo);
    void warningsUpdated(const qm::gridwarnings_t& warnings);
    void loupeUpdated();
    void barcodeInserted(qm::BarcodeId barcodeId);
    void barcodeUpdated(qm::BarcodeId barcodeId);
    void barcodeDeleted(qm::BarcodeId barcodeId);
    void cameraInserted(qm::CameraId cameraId);
    void cameraUpdated(qm::CameraId cameraId);
    void cameraDeleted(qm::CameraId cameraId);
    void cameraMetadataInserted(qm::CameraMetadataId cameraMetadataId);
    void cameraMetadataUpdated(qm::CameraMetadataId cameraMetadataId);
    void cameraMetadataDeleted(qm::CameraMetadataId cameraMetadataId);
    void cameraPropertyInserted(qm::CameraPropertyId cameraPropertyId);
    void cameraPropertyUpdated(qm::CameraPropertyId cameraPropertyId);
    void cameraPropertyDeleted(qm::CameraPropertyId cameraPropertyId);
    void nodeInserted(qm::NodeId nodeId);
    void nodeUpdated(qm::NodeId nodeId);
    void nodeDeleted(qm::NodeId nodeId);
    void photoInserted(qm::PhotoId photoId);
    void photoUpdated(qm::PhotoId photoId);
    void photoDeleted(qm::PhotoId photoId);

private:
    u32 logicTick(u64 duration, TimeUnit unit);
    void quitOnce();
    void firstTick();
    // A socket of the External API that could not listen since the last look: a box that says so.
    void showBindFailure();
    bool trayAvailable() const;

    QTimer m_updateTimer;
    gpu_t m_gpu;
    Actions m_actions;
    BarcodeGridModel* m_barcodeModel = nullptr;
    CameraGridModel* m_cameraModel = nullptr;
    NodeGridModel* m_nodeModel = nullptr;
    PhotoGridModel* m_photoModel = nullptr;
    CameraGroupsModel* m_cameraGroupsModel = nullptr;
    gridobserver_t m_gridObserver{};
    bool m_observing = false;
    QTranslator m_appTranslator;
    QTranslator m_qtTranslator;
    QString m_locale;
    // The effects, without parent and played once per request; their sources are set at start-up.
    QSoundEffect m_barcodeSound;
    QSoundEffect m_photoSound;
    QSoundEffect m_cameraLostSound;
    SoundPlayer m_ownSoundPlayer;
    SoundPlayer* m_soundPlayer = &m_ownSoundPlayer;
    MainWindow* m_mainWindow = nullptr;
    u32 m_shownBindFailures = 0;
    bool m_ownsMainWindow = false;
    CameraLostDialog* m_cameraLostDialog = nullptr;
    QSystemTrayIcon* m_trayIcon = nullptr;
    QMenu* m_trayMenu = nullptr;
    bool m_canQuit = true;
    bool m_looping = false; // run entered the event loop: a quit reaches it through quit()
    // While the first tick's boxes are open: the timer that drives the ticks meanwhile.
    QTimer* m_firstTickTimer = nullptr;
    bool m_started = false; // run began: the quit also ends the shared canvas context
    bool m_hidesToTray = false;
    u32 m_quitCalls = 0;
    logictick_fn m_logicTick;
    std::function<bool()> m_trayProbe;
};

// The windowed application's table for the application logic (logic_set_windowed): made, run and
// destroyed by the logic's windowed run; the saved-photo and validation announcements become the
// photoSaved and filenameValidationFailed signals; the clipboard's text is Qt's.
const logicwindowed_t* gui_windowed();

// The grid observer's callbacks; user data is the application object (asserted as "ctx != nullptr").
// A photo taken emits photoTaken (an id of 0 or below is reported and emitted all the same); a change
// of the warning flags emits warningsUpdated.
void gui_on_photo_taken(void* ctx, PhotoId photoId);
void gui_on_warnings_updated(void* ctx, const gridwarnings_t& warnings);

// For a file or folder the desktop could not show: a warning box, parented to the main window,
// saying that no file manager could be started and naming the path as selectable text. Returns when
// the operator closed it.
void gui_show_reveal_failure(const QString& path);
// A warning box with `text` (selectable), parented to the main window, for a command that could not
// do what the operator asked (nothing to open, a program that did not start). Returns when closed.
void gui_show_warning(const QString& text);

// The program's start refused because another process runs on the data folder: an error box naming
// the folder, shown with the running Qt application or one made for it from the program's
// arguments. Returns when it is closed; false, showing nothing, where no display can show it (none
// to connect to, or an off-screen platform).
bool gui_show_start_refused(int& argc, char** argv, const string_t& folder);

} // namespace qm
