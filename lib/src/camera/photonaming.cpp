// Photo names: the filename template expansion and the naming of new photos and of photos whose
// barcode was read.
#include "qm/camera/photonaming.h"

#include "cameracontext_state.h"
#include "photonaming_internal.h"
#include "qm/camera/camera.h"
#include "qm/camera/cameracontext.h"
#include "qm/core/log.h"
#include "qm/core/path.h"
#include "qm/core/string.h"
#include "qm/core/vcard.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace qm {

namespace {

// The widest a token is padded.
constexpr long long TOKEN_MaxWidth = 32;
// strftime output longer than this is dropped.
constexpr size_t TOKEN_MaxTimeText = 99;

// Plain covers both "[S]" and "[S4]", Separator one character after the letter as in "[D-]", Text
// a longer text as in "[T%H%M]". Only the D, T and Z tokens look at the form; the others use just
// the letter and the width.
enum class TokenForm { Plain, Separator, Text };

// One bracket token as scan_token read it. The text holds the 40 characters its scan format allows
// plus the terminator, so the two sizes must change together.
struct token_t {
    char letter = 0;
    TokenForm form = TokenForm::Plain;
    int width = 0;
    char separator = 0;
    char text[41] = {};
    int consumed = 0; // characters of the template the token takes, brackets included
};

// Reads a token at a "[" by the four bracket forms, in order, as sscanf matches them: the first that
// matches through its closing "]" wins. The width variable is shared by the forms, so a width read
// by the width form that then fails (no "]" after it) still applies to a later form ("[S12x]").
bool scan_token(const char* at, token_t& token) {
    long long width = 0;
    // sscanf does not count %n in its result and reaches it only after the closing "]" has
    // matched. A value still at -1 therefore means the bracket did not close where this form needs
    // it, so it is reset before each attempt.
    int n = -1;
    char letter = 0;
    bool matched = false;
    if (std::sscanf(at, "[%c]%n", &letter, &n) == 1 && n > 0) {
        token.form = TokenForm::Plain;
        matched = true;
    }
    if (!matched) {
        n = -1;
        // %lli takes the base from the prefix, so "[S10]" gives width 10 but "[S010]" is octal and
        // gives 8. This form is tried before the separator form, so a single digit is a width:
        // "[Z1]" is never a separator or a field name.
        if (std::sscanf(at, "[%c%20lli]%n", &letter, &width, &n) == 2 && n > 0) {
            token.form = TokenForm::Plain;
            matched = true;
        }
    }
    if (!matched) {
        n = -1;
        char separator = 0;
        if (std::sscanf(at, "[%c%c]%n", &letter, &separator, &n) == 2 && n > 0) {
            token.form = TokenForm::Separator;
            token.separator = separator;
            matched = true;
        }
    }
    if (!matched) {
        n = -1;
        char text[41] = {};
        // Text of more than 40 characters leaves the scan short of the "]", the form fails, and
        // the caller then copies the bracket as ordinary text.
        if (std::sscanf(at, "[%c%40[^]]]%n", &letter, text, &n) == 2 && n > 0) {
            token.form = TokenForm::Text;
            std::memcpy(token.text, text, sizeof(text));
            matched = true;
        }
    }
    if (!matched) return false;
    token.letter = letter;
    // Clamped while still 64 bits wide, so that a huge number cannot turn into another width when
    // narrowed: -5 becomes 0 and 100 becomes 32. append_number sizes its buffer by this limit.
    token.width = int(width < 0 ? 0 : (width > TOKEN_MaxWidth ? TOKEN_MaxWidth : width));
    token.consumed = n;
    return true;
}

// Text brought in from outside the template: one path element that cannot climb out of a folder.
std::string outside_text(const string_t& text) {
    String safe(text);
    filename_sanitize(safe);
    return std::string(string_cstr(safe), string_length(safe));
}

// "%-*s": the text, padded with blanks to the width.
void append_text(std::string& out, std::string_view text, int width) {
    out.append(text);
    // The width is a minimum and never cuts: "ab" at width 5 gains three blanks, "abcdef" stays
    // whole. The blanks turn into underscores later when the name may not hold spaces.
    if (text.size() < size_t(width)) out.append(size_t(width) - text.size(), ' ');
}

// "%0*u": the number, zero-padded to the width.
void append_number(std::string& out, u32 value, int width) {
    // Room for the widest padding, TOKEN_MaxWidth, and the terminator; a u32 has at most 10
    // digits. Raising that limit past 47 would cut numbers short.
    char buffer[48];
    std::snprintf(buffer, sizeof(buffer), "%0*u", width, value);
    out.append(buffer);
}

// The local calendar of the moment for strftime.
void local_fields(const datetime_t& now, struct tm& fields) {
    std::memset(&fields, 0, sizeof(fields));
    s64 seconds = now.us / 1000000;
    // Division rounds toward zero, so moments before 1970 need one second less: -1500000 us
    // divides to -1 with a negative remainder and becomes -2.
    if (now.us % 1000000 < 0) --seconds;
    const time_t t = time_t(seconds);
    // A zero timestamp, or one that localtime_r cannot convert, falls through to the calendar
    // members of the datetime.
    if (now.us != 0 && localtime_r(&t, &fields) != nullptr) return;
    fields.tm_year = now.year - 1900;
    fields.tm_mon = now.month - 1;
    fields.tm_mday = now.day;
    fields.tm_hour = now.hour;
    fields.tm_min = now.minute;
    fields.tm_sec = now.second;
}

// What one expansion reads, held mostly by reference, so it must not outlive the call that builds
// it. It is filled by position, and neighbours share a type: swapping two strings or two numbers
// here without changing the initializer would compile and mix up the tokens.
struct expandinputs_t {
    const datetime_t& now;
    const string_t& application_name;
    const string_t& session_name;
    const string_t& unique_tag;
    const string_t& barcode;
    const string_t& camera_name;
    const string_t& serial;
    const string_t& camera_group;
    const string_t& original_name;
    const std::string& extension; // made safe already
    u32 session_num;
    u32 sequence_num;
    u32 batch_num;
    const vcard_t& vcard;
};

// The extension without its dots, in one case.
std::string extension_letters(const std::string& extension, bool upper) {
    std::string out;
    for (char c : extension) {
        // Every dot is dropped, not just the first, because the template writes its own: ".JPG"
        // gives "jpg" for "[e]" and "JPG" for "[E]". Only ASCII letters change case.
        if (c == '.') continue;
        if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        out.push_back(c);
    }
    return out;
}

// The original name without its extension.
std::string original_stem(const string_t& original_name) {
    std::string name = outside_text(original_name);
    const size_t dot = name.rfind('.');
    // Only the last dot counts, so "a.b.jpg" gives "a.b". A dot in first place is kept, since
    // cutting there would leave nothing of a name such as ".raw".
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name;
}

// Appends the token's expansion; false for a letter that is no token.
bool expand_token(std::string& out, const token_t& token, const expandinputs_t& in) {
    const datetime_t& now = in.now;
    char buffer[128];
    // Letters work in either case with the same result, except E, where the case of the letter
    // picks the case of the extension.
    switch (token.letter) {
    case 'A':
    case 'a':
        append_text(out, outside_text(in.application_name), token.width);
        return true;
    case 'B':
    case 'b':
        append_number(out, in.batch_num, token.width);
        return true;
    case 'C':
    case 'c':
        append_text(out, outside_text(in.camera_name), token.width);
        return true;
    case 'D':
    case 'd':
        // The separator goes in as written, so "[D-]" gives 2024-03-05 and "[D/]" gives
        // 2024/03/05, which makes folder levels. A width has no effect on the date.
        if (token.form == TokenForm::Separator)
            std::snprintf(buffer, sizeof(buffer), "%04d%c%02d%c%02d", now.year, token.separator, now.month,
                          token.separator, now.day);
        else
            std::snprintf(buffer, sizeof(buffer), "%04d%02d%02d", now.year, now.month, now.day);
        out.append(buffer);
        return true;
    case 'E':
        append_text(out, extension_letters(in.extension, true), token.width);
        return true;
    case 'e':
        append_text(out, extension_letters(in.extension, false), token.width);
        return true;
    case 'G':
    case 'g':
        append_text(out, outside_text(in.camera_group), token.width);
        return true;
    case 'I':
    case 'i':
        append_number(out, in.session_num, token.width);
        return true;
    case 'M':
    case 'm':
        // Milliseconds within the second, with three digits: 45678 us gives "045".
        std::snprintf(buffer, sizeof(buffer), "%03d", now.microsecond / 1000);
        out.append(buffer);
        return true;
    case 'N':
    case 'n':
        append_text(out, outside_text(in.session_name), token.width);
        return true;
    case 'O':
    case 'o':
        append_text(out, original_stem(in.original_name), token.width);
        return true;
    case 'S':
    case 's':
        append_number(out, in.sequence_num, token.width);
        return true;
    case 'T':
    case 't':
        if (token.form == TokenForm::Text) {
            struct tm fields;
            local_fields(now, fields);
            char text[TOKEN_MaxTimeText + 1];
            const size_t length = std::strftime(text, sizeof(text), token.text, &fields);
            // A length of 0 means the text was empty or did not fit, and the buffer may then hold
            // anything, so it is not read. The token still counts as expanded and simply adds
            // nothing.
            if (length > 0) append_text(out, std::string_view(text, length), token.width);
        } else if (token.form == TokenForm::Separator) {
            std::snprintf(buffer, sizeof(buffer), "%02d%c%02d%c%02d", now.hour, token.separator, now.minute,
                          token.separator, now.second);
            out.append(buffer);
        } else {
            std::snprintf(buffer, sizeof(buffer), "%02d%02d%02d", now.hour, now.minute, now.second);
            out.append(buffer);
        }
        return true;
    case 'U':
    case 'u':
        append_text(out, outside_text(in.unique_tag), token.width);
        return true;
    case 'X':
    case 'x':
        append_text(out, outside_text(in.serial), token.width);
        return true;
    case 'Z':
    case 'z': {
        // Without a field name the token stands for the whole barcode. When a vCard is present the
        // fixed word is used instead of the barcode text.
        if (token.form == TokenForm::Plain) {
            if (vcard_not_empty(in.vcard))
                append_text(out, "VCARD", token.width);
            else
                append_text(out, outside_text(in.barcode), token.width);
            return true;
        }
        String field;
        // A field name of one letter arrives in the separator form, because scan_token tries that
        // before the text form: "[ZN]" looks up "N", "[ZFN]" looks up "FN".
        if (token.form == TokenForm::Separator)
            string_copy_cstrn(field, &token.separator, 1);
        else
            string_copy_cstr(field, token.text);
        append_text(out, outside_text(vcard_find(in.vcard, field)), token.width);
        return true;
    }
    // Nothing has been appended at this point, so the caller can copy the bracket into the name
    // unchanged.
    default:
        return false;
    }
}

// The name used when the template yields nothing, for example "TWP_7". It carries no extension;
// the caller adds that.
void append_fallback_name(std::string& out, u32 sequence_num) {
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "TWP_%u", sequence_num);
    out.append(buffer);
}

} // namespace

