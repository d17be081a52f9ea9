// The Sigma settings: value names of the Sigma value bytes, the rows each setting offers built from
// the camera state and its ranges, the selection of the current value, and the writes of a chosen
// row as data-group fields, focus-group items or the operation permission; live view through data
// group 2 field 1 and GetCamViewFrame; manual focus moves through focus-group item 81.

#include "mtpsigma_internal.h"

#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"
#include "qm/mtp/generic/mtpgeneric.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpcontext.h"

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>

namespace qm {

namespace {

// One above the largest value byte (255), so the Auto row can sit in the same code list as real
// ISO bytes without clashing with one.
constexpr u32 ISO_AUTO_CODE = 256;
// Caps the steps a range is cut into, not the rows exactly: the loop in mtp_sigma_refresh_exposure
// runs from 0 to n inclusive, and ISO gets its Auto row on top.
constexpr u32 MAX_ROWS = 200;

const double APERTURES[] = {1.0, 1.1, 1.2, 1.4, 1.6, 1.8, 2.0, 2.2, 2.5, 2.8, 3.2, 3.5,
                            4.0, 4.5, 5.0, 5.6, 6.3, 7.1, 8.0, 9.0, 10,  11,  13,  14,
                            16,  18,  20,  22,  25,  29,  32,  36,  40,  45};
const double ISOS[] = {6,     8,     10,    12,    16,    20,    25,    32,    40,    50,    64,
                       80,    100,   125,   160,   200,   250,   320,   400,   500,   640,   800,
                       1000,  1250,  1600,  2000,  2500,  3200,  4000,  5000,  6400,  8000,  10000,
                       12800, 16000, 20000, 25600, 32000, 40000, 51200, 64000, 80000, 102400};
// Exposure times of 0.6 s and longer, named in seconds with a double-quote character.
const double LONG_TIMES[] = {30, 25, 20, 15, 13, 10, 8, 6, 5, 4, 3.2, 2.5, 2, 1.6, 1.3, 1, 0.8, 0.6};
// Shorter exposure times 1/n s, by n.
const double SHORT_TIMES[] = {2,   2.5,  3,    4,    5,    6,    8,    10,   13,   15,   20,  25,  30,
                              40,  50,   60,   80,   100,  125,  160,  200,  250,  320,  400, 500, 640,
                              800, 1000, 1250, 1600, 2000, 2500, 3200, 4000, 5000, 6400, 8000};

struct NamedCode {
    u32 code;
    const char* name;
};
const NamedCode QUALITIES[] = {{0x02, "JPEG Fine"},
                               {0x04, "JPEG Normal"},
                               {0x08, "JPEG Basic"},
                               {0x10, "DNG"},
                               {0x12, "DNG + JPEG Fine"}};
const NamedCode PROGRAM_MODES[] = {{1, "P"}, {2, "A"}, {3, "S"}, {4, "M"}};
const NamedCode METERING_MODES[] = {{1, "Evaluative"}, {2, "Center-weighted"}, {4, "Spot"}};
// The order here is also the row order of the focus-mode property, whatever order the camera lists
// its modes in.
const NamedCode FOCUS_MODES[] = {{1, "MF"}, {2, "AF"}, {3, "AF-S"}, {4, "AF-C"}};
// Only mtp_sigma_value_name uses this table. The rows on offer come from DRIVE_ROWS, which splits
// mode 2 by speed.
const NamedCode DRIVE_MODES[] = {
    {1, "Single"}, {2, "Continuous"}, {3, "2s Timer"}, {4, "10s Timer"}, {7, "Interval"}};
const NamedCode WHITE_BALANCES[] = {
    {1, "Auto"},         {2, "Sunlight"},    {3, "Shade"}, {4, "Overcast"},
    {5, "Incandescent"}, {6, "Fluorescent"}, {7, "Flash"}, {15, "Auto (Light Source)"}};

// Codes are searched rather than used as an index because the tables have gaps, such as metering
// 1, 2, 4. An unlisted code gives nullptr, which callers must handle.
template <u64 N> const char* find_name(const NamedCode (&table)[N], u32 code) {
    for (const NamedCode& entry : table) {
        if (entry.code == code) return entry.name;
    }
    return nullptr;
}

// The index of the entry nearest to the value: the smallest absolute logarithm of the ratio, the
// earlier entry on ties.
template <u64 N> u64 nearest(const double (&series)[N], double value) {
    u64 best = 0;
    // Starting at infinity with a strict comparison keeps the earlier entry on ties, and gives
    // entry 0 when no distance is finite, as for a value of 0.
    double best_distance = INFINITY;
    for (u64 i = 0; i < N; ++i) {
        const double distance = std::fabs(std::log(value / series[i]));
        if (distance < best_distance) {
            best = i;
            best_distance = distance;
        }
    }
    return best;
}

// The drive-mode rows: name, drive mode (group 2 field 0), continuous speed (group 4 field 7; 0 none).
struct DriveRow {
    const char* name;
    u8 drive_mode;
    u8 speed;
};
// A row's position is its code in the drive-mode property, and mtp_sigma_refresh_drive_mode names
// these positions as literals 0 to 6. Reordering or inserting rows means changing that switch too.
const DriveRow DRIVE_ROWS[] = {
    {"Single", 1, 0},   {"Continuous High", 2, 1}, {"Continuous Medium", 2, 2}, {"Continuous Low", 2, 3},
    {"2s Timer", 3, 0}, {"10s Timer", 4, 0},       {"Interval", 7, 0}};

// The exposure settings: data group 1 field, offset t, range.
struct ExposureSetting {
    u8 field;
    // Whole stops added to a range figure to make the value byte. It mirrors the bias that
    // mtp_sigma_value_name takes off again: aperture x - 1, shutter x - 7, ISO x + 1. Change both
    // sides together, or the rows get the wrong names.
    s32 offset;
    u32 range;
};
// Doubles as the test for an exposure type: for any other type it returns false and leaves out
// untouched.
bool exposure_setting(u8 type, ExposureSetting& out) {
    switch (type) {
    case CAMERAPROPERTYTYPE_Aperture:
        out = {1, 1, SIGMARANGE_Aperture};
        return true;
    case CAMERAPROPERTYTYPE_ShutterSpeed:
        out = {0, 7, SIGMARANGE_ShutterSpeed};
        return true;
    case CAMERAPROPERTYTYPE_ISO:
        out = {4, -1, SIGMARANGE_ISO};
        return true;
    case CAMERAPROPERTYTYPE_Exposure:
        out = {5, 0, SIGMARANGE_Exposure};
        return true;
    default:
        return false;
    }
}

u8 exposure_byte(const mtpsigma_t& sigma, u8 type) {
    switch (type) {
    case CAMERAPROPERTYTYPE_Aperture:
        return sigma.values.aperture;
    case CAMERAPROPERTYTYPE_ShutterSpeed:
        return sigma.values.shutter;
    case CAMERAPROPERTYTYPE_ISO:
        return sigma.values.iso;
    // Every type not named above falls through to exposure compensation, so callers check the type
    // with exposure_setting first.
    default:
        return sigma.values.exposure;
    }
}

// The enumerated settings: field in data group 2 and their offered codes.
struct EnumSetting {
    u8 field;
    // Points at one of the static code arrays below; their order is the order of the rows offered.
    const u32* codes;
    u32 count;
};
const u32 QUALITY_CODES[] = {0x02, 0x04, 0x08, 0x10, 0x12};
const u32 PROGRAM_CODES[] = {1, 2, 3, 4};
const u32 METERING_CODES[] = {1, 2, 4};
const u32 WHITE_BALANCE_CODES[] = {1, 2, 3, 4, 5, 6, 7, 0x0F};
// The counts are written by hand and must follow the length of the arrays above, since
// mtp_sigma_refresh_enum reads exactly that many codes.
bool enum_setting(u8 type, EnumSetting& out) {
    switch (type) {
    case CAMERAPROPERTYTYPE_Quality:
        out = {15, QUALITY_CODES, 5};
        return true;
    case CAMERAPROPERTYTYPE_ProgramMode:
        out = {2, PROGRAM_CODES, 4};
        return true;
    case CAMERAPROPERTYTYPE_MeteringMode:
        out = {3, METERING_CODES, 3};
        return true;
    case CAMERAPROPERTYTYPE_WhiteBalance:
        out = {13, WHITE_BALANCE_CODES, 8};
        return true;
    default:
        return false;
    }
}

u8 enum_byte(const mtpsigma_t& sigma, u8 type) {
    switch (type) {
    case CAMERAPROPERTYTYPE_Quality:
        return sigma.values.quality;
    case CAMERAPROPERTYTYPE_ProgramMode:
        // Only the low four bits are compared with the codes 1 to 4, so 0x13 counts as 3, "S". The
        // naming code applies the same mask.
        return u8(sigma.values.program_mode & 0x0F);
    case CAMERAPROPERTYTYPE_MeteringMode:
        return sigma.values.metering_mode;
    default:
        return sigma.values.white_balance;
    }
}

// One field of a data group written with the field's mask byte and bit.
bool write_field(mtpdevice_t& device, u16 operation, u32 field, u8 value) {
    // Fields 0 to 7 belong to mask byte 1 and fields 8 to 15 to mask byte 2. Quality, field 15,
    // becomes byte 2, bit 7; ISO Auto, field 3, becomes byte 1, bit 3.
    return mtp_sigma_set_field(device, operation, field < 8 ? 1 : 2, u8(field % 8), value);
}

// Runs a write that operates the camera: in Camera mode between permission 0 and permission 1.
template <typename Write> bool operate(mtpdevice_t& device, Write write) {
    // The mode is sampled once, so the closing permission call always matches the opening one. In
    // App mode the write runs alone.
    const bool camera_mode = device.sigma.control_mode == CONTROLMODE_Camera;
    if (camera_mode) {
        mtp_sigma_set_permission(device, 0);
    }
    const bool ok = write();
    // Permission 1 goes back even when the write failed, so the camera is not left in the other
    // mode. The caller gets the result of the write, not of the permission calls.
    if (camera_mode) {
        mtp_sigma_set_permission(device, 1);
    }
    return ok;
}

// Two parallel lists for MtpProperty::setRange: the text and the code of a row share an index. The
// destructor releases both, so the refresh functions can return early at any point.
struct Rows {
    Rows() {
        stringarray_init(texts);
        array_init(codes);
    }
    ~Rows() {
        stringarray_term(texts);
        array_term(codes);
    }
    Rows(const Rows&) = delete;
    Rows& operator=(const Rows&) = delete;
    // The only place that appends, which keeps both lists the same length.
    void add(const char* text, u32 code) {
        String value(text);
        stringarray_append(texts, value);
        array_append(codes, code);
    }
    u64 size() const { return array_size(codes); }
    stringarray_t texts;
    array_t<u32> codes;
};

// A value byte in stops: signed eighths in which the low three bits stand for a fraction, 3 for
// 1/3, 4 for 1/2 and 5 for 2/3; other low bits add nothing. Taking low off first makes the
// division exact for negative bytes as well: 0xFD is -3, low is 5, i is -1, and the result is -1 +
// 2/3 = -1/3.
double sigma_stops(u8 value) {
    const s32 v = s8(value);
    const s32 low = v & 7;
    const s32 i = (v - low) / 8;
    double fraction = 0;
    if (low == 3) fraction = 1.0 / 3.0;
    if (low == 4) fraction = 0.5;
    if (low == 5) fraction = 2.0 / 3.0;
    return double(i) + fraction;
}

// The value in sixths of a stop, so that values between two rows compare exactly.
s32 sigma_sixths(u8 value) {
    // The same split as in sigma_stops, in whole numbers. 0x34 (6 1/2 stops) gives 39, while its
    // neighbours 0x33 and 0x35 give 38 and 40, an exact tie that thirds in floating point could
    // break either way.
    const s32 v = s8(value);
    const s32 low = v & 7;
    const s32 i = (v - low) / 8;
    return i * 6 + (low == 3 ? 2 : (low == 4 ? 3 : (low == 5 ? 4 : 0)));
}

} // namespace

// ---- value names ----

bool mtp_sigma_value_name(u8 type, u32 value, string_t& out) {
    // Stays nullptr for a code without a name, which ends in false with out unchanged. Otherwise
    // it points at a literal or at text, and is copied into out before text goes out of scope.
    const char* name = nullptr;
    char text[32];
    // Only the low byte counts here, so ISO_AUTO_CODE would read as byte 0. The Auto row is
    // therefore named where it is added, not by this function.
    const double x = sigma_stops(u8(value));
    switch (type) {
    case CAMERAPROPERTYTYPE_Aperture: {
        if (value == 0) return false;
        // The computed f-number is snapped to the customary series. Byte 0x30 is 6 stops, 2^(5/2)
        // = 5.66, and is shown as "5.6"; 0x38 gives exactly 8 and is shown without a decimal.
        const double f = APERTURES[nearest(APERTURES, std::pow(2.0, (x - 1.0) / 2.0))];
        std::snprintf(text, sizeof(text), f == std::floor(f) ? "%.0f" : "%.1f", f);
        name = text;
        break;
    }
    case CAMERAPROPERTYTYPE_ShutterSpeed: {
        if (value == 0) return false;
        // Must come before the calculation, which would turn byte 8 into 2^6 = 64 seconds and name
        // it as the longest listed time.
        if (value == 8) {
            name = "Bulb";
            break;
        }
        // Byte 0x38 is 7 stops and gives 1 second, shown as 1 with a double quote; 0x50 is 10
        // stops and gives 1/8.
        const double t = std::pow(2.0, -(x - 7.0));
        // Both series are joined in seconds so that one search covers the border between 0.6 s and
        // 1/2 s. The index then tells which series, and so which notation, the match came from.
        double times[std::size(LONG_TIMES) + std::size(SHORT_TIMES)];
        u64 n = 0;
        for (const double s : LONG_TIMES)
            times[n++] = s;
        for (const double d : SHORT_TIMES)
            times[n++] = 1.0 / d;
        const u64 row = nearest(times, t);
        if (row < std::size(LONG_TIMES)) {
            const double s = LONG_TIMES[row];
            std::snprintf(text, sizeof(text), s == std::floor(s) ? "%.0f\"" : "%.1f\"", s);
        } else {
            const double d = SHORT_TIMES[row - std::size(LONG_TIMES)];
            std::snprintf(text, sizeof(text), d == std::floor(d) ? "1/%.0f" : "1/%.1f", d);
        }
        name = text;
        break;
    }
    case CAMERAPROPERTYTYPE_ISO: {
        if (value == 0) return false;
        // Byte 0x20 is 4 stops: 2^5 * 3.125 = 100. Snapping also covers the thirds, where the
        // formula does not give round numbers.
        std::snprintf(text, sizeof(text), "%.0f", ISOS[nearest(ISOS, std::pow(2.0, x + 1.0) * 3.125)]);
        name = text;
        break;
    }
    case CAMERAPROPERTYTYPE_Exposure:
        // Byte 0 is a real value here, unlike in the three settings above. The smallest other
        // result is 1/3, so this catches only zero and avoids a "+0.0".
        if (std::fabs(x) < 0.05) {
            name = "0";
        } else {
            std::snprintf(text, sizeof(text), "%+.1f", x);
            name = text;
        }
        break;
    case CAMERAPROPERTYTYPE_Quality:
        name = find_name(QUALITIES, value);
        break;
    case CAMERAPROPERTYTYPE_ProgramMode:
        name = find_name(PROGRAM_MODES, value & 0x0F);
        break;
    case CAMERAPROPERTYTYPE_MeteringMode:
        name = find_name(METERING_MODES, value);
        break;
    case CAMERAPROPERTYTYPE_FocusMode:
        name = find_name(FOCUS_MODES, value);
        break;
    case CAMERAPROPERTYTYPE_DriveMode:
        name = find_name(DRIVE_MODES, value);
        break;
    case CAMERAPROPERTYTYPE_WhiteBalance:
        name = find_name(WHITE_BALANCES, value);
        break;
    default:
        break;
    }
    if (name == nullptr) return false;
    string_copy_cstr(out, name);
    return true;
}

// ---- exposure settings ----

bool mtp_sigma_refresh_exposure(mtpdevice_t& device, MtpProperty& property) {
    // Rebuilds the rows from the camera's range and then selects the row nearest to the current
    // byte. False means that the values are not there yet or the property is not an exposure
    // setting, and leaves the property as it was.
    const mtpsigma_t& sigma = device.sigma;
    const u8 type = property.type();
    ExposureSetting setting{};
    if (!sigma.values.valid || !exposure_setting(type, setting)) {
        return false;
    }
    const u8 current = exposure_byte(sigma, type);
    const sigmarange_t& range = sigma.ranges[setting.range];
    Rows rows;
    String name;
    // Without a range there is nothing to choose from, so the current value becomes the only row
    // and the property is read-only.
    if (!range.valid || !range.has_range) {
        if (!mtp_sigma_value_name(type, current, name)) {
            return false;
        }
        rows.add(name.cstr, current);
        property.setRange(device, rows.texts, &rows.codes);
        property.setValueIndex(device, 0, false);
        return true;
    }
    // Range figures are in 1/256 stop: 1280 is 5 stops. A step of zero or less is replaced by a
    // third of a stop.
    const double d = range.min / 256.0;
    const double span = range.max / 256.0 - d;
    const double step = range.step > 0 ? range.step / 256.0 : 1.0 / 3.0;
    s64 n = s64(std::llround(span / step));
    // At least one step, because n is a divisor in the loop below. A range with equal ends then
    // yields the same row twice, and the name check drops the second.
    n = n < 1 ? 1 : (n > s64(MAX_ROWS) ? s64(MAX_ROWS) : n);
    if (type == CAMERAPROPERTYTYPE_ISO) {
        // Added first so that Auto is row 0, which the iso_auto case below relies on.
        rows.add("Auto", ISO_AUTO_CODE);
    }
    std::string last;
    for (s64 k = 0; k <= n; ++k) {
        // Samples are spread evenly over the span, so both ends are included, then rounded to
        // thirds of a stop. Floor keeps r within 0 to 2 for negative values too: -1/3 gives m =
        // -1, q = -1, r = 2.
        const s64 m = std::llround((double(k) * span / double(n) + d) * 3.0);
        const s64 q = s64(std::floor(double(m) / 3.0));
        const s64 r = m - 3 * q;
        // Packs whole stops and thirds into a value byte, the reverse of sigma_stops. For
        // aperture, m = 16 gives q = 5, r = 1 and (5 + 1) * 8 | 3 = 0x33, named "6.3". For
        // exposure, m = -1 gives -8 | 5 = 0xFD, named "-0.3".
        const u8 code = u8((r == 0 ? 0 : (r == 1 ? 3 : 5)) | ((q + setting.offset) * 8));
        // Steps finer than a third round to the same code, and neighbouring codes can snap to the
        // same name; comparing with the row before keeps one of them.
        if (mtp_sigma_value_name(type, code, name) && last != name.cstr) {
            last = name.cstr;
            rows.add(name.cstr, code);
        }
    }
    property.setRange(device, rows.texts, &rows.codes);
    if (type == CAMERAPROPERTYTYPE_ISO && sigma.values.iso_auto) {
        property.setValueIndex(device, 0, true);
        return true;
    }
    // The rows hold only thirds, while the camera may report a half stop, so the nearest row is
    // looked for instead of an equal one. On a tie the earlier row stays: 0x34 selects 0x33 over
    // 0x35.
    const s32 x = sigma_sixths(current);
    s64 best = -1;
    s32 best_distance = 0;
    for (u64 i = 0; i < rows.size(); ++i) {
        const u32 code = array_get(rows.codes, i);
        // Cut down to a byte, the Auto code would count as zero stops and could win as the nearest
        // row.
        if (code == ISO_AUTO_CODE) continue;
        const s32 distance = std::abs(sigma_sixths(u8(code)) - x);
        if (best < 0 || distance < best_distance) {
            best = s64(i);
            best_distance = distance;
        }
    }
    if (best < 0) {
        // No sample had a name, so there are no rows to select; the property still counts as
        // refreshed.
        property.clearValue(device, true);
    } else {
        property.setValueIndex(device, s32(best), true);
    }
    return true;
}

// Writes the code of the chosen row. The shown value is not changed here: a successful write marks
// the settings, and the next refresh brings in what the camera reports.
bool mtp_sigma_select_exposure(mtpdevice_t& device, MtpProperty& property, s32 index) {
    ExposureSetting setting{};
    if (index < 0 || u64(index) >= array_size(property.raw_values) ||
        !exposure_setting(property.type(), setting)) {
        return false;
    }
    const u32 code = array_get(property.raw_values, u64(index));
    bool ok = false;
    if (property.type() == CAMERAPROPERTYTYPE_ISO && code == ISO_AUTO_CODE) {
        // Field 3 is the automatic-ISO flag. The ISO byte in field 4 is left alone.
        ok = write_field(device, SIGMAOP_SetCamDataGrp1, 3, 1);
    } else if (property.type() == CAMERAPROPERTYTYPE_ISO) {
        // Leaving Auto and setting the value go out in one packet: mask 0x18 has bits 3 and 4 set,
        // for the Auto flag (0) and the ISO byte (the code). Writing field 4 alone would not clear
        // the flag.
        ok = mtp_sigma_write_packet(device, SIGMAOP_SetCamDataGrp1, {0x18, 0x00, 0x00, u8(code)});
    } else {
        ok = write_field(device, SIGMAOP_SetCamDataGrp1, setting.field, u8(code));
    }
    if (ok) {
        sigma_mark_settings(device);
    }
    return ok;
}

// Moves by delta rows and stops at the ends: from row 8 of 10, a delta of 3 goes to row 9. An
// index below 0 means no current value, so there is nothing to step from. With ISO, stepping below
// the lowest value reaches the Auto row.
bool mtp_sigma_step(mtpdevice_t& device, MtpProperty& property, s32 delta) {
    const cameraproperty_t* entry = property.base;
    if (property.select == nullptr || entry == nullptr || !entry->is_writeable || entry->index < 0 ||
        stringarray_size(entry->range) == 0) {
        return false;
    }
    const s64 last = s64(stringarray_size(entry->range)) - 1;
    // Added in 64 bits so that a large delta cannot overflow before it is clamped.
    s64 target = s64(entry->index) + delta;
    target = target < 0 ? 0 : (target > last ? last : target);
    if (target == entry->index) {
        // Already at the end, or a delta of 0: success without writing to the camera.
        return true;
    }
    return property.select(device, property, s32(target));
}

// ---- enumerated settings ----

bool mtp_sigma_refresh_enum(mtpdevice_t& device, MtpProperty& property) {
    // Offers the whole fixed code list, and allows changes only in App control mode. The exposure
    // settings differ: there it is the range that decides.
    const mtpsigma_t& sigma = device.sigma;
    const u8 type = property.type();
    EnumSetting setting{};
    if (!sigma.values.valid || !enum_setting(type, setting)) {
        return false;
    }
    Rows rows;
    String name;
    for (u32 i = 0; i < setting.count; ++i) {
        if (mtp_sigma_value_name(type, setting.codes[i], name)) rows.add(name.cstr, setting.codes[i]);
    }
    property.setRange(device, rows.texts, &rows.codes);
    const bool writeable = sigma.control_mode == CONTROLMODE_App;
    const u8 current = enum_byte(sigma, type);
    for (u64 i = 0; i < rows.size(); ++i) {
        if (array_get(rows.codes, i) == current) {
            property.setValueIndex(device, s32(i), writeable);
            return true;
        }
    }
    // The camera reports a code that is not on offer. The value is left blank instead of showing a
    // wrong row, and the rows remain selectable in App mode.
    property.clearValue(device, writeable);
    return true;
}

// The cast to a byte loses nothing, as the largest code in the enumerated lists is 0x12.
bool mtp_sigma_select_enum(mtpdevice_t& device, MtpProperty& property, s32 index) {
    EnumSetting setting{};
    if (index < 0 || u64(index) >= array_size(property.raw_values) ||
        !enum_setting(property.type(), setting)) {
        return false;
    }
    const bool ok = write_field(device, SIGMAOP_SetCamDataGrp2, setting.field,
                                u8(array_get(property.raw_values, u64(index))));
    if (ok) {
        sigma_mark_settings(device);
    }
    return ok;
}

// ---- drive mode ----

bool mtp_sigma_refresh_drive_mode(mtpdevice_t& device, MtpProperty& property) {
    const mtpsigma_t& sigma = device.sigma;
    if (!sigma.values.valid) {
        return false;
    }
    Rows rows;
    for (u32 i = 0; i < std::size(DRIVE_ROWS); ++i)
        rows.add(DRIVE_ROWS[i].name, i);
    property.setRange(device, rows.texts, &rows.codes);
    const bool writeable = sigma.control_mode == CONTROLMODE_App;
    s32 row = -1;
    switch (sigma.values.drive_mode) {
    case 1:
        row = 0;
        break;
    case 2:
        // Mode 2 needs the speed to find its row: speed 3 is row 3, "Continuous Low", 2 is row 2,
        // and any other speed counts as "Continuous High".
        row = sigma.values.continuous_speed == 3 ? 3 : (sigma.values.continuous_speed == 2 ? 2 : 1);
        break;
    case 3:
        row = 4;
        break;
    case 4:
        row = 5;
        break;
    case 7:
        row = 6;
        break;
    default:
        break;
    }
    if (row < 0) {
        property.clearValue(device, writeable);
    } else {
        property.setValueIndex(device, row, writeable);
    }
    return true;
}

bool mtp_sigma_select_drive_mode(mtpdevice_t& device, MtpProperty&, s32 index) {
    if (index < 0 || u64(index) >= std::size(DRIVE_ROWS)) {
        return false;
    }
    const DriveRow& row = DRIVE_ROWS[index];
    const char* name = sigma_name(device);
    bool ok = write_field(device, SIGMAOP_SetCamDataGrp2, 0, row.drive_mode);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Sigma set drive mode '%s': DriveMode=0x%02x %s", name,
               row.name, unsigned(row.drive_mode), ok ? "ok" : "failed");
    if (!ok) {
        return false;
    }
    // The speed sits in another data group, so continuous rows need a second write after the mode.
    // Speed 0 marks the rows that have none.
    if (row.speed != 0) {
        ok = write_field(device, SIGMAOP_SetCamDataGrp4, 7, row.speed);
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera,
                   "%s] Sigma set drive mode '%s': ContinuousSpeed=0x%02x %s", name, row.name,
                   unsigned(row.speed), ok ? "ok" : "failed");
        if (!ok) {
            return false;
        }
    }
    sigma_mark_settings(device);
    return true;
}

