// Cost of the endpoint's reply body: the envelope around the sample classification tree,
// written as compact JSON into a reused string.
#include <benchmark/benchmark.h>

#include "api/internal/types/types.h"
#include "demo/demoservice.h"

namespace {

void BM_JsonReply(benchmark::State& state) {
  vantor::types::Reply reply;
  reply.Error_code = 1;
  reply.Data = vantor::demo::SampleTree();
  std::string body;
  for (auto _ : state) {
    body.clear();
    vantor::types::AppendJson(body, reply);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_JsonReply);

}  // namespace
