/*
 * One process-wide state serves all TransportContext objects: what one opens, pins or engages the
 * others see, and destroying an object closes nothing. While open, the state holds counted
 * references to devices under numeric ids, and a row of latches with a signal each. A latch is
 * engaged first, then waited on, and ends by a release, which sets its signal to 1, or a cancel,
 * which sets it to 0. One mutex guards the state; waitLatch goes without it, because the release
 * it waits for needs that mutex.
 */
#include "qm/cameratransport/transportcontext.h"

#include "qm/cameratransport/trdevice.h"
#include "qm/core/log.h"
#include "qm/core/thread.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace qm {

namespace {

// isActive is true from engaging until release or cancel, and it selects the latches that
// releaseAllLatches walks.
struct latch_t {
    bool isActive = false;
    signal_t signal{};
};

struct transportstate_t {
    mutable std::mutex mutex;              // guards everything below
    std::atomic<bool> isOpen{false};       // also read by waitLatch, without the mutex
    std::vector<trdevice_t> pinnedDevices; // counted references; slot 0: the placeholder
    latch_t latches[TRANSPORT_NUM_LATCHES];
    transport_sleep_fn sleeper = nullptr;
    void* sleeper_user = nullptr;
};

// Built on first use, which the language makes safe when several threads arrive at once.
transportstate_t& gbl() {
    static transportstate_t state;
    return state;
}

bool valid_latch(s32 index) {
    if (index >= 0 && index < TRANSPORT_NUM_LATCHES) return true;
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "invalid trigger latch: %d", index);
    return false;
}

void release_latch(latch_t& latch) {
    latch.isActive = false;
    signal_set(latch.signal, 1);
}

// The caller holds the mutex. Signals of latches that are not engaged are set as well.
void cancel_all(transportstate_t& state) {
    for (latch_t& latch : state.latches) {
        latch.isActive = false;
        signal_set(latch.signal, 0);
    }
}

void sleep_ms(const transportstate_t& state, s64 ms) {
    if (state.sleeper)
        state.sleeper(ms, state.sleeper_user);
    else
        time_sleep(ms, TimeUnit::Milliseconds);
}

} // namespace

TransportContext::TransportContext(bool open_now) {
    if (open_now) open();
}

TransportContext::~TransportContext() = default;

void TransportContext::open() {
    transportstate_t& m_gbl = gbl();
    std::lock_guard<std::mutex> lock(m_gbl.mutex);
    // Opens are not counted: a second open does nothing, and a single close ends the state for all
    // users.
    if (m_gbl.isOpen) return;
    m_gbl.isOpen = true;
    m_gbl.pinnedDevices.clear();
    // With slot 0 taken, the first pinned device gets id 1, and 0 is free to mean failure.
    m_gbl.pinnedDevices.push_back(trdevice_t{});
    for (latch_t& latch : m_gbl.latches) {
        latch.isActive = false;
        signal_init(latch.signal);
    }
}

void TransportContext::close() {
    transportstate_t& m_gbl = gbl();
    std::lock_guard<std::mutex> lock(m_gbl.mutex);
    if (!m_gbl.isOpen) return;
    m_gbl.isOpen = false;
    for (latch_t& latch : m_gbl.latches) {
        QM_ASSERT_AS(latch.isActive == false, "latch.isActive == false");
        latch.isActive = false;
        signal_term(latch.signal);
    }
    // Devices still pinned are made available again and released.
    for (trdevice_t& device : m_gbl.pinnedDevices) {
        if (!trdevice_is_valid(device)) continue;
        // Checked first because trdevice_set_available asserts that the value changes.
        if (!trdevice_is_available(device)) trdevice_set_available(device, true);
        trdevice_release(device);
    }
    // The placeholder goes too; an empty list is how pinDevice recognises a closed state.
    m_gbl.pinnedDevices.clear();
    m_gbl.pinnedDevices.shrink_to_fit();
}

bool TransportContext::isOpen() const {
    transportstate_t& m_gbl = gbl();
    std::lock_guard<std::mutex> lock(m_gbl.mutex);
    return m_gbl.isOpen;
}

