/*
 * Tests tracing from fresh identifiers through spans to set-up and resource attributes. The span
 * tests use a fixture whose exporter keeps copies: a span is started from the provider, ended, and
 * then read back after a flush of the queue. The set-up tests build a Tracing by hand, with an
 * environment that has no variables, and check which log receives its errors and when Start
 * replaces the provider. The resource test is a table of settings names and environments with the
 * attributes and first error each must give.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <set>

#include "lib/testsupport/logcapture.h"
#include "lib/tracing/ids.h"
#include "lib/tracing/resource.h"
#include "lib/tracing/tests/tracingfixture.h"
#include "lib/tracing/tracecontext.h"

namespace vantor::tracing {
namespace {

using testing::TracingFixture;

// The sets drop duplicates, so a size of 1000 after 1000 inserts shows that no identifier came
// twice. Zero is checked apart because an all-zero identifier marks a context as invalid;
// ParseTraceparent refuses one.
TEST(Ids, AreFreshAndNeverZero) {
  std::set<TraceId> traces;
  std::set<SpanId> spans;
  for (int i = 0; i < 1000; ++i) {
    const TraceId trace = NewTraceId();
    const SpanId span = NewSpanId();
    EXPECT_NE(trace, TraceId{});
    EXPECT_NE(span, SpanId{});
    traces.insert(trace);
    spans.insert(span);
  }
  EXPECT_EQ(traces.size(), 1000u);
  EXPECT_EQ(spans.size(), 1000u);
}

TEST(Spans, ARootStartsATraceAndAChildContinuesIt) {
  TracingFixture f;
  SpanContext parent;
  Span root = f.Provider().StartSpan(SpanContext(), SpanKind::kServer, "root");
  EXPECT_TRUE(root.Context().IsValid());
  EXPECT_TRUE(root.Context().Sampled());
  EXPECT_FALSE(root.Context().remote);

  SpanContext remote;
  // Parsing fills in the identifiers, the flags and the remote mark but leaves trace_state alone,
  // so the test sets that by hand on the next line.
  ASSERT_TRUE(ParseTraceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", remote));
  remote.trace_state = "a=1";
  Span child = f.Provider().StartSpan(remote, SpanKind::kClient, "child");
  EXPECT_EQ(child.Context().TraceIdHex(), "4bf92f3577b34da6a3ce929d0e0e4736");
  // The child keeps the trace id of the remote parent but gets a span id of its own; the parent's
  // id goes to parent_span_id, checked below.
  EXPECT_NE(child.Context().SpanIdHex(), "00f067aa0ba902b7");
  EXPECT_EQ(child.Context().trace_state, "a=1");
  // The fixture's clock stands still unless moved, so the child lasts exactly 250 microseconds,
  // which is the 250'000 ns expected below.
  f.Clock().Advance(std::chrono::microseconds(250));
  child.End();
  root.End();
  root.End();  // a second End does nothing

  // Spans arrive in the order they ended, not the order they started: the child ended first and is
  // at index 0. A size of 2 also shows that the second End of the root exported nothing more.
  auto spans = f.Exported();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].record.name, "child");
  EXPECT_EQ(spans[0].record.kind, SpanKind::kClient);
  EXPECT_EQ(spans[0].record.parent_span_id, remote.span_id);
  EXPECT_EQ(spans[0].record.trace_flags, 1);
  EXPECT_EQ(spans[0].record.end_ns - spans[0].record.start_ns, 250'000) << "times come from the clock";
  EXPECT_EQ(spans[1].record.name, "root");
  EXPECT_EQ(spans[1].record.parent_span_id, SpanId{}) << "a root has no parent";
}

// Three ways for a span to have no record: the parent was not sampled, the sampler refused a new
// trace, or there is no exporter. The context stays usable in each, so a trace can still be
// carried on to others.
TEST(Spans, OnlySampledSpansOfAnExportingProviderAreRecorded) {
  SpanContext unsampled_parent;
  ASSERT_TRUE(ParseTraceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00", unsampled_parent));
  {
    // The sampler would accept any new trace, so a refusal here can come only from the parent's
    // flag 00.
    TracingFixture f(/*sampler=*/1.0);
    Span span = f.Provider().StartSpan(unsampled_parent, SpanKind::kServer, "s");
    EXPECT_FALSE(span.Context().Sampled());
    EXPECT_EQ(span.Record(), nullptr);
    EXPECT_TRUE(span.Context().IsValid()) << "an unsampled span still has identifiers";
    span.End();
    EXPECT_TRUE(f.Exported().empty());
  }
  {
    TracingFixture f(/*sampler=*/0.0);
    Span span = f.Provider().StartSpan(SpanContext(), SpanKind::kServer, "s");
    EXPECT_TRUE(span.Context().IsValid());
    EXPECT_FALSE(span.Context().Sampled());
    span.End();
    EXPECT_TRUE(f.Exported().empty());
  }
  {
    // With export_spans false the fixture sets an empty endpoint. The sampling decision is still
    // made and shows in the context, but no record is kept for it.
    TracingFixture f(/*sampler=*/1.0, /*export_spans=*/false);
    Span span = f.Provider().StartSpan(SpanContext(), SpanKind::kServer, "s");
    EXPECT_TRUE(span.Context().Sampled());
    EXPECT_EQ(span.Record(), nullptr) << "nobody would see it";
  }
}

