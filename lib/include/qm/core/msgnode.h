#pragma once
// Message nodes: addressable endpoints owned by one thread, and the request/reply/event protocol
// between them.
// - A node (msgnode_t) belongs to its user. It is attached on the thread that serves it and every
//   operation on it runs on that thread, so its counters and lists need no lock. A zero-initialised
//   node is not usable: msgnode_init gives it a process-unique id (never 0, shared with message
//   sockets).
// - Any thread may send to any node id. A message for a node of another thread is copied once into
//   that thread's router channel; a message for a node of the sending thread waits in one of the
//   thread's two side channels. The thread serves them with msg_poll, which hands each message, in
//   place, to the handler of the node it is addressed to.
// - Every tracked request gets exactly one reply (an ack, or a nack flagged MSGFLAG_Nack) repeating
//   its msg id, sequence number and user id. The requester records each request before it leaves and
//   settles it only with a reply from the node the request went to carrying the same msg id,
//   sequence number and user id; any other tracked reply is logged and dropped, and the request
//   stays outstanding. The replier records what it owes and clears it only with a reply to that
//   requester. There is no time-out: a detach reports whatever is still outstanding.
//   MSGFLAG_Untracked requests are not recorded, so a received untracked reply that answers no
//   recorded request passes unmatched (its receiver matches it, when it cares); one that answers a
//   recorded request settles it like any reply.
// - A thread's router lives from its first attach until the thread's core context ends; a writer
//   that found a router channel just before its thread ended never writes into freed memory: its
//   write fails.
// - Lock order: the attach lock before the channel lock. No message lock is held while a handler
//   runs.

#include "qm/core/base.h"
#include "qm/core/msg.h"
#include "qm/core/time.h"

