#pragma once
// The table model tests: the started application with the grid actions replaced by a recorder, and
// helpers that write the catalogue through the second connection.

#include "model_rows.h"
#include "qm/app/gui/model/model_gridactions.h"
#include "qm/core/string.h"
#include "support/gui/gui_session.h"

#include <QIcon>
#include <QVariant>

#include <memory>
#include <string>
#include <vector>

namespace qm::test {

// The cache key of the icon a decoration value holds; -1 when it holds none.
inline qint64 icon_key(const QVariant& value) {
    return value.canConvert<QIcon>() ? value.value<QIcon>().cacheKey() : -1;
}

// The grid actions the models started, one text per call: "<action> <arguments>", a selection as
// "<mode>:<id>".
class ActionRecorder {
public:
    static std::vector<std::string>& calls() {
        static std::vector<std::string> s_calls;
        return s_calls;
    }
    static const modelgridactions_t& table() {
        static const modelgridactions_t s_table = {
            [](grid_t&, CameraId camera, const string_t& name) {
                calls().push_back("rename_camera " + std::to_string(camera.value) + " " + string_cstr(name));
            },
            [](grid_t&, const CameraSelection& selection, const string_t& group) {
                calls().push_back("set_camera_group " + camera(selection) + " " + string_cstr(group));
            },
            [](grid_t&, NodeId node, const string_t& name) {
                calls().push_back("rename_node " + std::to_string(node.value) + " " + string_cstr(name));
            },
            [](grid_t&, const CameraSelection& selection, u32 property, const string_t& value) {
                calls().push_back("set_property " + camera(selection) + " " + std::to_string(property) + " " +
                                  string_cstr(value));
            },
            [](grid_t&, const CameraSelection& selection, s32 index) {
                calls().push_back("set_camera_trigger_index " + camera(selection) + " " +
                                  std::to_string(index));
            },
            [](grid_t&, const PhotoSelection& selection, s32 rating) {
                calls().push_back("set_photo_rating " + std::to_string(int(selection.mode)) + ":" +
                                  std::to_string(selection.photoId.value) + " " + std::to_string(rating));
            },
        };
        return s_table;
    }

private:
    static std::string camera(const CameraSelection& selection) {
        return std::to_string(int(selection.mode)) + ":" + std::to_string(selection.cameraId.value);
    }
};

class ModelTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        ActionRecorder::calls().clear();
        model_set_grid_actions(&ActionRecorder::table());
    }
    void TearDown() override {
        model_set_grid_actions(nullptr);
        GuiTest::TearDown();
    }
    // Writes through the second connection and expects success.
    void write(const std::string& sql) { ASSERT_TRUE(writer().execute(sql)) << sql; }
    // Photos with these ids (uuid "p<id>"), written and dispatched.
    void addPhotos(const std::vector<s64>& ids) {
        std::string sql;
        for (const s64 id : ids)
            sql += "INSERT INTO photos (id, uuid) VALUES (" + std::to_string(id) + ", 'p" +
                   std::to_string(id) + "');";
        write(sql);
        dispatch();
    }
};

// A table model test over one model made after the sqlite3 tool wrote the catalogue's rows; the
// model goes before the application.
template <typename Model> class TableModelTest : public ModelTest {
protected:
    Model& modelAfter(const std::string& script) {
        sqlite3Script(script);
        m_model = std::make_unique<Model>();
        return *m_model;
    }
    // The cell of the record with this id.
    QVariant cell(s64 id, u32 column, int role = Qt::DisplayRole) const {
        return m_model->data(m_model->index(row_of(*m_model, id), int(column)), role);
    }
    // Reads every cell, so the cache holds every row.
    void readAll() const {
        for (int row = 0; row < m_model->rowCount(); ++row)
            for (int column = 0; column < m_model->columnCount(); ++column)
                m_model->data(m_model->index(row, column), Qt::DisplayRole);
    }
    void TearDown() override {
        m_model.reset();
        ModelTest::TearDown();
    }
    std::unique_ptr<Model> m_model;
};

} // namespace qm::test
