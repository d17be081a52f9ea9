#pragma once
// Channels: the queue through which any number of writer threads hand byte entries to one reader
// thread, in order, in rings of memory that grow (in 1 MiB steps) when they must.
// - The handle (channel_t) belongs to its owner; the body is made by channel_create and shared by
//   the writers and the attached reader until channel_destroy.
// - Each entry is a 32-byte marker followed by its payload, rounded up to whole 64-byte cache lines
//   (the ring starts on a line), so writers copying at once never share a line.
//   A writer copies its bytes into the ring once; the reader works on them in place between
//   channel_read_lock and channel_read_unlock. An end-of-messages (EOM) entry is never consumed:
//   it stays at the head.
// - Entries are read in the order their writers reserved room for them. Writers do not lock one
//   another out: a reservation is one atomic step, and a writer copies its bytes while others
//   reserve after it. The reader takes no lock.
// - Writes need an attached reader. A writer facing a full ring looks for room for a moment, then
//   sleeps until the reader makes room; when no room comes within a short wait it grows the ring
//   (up to CHANNEL_MAX_RING_BYTES, or four times the entry when that is larger) and, at that bound,
//   fails with an Error line. A ring that its writers keep finding full also grows (up to 4 MiB,
//   16 entries, or 4 entries for each writer waiting for room at once, at most 64; never past the
//   bound), so a busy channel stops making them sleep. Growth starts a larger ring after the
//   current one; the reader finishes the old ring first and frees it itself, so no ring is freed
//   while the reader may be inside it. Nothing already written is lost.

#include "qm/core/base.h"
#include "qm/core/time.h"

