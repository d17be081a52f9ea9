#pragma once
// qm::test::DesktopStandIn: stand-ins for the desktop's programs ("xdg-open", an editor), first on
// PATH while the object lives. Each records the arguments of its last start, one a line, in
// "<program>.args" beside it, written whole before the record appears. The session bus is hidden
// meanwhile, so the folders a file manager would show go to "xdg-open" too. PATH and the bus come
// back when the object goes.

#include "support/tempdir.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace qm::test {

class DesktopStandIn {
public:
    explicit DesktopStandIn(std::initializer_list<const char*> programs = {"xdg-open"});
    ~DesktopStandIn();
    DesktopStandIn(const DesktopStandIn&) = delete;
    DesktopStandIn& operator=(const DesktopStandIn&) = delete;

    // The stand-in program's path.
    std::string program(const std::string& name) const { return m_bin.file(name); }
    // The arguments of the program's last start, taken away (the next call sees only a later
    // start); none while it has not started.
    std::optional<std::vector<std::string>> take(const std::string& name);

private:
    TempDir m_bin;
    std::string m_path;
    std::string m_bus;
};

} // namespace qm::test
