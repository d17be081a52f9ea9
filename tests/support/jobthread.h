#pragma once
// qm::test::JobThread: a thread of its own, living as long as the object, that runs the functions
// handed to it one at a time while the caller waits. For code that must run on some thread other than
// the caller's: one that never started the core runtime (as a library's I/O thread), or a loop that
// must not find in its caches what the caller touched just before.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace qm::test {

class JobThread {
public:
    JobThread() : m_thread([this] { loop(); }) {}
    ~JobThread() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_quit = true;
        }
        m_cond.notify_all();
        m_thread.join();
    }
    JobThread(const JobThread&) = delete;
    JobThread& operator=(const JobThread&) = delete;

    // Runs `fn` on the thread and returns once it has.
    void run(std::function<void()> fn) {
        std::unique_lock<std::mutex> lock(m_lock);
        m_job = std::move(fn);
        m_cond.notify_all();
        m_cond.wait(lock, [this] { return !m_job; });
    }

private:
    void loop() {
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            m_cond.wait(lock, [this] { return m_quit || m_job; });
            if (m_job) {
                m_job();
                m_job = nullptr;
                m_cond.notify_all();
            } else if (m_quit) {
                return;
            }
        }
    }

    std::mutex m_lock;
    std::condition_variable m_cond;
    std::function<void()> m_job;
    bool m_quit = false;
    std::thread m_thread;
};

} // namespace qm::test
