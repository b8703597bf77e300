/*
 * Builds a target string from the client settings and splits target strings into their parts, by
 * plain text search with no check of hosts or ports. Lists stay joined: the commas BuildTarget
 * puts between hosts or endpoints are still there in the authority or endpoint that ParseTarget
 * returns, so its caller has to split them.
 */
#include "lib/rpcclient/target.h"

namespace vantor::rpcclient {
namespace {

std::string JoinComma(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& part : parts) {
    if (!joined.empty()) joined.push_back(',');
    joined += part;
  }
  return joined;
}

}  // namespace

ParsedTarget ParseTarget(std::string_view target) {
  ParsedTarget parsed;
  const std::size_t separator = target.find("://");
  if (separator == std::string_view::npos || separator == 0) {
    parsed.endpoint = std::string(target);
    return parsed;
  }
  parsed.scheme = std::string(target.substr(0, separator));
  std::string_view rest = target.substr(separator + 3);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    parsed.authority = std::string(rest);
  } else {
    parsed.authority = std::string(rest.substr(0, slash));
    parsed.endpoint = std::string(rest.substr(slash + 1));
  }
  return parsed;
}

bool UsesEtcdSection(const RpcClientSettings& settings) noexcept {
  return settings.Endpoints.empty() && settings.Target.empty();
}

Result<std::string> BuildTarget(const RpcClientSettings& settings) {
  if (!settings.Endpoints.empty()) return std::string(kDirectScheme) + ":///" + JoinComma(settings.Endpoints);
  if (!settings.Target.empty()) return settings.Target;
  if (settings.Etcd.Hosts.empty()) return Error("empty etcd hosts");
  if (settings.Etcd.Key.empty()) return Error("empty etcd key");
  return std::string(kDiscovScheme) + "://" + JoinComma(settings.Etcd.Hosts) + "/" + settings.Etcd.Key;
}

std::string DialServiceName(std::string_view target, bool deadline_failure) {
  if (deadline_failure) {
    const std::size_t slash = target.rfind('/');
    // A slash was found, so the target is not empty and `size() - 1` cannot wrap.
    if (slash != std::string_view::npos && slash != 0 && slash != target.size() - 1)
      return std::string(target.substr(slash + 1));
  }
  return std::string(target);
}

}  // namespace vantor::rpcclient
