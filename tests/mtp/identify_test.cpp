// Camera identification: vendor from the manufacturer text, model by the token rules (one row per
// rule) or the model table, and the protocol choice.

#include "devinfo_fixtures.h"
#include "qm/core/enums.h"
#include "qm/core/string.h"
#include "qm/mtp/mtpdeviceinfo.h"
#include "qm/mtp/mtpidentify.h"
#include "qm/mtp/mtpmodels.h"
#include "support/core_fixture.h"
#include "support/stringtext.h"

#include <gtest/gtest.h>

#include <string>

using qm::test::text_of;

namespace qm {
namespace {

// Holds one device record whose texts the tests mostly write directly, so that a rule can be tried
// without a payload. The record is initialised after the core set-up and freed before the core
// tear-down.
class IdentifyTest : public test::CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        mtpdeviceinfo_init(info);
    }
    void TearDown() override {
        mtpdeviceinfo_free(info);
        CoreTest::TearDown();
    }
    // Replaces the model text alone and runs the detection on it. The vendor comes from the caller
    // and not from the manufacturer text, so a test can pair any vendor with any model text. The
    // text stays in info afterwards, where the protocol test passes it on.
    u16 model(u8 vendor, const char* model_text) {
        string_copy_cstr(info.model, model_text);
        return mtp_detect_model(info, vendor);
    }

    mtpdeviceinfo_t info;
};

// Detection looks for known words in the manufacturer text, so company suffixes such as "Inc." or
// "Corporation" do not matter, and neither does the case of "canon" or "NIKON".
TEST_F(IdentifyTest, VendorComesFromTheManufacturerText) {
    struct Case {
        const char* manufacturer;
        u8 vendor;
    };
    // Ricoh is matched more narrowly than the others: "ricoh" alone gives the vendor, but the
    // longer company text gives none. An empty or unknown manufacturer gives MTPVENDOR_None. "Sony
    // for Canon" holds two of the words, and the order in which the words are tried decides, not
    // their place in the text.
    const Case cases[] = {
        {"Canon Inc.", MTPVENDOR_Canon},
        {"canon", MTPVENDOR_Canon},
        {"FUJIFILM", MTPVENDOR_Fujifilm},
        {"Fujifilm Corporation", MTPVENDOR_Fujifilm},
        {"Nikon Corporation", MTPVENDOR_Nikon},
        {"NIKON", MTPVENDOR_Nikon},
        {"Sony Corporation", MTPVENDOR_Sony},
        {"SIGMA", MTPVENDOR_Sigma},
        {"Sigma Corporation of America", MTPVENDOR_Sigma},
        {"ricoh", MTPVENDOR_Ricoh},
        {"RICOH IMAGING COMPANY, LTD.", MTPVENDOR_None},
        // The words are tried in order: Canon before Sony.
        {"Sony for Canon", MTPVENDOR_Canon},
        {"", MTPVENDOR_None},
        {"Leica Camera AG", MTPVENDOR_None},
    };
    for (const Case& c : cases) {
        // The same record is used for all rows, so each copy has to replace the text before it
        // completely. The row with the empty text would otherwise still find the vendor of the row
        // above it.
        string_copy_cstr(info.manufacturer, c.manufacturer);
        EXPECT_EQ(mtp_detect_vendor(info), c.vendor) << c.manufacturer;
    }
}

