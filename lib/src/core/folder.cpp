// Folders in normal form and the well-known folders of a Linux installation.
#include "qm/core/path.h"

#include "path_internal.h"
#include "qm/core/string.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

namespace {

// The text is a string of its own, so it can be derived from obj.path, as folder_append_view does,
// before that path is overwritten.
void folder_assign(folder_t& obj, const std::string& text) {
    string_copy_cstrn(obj.path, text.data(), text.size());
}

// Empty text stays empty and stands for no folder; it does not go through path_folder_form.
void folder_set_view(folder_t& obj, std::string_view text) {
    folder_assign(obj, text.empty() ? std::string() : path_folder_form(path_normalize(text)));
}

void folder_append_view(folder_t& obj, std::string_view relative) {
    folder_assign(obj, path_folder_form(path_normalize(path_join(path_view(obj.path), relative))));
}

// An environment variable that is set and not empty; null otherwise.
const char* env_text(const char* name) {
    // The pointer refers to the environment itself, so it has to be used before setenv or putenv
    // changes the variable.
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

bool is_folder(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a folder counts as a folder.
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string current_folder() {
    std::string buffer(256, '\0');
    for (;;) {
        if (getcwd(buffer.data(), buffer.size())) {
            buffer.resize(std::char_traits<char>::length(buffer.c_str()));
            return buffer;
        }
        // ERANGE means that the buffer is too small: a path of 300 characters fails with 256 bytes
        // and fits after one doubling to 512. Any other error, such as a deleted working folder,
        // gives empty text.
        if (errno != ERANGE) return std::string();
        buffer.resize(buffer.size() * 2);
    }
}

std::string executable_folder() {
    FilepathScope exe;
    filepath_executable(exe);
    // Copied into a string because the view refers into exe, which ends with this function.
    return std::string(path_view(filepath_folder(exe)));
}

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share.
std::string data_home() {
    const char* xdg = env_text("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') return xdg;
    const char* home = env_text("HOME");
    return home ? path_join(home, ".local/share") : std::string();
}

// The installation prefix: the parent of the folder that holds the executable (<prefix>/bin).
std::string install_prefix() {
    const std::string folder = executable_folder();
    // Without an executable folder the prefix stays empty, as ".." alone would be relative to the
    // current folder.
    return folder.empty() ? std::string() : path_normalize(path_join(folder, ".."));
}

// An installed folder is used only if it exists. Otherwise a build with QM_SOURCE_ROOT gives the
// folder in the source tree without checking it, and other builds give empty text.
std::string resources_folder() {
    const std::string prefix = install_prefix();
    if (!prefix.empty()) {
        const std::string installed = path_join(prefix, "share/orvanta6");
        if (is_folder(installed)) return installed;
    }
#ifdef QM_SOURCE_ROOT
    return path_join(QM_SOURCE_ROOT, "resources");
#else
    return std::string();
#endif
}

} // namespace

void folder_init(folder_t& obj) {
    string_init(obj.path);
}

void folder_term(folder_t& obj) {
    string_term(obj.path);
}

void folder_clear(folder_t& obj) {
    string_clear(obj.path);
}

void folder_copy(folder_t& dst, const folder_t& src) {
    if (&dst != &src) string_copy(dst.path, src.path);
}

void folder_set(folder_t& obj, const char* text) {
    folder_set_view(obj, text ? text : "");
}

void folder_set(folder_t& obj, const string_t& text) {
    folder_set_view(obj, path_view(text));
}

void folder_append(folder_t& obj, const char* relative) {
    folder_append_view(obj, relative ? relative : "");
}

void folder_append(folder_t& obj, const string_t& relative) {
    folder_append_view(obj, path_view(relative));
}

// obj is overwritten with base before relative is read, so relative must not point into obj's own
// path.
void folder_set_joined(folder_t& obj, const char* base, const char* relative) {
    folder_set(obj, base);
    folder_append(obj, relative);
}

void folder_set_joined(folder_t& obj, const string_t& base, const string_t& relative) {
    folder_set(obj, base);
    folder_append(obj, relative);
}

void folder_set_special(folder_t& obj, FolderKind kind) {
    switch (kind) {
    case FOLDERKIND_Home: {
        const char* home = env_text("SNAP_USER_COMMON");
        // With neither variable set this passes null, which folder_set turns into an empty folder.
        folder_set(obj, home ? home : env_text("HOME"));
        break;
    }
    case FOLDERKIND_Executable:
        folder_set_view(obj, executable_folder());
        break;
    case FOLDERKIND_Temp: {
        const char* tmp = env_text("TMPDIR");
        folder_set(obj, tmp ? tmp : "/tmp");
        break;
    }
    case FOLDERKIND_Current:
        folder_set_view(obj, current_folder());
        break;
    case FOLDERKIND_AppData:
    case FOLDERKIND_ApplicationSupport:
        folder_set_view(obj, data_home());
        break;
    case FOLDERKIND_Bundle:
        folder_set_view(obj, install_prefix());
        break;
    case FOLDERKIND_BundleResources:
        folder_set_view(obj, resources_folder());
        break;
    case FOLDERKIND_Applications:
        folder_set(obj, "/usr/share/applications");
        break;
    case FOLDERKIND_UserApplications: {
        const std::string data = data_home();
        // Without a data folder the result stays empty instead of becoming the relative folder
        // "applications".
        folder_set_view(obj, data.empty() ? data : path_join(data, "applications"));
        break;
    }
    // An unknown kind leaves obj as it was, whereas a known kind without a value empties it.
    default:
        break;
    }
}

} // namespace qm
