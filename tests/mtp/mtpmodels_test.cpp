/*
 * Checks the camera model table and its two lookups against fixed expectations. A row's id doubles
 * as its index in mtp_models, and each vendor owns one unbroken run of ids. One lookup goes from
 * id to name, the other from a vendor and a reported model text to an id; the last test joins the
 * two ends by feeding each row's own name back. Inserting a row before the end shifts the ids
 * after it, and the numbers written out here must follow.
 */
#include "qm/mtp/mtpmodels.h"

#include "qm/core/context.h"
#include "qm/core/enums.h"
#include "qm/core/string.h"
#include "support/core_fixture.h"
#include "support/stringtext.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace qm {
namespace {

using test::text_of;

class MtpModelsTest : public test::CoreTest {};

TEST_F(MtpModelsTest, TableHoldsEveryVendorsRowsInOrder) {
    struct Case {
        u8 vendor;
        u16 first, last;
    };
    const Case ranges[] = {
        {MTPVENDOR_Canon, 0, 66},    {MTPVENDOR_Fujifilm, 67, 84}, {MTPVENDOR_Nikon, 85, 145},
        {MTPVENDOR_Ricoh, 146, 146}, {MTPVENDOR_Sony, 147, 181},   {MTPVENDOR_Sigma, 182, 183},
    };
    // The runs hold 67 + 18 + 61 + 1 + 35 + 2 = 184 rows, which covers ids 0 to 183 without gap or
    // overlap.
    u32 rows = 0;
    for (const Case& c : ranges) {
        for (u32 id = c.first; id <= c.last; ++id) {
            EXPECT_EQ(mtp_models[id].vendor, c.vendor) << "row " << id;
            EXPECT_EQ(mtp_models[id].id, id) << "row " << id;
            EXPECT_TRUE(string_not_empty(mtp_models[id].name)) << "row " << id;
            ++rows;
        }
    }
    EXPECT_EQ(rows, 184u);
    EXPECT_EQ(MTPMODEL_Count, 184);
}

TEST_F(MtpModelsTest, ModelNameGivesTheRowNameAndEmptyPastTheTable) {
    struct Case {
        u16 id;
        const char* name;
    };
    const Case cases[] = {
        {0, "1D MarkIII"},  {5, "1D X MarkII"}, {20, "60Da"},      {46, "M6 MarkII"}, {59, "R6 MarkIII"},
        {66, "RP"},         {67, "X-H1"},       {81, "GFX50S II"}, {84, "GFX100S"},   {85, "D3"},
        {107, "D810"},      {108, "D810A"},     {131, "Z 5"},      {143, "Z fc"},     {145, "Z R"},
        {146, "Theta S"},   {147, "a6000"},     {163, "a7CR"},     {177, "ILX-LR1"},  {178, "UMC-R10C"},
        {181, "ZV-E10 II"}, {182, "fp"},        {183, "fp L"},     {184, ""},         {1000, ""},
        {65535, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text_of(mtp_model_name(c.id)), c.name) << "id " << c.id;
    // Compares addresses: past the table the shared empty string itself comes back, not just some
    // empty text.
    EXPECT_EQ(&mtp_model_name(184), &empty_string());
}

// 184, one past the last id, stands for no match. "NIKON D3S" contains both D3 (85) and D3s (86),
// and the longer name wins.
TEST_F(MtpModelsTest, FindTakesTheLongestContainedNameOfTheVendor) {
    struct Case {
        u8 vendor;
        const char* model;
        u16 expected;
    };
    const Case cases[] = {
        {MTPVENDOR_Nikon, "NIKON D810A", 108}, // D810A, not the shorter D810
        {MTPVENDOR_Nikon, "NIKON D810", 107},
        {MTPVENDOR_Nikon, "NIKON D3S", 86},   // D3s, case ignored
        {MTPVENDOR_Canon, "NIKON D850", 184}, // vendor mismatch
        {MTPVENDOR_Nikon, "NIKON D850", 109},
        {MTPVENDOR_Ricoh, "RICOH THETA S", 146},
        {MTPVENDOR_Sony, "", 184},
        {MTPVENDOR_Count, "NIKON D810A", 184}, // no vendor
        {MTPVENDOR_Count, "fp", 184},
        {MTPVENDOR_Sigma, "SIGMA fp L", 183}, // fp L, not fp
        {MTPVENDOR_Sigma, "SIGMA fp", 182},
        {MTPVENDOR_Nikon, "NIKON Z fc", 143},  // Z fc, not Z f
        {MTPVENDOR_Fujifilm, "GFX100 II", 83}, // GFX100 II, not GFX100
        {MTPVENDOR_Fujifilm, "X-T5", 78},
        {MTPVENDOR_Fujifilm, "X-T6", 184},
        {MTPVENDOR_Sony, " ZV-E10 II ", 181},          // text used as it is, surrounding spaces included
        {MTPVENDOR_Canon, "Canon EOS 5D Mark III", 7}, // contains "5D" only
        {7, "NIKON D810A", 184},
        {255, "NIKON D810A", 184},
    };
    for (const Case& c : cases) {
        const string_t model = string_make(c.model);
        EXPECT_EQ(mtp_model_find(c.vendor, model), c.expected)
            << "vendor " << int(c.vendor) << " " << c.model;
    }
}

TEST_F(MtpModelsTest, EveryRowIsFoundFromItsOwnName) {
    // Fails if two rows of one vendor share a name apart from case, since one input can give just
    // one id.
    for (const mtpmodel_t& row : mtp_models) {
        EXPECT_EQ(mtp_model_find(row.vendor, row.name), row.id) << text_of(row.name);
        std::string upper = text_of(row.name);
        // toupper is undefined for negative values, which a plain char may hold, hence the cast.
        for (char& ch : upper)
            ch = char(std::toupper(static_cast<unsigned char>(ch)));
        // Brackets and upper case show that the name is searched for inside the text, ignoring
        // case, rather than compared whole.
        const std::string bracketed = "[" + upper + "]";
        const string_t model = string_make(bracketed.c_str());
        EXPECT_EQ(mtp_model_find(row.vendor, model), row.id) << bracketed;
    }
}

} // namespace
} // namespace qm
