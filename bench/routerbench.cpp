// Cost of finding a request's route: the gateway's one route, a wider route set with
// variables, and a path that must be cleaned first.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/httpserver/router.h"

namespace {

using namespace vantor::httpserver;

// Ends without suspending, so ServeLoop times the router and the coroutine around it rather than a
// handler's work.
asio::awaitable<void> Answer(ReplyWriter&, Request&) { co_return; }

// A writer that accepts everything; the routes under test write nothing.
class NullWriter final : public ReplyWriter {
 public:
  HeaderMap& Header() override { return header_; }
  asio::awaitable<IoResult> Write(std::string_view data) override {
    co_return IoResult{data.size(), vantor::Error()};
  }

 protected:
  void DoWriteHeader(int, std::source_location) override {}

 private:
  HeaderMap header_;
};

// Built on first use and then shared by the benchmarks that call it; it is never freed, so the
// reference stays valid until exit. Seven paths under two methods make 14 routes.
Router& WideRouter() {
  static Router* router = [] {
    auto* r = new Router();
    const char* paths[] = {"/vantor/getBaseGoodsStandClassify",
                           "/vantor/goods/:id",
                           "/vantor/goods/:id/stock",
                           "/vantor/shops/:shop/goods/:id",
                           "/health",
                           "/metrics",
                           "/vantor/a/b/c/d"};
    for (const char* method : {"GET", "POST"})
      for (const char* path : paths) (void)r->Register(method, path, Answer);
    return r;
  }();
  return *router;
}

void BM_FindOneRoute(benchmark::State& state) {
  Router router;
  (void)router.Register("POST", "/vantor/getBaseGoodsStandClassify", Answer);
  Router::Bindings bindings;
  for (auto _ : state) {
    bindings.clear();
    benchmark::DoNotOptimize(router.Find("POST", "/vantor/getBaseGoodsStandClassify", bindings));
  }
}
BENCHMARK(BM_FindOneRoute);

void BM_FindWithVariables(benchmark::State& state) {
  Router::Bindings bindings;
  // The route that matches, /vantor/shops/:shop/goods/:id, binds two variables (17 and 9001), so
  // room for four is made before timing starts.
  bindings.reserve(4);
  for (auto _ : state) {
    bindings.clear();
    benchmark::DoNotOptimize(WideRouter().Find("GET", "/vantor/shops/17/goods/9001", bindings));
  }
}
BENCHMARK(BM_FindWithVariables);

// The whole of Serve: path check or cleaning, lookup, the handler's coroutine.
void ServeLoop(benchmark::State& state, std::string path) {
  auto head = std::make_shared<RequestHead>();
  head->method = "POST";
  head->path = std::move(path);
  Request request(head, nullptr, vantor::Context());
  NullWriter writer;
  asio::io_context loop(1);
  for (auto _ : state) {
    // writer and request are passed by reference; they outlive the coroutine because run() returns
    // only once it has ended.
    asio::co_spawn(loop, WideRouter().Serve(writer, request), asio::detached);
    loop.run();
    // Running out of work leaves the io_context stopped; without the restart the next run() would
    // return at once and leave its coroutine unstarted.
    loop.restart();
  }
}

void BM_ServeCleanPath(benchmark::State& state) { ServeLoop(state, "/vantor/getBaseGoodsStandClassify"); }
BENCHMARK(BM_ServeCleanPath);

// Without the doubled slash, the dot segment, the x/.. pair and the closing slash this is the path
// of BM_ServeCleanPath, so comparing the two shows the cost of cleaning.
void BM_ServePathToClean(benchmark::State& state) {
  ServeLoop(state, "//vantor/./x/../getBaseGoodsStandClassify/");
}
BENCHMARK(BM_ServePathToClean);

}  // namespace
