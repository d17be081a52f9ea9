// The names target: the texts a photo's name takes from outside (the session name, unique tag and
// barcode of the options or a peer, the camera's name, a camera file's original name and extension,
// a peer's computed name) and the filename template a Master's options can set, expanded and joined
// to the download folder without claiming a file.
// Input: one byte of switches (bit 0 allows blanks), then seven chunks: the template, session name,
// unique tag, barcode (also read as a vCard), camera name, original name and extension, and the rest
// is the peer's computed name.
// Contract: every path made lies inside the download folder, holds no control character and no "."
// or ".." element, and its name relative to the folder is the file name given back.

#include "fuzz/fuzz_targets.h"

#include "qm/camera/photonaming.h"
#include "qm/core/path.h"
#include "qm/core/vcard.h"
#include "qm/grid/gridphotoactions.h"

#include <string>

namespace qm::test {

namespace {

const char k_folder[] = "/srv/orvanta-fuzz/photos";

bool has_control(const std::string& text) {
    for (const char c : text)
        if (u8(c) < 0x20 || u8(c) == 0x7F) return true;
    return false;
}

bool has_dot_element(const std::string& relative) {
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type end = relative.find('/', start);
        const std::string element = relative.substr(start, end - start);
        if (element == "." || element == "..") return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

void check_path(FuzzCheck& check, const string_t& name, const string_t& extension, const char* what) {
    String file_name;
    FilepathScope path;
    if (!camera_make_photo_path(string_make(k_folder), name, extension, false, file_name, path)) return;
    const std::string full(string_cstr(filepath_string(path)), string_length(filepath_string(path)));
    const std::string prefix = std::string(k_folder) + "/";
    if (!check.expect(full.size() > prefix.size() && full.compare(0, prefix.size(), prefix) == 0,
                      std::string(what) + " makes a path outside the download folder: " + full))
        return;
    const std::string relative = full.substr(prefix.size());
    check.expect(!has_control(full), std::string(what) + " makes a path with a control character");
    check.expect(!has_dot_element(relative), std::string(what) + " makes a path with a . or .. element: " + full);
    check.expect(relative == std::string(string_cstr(file_name), string_length(file_name)),
                 std::string(what) + " gives a file name that is not the path's: " + relative + " and " +
                     std::string(string_cstr(file_name), string_length(file_name)));
}

} // namespace

bool fuzz_names(const u8* data, std::size_t size, std::string* failure) {
    FuzzCheck check(failure);
    FuzzInput input(data, size);
    const bool allow_spaces = input.byte() & 1;
    const String expression = fuzz_text(input.chunk());
    const String session = fuzz_text(input.chunk());
    const String unique_tag = fuzz_text(input.chunk());
    const String barcode = fuzz_text(input.chunk());
    const String camera_name = fuzz_text(input.chunk());
    const String original = fuzz_text(input.chunk());
    const String extension = fuzz_text(input.chunk());
    const String peer_name = fuzz_text(input.rest());

    VcardScope vcard;
    vcard_parse(vcard, barcode);
    datetime_t now;
    datetime_init(now);
    datetime_set(now, 2026, 3, 4, 5, 6, 7, 89000);
    String name;
    camera_expand_filename_at(name, now, expression, string_make("Orvanta 6"), session, unique_tag, barcode,
                              camera_name, string_make("0001"), string_make("front"), original, extension, 3, 7,
                              2, vcard, allow_spaces);
    check.expect(string_not_empty(name), "an expanded name is empty");
    check.expect(!has_control(std::string(string_cstr(name), string_length(name))),
                 "an expanded name holds a control character");
    camera_photo_name_is_usable(name, extension, String("/tmp/photos"));
    check_path(check, name, extension, "the expanded name");

    const String safe = grid_safe_photo_name(peer_name);
    const std::string safe_text(string_cstr(safe), string_length(safe));
    check.expect(!has_control(safe_text) && safe_text.find('\\') == std::string::npos,
                 "a peer's name made safe holds a control character or a backslash");
    check.expect(!has_dot_element(safe_text) && (safe_text.empty() || safe_text[0] != '/') &&
                     safe_text.find("//") == std::string::npos,
                 "a peer's name made safe holds an empty, . or .. element: " + safe_text);
    check_path(check, safe, extension, "a peer's name");
    return check.ok();
}

} // namespace qm::test
