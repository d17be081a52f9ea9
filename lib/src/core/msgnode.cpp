// Message nodes: life cycle, attach and detach, the request/reply bookkeeping, events and
// subscriptions.
#include "msgnode_internal.h"

#include "qm/core/array.h"
#include "qm/core/log.h"
#include "qm/core/logtext.h"
#include "qm/core/memory.h"
#include "qm/core/string.h"

#include <chrono>
#include <cstdio>
#include <string_view>

namespace qm {

namespace {

// Runs message endpoints: their attachment to a thread's channel, and the requests, replies and
// events that pass through them. msgnode_attach starts a new session, and msgnode_deliver books
// each incoming message before it calls the handler. A tracked request leaves a header copy in
// outstanding_requests at its sender and in outstanding_replies at its receiver; the matching
// reply removes it, and detaching logs the rest. Attach state shared between threads changes under
// msg_attach_lock, but a node's lists and counters are used without a lock, so a node must not be
// used by two threads at once.
constexpr std::size_t OFF_SEQ = offsetof(msg_t, seq_num);
constexpr std::size_t OFF_USER = offsetof(msg_t, user_id);
constexpr std::size_t OFF_TYPE = offsetof(msg_t, msg_type);
constexpr std::size_t OFF_FLAGS = offsetof(msg_t, flags);
constexpr std::size_t OFF_SRC = offsetof(msg_t, src_id);
constexpr std::size_t OFF_SRC_SESSION = offsetof(msg_t, src_session);
constexpr std::size_t OFF_DST = offsetof(msg_t, dst_id);
constexpr std::size_t OFF_DST_SESSION = offsetof(msg_t, dst_session);

// The flag keeps a request out of both outstanding lists. For replies its effect depends on the
// direction, see msgnode_accept_reply.
bool is_untracked(const msg_t* msg) {
    return (msghdr_load(msg, OFF_FLAGS) & MSGFLAG_Untracked) != 0;
}

// Appends a copy of the 64-byte header of `msg`.
bool record_header(array_t<msg_t>& list, const msg_t* msg) {
    msg_t header;
    std::memcpy(&header, msg, sizeof(msg_t));
    // False means no record was made; msgnode_send_request then gives up before sending.
    return array_append(list, header);
}

// Logs what a detaching node leaves behind, one Warning text with the dump of each header, and
// forgets it.
void report_leftovers(u32 id, array_t<msg_t>& list, const char* what) {
    // Takes the list by reference and empties it at the end, so a node that attaches again starts
    // without records of its earlier session.
    const u64 count = array_size(list);
    if (count == 0) return;
    string_t text;
    string_init(text);
    string_append_format(text, "msgnode detached with outstanding %s: %u (%zu messages)", what, id,
                         size_t(count));
    for (u64 i = 0; i < count; ++i) {
        // Only the 64 header bytes were kept: the dump reads them as a header-only message, so it
        // never follows the data offset of a message that carried fields past the copy.
        msg_t header = array_get(list, i);
        header.data_offset = 0;
        header.num_bytes = sizeof(msg_t);
        string_append_char(text, '\n');
        msg_dump(&header, text);
    }
    log_print_string(LOGLEVEL_Warning, LOGCATEGORY_Message, text);
    string_term(text);
    array_clear(list);
}

// A channel that is not empty but has reached eom holds nothing that would be lost, so it does not
// count.
bool channel_has_pending(const channel_t& channel) {
    return !channel_is_empty(channel) && !channel_is_eom(channel);
}

// A 64-byte header-only message with the given msg id.
void header_only(msg_t& msg, u16 msg_id) {
    // Zeroing first leaves flags and data_offset at 0 and keeps stale stack bytes out of the
    // header that is sent.
    std::memset(&msg, 0, sizeof(msg));
    msg.marker = MSG_MARKER;
    msg.num_bytes = sizeof(msg_t);
    msg.msg_id = msg_id;
}

} // namespace

// ---- life cycle ----

void msgnode_init(msgnode_t& obj) {
    obj = msgnode_t{};
    // The id is drawn once and survives detaching: a node that attaches again keeps its id and
    // changes only its session.
    obj.id = msg_next_endpoint_id();
    array_init(obj.subscribers);
    array_init(obj.outstanding_requests);
    array_init(obj.outstanding_replies);
    QM_ASSERT(obj.id != 0);
}

// The node must be detached and have given up its subscriptions first. Subscriptions are stored
// under its id outside the node, and nothing here removes them.
void msgnode_term(msgnode_t& obj) {
    QM_ASSERT(obj.channel == nullptr);
    QM_ASSERT(obj.num_subscriptions == 0);
    array_term(obj.subscribers);
    array_term(obj.outstanding_requests);
    array_term(obj.outstanding_replies);
    obj.subscribers_stamp = 0;
    memory_free(obj.unanswered);
    obj.unanswered = nullptr;
}

// Attaches the node to the calling thread, whose router channel it shares with the other nodes
// attached there. On failure the node's own fields are unchanged.
bool msgnode_attach(msgnode_t& obj, msghandler_fn handler, void* userctx) {
    QM_ASSERT(obj.channel == nullptr);
    QM_ASSERT(obj.handler == nullptr);
    QM_ASSERT(obj.userctx == nullptr);
    QM_ASSERT(obj.id != 0);
    if (obj.channel || obj.id == 0) return false;
    msgtls_t* m = msg_tls();
    if (!m) return false;

    // Held to the end, so a thread in msgnode_wait_attached sees the id in the channel map only
    // when the attach is complete.
    std::lock_guard lock(msg_attach_lock());
    if (!msg_router_init(*m)) return false;
    // An id already attached on this thread is refused here, before the shared map is touched.
    if (!m->attached_nodes.emplace(obj.id, &obj).second) return false;
    if (!msg_channel_map_insert(obj.id, m->router)) {
        // Undoes the thread's own entry, so that the local table and the shared map keep naming
        // the same nodes.
        m->attached_nodes.erase(obj.id);
        return false;
    }
    // The channels belong to the thread, not to the node, so only the first node attaches them and
    // only the last one to leave detaches them.
    if (++m->num_attached == 1) {
        channel_attach(m->router->channel);
        if (m->router->replies.impl) channel_attach(m->router->replies);
        channel_attach(m->side_a);
        channel_attach(m->side_b);
    }
    // Requests carry this number as src_session and replies return it as dst_session, which tells
    // an earlier attachment of the same id from this one.
    obj.session++;
    obj.channel = &m->router->channel;
    obj.handler = handler;
    obj.userctx = userctx;
    msg_attach_cond().notify_all();
    return true;
}

// Must run on the thread that attached the node, since the count and the node table are taken from
// the calling thread. A node that is not attached is left alone, so a second call does nothing.
void msgnode_detach(msgnode_t& obj) {
    if (!obj.channel) return;
    msgtls_t* m = msg_tls_peek();
    bool pending = false;
    {
        std::lock_guard lock(msg_attach_lock());
        obj.channel = nullptr;
        obj.handler = nullptr;
        obj.userctx = nullptr;
        const bool counted = m && m->num_attached > 0;
        QM_ASSERT_AS(counted, "tls.num_attached > 0");
        if (counted && --m->num_attached == 0) {
            channel_detach(m->router->channel);
            if (m->router->replies.impl) channel_detach(m->router->replies);
            channel_detach(m->side_a);
            channel_detach(m->side_b);
            // Looked at only when the last node leaves; while others remain, the messages still
            // have a thread that reads them.
            pending = channel_has_pending(m->router->channel) || channel_has_pending(m->router->replies) ||
                      channel_has_pending(m->side_a) || channel_has_pending(m->side_b);
        }
        const u64 local = m ? m->attached_nodes.erase(obj.id) : 0;
        QM_ASSERT_AS(local == 1, "count == 1");
        const bool mapped = msg_channel_map_erase(obj.id);
        QM_ASSERT_AS(mapped, "count == 1");
        msg_attach_cond().notify_all();
    }
    // All logging waits until the lock is released, so that other threads can attach and detach
    // meanwhile.
    if (pending) log_print(LOGLEVEL_Warning, LOGCATEGORY_Message, "channel detached with pending messages");
    report_leftovers(obj.id, obj.outstanding_requests, "requests");
    report_leftovers(obj.id, obj.outstanding_replies, "replies");
}

// Returns nothing, so a caller with a limit cannot tell from the call whether the node attached or
// the time ran out.
void msgnode_wait_attached(u32 id, s64 timeout, TimeUnit unit) {
    std::unique_lock lock(msg_attach_lock());
    // Tested under the lock before sleeping and after each wake-up, so a node already attached
    // causes no wait and a wake-up for another node does not end it.
    auto attached = [id]() { return msg_channel_map_contains(id); };
    if (unit == TimeUnit::Infinite) {
        msg_attach_cond().wait(lock, attached);
        return;
    }
    const s64 us = time_convert(timeout, unit, TimeUnit::Microseconds);
    // A limit of zero or less returns at once, without looking at the map.
    if (us <= 0) return;
    msg_attach_cond().wait_for(lock, std::chrono::microseconds(us), attached);
}

void msgnode_wait_attached(const msgnode_t& obj, s64 timeout, TimeUnit unit) {
    msgnode_wait_attached(obj.id, timeout, unit);
}

// ---- queries ----

u32 msgnode_id(const msgnode_t& obj) {
    return obj.id;
}

// Counts only tracked requests this node sent; replies it still owes to others are not included.
u64 msgnode_num_outstanding(const msgnode_t& obj) {
    return array_size(obj.outstanding_requests);
}

u64 msgnode_forget_requests_to(msgnode_t& obj, u32 dst_id) {
    u64 forgotten = 0;
    // Runs from the end so that removing an entry does not move one that is still to be checked. A
    // tracked reply that arrives later for a forgotten request is dropped as unanswered.
    for (u64 i = array_size(obj.outstanding_requests); i-- > 0;) {
        if (array_get(obj.outstanding_requests, i).dst_id != dst_id) continue;
        array_remove(obj.outstanding_requests, i, 1);
        forgotten++;
    }
    return forgotten;
}

const array_t<u32>& msgnode_subscribers(msgnode_t& obj) {
    // The node's copy is refreshed only when the stamp has moved since the last copy, so sending
    // many events does not copy the list each time.
    if (obj.subscribers_stamp != msg_event_stamp())
        msg_event_copy(obj.id, obj.subscribers, &obj.subscribers_stamp);
    return obj.subscribers;
}

u32 msgchannel_num_attached() {
    msgtls_t* m = msg_tls_peek();
    // The peek can yield null, which counts as a thread with no attached nodes.
    return m ? m->num_attached : 0;
}

// ---- bookkeeping ----

void msgnode_accept_request(msgnode_t& obj, const msg_t* msg, bool sent) {
    if (is_untracked(msg)) return;
    QM_ASSERT(msg_type(msg) == MSGTYPE_Request);
    QM_ASSERT(msg_src(msg) == obj.id || msg_dst(msg) == obj.id);
    if (msg_type(msg) != MSGTYPE_Request) return;
    // The same request is booked at both ends: the sender waits for a reply, the receiver owes
    // one.
    record_header(sent ? obj.outstanding_requests : obj.outstanding_replies, msg);
}

// True means the reply may go on. For a received reply, false makes msgnode_deliver drop it before
// the handler sees it.
bool msgnode_accept_reply(msgnode_t& obj, const msg_t* msg, bool sent) {
    const bool untracked = is_untracked(msg);
    if (untracked && sent) return true;
    QM_ASSERT(msg_type(msg) == MSGTYPE_Reply);
    if (msg_type(msg) != MSGTYPE_Reply) return false;
    const u32 seq = msg_seq_num(msg);
    const u32 user = msg_user_id(msg);
    const u16 id = msg_id(msg);
    if (sent) {
        // An owed reply is cleared only by a reply to the node that asked, in that session.
        const u32 dst = msg_dst(msg);
        const u32 dst_session = msg_dst_session(msg);
        const array_t<msg_t>& owed_list = obj.outstanding_replies;
        const u64 count = array_size(owed_list);
        for (u64 i = 0; i < count; ++i) {
            const msg_t& owed = array_get(owed_list, i);
            // Source and destination cross over: the reply's destination is compared with the
            // source of the recorded request.
            if (owed.seq_num == seq && owed.src_id == dst && owed.src_session == dst_session &&
                owed.user_id == user && owed.msg_id == id) {
                array_remove(obj.outstanding_replies, i, 1);
                return true;
            }
        }
        return false;
    }
    // A reply settles a request only when it comes from the node the request went to and repeats
    // its message id, sequence number and user id. The untracked flag does not skip that: a reply
    // that answers a recorded request settles it; one that answers none passes on as the answer to
    // an untracked request, which is never recorded (its receiver matches it, when it cares).
    const u32 src = msg_src(msg);
    const array_t<msg_t>& requests = obj.outstanding_requests;
    const u64 count = array_size(requests);
    // With a recorded request to node 9 of seq 4, user 2 and id 30, a reply from 9 repeating those
    // three values removes it. The same reply from node 8, or a second one from 9, finds no match.
    for (u64 i = 0; i < count; ++i) {
        const msg_t& request = array_get(requests, i);
        if (request.seq_num == seq && request.dst_id == src && request.user_id == user &&
            request.msg_id == id) {
            array_remove(obj.outstanding_requests, i, 1);
            return true;
        }
    }
    if (untracked) return true;
    // A sender that keeps answering nothing (a peer behind a node's socket) writes one line a minute.
    // The record is the node's: it goes with the node instead of outliving it in the process.
    if (!obj.unanswered) obj.unanswered = memory_new<logthrottle_t>(make_tag("thr"), 0);
    char sender[32];
    // The throttle key names node and sender, as in "msgnode 7 from 12", so a noisy sender does
    // not silence the line about another one.
    std::snprintf(sender, sizeof(sender), "msgnode %u from %u", obj.id, src);
    if (!obj.unanswered || logthrottle_pass(*obj.unanswered, std::string_view(sender), LOGCATEGORY_Message,
                                            "dropped replies that answer no outstanding request"))
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Message,
                   "msgnode %u: dropped reply that answers no outstanding request (msg_id %hu, seq_num %u, "
                   "user_id %u, src_id %u)",
                   obj.id, msg_id(msg), seq, user, src);
    return false;
}

