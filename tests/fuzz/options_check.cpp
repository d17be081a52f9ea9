// The options target: the options file as the user's data folder holds it (hand-edited, cut short by
// a power cut, or written by another version), read over the defaults.
// Input: the file's bytes.
// Contract: after the read, the numbers the grid and its peers rely on lie in their ranges
// (nodeTimeout 5 to 300 s, networkMaxTransfers 1 to 999, networkTransferSize 1 MiB to 999 MiB,
// sessionNum, sequenceNum and batchNum 0 and up) and the file-name template is not empty; once
// written and read back, the record writes the same file again. The logger's level masks, which the file
// sets, are put back after every input.

#include "fuzz/fuzz_memory_folder.h"
#include "fuzz/fuzz_network.h"
#include "fuzz/fuzz_targets.h"

#include "qm/core/log.h"
#include "support/filetext.h"

#include <fstream>

namespace qm::test {

namespace {

constexpr u32 LOG_LEVELS[] = {LOGLEVEL_Info,  LOGLEVEL_Perf,    LOGLEVEL_Debug,  LOGLEVEL_Error,
                              LOGLEVEL_Trace, LOGLEVEL_Warning, LOGLEVEL_Verbose};

// The logger's masks, put back when the scope ends.
class LogMasks {
public:
    LogMasks() {
        for (u32 category = 0; category < LOGCATEGORY_Count; ++category)
            for (const u32 level : LOG_LEVELS)
                if (log_is_enabled(level, category)) m_masks[category] |= u8(level);
    }
    ~LogMasks() {
        for (u32 category = 0; category < LOGCATEGORY_Count; ++category)
            for (const u32 level : LOG_LEVELS)
                log_set_level(level, category, (m_masks[category] & level) != 0);
    }
    LogMasks(const LogMasks&) = delete;
    LogMasks& operator=(const LogMasks&) = delete;

private:
    u8 m_masks[LOGCATEGORY_Count] = {};
};

// The folder the file is written to, made once for the process.
const TempDir& options_folder() {
    static const std::unique_ptr<TempDir> folder = fuzz_make_memory_folder();
    return *folder;
}

} // namespace

bool fuzz_options(const u8* data, std::size_t size, std::string* failure) {
    FuzzCheck check(failure);
    const LogMasks masks;
    const FuzzProduct product;
    const std::string path = options_folder().file("options.json");
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    Options options;
    options.setDefaults();
    filepath_set(options.optionsPath, path.c_str());
    options.load();
    check.expect(options.nodeTimeout >= 5 && options.nodeTimeout <= 300, "nodeTimeout out of its range");
    check.expect(options.networkMaxTransfers >= 1 && options.networkMaxTransfers <= 999,
                 "networkMaxTransfers out of its range");
    check.expect(options.networkTransferSize >= 1048576 && options.networkTransferSize <= 999 * 1048576,
                 "networkTransferSize out of its range");
    check.expect(options.sessionNum >= 0 && options.sequenceNum >= 0 && options.batchNum >= 0,
                 "a shoot counter is negative");
    check.expect(string_not_empty(options.filenameExpression), "the file-name template is empty");

    // What is written reads back as the same record: once read back (which stamps the running
    // version), a record written and read again writes the same file.
    const auto save_and_reload = [&path]() {
        Options record;
        record.setDefaults();
        filepath_set(record.optionsPath, path.c_str());
        record.load();
        record.save();
        return read_file(path);
    };
    options.save();
    const std::string settled = save_and_reload();
    const std::string again = save_and_reload();
    check.expect(!settled.empty(), "no options written");
    if (again != settled) {
        size_t at = 0;
        while (at < settled.size() && at < again.size() && settled[at] == again[at])
            ++at;
        check.expect(false, "the options written do not read back the same, from: " +
                                settled.substr(at > 40 ? at - 40 : 0, 120) + " | " +
                                again.substr(at > 40 ? at - 40 : 0, 120));
    }
    std::remove((path + ".bad").c_str());
    return check.ok();
}

} // namespace qm::test
