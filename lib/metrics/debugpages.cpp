/*
 * Builds three diagnostic pages afresh for each request and registers them under each method in
 * kMethods. The JSON page reads the command line and memory figures directly. The two text pages
 * are formatted from a registry snapshot and from the event logs of ServiceMetrics, and
 * LoopbackPage wraps them so that the peer address is checked first. The handlers hold a reference
 * to the metrics object, not a copy.
 */
#include "lib/metrics/debugpages.h"

#include <boost/asio/ip/address.hpp>
#include <string>

#include "lib/base/jsonwriter.h"
#include "lib/base/print.h"
#include "lib/base/procstat.h"
#include "lib/base/timelayout.h"
#include "lib/httpserver/replies.h"
#include "lib/metrics/exposition.h"

namespace vantor::metrics {
namespace {

constexpr const char* kMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};

std::string VarsJson() {
  std::string out;
  JsonWriter json(out);
  json.BeginObject();
  json.Key("cmdline");
  json.BeginArray();
  for (const std::string& arg : ProcessCommandLine()) json.String(arg);
  json.EndArray();
  const MemoryFigures memory = ReadMemoryFigures();
  const ProcessFigures process = ReadProcessFigures();
  json.Key("memstats");
  json.BeginObject();
  json.Key("allocator_in_use_bytes");
  json.Uint(memory.in_use);
  json.Key("allocator_system_bytes");
  json.Uint(memory.allocator_system);
  json.Key("resident_bytes");
  json.Uint(memory.resident);
  // An optional figure: when it is absent the key is left out, not written as zero.
  if (process.virtual_bytes) {
    json.Key("virtual_bytes");
    json.Uint(static_cast<std::uint64_t>(*process.virtual_bytes));
  }
  json.EndObject();
  json.EndObject();
  out.push_back('\n');
  return out;
}

const FamilySnapshot* Find(const std::vector<FamilySnapshot>& families, std::string_view name) {
  for (const FamilySnapshot& family : families)
    if (family.name == name) return &family;
  return nullptr;
}

// One block per route path or backend method: counts by code, then the durations.
void AppendSeries(std::string& out, std::string_view title, const std::vector<FamilySnapshot>& families,
                  std::string_view durations_name, std::string_view codes_name, std::string_view label) {
  out.append(title);
  out.append("\n");
  const FamilySnapshot* durations = Find(families, durations_name);
  const FamilySnapshot* codes = Find(families, codes_name);
  // The duration family decides which blocks appear; the code counts are only looked up for label
  // values found there.
  if (durations == nullptr) {
    out.append("  none yet\n");
    return;
  }
  // Gives an empty view when the label is missing. The view points into the sample, so it is valid
  // only while the snapshot lives.
  auto label_value = [](const MetricSample& sample, std::string_view name) -> std::string_view {
    for (const LabelPair& pair : sample.labels)
      if (pair.name == name) return pair.value;
    return {};
  };
  for (const MetricSample& series : durations->metrics) {
    const std::string_view value = label_value(series, label);
    AppendSprintf(out, "  %s: %d\n    by code:", value, series.count);
    if (codes != nullptr) {
      for (const MetricSample& code : codes->metrics) {
        // The code family has one series per pair of label value and code, so the whole family is
        // scanned and filtered for this block.
        if (label_value(code, label) != value) continue;
        out.append(" ");
        out.append(label_value(code, "code"));
        out.append("=");
        AppendFloat(out, code.value);
      }
    }
    out.append("\n    duration (ms):");
    // Buckets hold cumulative counts, and subtracting the previous one gives the count of each
    // interval. With cumulative counts 3 at bound 5 and 7 at bound 10, and a total of 9, the line
    // reads "<=5: 3 <=10: 4 more: 2".
    std::uint64_t below = 0;
    for (const BucketCount& bucket : series.buckets) {
      out.append(" <=");
      AppendFloat(out, bucket.upper_bound);
      AppendSprintf(out, ": %d", bucket.cumulative - below);
      below = bucket.cumulative;
    }
    AppendSprintf(out, " more: %d\n    total duration: ", series.count - below);
    AppendFloat(out, series.sum);
    out.append(" ms\n");
  }
}

void AppendEvents(std::string& out, const std::vector<EventLog::Event>& events) {
  // Built on the first call and shared by later ones, so the layout is not prepared again for each
  // page.
  static const TimeLayout layout(kRfc3339MilliLayout);
  if (events.empty()) out.append("  none\n");
  for (const EventLog::Event& event : events) {
    out.append("  ");
    layout.AppendUtc(out, event.at);
    out.append("  ");
    out.append(event.text);
    out.push_back('\n');
  }
}

std::string RequestsPage(ServiceMetrics& metrics) {
  // Gathered once, so both sections below are drawn from the same snapshot.
  const std::vector<FamilySnapshot> families = metrics.DefaultRegistry().Gather();
  std::string out =
      "Requests since the process started (metrics are recorded while the scrape endpoint runs)\n\n";
  AppendSeries(out, "HTTP routes (requests by path)", families, "http_server_requests_duration_ms",
               "http_server_requests_code_total", "path");
  out.append("\n");
  AppendSeries(out, "Backend calls (calls by method)", families, "rpc_client_requests_duration_ms",
               "rpc_client_requests_code_total", "method");
  out.append("\nRecent failed backend calls, newest first\n");
  AppendEvents(out, metrics.FailedCalls().Recent());
  return out;
}

std::string EventsPage(ServiceMetrics& metrics) {
  std::string out = "Events, newest first\n";
  AppendEvents(out, metrics.Events().Recent());
  return out;
}

// A text page for loopback clients only.
template <typename Page>
httpserver::Handler LoopbackPage(ServiceMetrics& metrics, Page page) {
  // The coroutine reads its captures through the closure object, so the handler must stay alive
  // until the reply is finished.
  return [&metrics, page](httpserver::ReplyWriter& reply,
                          httpserver::Request& request) -> boost::asio::awaitable<void> {
    // Checked before page() runs, so a refused client costs no gathering or formatting.
    if (!IsLoopbackPeer(request.RemoteAddr())) {
      co_await httpserver::WriteErrorReply(reply, "not allowed", 401);
      co_return;
    }
    reply.Header().Set("Content-Type", "text/plain; charset=utf-8");
    (void)co_await reply.Write(page(metrics));
  };
}

}  // namespace

