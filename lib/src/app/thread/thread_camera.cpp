// The camera thread: the camera server's loop on the worker's node.

#include "qm/app/thread/thread_camera.h"

#include "qm/app/thread/worker.h"
#include "qm/cameraserver/cameraserver.h"
#include "qm/core/log.h"
#include "qm/mtp/mtpcontext.h"

namespace qm {

namespace {

// The handler of a camera thread whose server could not be made: every request fails.
void refuse_requests(msgnode_t& node, const msg_t* msg, void* userctx) {
    if (!worker_accept(node, msg, userctx)) return;
    msgnode_send_nack(node, msg, nullptr);
}

} // namespace

void camerathread_main(void* arg) {
    const workerargs_t* args = static_cast<const workerargs_t*>(arg);
    QM_ASSERT_AS(args != nullptr, "ctx != nullptr");
    if (!args) return;
    QM_ASSERT_AS(args->node != nullptr, "args.node != nullptr");
    if (!args->node) return;
    // The record lives on the starter's stack until the node is attached.
    msgnode_t& node = *args->node;

    cameraserver_t server;
    if (cameraserver_init(server)) {
        cameraserver_run(server, node);
    } else {
        log_print(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to start camera server");
        worker_run(args, "cameraserver", &refuse_requests, &server, nullptr);
    }
    cameraserver_term(server);
    MtpContext(false).close();
}

} // namespace qm
