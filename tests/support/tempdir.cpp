/*
 * Makes throwaway folders with mkdtemp and changes environment variables for the length of a
 * scope. A TempDir remembers its path and the id of the process that made it, and its destructor
 * checks both before deleting. TempHome builds its folder, saves three variables and then
 * redirects them; at the end it restores them before its TempDir member removes the folder.
 */
#include "support/tempdir.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

namespace qm::test {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// A variable that was set but empty comes back as empty, not as unset.
void env_restore(const char* name, const std::optional<std::string>& value) {
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

} // namespace

std::string temp_name_template(const char* prefix) {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset: the prefix "qm-test" then gives "/tmp/qm-test-XXXXXX".
    return std::string(base && *base ? base : "/tmp") + "/" + prefix + "-" + std::string(6, 'X');
}

TempDir::TempDir() {
    const std::string pattern = temp_name_template("qm-test");
    std::vector<char> buffer(pattern.begin(), pattern.end());
    // mkdtemp overwrites the X characters in place, so it needs a writable, zero-terminated copy.
    buffer.push_back(0);
    if (mkdtemp(buffer.data()) == nullptr) {
        ADD_FAILURE() << "cannot create a temporary folder from " << pattern;
        // m_path stays empty here, which makes the destructor do nothing.
        return;
    }
    m_path = buffer.data();
    m_owner = int(::getpid());
}

TempDir::~TempDir() {
    if (m_path.empty() || m_owner != int(::getpid())) return;
    std::error_code ec;
    // Restore write access first so that folders a test made read-only can be removed.
    for (auto it = fs::recursive_directory_iterator(m_path, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // The iterator enters a folder only on the next increment, after its permissions were
        // widened. Links are skipped because fs::permissions follows them and would change a
        // target that may lie outside the folder.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(m_path, ec);
}

std::string TempDir::file(const std::string& relative) const {
    return m_path + "/" + relative;
}

bool TempDir::write(const std::string& relative, const std::string& bytes) const {
    const fs::path target(file(relative));
    std::error_code ec;
    // The error is not checked here: if the parent folder is missing, opening the stream fails and
    // the result is false.
    fs::create_directories(target.parent_path(), ec);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(out);
}

std::optional<std::string> TempDir::read(const std::string& relative) const {
    std::ifstream in(file(relative), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    // An empty file inserts nothing and sets the fail bit of out, but str() still gives an empty
    // string, so it stays distinct from nullopt.
    out << in.rdbuf();
    return out.str();
}

bool TempDir::exists(const std::string& relative) const {
    std::error_code ec;
    // The link itself is examined, so a dangling symbolic link counts as existing.
    return fs::exists(fs::symlink_status(file(relative), ec));
}

std::string TempDir::list(const std::string& relative) const {
    std::vector<std::string> names;
    std::error_code ec;
    // A folder that cannot be opened yields the end iterator at once, and the result is an empty
    // string.
    for (const auto& entry : fs::directory_iterator(relative.empty() ? m_path : file(relative), ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& name : names) {
        // Entries "b" and "a" come out as "a b".
        if (!out.empty()) out += ' ';
        out += name;
    }
    return out;
}

TempHome::TempHome()
    : m_home(env_value("HOME")), m_data_home(env_value("XDG_DATA_HOME")),
      m_snap(env_value("SNAP_USER_COMMON")) {
    std::error_code ec;
    fs::create_directories(dataHome(), ec);
    // setenv copies its arguments, so the temporary string from dataHome() may go right after the
    // call.
    setenv("HOME", m_dir.path().c_str(), 1);
    setenv("XDG_DATA_HOME", dataHome().c_str(), 1);
    unsetenv("SNAP_USER_COMMON");
}

TempHome::~TempHome() {
    env_restore("HOME", m_home);
    env_restore("XDG_DATA_HOME", m_data_home);
    env_restore("SNAP_USER_COMMON", m_snap);
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value)
    : m_name(name), m_old(env_value(name)) {
    // The initializer list has already saved the old value by now.
    env_restore(name, value);
}

ScopedEnv::~ScopedEnv() {
    env_restore(m_name.c_str(), m_old);
}

} // namespace qm::test