bool IsLoopbackPeer(std::string_view remote_addr) {
  std::string_view host = remote_addr;
  // Brackets mark an IPv6 host, whose own colons would confuse the port search: "[::1]:80" gives
  // "::1". Without brackets the last colon is taken as the port separator, so a bare "::1" is cut
  // to ":" and ends as false.
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  // Drops an IPv6 zone, so "fe80::1%eth0" is parsed as "fe80::1".
  if (const std::size_t zone = host.find('%'); zone != std::string_view::npos) host = host.substr(0, zone);
  boost::system::error_code ec;
  // The overload with an error code makes text that is not an address, a host name included,
  // return false instead of throwing.
  const auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
  return address.is_loopback();
}

Error RegisterDebugPages(httpserver::Router& routes, ServiceMetrics& metrics) {
  httpserver::Handler vars = [](httpserver::ReplyWriter& reply,
                                httpserver::Request&) -> boost::asio::awaitable<void> {
    reply.Header().Set("Content-Type", "application/json; charset=utf-8");
    (void)co_await reply.Write(VarsJson());
  };
  httpserver::Handler requests = LoopbackPage(metrics, RequestsPage);
  httpserver::Handler events = LoopbackPage(metrics, EventsPage);
  for (const char* method : kMethods) {
    // The first failure ends the loop; routes registered before it stay in the table.
    if (Error e = routes.Register(method, "/debug/vars", vars)) return e;
    if (Error e = routes.Register(method, "/debug/requests", requests)) return e;
    if (Error e = routes.Register(method, "/debug/events", events)) return e;
  }
  return Error();
}

}  // namespace vantor::metrics
