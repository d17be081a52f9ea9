#pragma once
// qm::test::LogCapture: collects the log lines written while it lives. The log writes every line to
// standard output, so the capture redirects standard output into a temporary file and parses the
// lines back ("[hh:mm:ss.mmm category    level:thread] message"). It switches the chosen levels on
// for the chosen category and restores the masks afterwards. Output that is not a log line (a
// failing expectation's report, for example) is passed on to the real standard output when the
// capture ends. Captures do not nest.

#include "qm/core/base.h"

#include <string>
#include <vector>

namespace qm::test {

class LogCapture {
public:
    struct Line {
        std::string category; // "File", "General", ...
        std::string level;    // "Trace", "Warning", ...
        std::string message;  // the text after "] "
    };

    // levels: a mask of qm::LogLevel bits switched on for the category while capturing.
    explicit LogCapture(u32 category, u32 levels = 0x7F);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every log line written so far.
    std::vector<Line> lines();
    // The messages of the lines of one level (a qm::LogLevel bit) and the capture's category.
    std::vector<std::string> messages(u32 level);
    // Number of lines of that level and category whose message is exactly `message`.
    size_t count(u32 level, const std::string& message);
    // All captured lines as one text, for failure messages.
    std::string text();
    // Forgets what was captured so far.
    void clear();

private:
    std::string raw();

    u32 m_category;
    u32 m_masks = 0;     // the category's levels that were on before
    int m_saved_fd = -1; // the real standard output
    int m_file_fd = -1;  // the capture file
    std::string m_path;
    long m_offset = 0; // bytes of the file already forgotten by clear()
};

// The printed name of a level bit ("Info", "Warning", ...).
const char* log_level_name(u32 level);
// The printed name of a category ("General", "File", ...).
const char* log_category_name(u32 category);

} // namespace qm::test
