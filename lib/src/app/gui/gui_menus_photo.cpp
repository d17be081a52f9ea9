// The photo context menu.

#include "qm/app/gui/gui_menus.h"
#include "qm/schema/records.h"
#include "qm/schema/schema_context.h"

#include <QAbstractItemView>
#include <QIcon>

namespace qm {

// Builds the photo context menu and decides from the selected photo's catalogue row which commands
// apply. Slots store the new selection in Actions, then call updateForSelection, which compares
// the state that matters with m_cache and switches the entries only when it differs. The refresh
// also runs on aboutToShow, so a photo whose row changed since it was selected gets the right
// entries when the menu opens. Commands carry no photo argument, so the selection in Actions must
// be set first.
PhotoMenu::PhotoMenu(Actions* actions, QWidget* parent) : QMenu(parent), m_actions(actions) {
    QM_ASSERT(actions != nullptr);
    clearCache();
    const auto add = [this](const char* icon, const QString& text, void (Actions::*slot)()) {
        QAction* action = addAction(QIcon(QString::fromLatin1(icon)), text);
        connect(action, &QAction::triggered, m_actions, slot);
        return action;
    };
    m_download = add(":/icons/v4/drive-download.svg", tr("Download"), &Actions::photoDownload);
    m_transfer = add(":/icons/v4/computer-network.svg", tr("Transfer"), &Actions::photoTransfer);
    m_reshoot = add(":/icons/v4/camera.svg", tr("Reshoot with same name"), &Actions::photoReshoot);
    m_view = add(":/icons/v4/image--arrow.svg", tr("View"), &Actions::photoView);
    m_rename = add(":/icons/v4/edit-signiture.svg", tr("Rename"), &Actions::photoRename);
    m_recomputeName =
        add(":/icons/v4/edit-image-center.svg", tr("Recompute name"), &Actions::photoRecomputeName);
    m_scanBarcode = add(":/icons/v4/barcode-2d.svg", tr("Scan for barcode"), &Actions::photoScanBarcode);
    m_hide = add(":/icons/v4/location_4.svg", tr("Hide"), &Actions::photoHide);
    m_unhide = add(":/icons/v4/location_4.svg", tr("Unhide"), &Actions::photoUnhide);
    m_delete = add(":/icons/v4/cross.svg", tr("Delete"), &Actions::photoDelete);
    m_deleteAndRollback =
        add(":/icons/v4/cross.svg", tr("Delete and Rollback"), &Actions::photoDeleteAndRollback);
    m_backup = add(":/icons/v4/computer-network.svg", tr("Backup"), &Actions::photoBackup);
    m_edit = add(":/icons/v4/image--pencil.svg", tr("Open in editor"), &Actions::photoEdit);
    m_browse = add(":/icons/v4/folder-open-image.svg", tr("Browse to folder"), &Actions::photoBrowse);

    m_ratingMenu = new QMenu(tr("Set Rating"), this);
    for (int rating = 0; rating <= 5; ++rating) {
        QAction* entry = m_ratingMenu->addAction(rating == 0 ? tr("Clear") : QString::number(rating));
        // The lambda copies the pointer and the rating, as both the loop variable and the
        // constructor's frame are gone when it runs. Passing m_actions as context ends the
        // connection when that object is destroyed.
        connect(entry, &QAction::triggered, m_actions,
                [actions = m_actions, rating] { actions->photoSetRating(rating); });
    }
    // Places the ratings directly above Delete, so m_delete must exist by now.
    insertMenu(m_delete, m_ratingMenu);
    // Needs m_ratingMenu as well as the entries, because disableAll also switches the sub-menu
    // off.
    disableAll();
    connect(this, &QMenu::aboutToShow, this, &PhotoMenu::updateForSelection);
}

void PhotoMenu::clearCache() {
    m_cache = Cache();
}

void PhotoMenu::disableAll() {
    for (QAction* action : actions())
        action->setEnabled(false);
    // The sub-menu itself, not only its entry here.
    m_ratingMenu->setEnabled(false);
}

void PhotoMenu::popupForPhoto(PhotoId photoId, const QPoint& globalPos) {
    // The selection is stored before the refresh, which reads it from Actions and would otherwise
    // judge the previous photo.
    m_actions->selectPhoto(photoId);
    updateForSelection();
    popup(globalPos);
}

void PhotoMenu::setPhoto(PhotoId photoId) {
    m_actions->selectPhoto(photoId);
    updateForSelection();
}

void PhotoMenu::setPhotoSelection(const QItemSelection& selected, const QItemSelection&) {
    m_actions->selectPhotoList(menu_selection_rows(sender(), selected));
    updateForSelection();
}

void PhotoMenu::popupFromTable(const QPoint& pos) {
    QAbstractItemView* view = menu_popup_view(sender());
    if (view == nullptr) return;
    m_actions->selectPhotoList(menu_view_rows(view));
    updateForSelection();
    popup(view->viewport()->mapToGlobal(pos));
}

void PhotoMenu::updateForSelection() {
    const PhotoSelection& selection = m_actions->photoSelection();
    const PhotoId photoId = selection.photoId;
    if (!photoId.isValid()) {
        // An empty cache means the entries are off already, so nothing is done again.
        if (m_cache.id > 0) {
            clearCache();
            disableAll();
        }
        return;
    }
    // A photo without a row counts as an image on the camera, shown, not saved, not backed up.
    const PhotoRecord photo = SchemaContext().getPhoto(photoId);
    Cache next;
    next.id = photoId.value;
    next.kind = u8(selection.mode);
    if (photo.id.isValid()) {
        next.location = photo.location;
        next.backup = photo.backup_status;
        next.saved = photo.is_saved;
        next.image = photo.is_image;
        next.hidden = photo.is_hidden;
    }
    // The id is left out of the comparison on purpose: the entries depend on the photo's state
    // alone. Going from photo 12 to photo 15, both saved images on the local disk with equal
    // backup and hidden states, only moves the cached id. The test for an id above 0 forces a full
    // pass after the cache was cleared, when the entries are disabled.
    if (m_cache.id > 0 && m_cache.location == next.location && m_cache.kind == next.kind &&
        m_cache.backup == next.backup && m_cache.saved == next.saved && m_cache.image == next.image &&
        m_cache.hidden == next.hidden) {
        m_cache.id = next.id;
        return;
    }
    m_cache = next;
    // Rating is open to any valid selection, whatever the location. Enabling the sub-menu also
    // enables its entry in this menu, undoing both steps of disableAll.
    m_ratingMenu->setEnabled(true);

    if (selection.mode != PHOTOSELECTION_Single) {
        // Several or all photos: the single-photo views are off, every command on the set is on.
        for (QAction* action : {m_download, m_transfer, m_reshoot, m_recomputeName, m_scanBarcode, m_hide,
                                m_unhide, m_delete, m_deleteAndRollback, m_backup})
            action->setEnabled(true);
        for (QAction* action : {m_view, m_rename, m_edit, m_browse})
            action->setEnabled(false);
        return;
    }
    // For a saved image on the local disk, View, Scan for barcode, Open in editor and Browse are
    // on, Download and Transfer off. For an image still on the camera, Download, Reshoot, the two
    // naming commands and the two deletions are on, while Transfer, View and Backup stay off.
    const bool local = next.location == PHOTOLOCATION_LocalDisk;
    const bool onCamera = next.location == PHOTOLOCATION_Camera;
    const bool present = local || onCamera; // not orphaned or deleted
    // A failed backup may be asked for again; with any other status than these two the command
    // stays off.
    const bool backupAllowed = next.backup == BACKUPSTATUS_None || next.backup == BACKUPSTATUS_Failed;
    m_download->setEnabled(onCamera);
    m_transfer->setEnabled(local && !next.saved);
    m_reshoot->setEnabled(present && next.image);
    m_view->setEnabled(local && next.saved && next.image);
    m_rename->setEnabled(present);
    m_recomputeName->setEnabled(present);
    m_scanBarcode->setEnabled(local && next.saved && next.image);
    // Hide and Unhide are opposites, so a single photo has exactly one of them enabled.
    m_hide->setEnabled(!next.hidden);
    m_unhide->setEnabled(next.hidden);
    // A photo still on the camera can be deleted as well as deleted with a rollback.
    m_delete->setEnabled(present);
    m_deleteAndRollback->setEnabled(present);
    m_backup->setEnabled(local && backupAllowed);
    m_edit->setEnabled(local && next.saved);
    m_browse->setEnabled(local && next.saved);
}

} // namespace qm
