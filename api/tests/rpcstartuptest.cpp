// Start-up of the gateway program when the RPC client cannot be built: one fatal line
// with the error text on standard error, exit status 1.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "lib/testsupport/childprocess.h"
#include "lib/testsupport/rawhttp.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;

// Starts the real gateway binary once per case with a config file that gives the RPC client no
// usable backend, then checks exit status, timing, standard error and standard output. The cases
// run in turn, each in its own temporary directory.
TEST(RpcStartUp, ClientFailuresEndStartUpWithTheFatalLine) {
  const std::string program = testsupport::BuildDir() + "/api/vantor";
  const std::string closed = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  const struct {
    std::string rpc_section;
    std::string message;
    std::chrono::milliseconds at_least;
  } cases[] = {
      {"", "empty etcd hosts", 0ms},
      {"VantorRpcConf: {Endpoints: [" + closed + "]}\n",
       "rpc dial: direct:///" + closed + ", error: context deadline exceeded, make sure rpc service \"" +
           closed + "\" is already started",
       3000ms},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    dir.WriteFile("etc/vantor.yaml", "Name: rpcstartup\nHost: 127.0.0.1\nPort: 0\n" + c.rpc_section);
    const auto started = std::chrono::steady_clock::now();
    auto child = testsupport::ChildProcess::Start(program, {}, dir.Path());
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->WaitExit(10s), 1) << c.message;
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, c.at_least) << c.message;
    // Together with the lower bound this makes a window: the dial case must take at least 3 s, so
    // it did wait, and less than 5 s.
    EXPECT_LT(took, c.at_least + 2s) << c.message;
    const std::string err = child->Stderr();
    // The first 20 characters are cut off unchecked below; substr would throw on a text shorter
    // than that, so the test stops here first.
    ASSERT_GT(err.size(), 20u) << err;
    EXPECT_EQ(err.substr(20), c.message + "\n");
    EXPECT_EQ(child->Stdout(), "");
  }
}

}  // namespace
}  // namespace vantor
