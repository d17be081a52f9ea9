// The program itself without -c: the windowed application (on the X display) in a child process,
// ended by SIGTERM; with -a driven through its external API like a headless node.

#include "app_node/node_fixture.h"
#include "support/childprocess.h"
#include "support/tempdir.h"
#include "support/filetext.h"
#include "support/xwindow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {
namespace {

// The environment of a windowed program on the test's X display, its runtime folder in `home`.
void set_windowed_environment(const std::string& home) {
    // The window's canvases need a display (run under xvfb-run).
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    // The X and OpenGL libraries keep a few blocks to the end of the process; the program's own
    // memory is checked by its closing line (", 0 leaks").
    setenv("ASAN_OPTIONS", "allocator_may_return_null=1:detect_leaks=0:abort_on_error=0", 1);
    setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
}

class WindowedProgramTest : public ::testing::Test {
protected:
    void SetUp() override { set_windowed_environment(m_home.home()); }
    TempHome m_home;
};

// Started again on the data folder of a running one (a node here), the windowed program shows an
// error box naming the folder instead of its windows, opens nothing there, and ends with a failure
// status once the box is closed.
TEST_F(WindowedProgramTest, ASecondStartOnTheDataFolderOfARunningOneShowsAnErrorBoxAndEnds) {
    ASSERT_TRUE(xdotool_available())
        << "xdotool is not installed (Debian package xdotool, in tools/debian-packages.txt)";
    const std::string data = m_home.dataHome() + "/Orvanta 6";
    std::filesystem::create_directories(data);
    std::ofstream(data + "/orvanta6_options.json") << "{\"language\": \"en\"}\n";
    NodeProcess node;
    ASSERT_TRUE(node.start(QM_ORVANTA6, {"-c"}, m_home.home(), m_home.dir().file("node.out")));
    ASSERT_TRUE(node.waitForOutput("starting camera thread", 60000)) << node.output();

    NodeProcess second;
    ASSERT_TRUE(second.start(QM_ORVANTA6, {}, m_home.home(), m_home.dir().file("second.out")));
    // The box: the program's one shown window, titled with the product's name.
    const std::string window =
        x_shown_window({"--all", "--pid", std::to_string(second.pid()), "--name", "^Orvanta 6$"});
    ASSERT_FALSE(window.empty()) << "no box showed\n" << second.output();
    const std::string output = second.output();
    EXPECT_NE(output.find("another Orvanta 6 is running on the data folder " + data + " ("),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("log file opened"), std::string::npos) << output;
    EXPECT_TRUE(second.running()) << "the box did not wait for the operator";

    // Closed with Return, as the operator would.
    ASSERT_TRUE(x_focus_window(window)) << "the box did not take the keyboard focus";
    xdotool({"key", "Return"});
    EXPECT_EQ(second.wait(30000), 1) << second.output();

    node.signal(SIGTERM);
    EXPECT_EQ(node.wait(60000), 0) << node.output();
}

// The windowed program with its external API on (-a): the node fixture's client, ports and
// catalogue, and an interface language chosen, so that no first-run prompt comes.
class WindowedNodeTest : public NodeTest {
protected:
    void SetUp() override {
        NodeTest::SetUp();
        if (HasFatalFailure()) return;
        set_windowed_environment(m_home.home());
        const std::string options = "{\n  \"language\": \"en\",\n  \"apiServerEndpoint\": \"" +
                                    serverEndpoint() + "\",\n  \"apiPublisherEndpoint\": \"" +
                                    publisherEndpoint() + "\"\n}\n";
        ASSERT_TRUE(m_home.dir().write(".local/share/Orvanta 6/orvanta6_options.json", options));
    }
};

TEST_F(WindowedProgramTest, AScreenshotRunTakesEnglishWithoutAPromptAndSigtermEndsItWithStatusZero) {
    TempDir work;
    const std::string shots = work.path() + "/shots";
    std::filesystem::create_directories(shots);
    NodeProcess program;
    ASSERT_TRUE(program.start(QM_ORVANTA6, {"-s", shots}, work.path(), m_home.dir().file("windowed.out")));
    // The first update tick starts the camera thread: the event loop runs.
    ASSERT_TRUE(program.waitForOutput("starting camera thread", 60000)) << program.output();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(60000), 0) << program.output();
    const std::string output = program.output();
    EXPECT_NE(output.find("exit due to signal interrupt"), std::string::npos) << output;
    EXPECT_EQ(output.find("first-run language prompt"), std::string::npos) << output;
    EXPECT_EQ(output.find("the windowed interface is not part of this build"), std::string::npos) << output;
    EXPECT_NE(output.find(", 0 leaks"), std::string::npos) << output;
    // The run keeps its files in the working folder; the options were saved with the language.
    const std::string options = read_file(work.path() + "/orvanta6_options.json");
    EXPECT_NE(options.find("\"language\": \"en\""), std::string::npos) << options;
}

