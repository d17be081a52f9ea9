// The external API endpoint: a REP socket for requests, a publisher socket for events.

#include "qm/app/app_api_external.h"

#include "qm/app/app_api.h"
#include "qm/app/app_options.h"
#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/msg.h"
#include "qm/core/time.h"

#include <zmq.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace qm {

namespace {

const string_t k_error_reply =
    QM_STATIC_STRING("{ \"msg_type\": \"Reply\", \"msg_id\": 0, \"msg_seq_num\": 0, \"msg_result\": false }");

// The REP socket lingers this long at close, so a reply sent just before (the Shutdown reply) still
// leaves; the PUB socket drops what is pending.
constexpr int k_server_linger_ms = 100;
constexpr int k_publisher_linger_ms = 0;
// Events queued for one subscriber before ZeroMQ drops that subscriber's further events: every
// event of a 1000-camera round (about four per photo) a dozen times over, so a subscriber that keeps
// up never loses one.
constexpr int k_publisher_send_queue = 50000;
// Events that could not be sent are reported at most this often.
constexpr s64 k_drop_report_seconds = 60;
// Binding an endpoint whose socket was closed a moment ago: ZeroMQ releases the port in the
// background, so the bind is retried this many times, this far apart.
constexpr int k_rebind_attempts = 50;
constexpr int k_rebind_pause_ms = 2;
static_assert(API_MAX_REQUEST_BYTES > MSGDATA_MAX_BYTES, "a request as long as the largest message is taken");

struct sockettexts_t {
    const char* open_failed;
    const char* bind_failed;
    const char* opened;
};
const sockettexts_t k_server_texts = {"failed to open External API server socket: %s",
                                      "failed to bind External API server socket: %s",
                                      "opened External API req/rep server on:  %s"};
const sockettexts_t k_publisher_texts = {"failed to open External API publisher socket: %s",
                                         "failed to bind External API publisher socket: %s",
                                         "opened External API event publisher on: %s"};

} // namespace

bool api_endpoint_is_valid(const char* endpoint) {
    const std::string text = endpoint ? endpoint : "";
    for (const char* scheme : {"ipc://", "inproc://"}) {
        const size_t length = std::strlen(scheme);
        if (text.compare(0, length, scheme) == 0) return text.size() > length;
    }
    if (text.compare(0, 6, "tcp://") != 0) return false;
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon <= 6) return false;
    const std::string port = text.substr(colon + 1);
    if (port == "*") return true;
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    const int number = std::atoi(port.c_str());
    return number >= 1 && number <= 65535;
}

ExternalApi::ExternalApi() = default;

ExternalApi::~ExternalApi() {
    close();
}

const string_t& ExternalApi::errorReply() {
    return k_error_reply;
}

void ExternalApi::setup(Api* api, const Options* options, void* zmqContext) {
    m_api = api;
    m_options = options;
    m_context = zmqContext;
}

// ---- options ----

void ExternalApi::apply() {
    QM_ASSERT(m_options != nullptr);
    if (!m_options) return;
    const bool enable = m_options->enableAPI;
    if (enable && !m_isEnabled) {
        m_isEnabled = true;
        if (m_context)
            m_isOpen = true;
        else
            log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to open External API");
    } else if (!enable && m_isEnabled) {
        m_isEnabled = false;
        close();
    }
    if (!m_isOpen) return;
    if (string_ne(m_publisherEndpoint, m_options->apiPublisherEndpoint)) {
        m_publisherEndpoint = m_options->apiPublisherEndpoint;
        openPublisher(m_publisherEndpoint);
    }
    if (string_ne(m_serverEndpoint, m_options->apiServerEndpoint)) {
        m_serverEndpoint = m_options->apiServerEndpoint;
        openServer(m_serverEndpoint);
    }
}

// ---- sockets ----

