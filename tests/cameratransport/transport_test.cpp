/*
 * Runs the transport and the set of back-end drivers against a scripted back end, so no camera is
 * needed. One table of callbacks is installed for USB, ICC and Test; what tells the types apart is
 * the session or driver record that each callback receives. Tests set fields in those records to
 * script an answer, call the transport or driver set, then read back what was recorded. The
 * fixture installs the table before it initialises the transport and withdraws it after
 * terminating it. The driver tests also need a running context and the configuration key that
 * chooses between USB and ICC.
 */
#include "qm/cameratransport/transport.h"

#include "qm/cameratransport/trdriver.h"
#include "qm/core/array.h"
#include "qm/core/config.h"
#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpdevice.h"
#include "support/core_fixture.h"
#include "support/logcapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace qm;
using qm::test::AssertCapture;
using qm::test::CoreTest;
using qm::test::LogCapture;

// A scripted back end: records what the transport asks of it.
struct qm::trsession_t {
    // Entries are in call order, with operation codes in decimal because std::to_string writes
    // them: 0x1001 is recorded as "command 4097".
    std::vector<std::string> calls;
    // Handed over by the next session_update, which then clears the list, so a test must refill it
    // to deliver more events.
    std::vector<mtpdeviceevent_t> pending;
    bool open_ok = true;
    // Starts at -1, which is no valid latch index, so a test can tell an engaged latch from an
    // untouched record. A later engage overwrites an earlier one.
    s32 latch = -1;
};
// The callbacks read these fields at the time of the call, so a test can change an answer between
// two calls through driver.drivers[type].
struct qm::trbackenddriver_t {
    bool open_ok = true;
    bool detect_ok = true;
    u32 update_flags = 0;
    int opens = 0, closes = 0;
    // Compared whole with the identity's path, so a driver accepts one path at a time.
    std::string accept_path;
};

namespace {

// These pointers do not own the records: session_destroy deletes a record and leaves its entry
// here, so an entry must not be followed after that. SetUp empties both lists before a test makes
// its transport.
std::vector<trsession_t*> g_sessions;
std::vector<trbackenddriver_t*> g_drivers;

// The lambdas capture nothing. Apart from the two create callbacks, which append to the global
// lists, they reach their state through the record passed in, which is why one table can serve
// several transport types.
trbackend_t make_backend(const char* path) {
    trbackend_t b{};
    b.driver_create = [] {
        g_drivers.push_back(new trbackenddriver_t);
        return g_drivers.back();
    };
    b.driver_destroy = [](trbackenddriver_t* d) { delete d; };
    b.driver_open = [](trbackenddriver_t* d) {
        ++d->opens;
        return d->open_ok;
    };
    b.driver_close = [](trbackenddriver_t* d) { ++d->closes; };
    b.driver_update = [](trbackenddriver_t* d) { return d->update_flags; };
    // The identity is appended before the result is returned, so a detection scripted to fail
    // still adds one. It carries type Test whichever back end was asked, and whoever receives the
    // array must call pnpid_term on its elements.
    b.driver_detect = [](trbackenddriver_t* d, array_t<pnpid_t>& out) {
        pnpid_t id;
        pnpid_init(id);
        id.type = TRANSPORTTYPE_Test;
        string_copy_cstr(id.path, "found");
        array_append(out, id);
        return d->detect_ok;
    };
    b.driver_accept = [](trbackenddriver_t* d, const pnpid_t& id) {
        return d->accept_path == string_cstr(id.path);
    };
    b.session_create = [] {
        g_sessions.push_back(new trsession_t);
        return g_sessions.back();
    };
    b.session_destroy = [](trsession_t* s) { delete s; };
    // The call is recorded before the result is chosen, so "open" appears in the list even when
    // open_ok is false.
    b.session_open = [](trsession_t* s, const pnpid_t&) {
        s->calls.push_back("open");
        return s->open_ok;
    };
    // The two texts let a test see whether the transport passed on that the camera was lost, and
    // not merely that it closed the session.
    b.session_close = [](trsession_t* s, bool lost) { s->calls.push_back(lost ? "close lost" : "close"); };
    b.session_update = [](trsession_t* s, array_t<mtpdeviceevent_t>& events) {
        for (const mtpdeviceevent_t& e : s->pending)
            array_append(events, e);
        s->pending.clear();
        // The cast makes the lambda return u32 instead of int. With zero here, a nonzero result of
        // transport_update in these tests comes from the transport and not from the session.
        return u32(0);
    };
    // The fixed answers 42 and 7 differ from what the test starts with, so finding them in the
    // caller's variables proves that the response and the transaction id travel back.
    b.command = [](trsession_t* s, MtpProtocol, u16 code, const mtpparams_t&, mtpparams_t& response,
                   u32& tid) {
        s->calls.push_back("command " + std::to_string(code));
        response.count = 1;
        response.values[0] = 42;
        tid = 7;
        return PTPRESPONSE_OK;
    };
    // Answers OK but leaves the buffer as it was. A caller that needs data therefore sees a
    // successful read of nothing, which is what makes a full transport_open fail in these tests.
    b.read = [](trsession_t* s, MtpProtocol, u16 code, const mtpparams_t&, mtpparams_t&, u32&, mtpbuffer_t&) {
        s->calls.push_back("read " + std::to_string(code));
        return PTPRESPONSE_OK;
    };
    b.write = [](trsession_t* s, MtpProtocol, u16 code, const mtpparams_t&, mtpparams_t&, u32&,
                 mtpbuffer_t&) {
        s->calls.push_back("write " + std::to_string(code));
        return PTPRESPONSE_OK;
    };
    b.engage_latch = [](trsession_t* s, s32 latch) { s->latch = latch; };
    (void)path;
    return b;
}

// The transport layer is given the address of this table, so it has static lifetime and outlasts
// the installs made in SetUp.
const trbackend_t g_fake = make_backend("fake");

} // namespace

