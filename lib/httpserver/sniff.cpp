/*
 * Guesses a content type from the first bytes of a body. DetectContentType tries HTML tags, then
 * the masked signatures, then the MP4 box, and the first match wins; otherwise a scan for binary
 * bytes chooses between a generic binary type and plain text. The helpers keep no state and work
 * on views, so nothing is copied.
 */
#include "lib/httpserver/sniff.h"

#include <array>
#include <cstdint>

namespace vantor::httpserver {
namespace {

bool IsWhitespace(unsigned char c) noexcept {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Tab, line feed, form feed, carriage return and escape (0x1b) are left out because they occur in
// text. Bytes from 0x20 up, including those above 0x7f, are not binary either, so UTF-8 text
// passes.
bool IsBinaryByte(unsigned char c) noexcept {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

char Upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// An HTML tag: matched case-insensitively after leading white space, and followed by a
// blank or ">".
bool MatchesHtmlTag(std::string_view data, std::string_view tag) noexcept {
  std::size_t i = 0;
  while (i < data.size() && IsWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  data.remove_prefix(i);
  // The extra byte is the terminator read below, so input that ends right after the tag name does
  // not match.
  if (data.size() < tag.size() + 1) return false;
  // Only the data is upper-cased, so the tags in the table must be written in upper case.
  for (std::size_t k = 0; k < tag.size(); ++k)
    if (Upper(data[k]) != tag[k]) return false;
  char next = data[tag.size()];
  // The terminator keeps a short tag from matching a longer one: "<BODY>" fails against "<B"
  // because "O" follows.
  return next == ' ' || next == '>';
}

// A fixed signature where `mask` bytes of 0x00 mean "any byte"; `skip_ws` skips leading
// white space first.
struct MaskedSignature {
  std::string_view pattern;
  // Must be at least as long as pattern, since MatchesMasked indexes both by the same position
  // without checking.
  std::string_view mask;
  std::string_view type;
  bool skip_ws;
};

bool MatchesMasked(std::string_view data, const MaskedSignature& sig) noexcept {
  if (sig.skip_ws) {
    std::size_t i = 0;
    while (i < data.size() && IsWhitespace(static_cast<unsigned char>(data[i]))) ++i;
    data.remove_prefix(i);
  }
  if (data.size() < sig.pattern.size()) return false;
  for (std::size_t k = 0; k < sig.pattern.size(); ++k) {
    auto m = static_cast<unsigned char>(sig.mask[k]);
    // Where the mask is 0x00 the masked data byte is 0, so the pattern must hold 0x00 there too or
    // the signature could not match.
    if ((static_cast<unsigned char>(data[k]) & m) != static_cast<unsigned char>(sig.pattern[k])) return false;
  }
  return true;
}

bool IsMp4(std::string_view data) noexcept {
  // Twelve bytes cover the box size, the "ftyp" mark and the first brand, so the reads below stay
  // in range.
  if (data.size() < 12) return false;
  // Going through unsigned char avoids sign extension, which would corrupt the size for bytes from
  // 0x80 up.
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])); };
  std::uint32_t box = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // The box must fit in the data at hand, which also bounds the brand loop. The data is already
  // cut to kSniffLength, so a longer box is refused.
  if (box % 4 != 0 || box > data.size() || box < 12) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes apart: a box of 24 bytes checks offsets 8, 16 and 20. Comparing three
  // characters accepts both "mp41" and "mp42".
  for (std::size_t st = 8; st + 3 <= box; st += 4) {
    if (st == 12) continue;  // the minor version, not a brand
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

using namespace std::string_view_literals;

constexpr std::array<std::string_view, 17> kHtmlTags = {
    "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
    "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};

// The sv suffix keeps the zero bytes inside the literals, where a plain C string would end at the
// first one. Some literals are split because a hex escape would otherwise swallow a following
// letter such as "A" or "a" as another digit.
const MaskedSignature kSignatures[] = {
    {"<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "text/xml; charset=utf-8"sv, true},
    {"%PDF-"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/pdf"sv, false},
    {"%!PS-Adobe-"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/postscript"sv, false},
    {"\xFE\xFF"sv, "\xFF\xFF"sv, "text/plain; charset=utf-16be"sv, false},
    {"\xFF\xFE"sv, "\xFF\xFF"sv, "text/plain; charset=utf-16le"sv, false},
    {"\xEF\xBB\xBF"sv, "\xFF\xFF\xFF"sv, "text/plain; charset=utf-8"sv, false},
    {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"sv, false},
    {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"sv, false},
    {"BM"sv, "\xFF\xFF"sv, "image/bmp"sv, false},
    {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"sv, false},
    {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"sv, false},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"sv, false},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"sv, false},
    {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"sv, false},
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"sv, false},
    {"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"sv, false},
    {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"sv, false},
    {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"sv, false},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"sv, false},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"sv,
     false},
    {"\x1A\x45\xDF\xA3"sv, "\xFF\xFF\xFF\xFF"sv, "video/webm"sv, false},
    {"\x00\x01\x00\x00"sv, "\xFF\xFF\xFF\xFF"sv, "font/ttf"sv, false},
    {"OTTO"sv, "\xFF\xFF\xFF\xFF"sv, "font/otf"sv, false},
    {"ttcf"sv, "\xFF\xFF\xFF\xFF"sv, "font/collection"sv, false},
    {"wOFF"sv, "\xFF\xFF\xFF\xFF"sv, "font/woff"sv, false},
    {"wOF2"sv, "\xFF\xFF\xFF\xFF"sv, "font/woff2"sv, false},
    {"\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, "application/x-gzip"sv, false},
    {"PK\x03\x04"sv, "\xFF\xFF\xFF\xFF"sv, "application/zip"sv, false},
    {"Rar!\x1A\x07\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/x-rar-compressed"sv, false},
    {"Rar!\x1A\x07\x01\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/x-rar-compressed"sv, false},
    {"\x00"
     "asm"sv,
     "\xFF\xFF\xFF\xFF"sv, "application/wasm"sv, false},
};

}  // namespace

// The result refers to string literals, so it stays valid after the data is gone. Empty input
// matches nothing, has no binary byte and yields plain text.
std::string_view DetectContentType(std::string_view data) noexcept {
  if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);

  for (std::string_view tag : kHtmlTags)
    if (MatchesHtmlTag(data, tag)) return "text/html; charset=utf-8";
  // This has to precede the binary scan: UTF-16 text contains zero bytes for ASCII characters and
  // would otherwise be reported as binary.
  for (const MaskedSignature& sig : kSignatures)
    if (MatchesMasked(data, sig)) return sig.type;
  if (IsMp4(data)) return "video/mp4";

  for (char c : data)
    if (IsBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace vantor::httpserver
