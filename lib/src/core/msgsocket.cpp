// Message sockets: endpoints whose messages leave the process through a send function, and the
// forwarding of received messages into the process.
#include "msgnode_internal.h"

#include "qm/core/array.h"
#include "qm/core/log.h"
#include "qm/core/msgnames.h"
#include "qm/core/string.h"

namespace qm {

// ---- life cycle ----

void msgsocket_init(msgsocket_t& obj) {
    obj = msgsocket_t{};
    // The id is drawn once here and no function below changes it. It is the key in
    // attached_sockets, the subscriber id and the source id of forwarded messages, so the socket
    // stays the same endpoint across a detach and a later attach.
    obj.id = msg_next_endpoint_id();
    array_init(obj.allowed_destinations);
    array_init(obj.allowed_msg_ids);
    QM_ASSERT(obj.id != 0);
}

void msgsocket_term(msgsocket_t& obj) {
    // All subscriptions must be given up and the socket detached first. The second check sees only
    // the calling thread's map, so it proves nothing about an attachment made on another thread.
    QM_ASSERT(obj.num_subscriptions == 0);
    QM_ASSERT(msgsocket_is_attached(obj) == false);
    array_term(obj.allowed_destinations);
    array_term(obj.allowed_msg_ids);
}

bool msgsocket_attach(msgsocket_t& obj, msgsocket_send_fn function, void* userctx) {
    QM_ASSERT(function != nullptr);
    QM_ASSERT(obj.socket == nullptr);
    QM_ASSERT(obj.userctx == nullptr);
    QM_ASSERT(obj.id != 0);
    if (!function || obj.socket || obj.id == 0) return false;
    msgtls_t* m = msg_tls();
    if (!m) return false;
    std::lock_guard lock(msg_attach_lock());
    if (!msg_router_init(*m)) return false;
    // emplace refuses an id that is already in the map. The fields change only after it succeeds,
    // so a failed attach leaves session, socket and userctx as they were. Session goes up by one
    // per successful attach and detach does not lower it.
    if (!m->attached_sockets.emplace(obj.id, &obj).second) return false;
    obj.session++;
    obj.socket = function;
    obj.userctx = userctx;
    return true;
}

void msgsocket_detach(msgsocket_t& obj) {
    obj.socket = nullptr;
    obj.userctx = nullptr;
    msgtls_t* m = msg_tls_peek();
    std::lock_guard lock(msg_attach_lock());
    // Only the calling thread's map is searched, so detach has to run on the thread that attached.
    // Otherwise nothing is erased, count is 0 and the assertion fails.
    const u64 count = m ? m->attached_sockets.erase(obj.id) : 0;
    QM_ASSERT(count == 1);
}

// ---- queries ----

u32 msgsocket_id(const msgsocket_t& obj) {
    return obj.id;
}

u32 msgsocket_session(const msgsocket_t& obj) {
    return obj.session;
}

bool msgsocket_is_attached(const msgsocket_t& obj) {
    msgtls_t* m = msg_tls_peek();
    if (!m) return false;
    auto it = m->attached_sockets.find(obj.id);
    // The address is compared as well as the id, so a copy of an attached socket, which carries
    // the same id, does not count as attached.
    return it != m->attached_sockets.end() && it->second == &obj;
}

// ---- subscriptions ----

bool msgsocket_subscribe(msgsocket_t& obj, u32 target_id) {
    if (!msg_event_subscribe(target_id, obj.id)) return false;
    // Counted only after success, so that msgsocket_term can require zero.
    obj.num_subscriptions++;
    return true;
}

bool msgsocket_unsubscribe(msgsocket_t& obj, u32 target_id) {
    if (!msg_event_unsubscribe(target_id, obj.id)) return false;
    obj.num_subscriptions--;
    return true;
}

// ---- forwarding ----

bool msgsocket_allow_destination(msgsocket_t& obj, u32 dst_id) {
    if (array_find(obj.allowed_destinations, dst_id, nullptr)) return true;
    return array_insort(obj.allowed_destinations, dst_id);
}

bool msgsocket_allow_msg_id(msgsocket_t& obj, u16 msg_id) {
    if (array_find(obj.allowed_msg_ids, msg_id, nullptr)) return true;
    return array_insort(obj.allowed_msg_ids, msg_id);
}

bool msgsocket_forward(msgsocket_t& obj, u32 dst_id, msg_t* msg) {
    QM_ASSERT(msg != nullptr);
    if (!msg) return false;
    const u16 id = msg_id(msg);
    if (!msgsocket_is_attached(obj)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Message,
                   "msgsocket %u: not attached on this thread, message %hu to %u not forwarded", obj.id, id,
                   dst_id);
        return false;
    }
    // An empty list lets everything through, so the first entry added turns it into a restriction:
    // with only 7 allowed, a message to 8 is refused. Destination and message id must both pass.
    const bool destination_ok =
        array_is_empty(obj.allowed_destinations) || array_find(obj.allowed_destinations, dst_id, nullptr);
    const bool id_ok = array_is_empty(obj.allowed_msg_ids) || array_find(obj.allowed_msg_ids, id, nullptr);
    if (!destination_ok || !id_ok) {
        const string_t& name = msg_id_name(id);
        if (string_not_empty(name))
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Message,
                       "msgsocket %u: refused message %s from %u to %u", obj.id, string_cstr(name),
                       msg_src(msg), dst_id);
        else
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Message,
                       "msgsocket %u: refused message %hu from %u to %u", obj.id, id, msg_src(msg), dst_id);
        return false;
    }
    // The message is changed in place: its source becomes this socket. The refusal log above
    // therefore has to read msg_src before this point.
    msghdr_store(msg, offsetof(msg_t, src_id), obj.id);
    return msg_send(dst_id, msg, true);
}

