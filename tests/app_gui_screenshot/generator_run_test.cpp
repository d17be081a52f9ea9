// The whole screenshot run: the program itself (orvanta6 -s <folder>) in an empty working folder on
// an X display of its own at 1920 x 1080, which writes the interface pictures and ends by itself.
// The suite runs the program once; each test checks one side of that run's result.

#include "app_node/node_fixture.h"
#include "screenshot_step_names.h"
#include "support/tempdir.h"
#include "support/filetext.h"

#include <QImage>
#include <QImageReader>
#include <QSize>
#include <QString>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

namespace qm::test {
namespace {

// The one run of the suite: its folders, exit status and texts.
struct ScreenshotRunResult {
    TempHome home;
    TempDir work;
    std::string out;
    int status = -1;
    std::string output;
    std::string log;
    std::string options;

    std::string picture(const char* step) const { return out + "/ov6_linux_" + step + ".png"; }
};

class ScreenshotRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) {
            s_skip = "no X display: the screenshot run is tested under xvfb-run";
            return;
        }
        if (!std::filesystem::exists("/usr/bin/xvfb-run")) {
            s_missing = "xvfb-run (Debian xvfb, in tools/debian-packages.txt) is not installed";
            return;
        }
        s_run = std::make_unique<ScreenshotRunResult>();
        ScreenshotRunResult& run = *s_run;
        run.out = run.work.file("shots");
        std::filesystem::create_directories(run.out);
        ScopedEnv platform("QT_QPA_PLATFORM", std::string("xcb"));
        ScopedEnv software("LIBGL_ALWAYS_SOFTWARE", std::string("1"));
        ScopedEnv runtime("XDG_RUNTIME_DIR", run.home.home());
        // The X and OpenGL libraries keep a few blocks to the end of the process.
        ScopedEnv asan("ASAN_OPTIONS",
                       std::string("allocator_may_return_null=1:detect_leaks=0:abort_on_error=0"));

        // A screen of its own, as large as the pictures need; the whole group ends after 15 minutes
        // at the latest.
        NodeProcess program;
        if (program.start("/usr/bin/timeout",
                          {"-k", "10", "900", "/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1920x1080x24",
                           QM_ORVANTA6, "-s", run.out},
                          run.work.path(), run.home.dir().file("run.out")))
            run.status = program.wait(960000);
        run.output = program.output();
        run.log = read_file(run.work.file("orvanta6_log.txt"));
        run.options = read_file(run.work.file("orvanta6_options.json"));
    }

    static void TearDownTestSuite() { s_run.reset(); }

    void SetUp() override {
        if (!s_skip.empty()) GTEST_SKIP() << s_skip;
        ASSERT_TRUE(s_run) << s_missing;
    }

    const ScreenshotRunResult& run() const { return *s_run; }

    static std::unique_ptr<ScreenshotRunResult> s_run;
    static std::string s_skip;
    static std::string s_missing;
};

std::unique_ptr<ScreenshotRunResult> ScreenshotRun::s_run;
std::string ScreenshotRun::s_skip;
std::string ScreenshotRun::s_missing;

TEST_F(ScreenshotRun, TheProgramEndsByItselfWithStatusZeroAndTheDoneLineLast) {
    ASSERT_EQ(run().status, 0) << run().output;
    const size_t done = run().log.find("screenshot generator: done, 31 screenshots saved");
    ASSERT_NE(done, std::string::npos) << run().output;
    EXPECT_EQ(run().log.find("screenshot generator:", done + 1), std::string::npos)
        << "the done line is the last one";
    EXPECT_EQ(run().log.find("screenshot generator: failed"), std::string::npos) << run().log;
    // The textures the wait loaded stay loaded until the steps show them.
    EXPECT_NE(run().log.find("screenshot generator: all photos loaded after"), std::string::npos) << run().log;
}

TEST_F(ScreenshotRun, EveryPictureIsWrittenIntoTheFolder) {
    std::set<std::string> expected;
    for (const char* step : ScreenshotStepNames)
        if (step[0] != '_') expected.insert(std::string("ov6_linux_") + step + ".png");
    std::set<std::string> written;
    for (const auto& entry : std::filesystem::directory_iterator(run().out))
        written.insert(entry.path().filename().string());
    EXPECT_EQ(written, expected) << run().output;
}

TEST_F(ScreenshotRun, TheRunsOwnFilesStayInTheWorkingFolderNoneInTheDataFolder) {
    for (const char* name : {"orvanta6_db.sqlite", "orvanta6_options.json", "orvanta6_log.txt"})
        EXPECT_TRUE(std::filesystem::exists(run().work.file(name))) << name << "\n" << run().work.list();
    const std::string data = run().home.dataHome() + "/Orvanta 6";
    EXPECT_TRUE(!std::filesystem::exists(data) || std::filesystem::is_empty(data)) << data;
}

TEST_F(ScreenshotRun, TheOptionsKeepTheDemoSession) {
    for (const char* value : {"\"sessionNum\": 8", "\"sequenceNum\": 401", "\"batchNum\": 43",
                              "\"sessionName\": \"student L26\"", "\"showMismatchWarning\": false"})
        EXPECT_NE(run().options.find(value), std::string::npos) << value << "\n" << run().options;
}

TEST_F(ScreenshotRun, EachPictureIsItsCaptureOfTheAskedSizePlusTheMargin) {
    // The 56-pixel margin on every side.
    const struct {
        const char* step;
        QSize size;
    } sizes[] = {
        {"dashboard_filter", {912, 712}}, {"filmstrip", {1112, 332}},  {"filmstrip_filter", {1012, 912}},
        {"preview", {792, 602}},          {"cameratable", {792, 552}}, {"liveview_options", {812, 812}},
    };
    for (const auto& c : sizes)
        EXPECT_EQ(QImageReader(QString::fromStdString(run().picture(c.step))).size(), c.size) << c.step;
}

TEST_F(ScreenshotRun, TheCanvasesAreDrawnInTheWholeWindowAndInAPanelOfTheirOwn) {
    // The middle of the preview shows the demo photo, not the empty black of a canvas that drew
    // nothing.
    for (const char* step : {"preview", "loupe", "dashboard"}) {
        const QImage picture(QString::fromStdString(run().picture(step)));
        ASSERT_FALSE(picture.isNull()) << step;
        const QRect middle = QRect(picture.width() / 2 - 40, picture.height() / 2 - 40, 80, 80);
        int lit = 0;
        for (int y = middle.top(); y <= middle.bottom(); ++y)
            for (int x = middle.left(); x <= middle.right(); ++x)
                if (qGray(picture.pixel(x, y)) > 40) ++lit;
        EXPECT_GT(lit, middle.width() * middle.height() / 4) << step << ": the middle is dark";
    }
}

} // namespace
} // namespace qm::test
