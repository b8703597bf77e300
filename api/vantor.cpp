// The gateway program: builds every piece in a fixed order and serves until it fails.
// Each numbered step relies on the ones before it. Step 1, the process-wide
// registrations, happens before main runs (static initialisation).

#include "api/commandline.h"
#include "api/internal/config/config.h"
#include "lib/base/diagline.h"
#include "lib/base/print.h"

int main(int argc, char** argv) {
  using namespace vantor;

  // 2. The command line; a help request or a bad option ends the process here.
  const api::CommandLine command_line = api::ParseCommandLineOrExit(argc, argv);

  // 3. The configuration, read once; every later step works from copies of it.
  config::Config conf;
  if (Error err = config::LoadConfig(command_line.config_path, conf)) {
    FatalLine(Sprintf("error: config file %s, %s", command_line.config_path, err.message()));
  }

  return 0;
}
