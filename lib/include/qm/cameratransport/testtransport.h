#pragma once
// The simulated test cameras: a back end that lets the whole program run without cameras. It offers
// "qmcamera.num_test_devices" cameras that present themselves as a Nikon Z 6 III, answer the PTP
// operations the Nikon driver uses for capture and download, take photos on command, report them
// through Nikon's event poll, and serve the files of the folder "qmcamera.test_photo_path" with the
// transfer time of a 30 MiB/s link. It is installed as the back end of TRANSPORTTYPE_Test and is
// always open beside USB or ImageCaptureCore.
// - testdriver_t: the detection half, one per back-end set; owned by the camera thread.
// - testtransport_t: one simulated camera's session; used only by the thread that drives its PTP
//   device at the moment (a latched command blocks that thread in the latch wait, a download sleeps
//   on it).
// Every operation reports transaction id 0 and no response parameters.

#include "qm/cameratransport/transport.h"
#include "qm/core/config.h"
#include "qm/core/time.h"

namespace qm {

// The simulated link speed: bytes per millisecond of 30 MiB/s.
constexpr f64 TESTTRANSPORT_BYTES_PER_MS = 31457.28;
// The busy times of a simulated camera, in milliseconds.
constexpr s64 TESTTRANSPORT_CAPTURE_MS = 200;
constexpr s64 TESTTRANSPORT_FIRST_AUTOFOCUS_MS = 2000; // before the first photo was reported
constexpr s64 TESTTRANSPORT_AUTOFOCUS_MS = 50;
// The size of the blank photo served when the folder has no readable file.
constexpr u32 TESTTRANSPORT_BLANK_WIDTH = 6000;
constexpr u32 TESTTRANSPORT_BLANK_HEIGHT = 4000;

// ---- detection ----

struct testdriver_t {
    Config count_key; // "qmcamera.num_test_devices", default "0"
    s32 count = 0;    // the cameras offered now
};

void testdriver_init(testdriver_t& obj);
// Unbinds the key when still bound.
void testdriver_term(testdriver_t& obj);
// Binds the key and logs "opened camera transport: Test"; always succeeds.
bool testdriver_open(testdriver_t& obj);
// Logs "closed camera transport: Test" and unbinds the key.
void testdriver_close(testdriver_t& obj);
// When the key changed: reads it as a decimal count (anything else, a negative number or one above
// 1000 counts as 0 and is logged "invalid number of test cameras: %s") and stores it. 1 when the
// count went up, 2 when it went down, 0 otherwise.
u32 testdriver_update(testdriver_t& obj);
// Re-reads the key when it changed, then appends the identity of every index 0 .. count - 1: path
// "test%02d", uid and serial "TEST_%d_%d_%s" of index modulo 6, index and the key
// "qmcamera.test_serial_tag" (default and when empty: "linux"), port index modulo 6. False only when
// memory runs out.
bool testdriver_detect(testdriver_t& obj, array_t<pnpid_t>& out);
// Every simulated camera is taken on.
bool testdriver_accept(testdriver_t& obj, const pnpid_t& id);

// ---- one simulated camera ----

struct testtransport_t {
    string_t serial{};       // the identity's uid, reported as serial number
    timer_t timer{};         // the simulated busy time
    bool new_object = false; // a capture made a photo that the next event poll reports
    bool busy = false;       // a capture or autofocus is in progress
    u32 object_counter = 0;  // handle of the last photo reported
    s32 latch_index = -1;    // the latch the next command waits for; -1 when none
};

void test_init(testtransport_t& obj);
void test_term(testtransport_t& obj);
// Copies the identity's uid into the serial number; always succeeds.
bool test_open(testtransport_t& obj, const pnpid_t& id);
void test_close(testtransport_t& obj, bool lost);
// No events arrive on their own (they come through the Nikon event poll): 0.
u32 test_update(testtransport_t& obj, array_t<mtpdeviceevent_t>& events);
// An operation without data phase. A stored latch is cleared and waited for first: a latch that is
// cancelled or times out answers TriggerLatchCancelled before anything else happens.
u16 test_command(testtransport_t& obj, MtpProtocol protocol, u16 code, const mtpparams_t& params,
                 mtpparams_t& response, u32& transaction_id);
// An operation with data-in phase: on success `data` holds one Data container.
u16 test_read(testtransport_t& obj, MtpProtocol protocol, u16 code, const mtpparams_t& params,
              mtpparams_t& response, u32& transaction_id, mtpbuffer_t& data);
// Data-out operations are not simulated: General_Error.
u16 test_write(testtransport_t& obj, MtpProtocol protocol, u16 code, const mtpparams_t& params,
               mtpparams_t& response, u32& transaction_id, mtpbuffer_t& data);
void test_engage_latch(testtransport_t& obj, s32 latch_index);

// The entry points of the simulated cameras as a back end.
const trbackend_t& test_backend();

} // namespace qm
