// The API: JSON requests in, one JSON reply out for each, events out as JSON.

#include "qm/app/app_api.h"

#include "qm/app/app_api_external.h"
#include "qm/app/app_context.h"
#include "qm/app/app_logic.h"
#include "qm/app/app_options.h"
#include "qm/core/channel.h"
#include "qm/core/config.h"
#include "qm/core/context.h"
#include "qm/core/file.h"
#include "qm/core/log.h"
#include "qm/core/logtext.h"
#include "qm/core/msgjson.h"
#include "qm/core/msgnames.h"
#include "qm/grid/grid.h"
#include "qm/schema/schema_context.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstring>

namespace qm {

namespace {

// Turns JSON text into grid messages and messages back into JSON, for an outside client and for
// scripts. A request becomes a tracked task that is either answered on the spot or sent to the
// grid; the grid's reply finds its task again by the task's mapping number and leaves through
// sendReply, which picks the outside or the script route. Events relayed by the grid are converted
// once and then published, sent to scripts or held back. attach must run before requests can reach
// the grid, and shutdown answers whatever is still waiting before it detaches the node.
constexpr u16 k_msg_network_ping = 2001;
// Events with this id are published to the outside only when the options ask for them; script
// subscribers get them regardless.
constexpr u16 k_msg_liveview_updated = 2030;
// Replies to this id are logged by their first five members only; the client still gets the whole
// text.
constexpr u16 k_msg_synchronise = 2032;

const string_t k_api_node_name = QM_STATIC_STRING("api");
// Used twice in attach, to add the grid node and to connect it to m_node, so both calls must keep
// the same address.
const string_t k_gnode_address = QM_STATIC_STRING("api");
const string_t k_gnode_name = QM_STATIC_STRING("API");
// The five member names of the reply built when there is no grid message to convert.
const string_t k_key_type = QM_STATIC_STRING("msg_type");
const string_t k_key_id = QM_STATIC_STRING("msg_id");
const string_t k_key_seq_num = QM_STATIC_STRING("msg_seq_num");
const string_t k_key_user_id = QM_STATIC_STRING("msg_user_id");
const string_t k_key_result = QM_STATIC_STRING("msg_result");
const string_t k_reply = QM_STATIC_STRING("Reply");

// The Str field `field` of the message's root; false when absent or not a text.
bool find_str(const msg_t* msg, u16 field, string_t& out) {
    const msgdata_t* root = msg_data(msg);
    if (!root) return false;
    const msgdata_t* cursor = nullptr;
    return msgdata_find_str_ref(root, &cursor, field, out);
}

// The settings the program reads (their entries may be made whatever else was set before).
constexpr const char* PROGRAM_CONFIG_KEYS[] = {
    "qmcamera.transport_backend", "qmcamera.num_test_devices",    "qmcamera.test_photo_path",
    "qmcamera.test_serial_tag",   "qmcamera.usb_transfer_size",   "qmcamera.usb_async_transfers",
    "qmcamera.cache_images",      "qmimage.max_texture_size",     "qmtarnwell.texture_agelimit",
    "qmtarnwell.texture_loadlimit", "qm.resource_cache",
};

// Compares whole keys, so a key that merely begins like a known one does not count as the
// program's own.
bool is_program_config_key(const string_t& key) {
    return std::any_of(std::begin(PROGRAM_CONFIG_KEYS), std::end(PROGRAM_CONFIG_KEYS),
                       [&key](const char* known) { return string_eq(key, String(known)); });
}

// Why SetConfig may not set the key, or null when it may: a key with an entry already, one of the
// program's settings, or a new key of bounded length while there is room for another entry.
const char* config_key_refusal(const string_t& key) {
    String existing;
    // Tested first, so the two limits below apply to new foreign keys only: an existing key can
    // still be changed when the table is full.
    if (config_peek(key, existing) || is_program_config_key(key)) return nullptr;
    // A key of exactly API_MAX_CONFIG_KEY_LENGTH still passes. The count test below is stricter:
    // with API_MAX_CONFIG_KEYS entries present the next new key is refused, so the last one
    // accepted is the one that brings the count up to the limit.
    if (string_length(key) > API_MAX_CONFIG_KEY_LENGTH) return "set config refused: the key is too long";
    if (config_num_keys() >= API_MAX_CONFIG_KEYS) return "set config refused: no room for another key";
    return nullptr;
}

} // namespace

Api::Api() {
    msgnode_init(m_node);
    msgbuilder_init(m_requestBuilder);
    msgbuilder_init(m_replyBuilder);
    jsonwriter_init(m_writer);
}

Api::~Api() {
    // Must come before the terminations below: shutdown still answers waiting requests, which
    // takes the writer, the reply builder and the node.
    shutdown();
    QM_ASSERT(m_gnode == nullptr);
    msgnode_term(m_node);
    msgbuilder_term(m_requestBuilder);
    msgbuilder_term(m_replyBuilder);
    jsonwriter_term(m_writer);
    tasktracker_term(m_tasks);
}

// ---- life cycle ----

void Api::attach(grid_t& grid, ExternalApi* external, const Options& options) {
    // A second attach without a shutdown between asserts and otherwise changes nothing, so the
    // first grid, endpoint and options stay in force. The grid, the endpoint and the options are
    // kept as pointers and must outlive their use here.
    QM_ASSERT(!m_attached);
    if (m_attached) return;
    m_grid = &grid;
    m_external = external;
    m_options = &options;
    msgnode_set_name(m_node.id, k_api_node_name);
    // When this fails m_grid is set but m_attached stays false; handleRequest tests both, so
    // requests bound for the grid are then answered with a failure instead of being sent.
    if (!msgnode_attach(m_node, &Api::handleMessage, this)) return;
    m_attached = true;
    // The relayed events arrive in handleMessage as MSGTYPE_Event and go on to sendEvent.
    msgnode_subscribe(m_node, msgnode_id(grid.relayevent));
    if (!m_gnode) {
        m_gnode = grid_add_manual_node(grid, k_gnode_address, k_gnode_name);
        // The object stays attached without a grid node: requests are still sent through m_node,
        // but no relay node is set and sendEvent counts no bytes.
        if (!m_gnode) return;
    }
    grid_set_relay_node(grid, m_gnode);
    grid_node_connect(grid, m_gnode, k_gnode_address, m_node.id, nullptr, nullptr, nullptr);
}

// Works in a fixed order: grid node off, waiting requests answered, message node detached. Script
// replies go out through m_node and need m_attached, so detaching earlier would leave those
// scripts without an answer. The destructor calls this again; by then each step finds its work
// done and is skipped.
void Api::shutdown() {
    if (m_gnode && m_grid) grid_node_disconnect(*m_grid, m_gnode);
    m_gnode = nullptr;

    const u64 pending = array_size(m_tasks.tasks);
    if (pending > 0) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Script, "discarding %llu API requests",
                   static_cast<unsigned long long>(pending));
        // In id order: the tracker keeps its tasks sorted; they are freed once all are answered.
        for (u64 i = 0; i < array_size(m_tasks.tasks); ++i) {
            apitask_ptr task = array_get(m_tasks.tasks, i);
            // Cancelled before the reply is built, because sendReply reads the result from the
            // task. The null reply selects the five-member form.
            task_cancel(task);
            sendReply(task, nullptr);
        }
        // Takes the front task until none is left, so it relies on a discard removing a cancelled
        // task from the array.
        while (!array_is_empty(m_tasks.tasks))
            tasktracker_discard(m_tasks, array_get(m_tasks.tasks, 0));
    }

    if (m_attached) {
        // The subscription is dropped while the node is still attached.
        if (m_grid) msgnode_unsubscribe(m_node, msgnode_id(m_grid->relayevent));
        msgnode_detach(m_node);
        m_attached = false;
    }
}

