/*
 * Runs a message node on its own thread and lets a test steer it and look into it from outside.
 * Constructing a Consumer blocks until the node is attached and subscribed; from then on incoming
 * messages pass through handler(), which records each one and answers or holds requests. The test
 * reads the records back as copies taken under m_mutex, and changes behaviour through atomics or
 * through jobs queued for the node's thread. Destruction ends the poll loop and joins. Apart from
 * that, a helper writes a small picture to disk and runs an external encoder over it to get frame
 * bytes.
 */
#pragma once
// Support for the tests of the live view relay and the backup queue.
//  - Consumer: a message node on a thread of its own that stands for an in-process consumer of the
//    grid (the external API's relay, the backup thread): it subscribes to the message nodes it is
//    told, keeps a copy of every message it receives, and answers each request as the backup thread
//    does (ack or nack carrying the request's photo selection and key), or holds it until told.
//  - jpeg_frame: an encoded frame made by cjpeg from a picture of the test's own.

#include "grid_nodemsg_fixture.h"
#include "support/childprocess.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {

class Consumer {
public:
    // The whole message, header included, is copied into bytes, so data() points into this object
    // and is valid only as long as bytes is left unchanged.
    struct Message {
        msg_t header{};
        std::vector<u8> bytes;
        const msgdata_t* data() const { return msg_data(reinterpret_cast<const msg_t*>(bytes.data())); }
        std::string text(u16 field) const {
            string_t value{};
            const msgdata_t* d = data();
            return d && msgdata_find_str_ref(d, nullptr, field, value) ? qm::test::text(value)
                                                                       : std::string("<none>");
        }
        // Returns an empty vector both for a missing field and for one of zero length.
        std::vector<u8> raw(u16 field) const {
            buffer_t value{};
            const msgdata_t* d = data();
            if (!d || !msgdata_find_raw_ref(d, nullptr, field, value)) return {};
            return std::vector<u8>(value.ptr, value.ptr + value.num_bytes);
        }
    };

    explicit Consumer(const char* name, std::vector<u32> subscriptions = {})
        : m_name(name), m_subscriptions(std::move(subscriptions)) {
        // Started in the body, not the initialiser list: m_thread is declared before the mutex,
        // the atomics and the queues that run() uses, and those must be constructed first.
        m_thread = std::thread([this] { run(); });
        // Once this ends, m_id is set and the subscribe calls have been made, so a test may use
        // id() at once.
        while (!m_ready.load())
            std::this_thread::yield();
    }
    ~Consumer() {
        msg_send_eom(m_id.load());
        if (m_thread.joinable()) m_thread.join();
    }
    Consumer(const Consumer&) = delete;
    Consumer& operator=(const Consumer&) = delete;

