// Target strings of the RPC connection: how they are chosen from the settings and how
// they are read.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/rpcclient/settings.h"

namespace vantor::rpcclient {

inline constexpr std::string_view kDirectScheme = "direct";
inline constexpr std::string_view kDiscovScheme = "discov";
inline constexpr std::string_view kEtcdScheme = "etcd";
inline constexpr std::string_view kKubernetesScheme = "k8s";

// A target read as "scheme://authority/endpoint". A string without "://" (or with an
// empty scheme) has no scheme and is all endpoint.
struct ParsedTarget {
  std::string scheme;
  std::string authority;
  std::string endpoint;
};

ParsedTarget ParseTarget(std::string_view target);

// The target of a client, in this order: "direct:///" and the endpoints joined with ","
// when Endpoints is not empty; else Target as written; else "discov://" with the etcd
// hosts joined with ",", "/" and the key. Fails with "empty etcd hosts" when etcd has no
// hosts (including when nothing is set at all) and "empty etcd key" when it has no key.
Result<std::string> BuildTarget(const RpcClientSettings& settings);

// True when the target comes from the Etcd section (neither Endpoints nor Target set).
bool UsesEtcdSection(const RpcClientSettings& settings) noexcept;

// The service name quoted in the dial failure message: the text after the last "/" of
// the target when the dial failed by its deadline and that "/" is neither the first nor
// the last character; otherwise the whole target.
std::string DialServiceName(std::string_view target, bool deadline_failure);

}  // namespace vantor::rpcclient
