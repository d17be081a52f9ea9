// The main window.

#include "qm/app/gui/gui_mainwindow.h"

#include "qm/app/gui/gui_scopes.h"
#include "qm/app/gui/widget/widget_loupe.h"
#include "qm/app/gui/widget/widget_preview.h"
#include "qm/core/config.h"
#include "qm/core/file.h"
#include "qm/core/path.h"
#include "qm/core/string.h"

#include <QByteArray>
#include <QDir>
#include <QFileDialog>

namespace qm {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    m_previewWidget = new PreviewWidget(this);
    m_loupeWidget1 = new LoupeWidget(0, this);
    m_loupeWidget2 = new LoupeWidget(1, this);
}

MainWindow::~MainWindow() {
    // The panels go before the window's other children; the preview first, since it reaches the
    // loupes through the window.
    delete m_previewWidget;
    m_previewWidget = nullptr;
    delete m_loupeWidget2;
    m_loupeWidget2 = nullptr;
    delete m_loupeWidget1;
    m_loupeWidget1 = nullptr;
}

LoupeWidget* MainWindow::loupeWidget(s32 index) const {
    if (index == 0) return m_loupeWidget1;
    if (index == 1) return m_loupeWidget2;
    return nullptr;
}

void MainWindow::selectTestPhotoFolder(QWidget* parent) {
    const CurrentFolderKeeper keeper;
    const QString folder = QFileDialog::getExistingDirectory(
        parent, tr("Select the folder to get simulated photos"), QDir::homePath(), QFileDialog::ShowDirsOnly);
    if (!folder.isEmpty()) {
        Config count;
        if (count.bind(String("qmcamera.num_test_devices"), String(""))) count.setValue(String("1"));
        Config path;
        const QByteArray utf8 = folder.toUtf8();
        if (path.bind(String("qmcamera.test_photo_path"), String("")))
            path.setValue(String(utf8.constData(), u64(utf8.size())));
    }
}

} // namespace qm
