// The ImageCaptureCore back end over the fake camera framework: the browser and detection, the
// acceptance rule, the session's open, transactions, events, latch and close, and waits that end
// only by their own callback.
#include "qm/cameratransport/cameraframework.h"
#include "qm/cameratransport/icctransport.h"
#include "qm/cameratransport/transportcontext.h"
#include "qm/core/array.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/mtp/mtpbuffer.h"
#include "support/core_fixture.h"
#include "support/logcapture.h"
#include "testcamera/fakecameraframework.h"
#include "testcamera/testcamera.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace qm;
using namespace qm::test;
using namespace qm::test::ptp;

namespace {

// The limits of the waits for readiness and for a command's completion. A wait that the test
// expects to end by its answer has a limit only a stalled framework thread would reach; a wait
// that the test expects to time out has the shortest one, as nothing answers it before the test
// lets the answer go (held) or at all (never).
constexpr s64 k_answered_ms = 60000;
// Nothing can answer such a wait, so the result does not depend on the length, and a longer limit
// would only slow the tests.
constexpr s64 k_unanswered_ms = 1;
// An answer that comes late, but within the command's wait.
constexpr s64 k_slow_ms = 100;

// Driver tests pass a null camera: the device is then listed and identified, but those tests send
// it no commands.
FakeCameraDeviceSetup camera_setup(TestCamera* camera, const std::string& name = "Nikon Z 6",
                                   u32 location = 0x14100000) {
    FakeCameraDeviceSetup setup;
    setup.name = name;
    setup.location = location;
    setup.camera = camera;
    return setup;
}

// The copy does not check the room in params.values, so callers must keep to the few parameters a
// PTP command takes.
mtpparams_t params_of(std::vector<u32> values) {
    mtpparams_t params{};
    params.count = u32(values.size());
    std::copy(values.begin(), values.end(), params.values);
    return params;
}

// Builds a PTP response: length, type 3, code and transaction id make 12 bytes, then four bytes
// for each parameter, numbered from 0x100. Seven parameters give 12 + 28 = 40 bytes, with the
// fifth being 0x104.
Bytes response_container(u16 code, u32 txn, u32 num_params) {
    Bytes bytes;
    put_u32(bytes, 12 + 4 * num_params);
    put_u16(bytes, 3);
    put_u16(bytes, code);
    put_u32(bytes, txn);
    for (u32 i = 0; i < num_params; ++i)
        put_u32(bytes, 0x100 + i);
    return bytes;
}

// Gives each test an installed fake framework and long wait limits. Sessions made by openSession
// belong to the fixture, while a test that makes its own session or identity must end it itself.
class IccTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        m_framework.install();
        icc_set_wait_limits(k_answered_ms, k_answered_ms);
    }
    void TearDown() override {
        // Sessions end while the framework is still installed, since they may still hold a device
        // and be its delegate. Tests that closed a session leave its icc_term and delete to this
        // loop.
        for (icctransport_t* session : m_sessions) {
            icc_term(*session);
            delete session;
        }
        m_sessions.clear();
        icc_set_wait_limits(0, 0);
        // The framework's queue is emptied before it is uninstalled, and the cameras its work may
        // refer to still exist at this point.
        m_framework.flush(true);
        m_framework.uninstall();
        CoreTest::TearDown();
    }

    // A camera's identity as detection gives it (holding a reference of the device).
    pnpid_t identityOf(int id) {
        // A driver of its own is opened for one detection and closed again. The identity stays
        // usable because it holds its own reference to the device. The caller must end it with
        // pnpid_term; if the device is not listed, its handle stays null.
        iccdriver_t driver;
        iccdriver_init(driver);
        EXPECT_TRUE(iccdriver_open(driver));
        ArrayScope<pnpid_t> ids;
        EXPECT_TRUE(iccdriver_detect(driver, ids));
        pnpid_t found;
        pnpid_init(found);
        const CameraRef<CameraDevice> device = m_framework.device(id);
        for (pnpid_t& pid : ids) {
            // The match is by device object, not by name, as two cameras may share a name. The
            // copy takes its own reference, so the detected identity can be ended right after it.
            if (pid.handle == device.get()) pnpid_copy(found, pid);
            pnpid_term(pid);
        }
        iccdriver_close(driver);
        iccdriver_term(driver);
        return found;
    }
    int plug(FakeCameraDeviceSetup setup) { return m_framework.plug(std::move(setup), false); }
    // An open session over device `id`.
    icctransport_t& openSession(int id) {
        // Allocated on its own so that the returned reference stays valid when m_sessions grows.
        icctransport_t* session = new icctransport_t();
        icc_init(*session);
        m_sessions.push_back(session);
        pnpid_t pid = identityOf(id);
        EXPECT_TRUE(icc_open(*session, pid));
        // The session took its own reference to the device at open, so the identity is not needed
        // any longer.
        pnpid_term(pid);
        return *session;
    }

    // Cameras outlive the framework's thread, which may still be forwarding their events.
    TestCamera& newCamera() { return *m_cameras.emplace_back(std::make_unique<TestCamera>()); }

    // Members are destroyed in reverse order, so standing before m_framework makes the cameras go
    // after it. Keep this order.
    std::vector<std::unique_ptr<TestCamera>> m_cameras;
    FakeCameraFramework m_framework;
    std::vector<icctransport_t*> m_sessions;
};

// ---- the driver ----

