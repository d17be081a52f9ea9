// The application style: Fusion and the palette once per process, the style sheet's sources, and
// the built-in sheet (its images compiled in, parsed without complaint, styling the docking layer).

#include "qm/app/gui/gui_style.h"

#include "qm/app/gui/dock/dock_manager.h"
#include "qm/app/gui/dock/dock_widget.h"
#include "qm/app/productinfo.h"
#include "qm/core/log.h"
#include "qm/core/context.h"
#include "support/childprocess.h"
#include "support/core_fixture.h"
#include "support/gui/gui_session.h"
#include "support/gui/model_signals.h"
#include "support/logcapture.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSpinBox>
#include <QStyle>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

#include <gmock/gmock.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <string>

#include <unistd.h>

namespace qm::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

QString builtin_sheet() {
    return QString::fromUtf8(string_cstr(PRODUCTINFO_Orvanta.style_sheet));
}

// The started application with the product's own record, which holds the built-in sheet.
class StyleTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        productinfo_set(&PRODUCTINFO_Orvanta);
    }
};

// Fusion and the palette are set once per process, so the check runs in a process of its own: it
// holds whatever this process ran before it, and on every repeat.
constexpr const char* FUSION_ChildEnv = "QM_STYLE_FUSION_CHILD";

// The started application in a process of its own, run by the test below.
class StyleFusionChild : public StyleTest {
protected:
    // In an ordinary run the variable is unset: GTEST_SKIP returns from here before the
    // application is started, and GoogleTest then leaves the test body out.
    void SetUp() override {
        if (!std::getenv(FUSION_ChildEnv))
            GTEST_SKIP() << "the child part of the once-per-process style test";
        StyleTest::SetUp();
    }
    // GoogleTest calls TearDown even after SetUp skipped, so the same variable is checked again;
    // otherwise the base would take down an application it never started.
    void TearDown() override {
        if (std::getenv(FUSION_ChildEnv)) StyleTest::TearDown();
    }
};

// The only test of its process that sets the style.
TEST_F(StyleFusionChild, SetsTheStyleOnceAndKeepsAnotherPalette) {
    // This first call spends the process's one setting of style and palette; style_apply further
    // down must therefore leave a palette changed in between alone.
    style_apply_fusion();
    EXPECT_EQ(QApplication::style()->name().toLower(), "fusion");
    const QColor link(180, 180, 255);
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const QPalette palette = QApplication::palette();
        EXPECT_EQ(palette.color(group, QPalette::Link), link) << group;
        EXPECT_EQ(palette.color(group, QPalette::LinkVisited), link) << group;
        // QPalette::color reads the colour of a brush of any style, so a NoBrush with the right
        // colour would pass the two checks above and still draw nothing.
        EXPECT_EQ(palette.brush(group, QPalette::Link).style(), Qt::SolidPattern) << group;
    }
    EXPECT_EQ(QApplication::palette().color(QPalette::Disabled, QPalette::Light), QColor(0, 0, 0, 0));
    // The other groups keep Fusion's Light.
    EXPECT_NE(QApplication::palette().color(QPalette::Active, QPalette::Light).alpha(), 0);
    // A rich-text label's link shows in that colour.
    QLabel label;
    // The label is never shown, and showing is what normally polishes a widget, so it is done by
    // hand before its palette is read.
    label.ensurePolished();
    EXPECT_EQ(label.palette().color(QPalette::Active, QPalette::Link), link);

    // Other code changes the palette; the whole style applied again keeps it.
    QPalette own = QApplication::palette();
    own.setColor(QPalette::All, QPalette::Link, QColor(255, 0, 0));
    QApplication::setPalette(own);
    LogCapture log(LOGCATEGORY_App);
    style_apply();
    EXPECT_EQ(QApplication::palette().color(QPalette::Active, QPalette::Link), QColor(255, 0, 0));
    EXPECT_EQ(qApp->styleSheet(), builtin_sheet()) << "the style sheet is set at every call";
    EXPECT_EQ(log.count(LOGLEVEL_Info, "loading default stylesheet"), 1U) << log.text();
}

