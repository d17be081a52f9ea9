// The simulated test cameras: detection by the configured count, the PTP answers of one camera
// through an opened transport, its busy timers on the fake tick clock, latches, data sets, photo
// lookup and downloads.
#include "qm/cameratransport/testtransport.h"
#include "qm/cameratransport/usbtransport.h"

#include "qm/cameratransport/transport.h"
#include "qm/cameratransport/transportcontext.h"
#include "qm/cameratransport/trdriver.h"
#include "qm/core/array.h"
#include "qm/core/buffer.h"
#include "qm/core/config.h"
#include "qm/core/file.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/core/time.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpdevice.h"
#include "qm/mtp/mtpdeviceinfo.h"
#include "qm/mtp/mtpidentify.h"
#include "qm/mtp/mtpmodels.h"
#include "qm/mtp/mtpobjectinfo.h"
#include "support/childprocess.h"
#include "support/core_fixture.h"
#include "support/fakeclock.h"
#include "support/logcapture.h"
#include "support/sleeprecorder.h"
#include "support/tempdir.h"
#include "support/filetext.h"
#include "simcamera.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

using namespace qm;
using qm::test::CoreTest;
using qm::test::FakeClock;
using qm::test::LogCapture;
using qm::test::read_file;
using qm::test::set_key;
using qm::test::SleepRecorder;
using qm::test::TempDir;

// Opens the session the way transport_open does before it reaches the PTP device.
namespace qm {
// Checks the simulated cameras from the outside, first as a driver that turns a configured count
// into identities, then as open sessions that answer PTP operations. Most tests open a session
// with openCamera() and send operations through command(), read() and write(), which also check
// the response fields common to the answers. A camera remembers its busy state, its captured
// photos and a latch index between operations, so the order of calls inside a test is part of what
// is tested. Busy times are moved with FakeClock, and the configuration keys are shared process
// state that the fixture sets back.
bool transport_open_session(transport_t& obj, const pnpid_t& pnpid);
}

namespace {

constexpr u16 OK = 0x2001;
constexpr u16 GENERAL_ERROR = 0x2002;
constexpr u16 BUSY = 0x2019;
// Lies outside the 0x2000 range of PTP response codes, so a cancelled latch cannot be taken for an
// answer of the camera.
constexpr u16 LATCH_CANCELLED = 0x0001;

constexpr u16 GET_DEVICE_INFO = 0x1001;
constexpr u16 OPEN_SESSION = 0x1002;
constexpr u16 GET_STORAGE_IDS = 0x1004;
constexpr u16 GET_OBJECT_INFO = 0x1008;
constexpr u16 GET_OBJECT = 0x1009;
constexpr u16 DELETE_OBJECT = 0x100B;
constexpr u16 INITIATE_CAPTURE = 0x100E;
constexpr u16 SET_DEVICE_PROP_VALUE = 0x1016;
// The three 0x90xx operations belong to Nikon's code space. The same numbers sent under another
// protocol are answered with GENERAL_ERROR.
constexpr u16 NIKON_AF_DRIVE = 0x90C1;
constexpr u16 NIKON_GET_EVENT = 0x90C7;
constexpr u16 NIKON_DEVICE_READY = 0x90C8;

const char* const k_count_key = "qmcamera.num_test_devices";
const char* const k_photo_key = "qmcamera.test_photo_path";
const char* const k_backend_key = "qmcamera.transport_backend";

std::string payload_of(const mtpbuffer_t& data) {
    const u8* p = mtpbuffer_ptr(data);
    // A buffer without data gives an empty string. The size is that of the payload, without the
    // 12-byte container header.
    return p ? std::string(reinterpret_cast<const char*>(p), mtpbuffer_payload_size(data)) : std::string();
}

// The file name an ObjectInfo payload gives, read by the product's parser.
std::string objectinfo_name(const std::string& bytes) {
    mtpbuffer_t buffer;
    mtpbuffer_init(buffer);
    mtpbuffer_reset(buffer);
    BufferScope raw;
    buffer_set(raw, bytes.data(), bytes.size());
    mtpbuffer_write_buffer(buffer, raw);
    mtpobjectinfo_t info;
    mtpobjectinfo_init(info);
    u64 offset = 0;
    // The handle 1 is merely an argument for the parser; the name comes from the bytes. An
    // unreadable data set gives a text no expected name matches, so the caller's comparison fails
    // with a clear message.
    std::string name = mtpbuffer_read_objectinfo(info, MTPPROTOCOL_Nikon, 1, buffer, offset)
                           ? std::string(info.filename.cstr)
                           : std::string("(unreadable)");
    mtpobjectinfo_free(info);
    mtpbuffer_free(buffer);
    return name;
}

struct Event {
    u16 code;
    u32 param;
    bool operator==(const Event& other) const { return code == other.code && param == other.param; }
};

// gtest finds this operator when a comparison of event lists fails and prints for example {0x4002,
// 1} instead of raw bytes. The stream is set back to decimal for the parameter.
std::ostream& operator<<(std::ostream& out, const Event& e) {
    return out << std::hex << "{0x" << e.code << ", " << std::dec << e.param << "}";
}

} // namespace

// Fixture with the built-in back ends and no simulated cameras configured. It owns the transports
// that openCamera() makes and wraps the base fixture in a runtime context of its own.
class TestTransportTest : public CoreTest {
protected:
    void SetUp() override {
        // The keys' masters live until the runtime ends: made before the fixture counts live blocks.
        context_init();
        // The first use of a key creates its lasting storage. Setting the keys here, before the
        // base fixture starts counting, keeps that storage from looking like a leak of the test.
        set_key(k_count_key, "0", "0");
        set_key(k_photo_key, "", "");
        set_key(k_backend_key, "ICC", "ICC");
        set_key("qmcamera.test_serial_tag", "", "");
        CoreTest::SetUp();
        for (TransportType type : {TRANSPORTTYPE_USB, TRANSPORTTYPE_ICC, TRANSPORTTYPE_Test})
            transport_install_backend(type, nullptr);
        // Runs after the loop has emptied the types, because a back end that is still installed
        // would be kept.
        transport_install_builtin_backends();
    }
    void TearDown() override {
        for (transport_t* t : m_transports) {
            // Close, terminate, delete: the transports are plain heap objects and must be gone
            // before the base teardown looks at the live blocks.
            transport_close(*t);
            transport_term(*t);
            delete t;
        }
        m_transports.clear();
        set_key(k_count_key, "0", "0");
        set_key(k_photo_key, "", "");
        transport_install_backend(TRANSPORTTYPE_Test, nullptr);
        CoreTest::TearDown();
        // Pairs with the context_init at the start of SetUp and comes last, so the runtime
        // outlives the base fixture's own teardown.
        context_term();
    }

