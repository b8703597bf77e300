/*
 * Pins down what a scrape contains, from registration to bytes. Families are registered in a
 * Registry, Gather takes a snapshot of them, and WriteText or WriteProto turns that snapshot into
 * output; the text and protobuf tests use the same Fixture, so the two formats are held to the
 * same data. Other tests cover the choice of format and compression from request headers, the
 * names and labels a registry refuses, and updates from several threads during scrapes.
 */
#include <google/protobuf/io/coded_stream.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <stdexcept>
#include <thread>

#include "lib/metrics/exposition.h"
#include "lib/metrics/registry.h"
#include "metricfamily.pb.h"

namespace vantor::metrics {
namespace {

// A registry with each kind of family: labels that need escaping, a family without
// series, and a histogram with observations on, between and above its bounds.
struct Fixture {
  // Declared first because members are initialized in order and the families below register
  // themselves here.
  Registry registry;
  // Registered out of name order and with labels out of alphabetical order, so that the sorting
  // shows in the output. Values passed to With follow the order given here: {"/b", "200"} means
  // path "/b" and code "200".
  std::shared_ptr<CounterFamily> codes =
      MustRegister<Counter>(registry, "b_codes_total", "Codes seen.\nBy path \\ code.", {"path", "code"});
  // With is never called on it, so it has no series.
  std::shared_ptr<GaugeFamily> empty = MustRegister<Gauge>(registry, "c_nothing", "Never set.", {"x"});
  std::shared_ptr<GaugeFamily> level = MustRegister<Gauge>(registry, "a_level", "A level.", {});
  std::shared_ptr<HistogramFamily> durations = MustRegister<Histogram>(
      registry, "d_duration_ms", "Durations.", {"path"}, Histogram::Options{{5, 10, 1000}});

