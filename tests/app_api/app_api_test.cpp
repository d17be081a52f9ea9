// The API: requests handled here or forwarded to the grid, replies with the client's numbers,
// scripts' requests and events, shutdown.

#include "app_api_fixture.h"

#include "qm/core/logtext.h"
#include "qm/core/msgnames.h"

#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <fstream>

// Allocation failures of task blocks, for the request whose task cannot be made. The test binary is
// linked with the allocator wrapped (see tests/CMakeLists.txt).
namespace {
// Read by the allocator wrapper below on whichever thread allocates, hence atomic. A test that
// sets it has to clear it again before it can return, or later tests in this binary would be
// refused their task blocks too.
std::atomic<bool> g_fail_task_blocks{false};
}
// With the linker's wrap option, the __real_ prefix names the genuine function and the __wrap_
// prefix its replacement. The rest is the mangled name of qm::memory_alloc(unsigned long, unsigned
// long, unsigned int, unsigned int), and extern "C" keeps it from being mangled a second time. If
// the parameter types of memory_alloc change, the mangled name changes as well, and both
// declarations here must follow.
extern "C" void* __real__ZN2qm12memory_allocEmmjj(qm::u64 num_bytes, qm::u64 alignment, qm::u32 tag,
                                                  qm::u32 flags);
extern "C" void* __wrap__ZN2qm12memory_allocEmmjj(qm::u64 num_bytes, qm::u64 alignment, qm::u32 tag,
                                                  qm::u32 flags) {
    // Blocks with other tags are still allocated, so the code that refuses the request can build
    // its reply and its log line while no task can be made.
    if (g_fail_task_blocks && tag == qm::make_tag("tsk")) return nullptr;
    return __real__ZN2qm12memory_allocEmmjj(num_bytes, alignment, tag, flags);
}