TEST_F(StyleTest, FusionAndTheThreeBrushesAreSetOncePerProcess) {
    // readlink writes no terminating zero. The buffer starts zeroed and one byte is held back, and
    // the length n is used where the path becomes a string.
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0) << "this program's path";
    ScopedEnv child(FUSION_ChildEnv, std::string("1"));
    const ChildResult run =
        run_child({std::string(self, size_t(n)),
                   "--gtest_filter=StyleFusionChild.SetsTheStyleOnceAndKeepsAnotherPalette"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // Status 0 alone proves little: a child that skipped its test also exits with 0, but then
    // GoogleTest reports 0 passed tests, not 1.
    EXPECT_THAT(run.out, HasSubstr("[  PASSED  ] 1 test")) << run.out;
}

TEST_F(StyleTest, TheStyleSheetComesFromTheDataFolderElseTheBuiltInText) {
    const std::string path = dataFolder() + "/qtstyle.qss";
    enum Kind { File, Folder, Nothing };
    // An existing file counts as the user's sheet even when it is empty, and then gives an empty
    // sheet instead of falling back. A folder with the sheet's name is treated like no sheet.
    const struct {
        const char* name;
        Kind kind;
        std::string content;
        bool custom;
    } cases[] = {
        {"a sheet of the user's", File, "QLabel { color: rgb(1,2,3); } /* Grüße */\n", true},
        {"an empty sheet of the user's", File, "", true},
        {"a folder of that name", Folder, "", false},
        {"no sheet", Nothing, "", false},
    };
    for (const auto& c : cases) {
        // The previous case may have left a file or a folder at the path; the first call removes a
        // folder, the second a file.
        QDir(QString::fromStdString(path)).removeRecursively();
        QFile::remove(QString::fromStdString(path));
        // Binary mode keeps the bytes as given, and the temporary stream closes at the end of the
        // statement, so the content is on disk before the sheet is loaded.
        if (c.kind == File) std::ofstream(path, std::ios::binary) << c.content;
        if (c.kind == Folder) {
            ASSERT_TRUE(QDir().mkpath(QString::fromStdString(path)));
        }

        LogCapture app(LOGCATEGORY_App);
        const QString sheet = style_load_stylesheet();
        const std::string text = app.text();
        if (c.custom) {
            EXPECT_EQ(sheet, QString::fromUtf8(c.content.c_str())) << c.name;
            // The custom sheet is logged with its path, a line break and its whole content; for
            // the empty file the expected text simply ends after the line break.
            EXPECT_THAT(text, HasSubstr("using custom stylesheet: " + path + "\n" + c.content)) << c.name;
            EXPECT_EQ(app.count(LOGLEVEL_Info, "loading stylesheet: " + path), 1U) << c.name << "\n" << text;
            EXPECT_THAT(text, Not(HasSubstr("loading default stylesheet"))) << c.name;
        } else {
            EXPECT_EQ(sheet, builtin_sheet()) << c.name;
            EXPECT_EQ(app.count(LOGLEVEL_Info, "loading default stylesheet"), 1U) << c.name << "\n" << text;
            EXPECT_THAT(text, Not(HasSubstr("using custom stylesheet"))) << c.name;
            EXPECT_THAT(text, Not(HasSubstr("loading stylesheet:"))) << c.name;
        }
        for (const LogCapture::Line& line : app.lines())
            EXPECT_NE(line.level, "Error") << c.name << ": " << line.category << " " << line.message;
    }
}

// The resources folder is found from the program's own path (<prefix>/bin/<program> reads
// <prefix>/share/orvanta6), so a sheet there is seen only by a copy of this program placed in a
// prefix of its own. That copy runs StyleSheetChild, which prints what it loads.
constexpr const char* CHILD_Env = "QM_STYLE_SHEET_CHILD";

TEST(StyleSheetChild, PrintsTheSheetItLoads) {
    if (!std::getenv(CHILD_Env))
        GTEST_SKIP() << "the child part of the resources folder test, as a program of its own";
    // A plain TEST has no fixture, so the child starts and ends the core itself. The name Orvanta
    // 6 also names the data folder, which the parent creates under the data home; the two must
    // stay equal.
    context_init();
    context_setup(string_make("Orvanta 6"), string_make("v6.7"), 0);
    const QString sheet = style_load_stylesheet();
    {
        ConsoleScope console;
        // The markers let the parent match the exact sheet text, including its start and end,
        // among the log lines in the same output.
        std::cout << "<<sheet:" << sheet.toStdString() << ">>" << std::endl;
    }
    context_term();
}

// A prefix beside this program (same file system, so the program is linked in, not copied).
class ProgramPrefix {
public:
    // On failure the constructor returns early or clears m_program; an empty program() is the sign
    // of failure the caller has to check.
    ProgramPrefix() {
        char self[4096] = {};
        const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (n <= 0) return;
        const QString exe = QString::fromLocal8Bit(self, int(n));
        const QFileInfo info(exe);
        std::string folder = (info.absolutePath() + QStringLiteral("/qm-style-XXXXXX")).toStdString();
        if (!mkdtemp(folder.data())) return;
        // Set only once the folder exists, so the destructor removes nothing this object did not
        // create.
        m_path = QString::fromStdString(folder);
        QDir().mkpath(m_path + QStringLiteral("/bin"));
        m_program = m_path + QStringLiteral("/bin/") + info.fileName();
        // A hard link gives the program a real path inside the prefix; through a symbolic link
        // /proc/self/exe would name the original file, and the resources folder would be sought
        // beside that one. Where linking fails the file is copied, and where both fail the name is
        // emptied.
        if (link(self, m_program.toLocal8Bit().constData()) != 0 && !QFile::copy(exe, m_program))
            m_program.clear();
        QFile::setPermissions(m_program, QFile::permissions(exe));
    }
    ~ProgramPrefix() {
        // An empty QDir path means the current folder, so without this check a failed constructor
        // would end in deleting the working folder.
        if (!m_path.isEmpty()) QDir(m_path).removeRecursively();
    }
    const QString& path() const { return m_path; }
    const QString& program() const { return m_program; }

private:
    QString m_path;
    QString m_program;
};

// Two runs of the same child: first with a sheet in the resources folder alone, then with one in
// the data folder as well. Different colours tell which sheet was loaded.
TEST(StyleSheetSources, TheResourcesFolderSheetCountsUnlessTheDataFolderHasOne) {
    ProgramPrefix prefix;
    ASSERT_FALSE(prefix.program().isEmpty()) << "could not place the program in a prefix";
    const std::string bundleSheet = "QLabel { color: rgb(4,5,6); }";
    const std::string bundlePath = prefix.path().toStdString() + "/share/orvanta6/qtstyle.qss";
    ASSERT_TRUE(QDir().mkpath(prefix.path() + QStringLiteral("/share/orvanta6")));
    std::ofstream(bundlePath) << bundleSheet;
    // The child inherits this home, so it finds no sheet in the data folder until the test creates
    // one before the second run.
    TempHome home;
    const std::string dataFolder = home.dataHome() + "/Orvanta 6";
    ScopedEnv child(CHILD_Env, std::string("1"));
    const std::vector<std::string> argv = {prefix.program().toStdString(),
                                           "--gtest_filter=StyleSheetChild.PrintsTheSheetItLoads"};

    const ChildResult bundle = run_child(argv);
    ASSERT_EQ(bundle.status, 0) << bundle.out << bundle.err;
    EXPECT_THAT(bundle.out, HasSubstr("<<sheet:" + bundleSheet + ">>"));
    EXPECT_THAT(bundle.out, HasSubstr("loading stylesheet: " + bundlePath));
    EXPECT_THAT(bundle.out, Not(HasSubstr("using custom stylesheet")));
    EXPECT_THAT(bundle.out, Not(HasSubstr("loading default stylesheet")));

    const std::string userSheet = "QLabel { color: rgb(7,8,9); }";
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dataFolder)));
    std::ofstream(dataFolder + "/qtstyle.qss") << userSheet;
    const ChildResult user = run_child(argv);
    ASSERT_EQ(user.status, 0) << user.out << user.err;
    EXPECT_THAT(user.out, HasSubstr("<<sheet:" + userSheet + ">>"));
    EXPECT_THAT(user.out, HasSubstr("using custom stylesheet: " + dataFolder + "/qtstyle.qss\n" + userSheet));
    EXPECT_THAT(user.out, HasSubstr("loading stylesheet: " + dataFolder + "/qtstyle.qss"));
    EXPECT_THAT(user.out, Not(HasSubstr(bundlePath)));
}

