#pragma once
// The sounds of the windowed program: the camera-lost, barcode and photo effects, played through
// one small player object. The GUI application owns the three QSoundEffect objects and hands each
// play request to its player; tests put a player of their own in its place to record the plays.
// - GUI thread only. An effect that did not load (a missing file, no audio device) plays nothing,
//   silently.

class QSoundEffect;

namespace qm {

// The program's sounds.
enum Sound : unsigned { SOUND_CameraLost, SOUND_Barcode, SOUND_Photo, SOUND_Count };

// The printable name of a sound ("CameraLost", "Barcode", "Photo"); "" beyond the table.
const char* sound_name(Sound sound);

class SoundPlayer {
public:
    virtual ~SoundPlayer() = default;
    // Plays the effect of the sound when it is loaded; otherwise does nothing.
    virtual void play(Sound sound, QSoundEffect& effect);
};

} // namespace qm