TEST_F(IccTest, DriverBrowsesLocalCamerasAndLetsTheBrowserGoAtClose) {
    iccdriver_t driver;
    iccdriver_init(driver);
    LogCapture log(LOGCATEGORY_Camera, LOGMASK_Default | LOGLEVEL_Verbose);
    ASSERT_TRUE(iccdriver_open(driver));
    EXPECT_EQ(log.count(LOGLEVEL_Info, "opened camera transport: ICC"), 1u) << log.text();
    EXPECT_EQ(m_framework.browserMask(), 257u);
    EXPECT_EQ(m_framework.browserStarts(), 1);
    EXPECT_TRUE(m_framework.browserHasDelegate());
    iccdriver_close(driver);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "closed camera transport: ICC"), 1u) << log.text();
    EXPECT_EQ(m_framework.browserStops(), 1);
    // The driver is closed but not yet terminated, so it is the close that must let the browser
    // go.
    EXPECT_EQ(m_framework.liveObjects(), 0) << "the browser is released";
    ArrayScope<pnpid_t> ids;
    // Detecting on a closed driver is not an error: it must report success and an empty list.
    EXPECT_TRUE(iccdriver_detect(driver, ids)) << "no browser: success with nothing";
    EXPECT_TRUE(array_is_empty(ids));
    iccdriver_term(driver);
}

TEST_F(IccTest, BrowserArrivalsAndDeparturesAreReturnedOnceByUpdate) {
    iccdriver_t driver;
    iccdriver_init(driver);
    ASSERT_TRUE(iccdriver_open(driver));
    LogCapture log(LOGCATEGORY_Camera, LOGMASK_Default | LOGLEVEL_Verbose);
    EXPECT_EQ(iccdriver_update(driver), 0u);
    const int camera = m_framework.plug(camera_setup(nullptr, "Nikon Z 6", 0x00200000));
    // The arrival is reported on the framework's thread. Without the flush, the update could run
    // first and return 0.
    m_framework.flush();
    EXPECT_EQ(iccdriver_update(driver), u32(ICCDRIVER_DeviceAdded));
    EXPECT_EQ(iccdriver_update(driver), 0u) << "read and cleared in one exchange";
    EXPECT_EQ(
        log.count(LOGLEVEL_Verbose, "ICC browser: device added: Nikon Z 6 (type=0x1, location=0x00200000)"),
        1u)
        << log.text();
    // A scanner's arrival also sets DeviceAdded, because the type is checked in detection and not
    // in the browser. Together with the camera's departure, one update must return both flags.
    FakeCameraDeviceSetup scanner = camera_setup(nullptr, "Flatbed");
    scanner.type = CAMERADEVICE_TypeScanner;
    m_framework.plug(scanner);
    m_framework.unplug(camera);
    m_framework.flush();
    EXPECT_EQ(iccdriver_update(driver), u32(ICCDRIVER_DeviceAdded | ICCDRIVER_DeviceRemoved));
    EXPECT_EQ(log.count(LOGLEVEL_Verbose, "ICC browser: device removed: Nikon Z 6"), 1u) << log.text();
    iccdriver_close(driver);
    iccdriver_term(driver);
}

TEST_F(IccTest, DetectionOffersCameraTypeDevicesOnlyWithTheirIdentity) {
    FakeCameraDeviceSetup scanner = camera_setup(nullptr, "Flatbed", 0x00300000);
    scanner.type = CAMERADEVICE_TypeScanner;
    m_framework.plug(scanner);
    FakeCameraDeviceSetup camera = camera_setup(nullptr, "Canon EOS R5", 0x14200000);
    // Without a UUID the trace says nil and the identity's uid must be an empty string.
    camera.uuid = std::nullopt;
    m_framework.plug(camera);
    iccdriver_t driver;
    iccdriver_init(driver);
    ASSERT_TRUE(iccdriver_open(driver));
    LogCapture log(LOGCATEGORY_Camera, LOGMASK_Default | LOGLEVEL_Verbose | LOGLEVEL_Trace);
    ArrayScope<pnpid_t> ids;
    ASSERT_TRUE(iccdriver_detect(driver, ids));
    // The browser's count and the trace lines include the scanner. It is dropped after that, so
    // two devices lead to one identity.
    EXPECT_EQ(log.count(LOGLEVEL_Verbose, "ICC detect: 2 devices from browser"), 1u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Trace, "ICC detect: device=Flatbed type=0x2 location=0x00300000 "
                                        "uuid=6E1F0C4A-3B2D-4E8F-9A71-5C0D2B8E4F10"),
              1u)
        << log.text();
    EXPECT_EQ(
        log.count(LOGLEVEL_Trace, "ICC detect: device=Canon EOS R5 type=0x1 location=0x14200000 uuid=nil"),
        1u)
        << log.text();
    ASSERT_EQ(array_size(ids), 1u) << "the scanner is not offered";
    const pnpid_t& id = array_get(ids, 0);
    EXPECT_EQ(id.type, TRANSPORTTYPE_ICC);
    EXPECT_STREQ(id.path.cstr, "Canon EOS R5");
    EXPECT_STREQ(id.uid.cstr, "") << "no UUID: an empty uid";
    EXPECT_EQ(id.port, 0x14200000u);
    ASSERT_NE(id.handle, nullptr);
    EXPECT_EQ(static_cast<CameraDevice*>(id.handle)->name(), "Canon EOS R5");
    // Each identity holds a reference to its device, which has to be released before the array
    // goes.
    for (pnpid_t& pid : ids)
        pnpid_term(pid);
    iccdriver_close(driver);
    iccdriver_term(driver);
}

TEST_F(IccTest, TheDeviceOutlivesItsDepartureWhileAnIdentityRefersToIt) {
    const int id = plug(camera_setup(nullptr));
    pnpid_t first = identityOf(id);
    ASSERT_NE(first.handle, nullptr);
    pnpid_t second;
    pnpid_init(second);
    // The copy must count as a holder of its own, which the steps below show by ending the two
    // identities one after the other.
    ASSERT_TRUE(pnpid_copy(second, first));
    m_framework.unplug(id);
    m_framework.flush();
    EXPECT_EQ(m_framework.liveObjects(), 1) << "gone from the browser, still held by the identities";
    EXPECT_EQ(static_cast<CameraDevice*>(second.handle)->name(), "Nikon Z 6");
    // The device has already left the browser, so after this the second identity is its last
    // holder.
    pnpid_term(first);
    EXPECT_EQ(m_framework.liveObjects(), 1);
    pnpid_term(second);
    EXPECT_EQ(m_framework.liveObjects(), 0) << "the last identity lets it go";
}

