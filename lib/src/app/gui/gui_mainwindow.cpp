// The main window: the docks of every panel, the default arrangement, workspaces, full screen and
// the window state kept in the settings file.

#include "qm/app/gui/gui_mainwindow.h"

#include "qm/app/app_args.h"
#include "qm/app/app_context.h"
#include "qm/app/app_notice.h"
#include "qm/app/app_options.h"
#include "qm/app/app_resources.h"
#include "qm/app/gui/dialog/dialog_about.h"
#include "qm/app/gui/dialog/dialog_notice.h"
#include "qm/app/gui/dialog/dialog_options.h"
#include "qm/app/gui/dock/dock_area.h"
#include "qm/app/gui/dock/dock_manager.h"
#include "qm/app/gui/dock/dock_widget.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/gui_scopes.h"
#include "qm/app/gui/gui_shortcuts.h"
#include "qm/app/gui/gui_style.h"
#include "qm/app/gui/widget/cameradbwidget.h"
#include "qm/app/gui/widget/logwidget.h"
#include "qm/app/gui/widget/nodedbwidget.h"
#include "qm/app/gui/widget/widget_backup.h"
#include "qm/app/gui/widget/widget_barcodedb.h"
#include "qm/app/gui/widget/widget_cameracontrols.h"
#include "qm/app/gui/widget/widget_dashboard.h"
#include "qm/app/gui/widget/widget_filmstrip.h"
#include "qm/app/gui/widget/widget_liveview.h"
#include "qm/app/gui/widget/widget_loupe.h"
#include "qm/app/gui/widget/widget_photodb.h"
#include "qm/app/gui/widget/widget_presets.h"
#include "qm/app/gui/widget/widget_preview.h"
#include "qm/app/gui/widget/widget_script.h"
#include "qm/app/gui/widget/widget_session.h"
#include "qm/app/gui/widget/widget_trigger.h"
#include "qm/app/platform_glue.h"
#include "qm/app/productinfo.h"
#include "qm/core/config.h"
#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/schema/schema_context.h"

#include "ui_gui_mainwindow.h"

#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QInputDialog>
#include <QKeySequence>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <string>

namespace qm {

namespace {

const char* const kDefaultLayout = "Default";

// A wide screen shows the first loupe and live view in the default arrangement.
constexpr int kWideScreenWidth = 1500;

QSize primary_available_size() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry().size() : QSize();
}

bool wide_screen() {
    return primary_available_size().width() >= kWideScreenWidth;
}

QString settings_path() {
    const productinfo_t* product = productinfo_get();
    const string_t& folder = context_folder();
    if (!product || string_length(product->short_name) == 0 || string_length(folder) == 0) return QString();
    return QDir(to_qstring(folder))
        .filePath(to_qstring(product->short_name) + QStringLiteral("_uistate.ini"));
}

} // namespace

