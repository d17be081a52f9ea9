// The photo information texts.

#include "qm/app/gui/gui_photoinfo.h"

namespace qm {

namespace {

// Turns a photo's raw values into the short texts of the information display. Exposure values get
// their unit only when they begin with a digit, so words pass through unchanged: "1/200" becomes
// "1/200 sec", while "Bulb" stays "Bulb". The finished parts are joined with three spaces and
// empty ones are left out.
bool starts_with_digit(const string_t& text) {
    const char* cstr = string_cstr(text);
    return string_not_empty(text) && cstr[0] >= '0' && cstr[0] <= '9';
}

// Appends one part, three spaces before it when a part came before; an empty part is skipped.
void append_part(String& out, const String& part) {
    if (string_is_empty(part)) return;
    if (string_not_empty(out)) string_append_cstr(out, "   ");
    string_append(out, part);
}

} // namespace

void photoinfo_format_size(String& out, u32 width, u32 height, ImageFormat format) {
    string_format(out, "%u x %u %s", width, height, string_cstr(ImageFormat_to_string(format)));
}

void photoinfo_format_exposure(String& out, const string_t& shutterSpeed, const string_t& aperture,
                               const string_t& iso, const string_t& focalLength) {
    String shutter, fnumber, sensitivity, focal;
    if (starts_with_digit(shutterSpeed))
        string_format(shutter, "%s sec", string_cstr(shutterSpeed));
    else
        shutter = shutterSpeed;
    if (starts_with_digit(aperture))
        string_format(fnumber, "f/%s", string_cstr(aperture));
    else
        fnumber = aperture;
    // ISO gets its prefix for any text, so "Auto" reads "ISO Auto".
    if (string_not_empty(iso)) string_format(sensitivity, "ISO %s", string_cstr(iso));
    if (starts_with_digit(focalLength))
        string_format(focal, "%s mm", string_cstr(focalLength));
    else
        focal = focalLength;
    // Cleared only now, after the inputs have been read. Values 1/200, 8, 100 and 50 give "1/200
    // sec   f/8   ISO 100   50 mm".
    string_clear(out);
    append_part(out, shutter);
    append_part(out, fnumber);
    append_part(out, sensitivity);
    append_part(out, focal);
}

} // namespace qm