// Books the message first and calls the handler last, so a handler can answer a request at once
// and find the owed entry that its reply clears.
bool msgnode_deliver(msgnode_t& obj, const msg_t* msg) {
    switch (msg_type(msg)) {
    case MSGTYPE_Request:
        obj.num_requests_received++;
        msgnode_accept_request(obj, msg, false);
        break;
    case MSGTYPE_Reply:
        if (!msgnode_accept_reply(obj, msg, false)) return false;
        obj.num_replies_received++;
        break;
    // Every type other than request and reply is counted and handed on as an event.
    default:
        obj.num_events_received++;
        break;
    }
    QM_ASSERT(obj.handler != nullptr);
    if (!obj.handler) return false;
    obj.handler(obj, msg, obj.userctx);
    return true;
}

// ---- requests, replies and events ----

bool msgnode_send_request(msgnode_t& obj, u32 dst_id, u32 user_id, msg_t* request) {
    // The id must be set by the caller; the other header fields used for routing and matching are
    // written here over whatever they held.
    QM_ASSERT_AS(request != nullptr && msg_id(request) != 0, "request->msg_id != 0");
    if (!request || msg_id(request) == 0) return false;
    // The sequence number is the count of requests sent so far, so the first request carries 0.
    // Untracked requests use up numbers too.
    const u32 seq = obj.num_requests_sent;
    msghdr_store(request, OFF_SEQ, seq);
    msghdr_store(request, OFF_USER, user_id);
    msghdr_store(request, OFF_TYPE, MSGTYPE_Request);
    msghdr_store(request, OFF_SRC, obj.id);
    msghdr_store(request, OFF_SRC_SESSION, obj.session);
    msghdr_store(request, OFF_DST, dst_id);
    msghdr_store(request, OFF_DST_SESSION, 0);
    // Recorded before it leaves: a send function may bring the reply back before it returns.
    const bool tracked = !is_untracked(request);
    const u64 recorded = array_size(obj.outstanding_requests);
    if (tracked && !record_header(obj.outstanding_requests, request)) return false;
    // Advanced before the send because a handler run from within msg_send may send another
    // request, which needs a number of its own.
    obj.num_requests_sent = seq + 1;
    if (msg_send(dst_id, request, false)) return true;

    // A request that did not leave must not stay listed as waiting for a reply, so the number and
    // the record are both taken back.
    obj.num_requests_sent = seq;
    if (tracked && array_size(obj.outstanding_requests) > recorded) {
        // The record is the last one with this sequence number and destination.
        const array_t<msg_t>& requests = obj.outstanding_requests;
        for (u64 i = array_size(requests); i-- > recorded;) {
            const msg_t& entry = array_get(requests, i);
            if (entry.seq_num == seq && entry.dst_id == dst_id) {
                array_remove(obj.outstanding_requests, i, 1);
                break;
            }
        }
    }
    return false;
}

