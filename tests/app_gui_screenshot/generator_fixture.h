#pragma once
// The screenshot generator's engine tests: the main window's fixture (started application, a real
// main window on the virtual display, one test per process) with a generator whose clock and
// timers the test drives by hand, and an output folder of the test's.

#include "mainwindow_fixture.h"

#include "qm/app/screenshot/screenshot_generator.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

#include <QImage>
#include <QString>

#include <functional>
#include <string>
#include <vector>

namespace qm::test {

// A step of the queue with its name and action (and cleanup); the caller may set the rest.
ScreenshotGenerator::Step make_step(const char* name, std::function<void()> action,
                                    std::function<void()> cleanup = {});

class GeneratorTest : public MainWindowTest {
protected:
    void SetUp() override;

    // A generator on the shown main window with hand-fired timers and the test's clock (m_now). Its
    // demo data file is `dataPath` (empty: one that does not exist).
    ScreenshotGenerator* makeGenerator(const std::string& outputDir, const std::string& dataPath = {},
                                       const QString& identifier = {});
    // Fires the generator's timers until none is left or `limit` were fired; their delays in order.
    std::vector<int> fireAll(ScreenshotGenerator* generator, int limit = 100);
    // The output folder's file names, sorted.
    std::vector<std::string> outputFiles() const;

    TempDir m_out;
    qint64 m_now = 1700000000000;
};

} // namespace qm::test