// ---- requests ----

bool Api::handleExternalRequest(const string_t& text, bool isExternal) {
    return handleRequest(text, nullptr, isExternal);
}

// Returns false only when no reply was or will be sent: text that is no usable request, or no task
// to be had. Once a task exists the result is true even if the request fails, since the failure
// then travels in the reply's msg_result. handleScriptRequest depends on this to answer each
// script request once.
bool Api::handleRequest(const string_t& text, const msg_t* request, bool isExternal) {
    JsonDocument document;
    // One JSON object: plain text, a number or an array is no request, nor is a text of more values
    // than any request holds.
    if (!json_parse(document, text, API_MAX_REQUEST_VALUES) ||
        json_type(json_root(document)) != JSONTYPE_Object) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Script, "received invalid API request:\n%s",
                   loggable(text).c_str());
        return false;
    }
    // The message is built in this builder and used until the unlock near the end, so each early
    // return must unlock it too. sendReply, which can run inside this span, uses m_replyBuilder
    // instead and leaves the request intact.
    msgbuilder_lock(m_requestBuilder);
    msg_t* msg = msg_from_json(m_requestBuilder, document);
    if (!msg) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Script, "received invalid API request:\n%s",
                   loggable(text).c_str());
        msgbuilder_unlock(m_requestBuilder);
        return false;
    }
    // The client's text is shown as other outside text is: escaped and cut.
    if (msg_id(msg) == k_msg_network_ping) {
        // The flag stays on the message when it goes to the grid.
        msg->flags = MSGFLAG_Untracked;
        log_printf(LOGLEVEL_Trace, LOGCATEGORY_Script, "received API request:\n%s", loggable(text).c_str());
    } else {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Script, "received API request:\n%s", loggable(text).c_str());
    }

    apitask_ptr task = tasktracker_new(m_tasks);
    if (!task) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Script, "failed to create API request");
        msgbuilder_unlock(m_requestBuilder);
        return false;
    }
    apitask_t* payload = task_obj(task);
    payload->is_external = isExternal;
    payload->msg_id = msg_id(msg);
    payload->seq_num = msg_seq_num(msg);
    payload->user_id = msg_user_id(msg);
    // Taken only once the request has a task, and handed back to the endpoint with the reply so
    // that it can match the two. Script requests carry 0.
    payload->endpoint_request = isExternal && m_external ? m_external->requestIn() : 0;
    // A copy, because the answer may be sent from handleReply long after this call has returned,
    // and sendReply needs the script's request to address its ack.
    if (request) std::memcpy(&payload->request, request, sizeof(msg_t));

    // The ids of api_own_requests are answered here only when the message is of type Request; with
    // another type they go the way of the grid.
    const bool isRequest = msg_type(msg) == MSGTYPE_Request;
    const u16 id = msg_id(msg);
    if (id == 0) {
        // The request names no known message: answered here with the client's numbers; the grid
        // never sees it.
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Script, "API request names no known message:\n%s",
                   loggable(text).c_str());
        task->result = false;
        finishLocal(task);
    } else if (isRequest && std::ranges::count(api_own_requests(), id) > 0) {
        // Only a failure is written; finishLocal then sends the reply, so answerItself must not
        // send one of its own.
        if (!answerItself(id, msg)) task->result = false;
        finishLocal(task);
    } else {
        // The mapping travels as the request's user id and comes back in the reply, where
        // handleReply looks the task up by it. The client's own user id waits in the payload
        // meanwhile.
        const bool sent = m_grid && m_attached &&
                          msgnode_send_request(m_node, msgnode_id(m_grid->msgnode), task->mapping, msg);
        if (!sent) {
            task->result = false;
            finishLocal(task);
        }
    }
    msgbuilder_unlock(m_requestBuilder);
    tasktracker_discard(m_tasks, task);
    return true;
}

