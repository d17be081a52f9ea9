// The application's sounds: each play slot reaches its own effect through the player, and an effect
// that did not load plays nothing.

#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/gui_sound.h"
#include "support/gui/dialog_bench.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEvent>
#include <QSignalSpy>
#include <QSoundEffect>
#include <QThread>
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

// The threads of this process now.
int thread_count() {
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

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
    const int threads = thread_count();
    QSignalSpy statuses(&missing, &QSoundEffect::statusChanged);
    // A missing file, under a name of its own for each run: Qt's sample cache keeps what it made of
    // a file name for the whole process, so a later effect of the same name would find the failed
    // sample there instead of loading.
    static int run = 0;
    missing.setSource(QUrl::fromLocalFile(QStringLiteral("/nonexistent/lost-%1.wav").arg(++run)));
    for (QSoundEffect* effect : {&none, &missing}) {
        ASSERT_FALSE(effect->isLoaded());
        player.play(SOUND_CameraLost, *effect);
        EXPECT_FALSE(effect->isPlaying());
    }
    // The missing file's load fails on the sample cache's own thread, which then ends. The test waits
    // for that thread to be gone, then delivers what it handed over (and deletes what it handed back
    // for deletion) before the effect and the application go, as a program that runs on does.
    QDeadlineTimer bound(60000); // reached only by a failing run
    while (missing.status() == QSoundEffect::Loading && !bound.hasExpired())
        statuses.wait(1000);
    EXPECT_EQ(missing.status(), QSoundEffect::Error);
    while (thread_count() > threads && !bound.hasExpired()) {
        QCoreApplication::processEvents();
        QThread::yieldCurrentThread();
    }
    EXPECT_LE(thread_count(), threads) << "the sample cache's thread did not end";
    // Events until the queue is empty twice in a row.
    for (int empty = 0; empty < 2 && !bound.hasExpired();)
        empty = QCoreApplication::eventDispatcher()->processEvents(QEventLoop::AllEvents) ? 0 : empty + 1;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(missing.isLoaded());
    EXPECT_FALSE(missing.isPlaying());
}

} // namespace
} // namespace qm::test
