#pragma once
// Helpers of the message node, socket and task tests.
//  - header_msg: a 64-byte header-only message with a msg id.
//  - Inbox: a node handler that keeps a copy of every header it receives (and the U32 field
//    FIELD_Value when the message has one), then runs an optional reaction.
//  - ValueMsg: a message built with one U32 field.
//  - run_on_thread: runs a body on a fresh thread inside its own core context, so the thread's
//    message state (router and channels) is gone when it ends; checks the thread raised exactly the
//    expected number of assertions.
//  - ServingThread: a thread that runs a setup, serves its channels until end of messages, then runs
//    a teardown.

#include "qm/core/context.h"
#include "qm/core/msg.h"
#include "qm/core/msgnode.h"
#include "support/core_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace qm::test {

// Message ids of the tests' own messages.
constexpr u16 MSG_Work = 2001;
constexpr u16 MSG_Other = 2002;
constexpr u16 MSG_Changed = 2003;

constexpr u16 FIELD_Value = 10002;

inline msg_t header_msg(u16 msg_id) {
    msg_t msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.marker = MSG_MARKER;
    msg.num_bytes = sizeof(msg_t);
    msg.msg_id = msg_id;
    return msg;
}

// The U32 FIELD_Value of a message, when it has one.
inline bool msg_value(const msg_t* msg, u32& value) {
    const msgdata_t* root = msg_data(msg);
    return root && msgdata_find_u32(root, nullptr, FIELD_Value, value);
}

class ValueMsg {
public:
    ValueMsg(u16 msg_id, u32 value) {
        msgbuilder_init(m_builder);
        msgbuilder_lock(m_builder);
        bool ok = msgbuilder_begin(m_builder, msg_id, MSGDATATYPE_Object) &&
                  msgbuilder_add_u32(m_builder, FIELD_Value, value) && msgbuilder_end(m_builder, &m_msg);
        EXPECT_TRUE(ok) << "building a message failed";
    }
    ~ValueMsg() {
        msgbuilder_unlock(m_builder);
        msgbuilder_term(m_builder);
    }
    ValueMsg(const ValueMsg&) = delete;
    ValueMsg& operator=(const ValueMsg&) = delete;
    msg_t* get() { return m_msg; }

private:
    msgbuilder_t m_builder{};
    msg_t* m_msg = nullptr;
};

struct Received {
    msg_t header;
    bool has_value = false;
    u32 value = 0;
};

struct Inbox {
    std::vector<Received> messages;
    // Runs after the message was kept.
    std::function<void(msgnode_t&, const msg_t*)> react;

    static void handler(msgnode_t& node, const msg_t* msg, void* ctx) {
        auto* box = static_cast<Inbox*>(ctx);
        Received r;
        std::memcpy(&r.header, msg, sizeof(msg_t));
        r.has_value = msg_value(msg, r.value);
        box->messages.push_back(r);
        if (box->react) box->react(node, msg);
    }
};

inline void run_on_thread(const std::function<void()>& body, u32 expected_asserts = 0) {
    std::thread worker([&] {
        context_init();
        {
            AssertCapture capture;
            body();
            EXPECT_EQ(capture.count(), expected_asserts) << "last assertion: " << capture.last();
        }
        context_term();
    });
    worker.join();
}

class ServingThread {
public:
    // setup runs on the new thread before serving (it attaches the thread's nodes); teardown after
    // the end of messages (it detaches them). start() returns once setup has run.
    ServingThread(std::function<void()> setup, std::function<void()> teardown)
        : m_setup(std::move(setup)), m_teardown(std::move(teardown)) {}
    ~ServingThread() { join(); }
    ServingThread(const ServingThread&) = delete;
    ServingThread& operator=(const ServingThread&) = delete;

    void start() {
        m_thread = std::thread([this] {
            context_init();
            {
                AssertCapture capture;
                m_setup();
                m_ready = true;
                while (!msg_quit_requested())
                    msg_poll(20, TimeUnit::Milliseconds);
                m_teardown();
                EXPECT_EQ(capture.count(), 0u) << "last assertion: " << capture.last();
            }
            context_term();
        });
        while (!m_ready)
            std::this_thread::yield();
    }
    void join() {
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::function<void()> m_setup, m_teardown;
    std::atomic<bool> m_ready{false};
    std::thread m_thread;
};

} // namespace qm::test
