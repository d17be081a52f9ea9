/*
 * Tests a USB camera session, from opening through commands, data phases, latches and events to
 * closing, against a fake bus whose waits run on a fake clock. The fixture opens the driver,
 * plug() detects a camera into id, and open() starts the session and forgets the traffic of doing
 * so. command(), read() and write() each run one transaction and leave the response parameters and
 * transaction id in the fixture, while update() lets the driver complete transfers before it
 * collects the session's events. Tests shape the camera's side with handlers, injected failures
 * and edited containers, then compare codes, transfers, sleeps and log lines. Teardown closes the
 * session before the driver and then checks that handles, interfaces, references and transfers are
 * all given back.
 */
#include "qm/cameratransport/usbtransport.h"

#include "qm/cameratransport/transportcontext.h"
#include "qm/core/array.h"
#include "qm/core/config.h"
#include "qm/core/log.h"
#include "qm/core/memory.h"
#include "qm/core/string.h"
#include "qm/mtp/mtpbuffer.h"
#include "support/core_fixture.h"
#include "support/fakeclock.h"
#include "support/logcapture.h"
#include "support/threadstate.h"
#include "testcamera/fakeusbbus.h"
#include "testcamera/ptpcodes.h"
#include "testcamera/testcamera.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace qm;
using namespace qm::test;
using namespace qm::test::ptp;

namespace {

// Codes from PTP's vendor range. Their answers come from handlers the tests attach, so a reply can
// take whatever form a case needs.
constexpr u16 OP_VendorRead = 0x9101;
constexpr u16 OP_VendorCommand = 0x9102;

// The first term repeats every 256 bytes, so the second adds one for each 512 bytes to tell
// packets apart: byte 0 is 0, byte 512 is 3584 + 1 and so 1. A packet repeated, lost or out of
// place then shows up in a comparison.
std::shared_ptr<const Bytes> pattern(u64 n) {
    auto bytes = std::make_shared<Bytes>(n);
    for (u64 i = 0; i < n; ++i)
        (*bytes)[i] = u8(i * 7 + (i >> 9));
    return bytes;
}

// Builds the 16 bytes of an event with one parameter: length 4, type 2, code 2, transaction id 4
// and parameter 4, the type 4 marking an event. num_bytes goes only into the length field and does
// not change what is built, so a test can announce a wrong length.
Bytes usb_event_container(u16 code, u32 param, u32 transaction_id = 0xFFFFFFFF, u32 num_bytes = 16) {
    Bytes b;
    put_u32(b, num_bytes);
    put_u16(b, 4);
    put_u16(b, code);
    put_u32(b, transaction_id);
    put_u32(b, param);
    return b;
}

// A session on a fake bus, with the fake clock driving every wait.
class UsbTransportTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        // The settings' masters live as long as the core context: made before the count starts.
        Config a, b;
        a.bind(string_make("qmcamera.usb_transfer_size"), string_make("1048576"));
        b.bind(string_make("qmcamera.usb_async_transfers"), string_make("8"));
        a.unbind();
        b.unbind();
        allowLiveBlocks();
        // Taken after the settings exist and compared in TearDown, so that only blocks a test
        // itself leaves behind make a difference.
        m_blocks = memory_stat(MEMSTAT_LiveBlocks);
        context.open();
        camera.addStorage(TestStorageInfo{});
        // Set before the driver opens, so that no wait of the driver or of a session runs on real
        // time.
        bus.useFakeClock(clock);
        usbdriver_init(driver);
        ASSERT_TRUE(usbdriver_open(driver));
        usb_init(session);
        array_init(events);
    }
    void TearDown() override {
        // Closed as lost, so no CloseSession is sent to a camera that a test may have unplugged or
        // left out of step. It also runs after tests that have closed the session themselves, so
        // closing twice has to work.
        usb_close(session, true);
        usb_term(session);
        usbdriver_close(driver);
        usbdriver_term(driver);
        pnpid_term(id);
        array_term(events);
        context.close();
        // Device numbers are taken to run from 0 in the order of plugging, which is why plug()
        // counts its calls. A camera plugged directly on the bus would not be covered by these
        // checks.
        for (int d = 0; d < plugged; ++d) {
            EXPECT_EQ(bus.openHandles(d), 0) << "device " << d;
            EXPECT_EQ(bus.claimedInterfaces(d), 0) << "device " << d;
            EXPECT_EQ(bus.references(d), 0) << "device " << d;
        }
        EXPECT_EQ(bus.liveConfigDescriptors(), 0);
        EXPECT_EQ(bus.liveTransfers(), 0);
        camera.clearTransactions();
        if (!m_foreign_threads) {
            EXPECT_EQ(memory_stat(MEMSTAT_LiveBlocks), m_blocks) << "the test left blocks alive";
        }
        CoreTest::TearDown();
    }

    // Plugs a camera and finds its identity.
    int plug(const FakeUsbDeviceSetup& setup, TestCamera* with = nullptr) {
        const int device = bus.plug(setup, with ? with : &camera);
        ++plugged;
        array_t<pnpid_t> ids;
        array_init(ids);
        EXPECT_TRUE(usbdriver_detect(driver, ids));
        char uid[32];
        // The uid of a detected camera starts with bus, port and hexadecimal address, so bus 20,
        // port 3 and address 11 give "20.3.b". The prefix picks out the camera just plugged when
        // others are on the bus as well.
        std::snprintf(uid, sizeof uid, "%u.%u.%x", unsigned(setup.bus), unsigned(setup.port),
                      unsigned(setup.address));
        // The identity of an earlier plug() is ended first; id describes the latest camera only,
        // and sessions already open do not follow it.
        pnpid_term(id);
        pnpid_init(id);
        for (u64 i = 0; i < array_size(ids); ++i) {
            // rfind with position 0 matches at the very start only. The id is copied because the
            // detected entry is ended on the next line.
            if (std::string(array_get(ids, i).uid.cstr).rfind(uid, 0) == 0) pnpid_copy(id, array_get(ids, i));
            pnpid_term(array_get(ids, i));
        }
        array_term(ids);
        EXPECT_FALSE(pnpid_is_empty(id)) << "the plugged camera is detected";
        return device;
    }
    // Plugs a camera with the given packet size and opens the session.
    int open(u16 packet = 512, u16 event_packet = 64) {
        const int device = plug(fake_usb_camera(packet, event_packet));
        EXPECT_TRUE(usb_open(session, id));
        // Forgets the transfers and sleeps of opening, so that a test can compare the complete
        // lists of what its own operations caused.
        bus.clearTransfers();
        bus.clearSleeps();
        return device;
    }

    // Runs an operation without a data phase and returns its response code. The parameters have to
    // fit the fixed array of mtpparams_t. response and transaction_id are overwritten by each
    // call, so a test has to look at them before the next one.
    u16 command(u16 code, std::vector<u32> params = {}) {
        mtpparams_t p;
        p.count = u32(params.size());
        std::copy(params.begin(), params.end(), p.values);
        return usb_command(session, MTPPROTOCOL_Standard, code, p, response, transaction_id);
    }
    // Like command(), with a data-in phase. The buffer is the caller's: it may be passed to
    // several reads in a row and has to be freed once at the end.
    u16 read(u16 code, mtpbuffer_t& data, std::vector<u32> params = {}) {
        mtpparams_t p;
        p.count = u32(params.size());
        std::copy(params.begin(), params.end(), p.values);
        return usb_read(session, MTPPROTOCOL_Standard, code, p, response, transaction_id, data);
    }
    // Like command(), with a data-out phase. The payload is copied into a temporary buffer: the
    // lock gives room for its bytes and the unlock makes them part of the content. The buffer is
    // freed whatever the outcome. If no room can be had the operation runs with an empty buffer,
    // which a test sees from the bytes its handler received.
    u16 write(u16 code, const Bytes& payload, std::vector<u32> params = {}) {
        mtpparams_t p;
        p.count = u32(params.size());
        std::copy(params.begin(), params.end(), p.values);
        mtpbuffer_t data;
        mtpbuffer_init(data);
        mtpbuffer_reset(data);
        u8* out = nullptr;
        if (mtpbuffer_lock_append(data, payload.size(), &out)) {
            std::copy(payload.begin(), payload.end(), out);
            mtpbuffer_unlock_append(data, payload.size());
        }
        const u16 rc = usb_write(session, MTPPROTOCOL_Standard, code, p, response, transaction_id, data);
        mtpbuffer_free(data);
        return rc;
    }
    // Answers `code` with a data phase of `payload`.
    void answerWithData(int device, u16 code, std::shared_ptr<const Bytes> payload) {
        // The bus has to be told that the operation has a data-in phase. The handler holds its own
        // share of the payload, so the bytes stay alive after the caller's pointer is gone.
        bus.addDataInOperation(code);
        bus.handleOperation(device, code, [payload](const FakeUsbCommand&) { return FakeUsbReply{payload}; });
    }
    std::vector<FakeUsbTransfer> inTransfers(int device) {
        std::vector<FakeUsbTransfer> in;
        // Bit 0x80 of a USB endpoint address means from device to host, so 0x81 is an in endpoint
        // and 0x02 an out endpoint.
        for (const FakeUsbTransfer& t : bus.transfers(device))
            if (t.endpoint & 0x80) in.push_back(t);
        return in;
    }
    std::vector<FakeUsbTransfer> outTransfers(int device) {
        std::vector<FakeUsbTransfer> out;
        for (const FakeUsbTransfer& t : bus.transfers(device))
            if (!(t.endpoint & 0x80)) out.push_back(t);
        return out;
    }
    std::vector<mtpdeviceevent_t> update() {
        // The driver goes first: transfers complete while it handles libusb's events, so an event
        // that has finished can be collected by the usb_update that follows.
        usbdriver_update(driver);
        // Emptied so that the result holds the events of this update alone.
        array_clear(events);
        usb_update(session, events);
        return std::vector<mtpdeviceevent_t>(array_ptr(events), array_ptr(events) + array_size(events));
    }

    // The events of several updates, in order.
    std::vector<mtpdeviceevent_t> updates(int n) {
        std::vector<mtpdeviceevent_t> all;
        for (int i = 0; i < n; ++i) {
            const std::vector<mtpdeviceevent_t> more = update();
            all.insert(all.end(), more.begin(), more.end());
        }
        return all;
    }

    TransportContext context{false};
    // Declared before the bus and so destroyed after it, as the bus waits on this clock.
    FakeClock clock;
    FakeUsbBus bus;
    TestCamera camera;
    usbdriver_t driver;
    usbtransport_t session;
    // The identity that usb_open is given: the camera of the latest plug().
    pnpid_t id{};
    array_t<mtpdeviceevent_t> events{};
    mtpparams_t response{};
    // Filled in by each operation with the id it was sent under, also when it fails, which lets
    // tests build the expected log line.
    u32 transaction_id = 0;
    int plugged = 0;
    u64 m_blocks = 0;
    bool m_foreign_threads = false;
    // A thread of the test logs: its log state lives until the core context ends.
    void foreignThreads() { m_foreign_threads = true; }
};

