// The API reference page (docs/api.md) names exactly the requests the API takes and the events it
// publishes, each in its section: the "### Name" headings under "## Requests the API answers
// itself" are the API's own requests, those under "## Requests the grid answers" the requests of
// the grid's handler table, those under "## Events" the events the grid handles and relays.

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
    std::set<std::string> own;  // the requests the API answers itself
    std::set<std::string> grid; // the requests the grid answers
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
    std::set<std::string>* section = &names.unsorted;
    std::string line;
    while (std::getline(page, line)) {
        if (line.rfind("## ", 0) == 0) {
            const std::string title = trimmed(line.substr(3));
            section = title == "Requests the API answers itself" ? &names.own
                      : title == "Requests the grid answers"     ? &names.grid
                      : title == "Events"                        ? &names.events
                                                                 : &names.unsorted;
        } else if (line.rfind("### ", 0) == 0) {
            section->insert(trimmed(line.substr(4)));
        }
    }
    return names;
}

// The requests the API takes: those it answers itself and every request the grid has a handler
// for; the events it publishes: every event the grid handles and relays.
DocNames registry_names() {
    DocNames names;
    for (u16 id : api_own_requests())
        names.own.insert(string_cstr(msg_id_name(id)));
    const gridhandlers_t& table = grid_default_handlers();
    for (u32 i = 0; i < GRID_NUM_MSG_IDS; ++i) {
        const u16 id = u16(GRID_FIRST_MSG_ID + i);
        if (table.request[i]) names.grid.insert(string_cstr(msg_id_name(id)));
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
    ASSERT_FALSE(code.own.count("")) << "a request the API answers itself has no registered name";
    ASSERT_FALSE(code.grid.count("")) << "a handled request id has no registered name";
    ASSERT_FALSE(code.events.count("")) << "a handled event id has no registered name";
    ASSERT_FALSE(code.own.empty());
    ASSERT_FALSE(code.grid.empty());

    EXPECT_EQ(listed(minus(code.own, doc.own)), "")
        << "requests the API answers itself missing from their section of docs/api.md";
    EXPECT_EQ(listed(minus(doc.own, code.own)), "")
        << "requests docs/api.md says the API answers itself that it does not";
    EXPECT_EQ(listed(minus(code.grid, doc.grid)), "")
        << "requests the grid answers missing from their section of docs/api.md";
    EXPECT_EQ(listed(minus(doc.grid, code.grid)), "")
        << "requests docs/api.md says the grid answers that it does not";
    EXPECT_EQ(listed(minus(code.events, doc.events)), "") << "events missing from docs/api.md";
    EXPECT_EQ(listed(minus(doc.events, code.events)), "")
        << "events docs/api.md names that the API does not publish";
    EXPECT_EQ(listed(doc.unsorted), "") << "headings outside the Requests and Events sections";
}

TEST_F(ApiReference, HeadingsAreReadBySection) {
    std::istringstream page("# API\n### Stray\n## Requests the API answers itself\n### `SetConfig`\n"
                            "## Requests the grid answers\n### Shoot \n## Events\n### PhotoUpdated\n"
                            "## Requests of another kind\n### Other\n## The failure reply\n### Example\n");
    const DocNames doc = read_headings(page);
    EXPECT_EQ(listed(doc.own), "SetConfig");
    EXPECT_EQ(listed(doc.grid), "Shoot");
    EXPECT_EQ(listed(doc.events), "PhotoUpdated");
    EXPECT_EQ(listed(doc.unsorted), "Example, Other, Stray");
}

} // namespace
} // namespace qm::test
