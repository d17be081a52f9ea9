// The application logic's tick: the message sources of the logic thread served within one budget,
// the options followed, the grid's figures compared; the grid callbacks and the filename validation.

#include "qm/app/app_logic.h"

#include "qm/app/app_api.h"
#include "qm/app/app_args.h"
#include "qm/app/app_backup.h"
#include "qm/app/app_context.h"
#include "qm/app/app_discovery.h"
#include "qm/app/app_api_external.h"
#include "qm/app/app_network.h"
#include "qm/app/platform_glue.h"
#include "qm/core/log.h"
#include "qm/grid/gridactions.h"
#include "qm/schema/schema_context.h"

#include <zmq.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <limits>

namespace qm {

namespace {

bool rate_changed(f32 last, f32 now) {
    return std::isnan(last) || std::isnan(now) || last != now;
}

// A grid counter as its option: the options hold it as s32, so it stops at the top of that range
// and never turns negative.
s32 counter_option(u32 counter) {
    return s32(std::min<u32>(counter, u32(std::numeric_limits<s32>::max())));
}

} // namespace

u32 logic_stats_changes(const gridstats_t& last, const gridstats_t& now) {
    u32 changes = 0;
    if (last.cameras_connected != now.cameras_connected || last.cameras_available != now.cameras_available ||
        last.cameras_lost != now.cameras_lost)
        changes |= LOGICCHANGE_Cameras;
    if (last.nodes_connected != now.nodes_connected || last.nodes_pending != now.nodes_pending ||
        last.nodes_unresponsive != now.nodes_unresponsive)
        changes |= LOGICCHANGE_Nodes;
    if (last.transfers_total != now.transfers_total || last.transfers_active != now.transfers_active ||
        last.transfer_progress != now.transfer_progress)
        changes |= LOGICCHANGE_Transfers;
    if (rate_changed(last.mbps_in, now.mbps_in) || rate_changed(last.mbps_out, now.mbps_out))
        changes |= LOGICCHANGE_Bandwidth;
    return changes;
}

u32 AppLogic::serveMessages() {
    // The catalogue writes of the messages served go in one transaction: the photo and camera
    // updates of a thousand cameras cost one commit, not one each. Their change notifications and
    // events still go one per row, in order.
    SchemaContext schema(false);
    if (!schema.isOpen()) return msg_poll(0, TimeUnit::Zero);
    // The events of the rows written go out once the batch has committed them (the hold ends after
    // the batch, in reverse order of their making).
    ApiEventHold hold(AppContext().api());
    DbBatch batch(schema.connection());
    return msg_poll(0, TimeUnit::Zero);
}

bool AppLogic::pollMessages() {
    const u32 served = serveMessages();
    // The API's requests are taken after every poll, not once a tick: during a burst the tick's
    // three polls may each take the whole poll budget, and a request that came after an owed reply
    // went out (another client's, after a Shoot's) would wait for all of them.
    const bool requests = AppContext().externalApi().update();
    return served > 0 || requests;
}

int AppLogic::waitItems(void* out) {
    zmq_pollitem_t* items = static_cast<zmq_pollitem_t*>(out);
    int count = 0;
    const int fd = msg_wake_fd();
    if (fd >= 0) items[count++] = zmq_pollitem_t{nullptr, fd, ZMQ_POLLIN, 0};
    if (AppContext().externalApi().pollItem(items[count])) ++count;
    return count;
}

void AppLogic::waitForInput(s64 remaining, TimeUnit unit) {
    if (remaining <= 0 || unit == TimeUnit::Zero) return;
    if (!msg_wait_begin()) return;
    zmq_pollitem_t items[2];
    const int count = waitItems(items);
    AppNetwork& network = AppContext().network();
    if (network.status() == NETWORK_Up)
        network.readMessages(remaining, unit, items, count);
    else
        zmq_poll(items, count, long(time_convert(remaining, unit, TimeUnit::Milliseconds)));
    msg_wait_end();
}

void AppLogic::saveNumbering(Options& options) {
    if (!m_numberingUnsaved) return;
    const u64 now = time_ticks();
    if (m_numberingSavedTicks != 0 && now - m_numberingSavedTicks < time_to_ticks(1, TimeUnit::Seconds))
        return;
    m_numberingUnsaved = false;
    m_numberingSavedTicks = now;
    options.saveNumbering();
}

void AppLogic::takeNumbering(Options& options, s32 sequence, s32 batch) {
    options.sequenceNum = sequence;
    options.batchNum = batch;
    // Every photo row is written on this thread and raises the grid's numbers as it is written, so
    // the numbers account for every photo up to the highest id; an id past the option's range is not
    // kept (the start then reads the catalogue without it).
    const s64 highest = AppContext().db().findHighestPhotoId();
    options.numberedPhotoId = highest <= std::numeric_limits<s32>::max() ? s32(highest) : -1;
}

u32 AppLogic::tick(u64 duration, TimeUnit unit) {
    // A tick never runs inside another (a Qt event loop entered from a handler could call it).
    if (m_inTick) return 0;
    m_inTick = true;
    AppContext app;
    Options& options = app.options();

    m_seconds = time_from_ticks_float(time_ticks() - m_startTicks, TimeUnit::Seconds);
    m_pulse = args_screenshot_dir() ? 1.0f : (std::sin(m_seconds * 6.2831855f) + 1.0f) * 0.5f;

    if (exitRequested()) {
        log_print(LOGLEVEL_Info, LOGCATEGORY_App, "exit due to signal interrupt");
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        m_inTick = false;
        return LOGICCHANGE_Exit;
    }

    u32 changes = m_firstTick ? u32(LOGICCHANGE_Started) : 0u;

    if (options.version != m_optionsStamp) {
        m_optionsStamp = options.version;
        changes |= LOGICCHANGE_Options;
        app.backup().configure();
        app.network().update();
        if (DiscoveryManager* discovery = app.discovery()) discovery->apply();
        app.externalApi().apply();
        updateFilenameValidation();
        if (options.enableAPI || options.enableNetwork)
            macos_disable_app_nap();
        else
            macos_enable_app_nap();
    }

    if (m_firstTick) {
        startCameraThread();
        app.network().update();
        if (DiscoveryManager* discovery = app.discovery()) discovery->apply();
        app.externalApi().apply();
        updateFilenameValidation();
        options.apply();
    }

    // The session name and unique tag follow the clipboard of the windowed application; a headless
    // node has none and keeps its fields.
    if (options.autofillSessionName || options.autofillUniqueTag) updateFromClipboard();

    // The message sources, within the budget. The waits end at once when this thread's channel or
    // the external API's socket has input (the network's socket is read until the budget is spent).
    // The budget bounds the tick: one woken by input serves it and returns, so a reply reaches the
    // caller without waiting out the rest; one that found nothing waits out its budget. Input that
    // came before the tick began (between two ticks) is served by the first poll and counts the same.
    timer_t budget{};
    timer_init(budget);
    timer_start(budget, s64(duration), unit);
    // The tick's polls share one serving budget, counted from here (a wait for input below, at most
    // the tick's own budget, counts too). During a burst (a Shoot All of a thousand cameras) each
    // poll would otherwise take a whole budget of catalogue writes, and the change notices of all
    // those rows are told at once below: in the windowed program the window waited for the sum.
    msg_set_poll_deadline(time_ticks() + time_to_ticks(LOGIC_SERVE_BUDGET_MS, TimeUnit::Milliseconds));
    const bool servedFirst = pollMessages();
    bool woken = false;
    {
        zmq_pollitem_t items[2];
        const int count = waitItems(items);
        const bool mayWait = !servedFirst && unit != TimeUnit::Zero && msg_wait_begin();
        if (mayWait) {
            app.network().service(s64(duration), unit, items, count);
            msg_wait_end();
        } else {
            app.network().service(0, TimeUnit::Zero, items, count);
        }
        // Input the first poll served, or a message already waiting, ended the wait before it began.
        woken = unit != TimeUnit::Zero && !mayWait;
        for (int i = 0; i < count; ++i)
            woken = woken || items[i].revents != 0;
    }
    pollMessages();
    if (DiscoveryManager* discovery = app.discovery()) discovery->tick();
    app.externalApi().update();
    grid_update(app.grid());
    {
        SchemaContext schema;
        schema.radio().dispatch();
    }
    if (!woken && unit != TimeUnit::Zero && timer_is_running(budget))
        waitForInput(timer_remaining(budget, unit), unit);
    pollMessages();
    msg_set_poll_deadline(0);
    timer_term(budget);

    grid_t& grid = app.grid();
    const s32 sequence = counter_option(grid_sequence_num(grid));
    const s32 batch = counter_option(grid_batch_num(grid));
    if (sequence != options.sequenceNum || batch != options.batchNum) {
        takeNumbering(options, sequence, batch);
        changes |= LOGICCHANGE_Numbering;
        m_numberingUnsaved = true;
    }
    // The session number goes into photo names too; the operator's edit changes it.
    if (options.sessionNum != m_numberingSession) {
        m_numberingSession = options.sessionNum;
        m_numberingUnsaved = true;
    }
    saveNumbering(options);

    AppNetwork& network = app.network();
    if (u8(network.status()) != m_networkState.status || network.port() != m_networkState.port ||
        !string_eq(network.localAddress(), m_networkState.address)) {
        m_networkState.status = u8(network.status());
        m_networkState.port = network.port();
        string_copy(m_networkState.address, network.localAddress());
        changes |= LOGICCHANGE_Network;
    }

    const gridwarnings_t& warnings = grid_warnings(grid);
    const gridstats_t& stats = grid_stats(grid);
    const u8 warning = warnings.flags[GRIDWARNING_CameraLost];
    if (logic_camera_lost(m_cameraWarning, m_gridStats.cameras_lost, warning, stats.cameras_lost))
        changes |= LOGICCHANGE_CameraLost;
    changes |= logic_stats_changes(m_gridStats, stats);

    if (ratecounter_tick(m_rate))
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_General, "app logic:     %.2f hz",
                   double(ratecounter_rate(m_rate)));

