#pragma once
// The vendor targets' camera: a PTP device of the program's driver layer opened on the test camera
// (tests/testcamera), made afresh for every input so that a finding reproduces from its input
// alone: the protocol context, the camera options (photos into a temporary folder), the thread's
// catalogue in memory (fuzz_catalogue.h: made once, emptied before every input), the tick clock
// faked, and every sleep moving the fake clock on instead of waiting. The vendor body is the
// target's; payloads reach the driver through the body's setters or through
// TestCamera::addOperation. One device at a time, on the calling thread.

#include "fuzz/fuzz_support.h"
#include "qm/mtp/mtpdevice.h"
#include "support/fakeclock.h"
#include "testcamera/testcamera.h"

namespace qm::test {

class FuzzDevice {
public:
    FuzzDevice();
    ~FuzzDevice();
    FuzzDevice(const FuzzDevice&) = delete;
    FuzzDevice& operator=(const FuzzDevice&) = delete;

    // Whether the catalogue and the contexts came up (false: the input is not run).
    bool ready() const { return m_ready; }
    // mtp_device_open on the camera (identification, the vendor's hooks, the catalogue row).
    bool open();
    // open, then mtp_device_connect, then one update cycle that reads the settings.
    bool start();
    // Re-derives every camera setting (range and value) from the properties read, the Quality
    // rows among them.
    void refreshSettings();
    // Answers `code` (a data-in operation) with each of the payloads in turn, then with the last one.
    void answer(u16 code, std::vector<FuzzBytes> payloads);
    // Closes the device (the driver's goodbye to the camera) when it is open.
    void close();

    FakeClock clock;
    TestCamera camera;
    mtpdevice_t device;

private:
    bool m_ready = false;
};

// Closes the device when it leaves its scope. Declared after the vendor body, it runs before the
// body goes, as the driver's close still talks to the body.
class FuzzDeviceCloser {
public:
    explicit FuzzDeviceCloser(FuzzDevice& fuzz) : m_fuzz(fuzz) {}
    ~FuzzDeviceCloser() { m_fuzz.close(); }
    FuzzDeviceCloser(const FuzzDeviceCloser&) = delete;
    FuzzDeviceCloser& operator=(const FuzzDeviceCloser&) = delete;

private:
    FuzzDevice& m_fuzz;
};

} // namespace qm::test
