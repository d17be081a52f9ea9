// The API reference page (docs/api.md) names exactly the requests the API takes and the events it
// publishes: its "### Name" headings under "## Requests ..." and "## Events" are compared with the
// API's own requests and the grid's handler table.

#include "support/core_fixture.h"

#include "qm/app/app_api.h"
#include "qm/core/context.h"
#include "qm/core/msgnames.h"
#include "qm/core/string.h"
#include "qm/grid/gridmsg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

namespace qm::test {
namespace {

struct DocNames {
    std::set<std::string> requests;
    std::set<std::string> events;
    std::set<std::string> unsorted; // "###" headings under no section the test knows
};

std::string trimmed(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t`");
    const auto end = text.find_last_not_of(" \t`\r");
    return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

DocNames read_headings(std::istream& page) {
    DocNames names;
    enum { None, Requests, Events } section = None;
    std::string line;
    while (std::getline(page, line)) {
        if (line.rfind("## ", 0) == 0) {
            const std::string title = trimmed(line.substr(3));
            section = title.rfind("Requests", 0) == 0 ? Requests : title == "Events" ? Events : None;
        } else if (line.rfind("### ", 0) == 0) {
            const std::string name = trimmed(line.substr(4));
            (section == Requests ? names.requests
             : section == Events ? names.events
                                 : names.unsorted)
                .insert(name);
        }
    }
    return names;
}

// The requests the API takes: its own three and every request the grid has a handler for; the
// events it publishes: every event the grid handles and relays.
DocNames registry_names() {
    DocNames names;
    for (u16 id : {u16(APIMSG_SetConfig), u16(APIMSG_Shutdown), u16(APIMSG_SetActiveCamera)})
        names.requests.insert(string_cstr(msg_id_name(id)));
    const gridhandlers_t& table = grid_default_handlers();
    for (u32 i = 0; i < GRID_NUM_MSG_IDS; ++i) {
        const u16 id = u16(GRID_FIRST_MSG_ID + i);
        if (table.request[i]) names.requests.insert(string_cstr(msg_id_name(id)));
        if (table.event[i]) names.events.insert(string_cstr(msg_id_name(id)));
    }
    return names;
}

std::string listed(const std::set<std::string>& names) {
    std::string out;
    for (const std::string& name : names)
        out += (out.empty() ? "" : ", ") + name;
    return out;
}

std::set<std::string> minus(const std::set<std::string>& a, const std::set<std::string>& b) {
    std::set<std::string> out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
    return out;
}

class ApiReference : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        msg_register_names();
        // The names live until the context ends.
        allowLiveBlocks();
    }
};

TEST_F(ApiReference, PageNamesEveryRequestAndEventTheApiKnowsAndNoOther) {
    std::ifstream page(QM_API_DOC);
    ASSERT_TRUE(page.is_open()) << "cannot read " << QM_API_DOC;
    const DocNames doc = read_headings(page);
    const DocNames code = registry_names();
    ASSERT_FALSE(code.requests.count("")) << "a handled request id has no registered name";
    ASSERT_FALSE(code.events.count("")) << "a handled event id has no registered name";

    EXPECT_EQ(listed(minus(code.requests, doc.requests)), "") << "requests missing from docs/api.md";
    EXPECT_EQ(listed(minus(doc.requests, code.requests)), "")
        << "requests docs/api.md names that the API does not take";
    EXPECT_EQ(listed(minus(code.events, doc.events)), "") << "events missing from docs/api.md";
    EXPECT_EQ(listed(minus(doc.events, code.events)), "")
        << "events docs/api.md names that the API does not publish";
    EXPECT_EQ(listed(doc.unsorted), "") << "headings outside the Requests and Events sections";
}

TEST_F(ApiReference, HeadingsAreReadBySection) {
    std::istringstream page("# API\n### Stray\n## Requests the API answers\n### `SetConfig`\n"
                            "## Requests the grid answers\n### Shoot \n## Events\n### PhotoUpdated\n"
                            "## The failure reply\n### Example\n");
    const DocNames doc = read_headings(page);
    EXPECT_EQ(listed(doc.requests), "SetConfig, Shoot");
    EXPECT_EQ(listed(doc.events), "PhotoUpdated");
    EXPECT_EQ(listed(doc.unsorted), "Example, Stray");
}

} // namespace
} // namespace qm::test
