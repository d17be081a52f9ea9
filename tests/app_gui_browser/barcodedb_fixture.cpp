/*
 * Builds SQL text for seeding rows, runs it through sqlite3Script, and finds the ids the database
 * gave out by querying the uuid made for each row. A process-wide counter supplies those uuids.
 * The remaining helpers work on a live panel: they find widgets by object name, click or trigger
 * them, and read the table through its own model, so row numbers mean the rows as shown. A test
 * that seeds while a panel is open has to call refresh before it reads the table.
 */
#include "barcodedb_fixture.h"

#include "qm/app/gui/model/model_barcodegrid.h"

#include <QAction>
#include <QItemSelectionModel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

namespace qm::test {

namespace {

// Turns the tool's output, one integer per line, into numbers. Empty lines are skipped and a last
// line without a newline still counts, so "7\n\n9" gives 7 and 9. Text that is no number makes
// std::stoll throw, which fails the test instead of passing a wrong id on.
std::vector<s64> ids_of(const std::string& rows) {
    std::vector<s64> ids;
    size_t start = 0;
    while (start < rows.size()) {
        size_t end = rows.find('\n', start);
        if (end == std::string::npos) end = rows.size();
        const std::string line = rows.substr(start, end - start);
        if (!line.empty()) ids.push_back(std::stoll(line));
        // After a last line without a newline, end equals rows.size(), so start moves past it and
        // the loop ends.
        start = end + 1;
    }
    return ids;
}

// Shared by the barcode and photo seeders and not reset between tests, so a uuid does not come
// twice within a run: two barcodes and then a photo get seed-barcode-1, seed-barcode-2 and
// seed-photo-3.
int s_seeded = 0;

} // namespace

std::vector<BarcodeId> BarcodePanelTest::seedBarcodes(const std::vector<SeedBarcode>& barcodes) {
    std::string script = "BEGIN;\n";
    std::vector<std::string> uuids;
    for (const SeedBarcode& b : barcodes) {
        uuids.push_back("seed-barcode-" + std::to_string(++s_seeded));
        // The values must stay in the order of the column list. The info text is written twice, to
        // info and to display_text, and a negative photoId becomes NULL.
        script += "INSERT INTO barcodes (uuid, is_hidden, info, format, display_text, date_added, origin, "
                  "location_left, location_top, location_right, location_bottom, photo_id) VALUES (" +
                  sql_text(uuids.back()) + ", " + (b.hidden ? "1" : "0") + ", " + sql_text(b.info) + ", " +
                  sql_text(b.format) + ", " + sql_text(b.info) + ", " + sql_text(b.dateAdded) + ", " +
                  sql_text(b.origin) + ", " + std::to_string(b.left) + ", " + std::to_string(b.top) + ", " +
                  std::to_string(b.right) + ", " + std::to_string(b.bottom) + ", " +
                  (b.photoId < 0 ? std::string("NULL") : std::to_string(b.photoId)) + ");\n";
    }
    // One transaction for the batch: the rows appear together, and before the id queries below
    // run.
    sqlite3Script(script + "COMMIT;\n");
    std::vector<BarcodeId> out;
    for (const std::string& uuid : uuids) {
        const std::vector<s64> ids =
            ids_of(sqlite3Query("SELECT id FROM barcodes WHERE uuid = '" + uuid + "';"));
        // A row that cannot be found yields a default id instead of being left out, so the result
        // keeps the length and order of the input.
        out.push_back(ids.empty() ? BarcodeId() : BarcodeId(ids.front()));
    }
    return out;
}

std::vector<PhotoId> BarcodePanelTest::seedBackupPhotos(const std::vector<SeedBackupPhoto>& photos) {
    std::string script = "BEGIN;\n";
    std::vector<std::string> uuids;
    for (const SeedBackupPhoto& p : photos) {
        uuids.push_back("seed-photo-" + std::to_string(++s_seeded));
        // The seed's name fills both name and computed_name; use seedNamedPhoto where the two must
        // differ.
        script +=
            "INSERT INTO photos (uuid, name, computed_name, location, format, date_added, width, height, "
            "is_hidden, is_image, is_saved, backup_status) VALUES (" +
            sql_text(uuids.back()) + ", " + sql_text(p.name) + ", " + sql_text(p.name) + ", " +
            sql_text(p.location) + ", 'JPEG', " + sql_text(p.dateAdded) + ", 600, 400, " +
            (p.hidden ? "1" : "0") + ", 1, " + (p.saved ? "1" : "0") + ", " + sql_text(p.backup) + ");\n";
    }
    sqlite3Script(script + "COMMIT;\n");
    std::vector<PhotoId> out;
    for (const std::string& uuid : uuids) {
        const std::vector<s64> ids =
            ids_of(sqlite3Query("SELECT id FROM photos WHERE uuid = '" + uuid + "';"));
        out.push_back(ids.empty() ? PhotoId() : PhotoId(ids.front()));
    }
    return out;
}

PhotoId BarcodePanelTest::seedNamedPhoto(const std::string& name, const std::string& computedName) {
    const std::string uuid = "seed-photo-" + std::to_string(++s_seeded);
    // Columns not listed here, such as date_added and is_hidden, are left to the table's defaults.
    sqlite3Script("INSERT INTO photos (uuid, name, computed_name, location, format, width, height, is_image, "
                  "is_saved) VALUES (" +
                  sql_text(uuid) + ", " + sql_text(name) + ", " + sql_text(computedName) +
                  ", 'Local Disk', 'JPEG', 600, 400, 1, 1);\n");
    const std::vector<s64> ids = ids_of(sqlite3Query("SELECT id FROM photos WHERE uuid = '" + uuid + "';"));
    return ids.empty() ? PhotoId() : PhotoId(ids.front());
}

std::unique_ptr<BarcodeDBWidget> BarcodePanelTest::makeBarcodePanel() {
    auto panel = std::make_unique<BarcodeDBWidget>();
    // The offscreen platform has no OpenGL: outside the windowed tests the canvas leaves the panel
    // before it is shown.
    if (!m_windowed) panel->canvas()->setParent(nullptr);
    panel->resize(900, 600);
    panel->show();
    return panel;
}

std::unique_ptr<BackupWidget> BarcodePanelTest::makeBackupPanel() {
    auto panel = std::make_unique<BackupWidget>();
    panel->resize(700, 450);
    panel->show();
    return panel;
}

void BarcodePanelTest::refresh(QWidget* panel) {
    auto* button = child<QToolButton>(panel, "buttonRefresh");
    // A failed ASSERT leaves only this helper; the calling test goes on with an unrefreshed table.
    ASSERT_NE(button, nullptr);
    button->click();
    tick();
}

QStringList BarcodePanelTest::columnTexts(QWidget* panel, int column) {
    QStringList texts;
    QAbstractItemModel* model = table(panel)->model();
    for (int row = 0; row < model->rowCount(); ++row)
        texts.append(model->index(row, column).data().toString());
    return texts;
}

bool BarcodePanelTest::selectBarcode(QWidget* panel, BarcodeId barcodeId) {
    QAbstractItemModel* model = table(panel)->model();
    for (int row = 0; row < model->rowCount(); ++row) {
        if (BarcodeGridModel::idFromIndex(model->index(row, 0)) != barcodeId) continue;
        // ClearAndSelect drops an earlier selection and Rows widens the one cell to its whole row.
        table(panel)->selectionModel()->select(model->index(row, 0), QItemSelectionModel::ClearAndSelect |
                                                                         QItemSelectionModel::Rows);
        return true;
    }
    return false;
}

// The entry's text must match exactly. True means that the entry was found and triggered, not that
// its command has taken effect; callers wait for the result with tickUntil.
bool BarcodePanelTest::triggerEntry(QWidget* panel, const char* button, const QString& entry) {
    auto* push = child<QPushButton>(panel, button);
    if (push == nullptr || push->menu() == nullptr) return false;
    for (QAction* action : push->menu()->actions())
        if (action->text() == entry) {
            action->trigger();
            return true;
        }
    return false;
}

} // namespace qm::test