    u32 id() const { return m_id.load(); }
    void setNack(bool nack) { m_nack.store(nack); }
    // Clearing the flag affects later requests only; those already held stay in m_held until
    // answerHeld().
    void setHold(bool hold) { m_hold.store(hold); }
    // Answers the requests held so far, oldest first.
    void answerHeld(bool nack) {
        std::lock_guard lock(m_mutex);
        // Queued rather than run here because answering needs the node, which lives on the stack
        // of run(). The held list is taken when the job runs, so a request that arrives between
        // this call and the job is answered too.
        m_jobs.push_back([this, nack](msgnode_t& node) {
            std::vector<Message> held;
            {
                // Taking m_mutex again does not deadlock, since run() calls jobs after releasing
                // it. Swapping the list out keeps the lock from being held while replies are sent.
                std::lock_guard inner(m_mutex);
                held.swap(m_held);
            }
            for (const Message& request : held)
                answer(node, request, nack);
        });
    }
    std::vector<Message> received(u16 id, MsgType type) {
        std::lock_guard lock(m_mutex);
        std::vector<Message> out;
        for (const Message& m : m_received) {
            if (msg_id(&m.header) == id && msg_type(&m.header) == type) out.push_back(m);
        }
        return out;
    }
    // Takes m_mutex through received(), so it must not be called with that mutex held.
    size_t count(u16 id, MsgType type) { return received(id, type).size(); }
    size_t held() {
        std::lock_guard lock(m_mutex);
        return m_held.size();
    }
    u32 assertions() const { return m_asserts.load(); }

private:
    void answer(msgnode_t& node, const Message& request, bool nack) {
        const msg_t* msg = reinterpret_cast<const msg_t*>(request.bytes.data());
        msgbuilder_lock(m_builder);
        msg_t* reply = nullptr;
        string_t key{};
        const msgdata_t* data = request.data();
        // The chain stops at the first step that fails. The selection is the constant "Single";
        // only the key is read from the request. A request without CAMFIELD_PhotoKey leaves built
        // false and gets a nack with no payload, even when nack is false.
        const bool built = msgbuilder_begin(m_builder, msg_id(msg), MSGDATATYPE_Object) &&
                           msgbuilder_add_str(m_builder, CAMFIELD_PhotoSelection, string_make("Single")) &&
                           data && msgdata_find_str_ref(data, nullptr, CAMFIELD_PhotoKey, key) &&
                           msgbuilder_add_str(m_builder, CAMFIELD_PhotoKey, key) &&
                           msgbuilder_end(m_builder, &reply) && reply;
        if (built && nack)
            msgnode_send_nack(node, msg, reply);
        else if (built)
            msgnode_send_ack(node, msg, reply);
        else
            msgnode_send_nack(node, msg, nullptr);
        // The reply was produced by m_builder, so the lock is kept until the send has returned.
        msgbuilder_unlock(m_builder);
    }
    static void handler(msgnode_t& node, const msg_t* msg, void* ctx) {
        auto* self = static_cast<Consumer*>(ctx);
        Message m;
        std::memcpy(&m.header, msg, sizeof(msg_t));
        m.bytes.assign(reinterpret_cast<const u8*>(msg),
                       reinterpret_cast<const u8*>(msg) + msg_num_bytes(msg));
        {
            // The message is recorded before any answer goes out, so a test that has seen the
            // answer also finds the request in received(). The lock ends before answer() is
            // called.
            std::lock_guard lock(self->m_mutex);
            self->m_received.push_back(m);
            if (msg_type(msg) == MSGTYPE_Request && self->m_hold.load()) {
                self->m_held.push_back(m);
                return;
            }
        }
        if (msg_type(msg) == MSGTYPE_Request) self->answer(node, m, self->m_nack.load());
    }
    void run() {
        context_init();
        {
            AssertCapture capture;
            msgbuilder_init(m_builder);
            msgnode_t node{};
            msgnode_init(node);
            msgnode_set_name(node.id, string_make(m_name.c_str()));
            msgnode_attach(node, handler, this);
            for (u32 id : m_subscriptions)
                msgnode_subscribe(node, id);
            // The id must be stored before m_ready, because the constructor returns as soon as it
            // sees the flag.
            m_id.store(node.id);
            m_ready.store(true);
            while (!msg_quit_requested()) {
                std::deque<std::function<void(msgnode_t&)>> jobs;
                {
                    std::lock_guard lock(m_mutex);
                    // Jobs are moved out under the lock and run without it, so they may lock
                    // m_mutex themselves and other threads can go on queueing.
                    jobs.swap(m_jobs);
                }
                for (auto& job : jobs)
                    job(node);
                // The short timeout bounds how long a queued job waits when no messages arrive.
                msg_poll(2, TimeUnit::Milliseconds);
            }
            // Teardown undoes the setup on the same thread, while the node and the context still
            // exist.
            for (u32 id : m_subscriptions)
                msgnode_unsubscribe(node, id);
            msgnode_detach(node);
            msgnode_set_name(node.id, empty_string());
            msgnode_term(node);
            msgbuilder_term(m_builder);
            m_asserts.store(capture.count());
        }
        context_term();
    }

    std::string m_name;
    std::vector<u32> m_subscriptions;
    std::thread m_thread;
    msgbuilder_t m_builder{};
    std::atomic<bool> m_ready{false};
    std::atomic<u32> m_id{0};
    std::atomic<bool> m_nack{false};
    std::atomic<bool> m_hold{false};
    std::atomic<u32> m_asserts{0};
    std::mutex m_mutex;
    std::deque<std::function<void(msgnode_t&)>> m_jobs;
    std::vector<Message> m_received;
    std::vector<Message> m_held;
};

// A JPEG frame of width x height made by cjpeg from a gradient whose colours start at `seed`.
inline std::vector<u8> jpeg_frame(const TempDir& dir, u32 width, u32 height, u8 seed) {
    const std::string ppm = dir.file("frame.ppm");
    const std::string jpg = dir.file("frame.jpg");
    {
        std::ofstream out(ppm, std::ios::binary);
        out << "P6\n" << width << " " << height << "\n255\n";
        for (u32 y = 0; y < height; ++y) {
            for (u32 x = 0; x < width; ++x) {
                // Each channel wraps at 256: with seed 250, the pixel at x = 10, y = 0 is (4, 250,
                // 4).
                const char rgb[3] = {char(u8(seed + x)), char(u8(seed + y)), char(u8(seed + x + y))};
                out.write(rgb, 3);
            }
        }
    }
    const ChildResult result = run_child({"cjpeg", "-quality", "90", "-outfile", jpg, ppm});
    // A failed expectation marks the test as failed but does not stop it; the function still
    // returns whatever can be read from frame.jpg, or an empty vector if it cannot be opened.
    EXPECT_EQ(result.status, 0) << result.err;
    std::ifstream in(jpg, std::ios::binary);
    return std::vector<u8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace qm::test
