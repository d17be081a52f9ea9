// The device's transaction primitives against the test camera: descriptions, log lines, error
// accounting and the communication-issue test.

#include "device_fixture.h"
#include "qm/mtp/mtpbuffer.h"

#include <string>

namespace qm::test {
namespace {

using DeviceTransactionTest = DeviceTest;

// Messages of the level that start with the prefix.
size_t count_prefix(LogCapture& log, u32 level, const std::string& prefix) {
    size_t n = 0;
    for (const std::string& message : log.messages(level)) {
        // Searching backwards from position 0 can only match at position 0, so this is a
        // starts-with test that does not scan the message. An empty prefix would match every
        // message, so the tables below skip the count when they expect no line.
        n += message.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return n;
}

TEST_F(DeviceTransactionTest, OperationsAreDescribedWithHexParameters) {
    ASSERT_TRUE(open());
    struct Case {
        u16 operation;
        mtpparams_t params;
        const char* text;
    };
    // The first number of the parameters is how many are in use, and it decides what is printed:
    // no parameters give "()", while two zeros give "(0,0)". Values appear in lower-case hex
    // without a prefix, so 0x1A2B becomes 1a2b.
    const Case cases[] = {
        {0x1008, {1, {0x1A2B}}, "GetObjectInfo(1a2b)"},
        {0x1001, {0, {}}, "GetDeviceInfo()"},
        {0x100E, {2, {0, 0}}, "InitiateCapture(0,0)"},
        {0x1014, {2, {0x5007, 0xFFFFFFFF}}, "GetDevicePropDesc(5007,ffffffff)"},
    };
    // One string serves all cases, so a description that was appended instead of replacing the old
    // text would fail from the second case on.
    String text;
    for (const Case& c : cases) {
        mtp_device_describe_operation(device, c.operation, c.params, text);
        EXPECT_STREQ(text.cstr, c.text);
    }
}

TEST_F(DeviceTransactionTest, SuccessfulExchangesAreLoggedAndNumbered) {
    ASSERT_TRUE(open());
    LogCapture log(LOGCATEGORY_Camera);
    EXPECT_TRUE(mtp_device_command(device, 0x100E, mtpparams_t{2, {0, 0}}));
    EXPECT_TRUE(has_line(log, LOGLEVEL_Info, "1] sent PTP command to device: InitiateCapture(0,0)"))
        << log.text();
    // Compared before the next exchange, because both sides only show their latest transaction
    // here.
    EXPECT_EQ(device.last_transaction_id, camera.transactions().back().transaction_id);

    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    ASSERT_TRUE(mtpbuffer_reset(buffer));
    ASSERT_TRUE(mtpbuffer_write_u16(buffer, 400));
    EXPECT_TRUE(mtp_device_write(device, buffer, 0x1016, mtpparams_t{1, {0x5007}}));
    // The line names the property from the operation's parameter, 0x5007, and not the operation
    // that wrote it.
    EXPECT_TRUE(has_line(log, LOGLEVEL_Info, "1] sent PTP property to device: FNumber")) << log.text();

    EXPECT_TRUE(mtp_device_read(device, buffer, 0x1004, mtpparams_t{}));
    EXPECT_TRUE(has_line(log, LOGLEVEL_Trace, "1] read PTP data from device: GetStorageIDs()")) << log.text();
    // The dump is one log line over several text lines.
    const std::string text = log.text();
    const size_t at = text.find("1] PTP output transfer data: GetStorageIDs()\n8 bytes (showing max 64)\n");
    ASSERT_NE(at, std::string::npos) << text;
    // The search starts at the heading, so the bytes must belong to this dump. They are
    // little-endian: 01 00 00 00 is a count of 1, and 01 00 01 00 is the one storage ID,
    // 0x00010001.
    EXPECT_NE(text.find("01 00 00 00 01 00 01 00", at), std::string::npos) << text;
    EXPECT_EQ(device.minor_errors, 0);
}

TEST_F(DeviceTransactionTest, ReadsAndWritesLogAtTheLevelOfTheirOperation) {
    camera.addProperty(test_prop_enum(0xD38C, MTPDATATYPE_UINT16, 0, {0, 1}));
    ASSERT_TRUE(open());
    const u32 handle = camera.addObject(test_object_bytes(Bytes(10, 1), "A.JPG"));
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();

    // Object reads are Verbose, every other read Trace.
    struct ReadCase {
        u16 operation;
        mtpparams_t params;
        u32 level;
        // The level at which the same line must be absent, which shows it was logged once and not
        // at both.
        u32 other;
    };
    const ReadCase reads[] = {
        {0x1008, {1, {handle}}, LOGLEVEL_Verbose, LOGLEVEL_Trace},
        {0x1009, {1, {handle}}, LOGLEVEL_Verbose, LOGLEVEL_Trace},
        {0x1004, {0, {}}, LOGLEVEL_Trace, LOGLEVEL_Verbose},
    };
    for (const ReadCase& c : reads) {
        String description;
        mtp_device_describe_operation(device, c.operation, c.params, description);
        // The expected line is built from the device's own description, because the object handle
        // is only known at run time.
        const std::string line = std::string("1] read PTP data from device: ") + description.cstr;
        LogCapture log(LOGCATEGORY_Camera);
        ASSERT_TRUE(mtp_device_read(device, buffer, c.operation, c.params)) << line;
        EXPECT_EQ(log.count(c.level, line), 1u) << log.text();
        EXPECT_EQ(log.count(c.other, line), 0u) << log.text();
    }

    // The Fujifilm protocol's property 0xD38C is written without a line; elsewhere it is logged.
    struct WriteCase {
        u8 protocol;
        size_t lines;
    };
    const WriteCase writes[] = {{MTPPROTOCOL_Standard, 1}, {MTPPROTOCOL_Fujifilm, 0}};
    for (const WriteCase& c : writes) {
        // The protocol is changed on the open device, so it is the only difference between the two
        // writes.
        device.protocol = c.protocol;
        ASSERT_TRUE(mtpbuffer_reset(buffer));
        ASSERT_TRUE(mtpbuffer_write_u16(buffer, 1));
        LogCapture log(LOGCATEGORY_Camera);
        EXPECT_TRUE(mtp_device_write(device, buffer, 0x1016, mtpparams_t{1, {0xD38C}}));
        EXPECT_EQ(count_prefix(log, LOGLEVEL_Info, "1] sent PTP property to device: "), c.lines)
            << int(c.protocol) << "\n"
            << log.text();
        // Rules out that the write was logged under a different wording, which the count above
        // would miss.
        EXPECT_EQ(count_prefix(log, LOGLEVEL_Info, "1] sent PTP write device: "), 0u) << log.text();
    }
    device.protocol = MTPPROTOCOL_Standard;
    EXPECT_EQ(device.minor_errors, 0);
}

TEST_F(DeviceTransactionTest, FailuresAreCountedByTheirResponse) {
    ASSERT_TRUE(open());
    struct Case {
        u16 operation;
        u16 response;
        s32 minor;
        s32 fatal;
        const char* line; // the start of the Error line, or "" for none
    };
    // The outcome depends on the operation together with the response: 0x2002 is ignored for a
    // capture but fatal for FormatStore. A fatal failure raises both counters, hence 1 and 1 in
    // the last two rows.
    const Case cases[] = {
        {0x100E, 0x2002, 0, 0, ""}, // a capture refused by a busy body: neither counted nor logged
        {0x100E, 0x0001, 0, 0, ""}, // the trigger latch was cancelled: silent
        {0x100E, 0x2019, 1, 0, "1] failed to execute PTP command: InitiateCapture(0,0) - Device_Busy ("},
        {0x100F, 0x2002, 1, 1, "1] failed to execute PTP command: FormatStore(10001,0) - General_Error ("},
        {0x100F, 0x2003, 1, 1, "1] failed to execute PTP command: FormatStore(10001,0) - Session_Not_Open ("},
    };
    for (const Case& c : cases) {
        // The expected counts are per row and not running totals. The last three rows each add one
        // minor error and would reach 3 if the device were not reset in between.
        mtp_device_reset_hooks(device);
        TestFault fault;
        fault.operation = c.operation;
        fault.response = c.response;
        camera.addFault(fault);
        LogCapture log(LOGCATEGORY_Camera);
        const mtpparams_t params =
            c.operation == 0x100E ? mtpparams_t{2, {0, 0}} : mtpparams_t{2, {0x10001, 0}};
        EXPECT_FALSE(mtp_device_command(device, c.operation, params)) << c.line;
        EXPECT_EQ(device.minor_errors, c.minor) << std::hex << c.operation << " " << c.response;
        EXPECT_EQ(device.fatal_errors, c.fatal) << std::hex << c.operation << " " << c.response;
        EXPECT_EQ(log.messages(LOGLEVEL_Error).empty(), std::string(c.line).empty()) << log.text();
        if (*c.line) {
            // The expected text stops at the opening bracket, since the time the command took
            // follows it and differs between runs.
            EXPECT_EQ(count_prefix(log, LOGLEVEL_Error, c.line), 1u) << log.text();
        }
        // A single fatal error is enough for communication issues, while the one minor error of
        // the busy capture is not.
        EXPECT_EQ(mtp_device_has_communication_issues(device), c.fatal > 0) << std::hex << c.response;
    }
    mtp_device_reset_hooks(device);
}

// A capture's begin reads no clock and its command reads it once; only a refused command, whose line
// gives how long it took, reads it again. A Shoot of a thousand cameras begins a thousand captures in
// a row, so each read counts.
TEST_F(DeviceTransactionTest, ACaptureReadsTheClockOnceAndARefusedOneTimesItsCommand) {
    connect();
    mtp_device_update(device); // the poll timer runs
    ASSERT_TRUE(mtp_device_is_usable(device));
    // The replacement command below has an empty capture list, so the clock and the response reach
    // it through static variables, which a lambda may use without capturing them.
    static FakeClock* s_clock = nullptr;
    static u16 s_response = 0;
    s_clock = &clock;
    const mtp_command_fn camera_command = device.command_fn;
    // A camera that takes 5 ms to answer and reads no clock of its own.
    device.command_fn = [](MtpProtocol, u16, const mtpparams_t&, mtpparams_t& response, u32& transaction_id,
                           void*) {
        // This advance is what the refused command reports as 5.00 ms, so its Error line can be
        // given in full, time included.
        s_clock->advance(5, TimeUnit::Milliseconds);
        response = mtpparams_t{};
        transaction_id = 9;
        return s_response;
    };
    struct Case {
        const char* name;
        u16 response;
        // Clock reads expected during the capture: one for the command, and a second after a
        // refusal to work out how long it took.
        u64 reads;
        const char* line; // the Error line, or "" for none
    };
    // The refusal first: it ends its task, so the accepted capture can begin one.
    const Case cases[] = {
        {"refused", 0x2019, 2,
         "1] failed to execute PTP command: InitiateCapture(0,0) - Device_Busy (5.00 ms)"},
        {"accepted", 0x2001, 1, ""},
    };
    for (const Case& c : cases) {
        s_response = c.response;
        LogCapture log(LOGCATEGORY_Camera);
        // Taken directly before the capture, so reads made while connecting or by the previous
        // case are left out of the difference.
        const u64 before = clock.reads();
        EXPECT_EQ(mtp_device_capture(device, String(), 7), c.response == 0x2001) << c.name;
        EXPECT_EQ(clock.reads() - before, c.reads) << c.name;
        EXPECT_EQ(log.messages(LOGLEVEL_Error).empty(), std::string(c.line).empty()) << c.name << "\n"
                                                                                     << log.text();
        if (*c.line) {
            EXPECT_EQ(count_prefix(log, LOGLEVEL_Error, c.line), 1u) << c.name << "\n" << log.text();
        }
    }
    // The camera's own function goes back, because the static pointer used by the lambda refers to
    // this test's clock.
    device.command_fn = camera_command;
}

TEST_F(DeviceTransactionTest, ReadFailuresNameTheProperty) {
    ASSERT_TRUE(open());
    TestFault fault;
    fault.operation = 0x1014;
    fault.response = 0x2019;
    camera.addFault(fault);
    LogCapture log(LOGCATEGORY_Camera);
    MtpContext context;
    EXPECT_FALSE(mtp_device_read(device, context.buffer(), 0x1014, mtpparams_t{1, {0x5007}}));
    // The line holds the operation with its parameter, then the property's name, then the
    // response. The name lets a reader of the log skip looking up 5007.
    EXPECT_EQ(
        count_prefix(log, LOGLEVEL_Error,
                     "1] failed to execute PTP read: GetDevicePropDesc(5007) - FNumber - Device_Busy ("),
        1u)
        << log.text();
    EXPECT_EQ(device.minor_errors, 1);
}

TEST_F(DeviceTransactionTest, SixZeroLengthReadsMeanCommunicationIssues) {
    connect();
    mtp_device_update(device);
    TestFault fault;
    fault.operation = 0x1004;
    // The fault has to stay in force for all six reads of the loop.
    fault.times = -1;
    fault.data = TestDataPhase::Empty;
    camera.addFault(fault);
    LogCapture log(LOGCATEGORY_Camera);
    MtpContext context;
    for (int i = 1; i <= 6; ++i) {
        EXPECT_TRUE(mtp_device_read(device, context.buffer(), 0x1004, mtpparams_t{}))
            << "an empty read succeeds";
        // Asked after each read to pin the threshold: five zero reads are still tolerated and the
        // sixth is not. The loop also makes the question six times, yet only one Error line may
        // come of it.
        EXPECT_EQ(mtp_device_has_communication_issues(device), i == 6) << i << " zero reads";
    }
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "1] zero sized PTP read from device: GetStorageIDs()"), 6u)
        << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Error,
                        "1] communication issues detected for camera: 0 fatal, 0 minor, 6 zero reads"),
              1u)
        << log.text();
    EXPECT_TRUE(mtp_device_has_communication_issues(device));
    EXPECT_EQ(log.count(LOGLEVEL_Error,
                        "1] communication issues detected for camera: 0 fatal, 0 minor, 6 zero reads"),
              1u)
        << "logged once";

    camera.clearTransactions();
    // With the poll timer stopped and a Cards request pending, the update has work waiting.
    // Otherwise an empty transaction list could just mean that nothing was due.
    timer_stop(device.poll_timer);
    device.request_flags |= MTPREQUEST_Cards;
    mtp_device_update(device);
    EXPECT_TRUE(camera.transactions().empty()) << "the cycle stops for a camera with communication issues";
    EXPECT_FALSE(mtp_device_is_usable(device));
}

} // namespace
} // namespace qm::test
