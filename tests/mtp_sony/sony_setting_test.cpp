// The Sony settings built from several properties against the Sony Alpha test body: Quality from
// image size and compression or file format, colour temperature in its white balance mode, pixel
// shift from its on/off command and shot count, and Storage with and without the camera's property.

#include "mtp_sony/sony_fixture.h"
#include "qm/core/stringarray.h"
#include "qm/mtp/generic/mtpgeneric.h"
#include "qm/mtp/sony/mtpsony.h"
#include "support/logcapture.h"
#include "support/sleeprecorder.h"
#include "testcamera/umcbody.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qm::test {
namespace {

// Checks camera settings that combine several device properties, in both directions. A test
// describes the body's properties in startBody; refresh() then lets the device read them and
// rebuilds the setting, and range(), value() and writeable() show the result. Choosing a row goes
// the other way and is judged by the property writes and commands the body received. refresh()
// also empties both records, so a choice has to come after it and be checked before the next one.
constexpr u16 PROP_Compression = 0x5004;
constexpr u16 PROP_WhiteBalance = 0x5005;
constexpr u16 PROP_ImageSize = 0xD203;
constexpr u16 PROP_ColourTemperature = 0xD20F;
constexpr u16 PROP_StorageMode = 0xD222;
constexpr u16 PROP_PXShootStatus = 0xD239;
constexpr u16 PROP_PXPhotos = 0xD23A;
constexpr u16 PROP_FileFormat = 0xD253;
constexpr u64 SIZE_Large = 1, SIZE_Medium = 2, SIZE_Small = 3;
constexpr u64 Q_RAW = 16, Q_Fine = 4, Q_Normal = 3, Q_RawFine = 20;

using Write = std::pair<u16, u64>;

class SonySettingTest : public SonyTest {
protected:
    // Gives the object that rebuilds the setting and carries out a choice. The texts and flags it
    // produces are read from device.camera.properties under the same type number, which is what
    // range(), value() and writeable() do.
    MtpProperty& setting(u8 type) { return device.camera_properties[type]; }
    // Copies the texts, so a list taken before an update can still be compared after the device
    // has rebuilt its own.
    std::vector<std::string> range(u8 type) {
        std::vector<std::string> out;
        const stringarray_t& texts = device.camera.properties[type].range;
        for (u64 i = 0; i < stringarray_size(texts); ++i)
            out.push_back(stringarray_get(texts, i).cstr);
        return out;
    }
    std::string value(u8 type) { return string_cstr(device.camera.properties[type].value); }
    bool writeable(u8 type) { return device.camera.properties[type].is_writeable; }
    // Looks a row up by its text, so tests do not depend on the order of the list. An unknown text
    // marks the test as failed but does not stop it; the -1 returned then is a row that
    // mtp_sony_select_quality refuses.
    s32 row(u8 type, const char* text) {
        const std::vector<std::string> rows = range(type);
        for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i] == text) return s32(i);
        ADD_FAILURE() << "no row " << text;
        return -1;
    }
    // The property values written since the transactions were cleared, in order.
    std::vector<Write> writes() const {
        std::vector<Write> out;
        for (const TestTransaction& t : camera.transactions()) {
            if (t.code != OP_SetDevicePropValueEx) continue;
            u64 bits = 0;
            // The payload is read lowest byte first and at most eight bytes count. A one-byte
            // write of 3 and a four-byte write of 3 look the same here.
            for (size_t i = 0; i < t.data_out.size() && i < 8; ++i)
                bits |= u64(t.data_out[i]) << (8 * i);
            out.emplace_back(u16(t.params.at(0)), bits);
        }
        return out;
    }
    // The camera's new values read and the setting refreshed.
    void refresh(u8 type) {
        // The order matters: the cycle brings in the body's new values, and the update builds the
        // setting from them. The records are emptied last, so the traffic of both steps is gone
        // when a test looks at what its choice sent.
        cycle();
        setting(type).update(device);
        camera.clearTransactions();
        body->clearCommands();
    }
    // Describes both properties with lists of allowed values. The order of those lists matters,
    // because the ids of the quality rows are positions in them and not the camera's values.
    static void quality_props(SonyBody& b, std::vector<u64> sizes, std::vector<u64> qualities, u64 size,
                              u64 quality) {
        b.setProp({.code = PROP_ImageSize, .type = MTPDATATYPE_UINT8, .current = size, .values = sizes});
        b.setProp(
            {.code = PROP_Compression, .type = MTPDATATYPE_UINT8, .current = quality, .values = qualities});
    }
};

