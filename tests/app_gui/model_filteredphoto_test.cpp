// The photo filter over the application's photo model: each criterion on one fixture of photos that
// differ in every tested cell, the steps' edge cases (saved whatever the location, backup states,
// exact camera names, unrated as 0, a NULL batch as 0, a camera without metadata), a repeated flag
// that changes no row, and the group looked up again when another connection changes it.

#include "qm/app/gui/model/model_filteredphoto.h"

#include "model_fixture.h"
#include "proxy_ids.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/model/model_photogrid.h"
#include "support/gui/model_signals.h"

#include <gmock/gmock.h>

#include <functional>

namespace qm::test {
namespace {

using ::testing::IsEmpty;

// Cameras 1 "Cam1" in Front, 2 "cam1" in Back, 3 without metadata. Photos:
//  id  location    hidden saved image backup       camera format  rating batch session num
//  1   Local Disk  0      1     1     Complete     1      JPEG    0      0     S       1
//  2   Local Disk  1      1     1     Pending      1      Raw     4      1     S       1
//  3   Camera      0      0     1     None         2      JPEG    5      NULL  T       2
//  4   Local Disk  0      0     0     In Progress  2      Unknown 3      2     S       NULL
//  5   Orphaned    0      1     1     Failed       3      JPEG    4      0     S       1
//  6   Local Disk  0      1     1     Unknown      1      TIFF    1      1     T       2
//  7   Deleted     0      0     0     None         NULL   JPEG    0      3     NULL    3
const char* const kPhotos =
    "PRAGMA ignore_check_constraints = 1;"
    "INSERT INTO cameras (id, camera_model_id, uuid, serial_number) VALUES (1, 1, 'k1', 'S1'),"
    " (2, 1, 'k2', 'S2'), (3, 1, 'k3', 'S3');"
    "INSERT INTO camera_metadata (id, camera_id, name, group_name) VALUES (1, 1, 'Cam1', 'Front'),"
    " (2, 2, 'cam1', 'Back');"
    "INSERT INTO photos (id, uuid, location, is_hidden, is_saved, is_image, backup_status, camera_id, format,"
    " rating, batch_num, session_name, session_num) VALUES"
    " (1, 'p1', 'Local Disk', 0, 1, 1, 'Complete', 1, 'JPEG', 0, 0, 'S', 1),"
    " (2, 'p2', 'Local Disk', 1, 1, 1, 'Pending', 1, 'Raw', 4, 1, 'S', 1),"
    " (3, 'p3', 'Camera', 0, 0, 1, 'None', 2, 'JPEG', 5, NULL, 'T', 2),"
    " (4, 'p4', 'Local Disk', 0, 0, 0, 'In Progress', 2, 'Unknown', 3, 2, 'S', NULL),"
    " (5, 'p5', 'Orphaned', 0, 1, 1, 'Failed', 3, 'JPEG', 4, 0, 'S', 1),"
    " (6, 'p6', 'Local Disk', 0, 1, 1, 'Unknown', 1, 'TIFF', 1, 1, 'T', 2),"
    " (7, 'p7', 'Deleted', 0, 0, 0, 'None', NULL, 'JPEG', 0, 3, NULL, 3);";

std::vector<s64> photos(const FilteredPhotoModel& proxy) {
    return shown_ids(proxy, [](const QModelIndex& index) { return PhotoGridModel::idFromIndex(index); });
}

class FilteredPhotoModelTest : public ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        sqlite3Script(kPhotos);
        gui().createModels();
    }
};

