// Hostile payloads through every reader: the checked-in corpus of the libFuzzer program, random
// payloads and mutations of the fixtures. The sanitizers catch reads out of bounds; the harness
// checks the readers' contracts; the fixture checks that no assertion was reported and nothing leaked.

#include "mtp/mtpfuzz_readers.h"
#include "support/core_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace qm {
namespace {

using Bytes = std::vector<u8>;
namespace fs = std::filesystem;

// Reads the .bin files directly inside the folder. directory_iterator does not descend, so loading
// DATA leaves out its corpus subfolder. A missing folder throws filesystem_error instead of giving
// an empty list.
std::vector<std::pair<std::string, Bytes>> load_folder(const fs::path& folder) {
    std::vector<std::pair<std::string, Bytes>> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".bin") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        files.emplace_back(entry.path().filename().string(),
                           Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
    // Directory order is unspecified. Sorting by name fixes which file gets which random numbers
    // in the mutation test, so a failure repeats on the next run.
    std::sort(files.begin(), files.end());
    return files;
}

const fs::path DATA = fs::path(QM_TEST_DATA) / "mtp";

class MtpFuzzTest : public test::CoreTest {
protected:
    void expectClean(const Bytes& bytes, const std::string& name) {
        std::string failure;
        EXPECT_TRUE(test::mtp_fuzz_readers(bytes.data(), bytes.size(), &failure)) << name << ": " << failure;
    }
};

TEST_F(MtpFuzzTest, CorpusPassesEveryReader) {
    const auto corpus = load_folder(DATA / "corpus");
    ASSERT_GE(corpus.size(), 5u) << "the corpus is missing (run tests/mtp/make_fixtures.py)";
    for (const auto& [name, bytes] : corpus)
        expectClean(bytes, name);
}

TEST_F(MtpFuzzTest, RandomPayloadsPassEveryReader) {
    // The seed is fixed and the engine's output is set by the C++ standard; plain % instead of a
    // library distribution keeps the payloads the same on every platform.
    std::mt19937 rng(20240131);
    // Bytes that matter to PTP parsers: counts of 0 and 0xFF, small counts, surrogates, controls.
    const u8 interesting[] = {0x00, 0xFF, 0x01, 0x02, 0x03, 0x7F, 0x80, 0xD8, 0xDC, 0x0A, 0xFE, 0x41};
    for (int round = 0; round < 400; ++round) {
        // Lengths run from 0 to 159, so the empty payload can come up too. About two bytes in
        // three are then drawn from the list above.
        Bytes bytes(rng() % 160);
        for (u8& b : bytes)
            b = rng() % 3 ? interesting[rng() % sizeof(interesting)] : u8(rng());
        expectClean(bytes, "random payload " + std::to_string(round));
        // EXPECT_TRUE does not end the test, so the loop stops itself after the first bad payload.
        if (HasFailure()) break;
    }
}

TEST_F(MtpFuzzTest, MutatedFixturesPassEveryReader) {
    std::mt19937 rng(3101);
    const auto fixtures = load_folder(DATA);
    ASSERT_GE(fixtures.size(), 10u);
    for (const auto& [name, original] : fixtures) {
        for (int round = 0; round < 12; ++round) {
            Bytes bytes = original;
            const int mutations = 1 + int(rng() % 4);
            for (int m = 0; m < mutations; ++m) {
                // Below the size unless the payload is empty, so case 2 cuts off at least one byte
                // and case 3 inserts before an existing one. For an empty payload 0 is still a
                // valid insert position.
                const size_t at = bytes.empty() ? 0 : rng() % bytes.size();
                switch (rng() % 5) {
                case 0:
                    if (!bytes.empty()) bytes[at] ^= u8(1u << (rng() % 8));
                    break;
                case 1: // an announced count of 0xFFFFFFFF
                    // Clipped at the end: with 10 bytes and at = 8, just bytes 8 and 9 are set.
                    for (size_t i = at; i < at + 4 && i < bytes.size(); ++i)
                        bytes[i] = 0xFF;
                    break;
                case 2:
                    bytes.resize(at);
                    break;
                case 3:
                    bytes.insert(bytes.begin() + at, u8(rng()));
                    break;
                default:
                    if (!bytes.empty()) bytes[at] = u8(rng() % 2 ? 0xFF : 0x00);
                    break;
                }
            }
            expectClean(bytes, name + " mutation " + std::to_string(round));
        }
        if (HasFailure()) break;
    }
}

} // namespace
} // namespace qm
