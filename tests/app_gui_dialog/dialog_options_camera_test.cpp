// The options window's name preview with a simulated camera selected: the preview is the name that
// camera's next photo is saved under.

#include "qm/app/gui/dialog/dialog_options.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/core/config.h"
#include "qm/grid/gridactions.h"
#include "qm/schema/schema_context.h"
#include "support/gui/dialog_bench.h"
#include "support/configset.h"

#include <QFileInfo>
#include <QLabel>

#include <string>

namespace qm::test {
namespace {

using OptionsPreviewCameraTest = DialogBench;

// Shows the dialog's preview first, then takes a real simulated photo with the same template,
// session and camera, and requires the saved file to carry the previewed name.
TEST_F(OptionsPreviewCameraTest, SelectedSimulatedCameraPreviewsTheNameOfItsNextPhoto) {
    set_config("qmcamera.num_test_devices", "1");
    set_config("qmcamera.test_photo_path", QM_TEST_DATA "/../../resources/demo-photos");
    Options& options = AppContext().options();
    // The expected prefix follows from this template: [N] becomes the session name "shoot" and [X]
    // the camera's serial number, so the preview starts with "shoot_", the serial number and "_".
    options.filenameExpression = "[N]_[X]_[S4]";
    options.sessionName = "shoot";
    options.apply();

    CameraId cameraId;
    const bool ready = tickUntil([&] {
        // Each poll asks a fresh SchemaContext and leaves cameraId invalid until some camera
        // reports Ready, which is what keeps the wait going.
        for (const auto& [id, status] : SchemaContext().findCameraIdsWithStatus())
            if (status == CAMERASTATUS_Ready) cameraId = id;
        return cameraId.isValid();
    });
    ASSERT_TRUE(ready) << "no simulated camera became ready";
    gui().actions()->selectCamera(cameraId);

    // Built after selectCamera, because the preview depends on the selected camera.
    OptionsDialog dialog;
    dialog.show();
    const QString preview = dialog.findChild<QLabel*>("labelFilenamePreview")->text();
    const CameraRecord camera = SchemaContext().getCamera(cameraId);
    EXPECT_TRUE(preview.startsWith("shoot_" + QString::fromUtf8(string_cstr(camera.serial_number)) + "_"))
        << preview.toStdString();
    // Closes the window without applying, so the photo is taken with the options set above.
    dialog.reject();

    CameraSelection selection;
    selection.mode = CAMERASELECTION_Single;
    selection.cameraId = cameraId;
    grid_shoot(AppContext().grid(), selection);
    PhotoRecord saved;
    const bool done = tickUntil([&] {
        SchemaContext schema;
        for (const auto& [photoId, location] : schema.findPhotoIdsWithLocation()) {
            (void)location;
            PhotoRecord photo = schema.getPhoto(photoId);
            // A photo record can exist before its file does; only a record marked as saved ends
            // the wait.
            if (photo.is_saved) saved = photo;
        }
        return saved.isValid();
    });
    ASSERT_TRUE(done) << "the simulated camera's photo was not saved";
    // The record's filename may include its folder, so only the last path component is compared
    // with the preview.
    EXPECT_EQ(QFileInfo(QString::fromUtf8(string_cstr(saved.filename))).fileName(), preview)
        << "name " << string_cstr(saved.name) << ", computed " << string_cstr(saved.computed_name);
}

} // namespace
} // namespace qm::test
