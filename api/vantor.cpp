// The gateway program: builds every piece in a fixed order and serves until it fails.
// Each numbered step relies on the ones before it. Step 1, the process-wide
// registrations, happens before main runs (static initialisation).

#include "api/commandline.h"
#include "api/internal/config/config.h"
#include "lib/base/diagline.h"
#include "lib/base/platform.h"
#include "lib/base/print.h"
#include "lib/logging/logging.h"
#include "lib/rpcclient/client.h"
#include "lib/rpcclient/grpclogbridge.h"
#include "public/service/vantorrpc.h"

namespace {

// 1. Process initialisation: the host name (a level of the volume-mode log directory)
// is determined once, at process start.
[[maybe_unused]] const std::string& host_name = vantor::platform::HostName();

// 1. Process initialisation: the gRPC library's own error messages go to the error log
// from process start, before the configuration is read. (The RPC target schemes and the
// balancer are built into the RPC client; discovery modules register theirs here.)
[[maybe_unused]] const bool grpc_log_bridge = (vantor::rpcclient::InstallGrpcLogBridge(), true);

}  // namespace

int main(int argc, char** argv) {
  using namespace vantor;

  // 2. The command line; a help request or a bad option ends the process here.
  const api::CommandLine command_line = api::ParseCommandLineOrExit(argc, argv);

  // 3. The configuration, read once; every later step works from copies of it.
  config::Config conf;
  if (Error err = config::LoadConfig(command_line.config_path, conf)) {
    FatalLine(Sprintf("error: config file %s, %s", command_line.config_path, err.message()));
  }

  // 4. The first logging set-up, from Logx as written (its service name is not
  // defaulted). It decides mode, level and destinations for the life of the process; a
  // failure takes logging's fatal path and ends the process with status 1.
  logging::MustSetUp(conf.Logx);

  // 6.1 (logging part) The service's logging set-up from Log, its service name defaulted
  // to Name. It runs here until the server creation step runs it as part of the service
  // set-up. A failure is a fatal line with the error text.
  if (Error err = logging::SetUpService(conf.Log, conf.Name)) FatalLine(err.message());

  // 8. The RPC client from VantorRpcConf. Unless NonBlock is set, this waits up to 3
  // seconds for a ready connection to the Vantor service. A failure is a fatal line with
  // the error text (the shutdown step does not run).
  std::unique_ptr<rpcclient::RpcClient> rpc_client = rpcclient::RpcClient::MustBuild(conf.VantorRpcConf);

  // 9. The process-wide handle VantorRpc: a defaultVantor over that client, stored once
  // before the route is registered and the server listens.
  service::SetVantorRpc(std::make_unique<rpc::defaultVantor>(std::move(rpc_client)));

  return 0;
}