// ---- open and close ----

TEST_F(UsbTransportTest, OpenSessionUsesTransactionZeroAndOperationsCountFromOne) {
    // PTP sends OpenSession under transaction id 0 because there is no session yet to count in.
    // The first operation inside the session then gets 1.
    const int device = plug(fake_usb_camera());
    ASSERT_TRUE(usb_open(session, id));
    EXPECT_TRUE(camera.isSessionOpen());
    EXPECT_EQ(bus.claimedInterfaces(device), 1);
    // Detection and the search for the device also take references; one left over here would mean
    // that a device list was not given back.
    EXPECT_EQ(bus.references(device), 1) << "the open handle's reference only";
    EXPECT_EQ(command(OP_InitiateCapture), 0x2001);
    EXPECT_EQ(transaction_id, 1u);
    EXPECT_EQ(command(OP_InitiateCapture), 0x2001);
    EXPECT_EQ(transaction_id, 2u);
    const std::vector<FakeUsbCommand> commands = bus.commands(device);
    // OpenSession and the two captures. The detection before the opening put no PTP command on the
    // bus.
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0].code, OP_OpenSession);
    EXPECT_EQ(commands[0].transaction_id, 0u);
    EXPECT_EQ(commands[0].params, std::vector<u32>{1});
    EXPECT_EQ(commands[2].transaction_id, 2u);

    usb_close(session, false);
    EXPECT_FALSE(camera.isSessionOpen()) << "a normal close ends the session";
    EXPECT_EQ(bus.commands(device).back().code, OP_CloseSession);
    EXPECT_EQ(bus.openHandles(device), 0);
}

// Starts the counter two steps before it wraps. 0xFFFFFFFE is used, 0xFFFFFFFF is passed over as
// the id of events and 0 as the id of OpenSession, so the next operation gets 1. A counter set to
// 0 directly gives 1 as well.
TEST_F(UsbTransportTest, TransactionIdsSkipZeroAndTheEventId) {
    open();
    session.next_transaction_id = 0xFFFFFFFE;
    EXPECT_EQ(command(OP_InitiateCapture), 0x2001);
    EXPECT_EQ(transaction_id, 0xFFFFFFFEu);
    EXPECT_EQ(command(OP_InitiateCapture), 0x2001);
    EXPECT_EQ(transaction_id, 1u) << "0xFFFFFFFF belongs to events";
    session.next_transaction_id = 0;
    EXPECT_EQ(command(OP_InitiateCapture), 0x2001);
    EXPECT_EQ(transaction_id, 1u);
}

// The first configuration offers mass storage alone and the second adds the PTP interface. The
// device starts in the first, so opening has to find the camera in the other and switch once.
TEST_F(UsbTransportTest, CompositeDeviceGetsTheConfigurationThatHoldsTheCamera) {
    FakeUsbInterface storage;
    storage.interface_class = 8;
    // The storage interface has a bulk pair of its own, so having bulk endpoints is not enough to
    // be taken for the camera.
    storage.endpoints = {{0x81, LIBUSB_TRANSFER_TYPE_BULK, 512}, {0x02, LIBUSB_TRANSFER_TYPE_BULK, 512}};
    FakeUsbInterface ptp;
    ptp.number = 1;
    ptp.endpoints = fake_usb_ptp_endpoints();
    FakeUsbDeviceSetup setup;
    setup.configs = {FakeUsbConfig{1, {storage}, 0}, FakeUsbConfig{2, {storage, ptp}, 0}};
    const int device = plug(setup);
    EXPECT_EQ(bus.activeConfiguration(device), 1);
    ASSERT_TRUE(usb_open(session, id));
    EXPECT_EQ(bus.activeConfiguration(device), 2);
    EXPECT_EQ(bus.setConfigurationCalls(device), 1);
    EXPECT_EQ(command(OP_InitiateCapture), 0x2001);
}

