// The camera presets table model: each preset's settings pivoted into its columns (as the presets
// store them), rows following additions, replacements and removals of the presets, two instances
// alike, headers that no translation changes, and the id of the user role.

#include "qm/app/gui/model/model_presets.h"

#include "model_fixture.h"
#include "model_rows.h"
#include "qm/app/app_context.h"
#include "qm/app/app_presets.h"
#include "qm/app/gui/model/model_cameragrid.h"
#include "support/core_fixture.h"
#include "support/gui/model_signals.h"

#include <QCoreApplication>
#include <QTranslator>

#include <gmock/gmock.h>

#include <map>
#include <memory>

namespace qm::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Alters every text it is asked for.
class MarkingTranslator : public QTranslator {
public:
    // Wraps the source text in angle brackets, so "Name" comes back as "<Name>", and ignores the
    // context and the plural count. A header that went through translation is thus told apart at
    // once from one returned as it stands.
    QString translate(const char*, const char* sourceText, const char* = nullptr, int = -1) const override {
        return QStringLiteral("<") + QString::fromUtf8(sourceText) + QStringLiteral(">");
    }
    // A translator that has loaded nothing reports itself empty, and installTranslator() then
    // returns false, which would stop the test at its ASSERT_TRUE.
    bool isEmpty() const override { return false; }
};

// Settings left out of the list stay as a new CameraPreset has them; for one listed twice, the
// later value wins.
CameraPreset preset_of(const char* name,
                       std::initializer_list<std::pair<PresetSetting, const char*>> values) {
    CameraPreset preset;
    preset.name = String(name);
    for (const auto& [setting, value] : values)
        preset.settings[setting] = String(value);
    return preset;
}

// Collects the display texts in column order. An invalid variant turns into an empty string, so a
// column without a value compares equal to a default QString in the expected rows.
std::vector<QString> row_texts(const QAbstractItemModel& model, int row) {
    std::vector<QString> texts;
    for (int column = 0; column < model.columnCount(); ++column)
        texts.push_back(model.data(model.index(row, column), Qt::DisplayRole).toString());
    return texts;
}

// The texts of every row by the preset's name.
std::map<QString, std::vector<QString>> rows_by_name(const QAbstractItemModel& model) {
    std::map<QString, std::vector<QString>> rows;
    for (int row = 0; row < model.rowCount(); ++row) {
        // The name in column 0 is the key, so the model needs at least one column, and two rows of
        // the same name would collapse into the later one. Callers check rowCount() first for that
        // reason.
        std::vector<QString> texts = row_texts(model, row);
        rows[texts[0]] = texts;
    }
    return rows;
}

class CameraPresetsModelTest : public ModelTest {
protected:
    Presets& presets() { return AppContext().presets(); }
};