// ---- storage, focus mode, control mode ----

bool mtp_sigma_refresh_storage(mtpdevice_t& device, MtpProperty& property) {
    Rows rows;
    rows.add("Disk", 0);
    rows.add("Buffer", 1);
    property.setRange(device, rows.texts, &rows.codes);
    property.setValueIndex(device, device.sigma.buffer_storage ? 1 : 0, true);
    // Kept at Disk for both rows; the user's choice lives in buffer_storage alone.
    device.storage_mode = STORAGEMODE_Disk;
    return true;
}

// Sends nothing to the camera itself: the choice is a flag of the driver. Selecting the current
// row again returns early, without a log line or a refresh.
bool mtp_sigma_select_storage(mtpdevice_t& device, MtpProperty&, s32 index) {
    if (index < 0 || index > 1) {
        return false;
    }
    const bool buffer = index == 1;
    if (buffer == device.sigma.buffer_storage) {
        return true;
    }
    device.sigma.buffer_storage = buffer;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Sigma storage: %s", sigma_name(device),
               buffer ? "Buffer, images are held on the camera"
                      : "Disk, downloading the images held on the camera");
    sigma_mark_settings(device);
    return true;
}

bool mtp_sigma_refresh_focus_mode(mtpdevice_t& device, MtpProperty& property) {
    const mtpsigma_t& sigma = device.sigma;
    if (!sigma.values.valid) {
        return false;
    }
    Rows rows;
    // Walking the table on the outside gives its order, and drops camera modes that have no name:
    // a camera list of 4, 1 becomes "MF", "AF-C". The break keeps a mode listed twice from making
    // two rows.
    for (const NamedCode& mode : FOCUS_MODES) {
        for (u32 i = 0; i < sigma.num_focus_modes && i < 4; ++i) {
            if (sigma.focus_modes[i] == mode.code) {
                rows.add(mode.name, mode.code);
                break;
            }
        }
    }
    // No usable mode list, so the current mode becomes the only row; with a single row the
    // property is read-only below.
    if (rows.size() == 0) {
        const char* name = find_name(FOCUS_MODES, sigma.focus_mode);
        if (name == nullptr) {
            return false;
        }
        rows.add(name, sigma.focus_mode);
    }
    property.setRange(device, rows.texts, &rows.codes);
    // Row 0 is shown when the current mode is not among the rows.
    s32 row = 0;
    for (u64 i = 0; i < rows.size(); ++i) {
        if (array_get(rows.codes, i) == sigma.focus_mode) row = s32(i);
    }
    property.setValueIndex(device, row, rows.size() > 1 && sigma.control_mode == CONTROLMODE_App);
    return true;
}

