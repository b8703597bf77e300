// The Vantor client against demo services on loopback: replies, errors as the caller
// sees them, deadlines and cancellation, metadata, breaker, balancing, dialling and the
// call log lines.
#include <grpcpp/generic/async_generic_service.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "demo/demoservice.h"
#include "lib/base/eventloops.h"
#include "lib/base/manualclock.h"
#include "lib/logging/facility.h"
#include "lib/metrics/rpcmetrics.h"
#include "lib/testsupport/rawhttp.h"
#include "rpc/vantor/vantor.h"

namespace vantor::rpc {
namespace {

using namespace std::chrono_literals;
using demo::DemoOptions;
using demo::DemoServer;
using rpcclient::RpcClient;
using rpcclient::RpcClientSettings;

// Replaces any listen address in `options`: port 0 has the system pick a free port, so several
// servers can run at once, and callers read the real one from Address(). The returned pointer owns
// the server; a test takes a backend away by resetting it.
std::unique_ptr<DemoServer> StartDemo(DemoOptions options = {}, ClassifyResp tree = demo::SampleTree()) {
  options.listen = "127.0.0.1:0";
  auto server = DemoServer::Start(std::move(options), std::move(tree));
  EXPECT_TRUE(server.ok()) << server.error().message();
  return std::move(server).value();
}

// Log entries written by the client, captured from a console-mode facility.
class LogCapture {
 public:
  // The facility gets the descriptors of two temporary files in place of the process's own
  // standard output and error, so each capture sees only the entries of the clients it was given
  // to. The files vanish when closed.
  LogCapture() : out_(std::tmpfile()), err_(std::tmpfile()) {
    logging::FacilityOptions options;
    options.stdout_fd = fileno(out_);
    options.stderr_fd = fileno(err_);
    facility_ = std::make_unique<logging::LogFacility>(options);
    logging::LogSettings settings;
    settings.Mode = "console";
    EXPECT_TRUE(facility_->SetUp(settings).ok());
  }
  ~LogCapture() {
    // The facility writes through the descriptors of both files, so it has to go before they are
    // closed.
    facility_.reset();
    std::fclose(out_);
    std::fclose(err_);
  }
  logging::LogFacility* Facility() { return facility_.get(); }
  // Standard output holds the info and stat entries, standard error the slow ones.
  std::string Out() const { return Read(out_); }
  std::string Err() const { return Read(err_); }