// Both setups also share the default UUID, so the location alone tells them apart: 0x00100000
// against 0x00200000. An identity compared by name or UUID would merge the two cameras.
TEST_F(IccTest, TwoCamerasOfOneModelAreTwoIdentities) {
    plug(camera_setup(nullptr, "Nikon Z 6", 0x00100000));
    plug(camera_setup(nullptr, "Nikon Z 6", 0x00200000));
    iccdriver_t driver;
    iccdriver_init(driver);
    ASSERT_TRUE(iccdriver_open(driver));
    ArrayScope<pnpid_t> ids;
    ASSERT_TRUE(iccdriver_detect(driver, ids));
    ASSERT_EQ(array_size(ids), 2u);
    EXPECT_FALSE(pnpid_eq(array_get(ids, 0), array_get(ids, 1))) << "same name, different location";
    EXPECT_TRUE(pnpid_eq(array_get(ids, 0), array_get(ids, 0)));
    for (pnpid_t& pid : ids)
        pnpid_term(pid);
    iccdriver_close(driver);
    iccdriver_term(driver);
}

// The rows give the rule in order: another transport type is refused, an identity without a device
// passes, a device that can take pictures passes, and one that cannot is refused for vendor 0x04B0
// but passes for 0x04A9.
TEST_F(IccTest, AcceptanceByTypeCapabilityAndVendor) {
    struct Case {
        const char* what;
        TransportType type;
        bool with_device;
        bool can_take_picture;
        u16 vendor;
        bool accepted;
    };
    const Case cases[] = {
        {"another type", TRANSPORTTYPE_USB, false, true, 0x04A9, false},
        {"no device object", TRANSPORTTYPE_ICC, false, false, 0x04B0, true},
        {"can take picture", TRANSPORTTYPE_ICC, true, true, 0x04B0, true},
        {"Nikon without it", TRANSPORTTYPE_ICC, true, false, 0x04B0, false},
        {"another vendor without it", TRANSPORTTYPE_ICC, true, false, 0x04A9, true},
    };
    // The driver is initialized but not opened, so acceptance must depend on the identity alone
    // and not on a running browser.
    iccdriver_t driver;
    iccdriver_init(driver);
    for (const Case& c : cases) {
        FakeCameraDeviceSetup setup = camera_setup(nullptr);
        setup.can_take_picture = c.can_take_picture;
        setup.vendor = c.vendor;
        const int id = plug(setup);
        pnpid_t pid = identityOf(id);
        if (!c.with_device) {
            // The reference is given back by hand before the handle is cleared, as pnpid_term can
            // no longer find it afterwards.
            icc_handle_release(pid.handle);
            pid.handle = nullptr;
        }
        // The handle is released while the identity still has the ICC type it was taken under. In
        // the first row it is already null here, so icc_handle_release has to accept null.
        if (c.type != TRANSPORTTYPE_ICC) {
            icc_handle_release(pid.handle);
            pid.handle = nullptr;
            pid.type = c.type;
        }
        EXPECT_EQ(iccdriver_accept(driver, pid), c.accepted) << c.what;
        pnpid_term(pid);
        m_framework.unplug(id);
    }
    iccdriver_term(driver);
}

// ---- open ----

TEST_F(IccTest, OpenBecomesTheDelegateAndWaitsForReadiness) {
    TestCamera& camera = newCamera();
    const int id = plug(camera_setup(&camera));
    pnpid_t pid = identityOf(id);
    icctransport_t session;
    icc_init(session);
    LogCapture log(LOGCATEGORY_Camera, LOGMASK_Default | LOGLEVEL_Verbose);
    ASSERT_TRUE(icc_open(session, pid)) << log.text();
    // Only lines that begin with "ICC" are compared, but those must match in full and in order:
    // opening, session request, readiness, opened.
    std::vector<std::string> lines;
    for (const LogCapture::Line& line : log.lines())
        if (line.message.rfind("ICC", 0) == 0) lines.push_back(line.level + ": " + line.message);
    const std::vector<std::string> expected = {
        "Verbose: ICC: opening transport for device: Nikon Z 6 (USB location: 0x14100000)",
        "Verbose: ICC: requestOpenSession",
        "Info: ICC device became ready",
        "Info: ICC transport opened: Nikon Z 6",
    };
    EXPECT_EQ(lines, expected) << log.text();
    EXPECT_TRUE(m_framework.hasDelegate(id));
    EXPECT_EQ(m_framework.openRequests(id), 1);
    mtpparams_t response{};
    u32 txn = 0;
    // The camera has no object 77, and its specific refusal shows that the command reached it. An
    // answer made up by the transport would be RC_GeneralError.
    EXPECT_EQ(icc_command(session, MTPPROTOCOL_Standard, OP_DeleteObject, params_of({77, 0}), response, txn),
              RC_InvalidObjectHandle)
        << "the camera's own answer";
    // Opening the session used up no transaction id, so the first command gets 1.
    EXPECT_EQ(txn, 1u) << "transaction ids run from 1";
    icc_close(session, false);
    EXPECT_FALSE(m_framework.hasDelegate(id));
    icc_term(session);
    pnpid_term(pid);
}

