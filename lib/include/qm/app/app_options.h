#pragma once
// qm::Options: every user option of the application in one plain record, with the paths of the
// application's own files and the configuration key through which the camera back end is chosen.
// - One record, a member of the application context; read and written on the GUI thread only.
//   Other threads learn the options through the copy that the apply hands to the grid.
// - Construction leaves every option empty, zero or false; setDefaults gives the defaults. The
//   members, their defaults and their order in the options file are one table
//   (app_options_fields.h).
// - `version` is the record's change stamp: every change of the record as a whole advances it.

#include "qm/app/app_options_fields.h"
#include "qm/core/buffer.h"
#include "qm/core/config.h"
#include "qm/core/enums.h"
#include "qm/core/path.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"
#include "qm/image/colour.h"

#include <array>
#include <string>

namespace qm {

// The longest photo folder history that addPhotoPathHistory keeps.
constexpr u64 OPTIONS_PhotoPathHistoryMax = 20;

// The node timeout in seconds the options keep, as the options dialog allows it.
constexpr s32 OPTIONS_NodeTimeoutMin = 5;
constexpr s32 OPTIONS_NodeTimeoutMax = 300;

// The camera back end chosen when the options name none: USB on Linux.
#define OPTIONS_DefaultTransportBackend "USB"
// The configuration key that carries transportBackend to the camera transport.
#define OPTIONS_TransportBackendKey "qmcamera.transport_backend"

// The kinds of option member, as the table names them.
enum OptionKind : u8 {
    OPTIONKIND_Folder,       // folder_t
    OPTIONKIND_File,         // filepath_t
    OPTIONKIND_Text,         // String
    OPTIONKIND_TextList,     // Stringarray
    OPTIONKIND_Bytes,        // buffer_t
    OPTIONKIND_Bool,         // bool
    OPTIONKIND_Int,          // s32
    OPTIONKIND_Float,        // f32
    OPTIONKIND_Colour,       // colour_t
    OPTIONKIND_NetworkMode,  // GridNetworkMode
    OPTIONKIND_TransferMode, // BackupMode (which photos the grid transfers)
    OPTIONKIND_LayoutMode,   // LayoutMode
    OPTIONKIND_Preview,      // PreviewOptions
    OPTIONKIND_Dashboard,    // DashboardOptions
    OPTIONKIND_Filmstrip,    // FilmstripOptions
    OPTIONKIND_PhotoDb,      // PhotoDbOptions
    OPTIONKIND_Shortcuts,    // ShortcutOptions
    OPTIONKIND_Loupes,       // two LoupeOptions
    OPTIONKIND_Liveviews,    // four LiveviewOptions
    OPTIONKIND_Count
};

// One row of a record's table: the member's key in the options file, its kind, its position among
// its record's members in the file (from 1) and its address in a record of that type. `member`
// takes the record's own address and gives the member's as its exact type, OptionType_<kind>
// (cast back to that type, never to a base record: String and Stringarray start with a vtable).
struct optionfield_t {
    const char* key;
    OptionKind kind;
    u16 file_position;
    void* (*member)(void* record);
};

// A record's rows in declaration order.
struct optionfields_t {
    const optionfield_t* fields = nullptr;
    u64 count = 0;
};

struct gridoptions_t;
struct PreviewOptions;
struct DashboardOptions;
struct FilmstripOptions;
struct PhotoDbOptions;
struct ShortcutOptions;
struct LoupeOptions;
struct LiveviewOptions;

using OptionType_Folder = FolderScope;
using OptionType_File = FilepathScope;
using OptionType_Text = String;
using OptionType_TextList = Stringarray;
using OptionType_Bytes = BufferScope;
using OptionType_Bool = bool;
using OptionType_Int = s32;
using OptionType_Float = f32;
using OptionType_Colour = colour_t;
using OptionType_NetworkMode = GridNetworkMode;
using OptionType_TransferMode = BackupMode;
using OptionType_LayoutMode = LayoutMode;

#define QM_OPTION_MEMBER(kind, name, def, pos) OptionType_##kind name{};

// Each sub-record: its members from the table, setDefaults and its rows.
#define QM_OPTION_SUBRECORD(Type, TABLE)                                                                     \
    struct Type {                                                                                            \
        TABLE(QM_OPTION_MEMBER)                                                                              \
        void setDefaults();                                                                                  \
        static optionfields_t fields();                                                                      \
    };

QM_OPTION_SUBRECORD(PreviewOptions, QM_OPTIONS_PREVIEW)
QM_OPTION_SUBRECORD(DashboardOptions, QM_OPTIONS_DASHBOARD)
QM_OPTION_SUBRECORD(FilmstripOptions, QM_OPTIONS_FILMSTRIP)
QM_OPTION_SUBRECORD(PhotoDbOptions, QM_OPTIONS_PHOTODB)
QM_OPTION_SUBRECORD(ShortcutOptions, QM_OPTIONS_SHORTCUTS)
QM_OPTION_SUBRECORD(LoupeOptions, QM_OPTIONS_LOUPE)
QM_OPTION_SUBRECORD(LiveviewOptions, QM_OPTIONS_LIVEVIEW)

using OptionType_Preview = PreviewOptions;
using OptionType_Dashboard = DashboardOptions;
using OptionType_Filmstrip = FilmstripOptions;
using OptionType_PhotoDb = PhotoDbOptions;
using OptionType_Shortcuts = ShortcutOptions;
using OptionType_Loupes = std::array<LoupeOptions, 2>;
using OptionType_Liveviews = std::array<LiveviewOptions, 4>;

class Options {
public:
    // Every option empty, zero or false; a fresh change stamp (counter 1); the three file paths in
    // the data folder ("<short name>_options.json", "_scriptparameters.json", "_db.sqlite"), left
    // empty without a data folder or product record; transportBackendConfig bound to its key with
    // the default "USB". Touches no file.
    Options();
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;
    virtual ~Options();

