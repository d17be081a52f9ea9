// The application logic inside this process: the tick's change rules as tables, the clipboard
// autofill and the filename validation, and a whole run (start-up, ticks, exit request, shutdown)
// on a thread of its own.

#include "app_fixture.h"

#include "qm/app/app_args.h"
#include "qm/app/app_logic.h"
#include "qm/core/log.h"
#include "qm/db/radio.h"
#include "qm/camera/camerafields.h"
#include "qm/camera/cameramessages.h"
#include "qm/core/msg.h"
#include "qm/grid/grid.h"
#include "qm/grid/gridactions.h"
#include "qm/grid/gridphoto.h"
#include "qm/schema/records.h"
#include "support/fakeclock.h"
#include "support/hangwatch.h"
#include "support/logcapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <functional>
#include <limits>
#include <thread>

namespace qm::test {
namespace {

using AppLogicTest = AppTest;

TEST(AppLogicRules, CameraLostAlarmFollowsTheWarningAndTheLostCount) {
    struct Case {
        const char* what;
        u8 lastWarning;
        u32 lastLost;
        u8 warning;
        u32 lost;
        bool alarm;
    };
    const Case cases[] = {
        {"nothing changed", 0, 0, 0, 0, false},
        {"warning stays on, count stays", 1, 2, 1, 2, false},
        {"warning comes on", 0, 0, 1, 0, true},
        {"a camera is lost: warning and count", 0, 0, 1, 1, true},
        {"count grows while the warning stays on", 1, 1, 1, 2, true},
        {"count falls while the warning stays on", 1, 2, 1, 1, true},
        {"count grows without the warning", 0, 1, 0, 2, true},
        {"warning goes off, count stays", 1, 1, 0, 1, false},
        {"camera reconnects: warning off, count falls", 1, 1, 0, 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(logic_camera_lost(c.lastWarning, c.lastLost, c.warning, c.lost), c.alarm) << c.what;
}

TEST(AppLogicRules, StatisticsChangesAreReportedByGroup) {
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    struct Case {
        const char* what;
        void (*change)(gridstats_t&);
        u32 bits;
    };
    const Case cases[] = {
        {"nothing", [](gridstats_t&) {}, 0},
        {"connected cameras", [](gridstats_t& s) { s.cameras_connected = 3; }, LOGICCHANGE_Cameras},
        {"available cameras", [](gridstats_t& s) { s.cameras_available = 1; }, LOGICCHANGE_Cameras},
        {"lost cameras", [](gridstats_t& s) { s.cameras_lost = 1; }, LOGICCHANGE_Cameras},
        {"pending nodes", [](gridstats_t& s) { s.nodes_pending = 2; }, LOGICCHANGE_Nodes},
        {"unresponsive nodes", [](gridstats_t& s) { s.nodes_unresponsive = 1; }, LOGICCHANGE_Nodes},
        {"transfer progress", [](gridstats_t& s) { s.transfer_progress = 50; }, LOGICCHANGE_Transfers},
        {"active transfers", [](gridstats_t& s) { s.transfers_active = 1; }, LOGICCHANGE_Transfers},
        {"incoming rate", [](gridstats_t& s) { s.mbps_in = 0.5f; }, LOGICCHANGE_Bandwidth},
        {"outgoing rate not a number",
         [](gridstats_t& s) { s.mbps_out = std::numeric_limits<f32>::quiet_NaN(); }, LOGICCHANGE_Bandwidth},
        {"cameras and nodes at once",
         [](gridstats_t& s) {
             s.cameras_connected = 1;
             s.nodes_connected = 1;
         },
         LOGICCHANGE_Cameras | LOGICCHANGE_Nodes},
    };
    for (const Case& c : cases) {
        gridstats_t last;
        gridstats_t now;
        c.change(now);
        EXPECT_EQ(logic_stats_changes(last, now), c.bits) << c.what;
    }
    gridstats_t rate;
    rate.mbps_in = nan;
    EXPECT_EQ(logic_stats_changes(rate, rate), u32(LOGICCHANGE_Bandwidth)) << "NaN never equals itself";
}

TEST_F(AppLogicTest, ClipboardTextFillsTheFieldsWhoseAutofillIsOnAndAppliesOnce) {
    AppContext app;
    Options& options = app.options();
    options.setDefaults();
    AppLogic& logic = app.logic();
    LogCapture log(LOGCATEGORY_App);

    struct Case {
        const char* what;
        bool session;
        bool tag;
        std::string text;
        bool changed;
        std::string sessionName;
        std::string uniqueTag;
    };
    const std::string longest(255, 'k');
    const std::string tooLong(256, 'L');
    const std::string huge(size_t(1) << 20, 'M');
    const Case cases[] = {
        {"autofill off", false, false, "Shoot-42", false, "", "CustomTag"},
        {"session name", true, false, "Shoot-42", true, "Shoot-42", "CustomTag"},
        {"the same text again", true, false, "Shoot-42", false, "Shoot-42", "CustomTag"},
        {"empty clipboard", true, true, "", false, "Shoot-42", "CustomTag"},
        {"both fields", true, true, "Client-7", true, "Client-7", "Client-7"},
        {"the first line only", true, true, "Client-9\r\nsecond line", true, "Client-9", "Client-9"},
        {"a line of 255 bytes", true, true, longest + "\n", true, longest, longest},
        {"a line of 256 bytes", true, true, tooLong, false, longest, longest},
        {"the same 256 bytes again", true, true, tooLong, false, longest, longest},
        {"a text of 1 MiB", true, true, huge, false, longest, longest},
        {"an empty first line", true, true, "\nClient-10", false, longest, longest},
    };
    for (const Case& c : cases) {
        options.autofillSessionName = c.session;
        options.autofillUniqueTag = c.tag;
        const u64 stamp = options.version.counter();
        EXPECT_EQ(logic.applyClipboardText(string_make(c.text.c_str())), c.changed) << c.what;
        EXPECT_EQ(options.version.counter(), stamp + (c.changed ? 1 : 0))
            << c.what << ": one apply per change";
        EXPECT_EQ(string_cstr(options.sessionName), c.sessionName) << c.what;
        EXPECT_EQ(string_cstr(options.uniqueTag), c.uniqueTag) << c.what;
    }
    EXPECT_EQ(log.count(LOGLEVEL_Info, "updating Session Name from clipboard: Shoot-42"), 1u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "updating Unique Tag from clipboard: Client-7"), 1u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "updating Unique Tag from clipboard: Client-9"), 1u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "updating Session Name from clipboard: " + longest), 1u);
    // Each text not taken gives one line with its length, and no line carries it.
    EXPECT_EQ(log.count(LOGLEVEL_Info, "clipboard text of 256 bytes not used for autofill"), 1u)
        << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "clipboard text of 1048576 bytes not used for autofill"), 1u);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "clipboard text of 10 bytes not used for autofill"), 1u);
    for (const LogCapture::Line& line : log.lines()) {
        EXPECT_EQ(line.message.find("LL"), std::string::npos) << "a refused text was logged";
        EXPECT_EQ(line.message.find("MM"), std::string::npos) << "a refused text was logged";
        EXPECT_EQ(line.message.find("Client-10"), std::string::npos) << "a refused text was logged";
    }
}

