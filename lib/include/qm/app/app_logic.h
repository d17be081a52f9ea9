#pragma once
// The application logic: start-up, the choice of how the program runs, the periodic tick that
// serves every message source of the logic thread, the worker threads and the orderly shutdown.
// - One object, a member of the application context; every operation runs on the thread that runs
//   the application (the main thread), except requestExit, the handler of SIGINT and SIGTERM.
// - The message nodes get their ids when the logic is constructed; each worker thread attaches its
//   own node, so the ids are known before any thread exists.
// - The exit request is the only state shared with the signal handler: one atomic byte.

#include "qm/app/app_filenamevalidation.h"
#include "qm/core/base.h"
#include "qm/core/config.h"
#include "qm/core/msgnode.h"
#include "qm/core/string.h"
#include "qm/core/thread.h"
#include "qm/core/time.h"
#include "qm/grid/grid.h"

namespace qm {

class CLIApplication;
class GUIApplication;
class Options;

// The windowed application as the logic reaches it. The logic's library does not contain the
// windowed interface: the program's entry point hands this table over before the run (the GUI
// application's constructor hands it over too), and without it the windowed run only says so.
struct logicwindowed_t {
    // Makes the application object with the program's arguments (kept by reference, as Qt keeps
    // them).
    GUIApplication* (*create)(int& argc, char** argv) = nullptr;
    // Its start-up and event loop; the exit status.
    int (*run)(GUIApplication* gui) = nullptr;
    void (*destroy)(GUIApplication* gui) = nullptr;
    // A photo saved on this computer, and a saved photo whose file name failed the validation.
    void (*photo_saved)(GUIApplication* gui, PhotoId photoId) = nullptr;
    void (*filename_validation_failed)(GUIApplication* gui, PhotoId photoId) = nullptr;
    // The text of the system clipboard (empty when it holds none).
    String (*clipboard_text)(GUIApplication* gui) = nullptr;
};

// The changes one tick reports (bit set).
enum LogicChange : u32 {
    LOGICCHANGE_Exit = 0x1,        // SIGINT or SIGTERM asked the program to end (reported alone)
    LOGICCHANGE_Started = 0x2,     // the first tick
    LOGICCHANGE_Options = 0x20,    // the options' change stamp moved (always on the first tick)
    LOGICCHANGE_Numbering = 0x40,  // the grid's sequence or batch number was copied into the options
    LOGICCHANGE_Network = 0x80,    // the network service's state, port or address changed
    LOGICCHANGE_Bandwidth = 0x100, // the grid's incoming or outgoing data rate changed
    LOGICCHANGE_Cameras = 0x200,   // the grid's camera counts changed
    LOGICCHANGE_Nodes = 0x400,     // the grid's node counts changed
    LOGICCHANGE_Transfers = 0x800, // the grid's transfer figures changed
    LOGICCHANGE_CameraLost = 0x1000,
};

// The camera-lost alarm of a tick: the camera-status warning came on, the lost count grew, or the
// count changed while the warning stayed on. Not when the warning went off without the count
// growing.
bool logic_camera_lost(u8 lastWarning, u32 lastLost, u8 warning, u32 lost);
// The Cameras, Nodes, Transfers and Bandwidth bits of a change of the grid's figures (a data rate
// that is not a number always counts as changed).
u32 logic_stats_changes(const gridstats_t& last, const gridstats_t& now);

// Hands over the windowed application's table (null: none); the table must live for the process.
void logic_set_windowed(const logicwindowed_t* windowed);
const logicwindowed_t* logic_windowed();

// The longest clipboard line the autofill takes for the session name and unique tag, in bytes.
constexpr u64 CLIPBOARD_MAX_AUTOFILL_BYTES = 255;

// How long one tick serves the messages of the logic thread's channels at most, its polls together
// (the message during which it runs out is finished; waiting replies still go at each poll).
constexpr s64 LOGIC_SERVE_BUDGET_MS = 40;

// The network service's state as the tick last saw it.
struct logicnetworkstate_t {
    u8 status = 0;
    s32 port = -1;
    String address;
};

class AppLogic {
public:
    // Gives every message node its id and the thread handles their empty state.
    AppLogic();
    AppLogic(const AppLogic&) = delete;
    AppLogic& operator=(const AppLogic&) = delete;
    // Reports an application object still set, ends every thread handle and node.
    virtual ~AppLogic();

    // The whole life of the application: init, then the self-tests (-t), the command-line
    // application (-c) or the windowed one, then shutdown. The exit status.
    int run();
    // Start-up: signal handlers, options, catalogue, grid, the logic's and the API's nodes.
    bool init();
    // The windowed application: made with the program's arguments, run until its event loop ends,
    // destroyed; its exit status. Without the windowed table (logic_set_windowed) it logs that the
    // windowed interface is not part of this build and returns 2.
    int runGui();
    // The command-line application (the headless node): its event loop's exit status.
    int runCli();
    // The orderly end: options saved, services closed, every worker joined.
    void shutdown();

    // Worker starters: start the thread unless it runs and wait until it has attached its node; the
    // worker's node (its id is the destination of requests for the worker).
    msgnode_t& startCameraThread();
    // The script thread ("qm script"): starts the embedded interpreter first (once per process, on
    // this thread), then the thread, which learns the API node's id.
    msgnode_t& startPythonThread();
    // The image thread ("qm image"), the barcode thread ("qm barcode") and the backup thread
    // ("qm backup").
    msgnode_t& startImageThread();
    msgnode_t& startBarcodeThread();
    msgnode_t& startBackupThread();
    // How long the shutdown waits for a running script to stop before it leaves the script thread
    // behind ("script did not stop: %s") and the process ends once the log is flushed.
    static void setScriptStopTimeout(s64 milliseconds);