// ---- Quality ----

TEST_F(SonySettingTest, QualityRowsAndValueFromSizeAndCompression) {
    struct Case {
        const char* what;
        u64 size, quality;
        std::vector<u64> qualities;
        const char* text;
        u32 per_capture;
    };
    // The second case has the camera on RAW while its size is Small. RAW has a single row without
    // a size, so the value must be found whatever the size is. A RAW + JPEG quality makes two
    // photos per capture.
    const Case cases[] = {
        {"JPEG Fine Small", SIZE_Small, Q_Fine, {Q_RAW, Q_Fine}, "JPEG Fine Small", 1},
        {"RAW with Small on the camera", SIZE_Small, Q_RAW, {Q_RAW, Q_Fine}, "RAW", 1},
        {"RAW + JPEG Fine", SIZE_Medium, Q_RawFine, {Q_RAW, Q_Fine, Q_RawFine}, "RAW + JPEG Fine Medium", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        // Small, Large, Medium: the large index is 1, not the first size.
        startBody({}, [&](SonyBody& b) {
            quality_props(b, {SIZE_Small, SIZE_Large, SIZE_Medium}, c.qualities, c.size, c.quality);
        });
        MtpProperty& quality = setting(CAMERAPROPERTYTYPE_Quality);
        // Both functions are chosen from the properties the body offers. With a compression
        // property and no file format it must be this pair; the file format test further down
        // expects another select function.
        ASSERT_EQ(quality.refresh, mtp_sony_refresh_quality);
        ASSERT_EQ(quality.select, mtp_sony_select_quality);
        ASSERT_TRUE(quality.update(device));
        // The full list is checked where there are two qualities; the third case adds RAW + JPEG
        // and would have more rows.
        if (c.qualities.size() == 2) {
            EXPECT_EQ(
                range(CAMERAPROPERTYTYPE_Quality),
                (std::vector<std::string>{"JPEG Fine Large", "JPEG Fine Medium", "JPEG Fine Small", "RAW"}));
            std::vector<u32> ids;
            for (const u32 id : quality.raw_values)
                ids.push_back(id);
            // An id is the size's position shifted up by 16, joined with the quality's position.
            // Sizes were given as Small, Large, Medium and qualities as RAW, Fine, so JPEG Fine
            // Large is (1 << 16) | 1. The RAW row takes the position of Large, which is 1 and not
            // 0, with quality position 0.
            EXPECT_EQ(ids, (std::vector<u32>{(1 << 16) | 1, (2 << 16) | 1, (0 << 16) | 1, (1 << 16) | 0}));
        }
        EXPECT_EQ(value(CAMERAPROPERTYTYPE_Quality), c.text);
        EXPECT_TRUE(writeable(CAMERAPROPERTYTYPE_Quality));
        EXPECT_EQ(device.camera.photos_per_capture, c.per_capture);
    }
}

// A body that lists many sizes and qualities gets no more rows than the bound: the rows kept keep
// their ids and can be chosen, and a current value outside them is out of sync.
TEST_F(SonySettingTest, QualityRowsStayWithinTheBound) {
    // 40 sizes with 40 qualities would make up to 1600 rows, far above the bound of 256.
    constexpr u64 count = 40;
    std::vector<u64> values;
    for (u64 v = 1; v <= count; ++v)
        values.push_back(v);
    // Declared outside the table because the functions in it capture the pointer by reference, and
    // the body has to live on after the start function returns.
    std::unique_ptr<UmcBody> umc;
    // The same checks run on two kinds of body. Starting the body and reading or setting a
    // property differ between them, so those steps are passed in as functions.
    struct Case {
        const char* what;
        u16 size_code, quality_code;
        const char* name; // the camera's name in log lines
        std::function<void()> start;
        std::function<void(u16, u64)> set;
        std::function<u64(u16)> get;
    } cases[] = {
        {"Sony Alpha body", PROP_ImageSize, PROP_Compression, "5012345",
         [&] { startBody({}, [&](SonyBody& b) { quality_props(b, values, values, values[0], values[0]); }); },
         [&](u16 code, u64 v) { body->setValue(code, v); }, [&](u16 code) { return body->value(code); }},
        {"UMC body", 0xD6B7, 0xD6B9, "3012345",
         [&] {
             umc = std::make_unique<UmcBody>(camera);
             umc->setProp(
                 {.code = 0xD6B7, .type = MTPDATATYPE_UINT8, .current = values[0], .values = values});
             umc->setProp(
                 {.code = 0xD6B9, .type = MTPDATATYPE_UINT8, .current = values[0], .values = values});
             ASSERT_TRUE(open());
             ASSERT_TRUE(mtp_device_connect(device));
             cycle();
         },
         [&](u16 code, u64 v) { umc->setValue(code, v); }, [&](u16 code) { return umc->value(code); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        // Choosing a row below may write both properties with a wait in between, as the select
        // test shows; the recorder takes that wait. The log capture starts before the body does,
        // so a warning given while connecting is counted.
        SleepRecorder sleeps;
        LogCapture log(LOGCATEGORY_Camera);
        c.start();
        MtpProperty& quality = setting(CAMERAPROPERTYTYPE_Quality);
        ASSERT_TRUE(quality.update(device));
        const std::string cut =
            std::string(c.name) + "] quality list cut at 256 rows (40 sizes, 40 qualities)";
        EXPECT_EQ(log.count(LOGLEVEL_Warning, cut), 1u) << log.text();
        ASSERT_EQ(range(CAMERAPROPERTYTYPE_Quality).size(), QUALITY_MAX_ROWS);
        ASSERT_EQ(array_size(quality.raw_values), QUALITY_MAX_ROWS);
        EXPECT_FALSE(value(CAMERAPROPERTYTYPE_Quality).empty()) << "the first size's rows are kept";

        // The last row kept in the walk (the seventh size's) chosen: both values written by its id.
        const s32 last = s32(QUALITY_MAX_ROWS - 1);
        // The list is shown in a sorted order, so its last row need not be the last one added. The
        // highest id marks the row added last, since sizes are walked in order and sit in the
        // upper half of the id.
        u32 last_id = 0;
        for (const u32 id : quality.raw_values)
            last_id = std::max(last_id, id);
        s32 chosen = -1;
        // Turns the id back into a row number, which is what select takes.
        for (u64 k = 0; k < array_size(quality.raw_values); ++k)
            if (array_get(quality.raw_values, k) == last_id) chosen = s32(k);
        ASSERT_GE(chosen, 0);
        ASSERT_LE(chosen, last);
        // Six sizes of 40 qualities need up to 240 rows and a seventh would bring that to 280, so
        // the bound of 256 falls within the seventh size, at position 6.
        EXPECT_EQ(last_id >> 16, 6u) << "the rows of six sizes, then some of the seventh";
        EXPECT_TRUE(quality.select(device, quality, chosen));
        // Both halves of the id index the value list: size position 6 must reach the camera as 7,
        // because the values start at 1.
        EXPECT_EQ(c.get(c.size_code), values[last_id >> 16]);
        EXPECT_EQ(c.get(c.quality_code), values[last_id & 0xFFFF]);
        cycle();
        ASSERT_TRUE(quality.update(device));
        // The value has to come back as the text of the chosen row, which shows that ids and texts
        // still match after the cut.
        EXPECT_EQ(value(CAMERAPROPERTYTYPE_Quality), range(CAMERAPROPERTYTYPE_Quality)[size_t(chosen)]);

        // The camera on its last size, whose rows were cut.
        c.set(c.size_code, values.back());
        cycle();
        ASSERT_TRUE(quality.update(device));
        EXPECT_EQ(log.count(LOGLEVEL_Warning, std::string(c.name) + "] quality out of sync"), 1u)
            << log.text();
        EXPECT_EQ(value(CAMERAPROPERTYTYPE_Quality), "");
        EXPECT_EQ(log.count(LOGLEVEL_Warning, cut), 1u) << "the list is cut once";
    }
}

TEST_F(SonySettingTest, QualityFollowsOnlyTheStampsThatMoved) {
    startBody({}, [](SonyBody& b) {
        quality_props(b, {SIZE_Large, SIZE_Small}, {Q_RAW, Q_Fine}, SIZE_Large, Q_Fine);
    });
    MtpProperty& quality = setting(CAMERAPROPERTYTYPE_Quality);
    ASSERT_TRUE(quality.update(device));
    ASSERT_EQ(value(CAMERAPROPERTYTYPE_Quality), "JPEG Fine Large");
    const Version range_version = device.camera.properties[CAMERAPROPERTYTYPE_Quality].range_version;
    // Empties the shown value without any change on the camera. The update that follows succeeds
    // but leaves it empty, because a rebuild depends on the properties' value stamps and those
    // stayed as they were.
    quality.clearValue(device, true);
    ASSERT_TRUE(quality.update(device));
    EXPECT_EQ(value(CAMERAPROPERTYTYPE_Quality), "") << "no value stamp moved: the value is not rebuilt";
    EXPECT_EQ(device.camera.properties[CAMERAPROPERTYTYPE_Quality].range_version, range_version);

    // A real change moves the size's value stamp, so the value is built again. The list of sizes
    // is the same, and the range version must stay put so that nobody is told of a new list.
    body->setValue(PROP_ImageSize, SIZE_Small);
    refresh(CAMERAPROPERTYTYPE_Quality);
    EXPECT_EQ(value(CAMERAPROPERTYTYPE_Quality), "JPEG Fine Small");
    EXPECT_EQ(device.camera.properties[CAMERAPROPERTYTYPE_Quality].range_version, range_version)
        << "the same rows are not set again";

    // A camera whose compression has no list is out of sync; the flag is the entries' getset.
    body->setProp(
        {.code = PROP_Compression, .type = MTPDATATYPE_UINT8, .getset = 0, .current = Q_Fine, .form = 0});
    body->setProp({.code = PROP_ImageSize,
                   .type = MTPDATATYPE_UINT8,
                   .getset = 0,
                   .current = SIZE_Small,
                   .values = {SIZE_Large, SIZE_Small}});
    LogCapture log(LOGCATEGORY_Camera);
    refresh(CAMERAPROPERTYTYPE_Quality);
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "5012345] quality out of sync"), 1u) << log.text();
    EXPECT_EQ(value(CAMERAPROPERTYTYPE_Quality), "");
    EXPECT_FALSE(writeable(CAMERAPROPERTYTYPE_Quality));

    // The code 0xD2FE belongs to no property of this body. A refresh that lacks one of its two
    // properties reports false.
    EXPECT_FALSE(mtp_sony_refresh_quality_codes(device, quality, PROP_ImageSize, 0xD2FE)) << "missing entry";
}

TEST_F(SonySettingTest, QualitySelectWritesWhatDiffers) {
    struct Case {
        const char* what;
        bool current_known;
        const char* wanted;
        std::vector<Write> sent;
        std::vector<s64> waits;
    };
    // A choice is compared with the current row, and what already matches is not sent. When both
    // differ the size goes first, then a wait of 5 ms, then the quality. Without a current row
    // there is nothing to compare with, so both are written even though the camera already holds
    // those values.
    const Case cases[] = {
        {"the same row", true, "JPEG Fine Large", {}, {}},
        {"quality only", true, "JPEG Normal Large", {{PROP_Compression, Q_Normal}}, {}},
        {"size only", true, "JPEG Fine Small", {{PROP_ImageSize, SIZE_Small}}, {}},
        {"size and quality",
         true,
         "JPEG Normal Small",
         {{PROP_ImageSize, SIZE_Small}, {PROP_Compression, Q_Normal}},
         {5}},
        {"no current row",
         false,
         "JPEG Fine Large",
         {{PROP_ImageSize, SIZE_Large}, {PROP_Compression, Q_Fine}},
         {5}},
    };
    startBody({}, [](SonyBody& b) {
        quality_props(b, {SIZE_Large, SIZE_Small}, {Q_RAW, Q_Fine, Q_Normal}, SIZE_Large, Q_Fine);
    });
    SleepRecorder sleeps;
    MtpProperty& quality = setting(CAMERAPROPERTYTYPE_Quality);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts the body back to JPEG Fine Large, since the case before may have changed either
        // property.
        body->setValue(PROP_ImageSize, SIZE_Large);
        body->setValue(PROP_Compression, Q_Fine);
        refresh(CAMERAPROPERTYTYPE_Quality);
        ASSERT_EQ(value(CAMERAPROPERTYTYPE_Quality), "JPEG Fine Large");
        // Cleared after the refresh and with no update before the choice, so the select function
        // finds no current row while the camera's own values are unchanged.
        if (!c.current_known) quality.clearValue(device, true);
        // Drops waits recorded during the refresh, leaving those of the choice.
        sleeps.clear();
        EXPECT_TRUE(mtp_sony_select_quality(device, quality, row(CAMERAPROPERTYTYPE_Quality, c.wanted)));
        EXPECT_EQ(writes(), c.sent);
        EXPECT_EQ(sleeps.sleeps(TimeUnit::Milliseconds), c.waits);
    }

    refresh(CAMERAPROPERTYTYPE_Quality);
    // The number of rows is one past the last valid row, the nearest number that has to be
    // refused; -1 tests the other end.
    EXPECT_FALSE(mtp_sony_select_quality(device, quality, s32(array_size(quality.raw_values))));
    EXPECT_FALSE(mtp_sony_select_quality(device, quality, -1));
    // These functions belong to bodies with other properties. Called here with a row number that
    // does exist, they have to fail because the property they need is not there.
    EXPECT_FALSE(mtp_sony_select_quality_fileformat(device, quality, 0)) << "no FileFormat entry";
    EXPECT_FALSE(mtp_sony_select_pixel_shift(device, quality, 0)) << "no pixel shift entries";
    EXPECT_TRUE(writes().empty()) << "an unknown row or a missing entry sends nothing";
    EXPECT_TRUE(body->commands().empty());

    body->setValue(PROP_ImageSize, SIZE_Large);
    body->setValue(PROP_Compression, Q_Fine);
    refresh(CAMERAPROPERTYTYPE_Quality);
    // The fault meets the size, which is written first. The quality is still written afterwards,
    // so the choice reports failure although the camera has taken half of it.
    camera.addFault(TestFault{.operation = OP_SetDevicePropValueEx, .response = 0x2002});
    EXPECT_FALSE(
        mtp_sony_select_quality(device, quality, row(CAMERAPROPERTYTYPE_Quality, "JPEG Normal Small")))
        << "a refused size write fails the choice";
    EXPECT_EQ(body->value(PROP_Compression), Q_Normal) << "the quality write that went through is not undone";
}