namespace qm::test {
namespace {

using ApiRequests = ApiTest;

// Compares the whole reply as text, so the order of the members, the four-space indentation and
// the missing final line break are part of what is checked here. The other tests parse the reply
// and would not notice a change in these.
TEST_F(ApiRequests, SetConfigIsAnsweredAtOnceWithTheClientsNumbers) {
    makeKey("qmimage.max_texture_size");
    const std::string reply = client().request(
        requestText("Request", "SetConfig", 5, 9,
                    "\"ConfigKey\": \"qmimage.max_texture_size\", \"ConfigValue\": \"4096\""));
    EXPECT_EQ(reply, "{\n"
                     "    \"msg_type\": \"Reply\",\n"
                     "    \"msg_id\": \"SetConfig\",\n"
                     "    \"msg_seq_num\": 5,\n"
                     "    \"msg_user_id\": 9,\n"
                     "    \"msg_result\": true\n"
                     "}");
    Config key;
    // Binds with a different value, 512, so that reading back 4096 proves the request's value is
    // held by the entry itself and was not supplied by this bind.
    key.bind(string_make("qmimage.max_texture_size"), string_make("512"));
    EXPECT_STREQ(string_cstr(key.value()), "4096");
    EXPECT_EQ(m_grid->msgnode.num_requests_received, 0u) << "SetConfig must not reach the grid";
    EXPECT_EQ(m_api->numPending(), 0u);
}

TEST_F(ApiRequests, RequestsHandledHereAnswerWithTheirResult) {
    // One request and what its reply must hold. An empty msgId is for requests whose message name
    // is unknown or absent: the reply then names no message but still returns the client's
    // numbers.
    struct Case {
        const char* name;
        std::string text;
        const char* msgId;
        bool result;
    };
    makeKey("qmtest.k1");
    const Case cases[] = {
        {"type compared without regard to case",
         requestText("rEqUeSt", "SetConfig", 1, 2, "\"ConfigKey\": \"qmtest.k1\", \"ConfigValue\": \"v\""),
         "SetConfig", true},
        {"SetConfig without a value",
         requestText("Request", "SetConfig", 3, 4, "\"ConfigKey\": \"qmtest.k2\""), "SetConfig", false},
        {"SetConfig without a key", requestText("Request", "SetConfig", 5, 6, "\"ConfigValue\": \"v\""),
         "SetConfig", false},
        {"SetActiveCamera on a node without a window",
         requestText("Request", "SetActiveCamera", 7, 8, "\"CameraKey\": \"CAM-1\""), "SetActiveCamera",
         false},
        {"SetActiveCamera without a key", requestText("Request", "SetActiveCamera", 9, 10), "SetActiveCamera",
         false},
        {"a message name nobody knows", requestText("Request", "NoSuchMessage", 11, 12), "", false},
        {"no message name at all", "{\"msg_type\": \"Request\", \"msg_seq_num\": 13, \"msg_user_id\": 14}",
         "", false},
    };
    for (const Case& c : cases) {
        const QJsonObject reply = parse_object(client().request(c.text));
        EXPECT_EQ(reply.value("msg_type").toString(), "Reply") << c.name;
        EXPECT_EQ(reply.value("msg_id").toString().toStdString(), c.msgId) << c.name;
        // The request is parsed again so that the expected numbers come from the text that was
        // sent and need not be repeated in the table.
        const QJsonObject request = parse_object(c.text);
        EXPECT_EQ(reply.value("msg_seq_num").toInt(), request.value("msg_seq_num").toInt()) << c.name;
        EXPECT_EQ(reply.value("msg_user_id").toInt(), request.value("msg_user_id").toInt()) << c.name;
        EXPECT_EQ(reply.value("msg_result").toBool(), c.result) << c.name;
        // The five members are the type, the message name, the two numbers and the result; a
        // failure adds no further member, such as an explanation.
        EXPECT_EQ(reply.size(), 5) << c.name;
    }
    EXPECT_EQ(m_grid->msgnode.num_requests_received, 0u) << "none of these may reach the grid";
    EXPECT_TRUE(m_camera->seen().empty());
}

TEST_F(ApiRequests, SetConfigMakesKeysOnlyUpToItsBound) {
    // Every key SetConfig makes stays for the life of the process: a client sending new keys
    // without end must not grow the process without end.
    u32 seq = 0;
    // Sends one SetConfig for the key and returns the result the client sees. The counter gives
    // each request its own number, and the captured reference keeps it running across calls.
    const auto set = [&](const std::string& key) {
        ++seq;
        const QJsonObject reply = parse_object(client().request(requestText(
            "Request", "SetConfig", seq, seq, "\"ConfigKey\": \"" + key + "\", \"ConfigValue\": \"v\"")));
        return reply.value("msg_result").toBool();
    };
    // A setting the program itself reads, used further down to show that such a key still gets its
    // entry when the bound is reached. That proves something only if the entry does not exist yet,
    // which the peek below makes sure of.
    const std::string program_setting = "qmtarnwell.texture_loadlimit";
    String value;
    ASSERT_FALSE(config_peek(String(program_setting.c_str()), value)) << "the setting must have no entry yet";
    // The blocks one key keeps until the runtime ends, as SetConfig makes it.
    const u64 blocks_before = memory_stat(MEMSTAT_LiveBlocks);
    {
        Config config;
        // Binding makes the entry. The handle goes out of scope before the blocks are counted
        // again, so the difference holds what the entry keeps and not what the handle used.
        ASSERT_TRUE(config.bind(string_make("qmtest.measured"), empty_string()));
        config.setValue(string_make("v"));
    }
    const u64 blocks_per_key = memory_stat(MEMSTAT_LiveBlocks) - blocks_before;
    // The measured key outlives the test, so its blocks are added to the fixture's count of
    // blocks; the keys made later are added at the end of the test.
    m_blocks += blocks_per_key;
    // Taken after the measured key was made, so that key is already in the count and is not added
    // to m_blocks twice.
    const u64 keys_before = config_num_keys();
    // Leaves room for the key of the longest length and at least one flood key. Without a flood
    // key the loop would not run, and the later request for the last flood key would ask for a new
    // entry and not for an existing one.
    ASSERT_LT(keys_before + 2, API_MAX_CONFIG_KEYS);

    LogCapture log(LOGCATEGORY_App, LOGLEVEL_Warning);
    // The prefix "qmtest." has seven characters, so this key is seven over the bound, while the
    // next one, with seven fewer letters, is exactly as long as the bound allows.
    EXPECT_FALSE(set("qmtest." + std::string(API_MAX_CONFIG_KEY_LENGTH, 'k'))) << "a key longer than the bound";
    EXPECT_TRUE(set("qmtest." + std::string(API_MAX_CONFIG_KEY_LENGTH - 7, 'k'))) << "a key of the longest length";
    // Starts one above keys_before because the longest key has just taken an entry. With 10 keys
    // before and a bound of 20, that key makes 11, and i runs from 11 to 19 for nine more, which
    // gives exactly 20.
    for (u64 i = keys_before + 1; i < API_MAX_CONFIG_KEYS; ++i)
        ASSERT_TRUE(set("qmtest.flood." + std::to_string(i))) << "key " << i << " of " << API_MAX_CONFIG_KEYS;
    EXPECT_EQ(config_num_keys(), API_MAX_CONFIG_KEYS);

    EXPECT_FALSE(set("qmtest.one.too.many")) << "a new key once the bound is reached";
    EXPECT_FALSE(set("qmtest.two.too.many"));
    // The last key the loop made. Setting it again needs no new entry, so the bound does not
    // apply.
    EXPECT_TRUE(set("qmtest.flood." + std::to_string(API_MAX_CONFIG_KEYS - 1))) << "a key that has its entry";
    EXPECT_TRUE(set(program_setting)) << "a setting the program reads";
    // The one entry above the bound is the program's own setting; the refused keys and the
    // repeated flood key added none.
    EXPECT_EQ(config_num_keys(), API_MAX_CONFIG_KEYS + 1);
    EXPECT_FALSE(config_peek(String("qmtest.one.too.many"), value));

    // One warning for the long key, one for the first key past the bound; the next is held back.
    const std::vector<std::string> warnings = log.messages(LOGLEVEL_Warning);
    ASSERT_EQ(warnings.size(), 2u) << log.text();
    // Searching backwards from position 0 can match only at the start, which makes this a test for
    // a prefix. The remainder of the long key is left unchecked.
    EXPECT_EQ(warnings[0].rfind("set config refused: the key is too long: qmtest.kkk", 0), 0u) << warnings[0];
    EXPECT_EQ(warnings[1], "set config refused: no room for another key: qmtest.one.too.many");
    // The entries live until the runtime ends.
    m_blocks += (config_num_keys() - keys_before) * blocks_per_key;
}

TEST_F(ApiRequests, SetActiveCameraSelectsTheCameraOfTheKeyInTheWindowedApplication) {
    // The row is written straight to the database. The request's CameraKey is matched with the
    // uuid column, not with the serial number.
    sqlite3("INSERT INTO cameras (camera_model_id, uuid, serial_number) VALUES (1, 'CAM-7', '1')");
    const CameraId expected = SchemaContext().findCameraIdByUuid(string_make("CAM-7"));
    ASSERT_TRUE(expected.isValid());
    std::vector<s64> selected;
    // The selector takes the place of the window: a node without one answers false, as the test of
    // requests handled here shows. Its return value becomes the result in the reply.
    m_api->setCameraSelector([&selected](CameraId camera) {
        selected.push_back(camera.value);
        return true;
    });
    const QJsonObject known = parse_object(
        client().request(requestText("Request", "SetActiveCamera", 1, 1, "\"CameraKey\": \"CAM-7\"")));
    const QJsonObject unknown = parse_object(
        client().request(requestText("Request", "SetActiveCamera", 2, 2, "\"CameraKey\": \"CAM-8\"")));
    EXPECT_TRUE(known.value("msg_result").toBool());
    EXPECT_FALSE(unknown.value("msg_result").toBool());
    // One entry for two requests: the unknown key is refused before the selector is called.
    EXPECT_EQ(selected, std::vector<s64>{expected.value});
}

TEST_F(ApiRequests, WithoutTypeTheRequestGoesToTheGrid) {
    makeKey("qmtest.forwarded");
    // The same SetConfig without "msg_type" is not handled here: the grid has no handler for it.
    const QJsonObject reply = parse_object(client().request(requestText(
        nullptr, "SetConfig", 21, 22, "\"ConfigKey\": \"qmtest.forwarded\", \"ConfigValue\": \"x\"")));
    EXPECT_EQ(reply.value("msg_id").toString(), "SetConfig");
    EXPECT_EQ(reply.value("msg_seq_num").toInt(), 21);
    EXPECT_EQ(reply.value("msg_user_id").toInt(), 22);
    EXPECT_FALSE(reply.value("msg_result").toBool());
    EXPECT_EQ(m_grid->msgnode.num_requests_received, 1u);
    Config key;
    key.bind(string_make("qmtest.forwarded"), empty_string());
    // The bind offers an empty value, so finding the untouched one shows that the entry is still
    // there and that the grid's refusal left it alone.
    EXPECT_STREQ(string_cstr(key.value()), k_untouchedValue) << "the forwarded SetConfig changed the key";
}

TEST_F(ApiRequests, ForwardedRepliesCarryTheClientsNumbersAndTheGridsResult) {
    struct Case {
        const char* name;
        std::string text;
        bool result;
    };
    // The user number 4000000000 is above 2147483647, the largest signed 32-bit value, so a signed
    // conversion on the way through the grid and back would show up as a different number.
    const Case cases[] = {
        {"sequence number set",
         requestText("Request", "SetSequenceNum", 31, 4000000000u, "\"PhotoSequenceNum\": 77"), true},
        {"refused by the grid (no number)", requestText("Request", "SetSequenceNum", 32, 0), false},
    };
    for (const Case& c : cases) {
        const QJsonObject reply = parse_object(client().request(c.text));
        const QJsonObject request = parse_object(c.text);
        EXPECT_EQ(reply.value("msg_id").toString(), "SetSequenceNum") << c.name;
        // QJsonValue::toInt returns its default, 0, for a number that does not fit an int. Both
        // sides would then be 0 and compare equal, so the numbers are compared as 64-bit values.
        EXPECT_EQ(reply.value("msg_seq_num").toVariant().toLongLong(),
                  request.value("msg_seq_num").toVariant().toLongLong())
            << c.name;
        EXPECT_EQ(reply.value("msg_user_id").toVariant().toLongLong(),
                  request.value("msg_user_id").toVariant().toLongLong())
            << c.name;
        EXPECT_EQ(reply.value("msg_result").toBool(), c.result) << c.name;
    }
    // Still the number from the first request: the refused second one did not reset it.
    EXPECT_EQ(grid_sequence_num(*m_grid), 77u);
    EXPECT_EQ(m_api->numPending(), 0u);
}

TEST_F(ApiRequests, TextsThatAreNoRequestGetTheFixedErrorReplyAndTheNextRequestIsServed) {
    struct Case {
        const char* name;
        std::string hex; // the frame's bytes
    };
    // Turns each byte into two digits, high half first, so 't', which is 0x74, becomes "74".
    // Sending hex lets the table hold a frame of no bytes as an empty string.
    auto hex = [](const std::string& text) {
        static const char* digits = "0123456789abcdef";
        std::string out;
        // The bytes are taken as unsigned because a negative char shifted right would give an
        // index outside the digit table.
        for (unsigned char c : text) {
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        return out;
    };
    makeKey("qmtest.n");
    const Case cases[] = {
        {"plain text", hex("take a picture")},
        {"a zero-byte frame", ""},
        {"a JSON array", hex("[1, 2, 3]")},
        {"a JSON number", hex("42")},
        {"a field whose value cannot be converted",
         hex("{\"msg_type\": \"Request\", \"msg_id\": \"SetConfig\", \"ConfigKey\": {\"NotAField\": 1}}")},
        {"an object cut short", hex("{\"msg_type\": \"Request\", \"msg_id\": \"SetConfig\"")},
    };
    // One client serves the whole table, since the point is that its connection still works after
    // each refused text.
    ApiClient& peer = client();
    u32 requests = 0;
    for (const Case& c : cases) {
        peer.sendHex(c.hex);
        EXPECT_EQ(peer.receive(), string_cstr(ExternalApi::errorReply())) << c.name;
        // Refused texts count as requests and their error replies as replies. With the good
        // request that follows each one, the counters stand at 1, 3, 5 and so on when they are
        // compared.
        requests++;
        EXPECT_EQ(m_external->requestIn(), requests) << c.name;
        EXPECT_EQ(m_external->replyOut(), requests) << c.name;
        const QJsonObject next = parse_object(peer.request(requestText(
            "Request", "SetConfig", requests, 0, "\"ConfigKey\": \"qmtest.n\", \"ConfigValue\": \"1\"")));
        EXPECT_TRUE(next.value("msg_result").toBool()) << c.name << ": the next request was not served";
        requests++;
    }
    EXPECT_EQ(m_api->numPending(), 0u);
}

TEST_F(ApiRequests, ARequestOfMoreValuesThanAnyRequestHoldsGetsTheFixedErrorReply) {
    makeKey("qmtest.v");
    // The object, its six members and the array of a member that is no field are eight values; the
    // array's elements bring the text one value past the bound.
    std::string padding = "[0";
    for (u64 values = 9; values <= API_MAX_REQUEST_VALUES; ++values)
        padding += ",0";
    padding += "]";
    const std::string fields = "\"ConfigKey\": \"qmtest.v\", \"ConfigValue\": \"set\", \"padding\": ";
    const std::string text = requestText("Request", "SetConfig", 1, 0, fields + padding);
    ApiClient& peer = client();
    LogCapture log(LOGCATEGORY_General, LOGLEVEL_Error);
    EXPECT_EQ(peer.request(text), string_cstr(ExternalApi::errorReply()));
    // The fixed reply is the same for every refused text, so the log is what proves that the
    // number of values was the reason. The output is cut to 2000 characters because the request is
    // large.
    EXPECT_NE(log.text().find("JSON parse failed: The document holds more than " +
                              std::to_string(API_MAX_REQUEST_VALUES) + " values."),
              std::string::npos)
        << log.text().substr(0, 2000);
    Config key;
    key.bind(string_make("qmtest.v"), empty_string());
    EXPECT_STREQ(string_cstr(key.value()), k_untouchedValue) << "a refused request changed the key";
    // The client is served on.
    const QJsonObject next = parse_object(peer.request(
        requestText("Request", "SetConfig", 2, 0, "\"ConfigKey\": \"qmtest.v\", \"ConfigValue\": \"next\"")));
    EXPECT_TRUE(next.value("msg_result").toBool()) << "the next request was not served";
    Config served;
    served.bind(string_make("qmtest.v"), empty_string());
    EXPECT_STREQ(string_cstr(served.value()), "next");
    EXPECT_EQ(m_api->numPending(), 0u);
}

TEST_F(ApiRequests, WithoutATaskTheRequestIsRefused) {
    makeKey("qmtest.t");
    // Both peers are obtained before allocations start to fail, so that the failure meets the two
    // requests and not the setting up of the connections.
    ApiClient& peer = client();
    ScriptPeer& scripts = script();
    LogCapture log(LOGCATEGORY_Script, LOGLEVEL_Error);
    g_fail_task_blocks = true;
    const std::string text =
        requestText("Request", "SetConfig", 1, 2, "\"ConfigKey\": \"qmtest.t\", \"ConfigValue\": \"v\"");
    const std::string external = peer.request(text);
    // The same text goes by the second route, as a script's command, because the two routes refuse
    // differently: the client gets the fixed error text, the script a failure reply without a
    // message.
    scripts.sendCommand(m_api->nodeId(), text);
    const bool answered = tickUntil([&] { return scripts.count(MSGTYPE_Reply) == 1; });
    // Cleared before the first ASSERT, which returns from the test when it fails and would leave
    // the flag set for the tests that follow. This is also why the outcome of the wait is kept in
    // a variable and checked afterwards.
    g_fail_task_blocks = false;
    EXPECT_EQ(external, string_cstr(ExternalApi::errorReply()));
    ASSERT_TRUE(answered);
    EXPECT_TRUE(scripts.seen().front().nack) << "the script gets a failure reply without message";
    // One error for the client's request and one for the script's.
    EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to create API request"), 2u) << log.text();
    Config key;
    key.bind(string_make("qmtest.t"), empty_string());
    EXPECT_STREQ(string_cstr(key.value()), k_untouchedValue) << "a refused request changed the key";
    // Allocation works again: the next request is served.
    EXPECT_TRUE(parse_object(peer.request(text)).value("msg_result").toBool());
}

TEST_F(ApiRequests, NetworkPingIsLoggedAtTraceOnly) {
    // Captures Info as well, although none is expected: a ping logged at that level would
    // otherwise go unnoticed.
    LogCapture log(LOGCATEGORY_Script, LOGLEVEL_Trace | LOGLEVEL_Info);
    const std::string ping = requestText("Request", "NetworkPing", 1, 2);
    const QJsonObject reply = parse_object(client().request(ping));
    EXPECT_EQ(reply.value("msg_id").toString(), "NetworkPing");
    EXPECT_EQ(reply.value("msg_user_id").toInt(), 2);
    const std::string text = log.text();
    EXPECT_NE(text.find("Trace"), std::string::npos) << text;
    for (const LogCapture::Line& line : log.lines()) {
        // Lines of other categories may have any level; the rule is about the API's own lines.
        if (line.category != "Script") continue;
        EXPECT_EQ(line.level, "Trace") << line.message;
    }
    EXPECT_EQ(log.count(LOGLEVEL_Trace, "received API request:"), 1u) << text;
    EXPECT_EQ(log.count(LOGLEVEL_Trace, "sending API reply:"), 1u) << text;
}

TEST_F(ApiRequests, TheSynchroniseReplyIsLoggedAbbreviated) {
    LogCapture log(LOGCATEGORY_Script, LOGLEVEL_Info);
    const QJsonObject reply = parse_object(client().request(requestText("Request", "Synchronise", 3, 4)));
    EXPECT_EQ(reply.value("msg_id").toString(), "Synchronise");
    const std::string text = log.text();
    // The log shows the reply with two-space indentation and ends it with dots after the result,
    // while the reply sent to the client is indented by four.
    EXPECT_NE(
        text.find("sending API reply:\n{\n  \"msg_type\": \"Reply\",\n  \"msg_id\": \"Synchronise\",\n  "
                  "\"msg_seq_num\": 3,\n  \"msg_user_id\": 4,\n  \"msg_result\": false ..."),
        std::string::npos)
        << text;
    // Four spaces before the member occur only in the text as sent, so finding them would mean
    // that the full reply was logged too.
    EXPECT_EQ(text.find("    \"msg_type\": \"Reply\""), std::string::npos)
        << "the whole reply was logged: " << text;
}

TEST_F(ApiRequests, AReplyFromAnotherNodeOrForNoTaskIsIgnored) {
    ScriptPeer& peer = script();
    // Two forwarded requests held by the camera thread: task ids 1 and 2.
    m_camera->setHold(true);
    peer.sendCommand(m_api->nodeId(), requestText("Request", "DetectCameras", 41, 1));
    peer.sendCommand(m_api->nodeId(), requestText("Request", "DetectCameras", 42, 2));
    // Waits until both requests have their tasks; the replies made by hand below address them by
    // task id.
    ASSERT_TRUE(tickUntil([&] { return m_api->numPending() == 2; }));

    // Passes a reply header straight to the API without the network. Here user_id carries the
    // API's task id, not the client's user number, which is how a reply finds its request.
    auto reply = [&](u32 src, u32 userId) {
        msg_t header = header_request(2008, MSGTYPE_Reply);
        header.src_id = src;
        header.user_id = userId;
        m_api->handleReply(&header);
    };
    reply(m_camera->id(), 1);              // not from the grid
    reply(msgnode_id(m_grid->msgnode), 3); // no such task
    reply(msgnode_id(m_grid->msgnode), 0);
    // Gives a wrongly accepted reply time to reach the script before the counts are compared.
    tickFor(20);
    EXPECT_EQ(m_api->numPending(), 2u);
    EXPECT_EQ(peer.count(MSGTYPE_Reply), 0u);

    // Task 2 answered: the second request's reply, with its own numbers.
    reply(msgnode_id(m_grid->msgnode), 2);
    ASSERT_TRUE(tickUntil([&] { return peer.count(MSGTYPE_Reply) == 1; }));
    const QJsonObject second = parse_object(peer.seen().back().json);
    EXPECT_EQ(second.value("msg_seq_num").toInt(), 42);
    EXPECT_EQ(second.value("msg_user_id").toInt(), 2);
    EXPECT_EQ(m_api->numPending(), 1u);
    // The camera now answers what it held. Task 2 is gone already, so just the first request gets
    // a reply, which brings the script's total to two.
    m_camera->answerHeld(false);
    ASSERT_TRUE(tickUntil([&] { return m_api->numPending() == 0 && peer.count(MSGTYPE_Reply) == 2; }));
    m_camera->setHold(false);
}

TEST_F(ApiRequests, ScriptRequestsAreAnsweredWithAnAPICommandCarryingTheJSONReply) {
    makeKey("qmtest.s");
    ScriptPeer& peer = script();
    peer.sendCommand(m_api->nodeId(), requestText("Request", "SetConfig", 51, 52,
                                                  "\"ConfigKey\": \"qmtest.s\", \"ConfigValue\": \"1\""));
    peer.sendCommand(m_api->nodeId(), requestText("Request", "SetConfig", 53, 54));     // fails
    peer.sendCommand(m_api->nodeId(), "not JSON");                                      // refused
    // The text is a well-formed request, so the refusal can only come from the message number that
    // replaces the default one.
    peer.sendCommand(m_api->nodeId(), requestText("Request", "SetConfig", 1, 1), 2008); // not APICommand
    ASSERT_TRUE(tickUntil([&] { return peer.count(MSGTYPE_Reply) == 4; }));
    const std::vector<ScriptSeen> seen = peer.seen();
    // A handled request is a success at message level even when its JSON reports a failure.
    EXPECT_FALSE(seen[0].nack);
    EXPECT_EQ(seen[0].msg_id, APIMSG_APICommand);
    EXPECT_TRUE(parse_object(seen[0].json).value("msg_result").toBool());
    EXPECT_EQ(parse_object(seen[0].json).value("msg_seq_num").toInt(), 51);
    EXPECT_FALSE(seen[1].nack);
    EXPECT_FALSE(parse_object(seen[1].json).value("msg_result").toBool());
    EXPECT_EQ(parse_object(seen[1].json).value("msg_user_id").toInt(), 54);
    EXPECT_TRUE(seen[2].nack) << "a refused text gets a failure reply without message";
    EXPECT_TRUE(seen[2].json.empty());
    EXPECT_TRUE(seen[3].nack) << "a request other than APICommand gets a failure reply";
}

TEST_F(ApiRequests, ShutdownWithPendingRequestsFailsEachOnce) {
    ScriptPeer& peer = script();
    m_camera->setHold(true);
    peer.sendCommand(m_api->nodeId(), requestText("Request", "DetectCameras", 61, 1));
    peer.sendCommand(m_api->nodeId(), requestText("Request", "DetectCameras", 62, 2));
    // Both requests must have become tasks before the shutdown, otherwise there would be fewer
    // than two to discard.
    ASSERT_TRUE(tickUntil([&] { return m_api->numPending() == 2; }));
    {
        LogCapture log(LOGCATEGORY_Script, LOGLEVEL_Warning);
        // Shutdown itself answers the waiting requests with a false result. Neither the grid nor
        // the camera has answered at this point, as the camera still holds both.
        m_api->shutdown();
        EXPECT_EQ(log.count(LOGLEVEL_Warning, "discarding 2 API requests"), 1u) << log.text();
    }
    EXPECT_EQ(m_api->numPending(), 0u);
    EXPECT_EQ(m_api->gridNode(), nullptr);
    // Lets the script peer take in the replies before they are read.
    peer.sync();
    const std::vector<ScriptSeen> seen = peer.seen();
    ASSERT_EQ(seen.size(), 2u);
    // The replies come in the order in which the requests were sent, each with its own number.
    EXPECT_EQ(parse_object(seen[0].json).value("msg_seq_num").toInt(), 61);
    EXPECT_EQ(parse_object(seen[1].json).value("msg_seq_num").toInt(), 62);
    for (const ScriptSeen& s : seen)
        EXPECT_FALSE(parse_object(s.json).value("msg_result").toBool());
    // The grid's late answers find no task.
    m_camera->answerHeld(false);
    tickFor(30);
    EXPECT_EQ(peer.seen().size(), 2u);
    m_api->shutdown(); // a second call finds nothing to do
    m_camera->setHold(false);
}

TEST_F(ApiRequests, ShutdownIsAnsweredBeforeTheEventLoopEnds) {
    // QCoreApplication keeps a reference to argc and uses argv for its whole life, so these are
    // locals declared before it and therefore destroyed after it.
    int argc = 1;
    char name[] = "qm_tests_app_api";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    ApiClient& peer = client();
    // Sent from inside the event loop: the client ticks the node while it sends, and an exit asked
    // for before the loop runs would be lost.
    QTimer::singleShot(0, [&peer] { peer.send(requestText("Request", "Shutdown", 71, 72)); });
    QTimer timer;
    // While the event loop runs, nothing else in this test drives the node, so a timer ticks it
    // every millisecond. Without it the request would not be handled.
    QObject::connect(&timer, &QTimer::timeout, [this] { tick(); });
    timer.start(1);
    QTimer::singleShot(60000, [] { QCoreApplication::exit(3); }); // only a lost request waits this out
    // An exit code of 0 means the Shutdown request ended the loop; the timeout above leaves with
    // 3, so the two cannot be confused.
    EXPECT_EQ(app.exec(), 0);
    const QJsonObject reply = parse_object(peer.receive());
    EXPECT_EQ(reply.value("msg_id").toString(), "Shutdown");
    EXPECT_EQ(reply.value("msg_seq_num").toInt(), 71);
    EXPECT_TRUE(reply.value("msg_result").toBool());
}

TEST_F(ApiRequests, RunScriptChecksTheFileFirst) {
    LogCapture log(LOGCATEGORY_Script, LOGLEVEL_Error);
    const std::string missing = m_home.dir().file("missing.py");
    m_api->runScript(string_make(missing.c_str()));
    EXPECT_EQ(log.count(LOGLEVEL_Error, "script file does not exist: " + missing), 1u) << log.text();
    // A missing file must end the attempt before the script thread is started, so there must be no
    // second error.
    EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to start script execution"), 0u);
    const std::string present = m_home.dir().file("present.py");
    // The stream is a temporary and is closed at the end of this statement, so the file exists
    // with its content before runScript looks for it.
    std::ofstream(present) << "print('hello')\n";
    // A script thread that cannot be started.
    m_api->setScriptStarter([] { return 0u; });
    m_api->runScript(string_make(present.c_str()));
    EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to start script execution"), 1u) << log.text();
}

// A client's request text reaches the log as other outside text does: its control characters
// escaped, so it cannot break the line or act on a terminal, and cut to the log's bound.
TEST_F(ApiRequests, ARequestsTextIsLoggedEscapedAndCut) {
    makeKey("qmtest.l");
    struct Case {
        const char* name;
        std::string text;
        const char* heading; // the line that shows the request, before its own line break
        std::string shown;   // a part of what the line shows
    };
    const std::string forged = "[00:00:00.000  Script     Error:  0] forged";
    // Builds a SetConfig request, with the text given as between standing between the first two
    // members. That puts line breaks outside the strings, where JSON allows them as white space,
    // so the request stays valid.
    const auto set = [](u32 seq, const std::string& value, const std::string& between = ", ") {
        return "{\"msg_type\": \"Request\"" + between +
               "\"msg_id\": \"SetConfig\", \"msg_seq_num\": " + std::to_string(seq) +
               ", \"msg_user_id\": 0, \"ConfigKey\": \"qmtest.l\", \"ConfigValue\": \"" + value + "\"}";
    };
    // U+009B is the bytes C2 9B in UTF-8, and each byte is expected escaped by itself. The literal
    // is split before "31mred" because a hex escape in C++ takes every hex digit that follows and
    // would swallow the 31. The bytes E2 80 A6 are the ellipsis that marks where a long text was
    // cut.
    const Case cases[] = {
        {"line breaks between members", set(1, "v", ",\r\n\"" + forged + "\": 1,\n"),
         "received API request:", ",\\x0d\\x0a\"" + forged + "\": 1,\\x0a\"msg_id\""},
        {"DEL and a C1 control in a value", set(2, std::string("a\x7f\xc2\x9b") + "31mred"),
         "received API request:", "\"a\\x7f\\xc2\\x9b31mred\""},
        {"a request longer than a log line shows", set(3, std::string(3 * LOGTEXT_MaxBytes, 'v')),
         "received API request:", "vvv\xE2\x80\xA6"},
        {"a message the API does not know",
         "{\"msg_type\": \"Request\",\n\"msg_id\": \"NoSuchRequest\", \"msg_seq_num\": 4}",
         "API request names no known message:", "\"Request\",\\x0a\"msg_id\": \"NoSuchRequest\""},
    };
    ApiClient& peer = client();
    for (const Case& c : cases) {
        // A new capture for each case, so the search below cannot find the heading of an earlier
        // request.
        LogCapture log(LOGCATEGORY_Script, LOGLEVEL_Info | LOGLEVEL_Error);
        const QJsonObject reply = parse_object(peer.request(c.text));
        EXPECT_FALSE(reply.isEmpty()) << c.name << ": the request was not answered";
        const std::string text = log.text();
        const std::string heading = std::string(c.heading) + "\n";
        const size_t at = text.find(heading);
        ASSERT_NE(at, std::string::npos) << c.name << ": " << text;
        // The request shown after the heading's own line break, up to the end of its line.
        const size_t from = at + heading.size();
        // A line break ends the shown text. Had the request's own breaks been logged unescaped,
        // shown would stop at the first of them and the expected part would be missing.
        const size_t end = text.find('\n', from);
        const std::string shown =
            text.substr(from, end == std::string::npos ? std::string::npos : end - from);
        // The bound covers the text as shown, so escapes, which are longer than the bytes they
        // replace, and the ellipsis count towards it.
        EXPECT_LE(shown.size(), LOGTEXT_MaxBytes) << c.name << ": " << shown;
        EXPECT_NE(shown.find(c.shown), std::string::npos) << c.name << ": " << shown;
        for (size_t i = 0; i < shown.size(); ++i) {
            const unsigned char byte = static_cast<unsigned char>(shown[i]);
            // The C1 controls U+0080 to U+009F are encoded as C2 80 to C2 9F, so a second byte
            // below A0 marks one. C2 A0 and above are ordinary characters and must pass. The
            // length check keeps a C2 at the very end from reading past the text.
            const bool c1 =
                byte == 0xC2 && i + 1 < shown.size() && static_cast<unsigned char>(shown[i + 1]) < 0xA0;
            EXPECT_FALSE(byte < 0x20 || byte == 0x7f || c1)
                << c.name << ": control byte " << unsigned(byte) << " at " << i << " of " << shown;
        }
    }
}

using ApiEvents = ApiTest;

TEST_F(ApiEvents, EventsArePublishedAsCompactJSONAndSentToScripts) {
    ApiClient& peer = client();
    ScriptPeer& scripts = script();
    scripts.subscribe(m_api->nodeId());
    scripts.sync();
    tickFor(200); // the subscriber connects
    relayEvent(2027, "CAM-1");
    const std::vector<std::string> events = peer.events(1);
    ASSERT_EQ(events.size(), 1u);
    // Replies are indented over several lines; events must be a single line.
    EXPECT_EQ(events[0].find('\n'), std::string::npos) << "compact: " << events[0];
    const QJsonObject event = parse_object(events[0]);
    EXPECT_EQ(event.value("msg_type").toString(), "Event");
    EXPECT_EQ(event.value("msg_id").toString(), "CameraUpdated");
    EXPECT_EQ(event.value("CameraKey").toString(), "CAM-1");
    ASSERT_TRUE(tickUntil([&] { return scripts.count(MSGTYPE_Event) >= 1; }));
    EXPECT_EQ(scripts.seen().front().msg_id, APIMSG_APIEvent);
    // The script gets the very text that the client gets, not a separate conversion.
    EXPECT_EQ(scripts.seen().front().json, events[0]);
    EXPECT_EQ(m_external->eventsOut(), 1u);
    // The event counts once with the length of its text, although both the client and the script
    // received it.
    EXPECT_EQ(m_api->gridNode()->bytes_sent, u32(events[0].size()));
}

// Events sent while the logic thread's catalogue transaction is open wait for its end: nothing is
// published or sent to a script until the last hold ends, and then every held event goes out in the
// order it was sent, before the events sent after it.
TEST_F(ApiEvents, HeldEventsGoOutOnlyWhenTheLastHoldEndsAndInTheirOrder) {
    ApiClient& peer = client();
    ScriptPeer& scripts = script();
    scripts.subscribe(m_api->nodeId());
    scripts.sync();
    tickFor(200); // the subscriber connects
    {
        ApiEventHold outer(*m_api);
        {
            ApiEventHold inner(*m_api);
            relayEvent(2027, "CAM-A");
            relayEvent(2027, "CAM-B");
            // The byte count grows when an event is taken in, even while it is held. Waiting for
            // it makes sure that an event has arrived, so the zero counts below mean held back and
            // not merely late.
            ASSERT_TRUE(tickUntil([&] { return m_api->gridNode()->bytes_sent > 0; }));
            tick();
        }
        // Sent after the inner hold has ended but under the outer one. It must wait as well, and
        // so must the two before it: the end of an inner hold releases nothing.
        relayEvent(2027, "CAM-C");
        tick();
        tick();
        EXPECT_EQ(m_external->eventsOut(), 0u) << "an event went out while held";
        EXPECT_EQ(scripts.count(MSGTYPE_Event), 0u);
    }
    relayEvent(2027, "CAM-D");
    const std::vector<std::string> events = peer.events(4);
    // CAM-D was relayed when no hold was left, so its place after the three held events shows that
    // they were not overtaken.
    ASSERT_EQ(events.size(), 4u);
    const char* const keys[] = {"CAM-A", "CAM-B", "CAM-C", "CAM-D"};
    for (size_t i = 0; i < events.size(); ++i)
        EXPECT_EQ(parse_object(events[i]).value("CameraKey").toString(), keys[i]) << i;
    ASSERT_TRUE(tickUntil([&] { return scripts.count(MSGTYPE_Event) == 4; }));
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(scripts.seen()[i].json, events[i]) << i;
}

TEST_F(ApiEvents, LiveviewFramesArePublishedOnlyForALiveviewConsumer) {
    struct Case {
        bool consumer;
        size_t published;
    };
    ApiClient& peer = client();
    ScriptPeer& scripts = script();
    scripts.subscribe(m_api->nodeId());
    scripts.sync();
    tickFor(200);
    size_t toScripts = 0;
    for (const Case c : {Case{false, 0}, Case{true, 1}}) {
        // Changed between events on the running API, so the option must be consulted for each
        // frame and not just at the start.
        m_options->apiLiveviewConsumer = c.consumer;
        relayEvent(2030, "CAM-LV");
        // When no event is expected the wait runs its full time, so it is cut to 300; otherwise it
        // ends as soon as the event arrives.
        EXPECT_EQ(peer.events(1, c.published ? k_replyMs : 300).size(), c.published)
            << "consumer " << c.consumer;
        // A running total, as the script peer keeps the events of the earlier pass.
        toScripts++;
        ASSERT_TRUE(tickUntil([&] { return scripts.count(MSGTYPE_Event) == toScripts; }))
            << "scripts get live view frames regardless";
    }
}

// A script that stops taking its events (it sleeps, or waits for a program it started) never holds
// up the logic thread: an event that finds the script thread's channel full is dropped at once and
// counted, one Warning tells of the burst, and the channel does not grow for events nobody reads.
// What the channel kept reaches the script once it reads again.
TEST_F(ApiEvents, AScriptThatStopsReadingLosesEventsWithoutHoldingUpTheLogic) {
    ScriptPeer& scripts = script();
    scripts.subscribe(m_api->nodeId());
    scripts.sync();
    const channel_t* channel = scripts.channel();
    ASSERT_NE(channel, nullptr);
    // Remembered so that dropping can be told from growing: a channel that grew would also let the
    // logic thread carry on.
    const u64 ringBefore = channel_ring_size(*channel);
    scripts.hold();
    LogCapture log(LOGCATEGORY_Script, LOGLEVEL_Warning);
    // Live view frames, each as large as a camera's JPEG: a few fill the channel.
    const std::string frame(256 * 1024, 'j');
    constexpr u64 k_frames = 200;
    for (u64 i = 0; i < k_frames; ++i) {
        relayEvent(2030, frame.c_str());
        // A poll with no waiting time after each frame, so the loop itself adds no pause that
        // would give the channel time to drain.
        msg_poll(0, TimeUnit::Zero);
    }
    // Must lie strictly between 0 and 200: 0 would mean that nothing was dropped, 200 that even
    // the channel's free room was not used.
    const u64 dropped = m_api->scriptEventsDropped();
    EXPECT_GT(dropped, 0u) << "every frame waited for room in the script's channel";
    EXPECT_LT(dropped, k_frames) << "the empty channel took no frame";
    EXPECT_EQ(channel_ring_size(*channel), ringBefore) << "the channel grew for events nobody reads";
    const std::vector<std::string> warnings = log.messages(LOGLEVEL_Warning);
    ASSERT_EQ(warnings.size(), 1u) << log.text();
    EXPECT_EQ(warnings[0], "script events dropped: the script is not taking them as they come");
    scripts.release();
    // The kept frames must all arrive: if 190 were dropped, the script gets 10. The tick and the
    // exact comparison that follow catch a frame that was counted as dropped and delivered as
    // well.
    ASSERT_TRUE(tickUntil([&] { return scripts.count(MSGTYPE_Event) >= k_frames - dropped; }));
    tick();
    EXPECT_EQ(scripts.count(MSGTYPE_Event), k_frames - dropped);
    // The last frame has its full length, so a nearly full channel takes a whole event or none,
    // not a part of one.
    EXPECT_EQ(parse_object(scripts.seen().back().json).value("CameraKey").toString().size(),
              qsizetype(frame.size()));
}

// Neither client() nor script() is called here, which leaves the event without a receiver. The
// byte count of zero shows that no JSON text was made for it.
TEST_F(ApiEvents, WithTheEndpointClosedAndNoScriptEventsAreNotConverted) {
    LogCapture log(LOGCATEGORY_Script, LOGLEVEL_Trace);
    relayEvent(2027, "CAM-2");
    tickFor(20);
    EXPECT_EQ(m_api->gridNode()->bytes_sent, 0u);
    EXPECT_EQ(log.count(LOGLEVEL_Trace, "sending API event:"), 0u) << log.text();
}

TEST_F(ApiEvents, EventsAreTracedUnlessUntracked) {
    // Called for its effect: it opens the endpoint, without which the events would not be
    // converted and nothing would be traced.
    client();
    LogCapture log(LOGCATEGORY_Script, LOGLEVEL_Trace);
    relayEvent(2027, "CAM-T");
    relayEvent(2027, "CAM-U", MSGFLAG_Untracked);
    tickFor(20);
    const std::string text = log.text();
    EXPECT_NE(text.find("\"CameraKey\":\"CAM-T\""), std::string::npos) << text;
    EXPECT_EQ(text.find("CAM-U"), std::string::npos) << text;
    // Being untracked affects the trace alone; both events are published.
    EXPECT_EQ(m_external->eventsOut(), 2u);
}

} // namespace
} // namespace qm::test
