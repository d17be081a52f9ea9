#pragma once
// Windows of a program under test on the X display, through xdotool (Debian package xdotool): found
// once they are shown, and given the keyboard focus. Every wait is xdotool's own wait for the X
// server's state (--sync), bounded by coreutils' timeout, which only a failing run reaches.

#include <string>
#include <vector>

namespace qm::test {

// Whether xdotool can be run.
bool xdotool_available();

// The first window shown that matches xdotool search's `criteria` (for example {"--pid", "123",
// "--name", "^Orvanta 6$"}), waiting until one is shown; "" when none is shown within `seconds`.
std::string x_shown_window(const std::vector<std::string>& criteria, int seconds = 60);

// Gives the window the keyboard focus (without a window manager: the X focus is set directly) and
// waits until the X server reports it focused; false when it is not within `seconds`.
bool x_focus_window(const std::string& window, int seconds = 30);

// Runs xdotool with the arguments: its output's first line, "" on failure.
std::string xdotool(const std::vector<std::string>& args);

} // namespace qm::test