// Readiness and an open error both end the wait, and both leave the session open. Only a wait that
// runs out makes icc_open fail, and then the session must keep neither the delegate nor the
// device.
TEST_F(IccTest, OpenResultsByReadiness) {
    struct Case {
        const char* what;
        FakeSessionScript script;
        bool opened;
        u32 level;
        const char* line;
    };
    FakeSessionScript late{FakeReadiness::Ready, "", 0, false};
    // This readiness is kept back until releaseHeld, so it arrives when the open has already
    // failed. It must not make the session the delegate again.
    late.hold = true;
    const Case cases[] = {
        {"ready",
         {FakeReadiness::Ready, "", 0, true},
         true,
         LOGLEVEL_Verbose,
         "ICC session opened successfully"},
        {"open error",
         {FakeReadiness::OpenError, "busy", 0, false},
         true,
         LOGLEVEL_Error,
         "ICC open session error: busy"},
        {"never ready",
         {FakeReadiness::Never, "", 0, false},
         false,
         LOGLEVEL_Error,
         "ICC: timed out waiting for device to become ready"},
        {"ready too late",
         late,
         false,
         LOGLEVEL_Error,
         "ICC: timed out waiting for device to become ready"},
    };
    for (const Case& c : cases) {
        TestCamera& camera = newCamera();
        const int id = plug(camera_setup(&camera));
        m_framework.setSession(id, c.script);
        pnpid_t pid = identityOf(id);
        icctransport_t session;
        icc_init(session);
        LogCapture log(LOGCATEGORY_Camera, LOGMASK_Default | LOGLEVEL_Verbose);
        // Cases that should open get the long limit, so a slow machine cannot fail them. The
        // others have nothing to wait for and get one millisecond.
        icc_set_wait_limits(c.opened ? k_answered_ms : k_unanswered_ms, k_answered_ms);
        EXPECT_EQ(icc_open(session, pid), c.opened) << c.what << log.text();
        // A readiness held back comes now, after the open gave up.
        m_framework.releaseHeld();
        m_framework.flush(true);
        EXPECT_EQ(log.count(c.level, c.line), 1u) << c.what << log.text();
        EXPECT_EQ(m_framework.hasDelegate(id), c.opened) << c.what << ": a failed open clears the delegate";
        EXPECT_EQ(session.device != nullptr, c.opened) << c.what;
        // Close and term also run on the sessions whose open failed, so both must cope with a
        // session that has no device.
        icc_close(session, false);
        icc_term(session);
        pnpid_term(pid);
        m_framework.unplug(id);
        m_framework.flush();
    }
    // Every device was unplugged in its round, so a count above zero would mean that an open,
    // failed or not, kept a reference.
    EXPECT_EQ(m_framework.liveObjects(), 0);
}

TEST_F(IccTest, AnIdentityWithoutDeviceIsRefused) {
    pnpid_t pid;
    pnpid_init(pid);
    pid.type = TRANSPORTTYPE_ICC;
    icctransport_t session;
    icc_init(session);
    LogCapture log(LOGCATEGORY_Camera, LOGMASK_Default);
    EXPECT_FALSE(icc_open(session, pid));
    EXPECT_EQ(log.count(LOGLEVEL_Error, "ICC: pnpid does not reference a camera device"), 1u) << log.text();
    mtpparams_t response{};
    u32 txn = 7;
    // A session whose open was refused must still answer a command with an error and not reach for
    // a device.
    EXPECT_EQ(icc_command(session, MTPPROTOCOL_Standard, OP_GetDeviceInfo, {}, response, txn),
              RC_GeneralError);
    icc_term(session);
    pnpid_term(pid);
}

// ---- transactions ----

TEST_F(IccTest, TheCommandContainerIsTheStandardEncoding) {
    TestCamera& camera = newCamera();
    const int id = plug(camera_setup(&camera));
    icctransport_t& session = openSession(id);
    mtpparams_t response{};
    u32 txn = 0;
    // The second parameter is zero but counted, so it must be sent: 12 + 2 * 4 = 20 bytes.
    // Dropping trailing zeros would give 16.
    icc_command(session, MTPPROTOCOL_Standard, OP_DeleteObject, params_of({0x11223344, 0}), response, txn);
    icc_command(session, MTPPROTOCOL_Standard, OP_CloseSession, {}, response, txn);
    Bytes first;
    put_u32(first, 20);
    put_u16(first, 1);
    put_u16(first, OP_DeleteObject);
    put_u32(first, 1);
    put_u32(first, 0x11223344);
    put_u32(first, 0);
    Bytes second;
    // No parameters leave the bare 12-byte header, and the transaction id has moved on to 2.
    put_u32(second, 12);
    put_u16(second, 1);
    put_u16(second, OP_CloseSession);
    put_u32(second, 2);
    const std::vector<Bytes> sent = m_framework.commands(id);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], first);
    EXPECT_EQ(sent[1], second);
    // The helper must encode the same bytes that the session really sent.
    EXPECT_EQ(icc_command_container(OP_DeleteObject, 1, params_of({0x11223344, 0})), first);
}

