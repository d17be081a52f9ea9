#pragma once
// The main window's tests: the panel bench (started application, shared models, hand-driven tick)
// on the virtual display (xvfb-run; the window's canvases need OpenGL, so one test per process) with
// the docking configuration of the program, and a main window made by the test and handed to the
// GUI application. Without a display the tests are skipped.
//  - TextAnswer answers the next text prompt (QInputDialog::getText) from a zero timer, as the
//    bench's ModalAnswerer answers message boxes and list prompts.

#include "support/gui/panel_bench.h"

#include "qm/app/gui/gui_mainwindow.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <string>
#include <vector>

namespace qm::test {

// Answers the next modal dialog that opens: an input dialog gets the text (typed, or chosen from its
// list) and is accepted, or is cancelled; any other dialog is rejected. Records its title, parent and
// an input dialog's label, initial text and items.
class TextAnswer : public QObject {
public:
    // cancel: press Cancel instead of accepting the text.
    explicit TextAnswer(const QString& text, bool cancel = false);

    bool answered() const { return m_answered; }
    QString title() const { return m_title; }
    QString label() const { return m_label; }
    QString initialText() const { return m_initial; }
    QStringList items() const { return m_items; }
    QWidget* parent() const { return m_parent; }

private:
    void look();

    QString m_text;
    bool m_cancel;
    bool m_answered = false;
    QString m_title, m_label, m_initial;
    QStringList m_items;
    QWidget* m_parent = nullptr;
};

// A window whose photo views are counted.
class CountingMainWindow : public MainWindow {
public:
    void handleViewPhoto(qm::PhotoId photoId) override {
        ++views;
        MainWindow::handleViewPhoto(photoId);
    }
    int views = 0;
};

class MainWindowTest : public PanelBench {
protected:
    MainWindowTest();
    void SetUp() override;
    void TearDown() override;

    // Makes the window (a previous one goes first, as at a new start) and hands it to the GUI
    // application.
    MainWindow* makeWindow();
    void dropWindow();
    MainWindow* window() const { return m_window.get(); }
    DockWidget* dock(const char* title) const;
    // The "Switch Workspace" entries: texts, a separator as "-".
    QStringList layoutEntries() const;
    // The action of the form with that object name.
    QAction* formAction(const char* name) const;
    // The arrangement of the window's docks (describe_arrangement without the areas' pixel sizes).
    std::string arrangement() const;

    std::unique_ptr<MainWindow> m_window;
    bool m_noDisplay = false;
};

// The part of a test that runs in a child process: skipped (before anything starts) unless the
// environment variable names it.
class MainWindowChildTest : public MainWindowTest {
protected:
    void SetUp() override;
    static const char* const kChildVariable;
};

} // namespace qm::test