namespace {

// The message being handled inside msgsocket_forward_keepable on this thread, and how to keep it.
struct keepable_t {
    const msg_t* msg = nullptr;
    msgsocket_keep_fn keep = nullptr;
    void* userctx = nullptr;
};
thread_local keepable_t t_keepable{};

} // namespace

bool msgsocket_forward_keepable(msgsocket_t& obj, u32 dst_id, msg_t* msg, msgsocket_keep_fn keep,
                                void* userctx) {
    // The previous entry is put back after the call, so a nested forward on this thread does not
    // lose the outer message, and msg can no longer be kept through this entry once the call has
    // returned.
    const keepable_t outer = t_keepable;
    t_keepable = keepable_t{msg, keep, userctx};
    const bool sent = msgsocket_forward(obj, dst_id, msg);
    t_keepable = outer;
    return sent;
}

msgkept_t msg_keep_received(const msg_t* msg, const void* part, u64 size) {
    const keepable_t& current = t_keepable;
    if (!msg || msg != current.msg || !current.keep) return msgkept_t{};
    const u8* start = reinterpret_cast<const u8*>(msg);
    const u8* at = static_cast<const u8*>(part);
    const u64 num_bytes = msghdr_load(msg, offsetof(msg_t, num_bytes));
    // Subtracting the offset, rather than adding size to it, avoids overflow for a huge size. In a
    // 100-byte message a part at offset 40 may have up to 60 bytes; 61 is refused.
    if (!at || at < start || u64(at - start) > num_bytes || size > num_bytes - u64(at - start))
        return msgkept_t{};
    msgkept_t kept = current.keep(current.userctx);
    if (!kept.bytes || kept.size < num_bytes) {
        msgkept_release(kept);
        return msgkept_t{};
    }
    // Narrows the kept message to the part. Release goes through the handle, so moving bytes does
    // not disturb it.
    kept.bytes += at - start;
    kept.size = size;
    return kept;
}

void msgkept_release(msgkept_t& kept) {
    if (kept.release) kept.release(kept.handle);
    // Resetting also clears the release function, so a second call does nothing.
    kept = msgkept_t{};
}

bool msg_send_nack(const msgsocket_t& endpoint, const msg_t* request) {
    return msg_send_nack_from(endpoint.id, endpoint.session, request);
}

} // namespace qm