bool mtp_sigma_select_focus_mode(mtpdevice_t& device, MtpProperty& property, s32 index) {
    if (index < 0 || u64(index) >= array_size(property.raw_values)) {
        return false;
    }
    const u32 mode = array_get(property.raw_values, u64(index));
    // Goes through operate, so it also works in Camera control mode, although the refreshed
    // property is writeable only in App mode.
    const bool ok = operate(
        device, [&] { return mtp_sigma_write_item(device, SIGMAOP_SetCamDataGroupFocus, 1, 1, mode); });
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Sigma set focus mode = %u: %s", sigma_name(device),
               unsigned(mode), ok ? "ok" : "FAILED");
    if (ok) {
        // Kept at once because the refresh selects its row from this field.
        device.sigma.focus_mode = u8(mode);
        sigma_mark_settings(device);
    }
    return ok;
}

bool mtp_sigma_refresh_control_mode(mtpdevice_t& device, MtpProperty& property) {
    Rows rows;
    rows.add("App", CONTROLMODE_App);
    rows.add("Camera", CONTROLMODE_Camera);
    property.setRange(device, rows.texts, &rows.codes);
    property.setValueIndex(device, device.sigma.control_mode == CONTROLMODE_App ? 0 : 1, true);
    return true;
}

bool mtp_sigma_select_control_mode(mtpdevice_t& device, MtpProperty& property, s32 index) {
    if (index < 0 || u64(index) >= array_size(property.raw_values)) {
        return false;
    }
    const u8 mode = u8(array_get(property.raw_values, u64(index)));
    // The camera must accept the permission first; control_mode changes only afterwards, so a
    // refused switch leaves the driver's state as it was.
    if (!mtp_sigma_set_permission(device, mode == CONTROLMODE_Camera ? 1 : 0)) {
        return false;
    }
    device.sigma.control_mode = mode;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Sigma control mode: %s", sigma_name(device),
               mode == CONTROLMODE_App ? "App" : "Camera");
    // Several settings are writeable only in App mode, so their properties have to be rebuilt
    // after a switch.
    sigma_mark_settings(device);
    return true;
}

