// The apphooks module: its documentation, the output functions and the API bridge.

#include "python_test_support.h"

#include "qm/core/log.h"

#include <algorithm>

namespace qm::test {
namespace {

using ApphooksTest = PythonTest;

TEST_F(ApphooksTest, ModuleAndFunctionDocsInOrder) {
    const ScriptRun run = this->run("import apphooks\nprint(apphooks.__doc__)\n"
                                    "for name in [n for n in vars(apphooks) if not n.startswith('_')]:\n"
                                    "    print(name, '=', getattr(apphooks, name).__doc__)\n");
    ASSERT_TRUE(run.ok) << run.log;
    const std::vector<std::string> expected = {
        "Module that provides output to application log",
        "check_status = Check if app is still running",
        "write_stdout = Write output to application info log",
        "write_stderr = Write output to application error log",
        "send_request = Send request message to application API",
        "recv_reply = Receive response message from application API",
        "recv_event = Receive event message from application API",
    };
    std::vector<std::string> printed;
    for (const std::string& message : run.info)
        if (message.find(" = ") != std::string::npos || message == expected[0]) printed.push_back(message);
    EXPECT_EQ(printed, expected) << run.log;
}

TEST_F(ApphooksTest, OutputAndBridgeEdgeCases) {
    struct Case {
        const char* name;
        const char* script;
        std::vector<std::string> info, errors;
    };
    const std::vector<Case> cases = {
        {"two prints without line end, then an empty print",
         "print('x', end='')\nprint('x', end='')\nprint()\n",
         {"xx"},
         {}},
        {"write_stderr keeps the unfinished line",
         "import apphooks\napphooks.write_stderr('a\\nb\\nc')\nprint('between')\n",
         {"between"},
         {"a", "c"}}, // the capture reads the first line of "a\nb" (checked below)
        {"byte length",
         "import apphooks\nn = apphooks.write_stdout('\\u00e9')\nprint('', n)\n",
         {"\xc3\xa9 2"},
         {}},
        {"write_stdout(5)",
         "import apphooks\ntry:\n    apphooks.write_stdout(5)\nexcept TypeError:\n    print('TypeError')\n",
         {"TypeError"},
         {}},
        {"a reply",
         "import apphooks\napphooks.send_request('{}')\nprint(apphooks.recv_reply())\n",
         {"reply:{}"},
         {}},
        {"a refused request",
         "import apphooks\napphooks.send_request('nack')\nprint(apphooks.recv_reply())\n",
         {k_python_error_reply},
         {}},
        {"events: none yet, then the oldest first",
         "import apphooks\nprint('first', apphooks.recv_event())\napphooks.send_request('emit 3')\n"
         "apphooks.recv_reply()\nprint([apphooks.recv_event() for i in range(4)])\n",
         {"first None", "['{\"n\": 0}', '{\"n\": 1}', '{\"n\": 2}', None]"},
         {}},
        {"a second request before the reply",
         "import apphooks\napphooks.send_request('{}')\ntry:\n    apphooks.send_request('{}')\n"
         "except RuntimeError as error:\n    print(error)\nprint(apphooks.recv_reply())\n",
         {"the reply to the previous request has not been received", "reply:{}"},
         {}},
        {"check_status during a run", "import apphooks\nprint(apphooks.check_status())\n", {"True"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScriptRun run = this->run(c.script);
        EXPECT_TRUE(run.ok) << run.log;
        for (const std::string& text : c.info)
            EXPECT_TRUE(has(run.info, text)) << text << "\n" << run.log;
        EXPECT_EQ(run.errors, c.errors) << run.log;
    }
    // The two finished lines as one message, at once: before the line printed after them.
    const ScriptRun run = this->run(cases[1].script);
    EXPECT_NE(run.log.find("] a\nb\n"), std::string::npos) << run.log;
    EXPECT_LT(run.log.find("] a\nb\n"), run.log.find("] between")) << run.log;
}

// The bridge's node and queues belong to the script's thread: a helper thread of the script gets a
// RuntimeError from each of the three, while the script's thread sends its request and reads its
// reply; print and check_status work from the helper.
TEST_F(ApphooksTest, OnlyTheScriptThreadReachesTheRequestBridge) {
    // The helper, a thread the program did not start, gets its runtime record when it first logs;
    // the record lives until the runtime ends (freed there, as the leak check sees).
    allowLiveBlocks();
    const char* script = R"(import apphooks, threading
results = []
# The script's top-level names are not the function's globals: the helper takes them as arguments.
def helper(apphooks=apphooks, results=results):
    calls = (('send_request', lambda: apphooks.send_request('{}')),
             ('recv_reply', apphooks.recv_reply), ('recv_event', apphooks.recv_event))
    for name, call in calls:
        try:
            results.append(name + ' returned ' + repr(call()))
        except RuntimeError as error:
            results.append(name + ': ' + str(error))
    print('helper status', apphooks.check_status())
helper_thread = threading.Thread(target=helper)
helper_thread.start()
apphooks.send_request('{"msg_type": "Request", "msg_id": "SetConfig", "ConfigKey": "k", "ConfigValue": "v"}')
print(apphooks.recv_reply())
helper_thread.join()
for line in results:
    print(line)
)";
    const ScriptRun run = this->run(script);
    EXPECT_TRUE(run.ok) << run.log;
    const std::string refused = ": apphooks requests, replies and events belong to the script's thread";
    for (const char* name : {"send_request", "recv_reply", "recv_event"})
        EXPECT_TRUE(has(run.info, name + refused)) << name << "\n" << run.log;
    EXPECT_TRUE(has(run.info,
                    "reply:{\"msg_type\": \"Request\", \"msg_id\": \"SetConfig\", \"ConfigKey\": \"k\", "
                    "\"ConfigValue\": \"v\"}"))
        << run.log;
    EXPECT_TRUE(has(run.info, "helper status True")) << run.log;
    EXPECT_TRUE(run.errors.empty()) << run.log;
}

TEST_F(ApphooksTest, ARequestThatCannotBeSentGetsTheErrorReply) {
    // No API node: the request cannot be sent; the script is not left waiting.
    m_withApi = false;
    const ScriptRun run =
        this->run("import apphooks\napphooks.send_request('{}')\nprint(apphooks.recv_reply())\n");
    EXPECT_TRUE(run.ok) << run.log;
    EXPECT_TRUE(has(run.info, k_python_error_reply)) << run.log;
    EXPECT_TRUE(has(run.errors, "failed to send script API request")) << run.log;
}

TEST_F(ApphooksTest, WaitingEventsAreBoundedOldestDropped) {
    const ScriptRun run =
        this->run("import apphooks\napphooks.send_request('emit 5000')\napphooks.recv_reply()\n"
                  "events = []\nwhile True:\n    e = apphooks.recv_event()\n    if e is None:\n"
                  "        break\n    events.append(e)\nprint(len(events), events[0])\n");
    EXPECT_TRUE(run.ok) << run.log;
    EXPECT_TRUE(has(run.info, "4096 {\"n\": 904}")) << run.log;
    EXPECT_TRUE(has(run.warnings, "script events dropped: 904")) << run.log;
}

} // namespace
} // namespace qm::test
