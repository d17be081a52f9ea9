// The removal of what an interrupted save leaves behind: temporary files and the empty names an
// older version claimed before it wrote.
#include "qm/core/file.h"

#include "qm/core/log.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qm {

namespace {

constexpr std::string_view k_temp_suffix = ".tmp";
constexpr std::string_view k_part_suffix = ".part";
constexpr size_t k_uuid_length = 36;

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 36 characters: groups of 8, 4, 4, 4 and 12 hexadecimal digits joined by "-".
bool is_uuid(std::string_view text) {
    if (text.size() != k_uuid_length) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
    }
    return true;
}

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

struct entry_t {
    std::string name;
    bool is_dir = false;
};

// The entries of the folder (links not followed: a link is neither a file of ours nor a folder to
// descend into); false when it cannot be read.
bool read_folder(const std::string& folder, std::vector<entry_t>& entries) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return false;
    while (const dirent* item = ::readdir(dir)) {
        const std::string_view name(item->d_name);
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
        entries.push_back(entry_t{std::string(name), S_ISDIR(st.st_mode)});
    }
    ::closedir(dir);
    return true;
}

bool is_empty_file(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

bool remove_file(const std::string& path) {
    if (::unlink(path.c_str()) == 0) return true;
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_File, "failed to remove leftover file: %s (%s)", path.c_str(),
               std::strerror(errno));
    return false;
}

u32 remove_in(const std::string& folder, bool subfolders, u32 depth) {
    std::vector<entry_t> entries;
    if (!read_folder(folder, entries)) return 0;
    u32 removed = 0;
    for (const entry_t& entry : entries) {
        const std::string path = folder + "/" + entry.name;
        if (entry.is_dir) {
            // Deep enough for any photo name's folders; a loop of bind mounts ends here too.
            if (subfolders && depth < 64) removed += remove_in(path, subfolders, depth + 1);
            continue;
        }
        size_t owner_length = 0;
        if (!filesys_is_temporary_name(entry.name, &owner_length)) continue;
        // The file was only ever a copy on its way to a name; the name it was for, when empty, is
        // the claim an older version made before writing.
        const bool part = ends_with(entry.name, k_part_suffix);
        const std::string owner = folder + "/" + entry.name.substr(0, owner_length);
        const bool claimed = is_empty_file(owner);
        if (part && !claimed) continue;
        if (remove_file(path)) ++removed;
        if (claimed && remove_file(owner)) ++removed;
    }
    return removed;
}

} // namespace

bool filesys_is_temporary_name(std::string_view name, size_t* owner_length) {
    if (owner_length) *owner_length = 0;
    size_t length = 0;
    if (ends_with(name, k_temp_suffix)) {
        if (name.size() < k_temp_suffix.size() + k_uuid_length + 2) return false;
        const size_t dot = name.size() - k_temp_suffix.size() - k_uuid_length - 1;
        if (name[dot] != '.' || !is_uuid(name.substr(dot + 1, k_uuid_length))) return false;
        length = dot;
    } else if (ends_with(name, k_part_suffix)) {
        length = name.size() - k_part_suffix.size();
    } else {
        return false;
    }
    if (length == 0) return false;
    if (owner_length) *owner_length = length;
    return true;
}

u32 filesys_remove_leftovers(const char* folder, bool subfolders) {
    std::string root(folder ? folder : "");
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (root.empty()) return 0;
    return remove_in(root, subfolders, 0);
}

} // namespace qm