TEST_F(StyleTest, EveryImageOfTheBuiltInSheetIsCompiledIn) {
    const QString sheet = builtin_sheet();
    std::set<std::string> images;
    // Captures what stands between url( and the next closing bracket; the trim below allows for
    // spaces inside.
    const QRegularExpression url(QStringLiteral("url\\(([^)]*)\\)"));
    for (auto it = url.globalMatch(sheet); it.hasNext();) {
        const QString image = it.next().captured(1).trimmed();
        images.insert(image.toStdString());
        EXPECT_TRUE(QFile::exists(image)) << image.toStdString();
        // A file can be compiled in and still not draw, for instance when no plugin reads SVG, so
        // a null pixmap is checked for as well.
        EXPECT_FALSE(QIcon(image).pixmap(16, 16).isNull()) << image.toStdString() << " draws";
    }
    // These names guard the loop above, which would pass without checking anything if the pattern
    // matched nothing.
    for (const char* named :
         {":/icons/v5/checkbox_enabled.svg", ":/icons/v5/radiobutton_enabled.svg", ":/icons/v5/dock_menu.svg",
          ":/icons/v5/dock_close.svg", ":/icons/v5/dock_detach.svg"})
        EXPECT_EQ(images.count(named), 1U) << named;
}

// Icons made separately from one file have different cache keys, so their pixels are compared, in
// one common format and size.
QImage icon_image(const QIcon& icon) {
    return icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32);
}

