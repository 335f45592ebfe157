#include "Metrics.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>

namespace Metrics {

namespace {

struct TRegistry {
    std::mutex lock;
    std::vector<TSeries*> series; // in registration order
};

TRegistry& Registry() {
    static TRegistry registry;
    return registry;
}

void AppendNumber(std::string& out, double value) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, ec == std::errc() ? end : buffer);
}

void AppendSample(std::string& out, const std::string& name, std::string_view suffix, const std::string& labels,
                  std::string_view extraLabel = {}) {
    out += name;
    out += suffix;
    if (!labels.empty() || !extraLabel.empty()) {
        out += '{';
        out += labels;
        if (!labels.empty() && !extraLabel.empty()) out += ',';
        out += extraLabel;
        out += '}';
    }
    out += ' ';
}

std::string_view KindName(TKind kind) {
    switch (kind) {
    case TKind::Counter: return "counter";
    case TKind::Gauge: return "gauge";
    case TKind::Histogram: return "histogram";
    }
    return "untyped";
}

void AppendEscaped(std::string& out, std::string_view text, bool quote) {
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '"' && quote)
            out += "\\\"";
        else
            out += c;
    }
}

} // namespace

TSeries::TSeries(std::string name, std::string help, std::string labels, TKind kind)
    : name_(std::move(name)), help_(std::move(help)), labels_(std::move(labels)), kind_(kind) {
    TRegistry& registry = Registry();
    std::lock_guard guard(registry.lock);
    registry.series.push_back(this);
}

TSeries::~TSeries() {
    TRegistry& registry = Registry();
    std::lock_guard guard(registry.lock);
    std::erase(registry.series, this);
}

void TCounter::Render(std::string& out) const {
    AppendSample(out, Name(), "", Labels());
    out += std::to_string(Value());
    out += '\n';
}

void TGauge::Render(std::string& out) const {
    AppendSample(out, Name(), "", Labels());
    out += std::to_string(Value());
    out += '\n';
}

void TSampled::Render(std::string& out) const {
    double value = 0;
    try {
        value = read_ ? read_() : 0;
    } catch (...) {
        return; // a figure that cannot be read is left out
    }
    if (value < 0) return;
    AppendSample(out, Name(), "", Labels());
    AppendNumber(out, value);
    out += '\n';
}

void THistogram::Observe(std::chrono::nanoseconds duration) noexcept {
    const double seconds = std::chrono::duration<double>(duration).count();
    const auto bucket = std::lower_bound(Bounds.begin(), Bounds.end(), seconds) - Bounds.begin();
    if (bucket < static_cast<std::ptrdiff_t>(Bounds.size()))
        buckets_[static_cast<std::size_t>(bucket)].fetch_add(1, std::memory_order_relaxed);
    sumNanoseconds_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(0, duration.count())),
                              std::memory_order_relaxed);
    count_.fetch_add(1, std::memory_order_relaxed);
}

void THistogram::Render(std::string& out) const {
    // The count first: buckets counted after it stay within it.
    const std::uint64_t count = count_.load(std::memory_order_relaxed);
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < Bounds.size(); ++i) {
        cumulative += buckets_[i].load(std::memory_order_relaxed);
        std::string le = "le=\"";
        AppendNumber(le, Bounds[i]);
        le += '"';
        AppendSample(out, Name(), "_bucket", Labels(), le);
        out += std::to_string(std::min(cumulative, count));
        out += '\n';
    }
    AppendSample(out, Name(), "_bucket", Labels(), "le=\"+Inf\"");
    out += std::to_string(count);
    out += '\n';
    AppendSample(out, Name(), "_sum", Labels());
    AppendNumber(out, static_cast<double>(sumNanoseconds_.load(std::memory_order_relaxed)) / 1e9);
    out += '\n';
    AppendSample(out, Name(), "_count", Labels());
    out += std::to_string(count);
    out += '\n';
}

std::string Labels(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += ',';
        out += name;
        out += "=\"";
        AppendEscaped(out, value, true);
        out += '"';
    }
    return out;
}

