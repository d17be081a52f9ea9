// The Linux platform: crash reports from signal handlers, the running programs from /proc, and the
// services Linux does not have (process activities, the Dock icon, an update framework).

#include "qm/app/platform.h"

#include "qm/app/productinfo.h"
#include "qm/core/context.h"
#include "qm/core/log.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

namespace qm {

namespace {

// ---- crash handler ----
// Everything the handler touches is prepared when it is installed: it only opens, writes and
// closes the file, which are async-signal-safe, and backtrace was called once beforehand so that
// its library is loaded.

constexpr int CRASH_Signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// The handler runs on this stack, so it has to hold the frame array, the calls to backtrace and
// the log flush as well as the handler itself.
constexpr size_t CRASH_AltStackSize = 64 * 1024;

// Filled before the handlers go in, so the handler never has to allocate or look up a path. With
// the terminator included, the longest path that fits has 4095 characters.
char s_crashPath[4096];
// Stays empty when there is no product record or the banner does not fit; the report then has a
// blank line in its place.
char s_crashBanner[256];
// Static storage, because the kernel keeps using this memory after startCrashReporter returns.
alignas(16) char s_altStack[CRASH_AltStackSize];
// Set once the handlers are in place; later calls of startCrashReporter then refresh only the path
// and the banner.
bool s_crashInstalled = false;

// Returns string literals without allocating or taking a lock, so the crash handler can call it as
// well as the installer.
const char* signal_name(int sig) {
    switch (sig) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGILL:
        return "SIGILL";
    case SIGABRT:
        return "SIGABRT";
    default:
        return "signal";
    }
}

// Loops because write may accept only part of the text. An interrupted call is repeated; any other
// error, or a result of zero, drops the rest silently, since a crashing process has nowhere to
// report it.
void write_text(int fd, const char* text) {
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = write(fd, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        left -= size_t(n);
    }
}

// Decimal digits of a non-negative number into `out` (at least 12 bytes).
void format_number(int value, char* out) {
    // Digits come out lowest first and are reversed below: 47 is stored as '7', '4' and written as
    // "47". A 32-bit value has at most 10 digits, so the result with its terminator fits the 12
    // bytes asked for.
    char digits[12];
    int n = 0;
    unsigned v = value < 0 ? 0u : unsigned(value);
    // The body runs before the test, so zero still gives "0" instead of an empty text.
    do {
        digits[n++] = char('0' + v % 10);
        v /= 10;
    } while (v && n < 11);
    for (int i = 0; i < n; ++i)
        out[i] = digits[n - 1 - i];
    out[n] = '\0';
}

// Writes one report for a fatal signal, then lets the signal end the process. A report file that
// cannot be opened skips only the report; the default action is restored and the signal raised
// either way. Only the handled signal is blocked meanwhile, as sa_mask is empty.
void crash_handler(int sig) {
    const int saved_errno = errno;
    // The log lines still queued for the console and the log file are written first.
    log_crash_flush();
    // Appending keeps the reports of earlier crashes in the same file.
    const int fd = open(s_crashPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        char number[12];
        format_number(sig, number);
        // On x86-64 Linux a segmentation fault gives "crash: signal 11 (SIGSEGV)".
        write_text(fd, "crash: signal ");
        write_text(fd, number);
        write_text(fd, " (");
        write_text(fd, signal_name(sig));
        write_text(fd, ")\n");
        write_text(fd, s_crashBanner);
        write_text(fd, "\n");
        // A deeper stack is cut to its 64 innermost frames, which include the handler's own.
        void* frames[64];
        const int count = backtrace(frames, 64);
        // Writes straight to the descriptor; backtrace_symbols would call malloc, which may hang
        // if the crash happened inside the allocator.
        backtrace_symbols_fd(frames, count, fd);
        write_text(fd, "\n");
        close(fd);
    }
    // Back to the default action: the signal ends the process as if no handler had been there.
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
    errno = saved_errno;
    // The signal is blocked while its handler runs, so it stays pending here and takes the default
    // action once the handler returns. Without it, a signal sent from outside with kill would be
    // swallowed and the process would go on.
    raise(sig);
}

// Copies the terminator too, so a 256-byte buffer takes at most 255 characters. A text that does
// not fit leaves `out` untouched rather than cut short.
bool copy_text(char* out, size_t size, const char* text) {
    const size_t length = std::strlen(text);
    if (length + 1 > size) return false;
    std::memcpy(out, text, length + 1);
    return true;
}

} // namespace

