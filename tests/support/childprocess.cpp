/*
 * Runs a program to its end, feeds it a text on standard input and collects its output, error text
 * and exit status. run_child does the work with three pipes, a spawn and one poll loop, and the
 * sqlite3 and python3 helpers below only build its arguments and read its result. The call blocks
 * until both outputs reach their end and the child has been waited for. A descriptor set to -1
 * counts as closed throughout, which lets the loop and the cleanup share the same variables.
 */
#include "support/childprocess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qm::test {

namespace {

// Takes the descriptor by reference and sets it to -1, so a second call does nothing and cannot
// close a number that has since been reused.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

} // namespace

// `started` is called once on every path, with the child's pid or with -1 when there is no child,
// so a caller waiting for it is always released.
ChildResult run_child(const std::vector<std::string>& argv, const std::string& input,
                      const ChildStarted& started, const ChildErrorSeen& errorSeen) {
    ChildResult result;
    if (argv.empty()) {
        if (started) started(-1);
        return result;
    }
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    // Close-on-exec keeps the pipe ends out of the child except for the copies dup2 puts at 0, 1
    // and 2. A child that inherited the write end of its own input would never see that input end.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
        ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]})
            close_fd(*fd);
        result.err = "pipe failed";
        if (started) started(-1);
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawnp searches PATH and returns an error number directly instead of setting errno.
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's ends at once. While it held the write ends of the outputs,
    // reading them would never report the end.
    close_fd(in_pipe[0]);
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    if (spawned != 0) {
        close_fd(in_pipe[1]);
        close_fd(out_pipe[0]);
        close_fd(err_pipe[0]);
        result.err = "could not start " + argv[0];
        if (started) started(-1);
        return result;
    }
    if (started) started(pid);

    // Feed the input and drain both outputs together, so neither side waits on a full pipe: the
    // input end does not block, so a write takes only what the pipe has room for.
    size_t written = 0;
    // With nothing to send, the input is closed immediately, so a child that reads it sees the end
    // straight away.
    if (input.empty()) close_fd(in_pipe[1]);
    if (in_pipe[1] >= 0) ::fcntl(in_pipe[1], F_SETFL, ::fcntl(in_pipe[1], F_GETFL) | O_NONBLOCK);
    while (out_pipe[0] >= 0 || err_pipe[0] >= 0) {
        pollfd fds[3];
        nfds_t count = 0;
        int* owners[3];
        if (in_pipe[1] >= 0) {
            fds[count] = {in_pipe[1], POLLOUT, 0};
            owners[count++] = &in_pipe[1];
        }
        if (out_pipe[0] >= 0) {
            fds[count] = {out_pipe[0], POLLIN, 0};
            owners[count++] = &out_pipe[0];
        }
        if (err_pipe[0] >= 0) {
            fds[count] = {err_pipe[0], POLLIN, 0};
            owners[count++] = &err_pipe[0];
        }
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (nfds_t i = 0; i < count; i++) {
            // A hang-up or error also sets revents, and the read or write below then finds out
            // what happened.
            if (fds[i].revents == 0) continue;
            int& fd = *owners[i];
            if (&fd == &in_pipe[1]) {
                const ssize_t n = ::write(fd, input.data() + written, input.size() - written);
                if (n > 0) written += size_t(n);
                // An error other than an interruption or a full pipe drops the rest of the input:
                // `written` jumps to the full size and the next line closes the pipe.
                if (n < 0 && errno != EINTR && errno != EAGAIN) written = input.size();
                if (written >= input.size()) close_fd(fd);
                continue;
            }
            char bytes[4096];
            const ssize_t n = ::read(fd, bytes, sizeof bytes);
            if (n > 0) {
                (&fd == &out_pipe[0] ? result.out : result.err).append(bytes, size_t(n));
                // The callback gets all the error text so far, not just the new piece, so it can
                // search for a message that arrived in two reads.
                if (&fd == &err_pipe[0] && errorSeen) errorSeen(result.err);
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                close_fd(fd);
            }
        }
    }
    // The child may close its outputs while input is still pending. Closing the input before
    // waitpid keeps a child that is still reading from waiting forever.
    close_fd(in_pipe[1]);
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return result;
    }
    // An exit code of 3 gives 3; a child ended by a signal has no exit code and gives -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

ChildResult run_sqlite3(const std::string& catalogue, const std::string& sql, const std::string& input,
                        const ChildStarted& started) {
    // The timeout lets sqlite3 wait up to 60 seconds for a locked database. Without an SQL
    // argument it reads its commands from `input`.
    std::vector<std::string> argv = {"sqlite3", "-cmd", ".timeout 60000", catalogue};
    if (!sql.empty()) argv.push_back(sql);
    return run_child(argv, input, started);
}

// Debian's interpreter when it is there (a version manager's launcher in PATH may take seconds to
// start), else whatever python3 PATH finds.
std::string python_program() {
    return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// Validity is the exit status of json.tool. `why` may be null; otherwise it receives the error
// text.
bool python_json_valid(const std::string& text, std::string* why) {
    const ChildResult result = run_child({python_program(), "-m", "json.tool"}, text);
    if (why) *why = result.err;
    return result.status == 0;
}

std::string python_json_output(const std::string& script) {
    const ChildResult result = run_child({python_program(), "-c", script});
    // A failing script marks the running test as failed but does not stop it, and the caller gets
    // an empty string.
    EXPECT_EQ(result.status, 0) << "python3 failed: " << result.err;
    return result.status == 0 ? result.out : std::string();
}

} // namespace qm::test
