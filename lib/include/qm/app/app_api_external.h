#pragma once
// The external API endpoint: other programs drive the application over ZeroMQ. A REP socket
// receives JSON request texts and returns one JSON reply text for each; a PUB socket publishes
// every event as a JSON text. One frame is the plain text of one JSON document (no NUL), at most
// API_MAX_REQUEST_BYTES long.
// - The publisher queues up to 50,000 events per subscriber and never blocks the tick: a subscriber
//   whose queue is full misses the events that find it full, and the others receive them. An event
//   that cannot be sent at all is dropped, counted, and reported in one Warning a minute ("API
//   events dropped: N", N the events dropped since the last such line).
// - It owns only the transport: each received text goes to Api::handleExternalRequest, which
//   answers through sendReply; the API hands every event text to publish.
// - It follows the options "enableAPI", "apiServerEndpoint" and "apiPublisherEndpoint"; the
//   sockets live in the node network service's ZeroMQ context, which must outlive them (close
//   before the network service ends).
// - Logic thread only (ZeroMQ sockets belong to one thread); receives never block the tick.
// - The REP rhythm is kept by two counters: no request is received while a reply is owed
//   (requestIn > replyOut). A reply names the request it answers; one meant for a request the
//   current socket no longer owes (the socket was closed, remade or rebound since) is dropped.

#include "qm/core/base.h"
#include "qm/core/string.h"

struct zmq_pollitem_t;

namespace qm {

class Api;
class Options;

// Whether ZeroMQ can listen on `endpoint` as written: "tcp://address:port" with a port from 1 to
// 65535 or "*", "ipc://path" or "inproc://name". ZeroMQ itself takes a port past 65535 modulo 65536.
bool api_endpoint_is_valid(const char* endpoint);

// The longest request frame the server socket takes: above the largest message the message system
// carries (a selection of every photo of a long day is a few megabytes of text). ZeroMQ refuses a
// longer frame as soon as it is announced and ends that client's connection; the others are served on.
constexpr s64 API_MAX_REQUEST_BYTES = s64(128) << 20;

class ExternalApi {
public:
    // Closed: everything false, empty, null or zero.
    ExternalApi();
    ExternalApi(const ExternalApi&) = delete;
    ExternalApi& operator=(const ExternalApi&) = delete;
    // Closes the sockets.
    virtual ~ExternalApi();

    // The API that answers the requests, the options followed and the ZeroMQ context the sockets
    // are made in (the network service's; null: the endpoint cannot open). Called once while the
    // application starts, before the first apply.
    void setup(Api* api, const Options* options, void* zmqContext);

    // Follows the options: opens, closes, and rebinds a socket whose endpoint option changed.
    // Called by the logic tick on its first run and whenever the options changed.
    void apply();
    // Called by every logic tick: serves the requests waiting while open, and reports dropped events
    // once the last report is a minute old. True when it took a request.
    bool update();
    // Answers request number `request` (requestIn when it arrived) with the text; the empty text
    // sends the fixed error reply. Dropped when the current socket does not owe that request. A
    // failed send remakes the server socket.
    void sendReply(const string_t& text, u32 request);
    // Publishes one event text without waiting (nothing without a publisher socket); an event that
    // cannot be sent is counted as dropped, not as sent. A subscriber's full queue only makes that
    // subscriber miss it, which the publisher does not learn of.
    void publish(const string_t& text);
    // Closes both sockets ("closed External API" when it was open); the counters stay.
    void close();

    // The server socket as a zmq_poll item waiting for input, so the tick's one wait also ends when
    // a request arrives. False (item untouched) while the endpoint is closed or has no server socket.
    bool pollItem(zmq_pollitem_t& item) const;

    // ---- queries ----

    bool isOpen() const { return m_isOpen; }
    bool isEnabled() const { return m_isEnabled; }
    const String& serverEndpoint() const { return m_serverEndpoint; }
    const String& publisherEndpoint() const { return m_publisherEndpoint; }
    u32 requestIn() const { return m_requestIn; }
    u32 replyOut() const { return m_replyOut; }
    u32 eventsOut() const { return m_eventsOut; }
    u32 eventsDropped() const { return m_eventsDropped; }
    u32 lastReadError() const { return m_lastReadError; }
    // Sockets that could not listen on their endpoint, counted from the start, and the last one's
    // "<endpoint>: <reason>", so the windowed program can show it.
    u32 bindFailures() const { return m_bindFailures; }
    const String& lastBindFailure() const { return m_lastBindFailure; }
    // "{ \"msg_type\": \"Reply\", \"msg_id\": 0, \"msg_seq_num\": 0, \"msg_result\": false }"
    static const string_t& errorReply();

    // ---- internal steps (public for the tests) ----

    void openServer(const string_t& endpoint);
    void openPublisher(const string_t& endpoint);
    // Receives and hands on requests until none waits or a reply is owed; true when it took one.
    bool serve();
    // One request without waiting: true with the text when one was taken (a zero-byte frame gives
    // an empty text); false when none waits, a reply is owed or the read failed.
    bool receive(void* socket, String& text, bool& received);
    // ZMQ_DONTWAIT in `flags`: false without a log line when the socket cannot take the text now.
    bool send(void* socket, const string_t& text, int flags = 0);

private:
    // Makes, configures and binds one socket; its member stays null when it cannot be made.
    void* openSocket(int type, const string_t& endpoint, bool isServer);
    void closeServer();
    void closePublisher();
    void setPublisherOptions(void* socket);
    void reportDroppedEvents();

    bool m_isOpen = false;
    bool m_isEnabled = false;
    String m_serverEndpoint;
    String m_publisherEndpoint;
    void* m_serverSocket = nullptr;
    void* m_publisherSocket = nullptr;
    u32 m_bindFailures = 0;
    String m_lastBindFailure;
    u32 m_lastReadError = 0;
    u32 m_requestIn = 0;
    u32 m_replyOut = 0;
    u32 m_eventsOut = 0;
    u32 m_eventsDropped = 0;
    u32 m_dropsUnreported = 0;
    u64 m_dropsReportedTicks = 0; // 0: never reported
    Api* m_api = nullptr;
    const Options* m_options = nullptr;
    void* m_context = nullptr;
    // The endpoints the current sockets were made for.
    String m_serverSocketEndpoint;
    String m_publisherSocketEndpoint;
    // The endpoints of the sockets closed last: ZeroMQ releases a closed socket's port in the
    // background, so binding the same endpoint again retries briefly.
    String m_closedServerEndpoint;
    String m_closedPublisherEndpoint;
};

} // namespace qm
