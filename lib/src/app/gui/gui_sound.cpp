// The sound player.

#include "qm/app/gui/gui_sound.h"

#include <QSoundEffect>

namespace qm {

namespace {

// Gives each sound its name, in the order of the enum, and plays an effect only if it has finished
// loading.
const char* const SOUND_Names[SOUND_Count] = {"CameraLost", "Barcode", "Photo"};

} // namespace

const char* sound_name(Sound sound) {
    return sound < SOUND_Count ? SOUND_Names[sound] : "";
}

void SoundPlayer::play(Sound, QSoundEffect& effect) {
    if (effect.isLoaded()) effect.play();
}

} // namespace qm
