#pragma once
// The PTP device of one camera and the transport operations it drives the camera through. The
// device record itself belongs to the device core; here are the records and operation types that
// the transports and the device share.

#include "qm/core/base.h"
#include "qm/core/enums.h"

namespace qm {

struct mtpbuffer_t;
struct mtpdevice_t;

// Operation parameters, and the same block for response parameters: count, then up to eight values.
struct mtpparams_t {
    u32 count = 0;
    u32 values[8] = {};
};

// One event a camera sent: its code and its first parameter (0 when it had none).
struct mtpdeviceevent_t {
    u16 code = 0;
    u32 param = 0;
};

// The transport operations handed to the device at open; `user` is the transport's own context.
// Each returns the 16-bit PTP response code (0x2002 when the transport is closed or lost) and stores
// the transaction id it used (0 where it has none).
using mtp_command_fn = u16 (*)(MtpProtocol protocol, u16 code, const mtpparams_t& params,
                               mtpparams_t& response, u32& transaction_id, void* user);
using mtp_read_fn = u16 (*)(MtpProtocol protocol, u16 code, const mtpparams_t& params, mtpparams_t& response,
                            u32& transaction_id, mtpbuffer_t& data, void* user);
using mtp_write_fn = u16 (*)(MtpProtocol protocol, u16 code, const mtpparams_t& params, mtpparams_t& response,
                             u32& transaction_id, mtpbuffer_t& data, void* user);
using mtp_has_event_fn = bool (*)(void* user);
using mtp_pop_event_fn = bool (*)(mtpdeviceevent_t& event, void* user);
using mtp_engage_latch_fn = void (*)(s32 latch_index, void* user);

// Stores the operations and their context, reads the camera's identity over them and sets up its
// record; false when the device information cannot be read or no camera key results.
bool mtp_device_open(mtpdevice_t& device, mtp_command_fn command, mtp_read_fn read, mtp_write_fn write,
                     mtp_has_event_fn has_event, mtp_pop_event_fn pop_event, mtp_engage_latch_fn engage_latch,
                     void* user);

} // namespace qm
