// Fuzz target: the scalar syntaxes (durations, YAML 1.1 scalars, number texts) and the
// round trip of a real through its decimal text.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzzload.h"
#include "lib/config/duration.h"
#include "lib/config/numbers.h"
#include "lib/config/yamlscalar.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantor::config;
  using vantor::fuzz::Broken;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto duration = ParseDuration(text);
  if (!duration.ok() && duration.error().message().empty()) Broken("duration failure without a message");

  // A number text the YAML reader produces reads as a real, or fails only because it is
  // beyond the double range; only such a number keeps an exponent.
  NodePtr node = ResolvePlainScalar(text);
  if (node->kind() == Node::Kind::kNumber) {
    auto as_real = ParseReal(node->text());
    if (!as_real.ok() && as_real.error().message().rfind("number out of range", 0) != 0) {
      Broken("a YAML number whose text does not read as a real");
    }
    if (as_real.ok() && node->text().find_first_of("eE") != std::string::npos) {
      Broken("a YAML number in range with an exponent");
    }
  }

  auto real = ParseReal(text);
  if (real.ok() && !std::isnan(real.value())) {
    std::string decimal = FormatDecimal(real.value());
    auto back = ParseReal(decimal);
    if (!back.ok()) Broken("FormatDecimal text does not read back");
    if (std::memcmp(&back.value(), &real.value(), sizeof(double)) != 0)
      Broken("FormatDecimal changes the value");
  }
  // Every integer text is also a real text (the range test reads integers as reals).
  if (ParseInteger(text).ok() && !real.ok()) Broken("an integer text that does not read as a real");
  return 0;
}
