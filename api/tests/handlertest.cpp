// The endpoint in-process: its handler and logic in front of a Vantor service that the
// test plays.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/internal/handler/getbasegoodsstandclassifyhandler.h"
#include "lib/httpserver/tests/stagetestsupport.h"
#include "rpc/vantor/tests/largetree.h"

namespace vantor::handler {
namespace {

using httpserver::stagetest::CaptureLogs;
using httpserver::stagetest::LinesWith;
using httpserver::stagetest::MakeRequest;
using httpserver::stagetest::RecordingReply;
using httpserver::stagetest::RequestParts;
using httpserver::stagetest::RunToEnd;

// Answers every call with `result` and notes the application each call asked for.
class FakeVantor final : public rpc::Vantor {
 public:
  explicit FakeVantor(rpc::ClassifyResult result) : result_(std::move(result)) {}

  asio::awaitable<rpc::ClassifyResult> GetBaseGoodsStandClassify(Context, ClassifyReq request) override {
    appids.push_back(request.appid());
    co_return result_;
  }
  void GetBaseGoodsStandClassify(Context, ClassifyReq request, rpc::ClassifyCallback done) override {
    appids.push_back(request.appid());
    done(result_);
  }

  std::vector<std::string> appids;

 private:
  rpc::ClassifyResult result_;
};

ClassifyResp OneClass() {
  ClassifyResp reply;
  reply.set_error_msg("success");
  Classify* nuts = reply.add_classify();
  nuts->set_id(10);
  nuts->set_name("nuts & seeds");
  nuts->set_pid(1);
  return reply;
}

struct Served {
  RecordingReply reply;
  std::string logs;
};

Served Serve(rpc::Vantor& vantor, std::vector<std::pair<std::string, std::string>> headers) {
  svc::ServiceContext svc_ctx;
  svc_ctx.VantorRpc = &vantor;
  httpserver::Handler handler = GetBaseGoodsStandClassifyHandler(svc_ctx);
  httpserver::Request request = MakeRequest(RequestParts::WithHeaders(std::move(headers)));
  Served served;
  served.logs = CaptureLogs([&] { RunToEnd(handler, served.reply, request); });
  return served;
}

TEST(GetBaseGoodsStandClassifyHandler, RepliesWithTheServicesTreeInTheEnvelope) {
  FakeVantor vantor{OneClass()};
  Served with_app = Serve(vantor, {{"appid", "20001"}});
  Served without = Serve(vantor, {});
  EXPECT_EQ(vantor.appids, (std::vector<std::string>{"20001", "10000"}))
      << "the header in any case, else 10000";
  for (const Served* served : {&with_app, &without}) {
    EXPECT_EQ(served->reply.status, 200);
    EXPECT_EQ(served->reply.header.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(served->reply.body,
              R"({"error_code":1,"error_msg":"","data":{"error_msg":"success","classify":[)"
              R"({"id":10,"name":"nuts \u0026 seeds","pid":1}]}})");
    EXPECT_EQ(served->logs, "");
  }
}

// The body is sized from the tree and handed over whole; its bytes are those of a plain
// rendering, for trees from one node to thousands, one after another on one thread (so
// later replies reuse the buffers and trees of earlier ones).
TEST(GetBaseGoodsStandClassifyHandler, LargeTreesGiveExactEnvelopes) {
  for (const std::size_t nodes : {20000, 1, 3000, 20000}) {
    SCOPED_TRACE(nodes);
    const ClassifyResp tree = testtree::Generate(nodes, 7);
    FakeVantor vantor{tree};
    Served served = Serve(vantor, {});
    EXPECT_EQ(served.reply.status, 200);
    EXPECT_TRUE(served.reply.body == testtree::ReferenceEnvelope(tree));
    EXPECT_EQ(served.logs, "");
  }
}

TEST(GetBaseGoodsStandClassifyHandler, FailuresAreTextRepliesAndAFailedCallIsLogged) {
  FakeVantor down{Error("rpc error: code = Unavailable desc = down")};
  Served failed = Serve(down, {});
  EXPECT_EQ(failed.reply.status, 400);
  EXPECT_EQ(failed.reply.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(failed.reply.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(failed.reply.body, "rpc error: code = Unavailable desc = down\n");
  auto lines = LinesWith(failed.logs, "\terror\t");
  ASSERT_EQ(lines.size(), 1u) << failed.logs;
  EXPECT_NE(lines[0].find("getbasegoodsstandclassifylogic.cpp:"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" &{AppId:10000}rpc error: code = Unavailable desc = down")) << lines[0];

  // A request that does not parse never reaches the service.
  FakeVantor untouched{OneClass()};
  Served twice = Serve(untouched, {{"appId", "1"}, {"appId", "2"}});
  EXPECT_EQ(twice.reply.status, 400);
  EXPECT_EQ(twice.reply.body, "error: the value in map is not string, but slice\n");
  EXPECT_TRUE(untouched.appids.empty());
}

}  // namespace
}  // namespace vantor::handler
