#pragma once
// The API: the one door through which JSON requests from outside the message system enter it.
// Request texts come from the external endpoint (ExternalApi) and from user scripts (an APICommand
// message carrying the text). SetConfig, Shutdown and SetActiveCamera are handled here; every other
// request goes to the grid's "grid" node with the task id as user id, and its reply goes back as
// JSON carrying the client's own "msg_seq_num" and "msg_user_id". Every event that reaches the
// "api" node is turned into JSON for the external publisher and for subscribed scripts.
// - One object, a member of the application context. Everything runs on the thread that runs the
//   application logic: the node is attached there and served by the tick; the endpoint calls in
//   from the same tick. No locks.
// - Every accepted request (handleRequest true) gets exactly one reply, success or failure; a
//   refused text gets none, and its caller answers.
// - The grid, the endpoint and the options given to attach are the caller's and must outlive the
//   attachment (until shutdown).

#include "qm/core/base.h"
#include "qm/core/json.h"
#include "qm/core/logtext.h"
#include "qm/core/msg.h"
#include "qm/core/msgnode.h"
#include "qm/core/string.h"
#include "qm/core/task.h"
#include "qm/schema/recordid.h"

#include <functional>
#include <string>
#include <vector>

namespace qm {

class ExternalApi;
class Options;
class grid_t;
struct gridnode_t;

// The most values (objects, arrays, members and elements, each one) a request text may hold. The
// largest request is a selection naming photos or cameras by key: a selection of every photo of a
// long day is well under a hundred thousand keys, a few megabytes of text. Every value read takes a
// node of some 150 bytes, twice over while the document is built, so a request at the bound takes
// some 80 MB; without it a frame of "[0,0,..." as long as the endpoint takes would take over ten
// gigabytes. A text holding more is refused as a text that is no JSON is.
constexpr u64 API_MAX_REQUEST_VALUES = u64(1) << 18;

// The message and field ids the API speaks besides the grid's.
enum ApiMsgId : u16 {
    APIMSG_SetConfig = 3000,
    APIMSG_Shutdown = 3003,
    APIMSG_SetActiveCamera = 3004,
    APIMSG_RunScript = 3400,
    APIMSG_APICommand = 3401,
    APIMSG_APIEvent = 3402,
};
enum ApiField : u16 {
    APIFIELD_CameraKey = 1017,
    APIFIELD_ConfigKey = 3000,
    APIFIELD_ConfigValue = 3001,
    APIFIELD_Script = 3400,
    APIFIELD_JSONContent = 3403,
};

// One request in flight (the payload of its task; copied as raw bytes).
struct apitask_t {
    bool is_external; // from the external endpoint; false: from a script
    u16 msg_id;       // the request's message id
    u32 seq_num;      // the client's "msg_seq_num"
    u32 user_id;      // the client's "msg_user_id"
    // The endpoint's number of the request (ExternalApi::requestIn when it arrived): the reply goes
    // out only while the endpoint still owes exactly that request. 0 for scripts.
    u32 endpoint_request;
    // Header of the APICommand message that carried a script's request (all zero for external
    // requests); the script's reply is addressed with it.
    msg_t request;
};
using apitask_ptr = task_t<apitask_t>*;

// SetConfig makes the entry of a key nobody set before, and every entry stays for the life of the
// process: a key of no setting the program reads is refused once this many keys have entries, or
// when it is longer than API_MAX_CONFIG_KEY_LENGTH bytes. The program's own settings are always taken.
constexpr u64 API_MAX_CONFIG_KEYS = 256;
constexpr u64 API_MAX_CONFIG_KEY_LENGTH = 128;

// The requests the API answers itself (SetConfig, Shutdown, SetActiveCamera); every other request
// goes to the grid.
const std::vector<u16>& api_own_requests();

// The windowed application's choice of the active camera (true when it was selected). Without one
// (the command-line node) SetActiveCamera fails.
using apicameraselect_fn = std::function<bool(CameraId camera)>;
// How runScript reaches the script thread: the id of its node, started when needed (0: it could
// not be started). Without one installed, the application logic's starter.
using apiscriptstart_fn = std::function<u32()>;

class Api {
public:
    // Builds the node ("api", a fresh id), both builders, the writer and the empty tracker.
    Api();
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;
    // Shuts down (when not done yet), then ends the node, builders, writer and tracker.
    virtual ~Api();

    // ---- life cycle (logic thread) ----

    // Once, after the grid was opened: names and attaches the node to the calling thread,
    // subscribes it to the grid's "relayevent" node, adds the grid node "api" (name "API"), makes it
    // the grid's relay node and connects it to this node. `external` (null: no endpoint) receives
    // the replies of external requests and the events; `options` gives "apiLiveviewConsumer".
    void attach(grid_t& grid, ExternalApi* external, const Options& options);
    // Disconnects the grid node, answers every pending request with a failure ("discarding %llu API
    // requests"), unsubscribes and detaches the node. Safe to call twice.
    void shutdown();