// Must agree with the switch in answerItself: an id listed here without a case there is answered
// with a failure, and a case whose id is not listed is never reached.
const std::vector<u16>& api_own_requests() {
    static const std::vector<u16> requests{APIMSG_SetConfig, APIMSG_Shutdown, APIMSG_SetActiveCamera};
    return requests;
}

bool Api::answerItself(u16 id, const msg_t* msg) {
    switch (id) {
    case APIMSG_SetConfig:
        return setConfig(msg);
    case APIMSG_Shutdown:
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "request to shutdown application");
        // Qt's exit only tells the event loop to end and then returns, so the client's reply still
        // goes out through finishLocal.
        QCoreApplication::exit(0);
        return true;
    case APIMSG_SetActiveCamera:
        return setActiveCamera(msg);
    default:
        return false;
    }
}

// Passes false for "nack" because the outcome is already in task->result. With no grid message to
// convert, the client gets the five-member reply. Example: a SetConfig with sequence number 7 and
// user id 3 but no value is answered with msg_seq_num 7, msg_user_id 3 and msg_result false.
void Api::finishLocal(apitask_ptr task) {
    if (task_decr(task, false)) sendReply(task, nullptr);
}

bool Api::setConfig(const msg_t* msg) {
    string_t key{};
    string_t value{};
    // Both fields must be present, so a request without a value changes nothing rather than
    // emptying the setting.
    if (!find_str(msg, APIFIELD_ConfigKey, key) || !find_str(msg, APIFIELD_ConfigValue, value)) return false;
    if (const char* refusal = config_key_refusal(key)) {
        // The throttle limits the log lines only; each refused request still gets its failure
        // reply.
        if (logthrottle_pass(m_configRefusals, std::string_view("api"), LOGCATEGORY_App, refusal))
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "%s: %s", refusal, loggable(key).c_str());
        return false;
    }
    Config config;
    if (!config.bind(key, empty_string())) return false;
    config.setValue(value);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "set config[%s]: %s", loggable(key).c_str(),
               loggable(value).c_str());
    return true;
}