    // A transport opened on simulated camera `index`.
    transport_t& openCamera(s32 index = 0) {
        transport_t* t = new transport_t;
        transport_init(*t);
        // Stored before the session is opened, so TearDown frees the transport even when opening
        // fails. The reference returned stays valid until then, and a test may hold several
        // cameras.
        m_transports.push_back(t);
        pnpid_t id;
        pnpid_init(id);
        id.type = TRANSPORTTYPE_Test;
        string_format(id.path, "test%02d", index);
        string_format(id.uid, "TEST_%d_%d_linux", index % 6, index);
        // Opens the session without the PTP device on top. No identification runs, so the
        // operations a test sends are the camera's first ones.
        EXPECT_TRUE(transport_open_session(*t, id));
        pnpid_term(id);
        return *t;
    }

    static mtpparams_t params(std::initializer_list<u32> values) {
        mtpparams_t p{};
        // The values are appended without a check of the array's size, so a list must fit into
        // mtpparams_t. The tests pass three at most.
        for (u32 v : values)
            p.values[p.count++] = v;
        return p;
    }

    // Each operation checks what every answer of a simulated camera carries: transaction id 0 and
    // no response parameters.
    static u16 command(transport_t& t, MtpProtocol protocol, u16 code,
                       std::initializer_list<u32> values = {}) {
        // The outputs start with wrong values, two parameters and transaction id 99. An answer
        // that left them untouched would fail the checks below.
        mtpparams_t response = params({1, 2});
        u32 tid = 99;
        const u16 rc = transport_command(protocol, code, params(values), response, tid, &t);
        EXPECT_EQ(tid, 0u) << "command " << std::hex << code;
        EXPECT_EQ(response.count, 0u) << "command " << std::hex << code;
        return rc;
    }
    static u16 read(transport_t& t, MtpProtocol protocol, u16 code, std::initializer_list<u32> values,
                    std::string* payload = nullptr) {
        mtpparams_t response = params({1, 2});
        u32 tid = 99;
        mtpbuffer_t data;
        mtpbuffer_init(data);
        const u16 rc = transport_read(protocol, code, params(values), response, tid, data, &t);
        EXPECT_EQ(tid, 0u) << "read " << std::hex << code;
        EXPECT_EQ(response.count, 0u) << "read " << std::hex << code;
        // On success the data must be one whole container: type Data, the code of the request, and
        // a length that counts the 12 header bytes as well as the payload.
        if (rc == OK) {
            const mtpheader_t* header = mtpbuffer_header(data);
            EXPECT_TRUE(header && header->type == MTPCONTAINER_Data && header->code == code &&
                        header->num_bytes == 12 + mtpbuffer_payload_size(data))
                << "read " << std::hex << code << " gave no whole Data container";
        }
        // Copied before the buffer is freed. It is done for failed reads too, so the caller's
        // string does not keep an older payload.
        if (payload) *payload = payload_of(data);
        mtpbuffer_free(data);
        return rc;
    }
    static u16 write(transport_t& t, MtpProtocol protocol, u16 code) {
        mtpparams_t response = params({1, 2});
        u32 tid = 99;
        mtpbuffer_t data;
        mtpbuffer_init(data);
        mtpbuffer_reset(data);
        // A write with a parameter and four bytes of data, so a refusal is not owed to an empty
        // request.
        mtpbuffer_write_u32(data, 7);
        const u16 rc = transport_write(protocol, code, params({1}), response, tid, data, &t);
        EXPECT_EQ(tid, 0u);
        EXPECT_EQ(response.count, 0u);
        mtpbuffer_free(data);
        return rc;
    }
    // The events of one Nikon event poll.
    static std::vector<Event> poll(transport_t& t) {
        std::string bytes;
        EXPECT_EQ(read(t, MTPPROTOCOL_Nikon, NIKON_GET_EVENT, {}, &bytes), OK);
        std::vector<Event> events;
        if (bytes.size() < 2) {
            ADD_FAILURE() << "an event list without its count";
            return events;
        }
        const u8* p = reinterpret_cast<const u8*>(bytes.data());
        // The list is little-endian: a 16-bit count, then six bytes per event, a 16-bit code and a
        // 32-bit parameter. Event {0x4002, 1} is 02 40 01 00 00 00, and a list of two events has 2
        // + 2 * 6 = 14 bytes.
        const u16 count = u16(p[0] | p[1] << 8);
        EXPECT_EQ(bytes.size(), 2u + count * 6u) << "event list size";
        // The loop also stops at the end of the bytes, because the size check above reports a
        // short list without leaving the function.
        for (u16 i = 0; i < count && 2u + i * 6u + 6u <= bytes.size(); ++i) {
            const u8* e = p + 2 + i * 6;
            // The highest byte is widened to u32 before the shift. As an int, a value from 0x80 up
            // would not fit after a shift by 24.
            events.push_back({u16(e[0] | e[1] << 8), u32(e[2] | e[3] << 8 | e[4] << 16 | u32(e[5]) << 24)});
        }
        return events;
    }

    std::vector<transport_t*> m_transports;
};

// ---- detection ----

