/*
 * Builds the coroutine that answers a scrape, and registers the metrics that describe the scrapes
 * themselves. A request is counted in, its headers choose the format and the compression, and the
 * registry is gathered and encoded into a complete body before any header is sent. The status
 * counter rises after the write, so a scrape's own body does not include itself in the total.
 * Copies of the handler share one ScrapeState.
 */
#include "lib/metrics/scrapehandler.h"

#include <atomic>
#include <exception>
#include <memory>
#include <string>

#include "lib/metrics/exposition.h"

namespace vantor::metrics {
namespace {

std::string_view FormatName(Format format) {
  switch (format) {
    case Format::kText:
      return "the text format 0.0.4";
    case Format::kProtoDelimited:
      return "the protocol-buffer format (delimited)";
    case Format::kProtoText:
      return "the protocol-buffer text format";
    case Format::kProtoCompactText:
      return "the protocol-buffer compact text format";
  }
  return "";
}

// Shared by concurrent scrapes. The two references point at children owned by the families, so the
// shared pointers held beside them keep those children alive.
struct ScrapeState {
  Registry& registry;
  EventLog* events;
  // Holds the format of the latest scrape as an integer; the starting -1 stands for no scrape so
  // far.
  std::atomic<int> last_format{-1};
  std::shared_ptr<CounterFamily> requests;
  std::shared_ptr<GaugeFamily> in_flight_family;
  Gauge& in_flight;
  Counter& ok;
};

// Counts the scrape out of the in-flight gauge on every way out.
struct InFlight {
  explicit InFlight(Gauge& gauge) : gauge(gauge) { gauge.Inc(); }
  ~InFlight() { gauge.Dec(); }
  Gauge& gauge;
};

}  // namespace

// MustRegister throws when the names are already taken, so a second call on the same registry
// fails here instead of returning a handler.
httpserver::Handler ScrapeHandler(Registry& registry, EventLog* events) {
  auto requests = MustRegister<Counter>(registry, "promhttp_metric_handler_requests_total",
                                        "Total number of scrapes by HTTP status code.", {"code"});
  auto in_flight = MustRegister<Gauge>(registry, "promhttp_metric_handler_requests_in_flight",
                                       "Current number of scrapes being served.", {});
  Counter& ok = requests->With({"200"});
  // The returned counter is not needed; asking for it creates the child, and a family shows only
  // the children it has, so the code appears with 0 before it first occurs.
  requests->With({"500"});
  requests->With({"503"});
  // A family without labels has a single child, found under the empty list of values.
  Gauge& gauge = in_flight->With({});
  auto state = std::make_shared<ScrapeState>(registry, events, -1, requests, in_flight, gauge, ok);

  return
      [state](httpserver::ReplyWriter& reply, httpserver::Request& request) -> boost::asio::awaitable<void> {
        // Lives in the coroutine's frame, so the gauge stays raised while the write is suspended.
        // The scrape is counted before gathering and therefore finds itself in the gauge it
        // reports.
        InFlight counted(state->in_flight);
        const Format format = Negotiate(request.Header().Get("Accept"));
        const bool gzip = GzipAccepted(request.Header().Get("Accept-Encoding"));
        // Swapping and comparing in one atomic step means that, of several scrapes arriving
        // together with the same new format, one adds the event. Two scrapers that alternate
        // between formats add one at every change.
        if (state->events != nullptr &&
            state->last_format.exchange(static_cast<int>(format), std::memory_order_relaxed) !=
                static_cast<int>(format)) {
          state->events->Add("scrapes in " + std::string(FormatName(format)) + " from " +
                             std::string(request.RemoteAddr()));
        }
        // Encoding in memory first means a failure while gathering, encoding or compressing can
        // still change the status; the catch then replaces whatever was in the body.
        std::string body;
        int status = 200;
        try {
          Encode(state->registry.Gather(), format, body);
          if (gzip) body = GzipCompress(body);
        } catch (const std::exception& e) {
          status = 500;
          body = std::string("An error has occurred while serving metrics:\n\n") + e.what() + "\n";
        }
        // The error text is never compressed, so Content-Encoding is set on success only, even if
        // the client accepts gzip.
        if (status == 200) {
          reply.Header().Set("Content-Type", ContentType(format));
          if (gzip) reply.Header().Set("Content-Encoding", "gzip");
        } else {
          reply.Header().Set("Content-Type", "text/plain; charset=utf-8");
          reply.Header().Set("X-Content-Type-Options", "nosniff");
        }
        reply.WriteHeader(status);
        // A scraper that hung up loses its reply; nothing else depends on it.
        (void)co_await reply.Write(body);
        (status == 200 ? state->ok : state->requests->With({std::to_string(status)})).Inc();
      };
}

}  // namespace vantor::metrics