TEST_F(WindowedProgramTest, AMinimisedStartWithoutASystemTrayShowsTheWindowAndSigtermStillEndsIt) {
    // An interface language is chosen, so the first-run prompt does not come; the bare X display
    // has no system tray.
    const std::string data = m_home.dataHome() + "/Orvanta 6";
    std::filesystem::create_directories(data);
    std::ofstream(data + "/orvanta6_options.json") << "{\"language\": \"en\"}\n";
    NodeProcess program;
    ASSERT_TRUE(program.start(QM_ORVANTA6, {"-m"}, m_home.home(), m_home.dir().file("minimised.out")));
    ASSERT_TRUE(program.waitForOutput("starting camera thread", 60000)) << program.output();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(60000), 0) << program.output();
    const std::string output = program.output();
    EXPECT_NE(output.find("no system tray: showing main window"), std::string::npos) << output;
    EXPECT_EQ(output.find("first-run language prompt"), std::string::npos) << output;
}

TEST_F(WindowedProgramTest, SigtermWhileTheFirstRunLanguagePromptWaitsClosesItAndEndsTheProgram) {
    // No options file: the first start asks for the interface language before the main window.
    NodeProcess program;
    ASSERT_TRUE(program.start(QM_ORVANTA6, {}, m_home.home(), m_home.dir().file("prompt.out")));
    ASSERT_TRUE(program.waitForOutput("showing first-run language prompt", 60000)) << program.output();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(60000), 0) << program.output();
    const std::string output = program.output();
    const size_t prompt = output.find("showing first-run language prompt");
    const size_t exit = output.find("exit due to signal interrupt");
    ASSERT_NE(exit, std::string::npos) << output;
    EXPECT_GT(exit, prompt) << output;
    // The prompt closed unanswered; the program ended from it: no main window, no update tick.
    EXPECT_EQ(output.find("first-run: user picked language"), std::string::npos) << output;
    EXPECT_EQ(output.find("starting camera thread"), std::string::npos) << output;
    EXPECT_NE(output.find(", 0 leaks"), std::string::npos) << output;
    // The language stays unset, so the next start asks again.
    const std::string options = read_file(m_home.dataHome() + "/Orvanta 6/orvanta6_options.json");
    ASSERT_FALSE(options.empty()) << "the options were not saved";
    EXPECT_EQ(options.find("\"language\": \""), options.find("\"language\": \"\"")) << options;
}

// The windowed program ends its event loop and destroys its windows before the camera thread
// ends: a download that finishes after that is saved whole, and its row still reaches the
// catalogue. The simulated cameras deliver a 60 MB photo, which takes them about two seconds;
// SIGTERM comes once every download has begun.
TEST_F(WindowedNodeTest, PhotosStillDownloadingAtSigtermAreSavedAndCatalogued) {
    expectDownloadsAtSigtermSavedAndCatalogued({"-a"}, std::string(QM_DEMO_PHOTOS) + "/studio_01.jpg", 4);
}

} // namespace
} // namespace qm::test
