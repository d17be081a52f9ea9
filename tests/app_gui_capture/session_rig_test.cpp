// The session panel names the photo of a simulated camera: the session name and sequence number
// typed into the panel reach the camera thread before the shot.

#include "session_fixture.h"

#include "qm/app/app_context.h"
#include "qm/app/app_resources.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/app/gui/widget/widget_cameracontrols.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTest>

namespace qm::test {
namespace {

class SessionRigTest : public SessionTest {
protected:
    // One simulated camera whose photos go into the folder "rig" of the home, named "[N]_[S4]" with
    // the session name given; the options are applied. Fills the camera and the folder.
    void startOneCameraRig(const char* sessionName, bool resetOnEdit, CameraId& camera, QString& folder) {
        const std::vector<CameraId> cameras = startRig(1);
        ASSERT_EQ(cameras.size(), 1u);
        camera = cameras[0];
        folder = QString::fromStdString(m_home.home()) + "/rig";
        ASSERT_TRUE(QDir().mkpath(folder));
        Options& o = options();
        from_qstring("[N]_[S4]", o.filenameExpression);
        from_qstring(sessionName, o.sessionName);
        folder_from_qstring(folder, o.photoPath);
        o.resetSequenceNumOnEdit = resetOnEdit;
        o.apply();
        tick();
    }
};

TEST_F(SessionRigTest, ThePhotoIsNamedFromTheTypedSessionNameAndSequenceNumber) {
    CameraId camera;
    QString folder;
    startOneCameraRig("", options().resetSequenceNumOnEdit, camera, folder);
    if (HasFatalFailure()) return;
    Options& o = options();

    m_panel = std::make_unique<SessionWidget>();
    m_panel->show();
    QTest::keyClicks(text("textSessionName"), "S1");
    QTest::keyClick(text("textSessionName"), Qt::Key_Return);
    typeAndReturn(spin("spinSequenceNum"), "7");
    ASSERT_EQ(to_qstring(o.sessionName), "S1");

    Actions* actions = gui().actions();
    actions->selectCamera(camera);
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

// A shot while the session name is being typed is named from the name in force; the name takes
// effect, with one reset of the numbers and one apply, when the operator finishes it.
TEST_F(SessionRigTest, AShotWhileTheSessionNameIsTypedUsesTheNameInForce) {
    CameraId camera;
    QString folder;
    startOneCameraRig("Before", true, camera, folder);
    if (HasFatalFailure()) return;
    Options& o = options();
    // The panels side by side in one window, as in the main window.
    auto* shoot = child<QPushButton>(makeShootingWindow(), "buttonShoot");
    const auto names = [&] {
        QStringList found;
        for (const QString& file : QDir(folder).entryList({"*.jpg", "*.JPG"}, QDir::Files, QDir::Name))
            found << QFileInfo(file).completeBaseName();
        return found;
    };
    typeAndReturn(spin("spinSequenceNum"), "7");
    ASSERT_TRUE(tickUntil([&] { return shoot->isEnabled(); })) << "the simulated camera is not shown";

    QLineEdit* name = text("textSessionName");
    name->setFocus();
    name->selectAll();
    ASSERT_TRUE(tickUntil([&] { return o.sequenceNum == 7; })) << "the grid did not take the sequence number";
    const u64 stamp = o.version.counter();
    QTest::keyClicks(name, "Wed");
    tick();
    EXPECT_EQ(o.version.counter(), stamp) << "typing applied the options";
    EXPECT_EQ(o.sequenceNum, 7) << "typing reset the sequence number";
    QTest::mouseClick(shoot, Qt::LeftButton);
    ASSERT_TRUE(tickUntil([&] { return names().size() == 1; })) << "no photo in " << folder.toStdString();
    EXPECT_EQ(names(), QStringList{"Before_0007"}) << "the shot took the half-typed name";
    EXPECT_EQ(to_qstring(o.sessionName), "Before");
    EXPECT_EQ(name->text(), "Wed");

    QTest::mouseClick(name, Qt::LeftButton, {}, QPoint(name->width() - 2, name->height() / 2));
    QTest::keyClick(name, Qt::Key_End);
    QTest::keyClicks(name, "ding");
    EXPECT_EQ(to_qstring(o.sessionName), "Before");
    QTest::keyClick(name, Qt::Key_Return);
    EXPECT_EQ(to_qstring(o.sessionName), "Wedding");
    EXPECT_EQ(o.version.counter(), stamp + 1) << "the finished name is applied once";
    EXPECT_TRUE(tickUntil([&] { return o.sequenceNum == 1; })) << "the finished name did not reset the number";
    ASSERT_TRUE(waitForStatus(camera, CAMERASTATUS_Ready)) << "the camera did not come back from its shot";
    QTest::mouseClick(shoot, Qt::LeftButton);
    ASSERT_TRUE(tickUntil([&] { return names().size() == 2; })) << "no second photo in " << folder.toStdString();
    EXPECT_TRUE(names().contains("Wedding_0001")) << names().join(", ").toStdString();
}

} // namespace
} // namespace qm::test
