// The headless node running a user script given with -r: the capture demo script, scripts that fail
// or exit while the node answers on, and scripts that a SIGTERM has to stop.

#include "node_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace qm::test {
namespace {

// Runs a node with a Python script given by -r and judges it from outside: by its exit status, its
// output and log, the photo files and the catalogue. In the first two tests the script itself has
// to bring the node to its end, so they only wait for the process. The last two start the node
// with its API as well and end it through stopNode, once the script has ended or while it still
// runs. The scripts are written into the test's own home before the node starts.
const std::string k_demo_script = std::string(QM_DEMO_PHOTOS) + "/../scripts/demo_capture.py";

class NodeScriptTest : public NodeTest {
protected:
    // EXPECT rather than ASSERT, since a gtest ASSERT cannot be used in a function that returns a
    // value. A second call with the same name gives the same path, so each loop below reuses one
    // file for its cases.
    std::string script(const std::string& name, const std::string& text) {
        EXPECT_TRUE(m_home.dir().write(name, text));
        return m_home.dir().file(name);
    }
    // A log that is missing reads as "", so the searches in it fail with a message instead of
    // reading an empty optional.
    std::string logFile() const {
        const std::optional<std::string> text = m_home.dir().read(".local/share/Orvanta 6/orvanta6_log.txt");
        return text ? *text : std::string();
    }
};

TEST_F(NodeScriptTest, TheDemoScriptShootsThreeCamerasAndShutsTheNodeDown) {
    ASSERT_TRUE(
        m_node.start(QM_ORVANTA6, {"-c", "-r", k_demo_script}, m_home.home(), m_home.dir().file("node.out")));
    EXPECT_EQ(m_node.wait(120000), 0) << m_node.output();
    std::vector<std::string> files;
    // Full paths are kept, as the log is searched for "saved: " followed by the whole path.
    for (const auto& entry : std::filesystem::directory_iterator(photoFolder()))
        if (entry.path().filename().string().rfind("TWP_", 0) == 0) files.push_back(entry.path().string());
    EXPECT_EQ(files.size(), 3u) << m_node.output();
    EXPECT_EQ(sqlite3Query("SELECT count(*) FROM photos WHERE is_saved = 1;"), "3\n");
    const std::string log = logFile();
    for (const std::string& file : files)
        EXPECT_NE(log.find("Script     Info:  2] saved: " + file), std::string::npos) << file << "\n" << log;
    EXPECT_NE(log.find("Script     Info:  2] script completed"), std::string::npos) << log;
    // The comma and space belong to the match: without them "10 leaks" would pass too.
    EXPECT_NE(m_node.output().find(", 0 leaks"), std::string::npos) << m_node.output();
}

// Run after its cameras are Ready (as from the window, later in the day), the demo announces no
// new camera state: it asks for the states and still shoots all three cameras at once.
TEST_F(NodeScriptTest, TheDemoScriptShootsCamerasThatWereReadyBeforeItStarted) {
    // The two paths are spliced into Python string literals, so a quote or backslash in them would
    // break the script. Ready cameras are collected by key in a set, so a camera that reports
    // Ready twice counts once. Each event taken in the quiet phase moves its end to a second
    // later, so the demo starts only after a full second without events. It then runs under the
    // name __main__ with no arguments, as if started by itself.
    const std::string first = script("ready_first.py", R"(# A script's top-level names are its parameters' dictionary: the work lives in one function.
def ready_first():
    import json, sys, time
    import apphooks
    seq = [0]
    def request(msg_id, **fields):
        seq[0] += 1
        apphooks.send_request(json.dumps(dict(msg_type="Request", msg_id=msg_id, msg_seq_num=seq[0], **fields)))
        return json.loads(apphooks.recv_reply() or "null")
    demo = ")" + k_demo_script + R"("
    photos = ")" + QM_DEMO_PHOTOS + R"("
    request("SetConfig", ConfigKey="qmcamera.test_photo_path", ConfigValue=photos)
    request("SetConfig", ConfigKey="qmcamera.num_test_devices", ConfigValue="3")
    request("DetectCameras")
    ready = set()
    end = time.monotonic() + 60
    while len(ready) < 3 and time.monotonic() < end:
        text = apphooks.recv_event()
        if text is None:
            time.sleep(0.01)
            continue
        event = json.loads(text)
        if event.get("msg_id") == "CameraUpdated" and event.get("CameraStatus") == "Ready":
            ready.add(event.get("CameraKey"))
    print("ready before the demo: %d" % len(ready))
    # Every event so far is taken: the demo starts with cameras Ready and nothing new to hear.
    quiet = time.monotonic() + 1
    while time.monotonic() < quiet:
        if apphooks.recv_event() is not None:
            quiet = time.monotonic() + 1
        else:
            time.sleep(0.01)
    sys.argv = [demo]
    exec(compile(open(demo).read(), demo, "exec"), {"__name__": "__main__"})

ready_first()
)");
    ASSERT_TRUE(m_node.start(QM_ORVANTA6, {"-c", "-r", first}, m_home.home(),
                             m_home.dir().file("node.out")));
    EXPECT_EQ(m_node.wait(120000), 0) << m_node.output();
    const std::string log = logFile();
    // The script goes on after 60 s even with fewer cameras Ready, so this line is what proves the
    // starting condition.
    EXPECT_NE(log.find("ready before the demo: 3"), std::string::npos) << log;
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(photoFolder()))
        if (entry.path().filename().string().rfind("TWP_", 0) == 0) files.push_back(entry.path().string());
    EXPECT_EQ(files.size(), 3u) << log;
    EXPECT_NE(log.find("Script     Info:  2] script completed"), std::string::npos) << log;
}