TEST(Spans, AMovedSpanEndsOnce) {
  TracingFixture f;
  {
    // No End is called here: the destructor must do it. The locals are destroyed in reverse order,
    // `third` first and then the two moved-from spans, which must not export the span again.
    Span first = f.Provider().StartSpan(SpanContext(), SpanKind::kServer, "moved");
    Span second = std::move(first);
    Span third;
    third = std::move(second);
  }  // only `third` still holds the span, and ends it here
  auto spans = f.Exported();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].record.name, "moved");
}

// The error entries of tracing go to the log facility it was handed, not the process's.
TEST(Tracing, ErrorsGoToTheLogItIsHanded) {
  // mkstemp replaces the X's in place, so the path has to be a writable array and not a pointer to
  // a literal. The name is unlinked at once; the file itself lives until `fd` is closed.
  char path[] = "/tmp/vantor-tracinglog-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  logging::FacilityOptions facility_options;
  // Both streams share one descriptor, so an entry is found in the file whichever of the two it is
  // written to.
  facility_options.stdout_fd = fd;
  facility_options.stderr_fd = fd;
  {
    // Declared before `tracing`, which holds a pointer to it through the options, and so destroyed
    // after it. The block ends before the file is read back.
    logging::LogFacility log(facility_options);
    logging::LogSettings log_settings;
    log_settings.Mode = "console";
    log_settings.Encoding = "plain";
    ASSERT_FALSE(log.SetUp(log_settings));

    // Every export fails, which gives the processor an error to report.
    struct RefusedExporter final : SpanExporter {
      Error Export(SpanBatch, const Resource&, std::chrono::milliseconds) override {
        return Error("collector down");
      }
    };
    TracingOptions options;
    options.environment = [](const char*) -> const char* { return nullptr; };
    options.log = &log;
    options.make_exporter =
        [](const telemetry::TelemetrySettings& settings) -> Result<std::unique_ptr<SpanExporter>> {
      if (settings.Batcher != "jaeger") return Error("unknown exporter: " + settings.Batcher);
      return std::unique_ptr<SpanExporter>(std::make_unique<RefusedExporter>());
    };
    Tracing tracing(options);
    telemetry::TelemetrySettings settings;
    settings.Name = "svc";
    settings.Sampler = 1;
    // Two errors are provoked: the first Start fails because the maker refuses "otlp", the second
    // succeeds with "jaeger" but its exporter fails on the flushed span. What CaptureLogs returns
    // is the process's own log, which must show neither.
    const std::string process_log = testsupport::CaptureLogs([&] {
      settings.Batcher = "otlp";
      settings.Endpoint = "http://collector:4318";
      tracing.Start(settings);
      settings.Batcher = "jaeger";
      settings.Endpoint = "http://collector:14268/api/traces";
      tracing.Start(settings);
      // End queues the span and Flush makes the processor hand it to the exporter now, so the
      // failure happens while the capture is still running.
      tracing.Provider()->StartSpan(SpanContext(), SpanKind::kServer, "/route").End();
      tracing.Provider()->Processor()->Flush();
    });
    EXPECT_TRUE(testsupport::LinesWith(process_log, "error").empty()) << process_log;
  }
  std::string written;
  char buffer[4096];
  // pread takes its own offset, so reading starts at 0 wherever the writes left the position of
  // `fd`. The loop stops at the end of the file or on a read error.
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) break;
    written.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  ::close(fd);
  const auto lines = testsupport::LinesWith(written, "\terror\t");
  ASSERT_EQ(lines.size(), 2u) << written;
  EXPECT_TRUE(lines[0].ends_with(" unknown exporter: otlp")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" [otel] error: collector down")) << lines[1];
}