// Connects a property to its functions by type; other types are left untouched. mtp_sigma_step
// works through property.select, so the two are set together. Storage, focus mode and control mode
// get no step hook.
void mtp_sigma_bind_setting(MtpProperty& property) {
    switch (property.type()) {
    case CAMERAPROPERTYTYPE_Aperture:
    case CAMERAPROPERTYTYPE_ShutterSpeed:
    case CAMERAPROPERTYTYPE_ISO:
    case CAMERAPROPERTYTYPE_Exposure:
        property.refresh = mtp_sigma_refresh_exposure;
        property.select = mtp_sigma_select_exposure;
        property.step_hook = mtp_sigma_step;
        break;
    case CAMERAPROPERTYTYPE_Quality:
    case CAMERAPROPERTYTYPE_ProgramMode:
    case CAMERAPROPERTYTYPE_MeteringMode:
    case CAMERAPROPERTYTYPE_WhiteBalance:
        property.refresh = mtp_sigma_refresh_enum;
        property.select = mtp_sigma_select_enum;
        property.step_hook = mtp_sigma_step;
        break;
    case CAMERAPROPERTYTYPE_DriveMode:
        property.refresh = mtp_sigma_refresh_drive_mode;
        property.select = mtp_sigma_select_drive_mode;
        property.step_hook = mtp_sigma_step;
        break;
    case CAMERAPROPERTYTYPE_Storage:
        property.refresh = mtp_sigma_refresh_storage;
        property.select = mtp_sigma_select_storage;
        break;
    case CAMERAPROPERTYTYPE_FocusMode:
        property.refresh = mtp_sigma_refresh_focus_mode;
        property.select = mtp_sigma_select_focus_mode;
        break;
    case CAMERAPROPERTYTYPE_ControlMode:
        property.refresh = mtp_sigma_refresh_control_mode;
        property.select = mtp_sigma_select_control_mode;
        break;
    default:
        break;
    }
}

