// The photo model's cells read ahead of their first use: every row in one query at a reload, and the
// rows a change reports in one query for all of them. The measure of every case is a second model
// made on the same catalogue afterwards, which reads each row with its own query on first use: both
// must show the same cells in every role. Sorting and filtering proxies show the same rows in the
// same order before and after a reload.

#include "qm/app/gui/model/model_photogrid.h"

#include "model_fixture.h"
#include "proxy_ids.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/model/model_filteredphoto.h"
#include "support/gui/model_signals.h"

#include <QIcon>
#include <QSortFilterProxyModel>

#include <gmock/gmock.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qm::test {
namespace {

using ::testing::ElementsAre;

// Two nodes, cameras 7 "Left" and 8 "Right" (9 without metadata); photos that differ in every
// column, NULLs where a column may hold one, and ids not in insertion order.
const char* const kCatalogue =
    "INSERT INTO nodes (id, address, name) VALUES (11, 'a1', 'Studio'), (12, 'a2', 'Annex');"
    "INSERT INTO camera_metadata (id, camera_id, name) VALUES (1, 7, 'Left'), (2, 8, 'Right');"
    "INSERT INTO photos (id, uuid, camera_id, node_id, location, name, computed_name, batch_num, "
    " session_num, session_name, width, height, format, aperture, shutter_speed, iso, focal_length, "
    " num_bytes, date_captured, date_added, barcode_info, backup_status, rating, is_hidden, is_image, "
    " is_saved) VALUES"
    " (5, 'p5', 7, 11, 'Local Disk', 'own', 'computed', 12, 3, 'Morning', 6000, 4000, 'JPEG', '5.6',"
    "  '1/125', '400', '50', 1572864, '2026-12-01 10:00:00', '2026-12-01 10:00:05', 'QR1', 'Complete', 3,"
    "  0, 1, 1),"
    " (2, 'p2', 8, 12, 'Camera', '', 'TWP_2.JPG', 1, 1, 'Evening', 3000, 2000, 'Raw', '8', '1/60', '100',"
    "  '35', 10485760, '2026-12-01 09:00:00', '2026-12-01 10:00:02', NULL, 'Pending', 5, 1, 1, 0),"
    " (9, 'p9', 9, NULL, 'Orphaned', NULL, 'TWP_9.JPG', 4, 2, NULL, NULL, NULL, 'JPEG', NULL, NULL,"
    "  NULL, NULL, 943718400, NULL, '2026-12-01 10:00:01', 'QR9', 'Failed', 0, 0, 0, 1),"
    " (3, 'p3', NULL, 11, 'Deleted', 'gone', NULL, NULL, NULL, NULL, 640, 480, NULL, NULL, NULL, NULL,"
    "  NULL, NULL, NULL, NULL, NULL, NULL, 0, 0, 1, 0),"
    " (7, 'p7', 7, 12, 'Local Disk', NULL, 'TWP_7.JPG', 2, 2, 'Morning', 6000, 4000, 'JPEG', '4',"
    "  '1/250', '800', '85', 2097152, '2026-12-01 10:00:00', '2026-12-01 10:00:05', '', 'None', 1, 0,"
    "  1, 1);";

// One cell as "<type>:<text>" (an icon as its cache key), so a number shown as text differs.
std::string cell_text(const QVariant& value) {
    if (!value.isValid()) return "-";
    if (value.typeId() == QMetaType::QIcon) return "icon:" + std::to_string(value.value<QIcon>().cacheKey());
    return std::string(value.typeName()) + ":" + value.toString().toStdString();
}

// Every cell of every row in the display, edit and decoration roles, by photo id.
std::map<s64, std::vector<std::string>> all_cells(const PhotoGridModel& model) {
    std::map<s64, std::vector<std::string>> cells;
    for (int row = 0; row < model.rowCount(); ++row) {
        std::vector<std::string>& texts = cells[model.rowId(row)];
        for (int column = 0; column < model.columnCount(); ++column)
            for (const int role : {int(Qt::DisplayRole), int(Qt::EditRole), int(Qt::DecorationRole)})
                texts.push_back(cell_text(model.data(model.index(row, column), role)));
    }
    return cells;
}

class PhotoGridCacheTest : public ModelTest {
protected:
    // The cells of a model made now, which reads each row on first use.
    std::map<s64, std::vector<std::string>> firstUseCells() {
        PhotoGridModel fresh;
        return all_cells(fresh);
    }
    QVariant cell(const PhotoGridModel& model, s64 id, u32 column, int role = Qt::DisplayRole) {
        const int row = row_of(model, id);
        EXPECT_GE(row, 0) << "no row for photo " << id;
        return model.data(model.index(row, int(column)), role);
    }
};

TEST_F(PhotoGridCacheTest, AReloadShowsTheCellsOfFirstUseAndKeepsThemUntilAChange) {
    sqlite3Script(kCatalogue);
    PhotoGridModel model;
    const auto expected = firstUseCells();
    ASSERT_EQ(expected.size(), 5u);
    ModelSignalLog log(&model);
    model.reload();
    EXPECT_THAT(log.entries(), ElementsAre("aboutToReset", "reset"));
    EXPECT_EQ(all_cells(model), expected);
    EXPECT_EQ(cell(model, 9, PHOTOGRIDCOLUMN_Filesize).toString(), "900.00 MB");
    EXPECT_EQ(cell(model, 2, PHOTOGRIDCOLUMN_Name).toString(), "TWP_2.JPG");

    // The rows were read at the reload: a change the catalogue never reports shows at the next one.
    sqlite3Script("UPDATE photos SET name = 'outside' WHERE id = 2;");
    dispatch();
    EXPECT_EQ(cell(model, 2, PHOTOGRIDCOLUMN_Name).toString(), "TWP_2.JPG");
    model.reload();
    EXPECT_EQ(cell(model, 2, PHOTOGRIDCOLUMN_Name).toString(), "outside");
    EXPECT_EQ(all_cells(model), firstUseCells());
}

TEST_F(PhotoGridCacheTest, ChangesAfterAReloadShowTheirValues) {
    struct Expect {
        s64 id;
        u32 column;
        QVariant display;
    };
    struct Case {
        const char* name;
        const char* outside; // by the sqlite3 tool after the reload (never reported)
        const char* change;  // by the second connection, then one dispatch
        std::vector<Expect> expected;
        std::vector<s64> ids; // the listed ids after the change, ascending
    } cases[] = {
        {"one photo updated",
         "",
         "UPDATE photos SET name = 'new', rating = 2, num_bytes = 1048576 WHERE id = 2;",
         {{2, PHOTOGRIDCOLUMN_Name, "new"},
          {2, PHOTOGRIDCOLUMN_Rating, 2u},
          {2, PHOTOGRIDCOLUMN_Filesize, "1.00 MB"}},
         {2, 3, 5, 7, 9}},
        {"several photos updated",
         "",
         "UPDATE photos SET is_hidden = 1, backup_status = 'Complete', session_num = 8 WHERE id IN (3, 9, "
         "5);",
         {{3, PHOTOGRIDCOLUMN_Hidden, true},
          {9, PHOTOGRIDCOLUMN_Backup, "Complete"},
          {5, PHOTOGRIDCOLUMN_SessionNum, qlonglong(8)},
          {7, PHOTOGRIDCOLUMN_SessionNum, qlonglong(2)}},
         {2, 3, 5, 7, 9}},
        {"one photo inserted",
         "",
         "INSERT INTO photos (id, uuid, camera_id, node_id, name, computed_name, width, height) VALUES"
         " (20, 'p20', 8, 11, 'one', 'one', 10, 20);",
         {{20, PHOTOGRIDCOLUMN_Camera, "Right"},
          {20, PHOTOGRIDCOLUMN_Node, "Studio"},
          {20, PHOTOGRIDCOLUMN_Size, "10x20"}},
         {2, 3, 5, 7, 9, 20}},
        {"photos inserted, out of order",
         "",
         "INSERT INTO photos (id, uuid, camera_id, name, computed_name, rating, is_saved) VALUES"
         " (31, 'p31', 7, 'b', 'b', 4, 1), (30, 'p30', 9, '', 'c', 0, 0), (32, 'p32', NULL, NULL, NULL, 1, "
         "1);",
         {{31, PHOTOGRIDCOLUMN_Name, "b"},
          {31, PHOTOGRIDCOLUMN_Camera, "Left"},
          {31, PHOTOGRIDCOLUMN_Rating, 4u},
          {30, PHOTOGRIDCOLUMN_Name, "c"},
          {30, PHOTOGRIDCOLUMN_Camera, ""},
          {32, PHOTOGRIDCOLUMN_Name, ""},
          {32, PHOTOGRIDCOLUMN_IsSaved, true}},
         {2, 3, 5, 7, 9, 30, 31, 32}},
        {"inserted, then updated in the same tick",
         "",
         "INSERT INTO photos (id, uuid, name, computed_name) VALUES (40, 'p40', 'first', 'x'),"
         " (41, 'p41', 'kept', 'x'); UPDATE photos SET name = 'later' WHERE id = 40;",
         {{40, PHOTOGRIDCOLUMN_Name, "later"}, {41, PHOTOGRIDCOLUMN_Name, "kept"}},
         {2, 3, 5, 7, 9, 40, 41}},
        {"inserted, one deleted in the same tick",
         "",
         "INSERT INTO photos (id, uuid, name, computed_name) VALUES (50, 'p50', 'a', 'a'),"
         " (51, 'p51', 'b', 'b'); DELETE FROM photos WHERE id = 50;",
         {{51, PHOTOGRIDCOLUMN_Name, "b"}},
         {2, 3, 5, 7, 9, 51}},
        {"photos deleted",
         "",
         "DELETE FROM photos WHERE id IN (5, 2);",
         {{7, PHOTOGRIDCOLUMN_Name, "TWP_7.JPG"}},
         {3, 7, 9}},
        {"camera renamed",
         "",
         "UPDATE camera_metadata SET name = 'Renamed' WHERE id = 1;",
         {{5, PHOTOGRIDCOLUMN_Camera, "Renamed"},
          {7, PHOTOGRIDCOLUMN_Camera, "Renamed"},
          {2, PHOTOGRIDCOLUMN_Camera, "Right"}},
         {2, 3, 5, 7, 9}},
        {"node deleted",
         "",
         "DELETE FROM nodes WHERE id = 12;",
         {{2, PHOTOGRIDCOLUMN_Node, ""}, {5, PHOTOGRIDCOLUMN_Node, "Studio"}},
         {2, 3, 5, 7, 9}},
        {"update naming a photo written outside: reset",
         "INSERT INTO photos (id, uuid, name, computed_name) VALUES (60, 'p60', 'x', 'x');",
         "UPDATE photos SET name = 'seen' WHERE id IN (60, 7);",
         {{60, PHOTOGRIDCOLUMN_Name, "seen"},
          {7, PHOTOGRIDCOLUMN_Name, "seen"},
          {2, PHOTOGRIDCOLUMN_Name, "TWP_2.JPG"}},
         {2, 3, 5, 7, 9, 60}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sqlite3Script(kCatalogue);
        auto model = std::make_unique<PhotoGridModel>();
        model->reload();
        // Every row read once by its position, as a sorting proxy does, before the change.
        all_cells(*model);
        if (c.outside[0] != '\0') sqlite3Script(c.outside);
        write(c.change);
        dispatch();
        for (const Expect& e : c.expected)
            EXPECT_EQ(cell(*model, e.id, e.column), e.display)
                << "photo " << e.id << " column " << e.column << ": "
                << cell(*model, e.id, e.column).toString().toStdString();
        std::vector<s64> ids;
        for (int row = 0; row < model->rowCount(); ++row)
            ids.push_back(model->rowId(row));
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(all_cells(*model), firstUseCells());
        model.reset();
        sqlite3Script("DELETE FROM photos; DELETE FROM camera_metadata; DELETE FROM nodes;");
    }
}

TEST_F(PhotoGridCacheTest, FileSizesShowTheirOwnHundredthsAfterAReload) {
    // Sizes one byte apart around the middle of a hundredth, in an order where a shared text would
    // show the wrong one; 131072 bytes is exactly 0.125 MB.
    struct Size {
        s64 id;
        long long bytes;
        const char* shown; // nullptr: as the photo's first use shows it
    } sizes[] = {{1, 1053819, "1.01 MB"}, {2, 1053818, "1.00 MB"}, {3, 1048576, "1.00 MB"},
                 {4, 131073, "0.13 MB"},  {5, 131072, nullptr},    {6, 131071, "0.12 MB"},
                 {7, 0, "0.00 MB"},       {8, 1572864, "1.50 MB"}, {9, 1567622, "1.50 MB"},
                 {10, 1567621, "1.49 MB"}};
    std::string script;
    for (const Size& size : sizes)
        script += "INSERT INTO photos (id, uuid, num_bytes) VALUES (" + std::to_string(size.id) + ", 'u" +
                  std::to_string(size.id) + "', " + std::to_string(size.bytes) + ");";
    sqlite3Script(script);
    PhotoGridModel model;
    model.reload();
    for (const Size& size : sizes) {
        if (size.shown == nullptr) continue;
        EXPECT_EQ(cell(model, size.id, PHOTOGRIDCOLUMN_Filesize).toString().toStdString(), size.shown)
            << size.bytes << " bytes";
    }
    EXPECT_EQ(all_cells(model), firstUseCells());
}

TEST_F(PhotoGridCacheTest, InsertedRowsShowTheirValuesWhileTheyArrive) {
    // A proxy filters and sorts the new rows while the model inserts them: what it reads then is
    // what the rows hold.
    sqlite3Script(kCatalogue);
    PhotoGridModel model;
    model.reload();
    std::map<s64, std::string> seen;
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&](const QModelIndex&, int first, int last) {
        for (int row = first; row <= last; ++row)
            seen[model.rowId(row)] =
                model.data(model.index(row, PHOTOGRIDCOLUMN_Added), Qt::DisplayRole).toString().toStdString();
    });
    write("INSERT INTO photos (id, uuid, date_added) VALUES (70, 'p70', '2026-12-02 08:00:00'),"
          " (71, 'p71', NULL), (72, 'p72', '2026-12-01 08:00:00');");
    dispatch();
    EXPECT_EQ(seen, (std::map<s64, std::string>{
                        {70, "2026-12-02 08:00:00"}, {71, ""}, {72, "2026-12-01 08:00:00"}}));
}

