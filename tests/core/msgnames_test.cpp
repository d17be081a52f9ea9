/*
 * Checks the registry that maps 16-bit message and field ids to names and back, with messages and
 * fields kept in separate id spaces. Two tests compare the built-in names with an outside list in
 * both directions: a listed id must have its name, and an unlisted id must have none. The others
 * mostly register names by hand and probe repeats, renames, refused input, copying, stopping and
 * threads. The registry is global state, so the fixture restarts it for each test, and a test that
 * needs the built-in names calls msg_register_names itself. AssertCapture shows how many
 * assertions a registration raised and the text of the last.
 */
#include "qm/core/msgnames.h"
#include "qm/core/string.h"

#include "support/core_fixture.h"
#include "support/stringtext.h"

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qm {
namespace {

using qm::test::text_of;
using test::AssertCapture;
using test::CoreTest;

// The id is wider than the registry's u16, so a listed number such as 70000 is still seen as out
// of range before a test narrows it.
struct Listed {
    bool is_field;
    u32 id;
    std::string name;
};

// The list of every registered id and name, kept apart from the program's own table.
std::vector<Listed> read_listed_names() {
    std::vector<Listed> listed;
    // If the file can't be opened, the first getline fails and the list comes back empty; callers
    // notice through the entry count or the first registered id that seems unlisted.
    std::ifstream file(QM_TEST_DATA "/msgnames.txt");
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string kind;
        // The zeroed id and empty name matter for short lines: a line holding only "message"
        // leaves both untouched, and the check below then rejects it.
        Listed entry{};
        fields >> kind >> entry.id >> entry.name;
        // This failure is not fatal: the bad entry is still added and reading goes on, so one run
        // reports each malformed line.
        EXPECT_TRUE((kind == "message" || kind == "field") && entry.id > 0 && entry.id <= 0xFFFF &&
                    !entry.name.empty())
            << "malformed line: " << line;
        entry.is_field = kind == "field";
        listed.push_back(entry);
    }
    return listed;
}

// Every test starts with a fresh, empty registry and frees it before the leak check.
class MsgNamesTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        // Terminating first drops the names held so far, so that init starts from nothing.
        msg_registry_term();
        msg_registry_init();
    }
    void TearDown() override {
        msg_registry_term();
        CoreTest::TearDown();
    }
};

TEST_F(MsgNamesTest, EveryListedIdIsRegisteredWithItsName) {
    const std::vector<Listed> listed = read_listed_names();
    // Fatal, because the loop below would pass on a list cut short. The number has to change
    // together with the list file.
    ASSERT_EQ(listed.size(), 314u) << "the list of names could not be read whole";
    msg_register_names();
    for (const Listed& entry : listed) {
        const u16 id = u16(entry.id);
        const string_t name = string_make(entry.name.c_str());
        if (entry.is_field) {
            EXPECT_EQ(text_of(msg_field_name(id)), entry.name) << "field " << entry.id;
            // The reverse lookup also catches a name listed for two ids of the same space, since
            // it can return just one of them.
            EXPECT_EQ(msg_field_from_name(name), id) << "field name " << entry.name;
        } else {
            EXPECT_EQ(text_of(msg_id_name(id)), entry.name) << "message " << entry.id;
            EXPECT_EQ(msg_id_from_name(name), id) << "message name " << entry.name;
        }
    }
}

TEST_F(MsgNamesTest, NoUnlistedIdIsRegistered) {
    // Kept as two sets because the same number may be listed in one space and be free in the
    // other.
    std::set<u32> messages, fields;
    for (const Listed& entry : read_listed_names())
        (entry.is_field ? fields : messages).insert(entry.id);
    msg_register_names();
    // The counter is u32 because a u16 would wrap from 65535 to 0 and the loop would never end.
    for (u32 id = 0; id <= 0xFFFF; ++id) {
        if (!messages.count(id)) {
            ASSERT_TRUE(string_is_empty(msg_id_name(u16(id))))
                << "message " << id << " is named " << text_of(msg_id_name(u16(id)));
        }
        if (!fields.count(id)) {
            ASSERT_TRUE(string_is_empty(msg_field_name(u16(id))))
                << "field " << id << " is named " << text_of(msg_field_name(u16(id)));
        }
    }
}

TEST_F(MsgNamesTest, GapsInTheNumberingStayUnregistered) {
    struct Case {
        bool is_field;
        u16 id;
    };
    // Written out here so that the test doesn't depend on the list file; both ends of the range, 0
    // and 65535, are included.
    const Case cases[] = {{false, 0},     {false, 2034}, {false, 2043}, {false, 2065}, {false, 10003},
                          {false, 65535}, {true, 0},     {true, 2022},  {true, 2023},  {true, 2024},
                          {true, 2025},   {true, 1142},  {true, 10026}, {true, 65535}};
    msg_register_names();
    for (const Case& c : cases) {
        const string_t& name = c.is_field ? msg_field_name(c.id) : msg_id_name(c.id);
        EXPECT_TRUE(string_is_empty(name)) << (c.is_field ? "field " : "message ") << c.id;
        // An unregistered id still yields a readable empty C string, not a null pointer, which
        // this comparison would reject.
        EXPECT_STREQ(string_cstr(name), "");
    }
}