TEST_F(NodeScriptTest, AfterAnExitOrAnExceptionTheNodeAnswersOn) {
    struct Case {
        const char* name;
        const char* text;
        const char* logged;
    };
    const Case cases[] = {
        {"sys.exit", "import sys\nsys.exit(3)\n", "script exited"},
        {"exception", "raise ValueError('bad')\n",
         "script failed, reported error:\nTraceback (most recent call last):\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = script("ending.py", c.text);
        startNode({"-c", "-a", "-r", path});
        // A fatal failure in a helper leaves only the helper, so the test has to return by itself.
        if (HasFatalFailure()) return;
        // The request below must come after the script's end, or it would not show that the node
        // outlives it.
        EXPECT_TRUE(m_node.waitForOutput(c.logged, 30000)) << m_node.output();
        EXPECT_EQ(
            json_fields(m_client.request(api_request(
                "SetConfig", 7, 1, "\"ConfigKey\": \"qmtest.after\", \"ConfigValue\": \"1\"")))["msg_result"],
            "true");
        // Status 0 although one script left with sys.exit(3): the script's code does not become
        // the node's.
        EXPECT_EQ(stopNode(), 0) << m_node.output();
    }
}

TEST_F(NodeScriptTest, SigtermEndsTheNodeWhileAScriptRuns) {
    struct Case {
        const char* name;
        const char* text;
        const char* logged; // at the end
    };
    // The loop returns to the interpreter at every turn, where an interrupt can be raised; the
    // sleep stays in one call for an hour, so there the node is expected to report the script and
    // end without it.
    const Case cases[] = {
        {"a busy loop is interrupted", "while True:\n    pass\n", "KeyboardInterrupt"},
        {"a long sleep is left behind", "import time\ntime.sleep(3600)\n", "script did not stop: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = script("running.py", c.text);
        startNode({"-c", "-a", "-r", path});
        if (HasFatalFailure()) return;
        // SIGTERM sent before this line appears could end the node with no script started.
        EXPECT_TRUE(m_node.waitForOutput("starting script: " + path, 30000)) << m_node.output();
        EXPECT_EQ(stopNode(), 0) << m_node.output();
        EXPECT_NE(m_node.output().find(c.logged), std::string::npos) << m_node.output();
        EXPECT_NE(m_node.output().find("database closed"), std::string::npos) << m_node.output();
    }
}

} // namespace
} // namespace qm::test