// Gives a test an initialised but closed transport and an identity of type Test with path
// "test00". The test opens the transport itself, and may leave it open.
class TransportTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        g_sessions.clear();
        g_drivers.clear();
        // The table must be in place before the transport makes its sessions from it, hence the
        // install ahead of transport_init.
        for (TransportType type : {TRANSPORTTYPE_USB, TRANSPORTTYPE_ICC, TRANSPORTTYPE_Test})
            transport_install_backend(type, &g_fake);
        transport_init(m_transport);
        pnpid_init(m_id);
        m_id.type = TRANSPORTTYPE_Test;
        string_copy_cstr(m_id.path, "test00");
    }
    void TearDown() override {
        // Runs whether the test left the transport open, closed it or never opened it, so
        // transport_close has to accept a transport that is already closed.
        transport_close(m_transport);
        transport_term(m_transport);
        pnpid_term(m_id);
        for (TransportType type : {TRANSPORTTYPE_USB, TRANSPORTTYPE_ICC, TRANSPORTTYPE_Test})
            transport_install_backend(type, nullptr);
        CoreTest::TearDown();
    }
    // The session of a type: the transport makes them in type order USB, ICC, Test.
    trsession_t& session(TransportType type) { return *m_transport.sessions[type]; }

    transport_t m_transport;
    pnpid_t m_id;
};

// Opens the session the way transport_open does before it reaches the PTP device.
namespace qm {
// Stopping at the session avoids reading DeviceInfo, which the scripted back end cannot supply.
// This call therefore succeeds here where transport_open fails.
bool transport_open_session(transport_t& obj, const pnpid_t& pnpid);
}