    m_firstTick = false;
    m_cameraWarning = warning;
    m_gridStats = stats;
    m_inTick = false;
    return changes;
}

void AppLogic::updateFilenameValidation() {
    AppContext app;
    const Options& options = app.options();
    m_validateFilenames = false;
    filenamevalidation_free(m_filenameRegex);
    if (!options.validateFilenames || string_is_empty(options.filenameValidation)) return;
    m_validateFilenames = filenamevalidation_compile(m_filenameRegex, options.filenameValidation);
}

void AppLogic::onPhotoSaved(void* user, PhotoId photo) {
    QM_ASSERT(photo.isValid());
    AppLogic* logic = static_cast<AppLogic*>(user);
    if (!logic || !photo.isValid()) return;
    const logicwindowed_t* windowed = logic->m_gui ? logic_windowed() : nullptr;
    if (windowed && windowed->photo_saved) windowed->photo_saved(logic->m_gui, photo);
    if (!logic->m_validateFilenames) return;
    const PhotoRecord record = SchemaContext().getPhoto(photo);
    if (!record.id.isValid()) return;
    if (filenamevalidation_match(logic->m_filenameRegex, record.name)) return;
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "photo filename validation failed for: %s",
               string_cstr(record.filename));
    // The windowed application may have ended inside the first announcement.
    windowed = logic->m_gui ? logic_windowed() : nullptr;
    if (windowed && windowed->filename_validation_failed)
        windowed->filename_validation_failed(logic->m_gui, photo);
}

