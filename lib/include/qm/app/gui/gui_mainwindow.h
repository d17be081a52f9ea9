#pragma once
// qm::MainWindow: the windowed program's one top-level window. Its central widget is the docking
// layer (qm::DockManager): every panel lives in a dock titled with a fixed, untranslated name (also
// the dock's object name) around the central placeholder "CentralWidget". Named arrangements are
// kept as workspaces. Geometry, window state, the docks' arrangement and the workspaces are read from
// "<file prefix>_uistate.ini" in the data folder when the window is built and written back when the
// program ends (closeEvent or writeWindowState).
// - GUI thread only. The GUI application makes one without parent; tests may make their own and
//   hand it over with GUIApplication::setMainWindowForTests (the window never assumes that the
//   application owns it).
// - The panels are made with the window as Qt parent and then handed to their docks; the dock
//   manager owns them from then on. Accessors give null once a panel is gone.

#include "qm/app/gui/dock/dock_widget.h"
#include "qm/core/base.h"
#include "qm/schema/recordid.h"

#include <QByteArray>
#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QString>

class QAction;
class QCloseEvent;
class QMenu;
class QEvent;

namespace Ui {
class MainWindow;
}

namespace qm {

class AboutDialog;
class CameraControls;
class DashboardWidget;
class DockAreaWidget;
class DockManager;
class DockWidget;
class FilmstripWidget;
class LoupeWidget;
class OptionsDialog;
class PhotoDBWidget;
class PreviewWidget;
class ScriptControls;
class SessionWidget;
class Shortcuts;

// Makes a dock through the manager with the title (its object name as well), whose minimum size is
// the panel's, and puts the panel in it (never wrapped in a scroll area). A null manager, title or
// panel is a broken precondition: reported, null returned.
DockWidget* create_dock_widget(DockManager* manager, const char* title, QWidget* panel);

// Puts one entry per ".py" file directly inside `folder` into `menu`, before `before`, in ascending
// byte order of the paths: its text is the file name without extension with every "_" made a
// space, its data the full path, its Qt parent `owner`. A separator follows the entries; a folder
// that cannot be listed or holds no file leaves the menu as it is (a folder holding only other
// files gets the separator alone). Returns the entries made. A null menu or `before` is a broken
// precondition: reported, nothing made.
QList<QAction*> scripts_menu_fill(QMenu* menu, QAction* before, const char* folder, QObject* owner);

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // Builds the whole window: form, docks and panels, the default arrangement (saved as the
    // workspace "Default", replacing whatever a previous run stored under that name), then the
    // saved geometry, window state and arrangement when the settings file holds them, and the
    // application style. Needs the application context with its GUI application and options.
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    PreviewWidget* previewWidget() const;
    DashboardWidget* dashboardWidget() const;
    ScriptControls* scriptControls() const;
    SessionWidget* sessionWidget() const;
    // The keyboard shortcuts of the commands, which work in every window of the program.
    Shortcuts* shortcuts() const { return m_shortcuts; }
    // The one options dialog ("Options" and the options shortcut) and the one about box.
    OptionsDialog* optionsDialog() const { return m_optionsDialog; }
    AboutDialog* aboutDialog() const { return m_aboutDialog; }
    FilmstripWidget* filmstripWidget() const;
    PhotoDBWidget* photoDBWidget() const;
    // Loupe panel 0 or 1; null for another index.
    LoupeWidget* loupeWidget(s32 index) const;
    DockManager* dockManager() const;
    // The dock of that title (null when none).
    DockWidget* dock(const QString& title) const;
    // The "Switch Workspace" submenu of the Workspace menu.
    QMenu* layoutMenu() const { return m_layoutMenu; }
    // The full path of the settings file.
    const QString& settingsPath() const { return m_settingsPath; }