TEST_F(TransportTest, OperationsReachOnlyTheSessionOfTheIdentitysType) {
    ASSERT_TRUE(transport_open_session(m_transport, m_id));
    EXPECT_TRUE(transport_is_open(m_transport));
    mtpparams_t params, response;
    u32 tid = 0;
    EXPECT_EQ(transport_command(MTPPROTOCOL_Standard, 0x1001, params, response, tid, &m_transport),
              PTPRESPONSE_OK);
    EXPECT_EQ(response.values[0], 42u);
    EXPECT_EQ(tid, 7u);
    mtpbuffer_t buffer{};
    mtpbuffer_init(buffer);
    EXPECT_EQ(transport_read(MTPPROTOCOL_Standard, 0x1014, params, response, tid, buffer, &m_transport),
              PTPRESPONSE_OK);
    EXPECT_EQ(transport_write(MTPPROTOCOL_Standard, 0x1016, params, response, tid, buffer, &m_transport),
              PTPRESPONSE_OK);
    mtpbuffer_free(buffer);
    transport_engage_latch(12, &m_transport);
    EXPECT_EQ(session(TRANSPORTTYPE_Test).latch, 12);
    // Comparing the whole list also proves the order and that nothing extra was sent: 0x1001,
    // 0x1014 and 0x1016 are 4097, 4116 and 4118 in decimal. No "close" is listed yet, since that
    // follows in TearDown.
    EXPECT_EQ(session(TRANSPORTTYPE_Test).calls,
              (std::vector<std::string>{"open", "command 4097", "read 4116", "write 4118"}));
    EXPECT_TRUE(session(TRANSPORTTYPE_USB).calls.empty());
    EXPECT_TRUE(session(TRANSPORTTYPE_ICC).calls.empty());
}

TEST_F(TransportTest, ClosedLostAndWpdTransportsAnswerGeneralError) {
    mtpparams_t params, response;
    u32 tid = 0;
    mtpdeviceevent_t event;
    expectAssertions();
    {
        // Closed.
        EXPECT_EQ(transport_command(MTPPROTOCOL_Standard, 0x1001, params, response, tid, &m_transport),
                  PTPRESPONSE_GeneralError);
        EXPECT_FALSE(transport_has_event(&m_transport));
    }
    {
        // Lost: nothing reaches the session, and the close skips the handshake.
        ASSERT_TRUE(transport_open_session(m_transport, m_id));
        // The update moves this event into the transport's queue before the loss is flagged. The
        // failing pop below thus shows that a lost transport withholds even events it had already
        // received.
        session(TRANSPORTTYPE_Test).pending.push_back({0x4002, 5});
        transport_update(m_transport);
        transport_set_lost(m_transport);
        EXPECT_EQ(transport_command(MTPPROTOCOL_Standard, 0x1001, params, response, tid, &m_transport),
                  PTPRESPONSE_GeneralError);
        EXPECT_FALSE(transport_pop_event(event, &m_transport));
        transport_close(m_transport);
        // No "command" entry between the two: the refused command was stopped in the transport and
        // did not reach the session.
        EXPECT_EQ(session(TRANSPORTTYPE_Test).calls, (std::vector<std::string>{"open", "close lost"}));
    }
    {
        // WPD has no back end: the open fails.
        transport_t wpd;
        transport_init(wpd);
        pnpid_t id;
        pnpid_init(id);
        id.type = TRANSPORTTYPE_WPD;
        EXPECT_FALSE(transport_open_session(wpd, id));
        EXPECT_FALSE(transport_is_open(wpd));
        EXPECT_EQ(transport_command(MTPPROTOCOL_Standard, 0x1001, params, response, tid, &wpd),
                  PTPRESPONSE_GeneralError);
        pnpid_term(id);
        transport_term(wpd);
    }
}

TEST_F(TransportTest, AFailedDeviceOpenLeavesTheSessionForTheClose) {
    // The scripted camera answers every read with no data, so its DeviceInfo cannot be read. The
    // thread's camera protocol state made on the way lives until the thread's runtime ends.
    allowLiveBlocks();
    mtpdevice_t device;
    mtp_device_init(device);
    EXPECT_FALSE(transport_open(m_transport, m_id, device));
    EXPECT_FALSE(transport_is_open(m_transport));
    transport_close(m_transport);
    // A reference, not a copy, so the count taken after the second transport_close would include a
    // further "close" if one were recorded.
    const std::vector<std::string>& calls = session(TRANSPORTTYPE_Test).calls;
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "open");
    EXPECT_EQ(calls.back(), "close") << "the session opened for the device was left open";
    transport_close(m_transport);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "close"), 1) << "a closed session is closed again";
    mtp_device_term(device);
}

