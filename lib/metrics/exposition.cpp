/*
 * Turns metric snapshots into scrape text and compresses data with gzip. Encode chooses between
 * the text writer here and WriteProto; WriteText prints each sample by letting AppendSeries write
 * the name and labels, then appending the number. The writers append to the caller's string and do
 * not clear it, so earlier contents stay in front.
 */
#include "lib/metrics/exposition.h"

#include <zlib.h>

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace vantor::metrics {
namespace {

void AppendUint(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Help text runs unquoted to the end of its line, so a backslash and a line feed need escaping but
// a double quote does not.
void AppendHelp(std::string& out, std::string_view help) {
  for (char c : help) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
}

// Label values stand between double quotes, so a quote is escaped here too; left as it is, it
// would end the value early.
void AppendLabelValue(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '"') {
      out.append("\\\"");
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
}

std::string_view TypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
  }
  return "untyped";
}

// name{a="1",b="2",le="5"}: `extra_name` is appended after the series' labels when set.
void AppendSeries(std::string& out, std::string_view name, std::string_view suffix,
                  const MetricSample& metric, std::string_view extra_name = {}, double extra_value = 0) {
  out.append(name);
  out.append(suffix);
  // Both exits leave one trailing space, so the caller can append the value directly. Without
  // labels the braces are left out altogether.
  if (metric.labels.empty() && extra_name.empty()) {
    out.push_back(' ');
    return;
  }
  out.push_back('{');
  bool first = true;
  for (const LabelPair& label : metric.labels) {
    if (!first) out.push_back(',');
    first = false;
    out.append(label.name);
    out.append("=\"");
    AppendLabelValue(out, label.value);
    out.push_back('"');
  }
  if (!extra_name.empty()) {
    if (!first) out.push_back(',');
    out.append(extra_name);
    out.append("=\"");
    AppendFloat(out, extra_value);
    out.push_back('"');
  }
  out.append("} ");
}

}  // namespace

void AppendFloat(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(value)) {
    out.append(value > 0 ? "+Inf" : "-Inf");
    return;
  }
  if (value == 0) {
    out.append(std::signbit(value) ? "-0" : "0");
    return;
  }
  // The shortest digits that read back as `value`, as d.ddde±x.
  char sci[32];
  // The longest result has 24 characters: a sign, 17 digits, a point and an exponent such as
  // "e-308".
  const char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  std::string_view text(sci, static_cast<std::size_t>(end - sci));
  const bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus sign, so a plus is stepped over first.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);

  if (negative) out.push_back('-');
  // 1000000 has exponent 6 and becomes "1e+06", while 123456 has exponent 5 and stays in plain
  // form.
  if (exponent < -4 || exponent >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int magnitude = exponent < 0 ? -exponent : exponent;
    // The exponent has at least two digits, so 6 is written "06".
    if (magnitude < 10) out.push_back('0');
    AppendUint(out, static_cast<std::uint64_t>(magnitude));
    return;
  }
  // 0.00015 has digits "15" and exponent -4: "0.", three zeros, then the digits.
  if (exponent < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits);
    return;
  }
  // The number of digits before the point. Digits "12" with exponent 3 need 4, so two zeros are
  // added for "1200"; digits "1234" with exponent 1 split after 2 into "12.34".
  const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= whole) {
    out.append(digits);
    out.append(whole - digits.size(), '0');
  } else {
    out.append(digits, 0, whole);
    out.push_back('.');
    out.append(digits, whole);
  }
}

void WriteText(const std::vector<FamilySnapshot>& families, std::string& out) {
  for (const FamilySnapshot& family : families) {
    // A family without samples is skipped whole, so no header lines appear without a series.
    if (family.metrics.empty()) continue;
    out.append("# HELP ");
    out.append(family.name);
    out.push_back(' ');
    AppendHelp(out, family.help);
    out.append("\n# TYPE ");
    out.append(family.name);
    out.push_back(' ');
    out.append(TypeName(family.type));
    out.push_back('\n');
    for (const MetricSample& metric : family.metrics) {
      if (family.type != MetricType::kHistogram) {
        AppendSeries(out, family.name, "", metric);
        AppendFloat(out, metric.value);
        out.push_back('\n');
        continue;
      }
      for (const BucketCount& bucket : metric.buckets) {
        AppendSeries(out, family.name, "_bucket", metric, "le", bucket.upper_bound);
        AppendUint(out, bucket.cumulative);
        out.push_back('\n');
      }
      // Written from the total count, not from a bucket, so it always equals the "_count" line.
      AppendSeries(out, family.name, "_bucket", metric, "le", INFINITY);
      AppendUint(out, metric.count);
      out.push_back('\n');
      AppendSeries(out, family.name, "_sum", metric);
      AppendFloat(out, metric.sum);
      out.push_back('\n');
      AppendSeries(out, family.name, "_count", metric);
      AppendUint(out, metric.count);
      out.push_back('\n');
    }
  }
}

void Encode(const std::vector<FamilySnapshot>& families, Format format, std::string& out) {
  if (format == Format::kText) {
    WriteText(families, out);
  } else {
    WriteProto(families, format, out);
  }
}

std::string GzipCompress(std::string_view data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::bad_alloc();
  // deflateBound gives the worst-case size, which lets a single deflate call with Z_FINISH
  // complete the stream.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  // Runs before the status check, so zlib's state is freed when the throw happens too.
  deflateEnd(&z);
  if (status != Z_STREAM_END) throw std::runtime_error("gzip: compression did not complete");
  return out;
}

}  // namespace vantor::metrics
