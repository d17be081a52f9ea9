// The commands that ask before they destroy: formatting memory cards, cleaning download folders and
// deleting photos each go ahead only after their confirmation dialog agrees.

#include "qm/app/app_context.h"
#include "qm/app/gui/dialog/dialog_confirm.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/grid/gridactions.h"
#include "qm/grid/gridnodeactions.h"
#include "qm/grid/gridphotoactions.h"

namespace qm {

// The dialogs take the main window as parent (none without a main window).

void Actions::formatCards(const CameraSelection& selection) {
    FormatDialog dialog(mainWindowParent());
    if (dialog.exec() != QDialog::Accepted) return;
    grid_format_card(AppContext().grid(), selection);
}

void Actions::cleanNodes(int which) {
    CleanDialog dialog(mainWindowParent());
    if (dialog.exec() != QDialog::Accepted) return;
    // The selection is built once the dialog has closed, from the state current then.
    grid_clean_node(AppContext().grid(), cleanSelection(which));
}

void Actions::deletePhotos(const PhotoSelection& selection) {
    DeleteDialog dialog(mainWindowParent());
    const unsigned answer = dialog.confirm(selection);
    if (!(answer & DELETECONFIRM_Granted)) return;
    grid_delete_photos(AppContext().grid(), selection, (answer & DELETECONFIRM_DeleteFiles) != 0);
}

} // namespace qm