TEST_F(PhotoGridCacheTest, FilteredAndSortedRowsAreTheSameAfterAReload) {
    sqlite3Script(kCatalogue);
    gui().createModels();
    PhotoGridModel& model = *gui().photoModel();
    struct Case {
        const char* name;
        u32 column;
        Qt::SortOrder order;
        std::function<void(FilteredPhotoModel&)> filter;
        std::vector<s64> ids; // in the proxy's order
    } cases[] = {
        // Equal dates keep the model's order of 5 and 7, whichever that is: the order is the
        // proxy's before the reload.
        {"added, hidden not shown",
         PHOTOGRIDCOLUMN_Added,
         Qt::AscendingOrder,
         [](FilteredPhotoModel& p) { p.showHidden(false); },
         {}},
        {"added, descending", PHOTOGRIDCOLUMN_Added, Qt::DescendingOrder, [](FilteredPhotoModel&) {}, {}},
        {"captured", PHOTOGRIDCOLUMN_Captured, Qt::AscendingOrder, [](FilteredPhotoModel&) {}, {}},
        {"filesize as text, descending",
         PHOTOGRIDCOLUMN_Filesize,
         Qt::DescendingOrder,
         [](FilteredPhotoModel&) {},
         {9, 7, 2, 5, 3}},
        {"batch as numbers, on card hidden",
         PHOTOGRIDCOLUMN_Batch,
         Qt::AscendingOrder,
         [](FilteredPhotoModel& p) { p.showOnCard(false); },
         {7, 9, 5}},
        {"rating, camera Left",
         PHOTOGRIDCOLUMN_Rating,
         Qt::AscendingOrder,
         [](FilteredPhotoModel& p) { p.setFilterCamera("Left"); },
         {7, 5}},
        {"name, session Morning",
         PHOTOGRIDCOLUMN_Name,
         Qt::DescendingOrder,
         [](FilteredPhotoModel& p) { p.setFilterSessionName("Morning"); },
         {5, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FilteredPhotoModel proxy;
        proxy.setDynamicSortFilter(true);
        proxy.setSortCaseSensitivity(Qt::CaseSensitive);
        c.filter(proxy);
        proxy.sort(int(c.column), c.order);
        auto order = [&] {
            std::vector<s64> ids;
            for (int row = 0; row < proxy.rowCount(); ++row)
                ids.push_back(PhotoGridModel::idFromIndex(proxy.index(row, 0)).value);
            return ids;
        };
        const std::vector<s64> before = order();
        if (!c.ids.empty()) {
            EXPECT_EQ(before, c.ids);
        }
        model.reload();
        EXPECT_EQ(order(), before);
        // And again after a change to every row that keeps their values.
        write("UPDATE photos SET uuid = uuid;");
        dispatch();
        EXPECT_EQ(order(), before);
    }
}

// The photo filter's order and the plain proxy's order, side by side.
class ComparingPhotoModel : public FilteredPhotoModel {
public:
    bool ours(const QModelIndex& a, const QModelIndex& b) const { return lessThan(a, b); }
    bool plain(const QModelIndex& a, const QModelIndex& b) const {
        return QSortFilterProxyModel::lessThan(a, b);
    }
};

TEST_F(PhotoGridCacheTest, ThePhotoFilterOrdersEveryColumnAsAPlainProxy) {
    // Dates of the usual form (one equal to another photo's) and of other forms, which compare as
    // text with them.
    sqlite3Script(std::string(kCatalogue) +
                  "INSERT INTO photos (id, uuid, name, computed_name, session_name, format) VALUES"
                  " (20, 'p20', 'own', 'x', 'morning', 'JPEG'), (21, 'p21', 'Own', 'x', 'Évening', 'Raw');"
                  "INSERT INTO photos (id, uuid, date_captured, date_added) VALUES"
                  " (22, 'p22', '2026-12-01T10:00:00', '2026-12-01 10:00:05.5'),"
                  " (23, 'p23', '2026-12-01 10:00:0', '2026-12-01 10:00:01'),"
                  " (24, 'p24', '2026-12-01 10:00:00 ', '2026-12-0a 10:00:00'),"
                  " (25, 'p25', '', '2026-11-30 23:59:59'),"
                  " (26, 'p26', '2025-12-31 10:00:00', '2026/12/01 10:00:00'),"
                  " (27, 'p27', '2026-12-01 09:59:59', '9999-99-99 99:99:99');");
    gui().createModels();
    PhotoGridModel& model = *gui().photoModel();
    model.reload();
    ComparingPhotoModel proxy;
    struct Setting {
        Qt::CaseSensitivity cs;
        bool localeAware;
    } settings[] = {{Qt::CaseSensitive, false}, {Qt::CaseInsensitive, false}, {Qt::CaseSensitive, true}};
    for (const Setting& setting : settings) {
        proxy.setSortCaseSensitivity(setting.cs);
        proxy.setSortLocaleAware(setting.localeAware);
        for (int column = 0; column < model.columnCount(); ++column)
            for (int a = 0; a < model.rowCount(); ++a)
                for (int b = 0; b < model.rowCount(); ++b) {
                    const QModelIndex left = model.index(a, column), right = model.index(b, column);
                    EXPECT_EQ(proxy.ours(left, right), proxy.plain(left, right))
                        << "column " << column << " rows " << a << ", " << b << " case " << int(setting.cs)
                        << " locale " << setting.localeAware;
                }
    }
}

} // namespace
} // namespace qm::test
