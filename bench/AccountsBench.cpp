// One Argon2id verification at the cost personal accounts' verifiers are made with (OWASP's
// minimum: 19 MiB, 2 passes, 1 lane), and the memory it takes: the growth of the process's peak
// resident set over the first verification.
#include "PasswordHash.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>

namespace {

long PeakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_Argon2idVerify(benchmark::State& state) {
    static const std::string verifier = PasswordHash::MakeVerifier("correct horse battery staple");
    for (auto _ : state) benchmark::DoNotOptimize(PasswordHash::Verify(verifier, "correct horse battery staple"));
}
BENCHMARK(BM_Argon2idVerify)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    const long before = PeakKiB();
    const std::string verifier = PasswordHash::MakeVerifier("first");
    (void)PasswordHash::Verify(verifier, "first");
    std::printf("Argon2id verification memory: %.1f MiB (peak resident set growth; cost parameter 19 MiB)\n",
                static_cast<double>(PeakKiB() - before) / 1024.0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
