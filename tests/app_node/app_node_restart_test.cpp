// The headless node killed in the middle of a shoot and started again on the same home: the numbers
// that name photos go on where the killed node left them.

#include "node_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qm::test {
namespace {

class NodeRestartTest : public NodeTest {
protected:
    // One simulated camera on the demo photos, Ready.
    void oneCameraReady() {
        detectTestCameras(QM_DEMO_PHOTOS, 1);
        if (HasFatalFailure()) return;
        bool ready = false;
        const auto start = std::chrono::steady_clock::now();
        while (!ready && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
            for (const std::string& event : m_client.events(10, 500)) {
                JsonFields fields = json_fields(event);
                ready = ready || (fields["msg_id"] == "CameraUpdated" && fields["CameraStatus"] == "Ready");
            }
        }
        ASSERT_TRUE(ready) << m_node.output();
    }
    // The node started with its API, and one simulated camera Ready.
    void startWithOneCamera() {
        startNode({"-c", "-a"});
        if (HasFatalFailure()) return;
        oneCameraReady();
    }
    // Shoot, answered true, and the file name of the saved photo ("" when none was saved in time).
    std::string shootOne(int seq) {
        JsonFields shoot = json_fields(
            m_client.request(api_request("Shoot", seq, 1, "\"CameraSelection\": \"All\""), 60000));
        EXPECT_EQ(shoot["msg_result"], "true") << m_node.output();
        if (shoot["msg_result"] != "true") return "";
        const auto shot = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - shot < std::chrono::seconds(60)) {
            for (const std::string& event : m_client.events(10, 500)) {
                JsonFields fields = json_fields(event);
                if (fields["msg_id"] == "PhotoUpdated" && !fields["PhotoFilename"].empty())
                    return std::filesystem::path(fields["PhotoFilename"]).filename().string();
            }
        }
        return "";
    }
    std::string optionsText() const {
        std::ifstream in(dataFolder() + "/orvanta6_options.json");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Three photos, then the numbers set back to sequence 2 and batch 1 through the API, as the
    // session panel or a barcode's reset sets them; once the options file holds them the node ends
    // (killed, or asked to end) and starts again, and its next photo is numbered from them.
    void setBackThenStartAgain(bool kill) {
        startWithOneCamera();
        if (HasFatalFailure()) return;
        for (int shot = 1; shot <= 3; ++shot)
            ASSERT_EQ(shootOne(10 + shot), "TWP_" + std::to_string(shot) + ".jpg") << m_node.output();
        ASSERT_EQ(sqlite3Query("SELECT sequence_num, batch_num FROM photos ORDER BY id;"), "1|1\n2|2\n3|3\n");
        for (const auto& [msg, member] : {std::pair{"SetSequenceNum", "\"PhotoSequenceNum\": 2"},
                                          std::pair{"SetBatchNum", "\"PhotoBatchNum\": 1"}}) {
            JsonFields set = json_fields(m_client.request(api_request(msg, 20, 1, member)));
            ASSERT_EQ(set["msg_result"], "true") << msg << "\n" << m_node.output();
        }
        ASSERT_TRUE(waitForDataFolder(
            [&] {
                const std::string text = optionsText();
                return text.find("\"sequenceNum\": 2,") != std::string::npos &&
                       text.find("\"batchNum\": 1,") != std::string::npos;
            },
            60))
            << optionsText();
        if (kill) {
            m_node.signal(SIGKILL);
            ASSERT_EQ(m_node.wait(30000), -1) << "ended by the signal";
        } else {
            ASSERT_EQ(stopNode(), 0) << m_node.output();
        }

        startWithOneCamera();
        if (HasFatalFailure()) return;
        EXPECT_EQ(shootOne(30), "TWP_2_1.jpg") << "number 2 again, beside the file of the first number 2\n"
                                               << m_node.output();
        EXPECT_EQ(stopNode(), 0) << m_node.output();
        EXPECT_EQ(sqlite3Query("SELECT sequence_num, batch_num FROM photos ORDER BY id;"),
                  "1|1\n2|2\n3|3\n2|1\n");
        EXPECT_EQ(files_with_prefix(photoFolder(), "TWP_"),
                  (std::vector<std::string>{"TWP_1.jpg", "TWP_2.jpg", "TWP_2_1.jpg", "TWP_3.jpg"}))
            << "no photo file replaced";
    }
};

// Killed right after its seventh photo is saved (before the options file can have caught up with
// every number), the node started again names its next photo with number 8.
TEST_F(NodeRestartTest, ANodeKilledAfterSevenShotsNamesItsNextPhotoWithNumberEight) {
    startWithOneCamera();
    if (HasFatalFailure()) return;
    std::set<std::string> names;
    for (int shot = 1; shot <= 7; ++shot) {
        const std::string name = shootOne(10 + shot);
        ASSERT_EQ(name, "TWP_" + std::to_string(shot) + ".jpg") << m_node.output();
        names.insert(name);
    }
    m_node.signal(SIGKILL);
    EXPECT_EQ(m_node.wait(30000), -1) << "ended by the signal";

    startWithOneCamera();
    if (HasFatalFailure()) return;
    EXPECT_EQ(shootOne(30), "TWP_8.jpg") << m_node.output();
    EXPECT_EQ(stopNode(), 0) << m_node.output();
    EXPECT_EQ(sqlite3Query("SELECT sequence_num FROM photos ORDER BY id;"), "1\n2\n3\n4\n5\n6\n7\n8\n");
}

// With the sequence number reset at every start, the next run numbers its first photo 1 again,
// although the catalogue holds photos numbered after the number saved (which a crash could have
// lost, and which otherwise carry the numbering on).
TEST_F(NodeRestartTest, ANumberResetAtStartIsNotCarriedOnByTheCataloguesPhotos) {
    startWithOneCamera();
    if (HasFatalFailure()) return;
    for (int shot = 1; shot <= 3; ++shot)
        ASSERT_EQ(shootOne(10 + shot), "TWP_" + std::to_string(shot) + ".jpg") << m_node.output();
    ASSERT_EQ(stopNode(), 0) << m_node.output();

    std::string options = optionsText();
    const std::string off = "\"resetSequenceNum\": false";
    const size_t at = options.find(off);
    ASSERT_NE(at, std::string::npos) << options;
    options.replace(at, off.size(), "\"resetSequenceNum\": true");
    {
        std::ofstream out(dataFolder() + "/orvanta6_options.json", std::ios::trunc);
        out << options;
    }

    startWithOneCamera();
    if (HasFatalFailure()) return;
    EXPECT_EQ(shootOne(30), "TWP_1_1.jpg") << m_node.output();
    EXPECT_EQ(stopNode(), 0) << m_node.output();
    EXPECT_EQ(sqlite3Query("SELECT sequence_num FROM photos ORDER BY id;"), "1\n2\n3\n1\n");
}

// Numbers set back by the operator hold across a restart, although the catalogue holds photos
// numbered after them: after the orderly end and after a kill alike.
TEST_F(NodeRestartTest, NumbersSetBackHoldAfterTheOrderlyEnd) {
    setBackThenStartAgain(false);
}

TEST_F(NodeRestartTest, NumbersSetBackHoldAfterAKill) {
    setBackThenStartAgain(true);
}

} // namespace
} // namespace qm::test