// The camera still holds a session from before, so the first OpenSession is refused. CloseSession
// goes out under id 1 and the new OpenSession under 0 again, since the count starts over with each
// session.
TEST_F(UsbTransportTest, ACameraWithAnOpenSessionIsClosedAndReopened) {
    const int device = plug(fake_usb_camera());
    camera.setSessionOpen(true);
    LogCapture log(LOGCATEGORY_Camera);
    ASSERT_TRUE(usb_open(session, id));
    EXPECT_EQ(log.count(LOGLEVEL_Error, "USB session already open, forcing close/reopen"), 1u) << log.text();
    std::vector<u16> codes;
    std::vector<u32> ids;
    for (const FakeUsbCommand& c : bus.commands(device)) {
        codes.push_back(c.code);
        ids.push_back(c.transaction_id);
    }
    EXPECT_EQ(codes, (std::vector<u16>{OP_OpenSession, OP_CloseSession, OP_OpenSession}));
    EXPECT_EQ(ids, (std::vector<u32>{0, 1, 0}));
    EXPECT_TRUE(camera.isSessionOpen());
}

// With one failure the first try fails, the device is reset and the second try opens: one reset.
// With -1 the fault does not run out, so the second try fails too and is followed by another
// reset: two in all. The message about forcing a reset appears once either way, since there is no
// third try.
TEST_F(UsbTransportTest, ASessionThatWillNotOpenGetsOneResetAndOneMoreTry) {
    struct Case {
        s32 failures;
        bool opens;
        int resets;
    };
    const Case cases[] = {{1, true, 1}, {-1, false, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failures);
        const int device = plug(fake_usb_camera());
        camera.clearFaults();
        camera.addFault(TestFault{OP_OpenSession, 0, c.failures, 0x2019});
        LogCapture log(LOGCATEGORY_Camera);
        EXPECT_EQ(usb_open(session, id), c.opens);
        EXPECT_EQ(log.count(LOGLEVEL_Error, "USB session in bad state, forcing reset"), 1u) << log.text();
        EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to open USB session: Device_Busy"), c.opens ? 1u : 2u)
            << log.text();
        EXPECT_EQ(bus.resets(device), c.resets);
        if (c.opens) {
            // A reset may leave the handle or the claim unusable, so success is judged by an
            // operation that gets through and by the single claimed interface.
            EXPECT_EQ(command(OP_InitiateCapture), 0x2001);
            EXPECT_EQ(bus.claimedInterfaces(device), 1);
            usb_close(session, false);
        } else {
            EXPECT_EQ(session.handle, nullptr) << "a second failure leaves nothing open";
            EXPECT_EQ(bus.openHandles(device), 0);
            EXPECT_EQ(bus.claimedInterfaces(device), 0);
            EXPECT_EQ(bus.liveTransfers(), 0);
        }
        // Each case has a camera of its own. Moving the clock and updating the driver lets the
        // departure be taken in before the next one is plugged.
        bus.unplug(device);
        camera.clearFaults();
        clock.advance(1, TimeUnit::Seconds);
        usbdriver_update(driver);
    }
}

TEST_F(UsbTransportTest, AVanishedDeviceIsNotFound) {
    const int device = plug(fake_usb_camera());
    // The identity in id stays valid after the device is gone, so the open has to look on the bus
    // again and fail there.
    bus.unplug(device);
    LogCapture log(LOGCATEGORY_Camera);
    EXPECT_FALSE(usb_open(session, id));
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "failed to find USB camera device"), 1u) << log.text();
    EXPECT_EQ(session.handle, nullptr);
}

TEST_F(UsbTransportTest, AnInterfaceHeldElsewhereFailsTheOpenWithNothingLeftOpen) {
    const int device = plug(fake_usb_camera());
    bus.setClaimError(device, LIBUSB_ERROR_BUSY);
    LogCapture log(LOGCATEGORY_Camera);
    EXPECT_FALSE(usb_open(session, id));
    EXPECT_EQ(
        log.count(LOGLEVEL_Error, "failed to claim USB interface: -6 LIBUSB_ERROR_BUSY (Resource busy)"), 1u)
        << log.text();
    EXPECT_EQ(session.handle, nullptr);
    EXPECT_EQ(bus.openHandles(device), 0);
    EXPECT_TRUE(bus.commands(device).empty()) << "no session is attempted";
    // The same session object is used for the second open, which shows that the failed one left no
    // state behind that gets in its way.
    bus.setClaimError(device, 0);
    EXPECT_TRUE(usb_open(session, id)) << "a later open works once the interface is free";
}

TEST_F(UsbTransportTest, ALostSessionSkipsCloseSession) {
    const int device = open();
    LogCapture log(LOGCATEGORY_Camera);
    // The second argument says that the handle is lost or hung. CloseSession is left out then, as
    // a device that no longer answers could only make the close wait.
    usb_close(session, true);
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "skipping USB close session due to lost/hung handle"), 1u)
        << log.text();
    // open() has cleared what the bus recorded of the opening, so an empty list means that this
    // close sent nothing.
    EXPECT_TRUE(bus.commands(device).empty());
    EXPECT_EQ(bus.openHandles(device), 0);
}

// ---- responses and data phases ----

