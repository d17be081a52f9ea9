// The screenshot generator's queue: the steps in their order and the operations they share.

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/app_resources.h"
#include "qm/app/gui/dialog/dialog_options.h"
#include "qm/app/gui/dock/dock_area.h"
#include "qm/app/gui/dock/dock_manager.h"
#include "qm/app/gui/dock/dock_widget.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/gui_mainwindow.h"
#include "qm/app/gui/widget/cameradbwidget.h"
#include "qm/app/gui/widget/nodedbwidget.h"
#include "qm/app/gui/widget/widget_barcodedb.h"
#include "qm/app/gui/widget/widget_filmstrip.h"
#include "qm/app/gui/widget/widget_photodb.h"
#include "qm/app/gui/widget/widget_script.h"
#include "qm/app/screenshot/screenshot_generator.h"
#include "qm/app/screenshot/screenshot_liveview.h"
#include "qm/core/path.h"
#include "qm/schema/schema_context.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QComboBox>
#include <QCoreApplication>
#include <QDockWidget>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>

#include <algorithm>
#include <memory>

namespace qm {

namespace {

// Key of the camera most steps select; it is looked up in the database, so a record with this key
// must exist for the selection to change.
constexpr const char* DemoCamera = "screenshot-cam-007";
// The person whose name the barcode picture shows.
constexpr const char* DemoPersonName = "Mara Lindqvist";

void process_events() {
    QCoreApplication::processEvents();
}

// The path is copied into a QString before the folder is released, so the result outlives it.
QString timelapse_script() {
    folder_t resources;
    folder_init(resources);
    folder_set_special(resources, FOLDERKIND_BundleResources);
    const QString path = folder_to_qstring(resources) + QStringLiteral("/scripts/Timelapse.py");
    folder_term(resources);
    return path;
}

} // namespace

// ---- shared operations ----

void ScreenshotGenerator::resetLayout() {
    // The events are processed before returning, so that callers go on to raise or hide docks
    // after pending layout work has been handled.
    if (!m_mainWindow) return;
    m_mainWindow->handleResetLayout();
    process_events();
}

// Brings one dock to the front of the main window with the picture docks out of the way, then
// gives the Camera Controls area its preferred width. It does not reset the layout, so docks
// hidden here stay hidden until something shows them or resets the layout.
void ScreenshotGenerator::focusDock(const char* title) {
    if (!m_mainWindow) return;
    DockManager* manager = m_mainWindow->dockManager();
    if (!manager) return;
    if (DockWidget* filmstrip = manager->findDockWidget(QStringLiteral("Filmstrip")))
        filmstrip->toggleView(false);
    // Hiding comes before showing, so a title that itself begins with "Loupe " or "Live View "
    // still ends up visible.
    for (DockWidget* dock : manager->dockWidgets()) {
        const QString name = dock->title();
        if (name.startsWith(QLatin1String("Loupe ")) || name.startsWith(QLatin1String("Live View ")))
            dock->toggleView(false);
    }
    if (DockWidget* dock = manager->findDockWidget(QString::fromUtf8(title))) {
        dock->toggleView(true);
        dock->raise();
    }
    // Lets the dock changes take effect before the area and its size hint are read below.
    process_events();
    DockWidget* controls = manager->findDockWidget(QStringLiteral("Camera Controls"));
    DockAreaWidget* area = controls ? controls->dockAreaWidget() : nullptr;
    // A floating area is not part of the main window's splitter, so it is not resized.
    if (area && area->holder() && !area->isFloating()) {
        const int own = area->sizeHint().width();
        // With a window 1600 wide and a hint of 300 the rest is 1300; the lower bound of 1 keeps
        // the size positive when the window is narrower than the hint.
        const int rest = std::max(1, m_mainWindow->width() - own);
        const Qt::DockWidgetArea side = manager->innerWindow()->dockWidgetArea(area->holder());
        const bool first = side == Qt::LeftDockWidgetArea || side == Qt::TopDockWidgetArea;
        // The sizes follow the splitter's order, so the controls' own width comes first on the
        // left or top side and last otherwise: {300, 1300} against {1300, 300}.
        manager->setSplitterSizes(area, first ? QList<int>{own, rest} : QList<int>{rest, own});
    }
    process_events();
}

// Only raises the dock and does not switch its view on; for a dock that may be closed after a
// layout reset, use resetAndShowDock.
void ScreenshotGenerator::raiseDock(const char* title) {
    DockWidget* dock = m_mainWindow ? m_mainWindow->dock(QString::fromUtf8(title)) : nullptr;
    if (dock) dock->raise();
}

void ScreenshotGenerator::hideDock(const char* title) {
    DockWidget* dock = m_mainWindow ? m_mainWindow->dock(QString::fromUtf8(title)) : nullptr;
    if (dock) dock->toggleView(false);
}

// Differs from prologue in switching the dock's view on as well as raising it, and in leaving the
// camera selection to the caller. Events are not processed after the dock is shown, so a caller
// that depends on the finished layout has to do that itself.
void ScreenshotGenerator::resetAndShowDock(const char* title) {
    if (!m_mainWindow) return;
    m_mainWindow->handleResetLayout();
    process_events();
    if (DockWidget* dock = m_mainWindow->dock(QString::fromUtf8(title))) {
        dock->toggleView(true);
        dock->raise();
    }
}

// Leaves nothing open, so the steps that call this next show or add just the docks they want.
void ScreenshotGenerator::hideAllDocks() {
    DockManager* manager = m_mainWindow ? m_mainWindow->dockManager() : nullptr;
    if (!manager) return;
    for (DockWidget* dock : manager->dockWidgets())
        dock->toggleView(false);
}

// Looks the camera up by key and makes it the active one. An unknown key gives a record without a
// positive id, and the previous selection then stays.
void ScreenshotGenerator::selectDemoCamera(const char* key) {
    GUIApplication* gui = AppContext().gui();
    if (!gui) return;
    const CameraRecord camera = SchemaContext().findCameraByKey(string_make(key));
    if (camera.id.value > 0) gui->actions()->selectCamera(camera.id);
}

// Selects the photo first and then triggers the photo view action. An unknown uuid does neither.
void ScreenshotGenerator::selectDemoPhoto(const char* uuid) {
    GUIApplication* gui = AppContext().gui();
    if (!gui) return;
    const PhotoRecord photo = SchemaContext().findPhotoByUuid(string_make(uuid));
    if (photo.id.value <= 0) return;
    gui->actions()->selectPhoto(photo.id);
    gui->actions()->photoView();
}

// Common start of most dock steps: demo camera, default layout, then the named dock raised. The
// reset has to come before the raise, or it would undo it.
void ScreenshotGenerator::prologue(const char* title) {
    selectDemoCamera(DemoCamera);
    resetLayout();
    raiseDock(title);
}

// Rows count from 0, so row 3 needs at least four rows; with fewer, or with a null panel, the
// selection is left as it is. The first table view found below the panel is used.
void ScreenshotGenerator::selectTableRow(QWidget* panel, int row) {
    QTableView* table = panel ? panel->findChild<QTableView*>() : nullptr;
    QAbstractItemModel* model = table ? table->model() : nullptr;
    if (!model || row < 0 || model->rowCount() <= row) return;
    table->selectRow(row);
}

// Only ever switches the filter on; a button that is already checked is left alone, so calling
// this twice does not close the filter again.
void ScreenshotGenerator::checkFilterButton(QWidget* widget) {
    auto* button = widget ? widget->findChild<QAbstractButton*>(QStringLiteral("buttonFilters")) : nullptr;
    if (button && button->isCheckable() && !button->isChecked()) button->setChecked(true);
}

// Shows the button's menu as if it had been pressed. The menu is opened with popup, which returns
// at once, because exec would hold the queue until someone closed the menu. A null button, or one
// without a menu, falls through both casts and changes nothing, so callers can pass the result of
// a failed lookup.
void ScreenshotGenerator::openButtonMenu(QAbstractButton* button) {
    QMenu* menu = nullptr;
    if (auto* tool = qobject_cast<QToolButton*>(button))
        menu = tool->menu();
    else if (auto* push = qobject_cast<QPushButton*>(button))
        menu = push->menu();
    if (!menu) return;
    // Draws the button as pressed while the menu is open; the menu's top left corner is placed at
    // the button's bottom left.
    button->setDown(true);
    menu->popup(button->mapToGlobal(QPoint(0, button->height())));
    process_events();
    // Both members are set only once a menu is really open, so they never refer to a button whose
    // menu did not show.
    m_popup = menu;
    m_pressedButton = button;
}

// Opens the options dialog without blocking and turns to the page with the given object name. An
// unknown name still opens the dialog, on whichever page it starts with.
void ScreenshotGenerator::openOptionsTab(const char* tabName) {
    if (!m_mainWindow) return;
    auto* dialog = new OptionsDialog(m_mainWindow);
    // The dialog deletes itself when closed, so nobody else may delete it after that.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* tabs = dialog->findChild<QTabWidget*>(QStringLiteral("tabs"));
    auto* page = dialog->findChild<QWidget*>(QString::fromUtf8(tabName));
    // The index check confirms that the widget found is a page of this tab widget and not
    // something nested deeper.
    if (tabs && page && tabs->indexOf(page) >= 0) tabs->setCurrentWidget(page);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    process_events();
    process_events();
    m_window = dialog;
}

// ---- the queue ----

void ScreenshotGenerator::addSteps() {
    // The file prefix decides whether the network table and trigger controls steps are queued at
    // all.
    const bool ownProduct = m_filePrefix.startsWith(QLatin1String("ov6"));
    // Finds a widget of the main window by type. The pointer argument is never read; a typed null
    // merely tells the template which T to search for.
    auto panel = [this]<typename T>(T*) -> T* {
        return m_mainWindow ? m_mainWindow->findChild<T*>() : nullptr;
    };
    auto cameras = [panel] { return panel(static_cast<CameraDBWidget*>(nullptr)); };
    auto photos = [panel] { return panel(static_cast<PhotoDBWidget*>(nullptr)); };
    // The same search by type, but with an object name and a given parent. A null parent gives
    // null, so lookups can be chained without checks in between.
    auto child = []<typename T>(QWidget* parent, T*, const char* name) -> T* {
        return parent ? parent->findChild<T*>(QString::fromUtf8(name)) : nullptr;
    };
    auto options = [] { return &AppContext().options(); };
    auto apply = [] { AppContext().options().apply(); };
    const auto toolButton = static_cast<QToolButton*>(nullptr);
    const auto pushButton = static_cast<QPushButton*>(nullptr);

    // Appends one step; the queue keeps the order of these calls. The actions run after addSteps
    // has returned, so they must capture the local helpers by value, and the generator itself has
    // to outlive the queue.
    auto add = [this](const char* name, std::function<void()> action, int target = TargetMainWindow,
                      const char* dockTitle = nullptr, std::function<void(QWidget*)> prepare = {},
                      QSize size = QSize(-1, -1), std::function<void()> cleanup = {}) {
        m_steps.push_back(
            {name, std::move(action), target, dockTitle, std::move(prepare), size, std::move(cleanup)});
    };
    // A step whose target is a dock rather than the whole window; its arguments come in a
    // different order from add, with the size before the prepare callback.
    auto dockStep = [add](const char* name, const char* dockTitle, std::function<void()> action,
                          QSize size = QSize(-1, -1), std::function<void(QWidget*)> prepare = {},
                          std::function<void()> cleanup = {}) {
        add(name, std::move(action), TargetDock, dockTitle, std::move(prepare), size, std::move(cleanup));
    };
    // Builds a cleanup that zeroes the live-view columns again. It keeps a reference to the view,
    // which is valid because the presets passed in are namespace constants; a local view would be
    // gone by the time the cleanup runs.
    auto liveviewOff = [](const screenshotliveview_t& view) {
        return [&view] { screenshot_set_demo_liveview(view, false); };
    };

    add("_reset", [this] {
        if (m_mainWindow) m_mainWindow->handleResetLayout();
    });
    // Does nothing on purpose: it relies on the layout that the step before it has just reset.
    add("defaultlayout", [] {});
    add("dashboard", [this] { focusDock("Dashboard"); });
    dockStep(
        "dashboard_filter", "Dashboard", [this] { resetLayout(); }, QSize(800, 600),
        [this](QWidget* content) { checkFilterButton(content); });
    add("cameratable_options", [=, this] {
        focusDock("Cameras");
        openButtonMenu(child(cameras(), toolButton, "buttonOptions"));
    });
    add("photomenu", [=, this] {
        focusDock("Photos");
        PhotoDBWidget* widget = photos();
        selectTableRow(widget, 3);
        // Handles the events caused by the new selection before the menu is opened.
        process_events();
        openButtonMenu(child(widget, pushButton, "buttonPhoto"));
    });
    add("cameramenu", [=, this] {
        focusDock("Cameras");
        CameraDBWidget* widget = cameras();
        selectTableRow(widget, 0);
        openButtonMenu(child(widget, pushButton, "buttonCamera"));
    });
    add("namepolicy", [this] { openOptionsTab("tabNamePolicy"); });
    add("externalapi", [this] { openOptionsTab("tabExternalAPI"); });
    if (ownProduct) {
        add("networktable", [=, this] {
            focusDock("Network");
            NodeDBWidget* widget = panel(static_cast<NodeDBWidget*>(nullptr));
            // The text and icon are set directly on the labels, so nothing but the picture
            // changes.
            if (auto* label = child(widget, static_cast<QLabel*>(nullptr), "label_statusNetwork"))
                label->setText(QStringLiteral("Ready"));
            if (auto* icon = child(widget, static_cast<QLabel*>(nullptr), "label_statusIcon"))
                icon->setPixmap(AppContext().resources().filePixmap(":/icons/v4/status.svg"));
            process_events();
        });
    }
    add(
        "barcode_scanning",
        [=, this] {
            selectDemoCamera(DemoCamera);
            resetLayout();
            hideAllDocks();
            for (const char* title : {"Preview", "Session"}) {
                if (DockWidget* dock =
                        m_mainWindow ? m_mainWindow->dock(QString::fromUtf8(title)) : nullptr) {
                    dock->toggleView(true);
                    dock->raise();
                }
            }
            process_events();
            selectDemoPhoto("screenshot-photo-025");
            // The name goes into the options as the current barcode and takes effect with apply.
            string_copy(options()->barcode, string_make(DemoPersonName));
            apply();
            process_events();
        },
        TargetMainWindow, nullptr, {}, QSize(-1, -1),
        [=] {
            // Clears the barcode again so that it does not carry over into the steps that follow.
            string_clear(options()->barcode);
            apply();
        });
    // Rebuilds the window by hand: Photos in the centre with Cameras, Dashboard and Network as
    // tabs beside it, Session to the right, and Presets below Session. Each placement needs the
    // area made before it, so without Session there is no place for Presets either.
    add("photo_management", [=, this] {
        selectDemoCamera(DemoCamera);
        resetLayout();
        hideAllDocks();
        DockManager* manager = m_mainWindow ? m_mainWindow->dockManager() : nullptr;
        DockWidget* photosDock = manager ? manager->findDockWidget(QStringLiteral("Photos")) : nullptr;
        if (manager && photosDock) {
            DockAreaWidget* a = manager->addDockWidget(CenterDockWidgetArea, photosDock);
            if (a) {
                for (const char* title : {"Cameras", "Dashboard", "Network"}) {
                    if (DockWidget* dock = manager->findDockWidget(QString::fromUtf8(title)))
                        manager->addDockWidgetTabToArea(dock, a, -1);
                }
                // Raised after the other tabs are added, so that Photos is the one in front.
                photosDock->raise();
                DockWidget* session = manager->findDockWidget(QStringLiteral("Session"));
                DockAreaWidget* b =
                    session ? manager->addDockWidget(RightDockWidgetArea, session, a) : nullptr;
                DockWidget* presets = manager->findDockWidget(QStringLiteral("Presets"));
                if (b && presets) manager->addDockWidget(BottomDockWidgetArea, presets, b);
            }
        }
        selectTableRow(photos(), 3);
        process_events();
    });
    dockStep("cameracontrols", "Camera Controls", [this] { prologue("Camera Controls"); });
    dockStep(
        "cameracontrols_storage", "Camera Controls", [this] { prologue("Camera Controls"); }, QSize(-1, -1),
        [this](QWidget* content) {
            auto* combo = content ? content->findChild<QComboBox*>(QStringLiteral("comboStorage")) : nullptr;
            if (!combo) return;
            combo->showPopup();
            process_events();
            // The list sits inside a container widget that is the actual popup window, so the
            // view's parent is recorded and not the view itself.
            if (combo->view() && combo->view()->parentWidget()) m_popup = combo->view()->parentWidget();
        });
    dockStep(
        "filmstrip", "Filmstrip", [this] { prologue("Filmstrip"); }, QSize(1000, 220));
    dockStep(
        "filmstrip_filter", "Filmstrip",
        [=, this] {
            prologue("Filmstrip");
            checkFilterButton(panel(static_cast<FilmstripWidget*>(nullptr)));
            process_events();
        },
        QSize(900, 800));
    dockStep(
        "preview", "Preview",
        [this] {
            prologue("Preview");
            // The loupe docks are closed after the reset in prologue, which could otherwise bring
            // them back.
            hideDock("Loupe 1");
            hideDock("Loupe 2");
        },
        QSize(680, 490));
    dockStep(
        "loupe", "Loupe 1",
        [=, this] {
            selectDemoCamera(DemoCamera);
            resetAndShowDock("Loupe 1");
            options()->loupe[0].showPhotoName = true;
            options()->loupe[0].showInfo = true;
            apply();
        },
        QSize(-1, -1), {},
        [=] {
            // Writes false to both flags rather than an earlier value, so later steps start
            // without them.
            options()->loupe[0].showPhotoName = false;
            options()->loupe[0].showInfo = false;
            apply();
        });
    dockStep("phototable", "Photos", [=, this] {
        prologue("Photos");
        selectTableRow(photos(), 3);
    });
    dockStep("phototable_filter", "Photos", [=, this] {
        prologue("Photos");
        checkFilterButton(photos());
        process_events();
    });
    dockStep(
        "phototable_options", "Photos",
        [=, this] {
            prologue("Photos");
            selectTableRow(photos(), 3);
            options()->addMetadataToPhotos = true;
            apply();
        },
        QSize(-1, -1),
        [=, this](QWidget* content) { openButtonMenu(child(content, toolButton, "buttonOptions")); },
        [=] {
            options()->addMetadataToPhotos = false;
            apply();
        });
    dockStep(
        "cameratable", "Cameras",
        [=, this] {
            prologue("Cameras");
            checkFilterButton(cameras());
            process_events();
        },
        QSize(680, 440));
    dockStep(
        "photoimport", "Cameras",
        [=, this] {
            prologue("Cameras");
            // The first camera is selected in the table here, before the prepare callback opens
            // the import menu.
            selectTableRow(cameras(), 0);
            process_events();
        },
        QSize(-1, -1),
        [=, this](QWidget* content) { openButtonMenu(child(content, pushButton, "buttonImportPhotos")); });
    dockStep(
        "barcode_options", "Barcodes",
        [=, this] {
            selectDemoCamera(DemoCamera);
            resetAndShowDock("Barcodes");
            selectTableRow(panel(static_cast<BarcodeDBWidget*>(nullptr)), 0);
            process_events();
        },
        QSize(-1, -1),
        [=, this](QWidget* content) { openButtonMenu(child(content, toolButton, "buttonOptions")); });
    dockStep("scriptcontrols", "Script Controls", [=, this] {
        selectDemoCamera(DemoCamera);
        resetAndShowDock("Script Controls");
        if (ScriptControls* scripts = panel(static_cast<ScriptControls*>(nullptr))) {
            // The byte array is a named variable so that the pointer from constData stays valid
            // while the string is made from it.
            const QByteArray path = timelapse_script().toUtf8();
            scripts->loadScript(string_make(path.constData()));
        }
        process_events();
    });
    dockStep("session", "Session", [this] { prologue("Session"); });
    if (ownProduct) {
        dockStep("triggercontrols", "Trigger Controls", [this] {
            selectDemoCamera("screenshot-cam-008");
            resetAndShowDock("Trigger Controls");
        });
    }
    dockStep("backup", "Backup", [this] { prologue("Backup"); });
    // Shared by the two unzoomed live-view steps. The camera is selected first because the feed
    // gives its frame to the active camera, and the dock is opened before the feed sets the
    // panel's options.
    auto liveviewNormal = [this] {
        selectDemoCamera(DemoCamera);
        resetAndShowDock("Live View 1");
        screenshot_feed_demo_liveview(m_mainWindow, screenshot_liveview_normal);
    };
    dockStep("liveview", "Live View 1", liveviewNormal, QSize(-1, -1), {},
             liveviewOff(screenshot_liveview_normal));
    dockStep(
        "liveview_options", "Live View 1", liveviewNormal, QSize(700, 700),
        [=, this](QWidget* content) { openButtonMenu(child(content, toolButton, "buttonOptions")); },
        liveviewOff(screenshot_liveview_normal));
    dockStep(
        "liveview_zoom", "Live View 1",
        [this] {
            // The zoomed preset goes with this camera, not with DemoCamera; the key and the preset
            // have to be changed together.
            selectDemoCamera("screenshot-cam-005");
            resetAndShowDock("Live View 1");
            screenshot_feed_demo_liveview(m_mainWindow, screenshot_liveview_zoom);
        },
        QSize(-1, -1), {}, liveviewOff(screenshot_liveview_zoom));
    // The preview's review time, kept by the action and put back by the cleanup.
    auto keptReviewTime = std::make_shared<s32>(0);
    // Shows the preview and the live view together in the main window. The action and the cleanup
    // are separate function objects holding copies of their captures, so the saved review time
    // lives behind a shared pointer that both copies point to.
    add(
        "preview_liveview_zoom",
        [=, this] {
            selectDemoCamera("screenshot-cam-005");
            resetLayout();
            raiseDock("Preview");
            raiseDock("Live View 1");
            process_events();
            *keptReviewTime = options()->preview.photoReviewTime;
            // Set to 0 for the duration of this step, after the old value has been saved.
            options()->preview.photoReviewTime = 0;
            apply();
            screenshot_feed_demo_liveview(m_mainWindow, screenshot_liveview_zoom);
            selectDemoPhoto("screenshot-photo-004");
            process_events();
        },
        TargetMainWindow, nullptr, {}, QSize(-1, -1),
        [=] {
            // Undoes both changes of the action: the camera's live-view columns and the review
            // time. Run without the action, it would store the initial 0 as the review time.
            screenshot_set_demo_liveview(screenshot_liveview_zoom, false);
            options()->preview.photoReviewTime = *keptReviewTime;
            apply();
        });
}

} // namespace qm