TEST_F(TransportTest, EventsQueueOldestFirstAndReopenIsReported) {
    ASSERT_TRUE(transport_open_session(m_transport, m_id));
    session(TRANSPORTTYPE_Test).pending = {{0x4002, 1}, {0x400D, 2}};
    // Zero although two events were queued: events are announced by transport_has_event, not by
    // the update flags.
    EXPECT_EQ(transport_update(m_transport), 0u);
    EXPECT_TRUE(transport_has_event(&m_transport));
    mtpdeviceevent_t event;
    ASSERT_TRUE(transport_pop_event(event, &m_transport));
    EXPECT_EQ(event.code, 0x4002);
    EXPECT_EQ(event.param, 1u);
    ASSERT_TRUE(transport_pop_event(event, &m_transport));
    EXPECT_EQ(event.code, 0x400D);
    EXPECT_FALSE(transport_pop_event(event, &m_transport));
    transport_set_needs_reopen(m_transport);
    // The session itself returned 0, so this flag comes from the mark set on the transport one
    // line earlier.
    EXPECT_EQ(transport_update(m_transport), u32(TRANSPORTUPDATE_NeedsReopen));
}

TEST_F(TransportTest, IdentitiesAreEqualByTypeAndPath) {
    struct Case {
        TransportType type_a, type_b;
        const char *path_a, *path_b, *uid_b;
        bool equal;
    };
    const Case cases[] = {
        {TRANSPORTTYPE_USB, TRANSPORTTYPE_USB, "1.2-04a9.32b4", "1.2-04a9.32b4", "other", true},
        {TRANSPORTTYPE_USB, TRANSPORTTYPE_Test, "test00", "test00", "", false},
        {TRANSPORTTYPE_USB, TRANSPORTTYPE_USB, "a", "b", "", false},
    };
    for (const Case& c : cases) {
        pnpid_t a, b;
        pnpid_init(a);
        pnpid_init(b);
        a.type = c.type_a;
        b.type = c.type_b;
        string_copy_cstr(a.path, c.path_a);
        string_copy_cstr(b.path, c.path_b);
        // Only b gets a uid and a port, while a keeps its initial values. The first case still
        // expects equality, which shows that neither field takes part in the comparison.
        string_copy_cstr(b.uid, c.uid_b);
        b.port = 3;
        EXPECT_EQ(pnpid_eq(a, b), c.equal) << c.path_a << " / " << c.path_b;
        pnpid_term(a);
        pnpid_term(b);
    }
    pnpid_t empty;
    pnpid_init(empty);
    EXPECT_TRUE(pnpid_is_empty(empty));
    // An unset port is the largest u32, 4294967295, so port 0 stays distinguishable from no port.
    EXPECT_EQ(empty.port, u32(-1));
    pnpid_term(empty);
}

// ---- the back-end set ----

class TrDriverTest : public TransportTest {
protected:
    // The key's master lives until the runtime ends: made before the fixture counts live blocks.
    void SetUp() override {
        // Config needs the runtime, so it is started ahead of the base fixture; TearDown ends it
        // with context_term after the base fixture is done.
        context_init();
        Config key;
        key.bind(string_make("qmcamera.transport_backend"), string_make("ICC"));
        key.unbind();
        TransportTest::SetUp();
    }
    void TearDown() override {
        TransportTest::TearDown();
        context_term();
    }
};