void photoname_replace_dot_elements(std::string& name) {
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = start;
        while (end < name.size() && !photoname_is_separator(name[end]))
            ++end;
        const std::string_view element(name.data() + start, end - start);
        // The replacement has the same length as the element, so the positions of the scan stay
        // valid: "a/../b" becomes "a/__/b". Longer runs such as "..." are ordinary names and stay.
        if (element == "." || element == "..") name.replace(start, end - start, end - start, '_');
        start = end + 1;
    }
}

// Builds the name in one pass over the template, then cleans the whole result. The moment comes
// from the caller, so equal inputs give an equal name. With the extension ".jpg", sequence number
// 7 and camera name "cam", "[C]/[S4]" gives "cam/0007.jpg".
void camera_expand_filename_at(string_t& out, const datetime_t& now, const string_t& expression,
                               const string_t& application_name, const string_t& session_name,
                               const string_t& unique_tag, const string_t& barcode,
                               const string_t& camera_name, const string_t& serial,
                               const string_t& camera_group, const string_t& original_name,
                               const string_t& extension, u32 session_num, u32 sequence_num, u32 batch_num,
                               const vcard_t& vcard, bool allow_spaces) {
    const std::string safe_extension = outside_text(extension);
    const expandinputs_t inputs{now,         application_name, session_name, unique_tag,    barcode,
                                camera_name, serial,           camera_group, original_name, safe_extension,
                                session_num, sequence_num,     batch_num,    vcard};
    std::string result;
    const char* text = string_cstr(expression);
    const size_t length = std::strlen(text);
    bool ends_with_extension = false; // the last item was an E or e token written after a "."
    size_t at = 0;
    while (at < length) {
        token_t token;
        if (text[at] == '[' && scan_token(text + at, token)) {
            // Looked at before the expansion, which changes the last character of the result.
            const bool after_dot = !result.empty() && result.back() == '.';
            if (expand_token(result, token, inputs)) {
                ends_with_extension = after_dot && (token.letter == 'E' || token.letter == 'e');
                at += size_t(token.consumed);
                continue;
            }
        }
        // Only this one character is taken as text, so a failed bracket does not hide a token
        // after it: "[Q[S]" with sequence number 7 gives "[Q7".
        result.push_back(text[at]);
        ends_with_extension = false;
        ++at;
    }
    if (result.empty()) append_fallback_name(result, sequence_num);
    // "[S].[e]" already ends in the extension and gets no second one, while "[S]" or "[S].[e]_x"
    // has it added. It is appended as it is, so its dot must be part of it.
    if (!ends_with_extension) result.append(safe_extension);

    // Outer separators go, so that the name is relative and does not end in a folder: "/a/b.jpg"
    // becomes "a/b.jpg".
    size_t first = 0;
    while (first < result.size() && photoname_is_separator(result[first]))
        ++first;
    size_t last = result.size();
    while (last > first && photoname_is_separator(result[last - 1]))
        --last;
    result = result.substr(first, last - first);
    for (char& c : result) {
        // Without the unsigned cast, the bytes of UTF-8 letters could be negative where char is
        // signed, pass as below 0x20 and be replaced.
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == ':' || u < 0x20 || u == 0x7F || (c == ' ' && !allow_spaces)) c = '_';
    }
    // Token values are sanitized one by one, but the template's own text is not: "../x" needs this
    // step on the joined name to become "__/x".
    photoname_replace_dot_elements(result);
    // The result can become empty only now, for example from the template "/" with no extension.
    if (result.empty()) {
        append_fallback_name(result, sequence_num);
        result.append(safe_extension);
    }
    string_copy_stdstring(out, result);
}

