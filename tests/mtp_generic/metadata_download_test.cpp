// A downloaded photo gets the metadata fields the options ask for, and its record takes the
// shooting values read from the file.

#include "objects_fixture.h"
#include "qm/camera/camerafields.h"
#include "qm/core/string.h"
#include "support/tempdir.h"

#include <string>
#include <vector>

namespace qm::test {
namespace {

// What exiftool prints for one tag of a file ("-s3"), without the line end.
std::string exiftool_tag(const std::string& path, const std::string& tag) {
    // With -a, exiftool also lists duplicate tags, so a value written twice in the file comes out
    // as two lines and does not match a single expected text.
    const ChildResult result = run_child({"exiftool", "-s3", "-a", "-" + tag, path});
    EXPECT_EQ(result.status, 0) << result.err;
    std::string out = result.out;
    // A tag the file does not have prints nothing with status 0, so callers read "" as "not
    // there".
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

using MetadataDownloadTest = ObjectsTest;

// Both rounds share one connection and one test camera. Each sets its options first, takes a photo
// through the device's own capture call, downloads it, then compares the file on disk with the
// photo's record.
TEST_F(MetadataDownloadTest, DownloadedPhotoTakesTheConfiguredFieldsAndGivesItsValues) {
    TempDir dir;
    const std::string shot = dir.file("shot.jpg");
    // The -o option writes the result to a new file, so the test image shared with other tests
    // keeps its own tags.
    const ChildResult written =
        run_child({"exiftool", "-q", "-EXIF:FNumber=2.8", "-EXIF:ExposureTime=1/250", "-EXIF:ISO=400",
                   "-EXIF:FocalLength=50", "-o", shot, test_camera_data("capture.jpg")});
    ASSERT_EQ(written.status, 0) << written.err;
    for (bool add : {true, false}) {
        apply_camera_options([&](msgbuilder_t& b) {
            msgbuilder_add_bool(b, CAMFIELD_AddMetadataToPhotos, add);
            msgbuilder_add_str(b, CAMFIELD_PhotoMetadataFields, String("UserComment=Barcode"));
            msgbuilder_add_str(b, CAMFIELD_Barcode, String("CARD-7"));
        });
        // Connecting is done once; the second round changes the options under the connected
        // device.
        if (add) start();
        const u64 before = numObjects();
        // The file has to be queued before the capture call, which makes the test camera take it
        // as the shot.
        camera.queueCapture(test_capture_file(shot));
        ASSERT_TRUE(mtp_device_capture(device, String("shoot"), 5));
        // Stopping the poll timer makes a poll due in each update; four rounds bound the wait if
        // the photo does not arrive.
        for (int i = 0; i < 4 && device.camera.capture.is_pending; ++i) {
            timer_stop(device.poll_timer);
            mtp_device_update(device);
        }
        ASSERT_EQ(numObjects(), before + 1);
        downloadAll();
        mtpobject_t* photo = object(before);
        ASSERT_TRUE(photo->is_saved);
        const std::string path = mtpobject_photo(*photo).filename.path.cstr;
        // The configured field names Barcode as the source, so UserComment holds CARD-7, in EXIF
        // and XMP alike.
        EXPECT_EQ(exiftool_tag(path, "ExifIFD:UserComment"), add ? "CARD-7" : "") << add;
        EXPECT_EQ(exiftool_tag(path, "XMP-exif:UserComment"), add ? "CARD-7" : "") << add;
        EXPECT_EQ(exiftool_tag(path, "ExifIFD:FNumber"), "2.8") << "the camera's own values stay";
        EXPECT_STREQ(mtpobject_photo(*photo).aperture.cstr, "2.8");
        EXPECT_STREQ(mtpobject_photo(*photo).shutter_speed.cstr, "1/250");
        EXPECT_STREQ(mtpobject_photo(*photo).iso.cstr, "400");
        EXPECT_STREQ(mtpobject_photo(*photo).focal_length.cstr, "50");
        EXPECT_EQ(string_length(mtpobject_photo(*photo).hash), 8u);
        EXPECT_EQ(mtpobject_photo(*photo).filesize, u64(file_bytes(path).size()))
            << "the record describes the saved file";
    }
}

} // namespace
} // namespace qm::test
