// The embedded interpreter: start-up, script runs, stop requests.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "app/python/python_global.h"
#include "app/python/python_home.h"

#include "qm/core/context.h"
#include "qm/core/file.h"
#include "qm/core/log.h"
#include "qm/core/path.h"

#include <cstring>
#include <thread>

namespace qm {

// Runs Python scripts inside the program. One PythonGlobal holds the state that every PythonInterp
// shares: init() tries the start a single time, and runScript() does nothing but return false
// until that start has succeeded. A run borrows the interpreter lock for the calling thread,
// redirects the script's output into python_write_output(), opens the message node used by
// apphooks, executes the file and then undoes these steps. stop() may come from another thread: it
// sets a flag under the mutex and, while script code is executing, has a helper thread raise
// KeyboardInterrupt. The mutex is held just for short reads and writes of the flags during a run,
// not while script code executes.
const char* const k_python_error_reply =
    "{ \"msg_type\": \"Reply\", \"msg_id\": 0, \"msg_seq_num\": 0, \"msg_result\": false }";

// Built on the first call, which C++ makes thread-safe, so it can be used from any static
// initialiser without depending on the order of construction.
PythonGlobal& python_global() {
    static PythonGlobal s_global;
    return s_global;
}

// The folder is read when init() makes its one start attempt; a call after that changes nothing,
// because init() returns early from then on.
void python_set_test_home(const std::string& folder) {
    PythonGlobal& g = python_global();
    std::lock_guard<std::mutex> lock(g.mutex);
    g.test_home = folder;
}

namespace {

// print() ends up in python_write_output() through these two classes. flush() can be empty because
// unfinished lines wait in the C++ buffers until a newline or the end of the run. The encoding
// attribute is there for code that asks a stream for it.
const char* const k_redirect_text =
    "import sys\nimport apphooks\nclass STDOUTCatcher:\n    def write(self, content):\n"
    "        return apphooks.write_stdout(content)\n    def flush(self):\n"
    "        pass\nclass STDERRCatcher:\n    def write(self, content):\n"
    "        return apphooks.write_stderr(content)\n    def flush(self):\n"
    "        pass\nsys.stdout = STDOUTCatcher()\nsys.stderr = STDERRCatcher()\n"
    "sys.stdout.encoding = 'utf-8'\nsys.stderr.encoding = 'utf-8'\n";
// sys.__stdout__ and sys.__stderr__ keep the streams made at the interpreter's start, so this
// undoes the redirection without having to save anything before the run.
const char* const k_restore_text = "import sys\nsys.stdout = sys.__stdout__\nsys.stderr = sys.__stderr__\n";

// The failure text of a start-up status.
std::string status_text(const PyStatus& status) {
    // An exit status carries no message, so it reads "unknown error (exit 2)" for exit code 2; an
    // error "bad" from function "f" reads "f: bad".
    std::string text = status.err_msg ? status.err_msg : "unknown error";
    if (status.func) text = std::string(status.func) + ": " + text;
    if (PyStatus_IsExit(status)) text += " (exit " + std::to_string(status.exitcode) + ")";
    return text;
}

// Needs the pre-initialisation done first, since Py_DecodeLocale follows the UTF-8 mode chosen
// there. The list stores its own copy of the text, so the decoded one is freed whether or not the
// append worked.
bool append_search_path(PyConfig& config, const std::string& folder) {
    wchar_t* wide = Py_DecodeLocale(folder.c_str(), nullptr);
    if (!wide) return false;
    const PyStatus status = PyWideStringList_Append(&config.module_search_paths, wide);
    PyMem_RawFree(wide);
    return !PyStatus_Exception(status);
}

// Starts the interpreter over the system's standard library (or the tests' `home` folder alone);
// false with the reason in `error`.
bool start_interpreter(const std::string& home, std::string& error) {
    // Pre-initialisation has to precede every other Python call here: it settles the text decoding
    // that PyConfig_SetBytesString and Py_DecodeLocale rely on.
    PyPreConfig preconfig;
    PyPreConfig_InitIsolatedConfig(&preconfig);
    preconfig.configure_locale = 0; // the process locale stays as the program set it
    preconfig.utf8_mode = 1;
    PyStatus status = Py_PreInitialize(&preconfig);
    if (PyStatus_Exception(status)) {
        error = status_text(status);
        return false;
    }
    // The table of built-in modules is read when the interpreter starts, so the entry must be
    // added before Py_InitializeFromConfig; afterwards "import apphooks" works without a file on
    // disk.
    if (PyImport_AppendInittab("apphooks", &python_apphooks_init) != 0) {
        error = "cannot register the module apphooks";
        return false;
    }

    // From here on each way out calls PyConfig_Clear, because the config owns the strings and
    // lists put into it.
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    // Signal handling stays with the program: Ctrl-C is not turned into a KeyboardInterrupt by
    // Python.
    config.install_signal_handlers = 0;
    config.use_environment = 0;
    config.user_site_directory = 0;
    config.safe_path = 1; // no script folder or current folder in sys.path
    // The system's python3.11 is the program: its standard library, and what a script's subprocess
    // of sys.executable starts.
    status = PyConfig_SetBytesString(&config, &config.program_name, QM_PYTHON_EXECUTABLE);
    // Runs only if the first call succeeded, so one check below covers both and `status` still
    // holds the first failure.
    if (!PyStatus_Exception(status))
        status = PyConfig_SetBytesString(&config, &config.executable, QM_PYTHON_EXECUTABLE);
    if (PyStatus_Exception(status)) {
        error = status_text(status);
        PyConfig_Clear(&config);
        return false;
    }
    // Tells Python to take the list exactly as given instead of computing its own search path, so
    // a folder not appended below is not searched at start-up.
    config.module_search_paths_set = 1;
    bool listed = true;
    if (!home.empty()) {
        listed = append_search_path(config, home);
    } else {
        // With /usr/lib/python3.11 as the library, the entries are /usr/lib/python311.zip,
        // /usr/lib/python3.11 and /usr/lib/python3.11/lib-dynload, in that order of search.
        const std::string stdlib = QM_PYTHON_STDLIB;
        listed = append_search_path(config, stdlib.substr(0, stdlib.rfind('/')) + "/python311.zip") &&
                 append_search_path(config, stdlib) && append_search_path(config, stdlib + "/lib-dynload");
    }
    if (!listed) {
        error = "cannot list the module search path";
        PyConfig_Clear(&config);
        return false;
    }
    status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        error = status_text(status);
        return false;
    }
    return true;
}

// Raises KeyboardInterrupt in the script's thread, when the run `generation` is still running.
void interrupt_script(u64 generation) {
    PythonGlobal& g = python_global();
    // This may wait until the script gives up the interpreter lock, which is why it runs on its
    // own thread. The mutex is taken after it, the same order as in runScript(); the reverse order
    // could deadlock the two.
    const PyGILState_STATE state = PyGILState_Ensure();
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        // By the time the lock is granted the run may be over. A stop meant for run 3 that wakes
        // up during run 4 finds 3 != 4 and does nothing.
        if (g.interruptible && g.run_generation == generation)
            PyThreadState_SetAsyncExc(g.script_thread, PyExc_KeyboardInterrupt);
    }
    PyGILState_Release(state);
}

