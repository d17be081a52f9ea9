#pragma once
// The fixture of the tests that run the targets' check functions in the core runtime: the message
// names registered as the libFuzzer programs register them; what a target keeps for the life of the
// thread (made by its first input, as in the libFuzzer programs) is not counted as left alive, and
// the grid targets' kept node and the vendor targets' kept devices end before the runtime, which
// their catalogue and contexts go with.

#include "fuzz/fuzz_device.h"
#include "fuzz/fuzz_network.h"
#include "qm/core/msgnames.h"
#include "support/core_fixture.h"

namespace qm::test {

class FuzzTargetTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        msg_register_names();
        allowLiveBlocks();
    }
    void TearDown() override {
        FuzzNode::end();
        FuzzKeptDevice::endAll();
        CoreTest::TearDown();
    }
};

} // namespace qm::test
