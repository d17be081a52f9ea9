#pragma once
// qm::SessionWidget: the session panel. Holds the values every downloaded photo is named and filed
// from: session name, unique tag and barcode, the session, sequence and batch numbers, and the
// download folder with its history; its Options button opens the session options pop-up.
// - Every edit commits at once: compared with its option first (an equal value does nothing), then
//   written, followed by the on-edit resets and clearing the options ask for, and applied. The
//   sequence and batch numbers belong to the grid: the spins hand them to the grid, and the grid's
//   numbers come back through the application's numberingChanged.
// - The session name, unique tag and download folder take effect when the operator finishes them
//   (Return, moving on to another field, paste, clear, an item chosen or a folder chosen with
//   "Select ..."); typing applies nothing, a refresh keeps the text being typed, and a command
//   button pressed meanwhile (Shoot) runs with the values in force, the typed text staying pending
//   (qm::FinishedEdit). An applied folder becomes the history's first entry and the options are
//   saved. The barcode commits when an entry is finished (Return, focus loss, paste, clear); after
//   a finished entry the next typed characters start a new one, so a scanner typing a code and
//   Return replaces the previous code.
// - The panel follows the options once per change of their stamp (optionsChanged), the grid's
//   numbering and its batch warning. A refresh sets the spins and the folder list with their
//   signals blocked; it sets a text field only when its text differs from the option.
// - GUI thread only; the GUI application must exist.

#include "qm/app/gui/widget/widget_sessionoptions.h"
#include "qm/core/config.h"
#include "qm/grid/grid.h"

#include <QString>
#include <QWidget>

namespace Ui {
class SessionWidget;
}

namespace qm {

class FinishedEdit;

class SessionWidget : public QWidget {
    Q_OBJECT
public:
    explicit SessionWidget(QWidget* parent = nullptr);
    ~SessionWidget() override;

    // The options pop-up's panel.
    SessionOptionsWidget* sessionOptions() { return &m_sessionOptions; }

public slots:
    // Copies the options into the widgets, once per change of the options' stamp.
    void populateOptions();
    // Copies the grid's sequence and batch numbers (as the options hold them) into the spins.
    void populateNumbering();
    void updateSessionName(const QString& text);
    void updateUniqueTag(const QString& text);
    // The folder becomes "photoPath" and the first entry of the history (at most 20, newest first);
    // the options are saved and applied once. Nothing when both hold it already.
    void updatePhotoPath(const QString& text);
    // Commits a finished barcode entry: written, applied, the on-edit resets, one barcodes row.
    void updateBarcode(const QString& text);
    // A user edit of the barcode field: after a finished entry, only the new characters stay.
    void feedBarcode(const QString& text);
    // Return or focus loss in the barcode field: commits it and marks the entry finished.
    void endBarcode();
    void updateSessionNum(int sessionNum);
    // Hand the number to the grid; no option is written here.
    void updateSequenceNum(int sequenceNum);
    void updateBatchNum(int batchNum);
    // Shows the batch warning and colours the batch label while the connected cameras disagree.
    void warningsUpdated(const qm::gridwarnings_t& warnings);
    void pasteSessionName();
    void pasteUniqueTag();
    void pasteBarcode();
    void clearSessionName();
    void clearUniqueTag();
    void clearBarcode();
    // The keyboard focus to the barcode field, its whole text selected.
    void focusBarcode();
    // Asks for a folder; a chosen one is applied and added to the history.
    void selectPhotoPath();
    // The folder field finished (Return, focus loss, an entry chosen): its text to updatePhotoPath.
    void commitPhotoPath();
    // The session name or unique tag field finished: its text to updateSessionName / updateUniqueTag.
    void commitSessionName();
    void commitUniqueTag();

private:
    // The on-edit resets of the sequence and batch numbers, as the options ask for them.
    void resetNumbering();
    // Empties the text options and fields (the session name too when `sessionName`).
    void clearTextFields(bool sessionName);
    // The barcode field holds a finished entry: its present text.
    void markBarcodeEnded();

    Ui::SessionWidget* m_ui = nullptr;
    FinishedEdit* m_sessionNameEdit = nullptr;
    FinishedEdit* m_uniqueTagEdit = nullptr;
    FinishedEdit* m_photoPathEdit = nullptr;
    SessionOptionsWidget m_sessionOptions;
    Version m_optionsVersion;
    bool m_barcodeEnded = false;
    QString m_endedBarcode;
};

} // namespace qm