void AppLogic::onBackupRequested(void*) {
    AppContext().backup().start();
}

void AppLogic::onOptionsReceived(void*, const gridoptions_t& options) {
    AppContext app;
    app.options().assignFrom(options);
    app.options().save();
}

bool AppLogic::updateFromClipboard() {
    const logicwindowed_t* windowed = m_gui ? logic_windowed() : nullptr;
    if (!windowed || !windowed->clipboard_text) return false;
    const String text = windowed->clipboard_text(m_gui);
    return applyClipboardText(text);
}

bool AppLogic::applyClipboardText(const string_t& clipboard) {
    if (string_is_empty(clipboard)) return false;
    // The text goes into the log, the options file, other nodes' options and photo names: only its
    // first line is a candidate, and only a short one is taken.
    const char* bytes = string_cstr(clipboard);
    const u64 length = string_length(clipboard);
    u64 line = 0;
    while (line < length && bytes[line] != '\r' && bytes[line] != '\n')
        ++line;
    if (line == 0 || line > CLIPBOARD_MAX_AUTOFILL_BYTES) {
        // Once per clipboard text (the tick reads it many times a second), and never the text itself.
        const u32 hash = string_hash(clipboard);
        if (m_refusedClipboardLength != length || m_refusedClipboardHash != hash) {
            m_refusedClipboardLength = length;
            m_refusedClipboardHash = hash;
            log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "clipboard text of %llu bytes not used for autofill",
                       (unsigned long long)length);
        }
        return false;
    }
    String text;
    string_copy_cstrn(text, bytes, line);
    AppContext app;
    Options& options = app.options();
    bool changed = false;
    if (options.autofillSessionName && !string_eq(options.sessionName, text)) {
        string_copy(options.sessionName, text);
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "updating Session Name from clipboard: %s",
                   string_cstr(text));
        changed = true;
    }
    if (options.autofillUniqueTag && !string_eq(options.uniqueTag, text)) {
        string_copy(options.uniqueTag, text);
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "updating Unique Tag from clipboard: %s",
                   string_cstr(text));
        changed = true;
    }
    if (changed) options.apply();
    return changed;
}

} // namespace qm