TEST_F(UsbTransportTest, ResponseParametersAndDataPhasesAtEveryPacketSize) {
    // The usual bulk packet sizes of full, high and super speed. The length of the header read
    // follows the packet size, so each one has to work.
    for (u16 packet : {u16(64), u16(512), u16(1024)}) {
        SCOPED_TRACE(packet);
        const int device = open(packet);
        // Five parameters of 4 bytes after the 12-byte header make the 32-byte response checked
        // below.
        bus.handleOperation(device, OP_VendorCommand, [](const FakeUsbCommand&) {
            return FakeUsbReply{nullptr, 0x2001, {1, 2, 3, 4, 5}};
        });
        EXPECT_EQ(command(OP_InitiateCapture), 0x2001);
        EXPECT_EQ(response.count, 0u) << "a 12-byte response has no parameters";
        EXPECT_EQ(command(OP_VendorCommand), 0x2001);
        EXPECT_EQ(response.count, 5u) << "a 32-byte response has five";
        EXPECT_EQ(response.values[4], 5u);

        // A data container of two packets: the header packet and one chunk; the zero-length packet
        // after it is skipped by the response's header phase.
        answerWithData(device, OP_VendorRead, pattern(2 * packet - 12));
        bus.clearTransfers();
        bus.clearSleeps();
        mtpbuffer_t data;
        mtpbuffer_init(data);
        EXPECT_EQ(read(OP_VendorRead, data), 0x2001);
        // At a packet size of 512 the payload is 1012 bytes, which with the header fills exactly
        // two packets. Only such an exact fit is followed by a zero-length packet.
        EXPECT_EQ(mtpbuffer_payload_size(data), u64(2 * packet - 12));
        std::vector<std::pair<int, int>> in;
        for (const FakeUsbTransfer& t : inTransfers(device))
            in.emplace_back(t.length, t.actual);
        // In order: the header packet, the rest of the data, the zero-length packet that arrives
        // where the response is awaited, and the 12-byte response.
        EXPECT_EQ(in, (std::vector<std::pair<int, int>>{
                          {packet, packet}, {packet, packet}, {packet, 0}, {packet, 12}}));
        // The empty read counts as a header that has not come yet, so the header phase pauses once
        // for 10 ms before it reads again.
        EXPECT_EQ(bus.sleeps(), std::vector<s64>{10});

        // 1 MiB plus a header: the header packet and one chunk of 1048576 bytes.
        const std::shared_ptr<const Bytes> big = pattern(1048576);
        answerWithData(device, OP_GetObject, big);
        bus.clearTransfers();
        EXPECT_EQ(read(OP_GetObject, data), 0x2001);
        ASSERT_EQ(mtpbuffer_payload_size(data), big->size());
        EXPECT_TRUE(std::equal(big->begin(), big->end(), mtpbuffer_ptr(data)));
        const std::vector<FakeUsbTransfer> reads = inTransfers(device);
        ASSERT_GE(reads.size(), 3u);
        EXPECT_EQ(reads[0].length, packet);
        EXPECT_EQ(reads[1].length, 1048576);
        // At a packet size of 512 the container has 1048588 bytes, of which 1048076 are left after
        // the header packet. The request is rounded up to whole packets and so asks for 1048576,
        // but the transfer ends with what the camera has.
        EXPECT_EQ(reads[1].actual, 1048576 + 12 - packet);
        mtpbuffer_free(data);
        usb_close(session, false);
        bus.unplug(device);
        usbdriver_update(driver);
    }
}

// A camera's response container that announces more than eight parameters gives the first eight,
// with one Warning for the device and no assertion, whether it answers a command or a data-in
// operation.
TEST_F(UsbTransportTest, AResponseWithMoreThanEightParametersGivesTheFirstEightWithOneWarning) {
    const int device = open();
    // Builds the response byte by byte: ten parameters after the 12-byte header announce and send
    // 52 bytes.
    const auto long_response = [](const FakeUsbCommand& command) {
        constexpr u32 count = 10;
        Bytes raw;
        // Writes the lowest byte first, as PTP over USB does: 0x2001 in two bytes becomes 01 20.
        const auto put = [&raw](u32 value, int bytes) {
            for (int i = 0; i < bytes; ++i)
                raw.push_back(u8(value >> (8 * i)));
        };
        put(12 + 4 * count, 4);
        put(3, 2); // a Response container
        put(0x2001, 2);
        // Repeats the id of the command being answered; with another one the response would be
        // refused as a mismatch before its parameters were looked at.
        put(command.transaction_id, 4);
        for (u32 i = 1; i <= count; ++i)
            put(i, 4);
        FakeUsbReply reply;
        reply.raw_response = raw;
        return reply;
    };
    // The same handler serves both operations. For the data-in operation its response arrives
    // where a data container is awaited, so both ways of reading a response are covered.
    bus.handleOperation(device, OP_VendorCommand, long_response);
    bus.addDataInOperation(OP_VendorRead);
    bus.handleOperation(device, OP_VendorRead, long_response);
    LogCapture log(LOGCATEGORY_Camera);
    const AssertCapture asserts;
    // Two rounds of two operations give four overlong responses, yet a single warning is expected
    // for the device.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(command(OP_VendorCommand), 0x2001);
        ASSERT_EQ(response.count, 8u);
        EXPECT_EQ(response.values[0], 1u);
        EXPECT_EQ(response.values[7], 8u);
        mtpbuffer_t data;
        mtpbuffer_init(data);
        EXPECT_EQ(read(OP_VendorRead, data), 0x2001) << "a response in place of the data stands";
        EXPECT_EQ(response.count, 8u);
        mtpbuffer_free(data);
    }
    EXPECT_EQ(asserts.count(), 0u) << asserts.last();
    const std::vector<std::string> warnings = log.messages(LOGLEVEL_Warning);
    ASSERT_EQ(warnings.size(), 1u) << log.text();
    EXPECT_NE(warnings[0].find("announces 10 parameters, reading the first 8"), std::string::npos)
        << warnings[0];
}

// A download thread reads every object into the same buffer: a short object after a long one holds
// its own bytes and nothing of the long one's.
TEST_F(UsbTransportTest, AShortObjectAfterALongOneOnTheSameBufferHoldsOnlyItsOwnBytes) {
    const int device = open();
    const std::shared_ptr<const Bytes> long_object = pattern(1048576);
    auto short_object = std::make_shared<Bytes>(100);
    for (size_t i = 0; i < short_object->size(); ++i)
        (*short_object)[i] = u8(0xA0 ^ i);
    // The buffer is deliberately not reset or freed between the two reads, as that reuse is what
    // the test is about.
    mtpbuffer_t data;
    mtpbuffer_init(data);
    answerWithData(device, OP_GetObject, long_object);
    ASSERT_EQ(read(OP_GetObject, data), 0x2001);
    ASSERT_EQ(mtpbuffer_payload_size(data), long_object->size());

    answerWithData(device, OP_GetObject, short_object);
    ASSERT_EQ(read(OP_GetObject, data), 0x2001);
    ASSERT_EQ(mtpbuffer_payload_size(data), short_object->size());
    EXPECT_TRUE(std::equal(short_object->begin(), short_object->end(), mtpbuffer_ptr(data)));
    u32 length = 0;
    // The buffer keeps the whole container with its header in front, so the first four bytes are
    // the length: 12 + 100 = 112 for the short object. mtpbuffer_ptr, used above, points to the
    // payload instead.
    std::memcpy(&length, data.buffer.ptr, sizeof(length));
    EXPECT_EQ(length, 12 + short_object->size()) << "the container's length is the short object's";
    mtpbuffer_free(data);
}

