/*
 * Puts small shell scripts first on PATH in place of real programs and reads back the arguments
 * they were started with. The constructor writes the scripts and then changes the environment,
 * take() uses up one record, and the destructor restores both variables from the saved values.
 */
#include "support/desktopstandin.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

namespace qm::test {

DesktopStandIn::DesktopStandIn(std::initializer_list<const char*> programs) {
    // $0 is the path the script was started by, which places the record beside it. The arguments
    // gather in the .tmp file and mv renames it last, so take() finds a complete list or none.
    const std::string script = "#!/bin/sh\n: > \"$0.tmp\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> "
                               "\"$0.tmp\"; done\nmv \"$0.tmp\" \"$0.args\"\n";
    for (const char* name : programs) {
        EXPECT_TRUE(m_bin.write(name, script));
        EXPECT_EQ(chmod(m_bin.file(name).c_str(), 0755), 0);
    }
    const char* path = std::getenv("PATH");
    m_path = path != nullptr ? path : "";
    setenv("PATH", (m_bin.path() + ":" + m_path).c_str(), 1);
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    m_bus = bus != nullptr ? bus : "";
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
}

DesktopStandIn::~DesktopStandIn() {
    setenv("PATH", m_path.c_str(), 1);
    if (m_bus.empty())
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
        setenv("DBUS_SESSION_BUS_ADDRESS", m_bus.c_str(), 1);
}

std::optional<std::vector<std::string>> DesktopStandIn::take(const std::string& name) {
    const std::optional<std::string> text = m_bin.read(name + ".args");
    if (!text) return std::nullopt;
    std::remove(m_bin.file(name + ".args").c_str());
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text->substr(start, end - start));
    return lines;
}

} // namespace qm::test
