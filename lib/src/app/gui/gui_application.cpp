// The application object of the windowed program.

#include "qm/app/gui/gui_application.h"

#include "qm/app/app_api.h"
#include "qm/app/app_args.h"
#include "qm/app/app_context.h"
#include "qm/app/app_logic.h"
#include "qm/app/app_api_external.h"
#include "qm/app/app_notice.h"
#include "qm/app/app_options.h"
#include "qm/app/app_resources.h"
#include "qm/app/platform_glue.h"
#include "qm/app/productinfo.h"
#include "qm/app/gui/dialog/dialog_cameralost.h"
#include "qm/app/gui/dialog/dialog_error.h"
#include "qm/app/gui/dialog/dialog_language.h"
#include "qm/app/gui/dialog/dialog_notice.h"
#include "qm/app/gui/dialog/dialog_warning.h"
#include "qm/app/gui/dock/dock_config.h"
#include "qm/app/gui/gpu/nanovgwidget.h"
#include "qm/app/gui/gui_mainwindow.h"
#include "qm/app/gui/gui_style.h"
#include "qm/app/gui/gpu/gputracker.h"
#include "qm/app/gui/model/model_barcodegrid.h"
#include "qm/app/gui/model/model_cameragrid.h"
#include "qm/app/gui/model/model_cameragroups.h"
#include "qm/app/gui/model/model_nodegrid.h"
#include "qm/app/gui/model/model_photogrid.h"
#include "qm/app/gui/widget/widget_photodb.h"
#include "qm/app/screenshot/screenshot_generator.h"
#include "qm/core/base.h"
#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/path.h"
#include "qm/core/resource.h"
#include "qm/grid/gridliveview.h"
#include "qm/schema/schema_context.h"

#include <QClipboard>
#include <QComboBox>
#include <QCursor>
#include <QEvent>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QUrl>

#include <cstdlib>
#include <memory>