// A model text is split into tokens at spaces, tabs, hyphens, underscores, commas and dots, with
// runs of them counting as one, and case is ignored. "Canon EOS 1D, X, III" gives canon, eos, 1d,
// x and iii, the same as other spellings of that body. The rules are tried in order and the first
// one whose tokens are all present wins.
TEST_F(IdentifyTest, EveryModelRuleGivesItsTableRow) {
    // Order matters because short rules fit longer names too. The tokens 1d, x and iii also
    // satisfy the rule for 1d and iii, so the 1D X MarkIII rule has to come before the one for 1D
    // MarkIII. In the same way "R6, III" must meet its own rule before the plain R6 one. When a
    // rule is added or moved, check which later rules its tokens also satisfy.
    struct Case {
        u8 vendor;
        // One body can need several rows, because it is sold under several names: "250D", "200D
        // II", "REBEL SL3" and "KISS X10" are separate rules that end at the same table row.
        // Joined spellings such as "R6M2" are one token and need a rule besides the one for "R6
        // II".
        const char* model;
        // The name as the model table spells it, which often differs from the text the camera
        // sends: "ILCE-7M3" becomes "a7 III" and "NIKON Z6-2" becomes "Z 6 II".
        const char* expected;
    };
    // One row per rule, in rule order, with the separators varied; each text holds the rule's
    // tokens and no earlier rule's.
    const Case cases[] = {
        {MTPVENDOR_Canon, "Canon EOS 1DC", "1D C"},
        {MTPVENDOR_Canon, "Canon EOS 1d-c", "1D C"},
        {MTPVENDOR_Canon, "Canon EOS 1DX_III", "1D X MarkIII"},
        {MTPVENDOR_Canon, "Canon EOS 1D, X, III", "1D X MarkIII"},
        {MTPVENDOR_Canon, "Canon EOS 1dx.ii", "1D X MarkII"},
        {MTPVENDOR_Canon, "Canon EOS 1DS\tIII", "1Ds MarkIII"},
        {MTPVENDOR_Canon, "Canon EOS 1D  X  II", "1D X MarkII"},
        {MTPVENDOR_Canon, "Canon EOS 1dx", "1D X"},
        {MTPVENDOR_Canon, "Canon EOS 1D-X", "1D X"},
        {MTPVENDOR_Canon, "Canon EOS 1D_III", "1D MarkIII"},
        {MTPVENDOR_Canon, "Canon EOS 5d, iii", "5D MarkIII"},
        {MTPVENDOR_Canon, "Canon EOS 1D.IV", "1D MarkIV"},
        {MTPVENDOR_Canon, "Canon EOS 5D\tII", "5D MarkII"},
        {MTPVENDOR_Canon, "Canon EOS 5d  iv", "5D MarkIV"},
        {MTPVENDOR_Canon, "Canon EOS 5D", "5D"},
        {MTPVENDOR_Canon, "Canon EOS 5DS-R", "5DS R"},
        {MTPVENDOR_Canon, "Canon EOS 5ds", "5DS"},
        {MTPVENDOR_Canon, "Canon EOS 6D, II", "6D MarkII"},
        {MTPVENDOR_Canon, "Canon EOS 6D", "6D"},
        {MTPVENDOR_Canon, "Canon EOS 7d\tii", "7D MarkII"},
        {MTPVENDOR_Canon, "Canon EOS 7D", "7D"},
        {MTPVENDOR_Canon, "Canon EOS M6 II", "M6 MarkII"},
        {MTPVENDOR_Canon, "Canon EOS m50m2", "M50 MarkII"},
        {MTPVENDOR_Canon, "Canon EOS M50_II", "M50 MarkII"},
        {MTPVENDOR_Canon, "Canon EOS M50", "M50"},
        {MTPVENDOR_Canon, "Canon EOS m100", "M100"},
        {MTPVENDOR_Canon, "Canon EOS M200", "M200"},
        {MTPVENDOR_Canon, "Canon EOS 40D", "40D"},
        {MTPVENDOR_Canon, "Canon EOS 50d", "50D"},
        {MTPVENDOR_Canon, "Canon EOS 60DA", "60Da"},
        {MTPVENDOR_Canon, "Canon EOS 60D_A", "60Da"},
        {MTPVENDOR_Canon, "Canon EOS 60d", "60D"},
        {MTPVENDOR_Canon, "Canon EOS 70D", "70D"},
        {MTPVENDOR_Canon, "Canon EOS 77D", "77D"},
        {MTPVENDOR_Canon, "Canon EOS 9000d", "77D"},
        {MTPVENDOR_Canon, "Canon EOS 80D", "80D"},
        {MTPVENDOR_Canon, "Canon EOS 90D", "90D"},
        {MTPVENDOR_Canon, "Canon EOS 100d", "100D"},
        {MTPVENDOR_Canon, "Canon EOS REBEL, SL1", "100D"},
        {MTPVENDOR_Canon, "Canon EOS KISS.X7", "100D"},
        {MTPVENDOR_Canon, "Canon EOS 250d", "250D"},
        {MTPVENDOR_Canon, "Canon EOS 200D  II", "250D"},
        {MTPVENDOR_Canon, "Canon EOS REBEL SL3", "250D"},
        {MTPVENDOR_Canon, "Canon EOS kiss-x10", "250D"},
        {MTPVENDOR_Canon, "Canon EOS 200D", "200D"},
        {MTPVENDOR_Canon, "Canon EOS REBEL, SL2", "200D"},
        {MTPVENDOR_Canon, "Canon EOS kiss.x8", "200D"},
        {MTPVENDOR_Canon, "Canon EOS 350D", "350D"},
        {MTPVENDOR_Canon, "Canon EOS REBEL  XT", "350D"},
        {MTPVENDOR_Canon, "Canon EOS kiss n", "350D"},
        {MTPVENDOR_Canon, "Canon EOS 400D", "400D"},
        {MTPVENDOR_Canon, "Canon EOS REBEL_XTI", "400D"},
        {MTPVENDOR_Canon, "Canon EOS kiss, x", "400D"},
        {MTPVENDOR_Canon, "Canon EOS 450D", "450D"},
        {MTPVENDOR_Canon, "Canon EOS REBEL\tXSI", "450D"},
        {MTPVENDOR_Canon, "Canon EOS kiss  x2", "450D"},
        {MTPVENDOR_Canon, "Canon EOS 500D", "500D"},
        {MTPVENDOR_Canon, "Canon EOS REBEL-T1I", "500D"},
        {MTPVENDOR_Canon, "Canon EOS kiss_x3", "500D"},
        {MTPVENDOR_Canon, "Canon EOS 550D", "550D"},
        {MTPVENDOR_Canon, "Canon EOS REBEL.T2I", "550D"},
        {MTPVENDOR_Canon, "Canon EOS kiss\tx4", "550D"},
        {MTPVENDOR_Canon, "Canon EOS 600D", "600D"},
        {MTPVENDOR_Canon, "Canon EOS REBEL T3I", "600D"},
        {MTPVENDOR_Canon, "Canon EOS kiss-x5", "600D"},
        {MTPVENDOR_Canon, "Canon EOS 650D", "650D"},
        {MTPVENDOR_Canon, "Canon EOS REBEL, T4I", "650D"},
        {MTPVENDOR_Canon, "Canon EOS kiss.x6i", "650D"},
        {MTPVENDOR_Canon, "Canon EOS 700D", "700D"},
        {MTPVENDOR_Canon, "Canon EOS REBEL  T5I", "700D"},
        {MTPVENDOR_Canon, "Canon EOS kiss x7i", "700D"},
        {MTPVENDOR_Canon, "Canon EOS 750D", "750D"},
        {MTPVENDOR_Canon, "Canon EOS REBEL_T6I", "750D"},
        {MTPVENDOR_Canon, "Canon EOS kiss, x8i", "750D"},
        {MTPVENDOR_Canon, "Canon EOS 760D", "760D"},
        {MTPVENDOR_Canon, "Canon EOS 8000D", "760D"},
        {MTPVENDOR_Canon, "Canon EOS rebel  t6s", "760D"},
        {MTPVENDOR_Canon, "Canon EOS 800D", "800D"},
        {MTPVENDOR_Canon, "Canon EOS REBEL-T7I", "800D"},
        {MTPVENDOR_Canon, "Canon EOS kiss_x9i", "800D"},
        {MTPVENDOR_Canon, "Canon EOS 850D", "850D"},
        {MTPVENDOR_Canon, "Canon EOS REBEL.T8I", "850D"},
        {MTPVENDOR_Canon, "Canon EOS kiss\tx10i", "850D"},
        {MTPVENDOR_Canon, "Canon EOS 1000D", "1000D"},
        {MTPVENDOR_Canon, "Canon EOS REBEL XS", "1000D"},
        {MTPVENDOR_Canon, "Canon EOS kiss-f", "1000D"},
        {MTPVENDOR_Canon, "Canon EOS 1100D", "1100D"},
        {MTPVENDOR_Canon, "Canon EOS REBEL, T3", "1100D"},
        {MTPVENDOR_Canon, "Canon EOS kiss.x50", "1100D"},
        {MTPVENDOR_Canon, "Canon EOS 1200D", "1200D"},
        {MTPVENDOR_Canon, "Canon EOS REBEL  T5", "1200D"},
        {MTPVENDOR_Canon, "Canon EOS kiss x70", "1200D"},
        {MTPVENDOR_Canon, "Canon EOS 1300D", "1300D"},
        {MTPVENDOR_Canon, "Canon EOS REBEL_T6", "1300D"},
        {MTPVENDOR_Canon, "Canon EOS kiss, x80", "1300D"},
        {MTPVENDOR_Canon, "Canon EOS 2000D", "2000D"},
        {MTPVENDOR_Canon, "Canon EOS 1500D", "2000D"},
        {MTPVENDOR_Canon, "Canon EOS rebel  t7", "2000D"},
        {MTPVENDOR_Canon, "Canon EOS KISS X90", "2000D"},
        {MTPVENDOR_Canon, "Canon EOS 4000D", "4000D"},
        {MTPVENDOR_Canon, "Canon EOS 3000d", "4000D"},
        {MTPVENDOR_Canon, "Canon EOS REBEL, T100", "4000D"},
        {MTPVENDOR_Canon, "Canon EOS R100", "R100"},
        {MTPVENDOR_Canon, "Canon EOS r10", "R10"},
        {MTPVENDOR_Canon, "Canon EOS R50", "R50"},
        {MTPVENDOR_Canon, "Canon EOS R8", "R8"},
        {MTPVENDOR_Canon, "Canon EOS r7", "R7"},
        {MTPVENDOR_Canon, "Canon EOS R6M3", "R6 MarkIII"},
        {MTPVENDOR_Canon, "Canon EOS R6, III", "R6 MarkIII"},
        {MTPVENDOR_Canon, "Canon EOS r6m2", "R6 MarkII"},
        {MTPVENDOR_Canon, "Canon EOS R6\tII", "R6 MarkII"},
        {MTPVENDOR_Canon, "Canon EOS R6", "R6"},
        {MTPVENDOR_Canon, "Canon EOS r5 c", "R5 C"},
        {MTPVENDOR_Canon, "Canon EOS R5M2", "R5 MarkII"},
        {MTPVENDOR_Canon, "Canon EOS R5_II", "R5 MarkII"},
        {MTPVENDOR_Canon, "Canon EOS r5", "R5"},
        {MTPVENDOR_Canon, "Canon EOS R3", "R3"},
        {MTPVENDOR_Canon, "Canon EOS R1", "R1"},
        {MTPVENDOR_Canon, "Canon EOS rp", "RP"},
        {MTPVENDOR_Canon, "Canon EOS R", "R"},
        {MTPVENDOR_Nikon, "NIKON Z6-2", "Z 6 II"},
        {MTPVENDOR_Nikon, "NIKON z_6_2", "Z 6 II"},
        {MTPVENDOR_Nikon, "NIKON Z7, 2", "Z 7 II"},
        {MTPVENDOR_Nikon, "NIKON Z.7.2", "Z 7 II"},
        {MTPVENDOR_Nikon, "NIKON z6\t3", "Z 6 III"},
        {MTPVENDOR_Nikon, "NIKON Z5  2", "Z 5 II"},
        {MTPVENDOR_Nikon, "NIKON Z 6 3", "Z 6 III"},
        {MTPVENDOR_Nikon, "NIKON z-5-2", "Z 5 II"},
        {MTPVENDOR_Nikon, "NIKON Z50_2", "Z 50 II"},
        {MTPVENDOR_Nikon, "NIKON Z, 50, 2", "Z 50 II"},
        {MTPVENDOR_Nikon, "NIKON z50", "Z 50"},
        {MTPVENDOR_Nikon, "NIKON Z\t50", "Z 50"},
        {MTPVENDOR_Nikon, "NIKON Z30", "Z 30"},
        {MTPVENDOR_Nikon, "NIKON z 30", "Z 30"},
        {MTPVENDOR_Nikon, "NIKON ZFC", "Z fc"},
        {MTPVENDOR_Nikon, "NIKON Z_FC", "Z fc"},
        {MTPVENDOR_Nikon, "NIKON zf", "Z f"},
        {MTPVENDOR_Nikon, "NIKON Z.F", "Z f"},
        {MTPVENDOR_Nikon, "NIKON ZR", "Z R"},
        {MTPVENDOR_Nikon, "NIKON z  r", "Z R"},
        {MTPVENDOR_Sony, "ILCE 6000", "a6000"},
        {MTPVENDOR_Sony, "ILCE-6100", "a6100"},
        {MTPVENDOR_Sony, "ilce_6300", "a6300"},
        {MTPVENDOR_Sony, "ILCE, 6400", "a6400"},
        {MTPVENDOR_Sony, "ILCE.6500", "a6500"},
        {MTPVENDOR_Sony, "ilce\t6600", "a6600"},
        {MTPVENDOR_Sony, "ILCE  6700", "a6700"},
        {MTPVENDOR_Sony, "ILCE 7RM5", "a7R V"},
        {MTPVENDOR_Sony, "ilce-7rm4", "a7R IV"},
        {MTPVENDOR_Sony, "ILCE_7RM3", "a7R III"},
        {MTPVENDOR_Sony, "ILCE, 7SM3", "a7S III"},
        {MTPVENDOR_Sony, "ilce.7rm2", "a7R II"},
        {MTPVENDOR_Sony, "ILCE\t7SM2", "a7S II"},
        {MTPVENDOR_Sony, "ILCE  7M5", "a7 V"},
        {MTPVENDOR_Sony, "ilce 7m4", "a7 IV"},
        {MTPVENDOR_Sony, "ILCE-7M3", "a7 III"},
        {MTPVENDOR_Sony, "ILCE_7M2", "a7 II"},
        {MTPVENDOR_Sony, "ilce, 7cm2", "a7C II"},
        {MTPVENDOR_Sony, "ILCE.7CR", "a7CR"},
        {MTPVENDOR_Sony, "ILCE\t7C", "a7C"},
        {MTPVENDOR_Sony, "ilce  7r", "a7R"},
        {MTPVENDOR_Sony, "ILCE 7S", "a7S"},
        {MTPVENDOR_Sony, "ILCE-1M2", "a1 II"},
        {MTPVENDOR_Sony, "ilce_1", "a1"},
        {MTPVENDOR_Sony, "ILCE, 7", "a7"},
        {MTPVENDOR_Sony, "ILCE.9M3", "a9 III"},
        {MTPVENDOR_Sony, "ilce\t9m2", "a9 II"},
        {MTPVENDOR_Sony, "ILCE  9", "a9"},
        {MTPVENDOR_Sony, "ILME FX30", "FX30"},
        {MTPVENDOR_Sony, "ilme-fx3", "FX3"},
        {MTPVENDOR_Sony, "ILX_LR1", "ILX-LR1"},
        {MTPVENDOR_Sony, "UMC, R10C", "UMC-R10C"},
        {MTPVENDOR_Sony, "zv.e10m2", "ZV-E10 II"},
        {MTPVENDOR_Sony, "ZV\tE10", "ZV-E10"},
        {MTPVENDOR_Sony, "ZV  E1", "ZV-E1"},
        {MTPVENDOR_Sigma, "SIGMA fp l", "fp L"},
        {MTPVENDOR_Sigma, "SIGMA FP", "fp"},
    };
    // Fixes the number of rows, so that one lost in an edit is noticed. A new rule needs a new row
    // above and a higher number here.
    ASSERT_EQ(sizeof(cases) / sizeof(cases[0]), 177u);
    for (const Case& c : cases) {
        const u16 id = model(c.vendor, c.model);
        // Compared by name and not by number, so that a failure prints both model names. This may
        // run before the range check below, because mtp_model_name also takes MTPMODEL_Count and
        // gives an empty text for it.
        EXPECT_EQ(text_of(mtp_model_name(id)), c.expected) << c.model;
        // MTPMODEL_Count stands for "no model" and is not an index into the table. The test has to
        // stop here on a miss, or the next line would read past the last row.
        ASSERT_LT(id, MTPMODEL_Count) << c.model;
        // The row must belong to the vendor that was asked for; the name alone would not show that
        // a rule points to another vendor's row.
        EXPECT_EQ(mtp_models[id].vendor, c.vendor) << c.model;
    }
}

