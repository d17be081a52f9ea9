#pragma once
// Support for the grid tests.
//  - GridTest: runs each test inside a started core runtime named "Orvanta 6" (version "v6.7") whose
//    data folder lies in a temporary home, with the message names registered and a catalogue made by
//    the sqlite3 tool opened on the test thread; the grid lives on the test thread. Checks that the
//    test left no block alive and raised no unexpected assertion.
//  - PeerThread: a message node on a thread of its own that stands for the camera thread or an
//    in-process consumer: it answers every request (ack, or nack while told so), keeps every
//    message it receives, and runs jobs the test hands it on its own thread.
//  - header_request: a header-only message of a kind.
//  - MessageBox: one message built in a builder of its own (so that the grid's builder is free for
//    the handlers), with the fields a test adds.
//  - CommitCount: the commits of the test thread's catalogue connection while it counts.
//  - InsertedRows: the row ids the test thread's radio tells inserted, by table.

#include "qm/core/context.h"
#include "qm/core/memory.h"
#include "qm/core/msg.h"
#include "qm/core/msgjson.h"
#include "qm/core/msgnames.h"
#include "qm/core/msgnode.h"
#include "qm/core/string.h"
#include "qm/db/radio.h"
#include "qm/grid/grid.h"
#include "qm/grid/gridmsg.h"
#include "qm/schema/schema_context.h"
#include "qm/schema/sqltexts.h"
#include "support/childprocess.h"
#include "support/core_fixture.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {

inline std::string text(const string_t& s) {
    return std::string(string_cstr(s), string_length(s));
}

// A message's JSON form (with its header members).
inline std::string json_text(const msg_t* msg) {
    JsonWriter writer;
    jsonwriter_lock(writer);
    const std::string out = text(msg_to_json(writer, msg, false));
    jsonwriter_unlock(writer);
    return out;
}

// A header-only message of a kind (marker, size, id and type set; the rest 0).
inline msg_t header_request(u16 msg_id, MsgType type = MSGTYPE_Request) {
    msg_t msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.marker = MSG_MARKER;
    msg.num_bytes = sizeof(msg_t);
    msg.msg_id = msg_id;
    msg.msg_type = type;
    return msg;
}

class MessageBox {
public:
    MessageBox(u16 id, MsgType type, const std::function<void(msgbuilder_t&)>& fields) {
        msgbuilder_init(m_builder);
        msgbuilder_lock(m_builder);
        EXPECT_TRUE(msgbuilder_begin(m_builder, id, MSGDATATYPE_Object));
        if (fields) fields(m_builder);
        EXPECT_TRUE(msgbuilder_end(m_builder, &m_msg));
        if (m_msg) m_msg->msg_type = type;
    }
    ~MessageBox() {
        msgbuilder_unlock(m_builder);
        msgbuilder_term(m_builder);
    }
    MessageBox(const MessageBox&) = delete;
    MessageBox& operator=(const MessageBox&) = delete;
    msg_t* msg() const { return m_msg; }
    const msgdata_t* data() const { return msg_data(m_msg); }

private:
    msgbuilder_t m_builder{};
    msg_t* m_msg = nullptr;
};

// Counts the commits of the test thread's catalogue connection (SQLite's commit hook) from its
// making until stop() or its end.
class CommitCount {
public:
    CommitCount() : m_db(SchemaContext().connection().sqlDb()) {
        sqlite3_commit_hook(
            m_db,
            [](void* count) {
                ++*static_cast<int*>(count);
                return 0; // the commit goes on
            },
            &m_commits);
    }
    ~CommitCount() { stop(); }
    CommitCount(const CommitCount&) = delete;
    CommitCount& operator=(const CommitCount&) = delete;
    void stop() {
        if (m_db) sqlite3_commit_hook(m_db, nullptr, nullptr);
        m_db = nullptr;
    }
    int commits() const { return m_commits; }

private:
    sqlite3* m_db;
    int m_commits = 0;
};