TEST_F(SonySettingTest, QualityWithFileFormatWritesBoth) {
    startBody({}, [](SonyBody& b) {
        b.setProp({.code = PROP_ImageSize,
                   .type = MTPDATATYPE_UINT8,
                   .current = SIZE_Large,
                   .values = {SIZE_Large, SIZE_Small}});
        // File format 3 is the camera's JPEG here. The body also has a compression property, but
        // the presence of a file format decides which select function is used.
        b.setProp({.code = PROP_FileFormat, .type = MTPDATATYPE_UINT8, .current = 3, .values = {1, 2, 3}});
        b.setProp(
            {.code = PROP_Compression, .type = MTPDATATYPE_UINT8, .current = Q_Fine, .values = {Q_Fine}});
    });
    MtpProperty& quality = setting(CAMERAPROPERTYTYPE_Quality);
    ASSERT_EQ(quality.select, mtp_sony_select_quality_fileformat);
    refresh(CAMERAPROPERTYTYPE_Quality);
    // Two sizes give two JPEG rows and two RAW + JPEG rows, while RAW appears once without a size:
    // five rows in all.
    EXPECT_EQ(range(CAMERAPROPERTYTYPE_Quality),
              (std::vector<std::string>{"JPEG Large", "JPEG Small", "RAW", "RAW + JPEG Large",
                                        "RAW + JPEG Small"}));
    EXPECT_EQ(value(CAMERAPROPERTYTYPE_Quality), "JPEG Large");
    EXPECT_TRUE(
        mtp_sony_select_quality_fileformat(device, quality, row(CAMERAPROPERTYTYPE_Quality, "JPEG Large")));
    // The chosen row is already the current one and both values are sent all the same.
    // mtp_sony_select_quality would have sent nothing.
    EXPECT_EQ(writes(), (std::vector<Write>{{PROP_FileFormat, 3}, {PROP_ImageSize, SIZE_Large}}))
        << "always both, file format first";
    camera.clearTransactions();
    // There are five rows, so 9 lies outside the list.
    EXPECT_FALSE(mtp_sony_select_quality_fileformat(device, quality, 9));
    EXPECT_TRUE(writes().empty());
}

