// The program's display texts of enumerated PTP property values. The standard properties' texts
// hold in every code space, the vendor properties' texts only in their own space. Every lookup is
// a switch over the property and the value returning a constant record; null means the value has
// no text.

#include "mtpvaluetexts_table.h"

#include "qm/core/enums.h"

namespace qm {

// One value: a case returning the value's constant text record.
#define QM_TEXT_ROW(value, literal)                                                                          \
    case value: {                                                                                            \
        static constexpr string_t text = QM_STATIC_STRING(literal);                                          \
        return &text;                                                                                        \
    }

// clang-format off

// ---- standard properties ----

const string_t* mtpvaluetexts_standard(u16 property, s32 value) {
    // The outer switch picks the property, the inner one its value. Each record is a static
    // constexpr local, so the returned pointer stays valid after the call and callers have nothing
    // to free. The braces in the row macro give each case its own scope, which lets all the
    // records share the name text.
    switch (property) {
        // Values from 0x8001 up are positive s32 labels, 0x8001 being 32769. The number must
        // therefore arrive zero-extended from its 16 bits; the sign-extended form, -32767, would
        // reach the default and get no text.
        case 0x5005: // WhiteBalance
            switch (value) {
                // A value can have one row per switch, since a repeated case label does not
                // compile, but texts may repeat: 4 and 0x8004 both read Daylight. A text is
                // therefore no key for getting back to its value.
                QM_TEXT_ROW(1, "Manual")
                QM_TEXT_ROW(2, "AUTO")
                QM_TEXT_ROW(3, "One Push Auto")
                QM_TEXT_ROW(4, "Daylight")
                QM_TEXT_ROW(5, "Florescent")
                QM_TEXT_ROW(6, "Tungsten")
                QM_TEXT_ROW(7, "Flash")
                QM_TEXT_ROW(8, "Underwater")
                QM_TEXT_ROW(0x8001, "Warm White")
                QM_TEXT_ROW(0x8002, "Cool White")
                QM_TEXT_ROW(0x8003, "Day White")
                QM_TEXT_ROW(0x8004, "Daylight")
                QM_TEXT_ROW(0x8010, "Cloudy")
                QM_TEXT_ROW(0x8011, "Shade")
                QM_TEXT_ROW(0x8012, "Custom Colour Temp")
                QM_TEXT_ROW(0x8013, "Preset")
                QM_TEXT_ROW(0x8016, "Natural Light")
                QM_TEXT_ROW(0x8020, "Custom 1")
                QM_TEXT_ROW(0x8021, "Custom 2")
                QM_TEXT_ROW(0x8022, "Custom 3")
                QM_TEXT_ROW(0x8030, "Underwater Auto")
                default: return nullptr;
            }
        case 0x500A: // FocusMode
            // The inner default must return. Without it an unlisted value would leave this switch
            // and run on into the next property's case: focus mode 4 would come back as Spot, the
            // metering text for 4.
            switch (value) {
                QM_TEXT_ROW(1, "MF")
                QM_TEXT_ROW(2, "AF")
                QM_TEXT_ROW(3, "AF Macro")
                QM_TEXT_ROW(0x8010, "AF Single")
                QM_TEXT_ROW(0x8011, "AF Continuous")
                QM_TEXT_ROW(0x8012, "AF Auto")
                QM_TEXT_ROW(0x8013, "AF Constant")
                default: return nullptr;
            }
        // The numbering is unrelated to that of the Canon metering property 0xD107: Spot is 4 here
        // and 1 there, and 3 is Matrix here but Evaluative there. Rows cannot be copied between
        // the two.
        case 0x500B: // ExposureMeteringMode
            switch (value) {
                QM_TEXT_ROW(1, "Average")
                QM_TEXT_ROW(2, "Center Weighted")
                QM_TEXT_ROW(3, "Matrix")
                QM_TEXT_ROW(4, "Spot")
                QM_TEXT_ROW(0x8010, "Highlight Weighted")
                default: return nullptr;
            }
        // The same number means something else under each property, so the property has to be
        // settled first: 0x8010 is AUTO here, Cloudy under 0x5005 and AF Single under 0x500A.
        case 0x500E: // ExposureProgramMode
            switch (value) {
                QM_TEXT_ROW(1, "Manual")
                QM_TEXT_ROW(2, "Program")
                QM_TEXT_ROW(3, "Aperture Priority")
                QM_TEXT_ROW(4, "Shutter Priority")
                QM_TEXT_ROW(5, "Creative")
                QM_TEXT_ROW(6, "Action")
                QM_TEXT_ROW(7, "Portrait")
                QM_TEXT_ROW(0x8010, "AUTO")
                QM_TEXT_ROW(0x8011, "Portrait")
                QM_TEXT_ROW(0x8012, "Landscape")
                QM_TEXT_ROW(0x8013, "Macro")
                QM_TEXT_ROW(0x8014, "Sports")
                QM_TEXT_ROW(0x8015, "Night Portrait")
                QM_TEXT_ROW(0x8016, "Flash Off")
                QM_TEXT_ROW(0x8017, "Child")
                QM_TEXT_ROW(0x8018, "SCENE")
                QM_TEXT_ROW(0x8019, "EFFECTS")
                QM_TEXT_ROW(0x8050, "USER 1")
                QM_TEXT_ROW(0x8051, "USER 2")
                default: return nullptr;
            }
        // The numbering has gaps: 0x8013 and 0x8017 have no row. For such a value both lookups
        // return null and mtp_property_value_name prints the decimal number, so 0x8013 shows as
        // 32787.
        case 0x5013: // StillCaptureMode
            switch (value) {
                QM_TEXT_ROW(1, "Single Frame")
                QM_TEXT_ROW(2, "Continuous High Speed")
                QM_TEXT_ROW(0x8010, "Continuous Low Speed")
                QM_TEXT_ROW(0x8011, "Self Timer")
                QM_TEXT_ROW(0x8012, "Mirror Up")
                QM_TEXT_ROW(0x8014, "Remote")
                QM_TEXT_ROW(0x8015, "2s Delayed Remote")
                QM_TEXT_ROW(0x8016, "Quiet")
                QM_TEXT_ROW(0x8018, "Quiet Continuous")
                QM_TEXT_ROW(0x8019, "Continuous High Speed Extended")
                default: return nullptr;
            }
        // An unknown property is no error: null sends mtp_property_value_text on to the vendor
        // lookup. A known property with an unlisted value returns the same null, so a caller
        // cannot tell the two apart.
        default: return nullptr;
    }
}

// ---- Canon properties ----

static const string_t* canon_value_text(u16 property, s32 value) {
    // Asked after the standard table has found nothing. The cases here lie between 0xD101 and
    // 0xD1BF, those of the standard table between 0x5005 and 0x5013, so the two do not overlap. If
    // a property were added to both, the standard text would win.
    switch (property) {
        // Apertures count in eighths of a stop, with 8 for f/1. Two stops double the f-number, so
        // it is 2^((value - 8) / 16): 40 gives 2^2 = 4, and 35 gives about 3.2. The rows hold the
        // customary markings, which a computed number would not match everywhere: 80 works out at
        // 22.6 and reads 22.
        case 0xD101: // Canon_Aperture
            switch (value) {
                // Between whole stops the rows sit 3, 4 and 5 eighths up, for a third, a half and
                // two thirds: after 16 come 19, 20 and 21, then 24. Values in between, such as 17,
                // have no text. Neighbours may share a marking, as 20 and 21 do with 1.8.
                QM_TEXT_ROW(8, "1")
                QM_TEXT_ROW(11, "1.1")
                QM_TEXT_ROW(12, "1.2")
                QM_TEXT_ROW(13, "1.2")
                QM_TEXT_ROW(16, "1.4")
                QM_TEXT_ROW(19, "1.6")
                QM_TEXT_ROW(20, "1.8")
                QM_TEXT_ROW(21, "1.8")
                QM_TEXT_ROW(24, "2")
                QM_TEXT_ROW(27, "2.2")
                QM_TEXT_ROW(28, "2.5")
                QM_TEXT_ROW(29, "2.5")
                QM_TEXT_ROW(32, "2.8")
                QM_TEXT_ROW(35, "3.2")
                QM_TEXT_ROW(36, "3.5")
                QM_TEXT_ROW(37, "3.5")
                QM_TEXT_ROW(40, "4")
                QM_TEXT_ROW(43, "4.5")
                QM_TEXT_ROW(44, "4.5")
                QM_TEXT_ROW(45, "5.0")
                QM_TEXT_ROW(48, "5.6")
                QM_TEXT_ROW(51, "6.3")
                QM_TEXT_ROW(52, "6.7")
                QM_TEXT_ROW(53, "7.1")
                QM_TEXT_ROW(56, "8")
                QM_TEXT_ROW(59, "9")
                QM_TEXT_ROW(60, "9.5")
                QM_TEXT_ROW(61, "10")
                QM_TEXT_ROW(64, "11")
                QM_TEXT_ROW(67, "13")
                QM_TEXT_ROW(68, "13")
                QM_TEXT_ROW(69, "14")
                QM_TEXT_ROW(72, "16")
                QM_TEXT_ROW(75, "18")
                QM_TEXT_ROW(76, "19")
                QM_TEXT_ROW(77, "20")
                QM_TEXT_ROW(80, "22")
                QM_TEXT_ROW(83, "25")
                QM_TEXT_ROW(84, "27")
                QM_TEXT_ROW(85, "29")
                QM_TEXT_ROW(88, "32")
                QM_TEXT_ROW(91, "36")
                QM_TEXT_ROW(92, "38")
                QM_TEXT_ROW(93, "40")
                QM_TEXT_ROW(96, "45")
                QM_TEXT_ROW(99, "51")
                QM_TEXT_ROW(100, "54")
                QM_TEXT_ROW(101, "57")
                QM_TEXT_ROW(104, "64")
                QM_TEXT_ROW(107, "72")
                QM_TEXT_ROW(108, "76")
                QM_TEXT_ROW(109, "80")
                QM_TEXT_ROW(112, "91")
                default: return nullptr;
            }
        // Again eighths of a stop, with 56 for one second and larger values for shorter times: the
        // seconds are 2^((56 - value) / 8). So 16 gives 32, shown as the customary 30, and 112
        // gives 1/128, shown as 1/125.
        case 0xD102: // Canon_ShutterSpeed
            switch (value) {
                // Bulb stands outside the scale; the formula would make 12 about 45 seconds. The
                // timed rows start at 16. Their texts carry no unit: up to 69 they are whole or
                // decimal seconds, from 72 on fractions such as 1/4.
                QM_TEXT_ROW(12, "Bulb")
                QM_TEXT_ROW(16, "30")
                QM_TEXT_ROW(19, "25")
                QM_TEXT_ROW(20, "20")
                QM_TEXT_ROW(21, "20")
                QM_TEXT_ROW(24, "15")
                QM_TEXT_ROW(27, "13")
                QM_TEXT_ROW(28, "10")
                QM_TEXT_ROW(29, "10")
                QM_TEXT_ROW(32, "8")
                QM_TEXT_ROW(35, "6")
                QM_TEXT_ROW(36, "6")
                QM_TEXT_ROW(37, "5")
                QM_TEXT_ROW(40, "4")
                QM_TEXT_ROW(43, "3.2")
                QM_TEXT_ROW(44, "3")
                QM_TEXT_ROW(45, "2.5")
                QM_TEXT_ROW(48, "2")
                QM_TEXT_ROW(51, "1.6")
                QM_TEXT_ROW(52, "1.5")
                QM_TEXT_ROW(53, "1.3")
                QM_TEXT_ROW(56, "1")
                QM_TEXT_ROW(59, "0.8")
                QM_TEXT_ROW(60, "0.7")
                QM_TEXT_ROW(61, "0.6")
                QM_TEXT_ROW(64, "0.5")
                QM_TEXT_ROW(67, "0.4")
                QM_TEXT_ROW(68, "0.3")
                QM_TEXT_ROW(69, "0.3")
                QM_TEXT_ROW(72, "1/4")
                QM_TEXT_ROW(75, "1/5")
                QM_TEXT_ROW(76, "1/6")
                QM_TEXT_ROW(77, "1/6")
                QM_TEXT_ROW(80, "1/8")
                QM_TEXT_ROW(83, "1/10")
                QM_TEXT_ROW(84, "1/10")
                QM_TEXT_ROW(85, "1/13")
                QM_TEXT_ROW(88, "1/15")
                QM_TEXT_ROW(91, "1/20")
                QM_TEXT_ROW(92, "1/20")
                QM_TEXT_ROW(93, "1/25")
                QM_TEXT_ROW(96, "1/30")
                QM_TEXT_ROW(99, "1/40")
                QM_TEXT_ROW(100, "1/45")
                QM_TEXT_ROW(101, "1/50")
                QM_TEXT_ROW(104, "1/60")
                QM_TEXT_ROW(107, "1/80")
                QM_TEXT_ROW(108, "1/90")
                QM_TEXT_ROW(109, "1/100")
                QM_TEXT_ROW(112, "1/125")
                QM_TEXT_ROW(115, "1/160")
                QM_TEXT_ROW(116, "1/180")
                QM_TEXT_ROW(117, "1/200")
                QM_TEXT_ROW(120, "1/250")
                QM_TEXT_ROW(123, "1/320")
                QM_TEXT_ROW(124, "1/350")
                QM_TEXT_ROW(125, "1/400")
                QM_TEXT_ROW(128, "1/500")
                QM_TEXT_ROW(131, "1/640")
                QM_TEXT_ROW(132, "1/750")
                QM_TEXT_ROW(133, "1/800")
                QM_TEXT_ROW(136, "1/1000")
                QM_TEXT_ROW(139, "1/1250")
                QM_TEXT_ROW(140, "1/1500")
                QM_TEXT_ROW(141, "1/1600")
                QM_TEXT_ROW(144, "1/2000")
                QM_TEXT_ROW(147, "1/2500")
                QM_TEXT_ROW(148, "1/3000")
                QM_TEXT_ROW(149, "1/3200")
                QM_TEXT_ROW(152, "1/4000")
                QM_TEXT_ROW(155, "1/5000")
                QM_TEXT_ROW(156, "1/6000")
                QM_TEXT_ROW(157, "1/6400")
                QM_TEXT_ROW(160, "1/8000")
                default: return nullptr;
            }
        // Here 72 stands for ISO 100 and eight steps double it: 100 * 2^((value - 72) / 8). So 96
        // gives 800 and 152 gives 102400, while 75 gives about 130 and shows the customary 125. At
        // the low end the fraction is dropped: 40 works out at 6.25 and reads 6.
        case 0xD103: // Canon_ISOSpeed
            switch (value) {
                // Zero is the automatic setting, not a point on the scale. Third stops are listed
                // from 75 to 141, and below 72 and above 144 the rows go in whole stops. Half
                // stops have no rows here, so 76 returns null although the aperture list has the
                // like.
                QM_TEXT_ROW(0, "AUTO")
                QM_TEXT_ROW(40, "6")
                QM_TEXT_ROW(48, "12")
                QM_TEXT_ROW(56, "25")
                QM_TEXT_ROW(64, "50")
                QM_TEXT_ROW(72, "100")
                QM_TEXT_ROW(75, "125")
                QM_TEXT_ROW(77, "160")
                QM_TEXT_ROW(80, "200")
                QM_TEXT_ROW(83, "250")
                QM_TEXT_ROW(85, "320")
                QM_TEXT_ROW(88, "400")
                QM_TEXT_ROW(91, "500")
                QM_TEXT_ROW(93, "640")
                QM_TEXT_ROW(96, "800")
                QM_TEXT_ROW(99, "1000")
                QM_TEXT_ROW(101, "1250")
                QM_TEXT_ROW(104, "1600")
                QM_TEXT_ROW(107, "2000")
                QM_TEXT_ROW(109, "2500")
                QM_TEXT_ROW(112, "3200")
                QM_TEXT_ROW(115, "4000")
                QM_TEXT_ROW(117, "5000")
                QM_TEXT_ROW(120, "6400")
                QM_TEXT_ROW(123, "8000")
                QM_TEXT_ROW(125, "10000")
                QM_TEXT_ROW(128, "12800")
                QM_TEXT_ROW(131, "16000")
                QM_TEXT_ROW(133, "20000")
                QM_TEXT_ROW(136, "25600")
                QM_TEXT_ROW(139, "32000")
                QM_TEXT_ROW(141, "40000")
                QM_TEXT_ROW(144, "51200")
                QM_TEXT_ROW(152, "102400")
                default: return nullptr;
            }
        // A signed count of eighths of a stop held in one unsigned byte, so a negative amount is
        // 256 minus its size: 248 is 256 - 8 and reads -1.0, 216 is 256 - 40 and reads -5.0. The
        // labels need the zero-extended byte; a value of -8 would match no row.
        case 0xD104: // Canon_ExpCompensation
            switch (value) {
                // The positive rows run from 0 to 40 and the negative ones from 216 to 253, with
                // no text between. On the negative side a larger number is a smaller correction:
                // 253, 252 and 251 are 3, 4 and 5 eighths below zero and read -0.3, -0.5 and -0.7.
                QM_TEXT_ROW(0, "0.0")
                QM_TEXT_ROW(3, "0.3")
                QM_TEXT_ROW(4, "0.5")
                QM_TEXT_ROW(5, "0.7")
                QM_TEXT_ROW(8, "1.0")
                QM_TEXT_ROW(11, "1.3")
                QM_TEXT_ROW(12, "1.5")
                QM_TEXT_ROW(13, "1.7")
                QM_TEXT_ROW(16, "2.0")
                QM_TEXT_ROW(19, "2.3")
                QM_TEXT_ROW(20, "2.5")
                QM_TEXT_ROW(21, "2.7")
                QM_TEXT_ROW(24, "3.0")
                QM_TEXT_ROW(27, "3.3")
                QM_TEXT_ROW(28, "3.5")
                QM_TEXT_ROW(29, "3.7")
                QM_TEXT_ROW(32, "4.0")
                QM_TEXT_ROW(35, "4.3")
                QM_TEXT_ROW(36, "4.5")
                QM_TEXT_ROW(37, "4.7")
                QM_TEXT_ROW(40, "5.0")
                QM_TEXT_ROW(216, "-5.0")
                QM_TEXT_ROW(219, "-4.7")
                QM_TEXT_ROW(220, "-4.5")
                QM_TEXT_ROW(221, "-4.3")
                QM_TEXT_ROW(224, "-4.0")
                QM_TEXT_ROW(227, "-3.7")
                QM_TEXT_ROW(228, "-3.5")
                QM_TEXT_ROW(229, "-3.3")
                QM_TEXT_ROW(232, "-3.0")
                QM_TEXT_ROW(235, "-2.7")
                QM_TEXT_ROW(236, "-2.5")
                QM_TEXT_ROW(237, "-2.3")
                QM_TEXT_ROW(240, "-2.0")
                QM_TEXT_ROW(243, "-1.7")
                QM_TEXT_ROW(244, "-1.5")
                QM_TEXT_ROW(245, "-1.3")
                QM_TEXT_ROW(248, "-1.0")
                QM_TEXT_ROW(251, "-0.7")
                QM_TEXT_ROW(252, "-0.5")
                QM_TEXT_ROW(253, "-0.3")
                default: return nullptr;
            }
        // A plain enumeration with no scale behind it, numbered apart from the standard 0x500E:
        // Manual is 3 here and 1 there. The numbers skip 16 to 18 and 47 to 49, so a row's
        // position in the list does not give its value.
        case 0xD105: // Canon_AutoExposureMode
            switch (value) {
                QM_TEXT_ROW(0, "Program")
                QM_TEXT_ROW(1, "Tv")
                QM_TEXT_ROW(2, "Av")
                QM_TEXT_ROW(3, "Manual")
                QM_TEXT_ROW(4, "Bulb")
                QM_TEXT_ROW(5, "A_DEP")
                QM_TEXT_ROW(6, "DEP")
                QM_TEXT_ROW(7, "Custom")
                QM_TEXT_ROW(8, "Lock")
                QM_TEXT_ROW(9, "Green")
                QM_TEXT_ROW(10, "Night Portrait")
                QM_TEXT_ROW(11, "Sports")
                QM_TEXT_ROW(12, "Portrait")
                QM_TEXT_ROW(13, "Landscape")
                QM_TEXT_ROW(14, "Closeup")
                QM_TEXT_ROW(15, "Flash Off")
                QM_TEXT_ROW(19, "Creative Auto")
                QM_TEXT_ROW(20, "Movie")
                QM_TEXT_ROW(21, "Photo In Movie")
                QM_TEXT_ROW(22, "Scene Intelligent Auto")
                QM_TEXT_ROW(23, "Night Scenes")
                QM_TEXT_ROW(24, "Backlit Scenes")
                QM_TEXT_ROW(25, "SCN")
                QM_TEXT_ROW(26, "Children")
                QM_TEXT_ROW(27, "Food")
                QM_TEXT_ROW(28, "Candlelight Portraits")
                QM_TEXT_ROW(29, "Creative Filter")
                QM_TEXT_ROW(30, "Rough MonoChrome")
                QM_TEXT_ROW(31, "Soft Focus")
                QM_TEXT_ROW(32, "Toy Camera")
                QM_TEXT_ROW(33, "Fisheye")
                QM_TEXT_ROW(34, "Water Color")
                QM_TEXT_ROW(35, "Miniature")
                QM_TEXT_ROW(36, "Hdr Standard")
                QM_TEXT_ROW(37, "Hdr Vivid")
                QM_TEXT_ROW(38, "Hdr Bold")
                QM_TEXT_ROW(39, "Hdr Embossed")
                QM_TEXT_ROW(40, "Movie Fantasy")
                QM_TEXT_ROW(41, "Movie Old")
                QM_TEXT_ROW(42, "Movie Memory")
                QM_TEXT_ROW(43, "Movie DirectMono")
                QM_TEXT_ROW(44, "Movie Mini")
                QM_TEXT_ROW(45, "Panning Assist")
                QM_TEXT_ROW(46, "Group Photo")
                QM_TEXT_ROW(50, "Myself")
                QM_TEXT_ROW(51, "Plus Movie Auto")
                QM_TEXT_ROW(52, "Smooth Skin")
                QM_TEXT_ROW(53, "Panorama")
                QM_TEXT_ROW(54, "Silent")
                QM_TEXT_ROW(55, "Flexible")
                QM_TEXT_ROW(56, "Oil Painting")
                QM_TEXT_ROW(57, "Fireworks")
                default: return nullptr;
            }
        // Zero is a real setting here, Single Frame. A missing text is told by the null pointer,
        // not by the value, so 0 must not be filtered out before the lookup. The values 3 and 8 to
        // 15 have no row.
        case 0xD106: // Canon_DriveMode
            switch (value) {
                QM_TEXT_ROW(0, "Single Frame")
                QM_TEXT_ROW(1, "Continuous")
                QM_TEXT_ROW(2, "Video")
                QM_TEXT_ROW(4, "Continuous High Speed")
                QM_TEXT_ROW(5, "Continuous Low Speed")
                QM_TEXT_ROW(6, "Quiet")
                QM_TEXT_ROW(7, "10s Timer Continuous")
                QM_TEXT_ROW(16, "10s Timer")
                QM_TEXT_ROW(17, "2s Timer")
                QM_TEXT_ROW(18, "Continuous High Speed +")
                QM_TEXT_ROW(19, "Silent Single Frame")
                QM_TEXT_ROW(20, "Silent Continuous")
                default: return nullptr;
            }
        // Unlike the drive and focus lists around it, this one has no row for 0, nor for 2; both
        // are shown as their digits.
        case 0xD107: // Canon_MeteringMode
            switch (value) {
                QM_TEXT_ROW(1, "Spot")
                QM_TEXT_ROW(3, "Evaluative")
                QM_TEXT_ROW(4, "Partial")
                QM_TEXT_ROW(5, "Center Weighted")
                default: return nullptr;
            }
        // The wording matches that of the standard 0x500A but the numbers do not: MF is 3 here and
        // 1 there, where 3 reads AF Macro.
        case 0xD108: // Canon_FocusMode
            switch (value) {
                QM_TEXT_ROW(0, "AF Single")
                QM_TEXT_ROW(1, "AF Continuous")
                QM_TEXT_ROW(2, "AF Auto")
                QM_TEXT_ROW(3, "MF")
                default: return nullptr;
            }
        // The numbered slots are scattered: Manual 2 to 5 are 15, 16, 18 and 19, and Custom PC1 to
        // PC5 are 10 to 12, 20 and 21. A slot number cannot be turned into a value by adding an
        // offset, so a further slot needs its own row.
        case 0xD109: // Canon_WhiteBalance
            switch (value) {
                QM_TEXT_ROW(0, "AUTO")
                QM_TEXT_ROW(1, "Daylight")
                QM_TEXT_ROW(2, "Cloudy")
                QM_TEXT_ROW(3, "Tungsten")
                QM_TEXT_ROW(4, "Fluorescent")
                QM_TEXT_ROW(5, "Flash")
                QM_TEXT_ROW(6, "Manual")
                QM_TEXT_ROW(8, "Shade")
                QM_TEXT_ROW(9, "Color Temperature")
                QM_TEXT_ROW(10, "Custom PC1")
                QM_TEXT_ROW(11, "Custom PC2")
                QM_TEXT_ROW(12, "Custom PC3")
                QM_TEXT_ROW(15, "Manual 2")
                QM_TEXT_ROW(16, "Manual 3")
                QM_TEXT_ROW(18, "Manual 4")
                QM_TEXT_ROW(19, "Manual 5")
                QM_TEXT_ROW(20, "Custom PC4")
                QM_TEXT_ROW(21, "Custom PC5")
                QM_TEXT_ROW(23, "AUTO White Priority")
                default: return nullptr;
            }
        // Disk adds 4 to the card's number: 5 is 4 + 1 and 6 is 4 + 2. The switch still compares
        // whole numbers, not bits, so each combination needs its own row; 3 and 7 have none.
        case 0xD11C: // Canon_CaptureDestination
            switch (value) {
                QM_TEXT_ROW(0, "None")
                QM_TEXT_ROW(1, "CFCard")
                QM_TEXT_ROW(2, "SDCard")
                QM_TEXT_ROW(4, "Disk")
                QM_TEXT_ROW(5, "Disk + CFCard")
                QM_TEXT_ROW(6, "Disk + SDCard")
                default: return nullptr;
            }
        case 0xD13A: // Canon_MirrorUpSetting
            switch (value) {
                QM_TEXT_ROW(0, "Off")
                QM_TEXT_ROW(1, "On")
                default: return nullptr;
            }
        case 0xD1B1: // Canon_EVFMode
            switch (value) {
                QM_TEXT_ROW(1, "Live View")
                QM_TEXT_ROW(2, "Movie")
                default: return nullptr;
            }
        // The values are not consecutive: 1 and 2 return null, between Prohibited at 0 and Ready
        // at 3.
        case 0xD1B8: // Canon_EVFRecordStatus
            switch (value) {
                QM_TEXT_ROW(0, "Prohibited")
                QM_TEXT_ROW(3, "Ready")
                QM_TEXT_ROW(4, "Recording")
                default: return nullptr;
            }
        // The third state, 2, sets this list apart from that of 0xD13A. Merging the two cases
        // would give 0xD13A a text for 2 as well.
        case 0xD1BF: // Canon_MirrorLockupState
            switch (value) {
                QM_TEXT_ROW(0, "Off")
                QM_TEXT_ROW(1, "On")
                QM_TEXT_ROW(2, "On + UP")
                default: return nullptr;
            }
        // Null ends the search here: nothing is asked after the vendor table, and
        // mtp_property_value_text turns the null into the empty string.
        default: return nullptr;
    }
}

// ---- Nikon properties ----

static const string_t* nikon_value_text(u16 property, s32 value) {
    switch (property) {
        case 0xD10B: // Nikon_RecordingMedia
            switch (value) {
                QM_TEXT_ROW(0, "Card")
                QM_TEXT_ROW(1, "Disk")
                QM_TEXT_ROW(2, "Both")
                default: return nullptr;
            }
        // Other Nikon properties get no text, so mtp_property_value_name shows their numeric
        // values as digits.
        default: return nullptr;
    }
}

// The space is chosen before the property is looked at because a vendor code means nothing without
// it: 0xD108 with 3 is MF in the Canon space and has no text in the Nikon one, while 0xD10B with 0
// is Card for Nikon and has no text for Canon.
const string_t* mtpvaluetexts_vendor(u8 space, u16 property, s32 value) {
    switch (space) {
        case MTPPROTOCOL_Canon: return canon_value_text(property, value);
        case MTPPROTOCOL_Nikon: return nikon_value_text(property, value);
        // A space without a table still gets the standard texts, since that lookup comes first and
        // takes no space. A further vendor needs a case here and a function of its own, placed
        // above the #undef if it uses the row macro.
        default: return nullptr;
    }
}

// clang-format on

#undef QM_TEXT_ROW

} // namespace qm
