// The windowed program itself on the X display with three simulated cameras, driven by real key
// presses from xdotool (the X test extension): F5 shoots the camera of the camera controls, F7 shoots
// every camera. Runs only with an X display and xdotool; the program is always ended at the end.

#include "app_node/node_fixture.h"
#include "support/childprocess.h"
#include "support/xwindow.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string config(const std::string& key, const std::string& value) {
    return "\"ConfigKey\": \"" + key + "\", \"ConfigValue\": \"" + value + "\"";
}

class WindowedKeysTest : public NodeTest {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "no X display: this test runs under xvfb-run";
        ASSERT_TRUE(xdotool_available()) << "xdotool is not installed (Debian package xdotool, in "
                                            "tools/debian-packages.txt)";
        NodeTest::SetUp();
        if (HasFatalFailure()) return;
        // The options of NodeTest plus a chosen language: no first-run prompt.
        const std::string options = "{\n  \"language\": \"en\",\n  \"apiServerEndpoint\": \"" +
                                    serverEndpoint() + "\",\n  \"apiPublisherEndpoint\": \"" +
                                    publisherEndpoint() + "\"\n}\n";
        ASSERT_TRUE(m_home.dir().write(".local/share/Orvanta 6/orvanta6_options.json", options));
        // The window's canvases need the display; the X and OpenGL libraries keep a few blocks to
        // the end of the process.
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        setenv("ASAN_OPTIONS", "allocator_may_return_null=1:detect_leaks=0:abort_on_error=0", 1);
        setenv("XDG_RUNTIME_DIR", m_home.home().c_str(), 1);
    }

    void TearDown() override {
        if (m_node.running()) {
            m_node.signal(SIGKILL);
            m_node.wait(30000);
        }
    }

    // The saved photos' camera keys, one per photo in the order they were saved.
    std::vector<std::string> savedOwners() const {
        std::vector<std::string> owners;
        std::istringstream lines(sqlite3Query("SELECT owner FROM photos WHERE is_saved = 1 ORDER BY id;"));
        std::string line;
        while (std::getline(lines, line))
            if (!line.empty()) owners.push_back(line);
        return owners;
    }

    // Waits until `count` photos are saved (at most 60 s): asked again whenever the catalogue is
    // written. The owners then.
    std::vector<std::string> waitForSaved(size_t count) const {
        std::vector<std::string> owners;
        waitForDataFolder([&] { return (owners = savedOwners()).size() >= count; }, 60);
        return owners;
    }

};

TEST_F(WindowedKeysTest, F5ShootsTheCameraOfTheCameraControlsAndF7ShootsAllThreeCameras) {
    startNode({"-a"});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(m_client.subscribe(publisherEndpoint()));

    for (const std::string& members : {config("qmcamera.test_photo_path", std::filesystem::path(QM_API_CLIENT)
                                                                              .parent_path()
                                                                              .parent_path()
                                                                              .parent_path()
                                                                              .parent_path()
                                                                              .append("resources/demo-photos")
                                                                              .string()),
                                       config("qmcamera.num_test_devices", "3")})
        ASSERT_EQ(json_fields(m_client.request(api_request("SetConfig", 2, 1, members)))["msg_result"],
                  "true")
            << m_node.output();
    ASSERT_EQ(json_fields(m_client.request(api_request("DetectCameras", 3, 1)))["msg_result"], "true");

    std::set<std::string> ready;
    const auto start = Clock::now();
    while (ready.size() < 3 && Clock::now() - start < std::chrono::seconds(60)) {
        for (const std::string& event : m_client.events(10, 500)) {
            JsonFields fields = json_fields(event);
            if (fields["msg_id"] == "CameraUpdated" && fields["CameraStatus"] == "Ready")
                ready.insert(fields["CameraKey"]);
        }
    }
    ASSERT_EQ(ready.size(), 3u) << m_node.output();

    // The camera controls are put on the last camera; F5 is to shoot that one only.
    const std::string chosen = *ready.rbegin();
    ASSERT_EQ(json_fields(m_client.request(
                  api_request("SetActiveCamera", 4, 1, "\"CameraKey\": \"" + chosen + "\"")))["msg_result"],
              "true")
        << m_node.output();

    // The main window gets the keyboard focus (no window manager: the X focus is set directly).
    const std::string window = x_shown_window({"--name", "^Orvanta 6$"});
    ASSERT_FALSE(window.empty()) << "the main window never showed\n" << m_node.output();
    ASSERT_TRUE(x_focus_window(window)) << "the main window did not take the keyboard focus";
    // The program's event loop has taken the focus event (and made the window active) once it has
    // answered a request that came after it.
    ASSERT_EQ(json_fields(m_client.request(
                  api_request("SetConfig", 5, 1, config("qmtest.focus", "1"))))["msg_result"],
              "true");

    ASSERT_EQ(savedOwners().size(), 0u);
    xdotool({"key", "F5"});
    const std::vector<std::string> afterF5 = waitForSaved(1);
    ASSERT_EQ(afterF5.size(), 1u) << "F5 saved no photo\n" << m_node.output();
    EXPECT_EQ(afterF5[0], chosen) << "F5 shot another camera than the camera controls' one";

    xdotool({"key", "F7"});
    const std::vector<std::string> afterF7 = waitForSaved(4);
    ASSERT_EQ(afterF7.size(), 4u) << "F7 did not save one photo per camera\n" << m_node.output();
    std::map<std::string, int> perCamera;
    for (const std::string& owner : afterF7)
        ++perCamera[owner];
    for (const std::string& key : ready)
        EXPECT_EQ(perCamera[key], key == chosen ? 2 : 1) << key;

    EXPECT_EQ(stopNode(60000), 0) << m_node.output();
}

} // namespace
} // namespace qm::test