namespace qm {

namespace {

// The update tick's interval outside network priority mode.
constexpr int UpdateIntervalMs = 30;
// A configuration bit the docking layer does not name; set as the windowed program always set it,
// so the flag set reads back whole.
constexpr u64 DockConfigUnnamedBit = 0x100000000ull;

// Emits the signal once per row, in list order; an empty list emits nothing. T picks the record id
// type that wraps the raw row number, so the signal passed in has to take the id of that same
// table.
template <SchemaTable T, typename Signal>
void emit_rows(GUIApplication* app, Signal signal, const std::vector<s64>& rowIds) {
    for (const s64 id : rowIds)
        (app->*signal)(RecordId<T>::normalised(id));
}

// The signal choice below tests for the first two values and takes everything else as a deletion,
// so a new value here needs its own branch in each case.
enum RowOperation { RowInserted, RowUpdated, RowDeleted };

// Turns one database notice about a table into typed signals. For example, an update of photos
// with ids 4 and 9 emits photoUpdated twice, first for 4, then for 9. The constructor listens to
// every table, so notices also arrive for tables without a case; those end in the default branch
// and emit nothing. A table whose changes the views should hear about needs a case here.
void emit_row_signals(GUIApplication* app, SchemaTable table, RowOperation op, const std::vector<s64>& ids) {
    switch (table) {
    case SCHEMATABLE_barcodes:
        emit_rows<SCHEMATABLE_barcodes>(app,
                                        op == RowInserted  ? &GUIApplication::barcodeInserted
                                        : op == RowUpdated ? &GUIApplication::barcodeUpdated
                                                           : &GUIApplication::barcodeDeleted,
                                        ids);
        break;
    case SCHEMATABLE_camera_metadata:
        emit_rows<SCHEMATABLE_camera_metadata>(app,
                                               op == RowInserted  ? &GUIApplication::cameraMetadataInserted
                                               : op == RowUpdated ? &GUIApplication::cameraMetadataUpdated
                                                                  : &GUIApplication::cameraMetadataDeleted,
                                               ids);
        break;
    case SCHEMATABLE_camera_properties:
        emit_rows<SCHEMATABLE_camera_properties>(app,
                                                 op == RowInserted  ? &GUIApplication::cameraPropertyInserted
                                                 : op == RowUpdated ? &GUIApplication::cameraPropertyUpdated
                                                                    : &GUIApplication::cameraPropertyDeleted,
                                                 ids);
        break;
    case SCHEMATABLE_cameras:
        emit_rows<SCHEMATABLE_cameras>(app,
                                       op == RowInserted  ? &GUIApplication::cameraInserted
                                       : op == RowUpdated ? &GUIApplication::cameraUpdated
                                                          : &GUIApplication::cameraDeleted,
                                       ids);
        break;
    case SCHEMATABLE_nodes:
        emit_rows<SCHEMATABLE_nodes>(app,
                                     op == RowInserted  ? &GUIApplication::nodeInserted
                                     : op == RowUpdated ? &GUIApplication::nodeUpdated
                                                        : &GUIApplication::nodeDeleted,
                                     ids);
        break;
    case SCHEMATABLE_photos:
        emit_rows<SCHEMATABLE_photos>(app,
                                      op == RowInserted  ? &GUIApplication::photoInserted
                                      : op == RowUpdated ? &GUIApplication::photoUpdated
                                                         : &GUIApplication::photoDeleted,
                                      ids);
        break;
    default:
        break;
    }
}

} // namespace

// Wires the application into the rest of the program: GPU tracker hooks, its own signals, the grid
// observer, the database listeners and the camera selector of the API. Widgets, models and the
// tray icon are not made here but in run, so handleQuit has to cope with an object that never ran.
GUIApplication::GUIApplication(int& argc, char** argv) : QApplication(argc, argv) {
    gui_register_metatypes();
    logic_set_windowed(gui_windowed());

    gpu_init(m_gpu);
    // The hooks are lambdas without captures, which convert to plain function pointers. The one
    // that needs this object gets it back through ctx; the other two reach their services through
    // AppContext.
    gputrackerhooks_t& hooks = m_gpu.tracker.hooks;
    hooks.ctx = this;
    hooks.image_node = [](void*) { return msgnode_id(AppContext().logic().startImageThread()); };
    hooks.photo_loaded = [](void* ctx, gpuphoto_t* photo) {
        emit static_cast<GUIApplication*>(ctx)->photoLoaded(photo);
    };
    hooks.liveview_frame = [](void*, s64 cameraId, Version* stamp) {
        return grid_decode_liveview_frame(AppContext().grid(), CameraId(cameraId), *stamp);
    };

    // aboutToQuit comes only when a running event loop ends. The ways out of run that never enter
    // the loop get the same teardown from a direct call or from the destructor.
    connect(this, &QCoreApplication::aboutToQuit, this, &GUIApplication::handleQuit);
    connect(this, &QGuiApplication::lastWindowClosed, this, &GUIApplication::handleLastWindowClosed);
    connect(this, &GUIApplication::barcodeInserted, this, &GUIApplication::handleBarcodeInserted);
    connect(this, &GUIApplication::photoInserted, this, &GUIApplication::handlePhotoInserted);
    connect(this, &GUIApplication::photoUpdated, this, &GUIApplication::wakeScreensaver);
    connect(&m_updateTimer, &QTimer::timeout, this, &GUIApplication::handleUpdate);
    // A photo asked for before its file was saved reads its record again and may be asked anew.
    const auto refresh = [this](PhotoId photoId) { gputracker_photo_changed(m_gpu.tracker, photoId.value); };
    connect(this, &GUIApplication::photoSaved, this, refresh);
    connect(this, &GUIApplication::photoUpdated, this, refresh);

    // The observer is a member whose address is handed to the grid, so it must be removed before
    // this object goes. m_observing records that it is registered, and handleQuit clears it after
    // the removal.
    AppContext app;
    gridobserver_init(m_gridObserver);
    m_gridObserver.user_data = this;
    m_gridObserver.on_photo_taken = &gui_on_photo_taken;
    m_gridObserver.on_warnings_updated = &gui_on_warnings_updated;
    grid_add_observer(app.grid(), &m_gridObserver);
    m_observing = true;

    SchemaContext schema;
    for (u32 table = 0; table < SCHEMATABLE_Count; ++table)
        schema.radio().addListener(this, SchemaTable(table));

    // The active camera an API client or script asks for is the selection of this application.
    app.api().setCameraSelector([this](CameraId cameraId) {
        // A selection made through the API takes the same path as one made in the windows, so both
        // end in one state. The answer is true whatever selectCamera did with the id.
        m_actions.selectCamera(cameraId);
        return true;
    });
}

// The selector captures this object, so it is taken out first. handleQuit then covers the cases
// where no event loop ended, such as a signal during the language prompt. The observer is
// terminated last, once handleQuit has removed it from the grid.
GUIApplication::~GUIApplication() {
    AppContext().api().setCameraSelector(nullptr);
    handleQuit();
    gridobserver_term(m_gridObserver);
}

// A model that already exists is kept, so a second call changes nothing. The models have no Qt
// parent, and only deleteModels frees them.
void GUIApplication::createModels() {
    if (!m_barcodeModel) m_barcodeModel = new BarcodeGridModel(nullptr);
    if (!m_cameraModel) m_cameraModel = new CameraGridModel(nullptr);
    if (!m_nodeModel) m_nodeModel = new NodeGridModel(nullptr);
    if (!m_photoModel) m_photoModel = new PhotoGridModel(nullptr);
    if (!m_cameraGroupsModel) m_cameraGroupsModel = new CameraGroupsModel(nullptr);
}

// Deletes in the reverse order of createModels. The pointers are set to null so that a second
// call, as when handleQuit runs again from the destructor, deletes nothing twice.
void GUIApplication::deleteModels() {
    delete m_cameraGroupsModel;
    m_cameraGroupsModel = nullptr;
    delete m_photoModel;
    m_photoModel = nullptr;
    delete m_nodeModel;
    m_nodeModel = nullptr;
    delete m_cameraModel;
    m_cameraModel = nullptr;
    delete m_barcodeModel;
    m_barcodeModel = nullptr;
}

// Called for each table the constructor subscribed to. One notice may carry many rows and the
// signals go out singly, so a change of 500 photos emits 500 signals and runs the connected slots
// as often.
void GUIApplication::dbInserted(SchemaTable table, const std::vector<s64>& rowIds) {
    emit_row_signals(this, table, RowInserted, rowIds);
}

void GUIApplication::dbUpdated(SchemaTable table, const std::vector<s64>& rowIds) {
    emit_row_signals(this, table, RowUpdated, rowIds);
}

void GUIApplication::dbDeleted(SchemaTable table, const std::vector<s64>& rowIds) {
    emit_row_signals(this, table, RowDeleted, rowIds);
}

// The text is built before folder_term, as the folder must not be read after it.
QString GUIApplication::translationsFolder() {
    folder_t resources;
    folder_init(resources);
    folder_set_special(resources, FOLDERKIND_BundleResources);
    const QString folder = folder_to_qstring(resources) + QStringLiteral("/translations");
    folder_term(resources);
    return folder;
}

// Picks the locale in the order argument, language option, system locale, and stores it in
// m_locale, which run later hands to the notice. It may be called again at any time: run calls it
// before the first-run prompt and once more after it.
void GUIApplication::installTranslators(const QString& locale) {
    const char* source = "override";
    QString chosen = locale;
    if (chosen.isEmpty()) {
        const QString option = to_qstring(AppContext().options().language);
        if (option.isEmpty()) {
            chosen = QLocale::system().name();
            source = "system";
        } else {
            chosen = option;
            source = "options";
        }
    }
    m_locale = chosen;
    // Cuts the country off: for "de_AT" the underscore is at 2, which leaves "de". Without an
    // underscore indexOf gives -1 and the whole name counts as the language. Only the test for
    // English uses this part; the file names below use the full locale.
    const qsizetype split = chosen.indexOf(QLatin1Char('_'));
    const QString language = split > 0 ? chosen.left(split) : chosen;
    const QString folder = translationsFolder();
    const QByteArray localeUtf8 = chosen.toUtf8();
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "installing translators: locale=%s, source=%s, dir=%s",
               localeUtf8.constData(), source, folder.toUtf8().constData());