// Prepares the path and banner first and installs the handlers last, so a handler never runs with
// an empty path. An empty or overlong crash path returns early and installs nothing.
void LinuxPlatform::startCrashReporter() {
    const string_t& path = context_crash_path();
    if (string_is_empty(path)) return;
    if (!copy_text(s_crashPath, sizeof(s_crashPath), string_cstr(path))) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "crash reporter: crash path too long: %s",
                   string_cstr(path));
        return;
    }
    const productinfo_t* info = productinfo_get();
    // Cleared first, so a missing record or a banner that is too long leaves an empty text and not
    // the one from an earlier call.
    s_crashBanner[0] = '\0';
    if (info) {
        String banner;
        string_format(banner, "%s linux-x64 %s", string_cstr(info->display_name), string_cstr(info->version));
        // The result is ignored because a report is still useful without its banner. A display
        // name "Orvanta 6" and version "v6.7" give "Orvanta 6 linux-x64 v6.7".
        copy_text(s_crashBanner, sizeof(s_crashBanner), string_cstr(banner));
    }
    if (s_crashInstalled) return;
    void* warm[1];
    // One frame is enough: the call is made for its side effect and the result is not read.
    backtrace(warm, 1);

    stack_t stack;
    std::memset(&stack, 0, sizeof(stack));
    stack.ss_sp = s_altStack;
    stack.ss_size = sizeof(s_altStack);
    // After a stack overflow the normal stack has no room left for a handler, hence the separate
    // one. It is registered for the calling thread. On failure the handlers are still installed
    // and run on the normal stack.
    if (sigaltstack(&stack, nullptr) != 0)
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "crash reporter: no alternate signal stack: %s",
                   std::strerror(errno));
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = &crash_handler;
    sigemptyset(&action.sa_mask);
    // Without this flag the kernel would ignore the alternate stack. SA_SIGINFO is not set, so the
    // one-argument sa_handler form applies.
    action.sa_flags = SA_ONSTACK;
    for (int sig : CRASH_Signals) {
        // A signal that cannot be handled is logged and skipped; the others still get their
        // handler.
        if (sigaction(sig, &action, nullptr) != 0)
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "crash reporter: cannot handle %s: %s",
                       signal_name(sig), std::strerror(errno));
    }
    // Set even if a signal was refused above, so a later call does not try again.
    s_crashInstalled = true;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "crash reports go to: %s", s_crashPath);
}

// With null, macos_disable_app_nap holds no activity and logs nothing, and macos_enable_app_nap
// returns before it reaches endActivity.
void* LinuxPlatform::beginActivity(u64, const char*) {
    return nullptr;
}

void LinuxPlatform::endActivity(void*) {}

void LinuxPlatform::setDockIconVisible(bool) {}

// Appends one name per readable process, so a program with several processes appears several
// times. The kernel cuts these names to 15 characters, which matters to callers that compare whole
// names, as macos_is_dropbox_running does.
void LinuxPlatform::runningApplicationNames(stringarray_t& names) {
    DIR* proc = opendir("/proc");
    if (!proc) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "cannot list running programs: %s",
                   std::strerror(errno));
        return;
    }
    while (const dirent* entry = readdir(proc)) {
        const char* name = entry->d_name;
        // Process folders are named by number alone: "1234" passes, while "self" and "." are
        // skipped.
        bool numeric = *name != '\0';
        for (const char* p = name; *p; ++p)
            numeric = numeric && *p >= '0' && *p <= '9';
        if (!numeric) continue;
        char path[64];
        // Bounds the unchecked copies below: "/proc/" (6), up to 20 digits, "/comm" (5) and the
        // terminator make at most 32 of the 64 bytes.
        if (std::strlen(name) > 20) continue;
        std::strcpy(path, "/proc/");
        std::strcat(path, name);
        std::strcat(path, "/comm");
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        // A process may end between the listing and this open, so a failure is normal and passes
        // without a log line.
        if (fd < 0) continue;
        char comm[64];
        const ssize_t n = read(fd, comm, sizeof(comm) - 1);
        close(fd);
        if (n <= 0) continue;
        size_t length = size_t(n);
        // The kernel ends the name with a newline: "dropbox\n" is read as 8 bytes and becomes 7.
        // Left in place, it would defeat comparisons with the plain name.
        while (length > 0 && (comm[length - 1] == '\n' || comm[length - 1] == '\0'))
            --length;
        if (length == 0) continue;
        // The length is passed because read puts no terminator into `comm`.
        String text(comm, length);
        stringarray_append(names, text);
    }
    closedir(proc);
}

// Starts nothing but reports success, so Updater::start logs no warning and keeps its controller.
// The error text is left untouched.
bool LinuxPlatform::startUpdater(UpdateController& controller, String&) {
    controller.started = true;
    return true;
}

// Only logs where updates come from. The product record may not be set yet, hence the fallback
// name.
void LinuxPlatform::checkForUpdates(UpdateController& controller) {
    const productinfo_t* info = productinfo_get();
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App,
               "updates of %s come as system packages from the package manager; nothing is downloaded here "
               "(feed: %s)",
               info ? string_cstr(info->display_name) : "the program", string_cstr(controller.feedUrl));
}

void Platform::requestNetworkPermission(const char*) {}

void LinuxPlatform::requestNetworkPermission(const char*) {}

namespace {
// Used whenever no other platform has been set, so platform() can return a reference and its
// callers need no null check.
LinuxPlatform s_linux;
Platform* s_platform = nullptr;
} // namespace

Platform& platform() {
    return s_platform ? *s_platform : s_linux;
}

// Null brings back the Linux platform. The object is not owned or deleted here, so the caller must
// keep it alive while it is set. The pointer is a plain one without synchronisation, so set it
// before other threads call platform().
void platform_set(Platform* p) {
    s_platform = p;
}

} // namespace qm
