// Peak memory while GetLicenses encodes 100,000 licences, against the size of the final
// transfer text; goal at most 3 times. Every allocation of the process is counted: this
// program replaces malloc and its relatives with counting wrappers around glibc's own, so
// SQLite, zlib and C++ allocations are all seen. SQLite's own peak (its page cache, at most
// cache_size = 10000 pages) is shown too, from sqlite3_memory_highwater.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>

#include <sqlite3.h>

#include "BenchSupport.h"
#include "ServerMethodsUnit1.h"
#include "FireDAC.JSON.h"

extern "C" {
// The wrappers below must allocate through these glibc entry points, since calling malloc or free
// from inside them would recurse without end.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* p);
}

namespace {

// Bytes in blocks now allocated, by usable size rather than requested size, so that a free can
// subtract exactly what the allocation added.
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

// fetch_add returns the total before the addition, so the size is added again to get the new one.
// With 100 bytes live and a peak of 120, a 40-byte block gives 140 and raises the peak to 140. A
// failed exchange reloads peak, and the loop ends once another thread has stored a value at least
// as high.
void Count(void* p) {
    if (!p) return;
    const long long now = g_live.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                          static_cast<long long>(malloc_usable_size(p));
    long long peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {}
}

void Uncount(void* p) {
    if (p) g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}

} // namespace

extern "C" {
void* malloc(std::size_t size) {
    void* p = __libc_malloc(size);
    Count(p);
    return p;
}
void* calloc(std::size_t count, std::size_t size) {
    void* p = __libc_calloc(count, size);
    Count(p);
    return p;
}
void* realloc(void* old, std::size_t size) {
    // The old size has to be read first, because the block may be gone after the call.
    const long long before = old ? static_cast<long long>(malloc_usable_size(old)) : 0;
    void* p = __libc_realloc(old, size);
    // A failed resize to a non-zero size leaves the old block valid, so it stays counted.
    // Subtracting before Count means that growing 100 bytes to 200 shows as 200, not 300, even if
    // glibc copied the block.
    if (p || size == 0) g_live.fetch_sub(before);
    Count(p);
    return p;
}
void free(void* p) {
    // Must precede the release, as the usable size can only be asked of a live block.
    Uncount(p);
    __libc_free(p);
}
void* memalign(std::size_t alignment, std::size_t size) {
    void* p = __libc_memalign(alignment, size);
    Count(p);
    return p;
}
void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    void* p = memalign(alignment, size);
    // The error is returned, and the caller's pointer is left untouched.
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
}

namespace {

struct TFigures {
    double peak = 0, sqlite = 0, text = 0;
} g_figures;

void EncodeMemory(benchmark::State& state) {
    Bench::UseDatabase(Bench::DemoDb(state.range(0), 0));
    for (auto _ : state) {
        const long long base = g_live.load();
        // Restarting the peak at the current level leaves out earlier peaks, such as that of
        // preparing the database; subtracting base later removes what was already live.
        g_peak.store(base);
        // The argument 1 resets SQLite's high-water mark to its current use.
        sqlite3_memory_highwater(1);
        double text = 0;
        {
            ServerMethodsUnit1::TServerMethods1 module;
            FireDAC::TFDJSONDataSets list = module.GetLicenses();
            boost::json::object json = FireDAC::DataSetsToJSON(list);
            text = static_cast<double>(json.at("FDQueryLicenses").as_string().size());
            g_figures.sqlite = static_cast<double>(sqlite3_memory_highwater(0));
        }
        g_figures.peak = static_cast<double>(g_peak.load() - base);
        g_figures.text = text;
    }
    state.counters["text_MB"] = g_figures.text / 1e6;
    state.counters["peak_MB"] = g_figures.peak / 1e6;
    state.counters["sqlite_MB"] = g_figures.sqlite / 1e6;
}

} // namespace

BENCHMARK(EncodeMemory)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // The text size stays 0 when a filter kept the benchmark from running, which would make the
    // ratio a division by zero.
    if (g_figures.text > 0) {
        const double ratio = g_figures.peak / g_figures.text;
        std::printf("\nPeak memory while encoding 100000 licences, per byte of transfer text (%.1f MB):\n",
                    g_figures.text / 1e6);
        std::printf("  %-56s %5.2fx  (goal <= 3.00: %s)\n", "whole call: SQLite, zlib, stored rows, text", ratio,
                    ratio <= 3.0 ? "met" : "NOT met");
        std::printf("  %-56s %5.1f MB\n", "SQLite's own peak within it (page cache)", g_figures.sqlite / 1e6);
    }
    benchmark::Shutdown();
    return 0;
}
