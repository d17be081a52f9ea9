// A headless node with a large rig of simulated cameras, driven from outside through its external
// API: a subscriber that reads the events only after the shoot still receives the event of every
// photo saved.

#include "node_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

namespace qm::test {
namespace {

constexpr int k_cameras = 250;
// About a thousand photos: their events are more than a subscriber's queue of ZeroMQ's default size.
constexpr int k_rounds = 4;

// The text of a string member of a compact JSON event ("" when absent).
std::string member(const std::string& json, const std::string& key) {
    size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return {};
    at = json.find('"', at + key.size() + 3);
    if (at == std::string::npos) return {};
    const size_t end = json.find('"', at + 1);
    return end == std::string::npos ? std::string() : json.substr(at + 1, end - at - 1);
}

using NodeRigTest = NodeTest;

TEST_F(NodeRigTest, ASubscriberReadingOnlyAfterRoundsOfManyCamerasGetsEverySavedPhoto) {
    startNode({"-c", "-a"});
    if (HasFatalFailure()) return;
    // A subscriber with hardly any room of its own: what it cannot take waits at the node.
    ASSERT_TRUE(m_client.subscribeSlow(publisherEndpoint()));
    detectTestCameras(QM_DEMO_PHOTOS, k_cameras);
    if (HasFatalFailure()) return;
    std::set<std::string> ready;
    const auto detecting = std::chrono::steady_clock::now();
    while (ready.size() < size_t(k_cameras) &&
           std::chrono::steady_clock::now() - detecting < std::chrono::seconds(180)) {
        for (const std::string& event : m_client.events(1000, 500)) {
            if (member(event, "msg_id") == "CameraUpdated" && member(event, "CameraStatus") == "Ready")
                ready.insert(member(event, "CameraKey"));
        }
    }
    ASSERT_EQ(ready.size(), size_t(k_cameras)) << m_node.output();

    // The subscriber reads nothing until every round is saved.
    for (int round = 1; round <= k_rounds; ++round) {
        JsonFields shoot = json_fields(
            m_client.request(api_request("Shoot", 10 + round, 1, "\"CameraSelection\": \"All\""), 120000));
        ASSERT_EQ(shoot["msg_result"], "true") << m_node.output();
        ASSERT_TRUE(waitForQuery("SELECT count(*) FROM photos WHERE is_saved = 1;",
                                 std::to_string(round * k_cameras) + "\n", 180))
            << sqlite3Query("SELECT count(*) FROM photos WHERE is_saved = 1;");
    }

    // Thousands of events: read as texts (a JSON decoder per event would take minutes).
    std::set<std::string> onDisk;
    const auto reading = std::chrono::steady_clock::now();
    while (onDisk.size() < size_t(k_rounds * k_cameras) &&
           std::chrono::steady_clock::now() - reading < std::chrono::seconds(300)) {
        const std::vector<std::string> events = m_client.events(1000, 5000);
        if (events.empty()) break;
        for (const std::string& event : events) {
            if (member(event, "msg_id") == "PhotoUpdated" && member(event, "PhotoLocation") == "Local Disk")
                onDisk.insert(member(event, "PhotoKey"));
        }
    }
    EXPECT_EQ(onDisk.size(), size_t(k_rounds * k_cameras))
        << "a PhotoUpdated event with Local Disk for every saved photo";
    EXPECT_EQ(m_node.output().find("API events dropped"), std::string::npos);
    EXPECT_EQ(stopNode(), 0) << m_node.output();
}

} // namespace
} // namespace qm::test