TEST_F(StyleTest, TheBuiltInSheetParsesAndStylesTheDockingLayer) {
    QtMessageCapture messages;
    qApp->setStyleSheet(builtin_sheet());

    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* manager = new DockManager(&window);
    layout->addWidget(manager);
    // For the first dock the area list is empty and value(0) gives null; the second dock is placed
    // relative to the first one's area.
    for (const char* title : {"Cameras", "Photos"}) {
        DockWidget* dock = manager->createDockWidget(QString::fromLatin1(title));
        ASSERT_NE(dock, nullptr);
        dock->setWidget(new QLabel(QString::fromLatin1(title)));
        manager->addDockWidget(LeftDockWidgetArea, dock, manager->dockAreas().value(0));
    }
    // One widget of every kind the sheet styles.
    auto* checked = new QCheckBox(QStringLiteral("check"));
    checked->setChecked(true);
    auto* radio = new QRadioButton(QStringLiteral("radio"));
    radio->setChecked(true);
    auto* group = new QGroupBox(QStringLiteral("group"));
    group->setCheckable(true);
    auto* tabs = new QTabWidget;
    tabs->addTab(new QLabel(QStringLiteral("tab")), QStringLiteral("tab"));
    auto* grid = new QToolButton;
    grid->setObjectName(QStringLiteral("buttonGrid"));
    for (QWidget* widget :
         std::initializer_list<QWidget*>{checked, radio, group, tabs, grid, new QPushButton("push"),
                                         new QComboBox, new QSpinBox, new QScrollBar, new QTableView})
        layout->addWidget(widget);
    window.resize(800, 600);
    window.show();
    // Showing polishes only visible widgets; polishing the rest by hand applies the sheet to
    // hidden ones too.
    for (QWidget* widget : window.findChildren<QWidget*>())
        widget->ensurePolished();
    QApplication::processEvents();
    window.grab(); // paints every rule once

    for (const std::string& message : messages.messages())
        EXPECT_THAT(message, Not(HasSubstr("Could not parse")));

    const struct {
        const char* button;
        const char* image;
    } buttons[] = {
        {"tabsMenuButton", ":/icons/v5/dock_menu.svg"},
        {"dockAreaCloseButton", ":/icons/v5/dock_close.svg"},
        {"detachGroupButton", ":/icons/v5/dock_detach.svg"},
    };
    for (const auto& b : buttons) {
        const QList<QToolButton*> found = manager->findChildren<QToolButton*>(QString::fromLatin1(b.button));
        ASSERT_FALSE(found.isEmpty()) << b.button;
        for (QToolButton* button : found) {
            EXPECT_EQ(button->iconSize(), QSize(16, 16)) << b.button;
            EXPECT_EQ(icon_image(button->icon()), icon_image(QIcon(QString::fromLatin1(b.image))))
                << b.button;
        }
    }
    for (QAbstractButton* close : manager->findChildren<QAbstractButton*>(QStringLiteral("tabCloseButton")))
        EXPECT_EQ(icon_image(close->icon()), icon_image(QIcon(QStringLiteral(":/icons/v5/dock_close.svg"))));

    const QList<QWidget*> areas = manager->findChildren<QWidget*>(QStringLiteral("dockArea"));
    ASSERT_FALSE(areas.isEmpty());
    for (QWidget* area : areas)
        EXPECT_EQ(area->palette().color(area->backgroundRole()), QColor(120, 120, 120));

    // The capture does see Qt's complaint about a sheet it cannot parse.
    qApp->setStyleSheet(QStringLiteral("QWidget { color: rgb(1,2,3); } QLabel { color: "));
    QLabel probe(QStringLiteral("probe"));
    // Polishing makes Qt apply the sheet to the probe, so the complaint has been made before the
    // messages are read.
    probe.ensurePolished();
    bool complained = false;
    for (const std::string& message : messages.messages())
        complained = complained || message.find("Could not parse") != std::string::npos;
    EXPECT_TRUE(complained);
    // The sheet belongs to the application, not to this window, and the broken one would otherwise
    // reach later tests of the process.
    qApp->setStyleSheet(QString());
}

} // namespace
} // namespace qm::test
