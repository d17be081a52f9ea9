// Building the cached levels of a decoded 24-megapixel photo, next to the same work done straight
// through the libraries in the same run:
//  - ours: qm::cachedimage_build of a 6000 × 4000 RGBA_8888 photo with max texture size 4096 into a
//    cache folder (levels 0 to 6, the histogram file; eight files), over the files of the round
//    before, as a reshot photo is built again;
//  - the reference: cv::resize with Lanczos to 4096 × 2730, then Linear halvings down to 64 × 42,
//    tjCompress2 (TJPF_RGBA, 4:2:0, quality 92, accurate DCT, as our encoder) of every level, a plain
//    loop counting the level-1 histogram, its numbers printed as JSON text, and plain file writes.
//    Every level file and the histogram file are written with the durability ours gives them
//    (temporary sibling, fsync, rename, fsync of the folder), level 1 last.
// Goal: time ratio at most 1.2. The two alternate which runs first; counters "ours_ms", "ref_ms",
// "ratio" (the median of the per-round ratios) and the machine load.

#include "qm/core/context.h"
#include "qm/core/path.h"
#include "qm/core/string.h"
#include "qm/image/cachedimage.h"
#include "qm/image/image.h"
#include "qm/image/pixels.h"

#include <benchmark/benchmark.h>
#include "bench_support.h"
#include "test_photo.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <turbojpeg.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char* const KEY = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

// Temporary sibling, fsync, rename, fsync of the folder.
bool write_durable(const std::string& path, const void* data, size_t size) {
    const std::string temp = path + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, data, size) == ssize_t(size) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    const int dir = ::open(std::filesystem::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        ok = ::fsync(dir) == 0 && ok;
        ::close(dir);
    }
    return ok;
}

// The reference: the same levels, files and histogram through the libraries directly.
struct Reference {
    std::string folder;
    tjhandle handle = nullptr;
    std::vector<cv::Mat> levels;
    std::string text;

    bool run(const cv::Mat& photo) {
        for (int level = 0; level <= 6; level++) {
            const std::string name =
                std::to_string(level) + "/" + KEY + "_" + std::to_string(level) + ".jpeg";
            std::filesystem::remove(folder + "/" + name);
        }
        std::filesystem::remove(folder + "/histogram/" + std::string(KEY) + "_h.json");
        // New level images every round, as ours makes: the levels it made before stay cached.
        for (size_t level = 0; level < levels.size(); level++)
            levels[level] = cv::Mat(levels[level].rows, levels[level].cols, CV_8UC4);
        cv::resize(photo, levels[0], levels[0].size(), 0, 0, cv::INTER_LANCZOS4);
        for (size_t level = 1; level < levels.size(); level++)
            cv::resize(levels[level - 1], levels[level], levels[level].size(), 0, 0, cv::INTER_LINEAR);
        for (size_t level = 0; level < levels.size(); level++) {
            if (level == 1) continue; // written last, as ours writes it
            if (!encode_and_write(int(level))) return false;
        }
        // The histogram of level 1, as JSON text.
        qm::u64 bins[4][256] = {};
        const cv::Mat& one = levels[1];
        for (int y = 0; y < one.rows; y++) {
            const qm::u8* p = one.ptr<qm::u8>(y);
            for (int x = 0; x < one.cols; x++, p += 4) {
                const qm::u32 r = p[0], g = p[1], b = p[2];
                bins[0][(2 * r + 4 * g + b) >> 3]++;
                bins[1][r]++;
                bins[2][g]++;
                bins[3][b]++;
            }
        }
        text = "\xEF\xBB\xBF{\n    \"format\": 1";
        const char* names[] = {"luminance", "red", "green", "blue"};
        char number[32];
        for (int c = 0; c < 4; c++) {
            qm::u64 max = 0;
            for (qm::u64 count : bins[c])
                max = count > max ? count : max;
            text += std::string(",\n    \"") + names[c] + "\": {\n        \"max_value\": ";
            text.append(number, std::to_chars(number, number + sizeof(number), double(max)).ptr);
            text += ",\n        \"values\": [";
            for (int i = 0; i < 256; i++) {
                if (i) text += ", ";
                text.append(number, std::to_chars(number, number + sizeof(number), double(bins[c][i])).ptr);
            }
            text += "]\n    }";
        }
        text += ",\n    \"clipped_max_value\": 0.0\n}";
        std::filesystem::create_directories(folder + "/histogram");
        if (!write_durable(folder + "/histogram/" + std::string(KEY) + "_h.json", text.data(), text.size()))
            return false;
        return encode_and_write(1);
    }

