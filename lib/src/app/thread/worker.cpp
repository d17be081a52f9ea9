// The worker threads' common starter, loop and handler checks.

#include "qm/app/thread/worker.h"

#include "qm/core/log.h"
#include "qm/core/msg.h"
#include "qm/core/string.h"

namespace qm {

// The node comes back whether the thread was already running, could not be created or has been
// started, so the return value does not tell these cases apart.
msgnode_t& worker_start(thread_t& thread, msgnode_t& node, const char* threadName, thread_entry_fn body,
                        const char* startLine, u32 apiNode) {
    if (thread_is_running(thread)) return node;
    log_print(LOGLEVEL_Info, LOGCATEGORY_App, startLine);
    // Read by the worker before it attaches its node, so it may live on this stack.
    workerargs_t args;
    args.node = &node;
    args.api_node = apiNode;
    if (!thread_create(thread, string_make(threadName), body, &args)) return node;
    // Returning earlier would end the life of args while the new thread may still be reading it;
    // the wait also means the caller gets a node that can already take messages.
    msgnode_wait_attached(node, 0, TimeUnit::Infinite);
    return node;
}

void worker_run(const workerargs_t* args, const char* displayName, msghandler_fn handler, void* state,
                void (*drain)(void* state)) {
    QM_ASSERT_AS(args != nullptr, "ctx != nullptr");
    if (!args) return;
    QM_ASSERT_AS(args->node != nullptr, "args.node != nullptr");
    if (!args->node) return;
    msgnode_t& node = *args->node;
    if (displayName) msgnode_set_name(msgnode_id(node), string_make(displayName));
    if (!msgnode_attach(node, handler, state)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to attach worker node: %u", msgnode_id(node));
        return;
    }
    while (!msg_quit_requested())
        msg_poll(0, TimeUnit::Infinite);
    // Drains before the detach, so the callback can still answer pending requests through the
    // node.
    if (drain) drain(state);
    msgnode_detach(node);
}

// True only for a request that comes with a context. A request without one gets a nack, so its
// sender is not left waiting; a null message or another message type gets no reply.
bool worker_accept(msgnode_t& node, const msg_t* msg, void* userctx) {
    QM_ASSERT(msg != nullptr);
    QM_ASSERT(userctx != nullptr);
    if (!msg) return false;
    if (msg_type(msg) != MSGTYPE_Request) {
        QM_ASSERT_FAIL("false");
        return false;
    }
    if (!userctx) {
        msgnode_send_nack(node, msg, nullptr);
        return false;
    }
    return true;
}

void worker_reject(msgnode_t& node, const msg_t* msg) {
    QM_ASSERT_FAIL("false");
    if (msg && msg_type(msg) == MSGTYPE_Request) msgnode_send_nack(node, msg, nullptr);
}

} // namespace qm
