/*
 * Builds a resource's attributes in layers: built-in defaults, then the environment's attribute
 * list, then the environment's service name, then the caller's. Every layer goes through Put, so a
 * later one overrides an earlier one and the order of the calls sets the precedence. The list from
 * the environment is parsed whole before any of it is merged, so a malformed one changes nothing
 * and only adds an error.
 */
#include "lib/tracing/resource.h"

#include <algorithm>

#include "lib/base/hexdigit.h"

namespace vantor::tracing {
namespace {

constexpr std::string_view kServiceName = "service.name";

std::string_view Trim(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Turns "a%2Fb" into "a/b" (2 << 4 | 15 is 47); a "+" stays a plus.
Result<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // The length test comes first so that both digit reads stay in range: "%4" fails with 0 + 2 >=
    // 2.
    if (i + 2 >= text.size() || HexDigitValue(text[i + 1]) < 0 || HexDigitValue(text[i + 2]) < 0) {
      return Error("invalid URL escape \"" + std::string(text.substr(i, 3)) + "\"");
    }
    out.push_back(static_cast<char>(HexDigitValue(text[i + 1]) << 4 | HexDigitValue(text[i + 2])));
    i += 2;
  }
  return out;
}

// Replaces the value in place when the key exists, which keeps keys unique.
void Put(std::vector<std::pair<std::string, std::string>>& attributes, std::string_view key,
         std::string value) {
  for (auto& [k, v] : attributes) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  attributes.emplace_back(std::string(key), std::move(value));
}

}  // namespace

// The view points into `attributes` and lasts only until they change; it is empty when the key is
// absent.
std::string_view Resource::ServiceName() const noexcept {
  for (const auto& [key, value] : attributes)
    if (key == kServiceName) return value;
  return {};
}

Result<std::vector<std::pair<std::string, std::string>>> ParseResourceAttributes(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> attributes;
  // Blank text is an empty list, but an empty entry is an error: "a=b," leaves "" after the comma,
  // which has no "=".
  if (Trim(text).empty()) return attributes;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view pair = text.substr(0, comma);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) {
      return Error("missing value in \"" + std::string(Trim(pair)) + "\"");
    }
    const std::string_view key = Trim(pair.substr(0, equals));
    if (key.empty()) return Error("missing key in \"" + std::string(Trim(pair)) + "\"");
    // Trimming before decoding keeps spaces written as "%20" at either end. The split is at the
    // first "=", so "k=a=b" gives "a=b".
    auto value = PercentDecode(Trim(pair.substr(equals + 1)));
    if (!value.ok()) return value.error();
    Put(attributes, key, std::move(value).value());
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
  }
  return attributes;
}

Resource MakeResource(std::string_view service_name, const EnvironmentLookup& environment,
                      std::vector<std::string>& errors) {
  Resource resource;
  auto& attributes = resource.attributes;
  Put(attributes, kServiceName, "unknown_service:vantor");
  Put(attributes, "telemetry.sdk.language", "cpp");
  Put(attributes, "telemetry.sdk.name", "vantor");
  if (const char* text = environment("OTEL_RESOURCE_ATTRIBUTES")) {
    auto parsed = ParseResourceAttributes(text);
    if (parsed.ok()) {
      for (auto& [key, value] : parsed.value()) Put(attributes, key, std::move(value));
    } else {
      errors.push_back("OTEL_RESOURCE_ATTRIBUTES ignored: " + parsed.error().message());
    }
  }
  if (const char* name = environment("OTEL_SERVICE_NAME"); name != nullptr && *name != '\0') {
    Put(attributes, kServiceName, name);
  }
  if (!service_name.empty()) Put(attributes, kServiceName, std::string(service_name));
  // Keys are unique, so the order depends on them alone and not on which layer supplied them.
  std::sort(attributes.begin(), attributes.end());
  return resource;
}

}  // namespace vantor::tracing
