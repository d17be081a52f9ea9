#pragma once
// Shared test support for code that runs inside the core runtime.
//  - qm::test::CoreTest: a fixture that starts the core context for each test, checks that the
//    test left no blocks alive and raised no unexpected assertion, and ends the context.
//  - qm::test::AssertCapture: counts the assertions the calling thread reports while it lives.

#include "qm/core/base.h"
#include "qm/core/context.h"
#include "qm/core/memory.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::test {

// A mebibyte, for the sizes the tests give.
constexpr u64 MiB = 1048576;

class AssertCapture {
public:
    AssertCapture() : m_start(assert_thread_count()) {}
    // Assertions reported on this thread since the capture began.
    u32 count() const { return assert_thread_count() - m_start; }
    // The text of the last one ("" when none since the capture began).
    std::string last() const { return count() ? std::string(assert_thread_last()) : std::string(); }

private:
    u32 m_start;
};

class CoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_init();
        m_blocks_at_start = memory_stat(MEMSTAT_LiveBlocks);
        m_asserts_at_start = assert_thread_count();
    }
    void TearDown() override {
        if (m_check_asserts) {
            EXPECT_EQ(assert_thread_count(), m_asserts_at_start) << "unexpected assertion: " << assert_thread_last();
        }
        if (m_check_leaks) {
            EXPECT_EQ(memory_stat(MEMSTAT_LiveBlocks), m_blocks_at_start) << "the test left blocks alive";
        }
        context_term();
    }
    // For tests that raise assertions or keep blocks on purpose.
    void expectAssertions() { m_check_asserts = false; }
    void allowLiveBlocks() { m_check_leaks = false; }

private:
    u64 m_blocks_at_start = 0;
    u32 m_asserts_at_start = 0;
    bool m_check_asserts = true;
    bool m_check_leaks = true;
};

} // namespace qm::test