DockWidget* create_dock_widget(DockManager* manager, const char* title, QWidget* panel) {
    QM_ASSERT(manager != nullptr);
    QM_ASSERT(title != nullptr);
    QM_ASSERT(panel != nullptr);
    if (!manager || !title || !panel) return nullptr;
    DockWidget* dock = manager->createDockWidget(QString::fromUtf8(title));
    if (!dock) return nullptr;
    dock->setMinimumSizeHintMode(DockWidget::MinimumSizeHintFromContent);
    dock->setWidget(panel);
    return dock;
}

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), m_ui(new Ui::MainWindow) {
    // The application style comes first: every widget of the window is polished once, under the
    // style it is shown with, and the window's size is fitted to its styled contents. Set after the
    // panels, it would polish the whole tree again (once per level of nesting when a style sheet
    // was already set), and the fitted size would be that of the unstyled window.
    style_apply();
    // The manager is the window's central widget and so its child: it goes with the window.
    auto* manager = new DockManager();
    m_dockManager = manager;
    m_ui->setupUi(this);

    const productinfo_t* product = productinfo_get();
    if (product) {
        setWindowTitle(to_qstring(product->display_name));
        m_ui->actionAbout->setText(tr("About %1").arg(to_qstring(product->display_name)));
    }
    setAttribute(Qt::WA_MacOpaqueSizeGrip);
    setCentralWidget(manager);
    manager->setStyleSheet(QString());

    DockWidget* central = manager->createDockWidget(QStringLiteral("CentralWidget"));
    auto* placeholder = new QLabel(tr("Dock area"));
    placeholder->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    central->setWidget(placeholder);
    central->setFeature(DockWidget::NoTab, true);
    m_centralArea = manager->setCentralWidget(central);

    // The panels the window keeps, then the links of a layout reset.
    auto* dashboard = new DashboardWidget(this);
    auto* preview = new PreviewWidget(this);
    auto* cameraControls = new CameraControls(this);
    auto* scriptControls = new ScriptControls(this);
    auto* filmstrip = new FilmstripWidget(this);
    auto* photos = new PhotoDBWidget(this);
    auto* cameras = new CameraDBWidget(this);
    m_dashboardWidget = dashboard;
    m_previewWidget = preview;
    m_scriptControls = scriptControls;
    m_filmstripWidget = filmstrip;
    m_photoDBWidget = photos;
    connect(this, &MainWindow::layoutReset, dashboard, &DashboardWidget::hideFilters);
    connect(this, &MainWindow::layoutReset, filmstrip, &FilmstripWidget::hideFilters);
    connect(this, &MainWindow::layoutReset, photos, &PhotoDBWidget::hideFilters);
    connect(this, &MainWindow::layoutReset, cameras, &CameraDBWidget::hideFilters);

    create_dock_widget(manager, "Preview", preview);
    create_dock_widget(manager, "Dashboard", dashboard);
    create_dock_widget(manager, "Photos", photos);
    create_dock_widget(manager, "Cameras", cameras);
    create_dock_widget(manager, "Barcodes", new BarcodeDBWidget(this));
    create_dock_widget(manager, "Backup", new BackupWidget(this));
    create_dock_widget(manager, "Network", new NodeDBWidget(this));
    create_dock_widget(manager, "Camera Controls", cameraControls);
    create_dock_widget(manager, "Script Controls", scriptControls);
    create_dock_widget(manager, "Presets", new PresetControls(this));
    auto* session = new SessionWidget(this);
    m_sessionWidget = session;
    create_dock_widget(manager, "Session", session);
    create_dock_widget(manager, "Trigger Controls", new TriggerControls(this));
    create_dock_widget(manager, "Filmstrip", filmstrip);
    create_dock_widget(manager, "Log", new LogWidget(this));
    auto* loupe1 = new LoupeWidget(0, this);
    auto* loupe2 = new LoupeWidget(1, this);
    m_loupeWidget1 = loupe1;
    m_loupeWidget2 = loupe2;
    for (s32 index = 0; index < 2; ++index) {
        const QByteArray title = QStringLiteral("Loupe %1").arg(index + 1).toUtf8();
        create_dock_widget(manager, title.constData(), index == 0 ? loupe1 : loupe2);
    }
    for (s32 index = 0; index < 4; ++index) {
        const QByteArray title = QStringLiteral("Live View %1").arg(index + 1).toUtf8();
        create_dock_widget(manager, title.constData(), new LiveviewWidget(index, this));
    }

    // The Workspace menu's submenu, then every command of the menus, the window and the keys.
    m_layoutMenu = new QMenu(QStringLiteral("Switch Workspace"), this);
    m_layoutMenuAction = m_ui->menuLayout->addMenu(m_layoutMenu);
    setUpCommands(cameraControls, scriptControls);

    // The status line: a message (a command that did nothing says why) shown over the bottom of
    // the window for ten seconds. It lies over the panels, outside every layout, so it never changes
    // the window's size or state (full screen stays full screen).
    if (GUIApplication* gui = AppContext().gui()) {
        auto* line = new QLabel(this);
        line->setObjectName(QStringLiteral("statusLine"));
        line->setAttribute(Qt::WA_TransparentForMouseEvents);
        line->setStyleSheet(QStringLiteral("QLabel { background: rgba(20, 20, 20, 220); color: white; "
                                           "padding: 4px 10px; border-radius: 3px; }"));
        line->hide();
        auto* timer = new QTimer(line);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, line, &QWidget::hide);
        connect(gui, &GUIApplication::statusMessage, line, [this, line, timer](const char* text) {
            line->setText(QString::fromUtf8(text));
            line->adjustSize();
            line->move(8, height() - line->height() - 8);
            line->raise();
            line->show();
            timer->start(10000);
        });
    }

    buildDefaultLayout();

    if (isFullScreen()) showNormal();
    fitToMinimumSize();

    // The arrangement just built is the workspace "Default", whatever an earlier run stored.
    m_settingsPath = settings_path();
    if (!m_settingsPath.isEmpty()) {
        QSettings settings(m_settingsPath, QSettings::IniFormat);
        manager->loadPerspectives(settings);
        manager->addPerspective(QString::fromUtf8(kDefaultLayout));
        m_savedGeometry = settings.value(QStringLiteral("mainWindow/Geometry")).toByteArray();
        if (!m_savedGeometry.isEmpty()) restoreGeometry(m_savedGeometry);
        const QByteArray state = settings.value(QStringLiteral("mainWindow/State")).toByteArray();
        if (!state.isEmpty()) restoreState(state, 0);
        const QByteArray docking = settings.value(QStringLiteral("mainWindow/DockingState")).toByteArray();
        if (!docking.isEmpty()) manager->restoreState(docking, 0);
    } else {
        manager->addPerspective(QString::fromUtf8(kDefaultLayout));
    }

    populateLayoutMenu();
    setUpScriptsAndValidation();
    // The selected photo is the viewed one: a selection made anywhere (the Photos table, a script,
    // the start's restore) shows in the Preview, unless it takes in the photo shown already.
    if (GUIApplication* gui = AppContext().gui()) {
        Actions* actions = gui->actions();
        connect(actions, &Actions::photoSelectionChanged, this, [this, actions] {
            const PhotoSelection& selection = actions->photoSelection();
            if (!m_previewWidget || selection.holds(m_previewWidget->photoId())) return;
            if (selection.photoId.value > 0) showViewedPhoto(selection.photoId);
        });
    }
    // The panels' sizes settled after the fit above (restored arrangements, scripts, fonts of the
    // style); their layouts are computed afresh at the first show, which sizes the window to its
    // minimum at once instead of growing it in steps past it.
    for (QLayout* layout : findChildren<QLayout*>()) layout->invalidate();
    m_wasMaximised = isMaximized();
    m_trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
}

