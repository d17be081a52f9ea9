#pragma once
// Killing a save at a chosen moment: a forked child runs the save with the file layer's hooks
// (qm/core/filehooks.h) set so that it stops for good at the chosen point, tells the parent so
// through a pipe, and is killed there with SIGKILL, as a power cut or an out-of-memory kill would
// end it. The parent waits for the child to reach the point (never for a time), so every kill lands
// where its row says.

#include <functional>
#include <string>
#include <vector>

namespace qm::test {

// Where a save is killed.
enum class KillPoint {
    NameChosen,      // its name is known, nothing written yet
    TempCreated,     // its temporary file exists, empty
    DuringWrite,     // half of the first write is in its temporary file
    DuringSync,      // all bytes written, at the sync of the temporary file
    AfterRename,     // the whole file has its name, the folder not synced yet
    AfterFolderSync, // the folder is synced, nothing else recorded yet
    Own,             // where the save itself calls killpoint_stop_here (a library's own write)
};

inline constexpr KillPoint k_all_kill_points[] = {KillPoint::NameChosen,  KillPoint::TempCreated,
                                                  KillPoint::DuringWrite, KillPoint::DuringSync,
                                                  KillPoint::AfterRename, KillPoint::AfterFolderSync};

const char* killpoint_name(KillPoint point);

// Forks a child that runs `save` with the hooks set to stop at the point, waits until it stops
// there and kills it. False (with a test failure saying why) when the child ended without reaching
// the point. The child never returns into the test.
bool kill_save_at(KillPoint point, const std::function<void()>& save);

// Inside the save of kill_save_at with KillPoint::Own: tells the parent that the point is reached
// and waits for the kill. For saves whose writes do not pass the file layer's hooks.
[[noreturn]] void killpoint_stop_here();

// The regular files in a folder (and its sub-folders with `recursive`), as paths relative to it,
// sorted: what a kill left there.
std::vector<std::string> files_left(const std::string& folder, bool recursive);

} // namespace qm::test
