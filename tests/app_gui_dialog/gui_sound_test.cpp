// The application's sounds: each play slot reaches its own effect through the player, and an effect
// that did not load plays nothing.

#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/gui_sound.h"
#include "support/gui/dialog_bench.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QSoundEffect>
#include <QUrl>

#include <vector>

namespace qm::test {
namespace {

class EffectRecorder : public SoundPlayer {
public:
    void play(Sound sound, QSoundEffect& effect) override {
        sounds.push_back(sound);
        effects.push_back(&effect);
    }
    std::vector<Sound> sounds;
    std::vector<QSoundEffect*> effects;
};

using SoundTest = DialogBench;

TEST_F(SoundTest, EachSlotPlaysItsOwnEffect) {
    EffectRecorder recorder;
    gui().setSoundPlayer(&recorder);
    gui().playBarcodeSound();
    gui().playPhotoSound();
    gui().playCameraLostSound();
    gui().playBarcodeSound();
    gui().setSoundPlayer(nullptr);
    gui().playPhotoSound(); // the application's own player again: the recorder hears nothing
    EXPECT_EQ(recorder.sounds,
              (std::vector<Sound>{SOUND_Barcode, SOUND_Photo, SOUND_CameraLost, SOUND_Barcode}));
    ASSERT_EQ(recorder.effects.size(), 4u);
    EXPECT_EQ(recorder.effects[0], recorder.effects[3]) << "one effect per sound";
    EXPECT_NE(recorder.effects[0], recorder.effects[1]);
    EXPECT_NE(recorder.effects[1], recorder.effects[2]);
    EXPECT_NE(recorder.effects[0], recorder.effects[2]);
    EXPECT_STREQ(sound_name(SOUND_CameraLost), "CameraLost");
    EXPECT_STREQ(sound_name(SOUND_Count), "");
}

TEST_F(SoundTest, AnEffectThatDidNotLoadPlaysNothing) {
    SoundPlayer player;
    QSoundEffect none; // no source at all
    QSoundEffect missing;
    missing.setSource(QUrl::fromLocalFile(QStringLiteral("/nonexistent/lost.wav"))); // a missing file
    for (QSoundEffect* effect : {&none, &missing}) {
        ASSERT_FALSE(effect->isLoaded());
        player.play(SOUND_CameraLost, *effect);
        EXPECT_FALSE(effect->isPlaying());
    }
    // The missing file's load runs on the sample cache's thread: it is let finish (and what it
    // handed back for deletion deleted) before the effect and the application go, as in a program
    // that runs on after a failed load.
    QDeadlineTimer deadline(60000);
    while (missing.status() == QSoundEffect::Loading && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // The cache's thread hands its leftovers back just after the status changes: on a loaded
    // machine that can take a moment, so events are served a little longer before they go.
    QDeadlineTimer handBack(1000);
    while (!handBack.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_NE(missing.status(), QSoundEffect::Loading);
    EXPECT_FALSE(missing.isLoaded());
    EXPECT_FALSE(missing.isPlaying());
}

} // namespace
} // namespace qm::test