MainWindow::~MainWindow() {
    // The panels go before the window's other children; the preview first, since it reaches the
    // loupes through the window. A panel taken out of its dock by other code is deleted here too.
    delete m_previewWidget.data();
    delete m_loupeWidget2.data();
    delete m_loupeWidget1.data();
    delete m_dockManager.data();
    delete m_ui;
}

PreviewWidget* MainWindow::previewWidget() const {
    return m_previewWidget;
}

DashboardWidget* MainWindow::dashboardWidget() const {
    return m_dashboardWidget;
}

ScriptControls* MainWindow::scriptControls() const {
    return m_scriptControls;
}

SessionWidget* MainWindow::sessionWidget() const {
    return m_sessionWidget;
}

FilmstripWidget* MainWindow::filmstripWidget() const {
    return m_filmstripWidget;
}

PhotoDBWidget* MainWindow::photoDBWidget() const {
    return m_photoDBWidget;
}

DockManager* MainWindow::dockManager() const {
    return m_dockManager;
}

LoupeWidget* MainWindow::loupeWidget(s32 index) const {
    if (index == 0) return m_loupeWidget1;
    if (index == 1) return m_loupeWidget2;
    return nullptr;
}

DockWidget* MainWindow::dock(const QString& title) const {
    return m_dockManager ? m_dockManager->findDockWidget(title) : nullptr;
}