bool Api::setActiveCamera(const msg_t* msg) {
    string_t key{};
    if (!find_str(msg, APIFIELD_CameraKey, key)) return false;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "request to set active camera: %s", loggable(key).c_str());
    // Only the windowed application has an active camera.
    if (!m_selectCamera) return false;
    const CameraId camera = SchemaContext().findCameraIdByUuid(key);
    // An id of 0 or below means that no camera has this key; the selector is not called then.
    if (camera.value <= 0) return false;
    return m_selectCamera(camera);
}

// The node's callback, with the Api given at attach as userctx. Requests come from scripts,
// replies from the grid, events from the relay subscription.
void Api::handleMessage(msgnode_t&, const msg_t* msg, void* userctx) {
    QM_ASSERT(userctx != nullptr);
    if (!userctx) return;
    Api& api = *static_cast<Api*>(userctx);
    switch (msg_type(msg)) {
    case MSGTYPE_Request:
        api.handleScriptRequest(api.m_node, msg);
        break;
    case MSGTYPE_Reply:
        api.handleReply(msg);
        break;
    case MSGTYPE_Event:
        api.sendEvent(msg);
        break;
    default:
        QM_ASSERT_FAIL("false");
        break;
    }
}

// A false from handleRequest means nobody has answered, so the nack is sent here, as it is for any
// request other than an APICommand with JSON content. After a true the answer comes from
// sendReply, perhaps later.
void Api::handleScriptRequest(msgnode_t& node, const msg_t* msg) {
    string_t text{};
    const bool isCommand = msg_data(msg) != nullptr && msg_id(msg) == APIMSG_APICommand &&
                           find_str(msg, APIFIELD_JSONContent, text);
    if (isCommand && handleRequest(text, msg, false)) return;
    msgnode_send_nack(node, msg, nullptr);
}

void Api::handleReply(const msg_t* msg) {
    // Replies from other nodes, such as the script node's answer to runScript, belong to no task.
    if (!m_grid || msg_src(msg) != msgnode_id(m_grid->msgnode)) return;
    const u32 mapping = msg_user_id(msg);
    // 0 is the mapping runScript passes for a request without a task.
    if (mapping == 0) return;
    // A reply whose task is gone (answered, or discarded at shutdown) is ignored.
    u64 index = 0;
    if (!m_tasks.tasks.is_sorted || !array_find(m_tasks.tasks, mapping, &index)) return;
    apitask_ptr task = array_get(m_tasks.tasks, index);
    // The reply goes out only when task_decr reports the task finished. The discard has to follow
    // sendReply, which still reads the payload.
    if (task_decr(task, msg_is_nack(msg))) {
        sendReply(task, msg);
        tasktracker_discard(m_tasks, task);
    }
}

