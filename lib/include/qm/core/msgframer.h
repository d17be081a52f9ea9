#pragma once
// The message framer: cuts received bytes into whole messages. Bytes are appended with the
// lock/unlock pair (read the socket or datagram straight into the framer); msgframer_next hands out
// each complete message with a plausible header, in place.
// - A framer belongs to one thread. A zero-initialised framer is empty; msgframer_init sets the
//   buffer's tag "mfr" and BUFFERFLAG_Grow.
// - The framer never repairs input: incomplete and invalid bytes look the same (msgframer_next gives
//   null and keeps its place); the caller decides when to clear. A message handed out has passed the
//   header checks of msg_from_bytes only: check it with msg_is_valid before reading its fields.

#include "qm/core/base.h"

namespace qm {

struct msg_t;

struct msgframer_t {
    buffer_t buffer{};  // received bytes
    u64 offset = 0;     // bytes at the front already handed out as messages
    u64 num_locked = 0; // bytes the last lock made room for, not yet committed
};

// ---- life cycle ----

void msgframer_init(msgframer_t& obj);
void msgframer_term(msgframer_t& obj);
// Empties the buffer; offset 0.
void msgframer_clear(msgframer_t& obj);

// ---- receiving ----

// Drops the bytes already handed out and makes room for `count` more at the end; *out is where to
// write them. Messages handed out before are invalid from here on. False with *out null when no room
// can be made (the bytes not yet handed out stay).
bool msgframer_lock(msgframer_t& obj, u64 count, u8** out);
// Commits `count` bytes written since the lock (at most the count locked).
void msgframer_unlock(msgframer_t& obj, u64 count);
// The next complete message with a plausible header, pointing into the buffer (valid until the next
// lock or clear), or null. Logs the message at Trace (Message category) unless it is untracked: the
// whole dump when its tree passes validation, else the header lines alone.
msg_t* msgframer_next(msgframer_t& obj);

} // namespace qm