// Covers what the rule rows leave open: words the rules don't know, tokens that merely begin like
// a rule's, and the search of the model table when no rule fits.
TEST_F(IdentifyTest, TokensMatchWholeAndOtherwiseTheTableDecides) {
    struct Case {
        u8 vendor;
        const char* model;
        const char* expected; // "" for no model
    };
    // Extra words are ignored: "R6 Mark II" matches by r6 and ii. Tokens must be equal, so "X10i"
    // is not taken for the "X10" of the 250D and gives 850D. In the same way "Ra" does not fit the
    // rule for R; the table search then finds both "R" and "Ra" in the text and takes the longer.
    // "7RM4A" is neither the token 7rm4 nor does it contain a table name, so it stays without a
    // model.
    const Case cases[] = {
        {MTPVENDOR_Canon, "Canon EOS R6 Mark II", "R6 MarkII"},
        {MTPVENDOR_Canon, "Canon EOS 5DS R", "5DS R"},
        {MTPVENDOR_Canon, "Canon EOS Kiss X10", "250D"},
        {MTPVENDOR_Canon, "Canon EOS Kiss X10i", "850D"},
        {MTPVENDOR_Canon, "Canon EOS-1D X Mark II", "1D X MarkII"},
        {MTPVENDOR_Nikon, "Z 6_2", "Z 6 II"},
        {MTPVENDOR_Nikon, "NIKON Z fc", "Z fc"},
        // No rule: the longest table name contained in the text, ignoring case.
        {MTPVENDOR_Canon, "Canon EOS Ra", "Ra"},
        {MTPVENDOR_Nikon, "NIKON D810A", "D810A"},
        {MTPVENDOR_Nikon, "Nikon Z 8", "Z 8"},
        {MTPVENDOR_Sony, "ILCE-7RM4A", ""},
        {MTPVENDOR_Sony, "ILCE-7RM4", "a7R IV"},
        {MTPVENDOR_Sigma, "fp L", "fp L"},
        // Fujifilm and Ricoh bodies are always found in the table.
        {MTPVENDOR_Fujifilm, "X-H2S", "X-H2S"},
        {MTPVENDOR_Fujifilm, "GFX100S", "GFX100S"},
        {MTPVENDOR_Fujifilm, "X-T4", "X-T4"},
        {MTPVENDOR_Fujifilm, "X-T9", ""},
        {MTPVENDOR_Ricoh, "RICOH THETA S", "Theta S"},
        {MTPVENDOR_None, "Canon EOS R5", ""},
        // Rules and table rows of one vendor never give another vendor's model.
        {MTPVENDOR_Nikon, "Canon EOS R5", ""},
    };
    for (const Case& c : cases) {
        const u16 id = model(c.vendor, c.model);
        // An unknown model also goes through the name lookup, which has to give an empty text for
        // it.
        EXPECT_EQ(text_of(mtp_model_name(id)), c.expected) << c.model;
        // An empty expected text marks the rows without a model. For these the number is checked
        // as well, since an empty name by itself would not prove that detection returned
        // MTPMODEL_Count.
        if (*c.expected == 0) {
            EXPECT_EQ(id, MTPMODEL_Count) << c.model;
        }
    }
}

