#pragma once
// The confirmation dialogs of the destructive commands: cleaning the download folder of capture
// nodes, formatting the memory cards of cameras and deleting photos. Each keeps its accept button
// disabled until the user ticks its confirmation box. The commands build one on the stack, with the
// main window as parent, run it once and let it go. GUI thread only. None of them writes an option.

#include "qm/app/gui/dialog/dialog.h"

namespace Ui {
class CleanDialog;
class FormatDialog;
class DeleteDialog;
} // namespace Ui

namespace qm {

class PhotoSelection;

// The bits of DeleteDialog::confirm's answer.
enum DeleteConfirmBits : unsigned {
    DELETECONFIRM_Granted = 1u,      // the deletion may go ahead
    DELETECONFIRM_DeleteFiles = 256u // the photo files go from the download folder too
};

// Asks before the download folder of the selected nodes is cleaned.
class CleanDialog : public Dialog {
    Q_OBJECT
public:
    explicit CleanDialog(QWidget* parent = nullptr);
    ~CleanDialog() override;

public slots:
    // Disables the accept button, unticks the confirmation and runs the dialog modally: 1 when the
    // user confirmed twice (box ticked, Clean, then Ok in the second question), else 0.
    int exec() override;
    // The second question (a warning box, Ok and Cancel, Cancel the default): Ok accepts the
    // dialog, any other answer rejects it, so that cancelling the question closes the dialog too.
    void accept() override;

private:
    Ui::CleanDialog* m_ui;
};

// Asks before the memory cards of the selected cameras are formatted; as CleanDialog.
class FormatDialog : public Dialog {
    Q_OBJECT
public:
    explicit FormatDialog(QWidget* parent = nullptr);
    ~FormatDialog() override;

public slots:
    int exec() override;
    void accept() override;

private:
    Ui::FormatDialog* m_ui;
};

// Asks before photos are deleted, and whether their files go too.
class DeleteDialog : public Dialog {
    Q_OBJECT
public:
    explicit DeleteDialog(QWidget* parent = nullptr);
    ~DeleteDialog() override;

    // The answer for deleting the selection, as DeleteConfirmBits: 0 for an empty selection
    // (nothing shown); without the option "confirmDeleteOperations" a selection other than all
    // photos is granted at once (plus DeleteFiles when "deleteFilesFromDisk" is on); otherwise the
    // dialog runs: Granted when Delete was pressed, plus DeleteFiles when the files box (which
    // starts from "deleteFilesFromDisk" and is never stored) is ticked at the end.
    unsigned confirm(const PhotoSelection& selection);

private:
    Ui::DeleteDialog* m_ui;
};

} // namespace qm
