// A small Vantor service: it answers GetBaseGoodsStandClassify with a sample goods
// classification tree, and can be told to answer late or to fail, so that the gateway's
// success and failure paths can be shown and tested.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "rpc/pb/vantor.grpc.pb.h"

namespace vantor::demo {

struct DemoOptions {
  std::string listen = "127.0.0.1:8080";  // host:port; port 0 picks a free port
  // More host:port addresses served by the same service (a fixed port each), so one
  // process can stand for a backend with many addresses.
  std::vector<std::string> also_listen{};
  std::chrono::milliseconds delay{0};  // added before every answer
  int fail_code = 0;                   // gRPC status code of injected failures; 0: none
  double fail_rate = 0;                // share of calls that fail, 0 to 1
  std::string fail_message = "injected failure";
  std::uint64_t seed = 0;  // seed of the failure draws; 0 draws a random seed
};

// The sample tree: three levels of goods classes with Chinese and English names, a name
// holding "&", "<" and ">", and ids beyond 2^53.
ClassifyResp SampleTree();

// A tree read from a file in the text format of ClassifyResp.
Result<ClassifyResp> ReadTree(const std::string& path);

// What the service saw of one call.
struct SeenCall {
  std::string appid;
  std::multimap<std::string, std::string> metadata;  // the client's metadata entries
};

// The reply is encoded once, when the service is made, and every call sends those bytes,
// so that a large tree costs the service little per call (it shares a CPU with the load
// in the benchmarks).
class DemoService final : public Vantor::WithRawCallbackMethod_GetBaseGoodsStandClassify<Vantor::Service> {
 public:
  explicit DemoService(DemoOptions options, ClassifyResp tree = SampleTree());

  grpc::ServerUnaryReactor* GetBaseGoodsStandClassify(grpc::CallbackServerContext* context,
                                                      const grpc::ByteBuffer* request,
                                                      grpc::ByteBuffer* reply) override;

  // Calls answered so far.
  std::int64_t Calls() const;
  // The most recent call.
  SeenCall LastCall() const;

 private:
  grpc::Status Outcome();

  const DemoOptions options_;
  const std::string encoded_tree_;
  mutable std::mutex mutex_;
  std::mt19937_64 random_;
  std::int64_t calls_ = 0;
  SeenCall last_;
};

// A gRPC server running one DemoService.
class DemoServer final {
 public:
  // Listens on options.listen (and options.also_listen) and serves; fails when an
  // address cannot be bound.
  static Result<std::unique_ptr<DemoServer>> Start(DemoOptions options, ClassifyResp tree = SampleTree());
  // Shuts down, ending calls in progress.
  ~DemoServer();

  int Port() const noexcept { return port_; }
  // The bound ports of options.also_listen, in their order.
  const std::vector<int>& AlsoPorts() const noexcept { return also_ports_; }
  // "127.0.0.1:<port>" for the bound port.
  std::string Address() const;
  DemoService& Service() noexcept { return *service_; }
  // Blocks until the server is shut down.
  void Wait();

 private:
  DemoServer() = default;
  std::unique_ptr<DemoService> service_;
  std::unique_ptr<grpc::Server> server_;
  std::string host_;
  int port_ = 0;
  std::vector<int> also_ports_;  // bound ports of options.also_listen
};

}  // namespace vantor::demo