void* ExternalApi::openSocket(int type, const string_t& endpoint, bool isServer) {
    const sockettexts_t& texts = isServer ? k_server_texts : k_publisher_texts;
    void* socket = zmq_socket(m_context, type);
    if (!socket) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, texts.open_failed, zmq_strerror(zmq_errno()));
        return nullptr;
    }
    const int linger = isServer ? k_server_linger_ms : k_publisher_linger_ms;
    const int rc = zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof(linger));
    if (rc != 0)
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "failed to set linger socket option: %d %s", rc,
                   zmq_strerror(zmq_errno()));
    // A client cannot make this node hold a frame longer than any request: ZeroMQ ends that client's
    // connection as the frame is announced.
    if (isServer) {
        const int64_t maxSize = API_MAX_REQUEST_BYTES;
        if (zmq_setsockopt(socket, ZMQ_MAXMSGSIZE, &maxSize, sizeof(maxSize)) != 0)
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "failed to set message size socket option: %d %s",
                       zmq_errno(), zmq_strerror(zmq_errno()));
    }
    if (!isServer) setPublisherOptions(socket);

    const String& closed = isServer ? m_closedServerEndpoint : m_closedPublisherEndpoint;
    const int attempts = string_eq(closed, endpoint) ? k_rebind_attempts : 1;
    int bound = -1;
    const char* reason = "the endpoint is not tcp://address:port (port 1 to 65535 or *), ipc://path or inproc://name";
    if (api_endpoint_is_valid(string_cstr(endpoint))) {
        for (int attempt = 0; attempt < attempts && bound != 0; ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(k_rebind_pause_ms));
            bound = zmq_bind(socket, string_cstr(endpoint));
            if (bound != 0 && zmq_errno() != EADDRINUSE) break;
        }
        if (bound != 0) reason = zmq_strerror(zmq_errno());
    }
    if (bound != 0) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, texts.bind_failed, reason);
        ++m_bindFailures;
        string_format(m_lastBindFailure, "%s: %s", string_cstr(endpoint), reason);
        return socket;
    }
    // The address actually listened on (a "*" port is given its number here).
    char listening[256] = {};
    size_t size = sizeof(listening) - 1;
    const bool known = zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, listening, &size) == 0 && listening[0] != 0;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, texts.opened, known ? listening : string_cstr(endpoint));
    if (isServer) m_lastReadError = 0;
    return socket;
}

void ExternalApi::openServer(const string_t& endpoint) {
    if (!m_context) return;
    closeServer();
    // An empty endpoint is the endpoint of a closed server: no socket.
    if (string_is_empty(endpoint)) return;
    m_serverSocket = openSocket(ZMQ_REP, endpoint, true);
    if (!m_serverSocket) return;
    m_serverSocketEndpoint = endpoint;
    // A new socket owes nothing: a reply still owed on the old one can never be sent.
    m_replyOut = m_requestIn;
}

void ExternalApi::openPublisher(const string_t& endpoint) {
    if (!m_context) return;
    closePublisher();
    if (string_is_empty(endpoint)) return;
    m_publisherSocket = openSocket(ZMQ_PUB, endpoint, false);
    if (m_publisherSocket) m_publisherSocketEndpoint = endpoint;
}

void ExternalApi::closeServer() {
    if (!m_serverSocket) return;
    zmq_close(m_serverSocket);
    m_serverSocket = nullptr;
    m_closedServerEndpoint = m_serverSocketEndpoint;
    m_serverSocketEndpoint = "";
}

void ExternalApi::closePublisher() {
    if (!m_publisherSocket) return;
    zmq_close(m_publisherSocket);
    m_publisherSocket = nullptr;
    m_closedPublisherEndpoint = m_publisherSocketEndpoint;
    m_publisherSocketEndpoint = "";
}

void ExternalApi::close() {
    closeServer();
    closePublisher();
    if (m_isOpen) log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "closed External API");
    m_isOpen = false;
    m_serverEndpoint = "";
    m_publisherEndpoint = "";
}

bool ExternalApi::pollItem(zmq_pollitem_t& item) const {
    if (!m_isOpen || !m_serverSocket) return false;
    item.socket = m_serverSocket;
    item.fd = 0;
    item.events = ZMQ_POLLIN;
    item.revents = 0;
    return true;
}

// ---- requests and replies ----

void ExternalApi::setPublisherOptions(void* socket) {
    // A subscriber whose queue is full loses its own events only: the others go on receiving.
    const int queue = k_publisher_send_queue;
    if (zmq_setsockopt(socket, ZMQ_SNDHWM, &queue, sizeof(queue)) != 0)
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "failed to set publisher socket options: %s",
                   zmq_strerror(zmq_errno()));
}

bool ExternalApi::update() {
    const bool served = serve();
    reportDroppedEvents();
    return served;
}

void ExternalApi::reportDroppedEvents() {
    if (m_dropsUnreported == 0) return;
    const u64 now = time_ticks();
    if (m_dropsReportedTicks != 0 &&
        time_from_ticks(now - m_dropsReportedTicks, TimeUnit::Seconds) < k_drop_report_seconds)
        return;
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "API events dropped: %u", m_dropsUnreported);
    m_dropsUnreported = 0;
    m_dropsReportedTicks = now;
}