void MainWindow::setUpCommands(CameraControls* cameraControls, ScriptControls* scriptControls) {
    Ui::MainWindow* ui = m_ui;
    GUIApplication* gui = AppContext().gui();
    Actions* actions = gui ? gui->actions() : nullptr;

    // Edit: the platform's standard entries, before View. They reach no command of their own.
    auto* edit = new QMenu(tr("&Edit"), this);
    edit->addAction(tr("Cut"))->setShortcut(QKeySequence::Cut);
    edit->addAction(tr("Copy"))->setShortcut(QKeySequence::Copy);
    edit->addAction(tr("Paste"))->setShortcut(QKeySequence::Paste);
    edit->addAction(tr("Select All"))->setShortcut(QKeySequence::SelectAll);
    ui->menubar->insertMenu(ui->menuView->menuAction(), edit);

    // View: the docks' entries in groups, each group closed by a separator.
    ui->actionFullScreen->setVisible(false);
    static const char* const viewEntries[] = {
        "Preview",         "Dashboard",        "Filmstrip", "Photos",      "Cameras",
        "Barcodes",        "Backup",           "Network",   nullptr,       "Camera Controls",
        "Script Controls", "Trigger Controls", "Session",   "Presets",     nullptr,
        "Loupe 1",         "Loupe 2",          nullptr,     "Live View 1", "Live View 2",
        "Live View 3",     "Live View 4",      nullptr,     "Log",         nullptr};
    for (const char* title : viewEntries) {
        if (!title) {
            ui->menuView->addSeparator();
            continue;
        }
        if (DockWidget* d = dock(QString::fromUtf8(title))) ui->menuView->addAction(d->toggleViewAction());
    }

    m_optionsDialog = new OptionsDialog(this);
    connect(ui->actionOptions, &QAction::triggered, m_optionsDialog, &OptionsDialog::show);
    if (actions) connect(actions, &Actions::showOptions, m_optionsDialog, &OptionsDialog::show);
    m_aboutDialog = new AboutDialog(this);
    connect(ui->actionAbout, &QAction::triggered, m_aboutDialog, &AboutDialog::show);
    // Queued: the quit closes this window, which must not happen while the menu is still open.
    if (gui)
        connect(ui->actionExit, &QAction::triggered, gui, &GUIApplication::requestQuit, Qt::QueuedConnection);
    connect(ui->actionCheckUpdate, &QAction::triggered, this, &MainWindow::checkUpdateManual);
    connect(ui->actionNotice, &QAction::triggered, this, &MainWindow::showNotice);
    connect(ui->actionLoadScript, &QAction::triggered, this, &MainWindow::handleLoadScript);
    connect(ui->actionResetLayout, &QAction::triggered, this, &MainWindow::handleResetLayout);
    connect(ui->actionFullScreen, &QAction::triggered, this, &MainWindow::toggleFullScreen);
    connect(ui->actionMinimiseToSystemTray, &QAction::triggered, this, &MainWindow::minimiseToTray);
    if (actions) connect(ui->actionBrowse, &QAction::triggered, actions, &Actions::photoBrowse);
    if (gui) connect(ui->actionLocateLog, &QAction::triggered, gui, &GUIApplication::locateLog);
    connect(ui->actionDocumentation, &QAction::triggered, this, &MainWindow::launchDocumentation);
    connect(ui->actionLanguage, &QAction::triggered, this, &MainWindow::handleLanguage);
    connect(ui->actionSaveLayout, &QAction::triggered, this, &MainWindow::saveLayout);
    connect(ui->actionDeleteLayout, &QAction::triggered, this, &MainWindow::deleteLayout);
    connect(ui->actionQRCodeGenerator, &QAction::triggered, this, &MainWindow::downloadQRCodeGenerator);
    connect(ui->actionSelectAperture, &QAction::triggered, cameraControls, &CameraControls::selectAperture);
    connect(ui->actionSelectShutterSpeed, &QAction::triggered, cameraControls,
            &CameraControls::selectShutterSpeed);
    connect(ui->actionSelectIso, &QAction::triggered, cameraControls, &CameraControls::selectISO);
    connect(ui->actionSelectExposure, &QAction::triggered, cameraControls, &CameraControls::selectExposure);
    connect(ui->actionSelectQuality, &QAction::triggered, cameraControls, &CameraControls::selectQuality);
    connect(ui->actionSelectMeteringMode, &QAction::triggered, cameraControls,
            &CameraControls::selectMeteringMode);
    connect(ui->actionSelectWhiteBalance, &QAction::triggered, cameraControls,
            &CameraControls::selectWhiteBalance);
    if (actions) {
        connect(ui->actionTakePhoto, &QAction::triggered, actions, &Actions::cameraShoot);
        connect(ui->actionMultiShot, &QAction::triggered, actions, &Actions::cameraMultiShoot);
        connect(ui->actionAutofocus, &QAction::triggered, actions, &Actions::cameraAutofocus);
    }
    connect(ui->actionRunScript, &QAction::triggered, scriptControls, &ScriptControls::runScript);
    if (actions) connect(actions, &Actions::runScript, scriptControls, &ScriptControls::runScript);
    connect(ui->actionExitFullScreen, &QAction::triggered, this, &MainWindow::exitFullScreen);
    if (actions) {
        connect(actions, &Actions::toggleFullScreen, this, &MainWindow::toggleFullScreen);
        connect(actions, &Actions::gotoBarcodeField, this, &MainWindow::gotoBarcodeField);
        using ShowSignal = void (Actions::*)();
        static const struct {
            ShowSignal signal;
            const char* title;
        } showWindows[] = {{&Actions::showWindowPreview, "Preview"},
                           {&Actions::showWindowDashboard, "Dashboard"},
                           {&Actions::showWindowFilmstrip, "Filmstrip"},
                           {&Actions::showWindowPhotos, "Photos"},
                           {&Actions::showWindowCameras, "Cameras"},
                           {&Actions::showWindowBarcodes, "Barcodes"},
                           {&Actions::showWindowBackup, "Backup"},
                           {&Actions::showWindowNetwork, "Network"},
                           {&Actions::showWindowCameraControls, "Camera Controls"},
                           {&Actions::showWindowScriptControls, "Script Controls"},
                           {&Actions::showWindowTriggerControls, "Trigger Controls"},
                           {&Actions::showWindowSession, "Session"},
                           {&Actions::showWindowPresets, "Presets"},
                           {&Actions::showWindowLoupe1, "Loupe 1"},
                           {&Actions::showWindowLoupe2, "Loupe 2"},
                           {&Actions::showWindowLiveView1, "Live View 1"},
                           {&Actions::showWindowLiveView2, "Live View 2"},
                           {&Actions::showWindowLiveView3, "Live View 3"},
                           {&Actions::showWindowLiveView4, "Live View 4"},
                           {&Actions::showWindowLog, "Log"}};
        for (const auto& entry : showWindows) {
            const QString title = QString::fromUtf8(entry.title);
            connect(actions, entry.signal, this, [this, title] { showDock(title); });
        }
    }

    // The notice entry shows only for a notice of today that has a menu text; it is not updated
    // later.
    const Notice& notice = AppContext().notice();
    if (notice.isActive() && string_length(notice.m_menuText) > 0) {
        ui->actionNotice->setText(to_qstring(notice.m_menuText));
        ui->actionNotice->setVisible(true);
    }

    // The single-key commands are in no menu: the window carries them.
    addActions({ui->actionSelectAperture, ui->actionSelectShutterSpeed, ui->actionSelectIso,
                ui->actionSelectExposure, ui->actionSelectQuality, ui->actionSelectMeteringMode,
                ui->actionSelectWhiteBalance, ui->actionTakePhoto, ui->actionMultiShot, ui->actionAutofocus,
                ui->actionRunScript, ui->actionExitFullScreen});
    if (actions)
        m_shortcuts =
            new Shortcuts(this, actions,
                          {ui->actionSelectAperture, ui->actionSelectShutterSpeed, ui->actionSelectIso,
                           ui->actionSelectExposure, ui->actionSelectQuality, ui->actionSelectMeteringMode,
                           ui->actionSelectWhiteBalance, ui->actionTakePhoto, ui->actionMultiShot,
                           ui->actionAutofocus, ui->actionRunScript});
}

