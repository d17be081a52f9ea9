// Shared by the simulated-camera tests: configuration keys set by name, small PPM images for
// cjpeg, and one simulated camera's transport and PTP device with their orderly teardown.
#pragma once

#include "qm/cameratransport/transport.h"
#include "qm/core/config.h"
#include "qm/core/string.h"
#include "qm/mtp/mtpdevice.h"

#include <string>

namespace qm::test {

inline void set_key(const char* key, const std::string& value, const char* default_value) {
    Config holder;
    holder.bind(string_make(key), string_make(default_value));
    holder.setValue(string_make(value.c_str()));
    holder.unbind();
}

// A small binary PPM of one colour, for cjpeg.
inline std::string ppm(int width, int height, unsigned char r, unsigned char g, unsigned char b) {
    std::string out = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    for (int i = 0; i < width * height; ++i) {
        out.push_back(char(r));
        out.push_back(char(g));
        out.push_back(char(b));
    }
    return out;
}

// One simulated camera: its transport and PTP device.
struct SimCamera {
    transport_t transport;
    mtpdevice_t device;
    SimCamera() {
        transport_init(transport);
        mtp_device_init(device);
    }
    ~SimCamera() {
        if (device.is_open) mtp_device_close(device);
        transport_close(transport);
        mtp_device_reset_counters(device);
        mtp_device_term(device);
        transport_term(transport);
    }
};

} // namespace qm::test