TEST_F(TestTransportTest, TheCountOffersOneIdentityPerIndexSpreadOverSixPorts) {
    trdriver_t driver;
    trdriver_init(driver);
    LogCapture log(LOGCATEGORY_Camera);
    trdriver_open(driver);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "opened camera transport: Test"), 1u) << log.text();
    ASSERT_TRUE(driver.open[TRANSPORTTYPE_Test]);

    // Set after the driver was opened with a count of 0, so the next update sees a rise and
    // returns 1.
    set_key(k_count_key, "8", "0");
    EXPECT_EQ(trdriver_update(driver), 1u);
    ArrayScope<pnpid_t> found;
    ASSERT_TRUE(trdriver_detect(driver, found));
    struct Expected {
        const char* path;
        const char* uid;
        u32 port;
    };
    // Index and port part company from the seventh camera on: index 6 is port 0 and index 7 is
    // port 1. The uid carries both numbers, so TEST_0_0 and TEST_0_6 stay different cameras on one
    // port.
    const Expected expected[] = {
        {"test00", "TEST_0_0_linux", 0}, {"test01", "TEST_1_1_linux", 1}, {"test02", "TEST_2_2_linux", 2},
        {"test03", "TEST_3_3_linux", 3}, {"test04", "TEST_4_4_linux", 4}, {"test05", "TEST_5_5_linux", 5},
        {"test06", "TEST_0_6_linux", 0}, {"test07", "TEST_1_7_linux", 1},
    };
    ASSERT_EQ(array_size(found), std::size(expected));
    for (u64 i = 0; i < array_size(found); ++i) {
        const pnpid_t& id = array_get(found, i);
        EXPECT_EQ(id.type, TRANSPORTTYPE_Test);
        EXPECT_STREQ(id.path.cstr, expected[i].path);
        EXPECT_STREQ(id.uid.cstr, expected[i].uid);
        EXPECT_EQ(id.port, expected[i].port) << expected[i].path;
        EXPECT_EQ(id.handle, nullptr);
        EXPECT_TRUE(trdriver_accept(driver, id)) << expected[i].path;
    }
    // The identities hold strings of their own and are terminated one by one before the array is
    // emptied. The same array takes the next detection.
    for (pnpid_t& id : found)
        pnpid_term(id);
    array_clear(found);

    // The serial numbers end with the computer's tag, so the simulated cameras of two nodes in one
    // grid are different cameras; an empty tag is the platform's name again.
    struct Tagged {
        const char* tag;
        const char* first;
        const char* last;
    };
    for (const Tagged& t : {Tagged{"rigB", "TEST_0_0_rigB", "TEST_1_7_rigB"},
                            Tagged{"", "TEST_0_0_linux", "TEST_1_7_linux"}}) {
        // The tag is read again at each detection, so no update or reopening is needed. It
        // replaces the last part of the uid and leaves the path as it was.
        set_key("qmcamera.test_serial_tag", t.tag, "linux");
        ASSERT_TRUE(trdriver_detect(driver, found));
        ASSERT_EQ(array_size(found), std::size(expected)) << t.tag;
        EXPECT_STREQ(array_get(found, 0).uid.cstr, t.first);
        EXPECT_STREQ(array_get(found, 7).uid.cstr, t.last);
        EXPECT_STREQ(array_get(found, 7).path.cstr, "test07");
        for (pnpid_t& id : found)
            pnpid_term(id);
        array_clear(found);
    }
    log.clear();
    trdriver_close(driver);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "closed camera transport: Test"), 1u) << log.text();
    trdriver_term(driver);
}

// One driver runs through the whole table, so a row's flags depend on the count left by the row
// before. From 0 to 3 gives 1 for a rise, 3 again gives 0, and from 3 to 1 gives 2 for a fall. An
// invalid value counts as 0, so "abc" after 4 is a fall as well.
TEST_F(TestTransportTest, UpdateTellsWhetherTheCountWentUpOrDown) {
    testdriver_t driver;
    testdriver_init(driver);
    ASSERT_TRUE(testdriver_open(driver));
    struct Case {
        const char* value;
        u32 flags;      // what the update returns
        s32 count;      // cameras detected afterwards
        bool complaint; // the value is logged as invalid
    };
    // Up to 1000 simulated cameras are taken; one more, or anything up to INT_MAX, is a typing error.
    const Case cases[] = {
        {"0", 0, 0, false},          {"3", 1, 3, false}, {"3", 0, 3, false},
        {"1", 2, 1, false},          {"4", 1, 4, false}, {"abc", 2, 0, true},
        {"2", 1, 2, false},          {"-3", 2, 0, true}, {"5", 1, 5, false},
        {"3x", 2, 0, true},          {" 2", 0, 0, true}, {"1", 1, 1, false},
        {"99999999999", 2, 0, true}, {"", 0, 0, false},  {"1000", 1, 1000, false},
        {"1001", 2, 0, true},        {"7", 1, 7, false}, {"2147483647", 2, 0, true},
    };
    // The complaint and the flags are independent. " 2" is logged as invalid but returns 0, since
    // the count was already 0 after "3x". An empty value means no cameras and is not a complaint.
    // Rows must keep their order for these expectations to hold.
    for (const Case& c : cases) {
        set_key(k_count_key, c.value, "0");
        LogCapture log(LOGCATEGORY_Camera);
        EXPECT_EQ(testdriver_update(driver), c.flags) << "count \"" << c.value << "\"";
        EXPECT_EQ(log.count(LOGLEVEL_Warning, std::string("invalid number of test cameras: ") + c.value),
                  c.complaint ? 1u : 0u)
            << log.text();
        // A count taken beyond the cap would make the detection below build that many cameras.
        ASSERT_EQ(driver.count, c.count) << "count \"" << c.value << "\"";
        ArrayScope<pnpid_t> found;
        EXPECT_TRUE(testdriver_detect(driver, found));
        EXPECT_EQ(array_size(found), u64(c.count)) << "count \"" << c.value << "\"";
        if (array_size(found) > 0) {
            char last[16];
            // %02d sets a least width, not a limit: a count of 4 ends with "test03" and a count of
            // 1000 with "test999".
            std::snprintf(last, sizeof last, "test%02d", c.count - 1);
            EXPECT_STREQ(array_get(found, array_size(found) - 1).path.cstr, last)
                << "the highest indexes go first";
        }
        for (pnpid_t& id : found)
            pnpid_term(id);
    }
    testdriver_close(driver);
    testdriver_term(driver);
}