// Each row pairs one fault with one kind of transaction and gives the result code, the number of
// response parameters and, where one is due, the log line. In all rows the transaction id is 1,
// even when the command fails.
TEST_F(IccTest, TransactionResultsAsOneTable) {
    enum Kind { Command, Read, Write };
    struct Case {
        const char* what;
        Kind kind;
        u16 code;
        FakePtpFault fault;
        u16 rc;
        u32 num_params;
        u32 level; // a line expected at this level (0: none)
        const char* line;
    };
    FakePtpFault none;
    // Zero times means that the fault applies to no command, so the camera answers normally.
    none.times = 0;
    FakePtpFault long_reply;
    // Seven parameters are more than a PTP response can carry. Five must be kept, the last being
    // 0x104, and the other two dropped without an error.
    long_reply.response = response_container(RC_OK, 1, 7); // 40 bytes
    long_reply.skip_camera = true;
    FakePtpFault bare_reply;
    // A header without parameters is the shortest valid response, and its code must come through
    // unchanged.
    bare_reply.response = response_container(0x2019, 1, 0);
    bare_reply.skip_camera = true;
    FakePtpFault short_reply;
    // One byte short of a header, so there is no code to trust and the result is RC_GeneralError.
    short_reply.response = Bytes(11, 0);
    short_reply.skip_camera = true;
    FakePtpFault no_reply;
    no_reply.no_response = true;
    FakePtpFault error;
    error.error = "device busy";
    FakePtpFault never;
    never.never = true;
    const Case cases[] = {
        {"40-byte response", Command, OP_GetStorageIDs, long_reply, RC_OK, 5, 0, ""},
        {"12-byte response", Command, OP_GetStorageIDs, bare_reply, 0x2019, 0, 0, ""},
        {"11-byte response", Command, OP_GetStorageIDs, short_reply, RC_GeneralError, 0, 0, ""},
        {"no response", Command, OP_GetStorageIDs, no_reply, RC_GeneralError, 0, 0, ""},
        {"error", Command, OP_GetStorageIDs, error, RC_GeneralError, 0, LOGLEVEL_Error,
         "ICC: PTP command error: op=0x1004 txn=1 error=device busy"},
        {"no completion", Command, OP_GetStorageIDs, never, RC_GeneralError, 0, LOGLEVEL_Error,
         "ICC: PTP command timed out: op=0x1004 txn=1"},
        {"read with data", Read, OP_GetStorageIDs, none, RC_OK, 0, LOGLEVEL_Trace,
         "ICC: read transfer: 8 bytes into mtpbuffer"},
        {"read error", Read, OP_GetStorageIDs, error, RC_GeneralError, 0, LOGLEVEL_Error,
         "ICC: PTP command error: op=0x1004 txn=1 error=device busy"},
        {"write", Write, OP_SetDevicePropValue, none, RC_OK, 0, LOGLEVEL_Trace,
         "ICC: write transfer: 2 bytes from mtpbuffer"},
    };
    for (const Case& c : cases) {
        // A new camera, device and session for each row, so that neither a fault nor the
        // transaction count carries over to the next.
        TestCamera& camera = newCamera();
        // The single storage gives GetStorageIDs one id to return, and the property below gives
        // the write something to set.
        camera.addStorage(TestStorageInfo{});
        TestPropDesc iso;
        iso.code = 0x5001;
        iso.type = MTPDATATYPE_UINT16;
        iso.factory = iso.current = test_int(MTPDATATYPE_UINT16, 100);
        camera.addProperty(iso);
        const int id = plug(camera_setup(&camera));
        // The fault is queued before the session opens and must meet the first command, which
        // works because opening sends none through this path.
        m_framework.addFault(id, c.fault);
        icctransport_t& session = openSession(id);
        LogCapture log(LOGCATEGORY_Camera, LOGMASK_Default | LOGLEVEL_Verbose | LOGLEVEL_Trace);
        mtpparams_t response{};
        u32 txn = 0;
        mtpbuffer_t data;
        mtpbuffer_init(data);
        // A stale container that must not pass for the read's data.
        mtpbuffer_reset(data);
        // These four bytes must vanish in a read. If they stayed, a good read would hold 12 bytes
        // in place of 8, and a failed one would seem to have brought data.
        mtpbuffer_write_u32(data, 0xDEADBEEF);
        u16 rc = 0;
        // Set after the session has opened, so the short limit affects the command's wait alone.
        icc_set_wait_limits(k_answered_ms, c.fault.never ? k_unanswered_ms : k_answered_ms);
        if (c.kind == Command) {
            rc = icc_command(session, MTPPROTOCOL_Standard, c.code, {}, response, txn);
        } else if (c.kind == Read) {
            rc = icc_read(session, MTPPROTOCOL_Standard, c.code, {}, response, txn, data);
        } else {
            mtpbuffer_reset(data);
            mtpbuffer_write_u16(data, 0x1234);
            rc = icc_write(session, MTPPROTOCOL_Standard, c.code, params_of({0x5001}), response, txn, data);
        }
        EXPECT_EQ(rc, c.rc) << c.what << log.text();
        EXPECT_EQ(txn, 1u) << c.what;
        EXPECT_EQ(response.count, c.num_params) << c.what;
        if (c.num_params == 5) {
            EXPECT_EQ(response.values[4], 0x104u) << c.what;
        }
        if (c.level) {
            EXPECT_EQ(log.count(c.level, c.line), 1u) << c.what << log.text();
        }
        if (c.kind == Read && c.rc == RC_OK) {
            // GetStorageIDs: a count and one id.
            ASSERT_EQ(mtpbuffer_payload_size(data), 8u) << c.what;
            u32 count = 0;
            memcpy(&count, mtpbuffer_ptr(data), 4);
            EXPECT_EQ(count, 1u) << c.what;
        } else if (c.kind == Read) {
            EXPECT_EQ(mtpbuffer_payload_size(data), 0u) << c.what << ": nothing stale is left as data";
        }
        if (c.kind == Write) {
            const std::vector<Bytes> out = m_framework.dataOut(id);
            ASSERT_EQ(out.size(), 1u);
            // 0x1234 goes out low byte first, and the buffer's own container header must not be
            // sent along.
            EXPECT_EQ(out[0], (Bytes{0x34, 0x12})) << "the payload without its header";
        }
        mtpbuffer_free(data);
        // Closed as lost, so no close request is sent. The session object stays in m_sessions
        // until TearDown.
        icc_close(session, true);
        m_framework.unplug(id);
        m_framework.flush(true);
    }
}

