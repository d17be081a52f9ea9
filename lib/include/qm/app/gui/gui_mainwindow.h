#pragma once
// qm::MainWindow: the windowed program's main window, which holds the panels as docks. GUI thread.

#include <QMainWindow>

namespace qm {

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    using QMainWindow::QMainWindow;

    // Asks for the folder from which a simulated camera takes its photos ("Select the folder to get
    // simulated photos", folders only, starting in the home folder; `parent` may be null). A chosen
    // folder sets "qmcamera.num_test_devices" to "1" and "qmcamera.test_photo_path" to the folder,
    // which makes the camera layer offer one simulated camera; Cancel sets nothing. The process's
    // working folder is the same afterwards in either case.
    static void selectTestPhotoFolder(QWidget* parent);

signals:
    // The user reset the window's layout; the camera and photo panels hide their filter bars.
    void layoutReset();
};

} // namespace qm