TEST_F(AppLogicTest, PhotoNamesAreValidatedAsAWholeAgainstTheExpression) {
    AppContext app;
    Options& options = app.options();
    options.setDefaults();
    app.db().open();
    AppLogic& logic = app.logic();

    // A photo row per name, read back by the callback.
    auto photo = [](const char* name) {
        SchemaContext schema;
        PhotoRecord record;
        record.uuid = String(string_make(name));
        record.name = String(string_make(name));
        record.filename = String(string_make((std::string("/photos/") + name).c_str()));
        record.location = PHOTOLOCATION_LocalDisk;
        record.format = IMAGEFORMAT_JPEG;
        record.backup_status = BACKUPSTATUS_None;
        record.is_saved = true;
        DbTransaction transaction = schema.beginTransaction();
        const PhotoId id = schema.insertPhoto(transaction, record);
        EXPECT_TRUE(transaction.commit());
        return id;
    };
    struct Case {
        const char* name;
        bool valid;
    };
    const Case cases[] = {{"ABC_123", true}, {"abc_123", false}, {"xABC_123.jpg", false}, {"AB_12", false}};

    options.validateFilenames = true;
    string_copy(options.filenameValidation, string_make("[A-Z]+_[0-9]{3}"));
    logic.updateFilenameValidation();
    ASSERT_TRUE(logic.validatesFilenames());
    for (const Case& c : cases) {
        const PhotoId id = photo(c.name);
        ASSERT_TRUE(id.isValid());
        LogCapture log(LOGCATEGORY_App);
        AppLogic::onPhotoSaved(&logic, id);
        const std::string line = std::string("photo filename validation failed for: /photos/") + c.name;
        EXPECT_EQ(log.count(LOGLEVEL_Warning, line), c.valid ? 0u : 1u) << c.name << ": " << log.text();
        EXPECT_TRUE(SchemaContext().getPhoto(id).id.isValid()) << "the photo and its record stay";
    }

    // An expression that does not compile switches validation off with one warning.
    LogCapture log(LOGCATEGORY_App);
    string_copy(options.filenameValidation, string_make("[A-Z"));
    logic.updateFilenameValidation();
    EXPECT_FALSE(logic.validatesFilenames());
    const auto warnings = log.messages(LOGLEVEL_Warning);
    ASSERT_EQ(warnings.size(), 1u) << log.text();
    EXPECT_EQ(warnings[0], "failed to compile filename validation regex: [A-Z");
    EXPECT_NE(log.text().find("error: "), std::string::npos)
        << "the error code and text follow: " << log.text();
    options.validateFilenames = false;
    string_copy(options.filenameValidation, string_make("[A-Z]+"));
    logic.updateFilenameValidation();
    EXPECT_FALSE(logic.validatesFilenames()) << "validation is off with the option";
    app.db().close();
}

