// The gateway program: builds every piece in a fixed order and serves until it fails.
// Each numbered step relies on the ones before it. Step 1, the process-wide
// registrations, happens before main runs (static initialisation).

#include "api/commandline.h"
#include "api/internal/config/config.h"
#include "lib/base/diagline.h"
#include "lib/base/platform.h"
#include "lib/base/print.h"
#include "lib/logging/logging.h"

namespace {

// 1. Process initialisation: the host name (a level of the volume-mode log directory)
// is determined once, at process start.
[[maybe_unused]] const std::string& host_name = vantor::platform::HostName();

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

  return 0;
}