    bool encode_and_write(int level) {
        const cv::Mat& m = levels[size_t(level)];
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        if (tjCompress2(handle, m.data, m.cols, int(m.step), m.rows, TJPF_RGBA, &jpeg, &size, TJSAMP_420, 92,
                        TJFLAG_ACCURATEDCT) != 0) {
            return false;
        }
        const std::string dir = folder + "/" + std::to_string(level);
        std::filesystem::create_directories(dir);
        const std::string path = dir + "/" + KEY + "_" + std::to_string(level) + ".jpeg";
        const bool ok = write_durable(path, jpeg, size);
        tjFree(jpeg);
        return ok;
    }
};

void BM_CachedImageBuild6000x4000(benchmark::State& state) {
    const std::string base = qm::bench::make_temp_folder("qm-cachedimage-bench");
    qm::pixels_t photo;
    qm::image_t image;
    qm::image_init(image);
    if (base.empty() || !qm::bench::make_test_photo(photo, 6000, 4000, 5) ||
        !qm::image_set(image, qm::IMAGEFORMAT_JPEG, photo)) {
        state.SkipWithError("cannot make the photo or the folders");
        qm::image_term(image);
        return;
    }
    qm::FolderScope cache;
    qm::folder_set(cache, (base + "/ours").c_str());
    const qm::String key(KEY);
    auto build_ours = [&] {
        qm::CachedimageScope record;
        return qm::cachedimage_build(record, cache, image, key, 4096) &&
               std::filesystem::exists(base + "/ours/1/" + KEY + "_1.jpeg");
    };

    Reference reference;
    reference.folder = base + "/reference";
    reference.handle = tjInitCompress();
    const int sizes[7][2] = {{4096, 2730}, {2048, 1365}, {1024, 682}, {512, 341},
                             {256, 170},   {128, 85},    {64, 42}};
    for (const auto& size : sizes)
        reference.levels.emplace_back(size[1], size[0], CV_8UC4);
    const cv::Mat source(4000, 6000, CV_8UC4, const_cast<qm::u8*>(qm::pixels_region_ptr(photo)),
                         size_t(qm::pixels_stride(photo)));
    auto build_reference = [&] { return reference.handle && reference.run(source); };

    // One untimed round of each, which also checks that both wrote the same set of files.
    if (!build_ours() || !build_reference()) {
        state.SkipWithError("a side failed");
    } else {
        std::vector<std::string> ours, theirs;
        for (const auto& e : std::filesystem::recursive_directory_iterator(base + "/ours"))
            if (e.is_regular_file()) ours.push_back(std::filesystem::relative(e.path(), base + "/ours"));
        for (const auto& e : std::filesystem::recursive_directory_iterator(base + "/reference"))
            if (e.is_regular_file())
                theirs.push_back(std::filesystem::relative(e.path(), base + "/reference"));
        std::sort(ours.begin(), ours.end());
        std::sort(theirs.begin(), theirs.end());
        if (ours != theirs || ours.size() != 8) {
            state.SkipWithError("the two sides wrote different files");
        } else {
            qm::bench::measure(state, build_ours, build_reference);
        }
    }
    if (reference.handle) tjDestroy(reference.handle);
    qm::image_term(image);
    qm::pixels_term(photo);
    std::filesystem::remove_all(base);
}

BENCHMARK(BM_CachedImageBuild6000x4000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);
QM_BENCH_HEADLINE(BM_CachedImageBuild6000x4000,
                  {.counter = "ratio",
                   .reference = "cv::resize, tjCompress2 and plain file writes of the same levels",
                   .goal = "<= 1.2"});

} // namespace

int main(int argc, char** argv) {
    qm::context_init();
    const int status = qm::bench::run_benchmarks(argc, argv);
    qm::context_term();
    return status;
}
