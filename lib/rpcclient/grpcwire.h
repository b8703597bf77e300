// The pieces of a gRPC call on HTTP/2 that are plain text or bytes: the message frame,
// the "grpc-timeout" value, the "grpc-message" decoding, binary metadata, and the code
// a call gets when the server answered without a gRPC status.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::rpcclient {

// Each message travels behind five bytes: a compression flag and its length (big endian).
inline constexpr std::size_t kMessagePrefixSize = 5;
// The largest reply message a call accepts.
inline constexpr std::size_t kMaxReplyMessageSize = 4 * 1024 * 1024;

// Writes the prefix of an uncompressed message of `length` bytes to `out`.
void WriteMessagePrefix(char* out, std::uint32_t length) noexcept;

// The "grpc-timeout" value for `remaining`: at most eight digits and a unit, rounded up
// so that the server never sees a shorter time than the client waits.
std::string EncodeTimeout(std::chrono::nanoseconds remaining);

// "grpc-message" values are percent-encoded; invalid escapes stay as they are.
std::string PercentDecode(std::string_view text);

// A "grpc-status" value; nothing when it is not a decimal number.
std::optional<int> ParseStatusValue(std::string_view text) noexcept;

// The status code of a reply without "grpc-status", from its HTTP status.
int CodeFromHttpStatus(int http_status) noexcept;

// Metadata keys ending in "-bin" carry binary values, sent base64-encoded without padding.
bool IsBinaryKey(std::string_view key) noexcept;
std::string Base64NoPadding(std::string_view bytes);

}  // namespace vantor::rpcclient