void camera_expand_filename(string_t& out, const string_t& expression, const string_t& application_name,
                            const string_t& session_name, const string_t& unique_tag, const string_t& barcode,
                            const string_t& camera_name, const string_t& serial, const string_t& camera_group,
                            const string_t& original_name, const string_t& extension, u32 session_num,
                            u32 sequence_num, u32 batch_num, const vcard_t& vcard, bool allow_spaces) {
    datetime_t now;
    datetime_init(now);
    // The clock is read once per name, so the date, time and millisecond tokens in it agree with
    // each other.
    datetime_now(now);
    camera_expand_filename_at(out, now, expression, application_name, session_name, unique_tag, barcode,
                              camera_name, serial, camera_group, original_name, extension, session_num,
                              sequence_num, batch_num, vcard, allow_spaces);
    datetime_term(now);
}

// ---- naming photos ----

namespace {

// Expands the template for the photo with the barcode text and sets its computed name and
// extension. Called with the state locked.
void name_photo_locked(camerastate_t& state, const cameraoptions_t& options, const camera_t& camera,
                       const string_t& barcode, photo_t& photo) {
    String name, group;
    camerastate_read_metadata(state, camera.key, name, group);
    camera_expand_filename(photo.computed_name, options.filename_expression, options.application_name,
                           photo.session_name, options.unique_tag, barcode, name, camera.serial, group,
                           photo.original_name, photo.extension, photo.session_num, photo.sequence_num,
                           photo.batch_num, options.vcard, options.allow_spaces_in_filename);
    // The template may have changed the extension, as "[S].[E]" does by making it upper case.
    // Reading it back keeps the photo's extension equal to that of its computed name, and a later
    // renaming starts from this value.
    FilepathScope computed;
    filepath_set(computed, photo.computed_name);
    string_copy(photo.extension, filepath_ext(computed));
}

// The vCard that the Barcode option carries, read again after the option changed: a text that is
// no vCard gives an empty one without a log line, as when the options are read.
void reparse_vcard(cameraoptions_t& options) {
    static const char prefix[] = "BEGIN:VCARD";
    // The length is checked first so that the comparison does not read past a short barcode. The
    // prefix must stand at the very start and in capitals.
    if (string_length(options.barcode) >= sizeof(prefix) - 1 &&
        std::memcmp(string_cstr(options.barcode), prefix, sizeof(prefix) - 1) == 0) {
        vcard_parse(options.vcard, options.barcode);
        return;
    }
    // Drops the fields of an earlier vCard, which would otherwise go on filling the Z tokens for a
    // plain barcode.
    vcard_term(options.vcard);
    vcard_init(options.vcard);
}

} // namespace

