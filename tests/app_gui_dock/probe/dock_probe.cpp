// The docking probe: a program of its own for what one test process cannot do.
//   dock_probe save <ini> <description>   builds the default layout, rearranges it, writes the
//                                         docking state and a perspective "Work" into the INI file
//                                         and the arrangement description into <description>
//   dock_probe load <ini> <description>   builds the default layout, restores the state from the
//                                         INI file before showing it and writes the description;
//                                         then opens "Default" and "Work" and appends the
//                                         description again after a line "--"
//   dock_probe picture <png> <description> builds the default layout in a window, shows it, saves
//                                         its picture and writes the description, then one line
//                                         "tab bar <area>: height <pixels>" per shown title bar
// Qt's own arguments (-platform offscreen, -platform xcb) come first. Exit status 0 on success; a
// failing step prints "probe: <what>" on standard error and exits with 1.

#include "dock_layout.h"

#include "qm/core/context.h"

#include <QApplication>
#include <QTabBar>
#include <QFile>
#include <QPixmap>
#include <QSettings>

#include <cstdio>

// Under AddressSanitizer: the system libraries the xcb platform loads keep a few blocks until the
// process ends.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\nleak:libfontconfig.so\n";
}

namespace {

int fail(const char* what) {
    std::fprintf(stderr, "probe: %s\n", what);
    return 1;
}

bool write_text(const char* path, const std::string& text) {
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    return file.write(text.data(), qint64(text.size())) == qint64(text.size());
}

void rearrange(qm::DockManager& manager) {
    auto dock = [&](const char* title) { return manager.findDockWidget(QString::fromUtf8(title)); };
    dock("Log")->toggleView(true);
    manager.addDockWidget(qm::RightDockWidgetArea, dock("Barcodes"), manager.centralArea());
    dock("Session")->toggleView(true);
    dock("Session")->setFloating();
    dock("Photos")->toggleView(false);
    dock("Cameras")->raise();
    qm::DockAreaWidget* left = dock("Camera Controls")->dockAreaWidget();
    manager.setSplitterSizes(left, {300, manager.width() - 300});
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QStringList args = QApplication::arguments();
    if (args.size() != 4) return fail("usage: dock_probe save|load|picture <file> <description>");
    qm::context_init();
    qm::test::apply_application_dock_config();
    const QString mode = args[1];
    const QByteArray file = args[2].toLocal8Bit();
    const QByteArray description = args[3].toLocal8Bit();
    int status = 0;
    {
        qm::DockManager manager;
        manager.resize(1200, 800);
        qm::test::build_default_layout(manager, false);
        // As the main window does: perspectives loaded, the default layout kept as "Default" and the
        // saved state restored before the window first shows.
        bool restored = false;
        if (mode == QLatin1String("load")) {
            QSettings settings(QString::fromLocal8Bit(file), QSettings::IniFormat);
            manager.loadPerspectives(settings);
            manager.addPerspective(QStringLiteral("Default"));
            restored = manager.restoreState(
                settings.value(QStringLiteral("mainWindow/DockingState")).toByteArray(), 0);
        }
        manager.show();
        qm::test::settle();
        if (mode == QLatin1String("save")) {
            rearrange(manager);
            qm::test::settle();
            manager.addPerspective(QStringLiteral("Work"));
            QSettings settings(QString::fromLocal8Bit(file), QSettings::IniFormat);
            settings.setValue(QStringLiteral("mainWindow/DockingState"), manager.saveState(0));
            manager.savePerspectives(settings);
            settings.sync();
            if (settings.status() != QSettings::NoError) status = fail("settings not written");
            if (!write_text(description, qm::test::describe_arrangement(manager)))
                status = fail("description");
        } else if (mode == QLatin1String("load")) {
            if (!restored) status = fail("state not restored");
            std::string text = qm::test::describe_arrangement(manager);
            if (!manager.openPerspective(QStringLiteral("Default"))) status = fail("default not opened");
            qm::test::settle();
            if (!manager.openPerspective(QStringLiteral("Work"))) status = fail("perspective not opened");
            qm::test::settle();
            text += "--\n" + qm::test::describe_arrangement(manager);
            if (!write_text(description, text)) status = fail("description");
        } else if (mode == QLatin1String("picture")) {
            QPixmap picture = manager.grab();
            if (picture.isNull() || !picture.save(QString::fromLocal8Bit(file), "PNG"))
                status = fail("picture");
            // The height each shown tab bar was laid out with on this display.
            std::string text = qm::test::describe_arrangement(manager);
            for (qm::DockAreaWidget* area : manager.dockAreas()) {
                if (!area->titleBar()->isVisible()) continue;
                text += "tab bar " + area->dockWidget(0)->title().toStdString() + ": height " +
                        std::to_string(area->tabBar()->height()) + "\n";
            }
            if (!write_text(description, text)) status = fail("description");
        } else {
            status = fail("unknown mode");
        }
    }
    qm::context_term();
    return status;
}
