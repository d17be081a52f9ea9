// The canvas in a program of its own (the probe, run as a child process on the test's display):
// the path the shared context takes for each OpenGL version, the refusal below 2.0, a context
// current before the shared context is made, the fonts of a build run in place, of an installed
// program and of a resources folder without them, and the quit (the GPU context ended twice), each
// run ending with status 0 and no sanitizer report, and a reply that reaches the GUI thread after
// the last canvas closed.

#include "support/childprocess.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace qm::test {
namespace {

namespace fs = std::filesystem;

struct ProbeRun {
    ChildResult child;
    std::multimap<std::string, std::string> values; // "probe: <key> <value>" lines
    std::string value(const std::string& key) const {
        auto it = values.find(key);
        return it == values.end() ? std::string() : it->second;
    }
    std::vector<std::string> all(const std::string& key) const {
        std::vector<std::string> out;
        for (auto [it, end] = values.equal_range(key); it != end; ++it)
            out.push_back(it->second);
        return out;
    }
};

// Runs the probe program (by default the built one) with the environment changes (NAME=value, or
// -u NAME) and arguments.
ProbeRun run_probe(const std::vector<std::string>& env, const std::vector<std::string>& args,
                   const std::string& program = QM_CANVAS_PROBE) {
    std::vector<std::string> argv = {"env", "-u", "MESA_GL_VERSION_OVERRIDE"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    ProbeRun run;
    run.child = run_child(argv);
    std::istringstream lines(run.child.err);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("probe: ", 0) != 0) continue;
        const size_t space = line.find(' ', 7);
        if (space == std::string::npos) continue;
        run.values.emplace(line.substr(7, space - 7), line.substr(space + 1));
    }
    return run;
}

// The built probe with the driver's own OpenGL version and no arguments: several tests look at this
// run, so it runs once per test program.
const ProbeRun& plain_run() {
    static const ProbeRun run = run_probe({}, {});
    return run;
}

// Status 0, no sanitizer report, no assertion.
void expect_clean_exit(const ProbeRun& run) {
    EXPECT_EQ(run.child.status, 0) << run.child.err;
    for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"})
        EXPECT_EQ(run.child.err.find(report), std::string::npos) << run.child.err;
    EXPECT_EQ(run.value("asserts"), "0") << run.child.err;
}

TEST(CanvasProgramTest, EachOpenGLVersionTakesItsPathAndAnOldOneDrawsNothing) {
    struct Case {
        std::vector<std::string> env;
        std::vector<std::string> args; // the version the shared context reads, when replaced
        std::string line; // the one start-up line after its level, "" = the GL3 path of the driver's version
        bool draws;
    } cases[] = {
        {{}, {}, "", true},
        {{"MESA_GL_VERSION_OVERRIDE=3.0"}, {}, "Info nanovg backend: GL3.0 (using GL2 fallback)", true},
        {{"MESA_GL_VERSION_OVERRIDE=2.1"}, {}, "Info nanovg backend: GL2.1 (using GL2 fallback)", true},
        {{}, {"1", "5"}, "Error GPU/driver only provides OpenGL 1.5; this app requires 2.0+", false},
        {{"MESA_GL_VERSION_OVERRIDE=3.0"},
         {"spoil-shader"},
         "Error renderer could not be created on the GL3.0 path: every canvas stays empty",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.empty() ? "driver's version" : c.line);
        const ProbeRun run = c.env.empty() && c.args.empty() ? plain_run() : run_probe(c.env, c.args);
        expect_clean_exit(run);
        const std::vector<std::string> lines = run.all("line");
        ASSERT_EQ(lines.size(), 1u) << "the shared context is made once: " << run.child.err;
        if (c.line.empty()) {
            EXPECT_EQ(lines[0].rfind("Info nanovg backend: GL", 0), 0u) << lines[0];
            EXPECT_NE(lines[0].find("(using GL3 path)"), std::string::npos) << lines[0];
        } else {
            EXPECT_EQ(lines[0], c.line);
        }
        EXPECT_EQ(run.value("current-kept"), "1") << "the context current before is current after";
        if (c.draws) {
            EXPECT_GE(atoi(run.value("renders").c_str()), 2) << "both producers called";
            EXPECT_EQ(run.value("attached"), "2");
            EXPECT_EQ(run.value("painted"), "1");
        } else {
            EXPECT_EQ(run.value("renders"), "0") << "no producer is called";
            EXPECT_EQ(run.value("attached"), "0") << "no canvas attaches";
            EXPECT_EQ(run.value("painted"), "0") << "no canvas clears";
        }
    }
}

