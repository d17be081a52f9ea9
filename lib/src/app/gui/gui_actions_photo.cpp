// The photo commands: activation, download and transfer, reshoot, viewing, renaming, names,
// barcodes, hiding, rating, deleting and rolling back, backups, the editor and the file browser.

#include "qm/app/app_context.h"
#include "qm/app/app_resources.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/gui_mainwindow.h"
#include "qm/app/gui/model/model_photogrid.h"
#include "qm/app/productinfo.h"
#include "qm/core/file.h"
#include "qm/core/log.h"
#include "qm/core/path.h"
#include "qm/core/string.h"
#include "qm/grid/gridactions.h"
#include "qm/grid/gridbackup.h"
#include "qm/grid/gridphotoactions.h"
#include "qm/schema/schema_context.h"

#include <QDir>
#include <QFileInfo>
#include <QInputDialog>
#include <QMessageBox>
#include <QWidget>

namespace qm {

namespace {

// A temporary selection of every photo.
PhotoSelection all_photos() {
    PhotoSelection selection;
    selection.mode = PHOTOSELECTION_All;
    return selection;
}

// Both parts are needed: single mode alone does not guarantee that a photo is named.
bool single_photo(const PhotoSelection& selection) {
    return selection.mode == PHOTOSELECTION_Single && selection.photoId.isValid();
}

} // namespace

void Actions::emitViewPhoto(PhotoId photoId) {
    if (!m_viewPhotoConnected) {
        // The first view links this object to the main window, queued: the window opens the photo
        // after the command and its caller have finished. Without a window (panels in windows of
        // their own, a program without its main window yet) the view is only announced, and the
        // link is made by a later view.
        GUIApplication* gui = AppContext().gui();
        MainWindow* window = gui ? gui->mainWindow() : nullptr;
        if (window) {
            // Set together with the connection so that it is made only once; a second connect
            // would make the window handle each view twice.
            m_viewPhotoConnected = true;
            // The link is made before the signal is emitted below, so the first view reaches the
            // window as well. A queued connection copies its argument, which requires PhotoId to
            // be known to Qt's meta-type system.
            connect(this, &Actions::viewPhoto, window, &MainWindow::handleViewPhoto, Qt::QueuedConnection);
        }
    }
    emit viewPhoto(photoId);
}

void Actions::photoActivate(const QModelIndex& index) {
    const PhotoId photoId = PhotoGridModel::idFromIndex(index);
    if (!photoId.isValid()) return;
    const PhotoRecord photo = SchemaContext().getPhoto(photoId);
    // A photo at any other location is ignored, and the selection stays as it was.
    if (photo.location != PHOTOLOCATION_Camera && photo.location != PHOTOLOCATION_LocalDisk) return;
    // Has to come before the branch below, since both photoView and the download work on
    // m_photoSelection and not on the index.
    selectPhoto(photoId);
    // A photo already saved is shown; one not yet saved is downloaded instead, and a further
    // activation is needed to view it.
    if (photo.is_saved)
        photoView();
    else
        grid_download(AppContext().grid(), m_photoSelection);
}

void Actions::photoDownload() {
    grid_download(AppContext().grid(), m_photoSelection);
}

void Actions::photoTransfer() {
    grid_check_transfers(AppContext().grid(), m_photoSelection);
}

// The signal goes out before the request and without a check that the selection reaches anything,
// unlike cameraShoot.
void Actions::photoReshoot() {
    emit aboutToShoot();
    grid_reshoot(AppContext().grid(), m_photoSelection);
}

// Does nothing unless exactly one photo is selected and it is both an image and saved. The window
// is not called from here: emitViewPhoto announces the photo by signal.
void Actions::photoView() {
    if (!single_photo(m_photoSelection)) return;
    const PhotoId photoId = m_photoSelection.photoId;
    const PhotoRecord photo = SchemaContext().getPhoto(photoId);
    if (!photo.is_image || !photo.is_saved) return;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "viewing: %s", photo.name.cstr);
    emitViewPhoto(photoId);
}

void Actions::photoRename() {
    if (!single_photo(m_photoSelection)) return;
    const PhotoId photoId = m_photoSelection.photoId;
    const PhotoRecord photo = SchemaContext().getPhoto(photoId);
    // A photo without a name of its own shows its computed name. Confirming that unchanged counts
    // as no rename, so the computed name is not turned into a fixed one.
    const QString initial = to_qstring(photo.name.length ? photo.name : photo.computed_name);
    bool ok = false;
    const QString name =
        QInputDialog::getText(dialogParent(), QStringLiteral("Rename Photo"),
                              QStringLiteral("Specify new name for photo:"), QLineEdit::Normal, initial, &ok);
    // The name shown, confirmed as it stands, is no new name: a rename made meanwhile elsewhere stays.
    if (!ok || name == initial) return;
    String text;
    from_qstring(name, text);
    grid_rename_photo(AppContext().grid(), photoId, text);
}

// Recomputes for a single photo only; with several selected the command does nothing.
void Actions::photoRecomputeName() {
    if (!single_photo(m_photoSelection)) return;
    grid_recompute_photo_names(AppContext().grid(), m_photoSelection);
}

void Actions::photoScanBarcode() {
    AppContext().barcode().scanPhotos(m_photoSelection);
}

void Actions::photoHide() {
    grid_set_photos_hidden(AppContext().grid(), m_photoSelection, true);
}