// No make_exporter is given, so the built-in choice of exporters is under test, including its
// checks of the batcher and the URL.
TEST(Tracing, SetUpOncePerEndpointAndOffWhenTheExporterCannotBeMade) {
  std::vector<std::string> reported;
  TracingOptions options;
  options.environment = [](const char*) -> const char* { return nullptr; };
  options.report_error = [&](std::string_view text) { reported.emplace_back(text); };
  Tracing tracing(options);
  EXPECT_EQ(tracing.Provider(), nullptr) << "off until set up";

  telemetry::TelemetrySettings settings;
  settings.Name = "svc";
  settings.Sampler = 1;
  struct Case {
    std::string batcher;
    std::string endpoint;
    std::string error;
  };
  // Each row has a batcher or endpoint that must be refused, with the text to be logged. In the
  // last row the password in the URL must come out as xxxxx.
  const Case refused[] = {
      {"otlp", "http://collector:4318", "unknown exporter: otlp"},
      {"zipkin", "collector:9411/api/v2/spans",
       "invalid collector URL \"collector:9411/api/v2/spans\": no scheme or host"},
      {"zipkin", "/api/v2/spans", "invalid collector URL \"/api/v2/spans\": no scheme or host"},
      {"zipkin", "http:///api/v2/spans", "invalid collector URL \"http:///api/v2/spans\": no scheme or host"},
      {"zipkin", "http://user:secret@/x",
       "invalid collector URL \"http://user:xxxxx@/x\": no scheme or host"},
  };
  for (const Case& c : refused) {
    settings.Batcher = c.batcher;
    settings.Endpoint = c.endpoint;
    std::string logs = testsupport::CaptureLogs([&] { tracing.Start(settings); });
    EXPECT_EQ(tracing.Provider(), nullptr) << c.endpoint;
    auto lines = testsupport::LinesWith(logs, "\terror\t");
    ASSERT_EQ(lines.size(), 1u) << logs;
    // Compares just the end of the line, since the entry starts with other fields such as the
    // level.
    EXPECT_TRUE(lines[0].ends_with(" " + c.error)) << lines[0];
  }

  settings.Batcher = "zipkin";
  settings.Endpoint = "http://127.0.0.1:9411/api/v2/spans";
  tracing.Start(settings);
  const TracerProvider* first = tracing.Provider();
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first->Processor(), nullptr);
  // Changing the sampler while the endpoint stays the same shows that the endpoint decides: the
  // provider must be the very same object.
  settings.Sampler = 0;
  tracing.Start(settings);
  EXPECT_EQ(tracing.Provider(), first) << "a second set-up for the same endpoint does nothing";
  // An empty endpoint differs from the one before, so a new provider is made. It has no processor,
  // yet Provider() is no longer null as it was before set-up.
  settings.Endpoint = "";
  tracing.Start(settings);
  ASSERT_NE(tracing.Provider(), first);
  EXPECT_EQ(tracing.Provider()->Processor(), nullptr) << "no endpoint: spans are not exported";
  EXPECT_TRUE(reported.empty());
}

