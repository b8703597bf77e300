// The gateway program under test: started from the build directory with a configuration
// of the test's own, in a temporary working directory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/testsupport/childprocess.h"

namespace vantor::testsupport {

struct Gateway {
  TempDir dir;                            // the working directory; etc/vantor.yaml is here
  std::unique_ptr<ChildProcess> process;  // the running program
  std::uint16_t port = 0;                 // the port it listens on (0 until it listens)
  // Standard output and error together, for searching log entries.
  std::string Output() const { return process->Stdout() + process->Stderr(); }
};

// The program's path: $VANTOR_BUILD_DIR/api/vantor.
std::string GatewayBinary();

// Writes `config_yaml` to <dir>/etc/vantor.yaml and starts the program with no
// arguments in <dir>, with the "NAME=value" entries of `env` added to its environment.
// With `wait_listening`, waits for the banner and the listening port (fails the test
// when they do not come within 20 seconds).
std::unique_ptr<Gateway> StartGateway(const std::string& config_yaml, bool wait_listening = true,
                                      const std::vector<std::string>& env = {});

}  // namespace vantor::testsupport
