#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/hexdigit.h"

namespace vantor {
namespace {

std::string Expected(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kLowerHexDigits[b >> 4]);
    out.push_back(kLowerHexDigits[b & 0x0f]);
  }
  return out;
}

// Every byte value at every position of an eight-byte block and of the bytes after the
// last whole block, for lengths around the block size; nothing is written past the end.
TEST(WriteLowerHex, EveryByteValueAtEveryPosition) {
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 24u}) {
    for (std::size_t at = 0; at < n; ++at) {
      for (int value = 0; value < 256; ++value) {
        std::vector<std::uint8_t> bytes(n, 0x5a);
        bytes[at] = static_cast<std::uint8_t>(value);
        std::string out(2 * n + 4, '#');
        char* end = WriteLowerHex(bytes.data(), n, out.data());
        ASSERT_EQ(end, out.data() + 2 * n);
        ASSERT_EQ(out, Expected(bytes) + "####") << "n=" << n << " at=" << at << " value=" << value;
      }
    }
  }
}

}  // namespace
}  // namespace vantor
