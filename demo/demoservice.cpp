/*
 * Serves a goods classification tree over gRPC, taken from a built-in sample or a text-format
 * file. Start makes the service, which encodes its tree once, then binds the ports and runs the
 * server. A call whose request decodes is recorded under the service's mutex and draws success or
 * an injected failure; the answer goes out at once, or through an alarm when a delay is set. The
 * server refers to the service and replies refer to its encoded bytes, so the service must outlive
 * both.
 */
#include "demo/demoservice.h"

#include <google/protobuf/text_format.h>
#include <grpcpp/alarm.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace vantor::demo {
namespace {

// Each pid repeats the id of the enclosing entry, so change them together. 9007199254740993 is
// 2^53 + 1, which a double rounds to 9007199254740992, and 9223372036854775807 is the largest
// signed 64-bit value; both expose a renderer that loses digits.
constexpr char kSampleTree[] = R"pb(
  error_msg: "success"
  classify {
    id: 1001
    name: "食品饮料 Food & Drinks"
    good {
      id: 100101
      pid: 1001
      name: "休闲零食 Snacks"
      good { id: 10010101 pid: 100101 name: "坚果炒货 Nuts & Seeds" }
      good { id: 10010102 pid: 100101 name: "饼干糕点 Biscuits" }
    }
    good {
      id: 100102
      pid: 1001
      name: "酒水饮料 Beverages"
      good { id: 10010201 pid: 100102 name: "茶饮 Tea" }
      good { id: 10010202 pid: 100102 name: "咖啡 Café" }
    }
  }
  classify {
    id: 9007199254740993
    name: "家用电器 Home Appliances"
    good {
      id: 9007199254741001
      pid: 9007199254740993
      name: "厨房小电 Kitchen <Small> Appliances"
      good { id: 9007199254741101 pid: 9007199254741001 name: "电饭煲 Rice Cookers" }
    }
    good { id: 9007199254741002 pid: 9007199254740993 name: "生活电器 Household" }
  }
  classify {
    id: 9223372036854775807
    name: "数码 Digital"
    good { id: 1152921504606847001 pid: 9223372036854775807 name: "手机通讯 Phones" }
  }
)pb";

// Answers after a delay without holding a gRPC thread; ends at once when the client
// gives up.
class DelayedReactor final : public grpc::ServerUnaryReactor {
 public:
  DelayedReactor(std::chrono::milliseconds delay, grpc::Status status) : status_(std::move(status)) {
    // The alarm's callback runs on expiry and on cancellation alike, so Finish is called once in
    // either case.
    alarm_.Set(std::chrono::system_clock::now() + delay, [this](bool) { Finish(status_); });
  }
  // Only hurries the alarm; its callback still finishes the call, which gRPC requires before
  // OnDone.
  void OnCancel() override { alarm_.Cancel(); }
  void OnDone() override { delete this; }

 private:
  grpc::Status status_;
  grpc::Alarm alarm_;
};

// gRPC keeps one process-wide queue for callback work, shared by callback servers and
// channels and torn down when its last user goes. Tearing it down while a callback server
// is destroyed races inside the library (a double free), which processes that start and
// stop many servers (tests) would hit. One channel that lives until the process exits, with
// one callback call made on it, keeps the queue until then.
void KeepCallbackQueue() {
  struct Keeper {
    std::shared_ptr<grpc::Channel> channel =
        grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
    std::unique_ptr<Vantor::Stub> stub = Vantor::NewStub(channel);
    grpc::ClientContext context;
    ClassifyReq request;
    ClassifyResp reply;
  };
  static Keeper keeper;
  static std::once_flag once;
  std::call_once(once, [] {
    // A deadline already passed ends the call at once, whether or not a server listens; keeper is
    // static, so context and reply outlive it.
    keeper.context.set_deadline(std::chrono::system_clock::now());
    keeper.stub->async()->GetBaseGoodsStandClassify(&keeper.context, &keeper.request, &keeper.reply,
                                                    [](grpc::Status) {});
  });
}

}  // namespace

ClassifyResp SampleTree() {
  ClassifyResp tree;
  google::protobuf::TextFormat::ParseFromString(kSampleTree, &tree);
  return tree;
}

Result<ClassifyResp> ReadTree(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // A file that cannot be opened sets the fail bit and not the end bit, so it is caught here.
  if (!file.good() && !file.eof()) return Error("cannot read the tree file " + path);
  ClassifyResp tree;
  if (!google::protobuf::TextFormat::ParseFromString(text, &tree))
    return Error("the tree file " + path + " is not a ClassifyResp in text format");
  return tree;
}