TEST_F(UsbTransportTest, TransferSizeSettingChangesTheChunksAtTheNextUpdate) {
    const int device = open(512);
    // The payload of 5208 bytes makes a container of 5220. After the header packet of 512 bytes
    // 4708 are left, which take ten packets, the last one short.
    const std::shared_ptr<const Bytes> payload = pattern(10 * 512 - 12 + 100);
    answerWithData(device, OP_GetObject, payload);
    struct Case {
        const char* setting;
        std::vector<int> chunk_lengths; // the data phase after the header packet
    };
    // "0" reads packet by packet, and "-1" asks for the whole rest at once, 4708 rounded up to
    // 5120. With "2048" two full chunks leave 612 bytes, which round up to 1024. A value that is
    // not a number still gives one chunk for the rest.
    const Case cases[] = {
        {"0", {512, 512, 512, 512, 512, 512, 512, 512, 512, 512}},
        {"-1", {9 * 512 + 512}},
        {"2048", {2048, 2048, 1024}},
        {"junk", {9 * 512 + 512}},
    };
    Config key;
    ASSERT_TRUE(key.bind(string_make("qmcamera.usb_transfer_size"), string_make("1048576")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        key.setValue(string_make(c.setting));
        // The session takes up a changed setting during an update; without this call the read
        // would still use the chunk size of the case before.
        update();
        bus.clearTransfers();
        mtpbuffer_t data;
        mtpbuffer_init(data);
        EXPECT_EQ(read(OP_GetObject, data), 0x2001);
        EXPECT_EQ(mtpbuffer_payload_size(data), payload->size());
        EXPECT_TRUE(std::equal(payload->begin(), payload->end(), mtpbuffer_ptr(data)));
        mtpbuffer_free(data);
        std::vector<int> lengths;
        const std::vector<FakeUsbTransfer> in = inTransfers(device);
        // Leaves out the first read, which is the header packet, and the last, which is the
        // response. The container does not end on a packet boundary, so there is no zero-length
        // packet between them.
        for (size_t i = 1; i + 1 < in.size(); ++i)
            lengths.push_back(in[i].length);
        EXPECT_EQ(lengths, c.chunk_lengths);
    }
    key.unbind();
}

// Each edit spoils one container and the caller gets a PTP code for it: 0x2007 for a wrong
// container type, 0x2004 for a wrong transaction id, and 0x2002 for a wrong operation or a length
// that does not fit.
TEST_F(UsbTransportTest, MismatchedContainersGiveTheirResponseCodes) {
    struct Case {
        const char* name;
        bool data_phase; // the edit hits the data container, else the response
        FakeUsbContainerEdit edit;
        u16 expected;
        const char* message; // %u stands for the transaction id
    };
    // An edit gives type, code, transaction id and length, and what is empty stays as the camera
    // sent it. The first case changes type and transaction id together and still expects 0x2007,
    // so the type has to be checked first. Log lines give the code in decimal: 0x1008 is 4104.
    const Case cases[] = {
        {"data of another type",
         true,
         {u16(3), {}, u32(7), {}},
         0x2007,
         "failed to read USB data %u (container 3): GetObject"},
        {"data of another operation",
         true,
         {{}, u16(0x1008), {}, {}},
         0x2002,
         "failed to read USB data %u (op code 4104): GetObject"},
        {"data of another transaction",
         true,
         {{}, {}, u32(99), {}},
         0x2004,
         "failed to read USB data %u (transaction id 99): GetObject"},
        {"response of another type",
         false,
         {u16(2), {}, {}, {}},
         0x2007,
         "failed to read USB response %u (container 2): InitiateCapture"},
        {"response of another transaction",
         false,
         {{}, {}, u32(99), {}},
         0x2004,
         "failed to read USB response %u (transaction ID 99): InitiateCapture"},
        {"data shorter than a header",
         true,
         {{}, {}, {}, u32(8)},
         0x2002,
         "failed to read USB data %u: GetObject"},
        {"data shorter than what arrived",
         true,
         {{}, {}, {}, u32(40)},
         0x2002,
         "failed to read USB data %u: GetObject"},
        {"response shorter than what arrived",
         false,
         {{}, {}, {}, u32(12)},
         0x2002,
         "failed to read USB response %u: InitiateCapture"},
    };
    const int device = open();
    answerWithData(device, OP_GetObject, pattern(100));
    // The one parameter makes this response 16 bytes long, so that the announced length of 12 in
    // the last case is really less than what arrives.
    bus.handleOperation(device, OP_InitiateCapture, [](const FakeUsbCommand&) {
        return FakeUsbReply{nullptr, 0x2001, {1}};
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The edit applies to the next container the camera sends: the data container when reading
        // and the response when commanding, which is how data_phase selects the operation.
        bus.editNextContainer(device, c.edit);
        LogCapture log(LOGCATEGORY_Camera);
        mtpbuffer_t data;
        mtpbuffer_init(data);
        const u16 rc = c.data_phase ? read(OP_GetObject, data) : command(OP_InitiateCapture);
        mtpbuffer_free(data);
        EXPECT_EQ(rc, c.expected);
        char message[160];
        std::snprintf(message, sizeof message, c.message, transaction_id);
        EXPECT_EQ(log.count(LOGLEVEL_Error, message), 1u) << log.text();
        bus.discardPending(device); // what the camera still sends of this transaction
    }
}

// The fault answers GetObject once with Device_Busy instead of data. The session has to take that
// container as the end of the transaction; waiting for a response after it would leave the next
// operation out of step.
TEST_F(UsbTransportTest, AResponseInPlaceOfDataGivesTheCamerasAnswer) {
    const int device = open();
    camera.addObject(test_object_bytes(Bytes(3000, 0x5A), "IMG_0001.JPG"));
    camera.addFault(TestFault{OP_GetObject, 0, 1, 0x2019});
    mtpbuffer_t data;
    mtpbuffer_init(data);
    EXPECT_EQ(read(OP_GetObject, data, {1}), 0x2019) << "Device_Busy reaches the caller";
    EXPECT_EQ(mtpbuffer_payload_size(data), 0u) << "no data";
    // The fault was set for one answer, so the same request now goes through and delivers all 3000
    // bytes.
    EXPECT_EQ(read(OP_GetObject, data, {1}), 0x2001) << "the next transaction is in step";
    EXPECT_EQ(mtpbuffer_payload_size(data), 3000u);
    mtpbuffer_free(data);
    (void)device;
}

// In the header phase IO errors are retried within the time limit, while a single time-out or pipe
// error fails the operation. A header that stops after five bytes is waited for only until the
// timer runs out.
TEST_F(UsbTransportTest, HeaderPhaseRetriesTransientFailuresAndEndsAfterThreeSeconds) {
    struct Case {
        const char* name;
        std::vector<int> faults; // statuses of the first header reads
        Bytes partial;           // bytes sent in place of the response (empty: the camera's)
        u16 expected;
    };
    const Case cases[] = {
        {"two IO errors", {LIBUSB_ERROR_IO, LIBUSB_ERROR_IO}, {}, 0x2001},
        {"a time-out", {LIBUSB_ERROR_TIMEOUT}, {}, 0x2002},
        {"a pipe error", {LIBUSB_ERROR_PIPE}, {}, 0x2002},
        {"five bytes of a header and nothing more", {}, Bytes{16, 0, 0, 0, 3}, 0x2002},
    };
    const int device = open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each call adds one failure for the next read, so two entries fail two reads in a row and
        // the third goes through. That gives the two retries in the log line.
        for (int status : c.faults)
            bus.failNext(device, FakeUsbPipe::BulkIn, status);
        if (!c.partial.empty()) {
            const Bytes partial = c.partial;
            bus.handleOperation(device, OP_VendorCommand, [partial](const FakeUsbCommand&) {
                FakeUsbReply reply;
                reply.raw_response = partial;
                return reply;
            });
        } else {
            // Set anew in each round, so that a partial reply from another case cannot stay
            // attached to the operation.
            bus.handleOperation(device, OP_VendorCommand,
                                [](const FakeUsbCommand&) { return FakeUsbReply{}; });
        }
        LogCapture log(LOGCATEGORY_Camera, LOGMASK_Default | LOGLEVEL_Verbose);
        const u64 start = clock.now();
        EXPECT_EQ(command(OP_VendorCommand), c.expected) << log.text();
        // Three seconds for the timer and 100 ms for a last attempt that starts just before it
        // ends. The time is that of the fake clock.
        EXPECT_LE(clock.now() - start, time_to_ticks(3100, TimeUnit::Milliseconds))
            << "bounded by the 3 s timer";
        if (c.expected == 0x2001) {
            bool retried = false;
            for (const std::string& m : log.messages(LOGLEVEL_Verbose))
                retried =
                    retried ||
                    std::regex_match(m, std::regex("USB transfer succeeded after [0-9.]+ms and 2 retries"));
            EXPECT_TRUE(retried) << log.text();
        } else {
            bool failed = false;
            for (const std::string& m : log.messages(LOGLEVEL_Error))
                failed =
                    failed ||
                    std::regex_match(m, std::regex("USB transfer failed after [0-9.]+ms and [0-9]+ retries"));
            EXPECT_TRUE(failed) << log.text();
        }
        // After a failed read the camera's response may still be waiting. Left there, the next
        // case would read it as the answer to its own command.
        bus.discardPending(device);
    }
}

TEST_F(UsbTransportTest, DataPhaseReadsTheRestOfAShortChunkAgain) {
    const int device = open();
    // With its header the object has 4012 bytes: one header packet of 512 and one chunk read for
    // the remaining 3500.
    const std::shared_ptr<const Bytes> payload = pattern(4000);
    answerWithData(device, OP_GetObject, payload);
    // The chunk read fails once with a time-out before any byte: retried after 10 ms.
    bool armed = false;
    // The hook sees a transfer once it is finished. An in transfer of 512 bytes is the header
    // packet, so the failure set at that point hits the chunk read that follows, and armed limits
    // it to one use.
    bus.onBulkTransfer([&](int d, const FakeUsbTransfer& t) {
        if (d == device && (t.endpoint & 0x80) && t.actual == 512 && !armed) {
            armed = true;
            bus.failNext(device, FakeUsbPipe::BulkIn, LIBUSB_ERROR_TIMEOUT);
        }
    });
    mtpbuffer_t data;
    mtpbuffer_init(data);
    EXPECT_EQ(read(OP_GetObject, data), 0x2001);
    EXPECT_EQ(mtpbuffer_payload_size(data), payload->size());
    EXPECT_TRUE(std::equal(payload->begin(), payload->end(), mtpbuffer_ptr(data)));
    EXPECT_EQ(bus.sleeps(), std::vector<s64>{10});
    // Three time-outs in a row fail the read.
    armed = false;
    // The same hook with three failures: the first attempt and both retries time out, which uses
    // up what the data phase allows.
    bus.onBulkTransfer([&](int d, const FakeUsbTransfer& t) {
        if (d == device && (t.endpoint & 0x80) && t.actual == 512 && !armed) {
            armed = true;
            bus.failNext(device, FakeUsbPipe::BulkIn, LIBUSB_ERROR_TIMEOUT, 3);
        }
    });
    LogCapture log(LOGCATEGORY_Camera);
    EXPECT_EQ(read(OP_GetObject, data), 0x2002);
    EXPECT_EQ(log.count(LOGLEVEL_Error,
                        "failed to read USB endpoint (data): -7 LIBUSB_ERROR_TIMEOUT (Operation timed out)"),
              1u)
        << log.text();
    // The hook refers to local variables of the test by reference, so it is removed before they go
    // out of scope.
    bus.onBulkTransfer(nullptr);
    mtpbuffer_free(data);
}

TEST_F(UsbTransportTest, UnplugDuringADownloadFailsItAndTheNextUpdateReportsTheDevice) {
    const int device = open();
    answerWithData(device, OP_GetObject, pattern(200000));
    // The camera disappears after 70000 of the 200000 bytes, in the middle of the data phase.
    bus.unplugDuringData(device, OP_GetObject, 70000);
    mtpbuffer_t data;
    mtpbuffer_init(data);
    EXPECT_EQ(read(OP_GetObject, data), 0x2002);
    mtpbuffer_free(data);
    // The failing read has set the flag itself, before any update ran; usb_update then passes it
    // on to its caller.
    EXPECT_EQ(session.flags.load() & USBTRANSPORT_DeviceGone, u32(USBTRANSPORT_DeviceGone));
    EXPECT_EQ(usb_update(session, events), u32(USBTRANSPORT_DeviceGone));
    EXPECT_EQ(usbdriver_update(driver) & USBDRIVER_DeviceLeft, u32(USBDRIVER_DeviceLeft));
    EXPECT_EQ(command(OP_InitiateCapture), 0x2002) << "every later operation fails";
    LogCapture log(LOGCATEGORY_Camera);
    usb_close(session, true);
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "skipping USB close session due to lost/hung handle"), 1u)
        << log.text();
}

