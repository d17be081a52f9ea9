// The application logic: start-up, the ways of running, the worker starters, the signal handler and
// the orderly shutdown.

#include "qm/app/app_logic.h"

#include "qm/app/app_leftovers.h"

#include "qm/app/app_api.h"
#include "qm/app/app_args.h"
#include "qm/app/app_cli.h"
#include "qm/app/app_context.h"
#include "qm/app/app_discovery.h"
#include "qm/app/app_leftovers.h"
#include "qm/app/app_api_external.h"
#include "qm/app/app_network.h"
#include "qm/app/app_notice.h"
#include "qm/app/app_resources.h"
#include "qm/app/app_selftest.h"
#include "qm/app/migration.h"
#include "qm/app/platform_glue.h"
#include "qm/app/productinfo.h"
#include "qm/app/python/python_interp.h"
#include "qm/app/thread/thread_backup.h"
#include "qm/app/thread/thread_barcode.h"
#include "qm/app/thread/thread_camera.h"
#include "qm/app/thread/thread_image.h"
#include "qm/app/thread/thread_python.h"
#include "qm/app/thread/worker.h"
#include "qm/camera/cameracontext.h"
#include "qm/core/context.h"
#include "qm/core/file.h"
#include "qm/core/log.h"
#include "qm/core/msgnames.h"
#include "qm/core/path.h"
#include "qm/grid/gridactions.h"
#include "qm/schema/schema_context.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>

#include <atomic>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <string>
#include <poll.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace qm {

namespace {

std::atomic<u8> s_exitRequest{0};
std::atomic<s64> s_scriptStopTimeoutMs{5000};
std::atomic<const logicwindowed_t*> s_windowed{nullptr};

// The catalogue's camera metadata for the camera state: the name and group of a camera by its key,
// read on the calling thread's connection.
bool read_camera_metadata(const string_t& cameraKey, string_t& name, string_t& group) {
    const CameraMetadataRecord record = SchemaContext().findCameraMetadataByCameraUuid(cameraKey);
    if (!record.id.isValid()) {
        string_clear(name);
        string_clear(group);
        return false;
    }
    string_copy(name, record.name);
    string_copy(group, record.group_name);
    return true;
}

void log_os_identity() {
    struct utsname name {};
    if (uname(&name) == 0)
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "identified OS: %s %s", name.sysname, name.release);
}

void install_signal_handlers() {
    struct sigaction action {};
    action.sa_handler = &AppLogic::requestExit;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

} // namespace

void logic_set_windowed(const logicwindowed_t* windowed) {
    s_windowed.store(windowed);
}

const logicwindowed_t* logic_windowed() {
    return s_windowed.load();
}

bool logic_camera_lost(u8 lastWarning, u32 lastLost, u8 warning, u32 lost) {
    const bool changed = warning != lastWarning || lost != lastLost;
    return changed && (warning != 0 || lost > lastLost);
}

AppLogic::AppLogic() {
    ratecounter_init(m_rate);
    gridobserver_init(m_gridObserver);
    for (msgnode_t* node :
         {&m_logicNode, &m_imageNode, &m_barcodeNode, &m_scriptNode, &m_backupNode, &m_cameraNode})
        msgnode_init(*node);
    for (thread_t* thread :
         {&m_imageThread, &m_barcodeThread, &m_scriptThread, &m_backupThread, &m_cameraThread})
        thread_init(*thread);
}

AppLogic::~AppLogic() {
    QM_ASSERT(m_cli == nullptr);
    QM_ASSERT(m_gui == nullptr);
    for (thread_t* thread :
         {&m_imageThread, &m_barcodeThread, &m_scriptThread, &m_backupThread, &m_cameraThread})
        thread_term(*thread);
    for (msgnode_t* node :
         {&m_logicNode, &m_imageNode, &m_barcodeNode, &m_scriptNode, &m_backupNode, &m_cameraNode})
        msgnode_term(*node);
    gridobserver_term(m_gridObserver);
    ratecounter_term(m_rate);
    filenamevalidation_free(m_filenameRegex);
}