// options_ is declared before random_ and so is filled when the seed is read; the options
// parameter has been moved from by then.
DemoService::DemoService(DemoOptions options, ClassifyResp tree)
    : options_(std::move(options)),
      encoded_tree_(tree.SerializeAsString()),
      random_(options_.seed != 0 ? options_.seed : std::random_device{}()) {}

// Call with mutex_ held, since the draw changes random_. A rate of 1 or more fails without a draw;
// at 0.25 a draw of 0.1 fails and one of 0.25 or more succeeds.
grpc::Status DemoService::Outcome() {
  if (options_.fail_code == 0 || options_.fail_rate <= 0) return grpc::Status::OK;
  if (options_.fail_rate < 1 && std::uniform_real_distribution<double>(0, 1)(random_) >= options_.fail_rate)
    return grpc::Status::OK;
  return grpc::Status(static_cast<grpc::StatusCode>(options_.fail_code), options_.fail_message);
}

grpc::ServerUnaryReactor* DemoService::GetBaseGoodsStandClassify(grpc::CallbackServerContext* context,
                                                                 const grpc::ByteBuffer* request,
                                                                 grpc::ByteBuffer* reply) {
  ClassifyReq decoded;
  std::vector<grpc::Slice> slices;
  std::string bytes;
  if (request->Dump(&slices).ok()) {
    for (const grpc::Slice& slice : slices)
      bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  grpc::Status status;
  if (!decoded.ParseFromString(bytes)) {
    // Such a request is neither counted nor recorded, so Calls and LastCall keep their values.
    status = grpc::Status(grpc::StatusCode::INTERNAL, "grpc: error unmarshalling request");
  } else {
    std::lock_guard lock(mutex_);
    ++calls_;
    last_.appid = decoded.appid();
    last_.metadata.clear();
    // The metadata refers to memory of the call's context, so it is copied to outlast the call.
    for (const auto& [key, value] : context->client_metadata())
      last_.metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    status = Outcome();
  }
  if (status.ok()) {
    // The service lives longer than its calls, so the bytes are sent without a copy.
    grpc::Slice slice(encoded_tree_.data(), encoded_tree_.size(), grpc::Slice::STATIC_SLICE);
    *reply = grpc::ByteBuffer(&slice, 1);
  }
  // Failures are delayed too. This reactor deletes itself, while the default one below belongs to
  // the context.
  if (options_.delay.count() > 0) return new DelayedReactor(options_.delay, std::move(status));
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  reactor->Finish(status);
  return reactor;
}

std::int64_t DemoService::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

SeenCall DemoService::LastCall() const {
  std::lock_guard lock(mutex_);
  return last_;
}

Result<std::unique_ptr<DemoServer>> DemoServer::Start(DemoOptions options, ClassifyResp tree) {
  KeepCallbackQueue();
  std::unique_ptr<DemoServer> server(new DemoServer());
  const std::string listen = options.listen;
  const std::vector<std::string> also_listen = options.also_listen;
  server->host_ = listen.substr(0, listen.rfind(':'));
  // Sized before the ports are added, because gRPC keeps pointers to the elements and fills them
  // in BuildAndStart.
  server->also_ports_.assign(also_listen.size(), 0);
  server->service_ = std::make_unique<DemoService>(std::move(options), std::move(tree));
  grpc::ServerBuilder builder;
  builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &server->port_);
  for (std::size_t i = 0; i < also_listen.size(); ++i)
    builder.AddListeningPort(also_listen[i], grpc::InsecureServerCredentials(), &server->also_ports_[i]);
  builder.RegisterService(server->service_.get());
  server->server_ = builder.BuildAndStart();
  // A port still 0 after the start was not bound. Returning destroys server, and its destructor
  // stops whatever did start.
  if (!server->server_ || server->port_ == 0) return Error("demo service: cannot listen on " + listen);
  for (std::size_t i = 0; i < also_listen.size(); ++i)
    if (server->also_ports_[i] == 0) return Error("demo service: cannot listen on " + also_listen[i]);
  return server;
}

DemoServer::~DemoServer() {
  if (!server_) return;
  // A deadline of now cancels calls in progress; Wait then returns once they have ended, before
  // service_ is destroyed.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
}

std::string DemoServer::Address() const { return host_ + ":" + std::to_string(port_); }

void DemoServer::Wait() { server_->Wait(); }

}  // namespace vantor::demo
