// The photo panel with real photos: two simulated cameras deliver JPEG files made by ImageMagick, a
// shot through the commands object brings their rows, the information box describes them, stars
// rate the catalogue and the files, the metadata mapping reaches the next photo, activation views
// or downloads, and Browse reveals folders through the desktop's file manager.

#include "photodb_fixture.h"

#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/gui_photoinfo.h"
#include "qm/app/gui/widget/photoratingwidget.h"
#include "qm/core/config.h"
#include "qm/grid/grid.h"
#include "qm/core/string.h"
#include "qm/schema/records.h"
#include "qm/schema/schema_context.h"
#include "support/childprocess.h"
#include "support/configset.h"
#include "support/fakefilemanager.h"

#include <QCheckBox>
#include <QDBusConnection>
#include <QDir>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QUrl>

namespace qm::test {
namespace {

// Cuts newlines, carriage returns and spaces from the end alone; leading blanks stay. The empty
// check comes first because back() on an empty string is undefined.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

// One field of a file's metadata as exiftool reads it ("" when absent).
std::string exif_field(const std::string& path, const std::string& tag) {
    // -s3 makes exiftool print bare values without tag names, so an absent tag leaves the output
    // empty. The trailing newline has to go before callers can compare with a literal such as "3".
    const ChildResult result = run_child({"exiftool", "-s3", "-" + tag, path});
    return trimmed(result.out);
}

// Stars count from 0, so star 2 gives a rating of 3. They are taken as squares of the hinted
// height s with a gap of 2 pixels, and the click lands in the middle of one: with s = 20, star 2
// is hit at x = 2 * 22 + 10 = 54, y = 10.
void click_star(PhotoRatingWidget* stars, int star) {
    const int s = stars->sizeHint().height();
    const QPoint point(star * (s + 2) + s / 2, s / 2);
    QMouseEvent press(QEvent::MouseButtonPress, point, stars->mapToGlobal(point), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    // The release names the left button as its cause but reports no button as still held, which is
    // the state Qt gives a widget once the last button is up.
    QMouseEvent release(QEvent::MouseButtonRelease, point, stars->mapToGlobal(point), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    // sendEvent delivers at once and does not take ownership, so both events can live on the
    // stack.
    QApplication::sendEvent(stars, &press);
    QApplication::sendEvent(stars, &release);
}

class PhotoRigTest : public PhotoPanelTest {
protected:
    // Two simulated cameras shooting from a folder of a landscape and a portrait photo in known
    // colours; photos saved into a download folder of the test's own.
    void startPhotoRig() {
        m_cameras = startRig(2);
        // The ASSERT macros return from the function they stand in without a value, so this helper
        // has to stay void.
        ASSERT_EQ(m_cameras.size(), 2U);
        m_source = dataFolder() + "/source";
        m_download = dataFolder() + "/download folder";
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(m_source)));
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(m_download)));
        // Writing out the tuple type in the first element lets the compiler deduce the list's
        // type; the second can then be plain braces. The sizes differ in both width and height, so
        // a photo can be recognised from either.
        for (const auto& [name, size, colour] : {std::tuple<const char*, const char*, const char*>{
                                                     "a_landscape.jpg", "600x400", "rgb(200,40,40)"},
                                                 {"b_portrait.jpg", "300x450", "rgb(40,40,200)"}}) {
            const ChildResult made =
                run_child({"convert", "-size", size, std::string("xc:") + colour, m_source + "/" + name});
            ASSERT_EQ(made.status, 0) << made.err;
        }
        set_config("qmcamera.test_photo_path", m_source);
        Options& o = options();
        folder_from_qstring(QString::fromStdString(m_download), o.photoPath);
        o.apply();
        tick();
    }

    // Shoots every camera once through a commands object; ticks until `count` photos are saved.
    void shootAll(int count) {
        // `count` is the total in the catalogue, not the number added: with two cameras the first
        // call waits for 2 and a second one for 4.
        Actions shooter;
        shooter.selectAllCameras(m_cameras[0]);
        shooter.cameraShoot();
        const std::string saved =
            "SELECT count(*) FROM photos WHERE is_saved = 1 AND location = 'Local Disk';";
        // rfind with position 0 can match at the start alone, which makes it a prefix test: "2"
        // and a newline from the query passes for a count of 2.
        ASSERT_TRUE(tickUntil([&] { return sqlite3Query(saved).rfind(std::to_string(count), 0) == 0; }))
            << sqlite3Query(saved);
    }

    std::vector<PhotoId> savedPhotos() {
        std::vector<PhotoId> ids;
        // Callers rely on the id order: they take front() as the lowest id and compare positions
        // with a query sorted the same way.
        const std::string text = sqlite3Query("SELECT id FROM photos WHERE is_saved = 1 ORDER BY id;");
        // Skipping empty parts drops the piece after the last newline, which would otherwise
        // convert to 0 and add a PhotoId of 0.
        for (const QString& line : QString::fromStdString(text).split('\n', Qt::SkipEmptyParts))
            ids.push_back(PhotoId(line.toLongLong()));
        return ids;
    }