TEST_F(TestTransportTest, DetectionReadsACountChangedSinceTheLastUpdate) {
    testdriver_t driver;
    testdriver_init(driver);
    testdriver_open(driver);
    // No update runs between this change and the detection, which therefore has to read the key
    // itself. It also stores the new count, so the update that follows finds no difference and
    // returns 0.
    set_key(k_count_key, "2", "0");
    ArrayScope<pnpid_t> found;
    EXPECT_TRUE(testdriver_detect(driver, found));
    EXPECT_EQ(array_size(found), 2u);
    for (pnpid_t& id : found)
        pnpid_term(id);
    EXPECT_EQ(testdriver_update(driver), 0u) << "the count was read by the detection already";
    testdriver_close(driver);
    testdriver_term(driver);
}

TEST_F(TestTransportTest, BuiltinBackendsFillOnlyTypesWithoutOne) {
    EXPECT_EQ(transport_backend(TRANSPORTTYPE_Test), &test_backend());
    EXPECT_EQ(transport_backend(TRANSPORTTYPE_USB), &usb_backend());
    // A back end installed first stays.
    trbackend_t own = test_backend();
    // The installed pointer refers to this local variable, as the next check shows. It is taken
    // out again before the function returns, or the back end table would point at a dead object.
    transport_install_backend(TRANSPORTTYPE_Test, &own);
    transport_install_builtin_backends();
    EXPECT_EQ(transport_backend(TRANSPORTTYPE_Test), &own);
    transport_install_backend(TRANSPORTTYPE_Test, nullptr);
    transport_install_builtin_backends();
    EXPECT_EQ(transport_backend(TRANSPORTTYPE_Test), &test_backend());
}

// ---- the session ----

TEST_F(TestTransportTest, AnswersByCodeSpaceOperationAndBusyState) {
    // The states are built from real commands and clock steps. Capturing stops at 199 of 200 ms
    // and Focusing at 1999 of 2000 ms, one step before the end. CaptureTimedOut has used up its
    // time but was not polled; CaptureDone has been polled as ready as well.
    enum Before { Idle, Capturing, CaptureTimedOut, CaptureDone, Focusing };
    struct Case {
        Before before;
        MtpProtocol protocol;
        u16 code;
        u16 expected;
    };
    const MtpProtocol N = MTPPROTOCOL_Nikon, S = MTPPROTOCOL_Standard, C = MTPPROTOCOL_Canon;
    const Case cases[] = {
        // Nikon: capture and the polls the driver makes.
        {Idle, N, INITIATE_CAPTURE, OK},
        {Capturing, N, INITIATE_CAPTURE, BUSY},
        {CaptureTimedOut, N, INITIATE_CAPTURE, BUSY}, // busy until a device-ready poll clears it
        {CaptureDone, N, INITIATE_CAPTURE, OK},
        {Idle, N, DELETE_OBJECT, OK},
        {Capturing, N, DELETE_OBJECT, BUSY},
        {CaptureDone, N, DELETE_OBJECT, OK},
        {Idle, N, NIKON_AF_DRIVE, OK},
        {Capturing, N, NIKON_AF_DRIVE, BUSY},
        {Focusing, N, NIKON_AF_DRIVE, BUSY},
        {Idle, N, NIKON_DEVICE_READY, OK},
        {Capturing, N, NIKON_DEVICE_READY, BUSY},
        {CaptureTimedOut, N, NIKON_DEVICE_READY, OK},
        {Focusing, N, NIKON_DEVICE_READY, BUSY},
        {Idle, N, OPEN_SESSION, GENERAL_ERROR},
        {Idle, N, GET_DEVICE_INFO, GENERAL_ERROR}, // a data-in operation sent as a command
        {Idle, N, 0x90C0, GENERAL_ERROR},
        // Other code spaces: only DeleteObject and InitiateCapture.
        {Idle, S, INITIATE_CAPTURE, OK},
        {Capturing, S, INITIATE_CAPTURE, BUSY},
        {Idle, S, DELETE_OBJECT, OK},
        {Capturing, C, DELETE_OBJECT, BUSY},
        {Idle, S, NIKON_AF_DRIVE, GENERAL_ERROR},
        {Idle, S, NIKON_DEVICE_READY, GENERAL_ERROR},
        {CaptureTimedOut, C, NIKON_DEVICE_READY, GENERAL_ERROR},
        {Idle, C, OPEN_SESSION, GENERAL_ERROR},
    };
    for (const Case& c : cases) {
        FakeClock clock;
        // Every row gets a new camera and a new clock, so no busy state is carried over from the
        // row before.
        transport_t& t = openCamera();
        switch (c.before) {
        case Idle:
            break;
        case Capturing:
            // The state is set up with Nikon commands even for rows that go on in another code
            // space. The busy state belongs to the camera, not to the protocol, as the Canon
            // delete refused during a capture shows.
            ASSERT_EQ(command(t, N, INITIATE_CAPTURE), OK);
            clock.advance(199, TimeUnit::Milliseconds);
            break;
        case CaptureTimedOut:
            ASSERT_EQ(command(t, N, INITIATE_CAPTURE), OK);
            clock.advance(200, TimeUnit::Milliseconds);
            break;
        case CaptureDone:
            ASSERT_EQ(command(t, N, INITIATE_CAPTURE), OK);
            clock.advance(200, TimeUnit::Milliseconds);
            // Time alone does not end the busy state. This poll, the first after the 200 ms, does.
            ASSERT_EQ(command(t, N, NIKON_DEVICE_READY), OK);
            break;
        case Focusing:
            ASSERT_EQ(command(t, N, NIKON_AF_DRIVE), OK);
            clock.advance(1999, TimeUnit::Milliseconds);
            break;
        }
        // An operation the code space does not know fails with GENERAL_ERROR whatever the state: a
        // Canon device-ready poll after the capture time gives neither OK nor BUSY.
        EXPECT_EQ(command(t, c.protocol, c.code), c.expected)
            << "state " << c.before << ", protocol " << int(c.protocol) << ", command 0x" << std::hex
            << c.code;
    }
}