TEST_F(FilteredPhotoModelTest, EachCriterionShowsThePhotosWhoseCellsPassIt) {
    ASSERT_EQ(gui().photoModel()->rowCount(), 7);
    // Each row: the settings of a new filter and the photos it shows.
    struct Case {
        const char* what;
        std::function<void(FilteredPhotoModel&)> set;
        std::vector<s64> shown;
    } cases[] = {
        {"a new filter shows every photo", [](FilteredPhotoModel&) {}, {1, 2, 3, 4, 5, 6, 7}},
        {"locations",
         [](FilteredPhotoModel& p) {
             p.setFilterLocations({"Camera", "Local Disk"});
         },
         {1, 2, 3, 4, 6}},
        {"a location in other case", [](FilteredPhotoModel& p) { p.setFilterLocations({"camera"}); }, {}},
        {"hidden off", [](FilteredPhotoModel& p) { p.showHidden(false); }, {1, 3, 4, 5, 6, 7}},
        {"on-card off hides every unsaved photo, on disk too",
         [](FilteredPhotoModel& p) { p.showOnCard(false); },
         {1, 2, 5, 6}},
        {"videos off", [](FilteredPhotoModel& p) { p.showVideos(false); }, {1, 2, 3, 5, 6}},
        {"not backed up off: None and Unknown go, Pending to Failed stay",
         [](FilteredPhotoModel& p) { p.showNotBackedUp(false); },
         {1, 2, 4, 5}},
        {"camera Cam1 hides cam1", [](FilteredPhotoModel& p) { p.setFilterCamera("Cam1"); }, {1, 2, 6}},
        {"camera cam1", [](FilteredPhotoModel& p) { p.setFilterCamera("cam1"); }, {3, 4}},
        {"camera is not a prefix", [](FilteredPhotoModel& p) { p.setFilterCamera("Cam"); }, {}},
        {"group Front", [](FilteredPhotoModel& p) { p.setFilterGroup("Front"); }, {1, 2, 6}},
        {"group Back", [](FilteredPhotoModel& p) { p.setFilterGroup("Back"); }, {3, 4}},
        {"formats",
         [](FilteredPhotoModel& p) {
             p.setFilterImageTypes({"JPEG", "Raw"});
         },
         {1, 2, 3, 5, 7}},
        {"ratings {0}: unrated only", [](FilteredPhotoModel& p) { p.setFilterRatings({0}); }, {1, 7}},
        {"ratings {4, 5}",
         [](FilteredPhotoModel& p) {
             p.setFilterRatings({4, 5});
         },
         {2, 3, 5}},
        {"batch 0 includes a NULL batch", [](FilteredPhotoModel& p) { p.setFilterBatchNum(0); }, {1, 3, 5}},
        {"batch 1", [](FilteredPhotoModel& p) { p.setFilterBatchNum(1); }, {2, 6}},
        {"batch -1 is off",
         [](FilteredPhotoModel& p) {
             p.setFilterBatchNum(1);
             p.setFilterBatchNum(-1);
         },
         {1, 2, 3, 4, 5, 6, 7}},
        {"session name S", [](FilteredPhotoModel& p) { p.setFilterSessionName("S"); }, {1, 2, 4, 5}},
        {"session number 2", [](FilteredPhotoModel& p) { p.setFilterSessionNum(2); }, {3, 6}},
        {"session number 0 includes a NULL one",
         [](FilteredPhotoModel& p) { p.setFilterSessionNum(0); },
         {4}},
        {"criteria combine",
         [](FilteredPhotoModel& p) {
             p.showHidden(false);
             p.setFilterRatings({4, 5});
             p.setFilterImageTypes({"JPEG"});
         },
         {3, 5}},
        {"empty values switch criteria off",
         [](FilteredPhotoModel& p) {
             p.setFilterCamera("Cam1");
             p.setFilterCamera("");
             p.setFilterGroup("Front");
             p.setFilterGroup("");
             p.setFilterRatings({1});
             p.setFilterRatings({});
             p.setFilterSessionNum(3);
             p.setFilterSessionNum(-5);
         },
         {1, 2, 3, 4, 5, 6, 7}},
    };
    for (const Case& c : cases) {
        FilteredPhotoModel proxy;
        ASSERT_EQ(proxy.sourceModel(), gui().photoModel());
        c.set(proxy);
        EXPECT_EQ(ids_text(photos(proxy)), ids_text(c.shown)) << c.what;
    }
}

TEST_F(FilteredPhotoModelTest, AGroupFilterHidesPhotosWhoseCameraHasNoMetadata) {
    // Photo 5's camera (3) and photo 7 (no camera) have no metadata row: no group matches them, the
    // empty one included (an empty group is no filter).
    for (const char* group : {"Front", "Back", " "}) {
        FilteredPhotoModel proxy;
        proxy.setFilterGroup(group);
        const std::vector<s64> shown = photos(proxy);
        EXPECT_EQ(std::count(shown.begin(), shown.end(), 5) + std::count(shown.begin(), shown.end(), 7), 0)
            << group << ": " << ids_text(shown);
    }
}

TEST_F(FilteredPhotoModelTest, SettingTheSameFlagAgainRefiltersWithoutARowSignal) {
    FilteredPhotoModel proxy;
    proxy.showHidden(false);
    ASSERT_EQ(ids_text(photos(proxy)), "{1, 3, 4, 5, 6, 7}");
    ModelSignalLog log(&proxy);
    proxy.showHidden(false);
    proxy.setFilterBatchNum(-1);
    EXPECT_THAT(log.entries(), IsEmpty());
    EXPECT_EQ(ids_text(photos(proxy)), "{1, 3, 4, 5, 6, 7}");
    // A change that does change rows gives exactly those rows' signals.
    proxy.showHidden(true);
    EXPECT_EQ(log.entries().size(), 2u) << "one insertion of the hidden photo";
    EXPECT_EQ(ids_text(photos(proxy)), "{1, 2, 3, 4, 5, 6, 7}");
}

TEST_F(FilteredPhotoModelTest, ACameraGroupChangedByAnotherConnectionShowsOrHidesItsPhotos) {
    FilteredPhotoModel proxy;
    proxy.setFilterGroup("Front");
    ASSERT_EQ(ids_text(photos(proxy)), "{1, 2, 6}");
    write("UPDATE camera_metadata SET group_name = 'Front' WHERE camera_id = 2;");
    EXPECT_EQ(ids_text(photos(proxy)), "{1, 2, 6}") << "nothing changes before the dispatch";
    dispatch();
    EXPECT_EQ(ids_text(photos(proxy)), "{1, 2, 3, 4, 6}");
    write("UPDATE camera_metadata SET group_name = 'Side' WHERE camera_id = 1;"
          "INSERT INTO camera_metadata (id, camera_id, name, group_name) VALUES (3, 3, 'c3', 'Front');");
    dispatch();
    EXPECT_EQ(ids_text(photos(proxy)), "{3, 4, 5}");
}

TEST_F(FilteredPhotoModelTest, PhotosWrittenByAnotherConnectionAreTestedAsTheyArrive) {
    FilteredPhotoModel proxy;
    proxy.showOnCard(false);
    proxy.setFilterRatings({4, 5});
    ASSERT_EQ(ids_text(photos(proxy)), "{2, 5}");
    write("INSERT INTO photos (id, uuid, is_saved, rating) VALUES (8, 'p8', 1, 5), (9, 'p9', 0, 5);"
          "UPDATE photos SET is_saved = 1 WHERE id = 3; UPDATE photos SET rating = 0 WHERE id = 2;"
          "DELETE FROM photos WHERE id = 5;");
    dispatch();
    EXPECT_EQ(ids_text(photos(proxy)), "{3, 8}");
}

} // namespace
} // namespace qm::test
