#pragma once
// The process-wide state of the embedded interpreter, shared by the interpreter's start-up and runs
// and by the apphooks module. The mutex guards the flags, the API node id and the run's identity;
// the buffers, the node, the builder and the two queues are touched only by the script thread
// while a script runs.

#include <Python.h>

#include "qm/app/python/python_interp.h"
#include "qm/core/msg.h"
#include "qm/core/msgnode.h"

#include <deque>
#include <mutex>
#include <string>

namespace qm {

struct PythonGlobal {
    std::mutex mutex;
    bool isOpen = false;        // the start was tried (never cleared)
    bool usable = false;        // the start succeeded
    bool is_running = false;    // a script is running
    bool is_stopped = false;    // a stop was requested
    bool has_queued = false;    // scripts wait in the script thread's queue
    bool interruptible = false; // the run's code is executing: a stop may raise KeyboardInterrupt
    u32 api_node_id = 0;
    u64 run_generation = 0; // counts runs, so a late stop never reaches the next one
    unsigned long script_thread = 0;
    std::string running_path;
    std::string test_home; // the tests' standard library folder (python_home.h); empty: the system's
    PyThreadState* thread_state = nullptr; // the start-up thread's state, released after start-up
    std::string stdout_buffer;
    std::string stderr_buffer;
    msgnode_t node{};       // "interp", alive during a run
    msgbuilder_t builder{}; // the run's requests
    std::deque<std::string> api_replies;
    std::deque<std::string> api_events;
    u64 event_bytes = 0;    // bytes of api_events
    u64 events_dropped = 0; // events dropped in this run
};

PythonGlobal& python_global();
// The initialisation function of the built-in module "apphooks".
PyObject* python_apphooks_init();

} // namespace qm