TEST_F(TestTransportTest, WritesAndUnknownReadsFail) {
    transport_t& t = openCamera();
    for (MtpProtocol protocol : {MTPPROTOCOL_Nikon, MTPPROTOCOL_Standard}) {
        // The list includes operations that work as a command or as a read. The direction of the
        // transfer is part of the request, so as writes they fail too.
        for (u16 code : {SET_DEVICE_PROP_VALUE, INITIATE_CAPTURE, DELETE_OBJECT, GET_DEVICE_INFO})
            EXPECT_EQ(write(t, protocol, code), GENERAL_ERROR) << std::hex << code;
    }
    struct Case {
        MtpProtocol protocol;
        u16 code;
        u16 expected;
    };
    // Sent without parameters on an idle camera, so the answers differ by protocol and operation
    // code alone. InitiateCapture is known as a command but is refused as a read.
    const Case cases[] = {
        {MTPPROTOCOL_Nikon, NIKON_GET_EVENT, OK},
        {MTPPROTOCOL_Standard, NIKON_GET_EVENT, GENERAL_ERROR}, // the event poll is Nikon's only
        {MTPPROTOCOL_Canon, NIKON_GET_EVENT, GENERAL_ERROR},
        {MTPPROTOCOL_Standard, GET_STORAGE_IDS, OK},
        {MTPPROTOCOL_Nikon, 0x1014, GENERAL_ERROR}, // GetDevicePropDesc
        {MTPPROTOCOL_Nikon, INITIATE_CAPTURE, GENERAL_ERROR},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read(t, c.protocol, c.code, {}), c.expected)
            << int(c.protocol) << " 0x" << std::hex << c.code;
    std::string ids;
    ASSERT_EQ(read(t, MTPPROTOCOL_Nikon, GET_STORAGE_IDS, {}, &ids), OK);
    // Two little-endian 32-bit numbers, the count and then the id. The length 8 is given because
    // the text contains zero bytes, where a plain C string would end.
    EXPECT_EQ(ids, std::string("\x01\0\0\0\x01\0\0\0", 8)) << "one storage, id 1";
}

// The camera has to be captured, waited for and polled as ready before the event poll tells of the
// photo. Handles count up from 1 per camera, whichever protocol started the capture.
TEST_F(TestTransportTest, ACaptureIsReportedByTheEventPollAfterTheDeviceIsReady) {
    FakeClock clock;
    transport_t& t = openCamera();
    const MtpProtocol N = MTPPROTOCOL_Nikon;
    EXPECT_TRUE(poll(t).empty()) << "nothing was captured";
    ASSERT_EQ(command(t, N, INITIATE_CAPTURE), OK);
    EXPECT_TRUE(poll(t).empty()) << "busy";
    clock.advance(200, TimeUnit::Milliseconds);
    EXPECT_TRUE(poll(t).empty()) << "busy until a device-ready poll";
    ASSERT_EQ(command(t, N, NIKON_DEVICE_READY), OK);
    // The 0x4002 event carries the new photo's handle and a 0x400D event with 0 follows it. The
    // poll takes both out of the camera, so the next one comes back empty.
    EXPECT_EQ(poll(t), (std::vector<Event>{{0x4002, 1}, {0x400D, 0}}));
    EXPECT_TRUE(poll(t).empty()) << "a photo is reported once";

    ASSERT_EQ(command(t, N, INITIATE_CAPTURE), OK);
    clock.advance(250, TimeUnit::Milliseconds);
    ASSERT_EQ(command(t, N, NIKON_DEVICE_READY), OK);
    EXPECT_EQ(poll(t), (std::vector<Event>{{0x4002, 2}, {0x400D, 0}}));

    // A capture in another code space makes a photo too; only the Nikon poll reports it.
    ASSERT_EQ(command(t, MTPPROTOCOL_Standard, INITIATE_CAPTURE), OK);
    clock.advance(200, TimeUnit::Milliseconds);
    ASSERT_EQ(command(t, N, NIKON_DEVICE_READY), OK);
    EXPECT_EQ(poll(t), (std::vector<Event>{{0x4002, 3}, {0x400D, 0}}));
}

TEST_F(TestTransportTest, AutofocusTakesLongerBeforeTheFirstReportedPhoto) {
    FakeClock clock;
    transport_t& t = openCamera();
    const MtpProtocol N = MTPPROTOCOL_Nikon;
    // Measures the focusing time by stepping the clock 1 ms at a time until the ready poll stops
    // answering BUSY. That last poll also ends the busy state, so the next focus command is
    // accepted.
    auto focus_ms = [&](const char* when) {
        LogCapture log(LOGCATEGORY_Camera);
        EXPECT_EQ(command(t, N, NIKON_AF_DRIVE), OK) << when;
        s64 ms = 0;
        // The bound of 5000 is above the longest expected time of 2000 and ends the loop if the
        // camera does not become ready.
        while (command(t, N, NIKON_DEVICE_READY) == BUSY && ms < 5000) {
            clock.advance(1, TimeUnit::Milliseconds);
            ++ms;
        }
        const std::vector<std::string> lines = log.messages(LOGLEVEL_Info);
        // The expected line is built from the measured time, so the log and the behaviour must
        // agree. The whole list is compared, which rules out further info lines.
        EXPECT_EQ(lines, std::vector<std::string>{"SIMULATE " + std::to_string(ms) + " ms autofocus"})
            << when;
        return ms;
    };
    EXPECT_EQ(focus_ms("first"), 2000);
    // A capture that was not yet reported by the event poll still counts as no photo.
    ASSERT_EQ(command(t, N, INITIATE_CAPTURE), OK);
    clock.advance(200, TimeUnit::Milliseconds);
    ASSERT_EQ(command(t, N, NIKON_DEVICE_READY), OK);
    EXPECT_EQ(focus_ms("photo not yet reported"), 2000);
    // Reading the events is the point where the photo starts to count; from here on focusing takes
    // 50 ms instead of 2000.
    ASSERT_EQ(poll(t).size(), 2u);
    EXPECT_EQ(focus_ms("after the first photo"), 50);
    EXPECT_EQ(focus_ms("again"), 50);
}