TEST_F(UsbTransportTest, AnEventTransferEndedByTheDeviceLeavingReportsIt) {
    const int device = open();
    bus.unplug(device);
    // No operation is running here, so only the waiting event transfer can notice the departure.
    // It ends while the driver handles libusb's events, which is why this call has to come before
    // usb_update.
    usbdriver_update(driver);
    EXPECT_EQ(usb_update(session, events), u32(USBTRANSPORT_DeviceGone));
}

// ---- data out and latches ----

TEST_F(UsbTransportTest, DataOutIsOneContainerWithoutZeroLengthPacket) {
    const int device = open(512);
    Bytes received;
    // Keeps what the camera received, so the payload can be compared without its container header.
    bus.handleOperation(device, OP_SetDevicePropValue, [&](const FakeUsbCommand& c) {
        received = c.data_out;
        return FakeUsbReply{};
    });
    const Bytes payload(500, 0x42); // 512 bytes with its header: one whole packet
    EXPECT_EQ(write(OP_SetDevicePropValue, payload, {0x5001}), 0x2001);
    EXPECT_EQ(received, payload);
    std::vector<int> lengths;
    for (const FakeUsbTransfer& t : outTransfers(device))
        lengths.push_back(t.length);
    // 16 bytes are the command header with one parameter and 512 the data header with 500 bytes.
    // The data ends exactly on a packet boundary, where a closing empty packet would have shown up
    // as a third transfer.
    EXPECT_EQ(lengths, (std::vector<int>{16, 512})) << "command, data; no zero-length packet";
}