// The protocol follows from the vendor, with one exception in these rows: among the Sony bodies
// the UMC-R10C has a protocol of its own, and the others use SonyAlpha.
TEST_F(IdentifyTest, ProtocolFollowsVendorAndModel) {
    struct Case {
        u8 vendor;
        const char* model;
        u8 protocol;
    };
    // "ILCE-7RM4A" has no model, so mtp_select_protocol receives MTPMODEL_Count and still has to
    // choose SonyAlpha by the vendor. Ricoh and unknown vendors fall back to the Standard
    // protocol.
    const Case cases[] = {
        {MTPVENDOR_Canon, "Canon EOS R5", MTPPROTOCOL_Canon},
        {MTPVENDOR_Fujifilm, "X-T4", MTPPROTOCOL_Fujifilm},
        {MTPVENDOR_Nikon, "Z 6_2", MTPPROTOCOL_Nikon},
        {MTPVENDOR_Sony, "UMC-R10C", MTPPROTOCOL_SonyUMC},
        {MTPVENDOR_Sony, "ILCE-7RM4", MTPPROTOCOL_SonyAlpha},
        {MTPVENDOR_Sony, "ILCE-7RM4A", MTPPROTOCOL_SonyAlpha},
        {MTPVENDOR_Sony, "ILX-LR1", MTPPROTOCOL_SonyAlpha},
        {MTPVENDOR_Sigma, "fp", MTPPROTOCOL_SigmaFP},
        {MTPVENDOR_Ricoh, "THETA S", MTPPROTOCOL_Standard},
        {MTPVENDOR_None, "Camera", MTPPROTOCOL_Standard},
    };
    for (const Case& c : cases) {
        // The model has to be detected first, because its number is an input of the choice. An
        // unknown model is passed on as it is and not skipped.
        const u16 id = model(c.vendor, c.model);
        EXPECT_EQ(mtp_select_protocol(info, c.vendor, id), c.protocol) << c.model;
    }
}

