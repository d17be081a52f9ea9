#pragma once
// qm::TransportContext: a handle on the one process-wide transport state: the 100 trigger latches
// (indexes 0 to 99) that hold latched captures until a release or cancel, and the table of pinned
// devices through which pool threads find the device handed to them (ids 1 and up; 0 is never
// valid). One mutex guards the state; waitLatch waits without it, and releaseAllLatches holds it for
// its whole staggered walk. The state is closed at start and is opened by the first handle built
// with open true; the transport manager closes it after its threads stopped.
// A latch: inactive -> engaged -> released (a wait gives true) or cancelled (a wait gives false);
// engaging starts a new cycle from either end state.

#include "qm/core/base.h"

namespace qm {

struct trdevice_t;

constexpr s32 TRANSPORT_NUM_LATCHES = 100;
// The longest a staggered release may hold the camera thread, in milliseconds.
constexpr s64 TRANSPORT_MAX_RELEASE_SPAN_MS = 60000;

// Sleeps the given milliseconds; releaseAllLatches sleeps through it between releases.
using transport_sleep_fn = void (*)(s64 milliseconds, void* user);

class TransportContext {
public:
    explicit TransportContext(bool open = false);
    virtual ~TransportContext();

    // Marks the state open, makes the placeholder slot 0 and the latch signals; idempotent.
    void open();
    // Makes every device still pinned available again and releases it, and frees the latch signals
    // (an engaged latch is reported); the state is then closed.
    void close();
    bool isOpen() const;

    // ---- pinned devices ----

    // The new id (1 and up), or 0 on a closed context. The table keeps a counted reference to the
    // device until it is unpinned or the context closes (which makes it available and releases it).
    u64 pinDevice(const trdevice_t& device);
    // Moves the reference out into `device` (whose earlier reference is released) and frees the
    // slot (the table shrinks back over empty end slots); false for an id that is not in the table.
    bool unpinDevice(u64 id, trdevice_t& device);
    // Like unpinDevice, but copies a reference and leaves the device pinned.
    bool pinnedDevice(u64 id, trdevice_t& device) const;
    // Slots after the placeholder.
    u64 numPinnedDevices() const;

    // ---- trigger latches ----
    // An index below 0 or above 99 is logged ("invalid trigger latch: %d") and refused.

    bool engageLatch(s32 index);
    // Wakes every waiter with true, then yields the processor once.
    bool releaseLatch(s32 index);
    // Wakes every waiter with false.
    bool cancelLatch(s32 index);
    // Waits (without the mutex) until the latch is released or cancelled, at most an hour: true only
    // when released. A latch released or cancelled before the wait and not engaged since answers at
    // once. Any thread.
    bool waitLatch(s32 index) const;
    // Releases the engaged latches in index order, latch k about k × interval ms after the call
    // (indexes without an engaged latch count as time slots), holding the mutex throughout. A
    // negative interval, or one that would hold the mutex longer than
    // TRANSPORT_MAX_RELEASE_SPAN_MS, is logged and refused: nothing is released.
    bool releaseAllLatches(s64 interval_ms);
    // Every latch inactive, every waiter woken with false.
    void cancelAllLatches();
    // The same without logging, when open (at transport shutdown).
    void resetAllLatches();

    // Replaces the sleep used by releaseAllLatches (null: the system's sleep).
    static void setSleeper(transport_sleep_fn sleeper, void* user);
};

} // namespace qm
