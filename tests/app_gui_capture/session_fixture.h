#pragma once
// The session panel on the panel bench: the panel made over chosen option values (alone, or beside
// the camera controls in one window), its widgets by name, the numbers the grid sent, and the
// options file as bytes.

#include "cameracontrols_fixture.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/widget/widget_session.h"

#include <QComboBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QToolButton>

#include <memory>
#include <string>
#include <vector>

namespace qm::test {

// A SetSequenceNum or SetBatchNum request with its number.
struct SentNumber {
    std::string name;
    long number = -1;
    bool operator==(const SentNumber&) const = default;
};
void PrintTo(const SentNumber& sent, std::ostream* out);

// The session texts and numbers a test starts from.
struct SessionValues {
    std::string sessionName = "Shoot";
    std::string uniqueTag = "Tag";
    std::string barcode = "B-1";
    int sessionNum = 3;
    bool resetSequenceNumOnEdit = false;
    bool resetBatchNumOnEdit = false;
    bool clearTextFieldsOnEdit = false;
};

class SessionTest : public CameraControlsTest {
protected:
    static Options& options();
    // Writes the values into the options, applies them and ticks, then makes the panel (shown)
    // with requests recorded from then on.
    SessionWidget& makePanel(const SessionValues& values = SessionValues());
    // The panel beside a camera controls panel in one shown, active window, as in the main window;
    // the camera controls.
    CameraControls& makeShootingWindow();
    // The requests sent since the last call that carry a sequence or batch number.
    std::vector<SentNumber> sentNumbers();

    QLineEdit* text(const char* name) { return child<QLineEdit>(*m_panel, name); }
    QSpinBox* spin(const char* name) { return child<QSpinBox>(*m_panel, name); }
    QToolButton* tool(const char* name) { return child<QToolButton>(*m_panel, name); }
    QComboBox* folderCombo() { return child<QComboBox>(*m_panel, "comboPhotoPath"); }

    // The barcodes rows as "origin|photo|format|left,top,right,bottom|info" lines, in id order.
    std::string barcodeRows() const;
    // The options file's bytes ("" when it does not exist).
    std::string optionsFileBytes() const;

    void TearDown() override;

    std::unique_ptr<SessionWidget> m_panel;
    std::unique_ptr<QWidget> m_window; // the shooting window, when made
};

} // namespace qm::test
