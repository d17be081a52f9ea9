// The desktop's file manager for tests: a fake org.freedesktop.FileManager1 that records the items
// it is asked to show, on a session bus of the test's own (the test program runs itself again
// under dbus-run-session).
#pragma once

#include "support/childprocess.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QStringList>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace qm::test {

// Records every call it receives: the method and the first argument's URIs.
class FakeFileManager : public QDBusVirtualObject {
public:
    struct Call {
        QString method;
        QStringList uris;
    };
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        Call call{message.member(), {}};
        if (!message.arguments().isEmpty()) call.uris = message.arguments().first().toStringList();
        m_calls.push_back(call);
        if (message.isReplyRequired()) connection.send(message.createReply());
        return true;
    }
    QString introspect(const QString&) const override { return QString(); }
    // Waits for the next call (up to 60 seconds, serving Qt's events meanwhile).
    bool next(Call& call) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (!m_calls.empty()) {
                    call = m_calls.front();
                    m_calls.erase(m_calls.begin());
                    return true;
                }
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            usleep(10000);
        }
        return false;
    }

private:
    std::mutex m_mutex;
    std::vector<Call> m_calls;
};

// In the first run: runs the test program again under dbus-run-session with the gtest filter,
// checks that its one test passed and returns true (the calling test then ends). In that inner run:
// returns false, and the calling test goes on on the bus of its own.
inline bool rerun_on_own_session_bus(const char* filter) {
    static const char kInnerRun[] = "ORVANTA_TEST_SESSION_BUS";
    if (getenv(kInnerRun)) return false;
    char exe[4096] = {};
    if (readlink("/proc/self/exe", exe, sizeof(exe) - 1) <= 0) {
        ADD_FAILURE() << "the test program's own path is unknown";
        return true;
    }
    setenv(kInnerRun, "1", 1);
    const ChildResult result =
        run_child({"dbus-run-session", "--", exe, std::string("--gtest_filter=") + filter});
    unsetenv(kInnerRun);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
    return true;
}

} // namespace qm::test
