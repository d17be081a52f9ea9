#pragma once
// The vendor targets' camera: a PTP device of the program's driver layer opened on the test camera
// (tests/testcamera): the protocol context, the camera options (photos into a temporary folder),
// the thread's catalogue in memory (fuzz_catalogue.h: made once, emptied when a device is made),
// the tick clock faked, and every sleep moving the fake clock on instead of waiting. The vendor body
// is the target's; payloads reach the driver through the body's setters or through
// TestCamera::addOperation. One device at a time, on the calling thread.
//
// FuzzDevice is the device and its camera; FuzzKeptDevice opens and starts one once per thread and
// body, and after every input puts it back to that start at the cost of what the input changed (see
// its comment), so that an input costs what its parsing costs and a finding still reproduces from its
// input alone.

#include "fuzz/fuzz_support.h"
#include "qm/mtp/mtpdevice.h"
#include "support/fakeclock.h"
#include "testcamera/testcamera.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qm::test {

class FuzzDevice {
public:
    // With `kept`, the contexts and the catalogue are the thread's kept devices' (FuzzKeptDevice): an
    // open catalogue is not emptied and the destructor leaves the contexts open.
    explicit FuzzDevice(bool kept = false);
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
    bool m_kept = false;
};

// What a kept device's target puts on the camera: its vendor body, made before the device opens.
class FuzzBody {
public:
    virtual ~FuzzBody() = default;
    // Brings the started device to where the target's inputs begin (live view on, say); false when
    // it does not get there.
    virtual bool prepare(mtpdevice_t& device) {
        (void)device;
        return true;
    }
    // Drops what an input left on the body (replies queued that the driver never asked for, a
    // live-view frame).
    virtual void forget() {}
    // What the body holds that it did not hold at the start; empty when nothing.
    virtual std::string leftover() const { return {}; }
    // Whether the command (one without data) changes nothing of the body that forget() does not put
    // back. After any other command or write an input made, the device and its body are made again.
    virtual bool forgets(u16 code) const {
        (void)code;
        return false;
    }
};

// Makes a target's body on the camera (one function per kind of body: the kept devices are told
// apart by it).
using FuzzBodyMaker = std::unique_ptr<FuzzBody> (*)(TestCamera& camera);

// What the reset puts back, as it was when the device was started.
struct FuzzDeviceStart;

// A device opened and started once per thread and body, kept for the thread's inputs. After an
// input, reset puts it back to its start:
//  - when the input left what only a new device undoes (an object, a task, a download, a property
//    entry more or less, a catalogue row written, a changed identity or DeviceInfo other than its
//    code lists), the device is made again as the first time (the catalogue emptied first);
//  - otherwise in place: the property entries the input read (each a copy of its start), the
//    camera settings (texts, ranges and driver words), the DeviceInfo's operation, event and
//    property lists (which a vendor's setup extends), the driver's kept replies and lists, the
//    queues, the live-view image, every plain field of the device (its bytes as at the start), the
//    fake clock, the operations the input answered on the camera, and what the body still queues.
// In a debug build every input first checks that the device is at its start (differenceFromStart).
class FuzzKeptDevice {
public:
    // The thread's kept device of this body, made and started by the first call; in a debug build,
    // checked to be at its start. Null, with what failed recorded in `check`, when it does not come
    // up or is not at its start.
    static FuzzKeptDevice* begin(FuzzBodyMaker maker, FuzzCheck& check);
    // Ends the thread's kept devices. Called before the thread's core runtime ends (their contexts
    // and catalogue go with it); devices never ended live to the end of the process.
    static void endAll();

    ~FuzzKeptDevice();
    FuzzKeptDevice(const FuzzKeptDevice&) = delete;
    FuzzKeptDevice& operator=(const FuzzKeptDevice&) = delete;

    // Puts the device back to its start after an input. False, with the reason in `check`, when a
    // device made again does not come up.
    bool reset(FuzzCheck& check);
    // The debug check of the reset: empty when the device is at its start, else what is not.
    std::string differenceFromStart();
    // How many resets made the device again.
    u64 timesMadeAgain() const { return m_madeAgain; }
    // The thread's kept device that the last begin gave (null: none).
    static FuzzKeptDevice* current();
    // With `on`, every reset first describes what the input left (takeInputState): the property
    // entries it changed, the settings, objects, queues and figures of the camera. Off at the start.
    static void describeInputs(bool on);
    // What the thread's last input left on its kept device, as described, given once; empty when the
    // input used no kept device or was not described.
    static std::string takeInputState();

    mtpdevice_t& device() { return m_fuzz->device; }
    TestCamera& camera() { return m_fuzz->camera; }
    template <typename Body> Body& body() { return static_cast<Body&>(*m_body); }
    // As FuzzDevice::answer and TestCamera::addOperation; the reset gives the camera its own answer
    // again.
    void answer(u16 code, std::vector<FuzzBytes> payloads);
    void addOperation(u16 code, TestDirection direction, TestOperationHandler handler);
    void refreshSettings() { m_fuzz->refreshSettings(); }

private:
    explicit FuzzKeptDevice(FuzzBodyMaker maker);
    bool make();
    void unmake();
    void keepStart();
    bool needsMakingAgain() const;
    void putBack();
    void forgetCamera();
    std::string describe();

    FuzzBodyMaker m_maker;
    std::unique_ptr<FuzzDevice> m_fuzz;
    std::unique_ptr<FuzzBody> m_body;
    std::unique_ptr<FuzzDeviceStart> m_start;
    // The camera's own answers of the operations an input answered (nullopt: it had none).
    std::map<u16, std::optional<TestOperation>> m_answered;
    u64 m_madeAgain = 0;
    bool m_ready = false;
};

} // namespace qm::test
