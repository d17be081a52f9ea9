#pragma once
// The device's name in log lines and a scratch text, shared by the device core and the vendor drivers.

#include "qm/core/logtext.h"
#include "qm/core/string.h"
#include "qm/mtp/mtpdevice.h"

namespace qm {

// The camera's serial number, the prefix of every device log line, as a log line may show it.
inline const char* mtp_device_name(const mtpdevice_t& device) {
    return loggable_cstr(device.camera.serial.cstr);
}

// A scratch text that releases itself.
struct DeviceText {
    DeviceText() { string_init(value); }
    ~DeviceText() { string_term(value); }
    DeviceText(const DeviceText&) = delete;
    DeviceText& operator=(const DeviceText&) = delete;
    string_t value;
};

} // namespace qm
