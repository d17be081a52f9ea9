// The whole screenshot run: the program itself (orvanta6 -s <folder>) in an empty working folder on
// an X display of its own at 1920 x 1080, which writes the interface pictures and ends by itself.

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
#include <set>
#include <sstream>
#include <string>

namespace qm::test {
namespace {

TEST(ScreenshotRun, TheProgramWritesEveryPictureIntoTheFolderAndEndsByItself) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no X display: the screenshot run is tested under xvfb-run";
    if (!std::filesystem::exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";

    TempHome home;
    TempDir work;
    const std::string out = work.file("shots");
    std::filesystem::create_directories(out);
    ScopedEnv platform("QT_QPA_PLATFORM", std::string("xcb"));
    ScopedEnv software("LIBGL_ALWAYS_SOFTWARE", std::string("1"));
    ScopedEnv runtime("XDG_RUNTIME_DIR", home.home());
    // The X and OpenGL libraries keep a few blocks to the end of the process.
    ScopedEnv asan("ASAN_OPTIONS",
                   std::string("allocator_may_return_null=1:detect_leaks=0:abort_on_error=0"));

    // A screen of its own, as large as the pictures need; the whole group ends after 15 minutes at
    // the latest.
    NodeProcess program;
    ASSERT_TRUE(program.start("/usr/bin/timeout",
                              {"-k", "10", "900", "/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1920x1080x24",
                               QM_ORVANTA6, "-s", out},
                              work.path(), home.dir().file("run.out")));
    const int status = program.wait(960000);
    const std::string output = program.output();
    ASSERT_EQ(status, 0) << output;

    std::set<std::string> expected;
    for (const char* step : ScreenshotStepNames)
        if (step[0] != '_') expected.insert(std::string("ov6_linux_") + step + ".png");
    std::set<std::string> written;
    for (const auto& entry : std::filesystem::directory_iterator(out))
        written.insert(entry.path().filename().string());
    EXPECT_EQ(written, expected) << output;

    // The run's own files stay in the working folder, none in the user's data folder.
    for (const char* name : {"orvanta6_db.sqlite", "orvanta6_options.json", "orvanta6_log.txt"})
        EXPECT_TRUE(std::filesystem::exists(work.file(name))) << name << "\n" << work.list();
    const std::string data = home.dataHome() + "/Orvanta 6";
    EXPECT_TRUE(!std::filesystem::exists(data) || std::filesystem::is_empty(data)) << data;

    const std::string log = read_file(work.file("orvanta6_log.txt"));
    const size_t done = log.find("screenshot generator: done, 31 screenshots saved");
    ASSERT_NE(done, std::string::npos) << output;
    EXPECT_EQ(log.find("screenshot generator:", done + 1), std::string::npos)
        << "the done line is the last one";
    EXPECT_EQ(log.find("screenshot generator: failed"), std::string::npos) << log;
    // The textures the wait loaded stay loaded until the steps show them.
    EXPECT_NE(log.find("screenshot generator: all photos loaded after"), std::string::npos) << log;

    const std::string options = read_file(work.file("orvanta6_options.json"));
    for (const char* value : {"\"sessionNum\": 8", "\"sequenceNum\": 400", "\"batchNum\": 42",
                              "\"sessionName\": \"student L26\"", "\"showMismatchWarning\": false"})
        EXPECT_NE(options.find(value), std::string::npos) << value << "\n" << options;

    // Each picture is its capture of the asked size plus the 56-pixel margin on every side.
    const struct {
        const char* step;
        QSize size;
    } sizes[] = {
        {"dashboard_filter", {912, 712}}, {"filmstrip", {1112, 332}},  {"filmstrip_filter", {1012, 912}},
        {"preview", {792, 602}},          {"cameratable", {792, 552}}, {"liveview_options", {812, 812}},
    };
    for (const auto& c : sizes) {
        const QString file = QString::fromStdString(out + "/ov6_linux_" + c.step + ".png");
        EXPECT_EQ(QImageReader(file).size(), c.size) << c.step;
    }

    // The canvases are drawn, in the whole window and in a panel of its own: the middle of the
    // preview shows the demo photo, not the empty black of a canvas that drew nothing.
    for (const char* step : {"preview", "loupe", "dashboard"}) {
        const QImage picture(QString::fromStdString(out + "/ov6_linux_" + step + ".png"));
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
