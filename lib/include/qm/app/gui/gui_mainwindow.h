#pragma once
// qm::MainWindow: the windowed program's main window, which holds the panels as docks. GUI thread.

#include "qm/core/base.h"

#include <QMainWindow>

namespace qm {

class FilmstripWidget;
class LoupeWidget;
class PreviewWidget;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // Makes the preview panel and the two loupe panels (loupe indices 0 and 1), each with the window
    // as its Qt parent.
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    PreviewWidget* previewWidget() const { return m_previewWidget; }
    // The filmstrip panel; none until the window makes one.
    FilmstripWidget* filmstripWidget() const { return m_filmstripWidget; }
    // Loupe panel 0 or 1; null for another index.
    LoupeWidget* loupeWidget(s32 index) const;

    // Asks for the folder from which a simulated camera takes its photos ("Select the folder to get
    // simulated photos", folders only, starting in the home folder; `parent` may be null). A chosen
    // folder sets "qmcamera.num_test_devices" to "1" and "qmcamera.test_photo_path" to the folder,
    // which makes the camera layer offer one simulated camera; Cancel sets nothing. The process's
    // working folder is the same afterwards in either case.
    static void selectTestPhotoFolder(QWidget* parent);

signals:
    // The user reset the window's layout; the camera and photo panels hide their filter bars.
    void layoutReset();

private:
    PreviewWidget* m_previewWidget = nullptr;
    FilmstripWidget* m_filmstripWidget = nullptr;
    LoupeWidget* m_loupeWidget1 = nullptr;
    LoupeWidget* m_loupeWidget2 = nullptr;
};

} // namespace qm