// ---- ColourTemperature ----

TEST_F(SonySettingTest, ColourTemperatureHasAValueOnlyInItsWhiteBalance) {
    startBody({}, [](SonyBody& b) {
        // White balance 0x8012 is the mode in which this body's colour temperature applies; the
        // value 2 stands for a mode in which it does not.
        b.setProp({.code = PROP_WhiteBalance, .current = 0x8012, .values = {2, 0x8012}});
        b.setProp({.code = PROP_ColourTemperature, .current = 5600, .values = {2500, 5600}});
    });
    MtpProperty& temperature = setting(CAMERAPROPERTYTYPE_ColourTemperature);
    ASSERT_EQ(temperature.refresh, mtp_sony_refresh_colour_temperature);
    refresh(CAMERAPROPERTYTYPE_ColourTemperature);
    EXPECT_EQ(range(CAMERAPROPERTYTYPE_ColourTemperature), (std::vector<std::string>{"2500K", "5600K"}));
    EXPECT_EQ(value(CAMERAPROPERTYTYPE_ColourTemperature), "5600K");
    EXPECT_TRUE(writeable(CAMERAPROPERTYTYPE_ColourTemperature));

    // In another mode the setting loses its value and becomes read-only, though the temperature
    // property itself is the same as before.
    body->setValue(PROP_WhiteBalance, 2);
    refresh(CAMERAPROPERTYTYPE_ColourTemperature);
    EXPECT_EQ(value(CAMERAPROPERTYTYPE_ColourTemperature), "");
    EXPECT_FALSE(writeable(CAMERAPROPERTYTYPE_ColourTemperature));

    // Every call looks again, not only when the temperature changed.
    body->setValue(PROP_WhiteBalance, 0x8012);
    refresh(CAMERAPROPERTYTYPE_ColourTemperature);
    // The shown value is emptied and no cycle follows, so nothing on the camera has changed. The
    // update must still bring the value back, unlike Quality, which rebuilds after a change.
    temperature.clearValue(device, false);
    ASSERT_TRUE(temperature.update(device));
    EXPECT_EQ(value(CAMERAPROPERTYTYPE_ColourTemperature), "5600K");

    mtppropertyinfo_t* prop = mtp_device_find_property(device, PROP_ColourTemperature);
    // Changes the device's copy directly, without the body or a poll. 3200 is not among 2500 and
    // 5600, so there is no row for it: one warning and an empty value.
    prop->current_value.bits = 3200;
    LogCapture log(LOGCATEGORY_Camera);
    ASSERT_TRUE(temperature.update(device));
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "5012345] property value out of sync: SonyAlpha_ColourTemperature"),
              1u)
        << log.text();
    EXPECT_EQ(value(CAMERAPROPERTYTYPE_ColourTemperature), "");
    EXPECT_TRUE(writeable(CAMERAPROPERTYTYPE_ColourTemperature)) << "writable as the camera says";
}