bool MainWindow::showDock(const QString& title) {
    DockWidget* d = dock(title);
    if (!d) return false;
    const QAction* entry = d->toggleViewAction();
    if (!entry || !entry->isVisible()) return false;
    d->toggleView(true);
    d->raise();
    if (QWidget* panel = d->widget()) panel->setFocus(Qt::ShortcutFocusReason);
    return true;
}

void MainWindow::minimiseToTray() {
    if (m_trayAvailable) {
        hide();
        return;
    }
    // Without a tray icon a hidden window could never be shown again.
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "no system tray: minimising main window");
    showMinimized();
}

void MainWindow::gotoBarcodeField() {
    showDock(QStringLiteral("Session"));
    if (m_sessionWidget) m_sessionWidget->focusBarcode();
}

void MainWindow::checkUpdateManual() {
    checkUpdate();
    // The operator asked: the answer shows, where the check at start stays in the log.
    const productinfo_t* product = productinfo_get();
    const QString name = product ? to_qstring(product->display_name) : QString();
    QMessageBox::information(this, tr("Check for Update"),
                             tr("Updates of %1 come as Debian packages through the system's package manager "
                                "(apt). %1 downloads nothing itself.")
                                 .arg(name));
}

void MainWindow::checkUpdate() {
    AppContext().updater().checkForUpdates();
}

void MainWindow::showNotice() {
    // Made per call; the window may go while the dialog runs, so it is held by a guarded pointer.
    QPointer<NoticeDialog> dialog = new NoticeDialog(AppContext().notice(), true, this);
    dialog->exec();
    delete dialog.data();
}

namespace {

// Opens a web page of the product; when no browser can, a box names the address to open by hand.
void open_product_page(const string_t& address) {
    if (desktop_open_url(string_cstr(address))) return;
    gui_show_warning(QCoreApplication::translate("qm::MainWindow", "No web browser could be started to open:\n%1")
                         .arg(to_qstring(address)));
}

} // namespace

void MainWindow::launchDocumentation() {
    if (const productinfo_t* product = productinfo_get()) open_product_page(product->documentation_url);
}

void MainWindow::downloadQRCodeGenerator() {
    if (const productinfo_t* product = productinfo_get()) open_product_page(product->qrcode_tool_url);
}

