#pragma once
// qm::test::RecordingPlayer: a sound player that plays nothing and records the name of each sound it
// is asked to play, in order.

#include "qm/app/gui/gui_sound.h"

#include <string>
#include <vector>

namespace qm::test {

class RecordingPlayer : public SoundPlayer {
public:
    void play(Sound sound, QSoundEffect&) override { plays.push_back(sound_name(sound)); }
    std::vector<std::string> plays;
};

} // namespace qm::test