TEST_F(IccTest, TraceDumpsCommandDataAndResponse) {
    TestCamera& camera = newCamera();
    // 100 bytes are more than the 64 that a dump shows, so the data line must end in "..." while
    // still giving the full size.
    TestObject big = test_object_bytes(Bytes(100, 0xAB), "BIG.JPG");
    camera.addStorage(TestStorageInfo{});
    const u32 handle = camera.addObject(big);
    const int id = plug(camera_setup(&camera));
    icctransport_t& session = openSession(id);
    LogCapture log(LOGCATEGORY_Camera, LOGMASK_Default | LOGLEVEL_Trace);
    mtpparams_t response{};
    u32 txn = 0;
    mtpbuffer_t data;
    mtpbuffer_init(data);
    ASSERT_EQ(icc_read(session, MTPPROTOCOL_Standard, OP_GetObject, params_of({handle}), response, txn, data),
              RC_OK);
    EXPECT_EQ(mtpbuffer_payload_size(data), 100u);
    mtpbuffer_free(data);
    char handle_hex[16];
    // The handle is printed low byte first, as it stands in the container, while the param line
    // shows it as a number.
    snprintf(handle_hex, sizeof handle_hex, "%02x %02x %02x %02x ", handle & 0xFF, (handle >> 8) & 0xFF,
             (handle >> 16) & 0xFF, handle >> 24);
    std::string ab64;
    for (int i = 0; i < 64; ++i)
        ab64 += "ab ";
    // The list is exact and in order. The command is 16 bytes, a 12-byte header and one parameter.
    // The response code 0x2001 appears in its dump as "01 20".
    const std::vector<std::string> expected = {
        "ICC: requestSendPTPCommand op=0x1009 txn=1 params=1 outData=0 bytes",
        "ICC:   param[0] = 0x" +
            [&] {
                char text[16];
                snprintf(text, sizeof text, "%08x", handle);
                return std::string(text);
            }(),
        "ICC PTP command [OUT]: 16 bytes [10 00 00 00 01 00 09 10 01 00 00 00 " + std::string(handle_hex) +
            "]",
        "ICC PTP data    [OUT]: nil",
        "ICC PTP data     [ IN]: 100 bytes [" + ab64 + "...]",
        "ICC PTP response [ IN]: 12 bytes [0c 00 00 00 03 00 01 20 01 00 00 00 ]",
        "ICC: PTP response: op=0x1009 txn=1 response=0x2001 params=0 data=100 bytes",
        "ICC: read transfer: 100 bytes into mtpbuffer",
    };
    EXPECT_EQ(log.messages(LOGLEVEL_Trace), expected) << log.text();
}

// ---- events ----

CameraData icc_event_container(size_t length, u16 code) {
    Bytes bytes;
    put_u32(bytes, u32(length));
    put_u16(bytes, 4);
    put_u16(bytes, code);
    put_u32(bytes, 0xFFFFFFFF);
    for (u32 p = 0; bytes.size() < length; ++p)
        put_u32(bytes, 0xA0 + p);
    bytes.resize(length);
    return std::make_shared<const Bytes>(bytes);
}

// Empties the session's list of events as the camera thread would do, and checks that the update
// reports no flags of its own.
std::vector<std::pair<u16, u32>> take_events(icctransport_t& session) {
    ArrayScope<mtpdeviceevent_t> events;
    EXPECT_EQ(icc_update(session, events), 0u);
    std::vector<std::pair<u16, u32>> list;
    for (const mtpdeviceevent_t& e : events)
        list.emplace_back(e.code, e.param);
    return list;
}

TEST_F(IccTest, EventContainersBecomeEventsInOrder) {
    TestCamera& camera = newCamera();
    const int id = plug(camera_setup(&camera));
    icctransport_t& session = openSession(id);
    LogCapture log(LOGCATEGORY_Camera, LOGMASK_Default | LOGLEVEL_Verbose | LOGLEVEL_Trace);
    m_framework.sendEvent(id, nullptr);
    m_framework.sendEvent(id, icc_event_container(11, 0x4001));
    m_framework.sendEvent(id, icc_event_container(12, 0x4002));
    m_framework.sendEvent(id, icc_event_container(16, 0x4003));
    m_framework.sendEvent(id, icc_event_container(24, 0x4004));
    // Events are queued on the framework's thread, so they are waited for before the session is
    // asked.
    m_framework.flush();
    // A bare header gives parameter 0, and of the three parameters in the 24-byte container the
    // first alone is kept. The nil and 11-byte containers leave no gap in the order.
    const std::vector<std::pair<u16, u32>> expected = {{0x4002, 0}, {0x4003, 0xA0}, {0x4004, 0xA0}};
    EXPECT_EQ(take_events(session), expected) << "nil and short containers are ignored" << log.text();
    EXPECT_TRUE(take_events(session).empty()) << "update empties the list";
    EXPECT_EQ(log.count(LOGLEVEL_Verbose, "ICC PTP event: code=0x4003 param=0x000000a0"), 1u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Trace, "ICC PTP event: nil"), 1u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Trace, "ICC PTP event: 12 bytes [0c 00 00 00 04 00 02 40 ff ff ff ff ]"), 1u)
        << log.text();
}

// Events arrive on the framework's thread while the camera thread moves them (ThreadSanitizer).
TEST_F(IccTest, EventsFromTheFrameworkThreadMeetUpdatesSafely) {
    TestCamera& camera = newCamera();
    const int id = plug(camera_setup(&camera));
    icctransport_t& session = openSession(id);
    constexpr u32 k_events = 300;
    for (u32 i = 0; i < k_events; ++i) {
        Bytes bytes;
        put_u32(bytes, 16);
        put_u16(bytes, 4);
        put_u16(bytes, 0x4002);
        put_u32(bytes, 0);
        // Each event carries its own number, so a lost, doubled or misplaced one shows in the
        // check at the end.
        put_u32(bytes, i);
        m_framework.sendEvent(id, std::make_shared<const Bytes>(bytes));
    }
    std::vector<u32> seen;
    // The rounds are limited so that the loop ends even if events stop coming, and the yield gives
    // the framework's thread a chance to run between updates.
    for (int round = 0; round < 2000 && seen.size() < k_events; ++round) {
        for (const auto& [code, param] : take_events(session))
            seen.push_back(param);
        std::this_thread::yield();
    }
    // A slow machine may not have delivered them all while the loop ran: the rest after the
    // framework's queue is empty.
    m_framework.flush();
    for (const auto& [code, param] : take_events(session))
        seen.push_back(param);
    ASSERT_EQ(seen.size(), k_events);
    for (u32 i = 0; i < k_events; ++i)
        ASSERT_EQ(seen[i], i) << "in the order they arrived";
}

