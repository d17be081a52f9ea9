#pragma once
// The filmstrip tests' fixture: the panel bench (the started application with its shared models and
// the rig of simulated cameras), photos written through the second connection and dispatched to the
// models, and the panel's widgets by name.

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/widget/widget_filmstrip.h"
#include "support/gui/panel_bench.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QScrollBar>

#include <memory>
#include <string>

namespace qm::test {

class FilmstripFixture : public PanelBench {
protected:
    void TearDown() override {
        m_panel.reset();
        PanelBench::TearDown();
    }

    static FilmstripOptions& options() { return AppContext().options().filmstrip; }

    // Runs SQL through the second connection and hands the changes to the models and the panels,
    // as a tick does (its end included).
    void write(const std::string& sql) {
        ASSERT_TRUE(writer().execute(sql)) << sql;
        dispatch();
        emit gui().tickEnd();
    }
    // `count` saved JPEG photos on the local disk with ids from `firstId`, each `width` × `height`.
    void addPhotos(int firstId, int count, int width = 0, int height = 0) {
        std::string sql;
        for (int id = firstId; id < firstId + count; ++id)
            sql += "INSERT INTO photos (id, uuid, location, is_saved, format, width, height, name) VALUES (" +
                   std::to_string(id) + ", 'p" + std::to_string(id) + "', 'Local Disk', 1, 'JPEG', " +
                   std::to_string(width) + ", " + std::to_string(height) + ", 'photo" + std::to_string(id) +
                   "');";
        write(sql);
    }

    FilmstripWidget& panel() {
        if (!m_panel) m_panel = std::make_unique<FilmstripWidget>();
        return *m_panel;
    }
    template <typename T> T* child(const char* name) {
        T* widget = panel().findChild<T*>(QString::fromUtf8(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    QScrollBar* vertical() { return child<QScrollBar>("scrollbarVertical"); }
    QScrollBar* horizontal() { return child<QScrollBar>("scrollbarHorizontal"); }
    // Resizes the panel and lays it out as a resize event does.
    void resizePanel(int width, int height) {
        panel().resize(width, height);
        panel().resizeScrollbar();
    }

    std::unique_ptr<FilmstripWidget> m_panel;
};

} // namespace qm::test