// A Python list of texts decoded from UTF-8, invalid bytes surrogate-escaped.
PyObject* make_argv(const string_t& path, const stringarray_t& args) {
    PyObject* list = PyList_New(Py_ssize_t(stringarray_size(args) + 1));
    if (!list) return nullptr;
    // The extra round is for the script path in slot 0: with two arguments, i runs 0, 1, 2 and
    // slot 2 takes args[1].
    for (u64 i = 0; i <= stringarray_size(args); ++i) {
        const string_t& text = i == 0 ? path : stringarray_get(args, i - 1);
        PyObject* item =
            PyUnicode_DecodeUTF8(string_cstr(text), Py_ssize_t(string_length(text)), "surrogateescape");
        // An argument that cannot be decoded becomes an empty text, so the later ones keep their
        // positions in sys.argv.
        if (!item) {
            PyErr_Clear();
            item = PyUnicode_FromString("");
        }
        // Takes over the reference to item, so there is no Py_DECREF for it.
        PyList_SET_ITEM(list, Py_ssize_t(i), item);
    }
    return list;
}

// Writes out what is left after the last newline, such as the text of a final print(..., end=""),
// and leaves the buffer empty.
void log_buffer(std::string& buffer, u32 level) {
    if (!buffer.empty()) log_print(level, LOGCATEGORY_Script, buffer.c_str());
    buffer.clear();
}

} // namespace

