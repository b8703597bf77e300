// Cost of asking a breaker for permission and reporting the outcome.
#include <benchmark/benchmark.h>

#include "lib/breaker/breaker.h"

namespace {

using vantor::breaker::Breaker;

void BM_BreakerAllowAccept(benchmark::State& state) {
  static Breaker breaker("bench://allow");
  for (auto _ : state) {
    auto allowed = breaker.Allow();
    benchmark::DoNotOptimize(allowed);
    if (allowed) std::move(allowed).value().Accept();
  }
}
BENCHMARK(BM_BreakerAllowAccept)->ThreadRange(1, 2);

// A breaker that is open: every Allow draws and most reject.
void BM_BreakerAllowWhileOpen(benchmark::State& state) {
  static Breaker breaker("bench://open");
  for (auto _ : state) {
    auto allowed = breaker.Allow();
    benchmark::DoNotOptimize(allowed);
    if (allowed) std::move(allowed).value().Reject();
  }
}
BENCHMARK(BM_BreakerAllowWhileOpen);

void BM_RegistryLookup(benchmark::State& state) {
  vantor::breaker::Registry registry;
  const std::string name = "direct:/127.0.0.1:8080/Vantor/GetBaseGoodsStandClassify";
  for (auto _ : state) benchmark::DoNotOptimize(&registry.Get(name));
}
BENCHMARK(BM_RegistryLookup);

}  // namespace
