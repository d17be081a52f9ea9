#pragma once
// The camera thread "qm camera": runs the camera server on the worker's node until end-of-messages.

namespace qm {

// The camera thread's body; `arg` is the starter's workerargs_t. The server names and attaches the
// node, serves camera requests and ends on end-of-messages; then this thread's camera-protocol state
// is released. When the server cannot be made (logged), the node is still attached and every
// request to it is answered with a failure, so the starter and the requesters never wait forever.
void camerathread_main(void* arg);

} // namespace qm
