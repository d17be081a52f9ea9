/*
 * Checks the vCard reader through one card object that is parsed, searched and copied. Test text
 * goes through parse, which fills the card and hands its name and value lists back as ordered
 * pairs, so one comparison covers names, values, order and count. Some tests parse the same card
 * repeatedly without a reset in between, so a parse has to replace whatever the previous one left.
 */
#include "qm/core/vcard.h"

#include "qm/core/context.h"
#include "qm/core/string.h"
#include "support/core_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qm {
namespace {

using Properties = std::vector<std::pair<std::string, std::string>>;

class VcardTest : public test::CoreTest {
protected:
    void SetUp() override {
        test::CoreTest::SetUp();
        vcard_init(card);
    }
    // Reverses SetUp: the card is released before the base fixture is torn down.
    void TearDown() override {
        vcard_term(card);
        test::CoreTest::TearDown();
    }
    // Parses the text; the properties read, in order.
    Properties parse(const std::string& text, bool* ok) {
        const string_t view = string_make(text.c_str());
        *ok = vcard_parse(card, view);
        // The lists are handed back even when the parse failed, which lets a caller see that they
        // were emptied.
        return properties(card);
    }
    static Properties properties(const vcard_t& obj) {
        Properties out;
        // Names and values are parallel lists: entry i of one belongs to entry i of the other, so
        // differing sizes would mean that the pairs built below cannot be relied on.
        EXPECT_EQ(stringarray_size(obj.names), stringarray_size(obj.values));
        for (u64 i = 0; i < stringarray_size(obj.names); ++i)
            out.emplace_back(string_cstr(stringarray_get(obj.names, i)),
                             string_cstr(stringarray_get(obj.values, i)));
        return out;
    }
    vcard_t card;
};

TEST_F(VcardTest, ReadsPropertiesOfWellFormedCards) {
    struct Case {
        const char* name;
        std::string text;
        Properties expected;
    };
    // A line break followed by a space or tab is a fold: the break and that one blank vanish, even
    // inside a name or the end line, so F and N on two lines read as FN. The first colon starts
    // the value, so later colons stay in it. A break inside the parameters without a blank is
    // skipped along with them.
    const Case cases[] = {
        {"plain LF",
         "BEGIN:VCARD\nVERSION:3.0\nFN:Ada Lovelace\nEND:VCARD\n",
         {{"VERSION", "3.0"}, {"FN", "Ada Lovelace"}}},
        {"CR LF",
         "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ada Lovelace\r\nEND:VCARD\r\n",
         {{"VERSION", "3.0"}, {"FN", "Ada Lovelace"}}},
        {"folded with a space",
         "BEGIN:VCARD\r\nFN:Ada Lo\r\n velace\r\nEND:VCARD\r\n",
         {{"FN", "Ada Lovelace"}}},
        {"folded with a tab after LF",
         "BEGIN:VCARD\nFN:Ada\n\t Lovelace\nEND:VCARD",
         {{"FN", "Ada Lovelace"}}},
        {"only one blank is removed", "BEGIN:VCARD\nNOTE:a\n  b\nEND:VCARD", {{"NOTE", "a b"}}},
        {"folded inside a name and the end line", "BEGIN:VCARD\nF\n N:x\nEN\n D:VCARD", {{"FN", "x"}}},
        {"parameters skipped",
         "BEGIN:VCARD\nTEL;TYPE=WORK,VOICE:+44 20 7946 0000\nEND:VCARD",
         {{"TEL", "+44 20 7946 0000"}}},
        {"parameters across a line break",
         "BEGIN:VCARD\nADR;TYPE=\nHOME:;;Street 1\nEND:VCARD",
         {{"ADR", ";;Street 1"}}},
        {"empty value dropped", "BEGIN:VCARD\nORG:\nFN:x\nEND:VCARD", {{"FN", "x"}}},
        {"colons in the value stay",
         "BEGIN:VCARD\nURL:http://example.com:8080/a\nEND:VCARD",
         {{"URL", "http://example.com:8080/a"}}},
        {"a lone CR belongs to the value", "BEGIN:VCARD\nNOTE:a\rb\nEND:VCARD", {{"NOTE", "a\rb"}}},
        {"text after the end is not read", "BEGIN:VCARD\nFN:x\nEND:VCARDgarbage\nBEGIN", {{"FN", "x"}}},
        {"no properties", "BEGIN:VCARD\nEND:VCARD", {}},
        {"a name that starts with END", "BEGIN:VCARD\nENDING:soon\nEND:VCARD", {{"ENDING", "soon"}}},
    };
    for (const Case& c : cases) {
        bool ok = false;
        EXPECT_EQ(parse(c.text, &ok), c.expected) << c.name;
        EXPECT_TRUE(ok) << c.name;
        // A card without properties parses with success yet counts as empty, so ok and
        // vcard_not_empty answer different questions.
        EXPECT_EQ(vcard_not_empty(card), !c.expected.empty()) << c.name;
    }
}

TEST_F(VcardTest, MalformedCardsFailAndLeaveTheListsEmpty) {
    struct Case {
        const char* name;
        std::string text;
    };
    // Some of these texts fail only after a complete FN:x line, so the reader must also discard
    // what it collected from the failing text itself.
    const Case cases[] = {
        {"lower-case begin", "begin:vcard\nFN:x\nEND:VCARD\n"},
        {"no line break after the begin line", "BEGIN:VCARD"},
        {"ends before END:VCARD", "BEGIN:VCARD\nFN:x\n"},
        {"value without a line break", "BEGIN:VCARD\nFN:x"},
        {"property without a colon", "BEGIN:VCARD\nFN x\n"},
        {"blank line before the end", "BEGIN:VCARD\nFN:x\n\nEND:VCARD"},
        {"lower-case end", "BEGIN:VCARD\nFN:x\nend:vcard"},
        {"other card type", "BEGIN:VCALENDAR\nEND:VCALENDAR"},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        // A good card first, so that a failure must empty what was there.
        bool ok = false;
        ASSERT_EQ(parse("BEGIN:VCARD\nFN:old\nEND:VCARD", &ok).size(), 1u);
        EXPECT_TRUE(parse(c.text, &ok).empty()) << c.name;
        EXPECT_FALSE(ok) << c.name;
        EXPECT_FALSE(vcard_not_empty(card)) << c.name;
    }
}

TEST_F(VcardTest, FindIgnoresAsciiCaseAndGivesTheFirstMatch) {
    bool ok = false;
    parse("BEGIN:VCARD\nFN:first\nfn:second\nTEL;TYPE=CELL:123\nEND:VCARD\n", &ok);
    ASSERT_TRUE(ok);
    struct Case {
        const char* name;
        const char* value;
    };
    const Case cases[] = {{"fn", "first"}, {"FN", "first"}, {"Tel", "123"}, {"EMAIL", ""}, {"", ""}};
    for (const Case& c : cases)
        EXPECT_STREQ(string_cstr(vcard_find(card, string_make(c.name))), c.value) << c.name;
    // A miss is checked by address: find returns a reference to the shared empty string itself,
    // not to some other string without characters.
    EXPECT_EQ(&vcard_find(card, string_make("EMAIL")), &empty_string());
}

TEST_F(VcardTest, CopyIsIndependentOfTheSource) {
    bool ok = false;
    parse("BEGIN:VCARD\nFN:Ada\nTEL:1\nEND:VCARD\n", &ok);
    ASSERT_TRUE(ok);
    VcardScope copy;
    ASSERT_TRUE(vcard_copy(copy, card));
    // Parsing a card without properties empties the source, so the copy would lose FN and TEL here
    // if it shared the lists.
    parse("BEGIN:VCARD\nEND:VCARD\n", &ok);
    EXPECT_EQ(properties(copy), (Properties{{"FN", "Ada"}, {"TEL", "1"}}));
}

} // namespace
} // namespace qm
