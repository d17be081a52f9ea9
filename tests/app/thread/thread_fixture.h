#pragma once
// Support for the worker thread tests.
//  - Client: a node on the test's thread that sends requests and keeps a copy of every reply
//    (header and fields), waiting for replies with a generous limit.
//  - Request: a message built field by field.
//  - WorkerThread: starts a worker body through the common starter and ends it with
//    end-of-messages and a join.
//  - make_fixture: runs an outside tool (zint, ImageMagick, zbarimg …) with an argument list.

#include "qm/app/thread/worker.h"
#include "qm/core/msg.h"
#include "qm/core/msgnode.h"
#include "qm/core/string.h"
#include "qm/core/thread.h"
#include "qm/core/time.h"
#include "support/childprocess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace qm::test {

// How long a test waits for a reply before it fails (never reached when the code works).
constexpr std::chrono::seconds k_replyLimit{60};

class Request {
public:
    explicit Request(u16 msgId) {
        msgbuilder_init(m_builder);
        msgbuilder_lock(m_builder);
        EXPECT_TRUE(msgbuilder_begin(m_builder, msgId, MSGDATATYPE_Object));
    }
    ~Request() {
        msgbuilder_unlock(m_builder);
        msgbuilder_term(m_builder);
    }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    Request& str(u16 field, const std::string& text) {
        EXPECT_TRUE(msgbuilder_add_str(m_builder, field, string_make(text.c_str())));
        return *this;
    }
    Request& boolean(u16 field, bool value) {
        EXPECT_TRUE(msgbuilder_add_bool(m_builder, field, value));
        return *this;
    }
    Request& u32v(u16 field, u32 value) {
        EXPECT_TRUE(msgbuilder_add_u32(m_builder, field, value));
        return *this;
    }
    Request& s32v(u16 field, s32 value) {
        EXPECT_TRUE(msgbuilder_add_s32(m_builder, field, value));
        return *this;
    }
    Request& s64v(u16 field, s64 value) {
        EXPECT_TRUE(msgbuilder_add_s64(m_builder, field, value));
        return *this;
    }
    msg_t* get() {
        if (!m_msg) {
            EXPECT_TRUE(msgbuilder_end(m_builder, &m_msg));
        }
        return m_msg;
    }

private:
    msgbuilder_t m_builder{};
    msg_t* m_msg = nullptr;
};

// One reply as it arrived.
struct Reply {
    std::vector<u8> bytes;
    const msg_t* msg() const { return reinterpret_cast<const msg_t*>(bytes.data()); }
    bool nack() const { return msg_is_nack(msg()); }
    u32 userId() const { return msg_user_id(msg()); }
    const msgdata_t* root() const { return msg_data(msg()); }
    std::string str(u16 field) const {
        string_t text{};
        if (!root() || !msgdata_find_str_ref(root(), nullptr, field, text)) return "<missing>";
        return std::string(string_cstr(text), string_length(text));
    }
    bool has(u16 field) const { return root() && msgdata_find(root(), nullptr, field) != nullptr; }
    // The fields in order.
    std::vector<u16> fields() const {
        std::vector<u16> out;
        if (!root()) return out;
        for (const msgdata_t* child = msgdata_next_child(root(), nullptr); child;
             child = msgdata_next_child(root(), child))
            out.push_back(msgdata_field(child));
        return out;
    }
};

class Client {
public:
    Client() {
        msgnode_init(m_node);
        EXPECT_TRUE(msgnode_attach(m_node, &Client::handler, this));
    }
    ~Client() {
        msgnode_detach(m_node);
        msgnode_term(m_node);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool send(u32 dst, u32 userId, msg_t* request) {
        return msgnode_send_request(m_node, dst, userId, request);
    }
    // Serves this thread until `count` replies are in (or the limit has passed).
    bool wait(size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + k_replyLimit;
        while (replies.size() < count && std::chrono::steady_clock::now() < deadline)
            msg_poll(50, TimeUnit::Milliseconds);
        return replies.size() >= count;
    }
    msgnode_t& node() { return m_node; }

    std::vector<Reply> replies;

private:
    static void handler(msgnode_t&, const msg_t* msg, void* ctx) {
        Reply reply;
        reply.bytes.assign(reinterpret_cast<const u8*>(msg),
                           reinterpret_cast<const u8*>(msg) + msg_num_bytes(msg));
        static_cast<Client*>(ctx)->replies.push_back(std::move(reply));
    }
    msgnode_t m_node{};
};

class WorkerThread {
public:
    WorkerThread(const char* name, thread_entry_fn body) {
        thread_init(m_thread);
        msgnode_init(m_node);
        worker_start(m_thread, m_node, name, body, "starting test worker");
    }
    ~WorkerThread() {
        stop();
        msgnode_term(m_node);
        thread_term(m_thread);
    }
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    u32 id() const { return msgnode_id(m_node); }
    // End-of-messages, then the join.
    void stop() {
        if (!m_stopped) {
            msg_send_eom(id());
            thread_join(m_thread, 0, TimeUnit::Infinite);
        }
        m_stopped = true;
    }
    thread_t& thread() { return m_thread; }

private:
    thread_t m_thread{};
    msgnode_t m_node{};
    bool m_stopped = false;
};

// Runs a tool; fails the test with its output when it does not end with status 0.
inline bool make_fixture(const std::vector<std::string>& argv) {
    const ChildResult result = run_child(argv);
    std::string line;
    for (const std::string& a : argv)
        line += a + " ";
    EXPECT_EQ(result.status, 0) << line << "\n" << result.out << result.err;
    return result.status == 0;
}

} // namespace qm::test
