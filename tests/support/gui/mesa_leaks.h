#pragma once
// Included by exactly one source file of a test program that draws on canvases under Xvfb.
// Mesa unloads its driver at exit, leaving its blocks (of contexts made when a canvas moves to
// another window) to look like leaks from an unknown module; the program's own blocks are still
// counted by the core's allocator ("memory usage ... leaks" at the end).
extern "C" int __lsan_is_turned_off() {
    return 1;
}
