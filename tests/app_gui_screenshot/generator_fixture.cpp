/*
 * Puts the generator under the test's control: SetUp shows the main window, then makeGenerator
 * creates a generator over it whose time comes from m_now and whose timers fire only by hand. A
 * test moves m_now, fires timers singly or through fireAll, and reads the pictures' names from
 * outputFiles.
 */
#include "generator_fixture.h"

#include "dock_layout.h"
#include "support/gui/mesa_leaks.h"

#include <algorithm>
#include <filesystem>

namespace qm::test {

ScreenshotGenerator::Step make_step(const char* name, std::function<void()> action,
                                    std::function<void()> cleanup) {
    ScreenshotGenerator::Step step;
    step.name = name;
    step.action = std::move(action);
    step.cleanup = std::move(cleanup);
    return step;
}

void GeneratorTest::SetUp() {
    MainWindowTest::SetUp();
    if (m_noDisplay) return;
    makeWindow()->show();
    settle();
}

ScreenshotGenerator* GeneratorTest::makeGenerator(const std::string& outputDir, const std::string& dataPath,
                                                  const QString& identifier) {
    ScreenshotGenerator::Seams seams;
    // The lambda reads m_now at each call, so later changes count, and the generator must not
    // outlive the fixture.
    seams.clock = [this] { return m_now; };
    seams.manualTimers = true;
    seams.productIdentifier = identifier;
    seams.dataPath =
        QString::fromStdString(dataPath.empty() ? m_out.path() + "/../no-such-data.sql" : dataPath);
    return new ScreenshotGenerator(window(), outputDir.c_str(), seams);
}

std::vector<int> GeneratorTest::fireAll(ScreenshotGenerator* generator, int limit) {
    std::vector<int> delays;
    for (int i = 0; i < limit; ++i) {
        // A negative delay means no timer is left; the limit ends a run whose timers keep starting
        // new ones.
        const int delay = generator->fireNextTimer();
        if (delay < 0) break;
        delays.push_back(delay);
    }
    return delays;
}

std::vector<std::string> GeneratorTest::outputFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_out.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace qm::test
