// Routing of messages: sending to nodes and sockets, serving a thread's channels, end of messages.
#include "msgnode_internal.h"

#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/memory.h"
#include "qm/core/string.h"
#include "qm/core/time.h"

namespace qm {

namespace {

// Whether this thread's polls serve its side channels after each message of the router channel.
thread_local bool t_own_between = false;
// How long one poll serves the router channel at most, in ticks (0: until it is empty).
thread_local u64 t_router_budget = 0;
// The moment (time_ticks) after which a poll's service of the router channel ends whatever is left
// of its budget (0: none).
thread_local u64 t_router_deadline = 0;

void trace_sent(const msg_t* msg) {
    if ((msghdr_load(msg, offsetof(msg_t, flags)) & MSGFLAG_Untracked) != 0) return;
    if (!log_is_enabled(LOGLEVEL_Trace, LOGCATEGORY_Message)) return;
    const char* what = "sent event:\n";
    if (msg_type(msg) == MSGTYPE_Request)
        what = "sent request:\n";
    else if (msg_type(msg) == MSGTYPE_Reply)
        what = msg_is_nack(msg) ? "sent nack:\n" : "sent ack:\n";
    string_t text;
    string_init(text);
    string_append_cstr(text, what);
    msg_dump(msg, text);
    log_print_string(LOGLEVEL_Trace, LOGCATEGORY_Message, text);
    string_term(text);
}

// The side channel that takes the thread's messages to its own nodes: never the one being served.
channel_t& side_channel_for_writing(msgtls_t& m) {
    return m.channel_active == &m.side_a ? m.side_b : m.side_a;
}

u32 poll_channel(msgtls_t& m, channel_t& channel, s64 timeout, TimeUnit unit, bool sidesBetween = false,
                 u64 budgetEnd = 0);

// Serves what this thread's nodes sent each other, side A then side B.
void poll_side_channels(msgtls_t& m) {
    if (m.num_attached > 0 && !channel_is_empty(m.side_a)) poll_channel(m, m.side_a, 0, TimeUnit::Zero);
    if (m.num_attached > 0 && !channel_is_empty(m.side_b)) poll_channel(m, m.side_b, 0, TimeUnit::Zero);
}

// Serves the replies that go before the router channel's queue, if any wait; returns how many.
u32 poll_replies(msgtls_t& m, bool sidesBetween) {
    channel_t& replies = m.router->replies;
    if (m.num_attached > 0 && replies.impl && !channel_is_empty(replies))
        return poll_channel(m, replies, 0, TimeUnit::Zero, sidesBetween);
    return 0;
}

// Serves one channel until it is empty, headed by an end of messages, or headed by an entry that is
// not a message for a node of this thread (dropped; the rest waits for the next poll). With
// `sidesBetween`, what a message made this thread's nodes send each other (an event for the
// external API, say) is served right after that message, not after the whole queue. A budget end
// (time_ticks) stops the service after the message during which it passed. Returns the number of
// messages of this channel handed to their nodes, with the replies served between them.
u32 poll_channel(msgtls_t& m, channel_t& channel, s64 timeout, TimeUnit unit, bool sidesBetween,
                 u64 budgetEnd) {
    m.channel_active = &channel;
    bool first = true;
    u32 served = 0;
    while (m.num_attached > 0) {
        const void* bytes = nullptr;
        u64 num_bytes = 0;
        const bool got = first ? channel_read_wait(channel, &bytes, &num_bytes, timeout, unit)
                               : channel_read_lock(channel, &bytes, &num_bytes);
        first = false;
        if (!got) break;
        const msg_t* msg = msg_from_bytes(bytes, num_bytes);
        if (!msg) {
            channel_read_unlock(channel);
            break;
        }
        const bool whole = msg_num_bytes(msg) == num_bytes;
        QM_ASSERT_AS(whole, "msg->num_bytes == num_bytes");
        auto node = m.attached_nodes.find(msg_dst(msg));
        if (!whole || node == m.attached_nodes.end()) {
            channel_read_unlock(channel);
            break;
        }
        msgnode_deliver(*node->second, msg);
        channel_read_unlock(channel);
        ++served;
        if (sidesBetween) {
            poll_side_channels(m);
            m.channel_active = &channel;
        }
        // A reply that came while the queue was being served goes next, before the rest of it.
        if (&channel == &m.router->channel) {
            served += poll_replies(m, sidesBetween);
            m.channel_active = &channel;
        }
        if (budgetEnd != 0 && time_ticks() >= budgetEnd) break;
    }
    m.channel_active = nullptr;
    return served;
}

} // namespace

bool msg_send(u32 dst_id, msg_t* msg, bool deliver_locally, u32 channel_flags) {
    msghdr_store(msg, offsetof(msg_t, dst_id), dst_id);
    const u32 num_bytes = msghdr_load(msg, offsetof(msg_t, num_bytes));
    msgtls_t* m = msg_tls_peek();
    msgnode_t* own = nullptr;
    if (m) {
        auto it = m->attached_nodes.find(dst_id);
        if (it != m->attached_nodes.end()) own = it->second;
    }
    bool ok = false;
    if (own) {
        // A node of this thread: handled at once when asked, otherwise queued in a side channel, so
        // the thread never writes into the channel it may be reading.
        if (deliver_locally)
            ok = msgnode_deliver(*own, msg);
        else
            ok = channel_write(side_channel_for_writing(*m), channel_flags, msg, num_bytes);
    } else if (msgrouter_t* router = msg_router_acquire(dst_id)) {
        if (msghdr_load(msg, offsetof(msg_t, msg_type)) == MSGTYPE_Reply &&
            router->replies_first.load(std::memory_order_acquire)) {
            // The reader watches its router channel's wake-up: a reply wakes it there too.
            ok = channel_write(router->replies, channel_flags, msg, num_bytes);
            if (ok) channel_wake(router->channel);
        } else {
            ok = channel_write(router->channel, channel_flags, msg, num_bytes);
        }
        msg_router_release(router);
    } else {
        // A socket is reachable only from the thread that attached it.
        if (!m) return false;
        auto it = m->attached_sockets.find(dst_id);
        if (it == m->attached_sockets.end()) return false;
        msgsocket_t& socket = *it->second;
        msghdr_store(msg, offsetof(msg_t, src_session), socket.session);
        QM_ASSERT_AS(socket.socket != nullptr, "socket->socket != nullptr");
        ok = socket.socket && socket.socket(socket, msg, socket.userctx);
    }
    if (!ok) return false;
    memory_stat_add(MEMSTAT_Messages, 1);
    memory_stat_add(MEMSTAT_MessageBytes, num_bytes);
    trace_sent(msg);
    return true;
}

u32 msg_poll(s64 timeout, TimeUnit unit) {
    msgtls_t* m = msg_tls_peek();
    if (!m) return 0;
    QM_ASSERT_AS(m->channel_active == nullptr, "tls.channel_active == nullptr");
    if (m->channel_active || !m->router) return 0;
    // Without an attached node the channels have no reader: nothing to serve.
    u32 served = poll_replies(*m, t_own_between);
    if (m->num_attached > 0) poll_channel(*m, m->side_a, 0, TimeUnit::Zero);
    if (m->num_attached > 0) poll_channel(*m, m->side_b, 0, TimeUnit::Zero);
    u64 budgetEnd = t_router_budget != 0 ? time_ticks() + t_router_budget : 0;
    if (t_router_deadline != 0 && (budgetEnd == 0 || t_router_deadline < budgetEnd))
        budgetEnd = t_router_deadline;
    if (m->num_attached > 0)
        served += poll_channel(*m, m->router->channel, timeout, unit, t_own_between, budgetEnd);
    return served;
}

void msg_serve_own_between(bool between) {
    t_own_between = between;
}

bool msg_serve_replies_first(bool first) {
    msgtls_t* m = msg_tls_peek();
    if (!m || !m->router) return false;
    msgrouter_t& router = *m->router;
    if (first && !router.replies.impl) {
        if (!channel_create(router.replies)) return false;
        if (m->num_attached > 0) channel_attach(router.replies);
    }
    router.replies_first.store(first, std::memory_order_release);
    return true;
}

void msg_set_poll_budget(s64 value, TimeUnit unit) {
    t_router_budget = value > 0 ? time_to_ticks(value, unit) : 0;
}

void msg_set_poll_deadline(u64 ticks) {
    t_router_deadline = ticks;
}

int msg_wake_fd() {
    msgtls_t* m = msg_tls_peek();
    if (!m || !m->router) return -1;
    return channel_wake_fd(m->router->channel);
}

bool msg_wait_begin() {
    msgtls_t* m = msg_tls_peek();
    if (!m || !m->router || m->num_attached == 0) return true;
    // Messages between nodes of this thread wait in the side channels, which publish no wake-up.
    if (!channel_is_empty(m->side_a) || !channel_is_empty(m->side_b)) return false;
    // A reply written after this look wakes the router channel's wait; one written before it is
    // seen by the second look, made once the wait is announced.
    if (!channel_is_empty(m->router->replies)) return false;
    if (!channel_wait_begin(m->router->channel)) return false;
    if (channel_is_empty(m->router->replies)) return true;
    channel_wait_end(m->router->channel);
    return false;
}

void msg_wait_end() {
    msgtls_t* m = msg_tls_peek();
    if (!m || !m->router) return;
    channel_wait_end(m->router->channel);
}

bool msg_quit_requested() {
    msgtls_t* m = msg_tls_peek();
    return m && m->router && channel_is_eom(m->router->channel);
}

bool msg_send_eom(u32 id) {
    msgrouter_t* router = msg_router_acquire(id);
    if (!router) return false;
    log_printf(LOGLEVEL_Trace, LOGCATEGORY_Message, "sent EOM: %u", id);
    const bool ok = channel_write_eom(router->channel);
    msg_router_release(router);
    return ok;
}

} // namespace qm
