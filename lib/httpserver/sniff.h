// Content type detection for reply bodies written without a "Content-Type".
#pragma once

#include <cstddef>
#include <string_view>

namespace vantor::httpserver {

// How many leading bytes of a body DetectContentType looks at.
inline constexpr std::size_t kSniffLength = 512;

// The media type of `data` by the web's content sniffing rules: HTML, XML, PDF,
// PostScript, text with a byte order mark, common image, audio, video, font and archive
// signatures; "text/plain; charset=utf-8" for other data without binary bytes; else
// "application/octet-stream". Only the first kSniffLength bytes are examined.
std::string_view DetectContentType(std::string_view data) noexcept;

}  // namespace vantor::httpserver
