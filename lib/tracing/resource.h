// The resource every span of the process carries: who made the spans.
//
// "service.name" comes from the settings; OTEL_SERVICE_NAME gives it only when the
// settings name none, and OTEL_RESOURCE_ATTRIBUTES ("key1=value1,key2=value2", values
// percent-encoded, blanks around keys and values ignored) adds further attributes. A
// variable that cannot be read as a whole is ignored, and the reason reported. The
// "telemetry.sdk." attributes name this tracing layer.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace vantor::tracing {

struct Resource {
  // Attributes sorted by key, each key once; "service.name" is always there.
  std::vector<std::pair<std::string, std::string>> attributes;

  std::string_view ServiceName() const noexcept;
};

// Reads the value of OTEL_RESOURCE_ATTRIBUTES.
Result<std::vector<std::pair<std::string, std::string>>> ParseResourceAttributes(std::string_view text);

// Looks up an environment variable: its value, or null when it is not set.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// The resource for `service_name` (from the settings; may be empty) and the environment.
// Problems with the variables are appended to `errors`.
Resource MakeResource(std::string_view service_name, const EnvironmentLookup& environment,
                      std::vector<std::string>& errors);

}  // namespace vantor::tracing