// The row ids the test thread's radio tells inserted, in order, for the tables it listens to.
class InsertedRows : public DbListener {
public:
    explicit InsertedRows(std::initializer_list<SchemaTable> tables) {
        for (const SchemaTable table : tables)
            SchemaContext().radio().addListener(this, table);
    }
    void dbInserted(SchemaTable table, const std::vector<s64>& rowIds) override {
        std::vector<s64>& rows = m_rows[table];
        rows.insert(rows.end(), rowIds.begin(), rowIds.end());
    }
    void dbUpdated(SchemaTable, const std::vector<s64>&) override {}
    void dbDeleted(SchemaTable, const std::vector<s64>&) override {}
    const std::vector<s64>& of(SchemaTable table) { return m_rows[table]; }

private:
    std::map<SchemaTable, std::vector<s64>> m_rows;
};

inline void add_text(msgbuilder_t& b, u16 field, const char* value) {
    EXPECT_TRUE(msgbuilder_add_str(b, field, string_make(value)));
}

struct Seen {
    MsgType type = MSGTYPE_Request;
    u16 msg_id = 0;
    u32 user_id = 0;
    bool nack = false;
};

class PeerThread {
public:
    explicit PeerThread(const char* name) : m_name(name) {
        m_thread = std::thread([this] { run(); });
        while (!m_ready.load())
            std::this_thread::yield();
    }
    ~PeerThread() {
        msg_send_eom(m_id.load());
        if (m_thread.joinable()) m_thread.join();
    }
    PeerThread(const PeerThread&) = delete;
    PeerThread& operator=(const PeerThread&) = delete;