void Actions::photoUnhide() {
    grid_set_photos_hidden(AppContext().grid(), m_photoSelection, false);
}

void Actions::photoSetRating(int rating) {
    // Clamps the rating to 0 through 5: 7 becomes 5, -2 becomes 0 and 3 stays 3.
    const s32 stars = rating > 5 ? 5 : rating < 0 ? 0 : s32(rating);
    grid_set_photo_rating(AppContext().grid(), m_photoSelection, stars);
}

void Actions::photoDelete() {
    deletePhotos(m_photoSelection);
}

void Actions::photoDeleteAndRollback() {
    // The photo named in the box is the one rolled back, whatever is selected while it is open.
    const PhotoSelection selection = m_photoSelection;
    // A rollback needs one definite photo as its starting point, because the photos after it go
    // too.
    if (!single_photo(selection)) return;
    const PhotoRecord photo = SchemaContext().getPhoto(selection.photoId);
    const productinfo_t* product = productinfo_get();
    // Without product information the placeholder is filled with an empty string, leaving just the
    // word "Warning" after a space.
    const QString title =
        QStringLiteral("%1 Warning").arg(product ? to_qstring(product->display_name) : QString());
    const QString text =
        QStringLiteral("This will delete photo '%1' and all subsequent photos, and rollback to "
                       "before they were taken.\nAre you sure you want to continue?")
            .arg(to_qstring(photo.name));
    auto* box = new QMessageBox(QMessageBox::Critical, title, text, QMessageBox::Ok | QMessageBox::Cancel,
                                mainWindowParent());
    // With this attribute exec() deletes the box before it returns, which is why it is created
    // with new and why it must not be touched after the exec line. On the stack it would be
    // destroyed twice.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(true);
    // Closing the box or pressing Escape does not return Ok, so both count as a refusal.
    if (box->exec() != QMessageBox::Ok) return;
    grid_rollback_photos(AppContext().grid(), selection);
}

void Actions::photoBackup() {
    AppContext context;
    // start() is called on each backup request, before the photos are handed to the grid;
    // photoBackupAll keeps the same order.
    context.backup().start();
    grid_backup_photos(context.grid(), m_photoSelection);
}

void Actions::photoEdit() {
    if (!single_photo(m_photoSelection)) return;
    const PhotoRecord photo = SchemaContext().getPhoto(m_photoSelection.photoId);
    const Options& options = AppContext().options();
    // The custom editor is used only when it is switched on and a path is set. Switched on with an
    // empty path, the command falls back to the system's program for the file.
    const bool custom = options.useCustomEditor && string_not_empty(options.customEditor);
    const bool opened =
        custom ? desktop_open_file_with(photo.filename, options.customEditor) : desktop_open_file(photo.filename);
    if (opened) return;
    const QString file = to_qstring(photo.filename);
    // The two-argument form of arg fills both places in one pass, so a "%2" inside the editor's
    // path would not be replaced by the file name.
    gui_show_warning(custom ? tr("The editor \"%1\" could not be started to open:\n%2")
                                  .arg(to_qstring(options.customEditor), file)
                            : tr("No program could be started to open:\n%1").arg(file));
}

// Opens the folder of the selected photo when there is one and it exists; otherwise, including
// when nothing or several photos are selected, it opens the download folder.
void Actions::photoBrowse() {
    if (single_photo(m_photoSelection)) {
        const PhotoRecord photo = SchemaContext().getPhoto(m_photoSelection.photoId);
        if (photo.filename.length) {
            // Strips the file name: a photo at /shoots/day1/a.jpg gives /shoots/day1. The photo
            // file itself need not exist, only its folder.
            const QString folder = QFileInfo(to_qstring(photo.filename)).absolutePath();
            if (QDir(folder).exists()) {
                String text;
                from_qstring(folder, text);
                // A failure here is reported and the command still ends; it does not go on to open
                // the download folder, which would hide the failure.
                if (!desktop_reveal_folder(text)) gui_show_reveal_failure(folder);
                return;
            }
        }
    }
    const string_t& downloads = folder_string(AppContext().options().photoPath);
    // Creates the folder first, as it may not exist before the first download. The result is not
    // examined; if the folder is still absent, a failed reveal below is what tells the user.
    filesys_mkdir(downloads);
    if (!desktop_reveal_folder(downloads)) gui_show_reveal_failure(to_qstring(downloads));
}

void Actions::photoDownloadAll() {
    grid_download(AppContext().grid(), all_photos());
}

void Actions::photoTransferAll() {
    grid_check_transfers(AppContext().grid(), all_photos());
}

void Actions::photoHideAll() {
    grid_set_photos_hidden(AppContext().grid(), all_photos(), true);
}

void Actions::photoUnhideAll() {
    grid_set_photos_hidden(AppContext().grid(), all_photos(), false);
}

// Goes through the same confirmation as photoDelete, with every photo as the selection.
void Actions::photoDeleteAll() {
    deletePhotos(all_photos());
}

void Actions::photoBackupAll() {
    AppContext context;
    context.backup().start();
    grid_backup_photos(context.grid(), all_photos());
}

// Takes no selection: the request covers the grid's backups as a whole, as photoCancelTransfers
// does for transfers.
void Actions::photoCancelBackup() {
    grid_cancel_backups(AppContext().grid());
}

void Actions::photoCancelTransfers() {
    grid_cancel_transfers(AppContext().grid());
}

} // namespace qm
