/*
 * Photo rows are written as SQL through the test's writer connection and followed by a tick, so
 * that the models see them before the seeding call returns. The panel built here shows those rows,
 * and rows are looked up by photo id in the table's own model. A row number therefore holds only
 * for the filter and sort order of that moment, and selecting photos goes through the same lookup.
 */
#include "photodb_fixture.h"

#include "qm/app/gui/model/model_photogrid.h"

#include <QItemSelectionModel>

namespace qm::test {

namespace {

// Zero stays a number, so the default rating or a batch of 0 is not lost, while the -1 defaults of
// cameraId and nodeId store no reference.
std::string sql_number(s64 value) {
    return value < 0 ? "NULL" : std::to_string(value);
}

} // namespace

PhotoId PhotoPanelTest::seedPhoto(const SeedPhoto& photo) {
    // The count lives as long as the process, so no two seeded rows share a uuid, and the id can
    // be read back by it.
    static int s_count = 0;
    ++s_count;
    const std::string uuid = "seed-photo-" + std::to_string(s_count);
    const std::string sql =
        "INSERT INTO photos (uuid, name, computed_name, location, format, session_name, date_added, "
        "filename, shutter_speed, aperture, iso, focal_length, width, height, rating, batch_num, "
        "session_num, num_bytes, camera_id, node_id, is_hidden, is_image, is_saved) VALUES (" +
        sql_text(uuid) + ", " + sql_text(photo.name) + ", " + sql_text(photo.computedName) + ", " +
        sql_text(photo.location) + ", " + sql_text(photo.format) + ", " + sql_text(photo.sessionName) + ", " +
        sql_text(photo.dateAdded) + ", " + sql_text(photo.filename) + ", " + sql_text(photo.shutter) + ", " +
        sql_text(photo.aperture) + ", " + sql_text(photo.iso) + ", " + sql_text(photo.focal) + ", " +
        std::to_string(photo.width) + ", " + std::to_string(photo.height) + ", " +
        std::to_string(photo.rating) + ", " + sql_number(photo.batch) + ", " + sql_number(photo.session) +
        ", " + sql_number(photo.bytes) + ", " + sql_number(photo.cameraId) + ", " + sql_number(photo.nodeId) +
        ", " + (photo.hidden ? "1" : "0") + ", 1, " + (photo.location == "Local Disk" ? "1" : "0") + ");";
    EXPECT_TRUE(writer().execute(sql)) << sql;
    // An empty answer means that no row was stored and gives a default PhotoId; the newline that
    // ends an answer does not disturb stoll.
    const std::string id = sqlite3Query("SELECT id FROM photos WHERE uuid = '" + uuid + "';");
    tick();
    return id.empty() ? PhotoId() : PhotoId(std::stoll(id));
}

std::unique_ptr<PhotoDBWidget> PhotoPanelTest::makePanel() {
    auto panel = std::make_unique<PhotoDBWidget>();
    // The offscreen platform has no OpenGL: a shown window holding the canvas could not be drawn, so
    // outside the windowed tests the canvas leaves the panel before it is shown.
    if (!m_windowed) panel->canvas()->setParent(nullptr);
    panel->resize(900, 600);
    panel->show();
    return panel;
}

int PhotoPanelTest::rowOf(QWidget* panel, PhotoId photoId) {
    QAbstractItemModel* model = table(panel)->model();
    for (int row = 0; row < model->rowCount(); ++row)
        if (PhotoGridModel::idFromIndex(model->index(row, 0)) == photoId) return row;
    return -1;
}

void PhotoPanelTest::selectPhotos(QWidget* panel, const std::vector<PhotoId>& photos) {
    QItemSelectionModel* selection = table(panel)->selectionModel();
    // The selections below add to what is there, so rows of an earlier call must go first.
    selection->clearSelection();
    for (const PhotoId photoId : photos) {
        const int row = rowOf(panel, photoId);
        // A failed assertion leaves only this helper: the calling test runs on with the photos
        // selected so far.
        ASSERT_GE(row, 0) << "photo " << photoId.value << " is not in the table";
        selection->select(table(panel)->model()->index(row, 0),
                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
}

} // namespace qm::test
