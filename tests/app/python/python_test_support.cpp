// The stand-in API node and the scripting fixture.

#include "python_test_support.h"

#include "qm/core/context.h"
#include "qm/core/log.h"

#include <cstdlib>
#include <thread>

namespace qm::test {

// The node is attached last, when the builder is ready, because handle needs the builder as soon
// as a request arrives. It receives this as its context, so the object must stay at one address
// while attached.
StandInApi::StandInApi() {
    msgnode_init(m_node);
    msgbuilder_init(m_builder);
    msgnode_set_name(m_node.id, string_make("api"));
    msgnode_attach(m_node, &StandInApi::handle, this);
}

// Detaching comes first, so that no request reaches handle while the name and the builder are
// being taken down.
StandInApi::~StandInApi() {
    msgnode_detach(m_node);
    msgnode_set_name(m_node.id, empty_string());
    msgbuilder_term(m_builder);
    msgnode_term(m_node);
}

void StandInApi::handle(msgnode_t& node, const msg_t* msg, void* userctx) {
    StandInApi& api = *static_cast<StandInApi*>(userctx);
    if (msg_type(msg) != MSGTYPE_Request) return;
    string_t text{};
    const msgdata_t* cursor = nullptr;
    // A request without data or without the text field gets a nack, so its sender is not left
    // waiting.
    if (!msg_data(msg) || !msgdata_find_str_ref(msg_data(msg), &cursor, PYTHONFIELD_JSONContent, text)) {
        msgnode_send_nack(node, msg, nullptr);
        return;
    }
    const std::string request = string_cstr(text);
    // Counting instead of answering lets a test watch held() to learn that a script's request has
    // arrived.
    if (request == "hold") {
        api.m_held++;
        return;
    }
    if (request == "nack") {
        msgnode_send_nack(node, msg, nullptr);
        return;
    }
    // "emit 3" sends {"n": 0}, {"n": 1} and {"n": 2}, then falls through to the ordinary reply
    // "reply:emit 3". A count that is no number reads as 0, which leaves just the reply.
    if (request.rfind("emit ", 0) == 0) {
        const int count = std::atoi(request.c_str() + 5);
        for (int i = 0; i < count; ++i) {
            // The lock spans building and sending, so the event is sent before the builder can be
            // used again.
            msgbuilder_lock(api.m_builder);
            msg_t* event = nullptr;
            const std::string content = "{\"n\": " + std::to_string(i) + "}";
            if (msgbuilder_begin(api.m_builder, PYTHONMSG_APIEvent, MSGDATATYPE_Object) &&
                msgbuilder_add_str(api.m_builder, PYTHONFIELD_JSONContent, string_make(content.c_str())) &&
                msgbuilder_end(api.m_builder, &event))
                msgnode_send_event(node, event);
            msgbuilder_unlock(api.m_builder);
        }
    }
    msgbuilder_lock(api.m_builder);
    msg_t* reply = nullptr;
    const std::string content = "reply:" + request;
    if (msgbuilder_begin(api.m_builder, PYTHONMSG_APICommand, MSGDATATYPE_Object) &&
        msgbuilder_add_str(api.m_builder, PYTHONFIELD_JSONContent, string_make(content.c_str())) &&
        msgbuilder_end(api.m_builder, &reply))
        msgnode_send_ack(node, msg, reply);
    msgbuilder_unlock(api.m_builder);
}

Texts::Texts(const std::vector<std::string>& texts) {
    stringarray_init(*this);
    for (const std::string& text : texts)
        stringarray_append(*this, string_make(text.c_str()));
}

Texts::~Texts() {
    stringarray_term(*this);
}

void PythonTest::SetUpTestSuite() {
    // Started once per process, outside the tests' block counts.
    context_init();
    // Passing true starts the interpreter, which outlives this object and this context: SetUp and
    // the runs pass false and expect it to be usable.
    PythonInterp interp(true);
    context_term();
}

void PythonTest::SetUp() {
    CoreTest::SetUp();
    ASSERT_TRUE(PythonInterp(false).isUsable());
}

ScriptRun PythonTest::run(const std::string& text, const std::vector<std::string>& args,
                          const std::vector<std::string>& params, const std::string& file) {
    EXPECT_TRUE(m_dir.write(file, text));
    return runPath(m_dir.file(file), args, params);
}

ScriptRun PythonTest::runPath(const std::string& path, const std::vector<std::string>& args,
                              const std::vector<std::string>& params) {
    ScriptRun out;
    LogCapture log(LOGCATEGORY_Script);
    Texts argv(args);
    Texts locals(params);
    // The lambda captures locals by reference, which holds because the thread is joined before
    // they go out of scope.
    std::thread runner([&] {
        context_init();
        {
            StandInApi api;
            PythonInterp interp(false);
            // An id of 0 stands for having no API node.
            interp.setApiNode(m_withApi ? api.id() : 0);
            string_t result{};
            out.ok = interp.runScript(string_make(path.c_str()), argv, locals, result);
            // The text is copied out before string_term releases it.
            out.result = string_cstr(result);
            string_term(result);
        }
        context_term();
    });
    runner.join();
    out.info = log.messages(LOGLEVEL_Info);
    out.errors = log.messages(LOGLEVEL_Error);
    out.warnings = log.messages(LOGLEVEL_Warning);
    out.log = log.text();
    return out;
}

} // namespace qm::test