// Calls the tick from inside the tick's dispatch of catalogue changes.
class NestedTick : public DbListener {
public:
    explicit NestedTick(AppLogic& logic) : m_logic(logic) {}
    void dbInserted(SchemaTable, const std::vector<s64>&) override { nest(); }
    void dbUpdated(SchemaTable, const std::vector<s64>&) override { nest(); }
    void dbDeleted(SchemaTable, const std::vector<s64>&) override { nest(); }
    int calls = 0;
    u32 nestedResult = ~0u;

private:
    void nest() {
        ++calls;
        nestedResult = m_logic.tick(0, TimeUnit::Zero);
    }
    AppLogic& m_logic;
};

// Attaches inbox on this thread: it counts each message into served and acknowledges it.
void attach_counting_inbox(msgnode_t& inbox, std::atomic<u32>& served) {
    msgnode_init(inbox);
    msgnode_attach(
        inbox,
        [](msgnode_t& node, const msg_t* msg, void* user) {
            static_cast<std::atomic<u32>*>(user)->fetch_add(1);
            msgnode_send_ack(node, msg, nullptr);
        },
        &served);
}

// Sends node a request of no particular kind (its acknowledgement is all it asks for).
bool send_plain_request(msgnode_t& node, u32 target) {
    msg_t request{};
    request.marker = MSG_MARKER;
    request.num_bytes = sizeof(msg_t);
    request.msg_id = 2008;
    return msgnode_send_request(node, target, 0, &request);
}

// Ticks allowed an hour follow one another until one has served a message: another message (a
// reply of the camera thread) may end a tick before the first one awaited arrives. A tick that
// ignores its input fails through the watch.
void tick_until_served(AppLogic& logic, const std::atomic<u32>& served, std::chrono::seconds limit) {
    HangWatch watch;
    watch.start(limit, "a logic tick waiting for a message");
    do {
        logic.tick(3600, TimeUnit::Seconds);
    } while (served.load() == 0);
}

