/*
 * Tests the USB camera driver against a simulated bus, so that hot-plug events, detection,
 * identities, lookup and reset can be checked without hardware. A test plugs devices described by
 * setup structs into the bus, opens the driver and compares the returned ids, log messages and
 * call counts with fixed values. The fixture owns bus and driver, and its teardown checks that
 * contexts and configuration descriptors were released. The last test swaps in the real libusb
 * instead and puts the fake back before teardown.
 */
#include "qm/cameratransport/usbdriver.h"

#include "qm/core/array.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "support/core_fixture.h"
#include "support/fakeclock.h"
#include "support/logcapture.h"
#include "testcamera/fakeusbbus.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

using namespace qm;
using qm::test::CoreTest;
using qm::test::FakeClock;
using qm::test::FakeUsbBus;
using qm::test::FakeUsbConfig;
using qm::test::FakeUsbDeviceSetup;
using qm::test::FakeUsbEndpoint;
using qm::test::FakeUsbInterface;
using qm::test::LogCapture;

namespace {

class UsbDriverTest : public CoreTest {
protected:
    // Only initialises the driver. Each test opens it itself, because some first change the bus:
    // hot-plug support off, a start error, or devices already plugged.
    void SetUp() override {
        CoreTest::SetUp();
        usbdriver_init(driver);
    }
    // Runs after every test, also where the open failed or the test closed the driver itself, so
    // closing must tolerate a driver that is not open. The leak counts are read after the close
    // because an open driver still holds its context.
    void TearDown() override {
        usbdriver_close(driver);
        usbdriver_term(driver);
        EXPECT_EQ(bus.liveContexts(), 0);
        EXPECT_EQ(bus.liveConfigDescriptors(), 0) << "a configuration descriptor was not freed";
        CoreTest::TearDown();
    }

    // Plain copy of the compared id fields, which stays valid after the id itself is terminated.
    struct Found {
        std::string path, uid;
        u32 port = 0;
    };
    // Runs one detection and returns the ids in the order the driver gave them. The strings are
    // copied before pnpid_term, and each id is terminated before the array that holds it. Pass
    // false where detection has to fail; ids are still collected then, so the caller can check
    // that there are none.
    std::vector<Found> detect(bool expect_ok = true) {
        array_t<pnpid_t> ids;
        array_init(ids);
        EXPECT_EQ(usbdriver_detect(driver, ids), expect_ok);
        std::vector<Found> out;
        for (u64 i = 0; i < array_size(ids); ++i) {
            pnpid_t& id = array_get(ids, i);
            EXPECT_EQ(id.type, TRANSPORTTYPE_USB);
            EXPECT_EQ(id.handle, driver.ctx);
            out.push_back({id.path.cstr, id.uid.cstr, id.port});
            pnpid_term(id);
        }
        array_term(ids);
        return out;
    }

    // Googletest builds a new fixture for each test, so plugged devices, counters and injected
    // errors do not carry over.
    FakeUsbBus bus;
    usbdriver_t driver;
};

TEST_F(UsbDriverTest, OpenRegistersForHotplugAndCloseEndsTheContext) {
    LogCapture log(LOGCATEGORY_Camera);
    ASSERT_TRUE(usbdriver_open(driver));
    EXPECT_TRUE(usbdriver_open(driver)) << "a second open succeeds at once";
    EXPECT_EQ(bus.liveContexts(), 1);
    // -1 marks that no hot-plug callback is registered; closing must restore it along with the
    // null context.
    EXPECT_NE(driver.hotplug, -1);
    EXPECT_EQ(log.count(LOGLEVEL_Verbose, "registered USB hotplug handler"), 1u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "opened camera transport: USB"), 1u) << log.text();
    usbdriver_close(driver);
    EXPECT_EQ(driver.ctx, nullptr);
    EXPECT_EQ(driver.hotplug, -1);
    EXPECT_EQ(bus.liveContexts(), 0);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "closed camera transport: USB"), 1u) << log.text();
}

