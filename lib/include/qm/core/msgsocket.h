#pragma once
// Message sockets: endpoints in the id space of message nodes (msgnode.h) through which messages
// leave the process. A message sent to a socket's id is handed to the socket's send function, which
// carries it out (the node network sends it to another capture node); a message received from
// outside enters the process through msgsocket_forward, which makes the socket its sender, so
// that replies and events find their way back through the same socket.
// - A socket belongs to its user and is used only on the thread that attached it: sends through it,
//   forwards into the process and its detach all run there, so the send function runs there too.
//   Sends to the socket from other threads fail.
// - A zero-initialised socket is not usable: msgsocket_init gives it an id (never 0).
// - The owner may restrict forwarding to listed local destinations and listed message ids; with no
//   list, a forwarded message may reach any local node.

#include "qm/core/base.h"
#include "qm/core/msg.h"

namespace qm {

struct msgsocket_t;

// Carries `msg` out of the process. The message lives only for the call: the function copies what it
// sends. Its result is the result of the send.
using msgsocket_send_fn = bool (*)(msgsocket_t& socket, const msg_t* msg, void* userctx);

struct msgsocket_t {
    u32 id = 0;                         // process-unique, never 0 once initialised
    u32 session = 0;                    // + 1 on every attach; src_session of what leaves through it
    u64 num_subscriptions = 0;          // event subscriptions held by the socket
    msgsocket_send_fn socket = nullptr; // the send function; null while detached
    void* userctx = nullptr;
    array_t<u32> allowed_destinations{}; // sorted; empty: any local destination
    array_t<u16> allowed_msg_ids{};      // sorted; empty: any message id
};

// ---- life cycle ----

// A new id; everything else 0.
void msgsocket_init(msgsocket_t& obj);
// Frees the allow-lists. The socket must be detached and hold no subscription.
void msgsocket_term(msgsocket_t& obj);
// Attaches the socket to the calling thread with its send function. False (nothing changed) when
// the thread's router cannot be made or the id is already attached here.
bool msgsocket_attach(msgsocket_t& obj, msgsocket_send_fn function, void* userctx);
// Detaches the socket from the calling thread.
void msgsocket_detach(msgsocket_t& obj);

// ---- queries ----

u32 msgsocket_id(const msgsocket_t& obj);
u32 msgsocket_session(const msgsocket_t& obj);
// True when the calling thread has the socket attached.
bool msgsocket_is_attached(const msgsocket_t& obj);

// ---- subscriptions ----

// Starts / stops receiving the events of `target_id` through the socket. False when nothing changed.
bool msgsocket_subscribe(msgsocket_t& obj, u32 target_id);
bool msgsocket_unsubscribe(msgsocket_t& obj, u32 target_id);

// ---- forwarding into the process ----

// Limits what msgsocket_forward lets through: once a destination is listed, only listed
// destinations are reached; once a message id is listed, only listed ids pass (a reply to a request
// that left through the socket repeats that request's id, so list it too). False when the list
// cannot grow.
bool msgsocket_allow_destination(msgsocket_t& obj, u32 dst_id);
bool msgsocket_allow_msg_id(msgsocket_t& obj, u16 msg_id);

// Injects a message received from outside: its src_id becomes the socket's id (its src_session
// stays what the remote sender wrote) and it is sent to `dst_id`. A node attached on the calling
// thread is counted, recorded and handled at once, inside this call; a node of another thread gets
// it through its channel; a socket through its function. The message must have passed msg_is_valid
// and be writable. False (logged at Warning) when the socket is not attached here or the allow-lists
// refuse it; false when the destination is unknown, the send fails, or the message is a tracked
// reply that settles no outstanding request of its local destination.
bool msgsocket_forward(msgsocket_t& obj, u32 dst_id, msg_t* msg);

// ---- keeping received bytes past their handling ----

// A hold on the bytes a received message came in: `bytes` / `size` are a part of the message in the
// held storage (the same bytes the handler saw), valid and unchanged until msgkept_release, which may
// run on any thread. Empty (null bytes): nothing is held.
struct msgkept_t {
    const u8* bytes = nullptr;
    u64 size = 0;
    void* handle = nullptr;
    void (*release)(void* handle) = nullptr;
};

// Makes a hold on the whole received message (`bytes` its first byte, `size` at least its
// num_bytes); an empty one when it cannot.
using msgsocket_keep_fn = msgkept_t (*)(void* userctx);

// msgsocket_forward for a message whose received bytes may be kept: while it is handled on this
// thread, msg_keep_received on it asks `keep` for a hold.
bool msgsocket_forward_keepable(msgsocket_t& obj, u32 dst_id, msg_t* msg, msgsocket_keep_fn keep,
                                void* userctx);

// While `msg` is handled inside msgsocket_forward_keepable on this thread: a hold on `size` bytes of
// it from `part`, so that a large field can be used after the handling without a copy. Empty for any
// other message (one handled later, or a copy of it made on the way), for a part not inside the
// message, or when no hold could be made: the caller then copies the bytes.
msgkept_t msg_keep_received(const msg_t* msg, const void* part, u64 size);
// Gives up the hold (on any thread) and empties it; nothing for an empty one.
void msgkept_release(msgkept_t& kept);

// A header-only nack for `request` on behalf of the socket, sent to the request's source without
// any bookkeeping.
bool msg_send_nack(const msgsocket_t& endpoint, const msg_t* request);

} // namespace qm