TEST_F(MsgNamesTest, NameLookupIsExactAndPerIdSpace) {
    struct Case {
        bool is_field;
        const char* name;
    };
    // The flag picks the space searched, so "CameraKey" is looked up among messages and
    // "PhotoUpdated" among fields, where neither may be found.
    const Case cases[] = {
        {false, "photoupdated"},  {false, "PHOTOUPDATED"}, {false, "PhotoUpdated "},
        {false, " PhotoUpdated"}, {false, "Photo"},        {false, ""},
        {false, "CameraKey"},     {true, "camerakey"},     {true, "CAMERAKEY"},
        {true, "CameraKe"},       {true, "PhotoUpdated"},  {true, ""},
    };
    msg_register_names();
    // These exact lookups must succeed first; without them the zeros expected below would also
    // come from a registry with no names.
    ASSERT_EQ(msg_id_from_name(string_make("PhotoUpdated")), 2029);
    ASSERT_EQ(msg_field_from_name(string_make("CameraKey")), 1017);
    for (const Case& c : cases) {
        const string_t name = string_make(c.name);
        const u16 id = c.is_field ? msg_field_from_name(name) : msg_id_from_name(name);
        EXPECT_EQ(id, 0) << (c.is_field ? "field name \"" : "message name \"") << c.name << "\"";
    }
    // A zero-filled record, not made by string_make, must also be accepted and found nowhere.
    const string_t zero_record{};
    EXPECT_EQ(msg_id_from_name(zero_record), 0);
}

TEST_F(MsgNamesTest, RegisteringTheSameNameTwiceChangesNothing) {
    msg_register_id(2029, string_make("PhotoUpdated"));
    const string_t& first = msg_id_name(2029);
    // Counted after the first registration, so any difference later comes from the second.
    const u64 blocks = memory_stat(MEMSTAT_LiveBlocks);
    AssertCapture asserts;
    // The temporary String is destroyed at the end of this statement, so its own memory can't show
    // up in the block count read below.
    msg_register_id(2029, String("PhotoUpdated"));
    EXPECT_EQ(asserts.count(), 0u) << asserts.last();
    EXPECT_EQ(memory_stat(MEMSTAT_LiveBlocks), blocks) << "the second registration stored another copy";
    EXPECT_EQ(&msg_id_name(2029), &first);
    EXPECT_EQ(text_of(msg_id_name(2029)), "PhotoUpdated");
    EXPECT_EQ(msg_id_from_name(string_make("PhotoUpdated")), 2029);
}

TEST_F(MsgNamesTest, RenamingAnIdIsReportedAndBothNamesLookUpTheId) {
    expectAssertions();
    struct Case {
        bool is_field;
        u16 id;
    };
    for (const Case& c : {Case{false, 2029}, Case{true, 1017}}) {
        // Picking the three functions by space lets the same steps run for messages and fields.
        auto reg = c.is_field ? msg_register_field : msg_register_id;
        auto name_of = c.is_field ? msg_field_name : msg_id_name;
        auto id_of = c.is_field ? msg_field_from_name : msg_id_from_name;
        reg(c.id, string_make("OldName"));
        // This reference is held across the rename and read again at the end, so the registry must
        // keep the old text alive and unchanged.
        const string_t& old_name = name_of(c.id);

        AssertCapture asserts;
        reg(c.id, string_make("NewName"));
        EXPECT_EQ(asserts.count(), 1u);
        EXPECT_NE(asserts.last().find("ASSERT: string_is_empty(name) || string_eq(name, str)"),
                  std::string::npos)
            << asserts.last();

        EXPECT_EQ(text_of(name_of(c.id)), "NewName");
        EXPECT_EQ(id_of(string_make("NewName")), c.id);
        // A rename adds a lookup entry without removing the old one: both "OldName" and "NewName"
        // lead to 2029, while the id itself gives only "NewName".
        EXPECT_EQ(id_of(string_make("OldName")), c.id);
        EXPECT_EQ(text_of(old_name), "OldName") << "a name handed out earlier changed";
    }
}

TEST_F(MsgNamesTest, ANameMovesToTheIdItWasLastRegisteredFor) {
    msg_register_field(1500, string_make("Shared"));
    // The name's lookup entry moves from 1500 to 1501, but each id keeps its own name.
    msg_register_field(1501, string_make("Shared"));
    EXPECT_EQ(msg_field_from_name(string_make("Shared")), 1501);
    EXPECT_EQ(text_of(msg_field_name(1500)), "Shared");
    EXPECT_EQ(text_of(msg_field_name(1501)), "Shared");
}