// ---- live view ----

bool mtp_sigma_enable_liveview(mtpdevice_t& device, bool enable) {
    // Asking for the present state succeeds without a write.
    const bool current = device.camera.liveview.is_enabled;
    if (enable == current) {
        return true;
    }
    const bool ok =
        operate(device, [&] { return write_field(device, SIGMAOP_SetCamDataGrp2, 1, enable ? 2 : 0); });
    // Reported after a failure as well, with the old state, so that the flag never claims a change
    // the camera did not accept.
    camera_set_liveview_enabled(device, ok ? enable : current);
    return ok;
}

// Sets the present state again without asking the camera.
void mtp_sigma_update_liveview(mtpdevice_t& device) {
    camera_set_liveview_enabled(device, device.camera.liveview.is_enabled);
}

void mtp_sigma_get_liveview_image(mtpdevice_t& device) {
    if (!device.camera.liveview.is_enabled) {
        return;
    }
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!sigma_read(device, buffer, SIGMAOP_GetCamViewFrame)) {
        return;
    }
    const u8* p = mtpbuffer_ptr(buffer);
    const u64 size = mtpbuffer_payload_size(buffer);
    // Ten bytes are needed before the header can be read: the length in bytes 0 to 3 and the word
    // in bytes 8 and 9, which must be 2.
    if (p == nullptr || size < 10 || u16(p[8] | (p[9] << 8)) != 2) {
        return;
    }
    // The length counts what follows its own four bytes, including six more header bytes. With n =
    // 1006 the payload must hold at least 1010 bytes, and the image is the 1000 bytes from offset
    // 10. In 64 bits n + 4 cannot wrap around.
    const u64 n = u64(p[0]) | (u64(p[1]) << 8) | (u64(p[2]) << 16) | (u64(p[3]) << 24);
    if (n < 6 || n + 4 > size) {
        return;
    }
    if (buffer_set(device.camera.liveview.image, p + 10, n - 6)) {
        camera_count_liveview_frame(device);
    }
}