// Losing hot-plug support costs only the arrival and departure flags. The device plugged after the
// open raises no flag, yet detection finds it because it reads the device list.
TEST_F(UsbDriverTest, WithoutHotplugSupportOpenWarnsAndStillSucceeds) {
    bus.setHotplugSupported(false);
    LogCapture log(LOGCATEGORY_Camera);
    ASSERT_TRUE(usbdriver_open(driver));
    EXPECT_EQ(driver.hotplug, -1);
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "unable to receive USB hotplug events"), 1u) << log.text();
    bus.plug(qm::test::fake_usb_camera());
    EXPECT_EQ(usbdriver_update(driver), 0u) << "no hot-plug flags without hot-plug support";
    EXPECT_EQ(detect().size(), 1u) << "detection still finds the camera when triggered otherwise";
}

// A failed start must leave the context null, as for a driver that was never opened. Two errors
// are expected: one with the libusb code and its text, one from the transport as a whole.
TEST_F(UsbDriverTest, FailedStartIsLoggedWithLibusbNameAndDescription) {
    bus.setInitError(LIBUSB_ERROR_NO_MEM);
    LogCapture log(LOGCATEGORY_Camera);
    EXPECT_FALSE(usbdriver_open(driver));
    EXPECT_EQ(driver.ctx, nullptr);
    EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to open USB: -11 LIBUSB_ERROR_NO_MEM (Insufficient memory)"),
              1u)
        << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to open camera transport: USB"), 1u) << log.text();
}

TEST_F(UsbDriverTest, ArrivalAndDepartureAreReturnedOnceByTheNextUpdate) {
    ASSERT_TRUE(usbdriver_open(driver));
    EXPECT_EQ(usbdriver_update(driver), 0u);
    const int camera = bus.plug(qm::test::fake_usb_camera());
    EXPECT_EQ(usbdriver_update(driver), u32(USBDRIVER_DeviceArrived));
    EXPECT_EQ(usbdriver_update(driver), 0u) << "the flag is cleared by the update that returned it";
    bus.unplug(camera);
    EXPECT_EQ(usbdriver_update(driver), u32(USBDRIVER_DeviceLeft));
    EXPECT_EQ(usbdriver_update(driver), 0u);
    // libusb runs hot-plug callbacks while events are being handled, so an update that skipped
    // event handling would never see a plug or unplug.
    EXPECT_GE(bus.eventHandlingCalls(), 4);
}

TEST_F(UsbDriverTest, LogLevelFollowsTheCameraCategoryAndIsSetOnlyOnChange) {
    struct Case {
        u32 levels; // Camera category levels switched on besides the defaults
        int expected;
    };
    // Trace outranks Verbose: with both on, libusb is set to DEBUG, not INFO. With neither, it
    // stays at WARNING.
    const Case cases[] = {
        {0, LIBUSB_LOG_LEVEL_WARNING},
        {LOGLEVEL_Verbose, LIBUSB_LOG_LEVEL_INFO},
        {LOGLEVEL_Trace, LIBUSB_LOG_LEVEL_DEBUG},
        {LOGLEVEL_Trace | LOGLEVEL_Verbose, LIBUSB_LOG_LEVEL_DEBUG},
    };
    for (const Case& c : cases) {
        // Both switches are set on every pass, off as well as on, since the category keeps the
        // state of the previous case.
        log_set_level(LOGLEVEL_Trace, LOGCATEGORY_Camera, (c.levels & LOGLEVEL_Trace) != 0);
        log_set_level(LOGLEVEL_Verbose, LOGCATEGORY_Camera, (c.levels & LOGLEVEL_Verbose) != 0);
        EXPECT_EQ(usbdriver_log_level(), c.expected) << "levels " << c.levels;
    }
    // Back to the defaults before the open, so that the first level the bus records is WARNING.
    log_set_level(LOGLEVEL_Trace, LOGCATEGORY_Camera, false);
    log_set_level(LOGLEVEL_Verbose, LOGCATEGORY_Camera, false);

    ASSERT_TRUE(usbdriver_open(driver));
    usbdriver_update(driver);
    usbdriver_update(driver);
    EXPECT_EQ(bus.logLevels(), std::vector<int>{LIBUSB_LOG_LEVEL_WARNING})
        << "set at open, not again unchanged";
    log_set_level(LOGLEVEL_Verbose, LOGCATEGORY_Camera, true);
    usbdriver_update(driver);
    usbdriver_update(driver);
    log_set_level(LOGLEVEL_Verbose, LOGCATEGORY_Camera, false);
    usbdriver_update(driver);
    // The open and five updates leave three entries: WARNING at open, INFO after Verbose goes on,
    // WARNING after it goes off. The repeated updates in between add none.
    EXPECT_EQ(bus.logLevels(),
              (std::vector<int>{LIBUSB_LOG_LEVEL_WARNING, LIBUSB_LOG_LEVEL_INFO, LIBUSB_LOG_LEVEL_WARNING}));
}

