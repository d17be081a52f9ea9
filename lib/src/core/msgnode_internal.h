#pragma once
// The message routing state shared by the message node, socket and context sources.
// - Process-wide (msgcontext.cpp): the endpoint id counter; under the channel lock the map node id
//   -> router of the node's thread, the event subscription table and the list of live routers; the
//   attach lock and its condition variable; the display names.
// - Per thread (msgtls_t, reached through tls_t::msg, touched only by its thread): the router, the
//   two side channels, the channel being served and the attached nodes and sockets.
// - A router is shared by reference count: its thread holds one reference from its first attach
//   until the thread's context ends; a writer holds one from the lookup (under the channel lock)
//   to the end of its write. The last release destroys the channel, so a write that races with the
//   end of the thread fails (no reader) instead of touching freed memory.
// Headers of messages that came from elsewhere may lie at any address: they are read and written
// here only through msghdr_load / msghdr_store (offsetof(msg_t, field)).

#include "qm/core/channel.h"
#include "qm/core/msg.h"
#include "qm/core/msgnode.h"
#include "qm/core/msgsocket.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace qm {

struct msgrouter_t {
    channel_t channel{};
    // Replies for this thread's nodes, served before the queue of `channel` once the thread asked for
    // it (msg_serve_replies_first); no body until then. Writers use it only while `replies_first`.
    channel_t replies{};
    std::atomic<bool> replies_first{false};
    std::atomic<u32> refs{1};
};

struct msgtls_t {
    u32 num_attached = 0; // nodes attached on this thread
    msgrouter_t* router = nullptr;
    channel_t side_a{};
    channel_t side_b{};
    channel_t* channel_active = nullptr; // the channel msg_poll is serving
    std::unordered_map<u32, msgnode_t*> attached_nodes;
    std::unordered_map<u32, msgsocket_t*> attached_sockets;
};

// ---- header access at any alignment ----

inline u32 msghdr_load(const msg_t* msg, std::size_t offset) {
    u32 value;
    std::memcpy(&value, reinterpret_cast<const u8*>(msg) + offset, 4);
    return value;
}
inline void msghdr_store(msg_t* msg, std::size_t offset, u32 value) {
    std::memcpy(reinterpret_cast<u8*>(msg) + offset, &value, 4);
}

// ---- process-wide state (msgcontext.cpp) ----

// A new endpoint id (never 0).
u32 msg_next_endpoint_id();
std::mutex& msg_attach_lock();
std::condition_variable& msg_attach_cond();

// The calling thread's message state, made on first use; null when it cannot be made.
msgtls_t* msg_tls();
// The calling thread's message state, or null when it has none.
msgtls_t* msg_tls_peek();
// Makes the calling thread's router and side channels (on its first attach). False on failure.
bool msg_router_init(msgtls_t& tls);

// Maps a node id to a router; false when the id is mapped already. Removes a mapping; false when
// there was none. Both take the channel lock.
bool msg_channel_map_insert(u32 id, msgrouter_t* router);
bool msg_channel_map_erase(u32 id);
// True when the id is mapped (attached on some thread).
bool msg_channel_map_contains(u32 id);
// The router of the id's thread with one reference for the caller, or null.
msgrouter_t* msg_router_acquire(u32 id);
void msg_router_release(msgrouter_t* router);

// The subscription table. Subscribe / unsubscribe give false when nothing changed.
bool msg_event_subscribe(u32 target, u32 subscriber);
bool msg_event_unsubscribe(u32 target, u32 subscriber);
// The current change stamp (never 0).
u64 msg_event_stamp();
// Copies the subscribers of `target` into `out` (sorted) and gives the stamp they belong to.
bool msg_event_copy(u32 target, array_t<u32>& out, u64* stamp);

// ---- sending (msgnode_send.cpp) ----

// Sends `msg` to `dst_id`: with `deliver_locally`, a node attached on the calling thread gets it at
// once; otherwise a node through its channel (a side channel for the thread's own nodes); a socket
// attached on the calling thread through its function. `channel_flags` (CHANNELFLAG_*) go with
// the write into a channel. False when the destination is unknown or refuses.
bool msg_send(u32 dst_id, msg_t* msg, bool deliver_locally, u32 channel_flags = 0);
// Counts and records a message for its node and calls the handler; false (nothing called) when it
// is a tracked reply that settles nothing.
bool msgnode_deliver(msgnode_t& node, const msg_t* msg);

// ---- bookkeeping (msgnode.cpp) ----

// Records a request the node sent (`sent`) or received (untracked ones are ignored).
void msgnode_accept_request(msgnode_t& obj, const msg_t* msg, bool sent);
// Settles what a reply answers (same message id, sequence number and user id, from the node the
// request went to): for a reply the node sent, the owed reply to that requester; for one it received,
// the outstanding request it answers (a mismatch is logged at Warning). False when nothing matches
// (then nothing changes). A received untracked reply settles what it answers and otherwise gives
// true; a sent one gives true.
bool msgnode_accept_reply(msgnode_t& obj, const msg_t* msg, bool sent);
// A header-only nack for `request` from the endpoint `src_id` in `src_session`, without bookkeeping.
bool msg_send_nack_from(u32 src_id, u32 src_session, const msg_t* request);

} // namespace qm