// ---- PixelShiftMode ----

TEST_F(SonySettingTest, PixelShiftRowsValueAndChoice) {
    startBody({}, [](SonyBody& b) {
        b.setProp({.code = PROP_PXShootStatus, .type = MTPDATATYPE_UINT8, .current = 0, .values = {0, 1}});
        // A shot count of 1 is in the camera's list but gets no row, since pixel shift needs
        // several photos. The rows are Off followed by the counts 4 and 16.
        b.setProp({.code = PROP_PXPhotos, .type = MTPDATATYPE_UINT8, .current = 4, .values = {1, 4, 16}});
    });
    MtpProperty& shift = setting(CAMERAPROPERTYTYPE_PixelShiftMode);
    ASSERT_EQ(shift.refresh, mtp_sony_refresh_pixel_shift);
    refresh(CAMERAPROPERTYTYPE_PixelShiftMode);
    EXPECT_EQ(range(CAMERAPROPERTYTYPE_PixelShiftMode),
              (std::vector<std::string>{"Off", "4 photos", "16 photos"}));
    EXPECT_EQ(value(CAMERAPROPERTYTYPE_PixelShiftMode), "Off");

    struct Case {
        u64 status, photos;
        const char* text;
    };
    // The status comes first: with status 0 the value is Off even though the count says 16. With
    // status 1 the count picks the row.
    for (const Case& c : {Case{1, 16, "16 photos"}, Case{1, 4, "4 photos"}, Case{0, 16, "Off"}}) {
        SCOPED_TRACE(c.text);
        body->setValue(PROP_PXShootStatus, c.status);
        body->setValue(PROP_PXPhotos, c.photos);
        refresh(CAMERAPROPERTYTYPE_PixelShiftMode);
        EXPECT_EQ(value(CAMERAPROPERTYTYPE_PixelShiftMode), c.text);
    }
    // Switched on with a count of 1, which has no row. The setting warns and goes empty instead of
    // claiming Off.
    body->setValue(PROP_PXShootStatus, 1);
    body->setValue(PROP_PXPhotos, 1);
    LogCapture log(LOGCATEGORY_Camera);
    refresh(CAMERAPROPERTYTYPE_PixelShiftMode);
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "5012345] pixel shift mode out of sync"), 1u) << log.text();
    EXPECT_EQ(value(CAMERAPROPERTYTYPE_PixelShiftMode), "");

    EXPECT_TRUE(mtp_sony_select_pixel_shift(device, shift, 0));
    // The command uses other numbers than the status property: 1 switches off and 2 switches on,
    // while the property reads 0 and 1. Switching off leaves the shot count alone.
    EXPECT_EQ(body->commands(), (std::vector<SonyCommand>{{0xD2D4, 1, 2}}));
    EXPECT_TRUE(writes().empty());
    body->clearCommands();
    EXPECT_TRUE(mtp_sony_select_pixel_shift(device, shift, 2));
    EXPECT_EQ(body->commands(), (std::vector<SonyCommand>{{0xD2D4, 2, 2}}));
    // Row 2 is 16 photos, so the count is written besides the command. Commands and property
    // writes are kept in separate records, so the order between the two is not checked here.
    EXPECT_EQ(writes(), (std::vector<Write>{{PROP_PXPhotos, 16}}));
    body->clearCommands();
    // Three rows exist, 0 to 2, so 3 is the first row to be refused.
    EXPECT_FALSE(mtp_sony_select_pixel_shift(device, shift, 3));
    EXPECT_TRUE(body->commands().empty());
}

