#pragma once
// The start-up clean-up of what saves interrupted by a crash, a kill or a power cut left behind.
// Runs on the thread that runs the application logic, at start-up, before the catalogue is opened
// and before any thread that saves files (camera, grid, backup) starts.

namespace qm {

class Options;

// Removes the program's own leftovers (filesys_remove_leftovers: "<name>.<uuid>.tmp" files, an
// older version's "<name>.part" transfer files, and the empty claims beside them) from the download,
// fallback and backup folders (with their sub-folders) and from the data folder (the options and
// catalogue files' folder, without sub-folders), each folder once. Logs one Info line per folder
// that exists: "removed %u leftover temporary files in: %s".
void app_remove_leftovers(const Options& options);

} // namespace qm