// Three presets cover no settings, some settings and every setting. Preset 2 also holds a setting
// name that no column stands for, which must leave no trace in its row.
TEST_F(CameraPresetsModelTest, EachSettingShowsUnderItsColumn) {
    // Written the way the presets store them: one setting per name.
    sqlite3Script("INSERT INTO camera_presets (id, name) VALUES (1, 'Empty'), (2, 'Two'), (3, 'All');"
                  "INSERT INTO camera_preset_settings (preset_id, setting_name, setting_value) VALUES"
                  " (2, 'aperture', 'f/8'), (2, 'iso', '200'), (2, 'unknown_setting', 'x');");
    // Builds one tuple per setting for preset 3, with a comma before each but the first: (3,
    // '<name>', 'v0'),(3, '<name>', 'v1') and so on. The number in the value is the setting's enum
    // value, which ties each text to its setting.
    std::string all;
    for (u32 setting = 0; setting < PRESETSETTING_Count; ++setting)
        all += std::string(all.empty() ? "" : ",") + "(3, '" + presetsetting_name(setting) + "', 'v" +
               std::to_string(setting) + "')";
    sqlite3Script("INSERT INTO camera_preset_settings (preset_id, setting_name, setting_value) VALUES " +
                  all + ";");
    CameraPresetsModel model;
    ASSERT_EQ(model.rowCount(), 3);
    ASSERT_EQ(model.columnCount(), 15);

    // Fifteen columns are the name and the 14 settings. The vector starts with default strings,
    // which match the blank cells.
    std::vector<QString> empty(15);
    empty[0] = "Empty";
    EXPECT_EQ(row_texts(model, row_of(model, 1)), empty);
    std::vector<QString> two(15);
    two[CAMERAPRESETSCOLUMN_Name] = "Two";
    two[CAMERAPRESETSCOLUMN_Aperture] = "f/8";
    two[CAMERAPRESETSCOLUMN_ISO] = "200";
    EXPECT_EQ(row_texts(model, row_of(model, 2)), two);
    // The name comes first and v0 to v13 follow, so a setting's column is its enum value plus one.
    // Reordering either enum alone breaks this check.
    std::vector<QString> every{"All"};
    for (u32 setting = 0; setting < PRESETSETTING_Count; ++setting)
        every.push_back("v" + QString::number(setting));
    EXPECT_EQ(row_texts(model, row_of(model, 3)), every) << "the columns follow the settings' order";

    // Preset 2 has both filled and blank cells, so the roles and flags are checked on either kind.
    for (int column = 0; column < 15; ++column) {
        const QModelIndex index = model.index(row_of(model, 2), column);
        EXPECT_EQ(model.data(index, Qt::EditRole), model.data(index, Qt::DisplayRole));
        EXPECT_EQ(model.data(index, Qt::TextAlignmentRole).toInt(), 129);
        EXPECT_FALSE(model.data(index, Qt::DecorationRole).isValid());
        EXPECT_FALSE(model.flags(index) & Qt::ItemIsEditable);
    }
    // Neither a role past the user role nor column 15, one past the last, may yield a value.
    EXPECT_FALSE(model.data(model.index(0, 0), Qt::UserRole + 1).isValid());
    EXPECT_FALSE(model.data(model.index(0, 15), Qt::DisplayRole).isValid());
}

TEST_F(CameraPresetsModelTest, TheUserRoleCarriesThePresetsId) {
    sqlite3Script("INSERT INTO camera_presets (id, name) VALUES (7, 'Seven'), (9, 'Nine');");
    CameraPresetsModel model;
    // The id is read from column 3 to show that the user role does not depend on the column.
    const QVariant id = model.data(model.index(row_of(model, 9), 3), Qt::UserRole);
    EXPECT_EQ(id.toLongLong(), 9);
    // The variant must hold the typed id and not a bare integer. toLongLong() above still has to
    // convert it, since row_of() finds rows that way.
    EXPECT_EQ(QString(id.metaType().name()), "qm::RecordId<qm::SCHEMATABLE_camera_presets>");
    EXPECT_EQ(id, QVariant::fromValue(CameraPresetId(9)));
    EXPECT_NE(id, QVariant::fromValue(CameraPresetId(7)));
    EXPECT_EQ(CameraPresetId().value, -1);
    // With two rows listed, row 2 is the first one past the end.
    for (const int row : {-1, 2, 100})
        EXPECT_FALSE(model.data(model.index(row, 0), Qt::UserRole).isValid()) << row;
}

TEST_F(CameraPresetsModelTest, HeadersStayAsTheyStandUnderATranslator) {
    CameraPresetsModel model;
    // This model is the control: its "<Name>" below proves that the translator was at work while
    // the preset headers were read. Without it, the loop would also pass under a translator that
    // had no effect.
    CameraGridModel cameras;
    MarkingTranslator translator;
    ASSERT_TRUE(QCoreApplication::installTranslator(&translator));
    const char* const headers[] = {"Name",         "Aperture",      "Shutter Speed", "ISO",
                                   "Exposure +/-", "Quality",       "Metering Mode", "White Balance",
                                   "Colour Temp",  "Focus Mode",    "Drive Mode",    "Storage",
                                   "Control Mode", "Mirror Lockup", "Pixel Shift"};
    for (int section = 0; section < 15; ++section) {
        EXPECT_EQ(model.headerData(section, Qt::Horizontal).toString(), headers[section]);
        EXPECT_EQ(model.headerData(section, Qt::Horizontal, Qt::TextAlignmentRole).toInt(), 129);
    }
    // The other models' headers are translated.
    EXPECT_EQ(cameras.headerData(CAMERAGRIDCOLUMN_Name, Qt::Horizontal).toString(), "<Name>");
    QCoreApplication::removeTranslator(&translator);
    EXPECT_FALSE(model.headerData(15, Qt::Horizontal).isValid());
    EXPECT_FALSE(model.headerData(0, Qt::Vertical).isValid());
}