    // The handler of SIGINT and SIGTERM: sets the exit request (async-signal-safe, nothing else).
    static void requestExit(int signal);
    // Whether the exit request is set.
    static bool exitRequested();

    // One tick of the logic thread, waiting for messages within the budget (duration, unit); the
    // changes as LogicChange bits. A tick woken by this thread's messages or an API request serves
    // them and returns without waiting out the rest of its budget; one with nothing to serve waits
    // it out. Never re-entered: a nested call reports nothing and returns 0.
    u32 tick(u64 duration, TimeUnit unit);
    // The blink phase of the last tick, 0 to 1 (1 in screenshot mode).
    f32 pulse() const { return m_pulse; }
    // Compiles the filename validation expression of the options (validation off when it does not
    // compile: one Warning).
    void updateFilenameValidation();
    bool validatesFilenames() const { return m_validateFilenames; }
    // The autofill of the session name and unique tag from the clipboard's text: its first line
    // (up to the first CR or LF) sets the fields whose autofill option is on and that differ, logs
    // each, applies the options once; true when something changed. An empty first line, or one of
    // more than CLIPBOARD_MAX_AUTOFILL_BYTES bytes, is not taken: "clipboard text of %llu bytes
    // not used for autofill" (Info, the length only) once per clipboard text. The windowed
    // application, which owns the clipboard, calls it with the text on its ticks; a headless node
    // has no clipboard and keeps its fields.
    bool applyClipboardText(const string_t& clipboard);
    // Reads the clipboard of the running windowed application and applies its text as above;
    // nothing without one. The tick calls it while either autofill option is on.
    bool updateFromClipboard();

    // The grid observer's callbacks (the grid calls them on this thread, inside the tick).
    static void onPhotoSaved(void* user, PhotoId photo);
    static void onOptionsReceived(void* user, const gridoptions_t& options);
    // A Backup request served here starts the backup service, as the windowed Backup command does.
    static void onBackupRequested(void* user);
    // The "logic" node's handler: the node is the logic's address only.
    static void handleMessage(msgnode_t& node, const msg_t* msg, void* user);

    // ---- queries ----
    CLIApplication* cli() const { return m_cli; }
    GUIApplication* gui() const { return m_gui; }
    // The windowed application is set for its whole life (by the windowed run, or by a test that
    // builds one) and cleared before it is destroyed.
    void setGui(GUIApplication* gui) { m_gui = gui; }
    msgnode_t& logicNode() { return m_logicNode; }
    msgnode_t& cameraNode() { return m_cameraNode; }
    msgnode_t& imageNode() { return m_imageNode; }
    msgnode_t& barcodeNode() { return m_barcodeNode; }
    msgnode_t& backupNode() { return m_backupNode; }
    bool isFirstTick() const { return m_firstTick; }

private:
    // The inputs the tick waits on besides the network's socket: this thread's wake descriptor and
    // the external API's request socket. Returns the number filled (at most 2).
    int waitItems(void* items);
    // Waits up to the time left for input on the channel, the network's socket or the API's socket.
    void waitForInput(s64 remaining, TimeUnit unit);
    // Writes the options file when the numbers that name photos changed: at once after a quiet
    // second, else a second after the last such save (a burst of photos costs one save a second).
    void saveNumbering(Options& options);
    // Takes the numbers that name photos into the options with the catalogue's highest photo id, the
    // last photo they account for (a start raises them over the photos after it only).
    void takeNumbering(Options& options, s32 sequence, s32 batch);
    // Serves this thread's message channels once, their catalogue writes in one transaction, then
    // the external API's waiting requests. True when it served a message from another thread or a
    // request.
    bool pollMessages();
    // Serves this thread's message channels once, their catalogue writes in one transaction. The
    // number of messages served.
    u32 serveMessages();
    // Ends the camera thread while this thread still records what it reports: the photos it saves
    // on its way out (downloads finish before it ends) reach the catalogue.
    void finishCameraThread();

    // The numbers that name photos (sequence, batch, session) changed since the options file last
    // held them, the session number last seen, and when the last such save ran (ticks; 0: none yet).
    bool m_numberingUnsaved = false;
    s32 m_numberingSession = 0;
    u64 m_numberingSavedTicks = 0;
    bool m_firstTick = true;
    bool m_inTick = false;
    bool m_logReader = false; // this thread reads the log channel (the windowed log panel)
    u64 m_startTicks = 0;
    f32 m_seconds = 0.0f;
    f32 m_pulse = 0.0f;
    u8 m_cameraWarning = 0;
    bool m_validateFilenames = false;
    u64 m_refusedClipboardLength = 0; // the clipboard text last not used for autofill (0: none)
    u32 m_refusedClipboardHash = 0;
    filenamevalidation_t m_filenameRegex;
    logicnetworkstate_t m_networkState;
    Version m_optionsStamp;
    ratecounter_t m_rate{};
    msgnode_t m_logicNode{};
    // The worker threads' nodes and threads; the image, barcode, script and backup workers are
    // started on demand by their users (the shutdown ends and joins all five either way).
    msgnode_t m_imageNode{};
    msgnode_t m_barcodeNode{};
    msgnode_t m_scriptNode{};
    msgnode_t m_backupNode{};
    msgnode_t m_cameraNode{};
    thread_t m_imageThread{};
    thread_t m_barcodeThread{};
    thread_t m_scriptThread{};
    thread_t m_backupThread{};
    thread_t m_cameraThread{};
    gridobserver_t m_gridObserver{};
    gridstats_t m_gridStats{};
    CLIApplication* m_cli = nullptr;
    GUIApplication* m_gui = nullptr;
    bool m_scriptLeftBehind = false; // the shutdown gave up waiting for the script thread
};

} // namespace qm
