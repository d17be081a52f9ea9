// The photo commands that hand a file or a folder to the desktop: the editor or the default
// program gets the photo's file as one argument, the file browser the photo's folder or the
// download folder (made when missing). Stand-in programs first on PATH record their arguments.

#include "commands_fixture.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/core/path.h"
#include "support/tempdir.h"

#include <gmock/gmock.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace qm::test {

namespace {

using ::testing::ElementsAre;

class DesktopCommandsTest : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        for (const char* program : {"xdg-open", "editor"}) {
            // The arguments one a line, written whole before the record appears.
            const std::string script =
                std::string("#!/bin/sh\n: > \"$0.tmp\"\nfor a in \"$@\"; do printf '%s\\n' "
                            "\"$a\" >> \"$0.tmp\"; done\nmv \"$0.tmp\" \"$0.args\"\n");
            ASSERT_TRUE(m_bin.write(program, script));
            ASSERT_EQ(chmod(m_bin.file(program).c_str(), 0755), 0);
        }
        const char* path = std::getenv("PATH");
        m_path = path ? path : "";
        setenv("PATH", (m_bin.path() + ":" + m_path).c_str(), 1);
        // No file manager on a session bus: the folders go to xdg-open.
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        m_bus = bus ? bus : "";
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    void TearDown() override {
        setenv("PATH", m_path.c_str(), 1);
        if (!m_bus.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", m_bus.c_str(), 1);
        CommandsTest::TearDown();
    }

    // The arguments the stand-in program received (waits for its record, at most 60 s).
    std::vector<std::string> arguments(const std::string& program) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!m_bin.exists(program + ".args") && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::optional<std::string> text = m_bin.read(program + ".args");
        std::vector<std::string> lines;
        if (!text) return lines;
        size_t start = 0;
        for (size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text->substr(start, end - start));
        std::remove(m_bin.file(program + ".args").c_str());
        return lines;
    }

    void addPhoto(const std::string& filename) {
        ASSERT_TRUE(writer().execute(
            "INSERT INTO photos (id, uuid, node_id, name, location, is_saved, filename) "
            "VALUES (1, 'p1', " +
            std::to_string(m_localNode.value) + ", 'p', 'Local Disk', 1, '" + filename + "');"));
    }

    TempDir m_bin;
    TempDir m_files;
    std::string m_path;
    std::string m_bus;
};

} // namespace

TEST_F(DesktopCommandsTest, EditingOpensThePhotoFileAsOneArgument) {
    const std::string file = m_files.file("shoot day/photo 1.jpg");
    ASSERT_TRUE(m_files.write("shoot day/photo 1.jpg", "jpeg"));
    addPhoto(file);
    Actions actions;
    actions.selectPhoto(PhotoId(1));
    Options& options = AppContext().options();
    options.useCustomEditor = false;
    actions.photoEdit();
    EXPECT_THAT(arguments("xdg-open"), ElementsAre(file));

    options.useCustomEditor = true;
    options.customEditor = m_bin.file("editor").c_str();
    actions.photoEdit();
    EXPECT_THAT(arguments("editor"), ElementsAre(file));
}

TEST_F(DesktopCommandsTest, BrowsingRevealsThePhotosFolderElseTheDownloadFolderMadeFirst) {
    ASSERT_TRUE(m_files.write("day/photo.jpg", "jpeg"));
    addPhoto(m_files.file("day/photo.jpg"));
    Actions actions;
    actions.selectPhoto(PhotoId(1));
    actions.photoBrowse();
    EXPECT_THAT(arguments("xdg-open"), ElementsAre(m_files.file("day")));

    // No photo selected: the download folder, created when it is missing.
    const std::string downloads = m_files.file("downloads/new");
    folder_set(AppContext().options().photoPath, downloads.c_str());
    Actions none;
    none.photoBrowse();
    EXPECT_TRUE(m_files.exists("downloads/new"));
    EXPECT_THAT(arguments("xdg-open"), ElementsAre(downloads));
}

} // namespace qm::test