    // Whether closing the window only hides it to the tray: the option startMinimised or the
    // command line's -m, and a tray icon to come back through. Without a tray a close ends the
    // program, so the window can never be lost.
    bool hidesOnClose() const;
    // Whether a tray icon shows. At construction: whether the desktop offers a system tray. The GUI
    // application sets what it found when it made its tray icon; tests set it as they need.
    void setTrayAvailable(bool available) { m_trayAvailable = available; }
    bool trayAvailable() const { return m_trayAvailable; }

    // Writes the window state: "mainWindow/Geometry", "mainWindow/State", "mainWindow/DockingState"
    // and the workspaces into the settings file, and the options selectedPhotoUuid and
    // viewedPhotoUuid (not saved to the options file here), then hides the dock manager and its
    // floating areas. Once per quit: a second call before the window is shown again writes nothing
    // and returns false. closeEvent calls it; the GUI application's quit path calls it as well
    // (before it deletes the window), so a quit while the window is hidden to the tray (tray
    // "Exit", SIGTERM, the tick's exit) still keeps the workspaces saved since the start.
    bool writeWindowState();

    // Asks for the folder from which the simulated cameras take their photos ("Select the folder to
    // get simulated photos", folders only, starting in the home folder; `parent` may be null). A
    // chosen folder adds one simulated camera: "qmcamera.num_test_devices" goes up by one (a value
    // that is no decimal count counts as 0) and "qmcamera.test_photo_path", one folder for every
    // simulated camera, becomes the folder; Cancel sets nothing. The process's working folder is the
    // same afterwards in either case.
    static void selectTestPhotoFolder(QWidget* parent);

public slots:
    // Shows the window (out of full screen or minimised; a maximised window stays maximised),
    // applies the geometry read from the settings file the first time, before the window shows,
    // and keeps it on its screen (fitToScreen). Also makes the next writeWindowState write again.
    virtual void show();
    // Hides the window (the program stays in the tray).
    virtual void hide();
    // Shows the photo in the preview panel and raises the "Preview" dock (a closed Preview stays
    // closed). Nothing for an id of 0 or below, a photo not in the catalogue, one that is not an
    // image or one no longer on the camera or the disk (Orphaned, Deleted).
    virtual void handleViewPhoto(qm::PhotoId photoId);
    // As handleViewPhoto, but the docks stay as they are (the start's restore of the viewed photo:
    // the restored arrangement decides which tab is in front). Whether the photo is shown.
    bool showViewedPhoto(qm::PhotoId photoId);
    // Leaves full screen, opens the workspace "Default", emits layoutReset and fits the window to
    // its minimum size.
    virtual void handleResetLayout();
    // From full screen back to maximised or normal, as the window was before; nothing otherwise.
    virtual void exitFullScreen();
    // Into full screen (announcing "Press ESC to exit full screen" through the GUI application's
    // statusMessage), or back out of it.
    virtual void toggleFullScreen();
    // Asks for a name and saves the current arrangement as a workspace of that name.
    virtual void saveLayout();
    // Asks which saved workspace to delete (the list without "Default").
    virtual void deleteLayout();
    // Opens the workspace named in the data of the action that sent the signal.
    virtual void switchLayout();
    // "Check for Update": a check the user asked for (checkUpdate).
    virtual void checkUpdateManual();
    // Asks the application's updater for a user-initiated update check.
    virtual void checkUpdate();
    // Shows the current notice of the notice service, as opened from the menu, in a modal dialog
    // made for this call.
    virtual void showNotice();
    // Open the product's documentation page and the QR-code generator's page in the browser.
    virtual void launchDocumentation();
    virtual void downloadQRCodeGenerator();
    // "Minimise to System Tray": hides the window while a tray icon shows to come back through;
    // without one the window is only minimised, so it can always be shown again.
    virtual void minimiseToTray();
    // Shows the "Session" dock by the show-dock rule (see showDock), then puts the keyboard focus on
    // the session panel's barcode field, whether or not the dock was shown.
    virtual void gotoBarcodeField();
    // From a Scripts menu entry (an action whose data is a script's path): loads that script into
    // the Script Controls panel; from any other sender ("Load Custom Script ..."): lets the panel
    // ask for a script file. Either way the "Script Controls" dock is shown and raised.
    virtual void handleLoadScript();
    // Runs the language dialog. A different language than the option's is logged, stored, applied
    // and installed; with the dialog's Restart the program then restarts. The window's own menus
    // keep the language they were built in.
    virtual void handleLanguage();
    // Tells the user, in a modal box, that the photo's name did not pass filename validation. The
    // window connects it to the GUI application's filenameValidationFailed QUEUED (see
    // setUpScriptsAndValidation): the box opens after the logic tick that reported the photo, so
    // the ticks go on while it is open. Never connect it directly.
    virtual void handleFilenameValidationFailed(qm::PhotoId photoId);

signals:
    // The workspace "Default" was opened by a reset; the dashboard, filmstrip, photo and camera
    // panels hide their filter bars.
    void layoutReset();

protected:
    // With hidesOnClose: logs "hiding main window", ignores the close and hides. Otherwise writes
    // the window state, logs "workspace state saved to: <path>" and asks the GUI application to
    // quit.
    void closeEvent(QCloseEvent* event) override;
    // The first move, resize or activation after a show that finds the window manager's frame
    // fits the window again.
    bool event(QEvent* event) override;

private:
    // Fills the Scripts menu from the resources' "scripts" folder and connects the GUI
    // application's filenameValidationFailed to handleFilenameValidationFailed, queued. Called once
    // by the constructor.
    void setUpScriptsAndValidation();
    // The form's commands, the Edit menu, the View menu's dock entries, the connections of the
    // menus and of the application's commands, the notice entry and the keyboard shortcuts. Called
    // once by the constructor, after the docks exist.
    void setUpCommands(CameraControls* cameraControls, ScriptControls* scriptControls);
    // The show-dock rule: when the dock's entry in the View menu is visible, the dock is opened,
    // made the front tab and its panel gets the keyboard focus (Qt::ShortcutFocusReason); a dock
    // whose entry is hidden is left as it is. False when nothing was shown.
    bool showDock(const QString& title);
    void buildDefaultLayout();
    void populateLayoutMenu();
    void fitToMinimumSize();
    // Keeps the window on its screen's available area: when the arrangement's minimum size is larger,
    // every dock takes its own small minimum instead of its panel's (logged); then a normal window,
    // or the normal geometry of a window not shown yet, is made smaller and moved inside.
    void fitToScreen();
    // Every dock but the central placeholder takes its minimum size that way; the layouts are
    // computed afresh.
    void setDockMinimums(DockWidget::MinimumSizeHintMode mode);