    std::vector<CameraId> m_cameras;
    std::string m_source;
    std::string m_download;
};

TEST_F(PhotoRigTest, AShotBringsRowsThatTheBoxDescribesAndStarsRateInTheFiles) {
    startPhotoRig();
    auto panel = makePanel();
    shootAll(2);
    // Rows in the catalogue need not be in the panel's model yet, so the table gets its own wait
    // before anything is selected in it.
    ASSERT_TRUE(tickUntil([&] { return table(panel.get())->model()->rowCount() == 2; }));

    for (const PhotoId photoId : savedPhotos()) {
        SCOPED_TRACE(photoId.value);
        selectPhotos(panel.get(), {photoId});
        const PhotoRecord photo = SchemaContext().getPhoto(photoId);
        // A photo without a name of its own is expected to appear under its computed name.
        const QString name = to_qstring(string_is_empty(photo.name) ? photo.computed_name : photo.name);
        EXPECT_FALSE(name.isEmpty());
        EXPECT_EQ(child<QLabel>(panel.get(), "label_photoName")->text(), name);
        EXPECT_EQ(child<QLabel>(panel.get(), "label_photoCamera")->text(), "Nikon Z 6 III");
        // The test does not fix which row holds which photo, so both sizes are accepted, but width
        // and height must belong together: 600 x 450 would fail.
        const bool landscape = photo.width == 600 && photo.height == 400;
        const bool portrait = photo.width == 300 && photo.height == 450;
        EXPECT_TRUE(landscape || portrait) << photo.width << " x " << photo.height;
        EXPECT_EQ(child<QLabel>(panel.get(), "label_photoSize")->text(),
                  QString("%1 x %2 JPEG").arg(photo.width).arg(photo.height));
        // The expected text comes from the same formatter run on the stored values, so this
        // compares the label with the record and leaves the formatting itself unchecked.
        String exposure;
        photoinfo_format_exposure(exposure, photo.shutter_speed, photo.aperture, photo.iso,
                                  photo.focal_length);
        EXPECT_EQ(child<QLabel>(panel.get(), "label_photoExposure")->text(), to_qstring(exposure));
    }

    // Three photos selected: one click rates all three, in the catalogue and in each file.
    shootAll(4);
    const std::vector<PhotoId> photos = savedPhotos();
    ASSERT_EQ(photos.size(), 4U);
    ASSERT_TRUE(tickUntil([&] { return table(panel.get())->model()->rowCount() == 4; }));
    // The selection is given out of id order, and the last photo is left out as the control that
    // must stay unrated.
    selectPhotos(panel.get(), {photos[2], photos[0], photos[1]});
    EXPECT_EQ(child<QLabel>(panel.get(), "labelSelection")->text(), "4 photo(s), 3 selected");
    click_star(panel->ratingWidget(), 2);
    // The inner query sorts by id so that the list lines up with `photos`: "3,3,3,0" is three
    // rated rows and then the untouched one.
    const std::string ratings =
        "SELECT group_concat(rating, ',') FROM (SELECT rating FROM photos ORDER BY id);";
    ASSERT_TRUE(tickUntil([&] { return sqlite3Query(ratings).rfind("3,3,3,0", 0) == 0; }))
        << sqlite3Query(ratings);
    for (size_t i = 0; i < photos.size(); ++i) {
        const std::string file = string_cstr(SchemaContext().getPhoto(photos[i]).filename);
        // In the fourth file the tag must be missing altogether; a written rating of 0 would read
        // as "0" and fail.
        EXPECT_EQ(exif_field(file, "XMP:Rating"), i < 3 ? "3" : "") << file;
    }
}

TEST_F(PhotoRigTest, AddMetadataWritesTheSessionNameIntoTheNextPhotosArtist) {
    startPhotoRig();
    from_qstring("S1", options().sessionName);
    options().apply();
    auto panel = makePanel();
    child<QCheckBox>(panel.get(), "check_addMetadataToPhotos")->setChecked(true);
    // The list is picked by position: the choice at index 3 is the one expected in EXIF Artist
    // below, so this index has to follow any change in the order of the combos.
    ASSERT_TRUE(pickInList(panel->metadataCombos()[3], "Session Name"));
    tick();
    shootAll(2);
    for (const PhotoId photoId : savedPhotos()) {
        const std::string file = string_cstr(SchemaContext().getPhoto(photoId).filename);
        EXPECT_EQ(exif_field(file, "EXIF:Artist"), "S1") << file;
    }
}

