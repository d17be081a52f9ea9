#pragma once
// Worker threads: the pattern every worker body shares and the starter the logic uses for each.
// - A worker owns one message node, attached by the worker thread itself; the starter waits until
//   it is attached, so a request sent right after the start is delivered. The starter's argument
//   record lives on its stack and is read by the worker before it attaches.
// - A worker serves its channel without a time limit until end-of-messages, then fails what is
//   still pending and detaches. Its handler answers every request exactly once; a message that is
//   not a request, or a request the worker does not serve, is a programming error: reported with
//   the assertion "false" and answered with a failure reply.

#include "qm/core/base.h"
#include "qm/core/msgnode.h"
#include "qm/core/thread.h"

namespace qm {

// The argument record a starter hands to a worker body.
struct workerargs_t {
    msgnode_t* node = nullptr;
    u32 api_node = 0; // the script thread's: the id of the API's node
};

// ---- the starter (the logic thread) ----

// Returns the node at once when the thread runs. Otherwise logs `startLine` (Info, App), creates the
// thread `threadName` running `body` with an argument record holding the node (and `apiNode`), and
// waits without limit until the worker has attached its node. When the thread cannot be created
// (logged by the thread layer) the node is returned unattached: requests to it fail to send.
msgnode_t& worker_start(thread_t& thread, msgnode_t& node, const char* threadName, thread_entry_fn body,
                        const char* startLine, u32 apiNode = 0);

// ---- the worker body (the worker's thread) ----

// The body's loop: reports a missing record ("ctx != nullptr") or node ("args.node != nullptr"),
// names the node (`displayName`; null keeps no name), attaches it with the handler and state, serves
// the channel without limit until end-of-messages, then calls `drain` with the state (to fail what
// is still pending) and detaches the node. Nothing is served when the record or node is missing.
void worker_run(const workerargs_t* args, const char* displayName, msghandler_fn handler, void* state,
                void (*drain)(void* state));

// The common checks of a handler: reports a missing message ("msg != nullptr") or state
// ("userctx != nullptr"); a message that is not a request is reported ("false") and, when it can be
// answered, nacked. True when the handler may go on with the request.
bool worker_accept(msgnode_t& node, const msg_t* msg, void* userctx);
// A request with an id the worker does not serve: reported ("false") and nacked without fields.
void worker_reject(msgnode_t& node, const msg_t* msg);

} // namespace qm
