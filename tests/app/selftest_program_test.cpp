// orvanta6 -t as a child process in a temporary home without a display: the start-up runs, standard
// output holds the self-tests' lines only, the log goes to standard error and to its file.

#include "support/childprocess.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace qm::test {
namespace {

TEST(SelfTestProgram, RunsAfterTheStartUpWithoutADisplayAndPrintsOnlyItsResults) {
    TempHome home;
    ScopedEnv display("DISPLAY", std::nullopt);
    ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    ScopedEnv platform("QT_QPA_PLATFORM", std::nullopt);
    const ChildResult result = run_child({QM_ORVANTA6, "-t"});

    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.out, "passed: SceneSurfaceRect\n"
                          "passed: SceneComputeImageGeometry\n"
                          "passed: SceneClampLoupeScale\n"
                          "passed: SceneProjectLoupeUVRect\n"
                          "passed: SceneComputeLoupeUVRect\n")
        << result.err;
    const std::string data = home.dataHome() + "/Orvanta 6";
    EXPECT_TRUE(std::filesystem::exists(data + "/orvanta6_options.json")) << "the start-up saved the options";
    EXPECT_TRUE(std::filesystem::exists(data + "/orvanta6_db.sqlite")) << "the start-up opened the catalogue";
    EXPECT_TRUE(std::filesystem::exists(data + "/orvanta6_log.txt"));
    EXPECT_NE(result.err.find("log file opened: " + data + "/orvanta6_log.txt"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("database closed"), std::string::npos) << "the shutdown ran: " << result.err;
    EXPECT_NE(result.err.find(", 0 leaks"), std::string::npos) << result.err;
}

} // namespace
} // namespace qm::test
