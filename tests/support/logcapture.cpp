/*
 * Swaps descriptor 1 for a temporary file while a capture lives and turns the bytes written there
 * back into records. raw() is the single way in: it flushes the log's writer, then reads the file
 * from m_offset to its end. lines() parses that text, messages() filters the lines, count()
 * compares the messages, and clear() only moves m_offset forward. The destructor has to read the
 * file before it restores the descriptor and deletes the file.
 */
#include "support/logcapture.h"

#include "support/tempdir.h"

#include "qm/core/log.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

#include <gtest/gtest.h>

namespace qm::test {

namespace {

// Indexed by category value, so the order must follow the enum; an entry left out at the end would
// be a null pointer.
const char* const k_categories[LOGCATEGORY_Count] = {"App",     "Camera",   "Database", "Example", "Font",
                                                     "General", "Graphics", "Image",    "Message", "Network",
                                                     "Script",  "Test",     "DB",       "File"};

// Parses "[hh:mm:ss.mmm category    level:thread] message".
bool parse_line(const std::string& line, LogCapture::Line& out) {
    if (line.size() < 16 || line[0] != '[') return false;
    const size_t close = line.find("] ");
    if (close == std::string::npos) return false;
    // The head "[hh:mm:ss.mmm " is 14 characters long (1 + 12 + 1), so the category starts at
    // index 14.
    std::istringstream head(line.substr(14, close - 14));
    std::string category, level_thread;
    head >> category >> level_thread;
    // "%8.8s:%3u": the level word ends at the colon, blanks pad the thread number after it.
    const size_t colon = level_thread.find(':');
    if (colon == std::string::npos) return false;
    out.category = category;
    out.level = level_thread.substr(0, colon);
    out.message = line.substr(close + 2);
    return true;
}

} // namespace

const char* log_level_name(u32 level) {
    switch (level) {
    case LOGLEVEL_Info:
        return "Info";
    case LOGLEVEL_Perf:
        return "Perf";
    case LOGLEVEL_Debug:
        return "Debug";
    case LOGLEVEL_Error:
        return "Error";
    case LOGLEVEL_Trace:
        return "Trace";
    case LOGLEVEL_Warning:
        return "Warning";
    case LOGLEVEL_Verbose:
        return "Verbose";
    default:
        // A mask of several bits also ends here, so messages() needs exactly one level bit.
        return "";
    }
}

const char* log_category_name(u32 category) {
    return category < LOGCATEGORY_Count ? k_categories[category] : "";
}

LogCapture::LogCapture(u32 category, u32 levels) : m_category(category) {
    for (u32 bit = 1; bit <= LOGLEVEL_Verbose; bit <<= 1) {
        if (log_is_enabled(bit, category)) m_masks |= bit;
    }
    log_set_level(levels, category, true);
    std::string pattern = temp_name_template("qm-log");
    // mkstemp writes the real name over the pattern, which is why the path is kept only
    // afterwards. On failure m_path stays empty and raw() returns an empty text.
    m_file_fd = mkstemp(pattern.data());
    if (m_file_fd < 0) {
        ADD_FAILURE() << "cannot create the log capture file";
        return;
    }
    m_path = pattern;
    // Lines queued before the capture go to the real standard output.
    log_flush();
    m_saved_fd = dup(STDOUT_FILENO);
    dup2(m_file_fd, STDOUT_FILENO);
}

LogCapture::~LogCapture() {
    // Text still in stdio's buffer must reach the capture file before descriptor 1 points
    // elsewhere.
    std::fflush(stdout);
    const std::string captured = raw();
    if (m_saved_fd >= 0) {
        dup2(m_saved_fd, STDOUT_FILENO);
        close(m_saved_fd);
    }
    if (m_file_fd >= 0) close(m_file_fd);
    if (!m_path.empty()) unlink(m_path.c_str());
    // Clearing the seven low bits first removes levels that the capture added and m_masks lacks.
    log_set_level(0x7F, m_category, false);
    log_set_level(m_masks, m_category, true);
    // Pass on whatever was not a log line.
    std::istringstream in(captured);
    std::string line;
    Line parsed;
    while (std::getline(in, line)) {
        if (!parse_line(line, parsed)) console_printf("%s\n", line.c_str());
    }
}

std::string LogCapture::raw() {
    // The log's writer thread may still hold lines: they are written out first.
    log_flush();
    std::string out;
    if (m_path.empty()) return out;
    // A separate open has its own read position; m_file_fd shares its position with standard
    // output, so reading through it would move where the next line is written.
    FILE* fp = std::fopen(m_path.c_str(), "rb");
    if (!fp) return out;
    std::fseek(fp, m_offset, SEEK_SET);
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), fp)) > 0)
        out.append(chunk, n);
    std::fclose(fp);
    return out;
}

std::vector<LogCapture::Line> LogCapture::lines() {
    std::vector<Line> out;
    std::istringstream in(raw());
    std::string line;
    Line parsed;
    while (std::getline(in, line)) {
        if (parse_line(line, parsed)) out.push_back(parsed);
    }
    return out;
}

std::vector<std::string> LogCapture::messages(u32 level) {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
        if (line.level == log_level_name(level) && line.category == log_category_name(m_category))
            out.push_back(line.message);
    }
    return out;
}

size_t LogCapture::count(u32 level, const std::string& message) {
    size_t n = 0;
    for (const auto& text : messages(level))
        n += text == message ? 1 : 0;
    return n;
}

std::string LogCapture::text() {
    return raw();
}

void LogCapture::clear() {
    log_flush();
    // With 300 bytes written, m_offset becomes 300 and the next raw() starts there; the file
    // itself is not cut.
    const off_t end = lseek(m_file_fd, 0, SEEK_END);
    if (end >= 0) m_offset = long(end);
}

} // namespace qm::test