    // ---- requests ----

    // Accepts one JSON request text. True when a task was made for it (its reply, success or
    // failure, is then guaranteed); false when it was refused before that (not JSON, no message,
    // no task): nothing was replied and the caller answers. `request` is the header of the
    // APICommand message that carried a script's request, null for external ones.
    bool handleRequest(const string_t& text, const msg_t* request, bool isExternal);
    // The same without a request header; the endpoint calls it with isExternal true.
    bool handleExternalRequest(const string_t& text, bool isExternal);
    // The node's handler: requests (from scripts), replies (from the grid) and events.
    static void handleMessage(msgnode_t& node, const msg_t* msg, void* userctx);
    // An APICommand request from a script; anything else, or a refused text, gets a failure reply.
    void handleScriptRequest(msgnode_t& node, const msg_t* msg);
    // A reply to a forwarded request: only from the grid's node and for a pending task.
    void handleReply(const msg_t* msg);
    // Writes and sends a finished task's reply: `reply` (the grid's, carrying the client's numbers)
    // or, when null, the five-member reply.
    void sendReply(apitask_ptr task, const msg_t* reply);
    // Converts one event and hands it to the publisher (when open) and to subscribed scripts; while
    // events are held, it waits (converted) for their release. Neither ever waits for its reader: an
    // event a script's full channel cannot take is dropped and counted ("script events dropped",
    // one Warning a minute).
    void sendEvent(const msg_t* msg);
    // Holds the events sent from now on until the matching release, which hands them on in the
    // order they were sent. The logic thread holds them while its catalogue writes are one open
    // transaction, so that no one outside hears of a row before the catalogue shows it. Holds nest.
    void holdEvents();
    void releaseEvents();
    // Starts a script file on the script thread (the command line's -r); a missing file is logged.
    void runScript(const string_t& path);

    // Installed by the windowed application; cleared with an empty function.
    void setCameraSelector(apicameraselect_fn select);
    // Replaces the script thread's starter (tests); an empty function restores the logic's.
    void setScriptStarter(apiscriptstart_fn start);

    // ---- queries ----

    msgnode_t& node() { return m_node; }
    u32 nodeId() const { return m_node.id; }
    // The grid node "api"; null before attach and after shutdown.
    gridnode_t* gridNode() const { return m_gnode; }
    // Requests in flight.
    u64 numPending() const;
    // Events a script's full channel refused, since the start.
    u64 scriptEventsDropped() const { return m_scriptEventsDropped; }

private:
    // A task handled here (or failed before reaching the grid): its reply goes out now.
    void finishLocal(apitask_ptr task);
    // Carries out one of api_own_requests(); false when it failed.
    bool answerItself(u16 id, const msg_t* msg);
    bool setConfig(const msg_t* msg);
    bool setActiveCamera(const msg_t* msg);

    msgnode_t m_node{};
    gridnode_t* m_gnode = nullptr;
    msgbuilder_t m_requestBuilder{};
    msgbuilder_t m_replyBuilder{};
    jsonwriter_t m_writer{};
    tasktracker_t<apitask_t> m_tasks{};
    grid_t* m_grid = nullptr;
    ExternalApi* m_external = nullptr;
    const Options* m_options = nullptr;
    apicameraselect_fn m_selectCamera;
    apiscriptstart_fn m_startScript;
    bool m_attached = false;
    // SetConfig's refusals: one warning a minute is written.
    logthrottle_t m_configRefusals;
    // Events dropped for a script that does not read them: one warning a minute is written.
    logthrottle_t m_scriptDrops;
    u64 m_scriptEventsDropped = 0;
    // An event converted while events were held, and whom it goes to.
    struct HeldEvent {
        std::string text;
        bool publish;
        bool toScripts;
    };
    // Hands one converted event to the publisher and to the subscribed scripts.
    void deliverEvent(const string_t& text, bool publish, bool toScripts);
    std::vector<HeldEvent> m_heldEvents;
    int m_holds = 0;
};

// Holds the API's events for its lifetime (Api::holdEvents / releaseEvents).
class ApiEventHold {
public:
    explicit ApiEventHold(Api& api) : m_api(api) { m_api.holdEvents(); }
    ~ApiEventHold() { m_api.releaseEvents(); }
    ApiEventHold(const ApiEventHold&) = delete;
    ApiEventHold& operator=(const ApiEventHold&) = delete;

private:
    Api& m_api;
};

} // namespace qm