    Ui::MainWindow* m_ui = nullptr;
    QPointer<DockManager> m_dockManager;
    DockAreaWidget* m_centralArea = nullptr;
    QPointer<PreviewWidget> m_previewWidget;
    QPointer<PhotoDBWidget> m_photoDBWidget;
    QPointer<DashboardWidget> m_dashboardWidget;
    QPointer<ScriptControls> m_scriptControls;
    QPointer<SessionWidget> m_sessionWidget;
    QPointer<FilmstripWidget> m_filmstripWidget;
    QPointer<LoupeWidget> m_loupeWidget1;
    QPointer<LoupeWidget> m_loupeWidget2;
    QMenu* m_layoutMenu = nullptr;
    QAction* m_layoutMenuAction = nullptr;
    QString m_settingsPath;
    QByteArray m_savedGeometry;
    bool m_wasMaximised = false;
    // Set by show for a normal window until the window manager's frame is known.
    bool m_fitWithFrame = false;
    bool m_trayAvailable = false;
    bool m_stateWritten = false;
    Shortcuts* m_shortcuts = nullptr;
    // The options and about dialogs, made once with the window as parent.
    OptionsDialog* m_optionsDialog = nullptr;
    AboutDialog* m_aboutDialog = nullptr;
};

} // namespace qm