TEST_F(TestTransportTest, TheNextCommandWaitsForAnEngagedLatch) {
    TransportContext context(true);
    transport_t& t = openCamera();
    const MtpProtocol N = MTPPROTOCOL_Nikon;
    {
        // Cancelled: TriggerLatchCancelled before anything happens, and the capture sets no busy.
        ASSERT_TRUE(context.engageLatch(5));
        // Two steps are needed: the context engages the latch, and this call gives its index to
        // the camera. The latch is cancelled before the command is sent, so the command can run on
        // this thread without blocking.
        transport_engage_latch(5, &t);
        ASSERT_TRUE(context.cancelLatch(5));
        LogCapture log(LOGCATEGORY_Camera);
        EXPECT_EQ(command(t, N, INITIATE_CAPTURE), LATCH_CANCELLED);
        EXPECT_EQ(command(t, N, NIKON_DEVICE_READY), OK) << "a cancelled capture left the camera busy";
        EXPECT_TRUE(log.messages(LOGLEVEL_Info).empty()) << log.text();
    }
    {
        // Released: logged with the monotonic clock, then the command runs.
        ASSERT_TRUE(context.engageLatch(7));
        transport_engage_latch(7, &t);
        std::string info;
        // The read passes while the latch is still engaged and does not use up the stored index,
        // so the capture below still meets the latch.
        EXPECT_EQ(read(t, N, GET_DEVICE_INFO, {}, &info), OK) << "reads do not wait for the latch";
        const s64 before_us = time_from_ticks(time_ticks(), TimeUnit::Microseconds);
        u16 rc = 0;
        LogCapture log(LOGCATEGORY_Camera);
        // The capture may block until the release, so it runs on a thread of its own with its own
        // runtime context. The test does not wait for it to reach the latch: the result has to be
        // the same when the release comes first.
        std::thread waiter([&] {
            context_init();
            rc = command(t, N, INITIATE_CAPTURE);
            context_term();
        });
        ASSERT_TRUE(context.releaseLatch(7));
        waiter.join();
        EXPECT_EQ(rc, OK);
        const std::vector<std::string> lines = log.messages(LOGLEVEL_Info);
        ASSERT_FALSE(lines.empty()) << log.text();
        long long at = -1;
        EXPECT_EQ(std::sscanf(lines.back().c_str(), "latch released at %lld us", &at), 1) << lines.back();
        // The logged time must lie between a reading taken before the release and one taken now,
        // which holds only if both use the same monotonic clock.
        EXPECT_GE(at, before_us);
        EXPECT_LE(at, time_from_ticks(time_ticks(), TimeUnit::Microseconds));
        // This does not hang on real time: without a device-ready poll the camera stays busy even
        // after the 200 ms.
        EXPECT_EQ(command(t, N, INITIATE_CAPTURE), BUSY) << "the released capture did not run";
    }
    {
        // The stored index is used once: the next command does not wait again.
        ASSERT_TRUE(context.engageLatch(9));
        transport_engage_latch(9, &t);
        ASSERT_TRUE(context.cancelLatch(9));
        EXPECT_EQ(command(t, N, DELETE_OBJECT), LATCH_CANCELLED);
        ASSERT_TRUE(context.engageLatch(9)); // engaged again, but this camera was not given it
        // BUSY comes from the capture in the block above. Had the camera kept the index, this
        // command would wait on the engaged latch and the test would hang.
        EXPECT_EQ(command(t, N, DELETE_OBJECT), BUSY);
        ASSERT_TRUE(context.cancelLatch(9));
    }
    context.close();
}

// ---- data sets ----

TEST_F(TestTransportTest, DeviceInfoIdentifiesANikonZ6III) {
    // Index 7 makes the two numbers in the serial differ, 7 % 6 = 1 and 7, so a mix-up of port and
    // index would show.
    transport_t& t = openCamera(7);
    std::string bytes;
    // Asked in the standard code space, since the vendor's protocol is chosen from this very
    // answer.
    ASSERT_EQ(read(t, MTPPROTOCOL_Standard, GET_DEVICE_INFO, {}, &bytes), OK);
    mtpbuffer_t buffer;
    mtpbuffer_init(buffer);
    mtpbuffer_reset(buffer);
    BufferScope raw;
    buffer_set(raw, bytes.data(), bytes.size());
    mtpbuffer_write_buffer(buffer, raw);
    mtpdeviceinfo_t info;
    mtpdeviceinfo_init(info);
    u64 offset = 0;
    ASSERT_TRUE(mtpbuffer_read_deviceinfo(info, buffer, offset));
    // The parser must end exactly at the last byte. A field too many in the data set would go
    // unnoticed if just the values were compared.
    EXPECT_EQ(offset, bytes.size()) << "bytes after the data set";
    EXPECT_EQ(info.standard_version, 0);
    EXPECT_EQ(info.extension_id, 0u);
    EXPECT_STREQ(info.manufacturer.cstr, "Nikon");
    EXPECT_STREQ(info.model.cstr, "Z 6 III");
    EXPECT_STREQ(info.serial_number.cstr, "TEST_1_7_linux");
    EXPECT_STREQ(info.device_version.cstr, "");
    ASSERT_EQ(array_size(info.supported_operations), 3u);
    EXPECT_EQ(array_get(info.supported_operations, 0), NIKON_GET_EVENT);
    EXPECT_EQ(array_get(info.supported_operations, 1), NIKON_DEVICE_READY);
    EXPECT_EQ(array_get(info.supported_operations, 2), NIKON_AF_DRIVE);
    for (const array_t<u16>* list :
         {&info.supported_events, &info.supported_properties, &info.capture_formats, &info.playback_formats})
        EXPECT_TRUE(array_is_empty(*list));
    // The same chain a connect follows: the vendor from the device info, the model from both, and
    // the protocol from all three. A change to the manufacturer or model text breaks it at the
    // first step that no longer matches.
    const u8 vendor = mtp_detect_vendor(info);
    EXPECT_EQ(vendor, MTPVENDOR_Nikon);
    const u16 model = mtp_detect_model(info, vendor);
    EXPECT_STREQ(mtp_model_name(model).cstr, "Z 6 III");
    EXPECT_EQ(mtp_select_protocol(info, vendor, model), MTPPROTOCOL_Nikon);
    mtpdeviceinfo_free(info);
    mtpbuffer_free(buffer);
}

