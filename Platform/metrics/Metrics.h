// Metrics: the process's counters, gauges and histograms, and their text in the Prometheus
// exposition format (version 0.0.4) for the admin listener's /metrics.
//
// Contract
// - A metric is an object with static storage duration (a namespace-scope variable of the
//   unit that counts) or owned by this unit; its constructor registers it in the process's
//   registry, so it is shown, at 0, from the start. Objects are never unregistered: they
//   must outlive every RenderText call (static storage does).
// - Counting is lock-free and wait-free: one relaxed atomic add. Any thread may count at any
//   time, also during static initialisation and destruction. Registration and RenderText
//   take the registry's lock; RenderText may run on any thread while others count (the text
//   is a snapshot of each value, not of all values at one instant).
// - Label sets are fixed by the code that declares the metric (names from a fixed list,
//   status classes); never a value taken from a request such as an identifier or a user.
// - Series of one name are shown together under one HELP and TYPE line, in registration
//   order; names must follow the Prometheus rules (the caller's responsibility).
// - Requests: NameOperation tags the request the calling thread serves; TRequestTimer, placed
//   by the HTTP server around a request, counts it under that operation (or "other") with its
//   status class, its duration and the bytes of its response body. The operation names
//   are registered once at start-up (RegisterOperations), before requests arrive; names not
//   registered count as "other".
// - The environment variable QUARN_METRICS=off (read once) turns the request counting off, so
//   a benchmark can compare the service with and without it in one run.
// - Process figures (CPU seconds, resident memory, open descriptors, start time) are read
//   from the system at RenderText; Metrics_linux.cpp and Metrics_windows.cpp read them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Metrics {

enum class TKind { Counter, Gauge, Histogram };

// What every registered series shares: its name, help text and labels ("" or the text inside
// the braces, e.g. table="License",operation="insert").
class TSeries {
public:
    TSeries(std::string name, std::string help, std::string labels, TKind kind);
    virtual ~TSeries();
    TSeries(const TSeries&) = delete;
    TSeries& operator=(const TSeries&) = delete;

    const std::string& Name() const { return name_; }
    const std::string& Help() const { return help_; }
    const std::string& Labels() const { return labels_; }
    TKind Kind() const { return kind_; }
    // Appends this series' sample lines.
    virtual void Render(std::string& out) const = 0;

private:
    std::string name_, help_, labels_;
    TKind kind_;
};

class TCounter final : public TSeries {
public:
    TCounter(std::string name, std::string help, std::string labels = {})
        : TSeries(std::move(name), std::move(help), std::move(labels), TKind::Counter) {}
    void Inc(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }
    void Render(std::string& out) const override;

private:
    std::atomic<std::uint64_t> value_{0};
};

class TGauge final : public TSeries {
public:
    TGauge(std::string name, std::string help, std::string labels = {})
        : TSeries(std::move(name), std::move(help), std::move(labels), TKind::Gauge) {}
    void Add(std::int64_t n) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
    void Set(std::int64_t n) noexcept { value_.store(n, std::memory_order_relaxed); }
    std::int64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }
    void Render(std::string& out) const override;

private:
    std::atomic<std::int64_t> value_{0};
};

// A value read when the metrics are shown (a file's size, a cache's figures).
class TSampled final : public TSeries {
public:
    TSampled(std::string name, std::string help, TKind kind, std::function<double()> read, std::string labels = {})
        : TSeries(std::move(name), std::move(help), std::move(labels), kind), read_(std::move(read)) {}
    void Render(std::string& out) const override;

private:
    std::function<double()> read_;
};

// Durations in buckets of fixed upper bounds (seconds): 1 ms to 10 s.
class THistogram final : public TSeries {
public:
    static constexpr std::array<double, 12> Bounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                   0.1,   0.25,   0.5,   1.0,  2.5,   10.0};
    THistogram(std::string name, std::string help, std::string labels = {})
        : TSeries(std::move(name), std::move(help), std::move(labels), TKind::Histogram) {}
    void Observe(std::chrono::nanoseconds duration) noexcept;
    std::uint64_t Count() const noexcept { return count_.load(std::memory_order_relaxed); }
    void Render(std::string& out) const override;

private:
    std::array<std::atomic<std::uint64_t>, Bounds.size()> buckets_{}; // not cumulative
    std::atomic<std::uint64_t> count_{0};
    std::atomic<std::uint64_t> sumNanoseconds_{0};
};

// The whole text: every registered series, then the process figures.
std::string RenderText();

// The label text for name="value" pairs (values escaped as the format asks).
std::string Labels(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

// ---- requests ------------------------------------------------------------------------------

// Registers the operations requests are counted under (start-up, before requests arrive;
// later calls add names). At most MaxOperations names; the rest count as "other".
inline constexpr std::size_t MaxOperations = 48;
void RegisterOperations(const std::vector<std::string>& names);

// Tags the request the calling thread serves with an operation (ASCII case-insensitive).
void NameOperation(std::string_view name) noexcept;

// Around one request on its thread: counts it when Done is called.
class TRequestTimer {
public:
    TRequestTimer() noexcept;
    TRequestTimer(const TRequestTimer&) = delete;
    TRequestTimer& operator=(const TRequestTimer&) = delete;
    void Done(int status, std::uint64_t bodyBytes) noexcept;

private:
    std::chrono::steady_clock::time_point start_;
};

// Connections open on the public listener: +1 for the lifetime of the object.
class TConnectionScope {
public:
    explicit TConnectionScope(bool counted = true) noexcept;
    ~TConnectionScope();
    TConnectionScope(const TConnectionScope&) = delete;
    TConnectionScope& operator=(const TConnectionScope&) = delete;

private:
    bool counted_;
};

// ---- process figures (per platform) --------------------------------------------------------

struct TProcessFigures {
    double CpuSeconds = -1; // user + system; < 0 when unknown
    double ResidentBytes = -1;
    double OpenDescriptors = -1;  // file descriptors (POSIX) or handles (Windows)
    double StartTimeSeconds = -1; // since the Unix epoch
};
TProcessFigures ReadProcessFigures();

} // namespace Metrics