// ---- Values the camera describes as text ----

// A setting that reads a value or a list as numbers, where the camera describes it as text, has no
// value: one Warning per description, and the camera's bytes raise no assertion.
TEST_F(SonySettingTest, ANumberTheCameraDescribesAsTextGivesNoValue) {
    struct Case {
        const char* what;
        u8 setting;
        SonyProp text;
        SonyProp other;
        std::vector<std::string> range;
        const char* warning;
    };
    // What survives depends on which property is text. With the white balance as text the
    // temperature rows stay; with the photo count as text just Off is left; with the status as
    // text the rows stay complete. In all three cases there is no current value, although the
    // texts "32786", "4" and "1" could be read as numbers.
    const Case cases[] = {
        {"white balance",
         CAMERAPROPERTYTYPE_ColourTemperature,
         {.code = PROP_WhiteBalance, .type = MTPDATATYPE_STR, .values = {2, 0x8012}, .text = "32786"},
         {.code = PROP_ColourTemperature, .current = 5600, .values = {2500, 5600}},
         {"2500K", "5600K"},
         "5012345] WhiteBalance is not an integer (type 0xFFFF)"},
        {"pixel shift photos",
         CAMERAPROPERTYTYPE_PixelShiftMode,
         {.code = PROP_PXPhotos, .type = MTPDATATYPE_STR, .values = {1, 4, 16}, .text = "4"},
         {.code = PROP_PXShootStatus, .type = MTPDATATYPE_UINT8, .current = 1, .values = {0, 1}},
         {"Off"},
         "5012345] SonyAlpha_PXPhotos is not an integer (type 0x4FFF)"},
        {"pixel shift status",
         CAMERAPROPERTYTYPE_PixelShiftMode,
         {.code = PROP_PXShootStatus, .type = MTPDATATYPE_STR, .values = {0, 1}, .text = "1"},
         {.code = PROP_PXPhotos, .type = MTPDATATYPE_UINT8, .current = 4, .values = {1, 4, 16}},
         {"Off", "4 photos", "16 photos"},
         "5012345] SonyAlpha_PXShootStatus is not an integer (type 0xFFFF)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        // Both captures start before the body does, so warnings and assertions raised while
        // connecting are counted too.
        LogCapture log(LOGCATEGORY_Camera);
        const AssertCapture asserts;
        startBody({}, [&](SonyBody& b) {
            b.setProp(c.text);
            b.setProp(c.other);
        });
        // The second pass polls and refreshes again with the same description. The rows must come
        // out the same and the warning count must stay at one.
        for (int pass = 0; pass < 2; ++pass) {
            refresh(c.setting);
            EXPECT_EQ(range(c.setting), c.range);
            EXPECT_EQ(value(c.setting), "");
        }
        EXPECT_EQ(asserts.count(), 0u) << asserts.last();
        EXPECT_EQ(log.count(LOGLEVEL_Warning, c.warning), 1u) << log.text();
    }
}

// ---- Storage ----

TEST_F(SonySettingTest, StorageFollowsTheCameraOrStaysOnDisk) {
    startBody({}, [](SonyBody& b) {
        // The camera's values 1, 16 and 17 become the rows Disk, Card and Both in that order.
        b.setProp({.code = PROP_StorageMode, .current = 16, .values = {1, 16, 17}});
    });
    ASSERT_EQ(setting(CAMERAPROPERTYTYPE_Storage).refresh, mtp_sony_refresh_storage);
    refresh(CAMERAPROPERTYTYPE_Storage);
    EXPECT_EQ(range(CAMERAPROPERTYTYPE_Storage), (std::vector<std::string>{"Disk", "Card", "Both"}));
    EXPECT_EQ(value(CAMERAPROPERTYTYPE_Storage), "Card");
    // The refresh updates the device's own storage mode along with the text, so both have to
    // agree.
    EXPECT_EQ(device.storage_mode, STORAGEMODE_Card);
    body->setValue(PROP_StorageMode, 17);
    refresh(CAMERAPROPERTYTYPE_Storage);
    EXPECT_EQ(device.storage_mode, STORAGEMODE_Both);
    // Row 0 is Disk, which is written as 1. The storage mode is compared without another cycle, so
    // the choice has to set it at once and not wait for the camera to report it.
    EXPECT_TRUE(mtp_sony_select_storage(device, setting(CAMERAPROPERTYTYPE_Storage), 0));
    EXPECT_EQ(writes(), (std::vector<Write>{{PROP_StorageMode, 1}}));
    EXPECT_EQ(device.storage_mode, STORAGEMODE_Disk);

    restart();
    // A body without the storage property: the setting offers Disk as its one row and cannot be
    // changed.
    startBody();
    MtpProperty& storage = setting(CAMERAPROPERTYTYPE_Storage);
    refresh(CAMERAPROPERTYTYPE_Storage);
    EXPECT_EQ(range(CAMERAPROPERTYTYPE_Storage), (std::vector<std::string>{"Disk"}));
    EXPECT_EQ(value(CAMERAPROPERTYTYPE_Storage), "Disk");
    EXPECT_FALSE(writeable(CAMERAPROPERTYTYPE_Storage));
    EXPECT_EQ(device.storage_mode, STORAGEMODE_Disk);
    // Set to Card by hand, so that finding Disk afterwards proves that the choice assigned it.
    device.storage_mode = STORAGEMODE_Card;
    EXPECT_TRUE(mtp_sony_select_storage(device, storage, 0));
    EXPECT_TRUE(camera.transactions().empty()) << "choosing Disk sends nothing";
    EXPECT_EQ(device.storage_mode, STORAGEMODE_Disk);
    // Row 1 would be Card on a body with the property; here the list has one row, so it is
    // refused.
    EXPECT_FALSE(mtp_sony_select_storage(device, storage, 1));
}

} // namespace
} // namespace qm::test