TEST_F(UsbDriverTest, LibusbMessagesAreLoggedAtMappedLevelsWithoutTrailingWhitespace) {
    ASSERT_TRUE(usbdriver_open(driver));
    struct Case {
        int libusb_level;
        u32 level;
    };
    const Case cases[] = {
        {LIBUSB_LOG_LEVEL_ERROR, LOGLEVEL_Error},
        {LIBUSB_LOG_LEVEL_WARNING, LOGLEVEL_Warning},
        {LIBUSB_LOG_LEVEL_INFO, LOGLEVEL_Verbose},
        {LIBUSB_LOG_LEVEL_DEBUG, LOGLEVEL_Trace},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so the count of 1 covers this message alone.
        LogCapture log(LOGCATEGORY_Camera);
        bus.emitLibusbLog(c.libusb_level, "libusb: device busy \t\r\n ");
        EXPECT_EQ(log.count(c.level, "libusb: device busy"), 1u) << "libusb level " << c.libusb_level << "\n"
                                                                 << log.text();
    }
    // Values outside the four levels above map to 0, which is no log level at all.
    EXPECT_EQ(usbdriver_map_log_level(0), 0u);
    EXPECT_EQ(usbdriver_map_log_level(7), 0u);
}

// ---- detection ----

FakeUsbInterface mass_storage() {
    FakeUsbInterface i;
    i.interface_class = 8;
    i.subclass = 6;
    i.protocol = 0x50;
    i.endpoints = {{0x81, LIBUSB_TRANSFER_TYPE_BULK, 512}, {0x02, LIBUSB_TRANSFER_TYPE_BULK, 512}};
    return i;
}

// Sets only number and endpoints; the class fields keep the defaults of FakeUsbInterface, which
// therefore have to describe PTP. Pass a number when the interface shares a configuration with
// another one.
FakeUsbInterface ptp(u8 number = 0) {
    FakeUsbInterface i;
    i.number = number;
    i.endpoints = qm::test::fake_usb_ptp_endpoints();
    return i;
}