// Runs the whole chain on parsed payloads: DeviceInfo, then vendor, then model, then protocol. The
// tests above set the texts by hand; this one shows that the texts the parser stores suit the
// detection.
TEST_F(IdentifyTest, ConnectedBodiesAreIdentifiedFromTheirDeviceInfo) {
    struct Case {
        const char* fixture;
        u8 vendor;
        const char* model;
        u8 protocol;
    };
    // The Nikon body reports its model as "Z 6_2", which splits into z, 6 and 2 and gives "Z 6
    // II". The Sony body is an ILCE-7RM4A: it has no model name here but still gets a vendor and a
    // protocol.
    const Case cases[] = {
        {"deviceinfo_canon", MTPVENDOR_Canon, "R6 MarkII", MTPPROTOCOL_Canon},
        {"deviceinfo_nikon", MTPVENDOR_Nikon, "Z 6 II", MTPPROTOCOL_Nikon},
        {"deviceinfo_sony", MTPVENDOR_Sony, "", MTPPROTOCOL_SonyAlpha},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const test::Bytes bytes = test::load_devinfo_payload(c.fixture);
        test::PayloadBuffer payload(bytes);
        u64 offset = 0;
        // Parses into the same record for each body, which replaces the texts of the one before. A
        // failed parse ends the test, since the steps below would have no texts to work on.
        ASSERT_TRUE(mtpbuffer_read_deviceinfo(info, payload.buf, offset));
        // Each step needs the result of the one before: the vendor limits which rules and table
        // rows are tried for the model, and both together select the protocol.
        const u8 vendor = mtp_detect_vendor(info);
        const u16 id = mtp_detect_model(info, vendor);
        EXPECT_EQ(vendor, c.vendor);
        EXPECT_EQ(text_of(mtp_model_name(id)), c.model);
        EXPECT_EQ(mtp_select_protocol(info, vendor, id), c.protocol);
    }
}

} // namespace
} // namespace qm