// Gives a photo its numbers and its name. With a source the photo shares the source's session,
// batch and sequence numbers and the counter stays put; without one it draws the next sequence
// number. The lock is held throughout, so two photos cannot draw the same number.
void CameraContext::namePhoto(const camera_t& camera, const photo_t* source, photo_t& photo) {
    camerastate_t& state = camerastate();
    std::lock_guard<std::mutex> lock(state.mutex);
    QM_ASSERT_AS(state.options_open, "options_open");
    cameraoptions_t closed_options;
    if (!state.options_open) cameraoptions_init(closed_options);
    const cameraoptions_t& options = state.options_open ? state.options : closed_options;

    if (source != nullptr) {
        // The source may be the photo itself, when it is named again with its own numbers; the
        // string is then not copied onto itself.
        if (source != &photo) string_copy(photo.session_name, source->session_name);
        photo.session_num = source->session_num;
        photo.batch_num = source->batch_num;
        photo.sequence_num = source->sequence_num;
    } else {
        string_copy(photo.session_name, options.session_name);
        photo.session_num = options.session_num;
        photo.batch_num = camera.batch_num;
        photo.sequence_num = u32(state.next_sequence_num);
        state.next_sequence_num = s32(u32(state.next_sequence_num) + 1u); // wraps, never overflows
    }
    // Keeps the next batch number above the one this camera uses: with the camera at 3, a next
    // number of 3 becomes 4, while 7 stays. Both sides are widened so that the comparison does not
    // depend on their signs.
    if (s64(state.next_batch_num) <= s64(camera.batch_num)) state.next_batch_num = s32(camera.batch_num + 1);
    QM_ASSERT_AS(string_is_empty(photo.barcode_info), "string_is_empty(photo.barcode_info)");
    name_photo_locked(state, options, camera, options.barcode, photo);
    if (!state.options_open) cameraoptions_free(closed_options);
}

