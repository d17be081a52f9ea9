// The start-up clean-up of temporary files left by interrupted saves.
#include "qm/app/app_leftovers.h"

#include "qm/app/app_options.h"
#include "qm/core/context.h"
#include "qm/core/file.h"
#include "qm/core/log.h"
#include "qm/core/path.h"
#include "qm/core/string.h"

#include <string>
#include <vector>

namespace qm {

namespace {

struct leftoverfolder_t {
    std::string path;
    bool subfolders = false;
};

void add_folder(std::vector<leftoverfolder_t>& folders, const string_t& path, bool subfolders) {
    if (string_is_empty(path)) return;
    std::string text(string_cstr(path), string_length(path));
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    for (const leftoverfolder_t& folder : folders)
        if (folder.path == text && folder.subfolders == subfolders) return;
    folders.push_back(leftoverfolder_t{text, subfolders});
}

} // namespace

void app_remove_leftovers(const Options& options) {
    // A temporary file is a photo (or a copy of one) on its way to its name. A photo is released
    // from its camera only after its file is saved whole under its name, so the photo of every
    // temporary file removed here is still on its camera and is downloaded again: nothing is lost.
    // A transfer or backup copy is fetched again from the photo's saved file the same way.
    std::vector<leftoverfolder_t> folders;
    add_folder(folders, folder_string(options.photoPath), true);
    add_folder(folders, folder_string(options.fallbackPath), true);
    add_folder(folders, folder_string(options.backupPath), true);
    add_folder(folders, context_folder(), false);
    // The cached sizes of photos, each level file saved through a temporary sibling too.
    FolderScope cache;
    folder_set_joined(cache, context_folder(), string_make("cache"));
    add_folder(folders, folder_string(cache), true);
    for (const leftoverfolder_t& folder : folders) {
        fileinfo_t info;
        filesys_query(info, folder.path.c_str());
        if (!info.is_dir) continue;
        const u32 removed = filesys_remove_leftovers(folder.path.c_str(), folder.subfolders);
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "removed %u leftover temporary files in: %s", removed,
                   folder.path.c_str());
    }
}

} // namespace qm
