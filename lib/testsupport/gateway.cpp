/*
 * Runs the gateway binary in its own temporary directory and learns the port by watching the
 * process. StartGateway never returns null: when a step fails, port stays 0, and process is null
 * if the start itself failed.
 */
#include "lib/testsupport/gateway.h"

#include <gtest/gtest.h>

namespace vantor::testsupport {

std::string GatewayBinary() { return BuildDir() + "/api/vantor"; }

std::unique_ptr<Gateway> StartGateway(const std::string& config_yaml, bool wait_listening,
                                      const std::vector<std::string>& env) {
  auto gateway = std::make_unique<Gateway>();
  gateway->dir.WriteFile("etc/vantor.yaml", config_yaml);
  gateway->process = ChildProcess::Start(GatewayBinary(), {}, gateway->dir.Path(), env);
  if (!gateway->process || !wait_listening) return gateway;
  using namespace std::chrono_literals;
  // Each wait has its own 20 seconds, so a start can take almost 40 before it fails.
  if (!gateway->process->WaitForStdout("Starting server at ", 20s)) {
    ADD_FAILURE() << "no banner; output:\n" << gateway->Output();
    return gateway;
  }
  auto port = gateway->process->WaitForListeningPort(20s);
  if (!port) {
    ADD_FAILURE() << "not listening; output:\n" << gateway->Output();
    return gateway;
  }
  gateway->port = *port;
  return gateway;
}

}  // namespace vantor::testsupport
