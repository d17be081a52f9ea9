#pragma once
// The fixture of the tests that keep images and histograms in the shared resources: closed slots
// stay in the resource caches until the core context ends, so blocks are counted by the end-of-run
// report instead ("0 leaks"), and a pin that no test opened is a failure.

#include "support/core_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::test {

class ResourceFixture : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        allowLiveBlocks();
    }
    void TearDown() override {
        testing::internal::CaptureStdout();
        CoreTest::TearDown();
        const std::string report = testing::internal::GetCapturedStdout();
        EXPECT_NE(report.find(", 0 leaks"), std::string::npos) << report;
        EXPECT_EQ(report.find("pinned resources"), std::string::npos) << "a pin was never opened: " << report;
    }
};

} // namespace qm::test