// Builds the text first and then sends it, outside or to the script. The writer stays locked until
// the text has been handed on, since both forms of the reply are written with it.
void Api::sendReply(apitask_ptr task, const msg_t* reply) {
    QM_ASSERT(task != nullptr);
    if (!task) return;
    const apitask_t& payload = *task_obj(task);
    const bool result = task_result(task);

    jsonwriter_lock(m_writer);
    string_t text{};
    if (reply) {
        // The grid's reply, carrying the client's numbers in place of the internal ones.
        msgbuilder_lock(m_replyBuilder);
        msg_t* copy = nullptr;
        // The numbers are changed on a copy because the grid's reply is const and not this
        // object's to alter.
        if (msgbuilder_add_msg(m_replyBuilder, reply, &copy) && copy) {
            copy->seq_num = payload.seq_num;
            copy->user_id = payload.user_id;
            // The flag is only ever added, so a reply that is a nack already stays one.
            if (!result) copy->flags |= MSGFLAG_Nack;
            text = msg_to_json(m_writer, copy, true);
        }
        msgbuilder_unlock(m_replyBuilder);
    }
    if (!reply || string_is_empty(text)) {
        // The five-member reply (also when the grid's reply could not be converted: the client still
        // gets its answer).
        if (reply) jsonwriter_lock(m_writer);
        jsonblock_t root;
        // The chain stops at the first member that fails, and the text is then empty; it is still
        // passed on below.
        const bool ok = jsonwriter_begin(m_writer, JSONTYPE_Object, root, true) &&
                        jsonwriter_add_string_field(m_writer, k_key_type, k_reply) &&
                        jsonwriter_add_string_field(m_writer, k_key_id, msg_id_name(payload.msg_id)) &&
                        jsonwriter_add_int_field(m_writer, k_key_seq_num, payload.seq_num) &&
                        jsonwriter_add_int_field(m_writer, k_key_user_id, payload.user_id) &&
                        jsonwriter_add_bool_field(m_writer, k_key_result, result);
        text = ok ? jsonwriter_end(m_writer) : empty_string();
    }

    if (payload.msg_id == k_msg_network_ping) {
        log_printf(LOGLEVEL_Trace, LOGCATEGORY_Script, "sending API reply:\n%s", string_cstr(text));
    } else if (payload.msg_id == k_msg_synchronise) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Script,
                   "sending API reply:\n{\n  \"msg_type\": \"Reply\",\n  \"msg_id\": \"Synchronise\",\n  "
                   "\"msg_seq_num\": %u,\n  \"msg_user_id\": %u,\n  \"msg_result\": %s ...",
                   payload.seq_num, payload.user_id, result ? "true" : "false");
    } else {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Script, "sending API reply:\n%s", string_cstr(text));
    }

    if (payload.is_external) {
        if (m_external) m_external->sendReply(text, payload.endpoint_request);
    } else {
        msgbuilder_lock(m_replyBuilder);
        msg_t* command = nullptr;
        const bool built = msgbuilder_begin(m_replyBuilder, APIMSG_APICommand, MSGDATATYPE_Object) &&
                           msgbuilder_add_str(m_replyBuilder, APIFIELD_JSONContent, text) &&
                           msgbuilder_end(m_replyBuilder, &command) && command;
        // An ack even when the client's request failed: the script reads the failure from
        // msg_result in the text. The nack below covers only an envelope that could not be built
        // or sent.
        const bool sent = built && m_attached && msgnode_send_ack(m_node, &payload.request, command);
        msgbuilder_unlock(m_replyBuilder);
        if (!sent && m_attached) msgnode_send_nack(m_node, &payload.request, nullptr);
    }
    jsonwriter_unlock(m_writer);
}

void Api::sendEvent(const msg_t* msg) {
    const bool liveview = msg_id(msg) == k_msg_liveview_updated;
    // Both targets are settled before the conversion, so an event nobody takes costs no JSON.
    // Without options, live view events are not published.
    const bool publish =
        m_external && m_external->isOpen() && (!liveview || (m_options && m_options->apiLiveviewConsumer));
    const bool toScripts = !array_is_empty(msgnode_subscribers(m_node));
    if (!publish && !toScripts) return;

    jsonwriter_lock(m_writer);
    const string_t& text = msg_to_json(m_writer, msg, false);
    if (string_is_empty(text)) {
        jsonwriter_unlock(m_writer);
        return;
    }
    // Counted once per event, however many receivers it has, and at conversion, so held events
    // count before they are delivered.
    if (m_gnode) m_gnode->bytes_sent += u32(string_length(text));
    if (!(msg_flags(msg) & MSGFLAG_Untracked))
        log_printf(LOGLEVEL_Trace, LOGCATEGORY_Script, "sending API event:\n%s", string_cstr(text));
    // A held event keeps its own copy of the text, because the writer is used again for the next
    // message, and keeps the targets chosen now: a subscriber that arrives during the hold does
    // not get it.
    if (m_holds > 0)
        m_heldEvents.push_back(
            HeldEvent{std::string(string_cstr(text), string_length(text)), publish, toScripts});
    else
        deliverEvent(text, publish, toScripts);
    jsonwriter_unlock(m_writer);
}