// ---- latch ----

TEST_F(IccTest, ALatchedCaptureGoesOutAtOnce) {
    TestCamera& camera = newCamera();
    camera.addStorage(TestStorageInfo{});
    const int id = plug(camera_setup(&camera));
    icctransport_t& session = openSession(id);
    TransportContext context(true);
    // The latch is really engaged in the shared context. A transport that honoured it would hold
    // the capture back, so this is what gives the check its meaning.
    ASSERT_TRUE(context.engageLatch(3));
    LogCapture log(LOGCATEGORY_Camera, LOGMASK_Default | LOGLEVEL_Verbose);
    icc_engage_latch(session, 3);
    EXPECT_EQ(log.count(LOGLEVEL_Verbose, "ICC: engage latch: 3"), 1u) << log.text();
    // The session records the index, but sending does not depend on it.
    EXPECT_EQ(session.latch_index, 3);
    mtpparams_t response{};
    u32 txn = 0;
    EXPECT_EQ(
        icc_command(session, MTPPROTOCOL_Standard, OP_InitiateCapture, params_of({0, 0}), response, txn),
        RC_OK)
        << "sent without waiting for the engaged latch";
    EXPECT_EQ(camera.count(OP_InitiateCapture), 1u);
    // The latch and the context are shared beyond this session, so they are undone before the next
    // test.
    context.cancelLatch(3);
    context.close();
}

// ---- close ----

TEST_F(IccTest, CloseEndsTheSessionUnlessLost) {
    // With the device still there, the framework must be asked to close the session; with a lost
    // device there is nobody to ask. Everything else about the close is the same in both rounds.
    for (bool lost : {false, true}) {
        TestCamera& camera = newCamera();
        const int id = plug(camera_setup(&camera));
        icctransport_t& session = openSession(id);
        // This event is left untaken on purpose, so that the close has something to throw away.
        m_framework.sendEvent(id, icc_event_container(16, 0x4002));
        m_framework.flush();
        LogCapture log(LOGCATEGORY_Camera, LOGMASK_Default | LOGLEVEL_Verbose);
        icc_close(session, lost);
        EXPECT_EQ(log.count(LOGLEVEL_Verbose, "ICC: requestCloseSession"), lost ? 0u : 1u) << lost;
        EXPECT_EQ(m_framework.closeRequests(id), lost ? 0 : 1) << lost;
        EXPECT_EQ(log.count(LOGLEVEL_Info, "ICC transport closed"), 1u) << log.text();
        EXPECT_FALSE(m_framework.hasDelegate(id));
        EXPECT_EQ(session.next_transaction_id, 0u);
        // The close itself drops the device. The session object lives on until TearDown, so the
        // final count of zero objects proves that the reference went here.
        EXPECT_EQ(session.device, nullptr);
        EXPECT_TRUE(take_events(session).empty()) << "events emptied";
        mtpparams_t response{};
        u32 txn = 0;
        EXPECT_EQ(icc_command(session, MTPPROTOCOL_Standard, OP_GetDeviceInfo, {}, response, txn),
                  RC_GeneralError);
        m_framework.unplug(id);
        m_framework.flush();
    }
    EXPECT_EQ(m_framework.liveObjects(), 0) << "the sessions let their devices go";
}

TEST_F(IccTest, TheOtherCallbacksOnlyLog) {
    struct Case {
        FakeDeviceCallback callback;
        u32 level; // 0: no line
        const char* line;
    };
    const Case cases[] = {
        {FakeDeviceCallback::OpenSessionOk, LOGLEVEL_Verbose, "ICC session opened successfully"},
        {FakeDeviceCallback::CloseSessionOk, LOGLEVEL_Verbose, "ICC session closed successfully"},
        {FakeDeviceCallback::CloseSessionError, LOGLEVEL_Error, "ICC close session error: failed"},
        {FakeDeviceCallback::Removed, LOGLEVEL_Info, "ICC device removed"},
        {FakeDeviceCallback::AddItems, LOGLEVEL_Verbose, "ICC didAddItems: 3 items"},
        {FakeDeviceCallback::RemoveItems, LOGLEVEL_Verbose, "ICC didRemoveItems: 3 items"},
        {FakeDeviceCallback::CapabilityChanged, LOGLEVEL_Verbose, "ICC device capability changed"},
        {FakeDeviceCallback::ContentCatalogComplete, LOGLEVEL_Verbose, "ICC device content catalog complete"},
        {FakeDeviceCallback::AccessRestrictionRemoved, LOGLEVEL_Verbose, "ICC access restriction removed"},
        {FakeDeviceCallback::AccessRestrictionEnabled, LOGLEVEL_Verbose, "ICC access restriction enabled"},
        {FakeDeviceCallback::Thumbnail, 0, ""},
        {FakeDeviceCallback::Metadata, 0, ""},
        {FakeDeviceCallback::RenameItems, 0, ""},
    };
    // One session serves all the cases. The Removed callback comes in the middle, and those after
    // it must still be logged, so it may not close the session.
    TestCamera& camera = newCamera();
    const int id = plug(camera_setup(&camera));
    icctransport_t& session = openSession(id);
    for (const Case& c : cases) {
        LogCapture log(LOGCATEGORY_Camera, 0x7F);
        m_framework.sendCallback(id, c.callback, 3);
        m_framework.flush();
        std::vector<std::string> lines;
        for (const LogCapture::Line& line : log.lines())
            lines.push_back(line.level + ": " + line.message);
        // All captured lines are compared, so an extra line fails a case just as a missing one
        // does. For level 0 the list must be empty.
        const std::vector<std::string> expected =
            c.level ? std::vector<std::string>{std::string(log_level_name(c.level)) + ": " + c.line}
                    : std::vector<std::string>{};
        EXPECT_EQ(lines, expected) << int(c.callback);
    }
    EXPECT_TRUE(take_events(session).empty());
    EXPECT_NE(session.device, nullptr) << "a removed device is closed through detection, not here";
}