TEST_F(AppLogicTest, TicksReportStartOptionsAndExitAndANestedTickDoesNothing) {
    m_checkBlocks = false; // the run's process-wide state lives until the runtime ends
    // Autofill on: a node without a windowed application has no clipboard and keeps its fields.
    ASSERT_TRUE(m_home.dir().write(".local/share/Orvanta 6/orvanta6_options.json",
                                   "{\"autofillSessionName\": true, \"autofillUniqueTag\": true, "
                                   "\"sessionName\": \"Keep\", \"uniqueTag\": \"Mine\"}"));
    AppLogic& logic = AppContext().logic();
    struct Seen {
        u32 first = 0, second = 0, afterExit = 0, exitAgain = 0;
        bool cameraThread = false;
        int nestedCalls = 0;
        u32 nestedResult = ~0u;
        std::atomic<u32> served{0};
        u32 servedInTick = 0;
        u32 sent = 0;
        bool acked = false;
        u32 asserts = 0;
        std::string lastAssert;
    } seen;
    std::thread thread([&] {
        context_init();
        {
            AssertCapture asserts;
            logic.init();
            seen.first = logic.tick(0, TimeUnit::Zero);
            seen.cameraThread = msgnode_id(logic.cameraNode()) != 0 && msgchannel_num_attached() > 0;
            seen.second = logic.tick(0, TimeUnit::Zero);

            // A change of the catalogue reaches the listener inside the next tick, which calls the
            // tick again: that call must do nothing.
            {
                NestedTick listener(logic);
                SchemaContext schema;
                schema.radio().addListener(&listener, SCHEMATABLE_nodes);
                {
                    NodeRecord local = schema.getNode(grid_local_node_id(AppContext().grid()));
                    local.name = String(string_make("renamed"));
                    DbTransaction transaction = schema.beginTransaction();
                    schema.updateNode(transaction, local);
                    transaction.commit();
                }
                logic.tick(0, TimeUnit::Zero);
                seen.nestedCalls = listener.calls;
                seen.nestedResult = listener.nestedResult;
            }

            // The tick's waits end as soon as a message for this thread arrives. A sender keeps one
            // request on its way at a time, the next as soon as the last is acknowledged, so every
            // wait of the tick has a message coming; a tick allowed an hour is watched for a
            // minute, and a wait that ignores its input fails through the watch.
            msgnode_t inbox;
            attach_counting_inbox(inbox, seen.served);
            const u32 target = msgnode_id(inbox);
            std::atomic<bool> stop{false};
            std::atomic<u32> sent{0};
            std::atomic<bool> acked{false};
            std::atomic<bool> doneSending{false};
            std::thread sender([target, &stop, &sent, &acked, &doneSending] {
                context_init();
                msgnode_t node;
                msgnode_init(node);
                msgnode_attach(
                    node, [](msgnode_t&, const msg_t*, void*) {}, nullptr);
                const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
                while (!stop.load() && std::chrono::steady_clock::now() < limit) {
                    if (send_plain_request(node, target)) sent.fetch_add(1);
                    while (msgnode_num_outstanding(node) > 0 && !stop.load())
                        msg_poll(20, TimeUnit::Milliseconds);
                }
                doneSending = true;
                while (msgnode_num_outstanding(node) > 0 && std::chrono::steady_clock::now() < limit)
                    msg_poll(20, TimeUnit::Milliseconds);
                acked = msgnode_num_outstanding(node) == 0;
                msgnode_detach(node);
                msgnode_term(node);
                context_term();
            });
            tick_until_served(logic, seen.served, std::chrono::seconds(60));
            seen.servedInTick = seen.served.load();
            stop = true;
            // Serve what is still on its way, then let the sender collect its acknowledgements.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while ((!doneSending.load() || seen.served.load() < sent.load()) &&
                   std::chrono::steady_clock::now() < limit)
                msg_poll(20, TimeUnit::Milliseconds);
            sender.join();
            seen.sent = sent.load();
            seen.acked = acked.load();
            msgnode_detach(inbox);
            msgnode_term(inbox);

            AppLogic::requestExit(SIGTERM);
            seen.afterExit = logic.tick(0, TimeUnit::Zero);
            seen.exitAgain = logic.tick(0, TimeUnit::Zero);
            logic.shutdown();
            seen.asserts = asserts.count();
            if (seen.asserts) seen.lastAssert = asserts.last();
        }
        context_term();
    });
    thread.join();

    const u32 firstBits = LOGICCHANGE_Started | LOGICCHANGE_Options | LOGICCHANGE_Network;
    EXPECT_EQ(seen.first & firstBits, firstBits) << std::hex << seen.first;
    EXPECT_TRUE(seen.cameraThread);
    EXPECT_EQ(seen.second & LOGICCHANGE_Options, u32(LOGICCHANGE_Options))
        << "the first tick applied the options";
    EXPECT_EQ(seen.second & LOGICCHANGE_Started, 0u);
    EXPECT_GE(seen.nestedCalls, 1);
    EXPECT_EQ(seen.nestedResult, 0u) << "a tick inside a tick reports nothing";
    EXPECT_GE(seen.servedInTick, 1u) << "the tick served the messages that came while it waited";
    EXPECT_GE(seen.sent, 1u);
    EXPECT_EQ(seen.served.load(), seen.sent) << "every message served";
    EXPECT_TRUE(seen.acked) << "every request acknowledged";
    EXPECT_EQ(seen.afterExit, u32(LOGICCHANGE_Exit)) << "Exit alone";
    EXPECT_EQ(seen.exitAgain, u32(LOGICCHANGE_Exit)) << "the request stays until the program ends";
    EXPECT_EQ(seen.asserts, 0u) << seen.lastAssert;
    EXPECT_TRUE(gblCtx->options.autofillSessionName) << "the options file was read";
    EXPECT_STREQ(string_cstr(gblCtx->options.sessionName), "Keep");
    EXPECT_STREQ(string_cstr(gblCtx->options.uniqueTag), "Mine");
    // The handlers are back to the default: restore the logic's for the rest of this process.
    std::signal(SIGTERM, SIG_DFL);
}

