/*
 * Checks which handler a router picks for a method and path, which variables it binds, and what it
 * answers when nothing fits. Handlers made by Named write their own pattern and variables into the
 * body, so the body text tells which route ran. Serve builds a request, runs the router's
 * coroutine to its end on a private event loop, and returns what the recording writer caught.
 * Tests register routes first and then compare these results, without a socket or a real
 * connection.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "lib/httpserver/router.h"

namespace vantor::httpserver {
namespace {

// A reply writer that records what a handler did.
class RecordingWriter final : public ReplyWriter {
 public:
  HeaderMap& Header() override { return header_; }
  // A body written before any status implies 200, so a handler that only writes still leaves a
  // status to check. Each write reports full success, so handlers here never see a failed one.
  asio::awaitable<IoResult> Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
    co_return IoResult{data.size(), Error()};
  }
  // 0 means that no status has been set yet; both ways of setting one test for it, so the first
  // status wins.
  int status_ = 0;
  HeaderMap header_;
  std::string body_;

 protected:
  void DoWriteHeader(int status, std::source_location) override {
    if (status_ == 0) status_ = status;
  }
};

// A handler that answers with its own name and the bound variables.
Handler Named(std::string name) {
  // The coroutine reads name through the closure, not from its own frame, so the closure must
  // outlive the awaitable it returns.
  return [name](ReplyWriter& reply, Request& request) -> asio::awaitable<void> {
    std::string text = name;
    for (const auto& [key, value] : request.Vars()) text += " " + key + "=" + value;
    co_await reply.Write(text);
  };
}

struct Served {
  int status;
  std::string body;
  std::string allow;
};

// The body source is null, which suits handlers that never read the request body.
Served Serve(const Router& router, std::string method, std::string path) {
  auto head = std::make_shared<RequestHead>();
  head->method = std::move(method);
  head->path = std::move(path);
  Request request(head, nullptr, Context());
  RecordingWriter writer;
  asio::io_context loop;
  auto done = asio::co_spawn(loop, router.Serve(writer, request), asio::use_future);
  loop.run();
  // The loop has run out of work by now, so this does not block; it rethrows whatever the handler
  // or router threw.
  done.get();
  return Served{writer.status_, writer.body_, std::string(writer.header_.Get("Allow"))};
}

TEST(Router, RegistrationErrors) {
  struct Case {
    std::string method, path, error;
  };
  // All rows share one router, so their order counts: a duplicate is one only because of an
  // earlier row. Paths are compared in cleaned form, where "//a/./x/.." becomes "/a". "/u/:id" and
  // "/u/:name" may stand side by side, as the variable's name is part of the pattern.
  const Case cases[] = {
      {"GET", "/a", ""},
      {"POST", "/a", ""},
      {"get", "/b", "not a valid http method"},
      {"CONNECT", "/b", "not a valid http method"},
      {"GET", "b", "path must begin with '/'"},
      {"GET", "", "path must begin with '/'"},
      {"GET", "/a/", "duplicated item for /a"},
      {"GET", "//a/./x/..", "duplicated item for /a"},
      {"GET", "/", ""},
      {"GET", "/./", "duplicated item for /"},
      {"GET", "/u/:id", ""},
      {"GET", "/u/:name", ""},
      {"GET", "/u/:id/", "duplicated item for /u/:id"},
  };
  Router router;
  for (const Case& c : cases) {
    Error e = router.Register(c.method, c.path, Named(c.path));
    EXPECT_EQ(e.message(), c.error) << c.method << " " << c.path;
    EXPECT_EQ(bool(e), !c.error.empty()) << c.method << " " << c.path;
  }
}

TEST(Router, MatchesLiteralsBeforeVariablesAndBacksUp) {
  Router router;
  // "/a/:id" goes in before "/a/b", so a literal's preference cannot come from registration order.
  for (const char* path : {"/a/:id", "/a/b", "/a/:x/c", "/a/b/d", "/", "/v/getClassify", "/k/:p/:q"})
    ASSERT_FALSE(router.Register("POST", path, Named(path)));

  struct Case {
    std::string path, body;
  };
  // For "/k/1" the walk ends at a node that has children but no handler of its own, which counts
  // as not found.
  const Case cases[] = {
      {"/a/b", "/a/b"},
      {"/a/c", "/a/:id id=c"},
      {"/a/b/c", "/a/:x/c x=b"},  // the literal b leads nowhere, the variable does
      {"/a/b/d", "/a/b/d"},
      {"/a/z/c", "/a/:x/c x=z"},
      {"/", "/"},
      {"/v/getClassify/", "/v/getClassify"},
      {"//v//getClassify", "/v/getClassify"},
      {"/x/../v/getClassify", "/v/getClassify"},
      {"/k/1/2", "/k/:p/:q p=1 q=2"},
      {"/V/getClassify", "404 page not found\n"},
      {"/a/b/c/d", "404 page not found\n"},
      {"/k/1", "404 page not found\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Serve(router, "POST", c.path).body, c.body) << c.path;
}

// Methods are compared exactly: "post" does not match POST, and HEAD is not served by a GET route.
// Allow may list its methods in either order.
TEST(Router, OtherMethodsGet405WithAllowAndUnknownPaths404) {
  Router router;
  ASSERT_FALSE(router.Register("POST", "/r", Named("post")));
  ASSERT_FALSE(router.Register("PUT", "/r", Named("put")));
  ASSERT_FALSE(router.Register("GET", "/only/:v", Named("get")));

  Served post = Serve(router, "post", "/r");
  EXPECT_EQ(post.status, 405);
  EXPECT_TRUE(post.allow == "POST, PUT" || post.allow == "PUT, POST") << post.allow;
  EXPECT_EQ(post.body, "");

  Served put = Serve(router, "PUT", "/r/");
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, "put");

  Served head = Serve(router, "HEAD", "/only/x");
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.allow, "GET");

  Served missing = Serve(router, "GET", "/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.allow, "");
}

TEST(Router, InstalledHandlersReplaceTheDefaultAnswers) {
  Router router;
  ASSERT_FALSE(router.Register("GET", "/r", Named("get")));
  router.SetNotFoundHandler(Named("custom not found"));
  router.SetNotAllowedHandler(Named("custom not allowed"));
  EXPECT_EQ(Serve(router, "GET", "/zzz").body, "custom not found");
  EXPECT_EQ(Serve(router, "POST", "/r").body, "custom not allowed");
}

}  // namespace
}  // namespace vantor::httpserver
