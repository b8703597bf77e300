#include "lib/base/platform.h"

#include <limits.h>
#include <unistd.h>

#include <cstdint>
#include <random>

namespace vantor::platform {
namespace {

std::string RandomStandIn() {
  std::random_device device;
  std::uint64_t bits = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kDigits[bits & 0xf];
    bits >>= 4;
  }
  return out;
}

std::string LookUpHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return RandomStandIn();
  return std::string(buf);
}

}  // namespace

const std::string& HostName() {
  static const std::string name = LookUpHostName();
  return name;
}

int ProcessId() noexcept { return static_cast<int>(::getpid()); }

}  // namespace vantor::platform
