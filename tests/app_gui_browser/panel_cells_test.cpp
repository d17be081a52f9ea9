// The table panels' cells as drawn: a text wider than its column stays on the one line a row has
// room for, ending in "…", instead of wrapping onto a second line the row cuts off.

#include "browser_fixture.h"

#include "qm/app/gui/model/model_cameragrid.h"
#include "qm/app/gui/widget/cameradbwidget.h"

#include <QCoreApplication>
#include <QHeaderView>
#include <QImage>
#include <QTableView>

#include <cstdlib>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace qm::test {
namespace {

// The runs of pixel rows of the rect that hold text: rows with a pixel far from the rect's most
// common colour (the cell's background). Each run is (first row, last row).
std::vector<std::pair<int, int>> ink_bands(const QImage& image, const QRect& rect) {
    std::map<QRgb, int> counts;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            ++counts[image.pixel(x, y)];
    QRgb background = 0;
    int most = -1;
    for (const auto& [colour, count] : counts)
        if (count > most) {
            most = count;
            background = colour;
        }
    std::vector<std::pair<int, int>> bands;
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        bool ink = false;
        for (int x = rect.left(); x <= rect.right() && !ink; ++x) {
            const QRgb seen = image.pixel(x, y);
            ink = std::abs(qGray(seen) - qGray(background)) > 60;
        }
        if (!ink) continue;
        if (!bands.empty() && bands.back().second == y - 1)
            bands.back().second = y;
        else
            bands.emplace_back(y, y);
    }
    return bands;
}

TEST_F(BrowserTest, ATextWiderThanItsColumnStaysOnOneWholeLine) {
    SeedCamera camera;
    camera.make = "Nikon Corporation Imaging";
    camera.serial = "W1";
    seedCamera(camera);
    tick();
    auto panel = std::make_unique<CameraDBWidget>();
    panel->resize(1000, 500);
    panel->show();
    QCoreApplication::processEvents();
    auto* table = panel->findChild<QTableView*>("table");
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->model()->rowCount(), 1);
    table->clearSelection();
    table->horizontalHeader()->resizeSection(CAMERAGRIDCOLUMN_Make, 90);
    QCoreApplication::processEvents();

    const QModelIndex make = table->model()->index(0, CAMERAGRIDCOLUMN_Make);
    const QRect cell = table->visualRect(make);
    ASSERT_GT(cell.width(), 80);
    const QImage image = table->viewport()->grab().toImage();
    ASSERT_TRUE(image.rect().contains(cell));
    // Inside the grid lines.
    const QRect inside = cell.adjusted(1, 1, -2, -2);
    const auto bands = ink_bands(image, inside);
    ASSERT_EQ(bands.size(), 1u) << "one line of text; bands: " << bands.size();
    EXPECT_GT(bands[0].first, inside.top()) << "the line starts inside the cell";
    EXPECT_LT(bands[0].second, inside.bottom()) << "the line ends inside the cell";

    // The same text in a column wide enough is the same single line, longer.
    table->horizontalHeader()->resizeSection(CAMERAGRIDCOLUMN_Make, 400);
    QCoreApplication::processEvents();
    const QRect wide = table->visualRect(make).adjusted(1, 1, -2, -2);
    EXPECT_EQ(ink_bands(table->viewport()->grab().toImage(), wide).size(), 1u);
}

} // namespace
} // namespace qm::test
