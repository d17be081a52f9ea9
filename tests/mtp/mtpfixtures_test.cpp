// The writers and readers against byte fixtures made independently by tests/mtp/make_fixtures.py
// (Python's struct module and UTF-16 codec).

#include "qm/core/array.h"
#include "qm/core/buffer.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"
#include "qm/core/time.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpvalue.h"
#include "mtpbuffer_fixture.h"
#include "support/core_fixture.h"
#include "support/stringtext.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qm {
namespace {

using Bytes = std::vector<u8>;
using qm::test::payload;
using qm::test::text_of;
using qm::test::whole;

// Mixes characters of one to four UTF-8 bytes. The emoji lies outside the 16-bit range and takes
// two UTF-16 units, a surrogate pair.
const char* const UNICODE_TEXT = "Müller – Straße, café 日本 😀";

// A missing file fails the test but does not stop it: the caller goes on with an empty byte
// vector, so further mismatches may follow from the first message.
Bytes load(const std::string& name) {
    std::ifstream in(std::string(QM_TEST_DATA) + "/mtp/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << "missing fixture " << name << " (run tests/mtp/make_fixtures.py)";
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class MtpFixturesTest : public test::MtpBufferFixture {};

// Wraps the text in a String, the type the writer takes. The text goes through c_str(), so it
// would end at an embedded null character.
bool write_text(mtpbuffer_t& buf, const std::string& utf8) {
    String value(utf8.c_str());
    return mtpbuffer_write_string(buf, value);
}

// The std::string constructor can repeat only a single char, while a letter such as é takes two
// bytes in UTF-8.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// Each case writes into the same buffer after a reset and is compared with bytes that this code
// did not produce, so an error shared by writer and reader cannot cancel itself out.
TEST_F(MtpFixturesTest, WritersProduceTheIndependentEncodingByteForByte) {
    struct Case {
        const char* file;
        // True compares the header together with the payload; false compares the payload only, for
        // rows that never set an operation code or transaction id.
        bool whole_container;
        bool (*write)(mtpbuffer_t&);
    };
    // An MTP string counts its units in one byte, terminator included, which leaves room for 254.
    // In the cut rows, 253 letters and an emoji make 255 units, so the limit falls inside the
    // surrogate pair. 300 times é is 300 units but 600 UTF-8 bytes, so a limit counted in bytes
    // would cut it elsewhere.
    const Case cases[] = {
        {"opensession.bin", true,
         [](mtpbuffer_t& b) { return mtpbuffer_write_u32(b, 1) && mtpbuffer_set_header(b, 1, 0x1002, 7); }},
        {"getobjectinfo.bin", true,
         [](mtpbuffer_t& b) {
             return mtpbuffer_write_u32(b, 0x00010002) && mtpbuffer_set_header(b, 1, 0x1008, 0xFFFFFFFE);
         }},
        {"string_empty.bin", false, [](mtpbuffer_t& b) { return write_text(b, ""); }},
        {"string_abc.bin", false, [](mtpbuffer_t& b) { return write_text(b, "abc"); }},
        {"string_unicode.bin", false, [](mtpbuffer_t& b) { return write_text(b, UNICODE_TEXT); }},
        {"string_cut_ascii.bin", false, [](mtpbuffer_t& b) { return write_text(b, std::string(300, 'x')); }},
        {"string_cut_pair.bin", false,
         [](mtpbuffer_t& b) { return write_text(b, std::string(253, 'a') + "😀"); }},
        {"string_cut_latin.bin", false, [](mtpbuffer_t& b) { return write_text(b, repeat("é", 300)); }},
        {"datetime.bin", false,
         [](mtpbuffer_t& b) {
             datetime_t when{};
             datetime_set(when, 2024, 1, 31, 10, 0, 0, 0);
             return mtpbuffer_write_datetime(b, when);
         }},
        {"datetime_year_padded.bin", false,
         [](mtpbuffer_t& b) {
             datetime_t when{};
             // The year has three digits, while the date form YYYYMMDDThhmmss gives it four.
             datetime_set(when, 999, 1, 2, 3, 4, 5, 0);
             return mtpbuffer_write_datetime(b, when);
         }},
        {"values_integers.bin", false,
         [](mtpbuffer_t& b) {
             // Negative numbers are first cast to their own width, so the upper part of bits stays
             // zero: u8(-128) is 0x80 and u16(-2) is 0xFFFE.
             const struct {
                 u16 type;
                 u64 bits;
             } values[] = {{MTPDATATYPE_INT8, u8(-128)},
                           {MTPDATATYPE_UINT8, 255},
                           {MTPDATATYPE_INT16, u16(-2)},
                           {MTPDATATYPE_UINT16, 0xBEEF},
                           {MTPDATATYPE_INT32, u32(-123456)},
                           {MTPDATATYPE_UINT32, 0xDEADBEEF},
                           {MTPDATATYPE_INT64, u64(-1234567890123ll)},
                           {MTPDATATYPE_UINT64, ~u64(0)}};
             bool ok = true;
             for (const auto& v : values) {
                 MtpValue value;
                 mtpvalue_set_type(value, v.type);
                 value.bits = v.bits;
                 // After a failed write the remaining values are skipped, and the false result
                 // reaches the assertion in the loop.
                 ok = ok && mtpbuffer_write_value(b, value);
             }
             return ok;
         }},
        {"u16_array.bin", false,
         [](mtpbuffer_t& b) {
             ArrayScope<u16> values;
             for (u16 v : {0x1001, 0x1002, 0x9101})
                 array_append(values, v);
             return mtpbuffer_write_u16_array(b, values);
         }},
        {"u32_array.bin", false,
         [](mtpbuffer_t& b) {
             ArrayScope<u32> values;
             for (u32 v : {0x00010001u, 0xFFFFFFFFu})
                 array_append(values, v);
             return mtpbuffer_write_u32_array(b, values);
         }},
        {"u16_array_empty.bin", false,
         [](mtpbuffer_t& b) {
             ArrayScope<u16> values;
             return mtpbuffer_write_u16_array(b, values);
         }},
    };
    expectAssertions(); // the cut texts are reported
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes expected = load(c.file);
        ASSERT_TRUE(mtpbuffer_reset(buf));
        ASSERT_TRUE(c.write(buf));
        EXPECT_EQ(c.whole_container ? whole(buf) : payload(buf), expected);
        if (!c.whole_container) {
            // The header's length field counts its own 12 bytes too, so an empty array, which is
            // just a 4-byte count, gives 16.
            EXPECT_EQ(mtpbuffer_header(buf)->num_bytes, 12 + expected.size());
        }
    }
}

// The reads follow the layout of the fixture, and each one starts where the one before left the
// offset. A reader that consumes the wrong number of bytes therefore spoils everything after it,
// so the calls must not be reordered.
TEST_F(MtpFixturesTest, ReadersDecodeACameraPayloadFieldByField) {
    receive(load("read_mixed.bin"));
    u64 offset = 0;
    u8 a = 0;
    s16 b = 0;
    u32 c = 0;
    u64 d = 0;
    // The variable named empty starts with text in it, so the last check shows that reading an
    // empty string replaces the old content.
    String model, control, datetime_text, unicode, empty("old");
    ArrayScope<u16> operations;
    Stringarray files;
    datetime_t when{};
    u8 id[16] = {};
    ASSERT_TRUE(mtpbuffer_read_u8(buf, offset, a));
    ASSERT_TRUE(mtpbuffer_read_i16(buf, offset, b));
    ASSERT_TRUE(mtpbuffer_read_u32(buf, offset, c));
    ASSERT_TRUE(mtpbuffer_read_u64(buf, offset, d));
    ASSERT_TRUE(mtpbuffer_read_string(buf, offset, model));
    ASSERT_TRUE(mtpbuffer_read_string(buf, offset, control));
    ASSERT_TRUE(mtpbuffer_read_u16_array(buf, offset, operations));
    ASSERT_TRUE(mtpbuffer_read_string_array(buf, offset, files));
    ASSERT_TRUE(mtpbuffer_read_datetime(buf, offset, when));
    ASSERT_TRUE(mtpbuffer_read_u128(buf, offset, id));
    ASSERT_TRUE(mtpbuffer_read_string(buf, offset, unicode));
    ASSERT_TRUE(mtpbuffer_read_string(buf, offset, empty));
    EXPECT_EQ(offset, mtpbuffer_payload_size(buf)) << "every byte was read";

    EXPECT_EQ(a, 7);
    EXPECT_EQ(b, -300);
    EXPECT_EQ(c, 0x12345678u);
    EXPECT_EQ(d, 0x0102030405060708ull);
    EXPECT_EQ(text_of(model), "Canon EOS R5");
    EXPECT_EQ(text_of(control), "AB");
    ASSERT_EQ(array_size(operations), 3u);
    EXPECT_EQ(array_get(operations, 2), 0x9101);
    ASSERT_EQ(stringarray_size(files), 3u);
    EXPECT_EQ(text_of(stringarray_get(files, 0)), "DSC_0001.JPG");
    EXPECT_EQ(text_of(stringarray_get(files, 1)), "Brûlée");
    EXPECT_EQ(text_of(stringarray_get(files, 2)), "");
    EXPECT_EQ(when.year, 2024);
    EXPECT_EQ(when.day, 31);
    EXPECT_EQ(when.hour, 23);
    EXPECT_EQ(when.second, 59);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(id[i], i);
    EXPECT_EQ(text_of(unicode), UNICODE_TEXT);
    EXPECT_EQ(text_of(empty), "");
}

// Reads values of different types one after another from a single payload, so the rows must keep
// the order of the fixture. The type is set before the read because it decides how the bytes are
// taken.
TEST_F(MtpFixturesTest, ValuesDecodeAtTheirTypes) {
    receive(load("read_values.bin"));
    struct Case {
        u16 type;
        const char* text;
    };
    // The text form puts a comma and a space after each element, the last one included; the empty
    // third string thus shows as the final ", ". 4294967298 is 2 to the power of 32 plus 2, which
    // a 32-bit path would cut down to 2.
    const Case cases[] = {
        {MTPDATATYPE_INT8, "-5"},
        {MTPDATATYPE_UINT64, "4294967298"},
        {MTPDATATYPE_AUINT16, "1, 2, "},
        {MTPDATATYPE_AINT32, "-1, 0, 7, "},
        {MTPDATATYPE_ASTR, "DSC_0001.JPG, Brûlée, , "},
        {MTPDATATYPE_STR, "20240131T100000"},
    };
    u64 offset = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        MtpValue value;
        mtpvalue_set_type(value, c.type);
        const u64 before = offset;
        ASSERT_TRUE(mtpbuffer_read_value(buf, offset, value));
        EXPECT_EQ(offset - before, mtpvalue_num_bytes(value)) << "the wire size is what was read";
        String out;
        ASSERT_TRUE(mtpvalue_append_text(value, out));
        EXPECT_EQ(text_of(out), c.text);
        mtpvalue_free(value);
    }
    EXPECT_EQ(offset, mtpbuffer_payload_size(buf));
}

// The payload has a 4-byte count and 16 bytes of data, room for eight u16 elements. The plain
// array reader fails but keeps those eight, while the value reader fails before it takes anything.
TEST_F(MtpFixturesTest, HugeCountInA20BytePayloadFailsWithoutReservingRoom) {
    const Bytes bytes = load("array_huge_count.bin");
    ASSERT_EQ(bytes.size(), 20u);
    receive(bytes);
    ArrayScope<u16> values;
    u64 offset = 0;
    EXPECT_FALSE(mtpbuffer_read_u16_array(buf, offset, values));
    EXPECT_EQ(array_size(values), 8u);
    EXPECT_LE(values.buffer.max_bytes, 64u);

    MtpValue value;
    mtpvalue_set_type(value, MTPDATATYPE_AUINT16);
    // The first reader may have moved the offset, so the second has to start again from the
    // beginning.
    offset = 0;
    EXPECT_FALSE(mtpbuffer_read_value(buf, offset, value));
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(value.array.buffer.max_bytes, 0u) << "nothing reserved for an impossible count";
    mtpvalue_free(value);
}

TEST_F(MtpFixturesTest, LoneSurrogatesReadAsReplacementCharacters) {
    receive(load("string_lone_surrogates.bin"));
    String value;
    u64 offset = 0;
    ASSERT_TRUE(mtpbuffer_read_string(buf, offset, value));
    // EF BF BD is U+FFFD in UTF-8. The literal is split because B is a hexadecimal digit and would
    // otherwise be read as part of the \xBD escape.
    EXPECT_EQ(text_of(value), "A\xEF\xBF\xBD"
                              "B\xEF\xBF\xBD");
}

} // namespace
} // namespace qm
