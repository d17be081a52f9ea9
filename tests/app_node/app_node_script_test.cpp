// The headless node running a user script given with -r: the capture demo script, scripts that fail
// or exit while the node answers on, and scripts that a SIGTERM has to stop.

#include "node_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace qm::test {
namespace {

const std::string k_demo_script = std::string(QM_DEMO_PHOTOS) + "/../scripts/demo_capture.py";

class NodeScriptTest : public NodeTest {
protected:
    std::string script(const std::string& name, const std::string& text) {
        EXPECT_TRUE(m_home.dir().write(name, text));
        return m_home.dir().file(name);
    }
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
    for (const auto& entry : std::filesystem::directory_iterator(photoFolder()))
        if (entry.path().filename().string().rfind("TWP_", 0) == 0) files.push_back(entry.path().string());
    EXPECT_EQ(files.size(), 3u) << m_node.output();
    EXPECT_EQ(sqlite3Query("SELECT count(*) FROM photos WHERE is_saved = 1;"), "3\n");
    const std::string log = logFile();
    for (const std::string& file : files)
        EXPECT_NE(log.find("Script     Info:  2] saved: " + file), std::string::npos) << file << "\n" << log;
    EXPECT_NE(log.find("Script     Info:  2] script completed"), std::string::npos) << log;
    EXPECT_NE(m_node.output().find(", 0 leaks"), std::string::npos) << m_node.output();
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
        if (HasFatalFailure()) return;
        EXPECT_TRUE(m_node.waitForOutput(c.logged, 30000)) << m_node.output();
        EXPECT_EQ(
            json_fields(m_client.request(api_request(
                "SetConfig", 7, 1, "\"ConfigKey\": \"qmtest.after\", \"ConfigValue\": \"1\"")))["msg_result"],
            "true");
        EXPECT_EQ(stopNode(), 0) << m_node.output();
    }
}

TEST_F(NodeScriptTest, SigtermEndsTheNodeWhileAScriptRuns) {
    struct Case {
        const char* name;
        const char* text;
        const char* logged; // at the end
    };
    const Case cases[] = {
        {"a busy loop is interrupted", "while True:\n    pass\n", "KeyboardInterrupt"},
        {"a long sleep is left behind", "import time\ntime.sleep(3600)\n", "script did not stop: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = script("running.py", c.text);
        startNode({"-c", "-a", "-r", path});
        if (HasFatalFailure()) return;
        EXPECT_TRUE(m_node.waitForOutput("starting script: " + path, 30000)) << m_node.output();
        EXPECT_EQ(stopNode(), 0) << m_node.output();
        EXPECT_NE(m_node.output().find(c.logged), std::string::npos) << m_node.output();
        EXPECT_NE(m_node.output().find("database closed"), std::string::npos) << m_node.output();
    }
}

} // namespace
} // namespace qm::test