// Runs the logic from its start to its shutdown on a thread of its own.
void run_logic(const std::function<void(AppLogic&)>& body) {
    std::thread thread([&] {
        context_init();
        {
            AssertCapture asserts;
            AppLogic& logic = AppContext().logic();
            logic.init();
            logic.tick(0, TimeUnit::Zero);
            body(logic);
            logic.shutdown();
            EXPECT_EQ(asserts.count(), 0u) << asserts.last();
        }
        context_term();
    });
    thread.join();
}

// This node's camera thread announces a new photo with the numbers.
void record_photo(const char* key, u32 sequence, u32 batch) {
    grid_t& grid = AppContext().grid();
    msgbuilder_t builder{};
    msgbuilder_init(builder);
    msgbuilder_lock(builder);
    msg_t* photo = nullptr;
    ASSERT_TRUE(msgbuilder_begin(builder, CAMMSG_PhotoUpdated, MSGDATATYPE_Object) &&
                msgbuilder_add_u32(builder, CAMFIELD_PhotoSequenceNum, sequence) &&
                msgbuilder_add_u32(builder, CAMFIELD_PhotoBatchNum, batch) &&
                msgbuilder_end(builder, &photo));
    EXPECT_TRUE(grid_record_photo(grid, string_make(key), grid_local_node(grid), msg_data(photo)).isValid());
    msgbuilder_unlock(builder);
    msgbuilder_term(builder);
}

// A tick allowed an hour returns once it has served the message that woke it: the budget bounds
// the tick, the caller (a panel waiting for a script's reply) is not kept for the rest of it. A
// sender sends one request; only when the tick has not returned well after serving it does the
// sender send a second, which ends a tick that waits out its budget. With `beforeTick` the request
// is in the logic thread's channel before the tick begins (it came between two ticks), so the tick's
// first poll serves it; otherwise it may also come while the tick waits.
void expect_tick_returns_once_served(bool beforeTick) {
    struct Seen {
        std::atomic<u32> served{0};
        std::atomic<bool> sent{false};
        std::atomic<bool> ticksDone{false};
        bool sentSecond = false;
        std::atomic<bool> acked{false};
    } seen;
    run_logic([&](AppLogic& logic) {
        msgnode_t inbox;
        attach_counting_inbox(inbox, seen.served);
        const u32 target = msgnode_id(inbox);
        std::thread sender([target, &seen] {
            context_init();
            msgnode_t node;
            msgnode_init(node);
            msgnode_attach(
                node, [](msgnode_t&, const msg_t*, void*) {}, nullptr);
            auto wait_for = [](const std::function<bool()>& done, std::chrono::seconds limit) {
                const auto end = std::chrono::steady_clock::now() + limit;
                while (!done() && std::chrono::steady_clock::now() < end)
                    msg_poll(20, TimeUnit::Milliseconds);
                return done();
            };
            const bool sent = send_plain_request(node, target);
            seen.sent = true;
            if (sent && wait_for([&] { return seen.served.load() >= 1; }, std::chrono::seconds(60)) &&
                !wait_for([&] { return seen.ticksDone.load(); }, std::chrono::seconds(30))) {
                seen.sentSecond = true;
                send_plain_request(node, target);
            }
            seen.acked =
                wait_for([&] { return msgnode_num_outstanding(node) == 0; }, std::chrono::seconds(60));
            msgnode_detach(node);
            msgnode_term(node);
            context_term();
        });
        if (beforeTick) {
            // The request is written into this thread's channel before the send returns.
            while (!seen.sent.load())
                std::this_thread::yield();
        }
        tick_until_served(logic, seen.served, std::chrono::seconds(180));
        seen.ticksDone = true;
        // The acknowledgements go out; a second request, if one was sent, is served here.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!seen.acked.load() && std::chrono::steady_clock::now() < limit)
            msg_poll(20, TimeUnit::Milliseconds);
        sender.join();
        msgnode_detach(inbox);
        msgnode_term(inbox);
    });
    EXPECT_FALSE(seen.sentSecond)
        << "the tick that served the request waited for more input instead of returning";
    EXPECT_TRUE(seen.acked) << "every request acknowledged";
}