    // Both translators are members that are loaded anew on each call. Taking them out first means
    // that a language for which no file loads leaves no texts of the previous one installed.
    removeTranslator(&m_appTranslator);
    removeTranslator(&m_qtTranslator);

    // The program's texts are English: English (and the bare "C" locale of a machine without a
    // language) needs no translation, and its start is no reason for a warning.
    const bool english = language == QLatin1String("en") || language == QLatin1String("C") ||
                         language == QLatin1String("POSIX");
    // With null delimiters and suffix Qt uses its defaults, "_." and ".qm". For "de_AT" it tries
    // qmlib_de_AT.qm and then shortens the name to qmlib_de.qm, so one file can serve all
    // countries of a language. An English file is loaded too if there is one.
    if (m_appTranslator.load(QStringLiteral("qmlib_") + chosen, folder, QString(), QString())) {
        installTranslator(&m_appTranslator);
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "loaded app translation: qmlib_%s.qm",
                   localeUtf8.constData());
    } else if (english) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "English texts for locale '%s': no translation needed",
                   localeUtf8.constData());
    } else {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App,
                   "no app translation for locale '%s' (falling back to English)", localeUtf8.constData());
    }

    // Qt's built-in texts are English as well, so there is nothing to look for and no warning to
    // give.
    if (english) return;
    const QString qtName = QStringLiteral("qtbase_") + chosen;
    // The folder shipped with the program comes first; Qt's own translations folder is searched
    // only when nothing was found there.
    if (m_qtTranslator.load(qtName, folder, QString(), QString()) ||
        m_qtTranslator.load(qtName, QLibraryInfo::path(QLibraryInfo::TranslationsPath), QString(),
                            QString())) {
        installTranslator(&m_qtTranslator);
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "loaded Qt translation: qtbase_%s.qm",
                   localeUtf8.constData());
    } else {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App,
                   "no Qt translation for locale '%s' (falling back to English)", localeUtf8.constData());
    }
}

// The log is flushed first, so that the file the user opens holds the latest lines. The folder is
// what gets revealed, while the failure box names the log file itself, so that it can still be
// found by hand.
void GUIApplication::locateLog() {
    log_flush();
    if (!desktop_reveal_file(context_folder())) gui_show_reveal_failure(to_qstring(context_log_path()));
}

// Compares the running count of failures with the count last shown, so each new failure is
// reported once and later ticks stay quiet. If the count goes from 0 to 2 between two calls, one
// box appears and names the last failure only.
void GUIApplication::showBindFailure() {
    const ExternalApi& api = AppContext().externalApi();
    if (api.bindFailures() == m_shownBindFailures) return;
    m_shownBindFailures = api.bindFailures();
    const productinfo_t* product = productinfo_get();
    const QString title = tr("%1 Warning").arg(product ? to_qstring(product->display_name) : QString());
    const QString text =
        tr("The External API cannot listen on %1.\nPrograms cannot reach this computer there; choose another "
           "endpoint in Options.")
            .arg(to_qstring(api.lastBindFailure()));
    // Not modal: the tick that found it goes on.
    auto* box = new QMessageBox(QMessageBox::Warning, title, text, QMessageBox::Ok, m_mainWindow);
    // open returns at once, so the box cannot live on the stack; it deletes itself when the user
    // closes it.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("bindFailureBox"));
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->open();
}

