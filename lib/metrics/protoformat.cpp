// The protocol-buffer exposition formats.
#include <google/protobuf/text_format.h>

#include "lib/metrics/exposition.h"
#include "metricfamily.pb.h"

namespace vantor::metrics {
namespace {

namespace pb = io::prometheus::client;

// Writes `value` in base 128, the low seven bits first, with the high bit set on a byte when more
// follow. 300 becomes 0xAC 0x02: its low bits 0x2C with 0x80 added, then 300 >> 7 = 2. Zero still
// gives one byte.
void AppendVarint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// Adds to `message`, so the caller has to clear it first. The type is set while walking the
// samples, so a family without samples would leave it unset; WriteProto skips such families before
// calling.
void ToMessage(const FamilySnapshot& family, pb::MetricFamily& message) {
  message.set_name(family.name);
  message.set_help(family.help);
  for (const MetricSample& sample : family.metrics) {
    pb::Metric& metric = *message.add_metric();
    for (const LabelPair& label : sample.labels) {
      pb::LabelPair& pair = *metric.add_label();
      pair.set_name(label.name);
      pair.set_value(label.value);
    }
    switch (family.type) {
      case MetricType::kCounter:
        message.set_type(pb::COUNTER);
        metric.mutable_counter()->set_value(sample.value);
        break;
      case MetricType::kGauge:
        message.set_type(pb::GAUGE);
        metric.mutable_gauge()->set_value(sample.value);
        break;
      case MetricType::kHistogram: {
        message.set_type(pb::HISTOGRAM);
        pb::Histogram& histogram = *metric.mutable_histogram();
        // Observations above the last finite bound show up in this count alone, as no +Inf bucket
        // is written.
        histogram.set_sample_count(sample.count);
        histogram.set_sample_sum(sample.sum);
        for (const BucketCount& bucket : sample.buckets) {
          pb::Bucket& out = *histogram.add_bucket();
          out.set_cumulative_count(bucket.cumulative);
          out.set_upper_bound(bucket.upper_bound);
        }
        break;
      }
    }
  }
}

}  // namespace

void WriteProto(const std::vector<FamilySnapshot>& families, Format format, std::string& out) {
  // One message serves all families; without the Clear in the loop the next family would be
  // written together with the metrics of the previous one.
  pb::MetricFamily message;
  for (const FamilySnapshot& family : families) {
    if (family.metrics.empty()) continue;
    message.Clear();
    ToMessage(family, message);
    switch (format) {
      case Format::kProtoDelimited:
        // The length goes first because a serialized message does not mark its own end, and the
        // reader needs it to find where the next family begins.
        AppendVarint(out, message.ByteSizeLong());
        message.AppendToString(&out);
        break;
      case Format::kProtoText: {
        std::string text;
        google::protobuf::TextFormat::PrintToString(message, &text);
        out.append(text);
        break;
      }
      case Format::kProtoCompactText:
        // The compact form has no line breaks of its own, so the newline added after it puts one
        // family on each line.
        out.append(message.ShortDebugString());
        out.push_back('\n');
        break;
      case Format::kText:
        WriteText({family}, out);
        break;
    }
  }
}

}  // namespace vantor::metrics