// Names a photo again once its barcode is known. Unlike namePhoto it changes nothing when no
// options are open. It sets the computed name and extension only; no file is moved here.
void CameraContext::renamePhotoForBarcode(camera_t& camera, photo_t& photo) {
    camerastate_t& state = camerastate();
    std::lock_guard<std::mutex> lock(state.mutex);
    QM_ASSERT_AS(state.options_open, "options_open");
    if (!state.options_open) return;
    cameraoptions_t& options = state.options;
    // This photo becomes number 1 of a new count, so the next new photo must draw 2.
    if (options.reset_sequence_num_on_edit) {
        state.next_sequence_num = 2;
        photo.sequence_num = 1;
    }
    // The photo closes batch 1 and the camera moves on to 2, which namePhoto then gives to the
    // camera's next photo, raising the next batch number to 3.
    if (options.reset_batch_num_on_edit) {
        state.next_batch_num = 2;
        camera.batch_num = 2;
        photo.batch_num = 1;
    }
    QM_ASSERT_AS(string_not_empty(photo.barcode_info), "string_not_empty(photo.barcode_info)");
    // The barcode is stored in the options because namePhoto names later photos from there. The
    // vCard has to follow before the name is built, since the Z tokens read it from the options.
    if (string_ne(options.barcode, photo.barcode_info)) {
        string_copy(options.barcode, photo.barcode_info);
        reparse_vcard(options);
    }
    name_photo_locked(state, options, camera, photo.barcode_info, photo);
}

} // namespace qm
