// The script thread: the RunScript queue and the runs.

#include "qm/app/thread/thread_python.h"

#include "qm/app/python/python_interp.h"
#include "qm/app/thread/worker.h"
#include "qm/core/log.h"

namespace qm {

namespace {

void release_task(pythontask_ptr task) {
    pythontask_t& payload = *task_obj(task);
    string_term(payload.script);
    stringarray_term(payload.argv);
    stringarray_term(payload.locals);
}

void drain_tasks(void* state) {
    pythonthread_cancel_all(*static_cast<pythonthread_t*>(state));
}

// Runs the queued scripts, oldest first, while no stop or end-of-messages stands.
void run_queue(pythonthread_t& state) {
    PythonInterp interp(true);
    while (!interp.isStopped() && !msg_quit_requested() && array_not_empty(state.tasks.tasks)) {
        pythontask_ptr task = array_get(state.tasks.tasks, 0);
        pythontask_t& payload = *task_obj(task);
        string_t result{};
        if (!interp.runScript(payload.script, payload.argv, payload.locals, result)) task->result = false;
        string_term(result);
        // Before the last reply goes out: a stop that comes after it finds nothing to stop.
        if (array_size(state.tasks.tasks) == 1) interp.setQueued(false);
        pythonthread_finish(state, task);
    }
    if (interp.isStopped()) {
        // Requests that arrived while the stopped script ran are queued first, so the stop drops
        // every script asked for before it.
        msg_poll(0, TimeUnit::Milliseconds);
        pythonthread_cancel_all(state);
        interp.clearStop();
    }
    pythonthread_cancel_all(state);
    interp.setQueued(false);
}

} // namespace

void pythonthread_main(void* arg) {
    const workerargs_t* args = static_cast<const workerargs_t*>(arg);
    QM_ASSERT_AS(args != nullptr, "ctx != nullptr");
    if (!args) return;
    QM_ASSERT_AS(args->node != nullptr, "args.node != nullptr");
    if (!args->node) return;
    // The record lives on the starter's stack until the node is attached: read it first.
    msgnode_t& node = *args->node;
    const u32 apiNode = args->api_node;

    pythonthread_t state;
    state.node = &node;
    msgbuilder_init(state.builder);
    PythonInterp interp(true);
    interp.setApiNode(apiNode);
    msgnode_set_name(msgnode_id(node), string_make("pythonthread"));
    if (!msgnode_attach(node, &pythonthread_handle_message, &state)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to attach worker node: %u", msgnode_id(node));
        msgbuilder_term(state.builder);
        return;
    }
    while (!msg_quit_requested()) {
        msg_poll(0, TimeUnit::Infinite);
        run_queue(state);
    }
    drain_tasks(&state);
    QM_ASSERT(array_is_empty(state.tasks.tasks));
    tasktracker_term(state.tasks);
    msgbuilder_term(state.builder);
    msgnode_detach(node);
}

void pythonthread_handle_message(msgnode_t& node, const msg_t* msg, void* userctx) {
    if (!worker_accept(node, msg, userctx)) return;
    if (msg_id(msg) != PYTHONMSG_RunScript) {
        worker_reject(node, msg);
        return;
    }
    pythonthread_t& state = *static_cast<pythonthread_t*>(userctx);
    pythontask_ptr task = tasktracker_new(state.tasks);
    if (!task) {
        msgnode_send_nack(node, msg, nullptr);
        return;
    }
    pythontask_t& payload = *task_obj(task);
    payload.request = *msg;
    string_init(payload.script);
    stringarray_init(payload.argv);
    stringarray_init(payload.locals);
    const msgdata_t* root = msg_data(msg);
    const msgdata_t* cursor = nullptr;
    if (!root || !msgdata_find_str(root, &cursor, PYTHONFIELD_Script, payload.script)) {
        task->result = false;
        pythonthread_finish(state, task);
        return;
    }
    if (!msgdata_find_astr(root, &cursor, PYTHONFIELD_Argv, payload.argv)) stringarray_clear(payload.argv);
    if (!msgdata_find_astr(root, &cursor, PYTHONFIELD_Locals, payload.locals))
        stringarray_clear(payload.locals);
    // Left queued: the thread's loop runs it after this poll; a stop from now on concerns it.
    PythonInterp(false).setQueued(true);
}

void pythonthread_finish(pythonthread_t& state, pythontask_ptr task) {
    QM_ASSERT(task != nullptr);
    if (!task || !state.node) return;
    const bool ok = task_result(task);
    msgnode_reply(*state.node, &task_obj(task)->request, nullptr, ok);
    release_task(task);
    task_cancel(task);
    tasktracker_discard(state.tasks, task);
}

void pythonthread_cancel_all(pythonthread_t& state) {
    while (array_not_empty(state.tasks.tasks)) {
        pythontask_ptr task = array_get(state.tasks.tasks, 0);
        task->result = false;
        pythonthread_finish(state, task);
    }
}

} // namespace qm
