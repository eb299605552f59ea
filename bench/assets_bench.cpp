// Answering the request for the main script bundle against the limit: a one-shot Brotli decode
// of the same stored bytes into a buffer already of the right size. Measured for the embedded
// bundle and for a generated bundle of the interface's full size (~480 KB, stored ~4:1).
#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <fmt/format.h>

#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "assets/asset_table.hpp"
#include "assets/request.hpp"
#include "config/config.hpp"

namespace {

using mz::assets::AssetTable;
using mz::assets::StoredAsset;

constexpr double kTarget = 1.15;
constexpr std::size_t kFullBundleSize = 487'577;

std::string main_bundle_key() {
    constexpr std::string_view kScript = "<script type=\"module\" crossorigin src=\"";
    const std::string page = mz::assets::embedded().lookup("/index.html").value_or("");
    const std::size_t start = page.find(kScript);
    if (start == std::string::npos) return {};
    const std::size_t name = start + kScript.size();
    return page.substr(name, page.find('"', name) - name);
}

// Minified-script-like text: keywords, punctuation and short random names, which Brotli at
// quality 11 stores at about a quarter of its size, as it does the interface's bundle.
std::string bundle_like_text(std::size_t size) {
    std::mt19937 random(11);
    const char* const tokens[] = {
        "const ",  "return ",   "function(",      "){",    "}",     ";",   "=>",    ",",
        ".length", "document.", "createElement(", "null",  "this.", "if(", "else ", "!0",
        "===",     "new ",      "await ",         "props."};
    std::string out;
    while (out.size() < size) {
        out += tokens[random() % std::size(tokens)];
        const int name_length = 1 + random() % 3;
        for (int i = 0; i < name_length; ++i) out += static_cast<char>('a' + random() % 26);
        if (random() % 5 == 0) out += std::to_string(random() % 1000);
    }
    out.resize(size);
    return out;
}

std::string compress(std::string_view bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
    std::size_t size = out.size();
    BrotliEncoderCompress(11, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                          reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                          reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

struct Subject {
    std::string name;
    std::string key;
    const AssetTable* table;
    std::size_t stored;
    std::size_t unpacked;
};

// A one-entry table: with one slot every key hashes to it, and the key comparison decides.
struct FullSizeBundle {
    std::string key = "/assets/index-FullSize.js";
    std::string stored = compress(bundle_like_text(kFullBundleSize));
    StoredAsset slot[1] = {{key, stored}};
    mz::assets::phf::Displacement displacement[1] = {{0, 0}};
    AssetTable table{0, displacement, slot};
};

void answer_request(benchmark::State& state, const Subject* subject) {
    const std::string url = std::string(mz::config::kOrigin) + subject->key;
    std::ostringstream fallback_log;
    for (auto _ : state) {
        auto response = mz::assets::answer(*subject->table, mz::config::kOrigin, url, fallback_log);
        benchmark::DoNotOptimize(response);
    }
    if (!fallback_log.str().empty()) state.SkipWithError("the bundle was not found");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * subject->unpacked));
}

void one_shot_decode(benchmark::State& state, const Subject* subject) {
    const std::string_view stored = subject->table->find(subject->key)->brotli;
    std::string out(subject->unpacked, '\0');
    for (auto _ : state) {
        std::size_t size = out.size();
        const auto result = BrotliDecoderDecompress(
            stored.size(), reinterpret_cast<const std::uint8_t*>(stored.data()), &size,
            reinterpret_cast<std::uint8_t*>(out.data()));
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * subject->unpacked));
}

constexpr int kRepetitions = 9;

// Keeps the median time per iteration of each benchmark for the ratio lines: on a shared machine
// single runs of either side wander by more than the margin being measured.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                median_[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    double median(const std::string& name) const {
        const auto it = median_.find(name);
        return it == median_.end() ? std::numeric_limits<double>::quiet_NaN() : it->second;
    }

  private:
    std::map<std::string, double> median_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const FullSizeBundle full;
    const std::string key = main_bundle_key();
    const StoredAsset* embedded = mz::assets::embedded().find(key);
    if (embedded == nullptr) {
        fmt::print(stderr, "the entry page names no main bundle that the set holds\n");
        return 1;
    }
    const Subject subjects[] = {
        {"embedded", key, &mz::assets::embedded(), embedded->brotli.size(),
         mz::assets::embedded().lookup(key)->size()},
        {"full_size", full.key, &full.table, full.stored.size(), kFullBundleSize},
    };
    for (const Subject& s : subjects) {
        for (auto* b :
             {benchmark::RegisterBenchmark(("answer/" + s.name).c_str(), answer_request, &s),
              benchmark::RegisterBenchmark(("one_shot_decode/" + s.name).c_str(), one_shot_decode,
                                           &s)}) {
            b->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
        }
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const Subject& s : subjects) {
        const double ratio =
            reporter.median("answer/" + s.name) / reporter.median("one_shot_decode/" + s.name);
        fmt::print(
            "{} bundle ({} bytes stored, {} unpacked): answer / one-shot decode = {:.3f}x in the "
            "median "
            "(target at most {:.2f}x)\n",
            s.name, s.stored, s.unpacked, ratio, kTarget);
    }
    benchmark::Shutdown();
    return 0;
}
