// Choosing the exposition format from the request's "Accept" header.
#include <algorithm>
#include <charconv>
#include <vector>

#include "lib/metrics/exposition.h"

namespace vantor::metrics {
namespace {

constexpr std::string_view kProtoType = "application/vnd.google.protobuf";
constexpr std::string_view kProtoProtocol = "io.prometheus.client.MetricFamily";

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Splits at `sep`, calling `part` with each piece.
template <typename F>
void ForEachPart(std::string_view text, char sep, F&& part) {
  // Empty pieces are passed on too: "a,,b" gives three calls, and an empty text gives one call
  // with an empty piece.
  while (true) {
    const std::size_t at = text.find(sep);
    part(text.substr(0, at));
    if (at == std::string_view::npos) return;
    text.remove_prefix(at + 1);
  }
}

// One entry of the "Accept" header. Its views point into the header text, so it must not outlive
// that. A parameter that was not given stays empty, and the quality stays 1.
struct MediaRange {
  std::string_view type;
  std::string_view subtype;
  double quality = 1;
  std::string_view version, proto, encoding;
};

// "type/subtype; q=0.5; name=value": a range without a "/" is left out.
bool ParseRange(std::string_view text, MediaRange& range) {
  bool first = true;
  bool valid = false;
  // The first piece is the type and the rest are parameters. A return inside the lambda leaves
  // just the current piece, so after a type without a slash the parameters are still read, but the
  // result stays false.
  ForEachPart(text, ';', [&](std::string_view piece) {
    piece = Trim(piece);
    if (first) {
      first = false;
      const std::size_t slash = piece.find('/');
      if (slash == std::string_view::npos) return;
      range.type = Trim(piece.substr(0, slash));
      range.subtype = Trim(piece.substr(slash + 1));
      valid = true;
      return;
    }
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return;
    const std::string_view name = Trim(piece.substr(0, eq));
    const std::string_view value = Trim(piece.substr(eq + 1));
    if (name == "q") {
      double q = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), q);
      // The whole value must be a number: "0.5" is taken, while "0.5x" or an empty value counts as
      // 0, which makes Negotiate drop the range.
      range.quality = ec == std::errc() && end == value.data() + value.size() ? q : 0;
    } else if (name == "version") {
      range.version = value;
    } else if (name == "proto") {
      range.proto = value;
    } else if (name == "encoding") {
      range.encoding = value;
    }
  });
  return valid;
}

}  // namespace

std::string_view ContentType(Format format) {
  switch (format) {
    case Format::kText:
      return "text/plain; version=0.0.4; charset=utf-8";
    case Format::kProtoDelimited:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited";
    case Format::kProtoText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text";
    case Format::kProtoCompactText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=compact-text";
  }
  // Reached only by a value outside the enumerators.
  return "text/plain; version=0.0.4; charset=utf-8";
}

Format Negotiate(std::string_view accept) {
  std::vector<MediaRange> ranges;
  ForEachPart(accept, ',', [&](std::string_view part) {
    MediaRange range;
    // A quality of 0 refuses the range.
    if (ParseRange(part, range) && range.quality > 0) ranges.push_back(range);
  });
  // Of equal quality, a specific range before "type/*", and that before "*/*".
  auto rank = [](const MediaRange& r) { return r.type == "*" ? 2 : r.subtype == "*" ? 1 : 0; };
  std::stable_sort(ranges.begin(), ranges.end(), [&](const MediaRange& a, const MediaRange& b) {
    if (a.quality != b.quality) return a.quality > b.quality;
    return rank(a) < rank(b);
  });
  for (const MediaRange& range : ranges) {
    // Compares "type/subtype" with kProtoType without joining the two into a new string. Equal
    // total length is tested first; it also keeps the index of the slash within kProtoType.
    if (range.type.size() + 1 + range.subtype.size() == kProtoType.size() &&
        kProtoType.starts_with(range.type) && kProtoType.ends_with(range.subtype) &&
        kProtoType[range.type.size()] == '/' && range.proto == kProtoProtocol) {
      if (range.encoding == "delimited") return Format::kProtoDelimited;
      if (range.encoding == "text") return Format::kProtoText;
      if (range.encoding == "compact-text") return Format::kProtoCompactText;
    }
    // A protocol-buffer range with no encoding, or one not listed above, decides nothing: it fails
    // this test as well and the next range is tried.
    if (range.type == "text" && range.subtype == "plain" &&
        (range.version.empty() || range.version == "0.0.4"))
      return Format::kText;
  }
  return Format::kText;
}

bool GzipAccepted(std::string_view accept_encoding) {
  bool accepted = false;
  ForEachPart(accept_encoding, ',', [&](std::string_view part) {
    part = Trim(part);
    if (part == "gzip" || part.starts_with("gzip;")) accepted = true;
  });
  return accepted;
}

}  // namespace vantor::metrics
