#include "lib/rpcclient/resolver.h"

#include <algorithm>
#include <random>

namespace vantor::rpcclient {
namespace {

// The fixed list of a "direct" target, drawn once.
class DirectResolver final : public Resolver {};

// The non-empty parts of a comma-separated list.
std::vector<std::string> SplitList(std::string_view rest) {
  std::vector<std::string> parts;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    if (!part.empty()) parts.emplace_back(part);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return parts;
}

Result<std::unique_ptr<Resolver>> BuildDirect(const ParsedTarget& target, AddressSink& sink) {
  std::vector<std::string> addresses = SplitList(target.endpoint);
  // A refused (empty) list is not a build failure: the connection stays without
  // backends and calls fail at once.
  (void)sink.UpdateAddresses(DrawAddresses(std::move(addresses)));
  return std::unique_ptr<Resolver>(std::make_unique<DirectResolver>());
}

}  // namespace

ResolverTable::ResolverTable() { factories_.emplace(std::string(kDirectScheme), &BuildDirect); }

void ResolverTable::Add(std::string scheme, ResolverFactory factory) {
  if (!factory) {
    factories_.erase(scheme);
    return;
  }
  factories_[std::move(scheme)] = std::move(factory);
}

ResolverFactory ResolverTable::Find(std::string_view scheme) const {
  auto it = factories_.find(scheme);
  return it == factories_.end() ? ResolverFactory() : it->second;
}

std::vector<std::string> StandardTargetAddresses(std::string_view target) {
  if (target.starts_with("unix:")) return {std::string(target)};
  if (target.starts_with("ipv4:") || target.starts_with("ipv6:")) return SplitList(target.substr(5));
  for (std::string_view scheme : {std::string_view("dns:"), std::string_view("passthrough:")}) {
    if (!target.starts_with(scheme)) continue;
    std::string_view rest = target.substr(scheme.size());
    if (rest.starts_with("//")) {
      // An authority (a DNS server) may stand between the slashes; the names are
      // resolved by the system's resolver in any case.
      const std::size_t slash = rest.find('/', 2);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    return {std::string(rest)};
  }
  return {std::string(target)};
}

bool IsOwnScheme(std::string_view scheme) noexcept {
  return scheme == kDirectScheme || scheme == kDiscovScheme || scheme == kEtcdScheme ||
         scheme == kKubernetesScheme;
}

std::vector<std::string> DrawAddresses(std::vector<std::string> addresses, std::size_t limit) {
  if (addresses.size() <= limit) return addresses;
  thread_local std::mt19937_64 random{std::random_device{}()};
  // A partial Fisher-Yates shuffle: the first `limit` entries become a uniform draw.
  for (std::size_t i = 0; i < limit; ++i) {
    std::uniform_int_distribution<std::size_t> pick(i, addresses.size() - 1);
    std::swap(addresses[i], addresses[pick(random)]);
  }
  addresses.resize(limit);
  return addresses;
}

}  // namespace vantor::rpcclient