void MainWindow::buildDefaultLayout() {
    DockManager* manager = m_dockManager;
    auto dockOf = [this](const char* title) { return dock(QString::fromUtf8(title)); };
    const bool wide = wide_screen();

    manager->addDockWidget(CenterDockWidgetArea, dockOf("Dashboard"), m_centralArea);
    for (const char* title : {"Preview", "Photos", "Cameras", "Barcodes", "Backup", "Network"}) {
        if (DockWidget* d = dockOf(title)) manager->addDockWidgetTabToArea(d, m_centralArea);
    }
    manager->addDockWidget(LeftDockWidgetArea, dockOf("Camera Controls"), m_centralArea);
    DockAreaWidget* bottom = manager->addDockWidget(BottomDockWidgetArea, dockOf("Filmstrip"), m_centralArea);
    manager->addDockWidgetTabToArea(dockOf("Log"), bottom);
    DockAreaWidget* right = manager->addDockWidget(RightDockWidgetArea, dockOf("Presets"), m_centralArea);
    for (const char* title : {"Session", "Trigger Controls", "Script Controls", "Loupe 1", "Loupe 2",
                              "Live View 1", "Live View 2", "Live View 3", "Live View 4"}) {
        manager->addDockWidgetTabToArea(dockOf(title), right);
    }

    struct View {
        const char* title;
        bool open;
    };
    static const View views[] = {{"Preview", true},
                                 {"Dashboard", true},
                                 {"Photos", true},
                                 {"Cameras", true},
                                 {"Barcodes", false},
                                 {"Backup", false},
                                 {"Network", true},
                                 {"Camera Controls", true},
                                 {"Presets", false},
                                 {"Session", false},
                                 {"Trigger Controls", false},
                                 {"Script Controls", false},
                                 {"Filmstrip", true},
                                 {"Log", false},
                                 {"Loupe 1", false},
                                 {"Loupe 2", false},
                                 {"Live View 1", false},
                                 {"Live View 2", false},
                                 {"Live View 3", false},
                                 {"Live View 4", false}};
    for (const View& view : views) {
        if (DockWidget* d = dockOf(view.title)) d->toggleView(view.open);
    }
    if (wide) {
        dockOf("Loupe 1")->toggleView(true);
        dockOf("Live View 1")->toggleView(true);
    }
    dockOf("Dashboard")->raise();
    dockOf("Camera Controls")->raise();
    if (wide) dockOf("Loupe 1")->raise();
}

void MainWindow::fitToMinimumSize() {
    adjustSize();
    QSize size = minimumSizeHint();
    const QSize available = primary_available_size();
    if (available.isValid()) size = size.boundedTo(available);
    resize(size);
}

void MainWindow::populateLayoutMenu() {
    m_layoutMenu->clear();
    const QString defaultName = QString::fromUtf8(kDefaultLayout);
    QAction* standard = m_layoutMenu->addAction(tr("Default"));
    standard->setData(defaultName);
    connect(standard, &QAction::triggered, this, &MainWindow::switchLayout);
    m_layoutMenu->addSeparator();
    QStringList names = m_dockManager ? m_dockManager->perspectiveNames() : QStringList();
    names.removeAll(defaultName);
    for (const QString& name : names) {
        QAction* entry = m_layoutMenu->addAction(name);
        entry->setData(name);
        connect(entry, &QAction::triggered, this, &MainWindow::switchLayout);
    }
    m_layoutMenuAction->setEnabled(!names.isEmpty());
    m_ui->actionDeleteLayout->setEnabled(!names.isEmpty());
}

void MainWindow::switchLayout() {
    auto* action = qobject_cast<QAction*>(sender());
    if (!action || !m_dockManager) return;
    m_dockManager->openPerspective(action->data().toString());
}

void MainWindow::saveLayout() {
    bool ok = false;
    const QString name = QInputDialog::getText(
        this, tr("Save Workspace"), tr("Specify name for new workspace:"), QLineEdit::Normal, QString(), &ok);
    if (!ok || name.isEmpty() || !m_dockManager) return;
    m_dockManager->addPerspective(name);
    populateLayoutMenu();
}

void MainWindow::deleteLayout() {
    if (!m_dockManager) return;
    QStringList names = m_dockManager->perspectiveNames();
    names.removeAll(QString::fromUtf8(kDefaultLayout));
    bool ok = false;
    const QString name = QInputDialog::getItem(this, tr("Delete Workspace"),
                                               tr("Select workspace to delete:"), names, 0, false, &ok);
    if (!ok || name.isEmpty()) return;
    m_dockManager->removePerspective(name);
    populateLayoutMenu();
}