    u32 id() const { return m_id.load(); }
    // Requests are answered with a nack while set.
    void setNack(bool nack) { m_nack.store(nack); }
    // Requests are kept unanswered while set (answered later with answerHeld).
    void setHold(bool hold) { m_hold.store(hold); }
    // Runs `job` on the peer's thread (with its node) at its next turn.
    void post(std::function<void(msgnode_t&)> job) {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    // Answers every request kept while holding, from the peer's thread.
    void answerHeld(bool nack) {
        post([this, nack](msgnode_t& node) {
            std::vector<msg_t> held;
            {
                std::lock_guard lock(m_mutex);
                held.swap(m_held);
            }
            for (const msg_t& request : held) {
                if (nack)
                    msgnode_send_nack(node, &request, nullptr);
                else
                    msgnode_send_ack(node, &request, nullptr);
            }
        });
    }
    // Sends a header-only request to `dst` from the peer's thread.
    void sendRequest(u32 dst, u16 msg_id) {
        post([dst, msg_id](msgnode_t& node) {
            msg_t request = header_request(msg_id);
            EXPECT_TRUE(msgnode_send_request(node, dst, 0, &request));
        });
    }
    std::vector<Seen> seen() {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }
    size_t count(MsgType type) {
        std::lock_guard lock(m_mutex);
        size_t n = 0;
        for (const Seen& s : m_seen)
            n += s.type == type ? 1 : 0;
        return n;
    }
    u32 assertions() const { return m_asserts.load(); }

private:
    static void handler(msgnode_t& node, const msg_t* msg, void* ctx) {
        auto* self = static_cast<PeerThread*>(ctx);
        Seen seen{msg_type(msg), msg_id(msg), msg_user_id(msg), msg_is_nack(msg)};
        {
            std::lock_guard lock(self->m_mutex);
            self->m_seen.push_back(seen);
        }
        if (msg_type(msg) != MSGTYPE_Request) return;
        if (self->m_hold.load()) {
            std::lock_guard lock(self->m_mutex);
            msg_t header;
            std::memcpy(&header, msg, sizeof(header));
            self->m_held.push_back(header);
            return;
        }
        if (self->m_nack.load())
            msgnode_send_nack(node, msg, nullptr);
        else
            msgnode_send_ack(node, msg, nullptr);
    }
    void run() {
        context_init();
        {
            AssertCapture capture;
            msgnode_t node{};
            msgnode_init(node);
            msgnode_set_name(node.id, string_make(m_name.c_str()));
            msgnode_attach(node, handler, this);
            m_id.store(node.id);
            m_ready.store(true);
            while (!msg_quit_requested()) {
                std::deque<std::function<void(msgnode_t&)>> jobs;
                {
                    std::lock_guard lock(m_mutex);
                    jobs.swap(m_jobs);
                }
                for (auto& job : jobs)
                    job(node);
                msg_poll(2, TimeUnit::Milliseconds);
            }
            msgnode_detach(node);
            msgnode_set_name(node.id, empty_string());
            msgnode_term(node);
            m_asserts.store(capture.count());
        }
        context_term();
    }

    std::string m_name;
    std::thread m_thread;
    std::atomic<bool> m_ready{false};
    std::atomic<u32> m_id{0};
    std::atomic<bool> m_nack{false};
    std::atomic<bool> m_hold{false};
    std::atomic<u32> m_asserts{0};
    std::mutex m_mutex;
    std::deque<std::function<void(msgnode_t&)>> m_jobs;
    std::vector<Seen> m_seen;
    std::vector<msg_t> m_held;
};

class GridTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_init();
        context_setup(string_make("Orvanta 6"), string_make("v6.7"), m_contextFlags);
        msg_register_names();
        // The thread's message router lives until its core context ends: make it before counting.
        msgnode_t warm{};
        msgnode_init(warm);
        msgnode_attach(warm, nullptr, nullptr);
        msgnode_detach(warm);
        msgnode_term(warm);
        m_blocks = memory_stat(MEMSTAT_LiveBlocks);
        m_asserts = assert_thread_count();
        // The catalogue is made by an outside program, the way an earlier run would have left it.
        sqlite3Script(text(sqltext_schema()));
        ASSERT_TRUE(SchemaContext(false).open(string_make(dbPath().c_str())));
    }
    void TearDown() override {
        if (m_grid && m_opened) grid_close(*m_grid);
        m_grid.reset();
        SchemaContext(false).close();
        if (m_checkAsserts) {
            EXPECT_EQ(assert_thread_count(), m_asserts) << "unexpected assertion: " << assert_thread_last();
        }
        EXPECT_EQ(memory_stat(MEMSTAT_LiveBlocks), m_blocks) << "the test left blocks alive";
        context_term();
    }

    std::string dbPath() const { return m_home.dir().file("catalogue.sqlite"); }

    // Runs SQL on the catalogue with the sqlite3 tool; its standard output without the last line
    // feed.
    std::string sqlite3(const std::string& sql) const {
        const ChildResult result = run_sqlite3(dbPath(), sql);
        EXPECT_EQ(result.status, 0) << "sqlite3 " << sql << ": " << result.err;
        std::string out = result.out;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    void sqlite3Script(const std::string& script) const {
        const ChildResult result = run_sqlite3(dbPath(), "", script);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
    }

    // Makes the grid (options as the test set them before) and opens it.
    grid_t& openGrid() {
        makeGrid();
        grid_open(*m_grid);
        m_opened = true;
        return *m_grid;
    }
    grid_t& makeGrid() {
        if (!m_grid) m_grid = std::make_unique<grid_t>();
        return *m_grid;
    }

    // Serves the test thread's channels until `done` holds or 60 seconds have passed.
    template <typename Done> bool pollUntil(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            msg_poll(2, TimeUnit::Milliseconds);
        }
        return true;
    }
    // Serves the channels for a while (for checking that nothing more arrives).
    void pollFor(int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end)
            msg_poll(2, TimeUnit::Milliseconds);
    }

    TempHome m_home;
    std::unique_ptr<grid_t> m_grid;
    bool m_opened = false;
    bool m_checkAsserts = true;
    u32 m_contextFlags = 0; // CONTEXTFLAG_* of the test's core runtime (set in the constructor)
    u64 m_blocks = 0;
    u32 m_asserts = 0;
};

} // namespace qm::test
