// The filmstrip panel without drawing: the filter bar and its menus, the filter model's fixed
// settings, the filter bar's placement and pop-up, the scroll range, the current photo, and the
// wheel and keys of a frame (handled before anything is drawn); and, drawn on the windowed platform,
// clicks quicker than a frame.

#include "filmstrip_canvas_bench.h"

#include "qm/app/gui/gpu/gpu.h"
#include "qm/app/gui/gpu/gpuview.h"
#include "qm/app/gui/gpu/uistate.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/app/gui/model/model_photogrid.h"
#include "qm/app/gui/widget/widget_filmstrip_layout.h"
#include "qm/schema/schema_context.h"
#include "support/fakeclock.h"
#include "support/statement_runs.h"

#include <QAction>
#include <QCheckBox>
#include <QLayout>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <vector>

namespace qm::test {
namespace {

// Reads the ids through the filter model, so the result holds the rows that pass the filters, in
// the order the panel shows them. Tests of the sort compare it directly; tests that care only
// about which photos pass wrap it in sorted.
std::vector<s64> shownIds(FilmstripWidget& panel) {
    std::vector<s64> ids;
    FilteredPhotoModel* model = panel.filterModel();
    for (int row = 0; row < model->rowCount(); ++row)
        ids.push_back(PhotoGridModel::idFromIndex(model->index(row, 0)).value);
    return ids;
}

// Takes its argument by value, so it orders a copy and can be wrapped straight around the result
// of shownIds.
std::vector<s64> sorted(std::vector<s64> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Returns the entries in list order, including the leading "ALL" of the filter combos, so a
// comparison checks the order and the absence of duplicates as well as the names.
QStringList comboTexts(QComboBox* combo) {
    QStringList texts;
    for (int i = 0; i < combo->count(); ++i)
        texts << combo->itemText(i);
    return texts;
}

// Matches the whole text, case included, and returns the first hit. ADD_FAILURE marks the test as
// failed but does not leave the function, so the null return is reached after it.
QAction* menuEntry(QMenu* menu, const QString& text) {
    for (QAction* action : menu->actions())
        if (action->text() == text) return action;
    ADD_FAILURE() << "no entry " << text.toStdString();
    return nullptr;
}

// A snapshot of the options the filter bar and the tool buttons write.
struct FilterOptions {
    // Held as std::string so that the snapshot owns its text: it stays as it was when the options
    // are written later, and == compares characters instead of pointers.
    std::string camera, group, types, sessionName, ratings, sortField;
    // Minus one in either number means that its filter is off; zero is a real value to filter on.
    s32 batch, session;
    bool reverse, showInfo, showHistogram, showFilters;
    // The defaulted comparison covers each member, so an option added to the struct takes part
    // without further code.
    bool operator==(const FilterOptions&) const = default;
};
// The values are matched to the members by position: six texts, two numbers, four flags. Swapping
// two of the same type would still compile, so this list has to keep the order of the declaration.
FilterOptions snapshot(const FilmstripOptions& o) {
    return {string_cstr(o.filterCamera),
            string_cstr(o.filterGroup),
            string_cstr(o.filterImageType),
            string_cstr(o.filterSessionName),
            string_cstr(o.filterRating),
            string_cstr(o.sortField),
            o.filterBatchNum,
            o.filterSessionNum,
            o.reverseSort,
            o.showInfo,
            o.showHistogram,
            o.showFilters};
}

using FilmstripPanelTest = FilmstripFixture;

TEST_F(FilmstripPanelTest, TheFormHasItsNamesAndChoiceLists) {
    EXPECT_EQ(panel().objectName(), "FilmstripWidget");
    EXPECT_EQ(panel().windowTitle(), "Filmstrip");
    // For an interface class, qobject_cast succeeds only if the widget declares the interface to
    // Qt's meta-object system; otherwise it gives null and the comparison fails, even if the
    // widget inherits from the class in C++.
    EXPECT_EQ(qobject_cast<NanoVGWidget::ContentProducer*>(&panel()), &panel());
    EXPECT_EQ(panel().canvas()->contentProducer(), &panel());
    EXPECT_EQ(child<QToolButton>("buttonFilters")->toolTip(), "Show Filters");
    // The order counts as well as the names. The texts are also what the sortField option stores,
    // so renaming an entry would leave saved options without a match.
    EXPECT_EQ(comboTexts(child<QComboBox>("comboSortBy")),
              QStringList({"Date added", "Date captured", "Name", "Camera", "Rating", "Batch", "Session",
                           "Filesize"}));
    QStringList ratings;
    for (QAction* action : panel().ratingMenu()->actions())
        ratings << action->text();
    // These labels are stored word for word in the rating option and compared exactly when a panel
    // starts, so they are part of the saved format and not only display text.
    EXPECT_EQ(ratings, QStringList({"None", "1 star", "2 stars", "3 stars", "4 stars", "5 stars"}));
    // isHidden reads the widget's own hidden state, so the check holds whether or not the panel
    // itself is on the screen.
    EXPECT_TRUE(child<QScrollBar>("scrollbarVertical")->isHidden());
}

TEST_F(FilmstripPanelTest, TheFixedFiltersShowOnlyImagesOnTheCameraOrTheLocalDiskThatAreNotHidden) {
    // Each rejected photo breaks one condition: 3 is hidden, 4 is no image, 5 and 6 have other
    // locations. Photo 2 has is_saved = 0 and still passes, so that column does not take part in
    // the filter.
    write("INSERT INTO photos (id, uuid, location, is_hidden, is_image, is_saved) VALUES"
          " (1, 'a', 'Local Disk', 0, 1, 1), (2, 'b', 'Camera', 0, 1, 0), (3, 'c', 'Local Disk', 1, 1, 1),"
          " (4, 'd', 'Local Disk', 0, 0, 1), (5, 'e', 'Orphaned', 0, 1, 1), (6, 'f', 'Deleted', 0, 1, 0);");
    EXPECT_EQ(sorted(shownIds(panel())), std::vector<s64>({1, 2}));
}

TEST_F(FilmstripPanelTest, TheChoiceListsComeFromTheCatalogueAndASavedChoiceIsFoundExactly) {
    // The rows cover the awkward cases: Alpha occurs twice, one group is NULL and one name is
    // empty. The lists below show the duplicate merged, the NULL and empty entries left out and
    // the rest in alphabetical order.
    write("INSERT INTO cameras (id, camera_model_id, uuid, serial_number) VALUES (1, 1, 'k1', 'S1'),"
          " (2, 1, 'k2', 'S2'), (3, 1, 'k3', 'S3'), (4, 1, 'k4', 'S4');"
          "INSERT INTO camera_metadata (id, camera_id, name, group_name) VALUES (1, 1, 'Beta', 'Front'),"
          " (2, 2, 'Alpha', NULL), (3, 3, '', 'Back'), (4, 4, 'Alpha', 'Front');"
          "INSERT INTO photos (id, uuid, session_name) VALUES (1, 'a', 'Day2'), (2, 'b', NULL), (3, 'c', "
          "'Day1'),"
          " (4, 'd', ''), (5, 'e', 'Day2');");
    // The options are set before the first call that needs the panel, because a panel takes its
    // saved choices when it is set up.
    options().filterCamera = "Alpha";
    options().filterGroup = "front"; // another case: no entry
    options().filterSessionName = "Day2";
    // The spy is in place before the panel is first asked for, so the count of zero further down
    // covers the first fill of the lists as well as the explicit refill.
    QSignalSpy changed(&gui(), &GUIApplication::optionsChanged);

    QComboBox* camera = child<QComboBox>("comboFilterCamera");
    QComboBox* group = child<QComboBox>("comboFilterGroup");
    QComboBox* session = child<QComboBox>("comboFilterSessionName");
    EXPECT_EQ(comboTexts(camera), QStringList({"ALL", "Alpha", "Beta"}));
    EXPECT_EQ(comboTexts(group), QStringList({"ALL", "Back", "Front"}));
    EXPECT_EQ(comboTexts(session), QStringList({"ALL", "Day1", "Day2"}));
    EXPECT_EQ(camera->itemData(0).toString(), "");
    EXPECT_EQ(camera->currentText(), "Alpha");
    EXPECT_EQ(group->currentText(), "ALL");
    EXPECT_EQ(session->currentText(), "Day2");
    EXPECT_EQ(sorted(shownIds(panel())), std::vector<s64>({})) << "no photo of camera Alpha";

    // A refill writes no option and emits nothing; the unmatched group keeps its text.
    const FilterOptions before = snapshot(options());
    panel().populateFilters();
    EXPECT_EQ(snapshot(options()), before);
    EXPECT_EQ(std::string(string_cstr(options().filterGroup)), "front");
    EXPECT_EQ(changed.count(), 0);

    // The operator's next change of the bar writes the current choices.
    camera->setCurrentIndex(0);
    EXPECT_EQ(std::string(string_cstr(options().filterCamera)), "");
    // Only the camera was changed, but a change writes the whole bar. The stored "front", kept as
    // long as nobody touched the bar, is now replaced by the group combo's current choice, ALL.
    EXPECT_EQ(std::string(string_cstr(options().filterGroup)), "");
    EXPECT_EQ(std::string(string_cstr(options().filterSessionName)), "Day2");
    // With the camera filter off, the session filter alone decides, and photos 1 and 5 are the
    // ones of Day2.
    EXPECT_EQ(sorted(shownIds(panel())), std::vector<s64>({1, 5}));
    // Several options are written by the one change, yet the signal is emitted once for all of
    // them.
    EXPECT_EQ(changed.count(), 1);
}

// Photos coming in (a shot of every camera) refill the choice lists; the filters and the sort the
// model holds stay, the new photos are filtered and sorted in as they come, and a saved choice that
// had no photo takes effect with its first one.
TEST_F(FilmstripPanelTest, NewPhotosAreFilteredAndSortedInAndASavedChoiceTakesEffectWithItsFirstPhoto) {
    // Builds one INSERT from value tuples. In each tuple the seventh value is the rating and the
    // eighth the session name; the rows in this test differ in these two, which drive the sort and
    // the filter.
    const auto photos = [](const std::string& rows) {
        return "INSERT INTO photos (id, uuid, location, is_saved, is_image, is_hidden, rating, session_name) "
               "VALUES " +
               rows + ";";
    };
    options().filterSessionName = "Day2";
    options().sortField = "Rating";
    write(photos("(1, 'a', 'Local Disk', 1, 1, 0, 2, 'Day1'), (2, 'b', 'Local Disk', 1, 1, 0, 4, 'Day1')"));
    QComboBox* session = child<QComboBox>("comboFilterSessionName");
    EXPECT_EQ(comboTexts(session), QStringList({"ALL", "Day1"}));
    EXPECT_EQ(session->currentText(), "ALL") << "the saved choice has no photo yet";
    // Day2 is not in the list yet, so no session filter applies and both Day1 photos show, rated 2
    // and 4.
    EXPECT_EQ(shownIds(panel()), std::vector<s64>({1, 2}));
    // A sort of the whole proxy model announces itself with layoutChanged, while a single row
    // placed at its sorted position comes as an insertion. Counting this signal tells the two
    // apart.
    QSignalSpy resorted(panel().filterModel(), &QAbstractItemModel::layoutChanged);

    write(photos("(3, 'c', 'Local Disk', 1, 1, 0, 3, 'Day1')"));
    EXPECT_EQ(shownIds(panel()), std::vector<s64>({1, 3, 2})) << "sorted in by rating";
    EXPECT_EQ(resorted.count(), 0) << "the rows shown before are not sorted again";

    // This photo brings the name that the saved option was waiting for. The refill now finds Day2
    // and selects it, which turns the filter on: the three Day1 photos vanish and only photo 4
    // stays.
    write(photos("(4, 'd', 'Local Disk', 1, 1, 0, 1, 'Day2')"));
    EXPECT_EQ(comboTexts(session), QStringList({"ALL", "Day1", "Day2"}));
    EXPECT_EQ(session->currentText(), "Day2");
    EXPECT_EQ(shownIds(panel()), std::vector<s64>({4}));

    // One photo for each outcome: 5 belongs to Day1 and is filtered out, while 6 belongs to Day2
    // and, rated 0, is sorted ahead of photo 4, rated 1.
    write(photos("(5, 'e', 'Local Disk', 1, 1, 0, 5, 'Day1'), (6, 'f', 'Local Disk', 1, 1, 0, 0, 'Day2')"));
    EXPECT_EQ(shownIds(panel()), std::vector<s64>({6, 4}));
    EXPECT_EQ(std::string(string_cstr(options().filterSessionName)), "Day2") << "a refill writes no option";
}

// A shot of every camera brings a row for each photo in one tick: the choice lists are refilled once,
// when the tick ends, with every new name; the photos are shown as they come.
TEST_F(FilmstripPanelTest, ThePhotosOfOneTickRefillTheChoiceListsOnceWhenTheTickEnds) {
    write("INSERT INTO photos (id, uuid, location, is_saved, is_image, session_name) VALUES"
          " (1, 'a', 'Local Disk', 1, 1, 'Day1');");
    QComboBox* session = child<QComboBox>("comboFilterSessionName");
    ASSERT_EQ(comboTexts(session), QStringList({"ALL", "Day1"}));
    // Clearing a combo box removes its rows from the model in one go, so each refill of a filled
    // list counts as one rowsRemoved.
    QSignalSpy refills(session->model(), &QAbstractItemModel::rowsRemoved);

    for (int id = 2; id <= 4; ++id) {
        const std::string number = std::to_string(id);
        // Inserting and dispatching separately keeps the tick open between the photos. The write
        // helper cannot be used here, since the lists are already refilled when it returns.
        ASSERT_TRUE(
            writer().execute("INSERT INTO photos (id, uuid, location, is_saved, is_image, session_name) "
                             "VALUES (" +
                             number + ", 'p" + number + "', 'Local Disk', 1, 1, 'Day" + number + "');"));
        dispatch();
    }
    // The grid does not wait for the end of the tick: each dispatch has already put its photo into
    // the model, while the combo still holds the old names.
    EXPECT_EQ(shownIds(panel()), std::vector<s64>({1, 2, 3, 4}));
    EXPECT_EQ(comboTexts(session), QStringList({"ALL", "Day1"})) << "refilled before the tick ended";

    // Ends the tick by hand. The three names added since the last refill must arrive together in a
    // single one.
    emit gui().tickEnd();
    EXPECT_EQ(comboTexts(session), QStringList({"ALL", "Day1", "Day2", "Day3", "Day4"}));
    EXPECT_EQ(refills.count(), 1);
    // Lets posted events and expired timers run, so that a second refill queued for later would
    // show up in the count.
    QCoreApplication::processEvents();
    EXPECT_EQ(refills.count(), 1) << "a refill was left to run again";
}

// A shoot brings new photos at every tick, and the session list's query reads every photo's session
// name: it runs again only when a new photo has a session name the list does not hold, or photos
// were deleted since it last ran. A photo whose row cannot be read yet when its tick ends (its
// transaction is still open) is read again with the next new photos.
TEST_F(FilmstripPanelTest, NewPhotosRunTheSessionQueryOnlyForANameTheListLacks) {
    write("INSERT INTO photos (id, uuid, session_name) VALUES (1, 'a', 'Day1'), (2, 'b', 'Day2');");
    QComboBox* session = child<QComboBox>("comboFilterSessionName");
    ASSERT_EQ(comboTexts(session), QStringList({"ALL", "Day1", "Day2"}));
    // Set up after the first fill, so that fill is not counted. The text has to be the panel's own
    // query; the counts of 1, 2 and 3 below show that it is, so the zero before them is not just a
    // failure to match.
    StatementRuns runs(SchemaContext().connection().sqlDb(),
                       "SELECT DISTINCT session_name FROM photos WHERE session_name IS NOT NULL AND "
                       "session_name != '' ORDER BY session_name");
    // Each call returns a complete statement with its own semicolon, so several can be joined into
    // one write. The uuid is derived from the id to stay distinct.
    const auto photo = [](int id, const char* name) {
        return "INSERT INTO photos (id, uuid, session_name) VALUES (" + std::to_string(id) + ", 'p" +
               std::to_string(id) + "', '" + name + "');";
    };

    write(photo(3, "Day2") + photo(4, "Day1"));
    EXPECT_EQ(runs.runs(), 0) << "photos of listed sessions";
    // Day0 is missing from the list, so the query runs. Its place before Day1 shows that the list
    // is rebuilt in order and that the new name is not just appended.
    write(photo(5, "Day0"));
    EXPECT_EQ(comboTexts(session), QStringList({"ALL", "Day0", "Day1", "Day2"}));
    EXPECT_EQ(runs.runs(), 1);

    // Reported before its transaction commits: not readable at the tick's end, nor by the query.
    ASSERT_TRUE(writer().execute("BEGIN;" + photo(6, "Day3")));
    // Reports photo 6 while its transaction is open. The tick end that follows cannot read its
    // session name, so the query does not run and the photo stays noted for later.
    dispatch();
    emit gui().tickEnd();
    EXPECT_EQ(comboTexts(session), QStringList({"ALL", "Day0", "Day1", "Day2"}));
    EXPECT_EQ(runs.runs(), 1);
    ASSERT_TRUE(writer().execute("COMMIT;"));
    // Photo 7 belongs to a listed session and would not cause a query by itself. The second run
    // comes from photo 6, which is looked at again together with it and now shows the unknown name
    // Day3.
    write(photo(7, "Day1"));
    EXPECT_EQ(comboTexts(session), QStringList({"ALL", "Day0", "Day1", "Day2", "Day3"}));
    EXPECT_EQ(runs.runs(), 2);
    write(photo(8, "Day3"));
    EXPECT_EQ(runs.runs(), 2) << "the photo read again is forgotten once read";

    // A deletion alone leaves the list; the next new photos take it in.
    write("DELETE FROM photos WHERE session_name = 'Day0';");
    EXPECT_EQ(comboTexts(session), QStringList({"ALL", "Day0", "Day1", "Day2", "Day3"}));
    EXPECT_EQ(runs.runs(), 2);
    // Day2 is already listed, so the new photo gives no reason of its own to run the query. The
    // deletion remembered from before does, and Day0 drops out.
    write(photo(9, "Day2"));
    EXPECT_EQ(comboTexts(session), QStringList({"ALL", "Day1", "Day2", "Day3"}));
    EXPECT_EQ(runs.runs(), 3);
    QCoreApplication::processEvents();
    EXPECT_EQ(runs.runs(), 3) << "a refill was left to run again";
}

TEST_F(FilmstripPanelTest, TypeAndRatingMenusStoreTheirCheckedEntriesAndFilterOnlyWhenSomeAreOff) {
    write("INSERT INTO photos (id, uuid, format, rating) VALUES (1, 'a', 'JPEG', 0), (2, 'b', 'Raw', 3),"
          " (3, 'c', 'JPEG', 5);");
    // The types menu offers the formats found in the catalogue, here JPEG and Raw, while the
    // ratings are a fixed list of six.
    QMenu* types = panel().imageTypeMenu();
    QMenu* ratings = panel().ratingMenu();
    for (QAction* action : types->actions())
        EXPECT_TRUE(action->isChecked()) << "an empty option checks " << action->text().toStdString();
    for (QAction* action : ratings->actions())
        EXPECT_TRUE(action->isChecked()) << "an empty option checks " << action->text().toStdString();

    // Unchecking one entry stores the remaining ones, which leaves the two JPEG photos.
    menuEntry(types, "Raw")->setChecked(false);
    EXPECT_EQ(std::string(string_cstr(options().filterImageType)), "JPEG");
    EXPECT_EQ(sorted(shownIds(panel())), std::vector<s64>({1, 3}));

    menuEntry(types, "Raw")->setChecked(true);
    EXPECT_EQ(std::string(string_cstr(options().filterImageType)), "JPEG,Raw");
    EXPECT_EQ(sorted(shownIds(panel())), std::vector<s64>({1, 2, 3})) << "every entry checked: no filter";
    // No rating entry has been touched. The option is filled because a change in the types menu
    // also writes the checked ratings, here all six, which still means no filter.
    EXPECT_EQ(std::string(string_cstr(options().filterRating)),
              "None,1 star,2 stars,3 stars,4 stars,5 stars");

    menuEntry(types, "Raw")->setChecked(false);
    // Two separate changes: after the first the option holds "JPEG", and only after the second is
    // nothing checked, which lifts the filter again.
    menuEntry(types, "JPEG")->setChecked(false);
    EXPECT_EQ(std::string(string_cstr(options().filterImageType)), "");
    EXPECT_EQ(sorted(shownIds(panel())), std::vector<s64>({1, 2, 3})) << "no entry checked: no filter either";

    // "None" stands for rating 0. With it and "5 stars" off, photo 1 (rated 0) and photo 3 (rated
    // 5) go, and photo 2 (rated 3) remains.
    menuEntry(ratings, "None")->setChecked(false);
    menuEntry(ratings, "5 stars")->setChecked(false);
    EXPECT_EQ(std::string(string_cstr(options().filterRating)), "1 star,2 stars,3 stars,4 stars");
    EXPECT_EQ(sorted(shownIds(panel())), std::vector<s64>({2}));

    // The next panel starts from the stored texts: exact, case-sensitive; empty parts match nothing.
    m_panel.reset();
    // Split at the commas this gives "raw", an empty part and "Raw". Only the last equals a menu
    // text, so JPEG ends up unchecked.
    options().filterImageType = "raw,,Raw";
    // The parts are in another order than the menu's, which must not matter: both entries are to
    // be found checked.
    options().filterRating = "2 stars,None";
    for (QAction* action : panel().imageTypeMenu()->actions())
        EXPECT_EQ(action->isChecked(), action->text() == "Raw") << action->text().toStdString();
    for (QAction* action : panel().ratingMenu()->actions())
        EXPECT_EQ(action->isChecked(), action->text() == "2 stars" || action->text() == "None")
            << action->text().toStdString();
    // The filters are combined: the type leaves photo 2, but the ratings allow only 0 and 2 stars,
    // so nothing passes both.
    EXPECT_EQ(sorted(shownIds(panel())), std::vector<s64>({})) << "the Raw photo is rated 3";
}

TEST_F(FilmstripPanelTest, ANumberFilterOfMinusOneIsOffAndCheckingItFiltersOnZero) {
    // Batches 0, 1 and NULL tell the off state from a filter on zero; sessions 4, 4 and 5 let the
    // second half of the test single out photo 3.
    write("INSERT INTO photos (id, uuid, batch_num, session_num) VALUES (1, 'a', 0, 4), (2, 'b', 1, 4),"
          " (3, 'c', NULL, 5);");
    QCheckBox* check = child<QCheckBox>("checkFilterBatchNum");
    QSpinBox* spin = child<QSpinBox>("spinFilterBatchNum");
    EXPECT_FALSE(check->isChecked());
    // The stored minus one does not appear in the spin box: it shows 0 and is disabled, and the
    // unchecked box is what says that the filter is off.
    EXPECT_EQ(spin->value(), 0);
    EXPECT_FALSE(spin->isEnabled());
    EXPECT_EQ(sorted(shownIds(panel())), std::vector<s64>({1, 2, 3}));

    // Checking the box writes the spin box's current value, so the option goes from -1 to 0 and
    // the filter takes effect at once.
    check->setChecked(true);
    EXPECT_TRUE(spin->isEnabled());
    EXPECT_EQ(options().filterBatchNum, 0);
    EXPECT_EQ(sorted(shownIds(panel())), std::vector<s64>({1, 3})) << "a NULL batch counts as 0";

    spin->setValue(1);
    EXPECT_EQ(options().filterBatchNum, 1);
    EXPECT_EQ(sorted(shownIds(panel())), std::vector<s64>({2}));

    // A stored session number checks its box at the next start.
    m_panel.reset();
    // The batch filter still holds 1 from the steps above. Left on, it would reject photo 3, whose
    // NULL batch counts as 0, and the session filter could not be seen alone.
    options().filterBatchNum = -1;
    options().filterSessionNum = 5;
    EXPECT_TRUE(child<QCheckBox>("checkFilterSessionNum")->isChecked());
    EXPECT_EQ(child<QSpinBox>("spinFilterSessionNum")->value(), 5);
    EXPECT_TRUE(child<QSpinBox>("spinFilterSessionNum")->isEnabled());
    EXPECT_EQ(sorted(shownIds(panel())), std::vector<s64>({3}));
}

TEST_F(FilmstripPanelTest, AnUnknownSortFieldSortsByDateAddedAndKeepsItsTextUntilTheBarChanges) {
    // The values give each sort its own order: by date added 2, 3, 1 and by name 3, 1, 2. The
    // computed name is the same for all three, so a sort by that column could not produce the
    // expected result.
    write("INSERT INTO photos (id, uuid, name, computed_name, date_added) VALUES (1, 'a', 'b', 'x', "
          "'2024-01-03'),"
          " (2, 'b', 'c', 'x', '2024-01-01'), (3, 'c', 'a', 'x', '2024-01-02');");
    // The model falls back to the date, but the option keeps the unknown text, since starting a
    // panel writes nothing back.
    options().sortField = "Bogus";
    EXPECT_EQ(panel().filterModel()->sortColumn(), int(PHOTOGRIDCOLUMN_Added));
    EXPECT_EQ(shownIds(panel()), std::vector<s64>({2, 3, 1}));
    EXPECT_EQ(std::string(string_cstr(options().sortField)), "Bogus");

    // Any change of the bar stores all its choices, so the fallback shown in the combo now
    // replaces "Bogus", although only the direction was changed.
    child<QCheckBox>("checkReverseSort")->setChecked(true);
    EXPECT_EQ(std::string(string_cstr(options().sortField)), "Date added");
    EXPECT_TRUE(options().reverseSort);
    EXPECT_EQ(shownIds(panel()), std::vector<s64>({1, 3, 2}));

    // Reverse is still on: by name the order is 3, 1, 2, so the panel shows 2, 1, 3.
    child<QComboBox>("comboSortBy")->setCurrentText("Name");
    EXPECT_EQ(std::string(string_cstr(options().sortField)), "Name");
    EXPECT_EQ(shownIds(panel()), std::vector<s64>({2, 1, 3}));
}

TEST_F(FilmstripPanelTest, ToolButtonsFollowAndWriteTheirOptions) {
    options().showInfo = false;
    options().showHistogram = true;
    options().showFilters = true;
    resizePanel(2000, 200); // Horizontal: the bar is inline
    EXPECT_FALSE(child<QToolButton>("buttonInfo")->isChecked());
    EXPECT_TRUE(child<QToolButton>("buttonHistogram")->isChecked());
    EXPECT_TRUE(child<QToolButton>("buttonFilters")->isChecked());
    EXPECT_FALSE(child<QWidget>("filterBar")->isHidden());

    // Created after the resize, so that only the click is counted and nothing from setting up the
    // panel.
    QSignalSpy changed(&gui(), &GUIApplication::optionsChanged);
    child<QToolButton>("buttonInfo")->click();
    EXPECT_TRUE(options().showInfo);
    EXPECT_EQ(changed.count(), 1);
    // hideFilters: the inline toggle goes off, the bar hides and the option is stored.
    panel().hideFilters();
    EXPECT_FALSE(options().showFilters);
    EXPECT_TRUE(child<QWidget>("filterBar")->isHidden());
}

TEST_F(FilmstripPanelTest, TheFilterBarMovesBetweenThePanelAndItsPopUpWithTheLayout) {
    options().showFilters = true;
    QWidget* bar = child<QWidget>("filterBar");
    QToolButton* button = child<QToolButton>("buttonFilters");
    // The limits below are derived from the width the bar asks for, so the test does not depend on
    // the fonts or style of the platform.
    const int barWidth = bar->layout()->sizeHint().width();
    ASSERT_GT(barWidth, 200);

    struct Step {
        const char* what;
        int width, height;
        bool inMenu;
    };
    // In the first two steps the height is half the width: a bar of 800 gives panels of 900 x 450
    // and 750 x 375. With the shape the same, only the room for the bar differs. The last step
    // brings the bar back from the pop-up.
    const Step steps[] = {
        {"Grid, wide enough for the bar", barWidth + 100, (barWidth + 100) / 2, false},
        {"Grid, narrower than the bar", barWidth - 50, (barWidth - 50) / 2, true},
        {"Vertical", 100, 600, true},
        {"Horizontal", 2000, 200, false},
    };
    // The steps run on one panel, so each starts from the placement the one before left. The order
    // matters: it takes the bar out of the panel, keeps it out through a change of layout and puts
    // it back.
    for (const Step& step : steps) {
        resizePanel(step.width, step.height);
        EXPECT_EQ(panel().filtersInMenu(), step.inMenu) << step.what;
        EXPECT_EQ(bar->parentWidget() != &panel(), step.inMenu) << step.what << ": the bar's parent";
        // Inline the button is a toggle for the bar; with the bar in the pop-up it only opens it
        // and holds no state. Losing the checked state on that change must not be written to
        // showFilters.
        EXPECT_EQ(button->isCheckable(), !step.inMenu) << step.what;
        EXPECT_TRUE(options().showFilters) << step.what << ": moving the bar keeps the option";
        if (!step.inMenu) {
            EXPECT_TRUE(button->isChecked()) << step.what << ": the toggle takes the option back";
            EXPECT_FALSE(bar->isHidden()) << step.what;
        }
    }
    // In the pop-up, hideFilters changes nothing.
    resizePanel(100, 600);
    // There is no inline bar to hide here, so the option must survive for the next time the panel
    // is wide enough.
    panel().hideFilters();
    EXPECT_TRUE(options().showFilters);
}

TEST_F(FilmstripPanelTest, TheFilterButtonOpensThePopUpButNotRightAfterItClosed) {
    // Replaces the time the panel reads, so the intervals below are exact and the test does not
    // have to wait.
    FakeClock clock;
    resizePanel(100, 600); // Vertical: the bar is in the pop-up
    ASSERT_TRUE(panel().filtersInMenu());
    QToolButton* button = child<QToolButton>("buttonFilters");
    QMenu* menu = panel().filterMenu();

    button->click();
    EXPECT_TRUE(menu->isVisible()) << "the first click opens the pop-up";
    menu->hide();
    clock.advance(150, TimeUnit::Milliseconds);
    button->click();
    EXPECT_FALSE(menu->isVisible()) << "a click within 200 ms of the close";
    // Now 250 ms after the close. The refused click at 150 ms must not have started a new waiting
    // time: counted from that click only 100 ms have passed, and the next one would be refused
    // too.
    clock.advance(100, TimeUnit::Milliseconds);
    button->click();
    EXPECT_TRUE(menu->isVisible()) << "a later click";
    menu->hide();

    // Inline, the button only toggles.
    resizePanel(2000, 200);
    // The time limit plays no part here: the bar is back in the panel, so the click switches it on
    // or off and leaves the menu closed.
    button->click();
    EXPECT_FALSE(menu->isVisible());
}

TEST_F(FilmstripPanelTest, TheScrollRangeCountsGridRowsAndFollowsTheModel) {
    options().layoutMode = LAYOUTMODE_Grid;
    options().gridColumns = 4;
    addPhotos(1, 25);
    // The thumbnails get the panel less its button row and scroll bar: 590 x 420 here, so cells of
    // 580 / 4 - 10 = 135 and three whole rows.
    resizePanel(604, 455);
    const QWidget* area = child<QWidget>("frameContent");
    ASSERT_EQ(area->size(), QSize(590, 420)) << "the button row and the scroll bar as laid out";
    EXPECT_EQ(panel().gridColumns(), 4);
    EXPECT_EQ(panel().visibleCount(), 3);
    // 25 photos in four columns fill six rows and start a seventh. The maximum is the last
    // first-visible row: 7 - 3 = 4.
    EXPECT_EQ(vertical()->maximum(), 4) << "7 grid rows, 3 visible";
    // The hidden bar gets the same range as the visible one, so its value has a valid range even
    // while the layout does not use it.
    EXPECT_EQ(horizontal()->maximum(), 4);
    EXPECT_FALSE(vertical()->isHidden());
    EXPECT_TRUE(horizontal()->isHidden());

    // 29 photos make 8 rows, so the maximum is 8 - 3 = 5, without another resize of the panel.
    addPhotos(26, 4);
    EXPECT_EQ(vertical()->maximum(), 5) << "inserted rows resize the range";
    // Leaves 20 photos, which are 5 full rows: 5 - 3 = 2.
    write("DELETE FROM photos WHERE id > 20;");
    EXPECT_EQ(vertical()->maximum(), 2) << "removed rows resize the range";

    // Another arrangement starts at the same photo: grid row 2 begins with the ninth photo.
    vertical()->setValue(2);
    // The same size and layout once more: a repeated layout must not move the position.
    resizePanel(604, 455);
    EXPECT_EQ(vertical()->value(), 2);
    options().layoutMode = LAYOUTMODE_Horizontal;
    resizePanel(604, 455);
    EXPECT_TRUE(vertical()->isHidden());
    EXPECT_FALSE(horizontal()->isHidden());
    // A strip counts photos and not rows: grid row 2 times 4 columns is index 8. Going back to the
    // grid divides by 4 again and gives row 2.
    EXPECT_EQ(horizontal()->value(), 8);
    options().layoutMode = LAYOUTMODE_Grid;
    resizePanel(604, 455);
    EXPECT_EQ(vertical()->value(), 2) << "and back";

    // A panel squeezed to nothing still counts one thumbnail.
    options().layoutMode = LAYOUTMODE_Automatic;
    // With no area to divide into cells the count must not drop to zero. The check on the maximum
    // then only bounds it by the 20 photos left.
    resizePanel(0, 0);
    EXPECT_EQ(panel().visibleCount(), 1);
    EXPECT_LE(vertical()->maximum(), 20);
}

TEST_F(FilmstripPanelTest, TheWidestPhotoSetsTheAspectRatioWhichNeverShrinks) {
    EXPECT_FLOAT_EQ(panel().maxAspectRatio(), 1.0f);
    // The long side over the short one: 3000 / 1000 = 3, and not the 1/3 that width over height
    // would give.
    addPhotos(1, 1, 1000, 3000);
    EXPECT_FLOAT_EQ(panel().maxAspectRatio(), 3.0f) << "portrait photos count their long side too";
    // 2000 / 1000 = 2 is below the 3 already seen, so the maximum stays.
    addPhotos(2, 1, 2000, 1000);
    EXPECT_FLOAT_EQ(panel().maxAspectRatio(), 3.0f);
    addPhotos(3, 1, 0, 5000);
    EXPECT_FLOAT_EQ(panel().maxAspectRatio(), 3.0f) << "a photo without a width changes nothing";
    // Removes the photo that set the maximum. The value is not worked out again from those left,
    // so it stays at 3 instead of falling to 2.
    write("DELETE FROM photos WHERE id = 1;");
    EXPECT_FLOAT_EQ(panel().maxAspectRatio(), 3.0f);
    // Photo 2 is now 4000 x 1000, a ratio of 4. An update has to be looked at like an insertion,
    // since it can raise the maximum.
    write("UPDATE photos SET width = 4000 WHERE id = 2;");
    EXPECT_FLOAT_EQ(panel().maxAspectRatio(), 4.0f) << "a changed row is read again";
}

TEST_F(FilmstripPanelTest, AViewedPhotoScrollsIntoViewByTheLayoutShown) {
    addPhotos(1, 100);
    options().gridColumns = 4;
    struct Case {
        LayoutMode option;
        int width;
        // The positions wanted before limiting; the checks cut them down to the bar's maximum, as
        // a scroll bar does with a value too large.
        int vertical, horizontal;
    };
    // Grid: the vertical bar counts grid rows (the horizontal one the row's first photo); four
    // columns fit 600 pixels, two the minimum cells of 410.
    const Case cases[] = {{LAYOUTMODE_Grid, 600, 2, 8},         {LAYOUTMODE_Grid, 410, 5, 10},
                          {LAYOUTMODE_Horizontal, 410, 10, 10}, {LAYOUTMODE_Vertical, 410, 10, 10},
                          {LAYOUTMODE_Automatic, 600, 2, 8},     // 600 x 300 is a grid
                          {LAYOUTMODE_Automatic, 1400, 10, 10}}; // 1400 x 300 a strip
    // The photo viewed is always the one at index 10. In four columns it lies in grid row 10 / 4 =
    // 2, whose first photo has index 8; in two columns in row 5, whose first photo is 10 itself. A
    // strip uses the index as it is.
    for (const Case& c : cases) {
        // A new panel for each case, so that a position left from the previous layout cannot pass
        // for the result.
        m_panel.reset();
        options().layoutMode = c.option;
        resizePanel(c.width, 300);
        const PhotoId photoId = PhotoGridModel::idFromIndex(panel().filterModel()->index(10, 0));
        QSignalSpy values(vertical(), &QScrollBar::valueChanged);
        panel().viewPhoto(photoId);
        EXPECT_EQ(panel().currentPhotoId(), photoId);
        EXPECT_EQ(vertical()->value(), std::min(c.vertical, vertical()->maximum()))
            << int(c.option) << " " << c.width;
        EXPECT_EQ(horizontal()->value(), std::min(c.horizontal, horizontal()->maximum()))
            << int(c.option) << " " << c.width;
        EXPECT_EQ(values.count(), 0) << "set with the signals blocked";
    }
    // A photo the filters hide becomes current without scrolling.
    const int before = vertical()->value();
    // The catalogue ends at id 100, so this photo has no row to scroll to. The panel still has to
    // accept it as current.
    panel().viewPhoto(PhotoId(999));
    EXPECT_EQ(panel().currentPhotoId(), PhotoId(999));
    EXPECT_EQ(vertical()->value(), before);

    // The row scrolled to is the one the sort shows: by rating, photos 51 to 100 come first.
    write("UPDATE photos SET rating = CASE WHEN id > 50 THEN 0 ELSE 1 END;");
    m_panel.reset();
    options().layoutMode = LAYOUTMODE_Horizontal;
    options().sortField = "Rating";
    resizePanel(410, 300);
    // The fifty photos rated 0 are 51 to 100, so index 10 holds photo 61. Checked first, because
    // the scroll position below means nothing unless the sort is in effect.
    ASSERT_EQ(PhotoGridModel::idFromIndex(panel().filterModel()->index(10, 0)), PhotoId(61));
    panel().viewPhoto(PhotoId(61));
    EXPECT_EQ(horizontal()->value(), std::min(10, horizontal()->maximum()));
    // Photo 1 leads the photos rated 1, behind the fifty rated 0, so its index is 50. A position
    // taken from the unsorted catalogue would be 0.
    panel().viewPhoto(PhotoId(1));
    EXPECT_EQ(horizontal()->value(), std::min(50, horizontal()->maximum()));
}

TEST_F(FilmstripPanelTest, TheCurrentPhotoIsClearedOnlyWhenItIsGone) {
    addPhotos(1, 3);
    struct Case {
        const char* what;
        std::string sql;
        bool kept;
    };
    // The first four cases leave photo 2 in the catalogue in a place that counts as present, even
    // when the filters no longer show it. The last three take it away, by its location or by
    // deleting the row.
    const Case cases[] = {
        {"moved to the camera", "UPDATE photos SET location = 'Camera' WHERE id = 2;", true},
        {"back on the local disk", "UPDATE photos SET location = 'Local Disk' WHERE id = 2;", true},
        {"hidden by the filters", "UPDATE photos SET is_hidden = 1 WHERE id = 2;", true},
        {"another photo deleted", "DELETE FROM photos WHERE id = 3;", true},
        {"orphaned", "UPDATE photos SET location = 'Orphaned' WHERE id = 2;", false},
        {"marked deleted", "UPDATE photos SET location = 'Deleted' WHERE id = 2;", false},
        {"deleted", "DELETE FROM photos WHERE id = 2;", false},
    };
    for (const Case& c : cases) {
        // Starts each case from the same state. The insert only acts when the row is missing; for
        // an existing row it is ignored, and the update undoes the location or the hidden flag set
        // by an earlier case.
        write("INSERT OR IGNORE INTO photos (id, uuid, location, is_saved) VALUES (2, 'p2', 'Local Disk', 1);"
              "UPDATE photos SET location = 'Local Disk', is_hidden = 0 WHERE id = 2;");
        panel().viewPhoto(PhotoId(2));
        write(c.sql);
        // A default PhotoId means that no photo is current.
        EXPECT_EQ(panel().currentPhotoId(), c.kept ? PhotoId(2) : PhotoId()) << c.what;
        panel().viewPhoto(PhotoId());
    }
}

// One frame's input handed to render without a renderer: the wheel and the keys act before
// anything is drawn. On the windowed platform, so that its tests can also show the panel and click
// its canvas.
class FilmstripInputTest : public FilmstripCanvasBench {
protected:
    using FilmstripCanvasBench::frame;
    // A method of this name would hide the base class's frame, which the using declaration above
    // keeps callable. This one starts from a fresh UIState on each call, so no key or wheel
    // movement carries over to the next frame, and calls render directly.
    void frame(const std::function<void(UIState&)>& input) {
        UIState state;
        input(state);
        // No canvas has attached: the GPU context has no renderer and nothing is drawn.
        ASSERT_EQ(gui().gpu().nanovg_ctx, nullptr);
        gpuview_t view{};
        panel().render(&gui().gpu(), &view, &state);
    }
    // Sets both flags, as in the frame in which a key goes down. The panel needs the change too: a
    // key that is merely down is ignored.
    static void press(UIState& state, UIKey key) {
        state.m_keyDown[key] = true;
        state.m_keyChanged[key] = true;
    }
};

TEST_F(FilmstripInputTest, TheWheelScrollsTheLayoutsAxis) {
    addPhotos(1, 100);
    options().gridColumns = 4;
    options().layoutMode = LAYOUTMODE_Horizontal;
    resizePanel(410, 300);
    horizontal()->setValue(10);
    // Created after the bar was set to 10, so that call is not counted and only signals caused by
    // the wheel would be.
    QSignalSpy values(horizontal(), &QScrollBar::valueChanged);
    // A positive wheel moves towards the start, and the fraction is dropped: 10 - 2 = 8, where
    // rounding 2.7 would give 7.
    frame([](UIState& s) { s.m_wheel = 2.7f; });
    EXPECT_EQ(horizontal()->value(), 8) << "two whole steps";
    EXPECT_EQ(values.count(), 0);
    // Far past the end, to show that the position stops at the maximum.
    frame([](UIState& s) { s.m_wheel = -1000.0f; });
    EXPECT_EQ(horizontal()->value(), horizontal()->maximum());

    options().layoutMode = LAYOUTMODE_Grid;
    resizePanel(410, 300);
    vertical()->setValue(5);
    frame([](UIState& s) { s.m_wheel = 2.0f; });
    EXPECT_EQ(vertical()->value(), 3) << "two grid rows";
    // Far beyond the range of an int. Converting such a float to an integer is undefined in C++,
    // so the value has to be limited before it is converted; the result here is simply the start.
    frame([](UIState& s) { s.m_wheel = 1.0e30f; });
    EXPECT_EQ(vertical()->value(), 0);
}

TEST_F(FilmstripInputTest, KeysSelectAndViewThroughThePanelsOwnActionsOnly) {
    addPhotos(1, 20);
    options().layoutMode = LAYOUTMODE_Grid;
    options().gridColumns = 4;
    resizePanel(604, 455); // four columns of 135, three rows: a page of 12
    FilteredPhotoModel* model = panel().filterModel();
    auto idAt = [&](int row) { return PhotoGridModel::idFromIndex(model->index(row, 0)); };
    // The spy watches the panel's own Actions object, which is separate from the application's.
    // The selection of the latter is noted next, to show that it stays untouched.
    QSignalSpy viewed(panel().actions(), &Actions::viewPhoto);
    const PhotoId appSelection = gui().actions()->photoId();

    frame([](UIState& s) { press(s, UIKEY_End); });
    EXPECT_EQ(viewed.count(), 0) << "no current photo: keys do nothing";

    panel().viewPhoto(idAt(5));
    // Down moves by one grid row, which is four photos: from index 5 to 9.
    frame([](UIState& s) { press(s, UIKEY_Down); });
    EXPECT_EQ(panel().actions()->photoId(), idAt(9));
    ASSERT_EQ(viewed.count(), 1);
    EXPECT_EQ(viewed.at(0).at(0).value<PhotoId>(), idAt(9));
    EXPECT_EQ(panel().currentPhotoId(), idAt(5)) << "the viewers report the photo back through viewPhoto";
    EXPECT_EQ(gui().actions()->photoId(), appSelection) << "the application's selection stays";

    // With both keys in one frame End has the last word, so the selection is the last of the 20
    // photos, index 19.
    frame([](UIState& s) {
        press(s, UIKEY_Home);
        press(s, UIKEY_End);
    });
    EXPECT_EQ(panel().actions()->photoId(), idAt(19));
    // Keys count from the panel's current photo, still at index 5 because nothing has reported the
    // viewed photo back. 5 - 12 is below zero and stops at 0; counted from the selection at 19 the
    // result would have been 7.
    frame([](UIState& s) { press(s, UIKEY_PageUp); });
    EXPECT_EQ(panel().actions()->photoId(), idAt(0)) << "row 5 minus a page of 12 stops at 0";

    // Keys held from an earlier frame (no change this frame) do nothing.
    viewed.clear();
    frame([](UIState& s) { s.m_keyDown[UIKEY_Right] = true; });
    EXPECT_EQ(viewed.count(), 0);
}

TEST_F(FilmstripInputTest, AQuickClickThatComesWithTheMoveSelectsAndViewsThePhoto) {
    options().showInfo = false;
    options().gridColumns = 2;
    // The two last arguments add a column and its value to the insert, which gives photo 1 its
    // rating of 3.
    addPhotoFile(1, writePhoto("blue.jpg", kPortrait), 3000, 2000, "None", ", rating", ", 3");
    addPhotoFile(2, writePhoto("red.jpg", kLandscape), 3000, 2000, "None");
    // Parks the pointer outside the canvas, so that neither photo is under it while the panel is
    // shown and the thumbnails load.
    moveMouse(QPointF(-50, -50));
    showPanel(LAYOUTMODE_Grid, 700, 560);
    const f32 w = canvasWidth(), h = canvasHeight();
    // The panel's layout function gives the places, so the click positions follow the real size of
    // the canvas. The two calls differ only in the photo's index, 0 and 1.
    const Rect2 first = filmstrip_slot(LAYOUTMODE_Grid, w, h, 2, 0, 0, 3000, 2000).thumb;
    const Rect2 second = filmstrip_slot(LAYOUTMODE_Grid, w, h, 2, 1, 0, 3000, 2000).thumb;
    // Waits until the picture itself is drawn, a little inside the corner, so that the clicks
    // below meet a panel that has finished loading.
    waitForColour(int(first.left()) + 8, int(first.top()) + 8, kPortrait, "the first thumbnail");
    QSignalSpy viewed(panel().actions(), &Actions::viewPhoto);

    // The pointer moves onto the second photo and clicks, all before the next frame.
    const QPoint onSecond(int(second.right()) - 10, int(second.bottom()) - 10);
    moveMouse(QPointF(onSecond));
    // Press and release both arrive before a frame is drawn. The panel has to keep the click and
    // match it with the new position, since no earlier frame had the pointer over this photo.
    QTest::mouseClick(panel().canvas(), Qt::LeftButton, Qt::NoModifier, onSecond);
    frame();
    frame();
    EXPECT_EQ(panel().currentPhotoId(), PhotoId(2));
    EXPECT_EQ(panel().actions()->photoId(), PhotoId(2));
    ASSERT_EQ(viewed.count(), 1);
    EXPECT_EQ(viewed.at(0).at(0).value<PhotoId>(), PhotoId(2));

    // A quick click on the fourth star of the first photo (rated 3) rates it 4.
    moveMouse(QPointF((first.left() + first.right()) / 2, (first.top() + first.bottom()) / 2));
    const StarRow stars = findStars(frame(), first);
    // The rating of 3 should give at least three centres; their spacing is what the position of
    // the fourth star is worked out from.
    ASSERT_GE(stars.centres.size(), 3u) << "star row " << stars.top << ".." << stars.bottom;
    const int cell = stars.centres[1] - stars.centres[0];
    ASSERT_GT(cell, 8);
    viewed.clear();
    // The fourth star is three spacings from the first: with centres at 100, 120 and 140 the
    // spacing is 20 and the click goes to 160.
    const QPoint fourth(stars.centres[0] + 3 * cell, (stars.top + stars.bottom) / 2);
    QTest::mouseClick(panel().canvas(), Qt::LeftButton, Qt::NoModifier, fourth);
    frame();
    frame();
    // Asks the database and not the panel, so it shows that the rating was stored. The line break
    // belongs to the query's text output.
    EXPECT_EQ(sqlite3Query("SELECT rating FROM photos WHERE id = 1;"), "4\n");
    EXPECT_EQ(viewed.count(), 0) << "a star click only rates";
}

} // namespace
} // namespace qm::test