    // Gives every option its default, in declaration order, and advances the change stamp. Keeps
    // customEditor, language and skippedUpdateVersion; empties the photo folder history and forgets
    // the notice (id, shown date, dismissed).
    void setDefaults();

    // Reads the options file (optionsPath) over the record; keys the file lacks keep their values.
    // Also sets the logger's level masks from its "loglevels". The outcome is only logged: no file
    // (the first start: Info "no options file yet, the defaults apply: <path>"), a file that cannot
    // be read (Warning "unable to load options"), not JSON or JSON whose root is not an
    // object (Error "unable to read options"; the file is
    // first copied to "<options file>.bad" so that the next save cannot lose it), an empty document
    // (nothing). A read document is post-processed: the numbers the grid and its peers rely on are
    // brought into their ranges, each with a Warning naming the value (nodeTimeout 5 to 300 s,
    // networkMaxTransfers 1 to 999, networkTransferSize 1 to 95 MiB (what one message can carry), sessionNum,
    // sequenceNum, batchNum and the default live view and video rates 0 and up), lastVersion becomes the
    // running version, the resets on start apply, the change stamp advances, an empty filenameExpression
    // becomes "TWP_[S]" and transportBackendConfig takes transportBackend.
    void load();
    // Writes the whole record (and the Info, Trace and Verbose level masks) to optionsPath through a
    // safe save with a UTF-8 byte order mark; advances the change stamp on success. Failures are
    // logged ("failed to write options", "failed to save options") and leave the old file whole.
    // Every save of the file goes through one order with the options writer (saveNumbering): this
    // one is written on the calling thread, after a text the writer is writing, and a text handed
    // to the writer but not yet written is dropped (this one is newer). The file never goes back
    // to an older text.
    void save();
    // The same record for the numbers that name photos while they change (they reach the file within
    // a second, so a crash never hands one out twice). The text is made here; the options writer
    // thread ("qm options") writes it at once, so the caller never waits for the disk: the Verbose
    // "options saved to" line (or "failed to save options") comes from that thread, and the change
    // stamp stays. A newer text handed over replaces one not yet written; the last one reaches the
    // file before the record is destroyed. Without the thread the text is written here.
    void saveNumbering();
    // Returns when no text handed to the options writer is left to write (never while it is held).
    void waitForWriter();
    // Tests: a held writer leaves what it was handed alone until let go (its end still writes it).
    void holdWriter(bool held);

    // Publishes the options: transportBackendConfig takes transportBackend (how the camera
    // transport learns the back end), the running application's grid takes the grid options record
    // (makeGridOptions) and hands it to the camera thread and the other nodes, and the change stamp
    // advances, which the logic's tick follows.
    void apply();
    // Fills a grid options record (initialised here; the caller frees it with cameraoptions_free)
    // from the options: the camera options, PhotoMetadataFields built from the four mappings by
    // EXIF field name (empty and "None" mappings left out), and the network options. Numbers below
    // zero are sent as 0; the node timeout is sent within 5 to 300 s.
    void makeGridOptions(gridoptions_t& record) const;
    // Takes over the options that the grid's master node distributed (all that the apply sends but
    // restrictBarcodeFormat and barcodeFormat); the metadata mappings come from the record's
    // PhotoMetadataFields by EXIF field name (a missing name empties the mapping). A node timeout
    // outside 5 to 300 s is brought into that range with a Warning; a number above INT32_MAX is not
    // taken (the option keeps its value). Advances the change stamp.
    void assignFrom(const gridoptions_t& record);
    // The option's number brought into low .. high (which lie within s32); a number outside is
    // logged as a Warning naming the option, the number and where it came from.
    static s32 keepInRange(const char* key, s64 value, s64 low, s64 high, const char* from);
    // Puts a photo folder at the front of photoPathHistory: an equal entry (exact comparison) moves
    // up, the list keeps at most 20 entries, an empty path changes nothing. The change stamp stays.
    void addPhotoPathHistory(const string_t& path);

    // The mapping text of an EXIF field by index: 0 UserComment, 1 ImageDescription, 2 Copyright,
    // 3 Artist. Any other index reports the assertion "false" and gives null.
    String* metadataMapping(u32 field);
    const String* metadataMapping(u32 field) const;

    // The record's rows in declaration order.
    static optionfields_t fields();

    QM_OPTIONS_ROOT(QM_OPTION_MEMBER)

    // The change stamp.
    Version version;
    // The application's own files in the data folder; set by the constructor, never changed.
    FilepathScope optionsPath;
    FilepathScope scriptParametersPath;
    FilepathScope databasePath;
    // "qmcamera.transport_backend": how the camera transport learns the back end.
    Config transportBackendConfig;

private:
    struct Writer;
    static Writer* makeWriter();
    static void writerMain(void* user);
    void endWriter();
    bool makeText(std::string& text);

    // The options writer: the thread, the text it was handed and the order of the file's saves.
    Writer* m_writer;
};

#undef QM_OPTION_SUBRECORD

} // namespace qm