int AppLogic::run() {
    init();
    int result = 0;
    if (args_test()) {
        QM_ASSERT(m_cli == nullptr);
        QM_ASSERT(m_gui == nullptr);
        // The self-tests run without any Qt application object; their results are the exit status.
        std::setlocale(LC_ALL, "C");
        result = selftest_run();
    } else if (args_cli()) {
        result = runCli();
    } else {
        result = runGui();
    }
    shutdown();
    if (m_scriptLeftBehind) {
        // A script thread that did not stop cannot be joined: the process ends here, log flushed,
        // and skips the entry's restart; a restart asked for starts the new instance from here.
        if (restart_requested()) restart_process_after_exit(args_argc(), args_argv());
        log_flush();
        std::fflush(nullptr);
        _exit(result);
    }
    return result;
}

bool AppLogic::init() {
    AppContext app;
    const productinfo_t* info = productinfo_get();
    QM_ASSERT(info != nullptr);
    m_startTicks = time_ticks();
    resources_register();

    s_exitRequest.store(0);
    install_signal_handlers();

    if (info) productversion_parse(app.productVersion(), info->version);
    // The log channel is read by the windowed application's log panel; a node without one would
    // only fill it.
    m_logReader = !args_cli() && !args_test();
    if (m_logReader) log_attach_reader();
    log_os_identity();
    msg_register_names();

    msgnode_set_name(msgnode_id(m_logicNode), string_make("logic"));
    msgnode_attach(m_logicNode, &AppLogic::handleMessage, this);
    // The grid's events reach the external API (a node of this thread) as the camera thread's
    // messages are served, so a shoot's events leave as a stream, not in one burst after the queue.
    msg_serve_own_between(true);
    // A camera server's reply (a Shoot's, awaited by an API client and holding up its other
    // requests) passes the photo and camera updates queued before it.
    msg_serve_replies_first(true);
    // A burst of a thousand cameras' messages never keeps the tick from the API's requests for long.
    msg_set_poll_budget(LOGIC_SERVE_BUDGET_MS, TimeUnit::Milliseconds);

    Options& options = app.options();
    options.setDefaults();
    options.load();
    // Before the catalogue opens and any camera, transfer or backup saves a file.
    app_remove_leftovers(options);
    for (u32 category = 0; category < LOGCATEGORY_Count; ++category)
        log_set_level(LOGLEVEL_Trace, category, false);
    if (args_grid()) {
        options.enableNetwork = true;
        log_print(LOGLEVEL_Info, LOGCATEGORY_App, "enabling option: GRID networking");
    }
    if (args_api()) {
        options.enableAPI = true;
        log_print(LOGLEVEL_Info, LOGCATEGORY_App, "enabling option: External API");
    }

    const bool databaseExisted = filesys_exists(filepath_string(options.databasePath));
    if (args_screenshot_dir()) {
        app.db().open();
    } else {
        // The import is owed from before the catalogue file can first appear until its rows are on
        // disk, so a start that ends inside it (a crash, a kill, a power cut) leaves it to the next.
        const bool importOwed = migrate_legacy_data_owed(databaseExisted);
        migrate_camera_db();
        app.db().open();
        if (importOwed) migrate_legacy_data();
    }
    app.presets().prepare();
    app.scriptParameters().load(filepath_string(options.scriptParametersPath));

    // The camera state takes its defaults before the grid can hand it options or a camera connects.
    CameraContext(true);
    cameracontext_set_metadata_reader(&read_camera_metadata);

    m_gridObserver.user_data = this;
    m_gridObserver.on_photo_saved = &AppLogic::onPhotoSaved;
    m_gridObserver.on_options_updated = &AppLogic::onOptionsReceived;
    m_gridObserver.on_backup_requested = &AppLogic::onBackupRequested;
    grid_add_observer(app.grid(), &m_gridObserver);
    grid_open(app.grid());

    app.api().attach(app.grid(), &app.externalApi(), app.options());
    app.barcode().attach();
    ratecounter_start(m_rate);

    set_plugin_path();
    if (info) {
        QCoreApplication::setApplicationName(string_cstr(info->identifier));
        QCoreApplication::setOrganizationName(string_cstr(info->maker));
        QCoreApplication::setOrganizationDomain(string_cstr(info->maker_domain));
    }
    resources_set_icon_search_path();
    return true;
}

