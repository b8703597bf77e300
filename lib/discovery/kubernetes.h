// The resolver of "k8s://namespace/service:port" targets: the ready addresses of the
// service's Endpoints object, read from the Kubernetes API server with the pod's
// service-account credentials and followed through a watch.
//
// Building the resolver reads the Endpoints object once (its failure fails the target)
// and hands its ready IPs, each with the target's port, to the connection when there are
// any. A background thread then lists the object (by field selector on its name) and
// watches from the list's resource version, as an informer does: an added object adds
// its IPs, a deleted one removes them, an update with a new resource version replaces
// the set (the same version, as a resync repeats it, changes nothing). A watch that
// ends is opened again from the last version seen; 410 Gone, an error status, a broken
// stream or a line that is not JSON leads to a fresh list after a back-off. After every
// change the connection gets a fresh draw of at most 32 addresses; the set is guarded by
// one lock, held while an event is applied and the connection is told.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/logging/facility.h"
#include "lib/rpcclient/resolver.h"

namespace vantor::discovery {

// Where the API server is and how to prove who we are.
struct KubeConfig {
  std::string host;  // the API server's address
  std::string port;
  std::string token_file;  // read again for every request: projected tokens rotate
  std::string ca_file;
};

// Where a pod finds its service account's token, CA and namespace.
inline constexpr const char* kServiceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";

// The in-cluster configuration: KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT from
// `getenv`, and the token and CA files under `account_dir`
// (/var/run/secrets/kubernetes.io/serviceaccount in a pod).
Result<KubeConfig> InClusterConfig(const std::function<const char*(const char*)>& getenv,
                                   const std::string& account_dir);

// The parts of a "k8s" target.
struct KubeTarget {
  std::string namespace_name;  // "default" when the target names none
  std::string service;
  int port = 0;
};
// Fails with "bad endpoint: <path>" without a ":" and with the integer parser's text for
// a port that is not a decimal number.
Result<KubeTarget> ParseKubeTarget(const rpcclient::ParsedTarget& target);

struct KubernetesOptions {
  std::chrono::milliseconds request_timeout{10000};  // connect, TLS and one request
  std::chrono::seconds watch_timeout{300};           // the server ends each watch after it
  std::chrono::milliseconds initial_backoff{800};    // before a fresh list after a failure
  std::chrono::milliseconds max_backoff{30000};
};

// The factory of "k8s" targets. `config` gives the API server (InClusterConfig in a pod);
// back-offs wait on `clock`; error lines go to `log` (the process's facility when null).
rpcclient::ResolverFactory KubernetesResolvers(std::function<Result<KubeConfig>()> config, const Clock& clock,
                                               logging::LogFacility* log = nullptr,
                                               KubernetesOptions options = {});

}  // namespace vantor::discovery
