// Killing a save at a chosen point through the file layer's hooks, in a forked child.
#include "support/killpoint.h"

#include "qm/core/filehooks.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace qm::test {

namespace {

// The child's state: the point it stops at and the pipe it tells the parent through.
KillPoint s_point = KillPoint::NameChosen;
int s_tell = -1;
// Set once a write has been cut, so at most one write per child is halved.
bool s_stopped = false;

// Tells the parent and waits for the kill.
[[noreturn]] void stop_here() {
    const char reached = 1;
    // Only an interrupted write is repeated; the one byte is what the parent's read waits for.
    while (::write(s_tell, &reached, 1) < 0 && errno == EINTR) {
    }
    // A handled signal makes pause return, so it is called again until SIGKILL ends the process.
    for (;;)
        ::pause();
}

// DuringWrite and DuringSync match nothing here because the write and fsync hooks stop for them;
// Own is left to the save itself.
void reached(FilePoint point, const char*) {
    const bool stop = (point == FILEPOINT_NameChosen && s_point == KillPoint::NameChosen) ||
                      (point == FILEPOINT_TempCreated && s_point == KillPoint::TempCreated) ||
                      (point == FILEPOINT_Renamed && s_point == KillPoint::AfterRename) ||
                      (point == FILEPOINT_FolderSynced && s_point == KillPoint::AfterFolderSync);
    if (stop) stop_here();
}

ssize_t write_then_stop(int fd, const void* bytes, size_t count) {
    // A single byte cannot be halved (1 / 2 is 0), so it passes whole and the next longer write is
    // cut.
    if (s_point != KillPoint::DuringWrite || s_stopped || count < 2) return ::write(fd, bytes, count);
    // Half of it reaches the file, then the process dies.
    s_stopped = true;
    const ssize_t half = ::write(fd, bytes, count / 2);
    // With count 5, two bytes are written before the stop. If that write fails, its result goes
    // back to the caller and later writes pass unchanged.
    if (half > 0) stop_here();
    return half;
}

int sync_then_stop(int fd) {
    // Stops before the real fsync, so the bytes are written but not yet synced.
    if (s_point == KillPoint::DuringSync) stop_here();
    return ::fsync(fd);
}

} // namespace

const char* killpoint_name(KillPoint point) {
    switch (point) {
    case KillPoint::NameChosen:
        return "after the name is chosen";
    case KillPoint::TempCreated:
        return "after the temporary file is created";
    case KillPoint::DuringWrite:
        return "during the write";
    case KillPoint::DuringSync:
        return "during the sync";
    case KillPoint::AfterRename:
        return "after the rename";
    case KillPoint::AfterFolderSync:
        return "after the folder sync";
    case KillPoint::Own:
        return "at the save's own point";
    }
    return "?";
}

void killpoint_stop_here() {
    stop_here();
}

bool kill_save_at(KillPoint point, const std::function<void()>& save) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        ADD_FAILURE() << "no pipe";
        return false;
    }
    // Text still buffered at the fork would be copied into the child and could be printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = ::fork();
    if (child < 0) {
        ADD_FAILURE() << "fork failed";
        return false;
    }
    if (child == 0) {
        ::close(pipe_fds[0]);
        // Set after the fork, so the parent's own state and hooks stay as they were.
        s_point = point;
        s_tell = pipe_fds[1];
        s_stopped = false;
        filehooks().reached = reached;
        filehooks().write = write_then_stop;
        filehooks().fsync = sync_then_stop;
        save();
        // The save ended without passing the point.
        ::_exit(3);
    }
    ::close(pipe_fds[1]);
    char got = 0;
    ssize_t n = 0;
    do {
        // The parent's write end is closed by now, so a child that ends without telling gives end
        // of file (n is 0) rather than an endless wait.
        n = ::read(pipe_fds[0], &got, 1);
    } while (n < 0 && errno == EINTR);
    ::close(pipe_fds[0]);
    if (n == 1) ::kill(child, SIGKILL);
    int status = 0;
    // Reaps the child on either path, so no zombie remains.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (n != 1) {
        // The status is the raw wait value: on Linux the child's _exit(3) shows as 768.
        ADD_FAILURE() << "the save ended (status " << status << ") without reaching the point "
                      << killpoint_name(point);
        return false;
    }
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
        ADD_FAILURE() << "the child was not killed at " << killpoint_name(point) << " (status " << status
                      << ")";
        return false;
    }
    return true;
}

std::vector<std::string> files_left(const std::string& folder, bool recursive) {
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    // With an error code passed, a folder that cannot be opened yields no entries instead of
    // throwing, so the list is empty.
    std::error_code error;
    const auto add = [&](const fs::directory_entry& entry) {
        if (entry.is_regular_file()) out.push_back(fs::relative(entry.path(), folder).string());
    };
    if (recursive) {
        for (const auto& entry : fs::recursive_directory_iterator(folder, error))
            add(entry);
    } else {
        for (const auto& entry : fs::directory_iterator(folder, error))
            add(entry);
    }
    // Directory iteration has no specified order; sorting makes the result comparable.
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace qm::test