// Each case gets its own address, since the check at the end tells the devices apart by uid. Bus,
// port and port path must stay at 20, 3 and 3.1 for that uid to match.
TEST_F(UsbDriverTest, DetectionOffersOnlyDevicesWithAPtpInterface) {
    struct Case {
        const char* name;
        FakeUsbDeviceSetup setup;
        bool offered;
    };
    std::vector<Case> cases;
    {
        FakeUsbDeviceSetup s = qm::test::fake_usb_camera();
        cases.push_back({"camera", s, true});
    }
    {
        FakeUsbDeviceSetup s;
        s.address = 12;
        // PTP sits behind another interface and in the second configuration, so a scan that looked
        // only at the first of either would miss it.
        s.configs = {FakeUsbConfig{1, {mass_storage()}, 0}, FakeUsbConfig{2, {mass_storage(), ptp(1)}, 0}};
        cases.push_back({"composite device, PTP in its second configuration", s, true});
    }
    {
        FakeUsbDeviceSetup s = qm::test::fake_usb_camera();
        // The interfaces are still those of the camera, so the vendor id alone has to exclude this
        // device.
        s.vendor = 0x05AC;
        s.address = 13;
        cases.push_back({"vendor 0x05AC", s, false});
    }
    {
        FakeUsbDeviceSetup s;
        s.address = 14;
        s.configs = {FakeUsbConfig{1, {mass_storage()}, 0}};
        cases.push_back({"mass storage", s, false});
    }
    {
        FakeUsbDeviceSetup s = qm::test::fake_usb_camera();
        s.address = 15;
        // The interface class still matches; the missing endpoint alone must rule the device out.
        s.configs[0].interfaces[0].endpoints.pop_back();
        cases.push_back({"PTP class with two endpoints", s, false});
    }
    {
        FakeUsbDeviceSetup s = qm::test::fake_usb_camera();
        s.address = 16;
        s.descriptor_error = LIBUSB_ERROR_IO;
        cases.push_back({"unreadable device descriptor", s, false});
    }
    {
        FakeUsbDeviceSetup s = qm::test::fake_usb_camera();
        s.address = 17;
        // The broken configuration goes in front, so an error while reading it must not end the
        // scan before the good one.
        s.configs.insert(s.configs.begin(), FakeUsbConfig{2, {ptp()}, LIBUSB_ERROR_IO});
        cases.push_back({"unreadable first configuration, PTP in the second", s, true});
    }
    ASSERT_TRUE(usbdriver_open(driver));
    for (const Case& c : cases)
        bus.plug(c.setup);
    LogCapture log(LOGCATEGORY_Camera);
    const std::vector<Found> found = detect();
    // The count covers all seven plugged devices, including the four that are not offered.
    EXPECT_EQ(log.count(LOGLEVEL_Info, "number of USB devices: " + std::to_string(cases.size())), 1u)
        << log.text();
    // Two cases inject LIBUSB_ERROR_IO, one in the device descriptor and one in a configuration,
    // but this message may appear only once.
    EXPECT_EQ(
        log.count(LOGLEVEL_Error, "failed to get USB descriptor: -1 LIBUSB_ERROR_IO (Input/Output Error)"),
        1u)
        << log.text();
    for (const Case& c : cases) {
        char uid[32];
        // The address is written in hex: 12 gives "20.3.c-3.1" and 16 gives "20.3.10-3.1".
        std::snprintf(uid, sizeof uid, "20.3.%x-3.1", unsigned(c.setup.address));
        bool offered = false;
        for (const Found& f : found)
            offered = offered || f.uid == uid;
        EXPECT_EQ(offered, c.offered) << c.name;
    }
    EXPECT_EQ(bus.references(0), 0) << "the device list's references are dropped";
}

TEST_F(UsbDriverTest, IdentityIsBuiltFromBusPortAddressPathAndIds) {
    FakeUsbDeviceSetup camera = qm::test::fake_usb_camera();
    camera.bus = 20;
    camera.port = 3;
    camera.address = 11;
    camera.path = {3, 1};
    camera.vendor = 0x04b0;
    camera.product = 0x0450;
    FakeUsbDeviceSetup pathless = camera;
    pathless.address = 0x2c;
    pathless.path_error = LIBUSB_ERROR_OVERFLOW;
    bus.plug(camera);
    bus.plug(pathless);
    ASSERT_TRUE(usbdriver_open(driver));
    LogCapture log(LOGCATEGORY_Camera);
    const std::vector<Found> found = detect();
    ASSERT_EQ(found.size(), 2u);
    // Bus 20 is written in decimal and address 11 in hex as b, followed by the port path 3.1. The
    // path adds vendor and product as four hex digits each.
    EXPECT_EQ(found[0].uid, "20.3.b-3.1");
    EXPECT_EQ(found[0].path, "20.3.b-3.1-04b0.0450");
    // The port of an id is the bus number 20, not the device's port 3.
    EXPECT_EQ(found[0].port, 20u);
    EXPECT_EQ(found[1].uid, "20.3.2c") << "an unreadable port path leaves the uid without it";
    EXPECT_EQ(found[1].path, "20.3.2c-04b0.0450");
    EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to query USB path: -8 LIBUSB_ERROR_OVERFLOW (Overflow)"), 1u)
        << log.text();
}