void MainWindow::handleResetLayout() {
    showNormal();
    if (m_dockManager) {
        // Panels that gave up their minimum sizes for a crowded arrangement take them back.
        setDockMinimums(DockWidget::MinimumSizeHintFromContent);
        m_dockManager->openPerspective(QString::fromUtf8(kDefaultLayout));
    }
    emit layoutReset();
    fitToMinimumSize();
}

void MainWindow::toggleFullScreen() {
    if (isFullScreen()) {
        exitFullScreen();
        return;
    }
    m_wasMaximised = isMaximized();
    showFullScreen();
    if (GUIApplication* gui = AppContext().gui()) emit gui->statusMessage("Press ESC to exit full screen");
}

void MainWindow::exitFullScreen() {
    if (!isFullScreen()) return;
    if (m_wasMaximised)
        showMaximized();
    else
        showNormal();
}

void MainWindow::show() {
    macos_show_dock_icon();
    // The docks come back when a written state had hidden them.
    if (m_stateWritten && m_dockManager) m_dockManager->show();
    // The saved geometry goes on before the window shows: a window saved maximised is mapped
    // maximised, and nothing moves or resizes it afterwards (a window manager takes either for a
    // step out of the maximised state).
    if (!m_savedGeometry.isEmpty()) {
        restoreGeometry(m_savedGeometry);
        m_savedGeometry.clear();
    }
    // A window manager gives a maximised window the screen's size, and takes the maximised state
    // from a window whose minimum size is larger: the panels' minimum sizes wait until the window
    // is shown and the arrangement is known to fit.
    const bool maximised = isMaximized() && m_dockManager;
    if (maximised) setDockMinimums(DockWidget::MinimumSizeHintFromDockWidget);
    fitToScreen();
    QMainWindow::show();
    if (isFullScreen() || isMinimized()) showNormal();
    if (maximised) setDockMinimums(DockWidget::MinimumSizeHintFromContent);
    fitToScreen();
    // A window manager adds its frame later: the window is fitted once more when the frame is known.
    m_fitWithFrame = !isMaximized() && !isFullScreen();
    m_stateWritten = false;
}

bool MainWindow::event(QEvent* event) {
    const bool handled = QMainWindow::event(event);
    const QEvent::Type type = event->type();
    if (m_fitWithFrame &&
        (type == QEvent::Move || type == QEvent::Resize || type == QEvent::WindowActivate) &&
        frameGeometry().size() != size()) {
        m_fitWithFrame = false;
        fitToScreen();
    }
    return handled;
}

void MainWindow::setDockMinimums(DockWidget::MinimumSizeHintMode mode) {
    if (!m_dockManager) return;
    for (DockWidget* dock : m_dockManager->dockWidgets())
        if (dock != m_dockManager->centralWidget()) dock->setMinimumSizeHintMode(mode);
    // Every cached size goes, so the window's minimum size hint is the new one at once (the layouts
    // apply it when they next run).
    for (QWidget* each : findChildren<QWidget*>())
        each->updateGeometry();
    for (QLayout* each : findChildren<QLayout*>())
        each->invalidate();
}

void MainWindow::fitToScreen() {
    const QScreen* current = screen();
    if (!current) return;
    const QRect available = current->availableGeometry();
    // The title bar and borders, known once the window is shown.
    const QSize decoration = isVisible() ? frameGeometry().size() - size() : QSize(0, 0);
    const QSize room = available.size() - decoration;

    // An arrangement whose panels want more room than the screen has: the docks give up their
    // panels' minimum sizes (a panel is then cut) before the window outgrows the screen. The
    // window's minimum becomes the arrangement's again once every layout has settled.
    QSize needed = minimumSizeHint();
    if ((needed.width() > room.width() || needed.height() > room.height()) && m_dockManager) {
        setDockMinimums(DockWidget::MinimumSizeHintFromDockWidget);
        setMinimumSize(0, 0);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        if (layout()) layout()->activate();
        needed = minimumSizeHint();
        const QByteArray text = QStringLiteral("%1x%2").arg(needed.width()).arg(needed.height()).toUtf8();
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App,
                   "workspace larger than the screen: panels shrink to fit (now %s)", text.constData());
    }

    // A shown maximised or full-screen window is the window manager's to place. A normal one (and
    // the normal geometry of one not shown yet) lies inside the available area.
    if (isFullScreen() || (isMaximized() && isVisible())) return;
    const QSize fitted = size().boundedTo(room).expandedTo(minimumSize());
    if (fitted != size()) resize(fitted);
    const QSize frame = fitted + decoration;
    const QPoint at = frameGeometry().topLeft();
    const int x = std::max(available.left(), std::min(at.x(), available.right() + 1 - frame.width()));
    const int y = std::max(available.top(), std::min(at.y(), available.bottom() + 1 - frame.height()));
    if (QPoint(x, y) != at) move(x, y);
}