TEST_F(PhotoRigTest, ActivatingASavedRowViewsIt) {
    startPhotoRig();
    auto panel = makePanel();
    shootAll(2);
    const PhotoId photoId = savedPhotos().front();
    // rowOf gives a negative number until the table holds the photo, and the index built below
    // needs a real row.
    ASSERT_TRUE(tickUntil([&] { return rowOf(panel.get(), photoId) >= 0; }));
    // The spy has to be connected before the signal is emitted, or it would count nothing.
    QSignalSpy views(panel->actions(), &Actions::viewPhoto);
    const QModelIndex index = table(panel.get())->model()->index(rowOf(panel.get(), photoId), 3);
    emit table(panel.get())->activated(index);
    ASSERT_EQ(views.count(), 1);
    EXPECT_EQ(views[0][0].value<PhotoId>(), photoId);
}

TEST_F(PhotoPanelTest, ActivatingARowStillOnTheCameraStartsItsDownload) {
    SeedCamera seed;
    seed.serial = "DL1";
    const CameraId camera = seedCamera(seed);
    linkToLocalNode({camera});
    // The row is seeded without a file name and with the location "Camera", so activation has no
    // saved file to view and is expected to fetch the photo instead.
    const PhotoId photoId = seedPhoto({.name = "oncamera",
                                       .location = "Camera",
                                       .cameraId = camera.value,
                                       .nodeId = grid_local_node_id(AppContext().grid()).value});
    auto panel = makePanel();
    ASSERT_GE(rowOf(panel.get(), photoId), 0);
    // Discards the requests recorded while the panel was built, so that the comparison below sees
    // those of the activation.
    sentNames();
    emit table(panel.get())->activated(table(panel.get())->model()->index(rowOf(panel.get(), photoId), 0));
    // The whole list is compared, so a repeated Download or a further command would fail as well.
    EXPECT_EQ(sentNames(), std::vector<std::string>({"Download"}));
    EXPECT_EQ(panel->actions()->photoId(), photoId);
}

// ---- Browse, through the desktop's file manager on a session bus of the test's own ----

class PhotoBrowseBusTest : public PhotoPanelTest {
protected:
    std::string m_folder;
};

TEST_F(PhotoBrowseBusTest, BrowseRevealsTheSelectedPhotosFolderOrTheDownloadFolder) {
    // A true result ends the body here; the rest is for the run that has a bus of its own, where
    // the file manager's name is free to claim.
    if (rerun_on_own_session_bus("PhotoBrowseBusTest.*")) return;
    // A named connection separate from Qt's shared session connection, so the fake sits on the bus
    // as a service of its own.
    QDBusConnection own = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake"));
    ASSERT_TRUE(own.isConnected());
    FakeFileManager fake;
    // The object is registered before the service name, so whoever finds the name also finds the
    // object behind it.
    ASSERT_TRUE(own.registerVirtualObject(QStringLiteral("/org/freedesktop/FileManager1"), &fake));
    ASSERT_TRUE(own.registerService(QStringLiteral("org.freedesktop.FileManager1")));

    // Two missing levels, one with spaces, so the click has to create the whole path and the
    // address has to carry the spaces.
    const std::string download = dataFolder() + "/not yet there/photos";
    folder_from_qstring(QString::fromStdString(download), options().photoPath);
    options().apply();
    tick();
    m_folder = dataFolder() + "/shoot one";
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(m_folder)));
    const std::string file = m_folder + "/a photo with spaces.jpg";
    ASSERT_EQ(run_child({"convert", "-size", "8x8", "xc:white", file}).status, 0);
    const PhotoId photoId = seedPhoto({.name = "spaced", .filename = file});

    auto panel = makePanel();
    auto* browse = child<QPushButton>(panel.get(), "buttonBrowse");
    FakeFileManager::Call call;

    // Nothing selected: the download folder, made when it is missing.
    browse->click();
    ASSERT_TRUE(fake.next(call));
    ASSERT_EQ(call.uris.size(), 1);
    // The calls carry URLs, so the address is turned back into a local path before comparing; an
    // encoded "%20" becomes a space again.
    EXPECT_EQ(QUrl(call.uris[0]).toLocalFile().toStdString(), download);
    EXPECT_TRUE(QDir(QString::fromStdString(download)).exists());

    // A selected photo: its folder (the commands object reveals the folder that holds the file).
    selectPhotos(panel.get(), {photoId});
    browse->click();
    ASSERT_TRUE(fake.next(call));
    ASSERT_EQ(call.uris.size(), 1) << "the path, space and all, is one argument";
    EXPECT_EQ(QUrl(call.uris[0]).toLocalFile().toStdString(), m_folder);

    // The name and the object are withdrawn while `fake` still exists, since the connection refers
    // to it.
    own.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
    own.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
}

} // namespace
} // namespace qm::test