// ---- pinned devices ----

u64 TransportContext::pinDevice(const trdevice_t& device) {
    transportstate_t& m_gbl = gbl();
    std::lock_guard<std::mutex> lock(m_gbl.mutex);
    QM_ASSERT(m_gbl.isOpen);
    if (m_gbl.pinnedDevices.empty()) return 0;
    trdevice_t pinned;
    // This copy counts one reference. The push below stores the bare handle, so the reference then
    // belongs to the list.
    trdevice_copy(pinned, device);
    m_gbl.pinnedDevices.push_back(pinned);
    return m_gbl.pinnedDevices.size() - 1;
}

bool TransportContext::unpinDevice(u64 id, trdevice_t& device) {
    transportstate_t& m_gbl = gbl();
    std::lock_guard<std::mutex> lock(m_gbl.mutex);
    QM_ASSERT(m_gbl.isOpen);
    QM_ASSERT(id < m_gbl.pinnedDevices.size());
    if (id == 0 || id >= m_gbl.pinnedDevices.size()) return false;
    trdevice_t& pinned = m_gbl.pinnedDevices[id];
    QM_ASSERT_AS(trdevice_is_valid(pinned), "trdevice_is_valid(pinned)");
    if (!trdevice_is_valid(pinned)) return false;
    // Drops what the caller's handle held, since the plain assignment below would overwrite it
    // uncounted.
    trdevice_release(device);
    device = pinned; // the reference moves out
    pinned = trdevice_t{};
    // Ids are slot numbers, so a hole in the middle stays and only the tail is trimmed. With 1, 2
    // and 3 pinned, unpinning 2 leaves a hole; unpinning 3 then removes both slots, and the next
    // pin gets id 2 again. The size test keeps the placeholder.
    while (m_gbl.pinnedDevices.size() > 1 && !trdevice_is_valid(m_gbl.pinnedDevices.back()))
        m_gbl.pinnedDevices.pop_back();
    return true;
}

bool TransportContext::pinnedDevice(u64 id, trdevice_t& device) const {
    transportstate_t& m_gbl = gbl();
    std::lock_guard<std::mutex> lock(m_gbl.mutex);
    QM_ASSERT(m_gbl.isOpen);
    QM_ASSERT(id < m_gbl.pinnedDevices.size());
    if (id == 0 || id >= m_gbl.pinnedDevices.size()) return false;
    const trdevice_t& pinned = m_gbl.pinnedDevices[id];
    QM_ASSERT_AS(trdevice_is_valid(pinned), "trdevice_is_valid(pinned)");
    if (!trdevice_is_valid(pinned)) return false;
    trdevice_release(device);
    trdevice_copy(device, pinned);
    return true;
}

u64 TransportContext::numPinnedDevices() const {
    transportstate_t& m_gbl = gbl();
    std::lock_guard<std::mutex> lock(m_gbl.mutex);
    // Leaves out the placeholder but counts a slot emptied between two pinned ones.
    return m_gbl.pinnedDevices.empty() ? 0 : m_gbl.pinnedDevices.size() - 1;
}

// ---- trigger latches ----

bool TransportContext::engageLatch(s32 index) {
    transportstate_t& m_gbl = gbl();
    std::lock_guard<std::mutex> lock(m_gbl.mutex);
    QM_ASSERT(m_gbl.isOpen);
    if (!m_gbl.isOpen || !valid_latch(index)) return false;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "engaging trigger latch: %d", index);
    latch_t& latch = m_gbl.latches[index];
    latch.isActive = true;
    // Has to happen before a thread waits, or the value left by an earlier release could let it
    // straight through.
    signal_reset(latch.signal);
    return true;
}

bool TransportContext::releaseLatch(s32 index) {
    transportstate_t& m_gbl = gbl();
    {
        std::lock_guard<std::mutex> lock(m_gbl.mutex);
        QM_ASSERT(m_gbl.isOpen);
        if (!m_gbl.isOpen || !valid_latch(index)) return false;
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "releasing trigger latch: %d", index);
        release_latch(m_gbl.latches[index]);
    }
    // Outside the lock, so a woken thread can run and take the mutex itself.
    std::this_thread::yield();
    return true;
}