// ---- waits end only by their own callback ----

TEST_F(IccTest, ALateCompletionIsDroppedAndTheNextCommandWaitsForItsOwn) {
    TestCamera& camera = newCamera();
    camera.addStorage(TestStorageInfo{});
    const int id = plug(camera_setup(&camera));
    // Faults are used up in the order they were added: the first command's completion is held back
    // and the second's comes after 100 ms.
    FakePtpFault held;
    held.hold = true;
    m_framework.addFault(id, held);
    FakePtpFault slow;
    slow.delay_ms = k_slow_ms;
    m_framework.addFault(id, slow);
    icctransport_t& session = openSession(id);
    LogCapture log(LOGCATEGORY_Camera, LOGMASK_Default);
    mtpparams_t response{};
    u32 txn = 0;
    // The first command cannot be answered while its completion is held, so its wait ends after
    // one millisecond.
    icc_set_wait_limits(k_answered_ms, k_unanswered_ms);
    EXPECT_EQ(icc_command(session, MTPPROTOCOL_Standard, OP_GetStorageIDs, {}, response, txn),
              RC_GeneralError);
    EXPECT_EQ(log.count(LOGLEVEL_Error, "ICC: PTP command timed out: op=0x1004 txn=1"), 1u) << log.text();
    // The wait may have given up before the framework's thread took the command: once it has, the
    // completion is held.
    m_framework.flush();
    EXPECT_EQ(m_framework.releaseHeld(), 1u);
    m_framework.flush();
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "ICC: late PTP completion dropped: txn=1"), 1u) << log.text();
    // The late completion ended nothing: the next command waits for its own (slow) answer.
    icc_set_wait_limits(k_answered_ms, k_answered_ms);
    mtpbuffer_t data;
    mtpbuffer_init(data);
    // If the late completion had left a signal behind, this wait would end at once with nothing.
    // The delay makes sure that the right answer is not there yet, so such a mistake would show.
    EXPECT_EQ(icc_read(session, MTPPROTOCOL_Standard, OP_GetStorageIDs, {}, response, txn, data), RC_OK)
        << log.text();
    // The command that timed out has used up its id, which is how its late completion can be told
    // from this one.
    EXPECT_EQ(txn, 2u);
    EXPECT_EQ(mtpbuffer_payload_size(data), 8u);
    mtpbuffer_free(data);
}

TEST_F(IccTest, AReadinessAfterTheOpenDoesNotEndACommandsWait) {
    TestCamera& camera = newCamera();
    camera.addStorage(TestStorageInfo{});
    const int id = plug(camera_setup(&camera));
    // The error ends the wait of the open, so no readiness has been reported yet when the session
    // starts work.
    m_framework.setSession(id, {FakeReadiness::OpenError, "locked", 0, false});
    FakePtpFault slow;
    slow.delay_ms = k_slow_ms;
    m_framework.addFault(id, slow);
    icctransport_t& session = openSession(id);
    ASSERT_NE(session.device, nullptr) << "an open error still opens";
    // The readiness now arrives with nobody waiting for it. If both waits shared one signal, the
    // next command would return before its slow answer.
    m_framework.sendCallback(id, FakeDeviceCallback::BecameReady);
    m_framework.flush();
    mtpparams_t response{};
    u32 txn = 0;
    mtpbuffer_t data;
    mtpbuffer_init(data);
    EXPECT_EQ(icc_read(session, MTPPROTOCOL_Standard, OP_GetStorageIDs, {}, response, txn, data), RC_OK);
    EXPECT_EQ(mtpbuffer_payload_size(data), 8u);
    mtpbuffer_free(data);
}

TEST_F(IccTest, ACompletionAfterCloseTouchesNothingFreed) {
    TestCamera& camera = newCamera();
    const int id = plug(camera_setup(&camera));
    FakePtpFault held;
    held.hold = true;
    m_framework.addFault(id, held);
    // Made by hand and not by openSession, because it has to be deleted in the middle of the test
    // and TearDown would delete it again.
    icctransport_t* session = new icctransport_t();
    icc_init(*session);
    pnpid_t pid = identityOf(id);
    ASSERT_TRUE(icc_open(*session, pid));
    pnpid_term(pid);
    LogCapture log(LOGCATEGORY_Camera, LOGMASK_Default);
    mtpparams_t response{};
    u32 txn = 0;
    // The command must give up while its completion is still held, so that one is outstanding when
    // the session is closed.
    icc_set_wait_limits(k_answered_ms, k_unanswered_ms);
    EXPECT_EQ(icc_command(*session, MTPPROTOCOL_Standard, OP_GetDeviceInfo, {}, response, txn),
              RC_GeneralError);
    // The framework's thread takes the command (and holds its completion) before the close.
    m_framework.flush();
    icc_close(*session, false);
    icc_term(*session);
    delete session; // the session is gone before its completion comes
    // The session, the identity and the browser have now all let the device go, so the held
    // completion is what keeps it alive.
    m_framework.unplug(id);
    // The completion now runs without its session, so it may use nothing but what it holds itself.
    // It must find that nobody waits, log that and let the device go.
    EXPECT_EQ(m_framework.releaseHeld(), 1u);
    m_framework.flush();
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "ICC: late PTP completion dropped: txn=1"), 1u) << log.text();
    EXPECT_EQ(m_framework.liveObjects(), 0) << "the device goes with the last completion";
}

} // namespace