 private:
  // Rewinds first, so each call returns everything since the capture began and not just the new
  // entries. Reading to the end leaves the file offset, which the facility's descriptor shares,
  // behind the last entry, so later entries follow the earlier ones.
  static std::string Read(std::FILE* file) {
    std::string text;
    char buf[4096];
    std::rewind(file);
    while (std::size_t n = std::fread(buf, 1, sizeof buf, file)) text.append(buf, n);
    return text;
  }
  std::FILE* out_;
  std::FILE* err_;
  std::unique_ptr<logging::LogFacility> facility_;
};

struct ClientUnderTest {
  std::unique_ptr<defaultVantor> vantor;
  RpcClient& client() { return vantor->Client(); }
};

// Entries of clients whose test does not look at them.
logging::LogFacility* QuietLog() {
  // Created on first use and never deleted, so no client can outlive the facility it logs to.
  static LogCapture* capture = new LogCapture();
  return capture->Facility();
}

// Builds a client and fails the test if that does not work. `options` is taken by value, so a test
// can use one set for several clients, but the breakers, log, metrics and loops it points to are
// shared and must outlive them: declare those before the client. A log chosen by the test is kept;
// the quiet one only fills a null.
ClientUnderTest Dial(RpcClientSettings settings, RpcClient::Options options = {}) {
  if (options.log == nullptr) options.log = QuietLog();
  auto built = RpcClient::Build(settings, std::move(options));
  EXPECT_TRUE(built.ok()) << built.error().message();
  return ClientUnderTest{std::make_unique<defaultVantor>(std::move(built).value())};
}

// Timeout is in milliseconds. The 2000 here bounds each call of a test that sets nothing else, so
// a test that needs a longer or shorter wait overwrites it.
RpcClientSettings Endpoints(std::vector<std::string> endpoints) {
  RpcClientSettings settings;
  settings.Endpoints = std::move(endpoints);
  settings.Timeout = 2000;
  return settings;
}

// The default appid is part of the log lines some tests expect, as in appid:"10000".
ClassifyReq Request(std::string appid = "10000") {
  ClassifyReq request;
  request.set_appid(std::move(appid));
  return request;
}

// Runs one call in a coroutine on its own event loop; also reports whether the
// coroutine resumed on the loop's thread.
struct AwaitOutcome {
  ClassifyResult result;
  bool resumed_on_loop;
};
// How long a test waits for a call's outcome before it fails: a bound for a lost reply,
// far beyond any call's own time limit.
constexpr auto kOutcomeLimit = 20s;

// The outcome of a call that has none within kOutcomeLimit: the test fails.
ClassifyResult NoOutcome() {
  // ADD_FAILURE records the failure and carries on, so an error result is returned for the caller
  // to treat like that of any failed call.
  ADD_FAILURE() << "the call had no outcome within " << kOutcomeLimit.count() << " s";
  return Error("no outcome");
}

// Drives the coroutine on the calling thread. Context and request are copied into it, but `vantor`
// is held by reference and must outlive the call, even one that was given up on.
AwaitOutcome CallAwaiting(Vantor& vantor, Context ctx, ClassifyReq request = Request()) {
  // A loop whose call never ends is kept, so that a late reply still has a loop to go to.
  static std::vector<std::unique_ptr<asio::io_context>> abandoned;
  auto io = std::make_unique<asio::io_context>();
  // co_spawn needs a default-constructible result, hence the optional.
  auto future = asio::co_spawn(
      *io,
      [&vantor, &io = *io, ctx, request]() -> asio::awaitable<std::optional<AwaitOutcome>> {
        ClassifyResult result = co_await vantor.GetBaseGoodsStandClassify(ctx, request);
        // True only when the current thread is inside this loop's run, so a coroutine resumed
        // directly on a client thread would report false.
        const bool on_loop = io.get_executor().running_in_this_thread();
        co_return AwaitOutcome{std::move(result), on_loop};
      },
      asio::use_future);
  // The unfinished coroutine counts as work, so the loop does not run dry while the backend is
  // busy. It returns as soon as the coroutine ends, so a normal call never uses up the limit.
  io->run_for(kOutcomeLimit);
  // A zero wait only asks whether the result is there. It also keeps get() below from blocking for
  // good on a call that never ends.
  if (future.wait_for(0s) != std::future_status::ready) {
    abandoned.push_back(std::move(io));
    return AwaitOutcome{NoOutcome(), false};
  }
  return *future.get();
}

ClassifyResult CallWithCallback(Vantor& vantor, Context ctx = Context(), ClassifyReq request = Request()) {
  // The callback shares ownership of the promise, so a reply that comes after the wait was given
  // up still finds a live promise. This thread blocks meanwhile, so the helper must not be called
  // on a loop the reply needs.
  auto done = std::make_shared<std::promise<ClassifyResult>>();
  auto outcome = done->get_future();
  vantor.GetBaseGoodsStandClassify(std::move(ctx), std::move(request),
                                   [done](ClassifyResult result) { done->set_value(std::move(result)); });
  if (outcome.wait_for(kOutcomeLimit) != std::future_status::ready) return NoOutcome();
  return outcome.get();
}

// Success yields "<ok>", which matches no expected error text, so a call that wrongly succeeds
// fails the comparison and error() is not asked of a good result.
std::string ErrorText(const ClassifyResult& result) {
  return result.ok() ? "<ok>" : result.error().message();
}

TEST(VantorClientTest, AwaitedCallReturnsTheTreeOnTheCallersLoop) {
  auto server = StartDemo();
  auto c = Dial(Endpoints({server->Address()}));

  // An appid other than the default shows that the request itself, and not some fixed value,
  // reached the service.
  AwaitOutcome outcome = CallAwaiting(*c.vantor, Context(), Request("20001"));
  ASSERT_TRUE(outcome.result.ok()) << ErrorText(outcome.result);
  EXPECT_TRUE(outcome.resumed_on_loop);
  EXPECT_EQ(String(outcome.result.value()), String(demo::SampleTree()));
  EXPECT_EQ(server->Service().LastCall().appid, "20001");

  // An empty string is the proto3 default and is not put on the wire. The call must still go
  // through, and the service must read the field as "".
  ClassifyResult result = CallWithCallback(*c.vantor, Context(), Request(""));
  ASSERT_TRUE(result.ok()) << ErrorText(result);
  EXPECT_EQ(result.value().classify_size(), 3);
  EXPECT_EQ(server->Service().LastCall().appid, "");
  EXPECT_EQ(server->Service().Calls(), 2);
}

TEST(VantorClientTest, DemoAnswersOnEveryAddressItListensOnAndFailsOnOneItCannotBind) {
  DemoOptions options;
  options.listen = "127.0.0.1:0";
  options.also_listen = {"127.0.0.2:0", "127.0.0.3:0"};
  auto started = DemoServer::Start(options);
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto& server = *started.value();
  ASSERT_EQ(server.AlsoPorts().size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    auto c =
        Dial(Endpoints({"127.0.0." + std::to_string(i + 2) + ":" + std::to_string(server.AlsoPorts()[i])}));
    ClassifyResult result = CallWithCallback(*c.vantor, Context(), Request());
    ASSERT_TRUE(result.ok()) << ErrorText(result);
  }
  // All addresses lead to one service, so its single counter holds the calls of both clients.
  EXPECT_EQ(server.Service().Calls(), 2);

  // An address of no local interface (a documentation network) cannot be bound.
  options.also_listen = {"127.0.0.2:0", "192.0.2.1:0"};
  auto unbound = DemoServer::Start(options);
  ASSERT_FALSE(unbound.ok());
  EXPECT_NE(unbound.error().message().find("cannot listen on"), std::string::npos)
      << unbound.error().message();
}

TEST(VantorClientTest, RecycledReplyMessagesCarryNothingOver) {
  using Pool = rpcclient::ReplyPool<ClassifyResp>;
  auto big = StartDemo();
  ClassifyResp small_tree;
  small_tree.add_classify()->set_name("x");
  auto small = StartDemo({}, small_tree);
  auto to_big = Dial(Endpoints({big->Address()}));
  auto to_small = Dial(Endpoints({small->Address()}));

  // The calls run on this thread's loop, so they take from this thread's pool.
  AwaitOutcome first = CallAwaiting(*to_big.vantor, Context());
  ASSERT_TRUE(first.result.ok()) << ErrorText(first.result);
  // The pool belongs to the thread and lives on between tests, so counts are compared with this
  // baseline and not with zero.
  const std::size_t kept_before = Pool::KeptCount();
  RecycleReply(std::move(first.result).value(), 2000);
  EXPECT_EQ(Pool::KeptCount(), kept_before + 1);

  // The order of the calls matters: the message that held the large sample tree is in the pool
  // when the one-node reply arrives, so a node left over from it would show up in the text.
  AwaitOutcome second = CallAwaiting(*to_small.vantor, Context());
  ASSERT_TRUE(second.result.ok()) << ErrorText(second.result);
  EXPECT_EQ(Pool::KeptCount(), kept_before) << "the call took the kept message";
  EXPECT_EQ(String(second.result.value()), String(small_tree)) << "nothing of the larger tree remains";

  // Trees are kept up to a weight in all: one that would go over it is not kept.
  RecycleReply(std::move(second.result).value(), Pool::kKeptBytes - Pool::KeptBytes());
  EXPECT_EQ(Pool::KeptCount(), kept_before + 1);
  ClassifyResp more;
  more.add_classify()->set_name("y");
  // The message before was given exactly the weight still free, kKeptBytes minus KeptBytes(), and
  // fitted. That brings the total to the limit, so even a weight of 1 is too much here.
  RecycleReply(std::move(more), 1);
  EXPECT_EQ(Pool::KeptCount(), kept_before + 1) << "the budget is used up";
}

// How many reply messages the pool of `loop`'s thread keeps, after giving it `give`
// messages of the sample tree.
std::size_t KeptOn(asio::io_context& loop, int give = 0) {
  // The pool is per thread, so giving and counting both have to run on the loop's own thread.
  // Waiting for the future keeps `kept` alive while the handler uses it. The loop must be running
  // on another thread, or this would wait forever.
  std::promise<std::size_t> kept;
  asio::post(loop, [&kept, give] {
    for (int i = 0; i < give; ++i) RecycleReply(demo::SampleTree(), 2000);
    kept.set_value(rpcclient::ReplyPool<ClassifyResp>::KeptCount());
  });
  return kept.get_future().get();
}

// A call made on the thread of its connection's loop takes a kept message only when its
// reply arrives: while it waits for the backend it holds none.
TEST(VantorClientTest, ACallWaitingForItsReplyHoldsNoKeptMessage) {
  DemoOptions slow;
  // Leaves time to look at the pool while the call is still waiting for its reply.
  slow.delay = 500ms;
  auto server = StartDemo(slow);
  EventLoops loops(1);
  loops.Start();
  asio::io_context& loop = loops.At(0);
  RpcClient::Options options;
  // With a single loop, the connection, the coroutine below and the pool that KeptOn counts are
  // all on one thread.
  options.pool.loops = &loops;
  auto c = Dial(Endpoints({server->Address()}), options);

  // Puts one message in, so that there is something the waiting call could wrongly take.
  const std::size_t kept = KeptOn(loop, 1);
  ASSERT_GE(kept, 1u);
  Vantor& vantor = *c.vantor;
  // co_spawn needs a default-constructible result, hence the optional.
  auto outcome = asio::co_spawn(
      loop,
      [&vantor]() -> asio::awaitable<std::optional<ClassifyResult>> {
        co_return co_await vantor.GetBaseGoodsStandClassify(Context(), Request());
      },
      asio::use_future);
  const auto until = std::chrono::steady_clock::now() + 5s;
  // Polls until the backend has counted the call. From then until the delay is over the call is
  // certainly waiting for its reply, which is the moment the pool must be unchanged.
  while (server->Service().Calls() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(server->Service().Calls(), 1) << "the call reached the backend";
  EXPECT_EQ(KeptOn(loop), kept) << "the call waiting for its reply took nothing";

  ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
  ClassifyResult result = *outcome.get();
  ASSERT_TRUE(result.ok()) << ErrorText(result);
  EXPECT_EQ(String(result.value()), String(demo::SampleTree()));
  EXPECT_EQ(KeptOn(loop), kept - 1) << "the reply was decoded into a kept message";
  // The client works on these loops, so it is destroyed while they still run.
  c.vantor.reset();
  loops.Stop();
}

TEST(VantorClientTest, BackendStatusesReachTheCallerWithTheirCanonicalNames) {
  // Code 0 is missing because it means success. The caller sees "Canceled" with one l, though the
  // library's constant has two.
  const std::map<int, std::string> names = {
      {1, "Canceled"},           {2, "Unknown"},       {3, "InvalidArgument"},  {4, "DeadlineExceeded"},
      {5, "NotFound"},           {6, "AlreadyExists"}, {7, "PermissionDenied"}, {8, "ResourceExhausted"},
      {9, "FailedPrecondition"}, {10, "Aborted"},      {11, "OutOfRange"},      {12, "Unimplemented"},
      {13, "Internal"},          {14, "Unavailable"},  {15, "DataLoss"},        {16, "Unauthenticated"},
  };
  for (const auto& [code, name] : names) {
    DemoOptions options;
    options.fail_code = code;
    // A rate of 1 makes every call fail, so one call for each code is enough.
    options.fail_rate = 1;
    options.fail_message = "backend says " + name;
    auto server = StartDemo(options);
    breaker::Registry breakers;  // fresh, so earlier failures open nothing here
    RpcClient::Options client_options;
    client_options.breakers = &breakers;
    auto c = Dial(Endpoints({server->Address()}), client_options);
    ClassifyResult result = CallWithCallback(*c.vantor);
    EXPECT_EQ(ErrorText(result), "rpc error: code = " + name + " desc = backend says " + name);
  }
}

TEST(VantorClientTest, MissingMethodOversizedAndUndecodableRepliesFail) {
  // A server that serves no method of its own answers Unimplemented.
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  // The default handler of this service ends every call with UNIMPLEMENTED and no message, which
  // is why the expected text stops after "desc = ". It is declared before the server because the
  // server uses it without owning it.
  grpc::CallbackGenericService nothing;
  builder.RegisterCallbackGenericService(&nothing);
  auto empty = builder.BuildAndStart();
  // The builder fills in `port` when the server starts, and it stays 0 if the address could not be
  // bound.
  ASSERT_NE(port, 0);
  auto c = Dial(Endpoints({"127.0.0.1:" + std::to_string(port)}));
  EXPECT_EQ(ErrorText(CallWithCallback(*c.vantor)), "rpc error: code = Unimplemented desc = ");
  empty->Shutdown();
  empty->Wait();

  // The name alone is 4 * 1024 * 1024 + 1 = 4194305 bytes, so the reply is over 4 MiB whatever its
  // encoding adds.
  const struct {
    std::string name;  // of the one node of the reply
    const char* want_prefix;
  } cases[] = {
      {std::string(4 * 1024 * 1024 + 1, 'x'), "rpc error: code = ResourceExhausted desc = "},
      // Text that is not UTF-8 does not decode as a proto3 string (the library writes a
      // line about it on standard error on both sides).
      {"caf\xe9", "rpc error: code = Internal desc = "},
  };
  for (const auto& c : cases) {
    ClassifyResp reply;
    reply.add_classify()->set_name(c.name);
    auto server = StartDemo({}, reply);
    auto client = Dial(Endpoints({server->Address()}));
    const std::string text = ErrorText(CallWithCallback(*client.vantor));
    // rfind with position 0 tests for a prefix. The description after it is the library's wording,
    // so it is not pinned down.
    EXPECT_EQ(text.rfind(c.want_prefix, 0), 0u) << text;
  }
}

TEST(VantorClientTest, DeadlinesAndCancellationEndTheCallWithContextTexts) {
  DemoOptions slow;
  // Every upper bound of 1500 ms below rests on this delay: a call that ends sooner cannot have
  // waited for the service's answer.
  slow.delay = 2s;
  auto server = StartDemo(slow);
  const std::string deadline_text = "rpc error: code = DeadlineExceeded desc = context deadline exceeded";
  const std::string canceled_text = "rpc error: code = Canceled desc = context canceled";

  // The client's own Timeout.
  auto settings = Endpoints({server->Address()});
  settings.Timeout = 100;
  auto timed = Dial(settings);
  auto started = SteadyClock::now();
  EXPECT_EQ(ErrorText(CallWithCallback(*timed.vantor)), deadline_text);
  EXPECT_LT(SteadyClock::now() - started, 1500ms);

  // The caller's deadline, with Timeout 0.
  settings.Timeout = 0;
  auto untimed = Dial(settings);
  started = SteadyClock::now();
  EXPECT_EQ(
      ErrorText(CallAwaiting(*untimed.vantor, Context().WithDeadline(SteadyClock::now() + 100ms)).result),
      deadline_text);
  EXPECT_LT(SteadyClock::now() - started, 1500ms);

  // A deadline that passed before the call: nothing is sent.
  const auto calls_before = server->Service().Calls();
  EXPECT_EQ(ErrorText(CallWithCallback(*untimed.vantor, Context().WithDeadline(SteadyClock::now() - 1ms))),
            deadline_text);
  EXPECT_EQ(server->Service().Calls(), calls_before);

  // The caller's context is cancelled while the call is in flight.
  Context cancellable = Context().WithCancel();
  // The thread holds its own handle to the scope, so it can cancel while this thread is blocked
  // waiting for the outcome.
  std::thread canceller([scope = cancellable.Scope()] {
    std::this_thread::sleep_for(100ms);
    scope->Cancel(ContextError::kCanceled);
  });
  started = SteadyClock::now();
  EXPECT_EQ(ErrorText(CallWithCallback(*untimed.vantor, cancellable)), canceled_text);
  EXPECT_LT(SteadyClock::now() - started, 1500ms);
  canceller.join();

  // A scope ended by a deadline further up reads as a deadline.
  Context timed_out = Context().WithCancel();
  // The cause passed to Cancel decides the text, so this reads as a deadline although the context
  // never had one. It is cancelled before the call starts.
  timed_out.Scope()->Cancel(ContextError::kDeadlineExceeded);
  EXPECT_EQ(ErrorText(CallWithCallback(*untimed.vantor, timed_out)), deadline_text);

  // The awaiting coroutine's cancellation slot.
  asio::io_context io;
  asio::cancellation_signal signal;
  asio::steady_timer timer(io, 100ms);
  // The timer fires on the same loop that runs the coroutine. That matters because a cancellation
  // signal has no locking of its own and must not be emitted while another thread uses its slot.
  timer.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
  // Binding the slot to the completion token ties the signal to the whole coroutine, and co_spawn
  // passes it on to the operation being awaited. The cancelled call still returns an error result,
  // so get() below has a value to read.
  auto future = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::optional<ClassifyResult>> {
        co_return co_await untimed.vantor->GetBaseGoodsStandClassify(Context(), Request());
      },
      asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  started = SteadyClock::now();
  io.run();
  EXPECT_EQ(ErrorText(*future.get()), canceled_text);
  EXPECT_LT(SteadyClock::now() - started, 1500ms);
}

TEST(VantorClientTest, AuthenticationMetadataOnlyWithAppAndToken) {
  auto server = StartDemo();
  // The two half-filled rows must send neither key, so the value that is set stays at home as
  // well.
  const struct {
    const char* app;
    const char* token;
    bool sent;
  } cases[] = {{"gateway", "s3cret", true}, {"gateway", "", false}, {"", "s3cret", false}, {"", "", false}};
  for (const auto& c : cases) {
    auto settings = Endpoints({server->Address()});
    settings.App = c.app;
    settings.Token = c.token;
    auto client = Dial(settings);
    ASSERT_TRUE(CallWithCallback(*client.vantor).ok());
    const auto seen = server->Service().LastCall().metadata;
    EXPECT_EQ(seen.count("app"), c.sent ? 1u : 0u) << c.app << "/" << c.token;
    EXPECT_EQ(seen.count("token"), c.sent ? 1u : 0u) << c.app << "/" << c.token;
    if (c.sent) {
      EXPECT_EQ(seen.find("app")->second, c.app);
      EXPECT_EQ(seen.find("token")->second, c.token);
    }
  }
}

// Hooks that record what the tracing and metrics stages hand them.
class RecordingHooks final : public rpcclient::ClientTracer, public rpcclient::ClientMetrics {
 public:
  // End adds one entry to each of two lists, so the same index in `ended` and `reply_sizes` means
  // the same call.
  struct Span final : rpcclient::ClientSpan {
    RecordingHooks* hooks;
    void End(const rpcclient::CallStatus& status, std::size_t reply_size) noexcept override {
      hooks->ended.push_back(status.code());
      hooks->reply_sizes.push_back(reply_size);
    }
  };
  // Replaces the caller's context with one that carries a traceparent; the header reaches the
  // backend only because `ctx` is a reference. The hooks own the span and return a bare pointer to
  // it, so they must outlive the call. Method and target are copied, since a view need not last
  // beyond this function.
  rpcclient::ClientSpan* StartSpan(Context& ctx, std::string_view method, std::string_view target,
                                   const google::protobuf::Message&) override {
    started.emplace_back(method);
    targets.emplace_back(target);
    ctx = ctx.WithMetadata("traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
    auto span = std::make_unique<Span>();
    span->hooks = this;
    spans.push_back(std::move(span));
    return spans.back().get();
  }
  struct Method final : rpcclient::ClientMetrics::Method {
    RecordingHooks* hooks = nullptr;
    std::string name;
    void Observe(std::chrono::nanoseconds, int code) override { hooks->observed.emplace_back(name, code); }
  };
  bool Enabled() const noexcept override { return true; }
  // The client may keep the returned reference and report later calls through it, so the object
  // has to stay at its address.
  Method& ForMethod(std::string_view method) override {
    Method& series = methods.emplace_back();
    series.hooks = this;
    series.name = std::string(method);
    return series;
  }
  // A deque leaves its elements in place when more are added at the end; a vector would move them
  // and break the references handed out by ForMethod. None of these containers has a lock, so
  // tests make one call at a time and read the records after it has ended.
  std::deque<Method> methods;
  std::vector<std::unique_ptr<Span>> spans;
  std::vector<std::string> started;
  std::vector<std::string> targets;
  std::vector<int> ended;
  std::vector<std::size_t> reply_sizes;
  std::vector<std::pair<std::string, int>> observed;
};

TEST(VantorClientTest, BreakerOpensOnBackendFailuresAndClosesAfterTheWindow) {
  DemoOptions failing;
  failing.fail_code = 14;  // Unavailable counts as a failure
  failing.fail_rate = 1;
  auto server = StartDemo(failing);
  ManualClock clock;
  // The fixed seed makes the breaker's random choices repeatable, and the manual clock keeps the
  // failures from ageing out however slowly the loop below runs.
  breaker::Registry breakers({.clock = &clock, .seed = 11});
  LogCapture log;
  RecordingHooks metrics;
  RpcClient::Options options;
  options.breakers = &breakers;
  options.log = log.Facility();
  options.metrics = &metrics;
  auto c = Dial(Endpoints({server->Address()}), options);

  // Each call either reaches the backend and fails there or is turned away by the breaker; only
  // the error text tells the two apart.
  int rejected = 0;
  for (int i = 0; i < 60; ++i)
    if (ErrorText(CallWithCallback(*c.vantor)) == "circuit breaker is open") ++rejected;
  EXPECT_GT(rejected, 20);
  // A rejection carries no status: the metrics count it with code 2.
  EXPECT_EQ(std::count_if(metrics.observed.begin(), metrics.observed.end(),
                          [](const auto& o) { return o.second == 2; }),
            rejected);
  // A rejected call must never be sent: 35 rejections out of 60 would leave exactly 25 calls at
  // the backend.
  EXPECT_EQ(server->Service().Calls(), 60 - rejected);
  // Rejections are logged like other failures. The quotes around the appid are escaped because the
  // request text is itself inside a JSON string.
  EXPECT_NE(
      log.Out().find("\"content\":\"fail - direct:/" + server->Address() +
                     "/Vantor/GetBaseGoodsStandClassify - appid:\\\"10000\\\" - circuit breaker is open\""),
      std::string::npos)
      << log.Out();

  // Ten seconds later the failures have aged out: every call reaches the backend again.
  clock.Advance(10s);
  // The breaker does not need a success first: the next five calls fail as well, and all of them
  // must still get through.
  const auto calls = server->Service().Calls();
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(ErrorText(CallWithCallback(*c.vantor)),
              "rpc error: code = Unavailable desc = injected failure");
  EXPECT_EQ(server->Service().Calls(), calls + 5);
}

TEST(VantorClientTest, OtherCodesDoNotOpenTheBreaker) {
  DemoOptions failing;
  failing.fail_code = 5;  // NotFound is the backend's answer, not its failure
  failing.fail_rate = 1;
  auto server = StartDemo(failing);
  breaker::Registry breakers({.seed = 5});
  RpcClient::Options options;
  options.breakers = &breakers;
  auto c = Dial(Endpoints({server->Address()}), options);
  // With code 14 the test above has more than 20 of 60 calls rejected. Here all 40 must get the
  // backend's own answer, and the call count confirms that none was held back.
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(ErrorText(CallWithCallback(*c.vantor)), "rpc error: code = NotFound desc = injected failure");
  EXPECT_EQ(server->Service().Calls(), 40);
}

// Runs `count` calls with `parallel` in flight at a time, all awaited on one loop.
int RunConcurrently(Vantor& vantor, int count, int parallel) {
  asio::io_context io;
  // Plain integers are enough, since every coroutine runs on the one thread inside io.run().
  int ok = 0;
  int started = 0;
  // Each call that ends starts the next. With a count of 600 and 16 in parallel, 16 start at once
  // and then one for every finish until 600 have started. A std::function is used because a lambda
  // cannot name itself. The references it captures stay valid because run() returns only after the
  // last coroutine.
  std::function<void()> launch;
  launch = [&] {
    if (started >= count) return;
    ++started;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          ClassifyResult result = co_await vantor.GetBaseGoodsStandClassify(Context(), Request());
          if (result.ok()) ++ok;
          launch();
        },
        asio::detached);
  };
  for (int i = 0; i < parallel; ++i) launch();
  io.run();
  return ok;
}

// For states the client reaches on its own threads. The condition is checked before the time, so
// one that already holds succeeds even with a limit of zero. It runs on the calling thread.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  const auto end = SteadyClock::now() + limit;
  while (!condition()) {
    if (SteadyClock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(VantorClientTest, BalancerSpreadsLoadAndAvoidsAStoppedBackend) {
  auto first = StartDemo();
  auto second = StartDemo();
  auto c = Dial(Endpoints({first->Address(), second->Address()}));
  // Without this wait the first calls could all go to whichever backend connected first and
  // distort the split.
  ASSERT_TRUE(WaitFor([&] { return c.client().Conn().Pool().ReadyAddresses().size() == 2; }));

  EXPECT_EQ(RunConcurrently(*c.vantor, 600, 16), 600);
  const auto a = first->Service().Calls();
  const auto b = second->Service().Calls();
  EXPECT_EQ(a + b, 600);
  // A tenth of the calls is a loose bound: it shows that neither backend is starved, without
  // demanding an even split that would vary from run to run.
  EXPECT_GT(a, 60) << a << "/" << b;
  EXPECT_GT(b, 60) << a << "/" << b;

  const std::string survivor = first->Address();
  second.reset();
  // Until the pool has noticed the closed connection, a call could still be given to the stopped
  // backend and fail. After that all 200 must succeed.
  ASSERT_TRUE(WaitFor(
      [&] { return c.client().Conn().Pool().ReadyAddresses() == std::vector<std::string>{survivor}; }));
  EXPECT_EQ(RunConcurrently(*c.vantor, 200, 8), 200);
  EXPECT_EQ(first->Service().Calls(), a + 200);
}

TEST(VantorClientTest, AddressListsAreCappedAndEmptyListsRefused) {
  auto settings = Endpoints({});
  // Nothing has to listen on these ports. The client does not block on dialling, so Dial returns
  // at once and only the length of the list matters.
  for (int i = 0; i < 40; ++i) settings.Endpoints.push_back("127.0.0.1:" + std::to_string(20000 + i));
  settings.NonBlock = true;
  auto c = Dial(settings);
  EXPECT_EQ(c.client().Conn().Pool().Addresses().size(), 32u);

  auto server = StartDemo();
  auto one = Dial(Endpoints({server->Address()}));
  // The refusal is not a no-op: the error comes back, yet the old list is dropped too, so the next
  // call has no address and fails with Unavailable.
  Error refused = one.client().Conn().Pool().UpdateAddresses({});
  EXPECT_EQ(refused.message(), "empty address list");
  EXPECT_TRUE(one.client().Conn().Pool().Addresses().empty());
  EXPECT_EQ(ErrorText(CallWithCallback(*one.vantor)),
            "rpc error: code = Unavailable desc = no backend address available");
  // An Error converts to true when it holds one, so ASSERT_FALSE means the update was accepted.
  // The same pool must recover from the empty list without a new client.
  ASSERT_FALSE(one.client().Conn().Pool().UpdateAddresses({server->Address()}));
  ASSERT_TRUE(WaitFor([&] { return !one.client().Conn().Pool().ReadyAddresses().empty(); }));
  EXPECT_TRUE(CallWithCallback(*one.vantor).ok());
}

TEST(VantorClientTest, NonBlockingClientFailsFastWhileEveryConnectionFails) {
  // The port was free a moment ago and nobody listens on it, so connection attempts are refused
  // instead of hanging.
  const std::string address = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  auto settings = Endpoints({address});
  settings.NonBlock = true;
  const auto started = SteadyClock::now();
  auto c = Dial(settings);
  EXPECT_LT(SteadyClock::now() - started, 500ms);

  // The first call waits while the connection is attempted, then fails with it.
  const std::string text = ErrorText(CallWithCallback(*c.vantor));
  EXPECT_EQ(text.rfind("rpc error: code = Unavailable desc = ", 0), 0u) << text;
  // By now the connection is known to be failing. The 500 ms bound is well under the 2000 ms
  // Timeout from Endpoints, so the call cannot simply have waited for its deadline.
  const auto again = SteadyClock::now();
  EXPECT_EQ(ErrorText(CallWithCallback(*c.vantor)).rfind("rpc error: code = Unavailable desc = ", 0), 0u);
  EXPECT_LT(SteadyClock::now() - again, 500ms);
}

// A listener that accepts connections and never answers: a channel to it never becomes
// ready.
class SilentListener {
 public:
  // There is no accept() call: the kernel completes the TCP handshake for connections in the
  // backlog. The client therefore connects, but the HTTP/2 settings it needs from the server never
  // arrive.
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    // The port was left at 0 for the system to choose, so it has to be read back. It is stored in
    // network byte order, hence ntohs.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  ~SilentListener() { ::close(fd_); }
  const std::string& Address() const { return address_; }

 private:
  int fd_;
  std::string address_;
};

TEST(VantorClientTest, CallsWaitForAReadyConnectionUntilTheirDeadline) {
  SilentListener silent;
  auto settings = Endpoints({silent.Address()});
  settings.NonBlock = true;
  settings.Timeout = 300;
  auto c = Dial(settings);
  auto started = SteadyClock::now();
  EXPECT_EQ(ErrorText(CallWithCallback(*c.vantor)),
            "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  // The lower bound shows that the call waited for a connection; failing fast would have ended it
  // sooner.
  EXPECT_GE(SteadyClock::now() - started, 300ms);
  EXPECT_LT(SteadyClock::now() - started, 1500ms);
  EXPECT_TRUE(c.client().Conn().Pool().ReadyAddresses().empty());

  // A call that waits goes to the first connection that becomes ready.
  auto server = StartDemo();
  // Long enough that the deadline cannot end the waiting call before the list has been changed.
  settings.Timeout = 10000;
  auto waiting = Dial(settings);
  auto done = std::make_shared<std::promise<ClassifyResult>>();
  auto outcome = done->get_future();
  waiting.vantor->GetBaseGoodsStandClassify(
      Context(), Request(), [done](ClassifyResult result) { done->set_value(std::move(result)); });
  // The call must be queued before the working address is added; otherwise it might just find a
  // ready connection and prove nothing about waiting.
  ASSERT_TRUE(WaitFor([&] { return waiting.client().Conn().Pool().WaitingCalls() == 1; }, 10s));
  // The silent address stays in the list, so the queued call succeeds only if it goes to the
  // connection that is ready and not to the first one listed.
  ASSERT_FALSE(waiting.client().Conn().Pool().UpdateAddresses({silent.Address(), server->Address()}));
  ASSERT_EQ(outcome.wait_for(kOutcomeLimit), std::future_status::ready);
  ClassifyResult result = outcome.get();
  EXPECT_TRUE(result.ok()) << ErrorText(result);
  EXPECT_EQ(server->Service().Calls(), 1);
}

TEST(VantorClientTest, BlockingDialFailsAfterThreeSecondsWithTheDialMessage) {
  const std::string address = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  const auto started = SteadyClock::now();
  // Build is called directly because Dial would count the expected failure as an error. NonBlock
  // is left unset, so Build waits for a connection.
  auto built = RpcClient::Build(Endpoints({address}));
  const auto took = SteadyClock::now() - started;
  ASSERT_FALSE(built.ok());
  // Dial messages carry the target as given, with three slashes. The call names in log lines are
  // cleaned like a path and read "direct:/" instead.
  EXPECT_EQ(built.error().message(), "rpc dial: direct:///" + address +
                                         ", error: context deadline exceeded, make sure rpc service \"" +
                                         address + "\" is already started");
  // The wait has its own limit: the 2000 ms Timeout of the settings applies to calls, or this
  // would end a second earlier.
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 4s);
}

TEST(VantorClientTest, TargetsOfOtherSchemesUseTheLibrarysResolution) {
  auto server = StartDemo();
  const std::string address = server->Address();
  const struct {
    std::string target;
    std::string call_name;  // the target and the method's path, joined and cleaned
  } cases[] = {
      {address, address + "/Vantor/GetBaseGoodsStandClassify"},
      {"dns:///" + address, "dns:/" + address + "/Vantor/GetBaseGoodsStandClassify"},
      {"ipv4:" + address, "ipv4:" + address + "/Vantor/GetBaseGoodsStandClassify"},
  };
  for (const auto& c : cases) {
    RpcClientSettings settings;
    settings.Target = c.target;
    auto client = Dial(settings);
    EXPECT_TRUE(CallWithCallback(*client.vantor).ok()) << c.target;
    EXPECT_EQ(client.client().Conn().CallName(kGetBaseGoodsStandClassifyMethod), c.call_name);
  }
}

TEST(VantorClientTest, DiscoveryTargetsNeedTheirResolver) {
  RpcClientSettings settings;
  settings.Target = "k8s://ns/vantor:8080";
  auto built = RpcClient::Build(settings);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(
      built.error().message(),
      "rpc dial: k8s://ns/vantor:8080, error: failed to build resolver: no resolver is registered for scheme "
      "\"k8s\", make sure rpc service \"k8s://ns/vantor:8080\" is already started");

  // A resolver in the client's table takes the target and pushes its list.
  auto server = StartDemo();
  // Does nothing after the first list has been pushed; it exists because the factory must return a
  // resolver.
  struct Fixed final : rpcclient::Resolver {};
  std::string seen_endpoint;
  rpcclient::ResolverTable resolvers;
  RpcClient::Options options;
  options.resolvers = &resolvers;
  resolvers.Add("etcd",
                [&](const rpcclient::ParsedTarget& target,
                    rpcclient::AddressSink& sink) -> Result<std::unique_ptr<rpcclient::Resolver>> {
                  seen_endpoint = target.endpoint;
                  // Pushing the list before returning gives the blocking dial an address to
                  // connect to. An error from the sink is passed on and so fails the build.
                  if (Error err = sink.UpdateAddresses({server->Address()})) return err;
                  return std::unique_ptr<rpcclient::Resolver>(std::make_unique<Fixed>());
                });
  settings.Target = "etcd://127.0.0.1:2379/vantor.rpc";
  auto c = Dial(settings, options);
  EXPECT_EQ(seen_endpoint, "vantor.rpc");
  EXPECT_TRUE(CallWithCallback(*c.vantor).ok());

  // Adding the scheme a second time replaces the first factory; if that one were still used, the
  // build below would succeed.
  resolvers.Add("etcd",
                [](const rpcclient::ParsedTarget&, rpcclient::AddressSink&)
                    -> Result<std::unique_ptr<rpcclient::Resolver>> { return Error("etcd unreachable"); });
  built = RpcClient::Build(settings, options);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(
      built.error().message(),
      "rpc dial: etcd://127.0.0.1:2379/vantor.rpc, error: failed to build resolver: etcd unreachable, make "
      "sure rpc service \"etcd://127.0.0.1:2379/vantor.rpc\" is already started");
}

TEST(VantorClientTest, CallLogWritesFailuresAtInfoAndSlowSuccessesAtSlow) {
  DemoOptions slow;
  slow.delay = 600ms;
  auto slow_server = StartDemo(slow);
  auto fast_server = StartDemo();
  LogCapture log;
  RpcClient::Options options;
  options.log = log.Facility();
  breaker::Registry breakers;
  options.breakers = &breakers;

  auto fast = Dial(Endpoints({fast_server->Address()}), options);
  ASSERT_TRUE(CallWithCallback(*fast.vantor).ok());
  // A quick success leaves no entry in either file, so whatever appears later comes from the calls
  // that follow.
  EXPECT_EQ(log.Out(), "");
  EXPECT_EQ(log.Err(), "");

  auto slow_client = Dial(Endpoints({slow_server->Address()}), options);
  ASSERT_TRUE(CallWithCallback(*slow_client.vantor, Context(), Request("7")).ok());
  const std::string slow_line = log.Err();
  EXPECT_NE(slow_line.find("\"level\":\"slow\""), std::string::npos) << slow_line;
  // Only the beginning of the reply text is compared, which is enough to show that the request and
  // then the reply follow the call's name.
  EXPECT_NE(slow_line.find("\"content\":\"[RPC] ok - slowcall - direct:/" + slow_server->Address() +
                           "/Vantor/GetBaseGoodsStandClassify - appid:\\\"7\\\" - error_msg:\\\"success\\\" "
                           "classify:{good:{good:{id:10010101"),
            std::string::npos)
      << slow_line;
  // The call took the service's 600 ms at least, however long beyond that on a busy
  // machine: "duration":"<milliseconds>ms".
  const std::size_t duration_at = slow_line.find("\"duration\":\"");
  ASSERT_NE(duration_at, std::string::npos) << slow_line;
  // 12 is the length of the searched text "duration":" with its quotes and colon, so the value
  // starts there and runs to the next quote.
  const std::string duration =
      slow_line.substr(duration_at + 12, slow_line.find('"', duration_at + 12) - duration_at - 12);
  EXPECT_TRUE(duration.ends_with("ms")) << duration;
  // stod stops at the first character that is not part of the number, so the "ms" ending does no
  // harm.
  EXPECT_GE(std::stod(duration), 600.0) << duration;

  auto settings = Endpoints({slow_server->Address()});
  // The service takes 600 ms, so a limit of 50 ms ends the call as a deadline failure.
  settings.Timeout = 50;
  auto timed = Dial(settings, options);
  EXPECT_FALSE(CallWithCallback(*timed.vantor).ok());
  const std::string fail_line = log.Out();
  EXPECT_NE(fail_line.find("\"level\":\"info\""), std::string::npos) << fail_line;
  EXPECT_NE(fail_line.find("\"content\":\"fail - direct:/" + slow_server->Address() +
                           "/Vantor/GetBaseGoodsStandClassify - appid:\\\"10000\\\" - rpc error: code = "
                           "DeadlineExceeded desc = context deadline exceeded\""),
            std::string::npos)
      << fail_line;
  // Out() returns everything since the capture began, so a count of one also shows that the fast
  // call and the slow success wrote nothing to standard output.
  EXPECT_EQ(std::count(fail_line.begin(), fail_line.end(), '\n'), 1);
}

TEST(VantorClientTest, BalancerWritesItsStatLineOncePerMinute) {
  auto server = StartDemo();
  LogCapture log;
  ManualClock clock;
  RpcClient::Options options;
  options.log = log.Facility();
  options.pool.clock = &clock;
  auto c = Dial(Endpoints({server->Address()}), options);
  // The clock has not moved, so these calls are counted but no line is due yet.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(CallWithCallback(*c.vantor).ok());
  EXPECT_EQ(log.Out(), "");

  clock.Advance(1min);
  // The line is expected straight after this call. Its figure of 4 requests covers the three made
  // before the minute passed and this one.
  ASSERT_TRUE(CallWithCallback(*c.vantor).ok());
  // The fake clock stands still during calls, so no latency is measured: the load shows
  // as the figure for "nothing measured".
  const std::string want =
      "\"level\":\"stat\",\"content\":\"p2c - conn: " + server->Address() + ", load: 2147483647, reqs: 4\"";
  EXPECT_NE(log.Out().find(want), std::string::npos) << log.Out();

  // A fifth call in the new minute must not write again, so the whole output still holds a single
  // line.
  ASSERT_TRUE(CallWithCallback(*c.vantor).ok());
  const std::string lines = log.Out();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
}

TEST(VantorClientTest, TracingAndMetricsHooksSeeEveryCall) {
  auto server = StartDemo();
  RecordingHooks hooks;
  RpcClient::Options options;
  options.tracer = &hooks;
  options.metrics = &hooks;
  auto c = Dial(Endpoints({server->Address()}), options);
  EXPECT_TRUE(CallWithCallback(*c.vantor).ok());
  EXPECT_EQ(server->Service().LastCall().metadata.count("traceparent"), 1u);
  // The deadline has passed before the call starts, so nothing is sent, yet the call must still
  // open and end a span and be measured.
  EXPECT_FALSE(CallWithCallback(*c.vantor, Context().WithDeadline(SteadyClock::now())).ok());

  // A client without them has neither stage.
  auto plain = Dial(Endpoints({server->Address()}));
  EXPECT_TRUE(CallWithCallback(*plain.vantor).ok());
  // The expired call never reached the service, so its last call is the one from the client
  // without hooks.
  EXPECT_EQ(server->Service().LastCall().metadata.count("traceparent"), 0u);

  EXPECT_EQ(hooks.started, (std::vector<std::string>{std::string(kGetBaseGoodsStandClassifyMethod),
                                                     std::string(kGetBaseGoodsStandClassifyMethod)}));
  EXPECT_EQ(hooks.targets[0], "direct:///" + server->Address());
  // One entry per call: 0 for the success and 4, DeadlineExceeded, for the call that was never
  // sent.
  EXPECT_EQ(hooks.ended, (std::vector<int>{0, 4}));
  EXPECT_EQ(hooks.reply_sizes[0], demo::SampleTree().ByteSizeLong()) << "the reply's encoded size";
  EXPECT_EQ(hooks.reply_sizes[1], 0u) << "no reply";
  ASSERT_EQ(hooks.observed.size(), 2u);
  EXPECT_EQ(hooks.observed[1], std::make_pair(std::string(kGetBaseGoodsStandClassifyMethod), 4));
}

// The backend call metrics as the gateway records them: nothing while metrics are off,
// then every call by method and code, a breaker rejection under code 2.
TEST(VantorClientTest, CallMetricsByMethodAndCode) {
  DemoOptions failing;
  failing.fail_code = 14;
  failing.fail_rate = 1;
  auto healthy = StartDemo();
  auto broken = StartDemo(failing);
  ManualClock clock;
  breaker::Registry breakers({.clock = &clock, .seed = 5});
  metrics::ServiceMetrics metrics;
  metrics::RpcClientMetrics rpc_metrics(metrics);
  RpcClient::Options options;
  options.breakers = &breakers;
  options.metrics = &rpc_metrics;
  auto good = Dial(Endpoints({healthy->Address()}), options);
  auto bad = Dial(Endpoints({broken->Address()}), options);

  // Made before Enable(), so it must be missing from every figure below.
  EXPECT_TRUE(CallWithCallback(*good.vantor).ok());
  metrics.Enable();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(CallWithCallback(*good.vantor).ok());
  EXPECT_FALSE(CallWithCallback(*good.vantor, Context().WithDeadline(SteadyClock::now())).ok());
  int rejected = 0;
  for (int i = 0; i < 60; ++i)
    if (ErrorText(CallWithCallback(*bad.vantor)) == "circuit breaker is open") ++rejected;

  std::map<std::string, double> by_code;
  std::uint64_t observed = 0;
  for (const auto& family : metrics.DefaultRegistry().Gather()) {
    for (const auto& sample : family.metrics) {
      // The checks index the labels, so their order matters: the code comes first and the method
      // second.
      if (family.name == "rpc_client_requests_code_total") {
        ASSERT_EQ(sample.labels[1].name, "method");
        EXPECT_EQ(sample.labels[1].value, kGetBaseGoodsStandClassifyMethod);
        by_code[sample.labels[0].value] += sample.value;
      } else if (family.name == "rpc_client_requests_duration_ms") {
        observed += sample.count;
      }
    }
  }
  ASSERT_GT(rejected, 0);
  // Every call ends up under one code: 3 successes, 1 expired deadline, and the 60 calls to the
  // broken backend split between 2 and 14. With 40 rejections, 20 would be under 14. The durations
  // therefore count 3 + 1 + 60 = 64.
  EXPECT_EQ(by_code,
            (std::map<std::string, double>{{"0", 3}, {"2", rejected}, {"4", 1}, {"14", 60 - rejected}}));
  EXPECT_EQ(observed, 64u) << "the call made while metrics were off is not counted";
}

}  // namespace
}  // namespace vantor::rpc