TEST_F(AppLogicTest, ATickWokenByAMessageReturnsOnceItHasServedIt) {
    m_checkBlocks = false; // the run's process-wide state lives until the runtime ends
    expect_tick_returns_once_served(false);
}

TEST_F(AppLogicTest, ATickReturnsOnceItHasServedAMessageThatCameBeforeItBegan) {
    m_checkBlocks = false; // the run's process-wide state lives until the runtime ends
    expect_tick_returns_once_served(true);
}

// During a burst the polls of one tick serve the logic thread's messages for one serving budget
// between them, not a budget each: the thread (the window's, in the windowed program) is back to
// its other work after about that long, and the rest waits for the next tick.
TEST_F(AppLogicTest, TheMessagesOfABurstAreServedForOneBudgetATick) {
    m_checkBlocks = false; // the run's process-wide state lives until the runtime ends
    constexpr u32 k_requests = 40;
    constexpr s64 k_costMs = 5; // each message takes this long to serve, on the test's clock
    std::atomic<u32> served{0};
    u32 servedInTick = 0;
    bool acked = false;
    run_logic([&](AppLogic& logic) {
        qm::test::FakeClock clock;
        struct Inbox {
            std::atomic<u32>* served;
            qm::test::FakeClock* clock;
        } box{&served, &clock};
        msgnode_t inbox;
        msgnode_init(inbox);
        msgnode_attach(
            inbox,
            [](msgnode_t& node, const msg_t* msg, void* user) {
                Inbox& box = *static_cast<Inbox*>(user);
                box.served->fetch_add(1);
                box.clock->advance(k_costMs, TimeUnit::Milliseconds);
                msgnode_send_ack(node, msg, nullptr);
            },
            &box);
        const u32 target = msgnode_id(inbox);
        std::atomic<bool> sent{false}, senderAcked{false};
        std::thread sender([&] {
            context_init();
            msgnode_t node;
            msgnode_init(node);
            msgnode_attach(
                node, [](msgnode_t&, const msg_t*, void*) {}, nullptr);
            for (u32 i = 0; i < k_requests; ++i)
                EXPECT_TRUE(send_plain_request(node, target));
            sent = true;
            while (msgnode_num_outstanding(node) > 0)
                msg_poll(20, TimeUnit::Milliseconds);
            senderAcked = true;
            msgnode_detach(node);
            msgnode_term(node);
            context_term();
        });
        // Every request is in this thread's channel before the tick begins.
        while (!sent.load())
            std::this_thread::yield();
        const u32 before = served.load();
        logic.tick(0, TimeUnit::Zero);
        servedInTick = served.load() - before;
        HangWatch watch;
        watch.start(std::chrono::seconds(120), "the rest of the burst");
        while (served.load() < k_requests)
            logic.tick(0, TimeUnit::Zero);
        // The acknowledgements reach the sender as the requests are served.
        sender.join();
        acked = senderAcked.load();
        msgnode_detach(inbox);
        msgnode_term(inbox);
    });
    const u32 budgetWorth = u32(LOGIC_SERVE_BUDGET_MS / k_costMs);
    EXPECT_GE(servedInTick, budgetWorth) << "the tick did not use its serving budget";
    // The tick's later polls, begun once the budget is spent, still serve one message each.
    EXPECT_LE(servedInTick, budgetWorth + 2) << "each poll of the tick took a whole budget";
    EXPECT_EQ(served.load(), k_requests);
    EXPECT_TRUE(acked) << "every request acknowledged";
}