TEST_F(TestTransportTest, OpeningTheDeviceIdentifiesTheCamera) {
    // The thread's camera protocol state made on the way lives until the thread's runtime ends.
    allowLiveBlocks();
    transport_t t;
    transport_init(t);
    pnpid_t id;
    pnpid_init(id);
    id.type = TRANSPORTTYPE_Test;
    string_copy_cstr(id.path, "test00");
    string_copy_cstr(id.uid, "TEST_0_0_linux");
    mtpdevice_t device;
    mtp_device_init(device);
    LogCapture log(LOGCATEGORY_Camera);
    // The full open with a PTP device, unlike openCamera(). This fixture sets no camera options,
    // so the test judges the identification line and not the returned value.
    transport_open(t, id, device);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "identified camera as: Nikon Z 6 III (Nikon)"), 1u) << log.text();
    // The device is closed before the transport it talks through, and both are closed before
    // either is terminated.
    mtp_device_close(device);
    transport_close(t);
    mtp_device_term(device);
    transport_term(t);
    pnpid_term(id);
}

TEST_F(TestTransportTest, ObjectInfoNamesThePhotoAfterItsHandleAndFile) {
    TempDir dir;
    // The size is tied to the fixture, whose fixed part holds it: another length here needs other
    // fixture bytes. The ending .jpeg has to come back in the name TEST_41.jpeg.
    ASSERT_TRUE(dir.write("photo.jpeg", std::string(1234, 'x')));
    set_key(k_photo_key, dir.path(), "");
    transport_t& t = openCamera();
    std::string bytes;
    LogCapture log(LOGCATEGORY_Camera);
    // Both bounds are cut to whole seconds like the date itself. If the read starts at 12.9 s the
    // date may say 12, which is below 12.9 but not below the cut bound 12.
    const s64 before = time_now_us();
    ASSERT_EQ(read(t, MTPPROTOCOL_Nikon, GET_OBJECT_INFO, {41}, &bytes), OK);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "SIMULATE photo from: " + dir.file("photo.jpeg")), 1u) << log.text();

    const std::string fixed =
        read_file(std::string(QM_TEST_DATA) + "/cameratransport/objectinfo_fixed_1234.bin");
    ASSERT_EQ(fixed.size(), 52u) << "fixture missing";
    ASSERT_GE(bytes.size(), 52u);
    // Compared byte by byte before the parser is used, so an error shared by the writer and the
    // parser cannot hide in the first 52 bytes. The name and date after them vary and are checked
    // through the parser.
    EXPECT_EQ(bytes.substr(0, 52), fixed) << "the fixed part differs from the layout";

    mtpbuffer_t buffer;
    mtpbuffer_init(buffer);
    mtpbuffer_reset(buffer);
    BufferScope raw;
    buffer_set(raw, bytes.data(), bytes.size());
    mtpbuffer_write_buffer(buffer, raw);
    mtpobjectinfo_t info;
    mtpobjectinfo_init(info);
    u64 offset = 0;
    ASSERT_TRUE(mtpbuffer_read_objectinfo(info, MTPPROTOCOL_Nikon, 41, buffer, offset));
    EXPECT_EQ(offset, bytes.size()) << "the data set ends after the capture date";
    EXPECT_STREQ(info.filename.cstr, "TEST_41.jpeg");
    EXPECT_EQ(info.num_bytes, 1234u);
    ASSERT_TRUE(datetime_is_valid(info.capture_date));
    // The date is written in whole local seconds.
    EXPECT_GE(datetime_get(info.capture_date, TimeUnit::Seconds), before / 1000000);
    EXPECT_LE(datetime_get(info.capture_date, TimeUnit::Seconds), time_now_us() / 1000000);
    mtpobjectinfo_free(info);
    mtpbuffer_free(buffer);
}

TEST_F(TestTransportTest, ObjectOperationsNeedExactlyOneParameter) {
    TempDir dir;
    ASSERT_TRUE(dir.write("a.jpg", "jpeg"));
    set_key(k_photo_key, dir.path(), "");
    transport_t& t = openCamera();
    for (u16 code : {GET_OBJECT_INFO, GET_OBJECT}) {
        // Too few and too many parameters are both refused, even when the extra ones are 0. The
        // last read, with exactly one, shows that the file was there and the count caused the
        // failures.
        EXPECT_EQ(read(t, MTPPROTOCOL_Nikon, code, {}), GENERAL_ERROR) << std::hex << code;
        EXPECT_EQ(read(t, MTPPROTOCOL_Nikon, code, {1, 0}), GENERAL_ERROR) << std::hex << code;
        EXPECT_EQ(read(t, MTPPROTOCOL_Nikon, code, {1, 0, 0}), GENERAL_ERROR) << std::hex << code;
        EXPECT_EQ(read(t, MTPPROTOCOL_Nikon, code, {1}), OK) << std::hex << code;
    }
}

// ---- photos ----