TEST_F(MsgNamesTest, IdZeroAndEmptyNamesAreRefused) {
    expectAssertions();
    struct Case {
        bool is_field;
        u16 id;
        const char* name;
        const char* assertion;
    };
    // Each row has one bad argument and one good one, so exactly one assertion is expected.
    const Case cases[] = {
        {false, 0, "Zero", "ASSERT: id != 0"},
        {true, 0, "Zero", "ASSERT: field != 0"},
        {false, 77, "", "ASSERT: string_not_empty(name)"},
        {true, 77, "", "ASSERT: string_not_empty(name)"},
    };
    for (const Case& c : cases) {
        AssertCapture asserts;
        if (c.is_field)
            msg_register_field(c.id, string_make(c.name));
        else
            msg_register_id(c.id, string_make(c.name));
        EXPECT_EQ(asserts.count(), 1u) << c.assertion;
        EXPECT_NE(asserts.last().find(c.assertion), std::string::npos) << asserts.last();
        const string_t name = string_make(c.name);
        // Not found is also reported as 0, so for the rows with id 0 it is the empty name checked
        // next that shows nothing was stored.
        EXPECT_EQ(c.is_field ? msg_field_from_name(name) : msg_id_from_name(name), 0) << c.assertion;
        EXPECT_TRUE(string_is_empty(c.is_field ? msg_field_name(c.id) : msg_id_name(c.id))) << c.assertion;
    }
}

TEST_F(MsgNamesTest, TheRegistryKeepsItsOwnCopyOfEachName) {
    String caller("Temporary");
    msg_register_id(4000, caller);
    // The caller's string now reads "TemporaryChanged", which must neither alter the stored name
    // nor be found by lookup.
    string_append_cstr(caller, "Changed");
    EXPECT_EQ(text_of(msg_id_name(4000)), "Temporary");
    EXPECT_EQ(msg_id_from_name(string_make("Temporary")), 4000);
    EXPECT_EQ(msg_id_from_name(caller), 0);
}

TEST_F(MsgNamesTest, TheLargestIdsCanBeRegistered) {
    msg_register_id(65535, string_make("Last"));
    msg_register_field(65535, string_make("LastField"));
    EXPECT_EQ(text_of(msg_id_name(65535)), "Last");
    EXPECT_EQ(text_of(msg_field_name(65535)), "LastField");
    // A neighbouring id and a low one stay empty, so the top ids did not spill into other entries.
    EXPECT_TRUE(string_is_empty(msg_id_name(65534)));
    EXPECT_TRUE(string_is_empty(msg_field_name(1)));
}

TEST_F(MsgNamesTest, AStoppedRegistryNamesNothingAndRefusesNames) {
    expectAssertions();
    msg_register_names();
    msg_registry_term();
    // With no registry, lookups answer as they do for unknown ids and names; registering raises an
    // assertion instead.
    EXPECT_TRUE(string_is_empty(msg_id_name(2029)));
    EXPECT_EQ(msg_field_from_name(string_make("CameraKey")), 0);

    AssertCapture asserts;
    msg_register_id(2029, string_make("PhotoUpdated"));
    EXPECT_EQ(asserts.count(), 1u);
    EXPECT_NE(asserts.last().find("ASSERT: msg_registry != nullptr"), std::string::npos) << asserts.last();

    // Init alone brings back no names, neither the built-in ones nor the one refused above.
    msg_registry_init();
    EXPECT_TRUE(string_is_empty(msg_id_name(2029))) << "a restarted registry kept an earlier name";
    EXPECT_EQ(msg_id_from_name(string_make("PhotoUpdated")), 0);
}

TEST_F(MsgNamesTest, ThreadsRegisterAndLookUpAtTheSameTime) {
    constexpr u32 thread_count = 4;
    constexpr u32 ids_per_thread = 200;
    auto name_for = [](u32 id) { return "Name" + std::to_string(id); };
    std::vector<std::thread> threads;
    for (u32 t = 0; t < thread_count; ++t) {
        // The thread number is captured by value because the loop changes it; name_for may be
        // captured by reference because the threads are joined before it goes away.
        threads.emplace_back([t, &name_for] {
            for (u32 i = 0; i < ids_per_thread; ++i) {
                // Interleaves the ids so that no two threads share one: thread 1 in round 2 takes
                // 100 + 2 * 4 + 1 = 109. Together they cover 100 to 899 once each.
                const u16 id = u16(100 + i * thread_count + t);
                const std::string name = name_for(id);
                msg_register_id(id, string_make(name.c_str()));
                msg_register_field(id, string_make(name.c_str()));
                // The id below belongs to another thread and may not be registered yet, so the
                // result is ignored; the call is there to overlap lookups with registrations.
                msg_id_name(u16(id - 1));
                msg_field_from_name(string_make(name.c_str()));
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (u32 id = 100; id < 100 + thread_count * ids_per_thread; ++id) {
        const std::string name = name_for(id);
        EXPECT_EQ(text_of(msg_id_name(u16(id))), name);
        EXPECT_EQ(msg_field_from_name(string_make(name.c_str())), id);
    }
}

} // namespace
} // namespace qm