// A null reply stands for a header-only answer with the request's id. The request is read only
// through its header, so a kept header copy is enough.
bool msgnode_reply(msgnode_t& obj, const msg_t* request, msg_t* reply, bool ack) {
    QM_ASSERT(request != nullptr);
    if (!request) return false;
    if (msg_type(request) != MSGTYPE_Request) {
        // Only an ack to a non-request trips the assertion; a nack to an event or a reply is
        // refused quietly.
        QM_ASSERT_AS(ack == false, "request->msg_type == MSGTYPE_Request || ack == false");
        return false;
    }
    msg_t empty;
    if (reply) {
        QM_ASSERT_AS(msg_id(reply) == msg_id(request), "request->msg_id == reply->msg_id");
        if (msg_id(reply) != msg_id(request)) return false;
    } else {
        header_only(empty, msg_id(request));
        reply = &empty;
    }
    // Flags already set on the reply are kept, and bits are only added. Passing ack as true
    // therefore does not remove a nack flag the caller left in.
    u32 flags = msghdr_load(reply, OFF_FLAGS);
    if (!ack) flags |= MSGFLAG_Nack;
    // The requester keeps no record of an untracked request, so a tracked answer would be dropped.
    if (is_untracked(request)) flags |= MSGFLAG_Untracked;
    msghdr_store(reply, OFF_FLAGS, flags);
    msghdr_store(reply, OFF_SEQ, msg_seq_num(request));
    msghdr_store(reply, OFF_USER, msg_user_id(request));
    msghdr_store(reply, OFF_TYPE, MSGTYPE_Reply);
    msghdr_store(reply, OFF_SRC, obj.id);
    msghdr_store(reply, OFF_SRC_SESSION, obj.session);
    msghdr_store(reply, OFF_DST_SESSION, msg_src_session(request));
    // After a failed send the request remains in outstanding_replies, so it is still owed and
    // shows up when the node detaches.
    if (!msg_send(msg_src(request), reply, false)) return false;
    obj.num_replies_sent++;
    msgnode_accept_reply(obj, reply, true);
    return true;
}

