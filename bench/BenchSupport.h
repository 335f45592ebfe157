// Helpers of the data service benchmarks: demo databases made once per build folder, the
// settings and a silent log writer for TServerMethods1, and the ratio report.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "LoggerPro.h"
#include "LoggerProConfig.h"
#include "Utils.LicManSettings.h"

namespace Bench {

// A demo database with that many rows, generated on first use into <build>/bench-data.
inline std::string DemoDb(long licences, long statsPerLicence) {
    const std::filesystem::path folder = std::filesystem::path(QUARN_BUILD_DIR) / "bench-data";
    std::filesystem::create_directories(folder);
    const std::string path =
        (folder / ("demo-" + std::to_string(licences) + "-" + std::to_string(statsPerLicence) + ".sdb")).string();
    if (!std::filesystem::exists(path)) {
        std::fprintf(stderr, "bench: generating %s\n", path.c_str());
        const std::string command = "python3 '" QUARN_SOURCE_DIR "/tools/demo-db/make-demo-db' '" + path +
                                    "' --licences " + std::to_string(licences) + " --stats-per-licence " +
                                    std::to_string(statsPerLicence);
        if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
    }
    return path;
}

class TSilentWriter : public LoggerPro::ILogWriter {
public:
    void Log(LoggerPro::TLogType, std::string_view, std::string_view) override {}
};

// Points TServerMethods1 at the database and silences its log lines.
inline void UseDatabase(const std::string& path) {
    Utils::LicManSettings::DataBaseName = path;
    LoggerProConfig::ReplaceLogWriter(std::make_shared<TSilentWriter>());
}

// Runs the measured work and its lower bound alternately, one pair per iteration (each after
// an untimed prepare()), so that load from elsewhere on the machine falls on both alike.
// Counters: median times of both and the median of the per-pair ratios.
template <class Measured, class Bound, class Prepare>
void Paired(benchmark::State& state, Measured measured, Bound bound, Prepare prepare) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> a, b, ratio;
    bool boundFirst = false;
    auto timed = [&](auto& work) {
        prepare();
        const auto start = Clock::now();
        work();
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    for (auto _ : state) {
        double ta, tb;
        if (boundFirst) {
            tb = timed(bound);
            ta = timed(measured);
        } else {
            ta = timed(measured);
            tb = timed(bound);
        }
        boundFirst = !boundFirst;
        state.SetIterationTime(ta + tb);
        a.push_back(ta);
        b.push_back(tb);
        ratio.push_back(ta / tb);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    state.counters["measured_ms"] = median(a) * 1e3;
    state.counters["bound_ms"] = median(b) * 1e3;
    state.counters["ratio"] = median(ratio);
}

// Console output that also keeps every run's counters, for the summary of ratios.
class TRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const auto& name = run.run_name;
            auto& counters = counters_[name.args.empty() ? name.function_name : name.function_name + "/" + name.args];
            for (const auto& [key, counter] : run.counters) counters[key] = counter.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Prints the "ratio" counter of the benchmark "function/args" against its goal.
    void Ratio(const std::string& what, const std::string& name, double goal) const {
        const auto it = counters_.find(name);
        if (it == counters_.end() || !it->second.count("ratio")) return;
        const double ratio = it->second.at("ratio");
        std::printf("%-62s %5.2fx  (goal <= %.2f: %s)\n", what.c_str(), ratio, goal, ratio <= goal ? "met" : "NOT met");
    }

private:
    std::map<std::string, std::map<std::string, double>> counters_;
};

// True when the caller asked for another output format (then the plain reporter is used).
inline bool OtherFormatRequested(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--benchmark_format=", 0) == 0 && arg != "--benchmark_format=console") return true;
    }
    return false;
}

} // namespace Bench