int AppLogic::runGui() {
    QM_ASSERT(m_cli == nullptr);
    QM_ASSERT(m_gui == nullptr);
    const logicwindowed_t* windowed = s_windowed.load();
    if (!windowed || !windowed->create || !windowed->run || !windowed->destroy) {
        log_print(LOGLEVEL_Error, LOGCATEGORY_App,
                  "the windowed interface is not part of this build: run the headless node with -c");
        return 2;
    }
    AppContext app;
    m_gui = windowed->create(args_argc(), args_argv());
    // The Qt application object sets the locale from the environment; numbers and texts are
    // formatted the same everywhere.
    std::setlocale(LC_ALL, "C");
    app.resources().load();
    app.notice().start();
    startImageThread();
    const int result = windowed->run(m_gui);
    windowed->destroy(m_gui);
    m_gui = nullptr;
    app.updater().releaseController();
    app.resources().clear();
    return result;
}

int AppLogic::runCli() {
    QM_ASSERT(m_cli == nullptr);
    QM_ASSERT(m_gui == nullptr);
    m_cli = new CLIApplication(args_argc(), args_argv());
    std::setlocale(LC_ALL, "C");
    const int result = m_cli->run();
    delete m_cli;
    m_cli = nullptr;
    return result;
}

msgnode_t& AppLogic::startCameraThread() {
    if (thread_is_running(m_cameraThread)) return m_cameraNode;
    worker_start(m_cameraThread, m_cameraNode, "qm camera", &camerathread_main, "starting camera thread");
    AppContext app;
    grid_t& grid = app.grid();
    grid_node_connect(grid, grid_local_node(grid), string_make("thread"), msgnode_id(m_cameraNode), nullptr,
                      nullptr, nullptr);
    Options& options = app.options();
    // A crash may have lost the numbers of the last second: the catalogue still has those photos,
    // after the last photo the saved numbers account for. A number set back at start on purpose
    // ("reset when the application starts") stays where it was set.
    s32 sequence = options.sequenceNum;
    s32 batch = options.batchNum;
    app.db().raisePhotoNumbers(sequence, batch, options.numberedPhotoId);
    takeNumbering(options, options.resetSequenceNum ? options.sequenceNum : sequence,
                  options.resetBatchNum ? options.batchNum : batch);
    m_numberingSession = options.sessionNum;
    options.apply();
    grid_set_sequence_num(grid, u32(options.sequenceNum < 0 ? 0 : options.sequenceNum));
    grid_set_batch_num(grid, u32(options.batchNum < 0 ? 0 : options.batchNum));
    grid_detect_cameras(grid);
    return m_cameraNode;
}

msgnode_t& AppLogic::startPythonThread() {
    if (thread_is_running(m_scriptThread)) return m_scriptNode;
    PythonInterp interp(true);
    return worker_start(m_scriptThread, m_scriptNode, "qm script", &pythonthread_main,
                        "starting python thread", AppContext().api().nodeId());
}

msgnode_t& AppLogic::startImageThread() {
    return worker_start(m_imageThread, m_imageNode, "qm image", &imagethread_main, "starting image thread");
}

msgnode_t& AppLogic::startBarcodeThread() {
    return worker_start(m_barcodeThread, m_barcodeNode, "qm barcode", &barcodethread_main,
                        "starting barcode thread");
}

msgnode_t& AppLogic::startBackupThread() {
    return worker_start(m_backupThread, m_backupNode, "qm backup", &backupthread_main,
                        "starting backup thread");
}