TEST_F(TrDriverTest, BackendKeySelectsUsbInAnyCaseElseIcc) {
    struct Case {
        const char* value;
        bool usb;
    };
    const Case cases[] = {{"USB", true},  {"usb", true},   {"Usb", true},
                          {"ICC", false}, {"usb2", false}, {"", false}};
    for (const Case& c : cases) {
        Config key;
        key.bind(string_make("qmcamera.transport_backend"), string_make("ICC"));
        // Set before trdriver_open, which reads the key to decide what to open.
        key.setValue(string_make(c.value));
        trdriver_t driver;
        trdriver_init(driver);
        LogCapture log(LOGCATEGORY_Camera);
        trdriver_open(driver);
        // The log repeats the key's text as it was written, even when it is not recognised: "usb2"
        // is logged as such while ICC is the back end opened.
        EXPECT_EQ(log.count(LOGLEVEL_Info, std::string("camera transport set to: ") + c.value), 1u)
            << log.text();
        EXPECT_EQ(driver.open[TRANSPORTTYPE_USB], c.usb) << c.value;
        EXPECT_EQ(driver.open[TRANSPORTTYPE_ICC], !c.usb) << c.value;
        EXPECT_TRUE(driver.open[TRANSPORTTYPE_Test]);
        trdriver_close(driver);
        trdriver_term(driver);
        // The key's master outlives this handle, so the value is put back before unbinding.
        key.setValue(string_make("ICC"));
        key.unbind();
    }
}

TEST_F(TrDriverTest, SwitchingBackendsRetiresTheOldOneThenApplies) {
    Config key;
    key.bind(string_make("qmcamera.transport_backend"), string_make("ICC"));
    key.setValue(string_make("ICC"));
    trdriver_t driver;
    trdriver_init(driver);
    trdriver_open(driver);
    EXPECT_FALSE(trdriver_backend_changed(driver));
    key.setValue(string_make("usb"));
    EXPECT_TRUE(trdriver_backend_changed(driver));
    // Between the change of the key and trdriver_apply the old back end counts as retiring, which
    // leaves time to close its devices before its driver goes.
    EXPECT_TRUE(trdriver_is_retiring(driver, TRANSPORTTYPE_ICC));
    EXPECT_FALSE(trdriver_is_retiring(driver, TRANSPORTTYPE_USB));
    // Count lies one past the last type, so it must be answered with false and not used as an
    // index.
    EXPECT_FALSE(trdriver_is_retiring(driver, TRANSPORTTYPE_Count));
    trdriver_apply(driver);
    EXPECT_TRUE(driver.open[TRANSPORTTYPE_USB]);
    EXPECT_FALSE(driver.open[TRANSPORTTYPE_ICC]);
    // Applying the switch closes the old driver once but keeps its record, which is why it can
    // still be read here.
    EXPECT_EQ(driver.drivers[TRANSPORTTYPE_ICC]->closes, 1);
    trdriver_close(driver);
    trdriver_term(driver);
    key.setValue(string_make("ICC"));
    key.unbind();
}

TEST_F(TrDriverTest, DetectAndAccept) {
    trdriver_t driver;
    trdriver_init(driver);
    trdriver_open(driver); // ICC and Test
    driver.drivers[TRANSPORTTYPE_Test]->accept_path = "test03";
    array_t<pnpid_t> found;
    array_init(found);
    EXPECT_TRUE(trdriver_detect(driver, found));
    // ICC and Test each report the same type and path, and both stay in the list: detection does
    // not merge equal identities.
    EXPECT_EQ(array_size(found), 2u) << "one from each open back end";
    driver.drivers[TRANSPORTTYPE_ICC]->detect_ok = false;
    // One failing back end makes the whole result false, although Test still succeeds. The array
    // was not emptied between the calls, so the loop below frees whatever both of them appended.
    EXPECT_FALSE(trdriver_detect(driver, found));
    for (pnpid_t& id : found)
        pnpid_term(id);
    array_term(found);

    struct Case {
        TransportType type;
        const char* path;
        bool accepted;
    };
    // Test decides by its own accept_path; a type whose back end is closed, or that has none, is
    // refused without a driver being asked.
    const Case cases[] = {{TRANSPORTTYPE_Test, "test03", true},
                          {TRANSPORTTYPE_Test, "test04", false},
                          {TRANSPORTTYPE_USB, "any", false}, // USB is closed
                          {TRANSPORTTYPE_WPD, "any", false}};
    for (const Case& c : cases) {
        pnpid_t id;
        pnpid_init(id);
        id.type = c.type;
        string_copy_cstr(id.path, c.path);
        EXPECT_EQ(trdriver_accept(driver, id), c.accepted) << c.path;
        pnpid_term(id);
    }
    trdriver_close(driver);
    trdriver_term(driver);
}