namespace qm {

struct channel_t;
struct logthrottle_t;
struct msgnode_t;

// Called on the node's thread for each message delivered to the node. The message lies in place in
// a channel (or in the caller's buffer for a forwarded message) and is valid until the handler
// returns. A handler may send, reply, publish, attach and detach, but must not call msg_poll.
using msghandler_fn = void (*)(msgnode_t& node, const msg_t* msg, void* userctx);

struct msgnode_t {
    u32 id = 0;      // process-unique, never 0 once initialised
    u32 session = 0; // + 1 on every attach; written as src_session into sent messages
    u32 num_requests_received = 0;
    u32 num_requests_sent = 0;    // also the sequence number of the next request
    u32 num_replies_received = 0; // tracked replies that settled a request, and untracked replies
    u32 num_replies_sent = 0;
    u32 num_events_received = 0;
    u32 num_events_sent = 0;      // also the sequence number of the next event
    u64 num_subscriptions = 0;    // subscriptions this node holds to other ids
    channel_t* channel = nullptr; // router channel of the thread it is attached to; null while detached
    msghandler_fn handler = nullptr;
    void* userctx = nullptr;
    u64 subscribers_stamp = 0;             // change stamp of the subscription table at the last refresh
    array_t<u32> subscribers{};            // sorted ids subscribed to this node's events
    array_t<msg_t> outstanding_requests{}; // headers of requests sent and not yet answered
    array_t<msg_t> outstanding_replies{};  // headers of requests received and not yet answered
    // The warnings about replies that answer no outstanding request, per sender: a tagged block made
    // by the first such reply, freed by msgnode_term.
    logthrottle_t* unanswered = nullptr;
};

// ---- life cycle ----

// A new id, counters 0, lists empty.
void msgnode_init(msgnode_t& obj);
// Empties the lists and frees the record of warnings. The node must be detached and hold no
// subscription.
void msgnode_term(msgnode_t& obj);
// Attaches the node to the calling thread, which then serves it with msg_poll. False (nothing
// changed) when the thread's router cannot be made or the id is already attached here or on another
// thread. The node must be detached.
bool msgnode_attach(msgnode_t& obj, msghandler_fn handler, void* userctx);
// Detaches the node from its thread (the thread that attached it). Logs at Warning the requests
// still outstanding and the replies still owed, with their headers, and forgets them. Nothing when
// the node is not attached.
void msgnode_detach(msgnode_t& obj);
// Returns once the id is attached on some thread, or when the timeout has passed (TimeUnit::Infinite
// waits without limit; 0 returns at once).
void msgnode_wait_attached(u32 id, s64 timeout, TimeUnit unit);
// The same for the node's id (the node itself is only read: any thread may wait for it).
void msgnode_wait_attached(const msgnode_t& obj, s64 timeout, TimeUnit unit);

// ---- queries ----

u32 msgnode_id(const msgnode_t& obj);
// Requests sent and not yet answered.
u64 msgnode_num_outstanding(const msgnode_t& obj);
// Forgets the requests sent to `dst_id` that are still outstanding, for a caller that has ended that
// node's thread and will take in no more of its replies; returns how many. The order of the others
// stays.
u64 msgnode_forget_requests_to(msgnode_t& obj, u32 dst_id);
// The node's subscribers in ascending order, refreshed first when the subscription table changed.
const array_t<u32>& msgnode_subscribers(msgnode_t& obj);
// Nodes attached on the calling thread.
u32 msgchannel_num_attached();

// ---- display names (any thread) ----

// Stores the display name of an endpoint id for dumps and logs; logs Verbose "msgnode id %u: %s"
// (Message category) when it changed. An empty name removes it.
void msgnode_set_name(u32 id, const string_t& name);
// Copies the display name of the id into `out`; false (and `out` untouched) when it has none.
bool msgnode_get_name(u32 id, string_t& out);

// ---- requests, replies and events (on the node's thread) ----

// Sends `request` to node or socket `dst_id` with the next sequence number and the given user id,
// and records it as outstanding (before it leaves, so a reply that comes back at once finds it).
// False when the destination is unknown, its thread is not serving or the write fails; the node's
// counters, list and next sequence number are then as before.
bool msgnode_send_request(msgnode_t& obj, u32 dst_id, u32 user_id, msg_t* request);
// Sends the one reply to a received request: `reply` (whose msg id must be the request's), or a
// 64-byte header-only reply when null. A nack carries MSGFLAG_Nack; other flags the reply already
// has (MSGFLAG_Untracked) stay, and the reply to an untracked request is untracked. On success the owed reply
// is cleared. False when `request` is not a request or the send fails (the reply then stays owed).
bool msgnode_reply(msgnode_t& obj, const msg_t* request, msg_t* reply, bool ack);
bool msgnode_send_ack(msgnode_t& obj, const msg_t* request, msg_t* reply);
bool msgnode_send_nack(msgnode_t& obj, const msg_t* request, msg_t* reply);
// Sends `event` to every subscriber in ascending id order. True when no send failed (also with no
// subscriber); the event sequence number advances when at least one send succeeded. The channel
// flags go with each write into another thread's channel: with CHANNELFLAG_NoWait a subscriber
// whose channel is full misses the event at once, instead of the sender waiting for room (or
// growing the channel).
bool msgnode_send_event(msgnode_t& obj, msg_t* event, u32 channel_flags = 0);
// Starts / stops receiving the events of `target_id`. False when nothing changed (already
// subscribed / not subscribed).
bool msgnode_subscribe(msgnode_t& obj, u32 target_id);
bool msgnode_unsubscribe(msgnode_t& obj, u32 target_id);

// A header-only nack for `request` on behalf of a node (see msgsocket.h for sockets), sent to the
// request's source without any bookkeeping or counting.
bool msg_send_nack(const msgnode_t& endpoint, const msg_t* request);

// ---- serving a thread ----

// Serves the calling thread's channels: its side channels without waiting, then its router channel,
// waiting up to the timeout for its first message. Each message goes to the handler of its node;
// invalid or unaddressed entries are dropped (the rest of that channel waits for the next poll).
// Nothing to do on a thread without a router. Must not be called from a handler. Returns the number
// of messages from other threads it served (router channel and replies; not what this thread's
// nodes sent each other), so a caller knows whether input came before its own wait.
u32 msg_poll(s64 timeout, TimeUnit unit);
// For the calling thread's polls from now on: with `between`, what a message from the router channel
// makes this thread's nodes send each other (an event a node relays to a subscriber of the same
// thread) is served right after that message, not at the start of the next poll, so that a burst
// of messages goes on as a stream of events rather than one burst after the queue. Off by default.
void msg_serve_own_between(bool between);
// For the calling thread's polls from now on: the router channel is served for at most about this
// long per poll (the message during which the time ran out is finished; the rest waits for the next
// poll), so a thread that has other inputs to serve between polls gets to them during a burst. 0 (the
// default): until the channel is empty.
void msg_set_poll_budget(s64 value, TimeUnit unit);
// For the calling thread's polls from now on: the router channel's service also ends once this
// moment (time_ticks) has passed, whatever is left of the poll's own budget; a poll begun after it
// still serves the waiting replies and one message of the queue. 0 (the default): no such moment.
// Polls that share one budget (the several polls of a loop's turn) set it once for all of them.
void msg_set_poll_deadline(u64 ticks);
// For the calling thread (which has attached a node): with `first`, a reply another thread sends to
// one of its nodes goes before the messages queued in its router channel: a poll serves waiting
// replies first and again after each message of the queue. Replies keep their order among
// themselves, as do the other messages; only a reply passes messages sent before it. It wakes a
// wait announced by msg_wait_begin; msg_poll's own wait ends at the next router message or its
// timeout. False when the thread has no router or the replies' channel cannot be made. Off by
// default.
bool msg_serve_replies_first(bool first);
// True once an end-of-messages entry heads the calling thread's router channel; stays true.
bool msg_quit_requested();
// Waiting for messages together with other inputs (sockets, descriptors) in one poll:
// - msg_wake_fd: the calling thread's wake descriptor, readable when a message reaches its router
//   channel during an announced wait; -1 while the thread has no router (nothing attached yet).
// - msg_wait_begin: announces the wait; false when a message (or end-of-messages) waits already in
//   one of the thread's channels, so the caller serves it with msg_poll instead of waiting. A true
//   result is paired with msg_wait_end once the poll has returned.
int msg_wake_fd();
bool msg_wait_begin();
void msg_wait_end();
// Asks the thread where node `id` is attached to stop: writes an end-of-messages entry into its
// router channel. Messages sent after it are never delivered. False when the id is not attached or
// the write fails.
bool msg_send_eom(u32 id);

} // namespace qm