void Api::deliverEvent(const string_t& text, bool publish, bool toScripts) {
    if (publish && m_external) m_external->publish(text);
    // Tested again here because a held event may be delivered after the node was detached.
    if (toScripts && m_attached) {
        msgbuilder_lock(m_replyBuilder);
        msg_t* event = nullptr;
        // The send stands last in the condition, so the body runs only for an event that was built
        // and then not taken; a failed build is not counted as dropped.
        if (msgbuilder_begin(m_replyBuilder, APIMSG_APIEvent, MSGDATATYPE_Object) &&
            msgbuilder_add_str(m_replyBuilder, APIFIELD_JSONContent, text) &&
            msgbuilder_end(m_replyBuilder, &event) && event &&
            !msgnode_send_event(m_node, event, CHANNELFLAG_NoWait)) {
            // The script thread reads its channel only while the script asks for a reply or an
            // event: a script that sleeps must not hold up this thread on every event. Its full
            // channel drops the event at once, and does not grow for it.
            m_scriptEventsDropped++;
            if (logthrottle_pass(m_scriptDrops, std::string_view("script"), LOGCATEGORY_Script,
                                 "script events dropped"))
                log_print(LOGLEVEL_Warning, LOGCATEGORY_Script,
                          "script events dropped: the script is not taking them as they come");
        }
        msgbuilder_unlock(m_replyBuilder);
    }
}

// Holds nest: each call needs its own releaseEvents before events flow again.
void Api::holdEvents() {
    ++m_holds;
}

void Api::releaseEvents() {
    QM_ASSERT_AS(m_holds > 0, "m_holds > 0");
    // Example: after two holds the first release takes m_holds from 2 to 1 and returns; the second
    // takes it from 1 to 0 and delivers.
    if (m_holds <= 0 || --m_holds > 0) return;
    // Events a delivery sets off are held no more: they go out after these, in order.
    std::vector<HeldEvent> held;
    // Swapped out so that a delivery which starts a new hold adds to m_heldEvents and not to the
    // list being walked.
    held.swap(m_heldEvents);
    for (const HeldEvent& event : held)
        deliverEvent(String(event.text.c_str(), event.text.size()), event.publish, event.toScripts);
}

void Api::runScript(const string_t& path) {
    // Checked before anything is started, so a wrong path starts no script thread.
    if (!filesys_exists(path)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Script, "script file does not exist: %s",
                   loggable(path).c_str());
        return;
    }
    const u32 scriptNode =
        m_startScript ? m_startScript() : msgnode_id(AppContext().logic().startPythonThread());
    msgbuilder_lock(m_requestBuilder);
    msg_t* request = nullptr;
    // The thread must be started first, as its node id is the address of this request. An id of 0
    // means there is no node to send to and ends in the error below.
    const bool sent = msgbuilder_begin(m_requestBuilder, APIMSG_RunScript, MSGDATATYPE_Object) &&
                      msgbuilder_add_str(m_requestBuilder, APIFIELD_Script, path) &&
                      msgbuilder_end(m_requestBuilder, &request) && request && m_attached &&
                      scriptNode != 0 && msgnode_send_request(m_node, scriptNode, 0, request);
    msgbuilder_unlock(m_requestBuilder);
    if (!sent) log_printf(LOGLEVEL_Error, LOGCATEGORY_Script, "failed to start script execution");
}

// While no selector is set, SetActiveCamera is answered with a failure.
void Api::setCameraSelector(apicameraselect_fn select) {
    m_selectCamera = std::move(select);
}

// Without a starter, runScript starts the Python thread through the application's logic.
void Api::setScriptStarter(apiscriptstart_fn start) {
    m_startScript = std::move(start);
}

// Counts the tasks still in the tracker, the same ones shutdown would cancel and answer.
u64 Api::numPending() const {
    return array_size(m_tasks.tasks);
}

} // namespace qm
