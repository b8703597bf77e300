// JSON rendering of the reply tree, as written into every successful HTTP reply.
#include <benchmark/benchmark.h>

#include "demo/demoservice.h"
#include "rpc/vantor/messages.h"

namespace {

void BM_ClassifyRespJson(benchmark::State& state) {
  const ClassifyResp tree = vantor::demo::SampleTree();
  std::string out;
  for (auto _ : state) {
    // Keeps the string's capacity, so once the first rendering has grown it the loop times the
    // writing itself.
    out.clear();
    vantor::rpc::AppendJson(out, tree);
    benchmark::DoNotOptimize(out.data());
  }
  // Each iteration renders the same tree, so the length left in out is the byte count of one
  // iteration.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_ClassifyRespJson);

void BM_ClassifyReqText(benchmark::State& state) {
  ClassifyReq request;
  request.set_appid("10000");
  for (auto _ : state) benchmark::DoNotOptimize(vantor::rpc::String(request));
}
BENCHMARK(BM_ClassifyReqText);

}  // namespace
