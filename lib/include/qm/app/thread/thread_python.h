#pragma once
// The script thread ("qm script"): runs the user's scripts one at a time, in the order their
// RunScript requests arrived.
// - The handler only queues: a RunScript request becomes a task; the scripts run from the thread's
//   loop, between polls, never inside a handler.
// - Each request gets one reply: an ack without fields when its script completed, a nack when it
//   failed, had no Script field, or was dropped by a stop request or by the end of the thread.
// - A stop request (PythonInterp::stop) ends the running script and drops the queued ones; the
//   request is then cleared, so later requests run again.

#include "qm/core/base.h"
#include "qm/core/msg.h"
#include "qm/core/msgnode.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"
#include "qm/core/task.h"

namespace qm {

enum PythonThreadMsgId : u16 {
    PYTHONMSG_RunScript = 3400,
};
enum PythonThreadField : u16 {
    PYTHONFIELD_Script = 3400, // Str, required: the script file's path
    PYTHONFIELD_Argv = 3401,   // string array, optional: sys.argv after the path
    PYTHONFIELD_Locals = 3402, // string array, optional: parameter name and value pairs
};

// One queued script run (owned copies of the request's texts; released by the thread).
struct pythontask_t {
    msg_t request; // the RunScript request's header, for the reply
    string_t script;
    stringarray_t argv;
    stringarray_t locals;
};
using pythontask_ptr = task_t<pythontask_t>*;

// The thread's state.
struct pythonthread_t {
    tasktracker_t<pythontask_t> tasks{};
    msgbuilder_t builder{};
    msgnode_t* node = nullptr;
};

// The thread body; its argument is a workerargs_t holding the node and the API node's id.
void pythonthread_main(void* arg);
// The node's handler: queues RunScript requests.
void pythonthread_handle_message(msgnode_t& node, const msg_t* msg, void* userctx);
// Replies to a task (ack when it is still ok, else nack) and discards it.
void pythonthread_finish(pythonthread_t& state, pythontask_ptr task);
// Fails and replies to every queued task.
void pythonthread_cancel_all(pythonthread_t& state);

} // namespace qm
