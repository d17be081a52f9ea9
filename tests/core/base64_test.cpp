/*
 * Checks the conversion between bytes in a buffer_t and Base64 text in a string_t, in both
 * directions. Encoding is compared with known texts and undone again by decoding, and the decoder
 * is also given malformed text that it must refuse. Both calls report failure through their return
 * value, and a failed call leaves an empty destination instead of the old content.
 */
#include "qm/core/base64.h"

#include "qm/core/buffer.h"
#include "qm/core/string.h"
#include "support/core_fixture.h"
#include "support/stringtext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace qm;
using qm::test::bytes_of;
using qm::test::CoreTest;

class Base64Test : public CoreTest {};

TEST_F(Base64Test, EncodesAndDecodesBackWithStandardPadding) {
    struct Case {
        std::string bytes;
        const char* text;
    };
    // The rows cover the three possible tails: one leftover byte gives two padding characters, two
    // give one, none gives none. The zero bytes need an explicit length because a plain literal
    // would end at the first of them. FB FF BF splits into the six-bit values 62, 63, 62, 63, so
    // it reaches both plus and slash.
    const Case cases[] = {
        {"\x01", "AQ=="},         {"\x01\x02", "AQI="},
        {"\x01\x02\x03", "AQID"}, {"f", "Zg=="},
        {"fo", "Zm8="},           {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},     {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},   {std::string("\x00\x00", 2), "AAA="},
        {"\xFB\xFF\xBF", "+/+/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        buffer_t src, back;
        buffer_init_reference(src, c.bytes.data(), c.bytes.size());
        buffer_init(back);
        string_t text;
        string_init(text);
        ASSERT_TRUE(base64_encode(text, src));
        EXPECT_STREQ(string_cstr(text), c.text);
        // A started group of three bytes counts as a full one: 4 bytes give 4 * (6 / 3) = 8
        // characters.
        EXPECT_EQ(string_length(text), 4 * ((c.bytes.size() + 2) / 3));
        ASSERT_TRUE(base64_decode(back, text));
        EXPECT_EQ(bytes_of(back), c.bytes);
        string_term(text);
        buffer_term(back);
        buffer_term(src);
    }
}

TEST_F(Base64Test, EveryByteValueSurvivesARoundTrip) {
    std::string all;
    for (int i = 0; i < 256; i++)
        all.push_back(char(i));
    // These lengths leave 2, 0 and 1 bytes after the last full group, and only 256 includes the
    // byte value 255.
    for (u64 cut = 254; cut <= 256; cut++) {
        SCOPED_TRACE(cut);
        buffer_t src, back;
        buffer_init_reference(src, all.data(), cut);
        buffer_init(back);
        string_t text;
        string_init(text);
        ASSERT_TRUE(base64_encode(text, src));
        ASSERT_TRUE(base64_decode(back, text));
        EXPECT_EQ(bytes_of(back), all.substr(0, cut));
        string_term(text);
        buffer_term(back);
        buffer_term(src);
    }
}

TEST_F(Base64Test, EncodingAnEmptyBufferFailsWithAnEmptyText) {
    buffer_t src;
    buffer_init(src);
    string_t text;
    string_init(text);
    // The old text proves that the failed call empties the string, since string_init alone would
    // also leave it empty.
    ASSERT_TRUE(string_copy_cstr(text, "old text"));
    EXPECT_FALSE(base64_encode(text, src));
    EXPECT_TRUE(string_is_empty(text));
    EXPECT_STREQ(string_cstr(text), "");
    string_term(text);
}

TEST_F(Base64Test, TextThatIsNotBase64IsRefusedAndLeavesTheBufferEmpty) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"empty", ""},
        {"five characters", "AQIDB"},
        {"three characters", "AQ="},
        {"only padding", "===="},
        {"three padding characters", "A==="},
        {"padding first", "=AAA"},
        {"padding inside a group", "AA=A"},
        {"padding inside the text", "AQ==AQID"},
        {"line break", "AQID\nAQI="},
        {"blank", "AQ I"},
        {"minus of the URL alphabet", "AQ-_"},
        {"byte above 127", "AQI\xC3"},
        {"control character", std::string("AQ\x01I")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        buffer_t dst;
        buffer_init(dst);
        ASSERT_TRUE(buffer_set(dst, "previous content", 16));
        string_t text;
        string_init(text);
        // The empty row decodes the string just as string_init left it.
        if (!c.text.empty()) {
            ASSERT_TRUE(string_copy_cstrn(text, c.text.data(), c.text.size()));
        }
        EXPECT_FALSE(base64_decode(dst, text));
        EXPECT_TRUE(buffer_is_empty(dst));
        string_term(text);
        buffer_term(dst);
    }
}

TEST_F(Base64Test, DecodingReplacesTheBufferContent) {
    buffer_t dst;
    buffer_init(dst);
    ASSERT_TRUE(buffer_set(dst, "a much longer previous content", 30));
    string_t text;
    string_init_cstr(text, "Zm9vYmE=");
    ASSERT_TRUE(base64_decode(dst, text));
    EXPECT_EQ(bytes_of(dst), "fooba");
    string_term(text);
    buffer_term(dst);
}