void gui_show_reveal_failure(const QString& path) {
    gui_show_warning(
        QCoreApplication::translate("qm::GUIApplication", "No file manager could be started to show:\n%1").arg(path));
}

// Blocks in the box's own event loop until the user closes it. It also works before the main
// window exists or without a windowed application, in which case the box has no parent.
void gui_show_warning(const QString& text) {
    GUIApplication* gui = AppContext().gui();
    const productinfo_t* product = productinfo_get();
    const QString title = QCoreApplication::translate("qm::GUIApplication", "%1 Warning")
                              .arg(product ? to_qstring(product->display_name) : QString());
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, gui ? gui->mainWindow() : nullptr);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    box.exec();
}

// Returns true only when the box was shown and closed; false tells the caller that the user has
// seen nothing. It may run before any application object exists and then makes one of its own,
// which lasts until the function returns. argc is taken by reference because QApplication keeps a
// reference to it.
bool gui_show_start_refused(int& argc, char** argv, const string_t& folder) {
    std::unique_ptr<QApplication> own;
    if (!QCoreApplication::instance()) {
        // Without a display to connect to, Qt would end the process instead of starting.
        const char* platform = std::getenv("QT_QPA_PLATFORM");
        // An empty QT_QPA_PLATFORM counts as unset. A platform named there is let through even
        // without a display, since it may be one that needs none; the check of the platform name
        // below sorts those out.
        if (!(platform && *platform) && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
            return false;
        own = std::make_unique<QApplication>(argc, argv);
    }
    // An existing application object may be a plain QCoreApplication, and widgets cannot be
    // created under one.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return false;
    // Nobody could see the box there, nor close it.
    const QString platformName = QGuiApplication::platformName();
    if (platformName == QLatin1String("offscreen") || platformName == QLatin1String("minimal")) return false;
    const productinfo_t* product = productinfo_get();
    const QString name = product ? to_qstring(product->display_name) : QString();
    // Both values go into one arg call, which replaces all markers in a single pass. A folder
    // whose name itself contains "%1" is therefore shown as it is.
    const QString text = QCoreApplication::translate(
                             "qm::GUIApplication",
                             "%1 is already running with the data folder:\n%2\n\nOnly one %1 can "
                             "use it at a time. Show the running one, or quit it before starting %1 again.")
                             .arg(name, to_qstring(folder));
    QMessageBox box(QMessageBox::Critical, name, text, QMessageBox::Ok);
    box.setObjectName(QStringLiteral("startRefusedBox"));
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    box.exec();
    return true;
}

// Null puts the application's own player back, so the play methods can use m_soundPlayer without a
// check. A player given here stays the caller's.
void GUIApplication::setSoundPlayer(SoundPlayer* player) {
    m_soundPlayer = player ? player : &m_ownSoundPlayer;
}

void GUIApplication::playCameraLostSound() {
    m_soundPlayer->play(SOUND_CameraLost, m_cameraLostSound);
}

void GUIApplication::playBarcodeSound() {
    m_soundPlayer->play(SOUND_Barcode, m_barcodeSound);
}

void GUIApplication::playPhotoSound() {
    m_soundPlayer->play(SOUND_Photo, m_photoSound);
}

// The window given stays the caller's: handleQuit neither writes its state nor deletes it. When it
// is set before run, run uses it instead of making a MainWindow; null lets run make its own again.
void GUIApplication::setMainWindowForTests(MainWindow* window) {
    if (m_ownsMainWindow) delete m_mainWindow;
    m_ownsMainWindow = false;
    m_mainWindow = window;
}

// Builds everything the windowed program shows, then runs the event loop. The order matters: the
// language is settled before the main window is built, so that its texts come out translated.
// Returns 0 when a signal or a quit ends the program before the loop, otherwise the result of the
// loop.
int GUIApplication::run() {
    AppContext app;
    Options& options = app.options();
    // Tells handleQuit that the shared drawing context has to be destroyed. It is set before the
    // first early return, so that every way out of run is covered.
    m_started = true;

    // The single flags adjust the default set, so that set goes in first. All of them are in place
    // before the main window is created below.
    dockconfig_set_flags(DOCKCONFIG_Default);
    dockconfig_set_flag(DOCKCONFIG_ActiveTabHasCloseButton, false);
    dockconfig_set_flag(DOCKCONFIG_DockAreaHasCloseButton, true);
    dockconfig_set_flag(DOCKCONFIG_DockAreaHasUndockButton, true);
    dockconfig_set_flag(DOCKCONFIG_DockAreaHasTabsMenuButton, true);
    dockconfig_set_flag(DOCKCONFIG_DockAreaCloseButtonClosesTab, false);
    dockconfig_set_flag(DOCKCONFIG_DockAreaHideDisabledButtons, true);
    dockconfig_set_flag(DOCKCONFIG_OpaqueSplitterResize, true);
    dockconfig_set_flag(DOCKCONFIG_FloatingContainerHasWidgetIcon, true);
    dockconfig_set_flag(DockConfigUnnamedBit, true);
    dockconfig_set_flag(DOCKCONFIG_AllTabsHaveCloseButton, true);
    dockconfig_set_flag(DOCKCONFIG_TabCloseButtonIsToolButton, true);

    createModels();

    // A screenshot run has nobody to answer the first-run prompt, which would block it. Setting
    // English here keeps the prompt from appearing.
    if (args_screenshot_dir() && string_is_empty(options.language)) {
        string_copy(options.language, string_make("en"));
        options.apply();
    }
    // Comes before the prompt: with no language set this falls to the system locale, so the prompt
    // itself appears in the user's language where a translation exists.
    installTranslators(QString());

    if (string_is_empty(options.language)) {
        log_print(LOGLEVEL_Info, LOGCATEGORY_App, "no language set; showing first-run language prompt");
        style_apply_fusion();
        LanguageDialog* dialog = new LanguageDialog(nullptr);
        dialog->setStyleSheet(style_load_stylesheet());
        // The update tick, which serves SIGINT and SIGTERM, runs only after the prompt: meanwhile
        // the prompt watches for them itself and closes, unanswered, when one came.
        QTimer signalWatch;
        connect(&signalWatch, &QTimer::timeout, dialog, [dialog] {
            if (AppLogic::exitRequested()) dialog->reject();
        });
        signalWatch.start(UpdateIntervalMs);
        const int answer = dialog->exec();
        signalWatch.stop();
        // Asked again whatever the answer was, because a signal may arrive after the last look of
        // the timer, even as the user accepts.
        if (AppLogic::exitRequested()) {
            delete dialog;
            // The logic tick reports the signal and restores the default handlers; the program ends
            // as after a signal in the event loop, the language left unset for the next start.
            const u32 changes = logicTick(0, TimeUnit::Zero);
            QM_ASSERT(changes & LOGICCHANGE_Exit);
            return 0;
        }
        if (answer == QDialog::Accepted) {
            const QByteArray code = dialog->language().toUtf8();
            log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "first-run: user picked language '%s'",
                       code.constData());
            string_copy(options.language, string_make(code.constData()));
            options.apply();
        } else {
            log_print(LOGLEVEL_Info, LOGCATEGORY_App, "first-run: dialog dismissed; leaving language unset");
        }
        // Installs the language just picked. After a dismissed prompt the option is still empty,
        // so the system locale is chosen again, and the prompt returns at the next start.
        installTranslators(QString());
        delete dialog;
    }
    // Needs m_locale from the last installTranslators call, so it must stay after the prompt.
    app.notice().translate(m_locale.toUtf8().constData());

    if (!m_mainWindow) {
        m_mainWindow = new MainWindow(nullptr);
        m_ownsMainWindow = true;
    }
    m_cameraLostDialog = new CameraLostDialog(m_mainWindow);
    createTrayIcon();
    m_mainWindow->setTrayAvailable(trayAvailable());
    // Installed on the application object, the filter sees the events of all objects on this
    // thread, not only those of one window.
    installEventFilter(this);

    folder_t resources;
    folder_init(resources);
    folder_set_special(resources, FOLDERKIND_BundleResources);
    loadSounds(folder_to_qstring(resources));
    folder_term(resources);

    // The timer fires only while an event loop runs. The first tick thus comes in exec below, or
    // earlier in the loop of a box opened during the rest of the start.
    m_updateTimer.start(UpdateIntervalMs);

    if (options.startMinimised || args_minimised()) {
        if (trayAvailable()) {
            m_hidesToTray = true;
            m_mainWindow->hide();
        } else {
            // Nothing would lead back to a hidden window: it shows, and its close ends the program.
            log_print(LOGLEVEL_Warning, LOGCATEGORY_App, "no system tray: showing main window");
            m_mainWindow->show();
        }
    } else {
        m_mainWindow->show();
    }

    {
        // The photo selection and the viewed photo of the last run come back; the Photos table shows
        // the selection, and the restored arrangement keeps its front tabs.
        SchemaContext schema;
        // The photo is stored by its uuid and looked up again at each start. When no row has it,
        // the id is not above 0 and the selection stays as it is.
        if (!string_is_empty(options.selectedPhotoUuid)) {
            const PhotoId photoId = schema.findPhotoIdByUuid(options.selectedPhotoUuid);
            if (photoId.value > 0) {
                m_actions.selectPhoto(photoId);
                if (PhotoDBWidget* photos = m_mainWindow->photoDBWidget()) photos->selectPhotoRow(photoId);
            }
        }
        if (!string_is_empty(options.viewedPhotoUuid)) {
            const PhotoId photoId = schema.findPhotoIdByUuid(options.viewedPhotoUuid);
            if (photoId.value > 0) m_mainWindow->showViewedPhoto(photoId);
        }
    }

    // A screenshot run: the generator (owned by the main window) plays its steps and ends the run.
    if (args_screenshot_dir()) (new ScreenshotGenerator(m_mainWindow, args_screenshot_dir()))->start();

    emit appStart();
    // A quit asked for while a box shown at start was open ended that box's loop; the event loop,
    // not running yet, did not hear it: the program ends here as after the loop.
    if (!m_canQuit) {
        // No event loop ended, so aboutToQuit is not emitted and the teardown has to be called
        // directly.
        handleQuit();
        return 0;
    }
    // From here on quitOnce ends the program with quit instead of exit.
    m_looping = true;
    const int result = exec();
    // By now aboutToQuit has run handleQuit and the main window is gone, so the dialog has no
    // parent. The log is flushed before it opens, so that the log on disk is complete while the
    // user reads the message.
    if (result != 0) {
        log_flush();
        ErrorDialog dialog(nullptr);
        dialog.exec();
    }
    return result;
}