bool TransportContext::cancelLatch(s32 index) {
    transportstate_t& m_gbl = gbl();
    std::lock_guard<std::mutex> lock(m_gbl.mutex);
    QM_ASSERT(m_gbl.isOpen);
    if (!m_gbl.isOpen || !valid_latch(index)) return false;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "cancelling trigger latch: %d", index);
    latch_t& latch = m_gbl.latches[index];
    latch.isActive = false;
    signal_set(latch.signal, 0);
    return true;
}

bool TransportContext::waitLatch(s32 index) const {
    // Taking the mutex here would block releaseLatch for as long as the wait lasts, up to an hour.
    transportstate_t& m_gbl = gbl();
    QM_ASSERT_AS(index >= 0, "latchIndex >= 0");
    QM_ASSERT(m_gbl.isOpen);
    if (index < 0 || index >= TRANSPORT_NUM_LATCHES) return false;
    // The signal lives as long as the state is open; a closed state's null signal fails at once.
    return signal_wait(m_gbl.latches[index].signal, 1, TimeUnit::Hours);
}

bool TransportContext::releaseAllLatches(s64 interval_ms) {
    transportstate_t& m_gbl = gbl();
    std::lock_guard<std::mutex> lock(m_gbl.mutex);
    QM_ASSERT(m_gbl.isOpen);
    if (!m_gbl.isOpen) return false;
    // The walk sleeps (index of the last engaged latch) × interval in all, with the mutex held.
    s32 last_active = -1;
    for (s32 n = 0; n < TRANSPORT_NUM_LATCHES; ++n) {
        if (m_gbl.latches[n].isActive) last_active = n;
    }
    // The limit is divided, not the interval multiplied, so a huge interval cannot overflow. With
    // no latch engaged, or latch 0 alone, nothing sleeps, and the test on last_active also avoids
    // dividing by zero.
    if (interval_ms < 0 || (last_active > 0 && interval_ms > TRANSPORT_MAX_RELEASE_SPAN_MS / last_active)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "invalid trigger latch interval: %lld ms",
                   static_cast<long long>(interval_ms));
        return false;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "releasing all trigger latches with interval: %lld ms",
               static_cast<long long>(interval_ms));
    s64 count = 0;
    for (s32 n = 0; n < TRANSPORT_NUM_LATCHES; ++n) {
        latch_t& latch = m_gbl.latches[n];
        if (latch.isActive) {
            // count is the number of slots since the last release, so gaps keep their share of
            // time. With latches 1 and 3 engaged and 100 ms, it sleeps 100 ms before latch 1 and
            // 200 ms before latch 3, which is 3 × 100 in all.
            if (count > 0 && interval_ms > 0) sleep_ms(m_gbl, count * interval_ms);
            count = 0;
            release_latch(latch);
            std::this_thread::yield();
        }
        ++count;
    }
    return true;
}

void TransportContext::cancelAllLatches() {
    transportstate_t& m_gbl = gbl();
    std::lock_guard<std::mutex> lock(m_gbl.mutex);
    QM_ASSERT(m_gbl.isOpen);
    if (!m_gbl.isOpen) return;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "cancelling all trigger latches");
    cancel_all(m_gbl);
}

void TransportContext::resetAllLatches() {
    transportstate_t& m_gbl = gbl();
    std::lock_guard<std::mutex> lock(m_gbl.mutex);
    // Does the same as cancelAllLatches, but may be called on a closed state and logs nothing.
    if (m_gbl.isOpen) cancel_all(m_gbl);
}

void TransportContext::setSleeper(transport_sleep_fn sleeper, void* user) {
    transportstate_t& m_gbl = gbl();
    std::lock_guard<std::mutex> lock(m_gbl.mutex);
    // releaseAllLatches calls the sleeper with the mutex held, so it must not call back into a
    // TransportContext. It stays set across open and close; null brings back time_sleep.
    m_gbl.sleeper = sleeper;
    m_gbl.sleeper_user = user;
}

} // namespace qm
