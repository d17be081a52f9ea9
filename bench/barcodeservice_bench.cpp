// A photo scan through the barcode service of a started logic (in a temporary home): requestScan of
// a 24-megapixel JPEG photo holding a QR card, the barcode thread's load, decode, grey copy and reads
// at halved sizes, the reply and the photo's row written, until the service has nothing in flight.
// Next to the bare steps on this thread: the file read, tjDecompress2, the grey copy with
// cv::cvtColor, ReadBarcode of it and of copies halved with cv::resize until the code is found (the
// same sizes as the scan). The two alternate; the row is reset between rounds, outside the timing.
// Counters: "ratio" (the median of ours over the reference per round; goal: at most 1.3), "level"
// (the halving at which the reference found the card: 0 is the full size), the machine load. The
// photo is named as the template names it, so its scans neither rename nor move it.

#include "qm/app/app_barcode.h"
#include "qm/app/app_context.h"
#include "qm/app/app_logic.h"
#include "qm/app/app_options.h"
#include "qm/app/productinfo.h"
#include "qm/core/config.h"
#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/msgnode.h"
#include "qm/core/string.h"

#include <benchmark/benchmark.h>
#include "bench_support.h"

#define ZX_USE_UTF8 1
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <ZXing/ReadBarcode.h>
#include <opencv2/imgproc.hpp>
#include <sqlite3.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using bench_clock = std::chrono::steady_clock;

constexpr int WIDTH = 6000;
constexpr int HEIGHT = 4000;
const char* const CARD_TEXT = "ORV-CARD-0059";

// A studio-like colour photo (gradient and sensor noise) with a QR card, as a JPEG file.
bool write_photo(const std::string& path) {
    std::vector<unsigned char> rgb(size_t(WIDTH) * HEIGHT * 3);
    std::mt19937 rng(5);
    for (int y = 0; y < HEIGHT; y++) {
        for (int x = 0; x < WIDTH; x++) {
            unsigned char* p = &rgb[(size_t(y) * WIDTH + x) * 3];
            const int noise = int(rng() & 7);
            p[0] = (unsigned char)(90 + (x / 50) % 60 + noise);
            p[1] = (unsigned char)(100 + (y / 40) % 50 + noise);
            p[2] = (unsigned char)(120 + (x / 70 + y / 90) % 40 + noise);
        }
    }
    const ZXing::BitMatrix code = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode)
                                      .setMargin(4)
                                      .encode(std::string(CARD_TEXT), 600, 600);
    for (int y = 0; y < code.height(); y++) {
        for (int x = 0; x < code.width(); x++) {
            unsigned char* p = &rgb[(size_t(1800 + y) * WIDTH + 2600 + x) * 3];
            p[0] = p[1] = p[2] = code.get(x, y) ? 25 : 230;
        }
    }
    tjhandle handle = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const bool ok = handle && tjCompress2(handle, rgb.data(), WIDTH, 0, HEIGHT, TJPF_RGB, &jpeg, &size,
                                          TJSAMP_420, 90, 0) == 0;
    if (ok)
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(jpeg), std::streamsize(size));
    tjFree(jpeg);
    if (handle) tjDestroy(handle);
    return ok;
}

// The whole file in one read, as the program's loader reads it.
std::vector<unsigned char> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamsize size = in ? std::streamsize(in.tellg()) : 0;
    std::vector<unsigned char> bytes(size > 0 ? size_t(size) : 0);
    in.seekg(0);
    if (size <= 0 || !in.read(reinterpret_cast<char*>(bytes.data()), size)) bytes.clear();
    return bytes;
}

// The reader options of the program's barcode reader.
ZXing::DecodeHints hints() {
    ZXing::DecodeHints h;
    h.setTryHarder(true)
        .setTryRotate(true)
        .setTryDownscale(true)
        .setDownscaleThreshold(500)
        .setDownscaleFactor(3)
        .setIsPure(false)
        .setReturnErrors(false)
        .setEanAddOnSymbol(ZXing::EanAddOnSymbol::Ignore)
        .setBinarizer(ZXing::Binarizer::LocalAverage)
        .setMinLineCount(2)
        .setMaxNumberOfSymbols(255)
        .setFormats(ZXing::BarcodeFormat::Any);
    return h;
}

const qm::productinfo_t& bench_productinfo() {
    static const qm::productinfo_t info = {QM_STATIC_STRING("v6.7"),
                                           QM_STATIC_STRING("Orvanta 6"),
                                           QM_STATIC_STRING("orvanta6"),
                                           QM_STATIC_STRING("Orvanta6"),
                                           QM_STATIC_STRING("Quenmora"),
                                           {},
                                           {},
                                           {},
                                           {},
                                           {},
                                           {},
                                           {},
                                           {},
                                           {},
                                           {},
                                           false,
                                           {}};
    return info;
}