void GUIApplication::createTrayIcon() {
    // Closing the last window must not end the event loop, since the tray can bring the window
    // back. From here on the program ends through quitOnce.
    setQuitOnLastWindowClosed(false);
    QMenu* menu = new QMenu(nullptr);
    QAction* show = new QAction(tr("Show Window"), this);
    QAction* browse = new QAction(tr("Browse Photos"), this);
    QAction* locate = new QAction(tr("Locate Log File"), this);
    QAction* exit = new QAction(tr("Exit"), this);
    connect(show, &QAction::triggered, this, &GUIApplication::showWindow);
    connect(browse, &QAction::triggered, &m_actions, &Actions::photoBrowse);
    connect(locate, &QAction::triggered, this, &GUIApplication::locateLog);
    // The quit runs once the menu has closed.
    connect(exit, &QAction::triggered, this, &GUIApplication::requestQuit, Qt::QueuedConnection);
    menu->addAction(show);
    menu->addAction(browse);
    menu->addAction(locate);
    menu->addSeparator();
    menu->addAction(exit);
    // The menu has no Qt parent: the quit deletes it with the tray icon.
    m_trayMenu = menu;

    const productinfo_t* info = productinfo_get();
    m_trayIcon = new QSystemTrayIcon(this);
    if (info) {
        m_trayIcon->setIcon(QIcon(QString::fromUtf8(string_cstr(info->icon_path))));
        m_trayIcon->setToolTip(QString::fromUtf8(string_cstr(info->display_name)));
    }
    m_trayIcon->setContextMenu(menu);
    m_trayIcon->setVisible(true);
}