// ---- focus ----

bool mtp_sigma_move_focus(mtpdevice_t& device, u8 step) {
    // Reads the allowed range on every move, takes the current position from memory or else from
    // the camera, and writes the new absolute position.
    mtpsigma_t& sigma = device.sigma;
    const char* name = sigma_name(device);
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!sigma_read(device, buffer, SIGMAOP_GetCamCanSetInfo5) || mtpbuffer_payload_size(buffer) <= 11) {
        return false;
    }
    const u8* p = mtpbuffer_ptr(buffer);
    const u64 size = mtpbuffer_payload_size(buffer);
    std::vector<sigmaitem_t> items;
    mtp_sigma_parse_items(p, size, items);
    bool found = false;
    u16 min = 0;
    u16 max = 0;
    for (const sigmaitem_t& item : items) {
        const u8* elements = nullptr;
        // Item 658 must supply two 16-bit numbers, the lowest and the highest position; an entry
        // that does not is passed over and the search goes on.
        if (item.id != 658 || item.count <= 1 || !mtp_sigma_item_elements(p, size, item, 2, elements, 2))
            continue;
        min = u16(elements[0] | (elements[1] << 8));
        max = u16(elements[2] | (elements[3] << 8));
        found = true;
        break;
    }
    // An empty or reversed range leaves no room to move. Past this point the range is at least 1
    // wide.
    if (!found || min >= max) {
        return false;
    }
    // An unknown position (0) is never taken for a real one.
    if (sigma.focus_position == 0 || sigma.focus_position < min || sigma.focus_position > max) {
        // This reuses the buffer that p points into. The limits are already copied out as numbers,
        // and p and the size are taken afresh.
        if (!sigma_read(device, buffer, SIGMAOP_GetCamDataGroupFocus)) {
            return false;
        }
        p = mtpbuffer_ptr(buffer);
        const u64 focus_size = mtpbuffer_payload_size(buffer);
        mtp_sigma_parse_items(p, focus_size, items);
        bool read = false;
        for (const sigmaitem_t& item : items) {
            const u8* elements = nullptr;
            if (item.id != 81 || item.count == 0 ||
                !mtp_sigma_item_elements(p, focus_size, item, 2, elements, 1)) {
                continue;
            }
            sigma.focus_position = u16(elements[0] | (elements[1] << 8));
            read = true;
            break;
        }
        if (!read) {
            return false;
        }
    }
    // Steps beyond the last one are refused before step is used to pick a divisor and a direction.
    if (step > FOCUSSTEP_Far3) {
        return false;
    }
    const s32 d = s32(max) - s32(min);
    static constexpr s32 DIVISORS[] = {100, 40, 12};
    // The move is a fraction of the range, chosen by step % 3. A range of 1200 gives 13, 31 or
    // 101. The added 1 keeps the move from being zero on a short range.
    const s32 amount = d / DIVISORS[step % 3] + 1;
    // Near steps raise the position and the remaining, far ones lower it. The sum is signed so
    // that it can drop below zero before the clamp.
    s32 target = s32(sigma.focus_position) + (step <= FOCUSSTEP_Near3 ? amount : -amount);
    target = target < min ? min : (target > max ? max : target);
    const u16 old = sigma.focus_position;
    const bool ok = operate(device, [&] {
        return mtp_sigma_write_item(device, SIGMAOP_SetCamDataGroupFocus, 81, 3, u32(target));
    });
    if (ok) {
        // Remembered so that the next move can skip reading the position. After a failed write the
        // old one stays.
        sigma.focus_position = u16(target);
    }
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "%s] Sigma focus move: %s %u -> %d (range %u..%u) %s",
               name, FocusStep_to_string(FocusStep(step)).cstr, unsigned(old), target, unsigned(min),
               unsigned(max), ok ? "ok" : "FAILED");
    return ok;
}

// Puts the four functions above into the device's hooks, the way live view and focus moves reach
// this driver.
void mtp_sigma_install_liveview(mtpdevice_t& device) {
    device.hooks.enable_liveview = mtp_sigma_enable_liveview;
    device.hooks.update_liveview = mtp_sigma_update_liveview;
    device.hooks.get_liveview_image = mtp_sigma_get_liveview_image;
    device.hooks.move_liveview_focus = mtp_sigma_move_focus;
}

} // namespace qm
