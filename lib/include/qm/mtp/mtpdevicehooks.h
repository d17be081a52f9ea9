#pragma once
// The driver hook table of a PTP device: everything that differs between camera makers is reached
// through these function pointers, each taking the device first. A vendor setup fills the table
// when the device reads its DeviceInfo; an empty slot means the camera cannot do it, and the device
// then skips the call or fails the request. The table lives inside the device record and is used on
// the camera thread only. Slots 4, 5, 6, 36, 37 and 38 are required after every setup.

#include "qm/core/base.h"
#include "qm/core/time.h"

namespace qm {

struct mtpbuffer_t;
struct mtpdevice_t;
struct mtpobject_t;
struct mtppropertyinfo_t;
struct MtpValue;

struct mtpdevicehooks_t {
    bool (*open)(mtpdevice_t& device) = nullptr;                                          // 1
    bool (*connect)(mtpdevice_t& device) = nullptr;                                       // 2
    void (*close)(mtpdevice_t& device) = nullptr;                                         // 3
    bool (*read_devicepropdesc)(mtpdevice_t& device, mtppropertyinfo_t& prop) = nullptr;  // 4
    bool (*read_devicepropvalue)(mtpdevice_t& device, mtppropertyinfo_t& prop) = nullptr; // 5
    bool (*write_devicepropvalue)(mtpdevice_t& device, mtppropertyinfo_t& prop,
                                  const MtpValue& value) = nullptr;                                      // 6
    void (*poll_events)(mtpdevice_t& device) = nullptr;                                                  // 7
    void (*handle_event)(mtpdevice_t& device, u16 code, u32 param) = nullptr;                            // 8
    bool (*capture)(mtpdevice_t& device) = nullptr;                                                      // 9
    bool (*start_bulb)(mtpdevice_t& device) = nullptr;                                                   // 10
    bool (*end_bulb)(mtpdevice_t& device) = nullptr;                                                     // 11
    bool (*download_object)(mtpdevice_t& device, mtpobject_t& object, mtpbuffer_t& buffer) = nullptr;    // 12
    bool (*save_object)(mtpdevice_t& device, mtpobject_t& object) = nullptr;                             // 13
    void (*complete_transfer)(mtpdevice_t& device, u32 handle, bool transferred, bool ok) = nullptr;     // 14
    void (*discard_object)(mtpdevice_t& device, u32 handle) = nullptr;                                   // 15
    bool (*delete_object)(mtpdevice_t& device, mtpobject_t& object) = nullptr;                           // 16
    bool (*autofocus)(mtpdevice_t& device) = nullptr;                                                    // 17
    void (*update_battery)(mtpdevice_t& device) = nullptr;                                               // 18
    bool (*read_clock)(mtpdevice_t& device) = nullptr;                                                   // 19
    bool (*write_clock)(mtpdevice_t& device, s64 offset, TimeUnit unit) = nullptr;                       // 20
    bool (*enable_liveview)(mtpdevice_t& device, bool on) = nullptr;                                     // 21
    void (*update_liveview)(mtpdevice_t& device) = nullptr;                                              // 22
    void (*get_liveview_image)(mtpdevice_t& device) = nullptr;                                           // 23
    bool (*enable_liveview_zoom)(mtpdevice_t& device, bool on) = nullptr;                                // 24
    bool (*set_liveview_position)(mtpdevice_t& device, s32 x, s32 y) = nullptr;                          // 25
    bool (*move_liveview_focus)(mtpdevice_t& device, u8 step) = nullptr;                                 // 26
    bool (*enable_liveview_dof)(mtpdevice_t& device, bool on) = nullptr;                                 // 27
    bool (*enable_video)(mtpdevice_t& device, bool on) = nullptr;                                        // 28
    void (*update_video)(mtpdevice_t& device) = nullptr;                                                 // 29
    bool (*format_cards)(mtpdevice_t& device) = nullptr;                                                 // 30
    bool (*set_shutter_button)(mtpdevice_t& device, u8 state) = nullptr;                                 // 31
    bool (*powerzoom_to)(mtpdevice_t& device, s32 position) = nullptr;                                   // 32
    bool (*powerzoom_move)(mtpdevice_t& device, u8 direction) = nullptr;                                 // 33
    bool (*powerzoom_stop)(mtpdevice_t& device) = nullptr;                                               // 34
    bool (*query_storage)(mtpdevice_t& device, array_t<u32>& ids) = nullptr;                             // 35
    void (*compute_str)(mtpdevice_t& device, string_t& text, const MtpValue& value, u16 code) = nullptr; // 36
    bool (*record_error)(mtpdevice_t& device, u16 operation, u16 response) = nullptr;                    // 37
    bool (*record_zero_read)(mtpdevice_t& device, u16 operation) = nullptr;                              // 38
};

// Empties every slot, then installs the defaults: the generic property reader, value reader and
// writer (4, 5, 6), the generic value formatter (36) and the generic error and zero-read recorders
// (37, 38).
void mtpdevicehooks_reset(mtpdevicehooks_t& hooks);

// The poll period of a device: on AC power or a battery at 91 % or more 100 ms (20 ms while a task
// runs); otherwise 1000 ms (100 ms while a task runs).
s64 mtpdevicehooks_poll_interval_ms(u8 power_source, s32 battery_level, bool fast_poll);

} // namespace qm