TEST_F(UsbDriverTest, UnreadableDeviceListFailsDetection) {
    ASSERT_TRUE(usbdriver_open(driver));
    bus.plug(qm::test::fake_usb_camera());
    bus.setListError(LIBUSB_ERROR_IO);
    LogCapture log(LOGCATEGORY_Camera);
    EXPECT_TRUE(detect(false).empty());
    EXPECT_EQ(
        log.count(LOGLEVEL_Error, "USB device detection failed: -1 LIBUSB_ERROR_IO (Input/Output Error)"), 1u)
        << log.text();
}

TEST_F(UsbDriverTest, FindDeviceReturnsTheInterfaceOfTheMatchingIdentityWithOneReference) {
    FakeUsbDeviceSetup composite;
    composite.configs = {FakeUsbConfig{1, {mass_storage()}, 0},
                         FakeUsbConfig{2, {mass_storage(), ptp(1)}, 0}};
    const int device = bus.plug(composite);
    ASSERT_TRUE(usbdriver_open(driver));
    array_t<pnpid_t> ids;
    array_init(ids);
    ASSERT_TRUE(usbdriver_detect(driver, ids));
    ASSERT_EQ(array_size(ids), 1u);
    usbdescriptors_t found;
    libusb_device* dev = usb_find_device(array_get(ids, 0), found);
    ASSERT_NE(dev, nullptr);
    // The lookup hands one reference to the caller, who must give it back with unref_device and
    // separately free the descriptors.
    EXPECT_EQ(bus.references(device), 1);
    ASSERT_NE(found.config, nullptr);
    EXPECT_EQ(found.config->bConfigurationValue, 2);
    EXPECT_EQ(found.interface->bInterfaceNumber, 1);
    EXPECT_EQ(found.endpoint_in->bEndpointAddress, 0x81);
    EXPECT_EQ(found.endpoint_out->bEndpointAddress, 0x02);
    EXPECT_EQ(found.endpoint_event->bEndpointAddress, 0x83);
    EXPECT_EQ(found.device.idProduct, 0x0450);
    bus.api().unref_device(dev);
    usb_free_descriptors(found);
    EXPECT_EQ(found.config, nullptr);

    pnpid_t other;
    pnpid_init(other);
    pnpid_copy(other, array_get(ids, 0));
    // Only the path is changed, from 3.1 to 3.2 in its port part, so this text has to decide the
    // match.
    string_set_cstr(other.path, "20.3.b-3.2-04b0.0450");
    EXPECT_EQ(usb_find_device(other, found), nullptr) << "another identity is not found";
    EXPECT_EQ(bus.references(device), 0);
    pnpid_term(other);
    pnpid_term(array_get(ids, 0));
    array_term(ids);
}

// A node with many cameras looks each one up in the list of all of them: only the device whose
// numbers match is written out as an identity, so a lookup does not cost the identity of every
// device listed before it.
TEST_F(UsbDriverTest, FindDeviceWritesOutOnlyTheIdentityOfTheMatchingDevice) {
    constexpr int kCameras = 40;
    std::vector<int> devices;
    for (int i = 0; i < kCameras; ++i) {
        FakeUsbDeviceSetup camera = qm::test::fake_usb_camera();
        // Bus, port and port path repeat among the cameras, while the address runs from 11 to 50
        // and is unique. For i = 9 this gives bus 21, port 3, address 20 and path 3.2, written
        // "21.3.14-3.2".
        camera.bus = u8(20 + i % 2);
        camera.port = u8(1 + i % 7);
        camera.address = u8(11 + i);
        camera.path = {u8(1 + i % 7), u8(1 + i / 7)};
        devices.push_back(bus.plug(camera));
    }
    ASSERT_TRUE(usbdriver_open(driver));
    array_t<pnpid_t> ids;
    array_init(ids);
    ASSERT_TRUE(usbdriver_detect(driver, ids));
    ASSERT_EQ(array_size(ids), u64(kCameras));
    // Relies on detection listing the cameras in plug order, so that id i belongs to address 11 +
    // i.
    for (u64 i = 0; i < array_size(ids); ++i) {
        const pnpid_t& id = array_get(ids, i);
        // Detection has already queried port paths, so only the difference across the lookup
        // counts.
        const int queries = bus.pathQueries();
        usbdescriptors_t found;
        libusb_device* dev = usb_find_device(id, found);
        ASSERT_NE(dev, nullptr) << id.path.cstr;
        EXPECT_EQ(bus.pathQueries() - queries, 1) << id.path.cstr;
        // The device found carries the identity looked for.
        EXPECT_EQ(bus.api().get_device_address(dev), u8(11 + i)) << id.path.cstr;
        bus.api().unref_device(dev);
        usb_free_descriptors(found);
    }
    // Same bus, port and address, another port path: no device carries it.
    pnpid_t other;
    pnpid_init(other);
    pnpid_copy(other, array_get(ids, 0));
    // The first camera is "20.1.b-1.1-04b0.0450". Its numbers agree with this path, so only the
    // port path can reject it.
    string_set_cstr(other.path, "20.1.b-1.9-04b0.0450");
    usbdescriptors_t found;
    EXPECT_EQ(usb_find_device(other, found), nullptr);
    pnpid_term(other);
    for (u64 i = 0; i < array_size(ids); ++i)
        pnpid_term(array_get(ids, i));
    array_term(ids);
    for (int device : devices)
        EXPECT_EQ(bus.references(device), 0);
}

