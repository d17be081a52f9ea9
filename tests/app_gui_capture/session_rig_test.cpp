// The session panel names the photo of a simulated camera: the session name and sequence number
// typed into the panel reach the camera thread before the shot.

#include "session_fixture.h"

#include "qm/app/app_context.h"
#include "qm/app/app_resources.h"
#include "qm/app/gui/gui_actions.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

namespace qm::test {
namespace {

using SessionRigTest = SessionTest;

TEST_F(SessionRigTest, ThePhotoIsNamedFromTheTypedSessionNameAndSequenceNumber) {
    const std::vector<CameraId> cameras = startRig(1);
    ASSERT_EQ(cameras.size(), 1u);
    const QString folder = QString::fromStdString(m_home.home()) + "/rig";
    ASSERT_TRUE(QDir().mkpath(folder));
    Options& o = options();
    from_qstring("[N]_[S4]", o.filenameExpression);
    string_clear(o.sessionName);
    folder_from_qstring(folder, o.photoPath);
    o.apply();
    tick();

    m_panel = std::make_unique<SessionWidget>();
    m_panel->show();
    QTest::keyClicks(text("textSessionName"), "S1");
    typeAndReturn(spin("spinSequenceNum"), "7");
    ASSERT_EQ(to_qstring(o.sessionName), "S1");

    Actions* actions = gui().actions();
    actions->selectCamera(cameras[0]);
    actions->cameraShoot();
    QStringList files;
    const bool saved = tickUntil([&] {
        files = QDir(folder).entryList({"*.jpg", "*.JPG"}, QDir::Files);
        return !files.isEmpty();
    });
    ASSERT_TRUE(saved) << "no photo was saved in " << folder.toStdString();
    ASSERT_EQ(files.size(), 1) << files.join(", ").toStdString();
    const QFileInfo photo(files.first());
    EXPECT_EQ(photo.completeBaseName(), "S1_0007");
    EXPECT_EQ(photo.suffix().toLower(), "jpg");
}

} // namespace
} // namespace qm::test
