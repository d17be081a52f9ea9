/*
 * Checks the parser that pulls a major.minor version with an optional beta number out of free
 * text. Two tables of fixed texts pin down what is accepted and what is refused, with the fields
 * preset so that a refusal which touches them shows up. A third test covers the length bound, and
 * a seeded random run compares the parser with a two-step regular expression search.
 */
#include "qm/core/productversion.h"

#include "qm/core/string.h"
#include "support/core_fixture.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>

namespace qm {
namespace {

class ProductVersionTest : public test::CoreTest {};

TEST_F(ProductVersionTest, FindsTheFirstVersionInTheText) {
    struct Case {
        const char* text;
        bool ok;
        s32 major, minor, beta;
    };
    const Case cases[] = {
        {"v2.9", true, 2, 9, 0},
        {"2.9-beta-4", true, 2, 9, 4},
        {"Release 3.12 of build 5", true, 3, 12, 0},
        {"V2.9-BETA-4", true, 2, 9, 4},
        {"Orvanta 6.1-Beta-12 (linux-x64)", true, 6, 1, 12},
        {"1.2.3-beta-4", true, 2, 3, 4}, // the first match of the beta form wins over an earlier plain one
        {"1.2-beta-", true, 1, 2, 0},
        {"007.010", true, 7, 10, 0},
        {"2147483647.0-beta-2147483647", true, 2147483647, 0, 2147483647},
        {"3", false, 0, 0, 0},
        {"", false, 0, 0, 0},
        {"v.9", false, 0, 0, 0},
        {"2.", false, 0, 0, 0},
        {"beta-4", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        ProductVersion v;
        // No parse can yield -7, as the grammar has no signed numbers, so it marks untouched
        // fields. It also catches a success that forgets beta: "v2.9" has to turn the -7 into 0.
        v.major = -7;
        v.minor = -7;
        v.beta = -7;
        EXPECT_EQ(productversion_parse(v, c.text), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v.major, c.major) << c.text;
            EXPECT_EQ(v.minor, c.minor) << c.text;
            EXPECT_EQ(v.beta, c.beta) << c.text;
        } else {
            EXPECT_EQ(v.major, -7) << c.text << ": a failed parse changed the fields";
            EXPECT_EQ(v.minor, -7) << c.text;
            EXPECT_EQ(v.beta, -7) << c.text;
        }
    }
}

TEST_F(ProductVersionTest, NumbersBeyond32BitsAreRefusedWithTheFieldsUnchanged) {
    // 2147483648 is one above the largest s32, the neighbour of the 2147483647 accepted in the
    // table above. In "2.9-beta-99999999999999999999" the oversized beta refuses the whole text;
    // the parser must not fall back to a plain 2.9. 18446744073709551616 is 2^64, which would wrap
    // to 0 in a 64-bit sum.
    const char* texts[] = {
        "99999999999999999999.1", "2.99999999999999999999",         "2.9-beta-99999999999999999999",
        "2147483648.0",           "v18446744073709551616.2-beta-1",
    };
    for (const char* text : texts) {
        ProductVersion v;
        v.major = 1;
        v.minor = 2;
        v.beta = 3;
        EXPECT_FALSE(productversion_parse(v, text)) << text;
        EXPECT_EQ(v.major, 1) << text;
        EXPECT_EQ(v.minor, 2) << text;
        EXPECT_EQ(v.beta, 3) << text;
    }
}

TEST_F(ProductVersionTest, LongTextsAreBoundedAndStillSearched) {
    ProductVersion v;
    // Within the bound the search goes past a long prefix.
    std::string near_limit(PRODUCTVERSION_MaxText - 23, 'x');
    // The suffix is the 23 characters left free above, so the text is exactly as long as the
    // bound, which must still be accepted.
    near_limit += "Release 3.12 of build 5";
    ASSERT_EQ(near_limit.size(), PRODUCTVERSION_MaxText);
    ASSERT_TRUE(productversion_parse(v, near_limit.c_str()));
    EXPECT_EQ(v.major, 3);
    EXPECT_EQ(v.minor, 12);

    // Megabyte inputs from a peer are refused, whatever they hold.
    const std::string digits(1 << 20, '7');
    const std::string versions = [] {
        // Each piece is 10 bytes, so the loop stops at 1048580. The text holds a plain 1.2 right
        // at its start, so only its length can be the reason for a refusal.
        std::string s;
        while (s.size() < (1u << 20))
            s += "v1.2-beta-";
        return s;
    }();
    for (const std::string* text : {&digits, &versions}) {
        ProductVersion big;
        EXPECT_FALSE(productversion_parse(big, text->c_str()));
        EXPECT_EQ(big.major, 0);
    }
}

// The scanner against the standard regular expressions it stands for, on short random texts over
// the characters that matter.
TEST_F(ProductVersionTest, AgreesWithTheRegularExpressionsOnRandomTexts) {
    const std::regex beta_form("v?([0-9]+)\\.([0-9]+)-beta-([0-9]+)",
                               std::regex::ECMAScript | std::regex::icase);
    const std::regex plain_form("v?([0-9]+)\\.([0-9]+)", std::regex::ECMAScript | std::regex::icase);
    const char alphabet[] = "0129..--vVbetaBETA x";
    std::mt19937 rng(12345);
    // The bounds are inclusive and sizeof counts the terminating null: 20 characters give 21 - 2 =
    // 19, the last valid index.
    std::uniform_int_distribution<int> pick(0, int(sizeof(alphabet)) - 2);
    std::uniform_int_distribution<int> length(0, 24);
    int matched = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        for (int n = length(rng); n > 0; --n)
            text.push_back(alphabet[pick(rng)]);
        if (i % 3 == 0) text += "1.2-beta-3"; // so that the beta form is met often
        std::smatch m;
        ProductVersion expected;
        bool found = false;
        // The beta form is searched through the whole text before the plain form is tried at all.
        // A single pattern with an optional beta part would differ: on "1.2.3-beta-4" it would
        // stop at 1.2.
        if (std::regex_search(text, m, beta_form)) {
            expected.major = std::stoi(m[1]);
            expected.minor = std::stoi(m[2]);
            expected.beta = std::stoi(m[3]);
            found = true;
        } else if (std::regex_search(text, m, plain_form)) {
            expected.major = std::stoi(m[1]);
            expected.minor = std::stoi(m[2]);
            found = true;
        }
        ProductVersion v;
        ASSERT_EQ(productversion_parse(v, text.c_str()), found) << text;
        if (!found) continue;
        matched++;
        ASSERT_EQ(v.major, expected.major) << text;
        ASSERT_EQ(v.minor, expected.minor) << text;
        ASSERT_EQ(v.beta, expected.beta) << text;
    }
    // Of the 20000 texts, 6667 get the suffix and so hold a version for certain; a count below the
    // limit means the loop or the matching broke.
    EXPECT_GT(matched, 5000) << "the random texts hardly ever held a version";
}

} // namespace
} // namespace qm
