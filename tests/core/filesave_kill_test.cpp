// A child process saves one file through the safe save in a loop and is killed with SIGKILL at
// random moments; after every kill the target must hold one complete version, never a mix, a
// truncation or nothing.
#include "qm/core/filedata.h"

#include "qm/core/file.h"
#include "support/core_fixture.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// Single-threaded and fork-heavy: the AddressSanitizer build runs these tests, the ThreadSanitizer
// build has none.
#ifndef QM_TSAN_BUILD

namespace qm {
namespace {

class FileSaveKillTest : public test::CoreTest {};

// Version `generation` of the file: a header naming the generation and size, then bytes that
// depend on both, so that any mix or truncation of two versions is detected.
std::string make_version(u32 generation) {
    const u32 size = 1024 + (generation * 7919u) % (256u * 1024u);
    char header[64];
    const int n = std::snprintf(header, sizeof(header), "gen=%08u size=%08u\n", generation, size);
    std::string out(header, size_t(n));
    out.reserve(size);
    for (u32 block = 0; out.size() < size; ++block) {
        const size_t count = std::min<size_t>(1024, size - out.size());
        out.append(count, char((generation * 31u + block * 7u) & 0xFF));
    }
    return out;
}

// The generation of a complete version, or nothing when the bytes are not one.
std::optional<u32> version_of(const std::string& bytes) {
    unsigned generation = 0, size = 0;
    if (std::sscanf(bytes.c_str(), "gen=%08u size=%08u\n", &generation, &size) != 2) return std::nullopt;
    if (bytes != make_version(generation)) return std::nullopt;
    return generation;
}

// Saves versions first, first + 1, ... until killed; writes one byte to `saved` after the first
// save, so that the kills fall into the steady loop rather than into the start of the process.
[[noreturn]] void save_forever(const std::string& target, u32 first, int saved) {
    for (u32 generation = first;; ++generation) {
        const std::string bytes = make_version(generation);
        file_save_bytes(target.c_str(), bytes.data(), bytes.size(), FILEFLAG_SafeSave);
        if (generation == first) {
            const char done = 1;
            if (write(saved, &done, 1) != 1) _exit(1);
        }
    }
}

TEST_F(FileSaveKillTest, TargetHoldsOldOrNewContentAfterEveryKill) {
    test::TempDir dir;
    const std::string target = dir.file("session.bin");
    const std::string initial = make_version(0);
    ASSERT_TRUE(file_save_bytes(target.c_str(), initial.data(), initial.size(), FILEFLAG_SafeSave));

    // A save of these sizes takes one to a few milliseconds: the kills land anywhere in the next
    // few saves (writing, syncing, renaming or between two saves).
    std::mt19937 random(20240305u);
    std::uniform_int_distribution<int> delay_us(0, 6000);
    u32 last = 0;
    const int kills = 200;
    for (int round = 0; round < kills; ++round) {
        int saved[2];
        ASSERT_EQ(pipe(saved), 0);
        std::fflush(stdout);
        const pid_t child = fork();
        ASSERT_GE(child, 0) << "fork failed";
        if (child == 0) save_forever(target, last + 1, saved[1]);
        char done = 0;
        ASSERT_EQ(read(saved[0], &done, 1), 1);
        close(saved[0]);
        close(saved[1]);
        usleep(useconds_t(delay_us(random)));
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "round " << round;

        const auto bytes = dir.read("session.bin");
        ASSERT_TRUE(bytes.has_value()) << "the target vanished in round " << round;
        const auto generation = version_of(*bytes);
        ASSERT_TRUE(generation.has_value()) << "round " << round << ": the target holds " << bytes->size()
                                            << " bytes that are no complete version";
        ASSERT_GT(*generation, last) << "round " << round << ": the completed save of version " << last + 1
                                     << " was lost";
        last = *generation;
    }
}

} // namespace
} // namespace qm

#endif // QM_TSAN_BUILD
