#pragma once
// The bench of the camera and network panels: the panel bench, with the option record at hand and
// the checks every table panel shares (a form walk over a table of objects, the focus chain, the
// Columns menu, the column titles' room), and the helpers of the panels' tests: pixel colours of a canvas, the bytes of a saved
// header state, SQL text literals, and a sound player that records what it is asked to play.

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gui_sound.h"
#include "qm/app/gui/model/model_photogrid.h"
#include "qm/core/buffer.h"
#include "support/gui/panel_bench.h"

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

class QHeaderView;
class QMenu;
class QWidget;

namespace qm::test {

// One object of a form: its name, its exact class, where it is placed (the layout that holds it, or
// for a layout the layout or widget that holds it), and its text (text, title or window title) and
// tooltip; null fields are not checked.
struct FormObject {
    const char* name;
    const char* cls;
    const char* placedIn;
    const char* text = nullptr;
    const char* tooltip = nullptr;
};

class BrowserTest : public PanelBench {
protected:
    static Options& options() { return AppContext().options(); }
    static u64 stamp() { return AppContext().options().version.counter(); }

    // Puts the request recorder in place of the camera thread, then makes the cameras this node's
    // (in that order: linking the node to another camera thread loses the cameras it had).
    void linkToLocalNode(const std::vector<CameraId>& cameras);

    // Checks each object of the table on the panel.
    static void checkForm(QWidget* panel, const std::vector<FormObject>& objects);
    // The object names met walking the focus chain from the first name, keeping only the widgets that
    // take the focus by tab, as many as the expected list holds.
    static QStringList focusChain(QWidget* panel, const QString& first, int count);
    // The texts of a combo box's items.
    static QStringList items(const QWidget* combo);
    // The texts of a menu's entries, and which of them are checked.
    static QStringList menuTexts(const QMenu* menu);
    static QStringList checkedTexts(const QMenu* menu);
    // Every shown column of the header is at least as wide as its title's text with the style's
    // header margin on both sides, so no title runs into the next one.
    static void expectTitlesFit(const QHeaderView* header);
};

struct Rgb {
    int r, g, b;
};

// The background of every canvas (the preview's option).
const Rgb kBackground = {51, 102, 153};

// Every channel of the pixel within `tolerance` of the expected colour.
inline ::testing::AssertionResult has_colour(const QImage& image, int x, int y, Rgb expected,
                                             int tolerance = 8) {
    const QRgb seen = image.pixel(x, y);
    if (std::abs(qRed(seen) - expected.r) <= tolerance && std::abs(qGreen(seen) - expected.g) <= tolerance &&
        std::abs(qBlue(seen) - expected.b) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "pixel (" << x << ", " << y << ") is (" << qRed(seen) << ", " << qGreen(seen) << ", "
           << qBlue(seen) << "), expected (" << expected.r << ", " << expected.g << ", " << expected.b << ")";
}

// A header's saved state as Qt's byte array.
inline QByteArray header_bytes(const buffer_t& state) {
    return QByteArray(reinterpret_cast<const char*>(buffer_ptr(state)), qsizetype(buffer_num_bytes(state)));
}

// A text as an SQL literal in single quotes (a quote doubled); NULL for an empty text.
inline std::string sql_text(const std::string& text) {
    if (text.empty()) return "NULL";
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') quoted += '\'';
        quoted += c;
    }
    return quoted + "'";
}

// A photo table model like the application's that counts the cells read through data(), by column
// and role: a panel's filter proxy set over it shows how many rows the panel reads for one change.
class CountingPhotoModel : public PhotoGridModel {
public:
    QVariant data(const QModelIndex& index, int role) const override {
        ++m_reads[{index.column(), role}];
        return PhotoGridModel::data(index, role);
    }
    // The reads of the column in the role since the last clear.
    int reads(int column, int role) const {
        const auto found = m_reads.find({column, role});
        return found == m_reads.end() ? 0 : found->second;
    }
    void clearReads() { m_reads.clear(); }

private:
    mutable std::map<std::pair<int, int>, int> m_reads;
};

// A sound player that records the sounds it is asked to play.
class RecordingSounds : public SoundPlayer {
public:
    void play(Sound sound, QSoundEffect&) override { played.push_back(sound); }
    std::vector<Sound> played;
};

} // namespace qm::test
