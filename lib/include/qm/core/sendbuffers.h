#pragma once
// A pool of memory for large outgoing messages. A message is copied once into a lent buffer that
// the transport sends as it is and gives back once the bytes have left; the next large message takes
// the buffer again. Memory written once is used again, so a stream of large messages (photo chunks)
// does not pay for fresh pages on every message.
// - Thread-safe: buffers are lent on the sending thread and may come back on any thread (a ZeroMQ
//   I/O thread). The pool lives until its owner releases it and every lent buffer has come back.
// - Capacities are whole MiB, so messages of nearby sizes share buffers; at most `keepIdle` buffers
//   are kept while not lent.

#include "qm/core/base.h"

namespace qm {

struct sendbuffers_t;
struct sendbuffer_t;

// A pool for messages of at least `minBytes` bytes; null when out of memory.
sendbuffers_t* sendbuffers_create(u64 minBytes, u32 keepIdle);
// The owner is done with the pool: idle buffers are freed now, lent ones when they come back. Null
// is ignored.
void sendbuffers_release(sendbuffers_t* pool);

// Lends a buffer holding a copy of `size` bytes; `*data` is where the copy starts. Null (nothing
// lent) when the message is smaller than the pool's size or no memory is left: the caller sends
// the message the usual way.
sendbuffer_t* sendbuffers_lend_copy(sendbuffers_t* pool, const void* bytes, u64 size, void** data);
// Lends a buffer of at least `size` bytes to be filled by the caller (memory used before keeps what
// it held); null as for sendbuffers_lend_copy.
sendbuffer_t* sendbuffers_lend(sendbuffers_t* pool, u64 size, void** data);
// Gives a lent buffer back, from any thread. Has the form of ZeroMQ's free function, so it can be
// handed to zmq_msg_init_data with the buffer as hint.
void sendbuffers_give_back(void* data, void* buffer);

// Frees the idle buffers when no buffer was lent since the previous call. Called periodically, it
// gives back the memory held after a burst of large messages once they stop.
void sendbuffers_trim_unused(sendbuffers_t* pool);

// Buffers kept while not lent / lent and not back yet.
u32 sendbuffers_num_idle(const sendbuffers_t* pool);
u32 sendbuffers_num_lent(const sendbuffers_t* pool);

} // namespace qm
