// The commands that ask before they destroy: formatting memory cards, cleaning download folders and
// deleting photos each go ahead only after their confirmation dialog agrees, and then act on the
// selection taken when the command started: one made while the dialog is open is not confirmed.

#include "qm/app/app_context.h"
#include "qm/app/gui/dialog/dialog_confirm.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/grid/gridactions.h"
#include "qm/grid/gridnodeactions.h"
#include "qm/grid/gridphotoactions.h"

namespace qm {

// The dialogs take the main window as parent (none without a main window).

void Actions::formatCards(CameraSelection selection) {
    FormatDialog dialog(mainWindowParent());
    if (dialog.exec() != QDialog::Accepted) return;
    grid_format_card(AppContext().grid(), selection);
}

void Actions::cleanNodes(int which) {
    const NodeSelection selection = cleanSelection(which);
    CleanDialog dialog(mainWindowParent());
    if (dialog.exec() != QDialog::Accepted) return;
    grid_clean_node(AppContext().grid(), selection);
}

void Actions::deletePhotos(PhotoSelection selection) {
    DeleteDialog dialog(mainWindowParent());
    const unsigned answer = dialog.confirm(selection);
    if (!(answer & DELETECONFIRM_Granted)) return;
    grid_delete_photos(AppContext().grid(), selection, (answer & DELETECONFIRM_DeleteFiles) != 0);
}

} // namespace qm