// The wait sleeps 200 ms before each look at the list, so even a device that is back at once costs
// one step. An absence of 500 ms is still running at 200 and 400 and over at 600, hence three
// steps. A device that stays away ends the wait after 15 steps, or 3000 ms.
TEST_F(UsbDriverTest, ResetWaitsInStepsUntilTheDeviceCountIsBack) {
    struct Case {
        s64 absence_ms; // how long the device misses from the list after its reset
        std::vector<s64> sleeps;
    };
    const Case cases[] = {
        {0, {200}},
        {150, {200}},
        {500, {200, 200, 200}},
        {-1, std::vector<s64>(15, 200)},
    };
    FakeClock clock;
    bus.useFakeClock(clock);
    ASSERT_TRUE(usbdriver_open(driver));
    int number = 0;
    for (const Case& c : cases) {
        FakeUsbDeviceSetup setup = qm::test::fake_usb_camera();
        setup.address = u8(20 + number);
        const int device = bus.plug(setup);
        bus.setResetAbsence(device, c.absence_ms);
        libusb_device** list = nullptr;
        const ssize_t n = bus.api().get_device_list(driver.ctx, &list);
        libusb_device_handle* handle = nullptr;
        // The device just plugged is the last in the list. It is opened before the list is freed,
        // because freeing drops the list's references while the handle keeps its own.
        ASSERT_EQ(bus.api().open(list[n - 1], &handle), 0);
        bus.api().free_device_list(list, 1);
        // Drops the sleeps of earlier cases, so the comparison sees this reset alone.
        bus.clearSleeps();
        usb_reset_device(driver.ctx, handle);
        EXPECT_EQ(bus.sleeps(), c.sleeps) << "absence " << c.absence_ms;
        EXPECT_EQ(bus.resets(device), 1);
        bus.api().close(handle);
        ++number;
    }
}

TEST_F(UsbDriverTest, RealLibusbWithoutCameraOpensAndOffersNothing) {
    usbapi_install(nullptr); // the bus of this machine, which has no camera
    LogCapture log(LOGCATEGORY_Camera, LOGMASK_Default);
    ASSERT_TRUE(usbdriver_open(driver)) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "opened camera transport: USB"), 1u) << log.text();
    EXPECT_TRUE(detect().empty());
    bool counted = false;
    // The number of devices depends on the machine, so the message is matched by pattern rather
    // than by an exact count.
    for (const std::string& m : log.messages(LOGLEVEL_Info))
        counted = counted || std::regex_match(m, std::regex("number of USB devices: [0-9]+"));
    EXPECT_TRUE(counted) << log.text();
    usbdriver_update(driver);
    // Closes while the real libusb is still installed, since the context came from it. The
    // teardown then finds a closed driver and checks the fake bus.
    usbdriver_close(driver);
    usbapi_install(&bus.api());
}

} // namespace