bool ExternalApi::serve() {
    if (!m_isOpen || !m_serverSocket) return false;
    String text;
    bool received = false;
    bool any = false;
    for (;;) {
        const bool ok = receive(m_serverSocket, text, received);
        if (!ok && !received) break;
        any = true;
        const u32 request = m_requestIn;
        // A frame that could not be read whole, or that holds no bytes, is no request: it gets the
        // fixed error reply, so the REP rhythm goes on.
        const bool accepted =
            ok && string_not_empty(text) && m_api && m_api->handleExternalRequest(text, true);
        if (!accepted) sendReply(empty_string(), request);
        // A failed reply remade the socket; a forwarded request leaves its reply owed.
        if (!m_serverSocket) break;
    }
    return any;
}

bool ExternalApi::receive(void* socket, String& text, bool& received) {
    received = false;
    text = "";
    if (m_requestIn > m_replyOut) return false;
    zmq_msg_t message;
    if (zmq_msg_init(&message) != 0) return false;
    const int size = zmq_msg_recv(&message, socket, ZMQ_DONTWAIT);
    if (size >= 0) {
        // Every frame is a request the REP socket must answer, a zero-byte one too.
        m_lastReadError = 0;
        m_requestIn++;
        received = true;
        // A multi-part request is no request: its further frames are taken off and dropped.
        int more = 0;
        size_t moreSize = sizeof(more);
        bool ok = string_copy_cstrn(text, static_cast<const char*>(zmq_msg_data(&message)), u64(size));
        while (zmq_getsockopt(socket, ZMQ_RCVMORE, &more, &moreSize) == 0 && more) {
            ok = false;
            if (zmq_msg_recv(&message, socket, ZMQ_DONTWAIT) < 0) break;
        }
        zmq_msg_close(&message);
        return ok;
    }
    const int error = zmq_errno();
    zmq_msg_close(&message);
    if (error != 0 && error != EBADF && error != EAGAIN && u32(error) != m_lastReadError)
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "network read error: %s", zmq_strerror(error));
    m_lastReadError = u32(error);
    return false;
}

void ExternalApi::sendReply(const string_t& text, u32 request) {
    // Only the request the current socket owes is answered; a reply meant for a request received
    // on a socket closed or remade since has no one to go to.
    if (!m_serverSocket) return;
    if (request == 0 || request != m_requestIn || m_replyOut >= m_requestIn) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App,
                   "dropped External API reply: its request is no longer owed");
        return;
    }
    const string_t& reply = string_is_empty(text) ? k_error_reply : text;
    if (send(m_serverSocket, reply)) {
        m_replyOut++;
        return;
    }
    // A REP socket that failed to send stays waiting for that send and would never receive again:
    // it is made anew on the same endpoint.
    const String endpoint = m_serverSocketEndpoint;
    openServer(endpoint);
}

void ExternalApi::publish(const string_t& text) {
    if (!m_publisherSocket) return;
    // Never waits for a subscriber: one whose queue is full misses the event, the others get it.
    if (send(m_publisherSocket, text, ZMQ_DONTWAIT)) {
        m_eventsOut++;
        return;
    }
    // An event no subscriber got: counted here, reported by the tick's update (a burst gives one
    // line).
    m_eventsDropped++;
    m_dropsUnreported++;
}

bool ExternalApi::send(void* socket, const string_t& text, int flags) {
    QM_ASSERT(socket != nullptr);
    if (!socket) return false;
    zmq_msg_t message;
    const size_t length = size_t(string_length(text));
    if (zmq_msg_init_size(&message, length) != 0) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "failed to create External API message: %s",
                   zmq_strerror(zmq_errno()));
        return false;
    }
    if (zmq_msg_size(&message) < length) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "failed to allocate External API message: %s",
                   zmq_strerror(zmq_errno()));
        zmq_msg_close(&message);
        return false;
    }
    if (length > 0) std::memcpy(zmq_msg_data(&message), string_cstr(text), length);
    if (zmq_msg_send(&message, socket, flags) < 0) {
        // A socket that cannot take the message now is left to the caller, not logged every time.
        if (zmq_errno() == EAGAIN && (flags & ZMQ_DONTWAIT)) {
            zmq_msg_close(&message);
            return false;
        }
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "failed to send External API message: %s",
                   zmq_strerror(zmq_errno()));
        zmq_msg_close(&message);
        return false;
    }
    return true;
}

} // namespace qm