void GUIApplication::loadSounds(const QString& folder) {
    const struct {
        QSoundEffect* effect;
        const char* name;
    } sounds[] = {
        {&m_barcodeSound, "barcode.wav"}, {&m_photoSound, "photo.wav"}, {&m_cameraLostSound, "lost.wav"}};
    // For the folder "/res" the first source becomes the local file "/res/barcode.wav". The loop
    // count of 1 makes each play sound once.
    for (const auto& sound : sounds) {
        sound.effect->setSource(QUrl::fromLocalFile(folder + QLatin1Char('/') + QLatin1String(sound.name)));
        sound.effect->setLoopCount(1);
    }
}

QSoundEffect& GUIApplication::sound(Sound sound) {
    switch (sound) {
    case SOUND_Barcode:
        return m_barcodeSound;
    case SOUND_Photo:
        return m_photoSound;
    default:
        return m_cameraLostSound;
    }
}

// A probe, when set, answers in place of the system. The question is asked afresh on each call, as
// a tray can come or go while the program runs.
bool GUIApplication::trayAvailable() const {
    return m_trayProbe ? m_trayProbe() : QSystemTrayIcon::isSystemTrayAvailable();
}

// The first call wins and later ones return at once, so a tray exit followed by a signal quits
// only once. Nothing here sets m_canQuit back to true, and run reads it to learn of a quit that
// came before the loop. m_quitCalls counts the calls that took effect.
void GUIApplication::quitOnce() {
    if (!m_canQuit) return;
    m_canQuit = false;
    ++m_quitCalls;
    // Before the event loop runs, quit() does nothing: the loops of the boxes open meanwhile end
    // instead, and run does not enter the event loop.
    if (m_looping)
        QCoreApplication::quit();
    else
        QCoreApplication::exit(0);
}

// The window gets its close first, while everything it uses still exists. The quit follows
// whatever the window made of the close.
void GUIApplication::requestQuit() {
    if (m_mainWindow) m_mainWindow->close();
    quitOnce();
}

// The restart is noted first and the quit is queued, so the handler that asked for it, perhaps in
// a dialog of the main window, returns before its window is closed.
void GUIApplication::requestRestart() {
    log_print(LOGLEVEL_Info, LOGCATEGORY_App, "restart requested");
    request_restart(true);
    QMetaObject::invokeMethod(this, &GUIApplication::requestQuit, Qt::QueuedConnection);
}

