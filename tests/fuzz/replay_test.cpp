// Every libFuzzer target's checked-in corpus (tests/data/fuzz/<name>/, its known/ folder left out)
// through the target's check function, one test per target: an input that once crashed a parser,
// broke its contract, reported an assertion or left blocks alive fails here, in the sanitizer
// builds, without the clang build of `make fuzz`.

#include "fuzz/fuzz_targets.h"
#include "qm/core/memory.h"
#include "qm/core/msgnames.h"
#include "support/core_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qm::test {
namespace {

namespace fs = std::filesystem;

struct ReplayTarget {
    const char* name;
    FuzzCheckFn check;
};

const ReplayTarget k_targets[] = {
#include "replay_targets.inc"
};

std::vector<std::string> target_names() {
    std::vector<std::string> names;
    for (const ReplayTarget& target : k_targets)
        names.push_back(target.name);
    return names;
}

class FuzzReplayTest : public CoreTest, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        msg_register_names();
        // What a target keeps for the life of the thread is made by one empty input, as the
        // libFuzzer programs make it, and not counted as left alive.
        allowLiveBlocks();
    }
};

TEST_P(FuzzReplayTest, CorpusRunsClean) {
    const std::string name = GetParam();
    FuzzCheckFn check = nullptr;
    for (const ReplayTarget& target : k_targets)
        if (name == target.name) check = target.check;
    ASSERT_NE(check, nullptr);

    const fs::path folder = fs::path(QM_FUZZ_CORPORA) / name;
    std::vector<fs::path> inputs;
    if (fs::is_directory(folder))
        for (const fs::directory_entry& entry : fs::directory_iterator(folder))
            if (entry.is_regular_file()) inputs.push_back(entry.path());
    std::sort(inputs.begin(), inputs.end());
    ASSERT_FALSE(inputs.empty()) << "no corpus in " << folder << " (run tests/fuzz/make_seeds.py)";
    const u8 none = 0;
    std::string warm;
    ASSERT_TRUE(check(&none, 0, &warm)) << "an empty input: " << warm;

    for (const fs::path& path : inputs) {
        std::ifstream in(path, std::ios::binary);
        const std::vector<u8> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // The check reads exactly the input's bytes, in a block of their own as libFuzzer hands them.
        const std::unique_ptr<u8[]> copy(new u8[bytes.size()]);
        std::copy(bytes.begin(), bytes.end(), copy.get());
        const AssertCapture asserts;
        const u64 blocks = memory_stat(MEMSTAT_LiveBlocks);
        std::string failure;
        EXPECT_TRUE(check(copy.get(), bytes.size(), &failure)) << path.filename() << ": " << failure;
        EXPECT_EQ(asserts.count(), 0u) << path.filename() << ": " << asserts.last();
        EXPECT_EQ(memory_stat(MEMSTAT_LiveBlocks), blocks) << path.filename() << ": blocks left alive";
        if (HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplayTest, ::testing::ValuesIn(target_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

} // namespace
} // namespace qm::test