// With `start` false the object only gives access to the shared state, so stopping or querying
// does not itself start Python.
PythonInterp::PythonInterp(bool start) : m_gbl(&python_global()) {
    if (start) init();
}

PythonInterp::~PythonInterp() = default;

void PythonInterp::init() {
    PythonGlobal& g = *m_gbl;
    std::lock_guard<std::mutex> lock(g.mutex);
    // isOpen is set before the attempt, so a failed start is not tried again and `usable` stays
    // false. The mutex is held to the end: a second caller waits for the outcome rather than
    // seeing a half-started interpreter.
    if (g.isOpen) return;
    g.isOpen = true;
    g.is_running = false;
    g.is_stopped = false;
    g.api_node_id = 0;
    g.thread_state = nullptr;
    g.stdout_buffer.clear();
    g.stderr_buffer.clear();
    g.api_replies.clear();
    g.api_events.clear();

    std::string error;
    if (!start_interpreter(g.test_home, error)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Script, "failed to initialise python: %s", error.c_str());
        return;
    }
    // The threading module treats the thread that first imports it as the main thread, so it is
    // imported here and not left to whichever thread runs a script. A failure is ignored.
    PyObject* threading = PyImport_ImportModule("threading");
    if (threading) {
        Py_DECREF(threading);
    } else {
        PyErr_Clear();
    }
    FolderScope scripts;
    folder_set_special(scripts, FOLDERKIND_BundleResources);
    folder_append(scripts, "scripts");
    PyObject* sysPath = PySys_GetObject("path"); // borrowed
    PyObject* folder = PyUnicode_DecodeUTF8(folder_cstr(scripts),
                                            Py_ssize_t(std::strlen(folder_cstr(scripts))), "surrogateescape");
    // Appended at the end, so a standard library module wins over a file of the same name in the
    // scripts folder.
    if (sysPath && folder) PyList_Append(sysPath, folder);
    Py_XDECREF(folder);
    PyErr_Clear();
    // Releases the interpreter lock held since the start. Without this, PyGILState_Ensure() on any
    // other thread would block for good.
    g.thread_state = PyEval_SaveThread();
    g.usable = true;
    log_print(LOGLEVEL_Info, LOGCATEGORY_Script, "python initialised");
}

bool PythonInterp::isUsable() const {
    std::lock_guard<std::mutex> lock(m_gbl->mutex);
    return m_gbl->usable;
}

// During a run, send_request() picks up a new id with its next request, while the event
// subscription keeps the id that runScript() read at its beginning.
void PythonInterp::setApiNode(u32 id) {
    std::lock_guard<std::mutex> lock(m_gbl->mutex);
    QM_ASSERT(m_gbl->isOpen);
    m_gbl->api_node_id = id;
}

