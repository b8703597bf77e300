// The exposition formats of a scrape: the text format version 0.0.4, the protocol-buffer
// formats (length-delimited, and the two text renderings of the messages), the choice
// among them by the scraper's "Accept" header, and gzip.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/metrics/registry.h"

namespace vantor::metrics {

enum class Format {
  kText,             // text/plain; version=0.0.4
  kProtoDelimited,   // MetricFamily messages, each preceded by its length as a varint
  kProtoText,        // MetricFamily messages in the protocol-buffer text format
  kProtoCompactText  // the same, one line per family
};

// The "Content-Type" of a reply in `format`.
std::string_view ContentType(Format format);

// The format for a request's "Accept" header: the accepted media ranges are tried by
// falling quality (a specific range before a wildcard of the same quality); the first
// that is the protocol-buffer type with proto=io.prometheus.client.MetricFamily and an
// encoding we write, or text/plain with no version or version 0.0.4, decides. Anything
// else, an empty header included, gets the text format.
Format Negotiate(std::string_view accept);

// True when the "Accept-Encoding" header lists "gzip" (alone or with parameters).
bool GzipAccepted(std::string_view accept_encoding);

// Appends `value` as the text format writes numbers: "+Inf", "-Inf", "NaN", else the
// shortest text that reads back as the same double, in exponent form ("1e+06",
// "1.5e-05") when the decimal exponent is below -4 or 6 and above.
void AppendFloat(std::string& out, double value);

// Appends the families in the text format: "# HELP" and "# TYPE" lines, then one line
// per series; a histogram writes "_bucket" lines with "le" (the last "+Inf"), "_sum" and
// "_count".
void WriteText(const std::vector<FamilySnapshot>& families, std::string& out);

// Appends the families in one of the protocol-buffer formats.
void WriteProto(const std::vector<FamilySnapshot>& families, Format format, std::string& out);

// Appends the families in `format`.
void Encode(const std::vector<FamilySnapshot>& families, Format format, std::string& out);

// `data` as one gzip member (default level).
std::string GzipCompress(std::string_view data);

}  // namespace vantor::metrics