void MainWindow::hide() {
    macos_hide_dock_icon();
    QMainWindow::hide();
}

bool MainWindow::hidesOnClose() const {
    return (AppContext().options().startMinimised || args_minimised()) && m_trayAvailable;
}

bool MainWindow::writeWindowState() {
    if (m_stateWritten) return false;
    m_stateWritten = true;
    if (m_settingsPath.isEmpty()) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "workspace state not saved: no data folder");
    } else {
        QSettings settings(m_settingsPath, QSettings::IniFormat);
        settings.setValue(QStringLiteral("mainWindow/Geometry"), saveGeometry());
        settings.setValue(QStringLiteral("mainWindow/State"), saveState(0));
        if (m_dockManager) {
            settings.setValue(QStringLiteral("mainWindow/DockingState"), m_dockManager->saveState(0));
            m_dockManager->savePerspectives(settings);
        }
        settings.sync();
        const QByteArray path = m_settingsPath.toUtf8();
        if (settings.status() != QSettings::NoError)
            log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "unable to write workspace state to: %s",
                       path.constData());
        else
            log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "workspace state saved to: %s", path.constData());
    }
    if (m_dockManager) m_dockManager->hideManagerAndFloatingWidgets();

    // The selected and the previewed photo come back at the next start.
    Options& options = AppContext().options();
    const SchemaContext schema;
    GUIApplication* gui = AppContext().gui();
    const PhotoId selected = gui ? gui->actions()->photoId() : PhotoId();
    options.selectedPhotoUuid = selected.value > 0 ? schema.getPhotoUuidById(selected) : String();
    if (m_previewWidget) {
        const PhotoId viewed = m_previewWidget->photoId();
        options.viewedPhotoUuid = viewed.value > 0 ? schema.getPhotoUuidById(viewed) : String();
    }
    return true;
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (hidesOnClose()) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "hiding main window");
        event->ignore();
        hide();
        return;
    }
    writeWindowState();
    event->accept();
    // The quit request closes this window again (nothing happens while it closes) and ends the
    // event loop once.
    if (GUIApplication* gui = AppContext().gui()) gui->requestQuit();
}

void MainWindow::handleViewPhoto(PhotoId photoId) {
    if (!showViewedPhoto(photoId)) return;
    if (DockWidget* preview = dock(QStringLiteral("Preview"))) preview->raise();
}

bool MainWindow::showViewedPhoto(PhotoId photoId) {
    if (!m_previewWidget || photoId.value <= 0) return false;
    const PhotoRecord photo = SchemaContext().getPhoto(photoId);
    // A photo the catalogue does not hold reads as a default record: nothing to show; nor is a
    // photo that has left the camera and the disk (the Preview lets such a photo go).
    if (photo.id.value <= 0 || !photo.is_image) return false;
    if (photo.location == PHOTOLOCATION_Orphaned || photo.location == PHOTOLOCATION_Deleted) return false;
    m_previewWidget->viewPhoto(photoId);
    return true;
}

void MainWindow::selectTestPhotoFolder(QWidget* parent) {
    const CurrentFolderKeeper keeper;
    const QString folder = QFileDialog::getExistingDirectory(
        parent, tr("Select the folder to get simulated photos"), QDir::homePath(), QFileDialog::ShowDirsOnly);
    if (!folder.isEmpty()) {
        Config count;
        if (count.bind(String("qmcamera.num_test_devices"), String(""))) {
            // One more than the cameras there are (a script may have asked for several), counted as
            // the camera layer counts them: decimal digits within the s32 range, anything else 0.
            const string_t& text = count.value();
            s64 cameras = 0;
            for (u64 i = 0; i < string_length(text) && cameras >= 0; ++i) {
                const char c = string_cstr(text)[i];
                cameras = c >= '0' && c <= '9' && cameras <= INT_MAX ? cameras * 10 + (c - '0') : -1;
            }
            const s64 next = cameras >= 0 && cameras < INT_MAX ? cameras + 1 : 1;
            count.setValue(String(std::to_string(next).c_str()));
        }
        Config path;
        const QByteArray utf8 = folder.toUtf8();
        if (path.bind(String("qmcamera.test_photo_path"), String("")))
            path.setValue(String(utf8.constData(), u64(utf8.size())));
    }
}

} // namespace qm