// True means the script ran to its end; an unreadable file, an unusable interpreter, SystemExit
// and an uncaught exception all give false. `params` alternates names and values.
bool PythonInterp::runScript(const string_t& path, const stringarray_t& args, const stringarray_t& params,
                             string_t& result) {
    PythonGlobal& g = *m_gbl;
    QM_ASSERT(g.api_replies.empty());
    QM_ASSERT(g.api_events.empty());
    QM_ASSERT(stringarray_size(params) % 2 == 0);
    string_clear(result);

    FileScope file;
    if (!file_open(file, path, FILEFLAG_Read)) return false;
    u32 apiNode = 0;
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        QM_ASSERT(g.isOpen);
        if (!g.usable) return false;
        g.is_running = true;
        // Cleared under the same lock that sets is_running, so a stop arriving after this point is
        // kept and found by the check just before the script's first line.
        g.is_stopped = false;
        g.running_path = string_cstr(path);
        apiNode = g.api_node_id;
    }

    // Also creates a Python thread state for the calling thread if it has none, so the script need
    // not run on the thread that started the interpreter.
    const PyGILState_STATE gil = PyGILState_Ensure();
    const int redirected = PyRun_SimpleString(k_redirect_text);
    if (redirected != 0)
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Script, "failed to redirect python output to log: %d",
                   redirected);

    for (u64 i = 0; i < stringarray_size(args); ++i)
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Script, "script argv[%llu]: %s", (unsigned long long)i,
                   string_cstr(stringarray_get(args, i)));
    PyObject* argv = make_argv(path, args);
    if (argv) {
        PySys_SetObject("argv", argv);
        Py_DECREF(argv);
    }
    PyErr_Clear();
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Script, "starting script: %s", string_cstr(path));

    // A fresh dictionary for each run: the parameters and the script's own top-level names live
    // here and vanish with it, whereas the dictionary of __main__ used as globals lasts from run
    // to run.
    PyObject* locals = PyDict_New();
    if (locals) {
        // The test on i + 1 ignores a name without a value: with five entries the pairs are 0-1
        // and 2-3, and entry 4 is skipped.
        for (u64 i = 0; i + 1 < stringarray_size(params); i += 2) {
            const string_t& name = stringarray_get(params, i);
            const string_t& value = stringarray_get(params, i + 1);
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Script, "script parameter [%s]: \"%s\"", string_cstr(name),
                       string_cstr(value));
            PyObject* text = PyUnicode_FromString(string_cstr(value));
            // A value that is not valid UTF-8 is left out, and the other parameters are still set.
            if (!text) {
                PyErr_Clear();
                continue;
            }
            PyDict_SetItemString(locals, string_cstr(name), text);
            Py_DECREF(text);
        }
    } else {
        log_print(LOGLEVEL_Error, LOGCATEGORY_Script, "failed to set script parameters");
    }
    PyObject* mainModule = PyImport_AddModule("__main__"); // borrowed
    PyObject* globals = mainModule ? PyModule_GetDict(mainModule) : nullptr;

    g.stdout_buffer.clear();
    g.stderr_buffer.clear();
    g.events_dropped = 0;
    g.event_bytes = 0;
    PyErr_Clear();

    msgnode_init(g.node);
    msgbuilder_init(g.builder);
    msgnode_set_name(msgnode_id(g.node), string_make("interp"));
    const bool attached = msgnode_attach(g.node, &PythonInterp::handleApiMessage, nullptr);
    if (attached && apiNode != 0) msgnode_subscribe(g.node, apiNode);

    PyObject* value = nullptr;
    if (globals) {
        {
            // The thread, the run number and the interruptible flag change together, so
            // interrupt_script() cannot pair the new run with the old thread. on_script_thread()
            // compares against the same thread id.
            std::lock_guard<std::mutex> lock(g.mutex);
            g.script_thread = PyThread_get_thread_ident();
            g.run_generation++;
            g.interruptible = true;
            // A stop that came between the start of the run and now is delivered at the first line.
            if (g.is_stopped) PyThreadState_SetAsyncExc(g.script_thread, PyExc_KeyboardInterrupt);
        }
        // The 0 tells Python not to close the file, which FileScope owns.
        value = PyRun_FileExFlags(file_handle(file), string_cstr(path), Py_file_input, globals,
                                  locals ? locals : globals, 0, nullptr);
        // No stop may reach the thread once the run has returned: a pending interrupt is taken back.
        {
            std::lock_guard<std::mutex> lock(g.mutex);
            g.interruptible = false;
        }
        // Comes after interruptible is cleared, so no new interrupt can follow. One still pending
        // would otherwise be raised in the clean-up code run below.
        PyThreadState_SetAsyncExc(g.script_thread, nullptr);
    }

    if (attached) {
        if (apiNode != 0) msgnode_unsubscribe(g.node, apiNode);
        msgnode_detach(g.node);
    }
    msgnode_set_name(msgnode_id(g.node), empty_string());

    log_buffer(g.stdout_buffer, LOGLEVEL_Info);
    log_buffer(g.stderr_buffer, LOGLEVEL_Error);

    bool completed = false;
    if (value) {
        completed = true;
        if (value == Py_None) {
            log_print(LOGLEVEL_Info, LOGCATEGORY_Script, "script completed");
        } else {
            // `text` points into repr's own storage, so it is copied to `result` before repr is
            // released.
            PyObject* repr = PyObject_Repr(value);
            const char* text = repr ? PyUnicode_AsUTF8(repr) : nullptr;
            string_copy_cstr(result, text ? text : "");
            Py_XDECREF(repr);
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Script, "script completed, result:\n%s",
                       string_cstr(result));
        }
    } else if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
        // Cleared here: printing a SystemExit would end the process.
        PyErr_Clear();
        log_print(LOGLEVEL_Warning, LOGCATEGORY_Script, "script exited");
    } else {
        // The heading goes into the buffer first; PyErr_Print() then writes the traceback through
        // the redirected sys.stderr into the same buffer, so the heading stays in front of it.
        // Nothing is pending if __main__ was unavailable and the script did not run, and then just
        // the heading is logged.
        g.stderr_buffer = "script failed, reported error:\n";
        if (PyErr_Occurred()) PyErr_Print();
        log_buffer(g.stderr_buffer, LOGLEVEL_Error);
    }

    PyErr_Clear();
    Py_XDECREF(value);
    Py_XDECREF(locals);
    PyRun_SimpleString(k_restore_text);
    PyErr_Clear();
    PyGILState_Release(gil);

    if (g.events_dropped > 0)
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Script, "script events dropped: %llu",
                   (unsigned long long)g.events_dropped);
    // Replies and events the script did not fetch are discarded; the next run asserts that both
    // queues are empty.
    g.api_replies.clear();
    g.api_events.clear();
    g.event_bytes = 0;
    msgbuilder_term(g.builder);
    msgnode_term(g.node);
    {
        // Done last, so isRunning() stays true until the node and the builder are gone.
        std::lock_guard<std::mutex> lock(g.mutex);
        QM_ASSERT(g.isOpen);
        g.is_running = false;
        g.running_path.clear();
    }
    return completed;
}