TEST_F(CameraPresetsModelTest, TwoInstancesFollowTheStoredPresetsAlike) {
    CameraPresetsModel first;
    CameraPresetsModel second;
    // Only the first model's signals are logged; the second is compared by its contents.
    ModelSignalLog log(&first);
    CameraPreset all;
    all.name = String("Studio");
    // The texts run from s0 to s13, so the last column, Pixel Shift, must show s13.
    for (u32 setting = 0; setting < PRESETSETTING_Count; ++setting)
        all.settings[setting] = String(("s" + std::to_string(setting)).c_str());
    presets().add(all);
    dispatch();
    ASSERT_EQ(first.rowCount(), 1);
    // The row, then one refresh over it for its 14 settings.
    EXPECT_THAT(log.entries(), ElementsAre("aboutToInsert 0 0", "inserted 0 0", "changed 0,0 0,14 []"));
    EXPECT_EQ(row_texts(first, 0)[CAMERAPRESETSCOLUMN_PixelShift], "s13");
    EXPECT_EQ(row_texts(first, 0), row_texts(second, 0));

    // Replacing it by name: one row with the new values.
    presets().add(preset_of("Studio", {{PRESETSETTING_Aperture, "f/11"}, {PRESETSETTING_ISO, "64"}}));
    presets().add(preset_of("Outdoor", {{PRESETSETTING_WhiteBalance, "Daylight"}}));
    dispatch();
    for (CameraPresetsModel* model : {&first, &second}) {
        ASSERT_EQ(model->rowCount(), 2);
        const auto rows = rows_by_name(*model);
        // Both rows start blank, so the comparison also proves that the twelve other Studio
        // settings of the first version are gone: adding under an existing name replaces the
        // settings and does not merge them.
        std::vector<QString> studio(15), outdoor(15);
        studio[CAMERAPRESETSCOLUMN_Name] = "Studio";
        studio[CAMERAPRESETSCOLUMN_Aperture] = "f/11";
        studio[CAMERAPRESETSCOLUMN_ISO] = "64";
        outdoor[CAMERAPRESETSCOLUMN_Name] = "Outdoor";
        outdoor[CAMERAPRESETSCOLUMN_WhiteBalance] = "Daylight";
        EXPECT_EQ(rows.at("Studio"), studio);
        EXPECT_EQ(rows.at("Outdoor"), outdoor);
    }

    // A setting changed in place refreshes only its preset's row.
    log.clear();
    // The statement names no preset, yet it touches just one row, because the replaced Studio no
    // longer has a white balance.
    write("UPDATE camera_preset_settings SET setting_value = 'Shade' WHERE setting_name = 'white_balance';");
    dispatch();
    // std::stoll throws on an empty text, so a missing preset becomes -1 and shows up as a failed
    // expectation instead of an exception. The newline that ends the query's output does not
    // disturb the conversion.
    const s64 outdoorId =
        sqlite3Query("SELECT id FROM camera_presets WHERE name = 'Outdoor';").empty()
            ? -1
            : std::stoll(sqlite3Query("SELECT id FROM camera_presets WHERE name = 'Outdoor';"));
    EXPECT_THAT(log.entries(), ElementsAre(changed_rows(first, {outdoorId})));
    EXPECT_EQ(rows_by_name(second).at("Outdoor")[CAMERAPRESETSCOLUMN_WhiteBalance], "Shade");

    presets().remove(String("Studio"));
    dispatch();
    for (CameraPresetsModel* model : {&first, &second}) {
        ASSERT_EQ(model->rowCount(), 1);
        EXPECT_EQ(row_texts(*model, 0)[CAMERAPRESETSCOLUMN_Name], "Outdoor");
        EXPECT_EQ(row_texts(*model, 0)[CAMERAPRESETSCOLUMN_WhiteBalance], "Shade");
    }
    // Outdoor's white balance is the one setting left: removing Studio took its two settings
    // along.
    EXPECT_EQ(sqlite3Query("SELECT COUNT(*) FROM camera_preset_settings;"), "1\n");
}

} // namespace
} // namespace qm::test