  Fixture() {
    // The same label values lead to the same series, so this Inc and the one two lines down add up
    // to 2.
    codes->With({"/b", "200"}).Inc();
    codes->With({"/a \"q\"\n\\", "503"}).Add(2);
    codes->With({"/b", "200"}).Inc();
    level->With({}).Set(1234567);
    // Bounds are inclusive and buckets cumulative: 0 and 5 fall under le 5 (2), 7 joins at le 10
    // (3), 12 at le 1000 (4), and 2000 is counted only in +Inf (5). The sum is 2024.
    Histogram& h = durations->With({"/x"});
    for (double v : {0.0, 5.0, 7.0, 12.0, 2000.0}) h.Observe(v);
  }
};

// The order of the two b_codes_total series shows that label values are compared after the labels
// are sorted by name: code 200 comes before 503, although the path "/a..." would sort before "/b".
// Help text has its newline and backslash escaped, label values their double quotes as well.
TEST(TextFormat, WritesFamiliesByteForByte) {
  Fixture f;
  std::string text;
  WriteText(f.registry.Gather(), text);
  // Families sorted by name, labels by label name, series by label values; c_nothing has
  // no series and is left out.
  EXPECT_EQ(text,
            "# HELP a_level A level.\n"
            "# TYPE a_level gauge\n"
            "a_level 1.234567e+06\n"
            "# HELP b_codes_total Codes seen.\\nBy path \\\\ code.\n"
            "# TYPE b_codes_total counter\n"
            "b_codes_total{code=\"200\",path=\"/b\"} 2\n"
            "b_codes_total{code=\"503\",path=\"/a \\\"q\\\"\\n\\\\\"} 2\n"
            "# HELP d_duration_ms Durations.\n"
            "# TYPE d_duration_ms histogram\n"
            "d_duration_ms_bucket{path=\"/x\",le=\"5\"} 2\n"
            "d_duration_ms_bucket{path=\"/x\",le=\"10\"} 3\n"
            "d_duration_ms_bucket{path=\"/x\",le=\"1000\"} 4\n"
            "d_duration_ms_bucket{path=\"/x\",le=\"+Inf\"} 5\n"
            "d_duration_ms_sum{path=\"/x\"} 2024\n"
            "d_duration_ms_count{path=\"/x\"} 5\n");
}

TEST(TextFormat, FloatsAsTheParserReadsThem) {
  struct Case {
    double value;
    const char* text;
  };
  // The text is the shortest that reads back as the same double, which is why 0.1 + 0.2 needs 17
  // digits. Plain notation holds from 0.0001 up to below a million, so 100000 stays as it is and
  // 1e6 becomes 1e+06. 18446744073709551615 has no exact double and is rounded to 2^64 before it
  // is printed.
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {-1, "-1"},
      {12.7, "12.7"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100000, "100000"},
      {1e6, "1e+06"},
      {123456789, "1.23456789e+08"},
      {0.0001, "0.0001"},
      {0.00001234, "1.234e-05"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {18446744073709551615.0, "1.8446744073709552e+19"},
      {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
      {NAN, "NaN"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendFloat(out, c.value);
    // Comparing text also works for NaN, which would not compare equal to itself as a number.
    EXPECT_EQ(out, c.text) << c.text;
  }
}

TEST(ProtoFormat, DelimitedMessagesDecodeToTheSameFamilies) {
  Fixture f;
  std::string wire;
  WriteProto(f.registry.Gather(), Format::kProtoDelimited, wire);

  std::vector<io::prometheus::client::MetricFamily> families;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(wire.data()),
                                            static_cast<int>(wire.size()));
  while (in.BytesUntilLimit() != 0 && !in.ExpectAtEnd()) {
    // Each message is preceded by its size as a varint.
    std::uint32_t size = 0;
    ASSERT_TRUE(in.ReadVarint32(&size));
    // A protobuf message does not mark its own end. Without this limit the parser would run on
    // into the next size and message; popping it afterwards lets the loop go on.
    auto limit = in.PushLimit(static_cast<int>(size));
    ASSERT_TRUE(families.emplace_back().ParseFromCodedStream(&in));
    in.PopLimit(limit);
  }
  // Three of the four registered families: c_nothing has no series here either.
  ASSERT_EQ(families.size(), 3u);
  EXPECT_EQ(families[0].name(), "a_level");
  EXPECT_EQ(families[0].type(), io::prometheus::client::GAUGE);
  EXPECT_EQ(families[0].metric(0).gauge().value(), 1234567);
  EXPECT_EQ(families[0].metric(0).label_size(), 0);

  const auto& codes = families[1];
  // Help text and label values travel raw, without the escapes of the text format.
  EXPECT_EQ(codes.help(), "Codes seen.\nBy path \\ code.");
  EXPECT_EQ(codes.type(), io::prometheus::client::COUNTER);
  ASSERT_EQ(codes.metric_size(), 2);
  // Labels are sorted by name as in the text format, so code is label 0 and path is label 1, the
  // reverse of the order they were registered in.
  EXPECT_EQ(codes.metric(1).label(0).name(), "code");
  EXPECT_EQ(codes.metric(1).label(1).value(), "/a \"q\"\n\\");
  EXPECT_EQ(codes.metric(1).counter().value(), 2);

  const auto& h = families[2].metric(0).histogram();
  EXPECT_EQ(families[2].type(), io::prometheus::client::HISTOGRAM);
  EXPECT_EQ(h.sample_count(), 5u);
  EXPECT_EQ(h.sample_sum(), 2024);
  ASSERT_EQ(h.bucket_size(), 3) << "the +Inf bucket is implied by the count";
  EXPECT_EQ(h.bucket(1).upper_bound(), 10);
  // 0, 5 and 7 are at or below 10.
  EXPECT_EQ(h.bucket(1).cumulative_count(), 3u);

  std::string compact;
  WriteProto(f.registry.Gather(), Format::kProtoCompactText, compact);
  // Compact text puts one family on each line. The newline in the help of b_codes_total is
  // escaped, so it does not add to the count.
  EXPECT_EQ(std::count(compact.begin(), compact.end(), '\n'), 3);
  EXPECT_NE(compact.find("name: \"a_level\""), std::string::npos) << compact;
}

TEST(Negotiation, ChoosesTheFormatTheScraperPrefers) {
  struct Case {
    const char* accept;
    Format want;
  };
  // A range without q counts as quality 1, which is how protobuf beats text/plain;q=0.9 below.
  // OpenMetrics is not offered, so such ranges are passed over however high their quality, and
  // text is the answer when nothing else fits.
  const Case cases[] = {
      {"", Format::kText},
      {"garbage", Format::kText},
      {"*/*", Format::kText},
      // What a Prometheus server sends, plain and with native histograms on.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
       "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::kText},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.7,"
       "text/plain;version=0.0.4;q=0.3,*/*;q=0.2",
       Format::kProtoDelimited},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text",
       Format::kProtoText},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=compact-text",
       Format::kProtoCompactText},
      // Quality decides, whatever the order.
      {"text/plain;q=0.9, application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited",
       Format::kProtoDelimited},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.2,"
       "text/plain;q=0.5",
       Format::kText},
      // Another message type, an unknown encoding, or a refused range is not protobuf.
      {"application/vnd.google.protobuf;proto=other.Message;encoding=delimited", Format::kText},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=json",
       Format::kText},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0",
       Format::kText},
  };
  for (const Case& c : cases) EXPECT_EQ(Negotiate(c.accept), c.want) << c.accept;

  // A header of a megabyte of ranges is read once, in linear time.
  std::string huge;
  // Each range is 14 characters, so 560000 come before the wanted one. It stands last, so the
  // answer is right only if the whole header was read.
  for (int i = 0; i < 40000; ++i) huge += "a/b;q=0.1;x=y,";
  huge += "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";
  EXPECT_EQ(Negotiate(huge), Format::kProtoDelimited);

  EXPECT_EQ(ContentType(Format::kText), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(ContentType(Format::kProtoDelimited),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited");
}

TEST(Negotiation, GzipWhenAccepted) {
  EXPECT_TRUE(GzipAccepted("gzip"));
  EXPECT_TRUE(GzipAccepted("deflate, gzip;q=1.0, *;q=0.5"));
  EXPECT_FALSE(GzipAccepted(""));
  // The coding must match as a whole token, not as part of a longer name.
  EXPECT_FALSE(GzipAccepted("gzipped, x-gzip"));

  const std::string text(10000, 'm');
  const std::string packed = GzipCompress(text);
  // One byte more than needed, so that output longer than the original would show up in total_out.
  std::string unpacked(text.size() + 1, '\0');
  z_stream z{};
  inflateInit2(&z, 16 + MAX_WBITS);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(unpacked.data());
  z.avail_out = static_cast<uInt>(unpacked.size());
  // Reaching the end in one call also means that zlib has checked the checksum and length in the
  // gzip trailer.
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  unpacked.resize(z.total_out);
  inflateEnd(&z);
  EXPECT_EQ(unpacked, text);
}

TEST(Registry, RefusesFamiliesItCannotExpose) {
  struct Case {
    std::string name;
    std::vector<std::string> labels;
    bool histogram;
  };
  // In order: an empty name, a leading digit, a dash, a label with the reserved double underscore,
  // a repeated label, a label with a dash, and "le" on a histogram, which writes that label itself
  // for its buckets.
  const Case refused[] = {
      {"", {}, false},           {"9lives", {}, false},        {"a-b", {}, false},   {"ok", {"__x"}, false},
      {"ok", {"a", "a"}, false}, {"ok", {"bad-label"}, false}, {"ok", {"le"}, true},
  };
  for (const Case& c : refused) {
    // A new registry for each case, because "ok" is used several times and would otherwise be
    // refused as a duplicate.
    Registry registry;
    Error e = c.histogram ? registry.Register(std::make_shared<HistogramFamily>(c.name, "h", c.labels))
                          : registry.Register(std::make_shared<CounterFamily>(c.name, "h", c.labels));
    EXPECT_TRUE(e) << c.name;
  }
  Registry registry;
  // A counter may have a label named "le", and colons are allowed in family names.
  EXPECT_FALSE(registry.Register(
      std::make_shared<CounterFamily>("ns:sub_total", "h", std::vector<std::string>{"le"})));
  // The clash is on the name alone: a different kind with different labels is refused too.
  EXPECT_TRUE(
      registry.Register(std::make_shared<GaugeFamily>("ns:sub_total", "h", std::vector<std::string>{})))
      << "a name is registered once";

  CounterFamily family("f", "h", {"a", "b"});
  // With needs exactly one value for each label name.
  EXPECT_THROW(family.With({"only one"}), std::invalid_argument);
  // Equal values give the same object, not a copy, so callers can look a series up once and keep
  // the reference.
  EXPECT_EQ(&family.With({"x", "y"}), &family.With({"x", "y"}));
}

TEST(Registry, ConcurrentUpdatesAreNotLost) {
  Registry registry;
  auto counters = MustRegister<Counter>(registry, "n_total", "h", {});
  auto histograms = MustRegister<Histogram>(registry, "h_ms", "h", {}, Histogram::Options{{1, 2}});
  // Looked up once and shared by all threads, so the updates meet on the same two objects.
  Counter& counter = counters->With({});
  Histogram& histogram = histograms->With({});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        counter.Inc();
        // 0.5 is exact in binary, so the total can be compared exactly: 4 threads x 20000 rounds x
        // 1.5 = 120000.
        counter.Add(0.5);
        // The values are 0, 1 and 2, none above the last bound of 2, so the second bucket must
        // hold all 4 x 20000 = 80000 observations.
        histogram.Observe(i % 3);
      }
    });
  }
  std::string scrapes;
  // The output is not inspected. These scrapes only run alongside the updates, and the totals
  // below show whether any were lost.
  for (int i = 0; i < 20; ++i) WriteText(registry.Gather(), scrapes);  // while updates go on
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.Value(), 120000);
  MetricSample sample;
  histogram.Snapshot(sample);
  EXPECT_EQ(sample.count, 80000u);
  EXPECT_EQ(sample.buckets[1].cumulative, 80000u);
  // Four threads at 19999 each give 79996. All partial sums are whole numbers that a double holds
  // exactly, so the order in which the threads add does not matter.
  double sum = 0;
  for (int i = 0; i < 20000; ++i) sum += 4 * (i % 3);
  EXPECT_EQ(sample.sum, sum);
}

}  // namespace
}  // namespace vantor::metrics