TEST_F(TestTransportTest, HandlesTakeTheFolderFilesInSortedOrder) {
    FakeClock clock;
    SleepRecorder sleeps;
    TempDir dir;
    // Written out of order, so a camera that took the files in the order of their creation would
    // fail.
    ASSERT_TRUE(dir.write("b.jpg", "second file"));
    ASSERT_TRUE(dir.write("a.jpg", "first file"));
    ASSERT_TRUE(dir.write("c.png", "third file"));
    // Were this file counted, there would be four, and handle 3 would take it (3 % 4 = 3) instead
    // of a.jpg.
    ASSERT_TRUE(dir.write("sub/d.jpg", "a file in a sub-folder is not used"));
    set_key(k_photo_key, dir.path(), "");
    transport_t& t = openCamera();
    struct Case {
        u32 handle;
        const char* file;
        const char* name;
    };
    // The file is the sorted list's entry at handle % 3: handles 0 and 3 take a.jpg, 1 and 7 take
    // b.jpg, 2 takes c.png. The number in the name is the handle itself, and the ending is that of
    // the chosen file.
    const Case cases[] = {{1, "b.jpg", "TEST_1.jpg"},
                          {2, "c.png", "TEST_2.png"},
                          {3, "a.jpg", "TEST_3.jpg"},
                          {0, "a.jpg", "TEST_0.jpg"},
                          {7, "b.jpg", "TEST_7.jpg"}};
    for (const Case& c : cases) {
        LogCapture log(LOGCATEGORY_Camera);
        std::string info, object;
        ASSERT_EQ(read(t, MTPPROTOCOL_Nikon, GET_OBJECT_INFO, {c.handle}, &info), OK);
        EXPECT_EQ(log.count(LOGLEVEL_Info, "SIMULATE photo from: " + dir.file(c.file)), 1u) << log.text();
        EXPECT_EQ(objectinfo_name(info), c.name);
        ASSERT_EQ(read(t, MTPPROTOCOL_Nikon, GET_OBJECT, {c.handle}, &object), OK);
        // The object info and the object are separate reads, so this checks that both choose the
        // same file for a handle.
        EXPECT_EQ(object, *dir.read(c.file)) << "handle " << c.handle;
    }
}

TEST_F(TestTransportTest, NoPhotoFileFailsTheObjectInfo) {
    TempDir dir;
    ASSERT_TRUE(dir.write("subonly/sub/photo.jpg", "x"));
    ASSERT_TRUE(filesys_mkdir(dir.file("empty").c_str()));
    struct Case {
        const char* what;
        std::string folder;
    };
    const Case cases[] = {{"unset", ""},
                          {"missing", dir.file("missing")},
                          {"empty", dir.file("empty")},
                          {"only a sub-folder", dir.file("subonly")}};
    for (const Case& c : cases) {
        set_key(k_photo_key, c.folder, "");
        transport_t& t = openCamera();
        LogCapture log(LOGCATEGORY_Camera);
        EXPECT_EQ(read(t, MTPPROTOCOL_Nikon, GET_OBJECT_INFO, {1}), GENERAL_ERROR) << c.what;
        // The line naming the source photo must be missing too, as no file was chosen.
        EXPECT_TRUE(log.messages(LOGLEVEL_Info).empty()) << log.text();
    }
}

TEST_F(TestTransportTest, WithoutAReadableFileTheObjectIsABlankJpeg) {
    FakeClock clock;
    SleepRecorder sleeps;
    TempDir dir;
    ASSERT_TRUE(dir.write("empty.jpg", ""));
    struct Case {
        const char* what;
        std::string folder;
    };
    // One case has no file to choose, the other has a file without content. Both end in the same
    // blank picture, although the object info of a camera without a photo folder is refused.
    const Case cases[] = {{"folder unset", ""}, {"empty file", dir.path()}};
    for (const Case& c : cases) {
        set_key(k_photo_key, c.folder, "");
        transport_t& t = openCamera();
        std::string object;
        std::thread download([&] { // a thread of its own, as downloads run on pool threads
            context_init();
            EXPECT_EQ(read(t, MTPPROTOCOL_Nikon, GET_OBJECT, {1}, &object), OK) << c.what;
            context_term();
        });
        // The string is filled by the other thread and may be read after the join.
        download.join();
        ASSERT_TRUE(dir.write("blank.out", object));
        // An outside program reads the picture, so the bytes have to form a JPEG that others can
        // open. The format gives the type and the size in pixels.
        const qm::test::ChildResult identify =
            qm::test::run_child({"identify", "-format", "%m %wx%h", dir.file("blank.out")});
        EXPECT_EQ(identify.status, 0) << identify.err;
        EXPECT_EQ(identify.out, "JPEG 6000x4000") << c.what;
        // The second case uses this same directory as its photo folder, where the leftover output
        // would be one more file to choose from.
        std::remove(dir.file("blank.out").c_str());
    }
}

TEST_F(TestTransportTest, DownloadsTakeTheTimeOfA30MiBPerSecondLink) {
    FakeClock clock; // the download's stopwatch stands still: the whole simulated time is slept
    SleepRecorder sleeps;
    TempDir dir;
    struct Case {
        u64 bytes;
        const char* logged;
        std::vector<s64> sleeps_ms;
    };
    // 30 MiB per second is 31457.28 bytes per ms. 31457 bytes take just under 1 ms, logged as 1.00
    // and not slept; 47186 take 1.50 ms and sleep 1, the fraction being dropped; 100 bytes round
    // to 0.00 in the log.
    const Case cases[] = {
        {30ull << 20, "SIMULATE 1000.00 ms download", {1000}},
        {31457, "SIMULATE 1.00 ms download", {}},  // not more than 1 ms: no sleep
        {47186, "SIMULATE 1.50 ms download", {1}}, // whole milliseconds
        {100, "SIMULATE 0.00 ms download", {}},
    };
    for (const Case& c : cases) {
        // The same file is overwritten in each case, so the folder keeps one file and handle 1
        // takes it.
        ASSERT_TRUE(dir.write("photo.jpg", std::string(c.bytes, '\x5a')));
        set_key(k_photo_key, dir.path(), "");
        transport_t& t = openCamera();
        // Cleared after the camera was opened, so the recorded sleeps are those of the read below.
        sleeps.clear();
        LogCapture log(LOGCATEGORY_Camera);
        std::string object;
        ASSERT_EQ(read(t, MTPPROTOCOL_Nikon, GET_OBJECT, {1}, &object), OK);
        EXPECT_EQ(object.size(), c.bytes);
        EXPECT_EQ(log.count(LOGLEVEL_Info, c.logged), 1u) << log.text();
        // The whole list is compared: a wait split into several shorter sleeps would fail even
        // with the right sum.
        EXPECT_EQ(sleeps.sleeps(TimeUnit::Milliseconds), c.sleeps_ms) << c.logged;
    }
}
