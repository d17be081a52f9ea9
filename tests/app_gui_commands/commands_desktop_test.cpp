// The photo commands that hand a file or a folder to the desktop: the editor or the default
// program gets the photo's file as one argument, the file browser the photo's folder or the
// download folder (made when missing). Stand-in programs first on PATH record their arguments.

#include "commands_fixture.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/core/path.h"
#include "support/desktopstandin.h"
#include "support/tempdir.h"

#include <gmock/gmock.h>

#include <chrono>
#include <thread>

namespace qm::test {

namespace {

using ::testing::ElementsAre;

class DesktopCommandsTest : public CommandsTest {
protected:
    // The arguments the stand-in program received (waits for its record, at most 60 s).
    std::vector<std::string> arguments(const std::string& program) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::optional<std::vector<std::string>> lines;
        while (!(lines = m_desktop.take(program)) && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return lines.value_or(std::vector<std::string>());
    }

    void addPhoto(const std::string& filename) {
        ASSERT_TRUE(writer().execute(
            "INSERT INTO photos (id, uuid, node_id, name, location, is_saved, filename) "
            "VALUES (1, 'p1', " +
            std::to_string(m_localNode.value) + ", 'p', 'Local Disk', 1, '" + filename + "');"));
    }

    DesktopStandIn m_desktop{"xdg-open", "editor"};
    TempDir m_files;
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
    options.customEditor = m_desktop.program("editor").c_str();
    actions.photoEdit();
    EXPECT_THAT(arguments("editor"), ElementsAre(file));
}

// An editor that cannot start says so in a box naming the editor and the photo; "Use Custom Editor"
// without a program (an older options file) opens the photo with the default program instead.
TEST_F(DesktopCommandsTest, AnEditorThatCannotStartSaysSoAndAnEmptyOneUsesTheDefault) {
    const std::string file = m_files.file("photo.jpg");
    ASSERT_TRUE(m_files.write("photo.jpg", "jpeg"));
    addPhoto(file);
    Actions actions;
    actions.selectPhoto(PhotoId(1));
    Options& options = AppContext().options();
    options.useCustomEditor = true;
    options.customEditor = m_files.file("no-such-editor").c_str();
    {
        ModalAnswerer answer;
        answer.button("OK");
        actions.photoEdit();
        EXPECT_EQ(answer.pending(), 0) << "no box said the editor did not start";
        EXPECT_TRUE(answer.errors().empty());
        ASSERT_EQ(answer.answeredTexts().size(), 1u);
        EXPECT_TRUE(answer.answeredTexts()[0].contains("could not be started")) << answer.answeredTexts()[0].toStdString();
        EXPECT_TRUE(answer.answeredTexts()[0].contains(QString::fromStdString(file)));
    }
    options.customEditor = "";
    actions.photoEdit();
    EXPECT_THAT(arguments("xdg-open"), ElementsAre(file));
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