void PythonInterp::stop() {
    PythonGlobal& g = *m_gbl;
    u64 generation = 0;
    bool interrupt = false;
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        // With scripts queued, a stop counts even between two runs; with nothing running or queued
        // it leaves no flag behind.
        if (!g.is_running && !g.has_queued) return;
        g.is_stopped = true;
        // If the script's code is not executing yet, the flag alone is enough: runScript() raises
        // the interrupt itself before the first line.
        interrupt = g.usable && g.interruptible;
        generation = g.run_generation;
    }
    // The interpreter lock is taken off the caller's thread: a stop never waits for the script.
    if (interrupt) std::thread(&interrupt_script, generation).detach();
}

void PythonInterp::setQueued(bool queued) {
    std::lock_guard<std::mutex> lock(m_gbl->mutex);
    m_gbl->has_queued = queued;
}

// Stays true after the stopped run has ended, until clearStop() or the start of the next run
// resets it.
bool PythonInterp::isStopped() const {
    std::lock_guard<std::mutex> lock(m_gbl->mutex);
    return m_gbl->is_stopped;
}

void PythonInterp::clearStop() {
    std::lock_guard<std::mutex> lock(m_gbl->mutex);
    QM_ASSERT(m_gbl->is_stopped);
    m_gbl->is_stopped = false;
}

bool PythonInterp::isRunning() const {
    std::lock_guard<std::mutex> lock(m_gbl->mutex);
    return m_gbl->is_running;
}

// Returns a copy, because the script's thread may clear the path as soon as the mutex is released.
std::string PythonInterp::runningScript() const {
    std::lock_guard<std::mutex> lock(m_gbl->mutex);
    return m_gbl->running_path;
}

// Logs up to the last newline and keeps the rest. With "ab" waiting and "c\nd\ne" arriving, one
// message "abc\nd" is logged and "e" stays. The result is the length of the new text even if
// nothing was logged yet, as a Python write() is expected to report.
u64 python_write_output(u32 level, const string_t& text) {
    PythonGlobal& g = python_global();
    std::string& buffer = level == LOGLEVEL_Info ? g.stdout_buffer : g.stderr_buffer;
    buffer.append(string_cstr(text), string_length(text));
    if (std::memchr(string_cstr(text), '\n', string_length(text)) == nullptr) return string_length(text);
    const size_t end = buffer.rfind('\n');
    const std::string message = buffer.substr(0, end);
    buffer.erase(0, end + 1);
    log_print(level, LOGCATEGORY_Script, message.c_str());
    return string_length(text);
}

} // namespace qm

#if defined(QM_SANITIZER_BUILD) && !defined(QM_TSAN_BUILD)
// The interpreter is never finalised: what libpython holds at exit is not reported as leaked. Nor
// is the block libdbus keeps for the life of the process once Qt's D-Bus module has talked to a
// session bus (no call Qt makes frees it). Only these libraries' blocks are left out; every other
// leak is still reported.
extern "C" const char* __lsan_default_suppressions() {
    // Each line names a library; a leak is ignored when its allocation stack passes through that
    // library.
    return "leak:libpython3.11\n"
           "leak:libdbus-1.so\n";
}
#endif
