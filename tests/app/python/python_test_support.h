#pragma once
// Support for the scripting tests:
//  - StandInApi: a node on the test thread that answers a script's API requests as the API node
//    would, so the bridge can be driven without the application: "emit N" sends N events first,
//    "hold" is never answered, "nack" is refused, anything else is answered with "reply:" and the
//    request's text.
//  - PythonTest: a fixture that starts the interpreter once per process and runs script texts
//    written into a temporary folder, each on a fresh thread of its own with a stand-in API (so the
//    thread's message state is gone when the run ends), capturing the Script log.

#include "qm/app/python/python_interp.h"
#include "qm/core/msg.h"
#include "qm/core/msgnode.h"
#include "qm/core/stringarray.h"
#include "support/core_fixture.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qm::test {

// Whether the messages hold the text.
inline bool has(const std::vector<std::string>& messages, const std::string& text) {
    return std::find(messages.begin(), messages.end(), text) != messages.end();
}

class StandInApi {
public:
    StandInApi();
    ~StandInApi();
    u32 id() const { return m_node.id; }
    u32 held() const { return m_held; }

private:
    static void handle(msgnode_t& node, const msg_t* msg, void* userctx);
    msgnode_t m_node{};
    msgbuilder_t m_builder{};
    u32 m_held = 0;
};

// A list of texts for the duration of a scope.
class Texts : public stringarray_t {
public:
    explicit Texts(const std::vector<std::string>& texts = {});
    ~Texts();
    Texts(const Texts&) = delete;
    Texts& operator=(const Texts&) = delete;
};

struct ScriptRun {
    bool ok = false;
    std::string result;
    std::vector<std::string> info, errors, warnings;
    std::string log; // every captured line, for failure messages
};

class PythonTest : public CoreTest {
protected:
    static void SetUpTestSuite();
    void SetUp() override;

    // Writes the text into `file` (below the temporary folder) and runs it on the test thread.
    ScriptRun run(const std::string& text, const std::vector<std::string>& args = {},
                  const std::vector<std::string>& params = {}, const std::string& file = "script.py");
    ScriptRun runPath(const std::string& path, const std::vector<std::string>& args = {},
                      const std::vector<std::string>& params = {});

    TempDir m_dir;
    bool m_withApi = true; // false: the run has no API node to send to
};

} // namespace qm::test
