// The conversions to and from Qt, the compiled-in icons, the plug-in path and the desktop calls
// (with a fake xdg-open, gio and editor first on PATH that record the arguments they were given).

#include "qm/app/app_resources.h"

#include "qm/core/context.h"
#include "qm/core/log.h"
#include "support/core_fixture.h"
#include "support/logcapture.h"
#include "support/tempdir.h"
#include "support/filetext.h"

#include <QDir>
#include <QFile>
#include <QBuffer>
#include <QByteArray>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QPainter>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qm::test {
namespace {

// One offscreen GUI application for the whole test program (Qt allows one per process).
QGuiApplication& gui_app() {
    // QGuiApplication keeps a reference to argc and uses argv for as long as it lives, so all
    // three are static. The name is a writable array because argv holds plain char pointers.
    static int argc = 1;
    static char name[] = "qm_tests_app_res";
    static char* argv[] = {name, nullptr};
    // The lambda runs on the first call only; each later call gets the same object back. It stays
    // allocated until the process ends, so tests can ask for it in any order.
    static QGuiApplication* app = [] {
        // The platform and the plug-in path are set before the constructor, because Qt picks and
        // loads its platform plug-in there. Offscreen needs no display, and the 1 overrides a
        // value already in the environment.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        set_plugin_path();
        return new QGuiApplication(argc, argv);
    }();
    return *app;
}

using ResourcesTest = CoreTest;

TEST_F(ResourcesTest, ConversionsRoundTrip) {
    // With 8 bits per channel, 0.5 would come back as 128/255 = 0.50196, about 0.002 off, so the
    // tolerance of 1e-4 demands finer storage than that on the way through QColor.
    const colour_t orange{1.0f, 0.5f, 0.0f, 1.0f};
    const colour_t back = colour_from_qcolor(qcolor_from_colour(orange));
    EXPECT_NEAR(back.red, 1.0f, 1e-4);
    EXPECT_NEAR(back.green, 0.5f, 1e-4);
    EXPECT_NEAR(back.blue, 0.0f, 1e-4);
    EXPECT_NEAR(back.alpha, 1.0f, 1e-4);

    struct Case {
        const char* in;
        const char* out;
    };
    // Only a path that begins with a colon gets "icons" put in front. A plain theme name, an empty
    // string and a colon further along ("é:") come back unchanged.
    const Case iconPaths[] = {{":/x.svg", "icons:/x.svg"}, {"Grid", "Grid"}, {"", ""}, {"é:", "é:"}};
    for (const Case& c : iconPaths)
        EXPECT_EQ(resource_icon_path(c.in), QString::fromUtf8(c.out)) << c.in;
    EXPECT_TRUE(resource_icon_path(nullptr).isEmpty());

    // The camera sign takes four bytes in UTF-8 and two units in UTF-16, so a conversion that
    // works unit by unit would break it. The empty text checks that nothing comes back as nothing.
    const char* texts[] = {"", "plain", "é", "Grüße 📷 photo", "a\tb"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        String in(text);
        const QString q = to_qstring(in);
        EXPECT_EQ(q, QString::fromUtf8(text));
        String out;
        from_qstring(q, out);
        EXPECT_TRUE(string_eq(in, out));
    }

    folder_t folder;
    folder_init(folder);
    // The folder loses its closing slash on the way in, so the text that comes back is one
    // character shorter than the one given.
    folder_from_qstring(QStringLiteral("/tmp/My Photos/é 📷/"), folder);
    EXPECT_EQ(folder_to_qstring(folder), QString::fromUtf8("/tmp/My Photos/é 📷"));
    folder_term(folder);

    filepath_t path;
    filepath_init(path);
    filepath_from_qstring(QString::fromUtf8("/tmp/My Photos/é 📷.jpg"), path);
    EXPECT_EQ(filepath_to_qstring(path), QString::fromUtf8("/tmp/My Photos/é 📷.jpg"));
    // The extension is held with its dot, so code that compares it has to write ".jpg" and not
    // "jpg".
    EXPECT_EQ(std::string(string_cstr(path.ext)), ".jpg");
    filepath_term(path);
}

TEST_F(ResourcesTest, RegisteredResourcesHoldEveryIconAndTheLogos) {
    // Paths that start with ":/" are looked up among the registered resources, so this comes
    // before the first lookup.
    resources_register();
    for (u32 slot = 0; slot < RESOURCES_SlotCount; ++slot)
        EXPECT_TRUE(QFile::exists(QString::fromLatin1(Resources::slotFile(slot))))
            << Resources::slotFile(slot);
    EXPECT_TRUE(QFile::exists(QStringLiteral(":/logo/orvanta6_icon.svg")));
    EXPECT_TRUE(QFile::exists(QStringLiteral(":/logo/orvanta6_logo.svg")));
    // One past the last slot gives null instead of reading beyond the table, so a caller may use
    // null as its end mark.
    EXPECT_EQ(Resources::slotFile(RESOURCES_SlotCount), nullptr);
    // This pins the number of icon files. Adding or removing one means changing the 43 here and
    // the one in EveryIconOfTheSetDrawsItsOwnShape.
    EXPECT_EQ(QDir(QStringLiteral(":/icons/v4")).entryList().size(), 43);
}

// The pixels an icon covers when drawn at 32 x 32 (alpha at least half): its outline.
QImage icon_shape(QImageReader& reader) {
    // The size is set before reading, so an SVG is rendered at 32 x 32 instead of being drawn
    // small and enlarged. The reader is used up by this, so each call needs a fresh one.
    reader.setScaledSize(QSize(32, 32));
    // An image that cannot be read is null, with width and height 0. The loops then do nothing and
    // the shape stays black.
    const QImage image = reader.read().convertToFormat(QImage::Format_ARGB32);
    QImage shape(32, 32, QImage::Format_Grayscale8);
    shape.fill(0);
    for (int y = 0; y < image.height() && y < 32; ++y)
        for (int x = 0; x < image.width() && x < 32; ++x)
            if (qAlpha(image.pixel(x, y)) >= 128) shape.setPixel(x, y, qRgb(255, 255, 255));
    return shape;
}

// What an icon draws whatever its colours: the pixels (at 32 x 32) where the cover or, over mid
// grey, the brightness steps to the right or downwards: the lines between its parts.
QImage icon_drawing(const QImage& colours) {
    // Parts of an icon may be see-through, so brightness is judged after painting it on opaque mid
    // grey, where both darker and lighter parts stand out.
    QImage over(32, 32, QImage::Format_ARGB32);
    over.fill(QColor(128, 128, 128));
    {
        // The inner block ends the painter before the pixels of the image it paints on are read
        // below.
        QPainter painter(&over);
        painter.drawImage(0, 0, colours);
    }
    // A neighbour beyond the right or bottom edge counts as no step. Inside, alpha 0 beside 255 is
    // a step of 255 and counts; two opaque greys of 128 and 136 differ by 8 and do not, while 128
    // and 148 do.
    const auto steps = [&](int x, int y, int nx, int ny) {
        if (nx >= 32 || ny >= 32) return false;
        return std::abs(qAlpha(colours.pixel(x, y)) - qAlpha(colours.pixel(nx, ny))) > 64 ||
               std::abs(qGray(over.pixel(x, y)) - qGray(over.pixel(nx, ny))) > 12;
    };
    QImage drawing(32, 32, QImage::Format_Grayscale8);
    drawing.fill(0);
    // Looking only right and down visits each pair of neighbours once. The mark falls on the left
    // or upper pixel of the pair, so a line is one pixel wide and not two.
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            if (steps(x, y, x + 1, y) || steps(x, y, x, y + 1)) drawing.setPixel(x, y, qRgb(255, 255, 255));
    return drawing;
}

// Both images have to be 32 x 32, since the loops use that size without asking the images.
int differing_pixels(const QImage& a, const QImage& b) {
    int count = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            if (a.pixel(x, y) != b.pixel(x, y)) ++count;
    return count;
}

// Two icons whose drawings (or outlines) differ in fewer than this many pixels draw one thing.
constexpr int kSameDrawing = 16;

// One icon in the forms the tests compare: the outline is held against the blank tile, the colours
// tell status lights apart, and the drawing is used for the other pairs.
struct DrawnIcon {
    QString name;
    QImage shape;
    QImage colours;
    QImage drawing;
};

// The resources have to be registered before this is called, or the folder lists no files. An icon
// that cannot be read is reported but still gets its entry, so the count matches the number of
// files.
std::vector<DrawnIcon> draw_icon_set() {
    std::vector<DrawnIcon> icons;
    const QDir dir(QStringLiteral(":/icons/v4"));
    // Sorting by name gives the pairs the same order in every run, which keeps failure messages
    // comparable.
    for (const QString& name : dir.entryList(QDir::Files, QDir::Name)) {
        // Reading moves a reader through its file, so the outline and the coloured image each get
        // a reader of their own.
        QImageReader shapeReader(dir.filePath(name));
        QImageReader colourReader(dir.filePath(name));
        colourReader.setScaledSize(QSize(32, 32));
        const QImage colours = colourReader.read().convertToFormat(QImage::Format_ARGB32);
        EXPECT_FALSE(colours.isNull()) << name.toStdString() << " draws nothing";
        icons.push_back({name, icon_shape(shapeReader), colours, icon_drawing(colours)});
    }
    return icons;
}

// Each icon stands for its own command or state, so no two share a drawing in other colours; the
// status lights are one disc told apart by colour alone.
TEST_F(ResourcesTest, EveryIconOfTheSetDrawsItsOwnShape) {
    resources_register();
    gui_app();
    const std::vector<DrawnIcon> icons = draw_icon_set();
    // With an empty set the loops below would check nothing and pass, so the count is asserted
    // first.
    ASSERT_EQ(icons.size(), 43u);
    const auto statusLight = [](const QString& name) { return name.startsWith(QStringLiteral("status")); };
    // Starting j at i + 1 takes each pair once and never sets an icon against itself: 43 icons
    // make 43 * 42 / 2 = 903 pairs.
    for (size_t i = 0; i < icons.size(); ++i)
        for (size_t j = i + 1; j < icons.size(); ++j) {
            const DrawnIcon& a = icons[i];
            const DrawnIcon& b = icons[j];
            SCOPED_TRACE(a.name.toStdString() + " / " + b.name.toStdString());
            // The looser rule holds only when both are status lights. A status light beside
            // another kind of icon still has to differ in its drawing.
            if (statusLight(a.name) && statusLight(b.name))
                EXPECT_NE(a.colours, b.colours) << "status lights differ in colour";
            else
                EXPECT_GE(differing_pixels(a.drawing, b.drawing), kSameDrawing) << "two icons draw one thing";
        }
}

// A blank tile (a rounded square with a dot in its middle) says nothing about what an icon does.
TEST_F(ResourcesTest, NoIconIsABlankTile) {
    resources_register();
    gui_app();
    // Only the outline of the tile is used, so its colours do not matter. The 13 x 11 rectangle
    // becomes about 26 x 22 pixels at twice the size, some 570, far above the 100 asked for below.
    QByteArray blank(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" viewBox=\"0 0 16 16\">"
        "<rect x=\"1.5\" y=\"2.5\" width=\"13\" height=\"11\" rx=\"2\" fill=\"#888\" stroke=\"#333\"/>"
        "<circle cx=\"8\" cy=\"8\" r=\"3\" fill=\"#fff\" opacity=\"0.8\"/></svg>");
    // A buffer has no file name to take the type from, so the reader is told "svg". The bytes and
    // the buffer have to outlive the reader.
    QBuffer buffer(&blank);
    QImageReader blankReader(&buffer, "svg");
    const QImage tile = icon_shape(blankReader);
    QImage nothing(32, 32, QImage::Format_Grayscale8);
    nothing.fill(0);
    // If the tile were not drawn, its outline would be empty and nearly every icon would differ
    // from it, so the real check would pass without meaning anything.
    ASSERT_GT(differing_pixels(tile, nothing), 100) << "the tile is drawn";
    for (const DrawnIcon& icon : draw_icon_set())
        EXPECT_GE(differing_pixels(icon.shape, tile), kSameDrawing) << icon.name.toStdString();
}

TEST_F(ResourcesTest, LoadFillsEverySlotAndClearEmptiesThem) {
    resources_register();
    gui_app();
    Resources resources;
    resources.clear(); // an empty table: nothing happens
    EXPECT_EQ(resources.pixmap(0), nullptr);
    resources.load();
    for (u32 slot = 0; slot < RESOURCES_SlotCount; ++slot) {
        SCOPED_TRACE(Resources::slotFile(slot));
        // These two are assertions because the lines after them dereference the pointers.
        ASSERT_NE(resources.pixmap(slot), nullptr);
        ASSERT_NE(resources.icon(slot), nullptr);
        EXPECT_FALSE(resources.pixmap(slot)->isNull());
        EXPECT_FALSE(resources.icon(slot)->isNull());
        EXPECT_FALSE(resources.icon(slot)->pixmap(16, 16).isNull());
    }
    // A shared file still gives each slot its own pair.
    EXPECT_NE(resources.pixmap(31), resources.pixmap(36));
    EXPECT_NE(resources.icon(41), resources.icon(44));
    EXPECT_EQ(resources.pixmap(RESOURCES_SlotCount), nullptr);
    resources.clear();
    for (u32 slot = 0; slot < RESOURCES_SlotCount; ++slot) {
        EXPECT_EQ(resources.pixmap(slot), nullptr);
        EXPECT_EQ(resources.icon(slot), nullptr);
    }
}

TEST_F(ResourcesTest, PluginPathKeepsQtsOwnFoldersAndAddsOursWhenPresent) {
    const QStringList before = QCoreApplication::libraryPaths();
    // readlink writes no closing zero. The array starts out zeroed and one byte is held back, so
    // the path always ends in a zero.
    char exe[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
    // For a program at /b/bin/t the folder is /b/bin, cdUp makes it /b, and the plug-in folder
    // becomes /b/lib/orvanta6/plugins.
    QDir prefix = QFileInfo(QString::fromUtf8(exe)).absoluteDir();
    prefix.cdUp();
    const QString ours = prefix.absolutePath() + QStringLiteral("/lib/orvanta6/plugins");
    // The folder has to be absent at the start: otherwise the next call could not show that a
    // missing folder is left out, and the clean-up would delete something this test did not make.
    ASSERT_FALSE(QFileInfo::exists(ours));
    set_plugin_path();
    EXPECT_FALSE(QCoreApplication::libraryPaths().contains(ours));
    ASSERT_TRUE(QDir().mkpath(ours));
    set_plugin_path();
    const QStringList after = QCoreApplication::libraryPaths();
    EXPECT_TRUE(after.contains(ours));
    for (const QString& path : before)
        EXPECT_TRUE(after.contains(path)) << path.toStdString();
    // The path and the folder are both taken away again, so later tests see the old search list
    // and the next run finds the folder absent.
    QCoreApplication::removeLibraryPath(ours);
    QDir(prefix.absolutePath() + QStringLiteral("/lib/orvanta6")).removeRecursively();

    // Qt's platform and SVG plug-ins are still found: an offscreen application starts and draws an
    // SVG icon.
    resources_register();
    gui_app();
    EXPECT_EQ(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    EXPECT_FALSE(QPixmap(QStringLiteral(":/logo/orvanta6_icon.svg")).isNull());
}

// ---- desktop calls ----

// The fake programs record their arguments, NUL-separated, in "<record>/<program>.<pid>".
class DesktopTest : public CoreTest {
protected:
    // PATH and the working folder belong to the whole process, so their old values are kept for
    // TearDown. An unset PATH is kept as an empty string.
    void SetUp() override {
        CoreTest::SetUp();
        const char* path = getenv("PATH");
        m_oldPath = path ? path : "";
        char cwd[4096] = {};
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        m_oldCwd = cwd;
        // One script serves all three names and takes its own from $0. It writes "gio.41.part" and
        // then renames it to "gio.41", where 41 is its process number, so recorded() never reads a
        // half-written file and two starts do not overwrite each other. A start without arguments
        // is recorded as one empty argument.
        const std::string script = "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"" + m_record.path() +
                                   "/$(basename \"$0\").$$.part\"\nmv \"" + m_record.path() +
                                   "/$(basename \"$0\").$$.part\" \"" + m_record.path() +
                                   "/$(basename \"$0\").$$\"\n";
        for (const char* name : {"xdg-open", "photo-editor", "gio"}) {
            ASSERT_TRUE(m_bin.write(name, script));
            chmod(m_bin.file(name).c_str(), 0755);
        }
        // The fakes are found first, while the old folders stay behind them because the script
        // itself needs basename and mv.
        setenv("PATH", (m_bin.path() + ":" + m_oldPath).c_str(), 1);
        // No session bus: the file manager is reached through xdg-open.
        setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
        // The tests pass some names relative to this folder.
        ASSERT_EQ(chdir(m_work.path().c_str()), 0);
    }
    // Members are destroyed after TearDown, so the process has already left m_work by the time
    // that object goes away.
    void TearDown() override {
        setenv("PATH", m_oldPath.c_str(), 1);
        EXPECT_EQ(chdir(m_oldCwd.c_str()), 0);
        CoreTest::TearDown();
    }

    // Waits (at most 60 seconds) for the one recording of the program and gives its arguments;
    // removes the recording.
    std::vector<std::string> recorded(const std::string& program) {
        // The programs run detached, so a desktop call may return before its recording exists;
        // hence the wait. A steady clock keeps the limit right even if the system time is changed.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            std::vector<std::string> files;
            if (DIR* dir = opendir(m_record.path().c_str())) {
                while (dirent* entry = readdir(dir)) {
                    const std::string name = entry->d_name;
                    // The dot after the program name keeps a longer name with the same beginning
                    // from matching, and files ending in ".part" are still being written.
                    if (name.rfind(program + ".", 0) == 0 && name.find(".part") == std::string::npos)
                        files.push_back(name);
                }
                closedir(dir);
            }
            if (!files.empty()) {
                // Two recordings mean the program was started twice. That is reported, and the
                // first one listed is still returned.
                EXPECT_EQ(files.size(), 1u);
                const std::string text = read_file(m_record.file(files[0]));
                // Once removed, this recording cannot be mistaken for that of the next call to the
                // same program.
                unlink(m_record.file(files[0]).c_str());
                std::vector<std::string> args;
                size_t start = 0;
                // Each argument ends in a zero byte, so "launch", zero, "/x", zero gives two
                // arguments. Spaces, quotes and line breaks inside an argument survive.
                for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
                    args.push_back(text.substr(start, end - start));
                return args;
            }
            usleep(20000);
        }
        // The failure is recorded without leaving the test. The empty list then also fails the
        // comparison in the caller.
        ADD_FAILURE() << program << " was not started";
        return {};
    }

    // The fakes, their recordings and the files under test have separate folders, so the listing
    // in recorded() meets only recordings.
    TempDir m_bin;
    TempDir m_record;
    TempDir m_work;
    std::string m_oldPath;
    std::string m_oldCwd;
};

TEST_F(DesktopTest, EveryPathArrivesAsOneArgumentWithoutAShell) {
    // Each name would go wrong in its own way if it were handled as shell text, a URL or an
    // option: split at the space, run as a command, cut at "#", or have "%20" turned into a space.
    const char* names[] = {"My Photos/a b.jpg",
                           "it's \"q\".jpg",
                           "$(touch pwned).jpg",
                           "a;b|c&.jpg",
                           "%20#?.jpg",
                           "-n.jpg",
                           "é 📷.jpg"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(m_work.write(name, "jpeg"));
        const std::string absolute = m_work.file(name);
        // This is the parent folder: "My Photos" for the first name and the working folder for the
        // others.
        const std::string folder = absolute.substr(0, absolute.rfind('/'));

        // Relative to the working folder: made absolute, so "-n.jpg" is never an option.
        EXPECT_TRUE(desktop_open_file(string_make(name)));
        // Each recording is taken before the next call, because three of the four calls go to
        // xdg-open and would otherwise be counted together.
        EXPECT_EQ(recorded("xdg-open"), std::vector<std::string>{absolute});

        EXPECT_TRUE(desktop_open_file_with(string_make(absolute.c_str()), string_make("photo-editor")));
        EXPECT_EQ(recorded("photo-editor"), std::vector<std::string>{absolute});

        // With the session bus disabled, revealing a file opens the folder that holds it, so the
        // file name itself is not passed on.
        EXPECT_TRUE(desktop_reveal_file(string_make(absolute.c_str())));
        EXPECT_EQ(recorded("xdg-open"), std::vector<std::string>{folder});

        EXPECT_TRUE(desktop_reveal_folder(string_make(folder.c_str())));
        EXPECT_EQ(recorded("xdg-open"), std::vector<std::string>{folder});
    }
    // A shell that expanded "$(touch pwned)" would leave this file in its working folder, so its
    // absence shows that no expansion took place.
    EXPECT_NE(access(m_work.file("pwned").c_str(), F_OK), 0);
    EXPECT_NE(access(m_bin.file("pwned").c_str(), F_OK), 0);
    // Started detached: no child of ours is left to reap.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    // ECHILD says that there are no children at all, which sets this apart from waitpid failing
    // for another reason.
    EXPECT_EQ(errno, ECHILD);
}

// Photos and their names come from cameras and other nodes: opening one never starts a program,
// whether its name or its content says so. Only the program's own desktop entries are launched.
TEST_F(DesktopTest, OpeningAFileNeverStartsAProgram) {
    // The desktop entry and the shell script below would both create this file if they ran.
    const std::string marker = m_work.file("started");
    const std::string entry =
        "[Desktop Entry]\nType=Application\nName=x\nExec=/bin/sh -c 'touch " + marker + "'\n";
    // The length is given because the bytes contain zeros; without it the string would stop after
    // the first four.
    const std::string jpeg =
        std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
    // The literal is split after \x18 because the "f" of "ftyp" is a hex digit and would be read
    // as part of the escape. The first four bytes hold the size, 0x18 = 24, which is the whole
    // length.
    const std::string mp4 = std::string("\x00\x00\x00\x18"
                                        "ftypmp42\x00\x00\x00\x00mp42isom",
                                        24);
    // A real program from the system is used, and its first bytes are checked so that the case
    // does not quietly turn into an ordinary file.
    const std::string elf = read_file("/bin/true");
    ASSERT_EQ(elf.rfind("\x7F"
                        "ELF",
                        0),
              0u);
    struct Case {
        const char* name;
        std::string bytes;
        bool opened;
    } cases[] = {
        {"IMG_1.jpg", jpeg, true},
        {"clip.mp4", mp4, true},
        {"x.desktop", entry, false},
        {"run.sh", "#!/bin/sh\ntouch " + marker + "\n", false},
        {"app.jar", std::string("PK\x03\x04", 4) + std::string(26, '\0'), false},
        {"IMG_2.jpg", entry, false}, // a desktop entry by its content
        {"IMG_3.jpg", elf, false},   // a program by its content
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(m_work.write(c.name, c.bytes));
        const std::string absolute = m_work.file(c.name);
        // A new capture for each file keeps the count below to that file's own messages.
        LogCapture log(LOGCATEGORY_App);
        EXPECT_EQ(desktop_open_file(string_make(absolute.c_str())), c.opened);
        const std::string refused = "refused to open " + absolute + ": a program or desktop entry";
        EXPECT_EQ(log.count(LOGLEVEL_Error, refused), c.opened ? 0u : 1u) << log.text();
        // Only opened files are waited for: for a refused one, recorded() would wait the full
        // minute and then report a failure.
        if (c.opened) {
            EXPECT_EQ(recorded("xdg-open"), std::vector<std::string>{absolute});
        }
    }

    // The program's own entry (the QR code generator's) is launched as one argument.
    const std::string own = m_work.file("x.desktop");
    // The same x.desktop that was refused as a file is accepted here, so the refusal depends on
    // the call used and not on the entry. The fake gio only records, so the marker stays absent.
    EXPECT_TRUE(desktop_launch_entry(string_make(own.c_str())));
    EXPECT_EQ(recorded("gio"), (std::vector<std::string>{"launch", own})) << "only this launch reached gio";
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a refused file's program ran";
}

TEST_F(DesktopTest, AProgramThatCannotStartIsReported) {
    ASSERT_TRUE(m_work.write("a.jpg", "jpeg"));
    LogCapture log(LOGCATEGORY_App);
    EXPECT_FALSE(desktop_open_file_with(string_make("a.jpg"), string_make("no-such-editor-here")));
    const std::vector<std::string> errors = log.messages(LOGLEVEL_Error);
    ASSERT_EQ(errors.size(), 1u) << log.text();
    // Only the start of the message is compared; the reason after the colon is left open.
    EXPECT_EQ(errors[0].rfind("failed to start no-such-editor-here: ", 0), 0u) << errors[0];
}

TEST_F(DesktopTest, OpeningAnAddressIsLogged) {
    gui_app();
    LogCapture log(LOGCATEGORY_App);
    desktop_open_url("https://example.invalid/docs?a=1 b");
    // The space is expected as it was given, so the log shows the address before any escaping.
    EXPECT_EQ(log.count(LOGLEVEL_Info, "opening URL: https://example.invalid/docs?a=1 b"), 1u) << log.text();
}

} // namespace
} // namespace qm::test
