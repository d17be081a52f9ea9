// The session panel on the panel bench.

#include "session_fixture.h"

#include "qm/app/app_context.h"
#include "qm/app/app_resources.h"
#include "qm/core/path.h"

#include <QApplication>
#include <QHBoxLayout>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

namespace qm::test {

// GoogleTest finds this function by the argument's type, so a failed comparison prints
// "SetBatchNum 4" and not the object's raw bytes.
void PrintTo(const SentNumber& sent, std::ostream* out) {
    *out << sent.name << " " << sent.number;
}

Options& SessionTest::options() {
    return AppContext().options();
}

SessionWidget& SessionTest::makePanel(const SessionValues& values) {
    Options& o = options();
    from_qstring(QString::fromStdString(values.sessionName), o.sessionName);
    from_qstring(QString::fromStdString(values.uniqueTag), o.uniqueTag);
    from_qstring(QString::fromStdString(values.barcode), o.barcode);
    o.sessionNum = values.sessionNum;
    o.resetSequenceNumOnEdit = values.resetSequenceNumOnEdit;
    o.resetBatchNumOnEdit = values.resetBatchNumOnEdit;
    o.clearTextFieldsOnEdit = values.clearTextFieldsOnEdit;
    o.apply();
    tick();
    recordRequests();
    m_panel = std::make_unique<SessionWidget>();
    m_panel->show();
    sentRequests(); // the panel's construction is not the test's edit
    return *m_panel;
}

std::vector<SentNumber> SessionTest::sentNumbers() {
    // The second group holds the digits: "PhotoSequenceNum": 12 gives 12. A minus sign does not
    // match.
    static const std::regex number("\"Photo(Sequence|Batch)Num\"\\s*:\\s*(\\d+)");
    std::vector<SentNumber> numbers;
    for (const RequestRecorder::Request& request : sentRequests()) {
        if (request.name != "SetSequenceNum" && request.name != "SetBatchNum") continue;
        std::smatch match;
        // A request without a number fails the test but is still listed, with -1, so the list
        // keeps one entry per matching request.
        SentNumber sent{request.name, -1};
        if (std::regex_search(request.json, match, number))
            sent.number = std::stol(match[2].str());
        else
            ADD_FAILURE() << "no number in " << request.json;
        numbers.push_back(sent);
    }
    return numbers;
}

std::string SessionTest::barcodeRows() const {
    // In SQLite, joining text with NULL gives NULL, which would blank the whole line; IFNULL puts
    // a word or an empty string there.
    return sqlite3Query(
        "SELECT origin || '|' || IFNULL(photo_id, 'none') || '|' || IFNULL(format, 'null') || '|' || "
        "location_left || ',' || location_top || ',' || location_right || ',' || location_bottom "
        "|| '|' || IFNULL(info, '') FROM barcodes ORDER BY id;");
}

std::string SessionTest::optionsFileBytes() const {
    // Binary mode keeps line endings as they are on disk.
    std::ifstream file(filepath_cstr(options().optionsPath), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

CameraControls& SessionTest::makeShootingWindow() {
    m_window = std::make_unique<QWidget>();
    auto* layout = new QHBoxLayout(m_window.get());
    m_panel = std::make_unique<SessionWidget>();
    // The layout makes the panel a child of the window although m_panel owns it too; TearDown has
    // to undo this.
    layout->addWidget(m_panel.get());
    auto* controls = new CameraControls(m_window.get());
    layout->addWidget(controls);
    m_window->show();
    // A widget gets the keyboard focus only in the active window.
    QApplication::setActiveWindow(m_window.get());
    return *controls;
}

// Destroying the window deletes its children, so a panel still inside it would be deleted again by
// m_panel. It is detached first, and the camera controls go with the window.
void SessionTest::TearDown() {
    if (m_window && m_panel) m_panel->setParent(nullptr); // the panel is deleted on its own
    m_window.reset();
    m_panel.reset();
    CameraControlsTest::TearDown();
}

} // namespace qm::test
