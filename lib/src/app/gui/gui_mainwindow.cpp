// The main window.

#include "qm/app/gui/gui_mainwindow.h"

#include "qm/app/gui/gui_scopes.h"
#include "qm/core/config.h"
#include "qm/core/file.h"
#include "qm/core/path.h"
#include "qm/core/string.h"

#include <QByteArray>
#include <QDir>
#include <QFileDialog>

namespace qm {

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
