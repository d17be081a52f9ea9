#pragma once
// qm::test::HangWatch: a watch over a test that could hang (one that waits on other threads, the
// window system or the OpenGL driver). When it is not stopped within its limit it prints a line
// naming the limit and every thread's stack (through gdb when installed), then aborts the process:
// a hung test fails in time, with the place it hung, instead of waiting for the runner's timeout.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qm::test {

class HangWatch {
public:
    HangWatch() = default;
    ~HangWatch() { stop(); }
    HangWatch(const HangWatch&) = delete;
    HangWatch& operator=(const HangWatch&) = delete;

    // Starts watching (a running watch starts over with the new limit). `what` names the watched
    // work in the printed line and must outlive the watch.
    void start(std::chrono::seconds limit, const char* what);
    // Ends the watch; nothing happens afterwards.
    void stop();

private:
    void expire(std::chrono::seconds limit, const char* what);

    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopped = true;
};

} // namespace qm::test
