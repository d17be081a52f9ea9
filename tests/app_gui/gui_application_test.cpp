// The GUI application object: its record id types, its place in the application context, the row
// signals it makes of the catalogue's change notices, its grid observer and its shared models.

#include "qm/app/gui/gui_application.h"

#include "qm/app/app_context.h"
#include "qm/app/gui/gui_metatypes.h"
#include "qm/app/gui/model/model_cameragrid.h"
#include "qm/app/gui/model/model_photogrid.h"
#include "qm/grid/grid.h"
#include "support/core_fixture.h"
#include "support/gui/gui_session.h"

#include <QSignalSpy>

#include <string>

namespace qm::test {
namespace {

using GuiApplicationTest = GuiTest;

// The table runs each id through two checks: its registered name must give the same type as the
// QVariant, and the QVariant must convert to the expected number. The id 1LL << 40 does not fit in
// 32 bits, so a narrowing conversion would fail there. The last two rows show that gui_id_variant
// turns 0 and negative ids into -1, the unset id.
TEST_F(GuiApplicationTest, RecordIdTypesCarryTheirNamesAndConvertToTheirId) {
    struct Case {
        const char* name;
        QVariant value;
        qlonglong id;
    } cases[] = {
        {"qm::RecordId<qm::SCHEMATABLE_barcodes>", QVariant::fromValue(BarcodeId(12)), 12},
        {"qm::RecordId<qm::SCHEMATABLE_cameras>", QVariant::fromValue(CameraId(7)), 7},
        {"qm::RecordId<qm::SCHEMATABLE_photos>", QVariant::fromValue(PhotoId(1LL << 40)), 1LL << 40},
        {"qm::RecordId<qm::SCHEMATABLE_nodes>", QVariant::fromValue(NodeId(3)), 3},
        {"qm::RecordId<qm::SCHEMATABLE_camera_presets>", QVariant::fromValue(CameraPresetId(9)), 9},
        {"qm::RecordId<qm::SCHEMATABLE_photos>", gui_id_variant<SCHEMATABLE_photos>(0), -1},
        {"qm::RecordId<qm::SCHEMATABLE_cameras>", gui_id_variant<SCHEMATABLE_cameras>(-5), -1},
    };
    for (const Case& c : cases) {
        // The type is looked up by its spelled-out name, so a changed table or template name
        // breaks this test even when the C++ types still match.
        const QMetaType type = QMetaType::fromName(c.name);
        ASSERT_TRUE(type.isValid()) << c.name << " is not registered";
        EXPECT_EQ(type, c.value.metaType()) << c.name;
        // toLongLong returns 0 and clears ok when there is no conversion, so ok tells a missing
        // conversion from a wrong id.
        bool ok = false;
        EXPECT_EQ(c.value.toLongLong(&ok), c.id) << c.name;
        EXPECT_TRUE(ok) << c.name << " does not convert to a 64-bit integer";
    }
    // An id of another table, or a plain number, is no photo id.
    EXPECT_EQ(gui_variant_id<SCHEMATABLE_photos>(QVariant::fromValue(CameraId(4))).value, -1);
    // The loop above shows that ids convert to integers, so gui_variant_id has to compare the
    // exact type. Otherwise the 4 of a camera id or of a bare number would pass as photo 4.
    EXPECT_EQ(gui_variant_id<SCHEMATABLE_photos>(QVariant(qlonglong(4))).value, -1);
    EXPECT_EQ(gui_variant_id<SCHEMATABLE_photos>(QVariant::fromValue(PhotoId(4))).value, 4);
}

TEST_F(GuiApplicationTest, TheContextReachesTheApplicationOnlyWhileItIsSet) {
    EXPECT_EQ(AppContext().gui(), &gui());
    EXPECT_EQ(qApp, &gui());
    // Only the context's pointer is cleared; the application object lives on, which is why gui()
    // can still be handed back below.
    AppContext().logic().setGui(nullptr);
    // The capture has to exist before the lookup on the next line, which returns null and raises
    // one assertion.
    AssertCapture asserts;
    EXPECT_EQ(AppContext().gui(), nullptr);
    EXPECT_EQ(asserts.count(), 1u);
    EXPECT_NE(asserts.last().find("app != nullptr"), std::string::npos) << asserts.last();
    AppContext().logic().setGui(&gui());
    expectAssertions();
}

TEST_F(GuiApplicationTest, CatalogueChangesBecomeOneRowSignalPerIdInListOrder) {
    // A spy records only what is emitted after its construction, so all three are set up before
    // the first notice.
    QSignalSpy updated(&gui(), &GUIApplication::photoUpdated);
    QSignalSpy nodeDeleted(&gui(), &GUIApplication::nodeDeleted);
    QSignalSpy metadataInserted(&gui(), &GUIApplication::cameraMetadataInserted);
    // The 0 stands in the middle of the list to show that it neither stops the loop nor is
    // dropped: 5, 0, 3 arrives as 5, -1, 3.
    gui().dbUpdated(SCHEMATABLE_photos, {5, 0, 3});
    gui().dbDeleted(SCHEMATABLE_nodes, {2});
    gui().dbInserted(SCHEMATABLE_camera_metadata, {8});
    // Tables without a signal family say nothing.
    gui().dbInserted(SCHEMATABLE_camera_groups, {1});
    gui().dbUpdated(SCHEMATABLE_camera_models, {1});

    // The count is asserted, not merely expected, because the indexing below would run past the
    // end of a shorter list.
    ASSERT_EQ(updated.count(), 3);
    EXPECT_EQ(updated[0][0].value<PhotoId>().value, 5);
    EXPECT_EQ(updated[1][0].value<PhotoId>().value, -1) << "an id of 0 becomes unset";
    EXPECT_EQ(updated[2][0].value<PhotoId>().value, 3);
    ASSERT_EQ(nodeDeleted.count(), 1);
    EXPECT_EQ(nodeDeleted[0][0].value<NodeId>().value, 2);
    ASSERT_EQ(metadataInserted.count(), 1);
    EXPECT_EQ(metadataInserted[0][0].value<CameraMetadataId>().value, 8);
}

TEST_F(GuiApplicationTest, ARealWriteReachesTheRowSignalsAtTheDispatch) {
    QSignalSpy inserted(&gui(), &GUIApplication::photoInserted);
    // One statement inserts two rows, yet each row must get its own signal. Unlike the test above,
    // the notices come from the database write and are held until dispatch().
    ASSERT_TRUE(writer().execute("INSERT INTO photos (id, uuid) VALUES (41, 'p41'), (42, 'p42');"));
    EXPECT_EQ(inserted.count(), 0) << "nothing before the dispatch";
    dispatch();
    ASSERT_EQ(inserted.count(), 2);
    EXPECT_EQ(inserted[0][0].value<PhotoId>().value, 41);
    EXPECT_EQ(inserted[1][0].value<PhotoId>().value, 42);
}

TEST_F(GuiApplicationTest, TheGridObserverEmitsWarningsAndTakenPhotos) {
    QSignalSpy warnings(&gui(), &GUIApplication::warningsUpdated);
    QSignalSpy taken(&gui(), &GUIApplication::photoTaken);
    gridwarnings_t flags;
    flags.flags[GRIDWARNING_CameraLost] = 1;
    // The observer functions are called directly with the application as their first argument, so
    // no running grid is needed.
    gui_on_warnings_updated(&gui(), flags);
    gui_on_photo_taken(&gui(), PhotoId(6));
    ASSERT_EQ(warnings.count(), 1);
    EXPECT_EQ(warnings[0][0].value<gridwarnings_t>().flags[GRIDWARNING_CameraLost], 1);
    ASSERT_EQ(taken.count(), 1);
    EXPECT_EQ(taken[0][0].value<PhotoId>().value, 6);

    // An unset photo id is reported and emitted all the same.
    AssertCapture asserts;
    // The capture starts after the valid calls, so its single assertion belongs to this one. The
    // count of 2 below includes the earlier signal for photo 6.
    gui_on_photo_taken(&gui(), PhotoId());
    EXPECT_EQ(asserts.count(), 1u);
    EXPECT_EQ(taken.count(), 2);
    expectAssertions();
}

TEST_F(GuiApplicationTest, SharedModelsExistFromCreationToDeletion) {
    EXPECT_EQ(gui().cameraModel(), nullptr);
    EXPECT_EQ(gui().photoModel(), nullptr);
    gui().createModels();
    ASSERT_NE(gui().cameraModel(), nullptr);
    ASSERT_NE(gui().photoModel(), nullptr);
    // With no parent, Qt's object tree will not delete the models, so their lifetime rests on
    // deleteModels(). The call is qualified because the item model's own parent(index) hides
    // QObject::parent().
    EXPECT_EQ(gui().cameraModel()->QObject::parent(), nullptr);
    EXPECT_EQ(gui().photoModel()->QObject::parent(), nullptr);
    CameraGridModel* cameras = gui().cameraModel();
    gui().createModels();
    EXPECT_EQ(gui().cameraModel(), cameras) << "a second creation keeps the models";
    // The local pointer cameras must not be used after this call.
    gui().deleteModels();
    EXPECT_EQ(gui().cameraModel(), nullptr);
    EXPECT_EQ(gui().photoModel(), nullptr);
}

} // namespace
} // namespace qm::test
