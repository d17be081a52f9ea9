#pragma once
// Where the log's lines are echoed on the console: standard output unless a run asks for standard
// error, so that its standard output carries results of its own (the self-tests). Any thread.

namespace qm {

// Sends the log's console lines to standard error (on) or back to standard output (off). Back to
// standard output when the core runtime ends.
void log_set_stderr(bool on);
// Writes the UTF-8 byte order mark that starts the console's log lines, where those lines go.
void log_console_start();

} // namespace qm