std::string RenderText() {
    std::string out;
    {
        TRegistry& registry = Registry();
        std::lock_guard guard(registry.lock);
        // Series of one name together, in the order their names were first registered.
        std::vector<const TSeries*> ordered;
        std::vector<bool> taken(registry.series.size(), false);
        for (std::size_t i = 0; i < registry.series.size(); ++i) {
            if (taken[i]) continue;
            for (std::size_t j = i; j < registry.series.size(); ++j) {
                if (!taken[j] && registry.series[j]->Name() == registry.series[i]->Name()) {
                    taken[j] = true;
                    ordered.push_back(registry.series[j]);
                }
            }
        }
        const std::string* last = nullptr;
        for (const TSeries* s : ordered) {
            if (last == nullptr || *last != s->Name()) {
                out += "# HELP " + s->Name() + ' ';
                AppendEscaped(out, s->Help(), false);
                out += "\n# TYPE " + s->Name() + ' ';
                out += KindName(s->Kind());
                out += '\n';
                last = &s->Name();
            }
            s->Render(out);
        }
    }
    const TProcessFigures figures = ReadProcessFigures();
    const auto figure = [&out](std::string_view name, std::string_view help, std::string_view kind, double value) {
        if (value < 0) return;
        out += "# HELP ";
        out += name;
        out += ' ';
        out += help;
        out += "\n# TYPE ";
        out += name;
        out += ' ';
        out += kind;
        out += '\n';
        out += name;
        out += ' ';
        AppendNumber(out, value);
        out += '\n';
    };
    figure("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", "counter",
           figures.CpuSeconds);
    figure("process_resident_memory_bytes", "Resident memory size in bytes.", "gauge", figures.ResidentBytes);
    figure("process_open_fds", "Number of open file descriptors.", "gauge", figures.OpenDescriptors);
    figure("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", "gauge",
           figures.StartTimeSeconds);
    return out;
}

// ---- requests ------------------------------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 5> kStatusClasses{"1xx", "2xx", "3xx", "4xx", "5xx"};

struct TOperation {
    std::string Name;
    std::array<std::unique_ptr<TCounter>, kStatusClasses.size()> Requests;
    std::unique_ptr<THistogram> Duration;

    explicit TOperation(std::string name) : Name(std::move(name)) {
        for (std::size_t i = 0; i < kStatusClasses.size(); ++i)
            Requests[i] = std::make_unique<TCounter>("quarnhub_requests_total",
                                                     "Requests answered, by operation and status class.",
                                                     Labels({{"operation", Name}, {"status", kStatusClasses[i]}}));
        Duration = std::make_unique<THistogram>("quarnhub_request_duration_seconds",
                                                "Time from a request's arrival to its answer, by operation.",
                                                Labels({{"operation", Name}}));
    }
};

struct TOperations {
    std::mutex lock;                                                  // registration only
    std::array<std::unique_ptr<TOperation>, MaxOperations + 1> items; // [0]: "other"
    std::atomic<std::size_t> count{0};

    TOperations() {
        items[0] = std::make_unique<TOperation>("other");
        count.store(1, std::memory_order_release);
    }
};

TOperations& Operations() {
    static TOperations operations;
    return operations;
}

TCounter ResponseBytes("quarnhub_response_bytes_total", "Bytes of response bodies sent on the public listener.");
TGauge ConnectionsOpen("quarnhub_connections_open", "Connections open on the public listener.");

thread_local std::size_t CurrentOperation = 0;

bool Counting() noexcept {
    static const bool on = [] {
        const char* value = std::getenv("QUARN_METRICS");
        return value == nullptr || std::string_view(value) != "off";
    }();
    return on;
}

bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

} // namespace

void RegisterOperations(const std::vector<std::string>& names) {
    TOperations& ops = Operations();
    std::lock_guard guard(ops.lock);
    for (const std::string& name : names) {
        std::size_t n = ops.count.load(std::memory_order_relaxed);
        bool known = false;
        for (std::size_t i = 0; i < n && !known; ++i) known = SameText(ops.items[i]->Name, name);
        if (known || n >= ops.items.size()) continue;
        ops.items[n] = std::make_unique<TOperation>(name);
        ops.count.store(n + 1, std::memory_order_release);
    }
}

void NameOperation(std::string_view name) noexcept {
    TOperations& ops = Operations();
    const std::size_t n = ops.count.load(std::memory_order_acquire);
    for (std::size_t i = 1; i < n; ++i) {
        if (SameText(ops.items[i]->Name, name)) {
            CurrentOperation = i;
            return;
        }
    }
    CurrentOperation = 0;
}

TRequestTimer::TRequestTimer() noexcept : start_(std::chrono::steady_clock::now()) { CurrentOperation = 0; }

void TRequestTimer::Done(int status, std::uint64_t bodyBytes) noexcept {
    if (!Counting()) return;
    TOperations& ops = Operations();
    const std::size_t n = ops.count.load(std::memory_order_acquire);
    TOperation& op = *ops.items[CurrentOperation < n ? CurrentOperation : 0];
    const int statusClass = std::clamp(status / 100, 1, 5);
    op.Requests[static_cast<std::size_t>(statusClass - 1)]->Inc();
    op.Duration->Observe(std::chrono::steady_clock::now() - start_);
    ResponseBytes.Inc(bodyBytes);
    CurrentOperation = 0;
}

TConnectionScope::TConnectionScope(bool counted) noexcept : counted_(counted && Counting()) {
    if (counted_) ConnectionsOpen.Add(1);
}
TConnectionScope::~TConnectionScope() {
    if (counted_) ConnectionsOpen.Add(-1);
}

} // namespace Metrics