TEST_F(AppLogicTest, ACounterAtTheTopOfItsRangeIsSavedAndKept) {
    m_checkBlocks = false; // the runs' process-wide state lives until the runtime ends
    constexpr u32 k_top = 0x7FFFFFFF;
    int numbering = 0;
    s32 sequence = 0, batch = 0;
    run_logic([&](AppLogic& logic) {
        // This node's camera thread saves a photo numbered at the top of the range.
        record_photo("top", k_top, k_top);
        for (int i = 0; i < 2; ++i)
            numbering += (logic.tick(0, TimeUnit::Zero) & LOGICCHANGE_Numbering) ? 1 : 0;
        sequence = AppContext().options().sequenceNum;
        batch = AppContext().options().batchNum;
    });
    EXPECT_LE(numbering, 1) << "the numbering changed once, not on every tick";
    EXPECT_EQ(sequence, s32(k_top));
    EXPECT_EQ(batch, s32(k_top));
    const std::string saved = m_home.dir().read(".local/share/Orvanta 6/orvanta6_options.json").value_or("");
    EXPECT_NE(saved.find("\"sequenceNum\": 2147483647"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"batchNum\": 2147483647"), std::string::npos) << saved;

    // The next start continues from the top of the range.
    memory_free(gblCtx);
    gblCtx = AppContextGlobal::create();
    ASSERT_NE(gblCtx, nullptr);
    u32 started = 0, startedBatch = 0;
    run_logic([&](AppLogic&) {
        started = grid_sequence_num(AppContext().grid());
        startedBatch = grid_batch_num(AppContext().grid());
    });
    EXPECT_EQ(started, k_top);
    EXPECT_EQ(startedBatch, k_top);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

// The numbers that name photos are in the options file long before a shutdown: the first change
// after a quiet second at once, later changes of the same second one second after that save, and an
// edit of the session number like the others.
TEST_F(AppLogicTest, PhotoNumbersReachTheOptionsFileWithinASecondOfChanging) {
    m_checkBlocks = false; // the run's process-wide state lives until the runtime ends
    FakeClock clock;
    const std::string file = ".local/share/Orvanta 6/orvanta6_options.json";
    auto saved = [&](const std::string& member) {
        AppContext().options().waitForWriter(); // the numbering is written by the options writer
        return m_home.dir().read(file).value_or("").find(member) != std::string::npos;
    };
    run_logic([&](AppLogic& logic) {
        record_photo("p9", 9, 3);
        logic.tick(0, TimeUnit::Zero);
        EXPECT_TRUE(saved("\"sequenceNum\": 10")) << "the first change is written at once";
        EXPECT_TRUE(saved("\"batchNum\": 4"));

        record_photo("p10", 10, 3);
        logic.tick(0, TimeUnit::Zero);
        clock.advance(900, TimeUnit::Milliseconds);
        logic.tick(0, TimeUnit::Zero);
        EXPECT_TRUE(saved("\"sequenceNum\": 10")) << "one save a second";
        clock.advance(100, TimeUnit::Milliseconds);
        logic.tick(0, TimeUnit::Zero);
        EXPECT_TRUE(saved("\"sequenceNum\": 11")) << "written one second after the last save";

        clock.advance(5, TimeUnit::Seconds);
        AppContext().options().sessionNum = 7; // the operator's edit
        logic.tick(0, TimeUnit::Zero);
        EXPECT_TRUE(saved("\"sessionNum\": 7"));
    });
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

TEST_F(AppLogicTest, PulseIsSteadyInScreenshotMode) {
    m_checkBlocks = false;
    std::string program = "orvanta6", flag = "-s", folder = m_home.dir().file("shots");
    char* argv[] = {program.data(), flag.data(), folder.data(), nullptr};
    ASSERT_TRUE(args_parse(3, argv));
    AppLogic& logic = AppContext().logic();
    std::vector<f32> pulses;
    std::thread thread([&] {
        context_init();
        logic.init();
        for (int i = 0; i < 3; ++i) {
            logic.tick(0, TimeUnit::Zero);
            pulses.push_back(logic.pulse());
            std::this_thread::sleep_for(std::chrono::milliseconds(120));
        }
        logic.shutdown();
        context_term();
    });
    thread.join();
    args_parse(0, nullptr);
    ASSERT_EQ(pulses.size(), 3u);
    for (f32 pulse : pulses)
        EXPECT_EQ(pulse, 1.0f);
}

} // namespace
} // namespace qm::test