namespace qm {

struct channelimpl_t;

// Channel flags (CHANNELFLAG_NoWait, CHANNELFLAG_TryLock and CHANNELFLAG_NoLog may also be given
// to a single write).
enum : u32 {
    // A full ring makes a writer that is not the reader fail at once instead of waiting or growing
    // (a ring that could hardly hold the entry even empty, under twice its size, still grows for it).
    CHANNELFLAG_NoWait = 1,
    // A writer fails at once while another writer holds an entry between channel_write_lock and
    // channel_write_unlock.
    CHANNELFLAG_TryLock = 2,
    // The owner orders its writers itself (channel flag only). Writers never lock one another out,
    // so this changes nothing in how entries are written.
    CHANNELFLAG_DisableWriteLock = 4,
    // The channel writes none of its log lines (the log's own channel).
    CHANNELFLAG_NoLog = 8,
};

enum ChannelState : u8 {
    CHANNELSTATE_Empty = 0,   // not (yet) published at this position
    CHANNELSTATE_Pending = 1, // reserved, being written
    CHANNELSTATE_Ready = 2,   // published
    CHANNELSTATE_EOM = 3,     // end of messages, no payload
};

// The marker in front of each entry. Offsets are relative to the marker and taken modulo the ring
// size. The stamp is stored last, when the entry is published: its low byte is the ChannelState,
// the rest the entry's position in its ring (in bytes from the ring's start, counted across laps)
// plus a secret salt of the ring, so neither a marker left from an earlier lap nor other bytes left
// in the memory ever read as a new entry.
struct channelmarker_t {
    u64 num_bytes; // the payload size as written
    u64 offset;    // from the marker to the payload
    u64 next;      // from the marker to the next entry's marker
    u64 stamp;     // (position << 8) | state
};
static_assert(sizeof(channelmarker_t) == 32, "a channel marker takes 32 bytes");

constexpr u64 CHANNEL_RING_STEP = 1048576;         // initial ring size and growth step
constexpr u64 CHANNEL_MAX_RING_BYTES = 1073741824; // growth bound (or 4 x the entry, if larger)
constexpr s64 CHANNEL_GROW_WAIT_MS = 100;          // a writer's wait for room before it grows
constexpr s64 CHANNEL_DEADLOCK_WARN_MS = 5000;     // a writer's wait before it warns of a deadlock

// The handle. Zero-initialised by channel_init.
struct channel_t {
    channelimpl_t* impl = nullptr;
    u32 memory_flags = 0; // passed to memory_alloc for the body and the ring
    u32 flags = 0;        // CHANNELFLAG_*
};

// ---- life cycle ----

void channel_init(channel_t& obj);
// Sets both flag words; before channel_create.
void channel_set_flags(channel_t& obj, u32 memory_flags, u32 channel_flags);
// Allocates the body and a 1 MiB ring. True also when the body exists; false (no body) when either
// allocation fails.
bool channel_create(channel_t& obj);
// Frees the ring and the body; the reader must have detached. Nothing without a body.
void channel_destroy(channel_t& obj);
// Ends the handle; the body must have been destroyed.
void channel_term(channel_t& obj);

// ---- the reader ----

// Makes the calling thread the channel's reader, and stops that. Writers waiting for room fail
// once the reader has detached.
void channel_attach(channel_t& obj);
void channel_detach(channel_t& obj);

// ---- queries (any thread) ----

bool channel_is_attached(const channel_t& obj);
bool channel_is_empty(const channel_t& obj);
// The oldest entry is an end-of-messages entry.
bool channel_is_eom(const channel_t& obj);
// The ring's size in bytes; 0 without a body.
u64 channel_ring_size(const channel_t& obj);

// ---- writing (any thread) ----

// Reserves room for one entry of `size` bytes and gives where to write it; the entry, and every
// entry reserved after it, stays invisible to the reader until channel_write_unlock. A thread holds
// one such entry at a time. False with *out null when no reader is attached, when TryLock applies
// and another writer holds an entry, or when no room can be made (see the top of this file).
bool channel_write_lock(channel_t& obj, u32 flags, void** out, u64 size);
// Publishes the reserved entry (as end of messages when eom is true) and wakes the reader.
void channel_write_unlock(channel_t& obj, bool eom);
// Writes one entry of size bytes (at least 1).
bool channel_write(channel_t& obj, u32 flags, const void* bytes, u64 size);
// Writes an end-of-messages entry.
bool channel_write_eom(channel_t& obj);

// ---- reading (the attached reader only) ----

// The oldest entry in place, without removing it; false (null, 0) when the channel is empty or
// headed by an end-of-messages entry. The bytes stay valid until channel_read_unlock.
bool channel_read_lock(channel_t& obj, const void** out, u64* size);
// As channel_read_lock, waiting up to the timeout for an entry (TimeUnit::Infinite: no limit; a
// timeout of 0 does not wait). An end-of-messages entry ends the wait at once (false). A reader
// whose last wait found its entry without sleeping, or that is back within 50 microseconds (on the
// tick clock) of the entry it last slept for, looks for entries for a short while before it
// sleeps, letting other threads run between its looks (a writer waiting for the reader's processor
// writes the entry it looks for). Once letting them run got it the processor back only after a busy
// thread's turn (milliseconds, while its entry waited), its looks keep the processor for a while.
// Otherwise it sleeps at once: before its first entry, when it was away
// longer after sleeping for its entry (a handler that waited), and after a timed wait that brought nothing (a
// thread polling an idle channel). A write still wakes it.
bool channel_read_wait(channel_t& obj, const void** out, u64* size, s64 timeout, TimeUnit unit);
// Removes the entry given by the last read.
void channel_read_unlock(channel_t& obj);
// How many waits of the reader looked for entries before sleeping (the reader's thread reads it).
u64 channel_reader_looked_again(const channel_t& obj);

// ---- waiting together with other inputs (the attached reader only) ----

// A descriptor (eventfd) that becomes readable when an entry is published while the reader has
// announced a wait with channel_wait_begin, so the reader can wait on it beside sockets in one
// poll. Made on the first call and closed with the body; -1 without a body or when it cannot be made.
int channel_wake_fd(channel_t& obj);
// Announces a wait on the wake descriptor; false (nothing announced) when an entry or an
// end-of-messages entry is there already, so the reader must not wait. A true result is paired
// with channel_wait_end after the wait.
bool channel_wait_begin(channel_t& obj);
// Withdraws the announcement and empties the descriptor.
void channel_wait_end(channel_t& obj);
// Wakes the reader as a write would, when it has announced a wait: for an entry just written into
// another channel whose reader also watches this one (any thread).
void channel_wake(channel_t& obj);

} // namespace qm
