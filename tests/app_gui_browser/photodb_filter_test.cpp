// The photo panel's filter bar: the lists from the catalogue, the rows the choices let through, the
// "photodb" options as the saved file holds them, and the choices restored by the next panel.

#include "photodb_fixture.h"

#include "qm/core/path.h"
#include "qm/schema/schema_context.h"
#include "support/childprocess.h"
#include "support/statement_runs.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>

#include <functional>

namespace qm::test {
namespace {

// The "photodb" object of the saved options file, one "key=json value" per key, sorted.
QStringList saved_photodb() {
    const std::string path = filepath_cstr(AppContext().options().optionsPath);
    std::string quoted = "'";
    for (const char c : path) {
        // The path goes into a single-quoted Python literal, so a quote or backslash in it needs a
        // backslash in front: a'b becomes 'a\'b'. Unescaped, such a path would end the literal
        // early or be read as an escape sequence.
        if (c == '\'' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += "'";
    // The utf-8-sig codec reads the file with or without a byte order mark. The keys are printed
    // sorted so that the result can be compared with SavedFilters::lines(), and json.dumps keeps
    // strings in double quotes, numbers bare and booleans as true or false.
    const std::string script = "import json\nwith open(" + quoted +
                               ", encoding='utf-8-sig') as f:\n"
                               "    p = json.load(f)['photodb']\n"
                               "for k in sorted(p):\n"
                               "    print(k + '=' + json.dumps(p[k]))\n";
    // Trimming takes off the newline after the last print; otherwise the split would add an empty
    // last entry and no comparison would match.
    return QString::fromStdString(python_json_output(script)).trimmed().split('\n');
}

// The nine keys as the file should hold them.
struct SavedFilters {
    // The defaults are the state in which no filter holds a row back, so a test names only the
    // keys it expects to differ. An empty camera, group or session name stands for ALL.
    const char* camera = "";
    const char* group = "";
    const char* imageType = "JPEG,Raw";
    const char* sessionName = "";
    const char* rating = "0,1,2,3,4,5";
    const char* location = "Camera,Local Disk,Deleted,Orphaned";
    // -1 means the number filter is off. 0 can't serve for that, because photos with session
    // number 0 exist and can be filtered for.
    int batch = -1;
    int session = -1;
    bool showFilters = false;

    // The lines stand in the order Python sorts the keys, with filterSessionName before
    // filterSessionNum. The whole lists are compared, so a key missing from the file or added to
    // it fails the test too. The values are quoted without escaping, which is enough for the plain
    // texts used here.
    QStringList lines() const {
        auto text = [](const char* value) { return QString("\"%1\"").arg(value); };
        return {"filterBatchNum=" + QString::number(batch),
                "filterCamera=" + text(camera),
                "filterGroup=" + text(group),
                "filterImageType=" + text(imageType),
                "filterLocation=" + text(location),
                "filterRating=" + text(rating),
                "filterSessionName=" + text(sessionName),
                "filterSessionNum=" + QString::number(session),
                QString("showFilters=") + (showFilters ? "true" : "false")};
    }
};

// Seeds five cameras and five photos whose values overlap, so that each filter leaves its own set
// of rows. For example, batch 7 gives p1 and p3, session number 0 gives p2 and p3, and session
// name S1 gives p2 and p5. p4 and p5 have no camera, so a camera or group filter drops them.
class PhotoFilterTest : public PhotoPanelTest {
protected:
    void SetUp() override {
        PhotoPanelTest::SetUp();
        // Cameras named as an operator might, written by another program: duplicates, NULL, '' and
        // names that differ only in case.
        for (const char* serial : {"F1", "F2", "F3", "F4", "F5"}) {
            // The cameras must exist before the script below runs: it renames them by the ids
            // collected here, and id(0) is the camera with serial F1.
            SeedCamera camera;
            camera.serial = serial;
            m_cameras.push_back(seedCamera(camera));
        }
        auto id = [this](int i) { return std::to_string(m_cameras[i].value); };
        sqlite3Script(
            "UPDATE camera_metadata SET name = 'cam1', group_name = 'B' WHERE camera_id = " + id(0) +
            ";\n"
            "UPDATE camera_metadata SET name = 'Cam1', group_name = 'A' WHERE camera_id = " +
            id(1) +
            ";\n"
            "UPDATE camera_metadata SET name = 'Cam1', group_name = '' WHERE camera_id = " +
            id(2) +
            ";\n"
            "UPDATE camera_metadata SET name = NULL, group_name = NULL WHERE camera_id = " +
            id(3) +
            ";\n"
            "UPDATE camera_metadata SET name = '', group_name = 'B' WHERE camera_id = " +
            id(4) +
            ";\n"
            "INSERT INTO photos (uuid, name, computed_name, format, rating, batch_num, session_num, "
            "session_name, "
            "location, camera_id, is_image, is_saved, date_added) VALUES "
            "('u1', 'p1', 'c', 'JPEG', 0, 7, 1, 'S2', 'Local Disk', " +
            id(0) +
            ", 1, 1, '2026-01-01 00:00:01'),"
            "('u2', 'p2', 'c', 'Raw', 3, 2, 0, 'S1', 'Camera', " +
            id(1) +
            ", 1, 0, '2026-01-01 00:00:02'),"
            "('u3', 'p3', 'c', 'JPEG', 5, 7, 0, NULL, 'Deleted', " +
            id(2) +
            ", 1, 0, '2026-01-01 00:00:03'),"
            "('u4', 'p4', 'c', 'JPEG', 5, 1, 1, '', 'Orphaned', NULL, 1, 0, '2026-01-01 00:00:04'),"
            "('u5', 'p5', 'c', 'JPEG', 1, 1, 1, 'S1', 'Local Disk', NULL, 1, 1, '2026-01-01 00:00:05');\n");
    }

    // A panel over the rows the sqlite3 tool wrote: Refresh reloads the table.
    std::unique_ptr<PhotoDBWidget> refreshedPanel() {
        auto panel = makePanel();
        // The rows came from outside the program, so the panel is told to read them again before a
        // test looks at it.
        child<QToolButton>(panel.get(), "buttonRefresh")->click();
        return panel;
    }

    // The names of the rows the table's model holds, taken from column 1. They are sorted, so the
    // expected lists don't depend on the order in which the table shows the photos.
    static QStringList shown(QWidget* panel) {
        QStringList names;
        QAbstractItemModel* model = table(panel)->model();
        for (int row = 0; row < model->rowCount(); ++row)
            names.append(model->index(row, 1).data().toString());
        names.sort();
        return names;
    }
    // Finds a menu entry by its exact text, or returns null. The callers use the result at once,
    // so a renamed entry stops the test rather than failing a check.
    static QAction* entry(QWidget* panel, const char* button, const QString& text) {
        for (QAction* action : child<QPushButton>(panel, button)->menu()->actions())
            if (action->text() == text) return action;
        return nullptr;
    }

    std::vector<CameraId> m_cameras;
};

// Checks the untouched state. The cameras' names are cam1, Cam1, Cam1, NULL and '', which leaves
// two entries after ALL: the duplicate is merged, names differing in case stay apart, and NULL and
// '' are left out. Capitals sort before small letters.
TEST_F(PhotoFilterTest, FreshOptionsLetEveryPhotoThroughWithListsFromTheCatalogue) {
    auto panel = refreshedPanel();
    EXPECT_EQ(shown(panel.get()), QStringList({"p1", "p2", "p3", "p4", "p5"}));
    EXPECT_EQ(items(child<QComboBox>(panel.get(), "comboFilterCamera")),
              QStringList({"ALL", "Cam1", "cam1"}));
    EXPECT_EQ(items(child<QComboBox>(panel.get(), "comboFilterGroup")), QStringList({"ALL", "A", "B"}));
    EXPECT_EQ(items(child<QComboBox>(panel.get(), "comboFilterSessionName")),
              QStringList({"ALL", "S1", "S2"}));
    for (const char* combo : {"comboFilterCamera", "comboFilterGroup", "comboFilterSessionName"}) {
        EXPECT_EQ(child<QComboBox>(panel.get(), combo)->currentIndex(), 0) << combo;
        // ALL is only a label: its data is the empty string, while the other entries carry their
        // own text as data.
        EXPECT_EQ(child<QComboBox>(panel.get(), combo)->itemData(0, Qt::UserRole).toString(), "") << combo;
        EXPECT_EQ(child<QComboBox>(panel.get(), combo)->itemData(1, Qt::UserRole).toString(),
                  child<QComboBox>(panel.get(), combo)->itemText(1))
            << combo;
    }
    EXPECT_EQ(menuTexts(child<QPushButton>(panel.get(), "buttonFilterImageType")->menu()),
              QStringList({"JPEG", "Raw"}));
    EXPECT_EQ(menuTexts(child<QPushButton>(panel.get(), "buttonFilterRating")->menu()),
              QStringList({"0", "1", "2", "3", "4", "5"}));
    EXPECT_EQ(menuTexts(child<QPushButton>(panel.get(), "buttonFilterLocation")->menu()),
              QStringList({"Camera", "Local Disk", "Deleted", "Orphaned"}));
    for (const char* button : {"buttonFilterImageType", "buttonFilterRating", "buttonFilterLocation"})
        EXPECT_EQ(checkedTexts(child<QPushButton>(panel.get(), button)->menu()),
                  menuTexts(child<QPushButton>(panel.get(), button)->menu()))
            << button;
    for (const char* check : {"checkFilterSessionNum", "checkFilterBatchNum", "checkShowHidden"})
        EXPECT_FALSE(child<QCheckBox>(panel.get(), check)->isChecked()) << check;
    for (const char* spin : {"spinFilterSessionNum", "spinFilterBatchNum"}) {
        // The switched-off number filters are saved as -1, yet their spin boxes show 0 and stay
        // disabled until the check box is set.
        EXPECT_EQ(child<QSpinBox>(panel.get(), spin)->value(), 0) << spin;
        EXPECT_FALSE(child<QSpinBox>(panel.get(), spin)->isEnabled()) << spin;
        EXPECT_EQ(child<QSpinBox>(panel.get(), spin)->maximum(), 999999) << spin;
    }
    EXPECT_FALSE(child<QWidget>(panel.get(), "filterBar")->isVisible());
    EXPECT_FALSE(child<QToolButton>(panel.get(), "buttonFilters")->isChecked());
}

// The steps run in order on one panel, so each starts from the choices the step before left
// behind. Its saved value describes the whole object, not just the change. That is why an empty
// rating is repeated in each step after the ratings are unchecked.
TEST_F(PhotoFilterTest, EachChangeFiltersAndIsSavedAndTheNextPanelRestoresIt) {
    auto panel = refreshedPanel();
    // The steps' lambdas reach the panel through this pointer, so they must not run after the
    // panel is reset further down.
    PhotoDBWidget* p = panel.get();
    struct Step {
        const char* what;
        std::function<void()> change;
        QStringList rows;
        SavedFilters saved;
    };
    const QStringList all = {"p1", "p2", "p3", "p4", "p5"};
    const std::vector<Step> steps = {
        {"unchecking Raw",
         [&] { entry(p, "buttonFilterImageType", "Raw")->setChecked(false); },
         {"p1", "p3", "p4", "p5"},
         {.imageType = "JPEG"}},
        {"checking Raw again", [&] { entry(p, "buttonFilterImageType", "Raw")->setChecked(true); }, all, {}},
        {"only rating 5 and 3",
         [&] {
             // Ratings 3 and 5 stay checked: p2 has 3, p3 and p4 have 5. They are saved as "3,5",
             // in menu order.
             for (const char* rating : {"0", "1", "2", "4"})
                 entry(p, "buttonFilterRating", rating)->setChecked(false);
         },
         {"p2", "p3", "p4"},
         {.rating = "3,5"}},
        {"unchecking every rating",
         [&] {
             // A menu with nothing checked doesn't filter at all: the saved list becomes empty and
             // all five rows return.
             entry(p, "buttonFilterRating", "3")->setChecked(false);
             entry(p, "buttonFilterRating", "5")->setChecked(false);
         },
         all,
         {.rating = ""}},
        {"only Deleted and Orphaned",
         [&] {
             entry(p, "buttonFilterLocation", "Camera")->setChecked(false);
             entry(p, "buttonFilterLocation", "Local Disk")->setChecked(false);
         },
         {"p3", "p4"},
         {.rating = "", .location = "Deleted,Orphaned"}},
        {"every location again",
         [&] {
             // Camera and Local Disk are checked last but are saved first again, since the text
             // follows the menu's order and not the order of the clicks.
             entry(p, "buttonFilterLocation", "Camera")->setChecked(true);
             entry(p, "buttonFilterLocation", "Local Disk")->setChecked(true);
         },
         all,
         {.rating = ""}},
        {"batch 7",
         [&] {
             // The number is set before the box is checked, so the filter comes on with 7 and not
             // with the 0 the spin box starts with.
             child<QSpinBox>(p, "spinFilterBatchNum")->setValue(7);
             child<QCheckBox>(p, "checkFilterBatchNum")->setChecked(true);
         },
         {"p1", "p3"},
         {.rating = "", .batch = 7}},
        {"batch off",
         [&] { child<QCheckBox>(p, "checkFilterBatchNum")->setChecked(false); },
         all,
         {.rating = ""}},
        {"session 0",
         [&] { child<QCheckBox>(p, "checkFilterSessionNum")->setChecked(true); },
         {"p2", "p3"},
         {.rating = "", .session = 0}},
        {"session off, camera cam1",
         [&] {
             // The name is compared with its case: only p1's camera is called cam1, while p2 and
             // p3 belong to cameras called Cam1 and drop out.
             child<QCheckBox>(p, "checkFilterSessionNum")->setChecked(false);
             ASSERT_TRUE(pickInList(child<QComboBox>(p, "comboFilterCamera"), "cam1"));
         },
         {"p1"},
         {.camera = "cam1", .rating = ""}},
        {"camera ALL, group A",
         [&] {
             // The camera goes back to ALL first, because the filters add up: cam1 is in group B,
             // so together with group A no row would be left.
             ASSERT_TRUE(pickInList(child<QComboBox>(p, "comboFilterCamera"), "ALL"));
             ASSERT_TRUE(pickInList(child<QComboBox>(p, "comboFilterGroup"), "A"));
         },
         {"p2"},
         {.group = "A", .rating = ""}},
        {"group ALL, session S1",
         [&] {
             ASSERT_TRUE(pickInList(child<QComboBox>(p, "comboFilterGroup"), "ALL"));
             ASSERT_TRUE(pickInList(child<QComboBox>(p, "comboFilterSessionName"), "S1"));
         },
         {"p2", "p5"},
         {.sessionName = "S1", .rating = ""}},
        {"filter bar shown",
         [&] { child<QToolButton>(p, "buttonFilters")->setChecked(true); },
         {"p2", "p5"},
         {.sessionName = "S1", .rating = "", .showFilters = true}},
        {"layout reset hides it",
         [&] { p->hideFilters(); },
         {"p2", "p5"},
         {.sessionName = "S1", .rating = ""}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const u64 before = stamp();
        step.change();
        EXPECT_EQ(shown(p), step.rows);
        EXPECT_GT(stamp(), before) << "the options are applied";
        // The options are written out here because saved_photodb() reads the file, not the options
        // in memory.
        options().save();
        EXPECT_EQ(saved_photodb(), step.saved.lines());
        // isVisibleTo asks whether the bar would show if the panel did, so the answer doesn't
        // depend on the panel itself being on screen.
        EXPECT_EQ(child<QWidget>(p, "filterBar")->isVisibleTo(p), step.saved.showFilters);
    }

    // "Show hidden" changes the rows but no option.
    const u64 before = stamp();
    // An unchanged stamp shows that the options weren't applied, in contrast to the steps above.
    child<QCheckBox>(p, "checkShowHidden")->setChecked(true);
    EXPECT_EQ(stamp(), before);

    // The next panel (after the options file is read back) comes with the same choices and rows.
    panel.reset();
    // The defaults wipe the choices still in memory, so whatever the next panel restores must have
    // come from the file.
    options().setDefaults();
    options().load();
    auto next = refreshedPanel();
    EXPECT_EQ(shown(next.get()), QStringList({"p2", "p5"}));
    EXPECT_EQ(child<QComboBox>(next.get(), "comboFilterSessionName")->currentText(), "S1");
    EXPECT_FALSE(child<QCheckBox>(next.get(), "checkShowHidden")->isChecked())
        << "Show hidden is never restored";
    // The empty rating text and a fully checked menu both let every rating through, so the rows
    // agree with the menu although it looks different from when it was saved.
    EXPECT_EQ(checkedTexts(child<QPushButton>(next.get(), "buttonFilterRating")->menu()).size(), 6)
        << "a rating menu stored with nothing checked comes back with everything checked";
}

// Guards the line between 0 and -1: a stored session number of 0 is a filter in use. The options
// are set before the panel is built, so it has to take them up by itself.
TEST_F(PhotoFilterTest, AStoredSessionNumberOfZeroChecksTheFilter) {
    options().photodb.filterSessionNum = 0;
    options().photodb.filterBatchNum = 2;
    // The trailing comma leaves an empty piece after Raw, which must neither check an entry nor
    // disturb the one named.
    options().photodb.filterImageType = string_make("Raw,");
    auto panel = refreshedPanel();
    EXPECT_TRUE(child<QCheckBox>(panel.get(), "checkFilterSessionNum")->isChecked());
    EXPECT_EQ(child<QSpinBox>(panel.get(), "spinFilterSessionNum")->value(), 0);
    EXPECT_TRUE(child<QSpinBox>(panel.get(), "spinFilterSessionNum")->isEnabled());
    EXPECT_EQ(child<QSpinBox>(panel.get(), "spinFilterBatchNum")->value(), 2);
    EXPECT_EQ(checkedTexts(child<QPushButton>(panel.get(), "buttonFilterImageType")->menu()),
              QStringList({"Raw"}));
    // p3 has session number 0 as well, but its batch is 7 and its type JPEG, so only p2 passes all
    // three filters.
    EXPECT_EQ(shown(panel.get()), QStringList({"p2"}));
}

// Shows that a refill takes its choice from the stored option and not from the entry the list
// happens to show.
TEST_F(PhotoFilterTest, ARefillChoosesTheStoredEntryAndTakesNewNames) {
    options().photodb.filterCamera = string_make("cam1");
    auto panel = refreshedPanel();
    auto* cameras = child<QComboBox>(panel.get(), "comboFilterCamera");
    ASSERT_EQ(cameras->currentText(), "cam1");

    // A choice that was never stored does not survive a refill.
    {
        // With its signals blocked, the list moves to entry 1, Cam1, without the panel hearing of
        // it, so the option still says cam1. The block ends with these braces, before the refill,
        // so the panel hears the list again from then on.
        const QSignalBlocker blocker(cameras);
        cameras->setCurrentIndex(1);
    }
    const u64 before = stamp();
    panel->populateFilters();
    EXPECT_EQ(cameras->currentText(), "cam1");
    EXPECT_EQ(stamp(), before) << "a refill writes nothing";

    // A new camera with a new name joins the list; the choice stays.
    SeedCamera camera;
    camera.serial = "F9";
    camera.name = "Bay";
    seedCamera(camera);
    // This time nobody presses Refresh: the tick and the events after it must bring the new camera
    // into the list. Bay lands between ALL and Cam1, so the chosen entry moves from index 2 to 3
    // and has to be found again by its name.
    tick();
    QCoreApplication::processEvents();
    EXPECT_EQ(items(cameras), QStringList({"ALL", "Bay", "Cam1", "cam1"}));
    EXPECT_EQ(cameras->currentText(), "cam1");
    EXPECT_EQ(shown(panel.get()), QStringList({"p1"}));

    // A stored camera that is gone falls back to ALL, which the model then gets; the option stays.
    options().photodb.filterCamera = string_make("Gone");
    panel->populateFilters();
    EXPECT_EQ(cameras->currentIndex(), 0);
    // All five rows show that the model no longer filters by the missing name, or by the cam1 it
    // had before.
    EXPECT_EQ(shown(panel.get()).size(), 5);
    EXPECT_EQ(std::string(string_cstr(options().photodb.filterCamera)), "Gone");
}

// A shoot brings new photos at every tick, and the session list's query reads every photo's session
// name: the lists are filled again only when a new photo has a session name the list does not hold.
// A photo deleted is taken in with the next new photos, as the panel took it in before: the rows gone
// may have taken a name with them.
TEST_F(PhotoFilterTest, NewPhotosFillTheListsAgainOnlyForASessionNameTheListLacks) {
    auto panel = refreshedPanel();
    // The cameras' rows written by the bench are delivered first.
    tick();
    // Without this delivery, the changes left over from the seeding could set off a refill inside
    // the first step and spoil its count.
    QCoreApplication::processEvents();
    auto* sessions = child<QComboBox>(panel.get(), "comboFilterSessionName");
    ASSERT_EQ(items(sessions), QStringList({"ALL", "S1", "S2"}));
    // The runs are counted for this exact text, so it must stay the same as the panel's own query;
    // if the two drift apart, the steps that expect a run see none.
    StatementRuns runs(SchemaContext().connection().sqlDb(),
                       "SELECT DISTINCT session_name FROM photos WHERE session_name IS NOT NULL AND "
                       "session_name != '' ORDER BY session_name");
    // The counter is shared by all calls of photos(), so the uuids stay distinct across the steps:
    // the first step takes new-1 to new-4, the second new-5 to new-7.
    int uuid = 0;
    const auto photos = [&uuid](std::initializer_list<const char*> names) {
        // The inserts are joined into one text and executed together, so a step's photos are all
        // written before its single tick.
        std::string sql;
        for (const char* name : names)
            sql += "INSERT INTO photos (uuid, computed_name, session_name) VALUES ('new-" +
                   std::to_string(++uuid) + "', 'c', " + sql_text(name) + ");";
        return sql;
    };
    struct Step {
        const char* what;
        std::string sql;
        QStringList listed;
        int runs;
    };
    // Each step builds on the rows and the list left by the one before. Three photos with one new
    // name cost one run, not three. Deleting S2 costs none and leaves its name listed; the next
    // photo, though its S1 is listed, then costs the run that drops S2. The photo after that is
    // free again.
    const Step steps[] = {
        {"photos of listed sessions and of none", photos({"S1", "S2", "", "S1"}), {"ALL", "S1", "S2"}, 0},
        {"a photo of a new session among them", photos({"S2", "S0", "S1"}), {"ALL", "S0", "S1", "S2"}, 1},
        {"a name differing only in case is new", photos({"s1"}), {"ALL", "S0", "S1", "S2", "s1"}, 1},
        {"the photos of a session deleted",
         "DELETE FROM photos WHERE session_name = 'S2';",
         {"ALL", "S0", "S1", "S2", "s1"},
         0},
        {"then a photo of a listed session", photos({"S1"}), {"ALL", "S0", "S1", "s1"}, 1},
        {"and the next one", photos({"S0"}), {"ALL", "S0", "S1", "s1"}, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const int before = runs.runs();
        // A failed write ends the test here, as the later steps count on this step's rows.
        ASSERT_TRUE(writer().execute(step.sql)) << step.sql;
        tick();
        QCoreApplication::processEvents();
        EXPECT_EQ(items(sessions), step.listed);
        // Checking the list alone would not do: a refill at every tick would give the right names
        // as well, and only the count tells the two apart.
        EXPECT_EQ(runs.runs() - before, step.runs);
    }
}

} // namespace
} // namespace qm::test
