// Every libFuzzer target's checked-in corpus (tests/data/fuzz/<name>/, its known/ folder left out)
// through the target's check function, one test per target: an input that once crashed a parser,
// broke its contract, reported an assertion or left blocks alive fails here, in the sanitizer
// builds, without the clang build of `make fuzz`.

#include "fuzz/fuzz_catalogue.h"
#include "fuzz/fuzz_fixture.h"
#include "fuzz/fuzz_targets.h"
#include "qm/core/memory.h"
#include "qm/schema/schema_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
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

class FuzzReplayTest : public FuzzTargetTest, public ::testing::WithParamInterface<std::string> {};

FuzzCheckFn check_of(const std::string& name) {
    for (const ReplayTarget& target : k_targets)
        if (name == target.name) return target.check;
    return nullptr;
}

// The target's checked-in corpus (its known/ folder left out), in name order.
std::vector<fs::path> corpus_of(const std::string& name) {
    const fs::path folder = fs::path(QM_FUZZ_CORPORA) / name;
    std::vector<fs::path> inputs;
    if (fs::is_directory(folder))
        for (const fs::directory_entry& entry : fs::directory_iterator(folder))
            if (entry.is_regular_file()) inputs.push_back(entry.path());
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

// What one input gave: the check's verdict, the assertions and blocks it left, the rows of the
// thread's catalogue after it and, for the vendor targets when described, what it left on the kept
// device before the reset.
struct Outcome {
    bool ok = false;
    std::string failure;
    u32 asserts = 0;
    s64 blocks = 0;
    std::map<std::string, long long> rows;
    std::string device;
    bool operator==(const Outcome& other) const {
        return ok == other.ok && failure == other.failure && asserts == other.asserts &&
               blocks == other.blocks && rows == other.rows && device == other.device;
    }
};

// Runs one input file through the check, in a block of its own as libFuzzer hands the bytes.
Outcome replay(FuzzCheckFn check, const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<u8> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::unique_ptr<u8[]> copy(new u8[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    const AssertCapture asserts;
    const u64 blocks = memory_stat(MEMSTAT_LiveBlocks);
    Outcome outcome;
    outcome.ok = check(copy.get(), bytes.size(), &outcome.failure);
    outcome.asserts = asserts.count();
    outcome.blocks = s64(memory_stat(MEMSTAT_LiveBlocks)) - s64(blocks);
    outcome.rows = fuzz_catalogue_rows();
    outcome.device = FuzzKeptDevice::takeInputState();
    return outcome;
}

TEST_P(FuzzReplayTest, CorpusRunsClean) {
    const std::string name = GetParam();
    const FuzzCheckFn check = check_of(name);
    ASSERT_NE(check, nullptr);
    const std::vector<fs::path> inputs = corpus_of(name);
    ASSERT_FALSE(inputs.empty()) << "no corpus for " << name << " (run tests/fuzz/make_seeds.py)";
    const u8 none = 0;
    std::string warm;
    ASSERT_TRUE(check(&none, 0, &warm)) << "an empty input: " << warm;

    for (const fs::path& path : inputs) {
        const Outcome outcome = replay(check, path);
        EXPECT_TRUE(outcome.ok) << path.filename() << ": " << outcome.failure;
        EXPECT_EQ(outcome.asserts, 0u) << path.filename() << ": an assertion was reported";
        EXPECT_EQ(outcome.blocks, 0) << path.filename() << ": blocks left alive";
        if (HasFailure()) break;
    }
}

// What a target keeps from one input to the next (the migration's catalogue, emptied before each
// input; the grid targets' node and the vendor targets' device, put back to their start after each)
// holds nothing of the input before: the corpus replayed twice in one process, in name order and
// then backwards, gives every input the same outcome, down to the catalogue's rows after it and what
// it left on the kept device.
TEST_P(FuzzReplayTest, EveryInputGivesTheSameOutcomeInEitherOrder) {
    const std::string name = GetParam();
    const FuzzCheckFn check = check_of(name);
    ASSERT_NE(check, nullptr);
    std::vector<fs::path> inputs = corpus_of(name);
    ASSERT_FALSE(inputs.empty());
    const u8 none = 0;
    std::string warm;
    ASSERT_TRUE(check(&none, 0, &warm)) << "an empty input: " << warm;
    FuzzKeptDevice::describeInputs(true);
    struct Quiet {
        ~Quiet() { FuzzKeptDevice::describeInputs(false); }
    } quiet;

    std::map<fs::path, Outcome> forward;
    for (const fs::path& path : inputs)
        forward[path] = replay(check, path);
    std::reverse(inputs.begin(), inputs.end());
    for (const fs::path& path : inputs) {
        const Outcome again = replay(check, path);
        const Outcome& first = forward[path];
        EXPECT_TRUE(again == first) << path.filename() << ": the first run gave "
                                    << (first.ok ? "ok" : first.failure) << " with " << first.rows.size()
                                    << " tables, blocks " << first.blocks << ", device:\n"
                                    << first.device << "the second " << (again.ok ? "ok" : again.failure)
                                    << " with " << again.rows.size() << " tables, blocks " << again.blocks
                                    << ", device:\n"
                                    << again.device;
    }
}

// The catalogue the migration and the device-information target keep: emptied before every input
// (and before a vendor target's kept device is made), and a row a reset leaves behind is found by the
// check at the next input's start, naming its table.
using FuzzCatalogueTest = FuzzTargetTest;

TEST_F(FuzzCatalogueTest, TheStartCheckFindsARowTheResetLeft) {
    std::string failure;
    ASSERT_TRUE(fuzz_catalogue_begin(&failure)) << failure;
    const auto execute = [](const char* sql) { return SchemaContext(false).connection().execute(string_make(sql)); };
    const char* const insert =
        "INSERT INTO cameras (camera_model_id, uuid, serial_number) VALUES (1, 'CAM-1', '1');";
    ASSERT_TRUE(execute(insert));
    std::string table;
    EXPECT_FALSE(fuzz_catalogue_is_empty(&table));
    EXPECT_EQ(table, "cameras");
    EXPECT_EQ(fuzz_catalogue_rows().at("cameras"), 1);
    ASSERT_TRUE(fuzz_catalogue_begin(&failure)) << failure;
    EXPECT_TRUE(fuzz_catalogue_is_empty(&table)) << table;

    // A reset that leaves a row: the emptying puts one back.
    ASSERT_TRUE(execute(insert));
    ASSERT_TRUE(execute("CREATE TEMP TRIGGER kept AFTER DELETE ON cameras BEGIN INSERT INTO cameras "
                        "(camera_model_id, uuid, serial_number) VALUES (1, 'CAM-2', '2'); END;"));
    failure.clear();
    EXPECT_FALSE(fuzz_catalogue_begin(&failure));
    EXPECT_EQ(failure, "the catalogue is not back to its start: table cameras holds rows");
    ASSERT_TRUE(execute("DROP TRIGGER kept;"));
    ASSERT_TRUE(fuzz_catalogue_begin(&failure)) << failure;
    EXPECT_TRUE(fuzz_catalogue_is_empty(&table)) << table;
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplayTest, ::testing::ValuesIn(target_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

} // namespace
} // namespace qm::test