// Tears down what the constructor and run set up. It can run twice, from aboutToQuit or run and
// then from the destructor, so pointers are set to null and flags cleared as it goes. The observer
// leaves first, so that no grid event reaches a half-deleted application.
void GUIApplication::handleQuit() {
    if (m_observing) grid_remove_observer(AppContext().grid(), &m_gridObserver);
    m_observing = false;
    resource_cache_flush();
    // The icon refers to the menu, so it goes before it. The icon also has this object as parent;
    // deleting it here takes it out of the tray at the quit and removes it from the parent's
    // children.
    delete m_trayIcon;
    m_trayIcon = nullptr;
    delete m_trayMenu;
    m_trayMenu = nullptr;
    // The dialog is a child of the main window, which would delete it too and leave this pointer
    // dangling. It therefore goes first.
    delete m_cameraLostDialog;
    m_cameraLostDialog = nullptr;
    // A quit while the window is hidden to the tray (the tray's Exit, a signal, the tick's exit
    // report) keeps the arrangement and workspaces too; after a close this writes nothing again.
    if (m_ownsMainWindow && m_mainWindow) m_mainWindow->writeWindowState();
    // The window goes before the models, so that no view in it is left with a deleted model. A
    // window that is not owned is only forgotten.
    if (m_ownsMainWindow) delete m_mainWindow;
    m_mainWindow = nullptr;
    m_ownsMainWindow = false;
    deleteModels();
    m_updateTimer.stop();
    // Every canvas is gone with the window: the shared context goes before the GPU state.
    if (m_started) NanoVGWidget::destroySharedContext();
    gpu_term(m_gpu);
}

u32 GUIApplication::logicTick(u64 duration, TimeUnit unit) {
    return m_logicTick ? m_logicTick(duration, unit) : AppContext().logic().tick(duration, unit);
}

// One beat of the program: runs the logic tick, then turns the change bits it returns into signals
// for the windows. Exit is handled before all else and the first start next, because its boxes may
// hold this call for a long time. Ticks nested in those boxes emit their own changes, and this
// call emits its own only afterwards.
void GUIApplication::handleUpdate() {
    AppContext app;
    Options& options = app.options();
    // The option takes effect from the next tick: back to back with a budget, or every 30 ms
    // without one. A timer that was not started (a tick run by hand) only takes the interval.
    const bool priority = options.networkPriorityMode;
    const u32 changes = priority ? logicTick(16, TimeUnit::Milliseconds) : logicTick(0, TimeUnit::Zero);
    const int interval = priority ? 0 : UpdateIntervalMs;
    // Starting a running timer begins its interval anew, so this happens only on a real change.
    // Switching priority mode on takes it from 30 to 0, which fires whenever the event loop has
    // nothing else to do.
    if (m_updateTimer.interval() != interval) {
        if (m_updateTimer.isActive())
            m_updateTimer.start(interval);
        else
            m_updateTimer.setInterval(interval);
    }
    // Set only while firstTick runs further up the call stack. A nested tick that changes the mode
    // has to adjust this timer too, since it is the one driving the ticks then.
    if (m_firstTickTimer && m_firstTickTimer->interval() != interval) m_firstTickTimer->start(interval);

    // Returns without any of the signals below, even if other bits are set: the window is closing
    // and nothing should refresh any more.
    if (changes & LOGICCHANGE_Exit) {
        if (m_mainWindow) m_mainWindow->close();
        quitOnce();
        return;
    }
    if (changes & LOGICCHANGE_Started) {
        // The first tick's boxes run event loops of their own inside this handler, and a timer does
        // not fire again while its handler runs: a timer of this tick's drives the ticks meanwhile
        // (none of them carries the start again). A tick run by hand starts none.
        QTimer meanwhile;
        connect(&meanwhile, &QTimer::timeout, this, &GUIApplication::handleUpdate);
        if (m_updateTimer.isActive()) {
            meanwhile.start(m_updateTimer.interval());
            m_firstTickTimer = &meanwhile;
        }
        firstTick();
        // The timer lives on the stack of this call, so the pointer is cleared before it goes out
        // of scope.
        m_firstTickTimer = nullptr;
    }

    // A changed endpoint arrives with the options, so this is where a new failure to listen is
    // looked for.
    if (changes & LOGICCHANGE_Options) {
        emit optionsChanged();
        showBindFailure();
    }
    if (changes & LOGICCHANGE_Numbering) emit numberingChanged();
    if (changes & LOGICCHANGE_Network) emit networkChanged();
    if (changes & LOGICCHANGE_Cameras) emit camerasChanged();
    if (changes & LOGICCHANGE_Nodes) emit nodesChanged();
    if (changes & LOGICCHANGE_Bandwidth) emit bandwidthChanged();
    if (changes & LOGICCHANGE_Transfers) emit transfersChanged();

    if (changes & LOGICCHANGE_CameraLost) {
        // The sound depends on no popup option: it plays even when the dialog is switched off.
        playCameraLostSound();
        if (options.showCameraLostPopup && m_cameraLostDialog) {
            m_cameraLostDialog->show();
            m_cameraLostDialog->raise();
            m_cameraLostDialog->activateWindow();
            // A duration of 0 keeps the alert going until the window becomes active.
            QApplication::alert(m_cameraLostDialog, 0);
        }
    }

    // These three come on each tick that does not exit, even when nothing changed, and after the
    // change signals. A slot of tick thus sees state that the slots above have already updated.
    emit tickBegin();
    emit tick();
    emit tickEnd();
}