bool msgnode_send_ack(msgnode_t& obj, const msg_t* request, msg_t* reply) {
    return msgnode_reply(obj, request, reply, true);
}

bool msgnode_send_nack(msgnode_t& obj, const msg_t* request, msg_t* reply) {
    return msgnode_reply(obj, request, reply, false);
}

// Works from ids alone, without a node, so no reply counter moves and no owed entry is cleared. A
// node that has booked the request uses msgnode_send_nack instead.
bool msg_send_nack_from(u32 src_id, u32 src_session, const msg_t* request) {
    QM_ASSERT(request != nullptr);
    if (!request) return false;
    msg_t nack;
    header_only(nack, msg_id(request));
    nack.flags = MSGFLAG_Nack;
    nack.seq_num = msg_seq_num(request);
    nack.user_id = msg_user_id(request);
    nack.msg_type = MSGTYPE_Reply;
    nack.src_id = src_id;
    nack.src_session = src_session;
    nack.dst_session = msg_src_session(request);
    return msg_send(msg_src(request), &nack, false);
}

bool msg_send_nack(const msgnode_t& endpoint, const msg_t* request) {
    return msg_send_nack_from(endpoint.id, endpoint.session, request);
}

// Sends one event to every current subscriber and goes on past failed sends. The user id stays as
// the caller set it.
bool msgnode_send_event(msgnode_t& obj, msg_t* event, u32 channel_flags) {
    QM_ASSERT_AS(event != nullptr && msg_id(event) != 0, "event->msg_id != 0");
    if (!event || msg_id(event) == 0) return false;
    const array_t<u32>& subscribers = msgnode_subscribers(obj);
    // Stored once before the loop, so all subscribers see the same sequence number for this event.
    msghdr_store(event, OFF_SEQ, obj.num_events_sent);
    msghdr_store(event, OFF_TYPE, MSGTYPE_Event);
    msghdr_store(event, OFF_SRC, obj.id);
    msghdr_store(event, OFF_SRC_SESSION, obj.session);
    msghdr_store(event, OFF_DST_SESSION, 0);
    bool any = false, all = true;
    for (const u32 id : subscribers) {
        if (msg_send(id, event, false, channel_flags))
            any = true;
        else
            all = false;
    }
    // One event counts once however many receive it. With three subscribers and one failed send
    // the count rises by 1 and the result is false; with no subscribers it stays and the result is
    // true.
    if (any) obj.num_events_sent++;
    return all;
}

// Enters this node in the subscriber list kept for the target. Only a successful call is counted,
// and each needs its msgnode_unsubscribe before msgnode_term, which asserts that the count is back
// at 0.
bool msgnode_subscribe(msgnode_t& obj, u32 target_id) {
    if (!msg_event_subscribe(target_id, obj.id)) return false;
    obj.num_subscriptions++;
    return true;
}

bool msgnode_unsubscribe(msgnode_t& obj, u32 target_id) {
    if (!msg_event_unsubscribe(target_id, obj.id)) return false;
    obj.num_subscriptions--;
    return true;
}

} // namespace qm
