#pragma once
// The embedded Python interpreter that runs the user's scripts, and the built-in module "apphooks"
// through which a running script writes to the log and talks to the application's API.
// - One interpreter per process, started once (on the application-logic thread, before the script
//   thread exists) and never finalised. PythonInterp objects are cheap handles on that one state.
// - Scripts run one at a time on the script thread, which takes the interpreter lock for the run.
//   Any thread may ask a running script to stop; the request never blocks the caller.
// - The standard library is the system's python3.11; the configuration is isolated (PYTHONPATH,
//   PYTHONHOME, PYTHONSTARTUP and the user site are ignored), the process locale is left alone and
//   texts are UTF-8 (arguments that are not UTF-8 arrive surrogate-escaped).
// - While a script runs, its message node "interp" is attached to the script thread's channel and
//   subscribed to the API node's events; apphooks' waits release the interpreter lock. Only the
//   script's own thread sends requests and takes replies and events (apphooks.send_request,
//   recv_reply and recv_event raise RuntimeError on the script's other threads); writing output
//   and check_status work from any of its threads.

#include "qm/core/base.h"
#include "qm/core/msgnode.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"
#include "qm/core/time.h"

#include <string>

namespace qm {

// The messages between the script's node and the API's node.
enum PythonMsgId : u16 {
    PYTHONMSG_APICommand = 3401, // request: a JSON request text; reply: the JSON reply text
    PYTHONMSG_APIEvent = 3402,   // event: a JSON event text
};
enum PythonField : u16 {
    PYTHONFIELD_JSONContent = 3403,
};

// The reply a script receives when its request was refused or could not be sent.
extern const char* const k_python_error_reply;
// Bounds of the events waiting for a script: the oldest are dropped beyond them.
constexpr u64 k_python_max_events = 4096;
constexpr u64 k_python_max_event_bytes = 64ull << 20;

struct PythonGlobal;

class PythonInterp {
public:
    // Binds the process-wide state; with `start` starts the interpreter when it is not started.
    explicit PythonInterp(bool start);
    virtual ~PythonInterp();

    // Starts the interpreter once per process: "python initialised" (Info, Script). A failed start
    // logs Error "failed to initialise python: %s"; the interpreter then stays unusable and every
    // run fails. The standard library is always the system's python3.11 (no setting chooses it).
    void init();
    // True when the interpreter was started and can run scripts.
    bool isUsable() const;
    // The id of the API's "api" node, whose events a running script receives.
    void setApiNode(u32 id);

    // Runs one script file to its end on the calling thread (the script thread). `args` become
    // sys.argv after the path; `params` are name and value pairs, seen by the script as top-level
    // variables holding strings. True when the script ended without an exception. `result` is
    // emptied first. A file that cannot be opened returns false without a log.
    bool runScript(const string_t& path, const stringarray_t& args, const stringarray_t& params,
                   string_t& result);

    // Asks the running script to stop (any thread, never blocks): apphooks.check_status turns False,
    // a waiting recv_reply returns None and KeyboardInterrupt is raised in the script's thread. The
    // script thread starts no queued script while the request stands. A stop that finds no script
    // running and none waiting concerns nothing and is forgotten, so it never refuses a later run.
    void stop();
    // The script thread says whether scripts wait in its queue.
    void setQueued(bool queued);
    bool isStopped() const;
    // Clears a stop request (asserts that one was made).
    void clearStop();
    // Whether a script is running, and its path (empty when none).
    bool isRunning() const;
    std::string runningScript() const;

    // The handler of the node "interp" while a script runs: stores API replies and events until the
    // script takes them. Touches no Python object.
    static void handleApiMessage(msgnode_t& node, const msg_t* msg, void* userctx);

private:
    PythonGlobal* m_gbl;
};

// Appends a script's output text to the standard-output (Info) or standard-error (Error) buffer
// and logs everything up to its last line end as one message (category Script). The text's length
// in bytes. Called by apphooks.write_stdout and write_stderr with the interpreter lock held.
u64 python_write_output(u32 level, const string_t& text);

// The documentation markup of a script: the text between its first pair of triple double quotes
// (line ends included). False, with the Warning "unable to extract script docs markup", when the
// file has none; false without a log when the file cannot be loaded.
bool python_docs_markup(const string_t& path, string_t& markup);
// The same search on a text already loaded.
bool python_docs_markup_text(const string_t& text, string_t& markup);

} // namespace qm
