#pragma once
// The camera server on a camera thread of its own, as the program runs it, with test cameras behind
// a back end that the test plugs them into and pulls them out of.
// - The fixture opens a catalogue in a temporary folder and the camera options, installs the back
//   end under USB, ImageCaptureCore and Test, and starts the thread: server init, run until
//   end-of-messages, term, then the thread's PTP state closed.
// - The test thread talks to the server's node from a node of its own, subscribed to its events:
//   requests are written as the JSON form of messages and every reply and event is kept as bytes.

#include "qm/core/base.h"
#include "qm/core/config.h"
#include "qm/core/enums.h"
#include "qm/core/string.h"
#include "qm/core/msg.h"
#include "qm/core/msgnode.h"
#include "qm/core/thread.h"
#include "support/core_fixture.h"
#include "support/tempdir.h"
#include "testcamera/testcamera.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qm::test {

// Sets a configuration key (bound with the value as its default) through a holder of its own.
inline void set_key(const char* key, const char* value) {
    Config holder;
    holder.bind(string_make(key), string_make(value));
    holder.setValue(string_make(value));
    holder.unbind();
}

// One message as it arrived, with its JSON form.
struct Received {
    std::vector<u8> bytes;
    std::string json; // compact

    const msg_t* msg() const { return reinterpret_cast<const msg_t*>(bytes.data()); }
};

class ServerTest : public CoreTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A "Generic" "PTP Camera" with the serial number and one card, found on the path and port by
    // the back end of `type`. `setup` runs first (properties added there are listed in the DeviceInfo).
    // Plugging and pulling make the back end's descriptor readable, as a device arrival does.
    TestCamera& plug(const std::string& path, u32 port, const std::string& serial,
                     const std::function<void(TestCamera&)>& setup = {},
                     TransportType type = TRANSPORTTYPE_Test);
    // A camera that `setup` makes whole (identity, storages: a vendor body), found on the path and port.
    TestCamera& plugBody(const std::string& path, u32 port, const std::function<void(TestCamera&)>& setup,
                         TransportType type = TRANSPORTTYPE_Test);
    // The camera is gone (it answers nothing) and the back end says a device left.
    void unplug(const std::string& path);
    TestCamera& camera(const std::string& path);
    // Pulls every plugged camera at once.
    void unplugAll();
    // The back end's descriptor, readable after a plug or a pull until its next update.
    static int backendFd();
    // Whether the camera thread has left its body (after start).
    bool threadEnded() const;

    // Starts the camera thread and waits until its node serves; the test node subscribes to it.
    void start();
    // Sends end-of-messages and joins the thread.
    void stop();
    // Serves the test thread's channel until the condition holds (false after 60 s).
    bool waitFor(const std::function<bool()>& condition);

    // Sends the request written as JSON (its "msg_type" is set here) and waits for its reply.
    Received request(const std::string& json);
    // Sends a request without data (a bare 64-byte header) and waits for its reply.
    Received requestHeaderOnly(u16 id);
    // Sends without waiting; the reply arrives in replies() under the returned sequence number.
    u32 send(const std::string& json);
    bool hasReply(u32 seq) const { return m_replies.count(seq) != 0; }
    // The first reply to the request of that sequence number.
    const Received& reply(u32 seq) { return m_replies[seq]; }
    // How many replies arrived for the request of that sequence number (one, when all is well).
    size_t replyCount(u32 seq) const {
        const auto it = m_reply_counts.find(seq);
        return it == m_reply_counts.end() ? 0 : it->second;
    }
    // The events received so far, and those of one message id.
    const std::vector<Received>& events() const { return m_events; }
    std::vector<Received> events(u16 id) const;
    void clearEvents() { m_events.clear(); }

    // A camera option set through SetOptions (the JSON members of OptionsInfo).
    void setOptions(const std::string& members);
    // The camera key of a plugged camera ("Generic|PTP Camera|<serial>").
    static std::string key(const std::string& serial) { return "Generic|PTP Camera|" + serial; }
    // Runs SQL on the catalogue file and gives the first column of every row.
    std::vector<std::string> query(const std::string& sql);
    // Gives the camera's catalogue metadata a group and a trigger index (the row the device wrote).
    void setMetadata(const std::string& serial, const std::string& group, s32 trigger_index);

    TempDir m_folder;
    u32 m_server_id = 0;
    msgnode_t m_client{}; // the test's node, attached to the test thread
    u32 m_nodes_left = 0; // nodes still attached on the camera thread when its body ended

private:
    static void handle(msgnode_t& node, const msg_t* msg, void* userctx);
    static void thread_main(void* user);

    msgnode_t m_server{};
    thread_t m_thread{};
    bool m_running = false;
    std::map<u32, Received> m_replies;
    std::map<u32, size_t> m_reply_counts;
    std::vector<Received> m_events;
};

// A Received whose root has no children and whose id is the request's: the plain ack.
bool is_plain_ack(const Received& reply, u16 id);

} // namespace qm::test