void BM_PhotoScanThroughTheService(benchmark::State& state) {
    const std::string home = qm::bench::make_temp_folder("qm-barcodeservice");
    if (home.empty()) {
        state.SkipWithError("cannot make a temporary home");
        return;
    }
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    const std::string photo = home + "/photo.jpg";
    if (!write_photo(photo)) {
        state.SkipWithError("cannot write the photo");
        return;
    }

    qm::context_init();
    qm::context_setup(qm::string_make("Orvanta 6"), qm::string_make("v6.7"), 0);
    qm::productinfo_set(&bench_productinfo());
    {
        qm::Config key;
        key.bind(qm::string_make(OPTIONS_TransportBackendKey),
                 qm::string_make(OPTIONS_DefaultTransportBackend));
    }
    qm::gblCtx = qm::AppContextGlobal::create();
    qm::AppContext app;
    app.logic().init();
    for (qm::u32 category = 0; category < qm::LOGCATEGORY_Count; ++category)
        qm::log_set_level(qm::LOGLEVEL_Info | qm::LOGLEVEL_Verbose, category, false);

    const std::string database = qm::string_cstr(qm::filepath_string(app.options().databasePath));
    sqlite3* db = nullptr;
    sqlite3_open(database.c_str(), &db);
    const std::string insert =
        "INSERT INTO photos (uuid, name, computed_name, filename, location, is_saved, format) VALUES "
        "('bench', 'photo', 'TWP_0.jpg', '" +
        photo + "', 'Local Disk', 1, 'JPEG')";
    sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr);
    // Named as the template names it, the photo is not renamed (nor moved) by its scans.
    const qm::PhotoId id(sqlite3_last_insert_rowid(db));
    qm::Barcode& barcode = app.barcode();
    app.logic().startBarcodeThread();

    auto ours = [&](double& seconds) {
        sqlite3_exec(db, "UPDATE photos SET is_scanned = 0, barcode_info = NULL; DELETE FROM barcodes",
                     nullptr, nullptr, nullptr);
        const auto start = bench_clock::now();
        barcode.requestScan(id);
        const auto deadline = start + std::chrono::seconds(120);
        while (barcode.numPending() > 0 && bench_clock::now() < deadline)
            qm::msg_poll(1, qm::TimeUnit::Milliseconds);
        seconds = qm::bench::seconds_since(start);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT barcode_info FROM photos WHERE id = ?", -1, &statement, nullptr);
        sqlite3_bind_int64(statement, 1, id.value);
        const bool found =
            sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) &&
            std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))) == CARD_TEXT;
        sqlite3_finalize(statement);
        return found;
    };

    tjhandle decoder = tjInitDecompress();
    const ZXing::DecodeHints readerHints = hints();
    std::vector<unsigned char> rgba(size_t(WIDTH) * HEIGHT * 4);
    int level = -1;
    auto reference = [&](double& seconds) {
        const auto start = bench_clock::now();
        std::vector<unsigned char> bytes = read_file(photo);
        if (tjDecompress2(decoder, bytes.data(), (unsigned long)bytes.size(), rgba.data(), WIDTH, 0, HEIGHT,
                          TJPF_RGBA, 0) != 0)
            return false;
        cv::Mat grey;
        cv::cvtColor(cv::Mat(HEIGHT, WIDTH, CV_8UC4, rgba.data()), grey, cv::COLOR_RGBA2GRAY);
        bool found = false;
        for (int step = 0; !found; ++step) {
            const ZXing::ImageView view(grey.data, grey.cols, grey.rows, ZXing::ImageFormat::Lum,
                                        int(grey.step), 1);
            const ZXing::Result result = ZXing::ReadBarcode(view, readerHints);
            found = result.isValid() && result.text() == CARD_TEXT;
            level = found ? step : level;
            if (found || (grey.cols <= 511 && grey.rows <= 511)) break;
            cv::Mat half;
            cv::resize(grey, half, cv::Size(grey.cols / 2, grey.rows / 2), 0, 0, cv::INTER_AREA);
            grey = half;
        }
        seconds = qm::bench::seconds_since(start);
        return found;
    };

    const qm::bench::Rounds rounds = qm::bench::run_rounds(state, ours, reference);
    if (!rounds.all_ok) state.SkipWithError("a scan did not find the card");
    state.counters["ours_ms"] = 1000 * rounds.ours_total / double(state.iterations());
    state.counters["ref_ms"] = 1000 * rounds.reference_total / double(state.iterations());
    state.counters["ratio"] = rounds.ratio;
    state.counters["level"] = level;
    qm::bench::report_load(state);

    tjDestroy(decoder);
    sqlite3_close(db);
    app.logic().shutdown();
    qm::memory_free(qm::gblCtx);
    qm::gblCtx = nullptr;
    qm::productinfo_set(nullptr);
    qm::context_term();
    std::filesystem::remove_all(home);
}
BENCHMARK(BM_PhotoScanThroughTheService)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(10.0);
QM_BENCH_HEADLINE(
    BM_PhotoScanThroughTheService,
    {.counter = "ratio",
     .reference = "file read, tjDecompress2, cv::cvtColor and ReadBarcode of halved copies on one thread",
     .goal = "<= 1.3"});

} // namespace
