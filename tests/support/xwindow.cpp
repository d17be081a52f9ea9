/*
 * Runs xdotool as a child process, under `timeout` where it waits for a window, and turns exit
 * status and output into a plain result, so that a wait that runs out ends as an empty string or
 * false.
 */
#include "support/xwindow.h"

#include "support/childprocess.h"

#include <string>
#include <vector>

namespace qm::test {

namespace {

// xdotool with the arguments, ended by coreutils' timeout after `seconds` when it still waits.
ChildResult run_xdotool(const std::vector<std::string>& args, int seconds) {
    std::vector<std::string> argv = {"timeout", std::to_string(seconds), "xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_child(argv);
}

std::string first_line(const ChildResult& result) {
    // Without a newline find() gives npos and substr() keeps the whole output.
    return result.status == 0 ? result.out.substr(0, result.out.find('\n')) : std::string();
}

} // namespace

bool xdotool_available() {
    return run_child({"xdotool", "version"}).status == 0;
}

std::string x_shown_window(const std::vector<std::string>& criteria, int seconds) {
    std::vector<std::string> args = {"search", "--sync", "--onlyvisible"};
    args.insert(args.end(), criteria.begin(), criteria.end());
    return first_line(run_xdotool(args, seconds));
}

bool x_focus_window(const std::string& window, int seconds) {
    // x_shown_window gives "" when its search fails, so its result can be passed straight on: no
    // xdotool is started for it.
    if (window.empty()) return false;
    // --sync returns once the X server reports the window focused.
    return run_xdotool({"windowfocus", "--sync", window}, seconds).status == 0 &&
           xdotool({"getwindowfocus"}) == window;
}

std::string xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return first_line(run_child(argv));
}

} // namespace qm::test
