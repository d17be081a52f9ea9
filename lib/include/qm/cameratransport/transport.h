#pragma once
// The transport of one camera: the session of the back end that found it (USB, ImageCaptureCore
// or the simulated test camera) and the six PTP operations it hands to the camera's PTP device.
// - pnpid_t: the identity of one detected camera, copied by value (its texts are owned copies).
// - transport_t: one per transport device, embedded in it; owned and opened by the camera thread.
//   Its data operations run on whichever thread drives the PTP device at the moment.
// - trbackend_t: a back end's entry points. Each back end installs its table once
//   (transport_install_backend); a transport or back-end set uses the tables installed when it is
//   initialised. A type without a table has no back end: its sessions and detection fail.

#include "qm/core/array.h"
#include "qm/core/base.h"
#include "qm/core/enums.h"
#include "qm/mtp/mtpdevice.h"

#include <poll.h>

#include <atomic>

namespace qm {

// The program's own response code: the latched command was not sent because its trigger latch was
// cancelled or timed out.
constexpr u16 PTPRESPONSE_TriggerLatchCancelled = 0x0001;
constexpr u16 PTPRESPONSE_OK = 0x2001;
constexpr u16 PTPRESPONSE_GeneralError = 0x2002;

// Flags of transport_update and of a session's update.
enum : u32 {
    TRANSPORTUPDATE_DeviceVanished = 2, // the device is gone (USB)
    TRANSPORTUPDATE_NeedsReopen = 4,    // communication issues: reopen the transport
};

struct pnpid_t {
    TransportType type = TRANSPORTTYPE_Count; // Count: an empty identity
    string_t path{};                          // compared, and shown in logs
    string_t uid{};                           // second identity text
    u32 port = u32(-1);                       // groups download thread pools
    void* handle = nullptr;                   // the back end's own object
};

// An empty identity: type Count, empty texts, port -1, no handle.
void pnpid_init(pnpid_t& obj);
void pnpid_term(pnpid_t& obj);
// False when memory runs out.
bool pnpid_copy(pnpid_t& dst, const pnpid_t& src);
bool pnpid_is_empty(const pnpid_t& obj);
// Same type and same path (bytes); uid and handle are not compared, the port only for ICC (two
// cameras of one model on different locations). An ICC identity holds a reference of its device.
bool pnpid_eq(const pnpid_t& a, const pnpid_t& b);

struct trsession_t;       // a back end's per-device session
struct trbackenddriver_t; // a back end's detection state

// What the camera thread sleeps on while it has no device: the descriptors whose readiness means
// work for a back end, and the longest sleep the back ends' own timers allow.
struct trwait_t {
    static constexpr u32 k_max_fds = 16;
    pollfd fds[k_max_fds] = {};
    u32 num_fds = 0;
    s64 timeout_ms = -1; // -1: no bound
};

// Adds a descriptor (events as poll's); false when the wait is full.
bool trwait_add_fd(trwait_t& wait, int fd, short events);
// Lowers the wait's bound to `ms` (negative values count as 0).
void trwait_bound(trwait_t& wait, s64 ms);

struct trbackend_t {
    // Detection (one driver per back-end set).
    trbackenddriver_t* (*driver_create)();
    void (*driver_destroy)(trbackenddriver_t* driver);
    bool (*driver_open)(trbackenddriver_t* driver);
    void (*driver_close)(trbackenddriver_t* driver);
    u32 (*driver_update)(trbackenddriver_t* driver); // bit 1 a device arrived, bit 2 one left
    bool (*driver_detect)(trbackenddriver_t* driver, array_t<pnpid_t>& out); // appends
    bool (*driver_accept)(trbackenddriver_t* driver, const pnpid_t& id);
    // Adds what the driver's detection waits on to `wait` (descriptors, a shorter bound); false when
    // it cannot be waited on. A back end without this entry is polled: the camera thread keeps its
    // cycle while it is open.
    bool (*driver_wait)(trbackenddriver_t* driver, trwait_t& wait);
    // One session per transport.
    trsession_t* (*session_create)();
    void (*session_destroy)(trsession_t* session);
    bool (*session_open)(trsession_t* session, const pnpid_t& id);
    void (*session_close)(trsession_t* session, bool lost); // a lost device skips the close handshake
    // Moves received events to the end of `events`; returns TRANSPORTUPDATE_* flags.
    u32 (*session_update)(trsession_t* session, array_t<mtpdeviceevent_t>& events);
    u16 (*command)(trsession_t* session, MtpProtocol protocol, u16 code, const mtpparams_t& params,
                   mtpparams_t& response, u32& transaction_id);
    u16 (*read)(trsession_t* session, MtpProtocol protocol, u16 code, const mtpparams_t& params,
                mtpparams_t& response, u32& transaction_id, mtpbuffer_t& data);
    u16 (*write)(trsession_t* session, MtpProtocol protocol, u16 code, const mtpparams_t& params,
                 mtpparams_t& response, u32& transaction_id, mtpbuffer_t& data);
    void (*engage_latch)(trsession_t* session, s32 latch_index);
};

// Installs (or with null removes) the back end of a type; WPD and Count are refused (reported).
// Takes effect for transports and back-end sets initialised afterwards.
void transport_install_backend(TransportType type, const trbackend_t* backend);
// The installed back end of a type, or null.
const trbackend_t* transport_backend(TransportType type);
// Installs the program's own back end for every type that has none installed yet (libusb under
// USB, the camera framework under ICC, the simulated test cameras under Test), so a back end a test installed first stays. The transport
// manager calls it when it is created.
void transport_install_builtin_backends();

struct transport_t {
    bool is_open = false;
    // Set by the camera thread while a pool thread may be transacting: atomic.
    std::atomic<bool> is_lost{false}; // never cleared while the object lives
    std::atomic<bool> needs_reopen{false};
    bool session_is_open = false; // the session of pnpid's type is open, even after a failed device open
    pnpid_t pnpid{};
    array_t<mtpdeviceevent_t> events{}; // oldest first
    const trbackend_t* backends[TRANSPORTTYPE_Count] = {};
    trsession_t* sessions[TRANSPORTTYPE_Count] = {}; // one per installed back end; only pnpid's opens
};

// ---- life cycle ----

// Constructs the object and a session of every installed back end.
void transport_init(transport_t& obj);
// Frees the sessions, the events and the identity. The transport must be closed.
void transport_term(transport_t& obj);
// Opens the session of the identity's type and then the PTP device over the six operations below;
// is_open becomes the device's result. A failed session open returns false with is_open clear; a
// failed device open leaves the session open for the caller's close.
bool transport_open(transport_t& obj, const pnpid_t& pnpid, mtpdevice_t& device);
// Closes the session of the identity's type (telling it whether the device is lost); is_open clear.
void transport_close(transport_t& obj);
// 4 when a reopen is needed, 0 when closed, else moves the session's events into the queue and
// returns the session's flags.
u32 transport_update(transport_t& obj);

// ---- state ----

void transport_set_lost(transport_t& obj);
void transport_set_needs_reopen(transport_t& obj);
bool transport_is_open(const transport_t& obj);
// A hint, changing nothing: asks the processor to load the back end's session of the identity's
// type (see trdevice_prefetch_session).
void transport_prefetch_session(const transport_t& obj);
bool transport_is_lost(const transport_t& obj);
const pnpid_t& transport_pnpid(const transport_t& obj);

// ---- the six operations handed to the PTP device (`user` is the transport_t) ----
// A closed or lost transport answers 0x2002 (no event, no latch) without touching the device; WPD
// and unknown types answer 0x2002 too.

u16 transport_command(MtpProtocol protocol, u16 code, const mtpparams_t& params, mtpparams_t& response,
                      u32& transaction_id, void* user);
u16 transport_read(MtpProtocol protocol, u16 code, const mtpparams_t& params, mtpparams_t& response,
                   u32& transaction_id, mtpbuffer_t& data, void* user);
u16 transport_write(MtpProtocol protocol, u16 code, const mtpparams_t& params, mtpparams_t& response,
                    u32& transaction_id, mtpbuffer_t& data, void* user);
bool transport_has_event(void* user);
// Copies the oldest event out and removes it; false when the queue is empty.
bool transport_pop_event(mtpdeviceevent_t& event, void* user);
// The latch the session's next latched container waits for.
void transport_engage_latch(s32 latch_index, void* user);

// ---- internal messages by which the transport manager hands a device to a pool thread ----

enum TransportMsg : u16 {
    TRANSPORTMSG_DownloadInternal = 1000,
    TRANSPORTMSG_LatchInternal = 1001,
};

} // namespace qm