// The probe copied to <prefix>/bin, so that it takes <prefix>/share/orvanta6 as its resources.
std::string install_probe(const fs::path& prefix) {
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "share/orvanta6");
    const fs::path copy = prefix / "bin/qm_canvas_probe";
    fs::copy_file(QM_CANVAS_PROBE, copy, fs::copy_options::overwrite_existing);
    return copy.string();
}

bool is_font_id(const std::string& text) {
    return !text.empty() && text[0] != '-';
}

TEST(CanvasProgramTest, BuiltAndInstalledProgramsFindTheFonts) {
    // Run in place: the resources folder of the source tree holds the copies the build made.
    ProbeRun run = plain_run();
    expect_clean_exit(run);
    std::istringstream in_place(run.value("fonts"));
    std::string sans, mono;
    in_place >> sans >> mono;
    EXPECT_TRUE(is_font_id(sans) && is_font_id(mono)) << run.child.err;

    // Installed: the install rule puts both files into <prefix>/share/orvanta6.
    TempDir prefix;
    const std::string probe = install_probe(prefix.path());
    const ChildResult install =
        run_child({"cmake", "--install", QM_BUILD_DIR, "--prefix", prefix.path(), "--component", "fonts"});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    for (const char* name : {"DejaVuSans.ttf", "DejaVuSansMono.ttf"})
        EXPECT_TRUE(fs::is_regular_file(fs::path(prefix.path()) / "share/orvanta6" / name)) << name;
    run = run_probe({}, {}, probe);
    expect_clean_exit(run);
    std::istringstream installed(run.value("fonts"));
    installed >> sans >> mono;
    EXPECT_TRUE(is_font_id(sans) && is_font_id(mono)) << run.child.err;
}

TEST(CanvasProgramTest, AMissingFontStaysUnloadedAndNothingElseFails) {
    TempDir prefix;
    const std::string probe = install_probe(prefix.path());
    fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                  fs::path(prefix.path()) / "share/orvanta6/DejaVuSans.ttf");
    const ProbeRun run = run_probe({}, {}, probe);
    expect_clean_exit(run);
    std::istringstream fonts(run.value("fonts"));
    std::string sans, mono;
    fonts >> sans >> mono;
    EXPECT_TRUE(is_font_id(sans)) << run.child.err;
    EXPECT_EQ(mono, "-1") << run.child.err;
    EXPECT_GE(atoi(run.value("renders").c_str()), 2)
        << "the canvases still draw, text in the missing font included";
    EXPECT_EQ(run.value("painted"), "1");
}

TEST(CanvasProgramTest, AReplyStillWaitingWhenTheLastCanvasClosesIsServedBeforeTheQuitEnds) {
    // The image thread's reply pins the decoded level until the tracker takes it: a reply that came
    // after the last canvas closed is let go before the runtime ends ("%u pinned resources" at Error
    // otherwise).
    const ProbeRun run = run_probe({}, {"late-reply"});
    expect_clean_exit(run);
    ASSERT_EQ(run.value("late-reply"), "1")
        << "the reply was not waiting when the canvas closed: " << run.child.err;
    const std::string output = run.child.out + run.child.err;
    EXPECT_EQ(output.find("pinned resources"), std::string::npos) << output;
    EXPECT_EQ(output.find("GPU photo replies not received"), std::string::npos) << output;
}

} // namespace
} // namespace qm::test
