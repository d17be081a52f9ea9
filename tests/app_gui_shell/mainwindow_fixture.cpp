/*
 * Drives the main window in tests: it answers modal prompts from zero timers, starts the panel
 * bench only where a display is set, and swaps the window that the GUI application knows. SetUp
 * decides whether anything starts and TearDown follows the same flag, so a skipped test has
 * nothing undone. makeWindow and dropWindow keep the application's pointer and the owned window in
 * step. The lookups after them read that window; layoutEntries, formAction and arrangement need
 * one to exist.
 */
#include "mainwindow_fixture.h"

#include "dock_layout.h"
#include "qm/app/app_context.h"
#include "qm/app/gui/dock/dock_manager.h"
#include "qm/app/gui/dock/dock_widget.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/gui_style.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QInputDialog>
#include <QMenu>
#include <QSettings>
#include <QTimer>

#include <cstdlib>

namespace qm::test {

TextAnswer::TextAnswer(const QString& text, bool cancel) : m_text(text), m_cancel(cancel) {
    QTimer::singleShot(0, this, &TextAnswer::look);
}

void TextAnswer::look() {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!dialog) {
        // Not open yet: the dialog's own event loop runs this timer again once it is.
        QTimer::singleShot(0, this, &TextAnswer::look);
        return;
    }
    m_answered = true;
    m_title = dialog->windowTitle();
    m_parent = dialog->parentWidget();
    auto* input = qobject_cast<QInputDialog*>(dialog);
    if (input) {
        m_label = input->labelText();
        m_initial = input->textValue();
        m_items = input->comboBoxItems();
    }
    // A dialog that is no input dialog has nothing to fill in, so it is rejected like a cancelled
    // one; the return keeps input non-null further down.
    if (m_cancel || !input) {
        dialog->reject();
        return;
    }
    if (m_items.isEmpty())
        input->setTextValue(m_text);
    else
        input->findChild<QComboBox*>()->setCurrentText(m_text);
    input->accept();
}

MainWindowTest::MainWindowTest() {
    m_windowed = true;
}

void MainWindowTest::SetUp() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        m_noDisplay = true;
        GTEST_SKIP() << "no X display: the main window's tests run under xvfb-run";
    }
    PanelBench::SetUp();
    apply_application_dock_config();
}

const char* const MainWindowChildTest::kChildVariable = "QM_MAINWINDOW_CHILD";

void MainWindowChildTest::SetUp() {
    if (!std::getenv(kChildVariable)) {
        m_noDisplay = true;
        GTEST_SKIP() << "the child part of another test";
    }
    MainWindowTest::SetUp();
}

void MainWindowTest::TearDown() {
    // GoogleTest still calls TearDown after a skip in SetUp, when the bench was never started.
    if (m_noDisplay) return;
    dropWindow();
    PanelBench::TearDown();
}

MainWindow* MainWindowTest::makeWindow() {
    dropWindow();
    m_window = std::make_unique<MainWindow>();
    gui().setMainWindowForTests(m_window.get());
    return m_window.get();
}

void MainWindowTest::dropWindow() {
    if (!m_window) return;
    // The application must not keep a pointer to a window that is about to be destroyed; a pointer
    // to some other window is left alone.
    if (gui().mainWindow() == m_window.get()) gui().setMainWindowForTests(nullptr);
    m_window.reset();
    settle();
}

DockWidget* MainWindowTest::dock(const char* title) const {
    return m_window ? m_window->dock(QString::fromUtf8(title)) : nullptr;
}

QStringList MainWindowTest::layoutEntries() const {
    QStringList entries;
    for (QAction* action : m_window->layoutMenu()->actions())
        entries << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return entries;
}

QAction* MainWindowTest::formAction(const char* name) const {
    return m_window->findChild<QAction*>(QString::fromUtf8(name));
}

std::string MainWindowTest::arrangement() const {
    std::string text = describe_arrangement(*m_window->dockManager());
    // "area X: side=left size=292x609 splitter=292,637," keeps "area X: side=left".
    std::string out;
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(from, end - from);
        const size_t size = line.find(" size=");
        if (line.rfind("area ", 0) == 0 && size != std::string::npos) line.resize(size);
        out += line + "\n";
        from = end + 1;
    }
    return out;
}

} // namespace qm::test