// The latch is released before the command starts, so the first wait passes at once. The two
// time-outs that follow must repeat the write alone.
TEST_F(UsbTransportTest, TimedOutWriteIsTriedTwiceMoreWithoutWaitingForTheLatchAgain) {
    const int device = open();
    ASSERT_TRUE(context.engageLatch(4));
    ASSERT_TRUE(context.releaseLatch(4));
    bus.failNext(device, FakeUsbPipe::BulkOut, LIBUSB_ERROR_TIMEOUT, 2);
    // After the first time-out the latch is cancelled: a second wait would answer 0x0001.
    bus.onBulkTransfer([&](int, const FakeUsbTransfer& t) {
        if (t.status == LIBUSB_ERROR_TIMEOUT) context.cancelLatch(4);
    });
    usb_engage_latch(session, 4);
    LogCapture log(LOGCATEGORY_Camera);
    EXPECT_EQ(command(OP_InitiateCapture), 0x2001);
    bus.onBulkTransfer(nullptr);
    // One pause of 10 ms before each of the two retries.
    EXPECT_EQ(bus.sleeps(), (std::vector<s64>{10, 10}));
    // The writes that timed out did not deliver the command, so the camera carries out one
    // capture, not three.
    EXPECT_EQ(camera.count(OP_InitiateCapture), 1u);
    bool released = false;
    for (const std::string& m : log.messages(LOGLEVEL_Info))
        released = released || std::regex_match(m, std::regex("latch released at [0-9]+ us"));
    EXPECT_TRUE(released) << log.text();

    // One failure more than before. The latch has been used up by the previous command, so this
    // one is sent without waiting for it.
    bus.failNext(device, FakeUsbPipe::BulkOut, LIBUSB_ERROR_TIMEOUT, 3);
    EXPECT_EQ(command(OP_InitiateCapture), 0x2002) << "a third time-out fails the write";
    bus.discardPending(device);
}

TEST_F(UsbTransportTest, LatchHoldsTheRightContainer) {
    const int device = open();
    Bytes received;
    bus.handleOperation(device, OP_SetDevicePropValue, [&](const FakeUsbCommand& c) {
        received = c.data_out;
        return FakeUsbReply{nullptr, 0x2019, {}};
    });

    // Cancelled before a command-only operation: nothing is sent.
    ASSERT_TRUE(context.engageLatch(1));
    context.cancelLatch(1);
    usb_engage_latch(session, 1);
    bus.clearTransfers();
    // 0x0001 lies outside PTP's response codes and tells the caller that the latch was cancelled,
    // not that the camera refused.
    EXPECT_EQ(command(OP_InitiateCapture), 0x0001);
    EXPECT_TRUE(bus.transfers(device).empty());
    // A latch serves one operation: it is taken off the session even when it was cancelled, so the
    // next command does not meet it again.
    EXPECT_EQ(session.latch_index, -1);

    // Cancelled before a data-out operation: the data is still sent and the camera answers.
    ASSERT_TRUE(context.engageLatch(2));
    context.cancelLatch(2);
    usb_engage_latch(session, 2);
    // 0x2019 is the handler's answer. Getting that instead of 0x0001 shows that the cancelled
    // latch did not end the operation early.
    EXPECT_EQ(write(OP_SetDevicePropValue, Bytes{1, 2, 3, 4}, {0x5001}), 0x2019);
    EXPECT_EQ(received, (Bytes{1, 2, 3, 4}));

    // A data-in operation drops the latch: it is not waited for, and the next command neither.
    ASSERT_TRUE(context.engageLatch(3));
    usb_engage_latch(session, 3);
    mtpbuffer_t data;
    mtpbuffer_init(data);
    EXPECT_EQ(read(OP_GetDeviceInfo, data), 0x2001);
    mtpbuffer_free(data);
    // Latch 3 is still engaged at this point, so a command that waited for it would not come back.
    // It is cancelled only afterwards, to leave it free.
    EXPECT_EQ(command(OP_InitiateCapture), 0x2001);
    context.cancelLatch(3);

    // Released from another thread while the command waits.
    ASSERT_TRUE(context.engageLatch(5));
    usb_engage_latch(session, 5);
    foreignThreads();
    std::atomic<u16> rc{0};
    std::atomic<pid_t> waiter_id{0};
    bus.clearTransfers();
    // The command runs on the second thread and writes response and transaction_id there, so this
    // thread leaves both alone until the join.
    std::thread waiter([&] {
        waiter_id = current_thread_id();
        rc = command(OP_InitiateCapture);
    });
    // The thread id has to be known before the thread's state can be watched. Seeing it blocked,
    // instead of sleeping for a while, makes sure that the release comes while the command is
    // really waiting.
    while (waiter_id.load() == 0)
        std::this_thread::yield();
    EXPECT_TRUE(wait_until_blocked(waiter_id.load())) << "the command never came to wait";
    EXPECT_EQ(rc.load(), 0) << "held at the latch";
    EXPECT_TRUE(bus.transfers(device).empty()) << "nothing is sent before the release";
    context.releaseLatch(5);
    waiter.join();
    EXPECT_EQ(rc.load(), 0x2001);
}

// ---- events ----

TEST_F(UsbTransportTest, EventsAreGatheredParsedAndMovedInOrder) {
    const int device = open(512, 8); // an event container of 16 bytes comes in two packets
    camera.queueEvent(0x4002, {7});
    camera.queueEvent(0x400D, {3});
    // Two events in two packets each need four transfers, and events are collected per update, so
    // several updates are run and their results joined.
    std::vector<mtpdeviceevent_t> got = updates(3);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].code, 0x4002);
    EXPECT_EQ(got[0].param, 7u);
    EXPECT_EQ(got[1].code, 0x400D);
    EXPECT_EQ(got[1].param, 3u);

    // Another transaction id is logged and the event still used.
    LogCapture log(LOGCATEGORY_Camera);
    // Transaction id 12 stands in place of 0xFFFFFFFF. The container is cut after 8 bytes because
    // that is the packet size this endpoint was opened with.
    const Bytes odd = usb_event_container(0x4006, 9, 12);
    bus.queueInterruptPacket(device, Bytes(odd.begin(), odd.begin() + 8));
    bus.queueInterruptPacket(device, Bytes(odd.begin() + 8, odd.end()));
    got = updates(3);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, 0x4006);
    EXPECT_EQ(log.count(LOGLEVEL_Error, "USB event transaction id mismatch: 12 (expected 0xffffffff)"), 1u)
        << log.text();
}

// Each case sends one broken event directly followed by a good one. Exactly one event and one
// error line are expected, so the broken one is dropped as a whole and its remains do not spoil
// the event after it.
TEST_F(UsbTransportTest, ABrokenEventIsDroppedAndListeningStartsOver) {
    struct Case {
        const char* name;
        std::vector<Bytes> packets;
    };
    const Bytes good = usb_event_container(0x4002, 1);
    Bytes long_tail = usb_event_container(0x4002, 1);
    // The length field still says 16 while 24 bytes arrive in the one packet.
    long_tail.resize(24, 0xEE); // eight bytes beyond its length
    const Case cases[] = {
        {"length below 12", {usb_event_container(0x4002, 1, 0xFFFFFFFF, 8)}},
        {"length over 1024", {usb_event_container(0x4002, 1, 0xFFFFFFFF, 4096)}},
        {"bytes beyond the length", {long_tail}},
    };
    const int device = open(512, 64);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(LOGCATEGORY_Camera);
        for (const Bytes& p : c.packets)
            bus.queueInterruptPacket(device, p);
        bus.queueInterruptPacket(device, good);
        const std::vector<mtpdeviceevent_t> got = updates(3);
        ASSERT_EQ(got.size(), 1u) << "the next event arrives";
        EXPECT_EQ(got[0].code, 0x4002);
        EXPECT_EQ(log.messages(LOGLEVEL_Error).size(), 1u) << log.text();
    }
}

