#pragma once
// Temporary folders for tests.
//  - qm::test::TempDir: a fresh folder under $TMPDIR (or /tmp), removed with everything in it when
//    the object goes, by the process that made it only: a forked child that ends through exit() (and so
//    runs the destructors of the folders its parent keeps for the whole run) leaves them in place;
//    helpers to build paths in it and to write and read small files.
//  - qm::test::TempHome: points HOME and XDG_DATA_HOME at a fresh temporary folder (HOME itself and
//    HOME/.local/share) and unsets SNAP_USER_COMMON for its lifetime, so that code which writes into
//    the user's folders never touches the real home; the previous values come back afterwards.

#include <optional>
#include <string>

namespace qm::test {

// "<TMPDIR or /tmp>/<prefix>-" followed by the six characters that mkdtemp and mkstemp replace
// with random ones.
std::string temp_name_template(const char* prefix);

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The folder, without a trailing separator.
    const std::string& path() const { return m_path; }
    // path() + "/" + relative.
    std::string file(const std::string& relative) const;
    // Writes bytes to a file below the folder (missing sub-folders are created); true on success.
    bool write(const std::string& relative, const std::string& bytes) const;
    // The whole content of a file below the folder; nullopt when it cannot be read.
    std::optional<std::string> read(const std::string& relative) const;
    bool exists(const std::string& relative) const;
    // Names of the entries directly inside a sub-folder ("" for the folder itself), sorted.
    std::string list(const std::string& relative = "") const;

private:
    std::string m_path;
    int m_owner = 0; // the process that made the folder
};

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const TempDir& dir() const { return m_dir; }
    // The value HOME now has.
    const std::string& home() const { return m_dir.path(); }
    // The value XDG_DATA_HOME now has.
    std::string dataHome() const { return m_dir.file(".local/share"); }

private:
    TempDir m_dir;
    std::optional<std::string> m_home, m_data_home, m_snap;
};

// Sets (or, with nullopt, unsets) an environment variable for the scope; restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

} // namespace qm::test