// Runs once, on the tick that reports the start. Each box blocks until it is closed, so they
// appear one after the other, while the timer of handleUpdate keeps the ticks going.
void GUIApplication::firstTick() {
    AppContext app;
    Options& options = app.options();
    const productinfo_t* info = productinfo_get();
    app.updater().start(options.checkForUpdates, info ? info->update_feed_url : empty_string());

    if (options.showAutoScanBarcodeWarning && options.autoScanBarcode) {
        const bool show = WarningDialog::showWarning(
            QStringLiteral("Auto Scan Barcodes is enabled"),
            QStringLiteral(
                "Automatic barcode scanning increases the time it takes to save and then view photos.\n\n"
                "It is recommended to disable this feature unless its really needed."),
            true, m_mainWindow);
        // showWarning returns whether to show the warning again. The options are applied only when
        // that answer differs from the stored one, so simply closing the box causes no change of
        // options.
        if (show != options.showAutoScanBarcodeWarning) {
            options.showAutoScanBarcodeWarning = show;
            options.apply();
        }
    }

    if (options.showDropboxWarning && macos_is_dropbox_running()) {
        const QString product = info ? QString::fromUtf8(string_cstr(info->display_name)) : QString();
        const bool show =
            WarningDialog::showWarning(tr("Dropbox is running"),
                                       tr("Dropbox may intefere with the camera connection.\n\nIt is "
                                          "recommended to close Dropbox before "
                                          "running %1.")
                                           .arg(product),
                                       true, m_mainWindow);
        if (show != options.showDropboxWarning) {
            options.showDropboxWarning = show;
            options.apply();
        }
    }

    Notice& notice = app.notice();
    if (notice.shouldShow(options)) {
        NoticeDialog dialog(notice, false, m_mainWindow);
        dialog.exec();
        // The answers are read from the dialog after exec, while it still exists, and decide
        // whether the notice shows again at a later start.
        notice.markShown(options, dialog.isDismissChecked(), dialog.isRemindLater());
    }
}

// Keeps the wheel from changing the value of a combo box by accident. Returning true stops the box
// from getting the event, and since it is left ignored, Qt offers it to the parent widget, so a
// scroll area around the box still scrolls.
bool GUIApplication::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Wheel && qobject_cast<QComboBox*>(watched)) {
        event->ignore();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void GUIApplication::wakeScreensaver() {}

void GUIApplication::handleTrayActivated(QSystemTrayIcon::ActivationReason reason) {
    // Only a plain click is handled here, as the system opens the context menu on its own request.
    // The icon is null before run creates it and after the quit.
    if (reason != QSystemTrayIcon::Trigger || !m_trayIcon || !m_trayIcon->contextMenu()) return;
    m_trayIcon->contextMenu()->exec(QCursor::pos());
}

void GUIApplication::handleLastWindowClosed() {
    // True only once createTrayIcon has switched off quitting with the last window, when the
    // program goes on without one.
    if (!quitOnLastWindowClosed()) macos_hide_dock_icon();
}

void GUIApplication::handleBarcodeInserted() {
    if (AppContext().options().playBarcodeSound) playBarcodeSound();
}

void GUIApplication::handlePhotoInserted() {
    if (AppContext().options().playPhotoSound) playPhotoSound();
}

void GUIApplication::showWindow() {
    // The tray can outlast the window for a moment, and before run there is none.
    if (!m_mainWindow) return;
    m_mainWindow->show();
    m_mainWindow->raise();
    m_mainWindow->activateWindow();
}

// The table is built on the first call and lives to the end of the program, so the pointer stays
// valid for whoever keeps it. Its entries are the way the logic creates, runs, informs and
// destroys the windowed application.
const logicwindowed_t* gui_windowed() {
    static const logicwindowed_t windowed = [] {
        logicwindowed_t table;
        table.create = [](int& argc, char** argv) -> GUIApplication* {
            // Before the application object: every canvas draws with the one OpenGL context the
            // views share (without it a canvas's own context cannot use the shared drawing state
            // and stays black), and native widgets only where asked for.
            QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
            QCoreApplication::setAttribute(Qt::AA_DontCreateNativeWidgetSiblings);
            return new GUIApplication(argc, argv);
        };
        table.run = [](GUIApplication* gui) { return gui->run(); };
        table.destroy = [](GUIApplication* gui) { delete gui; };
        table.photo_saved = [](GUIApplication* gui, PhotoId photoId) { emit gui->photoSaved(photoId); };
        table.filename_validation_failed = [](GUIApplication* gui, PhotoId photoId) {
            emit gui->filenameValidationFailed(photoId);
        };
        table.clipboard_text = [](GUIApplication*) {
            const QClipboard* clipboard = QGuiApplication::clipboard();
            return clipboard ? String(clipboard->text(QClipboard::Clipboard).toUtf8().constData()) : String();
        };
        return table;
    }();
    return &windowed;
}

// ctx is the user_data the constructor put into the observer, which is this application. The
// signal reaches the windows through the usual connections.
void gui_on_photo_taken(void* ctx, PhotoId photoId) {
    QM_ASSERT(ctx != nullptr);
    QM_ASSERT(photoId.isValid());
    if (ctx) emit static_cast<GUIApplication*>(ctx)->photoTaken(photoId);
}

void gui_on_warnings_updated(void* ctx, const gridwarnings_t& warnings) {
    QM_ASSERT(ctx != nullptr);
    if (ctx) emit static_cast<GUIApplication*>(ctx)->warningsUpdated(warnings);
}

} // namespace qm