// The service name is taken from the settings, then OTEL_SERVICE_NAME, then service.name in
// OTEL_RESOURCE_ATTRIBUTES, and last from a fixed fallback. One malformed pair discards the whole
// attribute list: "ok=1,broken" does not even keep ok. Blanks around keys and values are dropped,
// and a repeated key keeps its last value.
TEST(Resource, SettingsNameWinsOverTheEnvironment) {
  struct Case {
    std::string settings_name;
    std::map<std::string, std::string> environment;
    std::vector<std::pair<std::string, std::string>> extra;  // besides service.name and the sdk's
    std::string service;
    std::string error;
  };
  const Case cases[] = {
      {"svc", {}, {}, "svc", ""},
      {"svc",
       {{"OTEL_SERVICE_NAME", "env-svc"}, {"OTEL_RESOURCE_ATTRIBUTES", "service.name=attr-svc"}},
       {},
       "svc",
       ""},
      {"",
       {{"OTEL_SERVICE_NAME", "env-svc"}, {"OTEL_RESOURCE_ATTRIBUTES", "service.name=attr-svc"}},
       {},
       "env-svc",
       ""},
      {"", {{"OTEL_RESOURCE_ATTRIBUTES", "service.name=attr-svc"}}, {}, "attr-svc", ""},
      {"", {}, {}, "unknown_service:vantor", ""},
      {"svc",
       {{"OTEL_RESOURCE_ATTRIBUTES", " deployment.environment = prod , team=a%20b%2Cc,team=last "}},
       {{"deployment.environment", "prod"}, {"team", "last"}},
       "svc",
       ""},
      {"svc",
       {{"OTEL_RESOURCE_ATTRIBUTES", "ok=1,broken"}},
       {},
       "svc",
       "OTEL_RESOURCE_ATTRIBUTES ignored: missing value in \"broken\""},
      {"svc",
       {{"OTEL_RESOURCE_ATTRIBUTES", "ok=1,bad=%zz"}},
       {},
       "svc",
       "OTEL_RESOURCE_ATTRIBUTES ignored: invalid URL escape \"%zz\""},
      {"svc",
       {{"OTEL_RESOURCE_ATTRIBUTES", "=1"}},
       {},
       "svc",
       "OTEL_RESOURCE_ATTRIBUTES ignored: missing key in \"=1\""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> errors;
    // The lookup returns a pointer into the strings of `c.environment`, which outlive the call, or
    // null for a variable that is not set.
    Resource resource = MakeResource(
        c.settings_name,
        [&](const char* name) -> const char* {
          auto it = c.environment.find(name);
          return it == c.environment.end() ? nullptr : it->second.c_str();
        },
        errors);
    EXPECT_EQ(resource.ServiceName(), c.service);
    std::vector<std::pair<std::string, std::string>> expected = c.extra;
    expected.emplace_back("service.name", c.service);
    expected.emplace_back("telemetry.sdk.language", "cpp");
    expected.emplace_back("telemetry.sdk.name", "vantor");
    // The attributes are compared as a sequence and are expected in key order, so the rows can
    // list their extras without regard to the fixed entries.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(resource.attributes, expected) << c.service;
    EXPECT_EQ(errors.empty() ? "" : errors[0], c.error);
  }
  // In the table the later "team=last" hides the decoded value, so it is checked here. The escaped
  // comma %2C must not split the list: decoding comes after splitting and gives "a b,c".
  auto decoded = ParseResourceAttributes("team=a%20b%2Cc");
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value()[0].second, "a b,c");
}

}  // namespace
}  // namespace vantor::tracing