// A close cancels the event transfer while its completion has been reaped already (on whichever
// thread handles libusb events): the completion must not submit it again, so the close needs no wait
// and frees it.
TEST_F(UsbTransportTest, AnEventThatCompletesWhileClosingIsNotListenedForAgain) {
    struct Case {
        const char* name;
        bool lost;
    };
    const Case cases[] = {
        {"lost: no CloseSession, the completion runs in the close's own event handling", true},
        {"closed: the completion runs in CloseSession's bulk transfers", false},
    };
    const int device = open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case uses the session from open(). It closes that session, so each later case
        // has to open it again on the same camera.
        if (session.handle == nullptr) {
            ASSERT_TRUE(usb_open(session, id)) << "opened again for the next close";
        }
        ASSERT_EQ(bus.submittedTransfers(device), 1) << "listening for events";
        // Lets the next cancel come too late: the transfer ends with this event instead of as
        // cancelled, the moment at which a listener would normally be submitted again.
        bus.loseNextEventCancel(device, usb_event_container(0x4002, 5));
        bus.clearSleeps();
        const u64 start = clock.now();
        LogCapture log(LOGCATEGORY_Camera);
        usb_close(session, c.lost);
        // Waiting can show as time passed on the fake clock or as recorded sleeps, so both are
        // held against the 3-second limit.
        EXPECT_LT(clock.now() - start, time_to_ticks(USB_READ_TIMEOUT_MS, TimeUnit::Milliseconds))
            << "the close did not wait for the transfer";
        s64 slept = 0;
        for (s64 ms : bus.sleeps())
            slept += ms;
        EXPECT_LT(slept, s64(USB_READ_TIMEOUT_MS));
        EXPECT_EQ(log.count(LOGLEVEL_Error, "USB event transfer did not stop; left to libusb"), 0u)
            << log.text();
        EXPECT_EQ(bus.submittedTransfers(device), 0) << "no event transfer is left submitted";
        EXPECT_EQ(bus.liveTransfers(), 0) << "the event transfer is freed";
    }
}

// A transfer that never ends is left to libusb after 3 seconds; its completion, long after the
// session is gone, frees it without touching the session.
TEST_F(UsbTransportTest, AnEventTransferThatNeverStopsIsLeftToLibusbWithoutItsSession) {
    const int device = plug(fake_usb_camera());
    // Allocated on its own so that it can really be freed before the late completion runs; the
    // fixture's session would stay alive and hide an access to it.
    usbtransport_t* other = memory_new<usbtransport_t>(make_tag("uss"), 0);
    ASSERT_NE(other, nullptr);
    usb_init(*other);
    ASSERT_TRUE(usb_open(*other, id));
    // Keeps the cancel from taking effect, so the close sees a transfer that stays submitted
    // however long it waits.
    bus.holdEventCancels(device, true);
    bus.clearSleeps();
    LogCapture log(LOGCATEGORY_Camera);
    usb_close(*other, true);
    EXPECT_EQ(log.count(LOGLEVEL_Error, "USB event transfer did not stop; left to libusb"), 1u) << log.text();
    s64 slept = 0;
    for (s64 ms : bus.sleeps())
        slept += ms;
    // One retry pause less than the full time is accepted, since the last pause may not be needed
    // to reach the limit.
    EXPECT_GE(slept, s64(USB_READ_TIMEOUT_MS) - USB_RETRY_SLEEP_MS) << "the close waited its 3 seconds";
    EXPECT_EQ(bus.submittedTransfers(device), 1);
    usb_term(*other);
    memory_free(other);

    // The cancel takes effect at last: the completion runs with the session freed.
    bus.holdEventCancels(device, false);
    // The driver's update handles libusb's events and so runs the completion, now without a
    // session to report to. From here on the transfer has to free itself.
    usbdriver_update(driver);
    EXPECT_EQ(bus.submittedTransfers(device), 0);
    EXPECT_EQ(bus.liveTransfers(), 0) << "the completion freed its transfer";
}

TEST_F(UsbTransportTest, TraceLogsEveryContainerAndTransfer) {
    open();
    LogCapture log(LOGCATEGORY_Camera, LOGMASK_Default | LOGLEVEL_Trace);
    EXPECT_EQ(command(OP_InitiateCapture), 0x2001);
    // A command without parameters is a header of 12 bytes, and so is its response. The log starts
    // after open(), so each line can be expected exactly once, and the id is the first of the
    // session.
    const char* expected[] = {
        "PTP header  [OUT]: { num_bytes=12, container=1, op_code=100e, id=1 }",
        "USB transfer[OUT]: 12 bytes (0 LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED)",
        "USB transfer[ IN]: 12 bytes (0 LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED)",
        "PTP header  [ IN]: { num_bytes=12, container=3, op_code=2001, id=1 }",
    };
    for (const char* line : expected)
        EXPECT_EQ(log.count(LOGLEVEL_Trace, line), 1u) << line << "\n" << log.text();
}

// ---- threads ----

// The event completion of one camera runs on whatever thread handles libusb events: here another
// camera's download thread, while the camera thread moves the events.
TEST_F(UsbTransportTest, EventsOfOneCameraCompleteOnAnotherCamerasDownloadThread) {
    const int first = open();
    TestCamera second_camera;
    FakeUsbDeviceSetup setup = fake_usb_camera(512, 64);
    // Another address gives the second camera a uid of its own, so plug() does not pick up the
    // first one.
    setup.address = 12;
    const int second = plug(setup, &second_camera);
    foreignThreads();
    usbtransport_t other;
    usb_init(other);
    // The second plug() has replaced id, so this opens the second camera while the fixture's
    // session stays on the first.
    ASSERT_TRUE(usb_open(other, id));
    answerWithData(first, OP_GetObject, pattern(20000));

    constexpr u32 NUM_EVENTS = 200;
    std::atomic<bool> stop{false};
    std::thread download([&] {
        mtpbuffer_t data;
        mtpbuffer_init(data);
        // Reads again and again so that bulk transfers keep running, and with them libusb's event
        // handling, until each event has been moved.
        while (!stop.load()) {
            EXPECT_EQ(read(OP_GetObject, data), 0x2001);
        }
        mtpbuffer_free(data);
    });
    std::vector<u32> params;
    array_t<mtpdeviceevent_t> moved;
    array_init(moved);
    // All events are queued at once with their index as parameter, so one that is lost, doubled or
    // out of order is seen in the final comparison.
    for (u32 i = 0; i < NUM_EVENTS; ++i)
        bus.queueInterruptPacket(second, usb_event_container(0x4002, i));
    // Polls like the camera thread until all came or a generous limit passed (a slow machine).
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (params.size() < NUM_EVENTS && std::chrono::steady_clock::now() < limit) {
        array_clear(moved);
        // The loop calls usb_update alone and not usbdriver_update, which leaves the completions
        // to the download thread.
        usb_update(other, moved);
        for (u64 i = 0; i < array_size(moved); ++i)
            params.push_back(array_get(moved, i).param);
        std::this_thread::yield();
    }
    // The thread is stopped and joined before the assertion below: returning from the test with a
    // thread still joinable would end the whole program.
    stop = true;
    download.join();
    array_term(moved);
    ASSERT_EQ(params.size(), NUM_EVENTS);
    for (u32 i = 0; i < NUM_EVENTS; ++i)
        EXPECT_EQ(params[i], i);
    usb_close(other, false);
    usb_term(other);
}

} // namespace