void AppLogic::setScriptStopTimeout(s64 milliseconds) {
    s_scriptStopTimeoutMs.store(milliseconds);
}

void AppLogic::requestExit(int signal) {
    if (signal == SIGTERM || signal == SIGINT) s_exitRequest.exchange(1);
}

bool AppLogic::exitRequested() {
    return s_exitRequest.load() != 0;
}

void AppLogic::handleMessage(msgnode_t&, const msg_t*, void*) {}

void AppLogic::finishCameraThread() {
    if (!thread_is_running(m_cameraThread)) return;
    // A camera's photo is saved whole before it is released or deleted on the camera, and its row is
    // written here, from what the camera thread reports: a photo downloading when the program ends
    // finishes on the camera thread's way out, and its row must still be written. So the camera
    // thread ends first, while the grid and the catalogue still take its reports.
    msg_send_eom(msgnode_id(m_cameraNode));
    for (;;) {
        const bool running = thread_is_running(m_cameraThread);
        serveMessages();
        // What it reported before it ended has been served.
        if (!running) break;
        if (msg_wait_begin()) {
            pollfd wake{msg_wake_fd(), POLLIN, 0};
            if (wake.fd >= 0)
                ::poll(&wake, 1, 16);
            else
                time_sleep(16, TimeUnit::Milliseconds);
            msg_wait_end();
        }
        if (QAbstractEventDispatcher::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents, 16);
    }
}

void AppLogic::shutdown() {
    AppContext app;
    ratecounter_stop(m_rate);
    if (m_logReader) log_detach_reader();
    m_logReader = false;

    finishCameraThread();

    grid_t& grid = app.grid();
    grid_node_disconnect(grid, grid_local_node(grid));

    Options& options = app.options();
    options.save();
    app.scriptParameters().save(filepath_string(options.scriptParametersPath));
    log_flush();

    for (msgnode_t* node : {&m_imageNode, &m_barcodeNode, &m_scriptNode, &m_backupNode, &m_cameraNode})
        msg_send_eom(msgnode_id(*node));
    app.notice().stop();
    // A running script is asked to stop; the wait for its thread below is bounded.
    PythonInterp interp(false);
    const std::string script = interp.runningScript();
    if (interp.isRunning()) interp.stop();
    const u64 scriptDeadline =
        time_ticks() + time_to_ticks(s_scriptStopTimeoutMs.load(), TimeUnit::Milliseconds);

    msgnode_detach(m_logicNode);
    grid_remove_observer(grid, &m_gridObserver);

    app.barcode().discardRequests();
    app.externalApi().close();
    app.network().close();
    app.api().shutdown();
    app.backup().stop();
    grid_close(grid);
    app.presets().release();
    app.db().close();

    QM_ASSERT(msgchannel_num_attached() == 0);

    // Some workers finish their clean-up through the main thread's event loop: keep serving it.
    thread_t* threads[] = {&m_imageThread, &m_barcodeThread, &m_scriptThread, &m_cameraThread,
                           &m_backupThread};
    auto anyRunning = [&threads] {
        for (thread_t* thread : threads)
            if (thread && thread_is_running(*thread)) return true;
        return false;
    };
    while (anyRunning()) {
        if (threads[2] && thread_is_running(m_scriptThread) && time_ticks() > scriptDeadline) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Script, "script did not stop: %s", script.c_str());
            threads[2] = nullptr;
            m_scriptLeftBehind = true;
            continue;
        }
        const u64 start = time_ticks();
        if (QAbstractEventDispatcher::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents, 16);
        const s64 spent = time_from_ticks(time_ticks() - start, TimeUnit::Milliseconds);
        if (spent < 16) time_sleep(16 - spent, TimeUnit::Milliseconds);
    }
    for (thread_t* thread : threads)
        if (thread) thread_join(*thread, 0, TimeUnit::Infinite);
    app.notice().finish();

    CameraContext(false).close();
    cameracontext_set_metadata_reader(nullptr);
}

} // namespace qm
